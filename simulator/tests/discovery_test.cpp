// The discovery responder: a configuration query on its port is answered with one network
// configuration per registered endpoint, to the group and to a querier elsewhere.
#include "NetTestUtil.h"
#include "ProtocolTestUtil.h"

#include "ProcessObjects.h"
#include "protocol/DiscoveryResponder.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>

using namespace std::chrono_literals;
using nettest::OnFreeUdpPort;

namespace {

// Tests the discovery responder over real loopback and multicast sockets, comparing answers byte
// by byte. Querier is a UDP client whose Ask sends one datagram and gathers what returns until
// silence; Query and Join build what it sends. The first test fills the shared endpoint table in
// steps, under its lock, and asks again after each one, while the second listens as a group member
// as another socket asks. Both make the responder before they register endpoints, because making
// one empties the table.
class Querier {
public:
    Querier()
    {
        m_socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = inet_addr("127.0.0.1");
        // The port is still zero here, so the kernel picks a free one for the answers to come back
        // to.
        bind(m_socket, reinterpret_cast<sockaddr *>(&local), sizeof local);
        // After 300 ms without a datagram recv fails, which is what ends the loop in Ask, so even
        // a query that gets no answer costs that wait.
        timeval wait{0, 300 * 1000};
        setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    ~Querier() { close(m_socket); }

    // Sends one datagram; the datagrams that come back before a short silence.
    std::vector<Bytes> Ask(int port, const Bytes &datagram)
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = inet_addr("127.0.0.1");
        to.sin_port = htons(uint16_t(port));
        sendto(m_socket, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        std::vector<Bytes> answers;
        uint8_t buffer[2048];
        for (;;) {
            const ssize_t n = recv(m_socket, buffer, sizeof buffer, 0);
            if (n < 0)
                return answers;
            answers.emplace_back(buffer, buffer + n);
        }
    }

private:
    int m_socket;
};

Bytes Query(uint8_t command, uint8_t type)
{
    Bytes p(32, 0);
    p[0] = command;
    p[16] = type;
    return p;
}

Bytes Join(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

} // namespace

TEST(Discovery, EachEndpointIsAnsweredWithItsNetworkConfiguration)
{
    std::unique_ptr<CDiscoveryResponder> responder;
    // Each attempt builds its own responder, so one that failed to start is not started again on
    // another port.
    const int port = OnFreeUdpPort([&](int p) {
        responder = std::make_unique<CDiscoveryResponder>();
        return responder->Start("127.0.0.1", p) == 1;
    });
    ASSERT_NE(0, port);
    Querier querier;
    EXPECT_TRUE(querier.Ask(port, Query(0xA3, 2)).empty()) << "no endpoint, no answer";

    {
        QZTools::CReadWriteMutexLock lock(g_discoveryEndpointsLock, true);
        g_discoveryEndpoints[{36666, inet_addr("127.0.0.1")}] = "127.0.0.1";
    }
    const auto answers = querier.Ask(port, Query(0xA3, 2));
    ASSERT_EQ(1u, answers.size());
    // The whole 147 bytes are compared, so any byte not set below has to come back as zero.
    Bytes expected(147, 0);
    const uint8_t head[] = {0xB3, 0x01, 0x1B, 0, 88, 0, 0, 0, 'c', 'o', 'n', 'f', 'i', 'g', 0, 0, 2};
    std::copy(std::begin(head), std::end(head), expected.begin());
    const uint8_t config[] = {127, 0, 0, 1, 255, 255, 255, 0, 10, 1, 1, 1};
    std::copy(std::begin(config), std::end(config), expected.begin() + 56);
    expected[94] = 80;
    // The registered port, low byte first: 0x8F3A is 36666.
    expected[98] = 0x3A;
    expected[99] = 0x8F;
    // The 26 characters fill offsets 119 to 144 and leave the last two bytes zero.
    const std::string texts = "BC-30-5B-B4-A9-CFIPC-XXX05";
    std::copy(texts.begin(), texts.end(), expected.begin() + 119);
    EXPECT_EQ(ToHex(expected), ToHex(answers[0]));

    struct Case {
        const char *what;
        Bytes datagram;
        size_t answers;
    };
    const Bytes whole = Query(0xA3, 2);
    // The type asked for does not shape the answer: 77 and 0 bring back the same bytes, with 2 at
    // offset 16. The cut query has 31 bytes, one short of a head.
    const Case cases[] = {
        {"any configuration type", Query(0xA3, 77), 1},
        {"two queries in one datagram", Join({Query(0xA3, 2), Query(0xA3, 0)}), 2},
        {"another command", Query(0xA4, 2), 0},
        {"a cut query", Bytes(whole.begin(), whole.end() - 1), 0},
    };
    for (const Case &c : cases) {
        const auto got = querier.Ask(port, c.datagram);
        EXPECT_EQ(c.answers, got.size()) << c.what;
        for (const Bytes &a : got)
            EXPECT_EQ(expected, a) << c.what;
    }

    {
        // 5000 sorts before 36666, so the endpoint added second is answered first and the earlier
        // answer moves, unchanged, to index 1.
        QZTools::CReadWriteMutexLock lock(g_discoveryEndpointsLock, true);
        g_discoveryEndpoints[{5000, inet_addr("10.1.2.3")}] = "10.1.2.3";
    }
    const auto two = querier.Ask(port, Query(0xA3, 2));
    ASSERT_EQ(2u, two.size()) << "one per endpoint";
    EXPECT_EQ(Bytes({10, 1, 2, 3}), Bytes(two[0].begin() + 56, two[0].begin() + 60)) << "in key order: port first";
    EXPECT_EQ(5000u, DevProto::GetU16(&two[0][98]));
    EXPECT_EQ(expected, two[1]);
}

TEST(Discovery, AnswersGoToTheGroup)
{
    // A group member listening on the discovery port hears the answer to someone else's query.
    const char group[] = "239.255.77.18";
    // A responder begins with no endpoints.
    std::unique_ptr<CDiscoveryResponder> responder;
    const int port = OnFreeUdpPort([&](int p) {
        responder = std::make_unique<CDiscoveryResponder>();
        return responder->Start(group, p) == 1;
    });
    ASSERT_NE(0, port);
    {
        QZTools::CReadWriteMutexLock lock(g_discoveryEndpointsLock, true);
        g_discoveryEndpoints[{36666, inet_addr("127.0.0.1")}] = "127.0.0.1";
    }
    const int member = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    // Has to come before bind, because the responder already holds this port.
    setsockopt(member, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(uint16_t(port));
    ASSERT_EQ(0, bind(member, reinterpret_cast<sockaddr *>(&local), sizeof local));
    ip_mreq join{};
    join.imr_multiaddr.s_addr = inet_addr(group);
    timeval wait{1, 0};
    setsockopt(member, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    // The member joins before the query is sent, or the answer could pass unheard. GTEST_SKIP
    // returns from the test, so the socket is closed first.
    if (setsockopt(member, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0) {
        close(member);
        GTEST_SKIP() << "no multicast on this machine";
    }
    // The query comes from elsewhere: the member hears only what goes to the group.
    const int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const Bytes query = Query(0xA3, 2);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = inet_addr(group);
    to.sin_port = htons(uint16_t(port));
    const bool sent = sendto(sender, query.data(), query.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) >= 0;
    close(sender);
    if (!sent) {
        close(member);
        GTEST_SKIP() << "no multicast route on this machine";
    }
    bool answered = false;
    uint8_t buffer[2048];
    // The query goes to the group too, so the member may hear its 32 bytes first. The loop passes
    // over anything but a 147-byte answer starting with 0xB3, and ends when recv waits a full
    // second in vain.
    for (ssize_t n; !answered && (n = recv(member, buffer, sizeof buffer, 0)) >= 0;)
        answered = n == 147 && buffer[0] == 0xB3;
    close(member);
    EXPECT_TRUE(answered);
}
