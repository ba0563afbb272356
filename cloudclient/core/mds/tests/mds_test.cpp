/*
 * Drives CMDSClient against a scripted metadata server, with one server process per test. A test
 * steers the server with JSON fragments through command(), then checks two sides: what the client
 * returns or calls back, and the records the server prints. The fixture starts the server, start()
 * builds a client and logs it in, and TearDown closes the client before the server goes. Callbacks
 * and state changes land in Seen, which tests wait on instead of sleeping for a fixed time.
 */
#include "mds/MdsClient.h"

#include "FakeMdsProcess.h"
#include "FakePeer.h"
#include "Infra/Error.h"
#include "NetFramework/NetHandler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <unistd.h>

using namespace Orvex::Kelm;

namespace {

// GoogleTest runs this once around all tests and owns the object. The response types are
// registered before the network threads exist, and the pool goes only after the last test has
// closed its clients.
class NetEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    registerMdsResponses();
    ASSERT_EQ(0, Orvex::NetFramework::CNetThread::CreateThreadPool(4, false));
  }
  void TearDown() override { Orvex::NetFramework::CNetThread::DestroyThreadPool(); }
};
::testing::Environment* const netEnvironment = ::testing::AddGlobalTestEnvironment(new NetEnvironment);

// Given both to the server's command line and to the client's configuration, so that the two ends
// of a login agree.
const int uid = 7;
const char* const token = "tok-42";

// What the state listener and the allocation callbacks saw.
struct Seen {
  std::mutex lock;
  std::condition_variable cv;
  std::vector<int> states;
  std::vector<int> results; // per callback: -1 null, else object count (1 for a write allocation)
  std::vector<ObjectInfo> objects;

  void onState(int s) {
    std::lock_guard<std::mutex> g(lock);
    states.push_back(s);
    cv.notify_all();
  }
  void onWrite(void* p) {
    std::lock_guard<std::mutex> g(lock);
    results.push_back(p ? 1 : -1);
    if (p) objects.push_back(*static_cast<ObjectInfo*>(p));
    cv.notify_all();
  }
  void onRead(void* p) {
    std::lock_guard<std::mutex> g(lock);
    // An answer without objects gives 0, which stays distinct from the -1 of a null answer.
    results.push_back(p ? (int)static_cast<FileObjects*>(p)->objects.size() : -1);
    cv.notify_all();
  }
  // Counts results since the test began, not since the last wait: after one allocation has
  // answered, waiting for the next needs n = 2. Returns false after 20 seconds.
  bool waitResults(size_t n) {
    std::unique_lock<std::mutex> g(lock);
    return cv.wait_for(g, std::chrono::seconds(20), [&] { return results.size() >= n; });
  }
  // Also satisfied by a state that was reported earlier, so a test that expects the same state
  // again has to raise times.
  bool waitState(int s, int times = 1) {
    std::unique_lock<std::mutex> g(lock);
    return cv.wait_for(g, std::chrono::seconds(20),
                       [&] { return std::count(states.begin(), states.end(), s) >= times; });
  }
  std::vector<int> resultList() {
    std::lock_guard<std::mutex> g(lock);
    return results;
  }
};

// Polls every 20 ms, 50 times a second, so the default of 20 seconds makes 1000 checks. One last
// check after the loop catches a change during the final sleep. Meant for conditions that notify
// nobody, such as the client's state.
bool waitUntil(const std::function<bool()>& pred, int seconds = 20) {
  for (int i = 0; i < seconds * 50; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

class MdsClientTest : public ::testing::Test {
protected:
  void SetUp() override { fake.reset(new FakeMdsProcess(uid, token)); ASSERT_NE(0, fake->port()); }
  void TearDown() override {
    // The client closes first, while the server and seen still exist, since close() can run
    // callbacks that write into seen. The pointer is dropped without a delete.
    if (client) client->close();
    client = nullptr;
    fake.reset();
  }
  ObjectSystemConfig config(uint16_t port) {
    ObjectSystemConfig c;
    c.host = "127.0.0.1";
    c.port = port;
    c.user = "officer";
    c.password = "secret";
    c.userId = uid;
    c.token = token;
    return c;
  }
  // Returns what initialize returns, so a test of a refused login expects false here. Tests that
  // hold requests through a reconnection raise timeout to 5000 ms; loginWait bounds the login. The
  // listener is set before initialize so that it misses no state change.
  bool start(uint32_t timeout = 1000, uint32_t loginWait = 3000) {
    client = new CMDSClient();
    client->setListener(CMDSClient::StateListener(&Seen::onState, &seen));
    client->setPeriods(100, 60000, loginWait);
    ObjectSystemConfig c = config(fake->port());
    return client->initialize(&c, timeout);
  }
  AllocCallback writeCb() { return AllocCallback(&Seen::onWrite, &seen); }
  AllocCallback readCb() { return AllocCallback(&Seen::onRead, &seen); }
  // Keeps the session down: the server answers nothing and drops the link; the channel's next
  // connection hangs in its login.
  void takeSessionDown() {
    // Both settings go in one command: with the close alone, the client would reconnect and log in
    // again.
    ASSERT_TRUE(fake->command("\"silent\":true,\"close\":true"));
    ASSERT_TRUE(waitUntil([&] { return client->state() != CMDSClient::connected; }));
  }

  std::unique_ptr<FakeMdsProcess> fake;
  CMDSClient* client = nullptr;
  Seen seen;
};

// The login has two steps, numbered 0 and 1, so a successful step 1 means it is through. The
// layouts arrive with it, so findEcRule can be asked as soon as start() returns.
TEST_F(MdsClientTest, LogsInWithTheChallengeAnswerAndLearnsLayouts) {
  ASSERT_TRUE(start());
  EXPECT_EQ(CMDSClient::connected, client->state());
  EXPECT_TRUE(fake->waitFor("\"ev\":\"login\",\"ok\":true,\"step\":1"));
  // The second step carries the client name; its first step leaves name and password empty.
  auto step1 = fake->lines("\"step\":1");
  ASSERT_FALSE(step1.empty());
  EXPECT_NE(std::string::npos, step1[0].find("\"clientname\":\"user_"));
  EXPECT_NE(std::string::npos, fake->lines("COc2mdsRequestLoginMessage")[0].find("\"password\":\"\""));
  uint16_t rule = 0;
  EXPECT_TRUE(client->findEcRule(4, 2, &rule));
  EXPECT_EQ(11, rule);
  EXPECT_TRUE(client->findEcRule(1, 2, &rule));
  EXPECT_EQ(13, rule);
  EXPECT_FALSE(client->findEcRule(6, 3, &rule));
  // A lease renewal follows the login; the first login is not reported to the listener.
  EXPECT_TRUE(fake->waitFor("COc2mdsRenewLeaseNotify"));
  EXPECT_TRUE(fake->waitFor("COc2mdsHeartBeatMessage", 3));
  EXPECT_TRUE(seen.states.empty());
  EXPECT_EQ(1, client->reportedState());
}

// The third argument differs between the two calls and the answers must still be equal: it has no
// part in the digest.
TEST_F(MdsClientTest, ChallengeAnswerMatchesTheDigestRecipe) {
  std::string a, b;
  CMDSClient::encrypt(7, "orvex", "default", "5f1c0a", "", a);
  CMDSClient::encrypt(7, "orvex", "other", "5f1c0a", "", b);
  EXPECT_EQ(a, b);
  // md5(md5("7:orvex:") + ":5f1c0a") as python3's hashlib computes it.
  FILE* p = popen("python3 -c \"import hashlib;a=hashlib.md5(b'7:orvex:').hexdigest();"
                  "print(hashlib.md5((a+':5f1c0a').encode()).hexdigest())\"",
                  "r");
  ASSERT_NE(nullptr, p);
  // Room for the 32 hex digits, the newline that fgets keeps and the final NUL, 34 bytes in all.
  char line[64] = {};
  ASSERT_NE(nullptr, fgets(line, sizeof line, p));
  pclose(p);
  EXPECT_EQ(std::string(line, 32), a);
}

// The login step at which the server refuses, the code it sends, and the last error the client
// must end with. Code and last error differ only when the server sends 0.
struct RefusedLogin {
  int step;
  int code;
  int lastError;
};

class RefusedLoginTest : public MdsClientTest, public ::testing::WithParamInterface<RefusedLogin> {};

TEST_P(RefusedLoginTest, FailsWithTheServersCodeAndEndsClosed) {
  const RefusedLogin c = GetParam();
  ASSERT_TRUE(fake->command("\"login\":\"refuse\",\"step\":" + std::to_string(c.step) +
                            ",\"code\":" + std::to_string(c.code)));
  EXPECT_FALSE(start());
  EXPECT_EQ(c.lastError, Orvex::Infra::getLastError());
  // Polled, as initialize may return before the client has finished closing.
  EXPECT_TRUE(waitUntil([&] { return client->state() == CMDSClient::closed; }));
  uint64_t bucket = 0;
  EXPECT_EQ(-1, client->objectCollectionAllocStorageForWirte(1, 2, 0, writeCb()));
  EXPECT_EQ(-1, client->createBucket(&bucket));
}

INSTANTIATE_TEST_SUITE_P(Steps, RefusedLoginTest,
                         ::testing::Values(RefusedLogin{0, -10016, -10016}, RefusedLogin{1, -10009, -10009},
                                           // A refusal without a code is still a refusal.
                                           RefusedLogin{1, 0, -10010}));

// The server answers nothing, so only the login wait, cut to 1000 ms here, ends the attempt.
TEST_F(MdsClientTest, SilentServerFailsTheLoginWithNetworkError) {
  ASSERT_TRUE(fake->command("\"silent\":true"));
  EXPECT_FALSE(start(1000, 1000));
  EXPECT_EQ(-10010, Orvex::Infra::getLastError());
  EXPECT_TRUE(waitUntil([&] { return client->state() == CMDSClient::closed; }));
}

// The order matters. An empty password and a null configuration fail with -10003 and leave the
// client in its first state, which is why the third call still reaches the network and fails with
// -10010. That attempt uses the client up, so the fourth gets -10005 in spite of a good
// configuration.
TEST_F(MdsClientTest, RefusedConnectionAndBadConfiguration) {
  client = new CMDSClient();
  ObjectSystemConfig bad = config(fake->port());
  bad.password = "";
  EXPECT_FALSE(client->initialize(&bad, 1000));
  EXPECT_EQ(-10003, Orvex::Infra::getLastError());
  EXPECT_FALSE(client->initialize(nullptr, 1000));
  EXPECT_EQ(-10003, Orvex::Infra::getLastError());
  ObjectSystemConfig refused = config(CloudProtoKit::refusedPort());
  client->setPeriods(100, 60000, 3000);
  EXPECT_FALSE(client->initialize(&refused, 1000));
  EXPECT_EQ(-10010, Orvex::Infra::getLastError());
  // Not in its first state any more: a second initialize is refused.
  ObjectSystemConfig good = config(fake->port());
  EXPECT_FALSE(client->initialize(&good, 1000));
  EXPECT_EQ(-10005, Orvex::Infra::getLastError());
}

// close() has to work on a client without a session or a configuration. The pointer is cleared so
// that TearDown does not close it again.
TEST_F(MdsClientTest, NeverInitialisedClientCloses) {
  client = new CMDSClient();
  client->close();
  client = nullptr;
}

// The link stays up but heartbeats go unanswered, so the client must notice by itself and report
// 2, then log in again and report 1. Answers are switched back on only after the 2 has been seen;
// otherwise the session might recover without a reset.
TEST_F(MdsClientTest, UnansweredHeartbeatsResetTheSessionAndItComesBack) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(fake->command("\"heartbeat\":\"drop\""));
  ASSERT_TRUE(seen.waitState(2));
  ASSERT_TRUE(fake->command("\"heartbeat\":\"answer\""));
  ASSERT_TRUE(seen.waitState(1));
  EXPECT_TRUE(waitUntil([&] { return client->state() == CMDSClient::connected; }));
  EXPECT_GE(fake->count("\"ev\":\"accept\""), 2);
  std::lock_guard<std::mutex> g(seen.lock);
  ASSERT_GE(seen.states.size(), 2u);
  EXPECT_EQ(2, seen.states[0]);
  EXPECT_EQ(1, seen.states[1]);
}

TEST_F(MdsClientTest, RequestDuringReconnectionWaitsForTheLogin) {
  ASSERT_TRUE(start(5000));
  ASSERT_TRUE(fake->command("\"close\":true"));
  // Asked once the client knows the link is gone (a request already on the dying link waits
  // out its time-out).
  ASSERT_TRUE(waitUntil([&] { return client->state() != CMDSClient::connected; }));
  SystemInfo info;
  EXPECT_EQ(0, client->getSystemInfo(&info));
  EXPECT_EQ(3u, info.totalNodes);
  EXPECT_EQ(500u, info.spaceLeft);
  EXPECT_EQ(7u, info.reservedCapacity);
  // A uuid of 40 characters fills the 32 of the record, with no terminating NUL.
  EXPECT_EQ(0, memcmp(info.mdsUuid, "0123456789abcdef0123456789abcdef", 32));
}

// Tests run in parallel: a program elsewhere may still connect to a port number it holds from
// an earlier server, which this server's listener now has. Its connections, a bare one and a
// whole second session, must leave the client's session and its requests alone.
TEST_F(MdsClientTest, ConnectionsFromOtherProgramsLeaveTheSessionAlone) {
  ASSERT_TRUE(start());
  CMDSClient* other = new CMDSClient();
  other->setPeriods(100, 60000, 3000);
  ObjectSystemConfig c = config(fake->port());
  EXPECT_TRUE(other->initialize(&c, 1000));
  CloudProtoKit::StrayConnection bare(fake->port());
  ASSERT_TRUE(bare.connected());
  // Three accepts: the client, the second session and the bare connection. This makes sure the
  // strangers are there before the request is sent.
  ASSERT_TRUE(fake->waitFor("\"ev\":\"accept\"", 3));
  uint64_t bucket = 0;
  EXPECT_EQ(0, client->createBucket(&bucket)) << Orvex::Infra::getLastError();
  // Answered on the client's first connection, which nothing closed, after its only login. The
  // connection is known by its login: the fake numbers connections as it accepts them, and one
  // from elsewhere in the suite may come first.
  const std::string name = "\"clientname\":\"" + client->clientName() + "\"";
  std::string conn;
  for (const std::string& l : fake->lines("COc2mdsRequestLoginMessage")) {
    // Keeps the record's start up to and including the first comma, for example {"conn":1, where
    // the comma keeps connection 1 from matching 12 or 13.
    if (l.find(name) != std::string::npos && l.compare(0, 8, "{\"conn\":") == 0) {
      conn = l.substr(0, l.find(',') + 1);
    }
  }
  ASSERT_FALSE(conn.empty());
  const auto asked = fake->lines("COc2mdsCreateObjectBucketMessage");
  ASSERT_EQ(1u, asked.size());
  EXPECT_EQ(0u, asked[0].find(conn)) << asked[0];
  EXPECT_EQ(0, fake->count(conn + "\"ev\":\"closed\""));
  EXPECT_EQ(1, fake->count(name + ",\"ev\":\"login\""));
  EXPECT_EQ(CMDSClient::connected, client->state());
  EXPECT_EQ(CMDSClient::connected, other->state());
  other->close();
}

// A failed login after a reconnection must not leave the client logging in for good.
TEST_F(MdsClientTest, FailedReloginIsRetried) {
  ASSERT_TRUE(start());
  // times 1 limits the refusal to the next login, and the close forces that login to happen.
  ASSERT_TRUE(fake->command("\"login\":\"refuse\",\"step\":1,\"code\":-10016,\"times\":1,\"close\":true"));
  ASSERT_TRUE(fake->waitFor("\"refused\":true"));
  ASSERT_TRUE(fake->waitFor("\"ev\":\"login\",\"ok\":true,\"step\":1", 2));
  EXPECT_TRUE(waitUntil([&] { return client->state() == CMDSClient::connected; }));
  uint64_t bucket = 0;
  EXPECT_EQ(0, client->createBucket(&bucket));
}

TEST_F(MdsClientTest, SynchronousRequestsOnSuccess) {
  ASSERT_TRUE(start());
  uint64_t bucket = 0;
  ASSERT_EQ(0, client->createBucket(&bucket));
  EXPECT_EQ(4242u, bucket);
  EXPECT_EQ(0, client->findBucket(bucket));
  EXPECT_EQ(0, client->removeBucket(bucket));
  ObjectCollectionInfo info;
  ASSERT_EQ(0, client->createObjectCollection(bucket, SingleFileCollection, 11, &info));
  EXPECT_EQ(7001u, info.ObjectCollectionId);
  EXPECT_EQ(3u, info.ClusterId);
  EXPECT_EQ((uint32_t)ObjectCollectionWrite, info.mode);
  EXPECT_EQ(65536u, info.pieceSize);
  EXPECT_TRUE(fake->waitFor("\"rule\":11"));
  ObjectCollectionInfo container;
  ASSERT_EQ(0, client->createObjectCollection(bucket, ContainerCollection, 12, &container));
  EXPECT_EQ((uint32_t)ContainerCollection, container.type);
  EXPECT_EQ(12345u, container.beginOffset);
  EXPECT_EQ(-1, client->createObjectCollection(bucket, 3, 12, &container));
  FileObjects objects;
  ObjectCollectionInfo opened;
  ASSERT_EQ(0, client->openObjectCollection(bucket, 7001, &objects, &opened));
  EXPECT_EQ(1u, objects.objects.size());
  EXPECT_EQ(4u, opened.dataNum);
  EXPECT_EQ(2u, opened.parityNum);
  EXPECT_EQ((uint32_t)ObjectCollectionRead, opened.mode);
  // Opening asks for the objects of the first 4294967296 bytes, 2^32 or 4 GiB, from offset 0.
  EXPECT_TRUE(fake->waitFor("\"hopeLength\":4294967296,\"isFirst\":1,\"offsetOfFile\":0"));
  FileStat stat;
  std::memset(&stat, 0, sizeof stat);
  ASSERT_EQ(0, client->getObjectCollectionInfo(7001, &stat));
  EXPECT_EQ(5555u, stat.length);
  EXPECT_EQ(100u, stat.createTime);
  EXPECT_EQ(200u, stat.modifyTime);
  EXPECT_EQ(1, stat.unclosed);
  ObjectInfo last;
  ASSERT_EQ(0, client->getObjectCollectionLastObjectInfo(bucket, 7001, &last));
  EXPECT_EQ(1u, last.objectId);
  EXPECT_TRUE(fake->waitFor("\"hopeLength\":0,\"isFirst\":0,\"offsetOfFile\":-1"));
  EXPECT_EQ(0, client->closeObjectCollection(bucket, 7001, 3, 2, 123456));
  EXPECT_TRUE(fake->waitFor("\"fileLength\":123456,\"fileMode\":2,\"lastObjectId\":3"));
  EXPECT_EQ(0, client->deleteObjectCollection(bucket, 7001));
  // The layouts asked again replace those of the login.
  CObjectRedundanceCaps caps;
  ASSERT_TRUE(client->getRedundanceCaps(&caps));
  // A layout is packed into one number, with the data count in the upper 16 bits and the parity
  // count in the lower: 4 and 2 give 262144 + 2 = 262146.
  EXPECT_EQ(std::vector<uint32_t>{(4u << 16) + 2}, caps.getMap());
  uint16_t rule = 0;
  EXPECT_TRUE(client->findEcRule(4, 2, &rule));
  EXPECT_EQ(21, rule);
  EXPECT_FALSE(client->findEcRule(8, 3, &rule));
}

struct ErrorCase {
  int cmd;
  int code;
  int expectLastError;
};

class RequestErrorTest : public MdsClientTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(RequestErrorTest, ServerErrorReachesTheCaller) {
  const ErrorCase c = GetParam();
  ASSERT_TRUE(start());
  ASSERT_TRUE(fake->command("\"answer\":" + std::to_string(c.cmd) + ",\"error\":" + std::to_string(c.code)));
  int r = 0;
  uint64_t bucket = 0;
  ObjectCollectionInfo info;
  FileObjects objects;
  FileStat stat;
  ObjectInfo object;
  SystemInfo sys;
  // Maps the command number to the client call that sends it. A number missing here would leave r
  // at 0 and fail the check below.
  switch (c.cmd) {
  case 1009: r = client->getSystemInfo(&sys); break;
  case 1011: r = client->createBucket(&bucket); break;
  case 1012: r = client->removeBucket(5); break;
  case 1013: r = client->findBucket(5); break;
  case 1001: r = client->createObjectCollectionWithTimeOut(5, 11, &info); break;
  case 1016: r = client->createContainerWithTimeOut(5, 11, &info); break;
  case 1005: r = client->openObjectCollection(5, 9, &objects, &info); break;
  case 1007: r = client->getObjectCollectionInfo(9, &stat); break;
  case 1004: r = client->closeObjectCollection(5, 9, 1, 2, 3); break;
  case 1006: r = client->deleteObjectCollection(5, 9); break;
  }
  // Only -40021 comes back as the result itself; for the other codes the result is -1 and the code
  // is found in the last error.
  EXPECT_EQ(c.expectLastError == -40021 ? -40021 : -1, r);
  EXPECT_EQ(c.expectLastError, Orvex::Infra::getLastError());
  // An answered error is final: the request must not wait on the list for a resend.
  EXPECT_EQ(0u, client->retryListSize());
}

INSTANTIATE_TEST_SUITE_P(Commands, RequestErrorTest,
                         ::testing::Values(ErrorCase{1009, -40001, -40001}, ErrorCase{1011, -80005, -80005},
                                           ErrorCase{1012, -10008, -10008}, ErrorCase{1013, -10009, -10009},
                                           ErrorCase{1001, -40003, -40003}, ErrorCase{1001, -40021, -40021},
                                           ErrorCase{1016, -10020, -10020}, ErrorCase{1005, -10002, -10002},
                                           ErrorCase{1007, -10002, -10002}, ErrorCase{1004, -10004, -10004},
                                           ErrorCase{1006, -10002, -10002}));

// The server receives the request but drops its answer, so the time-out ends it. The code depends
// on the request: creating a bucket ends with -10010, creating a collection with -20007.
TEST_F(MdsClientTest, UnansweredRequestFailsWithItsCode) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(fake->command("\"answer\":1011,\"drop\":true,\"times\":1"));
  uint64_t bucket = 0;
  EXPECT_EQ(-1, client->createBucket(&bucket));
  EXPECT_EQ(-10010, Orvex::Infra::getLastError());
  ASSERT_TRUE(fake->command("\"answer\":1001,\"drop\":true,\"times\":1"));
  ObjectCollectionInfo info;
  EXPECT_EQ(-1, client->createObjectCollectionWithTimeOut(5, 11, &info));
  EXPECT_EQ(-20007, Orvex::Infra::getLastError());
}

// The server refuses the first create with -40021 and answers the second, so two messages and a
// result of 0 show one retry inside createObjectCollection. The WithTimeOut variant in the error
// tests returns that code to its caller instead.
TEST_F(MdsClientTest, CreateIsRetriedWhileDataNodesAreNotReady) {
  ASSERT_TRUE(start(5000));
  ASSERT_TRUE(fake->command("\"answer\":1001,\"error\":-40021,\"times\":1"));
  ObjectCollectionInfo info;
  EXPECT_EQ(0, client->createObjectCollection(5, SingleFileCollection, 11, &info));
  EXPECT_EQ(2, fake->count("\"name\":\"COc2mdsCreateObjectCollectionMessage\""));
  EXPECT_EQ(7001u, info.ObjectCollectionId);
}

// Records the object layer would divide by or index with are refused at the boundary.
TEST_F(MdsClientTest, ImplausibleSuccessAnswersAreRefused) {
  ASSERT_TRUE(start());
  // Each command spoils one field of the next answer only, so a request meets one bad value in an
  // otherwise successful answer.
  ASSERT_TRUE(fake->command("\"answer\":1011,\"values\":{\"bucketId\":0},\"times\":1"));
  uint64_t bucket = 0;
  EXPECT_EQ(-1, client->createBucket(&bucket));
  EXPECT_EQ(-10015, Orvex::Infra::getLastError());
  ASSERT_TRUE(fake->command("\"answer\":1001,\"values\":{\"fileId\":0},\"times\":1"));
  ObjectCollectionInfo info;
  EXPECT_EQ(-1, client->createObjectCollection(5, SingleFileCollection, 11, &info));
  EXPECT_EQ(-10015, Orvex::Infra::getLastError());
  ASSERT_TRUE(fake->command("\"answer\":1016,\"values\":{\"pieceType\":0},\"times\":1"));
  EXPECT_EQ(-1, client->createObjectCollection(5, ContainerCollection, 11, &info));
  ASSERT_TRUE(fake->command("\"answer\":1005,\"values\":{\"dataNum\":0},\"times\":1"));
  FileObjects objects;
  EXPECT_EQ(-1, client->openObjectCollection(5, 9, &objects, &info));
  EXPECT_EQ(-10015, Orvex::Infra::getLastError());
  // The two spoiled answers queue up, one for each allocation below. An allocation has already
  // returned 0 when its answer comes, so the refusal can only reach the caller as a null in the
  // callback.
  ASSERT_TRUE(fake->command("\"answer\":1003,\"values\":{\"object\":{\"objectId\":0}},\"times\":1"));
  ASSERT_TRUE(fake->command("\"answer\":1003,\"values\":{\"object\":{\"dataNum\":9}},\"times\":1"));
  EXPECT_EQ(0, client->objectCollectionAllocStorageForWirte(5, 9, 0, writeCb()));
  EXPECT_EQ(0, client->objectCollectionAllocStorageForWirte(5, 9, 0, writeCb()));
  ASSERT_TRUE(seen.waitResults(2));
  EXPECT_EQ((std::vector<int>{-1, -1}), seen.resultList());
}

TEST_F(MdsClientTest, AllocationsAnswerTheirCallbacks) {
  ASSERT_TRUE(start());
  EXPECT_EQ(0, client->objectCollectionAllocStorageForWirte(5, 9, 65536, writeCb()));
  ASSERT_TRUE(seen.waitResults(1));
  EXPECT_TRUE(fake->waitFor("\"bucketId\":5,\"excludeNodes\":[],\"fileId\":9,\"offset\":65536"));
  ASSERT_EQ(1u, seen.objects.size());
  EXPECT_EQ(9u, seen.objects[0].fileId);
  EXPECT_EQ(6u, seen.objects[0].blocks.size());
  EXPECT_EQ(0, client->objectCollectionAllocStorageForRead(5, 9, 0, 262144, readCb()));
  ASSERT_TRUE(seen.waitResults(2));
  EXPECT_EQ(1, seen.resultList()[1]);
  EXPECT_EQ(-1, client->objectCollectionAllocStorageForRead(5, 9, 0, 0, readCb()));
  ASSERT_TRUE(fake->command("\"answer\":1005,\"error\":-10002,\"times\":1"));
  EXPECT_EQ(0, client->objectCollectionAllocStorageForRead(5, 9, 0, 262144, readCb()));
  ASSERT_TRUE(seen.waitResults(3));
  EXPECT_EQ(-1, seen.resultList()[2]);
}

// Two refusals with -40021 are retried unseen and the third request succeeds: one callback, three
// messages. -40013 is not retried, so the fourth message is the last and its callback gets null.
TEST_F(MdsClientTest, WriteAllocationIsRetriedOnlyForItsRetryCodes) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(fake->command("\"answer\":1003,\"error\":-40021,\"times\":2"));
  EXPECT_EQ(0, client->objectCollectionAllocStorageForWirte(5, 9, 0, writeCb()));
  ASSERT_TRUE(seen.waitResults(1));
  EXPECT_EQ(1, seen.resultList()[0]);
  // the fake's record comes through its output, which can lag behind its answer
  EXPECT_TRUE(waitUntil([&] { return fake->count("\"name\":\"COc2mdsAllocStorageMessage\"") == 3; }));
  ASSERT_TRUE(fake->command("\"answer\":1003,\"error\":-40013,\"times\":1"));
  EXPECT_EQ(0, client->objectCollectionAllocStorageForWirte(5, 9, 0, writeCb()));
  ASSERT_TRUE(seen.waitResults(2));
  EXPECT_EQ(-1, seen.resultList()[1]);
  // the fake's record comes through its output, which can lag behind its answer
  EXPECT_TRUE(waitUntil([&] { return fake->count("\"name\":\"COc2mdsAllocStorageMessage\"") == 4; }));
}

TEST_F(MdsClientTest, RequestsMadeWhileDownAreResentAfterLogin) {
  ASSERT_TRUE(start(5000)); // the write allocation may wait 15 s in the list
  takeSessionDown();
  // Three requests are made without a session and all three are kept. The allocation and the
  // report return 0, while the close returns -1 with -10010 and is still sent after the login.
  EXPECT_EQ(0, client->objectCollectionAllocStorageForWirte(5, 9, 0, writeCb()));
  BadBlockInfo bad;
  bad.block.fileId = 9;
  bad.block.objectId = 1;
  bad.block.blockId = 2;
  EXPECT_EQ(0, client->reportBadBlock(1, bad));
  EXPECT_EQ(-1, client->closeObjectCollection(5, 9, 1, 2, 100));
  EXPECT_EQ(-10010, Orvex::Infra::getLastError());
  EXPECT_EQ(3u, client->retryListSize());
  // The hung connection is dropped, so the channel's next one logs in at once.
  ASSERT_TRUE(fake->command("\"silent\":false,\"close\":true"));
  ASSERT_TRUE(seen.waitResults(1));
  EXPECT_EQ(1, seen.resultList()[0]);
  ASSERT_TRUE(fake->waitFor("\"name\":\"COc2mdsReportBadBlockNofity\""));
  ASSERT_TRUE(fake->waitFor("\"name\":\"COc2mdsCloseObjectCollectionMessage\""));
  EXPECT_TRUE(waitUntil([&] { return client->retryListSize() == 0; }));
}

// With a time-out of 1000 ms the read is given up after about 1 second and the write after about
// 3. That gap lets the test find exactly one entry left after the first callback.
TEST_F(MdsClientTest, AllocationsDownTooLongAreCalledBackWithNull) {
  ASSERT_TRUE(start());
  takeSessionDown();
  EXPECT_EQ(0, client->objectCollectionAllocStorageForRead(5, 9, 0, 4096, readCb()));
  EXPECT_EQ(0, client->objectCollectionAllocStorageForWirte(5, 9, 0, writeCb()));
  // Reads time out after one time-out, writes after three.
  ASSERT_TRUE(seen.waitResults(1));
  EXPECT_EQ(1u, client->retryListSize());
  ASSERT_TRUE(seen.waitResults(2));
  EXPECT_EQ((std::vector<int>{-1, -1}), seen.resultList());
  EXPECT_EQ(0u, client->retryListSize());
}

// close() must have run both callbacks by the time it returns, as the results are read right after
// it with no wait. The bad-block report and the collection close are pending too but have no
// callback, so exactly two results are expected.
TEST_F(MdsClientTest, CloseCallsBackEveryWaitingAllocation) {
  ASSERT_TRUE(start(5000));
  takeSessionDown();
  EXPECT_EQ(0, client->objectCollectionAllocStorageForWirte(5, 9, 0, writeCb()));
  EXPECT_EQ(0, client->objectCollectionAllocStorageForRead(5, 9, 0, 4096, readCb()));
  BadBlockInfo bad;
  EXPECT_EQ(0, client->reportBadBlock(0, bad));
  EXPECT_EQ(-1, client->closeObjectCollection(5, 9, 1, 2, 100));
  client->close();
  client = nullptr;
  EXPECT_EQ((std::vector<int>{-1, -1}), seen.resultList());
}

// Here the request has reached the server, unlike those that wait for a session. The wait for its
// record makes sure of that, and the dropped answer leaves it to close() to call back with null.
TEST_F(MdsClientTest, CloseWithAnAllocationInFlight) {
  ASSERT_TRUE(start(5000));
  ASSERT_TRUE(fake->command("\"answer\":1003,\"drop\":true"));
  EXPECT_EQ(0, client->objectCollectionAllocStorageForWirte(5, 9, 0, writeCb()));
  ASSERT_TRUE(fake->waitFor("\"name\":\"COc2mdsAllocStorageMessage\""));
  client->close();
  client = nullptr;
  EXPECT_EQ(std::vector<int>{-1}, seen.resultList());
}

} // namespace
