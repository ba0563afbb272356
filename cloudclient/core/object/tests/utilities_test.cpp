/*
 * Checks the metrics registry and its object count, md5Hex, the hold rules of CRWLockPtr and the
 * late-expiry check of CTestNetFramework. The MD5 case compares with fixed digests and with
 * pythonMd5. The first watchdog case swaps in a fake clock and drives expiries by hand, while the
 * second lets the framework fire its own timer, so the fake clock is taken out again between them.
 */
#include "object/Metrics.h"
#include "object/Utilities.h"

#include "DnTestSupport.h"

#include <atomic>
#include <thread>

using namespace Orvex::Kelm;

namespace {

::testing::Environment* const netEnvironment = ::testing::AddGlobalTestEnvironment(new DnNetEnvironment);

ObjectCollectionInfo collection(uint32_t mode) {
  ObjectCollectionInfo c;
  c.mode = mode;
  return c;
}

TEST(MetricsTest, RegistryKeysAndEmptiness) {
  CSDKMetrics m;
  EXPECT_TRUE(m.isEmpty());
  // Both modes draw keys from one sequence, so the first write collection gets 1, not 0.
  EXPECT_EQ(0u, m.addObjectCollection(collection(ObjectCollectionRead)));
  EXPECT_EQ(1u, m.addObjectCollection(collection(ObjectCollectionWrite)));
  m.delObjectCollection(ObjectCollectionWrite, 1);
  EXPECT_EQ(1u, m.total());
  EXPECT_FALSE(m.isEmpty());
  m.delObjectCollection(ObjectCollectionRead, 0);
  EXPECT_TRUE(m.isEmpty());
  // Keys are never reused.
  EXPECT_EQ(2u, m.addObjectCollection(collection(ObjectCollectionRead)));
  m.delObjectCollection(ObjectCollectionRead, 2);
}

TEST(MetricsTest, ReleaseWaitsForTheLastObject) {
  CSDKMetrics m;
  m.releaseMetrics(); // nothing alive: returns at once
  m.incObjectCount();
  m.incObjectCount();
  std::atomic<bool> released{false};
  std::thread waiter([&] {
    m.releaseMetrics();
    released = true;
  });
  m.decObjectCount();
  // A waiter that returned too early, with one object still counted, gets time here to set the
  // flag and fail the check below.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(released.load());
  m.decObjectCount();
  waiter.join();
  EXPECT_TRUE(released.load());
}

TEST(Md5HexTest, DigestsOfTheReferenceSuiteAndOfPython) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.second, md5Hex(c.first)) << c.first;
  // Bytes after a NUL count too.
  const std::string withNul("a\0b", 3);
  // The explicit length 3 keeps the NUL and the b, where a plain C string would end after a.
  EXPECT_EQ(pythonMd5(withNul), md5Hex(withNul));
}

TEST(RWLockPtrTest, ReadersShareAndLeaveNeedsAHold) {
  CRWLockPtr lock;
  EXPECT_TRUE(lock.enterReading());
  EXPECT_TRUE(lock.enterReading());
  EXPECT_TRUE(lock.leave());
  EXPECT_TRUE(lock.leave());
  EXPECT_FALSE(lock.leave());
  EXPECT_TRUE(lock.enterWriting());
  EXPECT_TRUE(lock.leave());
}

std::atomic<uint64_t> fakeNow{0};
uint64_t fakeClock() { return fakeNow.load(); }

TEST(WatchdogTest, LateExpiryIsReportedAsBlocked) {
  fakeNow = 1000000000ull;
  CTestNetFramework::setClock(&fakeClock);
  auto* dog = new CTestNetFramework();
  // Expiries are driven by hand with the injected clock; the framework's own may add ok ones.
  fakeNow += 1000000;
  dog->handle_timeout(dog->timerId());
  // Read after the first expiry, so that only the jump of 3000000 can account for the one extra
  // blocked report.
  const int blockedBefore = dog->blockedCount();
  fakeNow += 3000000;
  dog->handle_timeout(dog->timerId());
  EXPECT_EQ(blockedBefore + 1, dog->blockedCount());
  dog->stop();
  delete dog;
  CTestNetFramework::setClock(nullptr);
}

TEST(WatchdogTest, IdleFrameworkServesTheTimer) {
  auto* dog = new CTestNetFramework();
  EXPECT_TRUE(waitUntil([&] { return dog->okCount() >= 1; }, 10));
  EXPECT_EQ(0, dog->blockedCount());
  dog->stop();
  delete dog;
}

} // namespace
