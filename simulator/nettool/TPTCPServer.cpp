/*
 * Accepts TCP connections on a thread of its own and serves them through the shared completion
 * port. Each accepted socket becomes a reference-counted CConnClientData in m_connections, under
 * an id that is also its completion key. Send and the callbacks look the id up with Find, work on
 * the reference they get and release it; an id no longer found means the connection has been
 * closed. Closing takes the entry out of the map first and tears it down afterwards. Where locks
 * nest, m_mapLock comes before a connection's m_connectionLock, and that before its
 * m_sendQueueLock.
 */
#include "nettool/TPTCPServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <thread>

namespace NET_TOOL {

namespace {

// The server reports under the toolkit's general source name.
constexpr char kSource[] = "TPObject";

unsigned AcceptThreadProc(void *argument)
{
    return unsigned(static_cast<TPTCPServer *>(argument)->AcceptLoop());
}

} // namespace

TPTCPServer::TPTCPServer(uint32_t context, ITPListener *listener) : TPObject(context, listener) {}

TPTCPServer::~TPTCPServer()
{
    // The accept thread and the callbacks use this object, so they have to be finished with it
    // before its members go.
    TPTCPServer::Stop();
}

int TPTCPServer::Listen(const char *localAddress, int port)
{
    m_localIp = localAddress ? inet_addr(localAddress) : 0;
    m_localPort = htons(uint16_t(port));
    SetHostAndService(localAddress, port);
    if (CreateSocket(NET_TCP) != 1)
        return -1;
    bool ok = listen(m_socket.load(), 5) == 0 && m_stopEvent.CreateOSEvent(true, false) == 0;
    // If the thread cannot be started, the event is closed again and the socket after it, so a
    // failed Listen leaves nothing for Stop to wait for.
    if (ok && m_acceptThread.CreateOSThread(0, AcceptThreadProc, this, 0, nullptr) != 0) {
        m_stopEvent.CloseOSEvent();
        ok = false;
    }
    if (!ok) {
        CloseSocketHandle(m_socket.exchange(-1));
        return -1;
    }
    return 1;
}

// Asks the socket itself, so it also gives the port the system picked when Listen was called with
// 0. Returns 0 when there is no socket.
int TPTCPServer::GetListenPort()
{
    const int s = m_socket.load();
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (s == -1 || getsockname(s, reinterpret_cast<sockaddr *>(&local), &len) != 0)
        return 0;
    return ntohs(local.sin_port);
}

int TPTCPServer::AcceptLoop()
{
    const int listening = m_socket.load();
    if (listening == -1)
        return -1;
    if (m_stopEvent.WaitForOSEvent(0) == kOSWaitObject0)
        return 1;
    // The field is in nanoseconds, so 300 * 1000 is 0.3 ms: an idle loop looks at the stop event
    // about that often.
    const timespec slice{0, 300 * 1000};
    for (;;) {
        pollfd p{listening, POLLIN, 0};
        const int n = ppoll(&p, 1, &slice, nullptr);
        // An interrupted wait is no error; it falls through to the stop check and polls again.
        // Other failures end the thread.
        if (n < 0 && errno != EINTR)
            return -1;
        if (n > 0 && (p.revents & (POLLERR | POLLNVAL)))
            return -1;
        if (n > 0 && (p.revents & POLLIN)) {
            sockaddr_in peer{};
            socklen_t len = sizeof peer;
            const int s = accept4(listening, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_CLOEXEC);
            // A failed accept, for instance when the peer has already gone, is passed over and the
            // loop goes on.
            if (s >= 0) {
                const uint32_t id = NextConnectionId();
                char address[INET_ADDRSTRLEN] = {};
                inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
                // On Linux an accepted socket does not inherit O_NONBLOCK from the listening one,
                // so it is set here.
                const int flags = fcntl(s, F_GETFL, 0);
                fcntl(s, F_SETFL, flags | O_NONBLOCK);
                // A size of 0 leaves the system's default buffer in place.
                if (m_recvBufSize > 0)
                    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &m_recvBufSize, sizeof m_recvBufSize);
                if (m_sendBufSize > 0)
                    setsockopt(s, SOL_SOCKET, SO_SNDBUF, &m_sendBufSize, sizeof m_sendBufSize);
                OnNewConnection(m_context, s, id, address, ntohs(peer.sin_port));
            }
        }
        if (m_stopEvent.WaitForOSEvent(0) == kOSWaitObject0)
            return 1;
    }
}

int TPTCPServer::OnNewConnection(uint32_t context, int socket, uint32_t connectionId, const char *address, int port)
{
    // Runs on the accept thread. A nonzero answer from OnAccept refuses the peer; the socket is
    // closed and no OnConnClosed follows, as the listener never took the connection.
    if (!m_listener || m_listener->OnAccept(context, connectionId, address, port) != 0) {
        ::close(socket);
        return 1;
    }
    CConnClientData *connection = new (std::nothrow) CConnClientData;
    if (!connection || CreateReceiveRecords(NET_TCP, socket, m_context, connectionId,
                                            static_cast<IOCPListener *>(this), connection->m_records) !=
                           RecordsFailure::None) {
        if (connection)
            connection->Release();
        ::close(socket);
        // The listener has already accepted this id, so it must be told that the connection is
        // over although it never carried data.
        m_listener->OnConnClosed(context, connectionId);
        return 1;
    }
    connection->m_connectionId = connectionId;
    connection->m_socket = socket;
    connection->m_peerIp = inet_addr(address);
    connection->m_peerPort = htons(uint16_t(port));
    // Set before the entry becomes visible in the map, because CheckTimeout skips a connection
    // whose last activity is 0.
    connection->m_lastActivity.store(TickMs());
    // Entered before its first receive: a peer that speaks (or closes) at once is found.
    {
        QZTools::CReadWriteMutexLock lock(m_mapLock, true);
        // The map takes over the reference held since creation, without an AddRef; CloseConnection
        // or Stop gives it up.
        m_connections[connectionId] = connection;
    }
    if (!StartReceive(socket, connection->m_records)) {
        CloseConnection(connectionId);
        m_listener->OnConnClosed(context, connectionId);
    }
    return 1;
}

void TPTCPServer::TearDown(CConnClientData *connection)
{
    DestroyReceiveRecords(connection->m_socket.exchange(-1), connection->m_records);
}

CConnClientData *TPTCPServer::Find(uint32_t connectionId)
{
    CReadLock lock(m_mapLock);
    auto it = m_connections.find(connectionId);
    if (it == m_connections.end())
        return nullptr;
    // The reference is added while the map lock is held. An entry is erased only under the write
    // lock, so the object cannot be freed between the lookup and the AddRef. The caller must
    // release what it gets.
    it->second->AddRef();
    return it->second;
}

namespace {

int PostOn(CConnClientData *connection, int32_t sendId, int socket, CAutoBuffer *buffer,
           SendDoneNow *doneNow = nullptr)
{
    return PostSendRecord(NET_TCP, socket, connection->m_records.key, sendId, buffer, nullptr, nullptr, doneNow) == 1
               ? 1
               : -1;
}

} // namespace

int TPTCPServer::Send(uint32_t connectionId, int32_t sendId, CAutoBuffer *buffer)
{
    int result = -1;
    SendDoneNow doneNow;
    if (CConnClientData *connection = Find(connectionId)) {
        {
            // Held for reading while the send is posted, which makes CloseConnection wait before
            // it tears the socket down.
            CReadLock online(connection->m_connectionLock);
            QZTools::CReadWriteMutexLock queue(connection->m_sendQueueLock, true);
            // A send that nothing is in flight before may complete at once; a queued one
            // is posted by the completion before it.
            if (connection->m_online.load() && int(connection->m_sendQueue.Size()) <= m_nSendQueueSize)
                result = connection->m_sendQueue.PostOrQueue(
                    sendId, connection->m_socket.load(), buffer, false,
                    [connection, &doneNow](int32_t id, int socket, CAutoBuffer *b) {
                        return PostOn(connection, id, socket, b, &doneNow);
                    });
        }
        // Released after the inner block, since this may be the last reference and the locks live
        // inside the object.
        connection->Release();
    }
    QZTools::ReleaseAndDestroy(buffer);
    // With the connection's locks let go: the report posts the next queued send as a
    // worker's does.
    CompleteSendNow(doneNow);
    // An unknown id, an offline connection, a full queue and a failed post all come back as -1;
    // only a send posted or queued gives 1.
    return result == 1 ? 1 : -1;
}

int TPTCPServer::OnIoSendDone(uint32_t context, uint32_t key, int32_t sendId, int)
{
    for (;;) {
        // Reported before the next send is posted: reports keep the order of the sends.
        if (m_listener && sendId != PRIORITY_SEND_ID)
            m_listener->OnSendComplete(context, key, sendId);
        SendDoneNow next;
        // Looked up afresh on each turn, because the listener may have closed the connection from
        // OnSendComplete. If it is gone, nothing is posted, next.io stays null and the loop ends.
        if (CConnClientData *connection = Find(key)) {
            {
                CReadLock online(connection->m_connectionLock);
                QZTools::CReadWriteMutexLock queue(connection->m_sendQueueLock, true);
                connection->m_sendQueue.SendNext(connection->m_online.load() != 0,
                                                 [connection, &next](int32_t id, int socket, CAutoBuffer *b) {
                                                     return PostOn(connection, id, socket, b, &next);
                                                 });
            }
            connection->Release();
        }
        if (!next.io)
            return 1;
        // The next send went at once: reported here in its turn (the caller's hold on the
        // key's lock covers it), not by another worker.
        sendId = next.io->m_sendId;
        ReleaseSendDoneNow(next);
    }
}

int TPTCPServer::OnIoRecv(uint32_t context, uint32_t key, uint8_t *data, int length, int succeeded)
{
    CConnClientData *connection = Find(key);
    if (!connection)
        return 1;
    connection->m_lastActivity.store(TickMs());
    // Bytes the listener cannot take yet are offered again, as a client does: dropping them
    // would cut the stream in the middle of a packet.
    if (m_listener && succeeded)
        DeliverWithRetry(m_listener, kSource, context, key, data, length);
    // The next receive is posted only after the listener has had the data, so the chunks of one
    // connection arrive one at a time and in order. An offline connection gets no further receive.
    if (connection->m_online.load())
        PostNextReceive(connection->m_records);
    connection->Release();
    return 1;
}

int TPTCPServer::OnIoPoll(uint32_t context, uint32_t key, uint8_t *buffer, int size)
{
    CConnClientData *connection = Find(key);
    if (!connection)
        return 1;
    const int result =
        connection->m_poll.Poll([&] { return m_listener ? m_listener->OnIdle(context, key, buffer, size) : 1; });
    connection->Release();
    return result;
}

int TPTCPServer::OnIoClose(uint32_t context, uint32_t key)
{
    // Counts the close reports under way, so that Stop can wait until the listener is no longer
    // being called from here.
    m_closeReports.fetch_add(1);
    if (CConnClientData *connection = Find(key)) {
        {
            QZTools::CReadWriteMutexLock online(connection->m_connectionLock, true);
            connection->m_online.store(0);
        }
        connection->Release();
    }
    CloseConnection(key);
    // Reported after the removal: when the listener hears of it, the id is out of the map and a
    // Send to it returns -1.
    if (m_listener)
        m_listener->OnConnClosed(context, key);
    m_closeReports.fetch_sub(1);
    return 1;
}

int TPTCPServer::CloseConnection(uint32_t connectionId)
{
    CConnClientData *connection = nullptr;
    {
        QZTools::CReadWriteMutexLock lock(m_mapLock, true);
        auto it = m_connections.find(connectionId);
        if (it != m_connections.end()) {
            connection = it->second;
            // Erasing under the write lock lets just one caller obtain the pointer, so teardown
            // and the map's Release happen once. Others closing the same id find nothing and still
            // return 1.
            m_connections.erase(it);
        }
    }
    if (connection) {
        {
            // A send under way finishes before the socket goes.
            QZTools::CReadWriteMutexLock online(connection->m_connectionLock, true);
            connection->m_online.store(0);
        }
        TearDown(connection);
        // Gives up the map's reference. Callbacks that still hold one from Find keep the object
        // alive until they release it.
        connection->Release();
    }
    return 1;
}

// Drops at most one silent connection per call, the one with the lowest id, so it has to be called
// repeatedly to clear several.
int TPTCPServer::CheckTimeout()
{
    uint32_t chosen = 0;
    bool found = false;
    {
        CReadLock lock(m_mapLock);
        const uint32_t limit = uint32_t(m_heartbeatTimeout.load()) * 1000u;
        for (auto &entry : m_connections) {
            CConnClientData *connection = entry.second;
            const uint32_t last = connection->m_lastActivity.load();
            // With a time-out of 30 the limit is 30000 ms, and only a longer silence counts.
            if (last != 0 && TicksSince(last) > limit) {
                QZTools::CReadWriteMutexLock online(connection->m_connectionLock, true);
                connection->m_online.store(0);
                chosen = entry.first;
                found = true;
                break;
            }
        }
    }
    if (found) {
        // Done after the read lock is released, because CloseConnection takes m_mapLock for
        // writing and would otherwise wait for its own caller. Only the id is carried over, so a
        // connection that has vanished meanwhile does no harm to the lookup.
        CloseConnection(chosen);
        if (m_listener)
            m_listener->OnConnClosed(m_context, chosen);
    }
    return 1;
}

int TPTCPServer::Stop()
{
    // The accept thread ends before its socket is closed, so it never waits on a number that
    // has come back for another socket.
    if (m_stopEvent.IsCreated() && m_acceptThread.IsCreated()) {
        m_stopEvent.SetOSEvent();
        m_acceptThread.WaitForOSThread(kOSInfinite);
        m_acceptThread.CloseOSThread();
        m_stopEvent.CloseOSEvent();
    }
    RemoveSocket(m_socket.exchange(-1), nullptr);
    std::map<uint32_t, CConnClientData *> moved;
    {
        QZTools::CReadWriteMutexLock lock(m_mapLock, true);
        // Swapping empties the map in one step, so callbacks that come later find nothing. The
        // teardown then runs without m_mapLock, which callbacks under way may still need in Find.
        // Stop itself sends no OnConnClosed for these connections.
        moved.swap(m_connections);
    }
    for (auto &entry : moved) {
        CConnClientData *connection = entry.second;
        {
            QZTools::CReadWriteMutexLock online(connection->m_connectionLock, true);
            connection->m_online.store(0);
        }
        TearDown(connection);
        connection->Release();
    }
    // Waits out the reports counted in OnIoClose. Stop must not be called from an OnConnClosed
    // made there, since it would wait for its own caller's count to drop.
    while (m_closeReports.load() != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 1;
}

size_t TPTCPServer::GetConnectionCount()
{
    CReadLock lock(m_mapLock);
    return m_connections.size();
}

} // namespace NET_TOOL
