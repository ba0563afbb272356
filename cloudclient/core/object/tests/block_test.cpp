#include "object/Block.h"
#include "object/DataNodeClient.h"

#include "DnTestSupport.h"
#include "Infra/Error.h"
#include "Kelm/KelmError.h"

#include <atomic>
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <vector>

using namespace Orvex::Kelm;

namespace {

::testing::Environment* const netEnvironment = ::testing::AddGlobalTestEnvironment(new DnNetEnvironment);

const uint32_t pieceSize = 4096;
const uint64_t fileId = 7001;

// What one block told its owner.
struct Owner {
  std::mutex lock;
  std::vector<bool> ready;
  struct Piece {
    PieceInfo* piece;
    int32_t len;
    uint8_t eof;
    int32_t code;
  };
  std::vector<Piece> pieces;
  std::atomic<int> closes{0};
  // When set, the block's state at each piece report is kept.
  CBlock* watched = nullptr;
  std::vector<int> statesAtReport;

  void onState(uint8_t, bool ok) {
    std::lock_guard<std::mutex> g(lock);
    ready.push_back(ok);
  }
  void onPiece(uint8_t, PieceInfo* p, int32_t len, uint8_t eof, int32_t code) {
    const int state = watched ? watched->state() : -1;
    std::lock_guard<std::mutex> g(lock);
    pieces.push_back({p, len, eof, code});
    statesAtReport.push_back(state);
  }
  void onClose(uint8_t) { ++closes; }
  size_t readyCount() {
    std::lock_guard<std::mutex> g(lock);
    return ready.size();
  }
  size_t pieceCount() {
    std::lock_guard<std::mutex> g(lock);
    return pieces.size();
  }
};

class BlockTest : public ::testing::Test {
protected:
  void SetUp() override {
    fake.reset(new FakeDnProcess(2));
    ASSERT_EQ(2u, fake->nodes());
  }
  void TearDown() override {
    if (block) closeBlock();
    fake.reset();
  }
  NodeAddress node(size_t i) {
    NodeAddress n;
    n.addr = "127.0.0.1";
    n.port = fake->port(i);
    n.storageId = "ds-" + std::to_string(i);
    return n;
  }
  // Starts a block on node 0 and waits for it to be ready.
  bool open(int mode, uint32_t startOffset = 0, uint8_t blockId = 2, uint32_t piece = pieceSize) {
    block = new CBlock();
    BlockId id;
    id.fileId = fileId;
    id.objectId = 1;
    id.blockId = blockId;
    block->setBlockInfo(id, 0);
    block->setLayout(4, 2, 1, piece);
    if (!block->init(blockId, mode, node(0), BlockStateProc(&Owner::onState, &owner), 2000, 16 * pieceSize,
                     startOffset, false))
      return false;
    block->m_piece_proc = BlockPieceProc(&Owner::onPiece, &owner);
    return waitUntil([&] { return owner.readyCount() == 1; }) && owner.ready[0];
  }
  void closeBlock() {
    const bool later = block->close(BlockCloseProc(&Owner::onClose, &owner));
    block = nullptr;
    if (later) {
      EXPECT_TRUE(waitUntil([&] { return owner.closes.load() == 1; }));
    }
  }
  // Appends count whole pieces of data at the block's start, in order.
  bool appendWhole(PieceInfo* p, int count, std::vector<char>& data) {
    bool ok = true;
    for (int i = 0; i < count && ok; ++i) {
      p[i].buf = &data[(size_t)i * pieceSize];
      p[i].len = pieceSize;
      p[i].objOffset = (uint32_t)i * pieceSize;
      ok = block->append(p + i) == 0;
    }
    return ok;
  }
  std::string dumpMd5(uint8_t blockId, bool* committed = nullptr, int* len = nullptr) {
    const std::string key = "[" + std::to_string(fileId) + ",1," + std::to_string(blockId) + "]";
    EXPECT_TRUE(fake->command("\"node\":0,\"dump\":" + key));
    auto lines = fake->lines("\"ev\":\"block\"");
    if (lines.empty()) return "";
    const std::string& l = lines.back();
    if (committed) *committed = l.find("\"committed\":true") != std::string::npos;
    if (len) *len = atoi(l.c_str() + l.find("\"len\":") + 6);
    const size_t m = l.find("\"md5\":\"") + 7;
    return l.substr(m, l.find('"', m) - m);
  }

  std::unique_ptr<FakeDnProcess> fake;
  CBlock* block = nullptr;
  Owner owner;
};

// A failed block closes its channel: it is seen in error, or already closed.
bool failedState(int s) { return s == CBlock::error || s == CBlock::closed; }

std::vector<char> filled(size_t n, int seed) {
  std::vector<char> v(n);
  for (size_t k = 0; k < n; ++k) v[k] = (char)patternByte(k, seed);
  return v;
}

TEST_F(BlockTest, WritesPiecesPipelinedAndCommitsAtTheEnd) {
  ASSERT_TRUE(open(ObjectCollectionWrite));
  // The node answers slowly: all three pieces go out before the prepare is answered.
  ASSERT_TRUE(fake->command("\"node\":0,\"delay\":200"));
  std::vector<char> data = filled(2 * pieceSize + 100, 3);
  PieceInfo p[3];
  for (int i = 0; i < 3; ++i) {
    p[i].buf = data.data() + i * pieceSize;
    p[i].len = i < 2 ? pieceSize : 100;
    p[i].objOffset = i * pieceSize;
    ASSERT_EQ(0, block->append(&p[i]));
  }
  EXPECT_EQ(0, fake->count("CResOc2dnPrepareBlockMessage"));
  ASSERT_TRUE(waitUntil([&] { return owner.pieceCount() == 3; }));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(&p[i], owner.pieces[i].piece);
    EXPECT_EQ((int32_t)p[i].len, owner.pieces[i].len);
  }
  ASSERT_TRUE(fake->command("\"node\":0,\"delay\":0"));
  closeBlock();
  auto prepare = fake->lines("COc2dnPrepareBlockMessage");
  ASSERT_EQ(1u, prepare.size());
  EXPECT_NE(std::string::npos, prepare[0].find("\"pushMode\":0"));
  EXPECT_NE(std::string::npos, prepare[0].find("\"datanode\":\"ds-0\""));
  EXPECT_NE(std::string::npos, prepare[0].find("\"blockSize\":65536"));
  auto writes = fake->lines("COc2dnWriteBlockMessage");
  ASSERT_EQ(4u, writes.size());
  EXPECT_NE(std::string::npos, writes[2].find("\"offsetInBlock\":8192"));
  // The commit: no data, is-last 1, at the end of what was written.
  EXPECT_NE(std::string::npos, writes[3].find("\"data\":null"));
  EXPECT_NE(std::string::npos, writes[3].find("\"isLastPacket\":1"));
  EXPECT_NE(std::string::npos, writes[3].find("\"offsetInBlock\":8292"));
  bool committed = false;
  EXPECT_EQ(pythonMd5(std::string(data.begin(), data.end())), dumpMd5(2, &committed));
  EXPECT_TRUE(committed);
}

TEST_F(BlockTest, AppendingToAnObjectContinuesAfterItsBytes) {
  ASSERT_TRUE(open(ObjectCollectionWrite, 3 * pieceSize));
  std::vector<char> data = filled(pieceSize, 1);
  PieceInfo p;
  p.buf = data.data();
  p.len = pieceSize;
  p.objOffset = 3 * pieceSize;
  ASSERT_EQ(0, block->append(&p));
  ASSERT_TRUE(waitUntil([&] { return owner.pieceCount() == 1; }));
  EXPECT_EQ((int32_t)pieceSize, owner.pieces[0].len);
  auto prepare = fake->lines("COc2dnPrepareBlockMessage");
  ASSERT_EQ(1u, prepare.size());
  EXPECT_NE(std::string::npos, prepare[0].find("\"pushMode\":2"));
  EXPECT_NE(std::string::npos, prepare[0].find("\"currentOffset\":12288"));
}

TEST_F(BlockTest, RejectedPrepareFailsTheWritesAndTheBlock) {
  ASSERT_TRUE(fake->command("\"node\":0,\"answer\":2001,\"error\":-70001"));
  ASSERT_TRUE(fake->command("\"node\":0,\"answer\":2002,\"error\":-70002"));
  ASSERT_TRUE(open(ObjectCollectionWrite));
  std::vector<char> data = filled(2 * pieceSize, 1);
  PieceInfo p[2];
  for (int i = 0; i < 2; ++i) {
    p[i].buf = data.data() + i * pieceSize;
    p[i].len = pieceSize;
    p[i].objOffset = i * pieceSize;
    ASSERT_EQ(0, block->append(&p[i]));
  }
  ASSERT_TRUE(waitUntil([&] { return owner.pieceCount() == 2; }));
  for (auto& seen : owner.pieces) EXPECT_EQ(-1, seen.len);
  EXPECT_EQ(-70001, block->prepareResult());
  EXPECT_TRUE(failedState(block->state()));
  PieceInfo more;
  more.buf = data.data();
  more.len = pieceSize;
  more.objOffset = 2 * pieceSize;
  EXPECT_EQ(-1, block->append(&more));
}

struct ReadCase {
  const char* name;
  const char* rule;  // fake node command, empty for none
  int32_t len;       // expected length in the piece callback
  uint8_t eof;
  int32_t code;
  bool dataMatches;
  int state;
};

TEST_F(BlockTest, ReadAnswersBecomePieceReports) {
  const ReadCase cases[] = {
      {"whole piece", "", (int32_t)pieceSize, 0, 0, true, CBlock::readWriteAble},
      {"closed block", "\"answer\":2003,\"error\":-70014,\"times\":1", 0, 0, -70014, false, CBlock::readWriteAble},
      {"short answer", "\"short\":1000", (int32_t)pieceSize - 1000, 0, 0, true, CBlock::readWriteAble},
      {"garbage", "\"corrupt\":true", (int32_t)pieceSize, 0, 0, false, CBlock::readWriteAble},
      {"too long", "\"oversize\":64", -1, 0, kelmErrDnNetwork, false, CBlock::error},
      {"missing block", "\"answer\":2003,\"error\":-70003,\"times\":1", -1, 0, -70003, false, CBlock::error},
  };
  uint8_t blockId = 10;
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fake->command("\"reset\":true"));
    // Two pieces stored; the read asks for the first.
    const std::string key = "[" + std::to_string(fileId) + ",1," + std::to_string(blockId) + "]";
    ASSERT_TRUE(fake->command("\"node\":0,\"fill\":" + key + ",\"size\":" + std::to_string(2 * pieceSize) +
                              ",\"seed\":5"));
    if (*c.rule) {
      ASSERT_TRUE(fake->command(std::string("\"node\":0,") + c.rule));
    }
    owner.pieces.clear();
    owner.ready.clear();
    ASSERT_TRUE(open(ObjectCollectionRead, 0, blockId));
    // Guard bytes behind the piece's buffer show a copy that ran past it.
    std::vector<char> buf(pieceSize + 64, 'G');
    PieceInfo p;
    p.buf = buf.data();
    p.objOffset = 0;
    ASSERT_EQ(0, block->read(&p));
    ASSERT_TRUE(waitUntil([&] { return owner.pieceCount() == 1; }));
    EXPECT_EQ(c.len, owner.pieces[0].len);
    EXPECT_EQ(c.eof, owner.pieces[0].eof);
    EXPECT_EQ(c.code, owner.pieces[0].code);
    if (c.state == CBlock::error) {
      EXPECT_TRUE(failedState(block->state()));
    } else {
      EXPECT_EQ(c.state, block->state());
    }
    std::vector<char> expect = filled(pieceSize, 5);
    if (c.len > 0) {
      EXPECT_EQ(c.dataMatches, memcmp(expect.data(), buf.data(), (size_t)c.len) == 0);
    }
    EXPECT_EQ(std::string(64, 'G'), std::string(buf.data() + pieceSize, 64));
    closeBlock();
    owner.closes = 0;
    ++blockId;
  }
}

TEST_F(BlockTest, LastPieceOfABlockReportsEndOfFile) {
  const std::string key = "[" + std::to_string(fileId) + ",1,2]";
  ASSERT_TRUE(fake->command("\"node\":0,\"fill\":" + key + ",\"size\":" + std::to_string(pieceSize + 10)));
  ASSERT_TRUE(open(ObjectCollectionRead));
  std::vector<char> buf(pieceSize);
  PieceInfo p;
  p.buf = buf.data();
  p.objOffset = pieceSize;
  ASSERT_EQ(0, block->read(&p));
  ASSERT_TRUE(waitUntil([&] { return owner.pieceCount() == 1; }));
  EXPECT_EQ(10, owner.pieces[0].len);
  EXPECT_EQ(1, owner.pieces[0].eof);
  EXPECT_NE(std::string::npos, fake->lines("COc2dnReadBlockMessage")[0].find("\"readLength\":4096"));
}

TEST_F(BlockTest, InvalidNodeAddressFailsInitAndCloseDestroysAtOnce) {
  for (const char* addr : {"", "0.0.0.0"}) {
    SCOPED_TRACE(addr);
    CBlock* b = new CBlock();
    NodeAddress n = node(0);
    n.addr = addr;
    Orvex::Infra::setLastError(0);
    EXPECT_FALSE(b->init(0, ObjectCollectionWrite, n, BlockStateProc(&Owner::onState, &owner), 2000, 0, 0, false));
    EXPECT_EQ(kelmErrMetadata, Orvex::Infra::getLastError());
    EXPECT_EQ(CBlock::idle, b->state());
    EXPECT_FALSE(b->close(BlockCloseProc(&Owner::onClose, &owner)));
  }
  EXPECT_EQ(0, owner.closes.load());
  EXPECT_EQ(0u, owner.readyCount());
}

TEST_F(BlockTest, RefusedNodeIsTriedTwiceAndReportedOnce) {
  ASSERT_TRUE(fake->command("\"node\":0,\"stop\":true"));
  block = new CBlock();
  ASSERT_TRUE(block->init(0, ObjectCollectionWrite, node(0), BlockStateProc(&Owner::onState, &owner), 2000, 0, 0,
                          false));
  ASSERT_TRUE(waitUntil([&] { return owner.readyCount() == 1 && block->state() == CBlock::closed; }));
  EXPECT_FALSE(owner.ready[0]);
  EXPECT_EQ(1u, owner.readyCount());
  EXPECT_FALSE(block->close(BlockCloseProc(&Owner::onClose, &owner)));
  block = nullptr;
}

TEST_F(BlockTest, UnansweredHeartbeatsFailTheBlockAtTheFifth) {
  ASSERT_TRUE(open(ObjectCollectionRead));
  ASSERT_TRUE(fake->command("\"node\":0,\"heartbeat\":\"drop\""));
  const int64_t timer = block->timerId();
  ASSERT_NE(0, timer);
  // Driven by hand; the service's own ticks only shift the countdown.
  for (int i = 0; i < 200 && block->state() == CBlock::readWriteAble; ++i) block->heartbeatProc(timer);
  EXPECT_TRUE(failedState(block->state()));
  EXPECT_TRUE(fake->waitFor("COc2dnHeartBeatMessage", 4));
  EXPECT_EQ(4, fake->count("COc2dnHeartBeatMessage"));
}

TEST_F(BlockTest, AnsweredHeartbeatRestoresTheCredit) {
  ASSERT_TRUE(open(ObjectCollectionRead));
  const int64_t timer = block->timerId();
  for (int beat = 1; beat <= 6; ++beat) {
    for (int i = 0; i < 9; ++i) block->heartbeatProc(timer);
    ASSERT_TRUE(fake->waitFor("COc2dnHeartBeatMessage", beat));
    // Wait for the answer to come back before the next beat.
    ASSERT_TRUE(waitUntil([&] { return fake->count("COc2dnHeartBeatMessage") >= beat; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(CBlock::readWriteAble, block->state());
}

TEST_F(BlockTest, DataAttributeGoesOutAsAnEmptyWrite) {
  ASSERT_TRUE(open(ObjectCollectionWrite));
  ASSERT_TRUE(block->setDataAttr("k", 1, "vv", 2));
  ASSERT_TRUE(fake->waitFor("COc2dnWriteBlockMessage"));
  auto w = fake->lines("COc2dnWriteBlockMessage")[0];
  EXPECT_NE(std::string::npos, w.find("\"isLastPacket\":0"));
  EXPECT_NE(std::string::npos, w.find("\"data\":{\"len\":0"));
  ASSERT_TRUE(fake->command("\"node\":0,\"answer\":2002,\"error\":-70009"));
  ASSERT_TRUE(block->setDataAttr("k", 1, "vv", 2));
  ASSERT_TRUE(waitUntil([&] { return failedState(block->state()); }));
}

TEST_F(BlockTest, CommitWithoutAnswerStillEndsInTheCloseCallback) {
  ASSERT_TRUE(open(ObjectCollectionWrite));
  std::vector<char> data = filled(pieceSize, 1);
  PieceInfo p;
  p.buf = data.data();
  p.len = pieceSize;
  ASSERT_EQ(0, block->append(&p));
  ASSERT_TRUE(waitUntil([&] { return owner.pieceCount() == 1; }));
  ASSERT_TRUE(fake->command("\"node\":0,\"answer\":2002,\"drop\":true"));
  closeBlock(); // the 2000 ms time-out ends the wait for the commit
  EXPECT_EQ(1, owner.closes.load());
}

// A piece's bytes go out from the owner's buffer. A write whose call timed out may still be queued
// on its channel, so the owner hears of it (and may reuse the buffer) only once the channel is gone.
TEST_F(BlockTest, AnUnansweredPieceIsReportedOnlyOnceItsChannelIsClosed) {
  ASSERT_TRUE(open(ObjectCollectionWrite));
  owner.watched = block;
  ASSERT_TRUE(fake->command("\"node\":0,\"answer\":2002,\"drop\":true"));
  std::vector<char> data = filled(2 * pieceSize, 6);
  PieceInfo p[2];
  ASSERT_TRUE(appendWhole(p, 2, data));
  ASSERT_TRUE(waitUntil([&] { return owner.pieceCount() == 2; }));
  std::lock_guard<std::mutex> g(owner.lock);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(&p[i], owner.pieces[i].piece);
    EXPECT_EQ(-1, owner.pieces[i].len);
    EXPECT_EQ(CBlock::closed, owner.statesAtReport[i]);
  }
  owner.watched = nullptr;
}

// With a write window the node has at most that many pieces at a time; the others wait in the
// block and go out in order as it answers, an attribute set meanwhile behind them. A piece's
// time-out runs only while its node has it: a slow node that answers each piece well within the
// time-out takes any number of them (without the window the last ones would time out queued).
TEST_F(BlockTest, PiecesBeyondTheWriteWindowWaitInOrderForTheNodesAnswers) {
  ASSERT_TRUE(open(ObjectCollectionWrite)); // requests time out after 2000 ms
  block->setWriteWindow(1);
  ASSERT_TRUE(fake->command("\"node\":0,\"delay\":250"));
  const int n = 10;
  std::vector<char> data = filled(n * pieceSize, 8);
  PieceInfo p[n];
  ASSERT_TRUE(appendWhole(p, n, data));
  ASSERT_TRUE(block->setDataAttr("k", 1, "vv", 2));
  ASSERT_TRUE(waitUntil([&] { return owner.pieceCount() == n; }));
  {
    std::lock_guard<std::mutex> g(owner.lock);
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(&p[i], owner.pieces[i].piece);
      EXPECT_EQ((int32_t)pieceSize, owner.pieces[i].len) << "piece " << i;
    }
  }
  EXPECT_EQ(CBlock::readWriteAble, block->state());
  ASSERT_TRUE(fake->command("\"node\":0,\"delay\":0"));
  closeBlock();
  // Each piece once, in block order and in the order of the sequence numbers; the attribute at
  // the end of the pieces; the commit last.
  const auto writes = fake->lines("COc2dnWriteBlockMessage");
  ASSERT_EQ((size_t)n + 2, writes.size());
  long long seq = 0;
  for (size_t i = 0; i < writes.size(); ++i) {
    const size_t at = writes[i].find("\"seq\":");
    ASSERT_NE(std::string::npos, at);
    const long long s = atoll(writes[i].c_str() + at + 6);
    EXPECT_GT(s, seq) << writes[i];
    seq = s;
    const uint32_t offset = (uint32_t)std::min<size_t>(i, n) * pieceSize;
    EXPECT_NE(std::string::npos, writes[i].find("\"offsetInBlock\":" + std::to_string(offset) + ",")) << writes[i];
  }
  EXPECT_NE(std::string::npos, writes[n].find("\"key\":{\"len\":1")) << writes[n];
  EXPECT_NE(std::string::npos, writes[n + 1].find("\"isLastPacket\":1")) << writes[n + 1];
  bool committed = false;
  EXPECT_EQ(pythonMd5(std::string(data.begin(), data.end())), dumpMd5(2, &committed));
  EXPECT_TRUE(committed);
}

// A block that fails while pieces wait behind its window reports each of them once, with -1 and
// only once its channel is closed, and sends none of them.
TEST_F(BlockTest, PiecesWaitingBehindTheWindowOfAFailedBlockAreReportedOnce) {
  ASSERT_TRUE(open(ObjectCollectionWrite));
  owner.watched = block;
  block->setWriteWindow(2);
  ASSERT_TRUE(fake->command("\"node\":0,\"delay\":200"));
  ASSERT_TRUE(fake->command("\"node\":0,\"answer\":2002,\"error\":-70002,\"times\":1"));
  const int n = 6;
  std::vector<char> data = filled(n * pieceSize, 9);
  PieceInfo p[n];
  ASSERT_TRUE(appendWhole(p, n, data));
  ASSERT_TRUE(waitUntil([&] { return owner.pieceCount() == n; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::lock_guard<std::mutex> g(owner.lock);
  ASSERT_EQ((size_t)n, owner.pieces.size());
  std::set<PieceInfo*> seen;
  for (size_t i = 0; i < owner.pieces.size(); ++i) {
    EXPECT_EQ(-1, owner.pieces[i].len);
    seen.insert(owner.pieces[i].piece);
    // The two on the wire fail with the answer; the four behind them once the channel is gone.
    if (i >= 2) {
      EXPECT_EQ(CBlock::closed, owner.statesAtReport[i]) << "piece " << i;
    }
  }
  EXPECT_EQ((size_t)n, seen.size());
  owner.watched = nullptr;
  // None beyond the two pieces of the window reached the node.
  EXPECT_LE(fake->lines("COc2dnWriteBlockMessage").size(), 2u);
}

// A node that stops reading: the channel's queue fills up. A piece the channel cannot take must be
// refused by append (and fail the block), never taken without a report.
TEST_F(BlockTest, FullSendQueueRefusesThePieceInsteadOfLosingIt) {
  const uint32_t big = 64 * 1024;
  ASSERT_TRUE(open(ObjectCollectionWrite, 0, 2, big));
  ASSERT_TRUE(fake->command("\"node\":0,\"delay\":3000"));
  std::vector<char> data = filled(big, 4);
  std::vector<PieceInfo> p(1000);
  size_t accepted = 0;
  for (; accepted < p.size(); ++accepted) {
    p[accepted].buf = data.data();
    p[accepted].len = big;
    p[accepted].objOffset = (uint32_t)(accepted * big);
    if (block->append(&p[accepted]) != 0) break;
  }
  ASSERT_LT(accepted, p.size());
  EXPECT_TRUE(failedState(block->state()));
  // Every piece taken is reported exactly once.
  ASSERT_TRUE(waitUntil([&] { return owner.pieceCount() >= accepted; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(accepted, owner.pieceCount());
}

class DataNodeClientTest : public ::testing::Test {
protected:
  void SetUp() override { fake.reset(new FakeDnProcess(1)); }
  std::unique_ptr<FakeDnProcess> fake;
};

TEST_F(DataNodeClientTest, AsksTheBytesOfABlock) {
  ASSERT_TRUE(fake->command("\"fill\":[9,1,0],\"size\":1234"));
  BlockId id;
  id.fileId = 9;
  id.objectId = 1;
  id.blockId = 0;
  CDataNodeClient client("127.0.0.1", fake->port());
  uint32_t n = 0;
  ASSERT_EQ(0, client.getBlockInfo(id, &n));
  EXPECT_EQ(1234u, n);
  // The first request carries sequence 2. The fake's record may reach us after its answer.
  ASSERT_TRUE(fake->waitFor("COc2dnGetBlockInfoMessage"));
  EXPECT_NE(std::string::npos, fake->lines("COc2dnGetBlockInfoMessage")[0].find("\"seq\":2"));
  Orvex::Infra::setLastError(-1);
  id.blockId = 1; // not stored: the node answers with its error flag
  EXPECT_EQ(-1, client.getBlockInfo(id, &n));
  EXPECT_EQ(-1, Orvex::Infra::getLastError());
}

TEST_F(DataNodeClientTest, UnreachableNodeFails) {
  ASSERT_TRUE(fake->command("\"stop\":true"));
  CDataNodeClient client("127.0.0.1", fake->port());
  uint32_t n = 0;
  EXPECT_EQ(-1, client.getBlockInfo(BlockId(), &n));
}

} // namespace
