/*
 * Joins the device to its network peers in both directions: sockets accepted by its listeners and
 * sockets it connects itself both go into the registry and report back here. A received packet is
 * parsed into a work item and handed on to the modules; the same item comes back through Send with
 * its reply and ends there. The registry may be absent, so it is checked at every use.
 */
#include "SvrNetMdl.h"

#include "AnswerModule.h"
#include "Channel.h"
#include "DataCenter.h"
#include "Device.h"
#include "PlayBackMdl.h"
#include "ProcessObjects.h"
#include "WorkStream.h"
#include "nettool/NetToolBase.h"
#include "protocol/Pdu.h"
#include "support/AutoBuffer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

using namespace DevProto;

namespace {

constexpr uint8_t kSysInfoReply = 0xB4;
// The system-information type whose answer is a 32-byte text: here the port setting.
constexpr uint8_t kPortTextType = 7;

} // namespace

CSvrNetMdl::CSvrNetMdl(CDevice &device) : m_device(device) {}

CSvrNetMdl::~CSvrNetMdl()
{
    Stop();
}

void CSvrNetMdl::CloseListeners(int count)
{
    // Slots may be null. The array is freed and the fields reset, so a later Stop finds nothing
    // left to close.
    for (int i = 0; i < count; ++i) {
        if (m_listeners[i]) {
            m_listeners[i]->StopListen();
            m_listeners[i]->Close();
            delete m_listeners[i];
        }
    }
    delete[] m_listeners;
    m_listeners = nullptr;
    m_listenerCount = 0;
}

int CSvrNetMdl::Start(int32_t context, const char *localAddress, int firstPort, int lastPort)
{
    // Both ends count: 8000 to 8003 gives 4 listeners. A last port below the first gives just one,
    // on the first port.
    const int count = std::max(firstPort, lastPort) - firstPort + 1;
    // The parentheses set the slots to null. The pointer is overwritten, so earlier listeners must
    // have been closed by Stop.
    m_listeners = new (std::nothrow) CTcpSocket *[size_t(count)]();
    if (!m_listeners)
        return 2;
    for (int i = 0; i < count; ++i) {
        CTcpSocket *socket = new (std::nothrow) CTcpSocket(uint32_t(context));
        if (!socket) {
            CloseListeners(i);
            return 2;
        }
        if (socket->Listen(localAddress, firstPort + i, this) != 1) {
            // This socket is not in the array yet, so it is deleted here; CloseListeners then
            // takes the i opened before it.
            socket->StopListen();
            delete socket;
            CloseListeners(i);
            return 6;
        }
        m_listeners[i] = socket;
        m_listenerCount = i + 1;
    }
    // A null address is kept as empty text, and a long one is cut to 31 characters.
    std::snprintf(m_localAddress, sizeof m_localAddress, "%s", localAddress ? localAddress : "");
    m_firstPort = firstPort;
    return 0;
}

int CSvrNetMdl::Start(const char *localAddress, int localPort)
{
    return Start(g_toolkitContext.load(), localAddress, localPort, localPort);
}

int CSvrNetMdl::Stop()
{
    // Listeners go first, so that none accepts a new connection after the registry has closed the
    // existing ones.
    if (m_listeners)
        CloseListeners(m_listenerCount);
    if (CDataCenter *registry = RegistryOf(m_device))
        registry->CloseAll();
    return 0;
}

int CSvrNetMdl::OnAccept(CTcpSocket *socket)
{
    CDataCenter *registry = RegistryOf(m_device);
    const int result = registry ? registry->AddConnection(socket) : -1;
    // Only a connection the registry took gets an owner; a refusal goes back to the caller as a
    // negative result.
    if (result >= 0)
        socket->SetOwner(this);
    return result;
}

int CSvrNetMdl::OnPacket(uint8_t *packet, uint32_t length, CTcpSocket *socket)
{
    // The result is negative on failure, 0 when the packet is finished with, and positive when it
    // has to wait that long before being admitted.
    if (!socket)
        return -1;
    auto *item = new (std::nothrow) CInnerWorkStream(socket->GetConnectionId(), socket->GetSubNumber());
    if (!item)
        return -1;
    // The reference taken here is given up by ReleaseAndDestroy on the early exits, or goes along
    // with the item to HandOn.
    item->AddRef();
    item->SetSocket(socket);
    // Every connection may log in as a sub-connection; the registry decides which may.
    if (item->GetRequest().Parse(packet, length, true) < 0) {
        QZTools::ReleaseAndDestroy(item);
        return -1;
    }
    const COperation &request = item->GetRequest();
    // Only a logged-in connection's requests are carried out (the others' answers could not
    // reach it anyway), and nothing of a connection already dropped.
    if (!socket->IsAlive() || (socket->GetKind() == CTcpSocket::KindPending && request.m_category != kCatLogin)) {
        // A dropped request is not an error: 0 tells the socket to carry on.
        QZTools::ReleaseAndDestroy(item);
        return 0;
    }
    if (request.m_category == kCatLogin && request.m_subtype == kReqLogin) {
        // A guess from an address that has guessed wrong before waits in its socket, holding
        // no thread meanwhile.
        const uint32_t wait = m_device.GetLoginGuard().Admit(socket->GetPeerHost(), NET_TOOL::TickMs());
        // The item is given up before waiting; only the time goes back to the socket.
        if (wait > 0) {
            QZTools::ReleaseAndDestroy(item);
            return int(wait);
        }
    }
    // Marked before the hand-over, as the item is not touched here afterwards.
    item->SetParsed(true);
    HandOn(m_device, item);
    return 0;
}

void CSvrNetMdl::OnSendDone(CTcpSocket *socket)
{
    if (!socket || socket->GetKind() != CTcpSocket::KindSub)
        return;
    // The cast gives null when there is no playback module, and the report is then dropped.
    if (auto *playback = dynamic_cast<CPlayBackMdl *>(m_device.GetModule(DeviceModuleId::PlayBack)))
        playback->OnSendDone(socket->GetConnectionId(), socket->GetSubNumber());
}

void CSvrNetMdl::OnDisconnect(CTcpSocket *socket)
{
    if (!socket)
        return;
    // Channels are numbered from 0 without gaps, so the first null ends the walk. Each one is told
    // to detach, without asking whether this connection was attached.
    for (int n = 0;; ++n) {
        CChannel *channel = m_device.GetChannel(n);
        if (!channel)
            break;
        channel->Detach(socket->GetConnectionId(), n);
    }
    if (socket->IsOutgoing())
        m_device.RequestReconnect();
    // Comes last, because the socket's id and direction are still read above and the registry
    // drops the socket.
    if (CDataCenter *registry = RegistryOf(m_device))
        registry->OnDisconnect(socket);
}

int CSvrNetMdl::Send(CInnerWorkStream *item)
{
    if (!item)
        return -1;
    // An item without a reply ends its route here normally. Every path below the null check
    // releases the item, so the caller must not use it after Send.
    if (!item->GetReplyMessage()) {
        QZTools::ReleaseAndDestroy(item);
        return 0;
    }
    CAutoBuffer *packet = item->GetReplyPacket();
    if (!packet) {
        QZTools::ReleaseAndDestroy(item);
        return -1;
    }
    const uint32_t connectionId = item->GetConnectionId();
    if (CDataCenter *registry = RegistryOf(m_device)) {
        // The packet gets a reference of its own for sending, since the item that holds it is
        // released below.
        packet->AddRef();
        registry->SendPacket(connectionId, item->GetSubNumber(), packet);
    }
    // The login's reply has gone out: the waiting connection procedure may go on.
    m_device.OnReplySent(connectionId);
    QZTools::ReleaseAndDestroy(item);
    return 0;
}

void CSvrNetMdl::BuildRegistration(uint8_t *packet, int portSetting, uint32_t sessionId,
                                   uint32_t number)
{
    std::memset(packet, 0, kRegistrationSize);
    packet[0] = kSysInfoReply;
    // The length field counts the body only, without the header.
    PutU32(packet + 4, kRegistrationSize - kHeaderSize);
    packet[8] = kPortTextType;
    PutU32(packet + 24, sessionId);
    packet[28] = uint8_t(number);
    // One byte longer than the field, for the terminator snprintf writes; that byte is not copied.
    // A setting of 5000 puts "5000" into the body and the memset leaves zeros behind it.
    char text[kRegistrationSize - kHeaderSize + 1];
    const int n = std::snprintf(text, sizeof text, "%d", portSetting);
    // snprintf returns the length it would have needed, so the copy is limited to the field.
    std::memcpy(packet + kHeaderSize, text, size_t(std::min<int>(n, int(kRegistrationSize - kHeaderSize))));
}

uint32_t CSvrNetMdl::Connect(int32_t context, uint32_t number, const char *address, int connectPort,
                             int portSetting, uint32_t sessionId, int timeoutMs)
{
    CTcpSocket *socket = new (std::nothrow) CTcpSocket(uint32_t(context));
    if (!socket)
        return 0;
    // Set before connecting, so that a later loss is recognised in OnDisconnect as one to
    // reconnect.
    socket->SetOutgoing(1);
    m_portSetting = portSetting;
    if (socket->Connect(address, connectPort, timeoutMs) != 1) {
        socket->Close();
        delete socket;
        return 0;
    }
    CDataCenter *registry = RegistryOf(m_device);
    // Until the registry takes the socket it belongs to this method, which closes and deletes it
    // on failure. Afterwards it must not be deleted here.
    if (!registry || registry->AddConnection(socket) < 0) {
        socket->Close();
        delete socket;
        return 0;
    }
    socket->SetOwner(this);
    // Read before the platform can answer: a sub-connection's login gives it the session's id.
    const uint32_t id = socket->GetConnectionId();
    CAutoBuffer *registration = CAutoBuffer::CreateBuffer(int(kRegistrationSize), nullptr, false);
    if (!registration)
        return 0;
    BuildRegistration(registration->GetBuffer(), portSetting,
                      sessionId, number);
    // Adds a reference for the send, which may outlast this call.
    registration->AddRef();
    // The socket stays registered either way: the registry drops it when it closes.
    return socket->Send(registration) == 1 ? id : 0;
}

uint32_t CSvrNetMdl::ConnectMain(int32_t context, const char *address, int connectPort, int portSetting,
                                 int timeoutMs)
{
    // The main connection registers with number 0 and session 0, having no session yet; a
    // sub-connection passes its own number and the session it belongs to.
    return Connect(context, 0, address, connectPort, portSetting, 0, timeoutMs);
}

uint32_t CSvrNetMdl::ConnectSub(int32_t context, int number, const char *address, int connectPort,
                                int portSetting, uint32_t sessionId, int timeoutMs)
{
    return Connect(context, uint32_t(number), address, connectPort, portSetting, sessionId, timeoutMs);
}
