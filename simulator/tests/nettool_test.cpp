// The socket toolkit on loopback: its start-up and settings, the TCP client (connect with a
// time-out, ordered and bounded sends, heartbeats, silence, reconnection), the TCP server and
// the datagram clients, each against plain sockets of the system.
#include "NetTestUtil.h"

#include "nettool/TPTCPClient.h"
#include "nettool/TPTCPServer.h"
#include "nettool/TPUDPClient.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using namespace nettest;
using NET_TOOL::TPObject;
using NET_TOOL::TPTCPClient;
using NET_TOOL::TPTCPServer;

namespace {

// Joins byte runs in the order given. TCP keeps no borders between sends, so the tests compare
// several sends on one connection as a single stream built here.
std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Asks the kernel which port the socket really holds, in host byte order, so a test can check it
// against the port the toolkit has noted. Should the call fail, the zeroed address gives 0.
int BoundPort(int socket)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(socket, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

// Expects the kernel to take everything in one call, which suits the few bytes the tests send.
// MSG_NOSIGNAL turns a send to a closed peer into an error result instead of a SIGPIPE that would
// end the whole test program. A failed ASSERT leaves this helper alone; the calling test runs on.
void SendAll(int socket, const std::vector<uint8_t> &bytes)
{
    ASSERT_EQ(ssize_t(bytes.size()), send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL));
}

// Makes a blocking connection to loopback with plain system calls and hands the descriptor to the
// caller, who must close it. The result is -1 when the connection is refused, which the server
// tests use to show that a stopped server no longer listens.
int ConnectRaw(int port)
{
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// Lingering switched on with a time of 0 makes close() drop the connection with a reset instead of
// the usual orderly end, so the other side sees an error rather than an end of stream.
void Reset(int socket)
{
    const linger off{1, 0};
    setsockopt(socket, SOL_SOCKET, SO_LINGER, &off, sizeof off);
    close(socket);
}

// A client connected to a raw peer.
struct Connected {
    explicit Connected(int peerReceiveBuffer = 0, int clientSendBuffer = 65536) : listener(peerReceiveBuffer)
    {
        // The buffer size has to be in place before Connect, since that call leaves the client
        // with its finished socket. A small value makes large sends go out in parts.
        client.m_sendBufSize = clientSendBuffer;
        EXPECT_EQ(1, client.Connect("127.0.0.1", listener.Port(), 2000));
        peer = listener.Accept();
        EXPECT_GE(peer, 0);
        // Events name a client connection by its socket number. It is saved now because tests
        // still compare against it after the connection has ended and the client's own member has
        // changed.
        key = uint32_t(client.m_socket.load());
    }
    // The client closes before the peer does, so tearing down does not look like a loss of the
    // peer. A test that closes the peer itself must set it to -1, or the same descriptor number
    // would be closed twice, perhaps after something else has been given it.
    ~Connected()
    {
        client.Close();
        if (peer >= 0)
            close(peer);
    }
    // Order matters here: the client takes the address of events, and members are destroyed in
    // reverse, so events outlives the client that reports to it.
    RecordingListener events;
    RawListener listener;
    TPTCPClient client{1, &events};
    int peer = -1;
    uint32_t key = 0;
};

} // namespace

TEST(Toolkit, StartsOnceWithItsWorkersAndPollThreads)
{
    const int n = int(std::thread::hardware_concurrency());
    // The counts are checked before this test calls Startup, so the toolkit must be running by
    // now. With 8 hardware threads they are 9 workers and 11 poll threads.
    EXPECT_EQ(n + 1, TPObject::GetWorkerCount());
    EXPECT_EQ(n + 3, TPObject::GetPollThreadCount());
    EXPECT_EQ(1, TPObject::Startup());
    EXPECT_EQ(n + 1, TPObject::GetWorkerCount()) << "a second start-up makes no further threads";
    EXPECT_EQ(n + 3, TPObject::GetPollThreadCount());
}

TEST(Toolkit, ConnectionIdsAndAutomaticPorts)
{
    // The two ids are consecutive as long as nothing else in the process opens a connection
    // between the calls.
    const uint32_t id = TPObject::NextConnectionId();
    EXPECT_NE(0u, id);
    EXPECT_EQ(id + 1, TPObject::NextConnectionId());

    int previous = TPObject::NextLocalPort();
    // The range 10000 to 19999 holds 10000 ports, so wherever the counter stands, 10001 steps must
    // pass its end once. From 10000, for example, 9999 steps lead to 19999 and the next one wraps.
    for (int i = 0; i < 10001; ++i) {
        const int port = TPObject::NextLocalPort();
        // This comes before the check for the next number, because the step from 19999 to 10000 is
        // the one place where adding 1 does not hold.
        if (previous == 19999) {
            EXPECT_EQ(10000, port) << "after 19999 the ports start again at 10000";
            EXPECT_EQ(10001, TPObject::NextLocalPort());
            return;
        }
        ASSERT_EQ(previous + 1, port);
        previous = port;
    }
    FAIL() << "the ports never wrapped";
}

// Each row makes one call and gives its result and, for a refusal, the code and text to be
// reported. The rows sit on both sides of each limit: a buffer of 65535 is taken and 65536
// refused, a queue limit of 65534 is taken while 0 and 65535 are refused.
TEST(Toolkit, SettingsAreCheckedAndReported)
{
    struct Case {
        const char *what;
        std::function<int(TPObject &)> call;
        int result;
        uint32_t code;
        const char *text;
    };
    const Case cases[] = {
        {"send buffer at the limit", [](TPObject &o) { return o.SetBufferSize(1, 65535); }, 1, 0, nullptr},
        {"receive buffer of the construction size",
         [](TPObject &o) { return o.SetBufferSize(2, 65536); }, -2, NET_TOOL::ERR_SOCKET_SIZE, "Invalid socket syze"},
        {"unknown buffer kind", [](TPObject &o) { return o.SetBufferSize(3, 100); }, -1, NET_TOOL::ERR_TP_TYPE,
         "Invalid tp type:3"},
        {"unknown buffer kind read", [](TPObject &o) { return o.GetBufferSize(0); }, -1, NET_TOOL::ERR_TP_TYPE,
         "Invalid tp type:0"},
        {"negative select time", [](TPObject &o) { return o.SetSelectTimeout(0, -1); }, -1,
         NET_TOOL::ERR_INVALID_PARAM, "Invalid param"},
        {"queue limit 0", [](TPObject &o) { return o.SetSendQueueSize(0); }, -1, NET_TOOL::ERR_INVALID_PARAM,
         "Invalid param"},
        {"queue limit 65535", [](TPObject &o) { return o.SetSendQueueSize(65535); }, -1, NET_TOOL::ERR_INVALID_PARAM,
         "Invalid param"},
        {"queue limit 65534", [](TPObject &o) { return o.SetSendQueueSize(65534); }, 1, 0, nullptr},
    };
    for (const Case &c : cases) {
        // A new object and a new log for each row keep an accepted setting, or a report from an
        // earlier row, from deciding a later one.
        TPObject object(1, nullptr);
        ReportLog log;
        EXPECT_EQ(c.result, c.call(object)) << c.what;
        // Rows with a null text are the accepted settings; for them the result alone is checked.
        if (c.text) {
            EXPECT_TRUE(log.Has(c.code, c.text)) << c.what << ":\n" << log.Text();
        }
    }
    TPObject object(1, nullptr);
    // The size an object starts with is one more than SetBufferSize accepts, so this default
    // cannot be set again through that call.
    EXPECT_EQ(65536, object.GetBufferSize(1));
    // Sixteen bytes hold the longest dotted address, 15 characters, and its closing zero.
    char address[16] = {};
    int port = 0;
    EXPECT_EQ(-1, object.GetLocalAddress(nullptr, port));
    // The address and port members are kept in network byte order. GetLocalAddress turns them into
    // text and a host-order number, so htons(4321) comes back as 4321.
    object.m_localIp = inet_addr("127.0.0.2");
    object.m_localPort = htons(4321);
    EXPECT_EQ(1, object.GetLocalAddress(address, port));
    EXPECT_STREQ("127.0.0.2", address);
    EXPECT_EQ(4321, port);
    EXPECT_EQ(nullptr, object.GetBoundIp()) << "no socket yet";
}

TEST(Toolkit, FailedBindLeavesNoSocketAndMayBeRetried)
{
    // This listener holds its port for the whole test, so binding the object to the same address
    // and port must fail. Error 98 is "address already in use" on Linux.
    RawListener taken;
    TPObject object(1, nullptr);
    std::snprintf(object.m_hostName, sizeof object.m_hostName, "127.0.0.1");
    object.m_localIp = inet_addr("127.0.0.1");
    object.m_localPort = htons(uint16_t(taken.Port()));
    ReportLog log;
    EXPECT_EQ(-1, object.CreateSocket(NET_TOOL::NET_TCP));
    EXPECT_EQ(-1, object.m_socket.load());
    EXPECT_TRUE(log.Has(NET_TOOL::ERR_BIND, "Err bind socket, err:98")) << log.Text();

    // The clash is removed on the same object. Its first failure left -1 in m_socket, and that is
    // what allows a second CreateSocket.
    object.m_localPort = 0;
    ASSERT_EQ(1, object.CreateSocket(NET_TOOL::NET_TCP));
    EXPECT_EQ(-1, object.CreateSocket(NET_TOOL::NET_TCP)) << "one socket per object";
    // Exchanging the number for -1 takes the socket away from the object before it is removed. The
    // next CreateSocket is then judged by its type, not turned down because a socket is still
    // there.
    TPObject::RemoveSocket(object.m_socket.exchange(-1), nullptr);

    EXPECT_EQ(-1, object.CreateSocket(7));
    EXPECT_TRUE(log.Has(NET_TOOL::ERR_NET_TYPE, "Invalid net type:7"));
}

TEST(Toolkit, DatagramSocketsBindToTheNextAutomaticPort)
{
    TPObject first(1, nullptr), second(1, nullptr);
    ASSERT_EQ(1, first.CreateSocket(NET_TOOL::NET_UDP));
    ASSERT_EQ(1, second.CreateSocket(NET_TOOL::NET_UDP));
    // Neither object was given a local port, so CreateSocket chose one and stored it in network
    // order. Both sockets stay open during the comparisons, so the two ports must differ.
    const int a = ntohs(first.m_localPort), b = ntohs(second.m_localPort);
    EXPECT_GE(a, 10000);
    EXPECT_LE(a, 19999);
    EXPECT_EQ(a, BoundPort(first.m_socket.load()));
    EXPECT_EQ(b, BoundPort(second.m_socket.load()));
    EXPECT_NE(a, b);
    EXPECT_STREQ("0.0.0.0", first.GetBoundIp());
    TPObject::RemoveSocket(first.m_socket.exchange(-1), nullptr);
    TPObject::RemoveSocket(second.m_socket.exchange(-1), nullptr);
}

TEST(TcpClient, ConnectFailsWithinItsTimeOut)
{
    struct Case {
        const char *address;
        int port;
        int timeoutMs;
    };
    // Nobody listens on a port just freed. A listener whose queue is full drops further
    // connection requests, so a connect to it waits out its time.
    const int full = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(0, bind(full, reinterpret_cast<sockaddr *>(&a), sizeof a));
    // On Linux a backlog of 0 still leaves room for one finished connection that nobody has
    // accepted. The two connects below fill that place, the second being there to make sure.
    ASSERT_EQ(0, listen(full, 0));
    ASSERT_EQ(0, getsockname(full, reinterpret_cast<sockaddr *>(&a), &len));
    std::vector<int> waiting;
    for (int i = 0; i < 2; ++i) {
        // Non-blocking, because a connect that finds the queue full would otherwise hold up the
        // test itself.
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
        waiting.push_back(s);
    }
    // Gives the handshakes on loopback time to finish, so that the queue is full before the timed
    // connect begins.
    std::this_thread::sleep_for(50ms);
    const ReservedPort nobody;
    // The first address refuses at once, well inside its 1000 ms. The second gives no answer, so
    // the client must stop by itself after 300 ms.
    const Case cases[] = {{"127.0.0.1", nobody.Port(), 1000}, {"127.0.0.1", ntohs(a.sin_port), 300}};
    for (const Case &c : cases) {
        RecordingListener events;
        TPTCPClient client(1, &events);
        ReportLog log;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(-1, client.Connect(c.address, c.port, c.timeoutMs)) << c.port;
        // One second of slack for a busy machine: the limits are 2000 ms for the first case and
        // 1300 ms for the second. A connect left to the system's own time-out would take far
        // longer.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(c.timeoutMs + 1000));
        EXPECT_EQ(-1, client.m_socket.load());
        EXPECT_FALSE(client.IsOnline());
        EXPECT_TRUE(log.Has(NET_TOOL::ERR_NOT_ONLINE, std::string("Connect host failed, ip:") + c.address))
            << log.Text();
        EXPECT_EQ(-2, client.Send(1, Buffer({1, 2, 3}))) << "not online";
        EXPECT_TRUE(log.Has(NET_TOOL::ERR_NOT_ONLINE, std::string("Device is not online, ip:") + c.address));
    }
    for (int s : waiting)
        close(s);
    close(full);
}

TEST(TcpClient, ConnectsFromTheGivenLocalAddress)
{
    RawListener listener;
    RecordingListener events;
    TPTCPClient client(1, &events);
    const ReservedPort reserved;
    const int local = reserved.Port();
    ASSERT_EQ(1, client.ConnectWithLocal("127.0.0.1", local, "127.0.0.1", listener.Port()));
    const int peer = listener.Accept();
    ASSERT_GE(peer, 0);
    // The source port is read at the accepting end, which shows what went over the connection and
    // not merely what the client has noted.
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ASSERT_EQ(0, getpeername(peer, reinterpret_cast<sockaddr *>(&from), &len));
    EXPECT_EQ(local, ntohs(from.sin_port));
    EXPECT_STREQ("127.0.0.1", client.GetBoundIp());
    EXPECT_EQ(0, client.SetNoDelay(1));
    client.Close();
    EXPECT_TRUE(PeerClosed(peer));
    close(peer);
}

TEST(TcpClient, SendsInOrderAndReportsEachCompletionOnce)
{
    // A send buffer of about 4 KB cannot take the 1 MiB send in one go, so its remainder has to go
    // out later, while the 5000 bytes behind it must wait their turn.
    Connected c(0, 4096);
    const auto a = Bytes(100, 1), big = Bytes(1 << 20, 2), b = Bytes(5000, 3);
    EXPECT_EQ(1, c.client.Send(11, Buffer(a)));
    EXPECT_EQ(1, c.client.Send(12, Buffer(big)));
    EXPECT_EQ(1, c.client.Send(13, Buffer(b)));
    const auto all = Cat({a, big, b});
    EXPECT_EQ(all, ReadBytes(c.peer, all.size())) << "the large send went out in parts, whole and in order";
    ASSERT_TRUE(WaitFor([&] { return c.events.Count("sent") == 3; }));
    // Leaves time for a surplus report to arrive, so that the exact lists below would show a
    // completion reported twice.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ((std::vector<int64_t>{11, 12, 13}), c.events.Values("sent"));
    EXPECT_EQ((std::vector<uint32_t>(3, c.key)), c.events.Keys("sent"));
    EXPECT_EQ(0u, c.client.GetQueuedCount());
}

TEST(TcpClient, FullQueueRefusesButAHeartbeatGoesFirst)
{
    // The peer takes little until it reads, so the first send stays in flight.
    Connected c(4096, 4096);
    // The limit is compared with the sends that wait, not with the one in flight. Send 1 is in
    // flight and 2, 3 and 4 wait; number 4 still passes because it finds 2 waiting, which is not
    // above the limit, while number 5 finds 3 and gets -3.
    ASSERT_EQ(1, c.client.SetSendQueueSize(2));
    const auto big = Bytes(2 << 20, 9);
    const std::vector<uint8_t> one{1}, two{2, 2}, three{3, 3, 3}, beat{0xB1, 0, 0};
    ReportLog log;
    EXPECT_EQ(1, c.client.Send(1, Buffer(big)));
    EXPECT_EQ(1, c.client.Send(2, Buffer(one)));
    EXPECT_EQ(1, c.client.Send(3, Buffer(two)));
    EXPECT_EQ(1, c.client.Send(4, Buffer(three)));
    EXPECT_EQ(-3, c.client.Send(5, Buffer({5})));
    EXPECT_TRUE(log.Has(NET_TOOL::ERR_SEND_DATA, "Failed to send data, m_nSendQueueSize:2"));
    EXPECT_EQ(1, c.client.Send(NET_TOOL::PRIORITY_SEND_ID, Buffer(beat))) << "a heartbeat is never refused";
    // Three ordinary sends and the heartbeat are waiting; the large one in flight is not counted.
    EXPECT_EQ(4u, c.client.GetQueuedCount());

    // The heartbeat passes the waiting sends but does not cut into the one in flight, whose bytes
    // must stay together in the stream.
    const auto all = Cat({big, beat, one, two, three});
    EXPECT_EQ(all, ReadBytes(c.peer, all.size()));
    ASSERT_TRUE(WaitFor([&] { return c.events.Count("sent") == 4; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ((std::vector<int64_t>{1, 2, 3, 4}), c.events.Values("sent")) << "the heartbeat is not reported";
}

TEST(TcpClient, RefusedDataIsOfferedAgainWithGrowingPauses)
{
    struct Case {
        int refusals;
        int offers;
        size_t sleeps;
        bool delivered;
    };
    // Five refusals mean six offers with pauses of 1 to 5 ms between them, the sixth being taken.
    // With 1000 refusals the client gives up at the 300th offer, after 299 pauses, and the data is
    // dropped.
    const Case cases[] = {{5, 6, 5, true}, {1000, 300, 299, false}};
    for (const Case &k : cases) {
        // The fake clock records the pauses asked for. Waited out in real time, 1 to 299 ms would
        // add up to almost 45 seconds. It is declared before the connection and so outlives it.
        FakeClock clock;
        Connected c;
        c.events.refusals = k.refusals;
        ReportLog log;
        SendAll(c.peer, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
        ASSERT_TRUE(WaitFor([&] { return c.events.offers.load() == k.offers; })) << c.events.offers.load();
        // A further offer would show up in this time, so the count below is final and not just
        // passing through the expected value.
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(k.offers, c.events.offers.load());
        const auto sleeps = FakeClock::Sleeps();
        ASSERT_EQ(k.sleeps, sleeps.size());
        for (size_t i = 0; i < sleeps.size(); ++i)
            EXPECT_EQ(i + 1, sleeps[i]) << "the n-th refusal sleeps n ms";
        EXPECT_EQ(k.delivered ? 1u : 0u, c.events.Count("recv"));
        EXPECT_TRUE(log.Has(NET_TOOL::ERR_INSUFFICIENT_MEMORY,
                            "Insufficient memory left to process message. Sleep a moment, time:5, message len:10"));
        if (!k.delivered) {
            EXPECT_TRUE(log.Has(NET_TOOL::ERR_INSUFFICIENT_MEMORY,
                                "Message to long that sdk can not process over in 300 times, len:10"));
            // With the listener accepting again, the one byte sent next is all that arrives. The
            // ten bytes given up do not come back, and the connection has survived their loss.
            c.events.refusals = 0;
            SendAll(c.peer, {42});
            ASSERT_TRUE(WaitFor([&] { return c.events.Count("recv") == 1; })) << "the connection still receives";
            EXPECT_EQ((std::vector<uint8_t>{42}), c.events.Received(c.key));
        }
    }
}

TEST(TcpClient, PeerLossReportsOneDisconnect)
{
    // An orderly close reaches the client as an end of stream and a reset as a socket error. Both
    // must lead to the same single report.
    for (bool reset : {false, true}) {
        Connected c;
        ReportLog log;
        if (reset)
            Reset(c.peer);
        else
            close(c.peer);
        c.peer = -1;
        ASSERT_TRUE(WaitFor([&] { return c.events.Count("disconnect") == 1; })) << "reset " << reset;
        EXPECT_FALSE(c.client.IsOnline());
        std::this_thread::sleep_for(30ms);
        EXPECT_EQ(1u, c.events.Count("disconnect"));
        EXPECT_EQ((std::vector<uint32_t>{c.key}), c.events.Keys("disconnect"));
        EXPECT_TRUE(log.Has(NET_TOOL::ERR_NOT_ONLINE, "Disconnect, ip:127.0.0.1")) << log.Text();
        EXPECT_EQ(-2, c.client.Send(1, Buffer({1})));
        EXPECT_EQ(1, c.client.Heartbeat()) << "no reconnection asked for";
        EXPECT_FALSE(c.client.IsOnline());
        // No connection request comes in within 50 ms, so the heartbeat above did not reconnect
        // behind the scenes.
        EXPECT_EQ(-1, c.listener.Accept(50ms));
    }
}

TEST(TcpClient, HeartbeatSendsOnItsIntervalAndDetectsSilence)
{
    FakeClock clock;
    Connected watched, unwatched;
    const std::vector<uint8_t> beat{0xB1, 0, 0, 0};
    // The last two values are seconds: a beat every 10 and a connection given up after 60 without
    // data from the peer. Both clients share the fake clock and differ in the silence check alone.
    for (Connected *c : {&watched, &unwatched})
        ASSERT_EQ(1, c->client.SetHeartbeat(beat.data(), int(beat.size()), 10, 60));
    unwatched.client.SetHeartbeatCheck(0);
    ReportLog log;

    struct Step {
        uint32_t advanceMs;
        bool beats;
    };
    // The steps reach 0, 5000, 10000, 10001 and 20001 ms. A beat goes out on the first call and
    // then when more than 10 s have passed since the last one: exactly 10000 ms is not enough,
    // either at the third step or at the fifth.
    const Step steps[] = {{0, true}, {5000, false}, {5000, false}, {1, true}, {10000, false}};
    for (const Step &s : steps) {
        FakeClock::Advance(s.advanceMs);
        for (Connected *c : {&watched, &unwatched}) {
            EXPECT_EQ(1, c->client.Heartbeat());
            EXPECT_EQ(s.beats ? beat : std::vector<uint8_t>{}, ReadBytes(c->peer, beat.size(), 60ms))
                << "after " << s.advanceMs;
        }
    }
    // 60001 ms without a byte from the peer.
    FakeClock::Advance(40000);
    for (Connected *c : {&watched, &unwatched})
        EXPECT_EQ(1, c->client.Heartbeat());
    EXPECT_FALSE(watched.client.IsOnline());
    // Checked without waiting: Heartbeat finds the silence and reports the loss before it returns,
    // and its result is 1 all the same.
    EXPECT_EQ(1u, watched.events.Count("disconnect"));
    EXPECT_TRUE(log.Has(NET_TOOL::ERR_HEARTBEAT, "Heartbeat failed, second:60"));
    EXPECT_TRUE(unwatched.client.IsOnline()) << "no silence check";
    EXPECT_EQ(0u, unwatched.events.Count("disconnect"));

    // A null pointer together with a length is refused and logged with both values; "(nil)" is how
    // glibc prints a null pointer.
    EXPECT_EQ(-1, watched.client.SetHeartbeat(nullptr, 4, 10, 60));
    EXPECT_TRUE(log.Has(NET_TOOL::ERR_INVALID_PARAM, "P1:(nil), P2:4"));
}

TEST(TcpClient, ReconnectsWhenAskedToAndReportsTheNextLossAgain)
{
    Connected c;
    c.client.SetAutoReconnect(1);
    close(c.peer);
    c.peer = -1;
    ASSERT_TRUE(WaitFor([&] { return c.events.Count("disconnect") == 1; }));
    int next = -1;
    // Reconnection is driven by Heartbeat, so it is called in every round until the client is
    // online. The accept has a short wait and is skipped once a peer has been caught, so that
    // later rounds do not overwrite it with -1.
    ASSERT_TRUE(WaitFor([&] {
        c.client.Heartbeat();
        if (next < 0)
            next = c.listener.Accept(5ms);
        return c.client.IsOnline();
    }));
    ASSERT_GE(next, 0);
    EXPECT_EQ(1u, c.events.Count("reconnect"));
    const auto hello = Bytes(64, 4);
    EXPECT_EQ(1, c.client.Send(1, Buffer(hello)));
    EXPECT_EQ(hello, ReadBytes(next, hello.size()));
    // Data must flow both ways on the new connection: the client's send was read just above, and
    // these two bytes test its receiving side.
    SendAll(next, {7, 7});
    ASSERT_TRUE(WaitFor([&] { return c.events.Count("recv") == 1; }));
    close(next);
    ASSERT_TRUE(WaitFor([&] { return c.events.Count("disconnect") == 2; })) << "the reconnection re-armed it";
    // The second loss has just been reported and reconnection is still on, so without this Close
    // the next Heartbeat could connect once more.
    c.client.Close();
    EXPECT_EQ(1, c.client.Heartbeat());
    EXPECT_FALSE(c.client.IsOnline()) << "closing switches reconnection off";
}

namespace {

struct Served {
    Served()
    {
        port = reserved.Port();
        EXPECT_EQ(1, server.Listen("127.0.0.1", port));
    }
    ~Served()
    {
        // The server stops before the clients are closed, so tearing down causes no reports of
        // lost peers.
        server.Stop();
        for (int s : clients)
            close(s);
    }
    // A new client and the id the server gave it.
    uint32_t Join()
    {
        // The accept count from before the connect tells this client's event from earlier ones.
        // Clients must join one at a time, since the id is read from the newest accept event.
        const size_t before = events.Count("accept");
        clients.push_back(ConnectRaw(port));
        EXPECT_TRUE(WaitFor([&] { return events.Count("accept") == before + 1; }));
        // The accept callback may run before the connection is counted, so this waits for both. A
        // refused connection is announced but not counted: with refused at 1, the first Join
        // expects 0 + 1 - 1 = 0 connections.
        EXPECT_TRUE(WaitFor([&] { return server.GetConnectionCount() == before + 1 - refused; }));
        return events.Keys("accept").back();
    }
    ReservedPort reserved;
    // Declared before the server, which keeps its address, and therefore destroyed after it.
    RecordingListener events;
    TPTCPServer server{1, &events};
    int port = 0;
    size_t refused = 0;
    std::vector<int> clients;
};

} // namespace

TEST(TcpServer, AcceptsReceivesAndSendsInOrder)
{
    Served s;
    EXPECT_EQ(s.port, s.server.GetListenPort());
    const uint32_t first = s.Join(), second = s.Join();
    EXPECT_NE(first, second);
    // The clients send in the reverse of the order they joined, so data filed by arrival instead
    // of by connection would land under the wrong id.
    SendAll(s.clients[1], {9, 8, 7});
    SendAll(s.clients[0], {1, 2});
    ASSERT_TRUE(WaitFor([&] { return s.events.Count("recv") == 2; }));
    EXPECT_EQ((std::vector<uint8_t>{1, 2}), s.events.Received(first));
    EXPECT_EQ((std::vector<uint8_t>{9, 8, 7}), s.events.Received(second));

    const auto a = Bytes(10, 1), big = Bytes(1 << 20, 2), b = Bytes(300, 3);
    EXPECT_EQ(1, s.server.Send(first, 1, Buffer(a)));
    EXPECT_EQ(1, s.server.Send(first, 2, Buffer(big)));
    EXPECT_EQ(1, s.server.Send(first, 3, Buffer(b)));
    EXPECT_EQ(-1, s.server.Send(999999, 4, Buffer(b))) << "no such connection";
    const auto all = Cat({a, big, b});
    EXPECT_EQ(all, ReadBytes(s.clients[0], all.size()));
    ASSERT_TRUE(WaitFor([&] { return s.events.Count("sent") == 3; }));
    EXPECT_EQ((std::vector<uint32_t>(3, first)), s.events.Keys("sent"));
}

TEST(TcpServer, RefusedDataIsOfferedAgainNotLost)
{
    FakeClock clock;
    Served s;
    const uint32_t id = s.Join();
    s.events.refusals = 3;
    SendAll(s.clients[0], {1, 2, 3});
    ASSERT_TRUE(WaitFor([&] { return s.events.Count("recv") == 1; }));
    // Three refusals and one acceptance make four offers, with the same growing pauses as on the
    // client side. The byte sent afterwards must follow the first three.
    EXPECT_EQ(4, s.events.offers.load());
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3}), FakeClock::Sleeps());
    SendAll(s.clients[0], {4});
    ASSERT_TRUE(WaitFor([&] { return s.events.Count("recv") == 2; }));
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3, 4}), s.events.Received(id));
}

TEST(TcpServer, RefusedConnectionIsClosedWithoutCallback)
{
    Served s;
    // A result other than the default 0 path is how the listener turns a connection away here; the
    // server then closes it without counting it.
    s.events.acceptResult = 1;
    s.refused = 1;
    s.Join();
    EXPECT_TRUE(PeerClosed(s.clients[0]));
    EXPECT_EQ(0u, s.server.GetConnectionCount());
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(0u, s.events.Count("closed"));
}

TEST(TcpServer, PeerLossAndSilenceCloseConnections)
{
    FakeClock clock;
    Served s;
    const uint32_t a = s.Join(), b = s.Join(), c = s.Join(), d = s.Join();
    close(s.clients[3]);
    // The new descriptor takes the place of the closed one in the list, so the destructor closes
    // each descriptor once. The server sees it as a fifth connection with an id of its own.
    s.clients[3] = ConnectRaw(s.port); // kept open for the destructor
    ASSERT_TRUE(WaitFor([&] { return s.events.Count("closed") == 1; }));
    EXPECT_EQ(d, s.events.Keys("closed").back());
    ASSERT_TRUE(WaitFor([&] { return s.events.Count("accept") == 5; }));
    const uint32_t e = s.events.Keys("accept").back();
    // The four left are a, b, c and e. Waiting for the count matters because both the loss of d
    // and the arrival of e are handled on other threads.
    ASSERT_TRUE(WaitFor([&] { return s.server.GetConnectionCount() == 4; }));

    s.server.CheckTimeout();
    EXPECT_EQ(1u, s.events.Count("closed")) << "nobody silent yet";
    // Nobody has sent anything, so after 61 s all four are overdue. Each call still closes one:
    // first a, then b, which leaves c and e.
    FakeClock::Advance(61000);
    s.server.CheckTimeout();
    EXPECT_EQ(2u, s.events.Count("closed")) << "one per call";
    EXPECT_EQ(a, s.events.Keys("closed").back()) << "the lowest id first";
    EXPECT_TRUE(PeerClosed(s.clients[0]));
    s.server.CheckTimeout();
    EXPECT_EQ(b, s.events.Keys("closed").back());
    EXPECT_EQ(2u, s.server.GetConnectionCount());

    const auto start = std::chrono::steady_clock::now();
    s.server.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    // The three reports belong to d, a and b. Stop closes c and e as well, but without a callback.
    EXPECT_EQ(3u, s.events.Count("closed")) << "stopping reports nothing";
    EXPECT_TRUE(PeerClosed(s.clients[2]));
    EXPECT_EQ(-1, s.server.Send(c, 1, Buffer({1})));
    EXPECT_EQ(-1, s.server.Send(e, 1, Buffer({1})));
    EXPECT_EQ(-1, ConnectRaw(s.port)) << "no longer listening";
}

namespace {

// Shared with the other sockets on the port when `shared`; else on a port of its own (0: the
// kernel's choice, which for a shared socket could be a port others share already).
int BoundUdp(int port, bool shared = true)
{
    // The address stays zeroed, which means any local address. Sharing has to be switched on
    // before bind, and on Linux the other socket on the port must have allowed it too. A failed
    // bind closes the socket and gives -1.
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    if (shared)
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// True when the datagram was handed over whole, which includes an empty one, where 0 equals 0.
// False also covers a missing route, and the multicast test uses that to skip itself.
bool SendTo(int socket, const char *address, int port, const std::vector<uint8_t> &bytes)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr(address);
    a.sin_port = htons(uint16_t(port));
    return sendto(socket, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a) ==
           ssize_t(bytes.size());
}

std::vector<uint8_t> ReceiveDatagram(int socket, int *fromPort = nullptr)
{
    // Larger than the biggest UDP payload over IPv4, 65507 bytes, so no datagram is cut short.
    std::vector<uint8_t> out(65536);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    // A datagram that does not come within two seconds gives an empty result instead of a test
    // that hangs. An empty datagram looks the same to the caller.
    timeval limit{2, 0};
    setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const ssize_t n = recvfrom(socket, out.data(), out.size(), 0, reinterpret_cast<sockaddr *>(&from), &len);
    out.resize(n > 0 ? size_t(n) : 0);
    if (fromPort)
        *fromPort = ntohs(from.sin_port);
    return out;
}

} // namespace

// A send that finds none in flight and that the kernel takes whole is completed on the
// sending thread; one that meets a full kernel buffer (none of it, or a part taken) waits for
// the workers. A peer that reads slowly and stalls now and then mixes both on one connection:
// every byte still arrives once and in order, and every send is reported once, in order.
TEST(Toolkit, SendsCompletedAtOnceOrLaterKeepTheirBytesAndReports)
{
    // Notes on which thread each send was reported.
    struct ThreadNoting : RecordingListener {
        // Counts where the report came from, then passes it to the recording listener, so the
        // usual event lists are still filled. The counters are atomic because reports come from
        // the test's thread and from the workers.
        int OnSendComplete(uint32_t context, uint32_t key, int32_t sendId) override
        {
            ++(std::this_thread::get_id() == sender ? onSender : elsewhere);
            return RecordingListener::OnSendComplete(context, key, sendId);
        }
        // Set when the object is built, so it must be built on the thread that will do the
        // sending.
        std::thread::id sender = std::this_thread::get_id();
        std::atomic<int> onSender{0}, elsewhere{0};
    };
    constexpr size_t kPiece = 5000, kPieces = 2000;
    // Each 4-byte word holds its own offset in the stream, so a lost or moved part shows.
    std::vector<uint8_t> stream(kPiece * kPieces);
    // The words are written low byte first: offset 4096 becomes 00 10 00 00. The stream is
    // 10,000,000 bytes long, far below 2^32, so no word occurs twice.
    for (size_t at = 0; at + 4 <= stream.size(); at += 4)
        for (int b = 0; b < 4; ++b)
            stream[at + size_t(b)] = uint8_t(uint32_t(at) >> (8 * b));
    // Buffers small beside the stream, not so small that the connection crawls.
    const int small = 32768;
    for (const bool accepted : {false, true}) {
        SCOPED_TRACE(accepted ? "a connection the server accepted" : "a client connection");
        ThreadNoting events;
        RawListener raw(small);
        TPTCPClient client(1, &events);
        TPTCPServer server(1, &events);
        int peer = -1;
        uint32_t id = 0;
        if (accepted) {
            server.m_sendBufSize = small; // taken over by the accepted socket
            const ReservedPort reserved;
            const int port = reserved.Port();
            ASSERT_EQ(1, server.Listen("127.0.0.1", port));
            peer = ConnectRaw(port);
            ASSERT_GE(peer, 0);
            // Narrows the raw peer's side too; otherwise its receive buffer could absorb much of
            // the stream and few sends would have to wait.
            setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            ASSERT_TRUE(WaitFor([&] { return events.Count("accept") == 1; }));
            id = events.Keys("accept").back();
        } else {
            client.m_sendBufSize = small;
            ASSERT_EQ(1, client.Connect("127.0.0.1", raw.Port(), 2000));
            peer = raw.Accept();
            ASSERT_GE(peer, 0);
        }
        std::vector<uint8_t> got;
        std::thread reader([&] {
            uint8_t chunk[kPiece];
            size_t sinceStall = 0;
            while (got.size() < stream.size()) {
                // Five seconds without data end the reader, so a lost byte shows as a short stream
                // and not as a thread that cannot be joined.
                pollfd p{peer, POLLIN, 0};
                if (poll(&p, 1, 5000) <= 0)
                    break;
                const ssize_t n = recv(peer, chunk, sizeof chunk, 0);
                if (n <= 0)
                    break;
                got.insert(got.end(), chunk, chunk + n);
                // The stalls let the kernel's buffers fill, so that sends wait.
                if ((sinceStall += size_t(n)) >= 256 * 1024) {
                    // At one pause per 256 KiB, the 10 MB stream is held up about 38 times.
                    sinceStall = 0;
                    std::this_thread::sleep_for(2ms);
                }
            }
        });
        bool paced = true;
        // Send i waits until fewer than two earlier ones are unreported: 0 and 1 go at once, and 2
        // needs one report first. Writing it as count + 2 > i avoids subtracting from an unsigned
        // number near 0. A wait that runs out ends the loop.
        for (size_t i = 0; i < kPieces && paced; ++i) {
            // At most one send waits behind the one in flight, as a download's do.
            paced = WaitFor([&] { return events.Count("sent") + 2 > i; });
            const std::vector<uint8_t> piece(stream.begin() + long(i * kPiece), stream.begin() + long((i + 1) * kPiece));
            const int32_t sendId = int32_t(i + 1);
            EXPECT_EQ(1, accepted ? server.Send(id, sendId, Buffer(piece)) : client.Send(sendId, Buffer(piece)));
        }
        // The reader alone touches the received bytes until this join; after it they may be
        // compared without a lock.
        reader.join();
        EXPECT_TRUE(paced);
        EXPECT_TRUE(got == stream) << got.size() << " of " << stream.size() << " bytes, or not in order";
        ASSERT_TRUE(WaitFor([&] { return events.Count("sent") == kPieces; }));
        std::vector<int64_t> ids(kPieces);
        for (size_t i = 0; i < kPieces; ++i)
            ids[i] = int64_t(i + 1);
        EXPECT_EQ(ids, events.Values("sent"));
        // Both counters must have moved, or the run would have tested just one of the two ways a
        // send can complete.
        EXPECT_GT(events.onSender.load(), 0) << "no send completed at once";
        EXPECT_GT(events.elsewhere.load(), 0) << "no send waited for the kernel's buffer";
        if (accepted)
            server.Stop();
        else
            client.Close();
        close(peer);
    }
}

// The report of a send that went at once is made on the sender's thread, which may hold locks
// that a close waits for while it holds the connection's key (the device's registry, say, as
// its sweep sends heartbeats). With a close under way the sender must not wait: the report
// comes once, from a worker, after the close.
TEST(Toolkit, SendReportedAtOnceNeverWaitsForAClose)
{
    ASSERT_EQ(1, TPObject::Startup());
    // A bare listener that accepts everything and notes the ids of finished sends. The lock is
    // needed because reports may come from a worker while another thread reads the list.
    struct Reports : NET_TOOL::IOCPListener {
        int OnIoRecv(uint32_t, uint32_t, uint8_t *, int, int) override { return 1; }
        int OnIoPoll(uint32_t, uint32_t, uint8_t *, int) override { return 1; }
        int OnIoClose(uint32_t, uint32_t) override { return 1; }
        int OnIoSendDone(uint32_t, uint32_t, int32_t sendId, int succeeded) override
        {
            std::lock_guard<std::mutex> g(lock);
            ids.push_back(sendId);
            onSender += std::this_thread::get_id() == sender;
            EXPECT_EQ(1, succeeded);
            return 1;
        }
        std::vector<int32_t> Ids()
        {
            std::lock_guard<std::mutex> g(lock);
            return ids;
        }
        std::mutex lock;
        std::vector<int32_t> ids;
        int onSender = 0;
        std::thread::id sender = std::this_thread::get_id();
    } reports;
    auto *key = new NET_TOOL::CPerHandleData;
    key->m_listener.store(&reports);
    // Builds a send that has already gone out whole, with sent and total both at 100 bytes, so the
    // reporting step can be run by itself without a socket.
    auto doneSend = [&](int32_t sendId) {
        CAutoBuffer *bytes = Buffer(std::vector<uint8_t>(100, 0x5A));
        auto *io = new NET_TOOL::CPerIoData(NET_TOOL::IO_SEND, NET_TOOL::NET_TCP, bytes);
        // Gives up this function's own hold on the buffer. The io object is used with its length
        // afterwards, so it must keep a hold of its own.
        QZTools::ReleaseAndDestroy(bytes);
        io->m_total = io->m_sent = io->m_wsaBuf.len;
        io->m_sendId = sendId;
        key->AddRef(); // the send's own, given up with the report
        return NET_TOOL::SendDoneNow{key, io};
    };

    std::atomic<bool> closing{false}, returned{false};
    bool returnedWhileClosing = false;
    std::vector<int32_t> reportedWhileClosing;
    std::thread waiting; // a completion of the same key that came during the close
    std::thread close([&] {
        // This thread plays the close: it keeps the key's lock while the test's thread reports
        // send 7.
        QZTools::CReadWriteMutexLock hold(key->m_lock, true);
        waiting = std::thread([&] { QZTools::CReadWriteMutexLock read(key->m_lock, false, true, false); });
        // Gives the other thread time to reach the lock and queue up behind this one before the
        // sender is let go.
        std::this_thread::sleep_for(50ms);
        closing = true;
        // Waited for while the lock is still held. If the sender blocked on that lock, this would
        // run out after 10 s and record false, and releasing the lock would then free the sender,
        // so the test fails instead of hanging.
        returnedWhileClosing = WaitFor([&] { return returned.load(); }, 10s);
        // The list is copied before the lock is released, so a report made after the close cannot
        // slip into it.
        reportedWhileClosing = reports.Ids();
    });
    ASSERT_TRUE(WaitFor([&] { return closing.load(); }));
    NET_TOOL::SendDoneNow first = doneSend(7);
    NET_TOOL::CompleteSendNow(first);
    returned = true;
    // Joined first, because the other thread object is assigned inside this one and may be touched
    // here only once it has ended.
    close.join();
    waiting.join();
    EXPECT_TRUE(returnedWhileClosing) << "the sender waited for the close";
    EXPECT_TRUE(reportedWhileClosing.empty()) << "reported while the close held the key";
    // The report is made by a worker once the lock is free, so it has to be waited for. The pause
    // after it would reveal a second one.
    ASSERT_TRUE(WaitFor([&] { return !reports.Ids().empty(); }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(std::vector<int32_t>{7}, reports.Ids()) << "reported once";
    EXPECT_EQ(0, reports.onSender);

    // With no close under way the report is made at once, on the sender's thread.
    NET_TOOL::SendDoneNow second = doneSend(8);
    NET_TOOL::CompleteSendNow(second);
    // No waiting this time: the report must be in the list by the time CompleteSendNow returns.
    EXPECT_EQ((std::vector<int32_t>{7, 8}), reports.Ids());
    EXPECT_EQ(1, reports.onSender);
    // Gives up the reference the key was created with; those added for the two sends went with
    // their reports.
    key->Release();
}

TEST(UdpClient, SendsToItsPeerInOrderFromItsAutomaticPort)
{
    const int peer = BoundUdp(0, false);
    ASSERT_GE(peer, 0);
    const int peerPort = BoundPort(peer);
    RecordingListener events;
    NET_TOOL::TPUDPClient client(1, &events);
    ASSERT_EQ(1, client.Open("127.0.0.1", peerPort));
    const int own = ntohs(client.m_localPort);
    EXPECT_GE(own, 10000);
    EXPECT_LE(own, 19999);
    EXPECT_EQ(1, client.Send(1, Buffer({1, 1})));
    EXPECT_EQ(1, client.Send(2, Buffer({2, 2, 2})));
    int from = 0;
    // Unlike a TCP stream, each send arrives as a datagram of its own, so the two are read one by
    // one.
    EXPECT_EQ((std::vector<uint8_t>{1, 1}), ReceiveDatagram(peer, &from));
    EXPECT_EQ(own, from);
    EXPECT_EQ((std::vector<uint8_t>{2, 2, 2}), ReceiveDatagram(peer));
    ASSERT_TRUE(WaitFor([&] { return events.Count("sent") == 2; }));
    client.Close();
    EXPECT_EQ(-1, client.Send(3, Buffer({3}))) << "closed";
    close(peer);
}

TEST(UdpClient, KeepsReceivingAfterAnEmptyDatagram)
{
    RecordingListener events;
    NET_TOOL::TPUDPClient client(1, &events);
    // The helper tries ports until the client opens on one, and 0 means that none worked. Port 9
    // is merely the peer's address for sending. The test's data comes from another port and must
    // be received all the same.
    const int port = OnFreeUdpPort([&](int p) { return client.OpenWithLocal("127.0.0.1", p, "127.0.0.1", 9) == 1; });
    ASSERT_NE(0, port);
    EXPECT_EQ(port, ntohs(client.m_localPort));
    const int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_TRUE(SendTo(sender, "127.0.0.1", port, {1, 2, 3}));
    ASSERT_TRUE(WaitFor([&] { return events.Count("recv") == 1; }));
    ASSERT_TRUE(SendTo(sender, "127.0.0.1", port, {}));
    ASSERT_TRUE(SendTo(sender, "127.0.0.1", port, {4, 5}));
    // The empty datagram counts as a receive event as well, so the three events carry 3, 0 and 2
    // bytes.
    ASSERT_TRUE(WaitFor([&] { return events.Count("recv") == 3; })) << "an empty datagram ends nothing";
    EXPECT_EQ(0u, events.Count("disconnect"));
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3, 4, 5}), events.AllReceived());
    close(sender);
}

TEST(MulticastClient, JoinsTheGroupOnItsPortAndSendsToIt)
{
    const char group[] = "239.255.77.17";
    RecordingListener events;
    NET_TOOL::TPMulticastClient client(1, &events);
    const int port = OnFreeUdpPort([&](int p) { return client.OpenOnInterface("", 0, group, p) == 1; });
    ASSERT_NE(0, port);
    EXPECT_EQ(port, BoundPort(client.m_socket.load())) << "no local port: the group's";
    EXPECT_EQ(client.m_socket.load(), client.m_leafSocket);

    // A plain socket on the same port, which works because both sides allow sharing. It stands for
    // another member of the group.
    const int member = BoundUdp(port);
    // The interface is left at zero, so the kernel picks it from its routes.
    ip_mreq join{};
    join.imr_multiaddr.s_addr = inet_addr(group);
    ASSERT_EQ(0, setsockopt(member, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join));
    if (!SendTo(member, group, port, {0x11, 0x22})) {
        // Closed before the skip, because GTEST_SKIP returns from the test at once.
        close(member);
        GTEST_SKIP() << "no multicast route on this machine";
    }
    ASSERT_TRUE(WaitFor([&] { return events.Count("recv") >= 1; }));
    EXPECT_EQ((std::vector<uint8_t>{0x11, 0x22}), events.AllReceived());
    // Must be taken out first, or the next read would find these two bytes instead of the client's
    // 0x33.
    ReceiveDatagram(member); // its own datagram, looped back

    EXPECT_EQ(1, client.Send(5, Buffer({0x33})));
    EXPECT_EQ((std::vector<uint8_t>{0x33}), ReceiveDatagram(member));
    client.Close();
    EXPECT_EQ(-1, client.m_socket.load());
    EXPECT_EQ(-1, client.m_leafSocket);
    close(member);
}

TEST(MulticastClient, UnicastGroupIsBoundAndReceivedPlainly)
{
    RecordingListener events;
    NET_TOOL::TPMulticastClient client(1, &events);
    const int port = OnFreeUdpPort([&](int p) { return client.Open("127.0.0.1", p) == 1; });
    ASSERT_NE(0, port);
    const int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_TRUE(SendTo(sender, "127.0.0.1", port, {9, 9}));
    ASSERT_TRUE(WaitFor([&] { return events.Count("recv") == 1; }));

    // Opened after the datagram has arrived, because a unicast datagram to a shared port goes to
    // just one of the sockets and might have missed the first client.
    NET_TOOL::TPMulticastClient second(1, &events);
    second.m_recvBufSize = 0;
    EXPECT_EQ(1, second.Open("127.0.0.1", port)) << "the group's port may be shared";
    second.Close();
    close(sender);
}
