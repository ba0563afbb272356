// Datagram sockets: a UDP socket with one fixed peer, a send queue and one posted receive, and
// the multicast client that joins a group and sends to it.
#pragma once

#include "nettool/TPObject.h"

namespace NET_TOOL {

class TPUDPClient : public TPObject, private IOCPListener {
public:
    TPUDPClient(uint32_t context, ITPListener *listener);
    ~TPUDPClient() override;

    virtual int Close();
    virtual int OpenWithLocal(const char *localAddress, int localPort, const char *peer, int port);
    // Binds to the local address and port, or to an automatic port from 10001 upward. 1, or -1.
    virtual int Open(const char *peer, int port);
    // Takes over one reference on the buffer; sends to the peer. 1 posted or queued; -1.
    virtual int Send(int32_t sendId, CAutoBuffer *buffer);

protected:
    // The environment over the open socket, registered with its first receive posted. The
    // source names the reports.
    int StartEnvironment(const char *source);
    void DestroyEnvironment();
    void ClearQueue();
    // Sends are taken only while open (guarded by the send-queue lock).
    void SetOpen(bool open);

private:
    int OnIoRecv(uint32_t context, uint32_t key, uint8_t *data, int length, int succeeded) override;
    int OnIoPoll(uint32_t context, uint32_t key, uint8_t *buffer, int size) override;
    int OnIoClose(uint32_t context, uint32_t key) override;
    int OnIoSendDone(uint32_t context, uint32_t key, int32_t sendId, int succeeded) override;

    int CreateClientEnvironment();
    int PostBuffer(int32_t sendId, int socket, CAutoBuffer *buffer);

    ReceiveRecords m_records;
    bool m_open = false;
    CSendQueue m_sendQueue;
    QZTools::CReadWriteMutex m_sendQueueLock;
    CPollGate m_poll;
};

class TPMulticastClient : public TPUDPClient {
public:
    TPMulticastClient(uint32_t context, ITPListener *listener);
    ~TPMulticastClient() override;

    int Close() override;
    // Joins the group (a unicast address is simply bound and sent to). 1, or -1.
    int Open(const char *group, int port) override;
    // Null or empty local address: any.
    virtual int OpenOnInterface(const char *localAddress, int localPort, const char *group, int groupPort);

    int m_leafSocket = -1;
};

} // namespace NET_TOOL
