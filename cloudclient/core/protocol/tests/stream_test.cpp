/*
 * Runs CStream against a FakePeer on the loopback address and checks how calls are matched, timed
 * out, queued, resent and ended. The fixture's EventLog counts channel events: the tests read 0 as
 * connected, 2 as broken and 3 as closed. Completions and Login gather what the stream reports on
 * other threads, so a test waits on them before it checks a result. A test connects, directly or
 * through logIn with its two login steps, then makes its calls, closes the stream and waits for
 * event 3 before its locals go away.
 */
#include "net_support.h"

#include "Protocol/Stream.h"

#include "Infra/Log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

using namespace Orvex::Kelm;
using CloudProtoKit::Bytes;
using CloudProtoKit::FakePeer;
using CloudProtoKit::StrayConnection;
using Orvex::NetFramework::CSockAddrIPv4;

namespace {

// Completions of asynchronous calls: (request seq, response or empty).
struct Completions {
  // Guards done, which the stream's threads fill while the test thread reads it.
  std::mutex lock;
  std::condition_variable cv;
  std::vector<std::pair<uint32_t, PacketPtr>> done;

  void onDone(PacketPtr request, PacketPtr response) {
    std::lock_guard<std::mutex> guard(lock);
    // Only the seq of the request is kept, enough to pair each completion with its call. An empty
    // response means time-out or close.
    done.emplace_back(request->getSeq(), response);
    cv.notify_all();
  }
  bool wait(size_t n) {
    std::unique_lock<std::mutex> guard(lock);
    // The predicate is checked under the lock before sleeping, so completions that came earlier
    // count too. More than n also satisfies it, which is why tests compare the exact size
    // afterwards.
    return cv.wait_for(guard, std::chrono::seconds(10), [&] { return done.size() >= n; });
  }
  size_t size() {
    std::lock_guard<std::mutex> guard(lock);
    return done.size();
  }
};

// Derives the bucket id from the seq, so request 5 gets 1005 and an answer handed to the wrong
// call shows up as a wrong id. Other commands get no answer.
std::vector<Bytes> answerBucket(const FakePeer::Received& r) {
  std::vector<Bytes> out;
  if (r.cmd == mdsCreateObjectBucket) {
    CResOc2mdsCreateObjectBucketMessage res;
    res.setSeq(r.seq);
    res.setBucketId(1000 + r.seq);
    out.push_back(encoded(res));
  }
  return out;
}

PacketPtr bucketRequest(uint32_t seq) {
  return PacketPtr(new COc2mdsCreateObjectBucketMessage(seq));
}

// A two-step login as the metadata-server client does it: step 0 asks, step 1 answers.
struct Login {
  // Atomic because the login callbacks run while the test thread polls. A full login adds two to
  // requests and one to sessions.
  std::atomic<int> requests{0};
  std::atomic<int> sessions{0};
  bool onRequest(int step, PacketPtr& request) {
    ++requests;
    // Seqs 900 and 901 for the two steps, apart from the seqs the tests give their own calls.
    auto* login = new COc2mdsRequestLoginMessage(uint32_t(900 + step));
    login->setUsername(7);
    request = PacketPtr(login);
    return true;
  }
  // Waits up to 10 s; callers assert the result.
  bool waitSessions(int count) {
    for (int i = 0; i < 1000 && sessions < count; ++i) {
      settle(10);
    }
    // Equality rather than at least: one login too many fails as well.
    return sessions == count;
  }
  bool onResponse(int step, PacketPtr& response) {
    // The answer to step 0 returns false and the login goes on to step 1, whose answer ends it
    // with true. A response of another type does not count as a session.
    if (step == 1 && response.as<CResOc2mdsRequestLoginMessage>() != nullptr) {
      ++sessions;
      return true;
    }
    return false;
  }
};

std::vector<Bytes> answerLogin(const FakePeer::Received& r) {
  std::vector<Bytes> out;
  // Looks at the command only, so both login steps get the same kind of answer; the client tells
  // them apart by step.
  if (r.cmd == mdsRequestLogin) {
    CResOc2mdsRequestLoginMessage res;
    res.setSeq(r.seq);
    out.push_back(encoded(res));
  }
  return out;
}

std::vector<Bytes> answerLoginAndBucket(const FakePeer::Received& r) {
  // The two helpers react to different commands, so a request gets one answer at most.
  std::vector<Bytes> out = answerLogin(r);
  std::vector<Bytes> more = answerBucket(r);
  out.insert(out.end(), more.begin(), more.end());
  return out;
}

class StreamTest : public ::testing::Test {
protected:
  // A failed ASSERT returns from this helper only. The test body goes on unless it wraps the call
  // in ASSERT_NO_FATAL_FAILURE, as it does around logIn.
  void connect(CStream& stream, FakePeer& peer, bool waitUp = true) {
    CSockAddrIPv4 addr("127.0.0.1", peer.port());
    ASSERT_EQ(0, stream.connect(StreamStateProc(&EventLog::onEvent, &events), &addr));
    if (waitUp) {
      ASSERT_TRUE(events.waitCount(0, 1));
    }
  }
  // Connects in session mode and waits for the first login.
  void logIn(CStream& stream, FakePeer& peer, Login& login) {
    // Set before connect, so that the first connection already goes through the login.
    ASSERT_TRUE(stream.setSessionInit(-1, LoginRequestProc(&Login::onRequest, &login),
                                      LoginResponseProc(&Login::onResponse, &login)));
    connect(stream, peer);
    ASSERT_TRUE(login.waitSessions(1));
  }
  // Owners outlive their channel's close: completions and event 3 come on other threads.
  void closeAndWait(CStream& stream) {
    stream.close();
    ASSERT_TRUE(events.waitCount(3, 1));
  }
  // Fixture members outlive the locals of a test body, so the procs bound to them stay valid while
  // the stream is being destroyed. For the same reason tests declare their Login before the
  // CStream.
  EventLog events;
  Completions completions;
  StreamCallProc doneProc{&Completions::onDone, &completions};
};

} // namespace

TEST_F(StreamTest, ResponsesMatchedBySequence) {
  FakePeer peer;
  peer.setScript([](const FakePeer::Received& r) {
    std::vector<Bytes> out;
    CResOc2mdsCreateObjectBucketMessage stranger; // unknown seq: dropped
    // For call 5 the stranger carries seq 1005, which matches neither open call.
    stranger.setSeq(r.seq + 1000);
    out.push_back(encoded(stranger));
    std::vector<Bytes> real = answerBucket(r);
    out.insert(out.end(), real.begin(), real.end());
    return out;
  });
  CStream stream;
  connect(stream, peer);
  // The asynchronous overload returns 1 when the call is taken, 0 when the queue is full and -1
  // when the channel can not take it.
  EXPECT_EQ(1, stream.call(bucketRequest(5), doneProc, 3000));
  EXPECT_EQ(1, stream.call(bucketRequest(6), doneProc, 3000));
  ASSERT_TRUE(completions.wait(2));
  // Gives a wrongly accepted stranger time to show up before the count is compared.
  settle(100);
  closeAndWait(stream);
  std::lock_guard<std::mutex> guard(completions.lock);
  ASSERT_EQ(2u, completions.done.size());
  for (auto& d : completions.done) {
    auto* res = d.second.as<CResOc2mdsCreateObjectBucketMessage>();
    ASSERT_NE(nullptr, res);
    EXPECT_EQ(1000u + d.first, res->getBucketId());
  }
}

TEST_F(StreamTest, TimeOutInSlotsAndNone) {
  FakePeer peer; // answers nothing
  CStream stream;
  connect(stream, peer);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(1, stream.call(bucketRequest(1), doneProc, 1200)); // 2 slots
  EXPECT_EQ(1, stream.call(bucketRequest(2), doneProc, 0));    // never times out
  ASSERT_TRUE(completions.wait(1));
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  // The bound is far below 1200 because time-outs are counted in slots, and the first slot may be
  // nearly over when the call is made.
  EXPECT_GT(waited, 400); // one slot at least has passed
  // Long enough for several more slots, so that call 2 would show up here if 0 were treated as a
  // short time-out.
  settle(1500);
  {
    // The block releases the lock before the close. The completion of call 2 needs the same mutex
    // on another thread, and size() takes it again on this one.
    std::lock_guard<std::mutex> guard(completions.lock);
    ASSERT_EQ(1u, completions.done.size());
    EXPECT_EQ(1u, completions.done[0].first);
    EXPECT_FALSE(completions.done[0].second);
  }
  closeAndWait(stream);
  EXPECT_EQ(2u, completions.size()); // the call without time-out ends with the close
}

TEST_F(StreamTest, SynchronousCalls) {
  FakePeer peer;
  peer.setScript([](const FakePeer::Received& r) {
    // Only seq 1 is answered, so the second synchronous call runs into its 600 ms time-out.
    return r.seq == 1 ? answerBucket(r) : std::vector<Bytes>();
  });
  CStream stream;
  connect(stream, peer);
  PacketPtr response;
  // The overload with a response pointer blocks and returns 0 on success, -1 on time-out or on an
  // empty request or null pointer.
  EXPECT_EQ(0, stream.call(bucketRequest(1), &response, 3000));
  ASSERT_TRUE(response.as<CResOc2mdsCreateObjectBucketMessage>() != nullptr);
  EXPECT_EQ(1001u, response.as<CResOc2mdsCreateObjectBucketMessage>()->getBucketId());
  PacketPtr none;
  EXPECT_EQ(-1, stream.call(bucketRequest(2), &none, 600));
  EXPECT_FALSE(none);
  EXPECT_EQ(-1, stream.call(PacketPtr(), &none, 600));
  // The cast selects the synchronous overload for a null pointer.
  EXPECT_EQ(-1, stream.call(bucketRequest(3), static_cast<PacketPtr*>(nullptr), 600));
  closeAndWait(stream);
}

TEST_F(StreamTest, CloseCompletesOpenCallsBeforeClosedEvent) {
  FakePeer peer;
  CStream stream;
  connect(stream, peer);
  for (uint32_t seq = 1; seq <= 3; ++seq) {
    EXPECT_EQ(1, stream.call(bucketRequest(seq), doneProc, 0));
  }
  // Makes sure the three calls have gone out, so the close meets calls waiting for answers.
  ASSERT_TRUE(peer.waitReceived(3));
  stream.close();
  ASSERT_TRUE(events.waitCount(3, 1));
  // Compared without waiting for completions: a completion that came after event 3 would make this
  // fail.
  EXPECT_EQ(3u, completions.size()); // all done before event 3 was reported
  for (auto& d : completions.done) {
    EXPECT_FALSE(d.second);
  }
  EXPECT_EQ(-1, stream.call(bucketRequest(9), doneProc, 0));
  CSockAddrIPv4 addr("127.0.0.1", peer.port());
  EXPECT_EQ(-1, stream.connect(StreamStateProc(&EventLog::onEvent, &events), &addr)); // can not connect again
}

TEST_F(StreamTest, BrokenWithoutSessionFailsLaterCalls) {
  FakePeer peer;
  CStream stream;
  connect(stream, peer);
  EXPECT_EQ(1, stream.call(bucketRequest(1), doneProc, 0));
  // The order matters: call 1 must reach the peer before the break, and event 2 must be in before
  // the later calls are expected to fail.
  ASSERT_TRUE(peer.waitReceived(1));
  ASSERT_TRUE(peer.closeClient());
  ASSERT_TRUE(events.waitCount(2, 1));
  EXPECT_EQ(-1, stream.call(bucketRequest(2), doneProc, 0));
  EXPECT_EQ(-1, stream.call(PacketPtr(new COc2mdsRenewLeaseNotify(3))));
  stream.close();
  ASSERT_TRUE(events.waitCount(3, 1));
  // The refused call 2 returned -1 and adds no completion.
  ASSERT_EQ(1u, completions.size()); // the call sent before the break ends with the close
}

TEST_F(StreamTest, QueueLimitWhileSessionNotRunning) {
  FakePeer peer; // never answers the login: calls stay cached
  Login login;
  CStream stream;
  // Both procs are needed; an empty request proc is refused, and the stream can still be set up
  // afterwards.
  ASSERT_FALSE(stream.setSessionInit(-1, LoginRequestProc(), LoginResponseProc(&Login::onResponse, &login)));
  ASSERT_TRUE(stream.setSessionInit(-1, LoginRequestProc(&Login::onRequest, &login),
                                    LoginResponseProc(&Login::onResponse, &login)));
  // Long enough for the login to stay pending while the queue is filled; a login time-out would
  // break the channel first.
  ASSERT_TRUE(stream.setConnectTimeout(10000, false));
  connect(stream, peer);
  for (uint32_t i = 0; i < 30; ++i) {
    ASSERT_EQ(1, stream.call(PacketPtr(new COc2mdsRenewLeaseNotify(100 + i)))) << i;
  }
  // The 31st notification is refused with 0, while calls are still taken.
  EXPECT_EQ(0, stream.call(PacketPtr(new COc2mdsRenewLeaseNotify(200)))); // 30 notifications at most
  // 30 notifications and 20 calls make the 50 that may wait in all, so the next call is refused.
  for (uint32_t i = 0; i < 20; ++i) {
    ASSERT_EQ(1, stream.call(bucketRequest(i + 1), doneProc, 0)) << i;
  }
  EXPECT_EQ(0, stream.call(bucketRequest(99), doneProc, 0)); // 50 waiting
  stream.close();
  ASSERT_TRUE(events.waitCount(3, 1));
  // Only the 20 accepted calls complete on close; notifications have no completion, and neither
  // has the refused call 99.
  EXPECT_EQ(20u, completions.size());
}

TEST_F(StreamTest, SessionReconnectsLogsInAndResends) {
  FakePeer peer;
  // While false, the peer answers logins only, which leaves the three calls open for the
  // reconnect.
  std::atomic<bool> answerCalls{false};
  peer.setScript([&](const FakePeer::Received& r) { return answerCalls ? answerLoginAndBucket(r) : answerLogin(r); });
  Login login;
  CStream stream;
  ASSERT_NO_FATAL_FAILURE(logIn(stream, peer, login));
  for (uint32_t seq = 11; seq <= 13; ++seq) {
    ASSERT_EQ(1, stream.call(bucketRequest(seq), doneProc, 0));
  }
  ASSERT_TRUE(peer.waitReceived(5)); // two login steps and three calls
  ASSERT_TRUE(peer.closeClient());
  ASSERT_TRUE(peer.waitClientGone()); // the peer's thread is past its answers on the first connection
  // Set only now: earlier, a call could be answered on the first connection and would not be
  // resent.
  answerCalls = true;
  ASSERT_TRUE(events.waitCount(2, 1));
  ASSERT_TRUE(events.waitCount(0, 2)); // about 1 s later: connected again
  ASSERT_TRUE(completions.wait(3));
  EXPECT_EQ(2, login.sessions.load());
  // Two logins of two steps each.
  EXPECT_EQ(4, login.requests.load());
  std::vector<uint32_t> resent;
  for (const auto& r : peer.received()) {
    if (r.connection == 2 && r.cmd == mdsCreateObjectBucket) {
      resent.push_back(r.seq);
    }
  }
  // Open calls are resent newest first, after the new login.
  EXPECT_EQ((std::vector<uint32_t>{13, 12, 11}), resent);
  for (auto& d : completions.done) {
    EXPECT_TRUE(d.second);
  }
  closeAndWait(stream);
}

namespace {
// Log lines may come from the stream's threads, so the text has its own lock. It gathers over the
// whole run of the program and is not cleared.
std::mutex logLock;
std::string logText;
void captureLog(const char* text) {
  std::lock_guard<std::mutex> guard(logLock);
  logText += text;
}
} // namespace

TEST_F(StreamTest, LoginStepTimeOutBreaksTheChannel) {
  Orvex::Infra::PrintProc observer(&captureLog);
  // Attached before connecting, so the time-out line can not be missed. It is read after event 2,
  // so it must be logged before that event is reported.
  Orvex::Infra::attachPrint(observer);
  FakePeer peer; // never answers
  Login login;
  CStream stream;
  ASSERT_TRUE(stream.setConnectTimeout(500, false)); // 2 slots per login step
  ASSERT_TRUE(stream.setSessionInit(-1, LoginRequestProc(&Login::onRequest, &login),
                                    LoginResponseProc(&Login::onResponse, &login)));
  connect(stream, peer);
  ASSERT_TRUE(events.waitCount(2, 1));
  Orvex::Infra::detachPrint(observer);
  {
    std::lock_guard<std::mutex> guard(logLock);
    EXPECT_NE(std::string::npos, logText.find("session init timeout, step:0")) << logText;
  }
  closeAndWait(stream);
}

TEST_F(StreamTest, DisconnectInSessionModeLogsInAgain) {
  FakePeer peer;
  peer.setScript(&answerLogin);
  Login login;
  CStream stream;
  ASSERT_NO_FATAL_FAILURE(logIn(stream, peer, login));
  // Unlike close, disconnect leaves the session mode on, and the stream connects and logs in again
  // by itself.
  stream.disconnect();
  ASSERT_TRUE(events.waitCount(0, 2));
  EXPECT_TRUE(login.waitSessions(2));
  EXPECT_EQ(2, peer.clients());
  EXPECT_TRUE(peer.waitClientGone(1)); // the first connection, closed by the client
  closeAndWait(stream);
}

// Tests run side by side: a program elsewhere may still connect to a port number it holds from
// an earlier server, which this peer's listener now has. Its connections, made before the client
// and during its session, must leave the session, its requests and which connection the peer
// takes for its client alone.
TEST_F(StreamTest, StrayConnectionsLeaveTheSessionAlone) {
  FakePeer peer;
  peer.setScript(&answerLoginAndBucket);
  // Connected before the client, so the peer can not simply take its first connection for the
  // client.
  StrayConnection early(peer.port());
  ASSERT_TRUE(early.connected());
  Login login;
  CStream stream;
  ASSERT_NO_FATAL_FAILURE(logIn(stream, peer, login));
  PacketPtr response;
  ASSERT_EQ(0, stream.call(bucketRequest(11), &response, 3000));
  {
    // Ends with the block, which covers a stray that comes and goes in the middle of the session.
    StrayConnection brief(peer.port());
    ASSERT_TRUE(brief.connected());
  }
  StrayConnection during(peer.port());
  ASSERT_TRUE(during.connected());
  ASSERT_EQ(0, stream.call(bucketRequest(12), &response, 3000));
  ASSERT_NE(nullptr, response.as<CResOc2mdsCreateObjectBucketMessage>());
  EXPECT_EQ(1012u, response.as<CResOc2mdsCreateObjectBucketMessage>()->getBucketId());
  EXPECT_EQ(0, events.count(2));
  EXPECT_EQ(1, peer.clients());

  // The client, not a newer stray, is the one the peer closes; it comes back as client 2.
  ASSERT_TRUE(peer.closeClient());
  ASSERT_TRUE(events.waitCount(2, 1));
  ASSERT_TRUE(events.waitCount(0, 2));
  ASSERT_TRUE(login.waitSessions(2));
  std::vector<std::pair<int, uint16_t>> seen;
  for (const auto& r : peer.received()) {
    seen.emplace_back(r.connection, r.cmd);
  }
  // Connection 1 carries two login steps and calls 11 and 12. Connection 2 carries the login
  // alone, since both calls were answered and nothing is left to resend.
  const std::vector<std::pair<int, uint16_t>> expected{
      {1, mdsRequestLogin}, {1, mdsRequestLogin}, {1, mdsCreateObjectBucket}, {1, mdsCreateObjectBucket},
      {2, mdsRequestLogin}, {2, mdsRequestLogin}};
  EXPECT_EQ(expected, seen);
  closeAndWait(stream);
}
