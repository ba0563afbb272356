// The catalog session and requests against the fake catalog server (testkit/cloudcatalog).
#include "CatalogClient.h"
#include "CatalogMessages.h"
#include "FakeCatalog.h"
#include "FakePeer.h"
#include "log_capture.h"

#include "Infra/Error.h"
#include "NetFramework/NetHandler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

using namespace Orvex::Kelm;
using CloudCatalogKit::FakeCatalog;

namespace {

// Set up once by GoogleTest before the first test and taken down after the last, so the tests
// share one pool of four network threads.
class NetEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    registerCatalogResponses();
    ASSERT_EQ(0, Orvex::NetFramework::CNetThread::CreateThreadPool(4, false));
  }
  void TearDown() override { Orvex::NetFramework::CNetThread::DestroyThreadPool(); }
};
::testing::Environment* const netEnvironment = ::testing::AddGlobalTestEnvironment(new NetEnvironment);

// Looks before it sleeps, so a condition that already holds costs nothing and a time-out of 0
// still looks once. With 30 it looks four times, at 0, 10, 20 and 30 ms of sleep, and then gives
// up. Time spent inside done is not counted.
bool waitFor(const std::function<bool()>& done, int timeoutMs) {
  for (int waited = 0; !done(); waited += 10) {
    if (waited >= timeoutMs) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The listener is a plain function, so its reports go to globals. The lock is needed because a
// state can change on another thread while a test is reading.
std::mutex g_reportsMutex;
std::vector<int> g_reports;
void onState(int state) {
  std::lock_guard<std::mutex> g(g_reportsMutex);
  g_reports.push_back(state);
}
// Returns a copy, so a test compares a fixed list while new reports may still come in.
std::vector<int> reports() {
  std::lock_guard<std::mutex> g(g_reportsMutex);
  return g_reports;
}

// Gives each test its own server and client, so a server command such as "silent on" cannot reach
// the next test. The client is set up but not logged in, and tests that need a session call
// login() first.
class CatalogSession : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(server.running());
    ASSERT_EQ("ok", server.command("user alice secret"));
    {
      std::lock_guard<std::mutex> g(g_reportsMutex);
      // The globals outlive the fixture, so reports of an earlier test must go before this client
      // can add its own.
      g_reports.clear();
    }
    client = new CCatalogClient();
    CatalogTimings t;
    t.loginWaitMs = 3000;
    t.stepTimeoutMs = 1000;
    t.heartbeatTimer = false; // the tests tick by hand
    t.connectStepMs = 50;
    // Timings and listener are in place before any test calls initialize, so they hold from the
    // first login on.
    client->setTimings(t);
    client->m_stateListener = CCatalogClient::StateListener(&onState);
  }
  void TearDown() override {
    // SetUp can stop at an assertion before the client is made.
    if (client != nullptr) {
      client->close();
    }
  }
  Config config(const char* user = "alice", const char* password = "secret") {
    Config c;
    c.host = "127.0.0.1";
    c.port = server.port();
    c.user = user;
    c.password = password;
    return c;
  }
  // The answer goes to the member info, which the login test checks field by field.
  bool login(uint32_t timeoutMs = 1000) {
    Config c = config();
    return client->initialize(c, timeoutMs, info);
  }

  FakeCatalog server;
  CCatalogClient* client = nullptr;
  MdsLoginInfo info;
};

} // namespace

TEST_F(CatalogSession, LogsInWithTheDigestAndHandsOutTheMetadataServer) {
  // Starts before the login, so that the two searches at the end cover what is logged during it.
  LogCapture capture;
  ASSERT_TRUE(login());
  EXPECT_EQ(CCatalogClient::stateConnected, client->getState());
  EXPECT_EQ("127.0.0.1", info.addr);
  EXPECT_EQ(9100u, info.port);
  EXPECT_EQ(42u, info.userId);
  EXPECT_EQ("token-of-alice", info.token);
  // One login takes two requests, step 0 and step 1. Later tests build on this: a count of 4 means
  // that the client has logged in a second time.
  EXPECT_EQ(2, server.count(csLoginCatalogService));
  EXPECT_TRUE(reports().empty()) << "the first login reports nothing";
  std::string log = capture.get();
  // Neither the password nor the token handed out by the server may reach the log.
  EXPECT_EQ(std::string::npos, log.find("secret"));
  EXPECT_EQ(std::string::npos, log.find("token-of-alice"));
}

// Equal input must give an equal digest, and a challenge that differs in its last digit alone must
// change it.
TEST_F(CatalogSession, DigestIsStableAndFollowsTheChallenge) {
  std::string a;
  std::string b;
  std::string c;
  CCatalogClient::encrypt("alice", "kelm", "md5", "1234", "secret", a);
  CCatalogClient::encrypt("alice", "kelm", "md5", "1234", "secret", b);
  CCatalogClient::encrypt("alice", "kelm", "md5", "1235", "secret", c);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  // An MD5 digest has 16 bytes, written as 32 lowercase hex digits.
  ASSERT_EQ(32u, a.size());
  EXPECT_EQ(std::string::npos, a.find_first_not_of("0123456789abcdef"));
  // md5("") and md5("a:b:" + md5("")) composed by hand: the three-step form.
  std::string empty;
  CCatalogClient::encrypt("", "", "", "", "", empty);
  EXPECT_EQ(32u, empty.size());
}

TEST_F(CatalogSession, RefusedOrUnansweredLoginFailsWithItsCode) {
  // setup is a command "login <step> <code>", where code 0 lets that step go on to the server's
  // own check. That is why the first two cases fail through their password or user name and the
  // last two through the code that was set.
  struct Case {
    const char* setup;
    const char* user;
    const char* password;
    int code;
  } cases[] = {
      {"login 0 0", "alice", "wrong", -60001},       // the server checks the digest
      {"login 0 0", "mallory", "secret", -60000},    // unknown at step 0
      {"login 1 -60009", "alice", "secret", -60009}, // refused at step 1
      {"login 0 -60006", "alice", "secret", -60006}, // refused at step 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setup);
    ASSERT_EQ("ok", server.command(c.setup));
    // Each case logs in with a client of its own, so no state is carried over from the refusal
    // before; the fixture's client stays unused here.
    CCatalogClient* one = new CCatalogClient();
    CatalogTimings t;
    t.heartbeatTimer = false;
    one->setTimings(t);
    Config cfg = config(c.user, c.password);
    MdsLoginInfo out;
    EXPECT_FALSE(one->initialize(cfg, 1000, out));
    // Read straight after the failed call, before another call can replace it.
    EXPECT_EQ(c.code, Orvex::Infra::getLastError());
    int state = one->getState();
    // The client may already have gone on from the failed login to closed when the state is read,
    // so both are accepted.
    EXPECT_TRUE(state == CCatalogClient::stateLoginFailed || state == CCatalogClient::stateClosed) << state;
    EXPECT_TRUE(out.token.empty());
    one->close();
    // Both steps are set back, or the refusal of this case would also decide the next one.
    server.command("login 0 0");
    server.command("login 1 0");
  }

  ASSERT_EQ("ok", server.command("silent on"));
  CCatalogClient* silent = new CCatalogClient();
  CatalogTimings t;
  // The server never answers in this part, so the whole wait is spent; 300 ms keeps the test
  // short.
  t.loginWaitMs = 300;
  t.heartbeatTimer = false;
  silent->setTimings(t);
  Config cfg = config();
  MdsLoginInfo out;
  EXPECT_FALSE(silent->initialize(cfg, 1000, out));
  EXPECT_EQ(-10016, Orvex::Infra::getLastError());
  silent->close();
}

TEST_F(CatalogSession, BadConfigurationAndSecondInitialize) {
  Config c = config();
  c.password = "";
  MdsLoginInfo out;
  EXPECT_FALSE(client->initialize(c, 1000, out));
  EXPECT_EQ(-10003, Orvex::Infra::getLastError());
  // The empty password is refused before a connection is made, so the server has counted none.
  EXPECT_EQ("0", server.command("conns")) << "nothing was sent";

  // Requests before a login fail at once.
  EXPECT_FALSE(client->createBucket("b", 1));
  EXPECT_EQ(-10016, Orvex::Infra::getLastError());

  ASSERT_TRUE(login());
  // A refused second call keeps the credentials of the first: the re-login after a loss works.
  Config other = config("bob", "other");
  EXPECT_FALSE(client->initialize(other, 1000, out));
  EXPECT_EQ(-10005, Orvex::Infra::getLastError());
  ASSERT_EQ("ok", server.command("kick"));
  // Two requests from the first login and two from the one after the kick make 4.
  ASSERT_TRUE(server.waitCount(csLoginCatalogService, 4, 5000));
  EXPECT_TRUE(waitFor([&] { return client->getState() == CCatalogClient::stateConnected; }, 3000));
  // Message 21010 must still name alice: the refused call with bob must not have replaced the
  // stored user.
  EXPECT_NE(std::string::npos, server.command("last 21010").find("\"username\": \"alice\""));
}

// Other tests' port probes and retrying programs reach whichever server has the number now.
TEST_F(CatalogSession, SilentConnectionsFromElsewhereAreNoClients) {
  // Connected before the client and silent, so a server that counted bare connections would answer
  // 2 below.
  CloudProtoKit::StrayConnection early(server.port());
  ASSERT_TRUE(early.connected());
  ASSERT_TRUE(login());
  EXPECT_EQ("1", server.command("conns"));

  CloudProtoKit::StrayConnection during(server.port());
  ASSERT_TRUE(during.connected());
  // The client's new connection is accepted after the stray one.
  ASSERT_EQ("ok", server.command("kick"));
  ASSERT_TRUE(server.waitCount(csLoginCatalogService, 4, 5000));
  ASSERT_TRUE(waitFor([&] { return client->getState() == CCatalogClient::stateConnected; }, 3000));
  // A request that succeeds shows that the server is serving the client's new connection and not
  // the stray one accepted before it.
  ASSERT_TRUE(client->createBucket("cam", 7));
  EXPECT_EQ("2", server.command("conns")) << "the client's first connection and the one after the kick";
}

TEST_F(CatalogSession, EveryRequestSucceedsAgainstTheCatalog) {
  ASSERT_TRUE(login());
  ASSERT_TRUE(client->createBucket("cam", 77));
  uint64_t id = 0;
  ASSERT_TRUE(client->getBucket("cam", id));
  EXPECT_EQ(77u, id);
  // The old entry must be gone afterwards: the call replaces the list and does not append to it.
  std::vector<std::string> buckets{"stale"};
  ASSERT_TRUE(client->listBucket(1, 10, buckets));
  EXPECT_EQ(std::vector<std::string>{"cam"}, buckets);
  ASSERT_TRUE(client->setCapacity("cam", 1ull << 40));
  uint64_t cap = 0;
  // Starts at 1, so the 0 expected below can come only from the answer.
  uint64_t used = 1;
  ASSERT_TRUE(client->getCapacity("cam", cap, used));
  EXPECT_EQ(1ull << 40, cap);
  EXPECT_EQ(0u, used);
  ASSERT_TRUE(client->setPrivilege("cam", AccessPrivilege(2)));
  AccessPrivilege priv = AccessPrivilege(0);
  ASSERT_TRUE(client->getPrivilege("cam", priv));
  EXPECT_EQ(2u, uint32_t(priv));

  ASSERT_TRUE(client->createBigFile("cam", "big.mp4", 77, 900));
  ASSERT_TRUE(client->createSmallFile("cam", "d/small.jpg", 77, 901, 104857600));
  // The value of fileType has to be read per message: it is 1 when the small file is created, 0
  // when big.mp4 is closed with 21003 and 1 when the same file is closed with 21008.
  EXPECT_NE(std::string::npos, server.command("last 21001").find("\"fileType\": 1"));
  FileInfo opened;
  ASSERT_TRUE(client->openFile("cam", "big.mp4", opened));
  EXPECT_EQ("cam", opened.bucketName);
  EXPECT_EQ("big.mp4", opened.fileName);
  EXPECT_EQ(900u, opened.fileId);
  EXPECT_EQ(1, opened.bigFile);
  EXPECT_EQ(0, opened.closedState);
  ASSERT_TRUE(client->closeFile("cam", "big.mp4", 77, 900, 5000000000ull, true));
  EXPECT_NE(std::string::npos, server.command("last 21003").find("\"fileType\": 0"));
  // This length needs more than 32 bits. Cut to 32 bits, 6000000000 would come back as 1705032704,
  // and the checks of length below would fail.
  ASSERT_TRUE(client->updateAndCloseBigFile("cam", "big.mp4", 77, 900, 6000000000ull, 1767225600));
  EXPECT_NE(std::string::npos, server.command("last 21008").find("\"fileType\": 1"));
  FileInfo small;
  ASSERT_TRUE(client->openFile("cam", "d/small.jpg", small));
  EXPECT_EQ(0, small.bigFile);
  EXPECT_EQ(104857600u, small.offset);

  FileInfo kept;
  // Set to values that the catalog does not hold for this file (77 and 900), so an overwritten id
  // would show.
  kept.bucketId = 5;
  kept.fileId = 6;
  ASSERT_TRUE(client->getFileInfo("cam", "big.mp4", kept));
  EXPECT_EQ(6000000000ull, kept.length);
  EXPECT_EQ(1767225600u, kept.modifyTime);
  EXPECT_EQ(1, kept.closedState);
  EXPECT_EQ(5u, kept.bucketId) << "ids the answer does not carry stay";
  EXPECT_EQ(6u, kept.fileId);

  std::vector<std::string> names;
  // Null bounds are allowed and go out as empty strings, as the check of "begin" shows.
  ASSERT_TRUE(client->listBucketFile("cam", 77, nullptr, nullptr, 10, names));
  EXPECT_EQ((std::vector<std::string>{"cam/big.mp4", "cam/d/small.jpg"}), names);
  EXPECT_NE(std::string::npos, server.command("last 21016").find("\"begin\": \"\""));
  std::vector<FileInfo> records;
  ASSERT_TRUE(client->listBucketFile("cam", 77, "", "", 10, records));
  ASSERT_EQ(2u, records.size());
  // The overload with records splits the bucket from the name, where the one with strings returns
  // "cam/d/small.jpg" whole.
  EXPECT_EQ("cam", records[1].bucketName);
  EXPECT_EQ("d/small.jpg", records[1].fileName);
  EXPECT_EQ(6000000000ull, records[0].length);
  std::vector<FileInfo> dir;
  ASSERT_TRUE(client->listDirFile("cam", 77, "cam/d/", "", 10, dir));
  ASSERT_EQ(1u, dir.size());
  // Here the name is split once more: the directory keeps its bucket and closing slash, and
  // fileName is only the last part.
  EXPECT_EQ("cam/d/", dir[0].dirName);
  EXPECT_EQ("small.jpg", dir[0].fileName);
  EXPECT_EQ("cam", dir[0].bucketName);

  ASSERT_TRUE(client->rename("cam", "big.mp4", "renamed.mp4"));
  ASSERT_TRUE(client->removeFile("cam", "renamed.mp4"));
  ASSERT_TRUE(client->removeFile("cam", "d/small.jpg"));
  // Comes after both files are removed; the next test shows -80006 for a bucket that still has a
  // file.
  ASSERT_TRUE(client->removeBucket("cam"));
}

TEST_F(CatalogSession, ServerErrorsBecomeTheCallersLastError) {
  ASSERT_TRUE(login(600));
  ASSERT_TRUE(client->createBucket("cam", 77));
  // The file gives the requests below something real to act on. They are all refused, so the
  // bucket and the file are still there for the catalog's own answers at the end.
  ASSERT_TRUE(client->createBigFile("cam", "f", 77, 1));
  FileInfo fi;
  uint64_t u64 = 0;
  uint64_t u64b = 0;
  AccessPrivilege priv;
  std::vector<std::string> names;
  std::vector<FileInfo> files;
  // Pairs a request with the command number under which the server is told to refuse it.
  struct Op {
    uint16_t cmd;
    std::function<bool()> run;
  } ops[] = {
      {csCreateBucket, [&] { return client->createBucket("new", 1); }},
      {csRemoveBucket, [&] { return client->removeBucket("cam"); }},
      {csFindBucket, [&] { return client->getBucket("cam", u64); }},
      {csCreateFile, [&] { return client->createBigFile("cam", "g", 77, 2); }},
      {csCreateFile, [&] { return client->createSmallFile("cam", "g", 77, 2, 0); }},
      {csOpenFile, [&] { return client->openFile("cam", "f", fi); }},
      {csCloseFile, [&] { return client->closeFile("cam", "f", 77, 1, 10, true); }},
      {csUpdateFile, [&] { return client->updateAndCloseBigFile("cam", "f", 77, 1, 10, 5); }},
      {csDeleteFile, [&] { return client->removeFile("cam", "f"); }},
      {csRenameFile, [&] { return client->rename("cam", "f", "h"); }},
      {csGetFileInfo, [&] { return client->getFileInfo("cam", "f", fi); }},
      {csListBucket, [&] { return client->listBucket(1, 5, names); }},
      {csListFileRange, [&] { return client->listBucketFile("cam", 77, nullptr, nullptr, 5, names); }},
      {csListFileRange, [&] { return client->listBucketFile("cam", 77, "", "", 5, files); }},
      {csListFilePrefix, [&] { return client->listDirFile("cam", 77, "cam/", "", 5, files); }},
      {csSetBucketCapacity, [&] { return client->setCapacity("cam", 5); }},
      {csGetBucketInfo, [&] { return client->getCapacity("cam", u64, u64b); }},
      {csSetBucketPrivilege, [&] { return client->setPrivilege("cam", AccessPrivilege(1)); }},
      {csGetBucketInfo, [&] { return client->getPrivilege("cam", priv); }},
  };
  const int codes[] = {-80001, -80009, -60009};
  int code = 0;
  for (const Op& op : ops) {
    // The codes take turns: the first request expects -80001, the second -80009, the third -60009,
    // the fourth -80001 again. Together with the reset to 0 below, this keeps an error left by the
    // previous request from passing as this one's.
    int want = codes[code++ % 3];
    server.command("error " + std::to_string(op.cmd) + " " + std::to_string(want));
    Orvex::Infra::setLastError(0);
    EXPECT_FALSE(op.run()) << op.cmd;
    EXPECT_EQ(want, Orvex::Infra::getLastError()) << op.cmd;
    // Cleared each time, because some commands occur twice in the table and the requests after the
    // loop need normal answers.
    server.command("error " + std::to_string(op.cmd) + " 0");
  }
  EXPECT_EQ(0u, client->retryListSize()) << "a refused close is not kept";

  // The catalog's own answers.
  EXPECT_FALSE(client->createBucket("cam", 78));
  EXPECT_EQ(-80005, Orvex::Infra::getLastError());
  EXPECT_FALSE(client->getBucket("none", u64));
  EXPECT_EQ(-80004, Orvex::Infra::getLastError());
  EXPECT_FALSE(client->openFile("cam", "none", fi));
  EXPECT_EQ(-80002, Orvex::Infra::getLastError());
  EXPECT_FALSE(client->removeBucket("cam"));
  EXPECT_EQ(-80006, Orvex::Infra::getLastError());

  // A privilege outside 0..2 is refused before anything is sent.
  int sent = server.count(csSetBucketPrivilege);
  EXPECT_FALSE(client->setPrivilege("cam", AccessPrivilege(3)));
  EXPECT_EQ(-10003, Orvex::Infra::getLastError());
  EXPECT_EQ(sent, server.count(csSetBucketPrivilege));

  // No answer within the time-out.
  server.command("noanswer 21014 on");
  EXPECT_FALSE(client->getBucket("cam", u64));
  EXPECT_EQ(-10016, Orvex::Infra::getLastError());
}

TEST_F(CatalogSession, UnansweredHeartbeatsDropTheConnectionAndTheSessionComesBack) {
  ASSERT_TRUE(login());
  // Answered heartbeats keep the allowance full.
  for (int i = 0; i < 7; ++i) {
    client->heartbeatTick();
    ASSERT_TRUE(server.waitCount(csHeartBeat, i + 1, 2000));
    // the answer must be in before the next tick, or a late one refills the allowance below
    ASSERT_TRUE(waitFor([&] { return client->heartbeatsLeft() == CCatalogClient::heartbeatAllowance; }, 2000));
  }
  EXPECT_EQ(CCatalogClient::stateConnected, client->getState());
  EXPECT_TRUE(reports().empty());

  ASSERT_EQ("ok", server.command("heartbeat drop"));
  for (int i = 0; i < 5; ++i) {
    client->heartbeatTick();
  }
  // Seven answered heartbeats and five dropped ones make 12.
  ASSERT_TRUE(server.waitCount(csHeartBeat, 12, 2000));
  EXPECT_TRUE(reports().empty());
  client->heartbeatTick(); // the sixth tick finds the allowance used up
  // Checked without waiting: the tick itself reports the loss, as 2. It sends nothing, so the
  // server's count stays at 12.
  EXPECT_EQ(std::vector<int>{2}, reports());
  EXPECT_EQ(12, server.count(csHeartBeat));
  ASSERT_EQ("ok", server.command("heartbeat answer"));
  EXPECT_TRUE(waitFor([&] { return reports().size() == 2; }, 5000));
  // The client logs in again unasked and then reports 1, which makes four login requests with the
  // two from the start.
  EXPECT_EQ((std::vector<int>{2, 1}), reports());
  EXPECT_EQ(CCatalogClient::stateConnected, client->getState());
  EXPECT_EQ(4, server.count(csLoginCatalogService));
}

TEST_F(CatalogSession, CloseThatCannotBeDeliveredIsResentAfterTheNextLogin) {
  ASSERT_TRUE(login(600));
  ASSERT_TRUE(client->createBucket("cam", 77));
  ASSERT_TRUE(client->createBigFile("cam", "clip.mp4", 77, 900));
  ASSERT_EQ("ok", server.command("down"));
  // Waits until the client has noticed the loss, so that the close below meets a session known to
  // be down.
  ASSERT_TRUE(waitFor([&] { return client->getState() != CCatalogClient::stateConnected; }, 3000));
  EXPECT_FALSE(client->closeFile("cam", "clip.mp4", 77, 900, 123456, true));
  EXPECT_EQ(-10016, Orvex::Infra::getLastError());
  // The call reports failure, yet the close is kept for sending again. A close that the server
  // refuses is not kept, as the test of server errors shows.
  EXPECT_EQ(1u, client->retryListSize());
  EXPECT_EQ(0, server.count(csCloseFile));

  ASSERT_EQ("ok", server.command("up"));
  ASSERT_TRUE(waitFor([&] { return client->getState() == CCatalogClient::stateConnected; }, 5000));
  // A resent close that gets no answer while connected waits for the next turn.
  server.command("noanswer 21003 on");
  // The timer is off, so this tick gives the kept close its turn.
  client->heartbeatTick();
  ASSERT_TRUE(server.waitCount(csCloseFile, 1, 2000));
  // The entry must still be listed after a sending without an answer; it leaves the list only with
  // the answered one below.
  EXPECT_TRUE(waitFor([&] { return client->retryListSize() == 1; }, 3000));
  server.command("noanswer 21003 off");
  std::string first = server.command("last 21003");
  client->heartbeatTick();
  ASSERT_TRUE(server.waitCount(csCloseFile, 2, 2000));
  EXPECT_TRUE(waitFor([&] { return client->retryListSize() == 0; }, 3000));
  std::string second = server.command("last 21003");
  EXPECT_NE(std::string::npos, second.find("\"length\": 123456"));
  EXPECT_NE(first, second) << "each sending takes a new sequence number";
  FileInfo fi;
  ASSERT_TRUE(client->getFileInfo("cam", "clip.mp4", fi));
  // The length given to the failed call has reached the catalog, so nothing was lost while the
  // server was down.
  EXPECT_EQ(123456u, fi.length);
  EXPECT_EQ(1, fi.closedState);
}

// Uses no fixture, server or login: close must also work on a client that is still in its first
// state.
TEST(CatalogClientLifecycle, CloseRightAfterConstructionTouchesNothing) {
  CCatalogClient* client = new CCatalogClient();
  EXPECT_EQ(CCatalogClient::stateInit, client->getState());
  client->close();
}
