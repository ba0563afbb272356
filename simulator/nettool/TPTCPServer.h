// A listening TCP socket with an accept thread and the connections it accepted, each with its
// own send queue. Every call names a connection by its id.
//
// Locks: m_mapLock, then a connection's m_connectionLock, then its m_sendQueueLock, then the
// completion port's (a send holds the connection by its reference, not by m_mapLock). A send
// that completed at once is reported (OnSendComplete) with none of them held, under the key's
// m_lock read as a worker reports one.
#pragma once

#include "nettool/TPObject.h"
#include "support/OSThread.h"

#include <map>

namespace NET_TOOL {

// One accepted connection; the server's map holds one reference.
class CConnClientData {
public:
    CConnClientData() = default;
    CConnClientData(const CConnClientData &) = delete;
    CConnClientData &operator=(const CConnClientData &) = delete;
    // Releases every item still queued.
    virtual ~CConnClientData() = default;

    void AddRef() { m_refCount.fetch_add(1); }
    void Release()
    {
        if (m_refCount.fetch_sub(1) - 1 <= 0)
            delete this;
    }

    std::atomic<int32_t> m_refCount{1};
    std::atomic<int> m_socket{-1};
    uint32_t m_peerIp = 0;
    uint16_t m_peerPort = 0;
    QZTools::CReadWriteMutex m_connectionLock; // guards m_online
    uint32_t m_connectionId = 0;
    std::atomic<uint32_t> m_lastActivity{0};
    std::atomic<int> m_online{1};
    ReceiveRecords m_records;
    CSendQueue m_sendQueue; // m_sendQueueLock
    QZTools::CReadWriteMutex m_sendQueueLock;
    CPollGate m_poll;
};

class TPTCPServer : public TPObject, private IOCPListener {
public:
    TPTCPServer(uint32_t context, ITPListener *listener);
    ~TPTCPServer() override;

    // Drops the connection without a callback. 1.
    virtual int CloseConnection(uint32_t connectionId);
    // Stops listening and drops every connection without a callback. 1.
    virtual int Stop();
    // Null address: any. 1, or -1.
    virtual int Listen(const char *localAddress, int port);
    // Takes over one reference on the buffer. 1 posted or queued; -1 otherwise. A send that
    // finds none in flight and that the kernel takes whole is completed on the calling thread
    // before Send returns (its OnSendComplete included), not by a worker; a queued one that the
    // kernel takes whole is reported by the thread that reported the one before it.
    virtual int Send(uint32_t connectionId, int32_t sendId, CAutoBuffer *buffer);
    // Closes at most one connection silent for longer than the heartbeat time-out. 1.
    virtual int CheckTimeout();
    // The accept thread's body: 1 when stopped; -1 on a wait error or without a socket.
    virtual int AcceptLoop();
    virtual int OnNewConnection(uint32_t context, int socket, uint32_t connectionId, const char *address, int port);

    void SetHeartbeatTimeout(int seconds) { m_heartbeatTimeout.store(seconds); }
    size_t GetConnectionCount();
    // The listening socket's port (host order), 0 without one.
    int GetListenPort();

private:
    int OnIoRecv(uint32_t context, uint32_t key, uint8_t *data, int length, int succeeded) override;
    int OnIoPoll(uint32_t context, uint32_t key, uint8_t *buffer, int size) override;
    int OnIoClose(uint32_t context, uint32_t key) override;
    int OnIoSendDone(uint32_t context, uint32_t key, int32_t sendId, int succeeded) override;

    // The connection with one reference added, or null.
    CConnClientData *Find(uint32_t connectionId);
    void TearDown(CConnClientData *connection);

    COSThread m_acceptThread;
    COSEvent m_stopEvent;
    std::map<uint32_t, CConnClientData *> m_connections;
    QZTools::CReadWriteMutex m_mapLock;
    // Close reports under way: a closed connection has left the map, so Stop waits for these.
    std::atomic<int> m_closeReports{0};
};

} // namespace NET_TOOL
