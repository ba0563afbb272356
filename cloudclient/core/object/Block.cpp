/*
 * Carries one block of an object to or from a datanode over a single stream. init starts the
 * connection; the stream's events come back through stateProc and drive m_state, and append or
 * read send pieces only while it is readWriteAble. Answers return to the deal methods, which hand
 * pieces back to the owner's callback. A failure sets the state to error and closes the stream,
 * and onClose then cleans up, reconnects or destroys the block. m_mutex guards the shared state,
 * and owner callbacks run outside it.
 */
#include "object/Block.h"

#include "Infra/Error.h"
#include "Infra/Time.h"
#include "Kelm/KelmError.h"
#include "common/Log.h"
#include "common/Timer.h"

#include <cerrno>
#include <cstring>
#include <new>

namespace Orvex {
namespace Kelm {

#define BLOCK_LOG(printer, code, func, fmt, ...)                                                             \
  printer("#%d,CBlock::%s %d, %p:fileId(%llu):ip(%s):port(%d):id(%d):state(%d)" fmt, (int)(code), func,     \
          __LINE__, (void*)this, (unsigned long long)m_block.fileId, m_node.addr.c_str(), (int)m_node.port, \
          (int)m_id, m_state, ##__VA_ARGS__)

namespace {
const int32_t errBlockExceptionClosed = -70014;

uint64_t nowUs() { return Infra::CTime::getMicroSecondCount(); }

// A present byte string of length 0 (an attribute request carries no data but is not a commit).
const uint8_t emptyData[1] = {0};

// Sends the request of one piece; false when it did not go out (the piece is taken back then).
bool sendPiece(CStream* stream, PacketPtr& req, PieceInfo* piece, bool encoded, const StreamCallProc& proc,
               uint32_t timeoutMs) {
  // The request carries the piece to its answer, where answeredPiece takes it out again. dnSend
  // and dnReceive hold a start time first and a duration later: a call that runs from 1000 to 1040
  // leaves dnSend at 40.
  req->setContext(reinterpret_cast<uintptr_t>(piece));
  piece->dnSend = nowUs();
  // A full send queue (0) runs no completion: the piece would never be reported, so it fails here.
  const int sent = encoded ? stream->call(req, proc, timeoutMs) : -1;
  piece->dnSend = nowUs() - piece->dnSend;
  piece->dnReceive = nowUs();
  if (sent > 0) return true;
  PieceInfo* back = reinterpret_cast<PieceInfo*>(req->takeContext());
  KELM_ASSERT(piece == back);
  return false;
}

// The piece an answer belongs to, with its wait for the answer recorded.
PieceInfo* answeredPiece(PacketPtr& req) {
  PieceInfo* piece = reinterpret_cast<PieceInfo*>(req->takeContext());
  KELM_ASSERT(piece != 0);
  piece->dnReceive = nowUs() - piece->dnReceive;
  return piece;
}
} // namespace

// Decides who reports a written piece, since its answer and the release of its request can come in
// either order. Each takes one share of due: the first brings 2 down to 1 and reports nothing, the
// second brings 1 to 0, sees last() return true and makes the report.
struct CBlock::PieceReport {
  CBlock* block = nullptr;
  PieceInfo* piece = nullptr;
  int32_t result = -1;     // written by the answer before it takes its share
  std::atomic<int> due{2}; // the answer and the request's release
  bool last() { return due.fetch_sub(1, std::memory_order_acq_rel) == 1; }
};

CBlock::CBlock() {}

CBlock::~CBlock() {}

void CBlock::setBlockInfo(const BlockId& id, uint64_t objectOffset) {
  Infra::CMutexGuard guard(m_mutex);
  m_block = id;
  m_object_offset = objectOffset;
}

// Must come before init, which sizes the socket buffer from these values, and before the first
// piece, which is checked against the piece size.
void CBlock::setLayout(uint8_t dataNum, uint8_t parityNum, uint8_t ecType, uint32_t pieceSize) {
  Infra::CMutexGuard guard(m_mutex);
  m_data_num = dataNum;
  m_parity_num = parityNum;
  m_ec_type = ecType;
  m_piece_size = pieceSize;
}

int CBlock::state() {
  Infra::CMutexGuard guard(m_mutex);
  return m_state;
}

int64_t CBlock::timerId() {
  Infra::CMutexGuard guard(m_mutex);
  return m_timer_id;
}

// True means only that connecting has begun; the outcome arrives through the state callback. With
// reconnect set, the values stored by the first call are kept and the other arguments are ignored,
// so onClose can pass zeros. m_stream must be null, so a reconnect has to wait until onClose has
// deleted the old stream.
bool CBlock::init(uint8_t index, int mode, const NodeAddress& node, const BlockStateProc& proc, uint32_t timeoutMs,
                  uint64_t blockSize, uint32_t startOffset, bool reconnect) {
  m_mutex.enter();
  m_state = idle;
  if (!reconnect) {
    KELM_ASSERT(mode == ObjectCollectionRead || mode == ObjectCollectionWrite);
    KELM_ASSERT(!proc.empty());
    m_mode = mode;
    m_id = index;
    m_timeout = timeoutMs;
    m_node = node;
    m_state_proc = proc;
    m_block_size = blockSize;
    m_cur_offset = startOffset;
  }
  if (m_node.addr.empty() || m_node.addr == "0.0.0.0") {
    Infra::setLastError(kelmErrMetadata);
    BLOCK_LOG(logError, kelmErrMetadata, "init", "daId addr is invalid\n");
    m_mutex.leave();
    return false;
  }
  KELM_ASSERT(m_stream == 0);
  m_stream = new CStream();
  if (!m_stream->setConnectTimeout(2500, false)) {
    Infra::setLastError(kelmErrDnNetwork);
    BLOCK_LOG(logError, kelmErrDnNetwork, "init", "set connect time out error\n");
    delete m_stream;
    m_stream = nullptr;
    m_mutex.leave();
    return false;
  }
  if (m_addr.SetHost(m_node.addr.c_str()) != 0 || m_addr.SetPort((unsigned short)m_node.port) != 0) {
    Infra::setLastError(kelmErrDnNetwork);
    BLOCK_LOG(logError, errno, "init", "init error\n");
    delete m_stream;
    m_stream = nullptr;
    m_mutex.leave();
    return false;
  }
  if (m_stream->connect(StreamStateProc(&CBlock::stateProc, this), &m_addr) < 0) {
    const int os = errno;
    Infra::setLastError(kelmErrDnNetwork);
    BLOCK_LOG(logError, os, "init", "init error\n");
    // A channel that was given this block reports its close later even after a failed connect:
    // it is kept until then, so that report never reaches a destroyed block.
    m_stream->close();
    // The state stays idle with m_stream set; close() recognises this pair and waits for onClose
    // instead of deleting the block at once.
    m_mutex.leave();
    return false;
  }
  // Set after the connect call but still under the lock, so that a success or failure handled on
  // another thread waits and is not overwritten by connecting.
  m_state = connecting;
  // One piece for each data block: 4 data blocks with pieces of 65536 bytes ask for a buffer of
  // 262144. If the size cannot be set, the block goes on with a warning.
  const uint32_t strip = (uint32_t)m_data_num * m_piece_size;
  if (m_mode == ObjectCollectionRead) {
    if (!m_stream->setRecvBufSize(strip)) BLOCK_LOG(logWarn, 0, "init", "set RecvBufSize failed\n");
  } else if (!m_stream->setSendBufSize(strip)) {
    BLOCK_LOG(logWarn, 0, "init", "set setSendBufSize failed\n");
  }
  BLOCK_LOG(logInfo, 0, "init", "init success, fileId:%llu, objId:%d, blockId:%d\n",
            (unsigned long long)m_block.fileId, (int)m_block.objectId, (int)m_block.blockId);
  m_mutex.leave();
  return true;
}

void CBlock::stateProc(int event, PacketPtr msg) {
  PacketPtr hold(msg);
  switch (event) {
  case 0:
    onConnectSuccess();
    break;
  case 2:
    onConnectFailed();
    break;
  case 3:
    // onClose may delete this block, so nothing after the switch may touch a member.
    onClose();
    break;
  default:
    break;
  }
}

void CBlock::closeStream() {
  if (m_stream) m_stream->close();
}

// Needs the lock held. The stream is only asked to close here; onClose deletes it later and moves
// the state on to closed.
void CBlock::fail() {
  m_state = error;
  closeStream();
}

void CBlock::onConnectSuccess() {
  m_mutex.enter();
  m_timer_id = CTimer::instance()->attach(TimerProc(&CBlock::heartbeatProc, this));
  BLOCK_LOG(logInfo, 0, "onConnectSuccess", "connect success timerid:%lld\n", (long long)m_timer_id);
  m_state = readWriteAble;
  m_ever_ready = true;
  // After a success a lost connection is no longer retried: reconnecting covers failed attempts,
  // not broken sessions.
  m_reconnect_budget = 0;
  m_reconnect_pending = false;
  BlockStateProc proc = m_state_proc;
  const uint8_t id = m_id;
  m_mutex.leave();
  // Called on copies after the lock is released, because the owner may use or close the block from
  // here.
  proc(id, true);
}

void CBlock::onConnectFailed() {
  m_mutex.enter();
  BLOCK_LOG(logError, kelmErrDnNetwork, "onConnectFailed", "on connect failed\n");
  Infra::setLastError(kelmErrDnNetwork);
  // A budget of 2 allows three attempts: the first failure leaves 1 and the second 0, both with a
  // reconnect pending, and the third finds 0, clears the flag and tells the owner false. The
  // reconnect itself waits for onClose, when this stream is gone.
  if (m_state == connecting) {
    m_ever_ready = false;
    if (m_reconnect_budget > 0) {
      --m_reconnect_budget;
      m_reconnect_pending = true;
    } else {
      m_reconnect_pending = false;
    }
  }
  fail();
  const bool report = !m_reconnect_pending && !m_ever_ready;
  BlockStateProc proc = m_state_proc;
  const uint8_t id = m_id;
  m_mutex.leave();
  if (report) proc(id, false);
}

// The order is fixed: stop the timer, drop the stream, then choose one ending. Unanswered pieces
// go first, then a requested close, then a pending reconnect; with none of these the block stays
// closed until its owner calls close().
void CBlock::onClose() {
  m_mutex.enter();
  BLOCK_LOG(logInfo, 0, "onClose", "on closed\n");
  if (m_timer_id != 0) {
    const int64_t timer = m_timer_id;
    BLOCK_LOG(logInfo, 0, "onClose", "destroy timer id:%lld\n", (long long)timer);
    // The detach waits for a running heartbeat, which takes this lock.
    m_mutex.leave();
    CTimer::instance()->detach(timer, true);
    m_mutex.enter();
    m_timer_id = 0;
  }
  m_state = closed;
  // Goes before the unanswered pieces are reported, since its send queue may still read their
  // buffers.
  delete m_stream;
  m_stream = nullptr;
  if (!m_unanswered.empty()) {
    // The owner closes a block only after every piece is reported, so no close is pending here;
    // the reports may end with the owner closing and destroying this block.
    KELM_ASSERT(!m_close_flag);
    std::vector<PieceInfo*> pieces;
    pieces.swap(m_unanswered);
    // Lowered before the reports, so that an owner who closes the block from the last one passes
    // the m_count == 0 check there.
    m_count = uint8_t(m_count - pieces.size());
    const BlockPieceProc proc = m_piece_proc;
    const uint8_t id = m_id;
    m_mutex.leave();
    for (PieceInfo* piece : pieces) proc(id, piece, -1, 0, 0);
    return;
  }
  if (m_close_flag) {
    m_mutex.leave();
    KELM_ASSERT(!m_close_proc.empty());
    m_close_proc(m_id);
    delete this;
    return;
  }
  if (m_reconnect_pending) {
    BLOCK_LOG(logInfo, 0, "onClose", "try to reconnect dn(%s:%d), reconnect_cnt = %d\n", m_node.addr.c_str(),
              (int)m_node.port, (int)m_reconnect_budget);
    m_mutex.leave();
    if (!init(0, 0, m_node, m_state_proc, 0, 0, 0, true)) {
      m_mutex.enter();
      // Clearing these matters when the connect failed at once: that stream still reports its
      // close later, and onClose must not try again then.
      m_reconnect_budget = 0;
      m_reconnect_pending = false;
      m_ever_ready = false;
      BlockStateProc proc = m_state_proc;
      const uint8_t id = m_id;
      m_mutex.leave();
      proc(id, false);
    }
    return;
  }
  m_mutex.leave();
}

// Runs on every timer tick, but once the countdown is set to 8, eight ticks only bring it down to
// 0 and the ninth sends.
void CBlock::heartbeatProc(int64_t id) {
  Infra::CMutexGuard guard(m_mutex);
  if (m_heartbeat_countdown > 0) {
    --m_heartbeat_countdown;
    return;
  }
  m_heartbeat_countdown = 8;
  if (m_state != readWriteAble) return;
  KELM_ASSERT(m_timer_id == id);
  // An answer restores the credit to 4 and every attempt, sent or not, takes 1. After four
  // heartbeats without an answer the fifth finds 0 and fails the block.
  if (m_heartbeat_credit == 0) {
    BLOCK_LOG(logError, 0, "heartbeatProc", "heartbeat to datanode over\n");
    fail();
    return;
  }
  auto* msg = new COc2dnHeartBeatMessage();
  msg->setSeq(nextSeq());
  // A full send queue (0) is a heartbeat not sent: it runs no completion.
  if (m_stream->call(PacketPtr(msg), StreamCallProc(&CBlock::dealHeartbeatAck, this), m_timeout) <= 0)
    BLOCK_LOG(logError, 0, "heartbeatProc", "send heartbeat fail\n");
  --m_heartbeat_credit;
}

void CBlock::dealHeartbeatAck(PacketPtr req, PacketPtr rsp) {
  KELM_ASSERT(req->getCmd() == dnHeartBeat);
  Infra::CMutexGuard guard(m_mutex);
  if (rsp && rsp->getCmd() == dnHeartBeat && rsp.as<CResOc2dnHeartBeatMessage>()) {
    m_heartbeat_credit = 4;
  } else if (m_state == readWriteAble) {
    BLOCK_LOG(logError, 0, "dealHeartbeatAck", " receive heartbeat response == NULL\n");
  }
}

void CBlock::setBlockState() {
  Infra::CMutexGuard guard(m_mutex);
  if (m_state == readWriteAble) {
    BLOCK_LOG(logDebug, 0, "setBlockState", "block is not readWriteAble\n");
    fail();
  } else {
    BLOCK_LOG(logDebug, 0, "setBlockState", "block is already not readWriteAble\n");
  }
}

BadBlockInfo& CBlock::getLocatedBlock(BadBlockInfo& out) {
  Infra::CMutexGuard guard(m_mutex);
  out = BadBlockInfo();
  out.block = m_block;
  out.objectOffsetOfFile = m_object_offset;
  out.blockUsedSize = 0;
  return out;
}

// True means that proc is called once the stream has closed, after which the block deletes itself.
// False means that the block is already deleted and proc never runs. Either way the caller gives
// the block up here, and its pieces must all have been reported before.
bool CBlock::close(const BlockCloseProc& proc) {
  KELM_ASSERT(!proc.empty());
  m_mutex.enter();
  // Logged under the lock: the line shows the block's state, which a closing channel may be changing.
  BLOCK_LOG(logDebug, 0, "close", "enter close\n");
  KELM_ASSERT(m_count == 0);
  KELM_ASSERT(!m_close_flag);
  m_close_flag = true;
  m_close_proc = proc;
  switch (m_state) {
  case idle:
  case closed:
    if (m_stream) {
      // The channel of a failed connect is still closing: the callback follows from onClose.
      m_mutex.leave();
      return true;
    }
    m_mutex.leave();
    delete this;
    return false;
  case readWriteAble:
    handleClose();
    m_mutex.leave();
    return true;
  case error:
    closeStream();
    m_mutex.leave();
    return true;
  default:
    KELM_ASSERT(m_state == idle || m_state == closed || m_state == readWriteAble || m_state == error);
    m_mutex.leave();
    return true;
  }
}

// ---- writing and reading ----

bool CBlock::doPrepareBlock() {
  // Needs the lock held, as in append. The answer is not waited for: the first write follows at
  // once, and a failed prepare shows up when that write is refused.
  auto* msg = new COc2dnPrepareBlockMessage();
  PacketPtr req(msg);
  msg->setSeq(nextSeq());
  msg->setDataNode(m_node.storageId);
  msg->setBlockIndex(m_block);
  msg->setLayout(m_data_num, m_parity_num, m_ec_type, m_piece_size);
  msg->setObjectOffset(m_object_offset);
  msg->setBlockSize(m_block_size);
  uint8_t pushMode = 0;
  // A block that starts at 0 uses mode 0; one that starts further on, say at 131072, uses mode 2
  // and sends the offset along.
  if (m_cur_offset != 0) {
    pushMode = 2;
    msg->setCurrentOffset(m_cur_offset);
  }
  msg->setPushMode(pushMode);
  if (m_stream->call(req, StreamCallProc(&CBlock::dealPrepareAck, this), m_timeout) > 0) {
    BLOCK_LOG(logInfo, 0, "doPrepareBlock",
              "block request prepare block success,,m_curent_offset=%u, writemod=%d\n", m_cur_offset,
              (int)pushMode);
    return true;
  }
  Infra::setLastError(kelmErrDnNetwork);
  BLOCK_LOG(logError, kelmErrDnNetwork, "doPrepareBlock", "send prepare failed\n");
  return false;
}

void CBlock::dealPrepareAck(PacketPtr req, PacketPtr rsp) {
  KELM_ASSERT(req->getCmd() == dnPrepareBlock);
  Infra::CMutexGuard guard(m_mutex); // the log lines read the state, which a failing channel changes
  auto* answer = rsp.as<CResOc2dnPrepareBlockMessage>();
  if (answer && !answer->isError()) {
    BLOCK_LOG(logInfo, 0, "dealPrepareAck", "prepare block, get ack\n");
    m_prepare_result.store(0);
  } else if (answer) {
    BLOCK_LOG(logError, answer->getErrorCode(), "dealPrepareAck", "deal prepare block\n");
    Infra::setLastError(answer->getErrorCode());
    m_prepare_result.store(answer->getErrorCode());
  } else {
    BLOCK_LOG(logError, kelmErrDnNetwork, "dealPrepareAck", "deal prepare block rsp == NULL\n");
    Infra::setLastError(kelmErrDnNetwork);
    m_prepare_result.store(kelmErrDnNetwork);
  }
}

// Pieces must come in order and without gaps, each starting at m_cur_offset, a multiple of the
// piece size. With 65536-byte pieces the offsets run 0, 65536, 131072; a short piece of 100 bytes
// there leaves 131172, so only the last piece may be short. Returns 0 when sent, with the outcome
// following through the piece callback, and -1 when the piece stays with the caller.
int CBlock::append(PieceInfo* piece, uint32_t /*reserved1*/, uint32_t /*reserved2*/) {
  KELM_ASSERT(m_mode == ObjectCollectionWrite);
  KELM_ASSERT(piece != 0);
  KELM_ASSERT(piece->len <= m_piece_size);
  Infra::CMutexGuard guard(m_mutex);
  if (m_state != readWriteAble) return -1;
  if (!m_prepared) {
    m_prepared = true;
    if (!doPrepareBlock()) {
      fail();
      return -1;
    }
  }
  KELM_ASSERT(m_cur_offset % m_piece_size == 0);
  KELM_ASSERT(piece->objOffset == m_cur_offset);
  auto* msg = new COc2dnWriteBlockMessage();
  PacketPtr req(msg);
  msg->setSeq(nextSeq());
  msg->setBlockIndex(m_block);
  msg->setData(reinterpret_cast<const uint8_t*>(piece->buf), piece->len, piece->objOffset, 0);
  // The piece's bytes go to the wire from its own buffer, which the owner keeps unchanged until
  // the piece is reported (an unanswered piece only once the channel has let go of it).
  msg->setDataInPlace(true);
  // An answer may come before the request has left every queue (a refusal of a piece not yet
  // sent whole): the piece is reported only when both are in.
  auto report = std::make_shared<PieceReport>();
  report->block = this;
  report->piece = piece;
  // When the send fails, the release alone brings due from 2 to 1, so nothing is reported and the
  // -1 from append is the only answer.
  msg->setOnRelease([report] {
    if (report->last()) report->block->requestGone(report);
  });
  PacketSegment runs[maxPacketSegments];
  const bool encoded = msg->encodeSegments(runs) > 0;
  if (sendPiece(m_stream, req, piece, encoded, StreamCallProc(&CBlock::dealWriteAck, this), m_timeout)) {
    // Entered while the lock is still held, so an answer on another thread cannot look for the
    // report before it is there.
    m_reports[piece] = report;
    ++m_count;
    BLOCK_LOG(logDebug, 0, "append", "append success offset:%d len:%u, count:%u\n", (int)piece->objOffset,
              piece->len, (unsigned)m_count);
    m_cur_offset += piece->len;
    return 0;
  }
  fail();
  BLOCK_LOG(logError, 0, "append", "append fail\n");
  return -1;
}

// Every path ends in answerPiece or reportFailedWrite, which release the lock taken here. On
// failure the state is changed first, so an append made from the callback is refused.
void CBlock::dealWriteAck(PacketPtr req, PacketPtr rsp) {
  KELM_ASSERT(req->getCmd() == dnWriteBlock);
  m_mutex.enter();
  PieceInfo* piece = answeredPiece(req);
  // Only a ready block has requests in flight; any other state means the block already failed.
  if (m_state != readWriteAble) {
    BLOCK_LOG(logError, 0, "dealWriteAck", "deal write ack state is error, offset:%u\n", piece->objOffset);
    reportFailedWrite(piece, !rsp);
    return;
  }
  auto* answer = rsp.as<CResOc2dnWriteBlockMessage>();
  auto* request = req.as<COc2dnWriteBlockMessage>();
  if (answer && !answer->isError()) {
    const int32_t length = (int32_t)request->getData().length;
    BLOCK_LOG(logDebug, 0, "dealWriteAck", "deal write get ack, offset:%u,  len:%u\n", piece->objOffset,
              (unsigned)length);
    answerPiece(piece, length);
    return;
  }
  if (answer) {
    const int32_t prepare = m_prepare_result.load();
    // A write is refused when its prepare failed, so the last error set by dealPrepareAck is not
    // replaced by the write's code.
    if (prepare != 0) {
      BLOCK_LOG(logError, 0, "dealWriteAck", "write block error because of prepare error :%d\n", prepare);
    } else {
      BLOCK_LOG(logError, answer->getErrorCode(), "dealWriteAck", "write block error offset:%u\n",
                piece->objOffset);
      Infra::setLastError(answer->getErrorCode());
    }
  } else {
    BLOCK_LOG(logError, kelmErrDnNetwork, "dealWriteAck", "deal write offset:%u not get ack rsp == NULL\n",
              piece->objOffset);
    Infra::setLastError(kelmErrDnNetwork);
  }
  fail();
  reportFailedWrite(piece, !rsp);
}

void CBlock::reportFailedWrite(PieceInfo* piece, bool unanswered) {
  if (unanswered) {
    // A call that timed out may still sit in the channel's send queue, which reads the piece's
    // buffer: the piece is reported only once the channel is closed (onClose), so that the owner
    // does not reuse the buffer before.
    m_reports.erase(piece);
    m_unanswered.push_back(piece);
    m_mutex.leave();
    return;
  }
  answerPiece(piece, -1);
}

// Entered with the lock held and left with it released. m_count drops only when the piece is
// really reported: here, or in requestGone if the request is still held.
void CBlock::answerPiece(PieceInfo* piece, int32_t result) {
  const auto it = m_reports.find(piece);
  if (it != m_reports.end()) {
    const std::shared_ptr<PieceReport> report = it->second;
    m_reports.erase(it);
    // Written before the share is given up, since the release may run on another thread and read
    // it right after.
    report->result = result;
    if (!report->last()) {
      m_mutex.leave(); // the request is still held: its release reports the piece
      return;
    }
  }
  --m_count;
  m_mutex.leave();
  m_piece_proc(m_id, piece, result, 0, 0);
}

// Runs when the request is let go after its answer. Until now m_count still includes the piece,
// which keeps the owner from closing the block, so the block still exists here.
void CBlock::requestGone(const std::shared_ptr<PieceReport>& report) {
  m_mutex.enter();
  --m_count;
  const BlockPieceProc proc = m_piece_proc;
  const uint8_t id = m_id;
  m_mutex.leave();
  proc(id, report->piece, report->result, 0, 0);
}

// Needs the lock held. A writer that has prepared its block first sends a commit and closes the
// stream on its answer; a reader, or a writer that never appended, has nothing to commit and
// closes at once.
void CBlock::handleClose() {
  if (m_mode == ObjectCollectionWrite && m_prepared) {
    auto* msg = new COc2dnWriteBlockMessage();
    PacketPtr req(msg);
    msg->setSeq(nextSeq());
    msg->setBlockIndex(m_block);
    // Null data with a final 1 marks the commit, at the offset where the written bytes end;
    // ordinary pieces pass 0 there.
    msg->setData(nullptr, 0, m_cur_offset, 1);
    // A full queue (0) counts as not sent: no completion would ever close the block.
    if (m_stream->call(req, StreamCallProc(&CBlock::dealCommitAck, this), m_timeout) <= 0) {
      BLOCK_LOG(logError, 0, "handleClose", "send error\n");
      m_state = closing;
      closeStream();
    } else {
      m_state = waitCommitAck;
    }
    return;
  }
  m_state = closing;
  closeStream();
}

// A refused or missing commit answer is logged and left as the last error, but the close goes on,
// and the close callback carries only the block id.
void CBlock::dealCommitAck(PacketPtr req, PacketPtr rsp) {
  (void)req;
  Infra::CMutexGuard guard(m_mutex);
  m_state = closing;
  auto* answer = rsp.as<CResOc2dnWriteBlockMessage>();
  if (answer && answer->isError()) {
    Infra::setLastError(answer->getErrorCode());
    BLOCK_LOG(logError, answer->getErrorCode(), "dealCommitAck", "commit file error\n");
  } else if (answer) {
    BLOCK_LOG(logInfo, 0, "dealCommitAck", "commit get ack ok\n");
  } else {
    Infra::setLastError(kelmErrDnNetwork);
    BLOCK_LOG(logError, kelmErrDnNetwork, "dealCommitAck", "commit not get response\n");
  }
  closeStream();
}

// True means the request went out; a refusal comes later and fails the block in
// dealSetDataAttrAck. No piece is involved, so m_count stays as it is.
bool CBlock::setDataAttr(const char* key, uint16_t keyLength, const char* value, uint16_t valueLength) {
  Infra::CMutexGuard guard(m_mutex);
  if (m_state != readWriteAble) return false;
  auto* msg = new COc2dnWriteBlockMessage();
  PacketPtr req(msg);
  msg->setSeq(nextSeq());
  msg->setBlockIndex(m_block);
  msg->setData(emptyData, 0, m_cur_offset, 0);
  msg->setKeyValue(reinterpret_cast<const uint8_t*>(key), keyLength, reinterpret_cast<const uint8_t*>(value),
                   valueLength);
  if (!msg->encode() || m_stream->call(req, StreamCallProc(&CBlock::dealSetDataAttrAck, this), m_timeout) <= 0) {
    BLOCK_LOG(logError, 0, "setDataAttr", "send setDataAttr error\n");
    return false;
  }
  return true;
}

void CBlock::dealSetDataAttrAck(PacketPtr /*req*/, PacketPtr rsp) {
  Infra::CMutexGuard guard(m_mutex);
  if (m_state == error) return;
  auto* answer = rsp.as<CResOc2dnWriteBlockMessage>();
  if (!answer) {
    BLOCK_LOG(logError, kelmErrDnNetwork, "dealSetDataAttrAck", "setDataAttr return null\n");
    Infra::setLastError(kelmErrDnNetwork);
    fail();
  } else if (answer->isError()) {
    BLOCK_LOG(logError, answer->getErrorCode(), "dealSetDataAttrAck", "setDataAttr error \n");
    Infra::setLastError(answer->getErrorCode());
    fail();
  } else {
    BLOCK_LOG(logDebug, 0, "dealSetDataAttrAck", "setDataAttr ok\n");
  }
}

// Asks for a full piece at a piece boundary. Unlike append it does not follow m_cur_offset, so
// pieces may be read in any order.
int CBlock::read(PieceInfo* piece) {
  KELM_ASSERT(m_mode == ObjectCollectionRead);
  KELM_ASSERT(piece != 0);
  KELM_ASSERT(piece->objOffset % m_piece_size == 0);
  KELM_ASSERT(piece->buf != 0);
  Infra::CMutexGuard guard(m_mutex);
  if (m_state != readWriteAble) return -1;
  auto* msg = new COc2dnReadBlockMessage();
  PacketPtr req(msg);
  msg->setSeq(nextSeq());
  msg->setBlockIndex(m_block);
  msg->setReadLength(m_piece_size);
  msg->setStartOffset(piece->objOffset);
  if (sendPiece(m_stream, req, piece, true, StreamCallProc(&CBlock::dealReadAck, this), m_timeout)) {
    ++m_count;
    BLOCK_LOG(logDebug, 0, "read", "read, requesting offset:%u\n", piece->objOffset);
    return 0;
  }
  fail();
  BLOCK_LOG(logError, 0, "read", "block read fail\n");
  return -1;
}

// m_count drops before any of the endings, and the lock is released before the callback. A result
// of 0 or more is the number of bytes received, -1 a failure.
void CBlock::dealReadAck(PacketPtr req, PacketPtr rsp) {
  KELM_ASSERT(req->getCmd() == dnReadBlock);
  m_mutex.enter();
  PieceInfo* piece = answeredPiece(req);
  --m_count;
  if (m_state != readWriteAble) {
    m_mutex.leave();
    m_piece_proc(m_id, piece, -1, 0, 0);
    return;
  }
  auto* answer = rsp.as<CResOc2dnReadBlockMessage>();
  // Stays 0 when no answer came, so the owner then gets -1 with type 0, and -1 with the server's
  // code after a refusal.
  const int32_t type = answer ? answer->getErrorCode() : 0;
  if (answer && (!answer->isError() || type == errBlockExceptionClosed)) {
    const uint32_t length = answer->getBufferLen();
    // The piece's buffer holds one piece: a longer answer is not a piece of this block.
    if (length <= m_piece_size) {
      const uint8_t eof = answer->isEndOfFile() ? 1 : 0;
      BLOCK_LOG(logDebug, 0, "dealReadAck", "deal read get ack, offset:%u, count:%u, len:%u, eof:%d erroType:%d\n",
                piece->objOffset, (unsigned)m_count, length, (int)eof, type);
      if (length > 0 && answer->getData()) memcpy(piece->buf, answer->getData(), length);
      m_mutex.leave();
      m_piece_proc(m_id, piece, (int32_t)length, eof, type);
      return;
    }
    BLOCK_LOG(logError, kelmErrDnNetwork, "dealReadAck", "read answer of %u bytes exceeds the piece size %u, offset:%u\n",
              length, m_piece_size, piece->objOffset);
    Infra::setLastError(kelmErrDnNetwork);
    fail();
    m_mutex.leave();
    m_piece_proc(m_id, piece, -1, 0, kelmErrDnNetwork);
    return;
  }
  if (answer) {
    BLOCK_LOG(logError, type, "dealReadAck", "read error, offset:%u\n", piece->objOffset);
    Infra::setLastError(type);
  } else {
    BLOCK_LOG(logError, kelmErrDnNetwork, "dealReadAck", "read error,NULL == rsp,offset:%u\n", piece->objOffset);
    Infra::setLastError(kelmErrDnNetwork);
  }
  fail();
  m_mutex.leave();
  m_piece_proc(m_id, piece, -1, 0, type);
}

} // namespace Kelm
} // namespace Orvex
