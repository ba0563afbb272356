// A session's deletion against the threads still at work in it: the one handling a request and the
// one ending the session. The deletion waits for both, however long they take, before it frees
// anything they use; without the wait the address checker reports the use after free.
#include "LogCapture.h"
#include "SessionClient.h"
#include "StreamSourceDoubles.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

using namespace SessionTest;

namespace {

const char kUrl[] = "rtsp://127.0.0.1/rec/e2e.dav";
const char kSdp[] = "v=0\r\no=- 0 0 IN IP4 0.0.0.0\r\ns=rec\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\n"
                    "a=rtpmap:96 H264/90000\r\na=control:trackID=0\r\n";

// Takes the sessions back; the tests delete them themselves, as soon as they like.
struct Keeper : IRtspSessionManager {
  int collect(CSvrSessionBase*) override { return 0; }
};

// The message procedure, held on the one call `held` picks until the gate is opened.
class Gate {
public:
  explicit Gate(std::function<bool(const RtspMsgProcRequest&)> held) : m_held(std::move(held)) {}
  int proc(const RtspMsgProcRequest* r, RtspMsgProcResult*) {
    if (!m_held(*r)) return 1; // 1: the reply stays as it is
    std::unique_lock<std::mutex> g(m_lock);
    m_inside = true;
    m_changed.notify_all();
    m_changed.wait(g, [this] { return m_open; });
    return 1;
  }
  bool waitInside() {
    std::unique_lock<std::mutex> g(m_lock);
    return m_changed.wait_for(g, std::chrono::seconds(30), [this] { return m_inside; });
  }
  void open() {
    std::lock_guard<std::mutex> g(m_lock);
    m_open = true;
    m_changed.notify_all();
  }

private:
  std::function<bool(const RtspMsgProcRequest&)> m_held;
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_inside = false; // by m_lock
  bool m_open = false;   // by m_lock
};

// A recording's source that describes itself when the test says.
struct FakeVodMaker {
  StreamSvrTest::Journal journal;
  std::atomic<StreamSvrTest::FakeVodStream*> made{nullptr};
  StreamSvr::IVodStreamSource* make(const char*) { return made = new StreamSvrTest::FakeVodStream(journal); }
};

class SessionEnd : public ::testing::Test {
protected:
  static void SetUpTestSuite() { ensureThreadPool(); }
  void TearDown() override {
    if (client >= 0) ::close(client);
  }
  // A session on a new connection whose first bytes are a DESCRIBE and `queued`, described by its
  // source once they have all been taken: `queued` waits behind the DESCRIBE until its reply.
  CRtspSvrSession* described(Gate& gate, const std::string& queued) {
    if (client >= 0) ::close(client);
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return nullptr;
    client = pair[1];
    maker.made = nullptr;
    SvrSessionConfig config;
    config.rtspAuthType = authTypeNone;
    config.vodProc = StreamSvr::VodStreamCreateProc(&FakeVodMaker::make, &maker);
    config.msgProc = [&gate](const RtspMsgProcRequest* r, RtspMsgProcResult* out) { return gate.proc(r, out); };
    CRtspSvrSession* session = new CRtspSvrSession(&keeper, config);
    const std::string first = request("DESCRIBE", kUrl, 1) + queued;
    if (session->init(pair[0], first.data(), static_cast<int>(first.size())) != 0 || !maker.made.load()) {
      delete session;
      return nullptr;
    }
    // On the source's thread, as a recording describes itself.
    maker.made.load()->raise(StreamSvr::streamEventInitSdpSuccess, kSdp);
    return session;
  }
  int client = -1;
  Keeper keeper;
  FakeVodMaker maker;
};

template <class F>
bool within(std::chrono::milliseconds limit, F cond) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

} // namespace

// Something other than the manager ends the session on a thread of its own; the manager's end finds
// the session ended already, and it is deleted at once while that thread is still ending it.
TEST_F(SessionEnd, ADeletionAtOnceWaitsForTheThreadEndingTheSession) {
  const struct {
    const char* name;
    std::string queued; // behind the DESCRIBE
    bool clientLeaves;
  } cases[] = {
      // A PLAY before any SETUP is refused (455) on the pool thread that handles it.
      {"a refused request", request("PLAY", kUrl, 2), false},
      // The connection's end, on the thread that receives from it.
      {"the client's leaving", "", true},
  };
  StreamSvrTest::LogCapture quiet;
  for (const auto& c : cases) {
    for (int round = 0; round < 300; ++round) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(round));
      // Held in the end's notice to the message procedure.
      Gate gate([](const RtspMsgProcRequest& r) { return std::strcmp(r.request, "TEARDOWN") == 0; });
      CRtspSvrSession* session = described(gate, c.queued);
      ASSERT_NE(nullptr, session);
      if (c.clientLeaves) {
        ::close(client);
        client = -1;
      }
      ASSERT_TRUE(gate.waitInside());
      EXPECT_EQ(-1, session->exitByManagerRequest());
      gate.open();
      delete session;
      quiet.clear();
    }
  }
}

// A queued request handed to a pool thread outlives the wait of the manager's end; the deletion that
// follows (the collect queue's) must wait on for it, not free the session under it.
TEST_F(SessionEnd, ADeletionWaitsForAHandlerThatOutlivesTheEndsWait) {
  StreamSvrTest::LogCapture log;
  // Held in the reply to the OPTIONS, which the DESCRIBE's reply releases to a pool thread.
  Gate gate([](const RtspMsgProcRequest& r) { return std::strstr(r.reply, "CSeq: 2\r\n") != nullptr; });
  CRtspSvrSession* session = described(gate, request("OPTIONS", kUrl, 2));
  ASSERT_NE(nullptr, session);
  ASSERT_TRUE(gate.waitInside());

  std::atomic<bool> deleted{false};
  std::thread manager([&] {
    EXPECT_EQ(0, session->exitByManagerRequest());
    delete session;
    deleted = true;
  });
  // The end's wait and then the deletion's reach their limit; the deletion waits on.
  const char warning[] = "spend too many time on handling msg !\n";
  EXPECT_TRUE(within(std::chrono::seconds(30), [&] { return log.count(warning) == 2 || deleted.load(); }));
  within(std::chrono::milliseconds(50), [&] { return deleted.load(); });
  EXPECT_FALSE(deleted.load()) << "the session was deleted under its handler";
  gate.open();
  manager.join();
  EXPECT_TRUE(deleted.load());
}
