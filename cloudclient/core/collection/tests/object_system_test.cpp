/*
 * Drives an object system through its public calls against a metadata server started by the
 * fixture: options and logging before login, then sessions, buckets and collections, down to the
 * error code each refusal leaves. Handles come from the system downwards, bucket first and
 * collection from the bucket, and are closed in the opposite order. Where a test needs the server
 * to misbehave, it sends a command through mds and watches what the client reports.
 */
#include "CloudFixture.h"

#include "Kelm/KelmError.h"
#include "common/Log.h"

#include <fstream>
#include <sstream>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

using namespace Orvex::Kelm;

namespace {

class ObjectSystemTest : public CloudFixture {
protected:
  // A fatal assertion inside startCloud only leaves that function; the wrapper makes it end SetUp
  // too, so no test body runs on a half-started cloud.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(startCloud(0)); }
};

struct OptionCase {
  KosOption id;
  uint32_t in;
  // What getOption must return after in was set, which differs when in lies outside the option's
  // range.
  uint32_t stored;
};

TEST_F(ObjectSystemTest, OptionsAreClampedAndCheckedBeforeLogin) {
  CKelmObjectSystem sys;
  const OptionCase cases[] = {{kelmOptConcurrency, 25, 10}, {kelmOptConcurrency, 0, 1}, {kelmOptTimeout, 500, 2000},
                              {kelmOptTimeout, 60000, 20000}, {kelmOptLogLevel, 9, 4}, {kelmOptLogLevel, 0, 1},
                              {kelmOptCacheSize, 12345, 12345}};
  for (const OptionCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.id) + ":" + std::to_string(c.in));
    ASSERT_TRUE(sys.setOption(c.id, &c.in, 4));
    uint32_t out = 0;
    ASSERT_TRUE(sys.getOption(c.id, &out, 4));
    EXPECT_EQ(c.stored, out);
  }
  uint32_t v = 1;
  // An unknown option id has its own error code; a null pointer or a wrong size for a known option
  // counts as a bad parameter.
  EXPECT_FALSE(sys.setOption((KosOption)7, &v, 4));
  EXPECT_EQ(kelmErrUnsupported, getLastError());
  EXPECT_FALSE(sys.setOption(kelmOptConcurrency, nullptr, 4));
  EXPECT_EQ(kelmErrParameter, getLastError());
  uint64_t wide = 0;
  EXPECT_FALSE(sys.getOption(kelmOptTimeout, &wide, 8));
  EXPECT_EQ(kelmErrParameter, getLastError());
  // The directory needs room beyond its characters.
  char dir[5] = {};
  EXPECT_FALSE(sys.getOption(kelmOptLogDir, dir, 5));
  EXPECT_EQ(kelmErrParameter, getLastError());
  // "./log" is five characters, so with the terminating zero six bytes are just enough.
  char dir6[6] = {};
  ASSERT_TRUE(sys.getOption(kelmOptLogDir, dir6, 6));
  EXPECT_STREQ("./log", dir6);
  // Before initialize there is nothing to close.
  EXPECT_FALSE(sys.close());
  EXPECT_EQ(kelmErrNotReady, getLastError());
}

TEST_F(ObjectSystemTest, ANewLogFolderStartsWithTheProtocolBanner) {
  CKelmObjectSystem sys;
  // mkdtemp writes the final name over the X's, so this must be a writable array.
  char tmpl[] = "/tmp/kelm-log-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(tmpl));
  const std::string dir = tmpl;
  ASSERT_TRUE(sys.setOption(kelmOptLogDir, dir.c_str(), dir.size() + 1));
  // The banner may still sit in the logger's buffer; without the flush the read below could miss
  // it.
  CLog::instance().flush();
  std::ifstream in(dir + "/SDK_log_current.log");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(std::string::npos, text.str().find("[libProtocol] [*] Kelm-PROTOCOL V0.000.0000.0000 Built in "));
  EXPECT_NE(std::string::npos,
            text.str().find("[libProtocol] [*] Kelm-PROTOCOL not compiled by Jenkins, Maybe some files are not commit to SVN.\n"));
  // The logger is shared by the whole process, so it is pointed away from the temporary folder
  // before that folder is removed.
  const char back[] = "./log";
  ASSERT_TRUE(sys.setOption(kelmOptLogDir, back, sizeof back));
  // rmdir removes only empty folders, so the log file has to go first.
  std::remove((dir + "/SDK_log_current.log").c_str());
  ::rmdir(dir.c_str());
}

TEST_F(ObjectSystemTest, LifecycleBucketsAndLayouts) {
  CKelmObjectSystem sys;
  ASSERT_TRUE(login(sys));
  EXPECT_FALSE(login(sys));
  EXPECT_EQ(kelmErrUnsupported, getLastError());

  SystemInfo info;
  EXPECT_TRUE(sys.getSystemInfo(info));
  CObjectRedundanceCaps caps;
  ASSERT_TRUE(sys.getRedundanceCaps(caps));
  // One entry per rule, data count in the upper 16 bits and parity in the lower: (4, 2) is 4 *
  // 65536 + 2 = 262146.
  EXPECT_EQ(std::vector<uint32_t>{(4u << 16) + 2}, caps.getMap());

  CObjectBucket bucket = sys.createObjectBucket();
  ASSERT_TRUE(bucket.isValid());
  const uint64_t id = bucket.getId();
  EXPECT_NE(0u, id);
  {
    CObjectBucket copy = bucket; // value semantics: the copy goes, the first stays
  }
  EXPECT_TRUE(bucket.isValid());
  EXPECT_TRUE(sys.getObjectBucket(id).isValid());
  EXPECT_FALSE(sys.getObjectBucket(id + 1000).isValid());

  // Only (4, 2) is left after the refresh: (4, 1) is refused.
  CObjectCollection none = bucket.createObjectCollection(4, 1, SingleFileCollection);
  EXPECT_FALSE(none.isValid());
  EXPECT_EQ(kelmErrEcRuleUnsupported, getLastError());
  CObjectCollection wrongMode = bucket.openObjectCollection(1, ObjectCollectionWrite);
  EXPECT_FALSE(wrongMode.isValid());
  EXPECT_EQ(kelmErrMode, getLastError());

  // An open collection keeps the system open.
  CObjectCollection col = bucket.createObjectCollection(4, 2, SingleFileCollection);
  ASSERT_TRUE(col.isValid());
  ObjectCollectionLayout layout;
  ASSERT_TRUE(col.getInfo(layout));
  EXPECT_EQ(4, layout.dataNum);
  EXPECT_EQ(2, layout.parityNum);
  EXPECT_EQ(4096u, layout.pieceSize);
  // Four data pieces of 4096 make a strip of 16384 bytes, and four strips an object of 65536.
  EXPECT_EQ(4u * 4096 * 4, layout.objectSize);
  EXPECT_EQ(2147483648u, layout.reserved1);
  EXPECT_FALSE(sys.close());
  EXPECT_EQ(kelmErrNotEmpty, getLastError());
  // Taken while the collection is open, because the removal below needs it after the handle has
  // become invalid.
  const uint64_t colId = col.getId();
  EXPECT_NE(0u, colId);
  EXPECT_TRUE(col.close()); // nothing written: still closed at the server
  EXPECT_TRUE(mds->waitFor("\"ev\":\"closed-file\""));
  EXPECT_FALSE(col.isValid());

  EXPECT_TRUE(bucket.removeObjectCollection(colId));
  EXPECT_FALSE(bucket.removeObjectCollection(colId));
  EXPECT_TRUE(sys.removeObjectBucket(id));
  EXPECT_FALSE(sys.removeObjectBucket(id));
  EXPECT_TRUE(sys.close());
  EXPECT_FALSE(sys.close());
  EXPECT_EQ(kelmErrNotReady, getLastError());
}

// Keeps every state change with its source. The lock is needed because callbacks arrive while the
// test thread sleeps between polls.
struct StateSeen : IKosListener {
  std::mutex lock;
  std::vector<std::pair<void*, int>> states;
  void onKosStateChanged(void* source, int state) override {
    std::lock_guard<std::mutex> g(lock);
    states.push_back({source, state});
  }
  // Searches the whole history, so a state that was soon followed by another is still found.
  bool saw(int state) {
    std::lock_guard<std::mutex> g(lock);
    for (auto& s : states)
      if (s.second == state) return true;
    return false;
  }
};

TEST_F(ObjectSystemTest, ListenerHearsTheServerGoAndComeBack) {
  CKelmObjectSystem sys;
  StateSeen seen;
  ASSERT_TRUE(sys.setListener(&seen));
  ASSERT_TRUE(login(sys));
  sys.clientForTest()->setPeriods(100, 60000, 3000); // quick keep-alive, so a silent server shows soon
  ASSERT_TRUE(mds->command("\"heartbeat\":\"drop\""));
  // Polls for up to 2000 * 10 ms, about 20 seconds, and goes on as soon as the state shows.
  for (int i = 0; i < 2000 && !seen.saw(2); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(seen.saw(2));
  ASSERT_TRUE(mds->command("\"heartbeat\":\"answer\""));
  for (int i = 0; i < 2000 && !seen.saw(1); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(seen.saw(1));
  {
    // The session is still open, so a callback could append to the list during the loop.
    std::lock_guard<std::mutex> g(seen.lock);
    for (auto& s : seen.states) EXPECT_EQ((void*)&sys, s.first);
  }
  EXPECT_TRUE(sys.close());
}

TEST_F(ObjectSystemTest, AProcessHoldsAtMost128Sessions) {
  // Slots are counted for the whole process, so the test can use them up directly instead of
  // opening that many sessions.
  CObjectLayerGlobals& g = CObjectLayerGlobals::instance();
  int taken = 0;
  while (g.acquireClientSlot() == 0) ++taken;
  // An upper bound, not an exact count: slots already held elsewhere in the process leave fewer to
  // take.
  EXPECT_LE(taken, 128);
  {
    CKelmObjectSystem sys;
    EXPECT_FALSE(login(sys));
    EXPECT_EQ(kelmErrClientLimit, getLastError());
    // One slot freed: the same object system may try again and succeeds.
    g.releaseClientSlot();
    // Keeps the count equal to the slots this test still holds: after 128 taken and one freed, the
    // last loop must give back 127.
    --taken;
    ASSERT_TRUE(login(sys));
    EXPECT_TRUE(sys.close());
  }
  for (int i = 0; i < taken; ++i) g.releaseClientSlot();
}

TEST_F(ObjectSystemTest, EmptyHandlesRefuseWithTheirCodes) {
  CObjectCollection col;
  EXPECT_FALSE(col.isValid());
  char buf[4];
  // Cleared first, so the code checked after the write must come from the write itself.
  Orvex::Infra::setLastError(0);
  EXPECT_EQ(0, Orvex::Infra::getLastError());
  EXPECT_EQ(-1, col.write("ab", 2));
  EXPECT_EQ(kelmErrFileInvalid, getLastError());
  EXPECT_EQ(-1, col.read(buf, 4));
  EXPECT_FALSE(col.seek(0, 0));
  EXPECT_FALSE(col.close());
  EXPECT_EQ(0u, col.getId());
  EXPECT_EQ(kelmErrFileInvalid, getLastError());

  CObjectBucket bucket;
  EXPECT_FALSE(bucket.isValid());
  EXPECT_EQ(0u, bucket.getId());
  // The last code seen was the collection's, so this one was set by the calls on the empty bucket.
  EXPECT_EQ(kelmErrBucketInvalid, getLastError());
  EXPECT_FALSE(bucket.createObjectCollection(4, 2, SingleFileCollection).isValid());
  EXPECT_EQ(kelmErrBucketInvalid, getLastError());
}

TEST_F(ObjectSystemTest, BucketWithoutIdFromTheServerIsRefused) {
  CKelmObjectSystem sys;
  ASSERT_TRUE(login(sys));
  // Makes the server's next answer of this kind, and only that one, carry bucket id 0.
  ASSERT_TRUE(mds->command("\"answer\":1011,\"values\":{\"bucketId\":0},\"times\":1"));
  EXPECT_FALSE(sys.createObjectBucket().isValid());
  EXPECT_EQ(kelmErrMetadata, getLastError());
  // The refused bucket must not count as open, or this close would fail as not empty.
  EXPECT_TRUE(sys.close());
}

} // namespace
