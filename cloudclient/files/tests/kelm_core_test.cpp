// The object-bucket cache and the file-system core against the fake catalog and metadata servers:
// the combined store state, system information, layouts and a metadata-server login refused.
#include "BucketInternal.h"
#include "FakeCatalog.h"
#include "FakeMdsProcess.h"
#include "Kelm/Kelm.h"
#include "KelmFileSystemInternal.h"
#include "log_capture.h"

#include "common/Log.h"

#include "Infra/Error.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using namespace Orvex::Kelm;

// The threshold is 100 entries. The loop inserts b0 to b98, which makes 99, so the next insert
// still fits and the one after it is the first to push an entry out.
TEST(ObjectBucketCache, InsertEvictsOneOnlyWhenFull) {
  TObjectBucketCache<int> cache;
  for (int i = 0; i < 99; ++i) {
    ASSERT_TRUE(cache.insert("b" + std::to_string(i), i));
  }
  EXPECT_TRUE(cache.insert("b99", 99)) << "the 100th entry needs no eviction";
  EXPECT_EQ(100u, cache.size());
  EXPECT_TRUE(cache.insert("new", 1000));
  EXPECT_EQ(100u, cache.size()) << "the 101st evicts one first";
  int out = -1;
  // The eviction comes before the new entry is added, so an insert cannot throw out its own entry.
  // Which of the old ones goes is left open here.
  EXPECT_TRUE(cache.find("new", out));
  EXPECT_EQ(1000, out);

  // set never evicts, so the cache can grow past the threshold; insert then still drops one.
  EXPECT_TRUE(cache.set("s1", 1));
  EXPECT_TRUE(cache.set("s2", 2));
  EXPECT_EQ(102u, cache.size());
  // The size goes from 102 to 101 by the eviction and back to 102 by the new entry. A cache grown
  // by set is therefore not brought back to 100 by later inserts.
  cache.insert("s3", 3);
  EXPECT_EQ(102u, cache.size());
}

// insert and set differ on an existing key: insert returns false and keeps the old value, set
// replaces it. remove tells through its result whether there was anything to remove.
TEST(ObjectBucketCache, FindInsertRemoveSet) {
  TObjectBucketCache<int> cache;
  int out = 7;
  EXPECT_FALSE(cache.find("a", out));
  EXPECT_EQ(7, out) << "a miss leaves the output alone";
  EXPECT_TRUE(cache.insert("a", 1));
  EXPECT_FALSE(cache.insert("a", 2)) << "an existing entry is kept";
  EXPECT_TRUE(cache.find("a", out));
  EXPECT_EQ(1, out);
  EXPECT_TRUE(cache.set("a", 3));
  EXPECT_TRUE(cache.find("a", out));
  EXPECT_EQ(3, out);
  EXPECT_TRUE(cache.remove("a"));
  EXPECT_FALSE(cache.remove("a"));
}

namespace {

// Collects the reported states so that a test can wait for them. The lock is needed because a
// change can be reported from another thread while the test is reading.
struct StateListener : IKelmListener {
  void onStateChanged(CKelmFileSystem*, int s) override {
    std::lock_guard<std::mutex> g(lock);
    states.push_back(s);
    cv.notify_all();
  }
  // Counts all states since the listener was made, not those since this call, so it returns at
  // once if enough have already come. After 20 seconds it gives false instead of hanging the test.
  bool waitCount(size_t n) {
    std::unique_lock<std::mutex> g(lock);
    return cv.wait_for(g, std::chrono::seconds(20), [&] { return states.size() >= n; });
  }
  // Returns a copy made under the lock, so the caller can go through it while further states
  // arrive.
  std::vector<int> seen() {
    std::lock_guard<std::mutex> g(lock);
    return states;
  }
  std::mutex lock;
  std::condition_variable cv;
  std::vector<int> states;
};

// Both fakes, with an account whose login hands out the fake metadata server.
struct Servers {
  // Members are constructed in the order of their declaration, catalog before mds, and both before
  // this body runs. The port passed to the catalog is therefore the one the metadata server really
  // has.
  Servers() : mds(42, "token-of-alice") {
    catalog.command("user alice secret");
    catalog.command("mds " + std::to_string(mds.port()));
  }
  Config config() { return Config{"127.0.0.1", catalog.port(), "alice", "secret"}; }
  CloudCatalogKit::FakeCatalog catalog;
  FakeMdsProcess mds;
};

} // namespace

// Follows the combined state through a real loss and recovery of the metadata link, then checks
// that queries pass on the server's data and errors, and that close ends them.
TEST(KelmCore, StoreStateCombinesBothLinksAndReportsChangesOnly) {
  Servers servers;
  ASSERT_TRUE(servers.catalog.running());
  ASSERT_NE(0, servers.mds.port());
  CKelmFileSystemInternal fs;
  StateListener listener;
  // Set before initialize, so that a call made during the login would be recorded and fail the
  // check below.
  fs.setListener(nullptr, &listener);
  ASSERT_TRUE(fs.initialize(servers.config())) << Orvex::Infra::getLastError();
  EXPECT_EQ(1, fs.kelmState());
  EXPECT_TRUE(listener.seen().empty()) << "a successful login calls no listener";

  // The metadata server stops answering heartbeats: the store is lost until it answers again.
  fs.mdsClient()->setPeriods(100, 60000, 5000);
  ASSERT_TRUE(servers.mds.command("\"heartbeat\":\"drop\""));
  // The loss must have been reported before the server answers again. Without this wait the link
  // could recover unnoticed, and the second state would never come.
  ASSERT_TRUE(listener.waitCount(1));
  ASSERT_TRUE(servers.mds.command("\"heartbeat\":\"answer\""));
  ASSERT_TRUE(listener.waitCount(2));
  std::vector<int> states = listener.seen();
  EXPECT_EQ(2, states[0]);
  EXPECT_EQ(1, states[1]);
  EXPECT_EQ(1, fs.kelmState());

  SystemInfo info;
  // Filled with 0xff, so each field checked below must have been written from the server's answer
  // and cannot be right by chance.
  std::memset(&info, 0xff, sizeof info);
  ASSERT_TRUE(fs.getSystemInfo(info)) << Orvex::Infra::getLastError();
  EXPECT_EQ(3u, info.totalNodes);
  EXPECT_EQ(500u, info.spaceLeft);
  // Compared as 32 raw bytes and not as a string, because the characters take up all 32 and a
  // terminator is not promised.
  EXPECT_EQ(0, std::memcmp(info.mdsUuid, "0123456789abcdef0123456789abcdef", 32));

  CRedundanceCaps caps;
  ASSERT_TRUE(fs.getRedundanceCaps(caps)) << Orvex::Infra::getLastError();
  ASSERT_EQ(1, caps.size());
  EXPECT_EQ(4, caps.getDataNum(0));
  EXPECT_EQ(2, caps.getParityNum(0));

  // Makes one system information request fail. The server's own code must reach the caller
  // unchanged.
  ASSERT_TRUE(servers.mds.command("\"answer\":1009,\"error\":-40003,\"times\":1"));
  EXPECT_FALSE(fs.getSystemInfo(info));
  EXPECT_EQ(-40003, Orvex::Infra::getLastError());

  EXPECT_TRUE(fs.close());
  EXPECT_FALSE(fs.getRedundanceCaps(caps));
  EXPECT_EQ(-10013, Orvex::Infra::getLastError());
}

// A bucket consists of an entry at the catalog and an object bucket at the metadata server. The
// test checks that look-ups are cached, that a half-made bucket is undone, and that a removal also
// clears the cache.
TEST(KelmCore, BucketsGoThroughTheCacheAndARefusedCreateGivesTheObjectBucketBack) {
  Servers servers;
  CKelmFileSystemInternal fs;
  ASSERT_TRUE(fs.initialize(servers.config())) << Orvex::Infra::getLastError();
  CBucketInternal* created = fs.createBucketInternal("cam");
  ASSERT_NE(nullptr, created);
  // The caller owns the returned object. Deleting it frees only the local object: the bucket
  // itself remains and is found by the look-ups that follow.
  delete created;
  EXPECT_EQ(4242u, fs.getObjectBucket("cam").getId());
  EXPECT_TRUE(servers.mds.waitFor("COc2mdsFindObjectBucketMessage"));
  EXPECT_EQ(4242u, fs.getObjectBucket("cam").getId());
  // The fake logs requests in the order received: once a later request shows, none came between.
  SystemInfo info;
  ASSERT_TRUE(fs.getSystemInfo(info));
  ASSERT_TRUE(servers.mds.waitFor("COc2mdsGetSystemStatMessage"));
  EXPECT_EQ(1, servers.mds.count("COc2mdsFindObjectBucketMessage")) << "the second look-up is cached";

  // The catalog refuses: the object bucket is removed again and the catalog's error stays.
  servers.catalog.command("error 21012 -80016");
  // The object bucket already exists when the catalog refuses, so it has to be removed. That
  // removal runs after the failure and must not replace -80016 as the last error.
  EXPECT_EQ(nullptr, fs.createBucketInternal("other"));
  EXPECT_EQ(-80016, Orvex::Infra::getLastError());
  EXPECT_TRUE(servers.mds.waitFor("COc2mdsRemoveObjectBucketMessage"));
  servers.catalog.command("error 21012 0");

  EXPECT_TRUE(fs.removeBucket("cam"));
  // Asks the cache directly, since getObjectBucket would go on to the servers after a miss and
  // hide an entry left behind.
  CObjectBucket cached;
  EXPECT_FALSE(fs.bucketCache().find("cam", cached)) << "a removed bucket leaves the cache";
  EXPECT_FALSE(fs.getObjectBucket("cam").isValid());
  EXPECT_EQ(-80004, Orvex::Infra::getLastError());
}

// The catalog accepts the login here and the metadata server does not. The half-made connection
// must be undone far enough that operations are refused with -10013 and the same object can be
// initialized again.
TEST(KelmCore, RefusedMetadataLoginLeavesTheStoreNewAndARetryWorks) {
  Servers servers;
  CKelmFileSystemInternal fs;
  ASSERT_TRUE(servers.mds.command("\"login\":\"refuse\",\"step\":1,\"code\":-10016,\"times\":-1"));
  EXPECT_FALSE(fs.initialize(servers.config()));
  // Only demands that some error is set; which code a refused login ends with is left open.
  EXPECT_NE(0, Orvex::Infra::getLastError());
  SystemInfo info;
  EXPECT_FALSE(fs.getSystemInfo(info));
  EXPECT_EQ(-10013, Orvex::Infra::getLastError());
  ASSERT_TRUE(servers.mds.command("\"login\":\"ok\""));
  EXPECT_TRUE(fs.initialize(servers.config())) << Orvex::Infra::getLastError();
  EXPECT_EQ(1, fs.kelmState());
}

// An option set before initialize is kept and handed on at login, while one set later reaches the
// connected parts at once. Both ways pass through the same limits: 50000 arrives as 20000, and 10
// as 2000.
TEST(KelmCore, OptionsReachTheObjectLayerAndTheCatalog) {
  Servers servers;
  CKelmFileSystemInternal fs;
  uint32_t timeout = 50000;
  ASSERT_TRUE(fs.setOption(KelmOptionTimeout, &timeout, 4));
  ASSERT_TRUE(fs.initialize(servers.config())) << Orvex::Infra::getLastError();
  EXPECT_EQ(20000u, fs.catalogClient()->getTimeout()) << "the catalog waits as long as the metadata server";
  uint32_t out = 0;
  ASSERT_TRUE(fs.getOption(KelmOptionTimeout, &out, 4));
  EXPECT_EQ(20000u, out);
  timeout = 10;
  ASSERT_TRUE(fs.setOption(KelmOptionTimeout, &timeout, 4));
  EXPECT_EQ(2000u, fs.catalogClient()->getTimeout());

  // The log folder: a text without terminator in, a terminated text out.
  ASSERT_TRUE(fs.setOption(KelmOptionLogPath, "./logxyz", 5));
  char dir[16];
  // The fill character is not zero, so the text read back ends properly only if getOption writes
  // the terminator.
  std::memset(dir, 'z', sizeof dir);
  EXPECT_FALSE(fs.getOption(KelmOptionLogPath, dir, 5)) << "no room for the terminator";
  EXPECT_EQ(-10003, Orvex::Infra::getLastError());
  ASSERT_TRUE(fs.getOption(KelmOptionLogPath, dir, 6));
  EXPECT_STREQ("./log", dir);
  EXPECT_FALSE(fs.getOption(KelmOption(6), &out, 4));
  EXPECT_EQ(-10005, Orvex::Infra::getLastError());

  EXPECT_TRUE(fs.close());
  uint32_t sync = 1;
  EXPECT_FALSE(fs.setOption(KelmOptionSync, &sync, 4)) << "a closed store takes no options";
  EXPECT_EQ(-10013, Orvex::Infra::getLastError());
  EXPECT_TRUE(fs.getOption(KelmOptionTimeout, &out, 4)) << "but still tells them";
  // The value last set, after its limit was applied, outlives the close.
  EXPECT_EQ(2000u, out);
}

// Each line of the core names the operation in full and ends with exactly one newline, whether
// or not its text carries one; only the two information queries log the refusal with code 0.
TEST(KelmCore, LogLinesNameTheOperationAndEndOnce) {
  Servers servers;
  std::string text;
  {
    CKelmFileSystemInternal fs;
    // Lines through the infrastructure log, where the capture sees them.
    CLog::instance().resetForTest();
    // The capture has to exist before the first call, because the refusals before initialize are
    // among the lines checked.
    LogCapture log;
    SystemInfo info;
    EXPECT_FALSE(fs.getSystemInfo(info));
    EXPECT_EQ(nullptr, fs.createBucketInternal("cam"));
    EXPECT_EQ(-10013, Orvex::Infra::getLastError());
    ASSERT_TRUE(fs.initialize(servers.config())) << Orvex::Infra::getLastError();
    EXPECT_EQ(nullptr, fs.createBucketInternal(nullptr));
    EXPECT_EQ(nullptr, fs.getBucketInternal("nope"));
    EXPECT_EQ(-80004, Orvex::Infra::getLastError());
    EXPECT_TRUE(fs.close());
    // The text is copied out while the capture still exists; it is examined only after the block
    // has ended.
    text = log.get();
  }
  const auto quoted = [](const std::string& s) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(s, special, R"(\$&)");
  };
  // Each row holds the code at the start of the line, the operation and the text. A failed
  // getBucketInternal writes two lines, so it has two rows. The initialize line carries the
  // account and the address but not the password.
  const struct {
    int code;
    const char* operation;
    std::string text;
  } cases[] = {
      {0, "getSystemInfo", "client not contect!"},
      {-10013, "createBucketInternal", "client not contect!"},
      {0, "initialize", "kelm cfg: alice@127.0.0.1:" + std::to_string(servers.catalog.port()) + "."},
      {-10003, "createBucketInternal", "failed to create bucket, name is NULL"},
      {0, "getBucketInternal", "getbucket error nope from catalog, id=0"},
      {0, "getBucketInternal", "failed to get bucketId nope"},
  };
  for (const auto& c : cases) {
    // The number after the operation may be any run of digits. The final (?!\n) refuses a second
    // newline, so a text that already ends with one must not get another.
    const std::string line = "#" + std::to_string(c.code) +
                             ",CKelmFileSystemInternal:Orvex::Kelm::CKelmFileSystemInternal::" + c.operation +
                             " \\d+, " + quoted(c.text) + "\\n(?!\\n)";
    // The search accepts a line at any place in the log, so the order of the lines is not checked.
    EXPECT_TRUE(std::regex_search(text, std::regex(line))) << line << "\n" << text;
  }
}

// The store is up only while both links are, lost while either is lost, and otherwise not
// connected; the listener hears each change of the combined state once.
TEST(KelmCore, StoreStateFollowsTheMetadataLinkWithTheCatalogUp) {
  Servers servers;
  CKelmFileSystemInternal fs;
  StateListener listener;
  fs.setListener(nullptr, &listener);
  ASSERT_TRUE(fs.initialize(servers.config())) << Orvex::Infra::getLastError();
  // The steps start from state 1 after the login. 0 is heard as the first change and its
  // repetition is silent; 2 is the second and 1 the third, so six calls give three reports.
  const struct {
    int mds;
    int store;
    size_t heard;
  } steps[] = {{0, 0, 1}, {0, 0, 1}, {2, 2, 2}, {2, 2, 2}, {1, 1, 3}, {1, 1, 3}};
  for (const auto& s : steps) {
    // Called directly instead of waiting for heartbeats, so the listener's count can be checked as
    // soon as the call returns.
    fs.onKosStateChanged(nullptr, s.mds);
    EXPECT_EQ(s.store, fs.kelmState()) << s.mds;
    const std::vector<int> seen = listener.seen();
    // Must stop the test on a mismatch, because back() on an empty vector is undefined.
    ASSERT_EQ(s.heard, seen.size()) << s.mds;
    EXPECT_EQ(s.store, seen.back());
  }
  EXPECT_TRUE(fs.close());
}
