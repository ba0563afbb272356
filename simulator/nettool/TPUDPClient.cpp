#include "nettool/TPUDPClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

namespace NET_TOOL {

namespace {

constexpr char kUdpSource[] = "TPUDPClient";
constexpr char kMulticastSource[] = "TPMulticastClient";
constexpr int kMulticastReceiveBuffer = 0x100000;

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
    uint8_t *area = static_cast<uint8_t *>(std::calloc(RECEIVE_BUFFER_SIZE, 1));
    if (!area) {
        NT_REPORT(kUdpSource, LEVEL_ERROR, ERR_INSUFFICIENT_MEMORY, "Failed to new RECEIVE_BUFFER_SIZE");
        return -1;
    }
    CAutoBuffer *buffer = CAutoBuffer::CreateBuffer(RECEIVE_BUFFER_SIZE, area, false);
    if (!buffer) {
        NT_REPORT(kUdpSource, LEVEL_ERROR, ERR_INSUFFICIENT_MEMORY,
                  "Failed to CAutoBuffer::CreateBuffer RECEIVE_BUFFER_SIZE");
        std::free(area);
        return -1;
    }
    buffer->AddRef();
    m_recvIo = new (std::nothrow) CPerIoData(IO_RECV, NET_UDP, buffer);
    QZTools::ReleaseAndDestroy(buffer);
    if (!m_recvIo) {
        NT_REPORT(kUdpSource, LEVEL_ERROR, ERR_INSUFFICIENT_MEMORY, "Failed to new CPerIoData");
        return -1;
    }
    m_handleData = new (std::nothrow) CPerHandleData;
    if (!m_handleData) {
        NT_REPORT(kUdpSource, LEVEL_ERROR, ERR_INSUFFICIENT_MEMORY, "Failed to new CPerHandleData");
        m_recvIo->Release();
        m_recvIo = nullptr;
        return -1;
    }
    const int s = m_socket.load();
    m_handleData->m_socket.store(s);
    m_handleData->m_context = m_context;
    m_handleData->m_key.store(uint32_t(s));
    m_handleData->m_listener.store(static_cast<IOCPListener *>(this));
    return 1;
}

void TPUDPClient::DestroyEnvironment()
{
    if (m_handleData) {
        RemoveSocket(-1, m_handleData);
        QZTools::CReadWriteMutexLock lock(m_handleData->m_lock, true);
        m_handleData->m_listener.store(nullptr);
    }
    RemoveSocket(m_socket.exchange(-1), nullptr);
    if (m_handleData)
        m_handleData->Release();
    m_handleData = nullptr;
    if (m_recvIo) {
        m_recvIo->m_operation.store(IO_NONE);
        m_recvIo->m_netType.store(0);
        m_recvIo->Release();
    }
    m_recvIo = nullptr;
}

int TPUDPClient::StartEnvironment(const char *source)
{
    const bool multicast = std::strcmp(source, kMulticastSource) == 0;
    if (CreateClientEnvironment() != 1) {
        if (multicast)
            NT_REPORT(kMulticastSource, LEVEL_ERROR, ERR_MULTICAST_OPTION, "Failed to CreateClientEnvironment");
        return -1;
    }
    const int s = m_socket.load();
    if (AddSocketToIOCP(s, m_handleData) != 1) {
        if (multicast)
            NT_REPORT(kMulticastSource, LEVEL_ERROR, 0, "Failed to AddSocketToIOCP m_socket:%d", s);
        return -1;
    }
    m_handleData->AddRef();
    m_recvIo->AddRef();
    if (PostReceive(s, m_recvIo) != 1) {
        m_recvIo->Release();
        m_handleData->Release();
        return -1;
    }
    SetOpen(true);
    return 1;
}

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
    std::memset(m_hostName, 0, sizeof m_hostName);
    std::memset(m_service, 0, sizeof m_service);
    if (peer)
        std::snprintf(m_hostName, sizeof m_hostName, "%s", peer);
    std::snprintf(m_service, sizeof m_service, "%d", port);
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

int TPUDPClient::PostBuffer(int socket, int32_t sendId, CAutoBuffer *buffer)
{
    CPerIoData *io = NewSendRecord(NET_UDP, buffer, sendId);
    if (!io)
        return -1;
    io->m_peer.sin_family = AF_INET;
    io->m_peer.sin_addr.s_addr = m_remoteIp;
    io->m_peer.sin_port = m_remotePort;
    m_handleData->AddRef();
    if (PostSend(socket, io) == 1)
        return 1;
    io->Release();
    m_handleData->Release();
    return -1;
}

int TPUDPClient::Send(int32_t sendId, CAutoBuffer *buffer)
{
    int result = -1;
    {
        QZTools::CReadWriteMutexLock queue(m_sendQueueLock, true);
        if (m_open && int(m_sendQueue.size()) <= m_nSendQueueSize) {
            if (m_canSend) {
                result = PostBuffer(m_socket.load(), sendId, buffer);
                if (result == 1)
                    m_canSend = 0;
            } else if (auto *item = new (std::nothrow) CSendQueueItem(sendId, m_socket.load(), buffer)) {
                m_sendQueue.push_back(item);
                result = 1;
            }
        }
    }
    QZTools::ReleaseAndDestroy(buffer);
    return result;
}

int TPUDPClient::OnIoSendDone(uint32_t context, uint32_t key, int32_t sendId, int)
{
    // Reported before the next send is posted: reports keep the order of the sends.
    if (m_listener)
        m_listener->OnSendComplete(context, key, sendId);
    {
        QZTools::CReadWriteMutexLock queue(m_sendQueueLock, true);
        if (!m_sendQueue.empty()) {
            CSendQueueItem *item = m_sendQueue.front();
            if (PostBuffer(item->m_socket, item->m_sendId, item->m_buffer) == 1) {
                m_sendQueue.pop_front();
                delete item;
            } else {
                m_canSend = 1;
            }
        } else {
            m_canSend = 1;
        }
    }
    return 1;
}

int TPUDPClient::OnIoRecv(uint32_t context, uint32_t key, uint8_t *data, int length, int succeeded)
{
    if (m_listener && succeeded)
        m_listener->OnRecvData(context, key, data, length);
    CPerHandleData *record = m_handleData;
    CPerIoData *io = m_recvIo;
    record->AddRef();
    io->AddRef();
    if (PostReceive(record->m_socket.load(), io) != 1) {
        io->Release();
        record->Release();
    }
    return 1;
}

int TPUDPClient::OnIoPoll(uint32_t context, uint32_t key, uint8_t *buffer, int size)
{
    return m_poll.Poll([&] { return m_listener ? m_listener->OnIdle(context, key, buffer, size) : 1; });
}

int TPUDPClient::OnIoClose(uint32_t context, uint32_t key)
{
    if (m_listener && m_notifyDisconnect.exchange(0))
        m_listener->OnDisconnect(context, key);
    return 1;
}

void TPUDPClient::ClearQueue()
{
    QZTools::CReadWriteMutexLock queue(m_sendQueueLock, true);
    for (CSendQueueItem *item : m_sendQueue)
        delete item;
    m_sendQueue.clear();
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
    auto fail = [&] {
        ::close(s);
        return -1;
    };
    const int one = 1;
    if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        NT_REPORT(kMulticastSource, LEVEL_ERROR, ERR_MULTICAST_OPTION, "Failed to setsockopt SO_REUSEADDR, %d", errno);
        return fail();
    }
    const bool isGroup = IN_MULTICAST(ntohl(m_remoteIp));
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
        m_leafSocket = -1;
        return -1;
    }
    return 1;
}

int TPMulticastClient::Close()
{
    const int bound = m_socket.load();
    TPUDPClient::Close();
    if (m_leafSocket != -1 && m_leafSocket != bound)
        CloseSocketHandle(m_leafSocket);
    m_leafSocket = -1;
    return 1;
}

} // namespace NET_TOOL
