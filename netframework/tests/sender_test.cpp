/*
 * Checks a queueing sender, a rate-limited stream, a pool of send buffers and a command registry.
 * The stream tests write into one end of a Link's socketpair and read the other, so the bytes the
 * peer gets can be compared. A queue that must drain later needs the thread pool running until the
 * sender is gone.
 */
#include "NetFramework/NetHandler.h"
#include "NetFramework/R3Daemon.h"
#include "NetFramework/Sock.h"
#include "NetFramework/StreamSender.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace Orvex::NetFramework;

namespace {
class Sender : public CStreamSender {
public:
  using CStreamSender::CStreamSender;
  // Waits for handle_close, so a test that leaves without Close() fails here. A Sender is declared
  // after its Link and so dies first, with the stream still alive during the wait.
  ~Sender() override { EXPECT_TRUE(eventually([this] { return closed.load(); })); }
  int handle_close(CNetHandler*) override {
    closed = true;
    return 0;
  }
  std::atomic<bool> closed{false};
};

// A stream over one end of a socketpair with a small send buffer; the test reads the other end.
struct Link {
  Link() {
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    stream.Attach(fds[0]);
    int small = 4096;
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  ~Link() { ::close(fds[1]); }
  // Takes what has arrived and never waits, so a caller expecting more must call again.
  std::string drain() {
    std::string got;
    char buf[65536];
    ssize_t n;
    while ((n = recv(fds[1], buf, sizeof buf, MSG_DONTWAIT)) > 0) got.append(buf, n);
    return got;
  }
  int fds[2];
  CSockStream stream;
};
} // namespace

TEST(StreamSender, QueuedBytesDrainInOrderOnOutputEvents) {
  ASSERT_EQ(0, CNetThread::CreateThreadPool());
  {
    Link link;
    Sender s(&link.stream, 2);
    std::string data;
    for (int i = 0; i < 400000; ++i) data.push_back(static_cast<char>('a' + i % 26));
    // Small sends until the socket stops taking them and bytes queue up.
    size_t sent = 0;
    while (s.Pending() == 0 && sent + 4000 <= data.size()) {
      ASSERT_EQ(0, s.Send(data.data() + sent, 4000));
      sent += 4000;
    }
    ASSERT_GT(s.Pending(), 0u);
    // Two buffers of 32768 bytes hold 65536, so with 1000 bytes pending the room is 64536. Nothing
    // reads the other end yet, so the figure should still hold for both sends.
    const unsigned room = 2 * 32768 - s.Pending();
    EXPECT_EQ(-1, s.Send(data.data() + sent, room + 1)); // refused whole, nothing queued
    ASSERT_EQ(0, s.Send(data.data() + sent, room));
    sent += room;
    data.resize(sent);
    std::string got;
    ASSERT_TRUE(eventually([&] {
      got += link.drain();
      return got.size() == data.size();
    }));
    EXPECT_EQ(data, got);
    EXPECT_TRUE(eventually([&] { return s.Pending() == 0; }));
    s.Close();
  }
  EXPECT_EQ(0, CNetThread::DestroyThreadPool());
}

TEST(StreamSenderDeathTest, SendLargerThanTheQueueFailsTheCheck) {
  Link link;
  Sender s(&link.stream, 1);
  std::vector<char> big(40000);
  // One buffer holds 32768 bytes, fewer than 40000. The check aborts a child process, so s in this
  // process is intact and still needs Close().
  EXPECT_DEATH(s.Send(big.data(), 40000), "buf != NULL && len <= BUF_SIZE");
  s.Close();
}

TEST(StreamSender, RateLimitedStreamPassesItsBudgetPerWindow) {
  Link link;
  int big = 1 << 20;
  setsockopt(link.fds[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  CRateLimitedStream limited(&link.stream, 8000);
  std::vector<char> data(5000, 'r');
  EXPECT_EQ(5000, limited.Send(data.data(), 5000));
  // 5000 of the 8000 are spent, so 3000 pass and then none. All three sends must fall in one
  // window.
  EXPECT_EQ(3000, limited.Send(data.data(), 5000));
  EXPECT_EQ(0, limited.Send(data.data(), 5000));
}

TEST(SendBufferPool, KeepsAtMost257ReturnedBuffers) {
  std::vector<char*> taken;
  for (int i = 0; i < 300; ++i) taken.push_back(CSendBufferPool::Take());
  // 300 exceeds the 257 the pool keeps, so it is empty whatever earlier tests gave back.
  EXPECT_EQ(0, CSendBufferPool::Count());
  for (char* b : taken) CSendBufferPool::GiveBack(b);
  EXPECT_EQ(257, CSendBufferPool::Count());
}

namespace {
int g_arg = -1;
void remember(int a) { g_arg = a; }
} // namespace

TEST(R3Daemon, RegistryRefusesDuplicatesAndAFullTable) {
  LogCapture log;
  // The streaming server's registration of the pool's trace switch.
  ASSERT_EQ(0, CR3Daemon::Register([](int on) { CNetThread::SetTrace(on); }, "threadpool",
                                   "调整Thread打印级别(0-关闭，1-打印)"));
  EXPECT_EQ(-1, CR3Daemon::Register(&remember, "threadpool", "again"));
  EXPECT_TRUE(log.has("TFuncBox::Register already exist!\n"));
  EXPECT_EQ(0, CR3Daemon::Register(&remember, "ThreadPool", "case differs"));
  EXPECT_EQ(-1, CR3Daemon::Register(nullptr, "x", "y"));
  EXPECT_EQ(0, CR3Daemon::Call("ThreadPool", 7));
  EXPECT_EQ(7, g_arg);
  EXPECT_EQ(-1, CR3Daemon::Call("nothing", 1));
  int i = 0;
  // Fills by Count(), so earlier registrations don't matter.
  while (CR3Daemon::Count() < CR3Daemon::MAX_COMMANDS) {
    ASSERT_EQ(0, CR3Daemon::Register(&remember, ("cmd" + std::to_string(i++)).c_str(), ""));
  }
  EXPECT_EQ(-1, CR3Daemon::Register(&remember, "one-too-many", ""));
  EXPECT_TRUE(log.has("CR3Daemon::Register func box full!\n"));
}

TEST(R3Daemon, DebugPrintReachesTheAttachedClientWithCrLf) {
  netDebugPrint("dropped without a client\n");
  Link link;
  Sender s(&link.stream, 1);
  CR3Daemon::AttachClient(&s);
  netDebugPrint("a\nb %d\r", 5);
  // Detached while s is alive, so the daemon keeps no pointer to it afterwards.
  CR3Daemon::AttachClient(nullptr);
  // No pool is started here and drain() runs once, so the bytes must already be in the socket. A
  // lone \n and a lone \r both come out as \r\n.
  EXPECT_EQ("a\r\nb 5\r\n", link.drain());
  s.Close();
}
