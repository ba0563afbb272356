/*
 * Maps a module id to a newly allocated module, which the caller's pointer then owns, and passes
 * the socket toolkit's start-up result through unchanged. Allocation does not throw, so running
 * out of memory shows up as a null pointer.
 */
#include "DeviceModule.h"

#include "AlarmMdl.h"
#include "CmdDeal.h"
#include "ConfigMdl.h"
#include "DataCenter.h"
#include "Device.h"
#include "LoginMdl.h"
#include "PlayBackMdl.h"
#include "SearchMdl.h"
#include "SvrNetMdl.h"
#include "SysInfoMdl.h"
#include "nettool/TcpSocket.h"

#include <new>

bool CreateDeviceModule(CDevice &device, DeviceModuleId id, std::unique_ptr<IDeviceModule> &module)
{
    switch (id) {
    case DeviceModuleId::DataCenter:
        // The channel count is read from the device here, so it must be set before this module is
        // made.
        module.reset(new (std::nothrow) CDataCenter(device, device.GetChannelCount()));
        break;
    case DeviceModuleId::Login: module.reset(new (std::nothrow) CLoginMdl(device)); break;
    case DeviceModuleId::Search: module.reset(new (std::nothrow) CSearchMdl(device)); break;
    case DeviceModuleId::PlayBack: module.reset(new (std::nothrow) CPlayBackMdl(device)); break;
    case DeviceModuleId::RealPlay: module.reset(new (std::nothrow) CRealPlayMdl(device)); break;
    case DeviceModuleId::Config: module.reset(new (std::nothrow) CConfigMdl(device)); break;
    case DeviceModuleId::ModuleDispatch: module.reset(new (std::nothrow) CModuleDispatchMdl(device)); break;
    case DeviceModuleId::CmdDeal: module.reset(new (std::nothrow) CCmdDealMdl(device)); break;
    case DeviceModuleId::SvrNet: module.reset(new (std::nothrow) CSvrNetMdl(device)); break;
    case DeviceModuleId::Alarm: module.reset(new (std::nothrow) CAlarmMdl(device, &device)); break;
    case DeviceModuleId::SysInfo: module.reset(new (std::nothrow) CSysInfoMdl(device)); break;
    case DeviceModuleId::UserAccount: module.reset(new (std::nothrow) CUserAccountMdl(device)); break;
    // Each real id has its own case, so only Count or a value outside the enumeration gets here.
    // True with a null module means skip, not failure.
    default:
        module.reset();
        return true;
    }
    // Null here means that the allocation failed.
    return module != nullptr;
}

int32_t StartSocketToolkit()
{
    return CTcpSocket::Startup();
}
