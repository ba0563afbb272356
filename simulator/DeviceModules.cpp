#include "DeviceModule.h"

#include "CmdDeal.h"
#include "DataCenter.h"
#include "Device.h"
#include "nettool/TcpSocket.h"

#include <new>

// The answering modules and the network module join this program with their own units; until
// then a module this program does not have is left null (none answers the platform yet, so
// every connection attempt fails and is retried).
bool CreateDeviceModule(CDevice &device, DeviceModuleId id, std::unique_ptr<IDeviceModule> &module)
{
    switch (id) {
    case DeviceModuleId::DataCenter:
        module.reset(new (std::nothrow) CDataCenter(device, device.GetChannelCount()));
        return module != nullptr;
    case DeviceModuleId::CmdDeal:
        module.reset(new (std::nothrow) CCmdDealMdl(device));
        return module != nullptr;
    case DeviceModuleId::ModuleDispatch:
        module.reset(new (std::nothrow) CModuleDispatchMdl(device));
        return module != nullptr;
    default:
        module.reset();
        return true;
    }
}

int32_t StartSocketToolkit()
{
    return CTcpSocket::Startup();
}
