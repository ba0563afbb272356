#include "LoginMdl.h"

#include "DataCenter.h"
#include "Device.h"
#include "WorkStream.h"
#include "nettool/TcpSocket.h"
#include "protocol/LoginMessages.h"
#include "protocol/Operation.h"

#include <new>

namespace {

// A refusal goes straight back on the connection it answers: that connection is not (or not
// as asked) in the registry, so a send through the registry would miss it or reach another.
void SendDirectly(CInnerWorkStream &item, IPDU &reply)
{
    CTcpSocket *socket = item.GetSocket();
    if (!socket)
        return;
    if (CAutoBuffer *packet = EncodeToBuffer(reply))
        socket->Send(packet);
}

} // namespace

int CLoginMdl::Deal(CInnerWorkStream *item)
{
    if (!item)
        return -1;
    switch (item->GetRequest().m_subtype) {
    case DevProto::kReqLogin: OnLogin(item); break;
    case DevProto::kReqSubLogin: OnSubLogin(item); break;
    case DevProto::kReqKeeplive: OnKeepAlive(item); break;
    default: break; // a logout in particular changes nothing
    }
    return HandOn(m_device, item);
}

void CLoginMdl::OnLogin(CInnerWorkStream *item)
{
    item->AddRef();
    auto *request = dynamic_cast<CReqLogin *>(item->GetRequest().m_message);
    CDataCenter *registry = RegistryOf(m_device);
    auto *reply = new (std::nothrow) CRepLogin;
    if (request && registry && reply) {
        reply->m_channelCount = uint32_t(registry->GetChannelCount());
        reply->m_protocolVersion = uint8_t(registry->GetProtocolVersion());
        if (m_device.CheckDeviceAccount(request->m_userName, request->m_password)) {
            if (CTcpSocket *socket = item->GetSocket())
                m_device.GetLoginGuard().Accepted(socket->GetPeerHost());
            registry->RegisterUser(0, item->GetSocket());
            reply->m_accepted = 1;
            reply->m_sessionId = item->GetConnectionId();
            StoreReply(*item, reply);
            reply = nullptr;
            m_device.OnLoginRequest(item->GetConnectionId());
        } else {
            // The connection stays pending; the platform may try again.
            reply->m_accepted = 0;
            reply->m_byte9 = kRefusedAccount;
            reply->m_sessionId = 0;
            SendDirectly(*item, *reply);
        }
    }
    delete reply;
    QZTools::ReleaseAndDestroy(item);
}

void CLoginMdl::OnSubLogin(CInnerWorkStream *item)
{
    item->AddRef();
    auto *request = dynamic_cast<CReqSubLogin *>(item->GetRequest().m_message);
    CDataCenter *registry = RegistryOf(m_device);
    auto *reply = new (std::nothrow) CRepSubLogin;
    if (request && registry && reply) {
        CTcpSocket *socket = item->GetSocket();
        registry->RegisterSub(request->m_sessionId, request->m_connectionId, socket);
        // Also true for a sub-connection that logs in again under its own session and number.
        const bool registered = socket && socket->GetKind() == CTcpSocket::KindSub &&
                                socket->GetConnectionId() == request->m_sessionId &&
                                socket->GetSubNumber() == request->m_connectionId;
        reply->m_sessionId = request->m_sessionId;
        reply->m_transactionId = request->m_transactionId;
        reply->m_channelCount = uint32_t(registry->GetChannelCount());
        reply->m_protocolVersion = uint8_t(CDataCenter::kProtocolVersion);
        reply->m_byte2 = request->m_byte2;
        reply->m_rawConnection = request->m_rawConnection;
        if (registered) {
            reply->m_accepted = 1;
            StoreReply(*item, reply);
            reply = nullptr;
            item->SetConnectionId(request->m_sessionId);
            item->SetSubNumber(request->m_connectionId);
        } else {
            reply->m_accepted = 0;
            SendDirectly(*item, *reply);
        }
    }
    delete reply;
    // The connecting thread's wait for this sub-connection ends either way.
    m_device.SetSession(0);
    QZTools::ReleaseAndDestroy(item);
}

void CLoginMdl::OnKeepAlive(CInnerWorkStream *item)
{
    item->AddRef();
    StoreReply(*item, new (std::nothrow) CRepKeeplive);
    QZTools::ReleaseAndDestroy(item);
}
