/*
 * Runs one outgoing TCP connection whose sends and receives complete on the workers of a shared
 * completion port. Connect creates a socket and its receive records, waits for the connection and
 * posts the first receive; OnIoRecv then delivers the data and posts the next one. Sends pass
 * through a queue, and each completion, on a worker or on the calling thread, posts the one behind
 * it. m_online ties the paths together: Send and OnIoRecv check it, and Close, OnIoClose and a
 * silence time-out clear it. Heartbeat has to be called repeatedly, since beats, the silence check
 * and reconnection advance only there.
 */
#include "nettool/TPTCPClient.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace NET_TOOL {

namespace {

constexpr char kSource[] = "TPTCPClient";
constexpr uint32_t kReconnectRetryMs = 2000;

// Waits for the socket to become writable; true when it did within the time.
bool WaitWritable(int socket, int timeoutMs)
{
    pollfd p{socket, POLLOUT, 0};
    for (;;) {
        const uint32_t start = RealTickMs();
        const int n = poll(&p, 1, timeoutMs);
        // An error or hang-up without POLLOUT counts as not writable.
        if (n > 0)
            return (p.revents & POLLOUT) != 0;
        if (n == 0 || errno != EINTR)
            return false;
        // After a signal only the remaining time is waited: with 1500 ms and a signal after 400
        // ms, the next poll gets 1100. Once the time is used up it gets 0, so the last poll does
        // not block.
        const int spent = int(RealTickMs() - start);
        timeoutMs = spent >= timeoutMs ? 0 : timeoutMs - spent;
    }
}

// Tells a finished connect from a failed one, because a refused connect also wakes poll. SO_ERROR
// holds the result of the connect, and getpeername succeeds only when the socket really has a
// peer.
bool Connected(int socket)
{
    int error = 0;
    socklen_t len = sizeof error;
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0)
        return false;
    sockaddr_storage peer{};
    len = sizeof peer;
    return getpeername(socket, reinterpret_cast<sockaddr *>(&peer), &len) == 0;
}

} // namespace

TPTCPClient::TPTCPClient(uint32_t context, ITPListener *listener)
    : TPObject(context, listener), m_lastReceive(TickMs())
{
}

TPTCPClient::~TPTCPClient()
{
    TPTCPClient::Close();
    QZTools::ReleaseAndDestroy(m_heartbeatBuffer);
    m_heartbeatBuffer = nullptr;
    ClearQueue();
}

int TPTCPClient::CreateClientEnvironment()
{
    // The socket number doubles as the key under which the records, and so the listener's
    // callbacks, know this connection.
    const int socket = m_socket.load();
    const RecordsFailure failure = CreateReceiveRecords(NET_TCP, socket, m_context, uint32_t(socket),
                                                        static_cast<IOCPListener *>(this), m_records);
    if (failure == RecordsFailure::None)
        return 1;
    NT_REPORT(kSource, LEVEL_ERROR, ERR_NO_MEMORY, "%s",
              failure == RecordsFailure::Buffer ? "Failed create buffer" : "Failed to new momory");
    return -1;
}

void TPTCPClient::DestroyClientEnvironment()
{
    // The exchange hands the socket number to one caller only, so two teardowns cannot both close
    // it; a second one passes -1.
    DestroyReceiveRecords(m_socket.exchange(-1), m_records);
}

bool TPTCPClient::StartReceiving()
{
    if (AddSocketToIOCP(m_socket.load(), m_records.key) != 1)
        return false;
    if (PostNextReceive(m_records))
        return true;
    NT_REPORT(kSource, LEVEL_ERROR, ERR_RECEIVE_POST, "Receive to iocp error");
    return false;
}

int TPTCPClient::ConnectWithLocal(const char *localAddress, int localPort, const char *address, int port)
{
    // A null local address gives 0, which is INADDR_ANY, so the system picks the interface.
    // Address and port are kept in network byte order.
    m_localIp = localAddress ? inet_addr(localAddress) : 0;
    m_localPort = htons(uint16_t(localPort));
    return Connect(address, port, 1500);
}

int TPTCPClient::Connect(const char *address, int port, int timeoutMs)
{
    SetHostAndService(address, port);
    if (address) {
        m_remoteIp = inet_addr(address);
        m_remotePort = htons(uint16_t(port));
    }

    if (CreateSocket(NET_TCP) != 1) {
        NT_REPORT(kSource, LEVEL_ERROR, ERR_CREATE_CONNECTION, "Failed to create connection");
        return -1;
    }
    if (CreateClientEnvironment() != 1) {
        NT_REPORT(kSource, LEVEL_ERROR, ERR_CREATE_CONNECTION, "Failed to create environment");
        // No records exist yet at this point, so the socket is closed directly and not through
        // DestroyClientEnvironment.
        CloseSocketHandle(m_socket.exchange(-1));
        return -1;
    }
    m_online.store(0);
    const int s = m_socket.load();
    const int started = connect(s, reinterpret_cast<const sockaddr *>(m_addr), socklen_t(m_addrLen));
    // A connect still in progress is the normal case for a non-blocking socket. A negative
    // time-out is raised to 0 because poll would take it as waiting without end.
    if ((started == 0 || errno == EINPROGRESS) && WaitWritable(s, timeoutMs < 0 ? 0 : timeoutMs) && Connected(s)) {
        {
            // The connection is marked online before its first receive is posted: OnIoRecv posts
            // no further receive while m_online is 0, so data arriving at once would otherwise end
            // the chain of receives.
            QZTools::CReadWriteMutexLock lock(m_onlineLock, true);
            m_online.store(1);
        }
        // Restarts the silence clock, which has been running since construction or since the last
        // data.
        m_lastReceive.store(TickMs());
        if (!StartReceiving()) {
            QZTools::CReadWriteMutexLock lock(m_onlineLock, true);
            m_online.store(0);
        }
    }
    // Read again and not assumed, because a worker may already have run OnIoClose for a peer that
    // closed straight away; that counts as a failed connect.
    if (m_online.load())
        return 1;
    NT_REPORT(kSource, LEVEL_ERROR, ERR_NOT_ONLINE, "Connect host failed, ip:%s", m_hostName);
    DestroyClientEnvironment();
    return -1;
}

int TPTCPClient::PostBuffer(int32_t sendId, int socket, CAutoBuffer *buffer, SendDoneNow *doneNow)
{
    const void *record = nullptr;
    // PostSendRecord gives 1 for posted, 0 for no memory and a negative value for a failed send.
    // Both failures become -1, which keeps them apart from the 0 that Send handles as its own
    // out-of-memory case.
    const int posted = PostSendRecord(NET_TCP, socket, m_records.key, sendId, buffer, nullptr, &record, doneNow);
    if (posted == 0)
        NT_REPORT(kSource, LEVEL_ERROR, ERR_NO_MEMORY, "Failed to new momory");
    else if (posted < 0)
        NT_REPORT(kSource, LEVEL_ERROR, ERR_SEND_DATA, "Failed to send data, socket:%d, PerIoSend:%p", socket, record);
    return posted == 1 ? 1 : -1;
}

int TPTCPClient::Send(int32_t sendId, CAutoBuffer *buffer)
{
    int result;
    SendDoneNow doneNow;
    {
        // Held for reading until the send is posted or queued. Close and OnIoClose need this lock
        // for writing, so the connection cannot go offline halfway through.
        CReadLock online(m_onlineLock);
        if (!m_online.load()) {
            NT_REPORT(kSource, LEVEL_ERROR, ERR_NOT_ONLINE, "Device is not online, ip:%s", m_hostName);
            result = -2;
        } else {
            QZTools::CReadWriteMutexLock queue(m_sendQueueLock, true);
            // The limit is tested before adding: with m_nSendQueueSize at 10, a queue of 10 still
            // accepts a send and a queue of 11 refuses it.
            if (int(m_sendQueue.Size()) > m_nSendQueueSize && sendId != PRIORITY_SEND_ID) {
                NT_REPORT(kSource, LEVEL_ERROR, ERR_SEND_DATA, "Failed to send data, m_nSendQueueSize:%d",
                          m_nSendQueueSize);
                result = -3;
            } else {
                // A send that nothing is in flight before may complete at once; a queued
                // one is posted by the completion before it.
                result = m_sendQueue.PostOrQueue(
                    sendId, m_socket.load(), buffer, sendId == PRIORITY_SEND_ID,
                    [this, &doneNow](int32_t id, int socket, CAutoBuffer *b) {
                        return PostBuffer(id, socket, b, &doneNow);
                    });
                if (result == 0) {
                    NT_REPORT(kSource, LEVEL_ERROR, ERR_NO_MEMORY, "Failed to new momory");
                    result = -1;
                }
            }
        }
    }
    // The caller's reference is given up on each path, refusals included, so the caller must not
    // release the buffer after a negative result.
    QZTools::ReleaseAndDestroy(buffer);
    // With the queue's lock let go: the report posts the next queued send as a worker's does.
    CompleteSendNow(doneNow);
    return result;
}

int TPTCPClient::OnIoSendDone(uint32_t context, uint32_t key, int32_t sendId, int)
{
    // A loop takes the place of recursion when sends complete at once. With 5 done and 6 and 7
    // queued, it reports 5 and posts 6; if 6 completes at once, it reports 6 and posts 7; if 7 is
    // left to a worker, next.io stays null and the loop ends.
    for (;;) {
        // Reported before the next send is posted, so reports come in the order of the sends
        // whichever workers complete them.
        if (m_listener && sendId != PRIORITY_SEND_ID)
            m_listener->OnSendComplete(context, key, sendId);
        SendDoneNow next;
        {
            CReadLock online(m_onlineLock);
            QZTools::CReadWriteMutexLock queue(m_sendQueueLock, true);
            m_sendQueue.SendNext(m_online.load() != 0, [this, &next](int32_t id, int socket, CAutoBuffer *b) {
                return PostBuffer(id, socket, b, &next);
            });
        }
        if (!next.io)
            return 1;
        // The next send went at once: reported here in its turn (the caller's hold on the
        // key's lock covers it), not by another worker.
        sendId = next.io->m_sendId;
        // The send id has been copied out by now, since next.io must not be read after the
        // release.
        ReleaseSendDoneNow(next);
    }
}

int TPTCPClient::OnIoRecv(uint32_t context, uint32_t key, uint8_t *data, int length, int succeeded)
{
    if (m_listener && succeeded) {
        m_lastReceive.store(TickMs());
        DeliverWithRetry(m_listener, kSource, context, key, data, length);
    }
    {
        // The lock is let go before the next receive is posted, because the failure path calls
        // OnIoClose, which takes the same lock for writing. Returning while offline ends the chain
        // of receives.
        CReadLock online(m_onlineLock);
        if (!m_online.load()) {
            NT_REPORT(kSource, LEVEL_ERROR, ERR_NOT_ONLINE, "Device is not online");
            return 1;
        }
    }
    if (!PostNextReceive(m_records)) {
        NT_REPORT(kSource, LEVEL_ERROR, ERR_RECEIVE_POST, "Receive to iocp error");
        OnIoClose(context, key);
    }
    return 1;
}

int TPTCPClient::OnIoClose(uint32_t context, uint32_t key)
{
    {
        QZTools::CReadWriteMutexLock online(m_onlineLock, true);
        m_online.store(0);
    }
    // The exchange lets a single caller report the loss, whether it is this method or the silence
    // time-out in Heartbeat. The listener is called with m_onlineLock released, so it may call
    // Send. The socket stays open until Close or a reconnection replaces it.
    if (m_listener && m_notifyDisconnect.exchange(0)) {
        NT_REPORT(kSource, LEVEL_INFO, ERR_NOT_ONLINE, "Disconnect, ip:%s", m_hostName);
        m_listener->OnDisconnect(context, key);
    }
    return 1;
}

int TPTCPClient::OnIoPoll(uint32_t context, uint32_t key, uint8_t *buffer, int size)
{
    return m_poll.Poll([&] { return m_listener ? m_listener->OnIdle(context, key, buffer, size) : 1; });
}

void TPTCPClient::ClearQueue()
{
    // A send aborted by the close is never completed: the next one may go at once.
    QZTools::CReadWriteMutexLock queue(m_sendQueueLock, true);
    m_sendQueue.Clear();
    m_sendQueue.SetCanSend();
}

size_t TPTCPClient::GetQueuedCount()
{
    QZTools::CReadWriteMutexLock queue(m_sendQueueLock, true);
    return m_sendQueue.Size();
}

int TPTCPClient::Close()
{
    {
        QZTools::CReadWriteMutexLock online(m_onlineLock, true);
        // Once m_online has been cleared under the write lock, Send refuses new work, so nothing
        // joins the queue behind ClearQueue. Clearing m_autoReconnect stops later Heartbeat calls
        // from reconnecting.
        m_online.store(0);
        m_autoReconnect.store(0);
    }
    DestroyClientEnvironment();
    ClearQueue();
    return 1;
}

int TPTCPClient::SetHeartbeat(const uint8_t *data, int length, int intervalSeconds, int timeoutSeconds)
{
    m_heartbeatTimeout.store(timeoutSeconds);
    m_heartbeatInterval.store(intervalSeconds);
    if (!data || length < 1) {
        NT_REPORT(kSource, LEVEL_ERROR, ERR_INVALID_PARAM, "P1:%p, P2:%d", static_cast<const void *>(data), length);
        return -1;
    }
    CAutoBuffer *copy = CAutoBuffer::CreateBuffer(length, const_cast<uint8_t *>(data), true);
    if (copy)
        copy->AddRef();
    // Only the swap is done under the lock. A beat being sent holds its own reference, taken in
    // Heartbeat under this lock, so releasing the old buffer does not pull it away. If the copy
    // could not be made, the length becomes 0 and Heartbeat sends no beat.
    QZTools::CReadWriteMutexLock lock(m_heartbeatLock, true);
    QZTools::ReleaseAndDestroy(m_heartbeatBuffer);
    m_heartbeatBuffer = copy;
    m_heartbeatLength = copy ? length : 0;
    return 1;
}

int TPTCPClient::SetNoDelay(int flag)
{
    const int value = flag != 0;
    if (setsockopt(m_socket.load(), IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) == 0)
        return 0;
    NT_REPORT(kSource, LEVEL_ERROR, ERR_NO_DELAY, "Set tcp no delay err");
    return -1;
}

bool TPTCPClient::StartConnect()
{
    ResolveAddress();
    // Taken before connect, so the retry interval counts from the start of an attempt.
    m_lastConnectAttempt = TickMs();
    const int started = connect(m_socket.load(), reinterpret_cast<const sockaddr *>(m_addr), socklen_t(m_addrLen));
    return started == 0 || errno == EINPROGRESS;
}

int TPTCPClient::CheckPendingConnect()
{
    const int s = m_socket.load();
    // The pair is seconds and microseconds: {1, 500000} gives 1500 ms. Less than 1000 microseconds
    // rounds down to 0, which makes the check a mere look.
    const int waitMs = m_selectTimeout[0] * 1000 + m_selectTimeout[1] / 1000;
    return WaitWritable(s, waitMs) && Connected(s) ? 1 : 0;
}

int TPTCPClient::Heartbeat()
{
    bool online;
    {
        CReadLock lock(m_onlineLock);
        online = m_online.load() != 0;
    }
    if (online) {
        const int timeout = m_heartbeatTimeout.load();
        // With a time-out of 30, silence of exactly 30000 ms still passes and 30001 ms drops the
        // connection. Reconnecting is left to a later call, which finds m_online at 0.
        if (m_checkHeartbeat.load() && TicksSince(m_lastReceive.load()) > uint32_t(timeout) * 1000u) {
            NT_REPORT(kSource, LEVEL_ERROR, ERR_HEARTBEAT, "Heartbeat failed, second:%d", timeout);
            {
                QZTools::CReadWriteMutexLock lock(m_onlineLock, true);
                m_online.store(0);
            }
            if (m_listener && m_notifyDisconnect.exchange(0))
                m_listener->OnDisconnect(m_context, uint32_t(m_socket.load()));
            m_lastReceive.store(TickMs());
            return 1;
        }
        if (TicksSince(m_lastHeartbeat) <= uint32_t(m_heartbeatInterval.load()) * 1000u)
            return 1;
        CAutoBuffer *beat = nullptr;
        {
            QZTools::CReadWriteMutexLock lock(m_heartbeatLock, true);
            if (m_heartbeatLength > 0 && m_heartbeatBuffer) {
                // The extra reference is the one Send consumes, and it keeps the bytes alive if
                // SetHeartbeat replaces the buffer meanwhile.
                beat = m_heartbeatBuffer;
                beat->AddRef();
            }
        }
        if (beat)
            Send(PRIORITY_SEND_ID, beat);
        // Set even when no beat went out or the send failed, so the next try comes a full interval
        // later.
        m_lastHeartbeat = TickMs();
        return 1;
    }
    if (!m_autoReconnect.load())
        return 1;

    // At 1 the old socket has to be replaced; at 0 a connect is already pending on the new one,
    // and later calls only check or retry it.
    if (m_needNewSocket) {
        // A client whose first connect failed has no records yet.
        if (!m_records.key && CreateClientEnvironment() != 1)
            return 0;
        CPerHandleData *record = m_records.key;
        RemoveSocket(-1, record);
        {
            // Workers report under this lock held for reading. Taking it for writing waits for a
            // report under way, and late completions of the old socket then find no listener.
            QZTools::CReadWriteMutexLock lock(record->m_lock, true);
            record->m_listener.store(nullptr);
        }
        RemoveSocket(m_socket.exchange(-1), nullptr);
        ClearQueue();
        if (CreateSocket(NET_TCP) != 1) {
            NT_REPORT(kSource, LEVEL_ERROR, ERR_CREATE_SOCKET, "Failed to create tcp socket");
            // m_needNewSocket is still 1 here, so the next call starts the replacement again with
            // the same record.
            return 0;
        }
        {
            // Socket, key and listener change together under one lock, so a worker cannot report
            // to the listener under the old key. The key seen by the listener may differ after a
            // reconnection.
            QZTools::CReadWriteMutexLock lock(record->m_lock, true);
            record->m_socket.store(m_socket.load());
            record->m_key.store(uint32_t(m_socket.load()));
            record->m_listener.store(static_cast<IOCPListener *>(this));
        }
        m_needNewSocket = 0;
        StartConnect();
    }
    if (CheckPendingConnect()) {
        // Set before receiving starts, so that a failure there, like a later loss, makes the next
        // reconnection begin with a fresh socket.
        m_needNewSocket = 1;
        if (!StartReceiving())
            return 1;
        {
            QZTools::CReadWriteMutexLock lock(m_onlineLock, true);
            m_online.store(1);
        }
        // Without this, the time spent offline would count as silence and the next call could drop
        // the new connection.
        m_lastReceive.store(TickMs());
        if (m_listener) {
            m_listener->OnReconnect(m_context, uint32_t(m_socket.load()));
            m_notifyDisconnect.store(1);
        }
        return 1;
    }
    // The retry uses the same socket, as m_needNewSocket is still 0. It happens once more than
    // 2000 ms have passed since the last attempt.
    if (TicksSince(m_lastConnectAttempt) > kReconnectRetryMs)
        StartConnect();
    return 1;
}

} // namespace NET_TOOL
