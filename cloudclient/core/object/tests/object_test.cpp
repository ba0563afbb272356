#include "object/Object.h"

#include "DnTestSupport.h"
#include "Infra/Error.h"
#include "Kelm/KelmError.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace Orvex::Kelm;

namespace {

::testing::Environment* const netEnvironment = ::testing::AddGlobalTestEnvironment(new DnNetEnvironment);

const uint32_t pieceSize = 4096;
const uint16_t dataNum = 4, parityNum = 2;
const uint32_t stripBytes = pieceSize * dataNum;
const uint64_t fileId = 5005;
// Two full strips and a last one of two and a half pieces.
const uint32_t objectBytes = 2 * stripBytes + 2 * pieceSize + pieceSize / 2;

struct Seen {
  std::mutex lock;
  std::vector<bool> inits;
  struct Io {
    uint32_t offset;
    int32_t len;
    bool eof;
    bool parity;
    size_t bad;
  };
  std::vector<Io> ios;
  std::vector<int> states;
  std::atomic<int> closes{0};

  void onInit(uint16_t, uint64_t, bool ok) {
    std::lock_guard<std::mutex> g(lock);
    inits.push_back(ok);
  }
  void onIo(uint32_t offset, int32_t len, bool eof, bool parity, BadBlockList* bad) {
    std::lock_guard<std::mutex> g(lock);
    ios.push_back({offset, len, eof, parity, bad ? bad->size() : 0});
  }
  void onState(int s) {
    std::lock_guard<std::mutex> g(lock);
    states.push_back(s);
  }
  void onClose(uint16_t) { ++closes; }
  size_t ioCount() {
    std::lock_guard<std::mutex> g(lock);
    return ios.size();
  }
  size_t initCount() {
    std::lock_guard<std::mutex> g(lock);
    return inits.size();
  }
};

std::vector<char> fileBytes() {
  std::vector<char> v(objectBytes);
  for (size_t k = 0; k < v.size(); ++k) v[k] = (char)patternByte(k, 9);
  return v;
}

// One strip's piece buffers, each a whole piece long.
struct StripBuf {
  std::vector<std::vector<char>> bufs;
  std::vector<PieceInfo> recs;
  StripPieces pieces;
  explicit StripBuf(uint32_t count) : bufs(count, std::vector<char>(pieceSize, 'X')), recs(count) {
    for (uint32_t i = 0; i < count; ++i) {
      recs[i].buf = bufs[i].data();
      pieces.push_back(&recs[i]);
    }
  }
};

class ObjectTest : public ::testing::Test {
protected:
  void SetUp() override {
    fake.reset(new FakeDnProcess(dataNum + parityNum));
    ASSERT_EQ((size_t)(dataNum + parityNum), fake->nodes());
  }
  void TearDown() override {
    fake.reset();
    metrics.releaseMetrics();
  }
  ObjectInfo info(bool complete) {
    ObjectInfo o;
    o.fileId = fileId;
    o.objectId = 1;
    o.blockNum = dataNum + parityNum;
    o.status = complete ? 1 : 0;
    o.objectSize = complete ? objectBytes : 0;
    o.dataNum = dataNum;
    o.parityNum = parityNum;
    o.ECType = 1;
    o.pieceSize = pieceSize;
    for (uint8_t i = 0; i < dataNum + parityNum; ++i) {
      BlockLocation b;
      b.blockId = i;
      b.node.addr = "127.0.0.1";
      b.node.port = fake->port(i);
      b.node.storageId = "ds-" + std::to_string(i);
      b.status = std::find(marked.begin(), marked.end(), i) != marked.end() ? 1 : 0;
      o.blocks.push_back(b);
    }
    return o;
  }
  // Creates and starts an object; false when it did not become ready.
  bool open(int mode, bool complete, Seen& seen, CObject** out, uint16_t checkMode = 1) {
    CObject* obj = new CObject(&metrics);
    *out = obj;
    if (!obj->init(info(complete), CObject::InitProc(&Seen::onInit, &seen), mode, 2000, 16 * pieceSize))
      return false;
    if (!waitUntil([&] { return seen.initCount() == 1; }) || !seen.inits[0]) return false;
    obj->start(CObject::IoProc(&Seen::onIo, &seen), CObject::StateProc(&Seen::onState, &seen), checkMode);
    return true;
  }
  void closeObject(CObject* obj, Seen& seen) {
    obj->close(CObject::CloseProc(&Seen::onClose, &seen));
    EXPECT_TRUE(waitUntil([&] { return metrics.objectCount() == 0; }));
  }
  // Writes the whole test object; the strips' pieces stay alive until every strip was reported.
  void writeObject() {
    Seen seen;
    CObject* obj = nullptr;
    ASSERT_TRUE(open(ObjectCollectionWrite, false, seen, &obj));
    const std::vector<char> file = fileBytes();
    std::vector<std::unique_ptr<StripBuf>> strips;
    for (uint32_t off = 0; off < objectBytes; off += stripBytes) {
      const uint32_t left = std::min(stripBytes, objectBytes - off);
      const uint32_t count = (left + pieceSize - 1) / pieceSize;
      strips.emplace_back(new StripBuf(count));
      for (uint32_t i = 0; i < count; ++i) {
        const uint32_t at = off + i * pieceSize;
        const uint32_t n = std::min(pieceSize, objectBytes - at);
        memcpy(strips.back()->bufs[i].data(), file.data() + at, n);
        strips.back()->recs[i].len = n;
      }
      ASSERT_EQ(0, obj->append(strips.back()->pieces));
    }
    ASSERT_TRUE(waitUntil([&] { return seen.ioCount() == 3; }));
    for (size_t s = 0; s < 3; ++s) {
      EXPECT_EQ(s * stripBytes, seen.ios[s].offset);
      EXPECT_EQ((int32_t)std::min(stripBytes, objectBytes - (uint32_t)(s * stripBytes)), seen.ios[s].len);
    }
    EXPECT_EQ(std::vector<int>(3, 1), seen.states);
    closeObject(obj, seen);
    EXPECT_EQ(1, seen.closes.load());
  }
  // Opens the complete object and reads its first strip, which must be reported lost; the
  // object, or null when a step failed.
  CObject* readFirstStripFails(Seen& seen, StripBuf& strip) {
    CObject* obj = nullptr;
    const bool opened = open(ObjectCollectionRead, true, seen, &obj);
    EXPECT_TRUE(opened);
    if (!opened) return nullptr;
    EXPECT_EQ(0, obj->read(0, strip.pieces));
    EXPECT_TRUE(waitUntil([&] { return seen.ioCount() == 1; }));
    EXPECT_TRUE(seen.ioCount() == 1 && seen.ios[0].len == -1);
    return obj;
  }
  // Reads the whole object back and compares it with what was written.
  void readBack(Seen& seen, bool expectParity, size_t badBlocks = 0) {
    CObject* obj = nullptr;
    ASSERT_TRUE(open(ObjectCollectionRead, true, seen, &obj));
    std::vector<std::unique_ptr<StripBuf>> strips;
    for (uint32_t off = 0; off < objectBytes; off += stripBytes) {
      strips.emplace_back(new StripBuf(dataNum));
      ASSERT_EQ(0, obj->read(off, strips.back()->pieces));
    }
    ASSERT_TRUE(waitUntil([&] { return seen.ioCount() == 3; }));
    std::string got;
    for (size_t s = 0; s < 3; ++s) {
      SCOPED_TRACE(s);
      EXPECT_EQ(s * stripBytes, seen.ios[s].offset);
      const int32_t want = (int32_t)std::min(stripBytes, objectBytes - (uint32_t)(s * stripBytes));
      EXPECT_EQ(want, seen.ios[s].len);
      EXPECT_EQ(s == 2, seen.ios[s].eof);
      if (expectParity) {
        EXPECT_TRUE(seen.ios[s].parity);
      }
      // The first failed answer fails the block: its later reads end without a node code.
      EXPECT_EQ(s == 0 ? badBlocks : 0u, seen.ios[s].bad);
      for (uint32_t i = 0; i < dataNum; ++i) got.append(strips[s]->bufs[i].data(), strips[s]->recs[i].len);
    }
    const std::vector<char> file = fileBytes();
    EXPECT_EQ(std::string(file.begin(), file.end()), got);
    closeObject(obj, seen);
  }

  CSDKMetrics metrics;
  std::unique_ptr<FakeDnProcess> fake;
  std::vector<uint8_t> marked; // blocks whose location record is not 0
};

TEST_F(ObjectTest, WrittenObjectReadsBackWhole) {
  writeObject();
  // Each data block holds its pieces, committed; block 3 has no piece of the short last strip.
  const int lens[] = {3 * (int)pieceSize, 3 * (int)pieceSize, 2 * (int)pieceSize + (int)pieceSize / 2,
                      2 * (int)pieceSize, 3 * (int)pieceSize, 3 * (int)pieceSize};
  for (int i = 0; i < dataNum + parityNum; ++i) {
    ASSERT_TRUE(fake->command("\"node\":" + std::to_string(i) + ",\"dump\":[5005,1," + std::to_string(i) + "]"));
    auto l = fake->lines("\"ev\":\"block\"").back();
    EXPECT_NE(std::string::npos, l.find("\"len\":" + std::to_string(lens[i]))) << l;
    EXPECT_NE(std::string::npos, l.find("\"committed\":true")) << l;
  }
  Seen seen;
  readBack(seen, false);
}

// Data node 1 misbehaves on reads; the strip is rebuilt from parity every time.
TEST_F(ObjectTest, BadDataPiecesAreRebuiltFromParity) {
  writeObject();
  const std::pair<const char*, size_t> faults[] = {{"\"stop\":true", 0},
                                                   {"\"short\":100", 0},
                                                   {"\"oversize\":100", 0},
                                                   {"\"answer\":2003,\"error\":-70006", 1},
                                                   {"\"answer\":2003,\"error\":-70003", 1}};
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.first);
    ASSERT_TRUE(fake->command("\"reset\":true"));
    ASSERT_TRUE(fake->command("\"node\":1,\"start\":true"));
    ASSERT_TRUE(fake->command(std::string("\"node\":1,") + fault.first));
    Seen seen;
    // A read-offset or missing-block answer of a complete object is reported as a bad block.
    readBack(seen, true, fault.second);
  }
}

// Blocks the location record marks are never asked for their bytes: with few enough of them the
// strips are rebuilt from the others, with too many the read fails; never their bytes as data.
TEST_F(ObjectTest, BlocksTheLocationMarksAreRebuiltOrFailTheRead) {
  writeObject();
  const struct {
    std::vector<uint8_t> marked;
    bool readable;
  } cases[] = {{{1}, true}, {{0, 4}, true}, {{1, 2, 5}, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::vector<int>(c.marked.begin(), c.marked.end())));
    marked = c.marked;
    const size_t before = fake->lines("COc2dnReadBlockMessage").size();
    Seen seen;
    if (c.readable) {
      readBack(seen, true);
    } else {
      StripBuf strip(dataNum);
      CObject* obj = readFirstStripFails(seen, strip);
      if (obj) closeObject(obj, seen);
    }
    const std::vector<std::string> reads = fake->lines("COc2dnReadBlockMessage");
    for (size_t k = before; k < reads.size(); ++k)
      for (uint8_t m : c.marked)
        EXPECT_EQ(std::string::npos, reads[k].find("\"node\":" + std::to_string(m) + ",")) << reads[k];
  }
}

TEST_F(ObjectTest, AStripWithTooManyBadPiecesFailsTheRead) {
  writeObject();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(fake->command("\"node\":" + std::to_string(i) + ",\"short\":1"));
  Seen seen;
  StripBuf strip(dataNum);
  CObject* obj = readFirstStripFails(seen, strip);
  ASSERT_NE(nullptr, obj);
  EXPECT_EQ(CObject::failed, obj->state());
  StripBuf next(dataNum);
  EXPECT_EQ(-1, obj->read(stripBytes, next.pieces));
  closeObject(obj, seen);
}

// Strip 0 fails the object (a bad data piece and no parity to rebuild it) while the strips behind
// it read cleanly: they are still reported, as lost, and the object can be closed.
TEST_F(ObjectTest, CleanStripsBehindAFailedStripAreStillReported) {
  writeObject();
  for (int n = 4; n < 6; ++n) ASSERT_TRUE(fake->command("\"node\":" + std::to_string(n) + ",\"stop\":true"));
  ASSERT_TRUE(fake->command("\"node\":1,\"answer\":2003,\"error\":-70014,\"data\":true,\"times\":1"));
  Seen seen;
  CObject* obj = nullptr;
  ASSERT_TRUE(open(ObjectCollectionRead, false, seen, &obj));
  // The failure comes only once all three strips are asked for: a read after it is refused.
  ASSERT_TRUE(fake->command("\"node\":1,\"hold\":2003"));
  std::vector<std::unique_ptr<StripBuf>> strips;
  for (uint32_t s = 0; s < 3; ++s) {
    strips.emplace_back(new StripBuf(dataNum));
    ASSERT_EQ(0, obj->read(s * stripBytes, strips.back()->pieces));
  }
  ASSERT_TRUE(fake->command("\"node\":1,\"hold\":0"));
  ASSERT_TRUE(waitUntil([&] { return seen.ioCount() == 3; }, 5)) << seen.ioCount() << " strips reported";
  for (uint32_t s = 0; s < 3; ++s) {
    SCOPED_TRACE(s);
    EXPECT_EQ(s * stripBytes, seen.ios[s].offset);
    EXPECT_EQ(-1, seen.ios[s].len);
  }
  EXPECT_EQ(CObject::failed, obj->state());
  closeObject(obj, seen);
}

// Keeps a window of strips in flight over a long object and records every report. Each report
// takes a while and starts the next strip, as the collections do, so strips complete on other
// network threads while an earlier one is still being reported.
struct StripPump {
  static const uint32_t strips = 48;
  static const uint32_t window = 8;
  CObject* obj = nullptr;
  int mode = ObjectCollectionRead;
  std::vector<std::unique_ptr<StripBuf>> bufs;
  std::mutex issueLock;
  uint32_t next = 0;
  std::atomic<unsigned> calls{0};
  std::mutex lock;
  std::vector<uint32_t> offsets;
  std::vector<int32_t> lens;
  std::vector<bool> parities;

  static std::vector<char> bytes() {
    std::vector<char> v((size_t)strips * stripBytes);
    for (size_t k = 0; k < v.size(); ++k) v[k] = (char)patternByte(k + k / 4093, 5);
    return v;
  }
  explicit StripPump(int m) : mode(m) {
    const std::vector<char> file = bytes();
    for (uint32_t s = 0; s < strips; ++s) {
      bufs.emplace_back(new StripBuf(dataNum));
      if (mode != ObjectCollectionWrite) continue;
      for (uint32_t i = 0; i < dataNum; ++i) {
        memcpy(bufs[s]->bufs[i].data(), file.data() + (size_t)s * stripBytes + i * pieceSize, pieceSize);
        bufs[s]->recs[i].len = pieceSize;
      }
    }
  }
  void issue() {
    std::lock_guard<std::mutex> g(issueLock);
    if (next == strips) return;
    StripBuf& b = *bufs[next];
    const int r = mode == ObjectCollectionWrite ? obj->append(b.pieces) : obj->read(next * stripBytes, b.pieces);
    EXPECT_EQ(0, r) << "strip " << next;
    ++next;
  }
  void onIo(uint32_t offset, int32_t len, bool, bool parity, BadBlockList*) {
    std::this_thread::sleep_for(std::chrono::microseconds(calls++ % 3 * 700));
    {
      std::lock_guard<std::mutex> g(lock);
      offsets.push_back(offset);
      lens.push_back(len);
      parities.push_back(parity);
    }
    issue();
  }
  size_t reported() {
    std::lock_guard<std::mutex> g(lock);
    return offsets.size();
  }
};

// Whatever thread completes a strip, the reports leave in the order the strips were started: a
// write, a clean read and a read that rebuilds every strip from parity.
TEST_F(ObjectTest, StripsAreReportedInStartOrderWhateverThreadCompletesThem) {
  const std::vector<char> file = StripPump::bytes();
  const struct {
    const char* name;
    int mode;
    const char* fault;
  } phases[] = {{"write", ObjectCollectionWrite, nullptr},
                {"read", ObjectCollectionRead, nullptr},
                {"rebuilding read", ObjectCollectionRead, "\"node\":1,\"short\":100"}};
  for (const auto& phase : phases) {
    SCOPED_TRACE(phase.name);
    if (phase.fault) {
      ASSERT_TRUE(fake->command(phase.fault));
    }
    const bool reading = phase.mode == ObjectCollectionRead;
    ObjectInfo o = info(reading);
    o.objectSize = reading ? (uint64_t)file.size() : 0;
    Seen seen;
    StripPump pump(phase.mode);
    pump.obj = new CObject(&metrics);
    ASSERT_TRUE(pump.obj->init(o, CObject::InitProc(&Seen::onInit, &seen), phase.mode, 2000,
                               StripPump::strips * pieceSize));
    ASSERT_TRUE(waitUntil([&] { return seen.initCount() == 1; }) && seen.inits[0]);
    pump.obj->start(CObject::IoProc(&StripPump::onIo, &pump), CObject::StateProc(&Seen::onState, &seen), 1);
    for (uint32_t k = 0; k < StripPump::window; ++k) pump.issue();
    ASSERT_TRUE(waitUntil([&] { return pump.reported() == StripPump::strips; })) << pump.reported();
    std::string wrong;
    for (uint32_t s = 0; s < StripPump::strips; ++s) {
      if (pump.offsets[s] != s * stripBytes || pump.lens[s] != (int32_t)stripBytes ||
          pump.parities[s] != !!phase.fault) {
        wrong += " #" + std::to_string(s) + ":" + std::to_string(pump.offsets[s] / stripBytes) + "/" +
                 std::to_string(pump.lens[s]) + (pump.parities[s] ? "/p" : "");
      }
    }
    EXPECT_EQ("", wrong) << "reports out of order (position:strip/length)";
    if (reading) {
      std::string got;
      for (auto& b : pump.bufs)
        for (uint32_t i = 0; i < dataNum; ++i) got.append(b->bufs[i].data(), b->recs[i].len);
      EXPECT_TRUE(got == std::string(file.begin(), file.end()));
    }
    closeObject(pump.obj, seen);
  }
}

TEST_F(ObjectTest, WriteStateFollowsTheFailedPieces) {
  struct Case {
    std::vector<int> failing;
    int state;
    bool lost;
  } cases[] = {{{1}, 2, false}, {{0, 4}, 2, false}, {{0, 1, 5}, 3, true}};
  for (const Case& c : cases) {
    ASSERT_TRUE(fake->command("\"reset\":true"));
    for (int n : c.failing)
      ASSERT_TRUE(fake->command("\"node\":" + std::to_string(n) + ",\"answer\":2002,\"error\":-70002"));
    Seen seen;
    CObject* obj = nullptr;
    ASSERT_TRUE(open(ObjectCollectionWrite, false, seen, &obj));
    StripBuf strip(dataNum);
    for (auto& r : strip.recs) r.len = pieceSize;
    ASSERT_EQ(0, obj->append(strip.pieces));
    ASSERT_TRUE(waitUntil([&] { return seen.ioCount() == 1; }));
    EXPECT_EQ(std::vector<int>{c.state}, seen.states);
    EXPECT_EQ(c.lost ? -1 : (int32_t)stripBytes, seen.ios[0].len);
    if (c.lost) {
      StripBuf next(dataNum);
      for (auto& r : next.recs) r.len = pieceSize;
      EXPECT_EQ(-1, obj->append(next.pieces));
    }
    closeObject(obj, seen);
  }
}

TEST_F(ObjectTest, ObjectIsReadyWithEnoughStartedBlocks) {
  for (int down : {2, 3}) {
    SCOPED_TRACE(down);
    ASSERT_TRUE(fake->command("\"reset\":true"));
    for (int n = 0; n < 6; ++n) ASSERT_TRUE(fake->command("\"node\":" + std::to_string(n) + ",\"start\":true"));
    for (int n = 0; n < down; ++n)
      ASSERT_TRUE(fake->command("\"node\":" + std::to_string(5 - n) + ",\"stop\":true"));
    Seen seen;
    CObject* obj = new CObject(&metrics);
    ASSERT_TRUE(obj->init(info(false), CObject::InitProc(&Seen::onInit, &seen), ObjectCollectionWrite, 2000,
                          16 * pieceSize));
    ASSERT_TRUE(waitUntil([&] { return seen.initCount() == 1; }));
    EXPECT_EQ(down <= parityNum, (bool)seen.inits[0]);
    EXPECT_EQ(down <= parityNum ? CObject::ready : CObject::initializing, obj->state());
    closeObject(obj, seen);
  }
}

TEST_F(ObjectTest, CloseWaitsForLateParityAnswers) {
  writeObject();
  ASSERT_TRUE(fake->command("\"node\":1,\"stop\":true"));
  ASSERT_TRUE(fake->command("\"node\":5,\"delay\":600"));
  Seen seen;
  CObject* obj = nullptr;
  ASSERT_TRUE(open(ObjectCollectionRead, true, seen, &obj));
  StripBuf strip(dataNum);
  ASSERT_EQ(0, obj->read(0, strip.pieces));
  ASSERT_TRUE(waitUntil([&] { return seen.ioCount() == 1; }));
  EXPECT_TRUE(seen.ios[0].parity);
  EXPECT_EQ((int32_t)stripBytes, seen.ios[0].len);
  // Parity 1 answers late, into an object that is closing: the close waits for it.
  obj->close(CObject::CloseProc(&Seen::onClose, &seen));
  EXPECT_TRUE(waitUntil([&] { return metrics.objectCount() == 0; }));
  EXPECT_EQ(1, seen.closes.load());
}

// An object still being written: a full piece from a block that reports it closed abnormally is
// trusted only with check mode 2.
TEST_F(ObjectTest, ClosedBlockAnswerOfAnOpenObjectDependsOnTheCheckMode) {
  writeObject();
  for (uint16_t mode : {1, 2}) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(fake->command("\"reset\":true"));
    ASSERT_TRUE(fake->command("\"node\":1,\"answer\":2003,\"error\":-70014,\"data\":true,\"times\":1"));
    Seen seen;
    CObject* obj = nullptr;
    ASSERT_TRUE(open(ObjectCollectionRead, false, seen, &obj, mode));
    StripBuf strip(dataNum);
    ASSERT_EQ(0, obj->read(0, strip.pieces));
    ASSERT_TRUE(waitUntil([&] { return seen.ioCount() == 1; }));
    EXPECT_EQ((int32_t)stripBytes, seen.ios[0].len);
    EXPECT_EQ(mode == 1, seen.ios[0].parity);
    const std::vector<char> file = fileBytes();
    EXPECT_EQ(0, memcmp(file.data() + pieceSize, strip.bufs[1].data(), pieceSize));
    closeObject(obj, seen);
  }
}

// The owner closes the object from inside its last strip report, as the collections do, while the
// answers of that strip still arrive on other network threads: no thread that recorded an answer
// may touch the object after the reporter destroyed it. The window is short: ASan shows the use
// after free when the recording thread is held up between recording its answer and reporting.
struct CloseOnLastReport {
  CObject* obj = nullptr;
  Seen* seen = nullptr;
  std::mutex lock;
  uint32_t accepted = 0;  // lock: strips the object took
  uint32_t reports = 0;   // lock
  bool appended = false;  // lock: no strip follows
  void onIo(uint32_t offset, int32_t len, bool eof, bool parity, BadBlockList* bad) {
    seen->onIo(offset, len, eof, parity, bad);
    std::unique_lock<std::mutex> g(lock);
    if (++reports == accepted && appended) close(g);
  }
  // After the last append: closes now when every strip was reported already.
  void appendsDone() {
    std::unique_lock<std::mutex> g(lock);
    appended = true;
    if (reports == accepted) close(g);
  }
  void close(std::unique_lock<std::mutex>& g) {
    g.unlock();
    obj->close(CObject::CloseProc(&Seen::onClose, seen));
  }
};

TEST_F(ObjectTest, NoAnswerTouchesAnObjectClosedFromItsLastReport) {
  const struct {
    const char* name;
    const char* rule;  // fake node command, empty for none
    bool ok;
  } cases[] = {{"clean write", "", true}, {"every node refuses the write", "\"answer\":2002,\"error\":-70001", false}};
  const uint32_t strips = 4;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fake->command("\"reset\":true"));
    if (*c.rule) {
      ASSERT_TRUE(fake->command(std::string(c.rule) + ",\"times\":-1"));
    }
    for (int round = 0; round < 25; ++round) {
      SCOPED_TRACE(round);
      Seen seen;
      CloseOnLastReport owner;
      owner.seen = &seen;
      owner.obj = new CObject(&metrics);
      ASSERT_TRUE(owner.obj->init(info(false), CObject::InitProc(&Seen::onInit, &seen), ObjectCollectionWrite, 2000,
                                  16 * pieceSize));
      ASSERT_TRUE(waitUntil([&] { return seen.initCount() == 1; }) && seen.inits[0]);
      owner.obj->start(CObject::IoProc(&CloseOnLastReport::onIo, &owner), CObject::StateProc(&Seen::onState, &seen),
                       1);
      std::vector<std::unique_ptr<StripBuf>> bufs;
      for (uint32_t s = 0; s < strips; ++s) {
        bufs.emplace_back(new StripBuf(dataNum));
        for (PieceInfo* p : bufs.back()->pieces) p->len = pieceSize;
        std::lock_guard<std::mutex> g(owner.lock);
        if (owner.obj->append(bufs.back()->pieces) != 0) break;
        ++owner.accepted;
      }
      if (c.ok) {
        ASSERT_EQ(strips, owner.accepted);
      }
      owner.appendsDone();
      ASSERT_TRUE(waitUntil([&] { return metrics.objectCount() == 0; }));
      // An object whose blocks had all closed already ends without its close callback.
      if (c.ok) {
        EXPECT_EQ(1, seen.closes.load());
      }
      ASSERT_EQ((size_t)owner.accepted, seen.ioCount());
      for (size_t s = 0; s < seen.ioCount(); ++s) EXPECT_EQ(c.ok, seen.ios[s].len == (int32_t)stripBytes) << s;
    }
  }
}

TEST_F(ObjectTest, RecordsTheObjectLayerCannotUseAreRefused) {
  ObjectInfo bad[3] = {info(false), info(false), info(false)};
  bad[0].objectId = 0;
  bad[1].blocks.pop_back();
  bad[2].pieceSize = 0;
  for (const ObjectInfo& o : bad) {
    Seen seen;
    CObject* obj = new CObject(&metrics);
    Orvex::Infra::setLastError(0);
    EXPECT_FALSE(obj->init(o, CObject::InitProc(&Seen::onInit, &seen), ObjectCollectionRead, 2000, pieceSize));
    EXPECT_EQ(kelmErrMetadata, Orvex::Infra::getLastError());
    closeObject(obj, seen);
  }
}

} // namespace
