/*
 * Tracks sockets by connection id from arrival to deletion. AddConnection makes a socket pending;
 * RegisterUser turns it into the main socket of a new CUserConn, and RegisterSub adds it to an
 * existing one. Disconnects and closes take sockets out of the maps under m_connectionLock, mark
 * them not alive and put them on the dead list, which has its own lock. DrainDead closes and
 * deletes them later. Senders hold a read lock on the maps for the whole send.
 */
#include "DataCenter.h"

#include "Device.h"
#include "nettool/TcpSocket.h"
#include "protocol/Pdu.h"
#include "support/AutoBuffer.h"
#include "support/DebugOutput.h"

#include <algorithm>
#include <cstring>
#include <thread>

namespace {

// Read locks held for no thread in particular: a writer on any thread waits for every reader.
class ReadLock : public QZTools::CReadWriteMutexLock {
public:
    explicit ReadLock(QZTools::CReadWriteMutex &mutex) : CReadWriteMutexLock(mutex, false, true, false) {}
};

class WriteLock : public QZTools::CReadWriteMutexLock {
public:
    explicit WriteLock(QZTools::CReadWriteMutex &mutex) : CReadWriteMutexLock(mutex, true) {}
};

// The QZAV frame header at the front of a media body.
constexpr uint32_t kFrameHeader = 24;
constexpr uint8_t kIFrame = 0xFD;
constexpr uint8_t kPFrame = 0xFC;

// The keep-alive reply, sent as every sub-connection's heartbeat.
constexpr uint8_t kKeepAliveReply = 0xB1;
constexpr int kSubHeartbeatSeconds = 10;

// Calls step for each entry; when a step changes the number of entries the walk starts again
// from the first one. The map's keys stay valid across steps, its iterators do not.
template <class Map, class Step>
void Walk(Map &map, Step step)
{
    auto it = map.begin();
    while (it != map.end()) {
        const size_t before = map.size();
        // Copied first, because the step may erase this entry.
        const auto key = it->first;
        step(it->second);
        // With the size unchanged, the walk goes on at the next larger key: after 3 in {1, 3, 7}
        // comes 7. After a restart, entries already visited get their step again.
        it = map.size() != before ? map.begin() : map.upper_bound(key);
    }
}

} // namespace

// ---------------------------------------------------------------- user connections

CTcpSocket *CUserConn::Socket(uint32_t number) const
{
    // Number 0 is the main connection; other numbers are looked up among the sub-connections.
    if (number == 0)
        return m_main;
    auto it = m_subs.find(number);
    return it == m_subs.end() ? nullptr : it->second;
}

int CUserConn::AddSub(uint32_t number, CTcpSocket *socket)
{
    // A number in use keeps its present socket; the new one is refused.
    if (m_subs.count(number))
        return -1;
    m_subs[number] = socket;
    // The remaining header bytes are zero.
    uint8_t beat[DevProto::kHeaderSize] = {kKeepAliveReply};
    socket->SetHeartbeat(beat, sizeof beat, kSubHeartbeatSeconds);
    socket->SetHeartbeatCheck(0);
    return 0;
}

CTcpSocket *CUserConn::RemoveSub(uint32_t number)
{
    auto it = m_subs.find(number);
    if (it == m_subs.end())
        return nullptr;
    // Only unlinked here; the caller has to mark it and queue it for deletion.
    CTcpSocket *socket = it->second;
    m_subs.erase(it);
    return socket;
}

bool CUserConn::HasConnection(uint32_t number) const
{
    return Socket(number) != nullptr;
}

bool CUserConn::CanSend(uint32_t number, uint8_t) const
{
    return Socket(number) != nullptr;
}

int CUserConn::Send(uint32_t number, CAutoBuffer *packet)
{
    CTcpSocket *socket = Socket(number);
    if (!socket || !packet) {
        // The packet's reference is used up on failure too, so callers need no cleanup of their
        // own.
        QZTools::ReleaseAndDestroy(packet);
        return -1;
    }
    uint8_t *bytes = packet->GetBuffer();
    const uint32_t size = uint32_t(packet->GetSize());
    // Packets with another command go out unchanged, and the socket takes over the reference.
    if (bytes[0] != kMediaCommand)
        return socket->Send(packet);

    // A packet with nothing behind its header gives 0: the loop sends nothing and the result stays
    // -1.
    const uint32_t bodyLength = size > DevProto::kHeaderSize ? size - DevProto::kHeaderSize : 0;
    uint8_t *body = bytes + DevProto::kHeaderSize;
    int result = -1;
    for (uint32_t offset = 0; offset < bodyLength;) {
        // A body of two and a half times kMediaPiece goes out as two full pieces and one half
        // piece, each with its own header.
        const uint32_t piece = std::min(bodyLength - offset, kMediaPiece);
        // Video frames are numbered per socket; the change is made in the packet itself.
        if (offset == 0 && bodyLength >= kFrameHeader && (body[4] == kIFrame || body[4] == kPFrame)) {
            DevProto::PutU32(body + 8, socket->NextSequence());
            // Summed after the sequence number is written, since bytes 8 to 11 are part of it. The
            // sum covers the frame header's bytes 0 to 22, and its low 8 bits go into byte 23: a
            // sum of 0x1234 is stored as 0x34.
            uint32_t sum = 0;
            for (uint32_t i = 0; i < kFrameHeader - 1; ++i)
                sum += body[i];
            body[kFrameHeader - 1] = uint8_t(sum);
        }
        CAutoBuffer *out = CAutoBuffer::CreateBuffer(int(DevProto::kHeaderSize + piece), nullptr, false);
        if (!out) {
            // Pieces sent before this point stay sent; -1 tells the caller that the body is
            // incomplete.
            result = -1;
            break;
        }
        uint8_t *o = out->GetBuffer();
        o[0] = kMediaCommand;
        // The length of this piece, not of the whole body.
        DevProto::PutU32(o + 4, piece);
        o[8] = bytes[8];
        std::memcpy(o + DevProto::kHeaderSize, body + offset, piece);
        // The socket uses up this reference, so the piece is not released here.
        out->AddRef();
        result = socket->Send(out);
        offset += piece;
    }
    QZTools::ReleaseAndDestroy(packet);
    return result;
}

void CUserConn::CloseAll(std::vector<CTcpSocket *> &dead)
{
    // Sockets are only marked and collected here. The caller queues them, and DrainDead deletes
    // them.
    if (m_main) {
        m_main->SetAlive(false);
        dead.push_back(m_main);
    }
    for (auto &entry : m_subs) {
        entry.second->SetAlive(false);
        dead.push_back(entry.second);
    }
    m_main = nullptr;
    m_subs.clear();
}

void CUserConn::Poll()
{
    // Heartbeats work from local copies because a lost sub-connection is erased from m_subs during
    // the loop.
    std::vector<CTcpSocket *> subs;
    subs.reserve(m_subs.size());
    for (auto &entry : m_subs)
        subs.push_back(entry.second);
    CTcpSocket *main = m_main;
    for (CTcpSocket *sub : subs)
        sub->Heartbeat();
    // The main socket comes last: if its loss is reported, DropUser deletes this object, so no
    // member may be used afterwards.
    if (main)
        main->Heartbeat();
}

// ---------------------------------------------------------------- registry

CDataCenter::CDataCenter(CDevice &device, int channelCount)
    : m_device(device), m_channelCount(channelCount),
      m_processorCount(std::thread::hardware_concurrency() ? int(std::thread::hardware_concurrency()) : 1)
{
}

CDataCenter::~CDataCenter()
{
    CloseAll();
}

void CDataCenter::Queue(const std::vector<CTcpSocket *> &dead)
{
    {
        WriteLock lock(m_deadLock);
        m_dead.insert(m_dead.end(), dead.begin(), dead.end());
    }
    // Signalled after m_deadLock is released, and also when the list was empty, so whoever waits
    // must expect to find nothing.
    m_device.GetDeadSocketEvent().SetOSEvent();
}

int CDataCenter::AddConnection(CTcpSocket *socket)
{
    if (!socket)
        return -1;
    WriteLock lock(m_connectionLock);
    m_pending[socket->GetConnectionId()] = socket;
    return 0;
}

int CDataCenter::RegisterUser(uint32_t number, CTcpSocket *socket)
{
    if (!socket)
        return 0;
    WriteLock lock(m_connectionLock);
    const uint32_t id = socket->GetConnectionId();
    auto it = m_pending.find(id);
    // The socket must be alive, still pending under its own id, and the id must not belong to a
    // user yet. A refusal also returns 0; HasConnection tells whether a registration took effect.
    if (!socket->IsAlive() || it == m_pending.end() || it->second != socket || m_users.count(id))
        return 0;
    m_users[id] = new CUserConn(socket);
    // OnDisconnect chooses the map to search by this kind.
    socket->SetKind(CTcpSocket::KindMain);
    socket->SetSubNumber(number);
    m_pending.erase(it);
    return 0;
}

int CDataCenter::RegisterSub(uint32_t sessionId, uint32_t number, CTcpSocket *socket)
{
    if (!socket)
        return 0;
    WriteLock lock(m_connectionLock);
    auto pending = m_pending.find(socket->GetConnectionId());
    auto user = m_users.find(sessionId);
    if (!socket->IsAlive() || pending == m_pending.end() || pending->second != socket || user == m_users.end())
        return 0;
    // Sub-connections carry the session's media: only the device's own connections to the
    // peer of the session's main connection may become one.
    CTcpSocket *main = user->second->GetMain();
    if (!main || !socket->IsOutgoing() || !main->IsOutgoing() || socket->GetRemoteIp() != main->GetRemoteIp() ||
        socket->GetRemotePort() != main->GetRemotePort())
        return 0;
    // Done before the socket leaves the pending map, so a socket refused for a used number stays
    // pending.
    if (user->second->AddSub(number, socket) != 0)
        return 0;
    m_pending.erase(pending);
    // Changed after the pending entry is erased, as that was found under the old id. From here on
    // OnDisconnect finds the session through this id.
    socket->SetConnectionId(sessionId);
    socket->SetKind(CTcpSocket::KindSub);
    socket->SetSubNumber(number);
    return 0;
}

int CDataCenter::SendPacket(uint32_t connectionId, uint32_t number, CAutoBuffer *packet)
{
    if (!packet)
        return -1;
    // Held until Send returns: removal needs the write lock, so the user and its sockets cannot be
    // taken away during the send.
    ReadLock lock(m_connectionLock);
    auto it = m_users.find(connectionId);
    if (it == m_users.end()) {
        QZTools::ReleaseAndDestroy(packet);
        return -1;
    }
    return it->second->Send(number, packet);
}

bool CDataCenter::HasConnection(uint32_t connectionId, uint32_t number)
{
    ReadLock lock(m_connectionLock);
    auto it = m_users.find(connectionId);
    return it != m_users.end() && it->second->HasConnection(number);
}

long CDataCenter::GetQueuedCount(uint32_t connectionId, uint32_t number)
{
    ReadLock lock(m_connectionLock);
    auto it = m_users.find(connectionId);
    CTcpSocket *socket = it == m_users.end() ? nullptr : it->second->Socket(number);
    // -1 means no such connection, while 0 means an empty queue.
    return socket ? long(socket->GetQueuedCount()) : -1;
}

bool CDataCenter::CanSend(uint32_t connectionId, uint32_t number, uint8_t command)
{
    ReadLock lock(m_connectionLock);
    auto it = m_users.find(connectionId);
    return it != m_users.end() && it->second->CanSend(number, command);
}

bool CDataCenter::DropUser(uint32_t connectionId, std::vector<CTcpSocket *> &dead)
{
    // The caller must hold the write lock on m_connectionLock.
    auto it = m_users.find(connectionId);
    if (it == m_users.end())
        return false;
    // Comes before the delete, as the sockets must be handed to the dead list while the user still
    // knows them.
    it->second->CloseAll(dead);
    delete it->second;
    m_users.erase(it);
    return true;
}

int CDataCenter::OnDisconnect(CTcpSocket *socket)
{
    if (!socket)
        return 0;
    std::vector<CTcpSocket *> dead;
    {
        WriteLock lock(m_connectionLock);
        socket->SetAlive(false);
        const uint32_t id = socket->GetConnectionId();
        switch (socket->GetKind()) {
        case CTcpSocket::KindMain: {
            auto it = m_users.find(id);
            // The pointer is compared as well as the id, so a late report cannot drop a user whose
            // main socket is a different one.
            if (it != m_users.end() && it->second->GetMain() == socket) {
                OutputDebugFormat("---------------------Del Main Connect %d\n", int(id));
                DropUser(id, dead);
            }
            break;
        }
        case CTcpSocket::KindSub: {
            auto it = m_users.find(id);
            if (it != m_users.end()) {
                const uint32_t number = socket->GetSubNumber();
                OutputDebugFormat("---------------------Del Sub Connect %d\n", int(number));
                // Number 0 would name the main socket, which this branch must not remove.
                if (number != 0 && it->second->Socket(number) == socket)
                    dead.push_back(it->second->RemoveSub(number));
            }
            break;
        }
        default: {
            auto it = m_pending.find(id);
            if (it != m_pending.end() && it->second == socket) {
                dead.push_back(socket);
                m_pending.erase(it);
            }
            break;
        }
        }
    }
    // A socket reported a second time is in no map any more, so it is not queued again and
    // DrainDead deletes it once.
    Queue(dead);
    return 0;
}

int CDataCenter::CloseUser(uint32_t connectionId)
{
    std::vector<CTcpSocket *> dead;
    {
        WriteLock lock(m_connectionLock);
        // An unknown id changes nothing.
        if (m_users.count(connectionId)) {
            OutputDebugFormat("---------------------DelMainConnect %d\n", int(connectionId));
            DropUser(connectionId, dead);
        }
    }
    Queue(dead);
    return 0;
}

int CDataCenter::CloseUnlogged(uint32_t connectionId)
{
    std::vector<CTcpSocket *> dead;
    {
        WriteLock lock(m_connectionLock);
        // Looks among the pending sockets only; a registered user with this id is left to
        // CloseUser.
        auto it = m_pending.find(connectionId);
        if (it != m_pending.end()) {
            OutputDebugFormat("---------------------DelUnLoginConnect %d\n", int(connectionId));
            it->second->SetAlive(false);
            dead.push_back(it->second);
            m_pending.erase(it);
        }
    }
    Queue(dead);
    return 0;
}

int CDataCenter::RemoveSub(uint32_t connectionId, uint32_t number)
{
    std::vector<CTcpSocket *> dead;
    {
        WriteLock lock(m_connectionLock);
        auto it = m_users.find(connectionId);
        // The main connection, number 0, cannot be removed alone; CloseUser takes it down together
        // with its sub-connections.
        if (it != m_users.end() && number != 0) {
            if (CTcpSocket *sub = it->second->RemoveSub(number)) {
                sub->SetAlive(false);
                dead.push_back(sub);
            }
        }
    }
    Queue(dead);
    return 0;
}

int CDataCenter::CloseAll()
{
    std::vector<CTcpSocket *> dead;
    {
        WriteLock lock(m_connectionLock);
        for (auto &entry : m_pending) {
            entry.second->SetAlive(false);
            dead.push_back(entry.second);
        }
        m_pending.clear();
        for (auto &entry : m_users) {
            entry.second->CloseAll(dead);
            // CloseAll has already moved the sockets to the local list, so only the user object
            // goes here.
            delete entry.second;
        }
        m_users.clear();
    }
    Queue(dead);
    // Unlike the other close operations, this one drains the list itself, so the sockets it queued
    // do not wait for the next Poll.
    DrainDead();
    return 0;
}

int CDataCenter::Poll()
{
    {
        // A write lock, because heartbeats can lead to entries being erased.
        WriteLock lock(m_connectionLock);
        // A heartbeat may report its socket lost, which changes the maps under this lock.
        Walk(m_pending, [](CTcpSocket *socket) { socket->Heartbeat(); });
        // A poll may delete the very user it runs on; Walk then continues by key and size without
        // touching it.
        Walk(m_users, [](CUserConn *user) { user->Poll(); });
    }
    // Runs after the connection lock is released, so closing sockets does not hold up senders.
    return DrainDead();
}

int CDataCenter::DrainDead()
{
    for (;;) {
        CTcpSocket *socket = nullptr;
        {
            // Held just long enough to take one socket. Close and delete run without it, so Queue
            // can add more meanwhile, and the loop picks those up before it returns.
            WriteLock lock(m_deadLock);
            if (!m_dead.empty()) {
                socket = m_dead.front();
                m_dead.pop_front();
            }
        }
        if (!socket)
            return 0;
        socket->Close();
        delete socket;
    }
}

size_t CDataCenter::GetPendingCount()
{
    // The counts are snapshots and may be outdated as soon as the lock is released.
    ReadLock lock(m_connectionLock);
    return m_pending.size();
}

size_t CDataCenter::GetUserCount()
{
    ReadLock lock(m_connectionLock);
    return m_users.size();
}

size_t CDataCenter::GetDeadCount()
{
    ReadLock lock(m_deadLock);
    return m_dead.size();
}
