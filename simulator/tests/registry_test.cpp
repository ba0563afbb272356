// The connection registry over real connections to a fake platform (users, numbered
// sub-connections, losses queued and destroyed by the drain, media cut into numbered pieces,
// heartbeats and silence), and the routing of work items through the device's modules.
#include "FakeDevicePlatform.h"
#include "NetTestUtil.h"
#include "PlatformPeer.h"

#include "CmdDeal.h"
#include "DataCenter.h"
#include "Device.h"
#include "WorkStream.h"
#include "nettool/TcpSocket.h"
#include "protocol/LoginMessages.h"
#include "support/DebugOutput.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <mutex>

using namespace std::chrono_literals;
using namespace nettest;
using testkit::DevConnection;
using testkit::DevPacket;
using testkit::FakeDevicePlatform;
using testkit::MakeDevPacket;

namespace {

// The network module's part for these tests: losses go to the registry, packets are kept.
class RegistryOwner : public ITcpSocketOwner {
public:
    int OnPacket(uint8_t *packet, uint32_t length, CTcpSocket *socket) override
    {
        // Without a handler the packet is dropped and 0 is answered. The Registry tests leave the
        // handler unset; the wire test in Routing puts its intake here.
        if (onPacket)
            return onPacket(packet, length, socket);
        return 0;
    }
    void OnDisconnect(CTcpSocket *socket) override { center->OnDisconnect(socket); }
    int OnAccept(CTcpSocket *socket) override { return center->AddConnection(socket); }

    // Not owned. It must be set before a socket gets this owner, because OnDisconnect and OnAccept
    // use it without a null check.
    CDataCenter *center = nullptr;
    std::function<int(uint8_t *, uint32_t, CTcpSocket *)> onPacket;
};

// Collects debug output for as long as the object lives, so a test can compare the exact lines a
// step produced.
class DebugLines {
public:
    DebugLines()
    {
        // The call returns the sink that was installed before, which the destructor puts back. The
        // new sink captures this object, so it must not stay installed once the object is gone.
        m_old = SetDebugOutputSink([this](const std::string &line) {
            std::lock_guard<std::mutex> lock(m_lock);
            m_lines.push_back(line);
        });
    }
    ~DebugLines() { SetDebugOutputSink(std::move(m_old)); }
    std::vector<std::string> Take()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        std::vector<std::string> out;
        // Swapping empties the store under the lock, so the next Take returns just the lines that
        // came after this one.
        out.swap(m_lines);
        return out;
    }

private:
    DebugOutputSink m_old;
    std::mutex m_lock;
    std::vector<std::string> m_lines;
};

class Registry : public ::testing::Test {
protected:
    // The registry under test is built here on the device, apart from the data center module that
    // the Routing tests fetch from theirs.
    void SetUp() override
    {
        ASSERT_EQ(0, device.Init());
        center = std::make_unique<CDataCenter>(device, 100);
        owner.center = center.get();
    }
    void TearDown() override { center.reset(); }

    // A connection the device opened to the platform, pending in the registry, and the
    // platform's end of it.
    CTcpSocket *Open(DevConnection **peer, FakeDevicePlatform *to = nullptr)
    {
        // A second platform listens on its own port, which makes its connections count as going to
        // another peer.
        FakeDevicePlatform &p = to ? *to : platform;
        CTcpSocket *socket = new CTcpSocket(1);
        EXPECT_EQ(1, socket->Connect("127.0.0.1", p.Port(), 3000));
        // Marks the connection as opened by the device. RegisterSub refuses a socket without this
        // mark, so it is set before the socket reaches the registry.
        socket->SetOutgoing(1);
        socket->SetOwner(&owner);
        center->AddConnection(socket);
        *peer = Greet(*socket, p);
        // A fatal ASSERT needs a function returning void, so a failed greeting is recorded here
        // and the test goes on.
        EXPECT_NE(nullptr, *peer);
        // The caller gets a plain pointer for checking but does not delete it: the registry queues
        // dropped sockets and destroys them in the drain.
        return socket;
    }

    // A logged-in user with sub-connections 1 and 2.
    void Login()
    {
        main = Open(&mainPeer);
        // The user comes first because a sub-connection is registered under the id of a session
        // that already exists. The id is read from the main socket after this call and handed to
        // both RegisterSub calls.
        center->RegisterUser(0, main);
        session = main->GetConnectionId();
        sub1 = Open(&sub1Peer);
        sub2 = Open(&sub2Peer);
        center->RegisterSub(session, 1, sub1);
        center->RegisterSub(session, 2, sub2);
        ASSERT_EQ(1u, center->GetUserCount());
        ASSERT_EQ(0u, center->GetPendingCount());
    }

    bool EventSet() { return device.GetDeadSocketEvent().WaitForOSEvent(0) == kOSWaitObject0; }

    // Members are destroyed in reverse order, so the platform and the owner outlive the device and
    // the sockets that point to them.
    FakeDevicePlatform platform;
    RegistryOwner owner;
    CDevice device{100, 0, 0};
    // Made from the device in SetUp and released in TearDown, before the device itself goes.
    std::unique_ptr<CDataCenter> center;
    CTcpSocket *main = nullptr, *sub1 = nullptr, *sub2 = nullptr;
    DevConnection *mainPeer = nullptr, *sub1Peer = nullptr, *sub2Peer = nullptr;
    uint32_t session = 0;
};

// Waits up to three seconds. On a timeout the failure is recorded and the packet is returned as it
// stands, so the caller's comparison still runs.
DevPacket Read(DevConnection *peer)
{
    DevPacket p;
    EXPECT_TRUE(peer->ReadPacket(p, 3s));
    return p;
}

} // namespace

TEST_F(Registry, UsersAndSubConnectionsAreAddressedByIdAndNumber)
{
    Login();
    EXPECT_EQ(uint32_t(CTcpSocket::KindMain), main->GetKind());
    EXPECT_EQ(session, sub1->GetConnectionId()) << "a sub-connection takes its session's id";
    EXPECT_EQ(uint32_t(CTcpSocket::KindSub), sub2->GetKind());
    EXPECT_EQ(2u, sub2->GetSubNumber());

    // Three different first bytes, sent in the order 2, 0, 1 and read in the order 0, 1, 2: a
    // packet delivered to the wrong connection shows up as a mismatch. Number 0 addresses the main
    // connection.
    const DevPacket p0 = MakeDevPacket(0xB0, {0}), p1 = MakeDevPacket(0xB1), p2 = MakeDevPacket(0xF1, {1, 2});
    EXPECT_EQ(1, center->SendPacket(session, 2, Buffer(p2)));
    EXPECT_EQ(1, center->SendPacket(session, 0, Buffer(p0)));
    EXPECT_EQ(1, center->SendPacket(session, 1, Buffer(p1)));
    EXPECT_EQ(p0, Read(mainPeer));
    EXPECT_EQ(p1, Read(sub1Peer));
    EXPECT_EQ(p2, Read(sub2Peer));
    EXPECT_EQ(-1, center->SendPacket(session, 3, Buffer(p1))) << "no sub-connection 3";
    EXPECT_EQ(-1, center->SendPacket(session + 1000, 0, Buffer(p1))) << "no such session";
    // The session and number are valid here, so the -1 comes from the null buffer alone.
    EXPECT_EQ(-1, center->SendPacket(session, 0, nullptr));
    EXPECT_TRUE(center->HasConnection(session, 2));
    EXPECT_FALSE(center->HasConnection(session, 3));
    EXPECT_TRUE(center->CanSend(session, 0, 0xBB));
    EXPECT_FALSE(center->CanSend(session + 1000, 0, 0xBB));
}

TEST_F(Registry, OnlyTheDevicesOwnConnectionsToTheSessionsPeerBecomeSubConnections)
{
    Login();
    FakeDevicePlatform elsewhere;
    DevConnection *peer = nullptr;
    CTcpSocket *taken = Open(&peer);
    CTcpSocket *notOurs = Open(&peer);
    // Open marks the socket as the device's own; clearing the mark afterwards leaves that as its
    // one difference from a socket that would be accepted.
    notOurs->SetOutgoing(0);
    CTcpSocket *otherPeer = Open(&peer, &elsewhere);
    CTcpSocket *noSession = Open(&peer);
    struct Case {
        const char *what;
        CTcpSocket *socket;
        uint32_t session;
        uint32_t number;
    };
    // Each row breaks one condition. The numbers 5, 6 and 7 are free, so those refusals cannot
    // come from a number in use.
    const Case cases[] = {
        {"a number already in use", taken, session, 1},
        {"a connection the device did not open", notOurs, session, 5},
        {"a connection to another peer", otherPeer, session, 6},
        {"an unknown session", noSession, session + 1000, 7},
    };
    for (const Case &c : cases) {
        center->RegisterSub(c.session, c.number, c.socket);
        // A refusal shows on the socket: it stays pending and does not take the session's id.
        EXPECT_EQ(uint32_t(CTcpSocket::KindPending), c.socket->GetKind()) << c.what;
        EXPECT_NE(session, c.socket->GetConnectionId()) << c.what;
    }
    // The four refused sockets are still held as pending; a refusal does not drop the connection.
    EXPECT_EQ(4u, center->GetPendingCount());
    EXPECT_FALSE(center->HasConnection(session, 5));

    center->RegisterUser(0, sub1);
    EXPECT_EQ(1u, center->GetUserCount()) << "a registered sub-connection is not pending";
    center->RegisterSub(session, 9, taken);
    EXPECT_TRUE(center->HasConnection(session, 9)) << "the refused one may still register under a free number";
}

TEST_F(Registry, LosingASubDropsOnlyItLosingTheMainDropsTheUser)
{
    DebugLines debug;
    Login();
    sub1Peer->Close(true);
    // The loss reaches the registry through the owner's OnDisconnect some time after the peer
    // closes, so the test has to wait for it.
    ASSERT_TRUE(WaitFor([&] { return !center->HasConnection(session, 1); }));
    EXPECT_TRUE(center->HasConnection(session, 2));
    EXPECT_TRUE(center->HasConnection(session, 0));
    // The lost socket has left the lookup but still exists in the queue until DrainDead destroys
    // it.
    EXPECT_EQ(1u, center->GetDeadCount());
    EXPECT_TRUE(EventSet());
    center->DrainDead();
    EXPECT_EQ(0u, center->GetDeadCount());
    EXPECT_EQ((std::vector<std::string>{"---------------------Del Sub Connect 1\n"}), debug.Take());

    mainPeer->Close(false);
    ASSERT_TRUE(WaitFor([&] { return center->GetUserCount() == 0; }));
    EXPECT_EQ(-1, center->SendPacket(session, 2, Buffer(MakeDevPacket(0xB1)))) << "the session is gone";
    // Two and not three: sub-connection 1 was lost earlier and has already been drained.
    EXPECT_EQ(2u, center->GetDeadCount()) << "the main socket and its remaining sub-connection";
    center->DrainDead();
    EXPECT_TRUE(sub2Peer->WaitClosed()) << "destroying the sub-connection closed it";
    EXPECT_EQ((std::vector<std::string>{"---------------------Del Main Connect " + std::to_string(int(session)) + "\n"}),
              debug.Take());
}

TEST_F(Registry, DropsAreQueuedWithTheEventAndDestroyedByTheDrain)
{
    DebugLines debug;
    Login();
    DevConnection *pendingPeer = nullptr;
    CTcpSocket *pending = Open(&pendingPeer);
    const uint32_t pendingId = pending->GetConnectionId();
    struct Case {
        const char *what;
        std::function<void()> drop;
        std::vector<std::string> lines;
        size_t dead;
        DevConnection *closed;
    };
    const std::string id = std::to_string(int(session));
    // The rows run in order and build on each other. The second repeats the first after
    // sub-connection 2 is gone, and the user's drop queues 2 sockets, the main one and
    // sub-connection 1, for the same reason.
    const Case cases[] = {
        {"a sub-connection", [&] { center->RemoveSub(session, 2); }, {}, 1, sub2Peer},
        {"a missing sub-connection", [&] { center->RemoveSub(session, 2); }, {}, 0, nullptr},
        {"an unlogged connection", [&] { center->CloseUnlogged(pendingId); },
         {"---------------------DelUnLoginConnect " + std::to_string(int(pendingId)) + "\n"}, 1, pendingPeer},
        {"a user", [&] { center->CloseUser(session); }, {"---------------------DelMainConnect " + id + "\n"}, 2,
         mainPeer},
        {"a user no longer there", [&] { center->CloseUser(session); }, {}, 0, nullptr},
    };
    for (const Case &c : cases) {
        c.drop();
        EXPECT_TRUE(EventSet()) << c.what << ": the event is set in every case";
        EXPECT_EQ(c.lines, debug.Take()) << c.what;
        EXPECT_EQ(c.dead, center->GetDeadCount()) << c.what;
        // Draining in each round brings the count back to 0, so the next row's number covers its
        // own drop alone. The peer's close is checked after this because the drain is what
        // destroys the socket.
        center->DrainDead();
        if (c.closed) {
            EXPECT_TRUE(c.closed->WaitClosed()) << c.what;
        }
    }
    EXPECT_TRUE(sub1Peer->WaitClosed());
    EXPECT_EQ(0u, center->GetUserCount());
    EXPECT_EQ(0u, center->GetPendingCount());
}

namespace {

// A media packet: header 0xBC with the channel in byte 8, then a QZAV frame whose 24-byte
// header carries the frame type in byte 4, a sequence number in 8 to 11 and its checksum in 23.
DevPacket MediaPacket(uint8_t frameType, size_t bodySize, uint8_t channel, uint8_t seed)
{
    // The body must hold at least the 24-byte frame header; the writes below reach byte 11 without
    // a size check.
    std::vector<uint8_t> body = Bytes(bodySize, seed);
    body[4] = frameType;
    // A recognisable filler: a frame the registry does not number reads back as 0x99999999, which
    // no expected sequence number equals.
    body[8] = body[9] = body[10] = body[11] = 0x99;
    return MakeDevPacket(0xBC, body, {{8, channel}});
}

// The frame header starts after the 32-byte packet header, so its bytes 8 to 11 are bytes 40 to 43
// of the packet, lowest first: 2, 1, 0, 0 would read as 258.
uint32_t Sequence(const DevPacket &piece)
{
    return uint32_t(piece[40]) | uint32_t(piece[41]) << 8 | uint32_t(piece[42]) << 16 | uint32_t(piece[43]) << 24;
}

// The low eight bits of the sum of the frame header's first 23 bytes. The sequence number lies
// within them, so numbering a frame changes its checksum too.
uint8_t Checksum(const DevPacket &piece)
{
    unsigned sum = 0;
    for (int i = 0; i < 23; ++i)
        sum += piece[32 + i];
    return uint8_t(sum);
}

} // namespace

TEST_F(Registry, MediaLeavesInPiecesNumberedPerSocket)
{
    Login();
    // The body is 92260 bytes, which gives three pieces of 30720 and a last one of 100, each
    // behind a packet header of its own.
    const DevPacket big = MediaPacket(0xFD, 3 * 30720 + 100, 5, 1);
    ASSERT_EQ(1, center->SendPacket(session, 1, Buffer(big)));
    std::vector<uint8_t> body;
    for (uint32_t size : {30720u, 30720u, 30720u, 100u}) {
        const DevPacket piece = Read(sub1Peer);
        ASSERT_EQ(32u + size, piece.size());
        EXPECT_EQ(0xBC, piece[0]);
        EXPECT_EQ(5, piece[8]) << "the channel";
        for (size_t i = 1; i < 32; ++i) {
            // Byte 8 has its own check above, and bytes 4 and 5 are left unchecked; the others
            // after the first byte must be zero.
            if (i != 4 && i != 5 && i != 8) {
                EXPECT_EQ(0, piece[i]) << "header byte " << i;
            }
        }
        body.insert(body.end(), piece.begin() + 32, piece.end());
        // The collected size equals 30720 just after the first piece, the one that carries the
        // frame header. Later pieces hold plain continuation bytes, so reading a number from them
        // would mean nothing.
        if (size == 30720u && body.size() == 30720u) {
            EXPECT_EQ(1u, Sequence(piece));
            EXPECT_EQ(Checksum(piece), piece[32 + 23]);
        }
    }
    std::vector<uint8_t> expected(big.begin() + 32, big.end());
    // The expected body gets sequence number 1, lowest byte first. The checksum is worked out
    // after this, since it covers these bytes.
    expected[8] = 1, expected[9] = expected[10] = expected[11] = 0;
    unsigned sum = 0;
    for (int i = 0; i < 23; ++i)
        sum += expected[size_t(i)];
    expected[23] = uint8_t(sum);
    EXPECT_EQ(expected, body) << "only the first piece's frame header changed";

    struct Frame {
        uint8_t type;
        uint32_t number; // 0: unchanged
        CTcpSocket *to;
        DevConnection *peer;
        uint32_t sub;
    };
    // The big frame took number 1 on sub-connection 1, so the next 0xFD gets 2. The 0xF0 frame
    // passes unchanged and uses up no number, so 0xFC gets 3. Sub-connection 2 counts for itself
    // and starts at 1.
    const Frame frames[] = {{0xFD, 2, sub1, sub1Peer, 1}, {0xF0, 0, sub1, sub1Peer, 1}, {0xFC, 3, sub1, sub1Peer, 1},
                            {0xFD, 1, sub2, sub2Peer, 2}};
    for (const Frame &f : frames) {
        // A body of 200 bytes fits in one piece, so a single Read takes the whole frame.
        ASSERT_EQ(1, center->SendPacket(session, f.sub, Buffer(MediaPacket(f.type, 200, 1, 2))));
        const DevPacket piece = Read(f.peer);
        EXPECT_EQ(f.number ? f.number : 0x99999999u, Sequence(piece)) << "frame type " << int(f.type);
    }

    // 40000 bytes is more than the 30720 of a media piece, so this packet would arrive cut if the
    // splitting applied to its type as well.
    const DevPacket plain = MakeDevPacket(0xBB, Bytes(40000, 3));
    ASSERT_EQ(1, center->SendPacket(session, 0, Buffer(plain)));
    EXPECT_EQ(plain, Read(mainPeer)) << "other packets leave whole";
}

TEST_F(Registry, PollBeatsOnSubConnectionsAndDropsSilentOnes)
{
    // In place before Login, so the connections are opened under the fake clock and their silence
    // is measured by the steps below.
    FakeClock clock;
    Login();
    DevConnection *pendingPeer = nullptr;
    Open(&pendingPeer);
    center->Poll();
    const DevPacket keepAlive = MakeDevPacket(0xB1);
    EXPECT_EQ(keepAlive, Read(sub1Peer)) << "the keep-alive reply is each sub-connection's heartbeat";
    EXPECT_EQ(keepAlive, Read(sub2Peer));

    FakeClock::Advance(30000);
    ASSERT_TRUE(mainPeer->Send(MakeDevPacket(0xA1)));
    // Real time, not fake: the packet needs a moment to arrive while the clock still stands at 30
    // s. If it were taken in after the next step, the main connection would seem to have spoken at
    // 61 s.
    std::this_thread::sleep_for(50ms);
    FakeClock::Advance(31000);
    // The clock stands at 61 s. The pending connection has not spoken since 0 s, the main one
    // since 30 s. Poll destroys what it drops, with no DrainDead call from the test.
    center->Poll();
    EXPECT_TRUE(pendingPeer->WaitClosed()) << "silent for 61 s: dropped and destroyed";
    EXPECT_EQ(0u, center->GetPendingCount());
    EXPECT_TRUE(center->HasConnection(session, 0)) << "the main connection spoke 31 s ago";
    EXPECT_TRUE(center->HasConnection(session, 2)) << "sub-connections are not watched for silence";

    FakeClock::Advance(30000);
    // At 91 s the main connection, last heard at 30 s, is over the limit too, and its
    // sub-connections go with it.
    center->Poll();
    EXPECT_EQ(0u, center->GetUserCount()) << "now the main connection has been silent for 61 s";
    for (DevConnection *peer : {mainPeer, sub1Peer, sub2Peer})
        EXPECT_TRUE(peer->WaitClosed());
}

namespace {

// Work items that count themselves.
std::atomic<int> g_liveItems{0};
// The count returns to zero when the last reference to every item has been released, which is how
// the tests find a leaked or doubly held item. It is atomic because items may be released on a
// thread other than the test's.
class TrackedItem : public CInnerWorkStream {
public:
    TrackedItem(uint32_t id, uint32_t number) : CInnerWorkStream(id, number) { ++g_liveItems; }
    ~TrackedItem() override { --g_liveItems; }
};

// The order in which modules saw an item, as route numbers. Locked, since a module may add a line
// while the test takes them.
struct Journal {
    std::mutex lock;
    std::vector<std::string> lines;
    void Add(std::string line)
    {
        std::lock_guard<std::mutex> g(lock);
        lines.push_back(std::move(line));
    }
    std::vector<std::string> Take()
    {
        std::lock_guard<std::mutex> g(lock);
        std::vector<std::string> out;
        out.swap(lines);
        return out;
    }
};

// The routing module stays the device's property. The cast gives null for a module of another
// type, and callers use the result unchecked.
CCmdDealMdl *Router(CDevice &device)
{
    return dynamic_cast<CCmdDealMdl *>(device.GetModule(DeviceModuleId::CmdDeal));
}

// An answering module: notes its route number, answers a keep-alive with the keep-alive
// reply, and hands the item back to the routing module.
class AnsweringModule : public IDeviceModule, public IWorkItemModule {
public:
    AnsweringModule(CDevice &device, Journal &journal, uint32_t route)
        : m_device(device), m_journal(journal), m_route(route)
    {
    }
    int Deal(CInnerWorkStream *item) override
    {
        m_journal.Add(std::to_string(m_route));
        // Other requests travel on without a reply packet, so the send step notes them but sends
        // nothing.
        if (item->GetRequest().m_subtype == DevProto::kReqKeeplive) {
            auto *reply = new CRepKeeplive;
            uint32_t length = 0;
            uint8_t *block = reply->Encode(length);
            item->SetReplyMessage(reply);
            CAutoBuffer *packet = CAutoBuffer::CreateBuffer(int(length), block, false);
            packet->AddRef();
            item->SetReplyPacket(packet);
        }
        // Deal uses up one reference, so the router is given a fresh one; the release below gives
        // back the one this call received. The router runs the next step inside this call, so the
        // item must stay alive until it returns.
        item->AddRef();
        Router(m_device)->Deal(item);
        QZTools::ReleaseAndDestroy(item);
        return 0;
    }

private:
    CDevice &m_device;
    Journal &m_journal;
    uint32_t m_route;
};

// The send step: sends a reply through the registry to the connection the item names.
class SendStep : public IDeviceModule, public IWorkItemModule {
public:
    SendStep(CDevice &device, Journal &journal) : m_device(device), m_journal(journal) {}
    int Deal(CInnerWorkStream *item) override
    {
        // The send step must be the last on the route. If anything were left, the longer text
        // would fail the comparison with the expected route.
        m_journal.Add(item->IsRouteEmpty() ? "1" : "1 with more route");
        if (CAutoBuffer *packet = item->GetReplyPacket()) {
            // SendPacket gets a reference of its own, while the item keeps the one it holds.
            packet->AddRef();
            dynamic_cast<CDataCenter *>(m_device.GetModule(DeviceModuleId::DataCenter))
                ->SendPacket(item->GetConnectionId(), item->GetSubNumber(), packet);
        }
        QZTools::ReleaseAndDestroy(item);
        return 0;
    }

private:
    CDevice &m_device;
    Journal &m_journal;
};

class Routing : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Set before Init, so that the device makes its modules through this factory.
        device.SetModuleFactory([this](CDevice &d, DeviceModuleId id, std::unique_ptr<IDeviceModule> &m) {
            // Indexed by the module id's numeric value, so the entries must keep the order of the
            // ids and cover them. A 0 means the device's real module is created.
            const uint32_t routes[] = {0, kRouteLogin, kRouteSearch, kRoutePlayBack, kRouteRealPlay, kRouteConfig,
                                       0, 0, 0, kRouteAlarm, kRouteSysInfo, kRouteUserAccount};
            if (id == DeviceModuleId::SvrNet)
                m.reset(new SendStep(d, journal));
            else if (routes[int(id)] != 0)
                m.reset(new AnsweringModule(d, journal, routes[int(id)]));
            else
                return CreateDeviceModule(d, id, m);
            return true;
        });
        ASSERT_EQ(0, device.Init());
        ASSERT_TRUE(device.Start(u"127.0.0.1", 36666));
        // The counter is shared by the whole program, so each test starts it afresh.
        g_liveItems = 0;
    }

    // Declared before the device so that it outlives the modules, which hold a reference to it.
    Journal journal;
    CDevice device{100, 0, 0};
};

} // namespace

TEST_F(Routing, EachCategoryPassesItsModuleThenTheSendStep)
{
    struct Case {
        uint32_t category;
        std::vector<std::string> route;
    };
    // A routed category lists its module's number and then 1 for the send step. An empty list
    // means that no module sees the item, which still has to be released.
    const Case cases[] = {
        {DevProto::kCatLogin, {"2", "1"}},      {DevProto::kCatRealPlay, {"4", "1"}},
        {DevProto::kCatPlayBack, {"5", "1"}},   {DevProto::kCatAlarm, {"8", "1"}},
        {DevProto::kCatSearch, {"6", "1"}},     {DevProto::kCatConfig, {"7", "1"}},
        {DevProto::kCatSysInfo, {"9", "1"}},    {DevProto::kCatUserAccount, {"3", "1"}},
        {DevProto::kCatReserved4, {}},          {DevProto::kCatReserved6, {}},
        {DevProto::kCatNone, {}},
    };
    auto *dispatch = dynamic_cast<CModuleDispatchMdl *>(device.GetModule(DeviceModuleId::ModuleDispatch));
    ASSERT_NE(nullptr, dispatch);
    for (const Case &c : cases) {
        auto *item = new TrackedItem(7, 0);
        item->GetRequest().m_category = c.category;
        item->AddRef();
        // The result is -1 for routed and unrouted categories alike, so the journal is what shows
        // the route. Deal uses up the single reference, hence no items afterwards.
        EXPECT_EQ(-1, Router(device)->Deal(item));
        EXPECT_EQ(c.route, journal.Take()) << std::hex << c.category;
        EXPECT_EQ(0, g_liveItems.load()) << "no item left behind";

        // The second door routes the same way and leaves the caller its reference.
        item = new TrackedItem(7, 0);
        item->GetRequest().m_category = c.category;
        item->AddRef();
        EXPECT_EQ(0, dispatch->Dispatch(item));
        EXPECT_EQ(c.route, journal.Take()) << std::hex << c.category;
        EXPECT_EQ(1, item->GetRefCount());
        EXPECT_TRUE(item->IsRouteEmpty());
        QZTools::ReleaseAndDestroy(item);
        EXPECT_EQ(0, g_liveItems.load());
    }

    // An item whose route is spent is not routed again.
    auto *item = new TrackedItem(7, 0);
    item->GetRequest().m_category = DevProto::kCatSearch;
    item->AddRef();
    // One reference for Deal to use up and one for the test, so the same item can be dealt a
    // second time.
    item->AddRef();
    Router(device)->Deal(item);
    EXPECT_EQ((std::vector<std::string>{"6", "1"}), journal.Take());
    item->AddRef();
    // The category is still set, yet the journal stays empty: the route is not built again. The
    // reference added above is used up all the same.
    Router(device)->Deal(item);
    EXPECT_TRUE(journal.Take().empty());
    QZTools::ReleaseAndDestroy(item);
    EXPECT_EQ(0, g_liveItems.load());
}

TEST_F(Routing, RequestsOnTheWireAreAnsweredOnTheirOwnConnection)
{
    FakeDevicePlatform platform;
    auto *center = dynamic_cast<CDataCenter *>(device.GetModule(DeviceModuleId::DataCenter));
    RegistryOwner owner;
    // The device's own registry this time, because the send step looks it up there.
    owner.center = center;
    // The network module's intake: each packet a work item from the socket that delivered it.
    owner.onPacket = [&](uint8_t *packet, uint32_t length, CTcpSocket *socket) {
        // The id and sub number travel with the item and tell the send step where to reply.
        // Sub-connections share their session's id, so the number is what tells them apart.
        auto *item = new TrackedItem(socket->GetConnectionId(), socket->GetSubNumber());
        item->AddRef();
        item->SetSocket(socket);
        // A packet that cannot be parsed goes no further; its item is released here and -1 is
        // returned.
        if (item->GetRequest().Parse(packet, length, true) < 0) {
            QZTools::ReleaseAndDestroy(item);
            return -1;
        }
        item->SetParsed(true);
        // For Deal to use up; the intake keeps its own reference until the release below.
        item->AddRef();
        const int result = Router(device)->Deal(item);
        QZTools::ReleaseAndDestroy(item);
        return result;
    };
    std::vector<std::pair<CTcpSocket *, DevConnection *>> connections;
    for (int i = 0; i < 3; ++i) {
        auto *socket = new CTcpSocket(1);
        ASSERT_EQ(1, socket->Connect("127.0.0.1", platform.Port(), 3000));
        socket->SetOutgoing(1);
        socket->SetOwner(&owner);
        center->AddConnection(socket);
        // The position in this list becomes the connection's number: 0 is registered as the main
        // connection, 1 and 2 as its sub-connections.
        connections.push_back({socket, Greet(*socket, platform)});
        ASSERT_NE(nullptr, connections.back().second);
    }
    center->RegisterUser(0, connections[0].first);
    const uint32_t session = connections[0].first->GetConnectionId();
    center->RegisterSub(session, 1, connections[1].first);
    center->RegisterSub(session, 2, connections[2].first);

    const DevPacket keepAlive = MakeDevPacket(0xA1), reply = MakeDevPacket(0xB1);
    ASSERT_TRUE(connections[2].second->SendSplit(keepAlive, {1}));
    EXPECT_EQ(reply, Read(connections[2].second)) << "answered on sub-connection 2";
    ASSERT_TRUE(connections[0].second->SendSplit(keepAlive, {3}));
    EXPECT_EQ(reply, Read(connections[0].second));
    // The send step writes its line before it sends, so once a reply has been read its lines are
    // here. The second request goes out after the first reply, which fixes the order.
    EXPECT_EQ((std::vector<std::string>{"2", "1", "2", "1"}), journal.Take());

    // Unclassified and unrouted packets get no answer.
    ASSERT_TRUE(connections[1].second->Send(MakeDevPacket(0x05)));
    ASSERT_TRUE(connections[1].second->Send(keepAlive));
    // The keep-alive was sent behind the 0x05 packet, so its reply arriving first shows that the
    // other got none and that the connection survived it.
    EXPECT_EQ(reply, Read(connections[1].second));
    DevPacket none;
    EXPECT_FALSE(connections[1].second->ReadPacket(none, 100ms));
    // The intake releases its item after the reply has gone out, so the count may still be above
    // zero when the peer reads it.
    ASSERT_TRUE(WaitFor([&] { return g_liveItems.load() == 0; }));
    // The sockets point to the local owner and the device outlives this function, so they are
    // closed while the owner still exists.
    center->CloseAll();
}
