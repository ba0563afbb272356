// The connection registry: every connection of the device, pending until it logs in, then
// the main socket of a logged-in user connection or one of its numbered sub-connections.
// Replies find their connection through it; a lost or dropped socket is queued here and
// destroyed later by a device thread, never on the thread that noticed the loss.
#pragma once

#include "DeviceModule.h"
#include "support/ReadWriteMutex.h"

#include <cstdint>
#include <deque>
#include <map>
#include <vector>

class CAutoBuffer;
class CDevice;
class CTcpSocket;

// A logged-in user: its main socket and its sub-connections by number. The sockets belong to
// the registry.
class CUserConn {
public:
    static constexpr uint32_t kMediaCommand = 0xBC;
    // Media bodies leave in pieces of at most this many bytes.
    static constexpr uint32_t kMediaPiece = 30720;

    explicit CUserConn(CTcpSocket *main) : m_main(main) {}
    virtual ~CUserConn() = default;

    // -1 when the number is taken; else enters the socket with the keep-alive reply as its
    // heartbeat (every 10 s) and no silence check, 0.
    int AddSub(uint32_t number, CTcpSocket *socket);
    CTcpSocket *RemoveSub(uint32_t number);
    // Number 0 is the main socket.
    bool HasConnection(uint32_t number) const;
    bool CanSend(uint32_t number, uint8_t command) const;
    // Takes over one reference on the packet. Media packets (0xBC) leave in pieces, the first
    // piece of a video frame renumbered for this socket; others leave unchanged. The result
    // of the last send; -1 when there is no such socket.
    int Send(uint32_t number, CAutoBuffer *packet);
    // Clears every socket's alive flag and moves them all to the list.
    void CloseAll(std::vector<CTcpSocket *> &dead);
    // The heartbeat of every sub-connection, then of the main socket (which may destroy this
    // user connection: nothing is touched after it).
    void Poll();

    CTcpSocket *GetMain() const { return m_main; }
    // Number 0 is the main socket; null when there is none.
    CTcpSocket *Socket(uint32_t number) const;

private:
    CTcpSocket *m_main;
    std::map<uint32_t, CTcpSocket *> m_subs;
};

class CDataCenter : public IDeviceModule, public IDeviceRegistry {
public:
    static constexpr int kProtocolVersion = 5;

    CDataCenter(CDevice &device, int channelCount);
    // Destroys every socket it still holds.
    ~CDataCenter() override;

    // Each returns 0 and queues what it drops.
    int AddConnection(CTcpSocket *socket);
    int RegisterUser(uint32_t number, CTcpSocket *socket);
    // Only a connection the device opened itself becomes a sub-connection, and only of a
    // session whose main connection it opened to the same peer.
    int RegisterSub(uint32_t sessionId, uint32_t number, CTcpSocket *socket);
    // Takes over one reference on the packet. -1 without a packet or such a user connection.
    int SendPacket(uint32_t connectionId, uint32_t number, CAutoBuffer *packet);
    bool HasConnection(uint32_t connectionId, uint32_t number);
    // Sends waiting in the queue of that socket; -1 when there is no such socket.
    long GetQueuedCount(uint32_t connectionId, uint32_t number);
    bool CanSend(uint32_t connectionId, uint32_t number, uint8_t command);
    int OnDisconnect(CTcpSocket *socket);
    int CloseUser(uint32_t connectionId) override;
    int CloseUnlogged(uint32_t connectionId) override;
    int RemoveSub(uint32_t connectionId, uint32_t number);
    // Drops everything and destroys the dropped sockets at once.
    int CloseAll();
    int Poll() override;
    int DrainDead() override;

    int GetChannelCount() const { return m_channelCount; }
    // The processors the system reported when the registry was made.
    int GetProcessorCount() const { return m_processorCount; }
    int GetProtocolVersion() const override { return m_protocolVersion; }

    size_t GetPendingCount();
    size_t GetUserCount();
    size_t GetDeadCount();

private:
    // Appends to the dead sockets and sets the device's dead-socket event.
    void Queue(const std::vector<CTcpSocket *> &dead);
    // Under the connection lock: drops a user connection and all its sockets.
    bool DropUser(uint32_t connectionId, std::vector<CTcpSocket *> &dead);

    CDevice &m_device;
    int m_channelCount;
    int m_processorCount;
    int m_protocolVersion = kProtocolVersion;
    std::map<uint32_t, CTcpSocket *> m_pending;
    std::map<uint32_t, CUserConn *> m_users;
    QZTools::CReadWriteMutex m_connectionLock;
    std::deque<CTcpSocket *> m_dead;
    QZTools::CReadWriteMutex m_deadLock;
};
