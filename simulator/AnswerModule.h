// What every answering module does with a work item: stores its reply (the message and its
// encoded packet) and hands the item back to the routing module for the send step.
#pragma once

#include "DeviceModule.h"

class CDataCenter;
class CDevice;
class CInnerWorkStream;
class IPDU;

// The device's connection registry; null before the modules exist.
CDataCenter *RegistryOf(CDevice &device);

// Takes ownership of the reply. The packet is stored only when the message has a wire form
// (and the memory is there); the message is stored in every case.
void StoreReply(CInnerWorkStream &item, IPDU *reply);

// Encodes a message into a buffer with one reference for the receiver; null when the message
// has no wire form or the memory runs out.
class CAutoBuffer;
CAutoBuffer *EncodeToBuffer(IPDU &message);

// Hands the item to the routing module with a reference for it, gives up the caller's own
// reference and returns the routing module's result (-1 without one).
int HandOn(CDevice &device, CInnerWorkStream *item);

// An answering module: started and stopped with the device, reached through the route.
class CAnswerModule : public IDeviceModule, public IWorkItemModule {
public:
    explicit CAnswerModule(CDevice &device) : m_device(device) {}

protected:
    CDevice &m_device;
};
