// The routing module: gives a new work item the route its request's category calls for (the
// answering module, then the send step) and hands it to the modules one after the other, on
// the thread that delivered the packet. The dispatch module is a second door into it.
#pragma once

#include "DeviceModule.h"

#include <cstdint>

class CDevice;
class CInnerWorkStream;

class CCmdDealMdl : public IDeviceModule {
public:
    explicit CCmdDealMdl(CDevice &device) : m_device(device) {}

    // Takes over one reference on the item and gives it up before returning. -1 (the result
    // is not used).
    int Deal(CInnerWorkStream *item);

    // The answering module's route number for a request category; 0 when it has none.
    static uint32_t RouteFor(uint32_t category);

private:
    CDevice &m_device;
};

class CModuleDispatchMdl : public IDeviceModule {
public:
    explicit CModuleDispatchMdl(CDevice &device) : m_device(device) {}

    // Routes the item as CCmdDealMdl::Deal does; the caller keeps its own reference. 0.
    int Dispatch(CInnerWorkStream *item);

private:
    CDevice &m_device;
};
