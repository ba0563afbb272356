// The RTSP protocol state and its two machines: the server's one-request-at-a-time queue with 455 for a
// refused method, and the client's hold-back of requests until the replies allow them.
#include "LogCapture.h"
#include "StreamApp/RtspParser.h"
#include "StreamApp/RtspStateMachine.h"

#include "NetFramework/NetHandler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace Orvex::StreamApp;
using Orvex::NetFramework::CNetThread;
using StreamSvrTest::LogCapture;

namespace {

template <class F>
bool eventually(F cond) {
  for (int i = 0; i < 10000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

const char* kNames = "ODSPUTsgA"; // one letter per method id

} // namespace

TEST(RtspState, AllowedMethodsAndTransitions) {
  // Per state: the methods allowed (by letter) and the state each allowed method leads to.
  const struct {
    int state;
    int setupProgress;
    const char* allowed;
    int after[9];
  } cases[] = {
      {rtspStateInit, 0, "OD...TsgA", {0, 1, 0, 0, 0, 4, 0, 0, 0}},
      {rtspStateDescribed, 0, "ODS..TsgA", {1, 1, 2, 1, 1, 4, 1, 1, 1}},
      {rtspStateDescribed, 1, "OD...TsgA", {1, 1, 1, 1, 1, 4, 1, 1, 1}},
      {rtspStateDescribed, 2, "ODS..TsgA", {1, 1, 2, 1, 1, 4, 1, 1, 1}},
      {rtspStateReady, 2, "O.SP.TsgA", {2, 2, 2, 3, 2, 4, 2, 2, 2}},
      {rtspStatePlaying, 2, "O.SPUTsgA", {3, 3, 3, 3, 2, 4, 3, 3, 3}},
      {rtspStateTeardown, 2, ".........", {4, 4, 4, 4, 4, 4, 4, 4, 4}},
  };
  for (const auto& c : cases) {
    for (int m = 0; m < 9; ++m) {
      CRtspState s;
      s.setState(c.state, c.setupProgress);
      const bool allowed = c.allowed[m] != '.';
      EXPECT_EQ(allowed, s.checkAndAdvance(m)) << "state " << c.state << "/" << c.setupProgress << " " << kNames[m];
      EXPECT_EQ(allowed ? c.after[m] : c.state, s.getState())
          << "state " << c.state << "/" << c.setupProgress << " " << kNames[m];
    }
  }
  CRtspState s;
  EXPECT_FALSE(s.checkAndAdvance(rtspReply));
  EXPECT_FALSE(s.checkAndAdvance(42));
  EXPECT_TRUE(s.checkAndAdvance(-1)); // only the four stateful methods are checked
  // TEARDOWN takes effect from every state when applied directly.
  s.setState(rtspStatePlaying, 2);
  s.advance(rtspTeardown);
  EXPECT_EQ(rtspStateTeardown, s.getState());
}

namespace {

// A session that records what the machine hands it; handlers may be held on a gate.
class FakeSession : public CRtspSvrSession_IF {
public:
  struct Call {
    int cseq;
    int status;
    int method;
    std::string message;
  };
  int handleRequest(int cseq, int status, int method, const char* message) override {
    {
      std::unique_lock<std::mutex> g(lock);
      calls.push_back({cseq, status, method, message});
      inside = true;
      changed.notify_all();
      changed.wait(g, [&] { return !hold; });
      inside = false;
    }
    if (onHandle) onHandle(cseq, status, method);
    return 7;
  }
  int sendResponse(int cseq, int method, int status) override {
    std::lock_guard<std::mutex> g(lock);
    replies.push_back({cseq, status, method, ""});
    return 0;
  }
  size_t callCount() {
    std::lock_guard<std::mutex> g(lock);
    return calls.size();
  }
  Call call(size_t i) {
    std::lock_guard<std::mutex> g(lock);
    return calls.at(i);
  }
  size_t replyCount() {
    std::lock_guard<std::mutex> g(lock);
    return replies.size();
  }
  void setHold(bool h) {
    std::lock_guard<std::mutex> g(lock);
    hold = h;
    changed.notify_all();
  }
  void waitInside() {
    std::unique_lock<std::mutex> g(lock);
    changed.wait(g, [&] { return inside; });
  }

  std::function<void(int, int, int)> onHandle;
  std::mutex lock;
  std::condition_variable changed;
  bool hold = false;
  bool inside = false;
  std::vector<Call> calls;
  std::vector<Call> replies;
};

std::atomic<int> g_machinesDeleted{0};

class CountedMachine : public CServerStateMachine {
public:
  using CServerStateMachine::CServerStateMachine;
  ~CountedMachine() override { ++g_machinesDeleted; }
};

class ServerMachine : public ::testing::Test {
protected:
  static void SetUpTestSuite() { ASSERT_EQ(0, CNetThread::CreateThreadPool()); }
  static void TearDownTestSuite() { CNetThread::DestroyThreadPool(); }
  void SetUp() override {
    g_machinesDeleted = 0;
    machine = new CountedMachine(&session);
  }
  void TearDown() override {
    session.setHold(false);
    machine->close();
    machine->Close();
    EXPECT_TRUE(eventually([] { return g_machinesDeleted.load() == 1; }));
  }
  int post(int cseq, int method) {
    return machine->postRequest(("request " + std::to_string(cseq)).c_str(), cseq, method);
  }

  FakeSession session;
  CountedMachine* machine = nullptr;
};

} // namespace

TEST_F(ServerMachine, RequestsBeforeDescribe) {
  // After a reply the machine also wakes a framework thread for the next request, which may take a
  // request posted meanwhile: it is handled on the posting thread (the handler's result) or there (0),
  // once either way.
  auto handled = [&](int cseq, int method) {
    const int result = post(cseq, method);
    EXPECT_TRUE(result == 7 || result == 0) << result;
    return eventually([&] { return session.callCount() == static_cast<size_t>(cseq); });
  };
  EXPECT_EQ(7, post(1, rtspOptions));
  machine->reply(1, rtspOptions, 200, 1);
  ASSERT_TRUE(handled(2, rtspGetParameter));
  machine->reply(2, rtspGetParameter, 200, 1);
  ASSERT_TRUE(handled(3, rtspSetParameter));
  machine->reply(3, rtspSetParameter, 200, 1);
  ASSERT_EQ(3u, session.callCount());
  EXPECT_EQ(200, session.call(2).status);
  EXPECT_EQ("request 3", session.call(2).message);

  // A SETUP before DESCRIBE is handed over with 455 and ends the session's state.
  ASSERT_TRUE(handled(4, rtspSetup));
  EXPECT_EQ(455, session.call(3).status);
  EXPECT_EQ(rtspStateTeardown, machine->getState());
  machine->reply(4, rtspSetup, 455, 1);
  // Later requests are dropped without an answer.
  EXPECT_EQ(0, post(5, rtspOptions));
  EXPECT_TRUE(eventually([&] { return session.replyCount() == 4; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(4u, session.callCount());
}

TEST_F(ServerMachine, UnknownMethodIsAnsweredWith455) {
  EXPECT_EQ(7, post(1, rtspReply));
  EXPECT_EQ(455, session.call(0).status);
  machine->reply(1, rtspReply, 455, 1);
  EXPECT_EQ(1u, session.replyCount());
  EXPECT_EQ(rtspStateTeardown, machine->getState());
}

TEST_F(ServerMachine, OneRequestAtATimeInOrder) {
  EXPECT_EQ(7, post(1, rtspDescribe));
  // Arrivals while DESCRIBE waits for its reply are only queued.
  EXPECT_EQ(0, post(2, rtspSetup));
  EXPECT_EQ(0, post(3, rtspSetup));
  EXPECT_EQ(0, post(4, rtspPlay));
  EXPECT_EQ(1u, session.callCount());
  // A reply for another method than the head's sends nothing and releases nothing.
  machine->reply(2, rtspSetup, 200, 1);
  EXPECT_EQ(0u, session.replyCount());

  for (int cseq = 1; cseq <= 4; ++cseq) {
    ASSERT_TRUE(eventually([&] { return session.callCount() == static_cast<size_t>(cseq); })) << cseq;
    const FakeSession::Call c = session.call(static_cast<size_t>(cseq - 1));
    EXPECT_EQ(cseq, c.cseq);
    EXPECT_EQ(200, c.status);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(static_cast<size_t>(cseq), session.callCount()); // nothing runs ahead of the reply
    machine->reply(c.cseq, c.method, 200, 1);
  }
  EXPECT_EQ(rtspStatePlaying, machine->getState());
  EXPECT_EQ(4u, session.replyCount());
}

TEST_F(ServerMachine, RefusedMethodsAndErrorReplies) {
  post(1, rtspDescribe);
  machine->reply(1, rtspDescribe, 200, 1);
  ASSERT_TRUE(eventually([&] { return session.replyCount() == 1; }));
  // 401 keeps the session: the same request again with credentials is handled.
  post(2, rtspSetup);
  machine->reply(2, rtspSetup, 401, 1);
  post(3, rtspSetup);
  ASSERT_TRUE(eventually([&] { return session.callCount() == 3; }));
  EXPECT_EQ(200, session.call(2).status);
  machine->reply(3, rtspSetup, 200, 1);
  EXPECT_EQ(rtspStateReady, machine->getState());

  // PAUSE while ready is refused with 455.
  post(4, rtspPause);
  ASSERT_TRUE(eventually([&] { return session.callCount() == 4; }));
  EXPECT_EQ(455, session.call(3).status);
  EXPECT_EQ(rtspStateTeardown, machine->getState());
}

TEST_F(ServerMachine, ErrorReplyWithCloseOnErrorBlocksTheQueue) {
  post(1, rtspDescribe);
  post(2, rtspOptions);
  machine->reply(1, rtspDescribe, 404, 1);
  EXPECT_EQ(rtspStateTeardown, machine->getState());
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(1u, session.callCount());
  EXPECT_EQ(1u, session.replyCount());
}

TEST_F(ServerMachine, ErrorReplyWithoutCloseOnErrorReleasesTheNext) {
  post(1, rtspDescribe);
  post(2, rtspOptions);
  machine->reply(1, rtspDescribe, 503, 0);
  ASSERT_TRUE(eventually([&] { return session.callCount() == 2; }));
  EXPECT_EQ(rtspStateDescribed, machine->getState());
}

TEST_F(ServerMachine, CloseWaitsForAHandlerOnAnotherThread) {
  session.setHold(true);
  std::thread network([&] { post(1, rtspDescribe); });
  session.waitInside();
  // Timed from before the release starts its wait, so a slow start of that thread cannot shorten it.
  const auto start = std::chrono::steady_clock::now();
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    session.setHold(false);
  });
  machine->close();
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(90));
  EXPECT_LT(waited, std::chrono::milliseconds(1900));
  network.join();
  release.join();
  // Closed: nothing more reaches the session.
  post(2, rtspOptions);
  EXPECT_EQ(1u, session.callCount());
}

TEST_F(ServerMachine, CloseGivesUpOnAStuckHandlerAfterItsWait) {
  LogCapture cap;
  session.setHold(true);
  std::thread network([&] { post(1, rtspDescribe); });
  session.waitInside();
  const auto start = std::chrono::steady_clock::now();
  machine->close();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(CServerStateMachine::closeWaitMs - 50));
  EXPECT_EQ(1, cap.count("spend too many time on handling msg !\n"));
  session.setHold(false);
  network.join();
}

// Before its session is freed the wait has no limit: a handler that outlived it would meet freed memory.
TEST_F(ServerMachine, CloseBeforeTheSessionGoesWaitsForAStuckHandlerPastTheLimit) {
  LogCapture cap;
  session.setHold(true);
  std::thread network([&] { post(1, rtspDescribe); });
  session.waitInside();
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    machine->close(true);
    closed = true;
  });
  // The warning still comes at the usual limit.
  ASSERT_TRUE(eventually([&] { return cap.count("spend too many time on handling msg !\n") == 1; }));
  for (int i = 0; i < 50 && !closed.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(closed.load()) << "close returned while the handler still ran";
  session.setHold(false);
  closer.join();
  network.join();
  EXPECT_TRUE(closed.load());
}

TEST_F(ServerMachine, CloseFromInsideTheHandlerDoesNotWaitForItself) {
  std::atomic<bool> closed{false};
  session.onHandle = [&](int, int, int) {
    machine->close();
    closed = true;
  };
  const auto start = std::chrono::steady_clock::now();
  post(1, rtspOptions);
  EXPECT_TRUE(closed.load());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
}

namespace {

class FakeClient : public CRtspClientSession_IF {
public:
  int SendRequest(int cseq, int method) override {
    sent.push_back({cseq, method});
    return 0;
  }
  int OnResponse(int cseq, int status, int method, const char* extra) override {
    answered.push_back({cseq, method});
    lastStatus = status;
    lastExtra = extra ? extra : "";
    return 0;
  }
  std::vector<std::pair<int, int>> sent;
  std::vector<std::pair<int, int>> answered;
  int lastStatus = 0;
  std::string lastExtra;
};

} // namespace

TEST(ClientState, RequestsWaitForTheRepliesThatAllowThem) {
  FakeClient owner;
  CRtspClientState tracker(&owner);
  typedef std::vector<std::pair<int, int>> Sent;
  EXPECT_EQ(0, tracker.pushRequest(1, rtspDescribe));
  EXPECT_EQ(0, tracker.pushRequest(2, rtspSetup));
  EXPECT_EQ(0, tracker.pushRequest(3, rtspSetup));
  EXPECT_EQ(0, tracker.pushRequest(4, rtspPlay));
  EXPECT_EQ(rtspStatePlaying, tracker.getRequestState());
  EXPECT_EQ((Sent{{1, rtspDescribe}}), owner.sent);

  EXPECT_EQ(0, tracker.onResponse(1, 200, "sdp"));
  EXPECT_EQ("sdp", owner.lastExtra);
  EXPECT_EQ((Sent{{1, rtspDescribe}, {2, rtspSetup}}), owner.sent);
  EXPECT_EQ(0, tracker.onResponse(2, 200, nullptr));
  EXPECT_EQ(rtspStateReady, tracker.getConfirmedState());
  EXPECT_EQ(3u, owner.sent.size());
  EXPECT_EQ(0, tracker.onResponse(3, 200, nullptr));
  EXPECT_EQ((Sent{{1, rtspDescribe}, {2, rtspSetup}, {3, rtspSetup}, {4, rtspPlay}}), owner.sent);
  EXPECT_EQ(0, tracker.onResponse(4, 200, nullptr));
  EXPECT_EQ(rtspStatePlaying, tracker.getConfirmedState());
  EXPECT_EQ((Sent{{1, rtspDescribe}, {2, rtspSetup}, {3, rtspSetup}, {4, rtspPlay}}), owner.answered);

  // A method the request state refuses is not queued.
  EXPECT_EQ(-1, tracker.pushRequest(5, rtspDescribe));
  EXPECT_EQ(4u, owner.sent.size());
  EXPECT_EQ(rtspStatePlaying, tracker.reset());
  EXPECT_EQ(-1, tracker.pushRequest(6, rtspPlay));
  EXPECT_EQ(0, tracker.pushRequest(7, rtspDescribe));
  EXPECT_EQ(7, owner.sent.back().first);
}

TEST(ClientState, RepliesMatchSentRequestsByCSeq) {
  FakeClient owner;
  CRtspClientState tracker(&owner);
  tracker.pushRequest(5, rtspDescribe);
  tracker.pushRequest(6, rtspOptions);
  tracker.pushRequest(7, rtspSetup); // waits: nothing described yet
  EXPECT_EQ(2u, owner.sent.size());
  EXPECT_EQ(-1, tracker.onResponse(4, 200, nullptr)); // older than every sent request
  EXPECT_TRUE(owner.answered.empty());
  // The reply to OPTIONS also settles the unanswered DESCRIBE before it.
  EXPECT_EQ(0, tracker.onResponse(6, 200, nullptr));
  EXPECT_EQ((std::vector<std::pair<int, int>>{{6, rtspOptions}}), owner.answered);
  EXPECT_EQ(rtspStateDescribed, tracker.getConfirmedState());
  EXPECT_EQ(7, owner.sent.back().first);
  EXPECT_EQ(-1, tracker.onResponse(5, 200, nullptr)); // already settled
}

TEST(ClientState, FailedSetupHoldsFurtherSetupsUntilReset) {
  FakeClient owner;
  CRtspClientState tracker(&owner);
  tracker.pushRequest(1, rtspDescribe);
  tracker.pushRequest(2, rtspSetup);
  tracker.pushRequest(3, rtspSetup);
  tracker.onResponse(1, 200, nullptr);
  EXPECT_EQ(2u, owner.sent.size());
  EXPECT_EQ(0, tracker.onResponse(2, 461, nullptr));
  EXPECT_EQ(461, owner.lastStatus);
  EXPECT_EQ(rtspStateDescribed, tracker.getConfirmedState());
  tracker.sendNext();
  EXPECT_EQ(2u, owner.sent.size());
  EXPECT_EQ(rtspStateReady, tracker.reset());
  EXPECT_EQ(rtspStateInit, tracker.getConfirmedState());
  tracker.sendNext();
  EXPECT_EQ(2u, owner.sent.size());
}
