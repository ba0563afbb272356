/*
 * Moves a work item through its modules by nested calls. Deal gives a new item two route steps,
 * then pops one step per call and passes the item to the module it names. An answering module
 * returns it through HandOn, which calls Deal again for the send step. Each Deal uses up one
 * reference, so a caller that still needs the item adds one first.
 */
#include "CmdDeal.h"

#include "Device.h"
#include "WorkStream.h"
#include "protocol/Operation.h"

namespace {

// Route number -> the module that answers there.
DeviceModuleId ModuleFor(uint32_t route)
{
    switch (route) {
    case kRouteSend: return DeviceModuleId::SvrNet;
    case kRouteLogin: return DeviceModuleId::Login;
    case kRouteUserAccount: return DeviceModuleId::UserAccount;
    case kRouteRealPlay: return DeviceModuleId::RealPlay;
    case kRoutePlayBack: return DeviceModuleId::PlayBack;
    case kRouteSearch: return DeviceModuleId::Search;
    case kRouteConfig: return DeviceModuleId::Config;
    case kRouteAlarm: return DeviceModuleId::Alarm;
    case kRouteSysInfo: return DeviceModuleId::SysInfo;
    // Count stands for no module; Deal tests for it before looking one up.
    default: return DeviceModuleId::Count;
    }
}

} // namespace

uint32_t CCmdDealMdl::RouteFor(uint32_t category)
{
    switch (category) {
    case DevProto::kCatLogin: return kRouteLogin;
    case DevProto::kCatRealPlay: return kRouteRealPlay;
    case DevProto::kCatPlayBack: return kRoutePlayBack;
    case DevProto::kCatAlarm: return kRouteAlarm;
    case DevProto::kCatSearch: return kRouteSearch;
    case DevProto::kCatConfig: return kRouteConfig;
    case DevProto::kCatSysInfo: return kRouteSysInfo;
    case DevProto::kCatUserAccount: return kRouteUserAccount;
    default: return 0;
    }
}

int CCmdDealMdl::Deal(CInnerWorkStream *item)
{
    if (!item)
        return -1;
    // Both tests are needed: a routed item also has an empty route once its steps are used up, and
    // must not get a new one.
    if (item->IsRouteEmpty() && !item->HasBeenRouted()) {
        const uint32_t answering = RouteFor(item->GetRequest().m_category);
        if (answering == 0) {
            // A category without a route ends here, and the item goes unanswered.
            QZTools::ReleaseAndDestroy(item);
            return -1;
        }
        item->MarkRouted();
        item->PushRoute(answering);
        item->PushRoute(kRouteSend);
        // The inner call uses up this reference; the original one is released after it returns.
        item->AddRef();
        const int result = Deal(item);
        QZTools::ReleaseAndDestroy(item);
        return result;
    }
    const DeviceModuleId id = ModuleFor(item->PopRoute());
    if (id != DeviceModuleId::Count) {
        if (auto *module = dynamic_cast<IWorkItemModule *>(m_device.GetModule(id))) {
            item->AddRef();
            module->Deal(item);
        }
    }
    QZTools::ReleaseAndDestroy(item);
    return -1;
}

int CModuleDispatchMdl::Dispatch(CInnerWorkStream *item)
{
    if (!item)
        return 0;
    // Keeps the item alive during the routing, on top of the reference that Deal uses up.
    item->AddRef();
    if (auto *router = dynamic_cast<CCmdDealMdl *>(m_device.GetModule(DeviceModuleId::CmdDeal))) {
        item->AddRef();
        router->Deal(item);
    }
    QZTools::ReleaseAndDestroy(item);
    return 0;
}
