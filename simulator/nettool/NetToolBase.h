// What every class of the socket toolkit shares: the two listener interfaces, the records
// that travel through the completion port, queued sends, the failure codes, the report helper
// and the toolkit's clock.
#pragma once

#include "support/AutoBuffer.h"
#include "support/ReadWriteMutex.h"

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <new>

namespace NET_TOOL {

constexpr int RECEIVE_BUFFER_SIZE = 65536;
// The buffer each poll thread hands to OnIoPoll.
constexpr int POLL_BUFFER_SIZE = 51200;

constexpr int NET_TCP = 1;
constexpr int NET_UDP = 2;
constexpr int IO_NONE = 0;
constexpr int IO_RECV = 1;
constexpr int IO_SEND = 2;
// A send that went whole on its caller's thread, its report handed to a worker.
constexpr int IO_SEND_REPORT = 3;

// A send id that is never reported and jumps the queue.
constexpr int32_t PRIORITY_SEND_ID = -1;

// Failure codes of the reports.
enum : uint32_t {
    ERR_INVALID_PARAM = 0x90000001,
    ERR_NO_MEMORY = 0x90000002,
    ERR_INSUFFICIENT_MEMORY = 0x90000004,
    ERR_CREATE_THREAD = 0x9000001b,
    ERR_CREATE_EVENT = 0x9000001c,
    ERR_CREATE_SOCKET = 0x90002003,
    ERR_MULTICAST_BIND = 0x90002004,
    ERR_MULTICAST_OPTION = 0x90002005,
    ERR_RECEIVE_POST = 0x90002007,
    ERR_SEND_DATA = 0x90002008,
    ERR_NET_TYPE = 0x9000200a,
    ERR_WSA_START = 0x9000200b,
    ERR_CREATE_PORT = 0x9000200c,
    ERR_WSA_CLEAN = 0x9000200d,
    ERR_PORT_MISMATCH = 0x9000200e,
    ERR_RECEIVE = 0x9000200f,
    ERR_SEND = 0x90002010,
    ERR_BIND = 0x90002011,
    ERR_NON_BLOCKING = 0x90002012,
    ERR_TP_TYPE = 0x90002013,
    ERR_SOCKET_SIZE = 0x90002014,
    ERR_ADDR_LEN = 0x90002018,
    ERR_NO_DELAY = 0x90002019,
    ERR_NOT_ONLINE = 0x90010007,
    ERR_CREATE_CONNECTION = 0x9001000d,
    ERR_HEARTBEAT = 0x90010017,
};

// Report levels of the logging library.
constexpr int LEVEL_ERROR = 0;
constexpr int LEVEL_INFO = 2;
constexpr int LEVEL_DEBUG = 3;

// One failure report through the logging library: the source place and level, then the code
// and the formatted text.
void Report(const char *source, int line, int level, uint32_t code, const char *format, ...)
    __attribute__((format(printf, 5, 6)));
#define NT_REPORT(source, level, code, ...) ::NET_TOOL::Report(source, __LINE__, level, code, __VA_ARGS__)

// The toolkit's millisecond tick (32 bits, wraps) and its long sleeps. Tests replace both.
using TickFunction = uint32_t (*)();
using SleepFunction = void (*)(uint32_t ms);
uint32_t TickMs();
void SleepMs(uint32_t ms);
// Null restores the real clock or sleep.
void SetToolkitClock(TickFunction tick, SleepFunction sleep);
// The real monotonic tick, for the short paces that tests do not replace.
uint32_t RealTickMs();

// Milliseconds from then to now on the wrapping tick.
inline uint32_t TicksSince(uint32_t then)
{
    return TickMs() - then;
}

// The toolkit-internal callbacks through which the completion workers and poll threads reach
// a socket object.
class IOCPListener {
public:
    virtual int OnIoRecv(uint32_t context, uint32_t key, uint8_t *data, int length, int succeeded) = 0;
    // 0 when work was done, non-zero when idle.
    virtual int OnIoPoll(uint32_t context, uint32_t key, uint8_t *buffer, int size) = 0;
    virtual int OnIoClose(uint32_t context, uint32_t key) = 0;
    virtual int OnIoSendDone(uint32_t context, uint32_t key, int32_t sendId, int succeeded) = 0;

protected:
    ~IOCPListener() = default;
};

// The callbacks a user of the toolkit implements. The key is the socket handle for client
// sockets and the connection id for connections accepted by a server.
class ITPListener {
public:
    // Below 0: the data cannot be taken now (it is offered again).
    virtual int OnRecvData(uint32_t context, uint32_t key, uint8_t *data, int length) = 0;
    // 0 when it did work, non-zero when it had nothing to do.
    virtual int OnIdle(uint32_t context, uint32_t key, uint8_t *buffer, int size) = 0;
    virtual int OnSendComplete(uint32_t context, uint32_t key, int32_t sendId) = 0;
    // 0 accepts the connection, non-zero refuses it.
    virtual int OnAccept(uint32_t context, uint32_t connectionId, const char *address, int port) = 0;
    virtual int OnConnClosed(uint32_t context, uint32_t connectionId) = 0;
    virtual int OnDisconnect(uint32_t context, uint32_t socket) = 0;
    virtual int OnReconnect(uint32_t context, uint32_t socket) = 0;

protected:
    ~ITPListener() = default;
};

// The completion key of one registered socket. Starts with one reference; destroys itself
// when a release brings the count to 0 or below.
class CPerHandleData {
public:
    CPerHandleData() = default;
    CPerHandleData(const CPerHandleData &) = delete;
    CPerHandleData &operator=(const CPerHandleData &) = delete;
    virtual ~CPerHandleData() = default;

    void AddRef() { m_refCount.fetch_add(1); }
    void Release()
    {
        if (m_refCount.fetch_sub(1) - 1 <= 0)
            delete this;
    }

    std::atomic<int> m_socket{-1};
    std::atomic<int32_t> m_refCount{1};
    uint32_t m_context = 0;
    std::atomic<uint32_t> m_key{0};
    // Null once the owner is torn down: late completions find nobody.
    std::atomic<IOCPListener *> m_listener{nullptr};
    // Read while a listener call runs for a completion; written for a close or a teardown.
    QZTools::CReadWriteMutex m_lock;
};

// One outstanding receive or send. Starts with one reference; holds one on its buffer.
class CPerIoData {
public:
    // The descriptor covers the whole buffer.
    CPerIoData(int operation, int netType, CAutoBuffer *buffer);
    CPerIoData(const CPerIoData &) = delete;
    CPerIoData &operator=(const CPerIoData &) = delete;
    virtual ~CPerIoData();

    void AddRef() { m_refCount.fetch_add(1); }
    void Release()
    {
        if (m_refCount.fetch_sub(1) - 1 < 1)
            delete this;
    }

    struct {
        uint32_t len = 0;
        uint8_t *buf = nullptr;
    } m_wsaBuf;
    std::atomic<int> m_operation;
    std::atomic<int> m_netType;
    CAutoBuffer *m_buffer;
    sockaddr_in m_peer{};
    int m_peerLen = int(sizeof(sockaddr_in));
    std::atomic<int32_t> m_refCount{1};
    uint32_t m_total = 0;
    uint32_t m_sent = 0;
    int32_t m_sendId = 0;
};

// One queued send; holds one reference on its buffer.
class CSendQueueItem {
public:
    CSendQueueItem(int32_t sendId, int socket, CAutoBuffer *buffer);
    CSendQueueItem(const CSendQueueItem &) = delete;
    CSendQueueItem &operator=(const CSendQueueItem &) = delete;
    ~CSendQueueItem();

    int32_t m_sendId;
    int m_socket;
    CAutoBuffer *m_buffer;
};

// A read lock held for no thread in particular: the next writer waits for every reader,
// whichever thread it is on (also one that read before).
class CReadLock : public QZTools::CReadWriteMutexLock {
public:
    explicit CReadLock(QZTools::CReadWriteMutex &mutex) : CReadWriteMutexLock(mutex, false, true, false) {}
};

// The send queue of a socket, used under its send-queue lock. Only one send is in flight; the
// others wait and are posted, in order, by the completion of the one before.
class CSendQueue {
public:
    CSendQueue() = default;
    CSendQueue(const CSendQueue &) = delete;
    CSendQueue &operator=(const CSendQueue &) = delete;
    ~CSendQueue() { Clear(); }

    // Posts at once when no send is in flight, else queues the send (in front when asked).
    // post(sendId, socket, buffer) gives 1 when posted. 1; or the failed post's result; or 0
    // when no queue item could be made.
    template <class Post>
    int PostOrQueue(int32_t sendId, int socket, CAutoBuffer *buffer, bool inFront, Post post)
    {
        if (m_canSend) {
            const int result = post(sendId, socket, buffer);
            if (result == 1)
                m_canSend = false;
            return result;
        }
        CSendQueueItem *item = new (std::nothrow) CSendQueueItem(sendId, socket, buffer);
        if (!item)
            return 0;
        if (inFront)
            m_items.push_front(item);
        else
            m_items.push_back(item);
        return 1;
    }
    // After a send completed: posts the front item (removed once posted); with nothing posted
    // the next send may go at once.
    template <class Post>
    void SendNext(bool online, Post post)
    {
        if (online && !m_items.empty()) {
            CSendQueueItem *item = m_items.front();
            if (post(item->m_sendId, item->m_socket, item->m_buffer) == 1) {
                m_items.pop_front();
                delete item;
                return;
            }
        }
        m_canSend = true;
    }
    void Clear()
    {
        for (CSendQueueItem *item : m_items)
            delete item;
        m_items.clear();
    }
    void SetCanSend() { m_canSend = true; }
    size_t Size() const { return m_items.size(); }

private:
    bool m_canSend = true;
    std::deque<CSendQueueItem *> m_items;
};

// The poll rule shared by every socket class: at most one OnIdle at a time, and none for
// 10 ms after one that found nothing to do.
class CPollGate {
public:
    // Calls idle() under the rule; 1 when it did not run.
    template <class Idle>
    int Poll(Idle idle)
    {
        {
            QZTools::CReadWriteMutexLock lock(m_lock, true);
            if (m_busy)
                return 1;
            if (!m_lastDidWork && RealTickMs() - m_lastPoll < 10)
                return 1;
            m_busy = 1;
        }
        const int result = idle();
        QZTools::CReadWriteMutexLock lock(m_lock, true);
        m_lastPoll = RealTickMs();
        m_lastDidWork = result == 0 ? 1 : 0;
        m_busy = 0;
        return result;
    }

private:
    uint32_t m_lastPoll = 0;
    int m_lastDidWork = 1;
    int m_busy = 0;
    QZTools::CReadWriteMutex m_lock;
};

// Offers received bytes to a listener until it takes them: the n-th refusal sleeps n ms, the
// 300th drops the bytes. Reports under the given source name.
void DeliverWithRetry(ITPListener *listener, const char *source, uint32_t context, uint32_t key, uint8_t *data,
                      int length);

} // namespace NET_TOOL
