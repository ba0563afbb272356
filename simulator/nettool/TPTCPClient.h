// One outgoing TCP connection with a bounded send queue, a heartbeat, silence detection and
// an optional automatic reconnection.
//
// Locks: m_onlineLock, then m_sendQueueLock, then the completion port's. A send that completed
// at once is reported (OnSendComplete) with none of them held, under the key's m_lock read as a
// worker reports one; m_heartbeatLock is taken alone.
#pragma once

#include "nettool/TPObject.h"


namespace NET_TOOL {

class TPTCPClient : public TPObject, private IOCPListener {
public:
    TPTCPClient(uint32_t context, ITPListener *listener);
    ~TPTCPClient() override;

    virtual int Close();
    // Connect with a time-out of 1500 ms from the given local address and port.
    virtual int ConnectWithLocal(const char *localAddress, int localPort, const char *address, int port);
    // 1 connected, -1 failed (no socket left behind).
    virtual int Connect(const char *address, int port, int timeoutMs);
    // Takes over one reference on the buffer. 1 posted or queued; -1 failure; -2 not online;
    // -3 queue full. Send id -1 is a priority send: not limited, queued in front, not reported.
    // A send that finds none in flight and that the kernel takes whole is completed on the
    // calling thread before Send returns (its OnSendComplete included), not by a worker;
    // a queued one that the kernel takes whole is reported by the thread that reported the one
    // before it.
    virtual int Send(int32_t sendId, CAutoBuffer *buffer);
    // 1; -1 when data is null or length below 1 (the time-out and interval are set anyway).
    virtual int SetHeartbeat(const uint8_t *data, int length, int intervalSeconds, int timeoutSeconds);
    // Sends a due heartbeat, applies the silence time-out, reconnects when asked to. 1; 0 when
    // a reconnection cannot create its socket.
    virtual int Heartbeat();

    // 0, or -1 after a report.
    int SetNoDelay(int flag);

    bool IsOnline() const { return m_online.load() != 0; }
    size_t GetQueuedCount();

private:
    int OnIoRecv(uint32_t context, uint32_t key, uint8_t *data, int length, int succeeded) override;
    int OnIoPoll(uint32_t context, uint32_t key, uint8_t *buffer, int size) override;
    int OnIoClose(uint32_t context, uint32_t key) override;
    int OnIoSendDone(uint32_t context, uint32_t key, int32_t sendId, int succeeded) override;

    int CreateClientEnvironment();
    void DestroyClientEnvironment();
    // Registers the connected socket and posts its first receive; false when either fails.
    bool StartReceiving();
    // Posts a send with a reference on the key; 1, or -1 (reported). With doneNow, as
    // PostSendRecord's.
    int PostBuffer(int32_t sendId, int socket, CAutoBuffer *buffer, SendDoneNow *doneNow = nullptr);
    void ClearQueue();
    bool StartConnect();
    // The pending connect of a reconnection: 1 connected, 0 not yet.
    int CheckPendingConnect();

    ReceiveRecords m_records;
    CSendQueue m_sendQueue; // m_sendQueueLock
    QZTools::CReadWriteMutex m_sendQueueLock;
    int m_heartbeatLength = 0;
    CAutoBuffer *m_heartbeatBuffer = nullptr;
    std::atomic<int> m_heartbeatInterval{10};
    std::atomic<uint32_t> m_lastReceive;
    uint32_t m_lastHeartbeat = 0;
    int m_needNewSocket = 1;
    uint32_t m_lastConnectAttempt = 0;
    std::atomic<int> m_online{0}; // written under m_onlineLock; a send reads it under it
    QZTools::CReadWriteMutex m_onlineLock;
    CPollGate m_poll;
    // Guards the heartbeat bytes: SetHeartbeat and Heartbeat may come from different threads.
    QZTools::CReadWriteMutex m_heartbeatLock;
};

} // namespace NET_TOOL
