// The simulator's sockets: whole device-protocol packets cut out of a TCP byte stream and out
// of datagrams whatever the pieces they arrive in, handed on one at a time; accepted
// connections served as connections of their own; losses reported to the owner.
#include "FakeDevicePlatform.h"
#include "NetTestUtil.h"
#include "PlatformPeer.h"

#include "nettool/MulticastSocket.h"
#include "nettool/TcpSocket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

using namespace std::chrono_literals;
using namespace nettest;
using testkit::DevPacket;
using testkit::MakeDevPacket;

namespace {

// Checks how the TCP and datagram sockets cut bytes into packets, first by calling their receive
// and idle hooks directly, then over real loopback connections. On the TCP side OnRecvData only
// buffers, and OnIdle cuts at most one packet per call into a poll buffer of this size and hands
// it to the owner; the datagram socket cuts within OnRecvData itself. CollectingOwner and
// CollectingHandler record what arrives, under a lock, so that tests can wait for a count and then
// compare contents. Feed and Drain stand in for the network and poll threads in the direct tests.
constexpr int kPoll = NET_TOOL::POLL_BUFFER_SIZE;

DevPacket Packet(uint8_t command, size_t bodySize, uint8_t seed)
{
    // The body repeats the seed and head byte 8 carries it too, so packets with different seeds
    // cannot be mistaken for each other. The marker in byte 31, the last of the 32-byte head,
    // shows up a cut that is off by one.
    return MakeDevPacket(command, Bytes(bodySize, seed), {{8, seed}, {31, 0x5A}});
}

std::vector<uint8_t> Join(const std::vector<DevPacket> &packets)
{
    std::vector<uint8_t> out;
    for (const DevPacket &p : packets)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Records what sockets report, in order of arrival. The callbacks can run on socket threads while
// the test thread reads, so the getters return copies made under the lock instead of references.
class CollectingOwner : public ITcpSocketOwner {
public:
    int OnPacket(uint8_t *packet, uint32_t length, CTcpSocket *socket) override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // The bytes are copied because the packet lies in the caller's poll buffer, which the next
        // cut reuses.
        packets.push_back({socket, DevPacket(packet, packet + length)});
        return 0;
    }
    void OnDisconnect(CTcpSocket *socket) override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        lost.push_back(socket);
    }
    int OnAccept(CTcpSocket *socket) override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // A negative result refuses the connection, and a refused socket is not recorded: the
        // listener disposes of it, so the test must not keep its pointer.
        if (acceptResult < 0)
            return acceptResult;
        accepted.push_back(socket);
        return acceptResult;
    }
    // The packets one socket delivered.
    std::vector<DevPacket> From(CTcpSocket *socket)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        std::vector<DevPacket> out;
        for (auto &p : packets)
            if (p.first == socket)
                out.push_back(p.second);
        return out;
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return packets.size();
    }
    std::vector<CTcpSocket *> Lost()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return lost;
    }
    std::vector<CTcpSocket *> Accepted()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return accepted;
    }

    // What OnAccept returns: zero, the default, takes connections and a negative value turns them
    // away.
    int acceptResult = 0;

private:
    std::mutex m_lock;
    // One list for all sockets, each packet paired with the socket that delivered it; From picks
    // out a single socket's share.
    std::vector<std::pair<CTcpSocket *, DevPacket>> packets;
    std::vector<CTcpSocket *> lost;
    // Once recorded here, a socket is the test's to close and delete.
    std::vector<CTcpSocket *> accepted;
};

// Hands the socket every poll it has work for, as the poll threads do.
void Drain(CTcpSocket &socket, std::vector<uint8_t> &poll)
{
    // OnIdle returns 0 after handing over a packet and 1 when no whole packet is buffered, so the
    // loop ends with at most an incomplete packet left.
    while (socket.OnIdle(1, 0, poll.data(), kPoll) == 0) {
    }
}

// Feeds the stream in the pattern's pieces; a refused piece is offered again after a drain.
void Feed(CTcpSocket &socket, const std::vector<uint8_t> &stream, const testkit::SplitPattern &pattern)
{
    std::vector<uint8_t> poll(kPoll);
    size_t done = 0;
    for (size_t i = 0; done < stream.size(); ++i) {
        // The pattern repeats until the stream ends, and the last piece is clipped. With 7, 1, 13
        // and the 84212 bytes of MixedPackets, 4010 rounds of 21 bytes leave 2, so the final 7
        // becomes 2. The pattern must not be empty, and needs a piece above zero to make progress.
        const size_t piece = std::min(pattern[i % pattern.size()], stream.size() - done);
        uint8_t *data = const_cast<uint8_t *>(stream.data() + done);
        // A refused read must leave the socket's buffer as it was, since the same piece is offered
        // again in full. The piece has to fit once the buffer is drained, or this loop would not
        // end.
        while (socket.OnRecvData(1, 0, data, int(piece)) < 0)
            Drain(socket, poll);
        Drain(socket, poll);
        done += piece;
    }
}

// A stream from the smallest packet to the largest the cut takes.
std::vector<DevPacket> MixedPackets()
{
    // A 51167-byte body plus the 32-byte head makes 51199 bytes, the largest whole packet the TCP
    // cut accepts; one byte more is discarded. The small packet after it shows that the cut
    // resumes at the right place.
    return {Packet(0xA1, 0, 1), Packet(0xF4, 1, 2), Packet(0xB0, 100, 3), Packet(0xBB, 2000, 4),
            Packet(0xBC, 30720, 5), Packet(0xBB, 51167, 6), Packet(0xA1, 0, 7)};
}

} // namespace

TEST(Framing, WholePacketsWhateverTheSplit)
{
    const auto packets = MixedPackets();
    const auto stream = Join(packets);
    // The "whole" pattern puts all 84212 bytes in one read, which still fits the socket's buffer
    // of 57 * 2048 = 116736 bytes.
    std::vector<std::pair<std::string, testkit::SplitPattern>> patterns = {
        {"1", {1}}, {"2", {2}}, {"3", {3}}, {"7,1,13", {7, 1, 13}}, {"whole", {stream.size()}}};
    for (uint32_t seed = 1; seed <= 3; ++seed)
        patterns.push_back({"random " + std::to_string(seed), testkit::RandomSplit(stream.size(), 65536, seed)});
    for (const auto &p : patterns) {
        // Each split gets a fresh owner and socket, so no leftover bytes carry over. The owner is
        // declared first and therefore outlives the socket that points to it.
        CollectingOwner owner;
        CTcpSocket socket(1);
        socket.SetOwner(&owner);
        Feed(socket, stream, p.second);
        EXPECT_EQ(packets, owner.From(&socket)) << "split " << p.first;
    }
}

TEST(Framing, OnePacketPerPoll)
{
    CollectingOwner owner;
    CTcpSocket socket(1);
    socket.SetOwner(&owner);
    const DevPacket a = Packet(0xA1, 0, 1), b = Packet(0xB1, 40, 2);
    auto both = Join({a, b});
    // The read returns 1 for accepted, and nothing is delivered yet: handing over is left to
    // OnIdle.
    ASSERT_EQ(1, socket.OnRecvData(1, 0, both.data(), int(both.size())));
    std::vector<uint8_t> poll(kPoll);
    EXPECT_EQ(0, socket.OnIdle(1, 0, poll.data(), kPoll));
    EXPECT_EQ((std::vector<DevPacket>{a}), owner.From(&socket));
    EXPECT_EQ(0, socket.OnIdle(1, 0, poll.data(), kPoll));
    EXPECT_EQ(1, socket.OnIdle(1, 0, poll.data(), kPoll)) << "nothing left";
    EXPECT_EQ((std::vector<DevPacket>{a, b}), owner.From(&socket));

    // A packet in three reads is handed over once, after the third.
    const DevPacket c = Packet(0xB0, 500, 3);
    // The 532 bytes of c come as 10, 300 and 222. The first read is shorter than a head, the
    // second completes the head but not the body, and only the third makes a whole packet.
    ASSERT_EQ(1, socket.OnRecvData(1, 0, const_cast<uint8_t *>(c.data()), 10));
    EXPECT_EQ(1, socket.OnIdle(1, 0, poll.data(), kPoll));
    ASSERT_EQ(1, socket.OnRecvData(1, 0, const_cast<uint8_t *>(c.data() + 10), 300));
    EXPECT_EQ(1, socket.OnIdle(1, 0, poll.data(), kPoll));
    ASSERT_EQ(1, socket.OnRecvData(1, 0, const_cast<uint8_t *>(c.data() + 310), int(c.size() - 310)));
    EXPECT_EQ(0, socket.OnIdle(1, 0, poll.data(), kPoll));
    EXPECT_EQ((std::vector<DevPacket>{a, b, c}), owner.From(&socket));
}

TEST(Framing, OversizedHeaderDiscardsWhatIsBuffered)
{
    const DevPacket good = Packet(0xA1, 20, 1), largest = Packet(0xBB, 51167, 2), after = Packet(0xB1, 3, 3);
    DevPacket tooBig = MakeDevPacket(0xBB, Bytes(100, 4));
    tooBig[4] = 0x00, tooBig[5] = 0xC8, tooBig[6] = 0, tooBig[7] = 0; // body 51200
    DevPacket justTooBig = MakeDevPacket(0xBB, Bytes(100, 5));
    // 0xC7E0 is 51168, and with the head the packet would be 51200 bytes, just over the 51199 that
    // pass.
    justTooBig[4] = 0xE0, justTooBig[5] = 0xC7, justTooBig[6] = 0, justTooBig[7] = 0; // body 51168
    DevPacket huge = MakeDevPacket(0xBB, Bytes(64, 6));
    // Adding the 32-byte head to this length in 32 bits would wrap round to 31 and look small, so
    // the case guards the width of that sum.
    huge[4] = huge[5] = huge[6] = huge[7] = 0xFF;

    struct Case {
        const char *what;
        std::vector<std::vector<uint8_t>> reads;
        std::vector<DevPacket> delivered;
    };
    // The bad header and the packet after it are separate reads on purpose: discarding empties the
    // whole buffer, so a good packet in the same read behind the bad header would go with it. One
    // ahead of it has already been cut.
    const Case cases[] = {
        {"the largest packet", {largest}, {largest}},
        {"a body of 51168 bytes", {justTooBig, after}, {after}},
        {"a body of 51200 bytes", {tooBig, after}, {after}},
        {"a body length of 0xFFFFFFFF", {huge, after}, {after}},
        {"a packet before the bad header still goes", {Join({good, justTooBig}), after}, {good, after}},
    };
    for (const Case &c : cases) {
        CollectingOwner owner;
        CTcpSocket socket(1);
        socket.SetOwner(&owner);
        for (const auto &read : c.reads)
            Feed(socket, read, {read.size()});
        EXPECT_EQ(c.delivered, owner.From(&socket)) << c.what;
    }
}

TEST(Framing, UnreadBytesMoveToTheFrontOrTheReadIsRefused)
{
    // 57 packets of 2048 bytes fill the buffer exactly; one cut leaves 2048 bytes free at the
    // front, which a read must be smaller than to be moved in.
    static_assert(CTcpSocket::kAccumulationSize == 57 * 2048, "the buffer holds 57 such packets");
    struct Case {
        size_t read;
        int result;
    };
    // With 2048 bytes free, a read of 2047 is moved in and one of 2048 is refused with -1.
    for (const Case &c : {Case{2047, 1}, Case{2048, -1}}) {
        CollectingOwner owner;
        CTcpSocket socket(1);
        socket.SetOwner(&owner);
        std::vector<DevPacket> packets;
        // Seeds 0 to 57 make each packet distinct, so a lost, repeated or reordered one shows in
        // the comparison.
        for (int i = 0; i < 58; ++i)
            packets.push_back(Packet(0xBB, 2048 - 32, uint8_t(i)));
        auto fill = Join({packets.begin(), packets.begin() + 57});
        ASSERT_EQ(1, socket.OnRecvData(1, 0, fill.data(), int(fill.size())));
        std::vector<uint8_t> poll(kPoll);
        ASSERT_EQ(0, socket.OnIdle(1, 0, poll.data(), kPoll));
        DevPacket &last = packets[57];
        EXPECT_EQ(c.result, socket.OnRecvData(1, 0, last.data(), int(c.read))) << c.read;
        Drain(socket, poll);
        if (c.result == 1) {
            // Only the 58th packet's last byte is missing here. By now the other 57 have been cut,
            // so there is room for it.
            ASSERT_EQ(1, socket.OnRecvData(1, 0, last.data() + c.read, int(last.size() - c.read)));
            Drain(socket, poll);
            EXPECT_EQ(packets, owner.From(&socket));
        } else {
            // A refused read leaves no trace: the 57 packets buffered before it still come out
            // whole, and the 58th does not begin.
            EXPECT_EQ(std::vector<DevPacket>(packets.begin(), packets.begin() + 57), owner.From(&socket));
        }
    }
}

namespace {

// Records packets from a datagram socket and, when answer is set, replies to each 0xA3 packet
// through the socket it came on. Send runs with the non-recursive lock held, so a reply must come
// back in a later OnPacket call, not inside this one.
class CollectingHandler : public IMulticastPacketHandler {
public:
    int OnPacket(uint8_t *packet, uint32_t length, CMulticastSocket *socket) override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        packets.push_back(DevPacket(packet, packet + length));
        // Replies start with 0xB3, so one that comes back to this same socket is recorded but not
        // answered, which keeps the exchange from running forever.
        if (answer && packet[0] == 0xA3) {
            const DevPacket reply = MakeDevPacket(0xB3, {0x7F, 0, 0, 1}, {{8, packet[8]}});
            socket->Send(Buffer(reply));
        }
        return 0;
    }
    std::vector<DevPacket> Packets()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return packets;
    }
    bool answer = false;

private:
    std::mutex m_lock;
    std::vector<DevPacket> packets;
};

} // namespace

TEST(Framing, DatagramsAreCutIntoPackets)
{
    // The datagram limit is on the body alone: 51199 bytes pass, 51231 with the head, while the
    // TCP cut stops at a body of 51167.
    const DevPacket a = Packet(0xA3, 4, 1), b = Packet(0xA3, 0, 2), largest = Packet(0xA3, 51199, 3);
    DevPacket tooBig = MakeDevPacket(0xA3, Bytes(40, 4));
    tooBig[4] = 0x00, tooBig[5] = 0xC8, tooBig[6] = 0, tooBig[7] = 0; // body 51200
    DevPacket shortBody = a;
    // The head still announces 4 bytes but only 3 follow.
    shortBody.pop_back();

    struct Case {
        const char *what;
        std::vector<uint8_t> datagram;
        std::vector<DevPacket> delivered;
    };
    auto tail = Join({a, b});
    tail.insert(tail.end(), 10, 0xEE);
    // A datagram stands alone, so an incomplete end is dropped and not kept for the next one. An
    // oversized length ends the cutting at once, and the good packet behind it is lost as well.
    const Case cases[] = {
        {"two packets and 10 extra bytes", tail, {a, b}},
        {"a body of 51200 bytes", Join({tooBig, a}), {}},
        {"the largest packet", largest, {largest}},
        {"a packet and one that ends early", Join({a, shortBody}), {a}},
        {"less than a header", std::vector<uint8_t>(31, 1), {}},
        {"nothing", {}, {}},
    };
    for (const Case &c : cases) {
        CollectingHandler handler;
        CMulticastSocket socket(1);
        ASSERT_NE(0, OnFreeUdpPort([&](int port) { return socket.Open("127.0.0.1", port, &handler) == 1; }));
        std::vector<uint8_t> datagram = c.datagram;
        // The result is 0 even when nothing could be cut, and the packets are delivered before the
        // call returns, so no wait is needed.
        EXPECT_EQ(0, socket.OnRecvData(1, 0, datagram.data(), int(datagram.size())));
        EXPECT_EQ(c.delivered, handler.Packets()) << c.what;
    }
    CMulticastSocket socket(1);
    EXPECT_EQ(1, socket.OnIdle(1, 0, nullptr, 0)) << "never any work";
    EXPECT_THROW(socket.OnReconnect(1, 0), std::logic_error);
}

TEST(SimSocket, PlatformPacketsArriveWholeWhateverTheSplit)
{
    testkit::FakeDevicePlatform platform;
    CollectingOwner owner;
    CTcpSocket socket(1);
    ASSERT_EQ(1, socket.Connect("127.0.0.1", platform.Port(), 3000));
    socket.SetOwner(&owner);
    socket.SetOutgoing(1);
    testkit::DevConnection *peer = Greet(socket, platform);
    ASSERT_NE(nullptr, peer);
    EXPECT_EQ(inet_addr("127.0.0.1"), socket.GetRemoteIp());
    // The socket reports its peer in network byte order, hence htons here and the plain inet_addr
    // value above.
    EXPECT_EQ(htons(platform.Port()), socket.GetRemotePort());

    std::vector<DevPacket> expected;
    const std::vector<DevPacket> small = {Packet(0xA1, 0, 1), Packet(0xF1, 5, 2), Packet(0xF4, 60, 3)};
    for (size_t piece : {1, 2, 3}) {
        ASSERT_TRUE(peer->SendSplit(Join(small), {piece}));
        expected.insert(expected.end(), small.begin(), small.end());
    }
    const auto mixed = MixedPackets();
    for (uint32_t seed = 1; seed <= 2; ++seed) {
        const auto stream = Join(mixed);
        ASSERT_TRUE(peer->SendSplit(stream, testkit::RandomSplit(stream.size(), 9000, seed), 100us));
        expected.insert(expected.end(), mixed.begin(), mixed.end());
    }
    // Delivery happens on other threads, so the test waits for the count before it compares
    // contents: three rounds of 3 small packets and two of 7 mixed ones make 23.
    ASSERT_TRUE(WaitFor([&] { return owner.Count() == expected.size(); })) << owner.Count();
    EXPECT_EQ(expected, owner.From(&socket));

    // And the other way: what the device sends arrives whole.
    for (const DevPacket &p : mixed)
        EXPECT_EQ(1, socket.Send(Buffer(p)));
    for (const DevPacket &p : mixed) {
        DevPacket got;
        ASSERT_TRUE(peer->ReadPacket(got));
        EXPECT_EQ(p, got);
    }
}

TEST(SimSocket, LossIsReportedOnlyWhileAlive)
{
    testkit::FakeDevicePlatform platform;
    CollectingOwner owner;
    CTcpSocket kept(1), dropped(1);
    for (CTcpSocket *s : {&kept, &dropped}) {
        ASSERT_EQ(1, s->Connect("127.0.0.1", platform.Port(), 3000));
        s->SetOwner(&owner);
    }
    EXPECT_NE(kept.GetConnectionId(), dropped.GetConnectionId());
    EXPECT_NE(0u, kept.GetConnectionId());
    testkit::DevConnection *keptPeer = Greet(kept, platform), *droppedPeer = Greet(dropped, platform);
    ASSERT_NE(nullptr, keptPeer);
    ASSERT_NE(nullptr, droppedPeer);
    // Has to happen before the peers close, or the loss of this socket would be reported like the
    // other.
    dropped.SetAlive(false);
    keptPeer->Close(true);
    droppedPeer->Close(false);
    ASSERT_TRUE(WaitFor([&] { return !kept.IsOnline() && !dropped.IsOnline(); }));
    // A missing report cannot be waited for, so an unwanted one gets a little time to show up
    // after both sockets are offline.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ((std::vector<CTcpSocket *>{&kept}), owner.Lost());
}

TEST(SimSocket, AcceptedConnectionsAreServedAsTheirOwn)
{
    CollectingOwner owner;
    const ReservedPort reserved;
    CTcpSocket listener(1);
    const int port = reserved.Port();
    ASSERT_EQ(1, listener.Listen("127.0.0.1", port, &owner));
    auto first = testkit::ConnectToDevice(uint16_t(port));
    // The second client connects only after the first is accepted, which ties index 0 to first and
    // index 1 to second.
    ASSERT_TRUE(WaitFor([&] { return owner.Accepted().size() == 1; }));
    auto second = testkit::ConnectToDevice(uint16_t(port));
    ASSERT_TRUE(WaitFor([&] { return owner.Accepted().size() == 2; }));
    CTcpSocket *a = owner.Accepted()[0], *b = owner.Accepted()[1];
    char address[32];
    EXPECT_GT(a->GetPeerAddress(address), 0);
    EXPECT_STREQ("127.0.0.1", address);
    EXPECT_NE(a->GetConnectionId(), b->GetConnectionId());
    // An accepted socket takes over the listener's owner, so one owner hears all connections and
    // tells them apart by pointer.
    EXPECT_EQ(&owner, a->GetOwner());
    EXPECT_FALSE(a->IsOutgoing());

    const std::vector<DevPacket> fromFirst = {Packet(0xA0, 24, 1), Packet(0xA1, 0, 2)};
    const std::vector<DevPacket> fromSecond = {Packet(0xF1, 4, 3), Packet(0xF4, 90, 4), Packet(0xA1, 0, 5)};
    ASSERT_TRUE(first->SendSplit(Join(fromFirst), {1}));
    ASSERT_TRUE(second->SendSplit(Join(fromSecond), {2, 3}));
    ASSERT_TRUE(WaitFor([&] { return owner.Count() == 5; }));
    EXPECT_EQ(fromFirst, owner.From(a));
    EXPECT_EQ(fromSecond, owner.From(b));
    EXPECT_TRUE(owner.From(&listener).empty()) << "nothing arrives as the listener's";

    const DevPacket reply = Packet(0xB0, 12, 9);
    EXPECT_EQ(1, b->Send(Buffer(reply)));
    DevPacket got;
    ASSERT_TRUE(second->ReadPacket(got));
    EXPECT_EQ(reply, got);

    first->Close(false);
    ASSERT_TRUE(WaitFor([&] { return owner.Lost().size() == 1; }));
    EXPECT_EQ(a, owner.Lost()[0]);
    // The socket object outlives its connection: Send fails with -1 until the test closes and
    // deletes it.
    EXPECT_EQ(-1, a->Send(Buffer(reply))) << "its connection is gone";
    a->Close();
    delete a;

    // A connection the owner refuses is closed at once.
    owner.acceptResult = -1;
    auto refused = testkit::ConnectToDevice(uint16_t(port));
    EXPECT_TRUE(refused->WaitClosed());
    // Still two, since OnAccept returns before it records a refused socket.
    EXPECT_EQ(2u, owner.Accepted().size());

    // Stopping ends the connection behind b but leaves the object, which the test still has to
    // close and delete.
    listener.StopListen();
    EXPECT_TRUE(second->WaitClosed()) << "stopping drops the accepted connections";
    EXPECT_EQ(-1, b->Send(Buffer(reply)));
    b->Close();
    delete b;
}

TEST(SimSocket, AcceptedConnectionsThatSpeakOrLeaveAtOnceAreHeard)
{
    CollectingOwner owner;
    const ReservedPort reserved;
    CTcpSocket listener(1);
    const int port = reserved.Port();
    ASSERT_EQ(1, listener.Listen("127.0.0.1", port, &owner));
    auto connect = [&] {
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = inet_addr("127.0.0.1");
        to.sin_port = htons(uint16_t(port));
        // The scope operator is needed because the lambda itself is named connect.
        EXPECT_EQ(0, ::connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to));
        return s;
    };
    // Each peer writes, or leaves, before the listener could have taken its connection; in
    // bursts that fit the listener's backlog of 5.
    constexpr size_t kBurst = 4, kBursts = 5;
    // The speakers stay open until the end, so Lost counts only the peers that leave in the second
    // loop.
    std::vector<int> speakers;
    for (size_t b = 1; b <= kBursts; ++b) {
        for (size_t i = 0; i < kBurst; ++i) {
            speakers.push_back(connect());
            const DevPacket p = Packet(0xA1, 4, uint8_t(i));
            ASSERT_EQ(ssize_t(p.size()), send(speakers.back(), p.data(), p.size(), MSG_NOSIGNAL));
        }
        // Waiting for the whole burst empties the backlog before the next 4 connect.
        ASSERT_TRUE(WaitFor([&] { return owner.Count() == b * kBurst; })) << owner.Count();
    }
    for (size_t b = 1; b <= kBursts; ++b) {
        for (size_t i = 0; i < kBurst; ++i)
            close(connect());
        ASSERT_TRUE(WaitFor([&] { return owner.Lost().size() == b * kBurst; })) << owner.Lost().size();
    }
    listener.StopListen();
    // Both loops left accepted sockets behind, 20 from speakers and 20 from peers that left, and
    // each is closed before it is deleted.
    for (CTcpSocket *a : owner.Accepted()) {
        a->Close();
        delete a;
    }
    for (int s : speakers)
        close(s);
}

TEST(SimSocket, DiscoverySocketAnswersToItsGroup)
{
    // The device's own form: a unicast group, so answers come back to the socket itself.
    CollectingHandler handler;
    // Set before Open, since packets can reach the handler as soon as the socket is open.
    handler.answer = true;
    CMulticastSocket socket(1);
    const int port = OnFreeUdpPort([&](int p) { return socket.Open("127.0.0.1", p, &handler) == 1; });
    ASSERT_NE(0, port);
    const DevPacket q1 = Packet(0xA3, 0, 1), q2 = Packet(0xA3, 8, 2);
    const auto datagram = Join({q1, q2});
    // The local variable named socket hides the system call, so the global one is named
    // explicitly.
    const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = inet_addr("127.0.0.1");
    to.sin_port = htons(uint16_t(port));
    ASSERT_EQ(ssize_t(datagram.size()),
              sendto(sender, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to));
    // Two queries and the two replies that come back to the same port. Both queries share one
    // datagram and are cut before any reply is read, so they come first; byte 8 then ties each
    // reply to its query.
    ASSERT_TRUE(WaitFor([&] { return handler.Packets().size() == 4; }));
    const auto got = handler.Packets();
    EXPECT_EQ(q1, got[0]);
    EXPECT_EQ(q2, got[1]);
    EXPECT_EQ(0xB3, got[2][0]);
    EXPECT_EQ(1, got[2][8]);
    EXPECT_EQ(0xB3, got[3][0]);
    EXPECT_EQ(2, got[3][8]);
    close(sender);
}
