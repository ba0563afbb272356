/*
 * Moves file data through a ring of fixed-size pieces whose memory is drawn from a pool on demand.
 * For writes, putData fills the tail piece, getStrip hands out m_stripDepth pieces from the
 * current index and consume frees them at the header. For reads, getStrip lends out pieces at the
 * tail, putStrip records the bytes that arrived in them and getData copies from the header. Piece
 * counters decide when a step may go on. Read bytes can stay unconfirmed, and so unreadable, until
 * later data or setClosed settles them.
 */
#include "objects/Buffer.h"

#include "Infra/Time.h"
#include "common/Log.h"
#include "objects/PieceMgr.h"

#include <cinttypes>
#include <cstring>
#include <new>

// The counters in debug lines take their locks: worked out only when the line can be printed.
#define BUF_DEBUG(fmt, ...)                                                                              \
  do {                                                                                                   \
    if (logLevelOn(6)) logDebug("#%d,CBuffer::%s %d, %p:" fmt, 0, __FUNCTION__, __LINE__, (void*)this,   \
                                ##__VA_ARGS__);                                                          \
  } while (0)
#define BUF_ERROR(code, fmt, ...) \
  logError("#%d,CBuffer::%s %d, %p:" fmt, code, __FUNCTION__, __LINE__, (void*)this, ##__VA_ARGS__)

namespace Orvex {
namespace Kelm {

namespace {
uint64_t nowMs() { return Infra::CTime::getCurrentMilliSecond(); }
} // namespace

// One switch for read and write buffers alike, not a setting per object.
bool CBaseBuffer::s_timeCost = false;

void CBaseBuffer::setTimeCost(bool on) { s_timeCost = on; }

// Creates a record for each slot but memory for slot 0 only. The tail is set only if that
// allocation worked, which is why later code tests for a negative tail. A ring size of 0 becomes
// 1, so the modulo in advance has a divisor.
CBaseBuffer::CBaseBuffer(uint32_t pieceSize, uint32_t stripDepth, uint32_t ringSize)
    : m_pieceSize(pieceSize), m_stripDepth(stripDepth), m_maxPieces(ringSize ? ringSize : 1) {
  m_ring = new PieceInfo*[m_maxPieces];
  for (uint32_t i = 0; i < m_maxPieces; ++i) m_ring[i] = new PieceInfo();
  if (newPiece(m_ring[0])) m_tailPieceIndex = 0;
}

// Strips hold raw pointers to these records, so no strip may be used once the buffer is gone.
CBaseBuffer::~CBaseBuffer() {
  for (uint32_t i = 0; i < m_maxPieces; ++i) {
    if (m_ring[i]->buf) CPieceMgr<16>::instance().put(m_ring[i]->buf, m_pieceSize);
    delete m_ring[i];
  }
  delete[] m_ring;
}

// Steps round the ring in either direction. C++ keeps the sign of a remainder, hence the second
// modulo: from 1 by -3 in a ring of 8 gives -2, then 6.
int32_t CBaseBuffer::advance(int32_t pos, int64_t by) const {
  const int64_t n = m_maxPieces;
  return (int32_t)(((pos + by) % n + n) % n);
}

// Does nothing for a record that already has memory, so m_pieces counts each buffer once and
// cannot pass the ring size.
bool CBaseBuffer::newPiece(PieceInfo* record) {
  if (record->buf) return true;
  record->buf = CPieceMgr<16>::instance().get(m_pieceSize);
  if (!record->buf) {
    BUF_ERROR(0, "posix memalign is error\n");
    return false;
  }
  ++m_pieces;
  KELM_ASSERT(m_pieces <= m_maxPieces);
  return true;
}

// True while the buffer is still unused: either no piece was ever allocated, or just the first
// one, which holds no bytes and is not counted as valid.
bool CBaseBuffer::BufferIsNULL(int32_t validCnt) const {
  if (m_pieces == 0) return true;
  return m_pieces == 1 && m_tailPieceIndex >= 0 && m_ring[m_tailPieceIndex]->len == 0 && validCnt == 0;
}

// Grows the ring, and only before use, because indexes already in flight would wrap at the wrong
// place. The old records move over as pointers, so slot 0 keeps its memory.
void CBaseBuffer::setSize(uint32_t maxPieceCnt) {
  KELM_ASSERT(m_maxPieces <= maxPieceCnt);
  KELM_ASSERT(BufferIsNULL(validCount()));
  if (maxPieceCnt == m_maxPieces) return;
  PieceInfo** ring = new PieceInfo*[maxPieceCnt];
  for (uint32_t i = 0; i < maxPieceCnt; ++i) ring[i] = i < m_maxPieces ? m_ring[i] : new PieceInfo();
  delete[] m_ring;
  m_ring = ring;
  m_maxPieces = maxPieceCnt;
}

// Expects total to be a duration by now: callers first subtract the start time that getStrip
// stored in the same field.
void CBaseBuffer::timeCostLine(const PieceInfo* p) const {
  if (!s_timeCost) return;
  logError("TimeCost[Piece]:fileId=%" PRIu64 ",objId=%u,objOffset=%u,fileOffset=%" PRIu64 ",buffeFree=%" PRIu64
           ",dnSend=%" PRIu64 ",dnReceive=%" PRIu64 ",total=%" PRIu64 "\n",
           p->fileId, (unsigned)p->objId, p->objOffset, p->fileOffset, p->buffeFree, p->dnSend, p->dnReceive,
           p->total);
}

// ---- write ----

CWriteBuffer::CWriteBuffer(uint32_t pieceSize, uint32_t stripDepth, uint32_t ringSize)
    : CBaseBuffer(pieceSize, stripDepth, ringSize) {}

int32_t CWriteBuffer::noServicePieceCnt() { return m_noServicePieceCnt.load(); }

int32_t CWriteBuffer::validPieceCnt() { return m_validPieceCnt.load(); }

// Adds the bytes written straight into the open tail piece to its length. This must come before
// anything that reads or fills the tail, or those bytes would be overwritten or left out.
void CWriteBuffer::settleOpen() {
  if (!m_open) return;
  m_open->len += m_openPending;
  m_open = nullptr;
  m_openAt = nullptr;
  m_openRoom = m_openPending = 0;
}

// Returns the number of bytes taken, which is less than len when the ring fills up or a piece
// cannot be allocated. The caller has to offer the remainder again.
uint32_t CWriteBuffer::putData(const char* data, uint32_t len) {
  KELM_ASSERT(data != 0);
  settleOpen();
  uint32_t taken = 0;
  while (taken < len) {
    if (validPieceCnt() == (int32_t)m_maxPieces) break;
    const int32_t n = putDataToPiece(data + taken, len - taken);
    if (n < 0) {
      BUF_ERROR(0, "len of put data is error, totalCompleteLen=%u\n", taken);
      break;
    }
    if (n == 0) break; // the tail cannot move on yet
    taken += (uint32_t)n;
  }
  if (!eof && m_tailPieceIndex >= 0) {
    PieceInfo* p = m_ring[m_tailPieceIndex];
    // An empty tail is not opened, since its first byte must go through putDataToPiece, which
    // stamps the file offset and start time.
    if (p->buf && p->len > 0 && p->len < m_pieceSize) {
      m_open = p;
      m_openAt = p->buf + p->len;
      m_openRoom = m_pieceSize - p->len;
    }
  }
  BUF_DEBUG("tail=%d, noService=%u, valid=%u, offset=%" PRIu64 "\n", m_tailPieceIndex,
            (unsigned)noServicePieceCnt(), (unsigned)validPieceCnt(), m_offset);
  return taken;
}

int32_t CWriteBuffer::putDataToPiece(const char* data, uint32_t len) {
  if (m_tailPieceIndex < 0 || !m_ring[m_tailPieceIndex]->buf) {
    BUF_ERROR(0, "piece buf is NULL, maybe memalign is error\n");
    return -1;
  }
  PieceInfo* p = m_ring[m_tailPieceIndex];
  // A tail left full while the ring was full moves on first, now that there is room.
  if (p->len >= m_pieceSize) {
    if (!changeTailPieceIndex()) return 0;
    p = m_ring[m_tailPieceIndex];
    if (p->len >= m_pieceSize) return 0;
  }
  if (p->len == 0) {
    p->fileOffset = m_offset;
    p->buffeFree = nowMs();
  }
  const uint32_t n = len < m_pieceSize - p->len ? len : m_pieceSize - p->len;
  std::memcpy(p->buf + p->len, data, n);
  p->len += n;
  m_offset += n;
  // A piece is counted once, at the moment it becomes full. A partial tail stays uncounted until
  // setEOF.
  if (p->len == m_pieceSize) {
    ++m_validPieceCnt;
    ++m_noServicePieceCnt;
    changeTailPieceIndex();
  }
  return (int32_t)n;
}

// Returns true if the tail may take data, moving it only when its piece is full. With all slots
// valid it stays put, because the next slot still holds unconsumed data.
bool CWriteBuffer::changeTailPieceIndex() {
  if (m_ring[m_tailPieceIndex]->len < m_pieceSize) return true;
  if (validPieceCnt() == (int32_t)m_maxPieces) {
    BUF_DEBUG("buffer is full\n");
    return false;
  }
  const int32_t n = next(m_tailPieceIndex);
  if (!newPiece(m_ring[n])) return false;
  m_tailPieceIndex = n;
  return true;
}

// Hands out exactly m_stripDepth pieces. Before the end of the data that many full pieces must be
// waiting; afterwards one is enough, and the strip is padded with empty pieces.
bool CWriteBuffer::getStrip(StripPieces& strip) {
  KELM_ASSERT(strip.empty());
  const int32_t noService = noServicePieceCnt();
  KELM_ASSERT(validPieceCnt() >= noService);
  if (noService <= 0) return false;
  if (noService < (int32_t)m_stripDepth && !eof) return false;
  // Every record of the strip gets its buffer first, so a failure hands out nothing.
  for (uint32_t i = 0, pos = m_currentPieceIndex; i < m_stripDepth; ++i, pos = next(pos))
    if (!m_ring[pos]->buf && !newPiece(m_ring[pos])) return false;
  const uint64_t now = nowMs();
  for (uint32_t i = 0; i < m_stripDepth; ++i) {
    PieceInfo* p = m_ring[m_currentPieceIndex];
    // The field changes from a start time to the time the piece spent in the buffer, while total
    // now holds the hand-out time for consume to subtract.
    p->buffeFree = p->len ? now - p->buffeFree : 0;
    p->total = now;
    // The last strip after the end also carries empty pieces; they were never counted.
    int32_t waiting = m_noServicePieceCnt.load();
    // Stops at zero instead of going negative. With a depth of 4 and 2 pieces waiting, the counter
    // goes 2, 1, 0, 0, 0 while four pieces are handed out.
    while (waiting > 0 && !m_noServicePieceCnt.compare_exchange_weak(waiting, waiting - 1)) {
    }
    strip.push_back(p);
    m_currentPieceIndex = next(m_currentPieceIndex);
  }
  BUF_DEBUG("current=%d, noService=%u\n", m_currentPieceIndex, (unsigned)noServicePieceCnt());
  return true;
}

void CWriteBuffer::consume(uint32_t bytes) {
  const uint32_t pieceCnt = bytes / m_pieceSize;
  KELM_ASSERT(pieceCnt <= m_stripDepth);
  // A partial piece counts as a whole one: 10000 bytes in pieces of 4096 free 2 + 1 = 3 slots.
  const int finishPieceCnt = (int)pieceCnt + (bytes % m_pieceSize ? 1 : 0);
  KELM_ASSERT(finishPieceCnt <= (int)m_stripDepth);
  const uint64_t now = nowMs();
  for (int i = 0; i < finishPieceCnt; ++i) {
    PieceInfo* p = m_ring[m_headerPieceIndex];
    p->total = now - p->total;
    timeCostLine(p);
    p->fileOffset = 0;
    p->len = 0;
    p->confirmed = 1;
    const int32_t left = --m_validPieceCnt;
    KELM_ASSERT(left >= 0);
    // A tail that stayed on its full piece while the ring was full must not be filled again once
    // that piece is consumed: it lies behind the next piece to hand out, so new bytes would be
    // skipped and an empty piece sent in their place. It moves on to the first free piece.
    const bool tailConsumed = m_headerPieceIndex == m_tailPieceIndex;
    m_headerPieceIndex = next(m_headerPieceIndex);
    if (tailConsumed && newPiece(m_ring[m_headerPieceIndex])) m_tailPieceIndex = m_headerPieceIndex;
  }
  BUF_DEBUG("after header=%d, valid=%u\n", m_headerPieceIndex, (unsigned)validPieceCnt());
}

// Makes a partial tail available to getStrip by counting it. A full tail was counted when it
// filled up, and an empty one has nothing to send. Each call counts the partial tail, so call this
// once.
void CWriteBuffer::setEOF() {
  settleOpen();
  eof = 1;
  if (m_tailPieceIndex >= 0 && m_ring[m_tailPieceIndex]->len > 0 && m_ring[m_tailPieceIndex]->len < m_pieceSize) {
    ++m_validPieceCnt;
    ++m_noServicePieceCnt;
  }
  BUF_DEBUG("m_noServiceMutex=%u\n", (unsigned)noServicePieceCnt());
}

// Pieces handed out but not yet consumed do not make the buffer non-empty, unless the tail still
// rests on one of them.
bool CWriteBuffer::isEmpty() {
  return noServicePieceCnt() <= 0 && (m_tailPieceIndex < 0 || m_ring[m_tailPieceIndex]->len == 0);
}

// ---- read ----

CReadBuffer::CReadBuffer(uint32_t pieceSize, uint32_t stripDepth, uint32_t ringSize)
    : CBaseBuffer(pieceSize, stripDepth, ringSize) {}

int32_t CReadBuffer::noBackPieceCnt() {
  Infra::CMutexGuard guard(m_noBackMutex);
  return m_noBackPieceCnt;
}

int32_t CReadBuffer::validPieceCnt() {
  Infra::CMutexGuard guard(m_validMutex);
  return m_validPieceCnt;
}

void CReadBuffer::addValid(int32_t d) {
  Infra::CMutexGuard guard(m_validMutex);
  m_validPieceCnt += d;
}

void CReadBuffer::addNoBack(int32_t d) {
  Infra::CMutexGuard guard(m_noBackMutex);
  m_noBackPieceCnt += d;
}

// Allocates the slots after the tail, whose own slot already has memory, so that getStrip can step
// forward m_stripDepth times.
bool CReadBuffer::newStripPieces() {
  int32_t pos = m_tailPieceIndex;
  for (uint32_t i = 0; i < m_stripDepth; ++i) {
    pos = next(pos);
    if (!newPiece(m_ring[pos])) {
      BUF_ERROR(0, "new [%d]piece buf is failed\n", pos);
      return false;
    }
  }
  return true;
}

// Lends out empty pieces for incoming data. Valid includes pieces still out as well as unread
// ones, so the check for room protects both from being reused.
bool CReadBuffer::getStrip(StripPieces& strip) {
  KELM_ASSERT(strip.empty());
  if (m_stripDepth + (uint32_t)validPieceCnt() > m_maxPieces) return false;
  Infra::CMutexGuard guard(m_stripMutex);
  if (m_tailPieceIndex < 0) {
    if (!newPiece(m_ring[0])) return false;
    m_tailPieceIndex = 0;
  }
  if (!newStripPieces()) return false;
  if (m_tailPieceIndex == 0) ++tail_is_zero;
  const uint64_t now = nowMs();
  for (uint32_t i = 0; i < m_stripDepth; ++i) {
    // Already read pieces stay usable for seeking back until the tail reuses them, and
    // m_invalidPieceIndex marks the oldest one left. On the first lap nothing is overwritten. With
    // a ring of 8 and depth 4, the third strip starts at 0 again and moves the mark from 0 to 4.
    if (m_tailPieceIndex == m_invalidPieceIndex && tail_is_zero >= 2) m_invalidPieceIndex = next(m_invalidPieceIndex);
    PieceInfo* p = m_ring[m_tailPieceIndex];
    p->len = 0;
    p->fileOffset = 0;
    p->confirmed = 1;
    p->total = now;
    strip.push_back(p);
    addValid(1);
    addNoBack(1);
    if (m_ring[next(m_tailPieceIndex)]->buf) m_tailPieceIndex = next(m_tailPieceIndex);
  }
  BUF_DEBUG("tail=%d, invalid=%d, noBack=%u, valid=%u, tail_is_zero=%d\n", m_tailPieceIndex, m_invalidPieceIndex,
            (unsigned)noBackPieceCnt(), (unsigned)validPieceCnt(), tail_is_zero);
  return true;
}

// Fills in the oldest piece still out. No strip is passed in, so strips must come back in the
// order they were handed out.
void CReadBuffer::changePieceData(uint32_t length, bool confirmed) {
  PieceInfo* p = m_ring[m_currentPieceIndex];
  p->fileOffset = m_readOffset;
  p->len = length;
  p->confirmed = confirmed ? 1 : 0;
  p->total = nowMs() - p->total;
  m_readOffset += length;
  if (!confirmed) m_unconfirmedLen += length;
  addNoBack(-1);
  m_currentPieceIndex = next(m_currentPieceIndex);
  timeCostLine(p);
}

// Takes an unused piece out of the middle of the lent range. Swapping record pointers, not
// contents, keeps each buffer with the strip that holds it. With slots 2 to 5 out, dropping 3
// gives the order 2, 4, 5, 3, and the tail goes back to 5. Callers hold m_stripMutex, as getStrip
// moves the tail too.
void CReadBuffer::dropPiece(int32_t position, bool received) {
  // Move the record to the last handed-out position; it is the next one the tail reuses.
  const int32_t last = prev(m_tailPieceIndex);
  for (int32_t pos = position; pos != last; pos = next(pos)) {
    PieceInfo* t = m_ring[pos];
    m_ring[pos] = m_ring[next(pos)];
    m_ring[next(pos)] = t;
  }
  addValid(-1);
  if (!received) {
    addNoBack(-1);
  } else {
    // A received piece lay before the current index, so the pieces still out have each shifted
    // down one slot.
    m_currentPieceIndex = prev(m_currentPieceIndex);
  }
  m_tailPieceIndex = last;
}

void CReadBuffer::putStrip(uint32_t bytes, bool confirmed) {
  KELM_ASSERT(m_pieces > 0 && validPieceCnt() > 0 && noBackPieceCnt() > 0);
  KELM_ASSERT(bytes <= (uint64_t)m_pieceSize * m_stripDepth);
  // More data after an unconfirmed strip shows that the file did not end there, so the earlier
  // lengths stand and need no trimming.
  if (bytes > 0 && m_unconfirmedLen > 0) confirmLastStrip(0, false);
  const uint32_t full = bytes / m_pieceSize, rest = bytes % m_pieceSize;
  for (uint32_t i = 0; i < full; ++i) changePieceData(m_pieceSize, confirmed);
  if (rest) changePieceData(rest, confirmed);
  const uint32_t used = full + (rest ? 1 : 0);
  if (used < m_stripDepth) {
    Infra::CMutexGuard guard(m_stripMutex);
    for (uint32_t i = used; i < m_stripDepth; ++i) {
      // The index stays the same through the loop, because each drop shifts the next unused piece
      // into this slot.
      dropPiece(m_currentPieceIndex, false);
      if (i + 1 == m_stripDepth) BUF_DEBUG("noBack[%u] is reset\n", (unsigned)noBackPieceCnt());
    }
    // The tail is back at the start of the ring, and the next getStrip will count that start
    // again.
    if (m_tailPieceIndex == 0) --tail_is_zero;
  }
  BUF_DEBUG("bytes=%u, confirmed=%d, header=%d, current=%d, tail=%d, valid=%u, noBack=%u, readOffset=%" PRIu64
            ",tail_is_zero=%d\n",
            bytes, (int)confirmed, m_headerPieceIndex, m_currentPieceIndex, m_tailPieceIndex,
            (unsigned)validPieceCnt(), (unsigned)noBackPieceCnt(), m_readOffset, tail_is_zero);
}

// Settles the unconfirmed pieces. With adjust set, it also trims them to fileLen: for pieces at
// 4096 and 8192, both 4096 long, and a length of 6000, the second is dropped and the first cut by
// 2192 to 1904, leaving m_readOffset at 6000.
void CReadBuffer::confirmLastStrip(uint64_t fileLen, bool adjust) {
  BUF_DEBUG("after:  fileLen=%" PRIu64 ", adjust=%d, head=%d, current=%d, tail=%d, valid=%u, noBack=%u, offset=%" PRIu64
            ", readOffset=%" PRIu64 ", unconfirmed=%u\n",
            fileLen, (int)adjust, m_headerPieceIndex, m_currentPieceIndex, m_tailPieceIndex,
            (unsigned)validPieceCnt(), (unsigned)noBackPieceCnt(), m_offset, m_readOffset, m_unconfirmedLen);
  {
    Infra::CMutexGuard guard(m_stripMutex);
    const int32_t received = validPieceCnt() - noBackPieceCnt();
    KELM_ASSERT(received > 0);
    int32_t pos = prev(m_currentPieceIndex);
    // Walks from newest to oldest, so a drop moves only slots already visited.
    for (int32_t i = 0; i < received; ++i, pos = prev(pos)) {
      PieceInfo* p = m_ring[pos];
      if (p->confirmed) continue;
      KELM_ASSERT(p->len <= m_unconfirmedLen);
      p->confirmed = 1;
      m_unconfirmedLen -= p->len;
      if (!adjust) continue;
      if (p->fileOffset >= fileLen) {
        m_readOffset -= p->len;
        p->len = 0;
        BUF_DEBUG("swap invalid piece.\n");
        dropPiece(pos, true);
      } else if (p->fileOffset + p->len > fileLen) {
        const uint32_t cut = (uint32_t)(p->fileOffset + p->len - fileLen);
        p->len -= cut;
        m_readOffset -= cut;
      }
    }
    KELM_ASSERT(0 == m_unconfirmedLen);
  }
  BUF_DEBUG("after:  fileLen=%" PRIu64 ", adjust=%d, head=%d, current=%d, tail=%d, valid=%u, noBack=%u, offset=%" PRIu64
            ", readOffset=%" PRIu64 ", unconfirmed=%u\n",
            fileLen, (int)adjust, m_headerPieceIndex, m_currentPieceIndex, m_tailPieceIndex,
            (unsigned)validPieceCnt(), (unsigned)noBackPieceCnt(), m_offset, m_readOffset, m_unconfirmedLen);
}

void CReadBuffer::setClosed(uint64_t fileLen) {
  BUF_DEBUG("fileLen=%" PRIu64 ", m_readOffset=%" PRIu64 ", m_unconfirmedLen=%u\n", fileLen, m_readOffset,
            m_unconfirmedLen);
  if (m_unconfirmedLen > 0) confirmLastStrip(fileLen, true);
}

// Performs one step, either a copy from the header piece or a move past a finished one, so it can
// return true without adding to count. A null dest skips the bytes but still advances the offset.
bool CReadBuffer::getPieceData(char* dest, uint32_t len, uint32_t& count) {
  PieceInfo* h = m_ring[m_headerPieceIndex];
  const bool atEndOnEntry = m_offset == h->fileOffset + h->len;
  if (!atEndOnEntry) {
    KELM_ASSERT(h->len > 0 && h->confirmed);
    // Works because pieces start at multiples of the piece size, a rule setOffset asserts.
    const uint32_t at = (uint32_t)(m_offset % m_pieceSize);
    if (at >= h->len) return false;
    uint32_t n = h->len - at;
    if (len - count < n) n = len - count;
    if (dest) std::memcpy(dest + count, h->buf + at, n);
    count += n;
    m_offset += n;
  }
  // A finished piece is normally released on the next call. At the end of the received data
  // getData's loop stops, so no next call would come and the piece is released at once.
  if (atEndOnEntry || m_offset == m_readOffset) {
    addValid(-1);
    m_headerPieceIndex = next(m_headerPieceIndex);
  }
  return true;
}

uint32_t CReadBuffer::getData(char* dest, uint32_t len) {
  if (len == 0 || BufferIsNULL(validPieceCnt())) return 0;
  const int32_t haveDataPieceCnt = validPieceCnt() - noBackPieceCnt();
  KELM_ASSERT(haveDataPieceCnt >= 0);
  if (haveDataPieceCnt == 0) return 0;
  uint32_t count = 0;
  // Unconfirmed bytes are held back, since setClosed may still cut them off. Reading 200 bytes at
  // offset 4000 with pieces of 4096 takes three steps: 96 bytes, a move to the next piece, then
  // 104.
  while (count < len && m_offset < m_readOffset - m_unconfirmedLen && validPieceCnt() > noBackPieceCnt()) {
    if (!getPieceData(dest, len, count)) break;
  }
  BUF_DEBUG("after:  len=%u, readLen=%u, head=%d, current=%d, tail=%d, valid=%u, noBack=%u, offset=%" PRIu64
            ", readOffset=%" PRIu64 ", unconfirmed=%u\n",
            len, count, m_headerPieceIndex, m_currentPieceIndex, m_tailPieceIndex, (unsigned)validPieceCnt(),
            (unsigned)noBackPieceCnt(), m_offset, m_readOffset, m_unconfirmedLen);
  return count;
}

// Seeks to a piece boundary while no strip is out, and returns the offset from which fetching has
// to go on. Data is kept if the target lies between the oldest intact piece and the newest one;
// otherwise the ring starts over.
uint64_t CReadBuffer::setOffset(uint64_t offset, bool forceReset) {
  KELM_ASSERT(offset % m_pieceSize == 0);
  KELM_ASSERT(noBackPieceCnt() == 0);
  KELM_ASSERT(m_tailPieceIndex == m_currentPieceIndex);
  const int32_t valid = validPieceCnt();
  if (BufferIsNULL(valid)) {
    m_offset = m_readOffset = offset;
    return m_readOffset;
  }
  BUF_DEBUG("before,m_offset=%" PRIu64 ",offset=%" PRIu64 ",m_readOffset=%" PRIu64 "\n", m_offset, offset,
            m_readOffset);
  const PieceInfo* I = m_ring[m_invalidPieceIndex];
  const PieceInfo* H = m_ring[m_headerPieceIndex];
  const PieceInfo* T = m_ring[prev(m_tailPieceIndex)];
  bool reset = forceReset || valid == 0;
  if (!reset) {
    KELM_ASSERT(I->fileOffset <= H->fileOffset);
    KELM_ASSERT(H->fileOffset <= T->fileOffset);
    if (H->fileOffset <= offset && offset <= T->fileOffset) {
      const PieceInfo* p = m_ring[advance(m_headerPieceIndex, (int64_t)((offset - H->fileOffset) / m_pieceSize))];
      // The length of an unconfirmed piece may still change, so it is fetched again.
      if (!p->confirmed) reset = true;
    }
    if (offset < I->fileOffset || offset > T->fileOffset) reset = true;
  }
  if (reset) {
    {
      Infra::CMutexGuard guard(m_validMutex);
      m_validPieceCnt = 0;
    }
    m_invalidPieceIndex = m_headerPieceIndex = m_currentPieceIndex = m_tailPieceIndex = 0;
    tail_is_zero = 0;
    m_unconfirmedLen = 0;
    m_readOffset = offset;
  } else if (offset < H->fileOffset) {
    // Going back makes read pieces unread again: from 8192 to 0 with pieces of 4096, the header
    // moves back 2 slots and valid grows by 2.
    const int32_t d = (int32_t)((H->fileOffset - offset) / m_pieceSize);
    addValid(d);
    m_headerPieceIndex = advance(m_headerPieceIndex, -d);
  } else {
    const int32_t d = (int32_t)((offset - H->fileOffset) / m_pieceSize);
    addValid(-d);
    m_headerPieceIndex = advance(m_headerPieceIndex, d);
  }
  m_offset = offset;
  BUF_DEBUG("after,m_offset=%" PRIu64 ",offset=%" PRIu64 ",m_readOffset=%" PRIu64 "\n", m_offset, offset,
            m_readOffset);
  return m_readOffset;
}

} // namespace Kelm
} // namespace Orvex
