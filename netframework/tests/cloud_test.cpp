// The cloud client's build of the framework: thread count, staged teardown, IPv6, prefixed lines.
#include "NetFramework/NetHandler.h"
#include "NetFramework/Sock.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <unistd.h>

using namespace Orvex::NetFramework;

TEST(CloudBuild, ThreadCountFollowsTheRequestedNumber) {
  LogCapture log;
  EXPECT_EQ(-1, CNetThread::CreateThreadPool(0, false));
  EXPECT_TRUE(log.has("Invalid thread num 0\n"));
  // "[source:line] tid:N, function : text"
  const std::string all = log.all();
  const size_t at = all.find("[NetThread.cpp:");
  ASSERT_NE(std::string::npos, at) << all;
  const size_t tid = all.find("] tid:", at);
  ASSERT_NE(std::string::npos, tid);
  // "] tid:" is 6 characters long, so the number starts at tid + 6. Its length comes from parsing
  // and printing it again: for 1234 the comma must stand at tid + 10, with nothing in between.
  EXPECT_EQ(tid + 6 + std::to_string(std::stoi(all.substr(tid + 6))).size(),
            all.find(", CreateThreadPool : Invalid thread num 0\n", tid))
      << all;
  EXPECT_EQ(10, CNetThread::ThreadCount(3, 4));
  EXPECT_EQ(16, CNetThread::ThreadCount(8, 4));
  EXPECT_EQ(9, CNetThread::ThreadCount(1, 5));
  EXPECT_EQ(12, CNetThread::ThreadCount(2, 7)); // 7 rounded up to 8, plus 4
}

TEST(CloudBuild, TeardownLogsEachStageAndEndsWithFifteen) {
  // Fixes the processor count so that the result doesn't depend on the machine: 3 processors and 4
  // requested threads give 10, as ThreadCount(3, 4) does above.
  CNetThread::SetProcessorCount(3);
  ASSERT_EQ(0, CNetThread::CreateThreadPool(4, true));
  EXPECT_EQ(10, CNetThread::GetThreadNum());
  // Created after the pool, so it holds the teardown's lines without those of the start.
  LogCapture log;
  EXPECT_EQ(0, CNetThread::DestroyThreadPool());
  CNetThread::SetProcessorCount(0);
  const std::string text = log.all();
  size_t last = 0;
  // Each stage must be found no earlier in the text than the one before it, which checks the order
  // as well as the presence of the lines.
  for (int stage : {1, 2, 3, 4, 13, 15}) {
    char line[96];
    snprintf(line, sizeof line, " : destroy Thread pool [stage %d],m_threadnum=10!!\n\n", stage);
    size_t at = text.find(line);
    ASSERT_NE(std::string::npos, at) << stage << "\n" << text;
    EXPECT_GE(at, last) << "stage " << stage << " out of order";
    last = at;
  }
  EXPECT_EQ(std::string::npos, text.find("[stage 14]"));
}

TEST(CloudBuild, FailedCleanUpEndsTheTeardownWithStageFourteen) {
  ASSERT_EQ(0, CNetThread::CreateThreadPool(4, false));
  // A clean-up that returns -1 makes DestroyThreadPool fail and log stage 14 in place of 15. It is
  // taken out again below so that later teardowns are not affected.
  CNetThread::SetCleanup([] { return -1; });
  LogCapture log;
  EXPECT_EQ(-1, CNetThread::DestroyThreadPool());
  CNetThread::SetCleanup(nullptr);
  EXPECT_TRUE(log.has("destroy Thread pool [stage 14],m_threadnum="));
  EXPECT_FALSE(log.has("[stage 15]"));
}

TEST(CloudBuild, IPv6AddressesAndStorage) {
  CSockAddrIPv6 a;
  // Set before the address on purpose: the IPv6 look-up clears the whole structure, so SetAddr has
  // to preserve the port itself.
  a.SetPort(8000);
  ASSERT_EQ(0, a.SetAddr("::1"));
  EXPECT_EQ(8000, a.GetPort()); // kept across the look-up
  EXPECT_TRUE(a.IsValid());
  EXPECT_EQ(28, a.GetAddrLen());
  char buf[64];
  EXPECT_STREQ("::1", a.GetIpStr(buf, sizeof buf));
  // "::1" would fit in 16 bytes, but the size is refused whatever the length of the text.
  EXPECT_EQ(nullptr, a.GetIpStr(buf, 16)); // needs more than 16 bytes
  CSockAddrIPv6 mapped;
  ASSERT_EQ(0, mapped.SetAddr("127.0.0.1"));
  EXPECT_STREQ("::ffff:127.0.0.1", mapped.GetIpStr(buf, sizeof buf));
  EXPECT_FALSE(mapped.IsValid()); // port 0

  CSockAddrStorage s("::1", 9000);
  // The kind follows from the address text: 2 for IPv6, and 1 for the IPv4 address below.
  EXPECT_EQ(2, s.Kind());
  EXPECT_TRUE(s.IsValid());
  EXPECT_EQ(28, s.GetAddrLen());
  CSockAddrStorage v4("127.0.0.1", 9000);
  EXPECT_EQ(1, v4.Kind());
}

namespace {
// Sends back what it receives. It owns its socket and deletes itself in handle_close, so it must
// be created with new.
class Echo6 : public CNetHandler {
public:
  explicit Echo6(CSockStream* s) : m_sock(s) {}
  ~Echo6() override { delete m_sock; }
  int handle_input(int) override {
    char buf[4096];
    int n;
    while ((n = m_sock->Recv(buf, sizeof buf)) > 0) m_sock->Send(buf, n);
    // A result of 0 also ends the loop but leaves the connection open for the next input.
    if (n < 0) Close();
    return 0;
  }
  int handle_close(CNetHandler*) override {
    ++closed;
    delete this;
    return 0;
  }
  // Static, so the test can still read it after the handler has deleted itself.
  static std::atomic<int> closed;

private:
  CSockStream* m_sock;
};
std::atomic<int> Echo6::closed{0};

class Listener6 : public CNetHandler {
public:
  Listener6() {
    CSockAddrIPv6 any;
    any.SetAddr("::1");
    EXPECT_EQ(0, acceptor.Open(any));
    CSockAddrIPv6 bound;
    EXPECT_EQ(0, acceptor.GetLocalAddr(bound));
    // No port was set before Open, so the system picks a free one, and the client has to be told
    // which.
    port = bound.GetPort();
    // Comes last, since a worker may call handle_input as soon as the socket is registered.
    RegisterSock(acceptor, NET_MASK_INPUT);
  }
  int handle_input(int) override {
    CSockAddrIPv6 peer;
    CSockStream* s;
    // Accepts until nothing is left, as several connections may be waiting behind one input event.
    while ((s = acceptor.Accept(&peer)) != nullptr) {
      char text[64];
      peerText = peer.GetIpStr(text, sizeof text) ? text : "?";
      (new Echo6(s))->RegisterSock(*s, NET_MASK_INPUT);
    }
    return 0;
  }
  // Waits for a worker to deliver handle_close, which would otherwise run on a destroyed object.
  // Close must have been called before, or the wait runs out and the check fails.
  ~Listener6() override { EXPECT_TRUE(eventually([this] { return closed.load(); })); }
  int handle_close(CNetHandler*) override {
    closed = true;
    return 0;
  }
  std::atomic<bool> closed{false};
  CSockAcceptor acceptor;
  unsigned short port = 0;
  std::string peerText;
};
} // namespace

TEST(CloudBuild, EchoOverIPv6WithAPythonClient) {
  ASSERT_EQ(0, CNetThread::CreateThreadPool(4, false));
  {
    // The inner scope ends the listener while the pool still runs, because its destructor needs a
    // worker to deliver the close.
    Listener6 l;
    std::string cmd = "python3 -c \"import socket,os,sys\n"
                      "s=socket.create_connection(('::1'," + std::to_string(l.port) + "),timeout=10)\n"
                      "d=os.urandom(100000);s.sendall(d);g=b''\n"
                      "while len(g)<len(d):\n"
                      "  b=s.recv(65536)\n"
                      "  if not b: break\n"
                      "  g+=b\n"
                      "s.close();sys.exit(0 if g==d else 1)\"";
    // The client sends 100000 random bytes, far more than Echo6's 4096-byte buffer, and exits with
    // 0 only if the same bytes come back.
    EXPECT_EQ(0, system(cmd.c_str()));
    EXPECT_TRUE(eventually([] { return Echo6::closed.load() == 1; }));
    EXPECT_EQ("::1", l.peerText);
    l.Close();
  }
  EXPECT_EQ(0, CNetThread::DestroyThreadPool());
}
