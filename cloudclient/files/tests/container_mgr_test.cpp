// The small-file container manager: reuse order, dead and full containers, the limit of 1024 per
// kind with eviction of one idle container, idle cleaning (called directly and by the timer in
// virtual time), releasing and the counters. Containers hold a small stand-in collection whose
// liveness the test sets; one test uses real collections of the fake cloud.
#include "SmallFileContainerMgr.h"

#include "CloudFixture.h"
#include "log_capture.h"

#include "Infra/Log.h"
#include "Infra/Timer.h"
#include "Kelm/KelmError.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace Orvex::Kelm;

namespace {

const uint64_t kRoom = 104857600;
const int kWrite = CSmallFileContainer::modeWrite;
const int kRead = CSmallFileContainer::modeRead;

template <typename F>
bool eventually(F condition) {
  for (int i = 0; i < 5000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return condition();
}

// What became of a stand-in collection; written on the manager's timer thread as well.
struct Probe {
  std::atomic<bool> alive{true};
  std::atomic<int> closes{0};
  std::atomic<bool> destroyed{false};
  bool deleted() const { return closes == 1 && destroyed; }
};

// A collection without servers: alive while the test says so.
class FakeCol : public CObjColBase {
public:
  FakeCol(uint64_t id, Probe* probe) : m_probe(probe) {
    ObjectCollectionInfo info;
    info.ObjectCollectionId = id;
    setRecord(info, nullptr, nullptr);
  }
  ~FakeCol() override {
    finish();
    m_probe->destroyed = true;
  }
  void setCacheSize(uint32_t) override {}
  void createCache() override {}
  void destroyCache() override {}
  bool isAlive() override { return m_probe->alive; }
  bool setDataAttr(const char*, uint16_t, const char*, uint16_t) override { return false; }
  int32_t write(const char*, uint32_t length) override { return int32_t(length); }
  bool sync() override { return true; }
  int32_t read(char*, uint32_t, int) override { return -2; }
  int32_t sync_read(char*, uint32_t) override { return -2; }
  bool seek(int64_t, int) override { return true; }
  int64_t tell() override { return 0; }
  uint64_t getLength() override { return 0; }
  bool close() override {
    ++m_probe->closes;
    if (!m_probe->alive) {
      Orvex::Infra::setLastError(kelmErrFileInvalid);
      return false;
    }
    m_probe->alive = false;
    return true;
  }
  bool stat(FileStat&) override { return false; }
  int32_t allocObject() override { return -1; }
  void getObjectCallback(CObject*, int) override {}
  void switchObject(CObject*) override {}
  void IOCallback(uint32_t, int32_t, bool, bool, BadBlockList*) override {}

private:
  Probe* m_probe;
};

std::atomic<uint64_t> g_now{0};
uint64_t virtualClock() { return g_now; }

struct Made {
  CSmallFileContainer* c;
  Probe* p;
};

class ContainerMgrTest : public ::testing::Test {
protected:
  // A container as the core fills it, over a stand-in collection.
  Made make(CSmallFileContainerMgr& mgr, int mode, uint64_t id, uint64_t offset = 0, uint64_t limit = 4 * kRoom) {
    probes.emplace_back();
    Probe* p = &probes.back();
    CSmallFileContainer* c = mgr.newContainer(mode);
    c->id = id;
    c->mode = mode;
    c->m_current_offset = offset;
    c->m_limit_length = mode == kWrite ? limit : 0;
    c->collection = CObjectCollection(new FakeCol(id, p));
    return Made{c, p};
  }
  // Containers in use by files that are still open: they hold no collection and never come back.
  std::vector<CSmallFileContainer*> busy(CSmallFileContainerMgr& mgr, int mode, int n) {
    std::vector<CSmallFileContainer*> v;
    for (int i = 0; i < n; ++i) v.push_back(mgr.newContainer(mode));
    return v;
  }
  void drop(CSmallFileContainerMgr& mgr, std::vector<CSmallFileContainer*>& v, int mode) {
    for (CSmallFileContainer* c : v) mgr.deleteContainer(c, mode);
    v.clear();
  }

  std::deque<Probe> probes;
};

} // namespace

TEST_F(ContainerMgrTest, WriteContainersAreReusedMostRecentFirstPerBucketAndLayout) {
  CSmallFileContainerMgr mgr;
  Made a = make(mgr, kWrite, 11), b = make(mgr, kWrite, 12), c = make(mgr, kWrite, 13);
  EXPECT_TRUE(mgr.addWriteContainer("cam", 4, 1, a.c));
  EXPECT_TRUE(mgr.addWriteContainer("cam", 4, 1, b.c));
  EXPECT_TRUE(mgr.addWriteContainer("cam", 8, 2, c.c));
  EXPECT_EQ(3, mgr.writeNum());

  CSmallFileContainer* out = nullptr;
  EXPECT_FALSE(mgr.getWriteContainer("cam", 4, 2, out));
  EXPECT_FALSE(mgr.getWriteContainer("cam2", 4, 1, out));
  EXPECT_FALSE(mgr.getWriteContainer("cam_4", 1, 1, out));
  EXPECT_EQ(nullptr, out);
  ASSERT_TRUE(mgr.getWriteContainer("cam", 4, 1, out));
  EXPECT_EQ(b.c, out);
  // Handed back again it is the most recent once more.
  EXPECT_TRUE(mgr.addWriteContainer("cam", 4, 1, b.c));
  ASSERT_TRUE(mgr.getWriteContainer("cam", 4, 1, out));
  EXPECT_EQ(b.c, out);
  ASSERT_TRUE(mgr.getWriteContainer("cam", 4, 1, out));
  EXPECT_EQ(a.c, out);
  EXPECT_FALSE(mgr.getWriteContainer("cam", 4, 1, out));
  ASSERT_TRUE(mgr.getWriteContainer("cam", 8, 2, out));
  EXPECT_EQ(c.c, out);
  EXPECT_FALSE(mgr.getWriteContainer("cam", 8, 2, out));

  // Containers in use still count; none was closed by being kept or taken.
  EXPECT_EQ(3, mgr.writeNum());
  for (Made m : {a, b, c}) {
    EXPECT_EQ(0, m.p->closes);
    mgr.deleteContainer(m.c, kWrite);
    EXPECT_TRUE(m.p->deleted());
  }
  EXPECT_EQ(0, mgr.writeNum());
}

TEST_F(ContainerMgrTest, DeadWriteContainersArePassedOverAndStayUntilReleased) {
  CSmallFileContainerMgr mgr;
  Made a = make(mgr, kWrite, 1), b = make(mgr, kWrite, 2);
  EXPECT_TRUE(mgr.addWriteContainer("cam", 4, 1, a.c));
  EXPECT_TRUE(mgr.addWriteContainer("cam", 4, 1, b.c));
  b.p->alive = false;

  CSmallFileContainer* out = nullptr;
  ASSERT_TRUE(mgr.getWriteContainer("cam", 4, 1, out));
  EXPECT_EQ(a.c, out);
  EXPECT_FALSE(mgr.getWriteContainer("cam", 4, 1, out));
  EXPECT_FALSE(b.p->destroyed);
  EXPECT_EQ(2, mgr.writeNum());

  EXPECT_TRUE(mgr.releaseAllContainers());
  EXPECT_TRUE(b.p->deleted());
  EXPECT_FALSE(a.p->destroyed);
  EXPECT_EQ(1, mgr.writeNum());
  mgr.deleteContainer(a.c, kWrite);
}

TEST_F(ContainerMgrTest, AWriteContainerHandedBackIsKeptOnlyAliveWithMoreThan100MiBOfRoom) {
  struct Case {
    const char* name;
    uint64_t offset;
    uint64_t limit;
    bool alive;
    bool kept;
  } cases[] = {
      {"one byte more than the room", 0, kRoom + 1, true, true},
      {"exactly the room left", 0, kRoom, true, false},
      {"exactly the room left further in", 7 * kRoom + 5, 8 * kRoom + 5, true, false},
      {"room left further in", 7 * kRoom + 5, 8 * kRoom + 6, true, true},
      {"written past the limit", 3 * kRoom, 2 * kRoom, true, false},
      {"dead collection with room", 0, 4 * kRoom, false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CSmallFileContainerMgr mgr;
    Made m = make(mgr, kWrite, 5, k.offset, k.limit);
    m.p->alive = k.alive;
    EXPECT_EQ(k.kept, mgr.addWriteContainer("cam", 4, 1, m.c));
    EXPECT_EQ(k.kept ? 1 : 0, mgr.writeNum());
    EXPECT_EQ(!k.kept, m.p->destroyed);
    CSmallFileContainer* out = nullptr;
    EXPECT_EQ(k.kept, mgr.getWriteContainer("cam", 4, 1, out));
    if (k.kept) {
      EXPECT_EQ(m.c, out);
      mgr.deleteContainer(out, kWrite);
    } else {
      EXPECT_EQ(1, m.p->closes);
    }
    EXPECT_EQ(0, mgr.writeNum());
  }
}

// The core deletes a container after the catalog refused a file and then reports the catalog's
// error: closing the container's (possibly dead) collection must not replace it.
TEST_F(ContainerMgrTest, DeletingAContainerKeepsTheCallersLastError) {
  const int catalogRefused = -80002;
  for (bool alive : {true, false}) {
    SCOPED_TRACE(alive);
    CSmallFileContainerMgr mgr;
    Made m = make(mgr, kWrite, 3);
    m.p->alive = alive;
    Orvex::Infra::setLastError(catalogRefused);
    mgr.deleteContainer(m.c, kWrite);
    EXPECT_EQ(catalogRefused, getLastError());
    EXPECT_TRUE(m.p->deleted());
  }
}

TEST_F(ContainerMgrTest, ReadContainersAreFoundByBucketAndCollectionId) {
  CSmallFileContainerMgr mgr;
  Made r7 = make(mgr, kRead, 7), r9 = make(mgr, kRead, 9), r7b = make(mgr, kRead, 7);
  EXPECT_TRUE(mgr.addReadContainer("cam", 7, r7.c));
  EXPECT_TRUE(mgr.addReadContainer("cam", 9, r9.c));
  EXPECT_TRUE(mgr.addReadContainer("cam", 7, r7b.c));
  r7b.p->alive = false;

  CSmallFileContainer* out = nullptr;
  EXPECT_FALSE(mgr.getReadContainer("cam", 8, out));
  EXPECT_FALSE(mgr.getReadContainer("other", 7, out));
  // The dead newer one and the one of another collection are passed over.
  ASSERT_TRUE(mgr.getReadContainer("cam", 7, out));
  EXPECT_EQ(r7.c, out);
  EXPECT_FALSE(mgr.getReadContainer("cam", 7, out));
  ASSERT_TRUE(mgr.getReadContainer("cam", 9, out));
  EXPECT_EQ(r9.c, out);
  EXPECT_FALSE(r7b.p->destroyed);
  EXPECT_EQ(3, mgr.readNum());

  // A dead container handed back is deleted.
  r9.p->alive = false;
  EXPECT_FALSE(mgr.addReadContainer("cam", 9, r9.c));
  EXPECT_TRUE(r9.p->deleted());
  EXPECT_EQ(2, mgr.readNum());
  mgr.deleteContainer(r7.c, kRead);
  EXPECT_TRUE(mgr.releaseAllContainers());
  EXPECT_TRUE(r7b.p->deleted());
  EXPECT_EQ(0, mgr.readNum());
}

TEST_F(ContainerMgrTest, At1024ContainersWithNoneIdleTheReturningOneIsDeleted) {
  for (int mode : {kWrite, kRead}) {
    SCOPED_TRACE(mode);
    LogCapture log;
    CSmallFileContainerMgr mgr;
    std::vector<CSmallFileContainer*> inUse = busy(mgr, mode, 1023);
    EXPECT_FALSE(mgr.isWriteListFull());
    Made m = make(mgr, mode, 3);
    const bool kept = mode == kWrite ? mgr.addWriteContainer("cam", 4, 1, m.c) : mgr.addReadContainer("cam", 3, m.c);
    EXPECT_FALSE(kept);
    EXPECT_TRUE(m.p->deleted());
    EXPECT_EQ(1023, mode == kWrite ? mgr.writeNum() : mgr.readNum());
    EXPECT_NE(std::string::npos, log.get().find(mode == kWrite
                                                    ? ", list of write containerMgr is full, and all container is used!\n"
                                                    : ", list of read containerMgr is full, and all container is used!\n"));
    if (mode == kWrite) {
      inUse.push_back(mgr.newContainer(kWrite));
      EXPECT_TRUE(mgr.isWriteListFull());
      EXPECT_EQ(1024, mgr.writeNum());
    }
    drop(mgr, inUse, mode);
  }
}

TEST_F(ContainerMgrTest, At1024ContainersOneIdleOfARandomKeyIsEvictedOldestFirst) {
  std::set<uint64_t> evictedIds;
  for (unsigned seed = 1; seed <= 16; ++seed) {
    SCOPED_TRACE(seed);
    CSmallFileContainerMgr mgr;
    std::vector<CSmallFileContainer*> inUse = busy(mgr, kWrite, 1019);
    Made a1 = make(mgr, kWrite, 1), a2 = make(mgr, kWrite, 2), b1 = make(mgr, kWrite, 3), b2 = make(mgr, kWrite, 4);
    EXPECT_TRUE(mgr.addWriteContainer("cam", 4, 1, a1.c));
    EXPECT_TRUE(mgr.addWriteContainer("cam", 8, 2, b1.c));
    EXPECT_TRUE(mgr.addWriteContainer("cam", 4, 1, a2.c));
    EXPECT_TRUE(mgr.addWriteContainer("cam", 8, 2, b2.c));
    Made x = make(mgr, kWrite, 5);
    ASSERT_EQ(1024, mgr.writeNum());

    std::srand(seed);
    EXPECT_TRUE(mgr.addWriteContainer("cam", 4, 1, x.c));
    EXPECT_EQ(1023, mgr.writeNum());
    ASSERT_NE(a1.p->destroyed, b1.p->destroyed) << "exactly one, the oldest of its key";
    EXPECT_FALSE(a2.p->destroyed || b2.p->destroyed || x.p->destroyed);
    const Made& gone = a1.p->destroyed ? a1 : b1;
    EXPECT_EQ(1, gone.p->closes);
    evictedIds.insert(a1.p->destroyed ? 1 : 3);

    // The returning one went to the front of its key after the eviction.
    CSmallFileContainer* out = nullptr;
    std::vector<CSmallFileContainer*> order;
    while (mgr.getWriteContainer("cam", 4, 1, out)) order.push_back(out);
    std::vector<CSmallFileContainer*> expected = {x.c, a2.c};
    if (!a1.p->destroyed) expected.push_back(a1.c);
    EXPECT_EQ(expected, order);
    for (CSmallFileContainer* c : order) mgr.deleteContainer(c, kWrite);
    drop(mgr, inUse, kWrite);
  }
  EXPECT_EQ((std::set<uint64_t>{1, 3}), evictedIds) << "both keys are chosen over the seeds";
}

TEST_F(ContainerMgrTest, AtTheLimitEvictionMayEmptyTheKeyTheReturningOneJoins) {
  for (int mode : {kWrite, kRead}) {
    SCOPED_TRACE(mode);
    CSmallFileContainerMgr mgr;
    std::vector<CSmallFileContainer*> inUse = busy(mgr, mode, 1022);
    Made old = make(mgr, mode, 9);
    const auto add = [&](CSmallFileContainer* c) {
      return mode == kWrite ? mgr.addWriteContainer("cam", 4, 1, c) : mgr.addReadContainer("cam", 9, c);
    };
    const auto get = [&](CSmallFileContainer*& c) {
      return mode == kWrite ? mgr.getWriteContainer("cam", 4, 1, c) : mgr.getReadContainer("cam", 9, c);
    };
    EXPECT_TRUE(add(old.c));
    Made x = make(mgr, mode, 9);
    LogCapture log;
    EXPECT_TRUE(add(x.c));
    EXPECT_TRUE(old.p->deleted());
    EXPECT_NE(std::string::npos, log.get().find(", delete container, totalnum=1024\n\n"));
    CSmallFileContainer* out = nullptr;
    ASSERT_TRUE(get(out));
    EXPECT_EQ(x.c, out);
    EXPECT_FALSE(get(out));
    mgr.deleteContainer(x.c, mode);
    drop(mgr, inUse, mode);
  }
}

TEST_F(ContainerMgrTest, FullCheckAtTheLimitEvictsAnIdleWriteContainerAndAnswersNotFull) {
  CSmallFileContainerMgr mgr;
  std::vector<CSmallFileContainer*> inUse = busy(mgr, kWrite, 1022);
  Made idle = make(mgr, kWrite, 1);
  EXPECT_TRUE(mgr.addWriteContainer("cam", 4, 1, idle.c));
  inUse.push_back(mgr.newContainer(kWrite));
  EXPECT_FALSE(mgr.isWriteListFull());
  EXPECT_TRUE(idle.p->deleted());
  EXPECT_EQ(1023, mgr.writeNum());
  // Read containers have their own count.
  Made r = make(mgr, kRead, 2);
  EXPECT_TRUE(mgr.addReadContainer("cam", 2, r.c));
  EXPECT_FALSE(r.p->destroyed);
  drop(mgr, inUse, kWrite);
}

TEST_F(ContainerMgrTest, ContainersIdleLongerThanFiveMinutesAreCleaned) {
  CSmallFileContainerMgr mgr;
  mgr.setClockForTest(&virtualClock);
  const uint64_t t = 10000000;
  struct Case {
    uint64_t idle;
    bool stays;
  } cases[] = {{300001, false}, {300000, true}, {299000, true}};
  std::vector<Made> writes, reads;
  for (const Case& k : cases) {
    g_now = t - k.idle;
    writes.push_back(make(mgr, kWrite, 1));
    reads.push_back(make(mgr, kRead, 1));
    EXPECT_TRUE(mgr.addWriteContainer("cam", 4, 1, writes.back().c));
    EXPECT_TRUE(mgr.addReadContainer("cam", 1, reads.back().c));
  }
  // A key whose only container goes is dropped with it.
  g_now = t - 600000;
  Made lone = make(mgr, kWrite, 2);
  EXPECT_TRUE(mgr.addWriteContainer("cam", 8, 2, lone.c));

  g_now = t;
  mgr.timerProc(0);
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    SCOPED_TRACE(cases[i].idle);
    EXPECT_EQ(!cases[i].stays, writes[i].p->deleted());
    EXPECT_EQ(!cases[i].stays, reads[i].p->deleted());
  }
  EXPECT_TRUE(lone.p->deleted());
  EXPECT_EQ(2, mgr.writeNum());
  EXPECT_EQ(2, mgr.readNum());
  CSmallFileContainer* out = nullptr;
  EXPECT_FALSE(mgr.getWriteContainer("cam", 8, 2, out));
  ASSERT_TRUE(mgr.getWriteContainer("cam", 4, 1, out));
  EXPECT_EQ(writes[2].c, out);
  EXPECT_TRUE(mgr.addWriteContainer("cam", 4, 1, out));
}

TEST_F(ContainerMgrTest, LogLinesNameTheContainerAndItsKey) {
  LogCapture log;
  {
    CSmallFileContainerMgr mgr;
    mgr.setClockForTest(&virtualClock);
    Made full = make(mgr, kWrite, 41, kRoom, 2 * kRoom);
    EXPECT_FALSE(mgr.addWriteContainer("cam", 4, 1, full.c));
    Made dead = make(mgr, kWrite, 42);
    dead.p->alive = false;
    EXPECT_FALSE(mgr.addWriteContainer("cam", 8, 2, dead.c));
    Made deadRead = make(mgr, kRead, 43);
    deadRead.p->alive = false;
    EXPECT_FALSE(mgr.addReadContainer("cam", 44, deadRead.c));
    CSmallFileContainer* out = nullptr;
    EXPECT_FALSE(mgr.getWriteContainer("cam", 4, 1, out));
    Made w = make(mgr, kWrite, 45);
    EXPECT_TRUE(mgr.addWriteContainer("cam", 4, 1, w.c));
    mgr.timerProc(0);
    w.p->alive = false;
    EXPECT_FALSE(mgr.getWriteContainer("cam", 4, 1, out));
  }
  const std::string text = log.get();
  for (const char* line : {
           "#0,CSmallFileContainerMgr::Orvex::Kelm::CSmallFileContainerMgr::addWriteContainer ",
           ", container(41) of bucket(cam_4_1) is full\n",
           ", container(42) of bucket(cam_8_2) is invalid\n",
           ", this container's bucket(cam_8_2) is not in list \n",
           ", container(44) of bucket(cam) is invalid\n",
           ", bucket cam_4_1 have no containers\n",
           ", bucket cam_4_1 all containers is in use\n",
           "#0,CSmallFileContainerMgr::Orvex::Kelm::CSmallFileContainerMgr::timerProc ",
           ", before cleaning, writeNum=1, readNum=0\n",
           ", after cleaning, writeNum=1, readNum=0\n",
           ", release all container\n",
       }) {
    EXPECT_NE(std::string::npos, text.find(line)) << line;
  }
}

namespace {

// Runs the process's timers in virtual time: the timer manager and the manager's lastUsed read
// the same clock.
class ContainerMgrTimerTest : public ContainerMgrTest {
protected:
  void SetUp() override {
    Orvex::Infra::CTimerManager::instance();
    g_now = kBase;
    Orvex::Infra::CTimerManager::replaceClock(&virtualClock);
    settle();
  }
  void TearDown() override { Orvex::Infra::CTimerManager::replaceClock(nullptr); }
  static void at(uint64_t ms) {
    g_now = kBase + ms;
    settle();
  }
  static void settle() {
    const uint64_t passes = Orvex::Infra::CTimerManager::getPassCount();
    ASSERT_TRUE(eventually([&] { return Orvex::Infra::CTimerManager::getPassCount() >= passes + 2; }));
  }
  static constexpr uint64_t kBase = 5000000;
};

} // namespace

TEST_F(ContainerMgrTimerTest, TheTimerCleansEveryTwoMinutes) {
  CSmallFileContainerMgr mgr;
  mgr.setClockForTest(&virtualClock);
  Made w = make(mgr, kWrite, 1);
  EXPECT_TRUE(mgr.addWriteContainer("cam", 4, 1, w.c));
  // Turns at 2 and 4 minutes keep it, the one at 6 minutes deletes it (a timer is due once its
  // time has passed).
  at(120001);
  at(240001);
  EXPECT_FALSE(w.p->destroyed);
  at(360001);
  EXPECT_TRUE(eventually([&] { return w.p->destroyed.load(); }));
  EXPECT_EQ(0, mgr.writeNum());
}

TEST_F(ContainerMgrTest, ReleasingAndDestroyingDeleteEveryIdleContainer) {
  Made w1{}, w2{}, r1{}, inUse{};
  {
    CSmallFileContainerMgr mgr;
    w1 = make(mgr, kWrite, 1);
    w2 = make(mgr, kWrite, 2);
    r1 = make(mgr, kRead, 3);
    inUse = make(mgr, kWrite, 4);
    EXPECT_TRUE(mgr.addWriteContainer("cam", 4, 1, w1.c));
    EXPECT_TRUE(mgr.addWriteContainer("cam", 8, 2, w2.c));
    EXPECT_TRUE(mgr.addReadContainer("cam", 3, r1.c));
    EXPECT_TRUE(mgr.releaseAllContainers());
    EXPECT_TRUE(w1.p->deleted() && w2.p->deleted() && r1.p->deleted());
    EXPECT_FALSE(inUse.p->destroyed);
    EXPECT_EQ(1, mgr.writeNum());
    EXPECT_EQ(0, mgr.readNum());
    CSmallFileContainer* out = nullptr;
    EXPECT_FALSE(mgr.getWriteContainer("cam", 4, 1, out));
    EXPECT_FALSE(mgr.getReadContainer("cam", 3, out));
    // A file closed after the release hands its container back; the destructor deletes it.
    EXPECT_TRUE(mgr.addWriteContainer("cam", 4, 1, inUse.c));
  }
  EXPECT_TRUE(inUse.p->deleted());
}

namespace {
void toStderr(const char* line) { std::fputs(line, stderr); }
} // namespace

TEST_F(ContainerMgrTest, DestroyingWhileAContainerIsInUseIsAProgrammingError) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  Orvex::Infra::attachPrint(Orvex::Infra::PrintProc(&toStderr));
  EXPECT_DEATH(
      {
        CSmallFileContainerMgr mgr;
        mgr.newContainer(kWrite);
      },
      "m_write_num == 0");
  EXPECT_DEATH(
      {
        CSmallFileContainerMgr mgr;
        mgr.newContainer(kRead);
      },
      "m_read_num == 0");
  EXPECT_DEATH(
      {
        CSmallFileContainerMgr mgr;
        mgr.newContainer(3);
      },
      "Assert fail:mode == ");
  Orvex::Infra::detachPrint(Orvex::Infra::PrintProc(&toStderr));
}

namespace {

class ContainerMgrCloudTest : public CloudFixture {
protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(startCloud(6, 4096, 4));
    ASSERT_TRUE(login(sys));
    bucket = sys.createObjectBucket();
    ASSERT_TRUE(bucket.isValid());
  }
  void TearDown() override { EXPECT_TRUE(sys.close()); }

  CKelmObjectSystem sys;
  CObjectBucket bucket;
};

} // namespace

// Deleting a container closes its collection at the servers: the bytes written through the
// container are stored and read back, and a read container whose collection was closed is dead.
TEST_F(ContainerMgrCloudTest, DeletedContainersCloseTheirCollections) {
  std::string data(1000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 37 + 11);
  CSmallFileContainerMgr mgr;

  CSmallFileContainer* w = mgr.newContainer(kWrite);
  w->mode = kWrite;
  w->collection = bucket.createObjectCollection(4, 2, ContainerCollection);
  ASSERT_TRUE(w->collection.isValid()) << getLastError();
  w->id = w->collection.getId();
  const uint64_t id = w->id;
  for (size_t done = 0; done < data.size();) {
    const int32_t r = w->collection.write(data.data() + done, uint32_t(data.size() - done));
    ASSERT_GE(r, 0) << getLastError();
    done += size_t(r);
    if (r == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  w->m_current_offset = data.size();
  w->m_limit_length = data.size() + kRoom + 1;
  EXPECT_TRUE(mgr.addWriteContainer("cam", 4, 2, w));
  CSmallFileContainer* out = nullptr;
  ASSERT_TRUE(mgr.getWriteContainer("cam", 4, 2, out));
  EXPECT_EQ(w, out);
  EXPECT_TRUE(mgr.addWriteContainer("cam", 4, 2, w));
  EXPECT_TRUE(mgr.releaseAllContainers());
  EXPECT_EQ(0, mgr.writeNum());

  CObjectCollection reader = bucket.openObjectCollection(id, ObjectCollectionRead);
  ASSERT_TRUE(reader.isValid()) << getLastError();
  EXPECT_EQ(data.size(), reader.getLength());
  std::string back(data.size(), '\0');
  ASSERT_EQ(int32_t(back.size()), reader.readEx(&back[0], uint32_t(back.size())));
  EXPECT_TRUE(back == data);

  CSmallFileContainer* r = mgr.newContainer(kRead);
  r->mode = kRead;
  r->id = id;
  r->collection = reader;
  EXPECT_TRUE(mgr.addReadContainer("cam", id, r));
  ASSERT_TRUE(mgr.getReadContainer("cam", id, out));
  EXPECT_EQ(r, out);
  // A failure elsewhere closed the shared collection: the container comes back dead.
  EXPECT_TRUE(reader.close());
  EXPECT_FALSE(mgr.addReadContainer("cam", id, r));
  EXPECT_EQ(0, mgr.readNum());
  EXPECT_FALSE(mgr.getReadContainer("cam", id, out));
}
