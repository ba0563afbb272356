// The simulator's discovery socket: a multicast client that cuts each datagram into whole
// device-protocol packets for its packet handler.
#pragma once

#include "nettool/TPUDPClient.h"

#include <cstdint>

class CMulticastSocket;

// The discovery responder's intake: one whole packet, on a completion worker.
class IMulticastPacketHandler {
public:
    virtual int OnPacket(uint8_t *packet, uint32_t length, CMulticastSocket *socket) = 0;

protected:
    ~IMulticastPacketHandler() = default;
};

class CMulticastSocket : public NET_TOOL::TPMulticastClient, public NET_TOOL::ITPListener {
public:
    explicit CMulticastSocket(uint32_t context);
    ~CMulticastSocket() override;

    static int Startup();
    static int Cleanup() { return 0; }
    // Stores the handler, then joins the group. 1, or -1.
    int Open(const char *group, int port, IMulticastPacketHandler *handler);
    int Close() override;
    // Takes over one reference on the packet; sends it to the group (send id 0).
    int Send(CAutoBuffer *packet);
    // Takes over one reference on the packet; sends it at once to one address, or drops it
    // when the socket cannot take it now. 1, or -1.
    int SendTo(CAutoBuffer *packet, const sockaddr_in &to);
    // Inside the packet handler: the sender of the datagram the packet came in.
    bool GetPacketSource(sockaddr_in &source) const;

    int OnRecvData(uint32_t context, uint32_t key, uint8_t *data, int length) override;
    int OnIdle(uint32_t context, uint32_t key, uint8_t *buffer, int size) override;
    int OnSendComplete(uint32_t context, uint32_t key, int32_t sendId) override;
    int OnAccept(uint32_t context, uint32_t connectionId, const char *address, int port) override;
    int OnConnClosed(uint32_t context, uint32_t connectionId) override;
    int OnDisconnect(uint32_t context, uint32_t socket) override;
    // A datagram socket never reconnects: throws.
    int OnReconnect(uint32_t context, uint32_t socket) override;

private:
    uint32_t m_context;
    std::atomic<IMulticastPacketHandler *> m_handler{nullptr};
};
