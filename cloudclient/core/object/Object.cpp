/*
 * Spreads an object over data and parity blocks, strip by strip, and rebuilds lost data pieces
 * when reading. init starts the blocks, initProc counts their answers, and start must install the
 * callbacks before append or read. Those two queue a strip node and hand its pieces to the blocks;
 * ioProc records each answer in the node's mask (0 waiting, 1 good, 255 failed), and check reports
 * finished strips from the front of the queue. One mutex guards this state and is left around the
 * owner's callbacks. After close the object deletes itself.
 */
#include "object/Object.h"

#include "Infra/Error.h"
#include "Infra/Time.h"
#include "Kelm/KelmError.h"
#include "common/Log.h"
#include "objects/PieceMgr.h"

#include <cstdlib>
#include <cstring>

namespace Orvex {
namespace Kelm {

#define OBJ_LOG(printer, code, func, fmt, ...)                                                          \
  printer("#%d,CObject::%s %d, %p:fileId(%llu):state(%d)" fmt, (int)(code), func, __LINE__, (void*)this, \
          (unsigned long long)m_located_obj.fileId, m_state, ##__VA_ARGS__)

namespace {
const int32_t errBlockExceptionClosed = -70014;
const int32_t errReadOffset = -70006;
const int32_t errBlockIndexNotExists = -70003;
const uint32_t maxPieces = 128;

CPieceMgr<16>& pieces() { return CPieceMgr<16>::instance(); }

// Time-cost lines are switched on for the process by the environment variable's presence.
bool timeCostOn() {
  static const bool on = getenv("GET_TIME_COST") != nullptr;
  return on;
}
} // namespace

CObject::CObject(CSDKMetrics* metrics) : m_metrics(metrics) {
  KELM_ASSERT(metrics != 0);
  m_erasure_code = new CErasureCode();
  KELM_ASSERT(m_erasure_code != 0);
  m_metrics->incObjectCount();
}

CObject::~CObject() {
  KELM_ASSERT(m_strip_list.empty());
  delete m_erasure_code;
  m_metrics->decObjectCount();
}

int CObject::state() {
  Infra::CMutexGuard guard(m_mutex);
  return m_state;
}

int32_t CObject::error() {
  Infra::CMutexGuard guard(m_mutex);
  return m_error;
}

void CObject::setError(int32_t code) {
  m_error = code;
  Infra::setLastError(code);
}

// True means only that at least one block started; whether the object is usable comes later
// through proc, once each started block has answered.
bool CObject::init(const ObjectInfo& obj, const InitProc& proc, int mode, uint32_t timeoutMs, uint64_t blockSize) {
  // The record comes from the metadata server: refuse what would stop the process further down.
  const uint32_t total = (uint32_t)obj.dataNum + obj.parityNum;
  // dataNum and pieceSize are divisors later on, and the loop below indexes one location per
  // piece: 4 data and 2 parity pieces need exactly 6.
  if (obj.objectId == 0 || obj.dataNum == 0 || obj.pieceSize == 0 || total > maxPieces ||
      obj.blocks.size() != total) {
    OBJ_LOG(logError, kelmErrMetadata, "init", "invalid object record id:%u, data:%u, parity:%u, blocks:%u\n",
            (unsigned)obj.objectId, (unsigned)obj.dataNum, (unsigned)obj.parityNum, (unsigned)obj.blocks.size());
    Infra::setLastError(kelmErrMetadata);
    return false;
  }
  m_mode = mode;
  m_init_proc = proc;
  m_located_obj = obj;
  // Held until the loop is over, so an initProc on another thread cannot compare its answer count
  // with a half-counted m_started_blocks.
  Infra::CMutexGuard guard(m_mutex);
  m_dataNum = obj.dataNum;
  m_ECNum = obj.parityNum;
  m_totalNum = total;
  m_objectId = obj.objectId;
  m_object_size = m_dataNum * (uint32_t)blockSize;
  OBJ_LOG(logDebug, 0, "init", "objectId=%u, m_dataNum=%u, m_ECNum=%u, mode=%d\n", (unsigned)m_objectId,
          (unsigned)m_dataNum, (unsigned)m_ECNum, mode);
  if (mode == ObjectCollectionWrite) m_cur_offset = (uint32_t)obj.objectSize;
  if (!m_erasure_code->init(m_dataNum, m_ECNum, obj.pieceSize, m_ec_algorithm)) {
    OBJ_LOG(logError, kelmErrErasureCode, "init", "erasure code init failed\n");
    setError(kelmErrErasureCode);
    return false;
  }
  for (uint32_t i = 0; i < m_totalNum; ++i) {
    const BlockLocation& loc = obj.blocks[i];
    CBlock* block = new CBlock();
    BlockId id;
    id.fileId = obj.fileId;
    id.objectId = obj.objectId;
    id.blockId = loc.blockId;
    block->setBlockInfo(id, obj.offsetOfFile);
    block->setLayout((uint8_t)m_dataNum, (uint8_t)m_ECNum, obj.ECType, obj.pieceSize);
    // Each block, parity included, begins at the object offset divided by the data pieces: 1048576
    // with 4 data blocks gives 262144.
    if (block->init((uint8_t)i, mode, loc.node, BlockStateProc(&CObject::initProc, this), timeoutMs, blockSize,
                    m_cur_offset / m_dataNum, false))
      ++m_started_blocks;
    // A block whose init failed is kept too, so that the position in m_block stays equal to the
    // piece index.
    m_block.push_back(block);
  }
  if (m_started_blocks == 0) {
    m_state = failed;
    return false;
  }
  m_state = initializing;
  return true;
}

// Runs once for each started block, and only the last answer decides. The object needs dataNum
// working blocks: with 4 data and 2 parity, 5 started and 1 failed leave 4, which is enough, while
// 2 failed leave 3, which is not.
void CObject::initProc(uint8_t id, bool ok) {
  m_mutex.enter();
  ++m_state_ack;
  if (ok) {
    m_state_mask |= 1u << (id % 32);
  } else {
    ++m_init_fail;
  }
  if (m_state_ack != m_started_blocks) {
    m_mutex.leave();
    return;
  }
  OBJ_LOG(logDebug, 0, "initProc", "m_state_ack:%u m_state_mask:%u m_init_fail:%u\n\n", m_state_ack, m_state_mask,
          m_init_fail);
  m_state_ack = 0;
  m_state_mask = 0;
  bool success = false;
  if ((uint32_t)m_started_blocks - m_init_fail >= m_dataNum) {
    m_state = ready;
    OBJ_LOG(logInfo, 0, "initProc", "object initial success\n");
    success = true;
  } else {
    m_error = Infra::getLastError();
    if (m_error == 0) m_error = kelmErrDnNetwork;
    OBJ_LOG(logError, m_error, "initProc", "object initial fail\n");
  }
  InitProc proc = m_init_proc;
  const uint16_t objectId = m_located_obj.objectId;
  const uint64_t offset = m_located_obj.offsetOfFile;
  m_mutex.leave();
  if (!proc.empty()) proc(objectId, offset, success);
}

void CObject::start(const IoProc& ioProc, const StateProc& stateProc, uint16_t checkMode) {
  KELM_ASSERT(!ioProc.empty());
  KELM_ASSERT(!stateProc.empty());
  Infra::CMutexGuard guard(m_mutex);
  m_io_proc = ioProc;
  m_state_proc = stateProc;
  m_check_mode = checkMode;
  KELM_ASSERT(m_block.size() == m_totalNum);
  for (CBlock* b : m_block) b->m_piece_proc = BlockPieceProc(&CObject::ioProc, this);
}

void CObject::initNode(StripInfoNode* node, uint32_t offset) {
  KELM_ASSERT(m_dataNum + m_ECNum <= 128);
  node->offset = offset;
  node->pieceLen = m_located_obj.pieceSize;
  node->dataPieceCount = 0;
  memset(node->mask, 0, sizeof node->mask);
  memset(node->eof, 0, sizeof node->eof);
  memset(node->result, 0, sizeof node->result);
  node->dataChecked = 0;
  node->ecReadStarted = 0;
  node->stripSeq = 0;
  node->strip.clear();
  KELM_ASSERT(node->ecInfo.empty());
  // Sized once here: blocks are given pointers to these entries, so the vector must not grow or
  // shrink until the node is released.
  node->ecInfo.assign(m_ECNum, PieceInfo());
  node->beginTime = Infra::CTime::getCurrentMilliSecond();
  OBJ_LOG(logDebug, 0, "initNode", "time-begin-%llu-StripInfoNode-offset:%u\n", (unsigned long long)node->beginTime,
          offset);
}

// Gives the node and its parity buffers back to their pools; the data buffers are left alone. Call
// it only when no block still works on a piece of ecInfo, since those entries are cleared here.
void CObject::releaseNode(StripInfoNode* node) {
  for (PieceInfo& p : node->ecInfo) {
    if (p.buf) pieces().put(p.buf, node->pieceLen);
  }
  node->ecInfo.clear();
  node->strip.clear();
  node->beginTime = Infra::CTime::getCurrentMilliSecond() - node->beginTime;
  if (timeCostOn()) {
    logError("TimeCost[Strip]:fileId=%llu,objId=%u,objOffset=%u,total=%llu\n", (unsigned long long)node->fileId,
             (unsigned)node->objectId, node->offset / (m_dataNum ? m_dataNum : 1),
             (unsigned long long)node->beginTime);
  }
  logDebug("time-end-%llu-StripInfoNode-offset:%u---strip--cost--%llu\n", (unsigned long long)node->beginTime,
           node->offset, (unsigned long long)node->beginTime);
  StripNodeMgr::instance().put(node);
}

// ---- writing ----

int CObject::append(StripPieces& strip, uint32_t a, uint32_t b, std::vector<char*>* parity) {
  // The lock is kept until the node is queued, so an answer that comes back early waits and then
  // finds its strip. Refused pieces do not fail the call as long as one piece, data or parity, was
  // accepted.
  Infra::CMutexGuard guard(m_mutex);
  if (m_state == failed) {
    Infra::setLastError(m_error);
    return -1;
  }
  const uint32_t num = (uint32_t)strip.size();
  const uint32_t stripBytes = m_located_obj.pieceSize * m_dataNum;
  KELM_ASSERT(m_cur_offset <= m_object_size);
  // Only whole strips keep this true: 4 pieces of 65536 bytes move the offset by 262144, while a
  // shorter strip leaves it off the boundary and so has to be the last one.
  KELM_ASSERT(m_cur_offset % stripBytes == 0);
  KELM_ASSERT(m_state == ready && num <= m_dataNum);
  StripInfoNode* node = StripNodeMgr::instance().get();
  if (!node) {
    OBJ_LOG(logError, kelmErrInternal, "append", "no strip node\n");
    Infra::setLastError(kelmErrInternal);
    return -1;
  }
  initNode(node, m_cur_offset);
  node->strip = strip;
  node->dataPieceCount = (uint16_t)num;
  node->stripSeq = m_strip_seq++;
  node->objectId = m_objectId;
  node->fileId = m_located_obj.fileId;
  for (uint32_t i = 0; i < num; ++i) m_cur_offset += strip[i]->len;
  uint32_t failedCount = 0;
  for (uint32_t i = 0; i < num; ++i) {
    PieceInfo* p = strip[i];
    p->fileId = node->fileId;
    p->objId = m_objectId;
    p->stripSeq = node->stripSeq;
    // Offset inside each block: a strip at object offset 524288 with 4 data pieces lies at 131072.
    // ioProc multiplies it back as a check.
    p->objOffset = node->offset / m_dataNum;
    if (m_block[i]->append(p, a, b) < 0) {
      node->mask[i] = 255;
      ++failedCount;
    }
  }
  failedCount += strip2PieceInfo(node, a, b, parity);
  // Only a strip that no block took is given up here, such as 6 refusals of 6. Fewer refusals,
  // even more than the parity can cover, are judged by checkWriteData after the accepted pieces
  // have answered.
  if (failedCount == num + m_ECNum) {
    OBJ_LOG(logError, kelmErrDnErrorLimit, "append", "object append error, all block append fail\n");
    m_state = failed;
    releaseNode(node);
    setError(kelmErrDnErrorLimit);
    return -1;
  }
  OBJ_LOG(logDebug, 0, "append", "push offset:%u length:%u, total_cnt:%d, failed_cnt:%d\n\n", node->offset,
          m_cur_offset - node->offset, (int)(num + m_ECNum), (int)failedCount);
  m_strip_list.push_back(node);
  return 0;
}

// Computes the parity pieces, or takes over those in ahead, and sends them to the parity blocks.
// Returns how many parity positions failed; a failed allocation or encoding counts as all m_ECNum.
// The caller holds the lock.
int CObject::strip2PieceInfo(StripInfoNode* node, uint32_t a, uint32_t b, std::vector<char*>* ahead) {
  const uint32_t num = node->dataPieceCount;
  // Parity computed ahead fits a whole strip of this object's pieces only.
  bool given = ahead && ahead->size() == m_ECNum && num == m_dataNum;
  for (uint32_t i = 0; given && i < num; ++i) given = node->strip[i]->len == node->pieceLen;
  std::vector<ErasureBuffer> data(m_dataNum), parity(m_ECNum);
  for (uint32_t i = 0; i < m_dataNum; ++i) {
    if (i < num) {
      PieceInfo* p = node->strip[i];
      // A short piece is padded with zeros so that the parity covers full columns, while its len
      // stays as it was. The buffer must therefore have room for pieceLen bytes; recoveryData pads
      // the same way before decoding.
      if (p->len < node->pieceLen) memset(p->buf + p->len, 0, node->pieceLen - p->len);
      data[i].buff = p->buf;
      data[i].status = bufferValid;
    } else {
      data[i].buff = nullptr;
      data[i].status = bufferUnused;
    }
  }
  bool ok = true;
  for (uint32_t j = 0; j < m_ECNum && ok; ++j) {
    // Either way releaseNode later puts the buffer into this pool, so buffers passed in ahead must
    // suit it.
    node->ecInfo[j].buf = given ? (*ahead)[j] : pieces().get(node->pieceLen);
    if (!node->ecInfo[j].buf) {
      OBJ_LOG(logError, kelmErrErasureCode, "strip2PieceInfo", "posix memalign ec[%d] %u is error\n", (int)j,
              node->pieceLen);
      setError(kelmErrErasureCode);
      ok = false;
      break;
    }
    parity[j].buff = node->ecInfo[j].buf;
    parity[j].status = bufferRepair;
  }
  // The node owns the buffers now; emptying the list keeps the caller from releasing them a second
  // time.
  if (given) ahead->clear();
  if (ok && m_ECNum > 0 && !given && !m_erasure_code->encode(data.data(), parity.data())) {
    OBJ_LOG(logError, kelmErrErasureCode, "strip2PieceInfo", "encode is error, node size is %u \n", node->pieceLen);
    setError(kelmErrErasureCode);
    ok = false;
  }
  if (!ok) {
    for (uint32_t j = 0; j < m_ECNum; ++j) {
      m_block[m_dataNum + j]->setBlockState();
      node->mask[m_dataNum + j] = 255;
    }
    return m_ECNum;
  }
  KELM_ASSERT(node->ecInfo.size() == m_ECNum);
  int failedCount = 0;
  for (uint32_t j = 0; j < m_ECNum; ++j) {
    PieceInfo& p = node->ecInfo[j];
    p.len = node->pieceLen;
    p.fileId = node->fileId;
    p.objId = m_objectId;
    p.stripSeq = node->stripSeq;
    p.objOffset = node->offset / m_dataNum;
    p.parityFilled = 1;
    if (m_block[m_dataNum + j]->append(&p, a, b) < 0) {
      node->mask[m_dataNum + j] = 255;
      ++failedCount;
    }
  }
  return failedCount;
}

// True once each piece sent has answered or been refused. Up to m_ECNum failures pass: with 2
// parity blocks a strip survives 2 bad pieces, and a third fails the object. After a failure,
// later strips still finish here so that the queue drains.
bool CObject::checkWriteData(StripInfoNode* node, uint32_t acks, uint32_t failedCount) {
  if (acks < (uint32_t)node->dataPieceCount + m_ECNum) return false;
  if (m_state == failed) return true;
  if (failedCount > m_ECNum) {
    m_error = Infra::getLastError();
    if (m_error == 0) m_error = kelmErrDnNetwork;
    m_state = failed;
    OBJ_LOG(logError, m_error, "checkWriteData", "strip append failed\n");
  } else {
    OBJ_LOG(logDebug, 0, "checkWriteData", "strip write pass\n");
  }
  return true;
}

// Called without the lock for each write strip reported, whether or not anything changed. It
// passes 3 when more pieces are bad than there are parity blocks, 2 when some are bad and 1 when
// none is.
void CObject::checkWriteStateIfChangeBad(uint32_t badData, uint32_t badEC) {
  if (m_mode != ObjectCollectionWrite || m_state_proc.empty()) return;
  if (badData + badEC > m_ECNum) {
    OBJ_LOG(logWarn, 0, "checkWriteStateIfChangeBad", "bad_data: %d/%d; bad_ec: %d/%d. Exception!\n", (int)badData,
            (int)m_dataNum, (int)badEC, (int)m_ECNum);
    m_state_proc(3);
  } else if (badData + badEC > 0) {
    m_state_proc(2);
  } else {
    m_state_proc(1);
  }
}

// ---- answers and completion ----

void CObject::ioProc(uint8_t id, PieceInfo* piece, int32_t len, uint8_t eof, int32_t code) {
  m_mutex.enter();
  {
    OBJ_LOG(logDebug, 0, "ioProc", "id:%u, offset:%u, len:%d, eof:%u\n", (unsigned)id, piece->objOffset, len,
            (unsigned)eof);
    StripInfoNode* node = nullptr;
    for (StripInfoNode* n : m_strip_list) {
      if (n->stripSeq == piece->stripSeq) {
        node = n;
        break;
      }
    }
    if (!node) {
      garbageNode(id, piece->stripSeq, piece->objOffset);
      m_mutex.leave();
      return;
    }
    KELM_ASSERT(node->offset == piece->objOffset * m_dataNum);
    KELM_ASSERT(node->mask[id] == 0);
    KELM_ASSERT(node->objectId == piece->objId);
    if (len < 0) {
      node->mask[id] = 255;
      if (m_mode == ObjectCollectionRead) {
        node->result[id] = code;
        readEC(node);
      }
    } else if (m_mode == ObjectCollectionWrite) {
      node->mask[id] = 1;
      if (id >= m_dataNum) {
        KELM_ASSERT(len == (int32_t)m_located_obj.pieceSize);
      } else {
        KELM_ASSERT(node->strip[id]->len == uint32_t(len));
      }
    } else {
      node->mask[id] = 1;
      node->result[id] = code;
      node->eof[id] = eof != 0 ? 1 : 0;
      // Needs eof and result stored first, since for a record with status 1 it replaces the
      // reported eof by its own.
      handleNodeInfo(id, len, node);
      if (id < m_dataNum) {
        KELM_ASSERT(node->strip[id] == piece);
        piece->len = (uint32_t)len;
      } else {
        checkEcNode(node, id, len);
      }
      if (checkDataNode(node) > 0) {
        OBJ_LOG(logWarn, 0, "ioProc", "checkNode error\n");
        readEC(node);
      }
    }
  }
  // Still under the lock that recorded the piece: once it is left, the running reporter may
  // report this piece's strip, close the object and destroy it.
  check();
}

// Entered with the lock held and returns with it released. The object may have been deleted by
// then, so a caller must not touch it afterwards.
void CObject::check() {
  // One thread reports at a time, so that strips leave in the order they were started. A thread
  // that finds a report running leaves its finished strips to the reporter, which looks at the
  // front of the list again after every report, and touches the object no more.
  if (m_reporting) {
    m_mutex.leave();
    return;
  }
  m_reporting = true;
  while (!m_strip_list.empty()) {
    StripInfoNode* node = m_strip_list.front();
    uint32_t okData = 0, badData = 0, okEC = 0, badEC = 0;
    const uint32_t dataCount = m_mode == ObjectCollectionRead ? m_dataNum : node->dataPieceCount;
    for (uint32_t i = 0; i < dataCount; ++i) {
      okData += node->mask[i] == 1;
      badData += node->mask[i] == 255;
    }
    for (uint32_t j = m_dataNum; j < m_totalNum; ++j) {
      okEC += node->mask[j] == 1;
      badEC += node->mask[j] == 255;
    }
    const bool done = m_mode == ObjectCollectionWrite
                          ? checkWriteData(node, okData + badData + okEC + badEC, badData + badEC)
                          : checkReadData(node, okData, badData, okEC, badEC);
    if (!done) break;
    uint32_t eofCount = 0;
    KELM_ASSERT(m_totalNum <= 128);
    for (uint32_t i = 0; i < m_totalNum; ++i) eofCount += node->eof[i] ? 1 : 0;
    // Parity blocks count as well: with 4 data and 2 parity, 4 of the 6 at their end mean the end
    // of the object.
    const bool eof = eofCount >= m_dataNum;
    uint32_t length = 0;
    // Bytes count up to and including the first short piece: lengths 65536, 65536, 10240 and 0
    // give 141312.
    for (uint32_t i = 0; i < dataCount && i < node->strip.size(); ++i) {
      length += node->strip[i]->len;
      if (node->strip[i]->len < node->pieceLen) break;
    }
    OBJ_LOG(logDebug, 0, "check", "pop offset:%u length:%u\n", node->offset, length);
    m_strip_list.pop_front();
    BadBlockList* list = nullptr;
    if (m_mode == ObjectCollectionWrite) {
      // A block that refused a piece holds a hole: it is named once, so that the owner can tell
      // the metadata server and readers rebuild its bytes from the other blocks instead of
      // reading them. A failed object cannot be rebuilt: its earlier bytes stay readable.
      for (uint32_t i = 0; i < m_totalNum; ++i) {
        if (m_state == failed || node->mask[i] != 255 || m_failed_reported[i]) continue;
        m_failed_reported[i] = true;
        if (!list) list = new BadBlockList();
        BadBlockInfo info;
        m_block[i]->getLocatedBlock(info);
        list->push_back(std::make_pair(info, (uint8_t)0));
      }
    } else if (m_located_obj.status == 1) {
      // Judged by the result code rather than the mask, so a block is named even if its piece was
      // rebuilt. The flag is 1 for errReadOffset and 0 for errBlockIndexNotExists, and a block can
      // be named again for a later strip.
      for (uint32_t i = 0; i < m_totalNum; ++i) {
        if (node->result[i] != errReadOffset && node->result[i] != errBlockIndexNotExists) continue;
        if (!list) list = new BadBlockList();
        BadBlockInfo info;
        m_block[i]->getLocatedBlock(info);
        list->push_back(std::make_pair(info, (uint8_t)(node->result[i] == errReadOffset ? 1 : 0)));
      }
    }
    const uint32_t offset = node->offset;
    const bool parity = node->ecReadStarted != 0;
    bool allAnswered = true;
    for (uint32_t i = 0; i < m_totalNum; ++i) {
      // Pieces of a short write strip that were never sent do not answer.
      if (m_mode == ObjectCollectionWrite && i >= node->dataPieceCount && i < m_dataNum) continue;
      if (node->mask[i] == 0) allAnswered = false;
    }
    // Blocks may still be filling this node's parity buffers, so it is parked for garbageNode.
    // Parity that was never requested also has a mask of 0, but no answer will come for it and the
    // node can go.
    if (parity && !allAnswered) {
      m_read_leftovers.push_back(node);
    } else {
      releaseNode(node);
    }
    IoProc io = m_io_proc;
    if (m_state == failed) {
      Infra::setLastError(m_error);
      m_mutex.leave();
      checkWriteStateIfChangeBad(badData, badEC);
      io(offset, -1, false, false, list);
    } else {
      KELM_ASSERT(m_state == ready || m_state == closing);
      m_mutex.leave();
      checkWriteStateIfChangeBad(badData, badEC);
      io(offset, (int32_t)length, eof, parity, list);
    }
    // The list lives only as long as the io call; an owner that needs it longer has to copy it.
    delete list;
    m_mutex.enter();
  }
  m_reporting = false;
  // close and closeProc set this instead of deleting the object while the loop above still uses
  // it.
  const bool destroy = m_destroyAfterReport;
  m_mutex.leave();
  if (destroy) delete this;
}

// ---- reading ----

int CObject::read(uint32_t offset, StripPieces& strip) {
  // Starts one strip and returns; the result arrives through the io callback. A data block that
  // cannot be read does not fail the call by itself, since parity is requested in its place.
  const uint32_t stripBytes = m_located_obj.pieceSize * m_dataNum;
  KELM_ASSERT((offset <= m_located_obj.objectSize) || (offset <= m_object_size));
  KELM_ASSERT(offset % stripBytes == 0);
  Infra::CMutexGuard guard(m_mutex);
  if (m_state == failed) {
    Infra::setLastError(m_error);
    return -1;
  }
  KELM_ASSERT(m_state == ready && strip.size() == m_dataNum);
  StripInfoNode* node = StripNodeMgr::instance().get();
  if (!node) {
    OBJ_LOG(logError, kelmErrInternal, "read", "no strip node\n");
    Infra::setLastError(kelmErrInternal);
    return -1;
  }
  initNode(node, offset);
  node->fileId = m_located_obj.fileId;
  node->dataPieceCount = m_dataNum;
  node->strip = strip;
  node->stripSeq = m_strip_seq++;
  node->objectId = m_objectId;
  bool started = false;
  for (uint32_t i = 0; i < m_dataNum; ++i) {
    PieceInfo* p = strip[i];
    p->fileId = node->fileId;
    p->objId = m_objectId;
    p->stripSeq = node->stripSeq;
    p->objOffset = offset / m_dataNum;
    p->len = 0;
    if (!blockUsable(i) || m_block[i]->read(p) < 0) {
      OBJ_LOG(logDebug, 0, "read", "ready to read EC,offset=%u\n", offset);
      node->mask[i] = 255;
      if (readEC(node)) started = true;
    } else {
      started = true;
    }
  }
  // readEC runs once per strip: a parity read issued for an earlier piece also starts the strip.
  if (!started && node->ecReadStarted) {
    for (uint32_t j = m_dataNum; j < m_totalNum; ++j) started = started || node->mask[j] == 0;
  }
  if (!started) {
    OBJ_LOG(logError, kelmErrDnErrorLimit, "read", "object read error, all block read fail\n");
    m_error = kelmErrDnErrorLimit;
    m_state = failed;
    releaseNode(node);
    Infra::setLastError(kelmErrDnErrorLimit);
    return -1;
  }
  OBJ_LOG(logDebug, 0, "read", "read push offset:%d\n", (int)offset);
  m_strip_list.push_back(node);
  return 0;
}

// Requests all parity pieces of a strip, at most once, and returns true if at least one request
// went out. That can be more than the failures so far need, so a further failure needs no new
// round.
bool CObject::readEC(StripInfoNode* node) {
  if (node->ecReadStarted) return false;
  node->ecReadStarted = 1;
  bool issued = false;
  for (uint32_t j = 0; j < m_ECNum; ++j) {
    PieceInfo& p = node->ecInfo[j];
    p.buf = pieces().get(node->pieceLen);
    if (!p.buf) {
      OBJ_LOG(logError, kelmErrErasureCode, "readEC", "posix memalign ec[%d] %u is error\n", (int)j, node->pieceLen);
      node->mask[m_dataNum + j] = 255;
      continue;
    }
    p.len = 0;
    p.fileId = node->fileId;
    p.objId = m_objectId;
    p.stripSeq = node->stripSeq;
    p.objOffset = node->offset / m_dataNum;
    p.parityFilled = 1;
    if (!blockUsable(m_dataNum + j) || m_block[m_dataNum + j]->read(&p) < 0) {
      node->mask[m_dataNum + j] = 255;
    } else {
      issued = true;
    }
    OBJ_LOG(logDebug, 0, "readEC", "readEC, offset=%u\n", node->offset);
  }
  return issued;
}

// For a record with status 1, works out eof from the object size instead of the data node's flag.
// Pieces lie row by row across the data blocks, so each block's length follows from the size.
void CObject::handleNodeInfo(uint8_t id, int32_t len, StripInfoNode* node) {
  if (m_located_obj.status != 1) return;
  if (node->eof[id] || node->result[id]) {
    OBJ_LOG(logDebug, 0, "handleNodeInfo", "id:%u, len:%u, node:%p\n", (unsigned)id, (unsigned)len, (void*)node);
  }
  node->eof[id] = 0;
  const uint64_t size = m_located_obj.objectSize;
  const uint32_t pieceSize = m_located_obj.pieceSize;
  // With 4 data blocks, pieces of 65536 and size 500000, q is 7, r is 41248, rows is 1 and p is 3.
  // Blocks 0 to 2 then hold 131072 bytes, block 3 holds 65536 + 41248 = 106784, and a parity block
  // 131072.
  const uint64_t q = size / pieceSize, r = size % pieceSize;
  const uint64_t rows = q / m_dataNum, p = q - rows * m_dataNum;
  uint64_t total = rows * pieceSize;
  if (id < m_dataNum) {
    if (id < p) {
      total += pieceSize;
    } else if (id == p) {
      total += r;
    }
  } else if (p > 0 || r > 0) {
    total += pieceSize;
  }
  const uint64_t objOffset = id < m_dataNum ? node->strip[id]->objOffset : node->ecInfo[id - m_dataNum].objOffset;
  if (objOffset + (uint64_t)(len < 0 ? 0 : len) >= total) node->eof[id] = 1;
}

// Parity is usable only as a whole piece or an empty answer. Another length, or an empty answer
// with errBlockExceptionClosed, turns the good mark set by ioProc into a failure.
void CObject::checkEcNode(StripInfoNode* node, uint8_t id, int32_t len) {
  PieceInfo& p = node->ecInfo[id - m_dataNum];
  if ((len != 0 && (uint32_t)len != node->pieceLen) || (len == 0 && node->result[id] == errBlockExceptionClosed)) {
    OBJ_LOG(logWarn, 0, "checkEcNode", "invalid ec data len: %d\n", len);
    node->mask[id] = 255;
    p.len = 0;
    node->eof[id] = 0;
    return;
  }
  p.len = (uint32_t)len;
}

// Demotes a piece that answered to a failed one, to be rebuilt from parity. The result code is
// kept, so check can still name the block.
void CObject::turnBad(StripInfoNode* node, uint32_t i) {
  node->mask[i] = 255;
  node->strip[i]->len = 0;
  node->eof[i] = 0;
}

// Checks the data pieces once per strip, as soon as none is waiting, and returns how many were
// rejected. Zero can also mean that it is too early or was done before.
uint32_t CObject::checkDataNode(StripInfoNode* node) {
  if (node->dataChecked) return 0;
  for (uint32_t i = 0; i < m_dataNum; ++i) {
    if (node->mask[i] == 0) return 0;
  }
  node->dataChecked = 1;
  if (m_located_obj.status == 1) {
    KELM_ASSERT(m_located_obj.objectSize != 0);
    return checkDataNodeClosed(node);
  }
  return checkDataNodeNoClosed(node);
}

// The recorded size is not consulted here, so a short piece is accepted unless its result is
// errBlockExceptionClosed. In check mode 2 a full piece passes even with that code, and its eof is
// cleared.
uint32_t CObject::checkDataNodeNoClosed(StripInfoNode* node) {
  uint32_t bad = 0;
  for (uint32_t i = 0; i < m_dataNum; ++i) {
    if (node->mask[i] != 1) continue;
    if (m_check_mode == 2 && node->strip[i]->len == node->pieceLen) {
      node->eof[i] = 0;
      continue;
    }
    if (node->result[i] == errBlockExceptionClosed) {
      OBJ_LOG(logInfo, 0, "checkDataNodeNoClosed", "piecesize %u\n\n", node->pieceLen);
      OBJ_LOG(logWarn, 0, "checkDataNodeNoClosed",
              "no closed check block %d fail kelmBlockExceptionClosed, len = %u, offset = %u\n", (int)i,
              node->strip[i]->len, node->offset);
      turnBad(node, i);
      ++bad;
    }
  }
  return bad;
}

uint32_t CObject::checkDataNodeClosed(StripInfoNode* node) {
  const uint64_t size = m_located_obj.objectSize;
  const uint32_t pieceSize = node->pieceLen;
  uint32_t count = m_dataNum;
  uint32_t lastLen = pieceSize;
  const uint64_t left = size > node->offset ? size - node->offset : 0;
  // This strip holds the end of the object. With size 500000, offset 262144 and 4 pieces of 65536,
  // left is 237856, count becomes 4 and lastLen 41248, so pieces 0 to 2 must be full. If left is
  // 0, count is 0 and nothing is checked.
  if (left < (uint64_t)pieceSize * m_dataNum) {
    count = (uint32_t)((left + pieceSize - 1) / pieceSize);
    lastLen = (uint32_t)(size % pieceSize);
    if (lastLen == 0) lastLen = pieceSize;
  }
  uint32_t bad = 0;
  for (uint32_t i = 0; i < count && i < m_dataNum; ++i) {
    if (node->mask[i] != 1) continue;
    const uint32_t expect = i + 1 == count ? lastLen : pieceSize;
    if (node->strip[i]->len != expect) {
      OBJ_LOG(logInfo, 0, "checkDataNodeClosed", "piece_count %u, left_need %u piecesize %u\n\n", count,
              (unsigned)left, pieceSize);
      OBJ_LOG(logWarn, 0, "checkDataNodeClosed", "closed id %u, len %u, offset %u\n check fail\n", i,
              node->strip[i]->len, node->offset);
      turnBad(node, i);
      ++bad;
    }
  }
  return bad;
}

// Decides whether a read strip can be reported as complete, rebuilt or failed. Without parity
// blocks, a bad data piece fails the object once the data answers are in, as okEC and badEC stay
// 0.
bool CObject::checkReadData(StripInfoNode* node, uint32_t okData, uint32_t badData, uint32_t okEC, uint32_t badEC) {
  OBJ_LOG(logDebug, 0, "checkReadData", "okDataAck=%d, badDataAck=%d, okECAck=%d, badECAck=%d\n", (int)okData,
          (int)badData, (int)okEC, (int)badEC);
  // A failed object only waits for the pieces the strip asked for: parity that was never
  // requested never answers.
  if (m_state == failed)
    return okData + badData == node->dataPieceCount && (!node->ecReadStarted || okEC + badEC == m_ECNum);
  if (!node->ecReadStarted) {
    if (okData == node->dataPieceCount) {
      OBJ_LOG(logDebug, 0, "checkReadData", "strip read normally\n");
      return true;
    }
    return false;
  }
  if (okData + badData != node->dataPieceCount) return false;
  // One good parity piece makes up for one bad data piece. With 1 bad and 2 parity reads running,
  // the first good parity answer is enough, and the other may arrive after the report.
  if (badData <= okEC) {
    if (badData > 0 && !recoveryData(node, badData)) {
      OBJ_LOG(logError, kelmErrErasureCode, "checkReadData", "strip can not be repaired\n");
      m_error = kelmErrErasureCode;
      m_state = failed;
    }
    return true;
  }
  if (okEC + badEC == m_ECNum) {
    m_error = Infra::getLastError();
    if (m_error == 0) m_error = kelmErrDnNetwork;
    m_state = failed;
    return true;
  }
  return false;
}

bool CObject::recoveryData(StripInfoNode* node, uint32_t badData) {
  std::vector<uint32_t> goodParity;
  for (uint32_t j = 0; j < m_ECNum && goodParity.size() < badData; ++j) {
    if (node->mask[m_dataNum + j] == 1) goodParity.push_back(j);
  }
  bool empty = false;
  for (uint32_t i = 0; i < m_dataNum; ++i) {
    // An empty piece at eof counts as zeros in the decoding, while one without eof makes the whole
    // strip read as empty.
    if (node->mask[i] == 1 && node->strip[i]->len == 0 && !node->eof[i]) empty = true;
  }
  for (uint32_t j : goodParity) {
    if (node->ecInfo[j].len == 0) empty = true;
  }
  if (empty) {
    // Good pieces without data: nothing to rebuild from, the strip reads as empty.
    for (uint32_t i = 0; i < m_dataNum; ++i) node->strip[i]->len = 0;
    return true;
  }
  OBJ_LOG(logDebug, 0, "recoveryData", "recoveryData\n");
  std::vector<ErasureBuffer> data(m_dataNum), parity(m_ECNum);
  for (uint32_t i = 0; i < m_dataNum; ++i) {
    PieceInfo* p = node->strip[i];
    if (p->len < node->pieceLen) memset(p->buf + p->len, 0, node->pieceLen - p->len);
    data[i].buff = p->buf;
    data[i].status = node->mask[i] == 1 ? bufferValid : bufferRepair;
  }
  for (uint32_t j = 0; j < m_ECNum; ++j) {
    parity[j].buff = nullptr;
    parity[j].status = bufferUnused;
  }
  for (uint32_t j : goodParity) {
    parity[j].buff = node->ecInfo[j].buf;
    parity[j].status = bufferValid;
  }
  if (!m_erasure_code->decode(data.data(), parity.data())) {
    OBJ_LOG(logError, kelmErrErasureCode, "recoveryData", "decode is error\n");
    return false;
  }
  for (uint32_t i = 0; i < m_dataNum; ++i) {
    if (node->mask[i] == 1) continue;
    node->mask[i] = 1;
    // A rebuilt piece gets the full length, so zeros that padded a short original are part of it.
    node->strip[i]->len = node->pieceLen;
  }
  OBJ_LOG(logDebug, 0, "recoveryData", "recoveryData is ok\n");
  return true;
}

// Takes a late parity answer for a strip that was reported already. Success and failure are alike
// here: the mask only tells when the last answer is in and the buffers can go back.
void CObject::garbageNode(uint8_t id, uint32_t stripSeq, uint32_t objOffset) {
  KELM_ASSERT(m_mode == ObjectCollectionRead);
  StripInfoNode* node = nullptr;
  for (StripInfoNode* n : m_read_leftovers) {
    if (n->stripSeq == stripSeq) {
      node = n;
      break;
    }
  }
  KELM_ASSERT(node != 0);
  KELM_ASSERT(node->offset == objOffset * m_dataNum);
  KELM_ASSERT(node->mask[id] == 0);
  node->mask[id] = 1;
  bool all = true;
  for (uint32_t i = 0; i < m_totalNum; ++i) all = all && node->mask[i] != 0;
  if (all) {
    m_read_leftovers.remove(node);
    releaseNode(node);
  }
  if (m_read_leftovers.empty() && m_close_wait) {
    OBJ_LOG(logDebug, 0, "garbageNode", "ioproc post to close\n");
    m_close_wait->post();
  }
}

bool CObject::setDataAttr(const char* key, uint16_t keyLength, const char* value, uint16_t valueLength) {
  Infra::CMutexGuard guard(m_mutex);
  bool any = false;
  // The call stands first so that the short circuit cannot skip a block after one success.
  for (CBlock* b : m_block) any = b->setDataAttr(key, keyLength, value, valueLength) || any;
  return any;
}

// ---- closing ----

void CObject::close(const CloseProc& proc) {
  // Each strip must have been reported by now. Parity reads still running are waited for first,
  // because their buffers belong to parked nodes. A second close returns without calling its proc.
  m_mutex.enter();
  OBJ_LOG(logInfo, 0, "close", "current state:%d\n\n", m_state);
  if (!m_read_leftovers.empty()) {
    m_close_wait = new Infra::CSemaphore(0);
    m_mutex.leave();
    OBJ_LOG(logDebug, 0, "close", "waiting for read io proc\n");
    m_close_wait->pend();
    // garbageNode posts while holding this lock, so having it means that post is over and the
    // semaphore can be deleted.
    m_mutex.enter();
    delete m_close_wait;
    m_close_wait = nullptr;
  }
  KELM_ASSERT(m_strip_list.empty());
  if (m_state == closing || m_state == closed) {
    m_mutex.leave();
    return;
  }
  m_close_proc = proc;
  m_state_ack = 0;
  m_close_count = 0;
  m_state = closing;
  // Counted before any block may answer: a fast close callback must not see a partial count.
  std::vector<CBlock*> blocks = m_block;
  // With at most 128 blocks the answers never add up to 65535, so a closeProc during the loop
  // counts itself but cannot finish the close.
  m_close_count = 0xFFFF;
  uint16_t accepted = 0;
  // A block may destroy itself from here on, so the pointers in m_block must not be followed any
  // more.
  for (CBlock* b : blocks) {
    if (b->close(BlockCloseProc(&CObject::closeProc, this))) ++accepted;
  }
  m_close_count = accepted;
  // No block will call back, so the object ends here and proc is not called.
  if (accepted == 0) {
    const bool reporting = m_reporting;
    m_destroyAfterReport = reporting;
    m_mutex.leave();
    if (!reporting) delete this;
    return;
  }
  const bool allAnswered = m_state_ack >= m_close_count;
  m_mutex.leave();
  // The answers all came before the real count was known, so none of them could finish the close.
  // 0xFF is not a block index, as indexes end at 127, and closeProc does not count it as an
  // answer.
  if (allAnswered) closeProc(0xFF);
}

void CObject::closeProc(uint8_t id) {
  m_mutex.enter();
  if (id != 0xFF) {
    ++m_state_ack;
    m_state_mask |= 1u << (id % 32);
    OBJ_LOG(logInfo, 0, "closeProc", "m_state_ack:%d, block id:%d\n", (int)m_state_ack, (int)id);
  }
  if (m_state_ack < m_close_count || m_state == closed) {
    m_mutex.leave();
    return;
  }
  OBJ_LOG(logInfo, 0, "closeProc", "all blocks have been closed\n");
  KELM_ASSERT(m_strip_list.empty());
  m_state = closed;
  // Taken as locals because check may delete the object as soon as the lock is left.
  CloseProc proc = m_close_proc;
  const uint16_t objectId = m_located_obj.objectId;
  const bool reporting = m_reporting;
  m_destroyAfterReport = reporting;
  m_mutex.leave();
  if (!proc.empty()) proc(objectId);
  if (!reporting) delete this;
}

} // namespace Kelm
} // namespace Orvex
