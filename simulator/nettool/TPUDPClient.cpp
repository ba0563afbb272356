/*
 * Sends and receives datagrams over one socket with a fixed peer, either plain or as a member of a
 * multicast group. Each Open makes its socket, then StartEnvironment builds the receive records,
 * registers the socket, posts the first receive and lets sends in. From there completions drive
 * the work: a receive goes to the listener and its successor is posted, and a finished send is
 * reported before the next queued one goes. m_open and the send queue share m_sendQueueLock, so
 * Send sees both in one state. Close shuts out sends first, then gives up socket and records, then
 * empties the queue.
 */
#include "nettool/TPUDPClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace NET_TOOL {

namespace {

constexpr char kUdpSource[] = "TPUDPClient";
constexpr char kMulticastSource[] = "TPMulticastClient";
constexpr int kMulticastReceiveBuffer = 0x100000;

// The address is in network order, as s_addr holds it, so it goes in unconverted. Should inet_ntop
// fail, the zeroed text gives an empty string.
std::string Dotted(uint32_t ip)
{
    in_addr a;
    a.s_addr = ip;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

} // namespace

TPUDPClient::TPUDPClient(uint32_t context, ITPListener *listener) : TPObject(context, listener) {}

TPUDPClient::~TPUDPClient()
{
    TPUDPClient::Close();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ClearQueue();
}

int TPUDPClient::CreateClientEnvironment()
{
    const int socket = m_socket.load();
    const RecordsFailure failure = CreateReceiveRecords(NET_UDP, socket, m_context, uint32_t(socket),
                                                        static_cast<IOCPListener *>(this), m_records);
    const char *text = nullptr;
    // A value added to RecordsFailure needs its own case here, or text stays null and is handed to
    // %s.
    switch (failure) {
    case RecordsFailure::None: return 1;
    case RecordsFailure::Area: text = "Failed to new RECEIVE_BUFFER_SIZE"; break;
    case RecordsFailure::Buffer: text = "Failed to CAutoBuffer::CreateBuffer RECEIVE_BUFFER_SIZE"; break;
    case RecordsFailure::IoRecord: text = "Failed to new CPerIoData"; break;
    case RecordsFailure::KeyRecord: text = "Failed to new CPerHandleData"; break;
    }
    NT_REPORT(kUdpSource, LEVEL_ERROR, ERR_INSUFFICIENT_MEMORY, "%s", text);
    return -1;
}

// The exchange hands the descriptor to one caller only: a repeated call, such as the destructor's
// after an explicit Close, passes -1 rather than a number the system may have reused.
void TPUDPClient::DestroyEnvironment()
{
    DestroyReceiveRecords(m_socket.exchange(-1), m_records);
}

// A failure leaves socket and records as they are, so both Open methods follow it with
// DestroyEnvironment. m_open is set last: Send refuses until records, registration and first
// receive have all succeeded.
int TPUDPClient::StartEnvironment(const char *source)
{
    const bool multicast = std::strcmp(source, kMulticastSource) == 0;
    if (CreateClientEnvironment() != 1) {
        if (multicast)
            NT_REPORT(kMulticastSource, LEVEL_ERROR, ERR_MULTICAST_OPTION, "Failed to CreateClientEnvironment");
        return -1;
    }
    const int s = m_socket.load();
    if (AddSocketToIOCP(s, m_records.key) != 1) {
        if (multicast)
            NT_REPORT(kMulticastSource, LEVEL_ERROR, 0, "Failed to AddSocketToIOCP m_socket:%d", s);
        return -1;
    }
    if (!PostNextReceive(m_records))
        return -1;
    SetOpen(true);
    return 1;
}

// Send tests m_open and posts under this same lock, so once SetOpen(false) returns no Send is left
// between its test and its post.
void TPUDPClient::SetOpen(bool open)
{
    QZTools::CReadWriteMutexLock queue(m_sendQueueLock, true);
    m_open = open;
}

int TPUDPClient::OpenWithLocal(const char *localAddress, int localPort, const char *peer, int port)
{
    m_localIp = localAddress ? inet_addr(localAddress) : 0;
    m_localPort = htons(uint16_t(localPort));
    return Open(peer, port);
}

int TPUDPClient::Open(const char *peer, int port)
{
    SetHostAndService(peer, port);
    if (CreateSocket(NET_UDP) != 1)
        return -1;
    m_remoteIp = peer ? inet_addr(peer) : 0;
    m_remotePort = htons(uint16_t(port));
    if (StartEnvironment(kUdpSource) != 1) {
        DestroyEnvironment();
        return -1;
    }
    return 1;
}

// The peer is read when the datagram is posted, not when it was queued. Address and port are
// already in network order.
int TPUDPClient::PostBuffer(int32_t sendId, int socket, CAutoBuffer *buffer)
{
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = m_remoteIp;
    peer.sin_port = m_remotePort;
    return PostSendRecord(NET_UDP, socket, m_records.key, sendId, buffer, &peer) == 1 ? 1 : -1;
}

int TPUDPClient::Send(int32_t sendId, CAutoBuffer *buffer)
{
    int result = -1;
    {
        QZTools::CReadWriteMutexLock queue(m_sendQueueLock, true);
        // The size is tested before adding: with a limit of 4, a queue holding 4 still takes one
        // more and a queue holding 5 refuses.
        if (m_open && int(m_sendQueue.Size()) <= m_nSendQueueSize)
            result = m_sendQueue.PostOrQueue(
                sendId, m_socket.load(), buffer, false,
                [this](int32_t id, int socket, CAutoBuffer *b) { return PostBuffer(id, socket, b); });
    }
    // The caller's reference is given up on every path, a refused send included, so the caller
    // must not release it again after -1.
    QZTools::ReleaseAndDestroy(buffer);
    return result == 1 ? 1 : -1;
}

// The listener runs before the lock is taken, so it may call Send from its callback. The success
// flag is ignored: a failed send is reported too, and moves the queue on just the same.
int TPUDPClient::OnIoSendDone(uint32_t context, uint32_t key, int32_t sendId, int)
{
    // Reported before the next send is posted: reports keep the order of the sends.
    if (m_listener)
        m_listener->OnSendComplete(context, key, sendId);
    QZTools::CReadWriteMutexLock queue(m_sendQueueLock, true);
    m_sendQueue.SendNext(true, [this](int32_t id, int socket, CAutoBuffer *b) { return PostBuffer(id, socket, b); });
    return 1;
}

int TPUDPClient::OnIoRecv(uint32_t context, uint32_t key, uint8_t *data, int length, int succeeded)
{
    // The listener's answer is not used, so a datagram it turns down is not offered again. A
    // failed receive skips the listener but still posts the next one.
    if (m_listener && succeeded)
        m_listener->OnRecvData(context, key, data, length);
    // A receive that cannot be posted ends reception until the socket is opened again.
    PostNextReceive(m_records);
    return 1;
}

int TPUDPClient::OnIoPoll(uint32_t context, uint32_t key, uint8_t *buffer, int size)
{
    return m_poll.Poll([&] { return m_listener ? m_listener->OnIdle(context, key, buffer, size) : 1; });
}

int TPUDPClient::OnIoClose(uint32_t context, uint32_t key)
{
    // The exchange lets one of several close reports through until the flag is set again. Without
    // a listener it is not reached and the flag stays as it was.
    if (m_listener && m_notifyDisconnect.exchange(0))
        m_listener->OnDisconnect(context, key);
    return 1;
}

void TPUDPClient::ClearQueue()
{
    // A send aborted by the close is never completed: the next one may go at once.
    QZTools::CReadWriteMutexLock queue(m_sendQueueLock, true);
    m_sendQueue.Clear();
    m_sendQueue.SetCanSend();
}

int TPUDPClient::Close()
{
    // No send posts on a socket that is going; a send under way finishes first.
    SetOpen(false);
    DestroyEnvironment();
    ClearQueue();
    return 1;
}

TPMulticastClient::TPMulticastClient(uint32_t context, ITPListener *listener) : TPUDPClient(context, listener) {}

TPMulticastClient::~TPMulticastClient()
{
    TPMulticastClient::Close();
}

int TPMulticastClient::OpenOnInterface(const char *localAddress, int localPort, const char *group, int groupPort)
{
    // Address and port have to be stored before Open, which reads them for the bind, the
    // membership and the outgoing interface.
    m_localIp = localAddress && *localAddress ? inet_addr(localAddress) : 0;
    m_localPort = htons(uint16_t(localPort));
    return Open(group, groupPort);
}

int TPMulticastClient::Open(const char *group, int port)
{
    m_remoteIp = group ? inet_addr(group) : 0;
    m_remotePort = htons(uint16_t(port));
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        NT_REPORT(kMulticastSource, LEVEL_ERROR, ERR_CREATE_SOCKET, "Failed to WSASocket socket");
        return -1;
    }
    // Until m_socket holds the descriptor, DestroyEnvironment cannot reach it, so the failures
    // before that point close it here. Each reports first, while errno is still that of the failed
    // call.
    auto fail = [&] {
        ::close(s);
        return -1;
    };
    // Has to be set before bind; it lets several sockets on the host share the group's port.
    const int one = 1;
    if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        NT_REPORT(kMulticastSource, LEVEL_ERROR, ERR_MULTICAST_OPTION, "Failed to setsockopt SO_REUSEADDR, %d", errno);
        return fail();
    }
    const bool isGroup = IN_MULTICAST(ntohl(m_remoteIp));
    // Without a local port the group's own port is bound, since that is where its datagrams
    // arrive: local 0 and group port 5000 bind 5000.
    const uint16_t bindPort = m_localPort ? m_localPort : m_remotePort;
    // The local address picks the interface. A socket bound to an interface address here
    // would receive no group datagrams, so a group member binds to any address and names the
    // interface in its membership and for its sends instead.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = isGroup ? 0 : m_localIp;
    local.sin_port = bindPort;
    if (bind(s, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
        NT_REPORT(kMulticastSource, LEVEL_ERROR, ERR_MULTICAST_BIND,
                  "Failed to bind socket, m_localIp:%s,m_remotePort:%d, %d", Dotted(m_localIp).c_str(),
                  ntohs(bindPort), errno);
        return fail();
    }
    const int flags = fcntl(s, F_GETFL, 0);
    if (flags < 0 || fcntl(s, F_SETFL, flags | O_NONBLOCK) != 0) {
        NT_REPORT(kMulticastSource, LEVEL_ERROR, ERR_MULTICAST_OPTION,
                  "Failed to ioctlsocket socket, FIONBIO, m_localIp:%s,m_remotePort:%d, %d", Dotted(m_localIp).c_str(),
                  ntohs(bindPort), errno);
        return fail();
    }
    // m_recvBufSize only switches this on; the size asked for is then 0x100000, or 1048576 bytes,
    // whatever its value.
    if (m_recvBufSize > 0 &&
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, &kMulticastReceiveBuffer, sizeof kMulticastReceiveBuffer) != 0) {
        NT_REPORT(kMulticastSource, LEVEL_ERROR, ERR_MULTICAST_OPTION, "Failed to setsockopt SO_RCVBUF, %d", errno);
        return fail();
    }
    if (m_sendBufSize > 0 && setsockopt(s, SOL_SOCKET, SO_SNDBUF, &m_sendBufSize, sizeof m_sendBufSize) != 0) {
        NT_REPORT(kMulticastSource, LEVEL_ERROR, ERR_MULTICAST_OPTION, "Failed to setsockopt SO_SNDBUF, %d", errno);
        return fail();
    }
    if (isGroup) {
        ip_mreq membership{};
        membership.imr_multiaddr.s_addr = m_remoteIp;
        membership.imr_interface.s_addr = m_localIp;
        in_addr outgoing{};
        outgoing.s_addr = m_localIp;
        // With no local address the kernel chooses the interface for both directions. Closing the
        // socket ends the membership, so no path has to leave the group explicitly.
        if (setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0 ||
            (m_localIp && setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &outgoing, sizeof outgoing) != 0)) {
            NT_REPORT(kMulticastSource, LEVEL_ERROR, ERR_MULTICAST_OPTION, "Failed to WSAJoinLeaf socket, %d", errno);
            return fail();
        }
    }
    // The join gives back the bound socket itself.
    m_leafSocket = s;
    m_socket.store(s);
    if (StartEnvironment(kMulticastSource) != 1) {
        DestroyEnvironment();
        // Left set, it would differ from the -1 now in m_socket, and the next Close would close
        // the same number a second time.
        m_leafSocket = -1;
        return -1;
    }
    return 1;
}

int TPMulticastClient::Close()
{
    // Read before the base Close, which sets m_socket to -1; compared afterwards, the leaf would
    // look like a separate socket and be closed twice.
    const int bound = m_socket.load();
    TPUDPClient::Close();
    if (m_leafSocket != -1 && m_leafSocket != bound)
        CloseSocketHandle(m_leafSocket);
    m_leafSocket = -1;
    return 1;
}

} // namespace NET_TOOL
