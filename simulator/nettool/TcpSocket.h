// The simulator's TCP socket: an outgoing connection to the platform, a local listener, or a
// connection that a listener accepted. It cuts whole device-protocol packets (a 32-byte header
// whose bytes 4 to 7 give the body length) out of the received byte stream and hands them to
// its owner one at a time.
//
// Locks: an accepted connection's Send and Close hold the shared link's listenerUse (shared)
// while they call into the listener, and a send that completes at once is reported inside it,
// so listenerUse comes before the link's mapLock; m_bufferLock is taken alone.
//
// A packet its owner holds back stays in the buffer. A peer that sends more than a little
// behind it meanwhile is dropped: its bytes are neither refused (the receiving thread would
// offer them again for as long as the packet waits) nor kept without bound.
#pragma once

#include "nettool/TPTCPClient.h"
#include "nettool/TPTCPServer.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

class CTcpSocket;

// What a socket's owner (the network module) provides.
class ITcpSocketOwner {
public:
    // One whole packet, on a poll thread. 0 or below: the packet is taken. Above 0: it is not
    // taken now; it stays first in the socket, nothing behind it is cut, and it is offered
    // again once that many ms of the toolkit's tick have passed.
    virtual int OnPacket(uint8_t *packet, uint32_t length, CTcpSocket *socket) = 0;
    // The socket was lost: on a completion worker, a poll thread or the heartbeat's caller.
    virtual void OnDisconnect(CTcpSocket *socket) = 0;
    // A connection accepted by a listener: 0 or more keeps it (the owner now holds it).
    virtual int OnAccept(CTcpSocket *socket) = 0;
    // A send of the socket completed, on a completion worker.
    virtual void OnSendDone(CTcpSocket *) {}

protected:
    ~ITcpSocketOwner() = default;
};

namespace SimSocket {
struct AcceptedLink;
}

class CTcpSocket : public NET_TOOL::ITPListener,
                   public virtual NET_TOOL::TPTCPServer,
                   public virtual NET_TOOL::TPTCPClient {
public:
    static constexpr uint32_t kHeaderSize = 32;
    // Room for the largest packet the cut takes (below the poll buffer) and one whole receive
    // behind it, so a read never waits for a packet it completes itself.
    static constexpr int kAccumulationSize = NET_TOOL::POLL_BUFFER_SIZE + NET_TOOL::RECEIVE_BUFFER_SIZE;
    // Bytes a peer may send behind a packet held back.
    static constexpr uint32_t kHeldBacklog = 8192;

    enum Kind : uint32_t { KindPending = 0, KindMain = 1, KindSub = 2 };

    explicit CTcpSocket(uint32_t context);
    ~CTcpSocket() override;

    static int Startup();
    // Stores the owner, then listens. 1, or -1.
    int Listen(const char *localAddress, int port, ITcpSocketOwner *owner);
    // Ends listening and drops every accepted connection.
    int StopListen();
    void SetOwner(ITcpSocketOwner *owner) { m_owner.store(owner); }
    ITcpSocketOwner *GetOwner() const { return m_owner.load(); }
    // Takes over one reference on the packet (send id 0). The client's results; -1 for an
    // accepted connection that is gone.
    int Send(CAutoBuffer *packet);
    int Close() override;
    int Heartbeat() override;
    int CheckTimeout() override;
    int SetHeartbeat(const uint8_t *data, int length, int intervalSeconds);
    int SetHeartbeatCheck(int flag);
    bool CanSend(uint8_t) const { return true; }
    uint32_t NextSequence() { return m_mediaSequence.fetch_add(1) + 1; }
    void SetUserFlag(uint8_t flag) { m_userFlag.store(flag); }
    uint8_t GetUserFlag() const { return m_userFlag.load(); }
    void SetOutgoing(uint8_t flag) { m_outgoing.store(flag); }
    bool IsOutgoing() const { return m_outgoing.load() != 0; }
    // Copies the peer address text when a buffer (32 bytes) is given; returns the peer port.
    int GetPeerAddress(char *buffer);
    void SetPeerAddress(const char *address, int port);
    // -1 for size 0, an existing buffer or no memory; else 1.
    int AllocBuffer(int size);

    // Where an outgoing connection leads (network order), 0 and 0 for other sockets.
    uint32_t GetRemoteIp() const;
    // The peer's address as text, for either kind of connection; empty when unknown.
    std::string GetPeerHost() const;
    uint16_t GetRemotePort() const;
    bool IsOnline() const;

    // Kept for the connection registry, which sets them.
    uint32_t GetConnectionId() const { return m_connectionId.load(); }
    void SetConnectionId(uint32_t id) { m_connectionId.store(id); }
    uint32_t GetSubNumber() const { return m_subNumber.load(); }
    void SetSubNumber(uint32_t number) { m_subNumber.store(number); }
    uint32_t GetKind() const { return m_kind.load(); }
    void SetKind(uint32_t kind) { m_kind.store(kind); }
    bool IsAlive() const { return m_alive.load() != 0; }
    void SetAlive(bool alive) { m_alive.store(alive ? 1 : 0); }

    // The listener interface (also called directly by tests).
    int OnRecvData(uint32_t context, uint32_t key, uint8_t *data, int length) override;
    int OnIdle(uint32_t context, uint32_t key, uint8_t *buffer, int size) override;
    int OnSendComplete(uint32_t context, uint32_t key, int32_t sendId) override;
    int OnAccept(uint32_t context, uint32_t connectionId, const char *address, int port) override;
    int OnConnClosed(uint32_t context, uint32_t connectionId) override;
    int OnDisconnect(uint32_t context, uint32_t socket) override;
    int OnReconnect(uint32_t context, uint32_t socket) override;

private:
    // The socket whose bytes a callback concerns: an accepted connection's own socket when
    // this one listens, else this one. Null when that connection is gone.
    CTcpSocket *Target(uint32_t key);
    int Append(const uint8_t *data, int length);
    // Copies the first packet into the buffer and leaves it there; its length, 0 when none is
    // complete. behind: the bytes buffered after it.
    uint32_t Peek(uint8_t *buffer, int size, uint32_t &behind);
    uint32_t Unread();
    // The first packet (of that length) was taken.
    void Consume(uint32_t length);
    bool IsHeld();
    void ReportLoss();

    uint32_t m_context;
    std::atomic<ITcpSocketOwner *> m_owner{nullptr};
    int m_writePos = 0;
    int m_readPos = 0;
    std::atomic<int> m_alive{1};
    std::atomic<uint32_t> m_connectionId;
    std::atomic<uint32_t> m_subNumber{0};
    std::atomic<uint32_t> m_kind{0};
    char m_peerAddress[32] = {};
    int m_peerPort = 0;
    std::atomic<uint8_t> m_userFlag{0};
    std::atomic<uint32_t> m_mediaSequence{0};
    std::atomic<uint8_t> m_outgoing{0};
    uint8_t *m_buffer = nullptr;
    int m_capacity = 0;
    QZTools::CReadWriteMutex m_bufferLock;
    // Set and read by the socket's one poll at a time; the receiving thread only reads m_held.
    std::atomic<bool> m_held{false};
    std::atomic<uint32_t> m_heldUntil{0}; // the toolkit's tick
    std::atomic<uint32_t> m_heldLength{0};

    // A listener and the connections it accepted share one link: the listener finds each
    // connection's socket by its connection id, and a connection's socket sends and closes
    // through the listener while it listens.
    std::shared_ptr<SimSocket::AcceptedLink> m_link;
    uint32_t m_acceptedId = 0;
    bool m_listening = false;
};
