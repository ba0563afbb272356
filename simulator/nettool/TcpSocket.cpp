/*
 * Turns a received byte stream into whole packets for an owner, with one class serving as client,
 * listener and accepted connection. An accepted connection's callbacks arrive at the listener,
 * where Target finds its socket by connection id; its own Send and Close go back through the
 * listener by way of the shared link. OnRecvData appends bytes to the buffer, and OnIdle peeks at
 * the first packet, offers it and consumes it only once it is taken. No buffer or map lock is held
 * while the owner is called.
 */
#include "nettool/TcpSocket.h"

#include "protocol/Pdu.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <shared_mutex>

namespace SimSocket {

// Held by shared_ptr, so it outlives the listener for accepted sockets that are still around; they
// then find listener null.
struct AcceptedLink {
    // Guards the map of accepted connections' sockets.
    std::mutex mapLock;
    // Keyed by connection id. The pointers are not owned: a socket takes its own entry out in
    // Close.
    std::map<uint32_t, CTcpSocket *> sockets;
    // Held shared while a connection's socket calls into the listener, exclusively to clear it.
    std::shared_mutex listenerUse;
    CTcpSocket *listener = nullptr;
};

} // namespace SimSocket

using NET_TOOL::TPTCPClient;
using NET_TOOL::TPTCPServer;

// The virtual bases are built before the ITPListener part of this object, so their constructors
// may keep the pointer but must not call through it.
CTcpSocket::CTcpSocket(uint32_t context)
    : TPTCPServer(context, this), TPTCPClient(context, this), m_context(context),
      m_connectionId(NET_TOOL::TPObject::NextConnectionId())
{
    AllocBuffer(kAccumulationSize);
}

CTcpSocket::~CTcpSocket()
{
    // Both parts stop before the buffer goes: no callback may find it freed.
    if (m_listening)
        StopListen();
    Close();
    TPTCPServer::Stop();
    QZTools::CReadWriteMutexLock lock(m_bufferLock, true);
    std::free(m_buffer);
    m_buffer = nullptr;
}

int CTcpSocket::Startup()
{
    return NET_TOOL::TPObject::Startup();
}

int CTcpSocket::AllocBuffer(int size)
{
    QZTools::CReadWriteMutexLock lock(m_bufferLock, true);
    if (size <= 0 || m_buffer)
        return -1;
    m_buffer = static_cast<uint8_t *>(std::malloc(size_t(size)));
    if (!m_buffer)
        return -1;
    m_capacity = size;
    m_readPos = 0;
    m_writePos = 0;
    return 1;
}

int CTcpSocket::Listen(const char *localAddress, int port, ITcpSocketOwner *owner)
{
    SetOwner(owner);
    // Link and owner are in place before listening starts, because OnAccept can run on the accept
    // thread at once and uses both.
    m_link = std::make_shared<SimSocket::AcceptedLink>();
    m_link->listener = this;
    m_listening = true;
    return TPTCPServer::Listen(localAddress, port);
}

int CTcpSocket::StopListen()
{
    // The exclusive lock waits out sends and closes already inside the listener. It is let go
    // before Stop, which waits for running close reports: an owner closing its socket from one
    // needs this lock shared.
    if (m_link && m_listening) {
        std::unique_lock<std::shared_mutex> use(m_link->listenerUse);
        m_link->listener = nullptr;
    }
    return TPTCPServer::Stop();
}

int CTcpSocket::Send(CAutoBuffer *packet)
{
    // A link without m_listening marks an accepted connection. The shared lock keeps the listener
    // from being cleared during the call; once it is gone, the packet's reference has to be
    // released here.
    if (m_link && !m_listening) {
        std::shared_lock<std::shared_mutex> use(m_link->listenerUse);
        if (m_link->listener)
            return m_link->listener->TPTCPServer::Send(m_acceptedId, 0, packet);
        QZTools::ReleaseAndDestroy(packet);
        return -1;
    }
    return TPTCPClient::Send(0, packet);
}

int CTcpSocket::Close()
{
    if (m_link && !m_listening) {
        {
            // Erased first, so later callbacks find no target. mapLock is dropped before
            // listenerUse is taken, because a send completing at once takes them the other way
            // round: listenerUse in Send, then mapLock in Target.
            std::lock_guard<std::mutex> map(m_link->mapLock);
            auto it = m_link->sockets.find(m_acceptedId);
            if (it != m_link->sockets.end() && it->second == this)
                m_link->sockets.erase(it);
        }
        // Waits for every callback still running for the connection.
        std::shared_lock<std::shared_mutex> use(m_link->listenerUse);
        if (m_link->listener)
            m_link->listener->TPTCPServer::CloseConnection(m_acceptedId);
        return 1;
    }
    return TPTCPClient::Close();
}

int CTcpSocket::Heartbeat()
{
    return TPTCPClient::Heartbeat();
}

int CTcpSocket::CheckTimeout()
{
    return TPTCPClient::Heartbeat();
}

int CTcpSocket::SetHeartbeat(const uint8_t *data, int length, int intervalSeconds)
{
    return TPTCPClient::SetHeartbeat(data, length, intervalSeconds, 60);
}

int CTcpSocket::SetHeartbeatCheck(int flag)
{
    return TPTCPClient::SetHeartbeatCheck(flag);
}

// Copies all 32 bytes whatever the text's length, so a smaller buffer would be overrun.
int CTcpSocket::GetPeerAddress(char *buffer)
{
    if (buffer)
        std::memcpy(buffer, m_peerAddress, sizeof m_peerAddress);
    return m_peerPort;
}

void CTcpSocket::SetPeerAddress(const char *address, int port)
{
    std::memset(m_peerAddress, 0, sizeof m_peerAddress);
    if (address)
        std::snprintf(m_peerAddress, sizeof m_peerAddress, "%s", address);
    m_peerPort = port;
}

uint32_t CTcpSocket::GetRemoteIp() const
{
    return IsOutgoing() ? TPTCPClient::m_remoteIp : 0;
}

uint16_t CTcpSocket::GetRemotePort() const
{
    return IsOutgoing() ? TPTCPClient::m_remotePort : 0;
}

std::string CTcpSocket::GetPeerHost() const
{
    if (!IsOutgoing())
        return std::string(m_peerAddress, strnlen(m_peerAddress, sizeof m_peerAddress));
    char text[INET_ADDRSTRLEN] = {};
    const uint32_t ip = TPTCPClient::m_remoteIp;
    return inet_ntop(AF_INET, &ip, text, sizeof text) ? std::string(text) : std::string();
}

bool CTcpSocket::IsOnline() const
{
    return TPTCPClient::IsOnline();
}

// The pointer is used after mapLock is released; it stays valid because the socket's Close waits
// for callbacks still running.
CTcpSocket *CTcpSocket::Target(uint32_t key)
{
    if (!m_listening)
        return this;
    std::lock_guard<std::mutex> map(m_link->mapLock);
    auto it = m_link->sockets.find(key);
    return it == m_link->sockets.end() ? nullptr : it->second;
}

// Takes all the bytes or none; -1 refuses them. Without a buffer they are dropped and counted as
// taken.
int CTcpSocket::Append(const uint8_t *data, int length)
{
    QZTools::CReadWriteMutexLock lock(m_bufferLock, true);
    if (!m_buffer)
        return 1;
    if (length > 0) {
        if (m_writePos + length <= m_capacity) {
            std::memcpy(m_buffer + m_writePos, data, size_t(length));
            // With capacity 100, read position 60 and write position 90, 20 more bytes would end
            // at 110. The 30 unread ones move to the front and the new ones end at 50. The ranges
            // may overlap, hence memmove.
            m_writePos += length;
        } else if (m_writePos - m_readPos + length < m_capacity) {
            const int unread = m_writePos - m_readPos;
            std::memmove(m_buffer, m_buffer + m_readPos, size_t(unread));
            m_readPos = 0;
            m_writePos = unread;
            std::memcpy(m_buffer + m_writePos, data, size_t(length));
            m_writePos += length;
        } else {
            return -1;
        }
    }
    return 1;
}

uint32_t CTcpSocket::Unread()
{
    QZTools::CReadWriteMutexLock lock(m_bufferLock, true);
    return m_buffer ? uint32_t(m_writePos - m_readPos) : 0;
}

uint32_t CTcpSocket::Peek(uint8_t *buffer, int size, uint32_t &behind)
{
    behind = 0;
    QZTools::CReadWriteMutexLock lock(m_bufferLock, true);
    if (!m_buffer)
        return 0;
    const uint32_t unread = uint32_t(m_writePos - m_readPos);
    if (unread < kHeaderSize)
        return 0;
    // Summed in 64 bits: a body length of 0xFFFFFFFF gives 4294967327, where 32 bits would wrap to
    // 31 and pass as a tiny packet.
    const uint64_t whole = kHeaderSize + uint64_t(DevProto::GetU32(m_buffer + m_readPos + 4));
    // A packet must be smaller than the poll buffer: for size 1000, a body of 967 (999 in all)
    // passes and one of 968 does not.
    if (size <= 0 || whole >= uint64_t(size)) {
        // Too large for any poll buffer: everything buffered goes.
        m_readPos = 0;
        m_writePos = 0;
        return 0;
    }
    if (unread < whole)
        return 0;
    std::memcpy(buffer, m_buffer + m_readPos, size_t(whole));
    behind = unread - uint32_t(whole);
    return uint32_t(whole);
}

void CTcpSocket::Consume(uint32_t length)
{
    // Bytes appended meanwhile may have moved the unread ones, never past the first packet.
    QZTools::CReadWriteMutexLock lock(m_bufferLock, true);
    if (m_buffer && uint32_t(m_writePos - m_readPos) >= length)
        m_readPos += int(length);
}

bool CTcpSocket::IsHeld()
{
    if (!m_held.load())
        return false;
    // The signed difference survives the tick's wrap: at 0xFFFFFFF0 with a deadline of 0x10 it is
    // -32, still held, where a plain comparison would release the packet early.
    if (int32_t(NET_TOOL::TickMs() - m_heldUntil.load()) < 0)
        return true;
    m_held.store(false);
    return false;
}

// Silent once SetAlive(false) was called. The flag is not cleared here, so until then a further
// loss is reported again.
void CTcpSocket::ReportLoss()
{
    ITcpSocketOwner *owner = GetOwner();
    if (owner && IsAlive())
        owner->OnDisconnect(this);
}

int CTcpSocket::OnRecvData(uint32_t, uint32_t key, uint8_t *data, int length)
{
    CTcpSocket *target = Target(key);
    if (!target)
        return 1;
    const int result = target->Append(data, length);
    // Unread counts the held packet too: with 500 bytes held the limit is 8692. Answering 1 after
    // the loss keeps the bytes from being offered again.
    if (target->m_held.load() && (result < 0 || target->Unread() > target->m_heldLength.load() + kHeldBacklog)) {
        target->ReportLoss();
        return 1;
    }
    return result;
}

// Answers 0 when a packet was taken and 1 when there was nothing to do or the packet is held. The
// owner must not delete target inside OnPacket, as it is used afterwards.
int CTcpSocket::OnIdle(uint32_t, uint32_t key, uint8_t *buffer, int size)
{
    CTcpSocket *target = Target(key);
    if (!target || target->IsHeld())
        return 1;
    uint32_t behind = 0;
    const uint32_t length = target->Peek(buffer, size, behind);
    if (length == 0)
        return 1;
    ITcpSocketOwner *owner = target->GetOwner();
    const int wait = owner ? owner->OnPacket(buffer, length, target) : 0;
    if (wait > 0) {
        // m_held is stored last, so a receiving thread that sees it set also sees the length that
        // belongs to it.
        target->m_heldUntil.store(NET_TOOL::TickMs() + uint32_t(wait));
        target->m_heldLength.store(length);
        target->m_held.store(true);
        // Bytes that came in before m_held was set passed OnRecvData without the backlog limit, so
        // they are checked here.
        if (behind > kHeldBacklog)
            target->ReportLoss();
        return 1;
    }
    target->Consume(length);
    return 0;
}

int CTcpSocket::OnSendComplete(uint32_t, uint32_t key, int32_t)
{
    CTcpSocket *target = Target(key);
    ITcpSocketOwner *owner = target ? target->GetOwner() : nullptr;
    if (owner)
        owner->OnSendDone(target);
    return 0;
}

int CTcpSocket::OnAccept(uint32_t context, uint32_t connectionId, const char *address, int port)
{
    CTcpSocket *socket = new (std::nothrow) CTcpSocket(context);
    if (!socket)
        return 1;
    if (address)
        socket->SetPeerAddress(address, port);
    // With the link set and m_listening false, the new socket counts as accepted. It enters the
    // map before the owner hears of it, so a send made inside the owner's OnAccept already finds
    // its target on completion.
    socket->m_link = m_link;
    socket->m_acceptedId = connectionId;
    ITcpSocketOwner *owner = GetOwner();
    socket->SetOwner(owner);
    {
        std::lock_guard<std::mutex> map(m_link->mapLock);
        m_link->sockets[connectionId] = socket;
    }
    if (owner && owner->OnAccept(socket) >= 0)
        return 0;
    // Refused, or no owner: the destructor's Close takes the map entry out and drops the
    // connection.
    delete socket;
    return 1;
}

int CTcpSocket::OnConnClosed(uint32_t, uint32_t connectionId)
{
    // The map entry stays until the owner closes or deletes the socket.
    if (CTcpSocket *target = Target(connectionId))
        target->ReportLoss();
    return 1;
}

int CTcpSocket::OnDisconnect(uint32_t, uint32_t)
{
    ReportLoss();
    return 0;
}

int CTcpSocket::OnReconnect(uint32_t, uint32_t)
{
    return 0;
}
