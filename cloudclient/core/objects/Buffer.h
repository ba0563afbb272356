#ifndef ORVEX_KELM_BUFFER_H
#define ORVEX_KELM_BUFFER_H

#include "Infra/Mutex.h"
#include "objects/PieceInfo.h"

#include <atomic>
#include <cstdint>
#include <cstring>

namespace Orvex {
namespace Kelm {

// A ring of equal pieces between the caller and the current object.
class CBaseBuffer {
public:
  CBaseBuffer(uint32_t pieceSize, uint32_t stripDepth, uint32_t ringSize);
  virtual ~CBaseBuffer();
  CBaseBuffer(const CBaseBuffer&) = delete;
  CBaseBuffer& operator=(const CBaseBuffer&) = delete;

  // The ring only grows, and only while the buffer holds nothing.
  void setSize(uint32_t maxPieceCnt);

  uint32_t pieceSize() const { return m_pieceSize; }
  uint32_t stripDepth() const { return m_stripDepth; }
  uint32_t maxPieces() const { return m_maxPieces; }
  uint32_t pieces() const { return m_pieces; }
  uint64_t offset() const { return m_offset; }

  // Time-cost lines of consumed and filled pieces (the library's time-cost switch).
  static void setTimeCost(bool on);

protected:
  bool newPiece(PieceInfo* record);
  bool BufferIsNULL(int32_t validCnt) const;
  int32_t next(int32_t pos) const { return (pos + 1) % (int32_t)m_maxPieces; }
  int32_t prev(int32_t pos) const { return (pos + (int32_t)m_maxPieces - 1) % (int32_t)m_maxPieces; }
  int32_t advance(int32_t pos, int64_t by) const;
  virtual int32_t validCount() = 0;
  void timeCostLine(const PieceInfo* p) const;

  uint32_t m_pieceSize;
  uint32_t m_stripDepth;
  uint32_t m_pieces = 0;
  uint32_t m_maxPieces;
  uint64_t m_offset = 0;
  int32_t m_headerPieceIndex = 0;
  int32_t m_currentPieceIndex = 0;
  int32_t m_tailPieceIndex = -1;
  PieceInfo** m_ring = nullptr;
  static bool s_timeCost;
};

// The callers' side (putData, putOpen, settleOpen) runs one at a time under the owner's writers'
// lock, putData and settleOpen also under the owner's collection lock. getStrip, consume, isEmpty
// and setEOF run under the collection lock on any thread; setEOF only after the owner settled the
// open piece (it settles too, with nothing left to settle then).
//
// A tail piece that holds some bytes and is not full stays open after putData: putOpen adds small
// writes to it without the collection lock. No other thread touches it while it is open: only full
// pieces are handed out and consumed before the end is set, and the tail only moves off a full
// piece. The bytes put there count in the piece's length when it is settled (by the next putData,
// setEOF or settleOpen); until then isEmpty, which is all the network threads read of it, answers
// the same, since the piece held bytes when it was opened.
class CWriteBuffer : public CBaseBuffer {
public:
  CWriteBuffer(uint32_t pieceSize, uint32_t stripDepth, uint32_t ringSize);

  void setOffset(uint64_t offset) { m_offset = offset; }
  // Bytes taken; fewer than given when the ring is full (the caller puts the rest later).
  uint32_t putData(const char* data, uint32_t len);
  // All the bytes into the open tail piece, or none (false) when none is open or they would fill
  // it: filling a piece goes through putData, which counts it and moves the tail on.
  bool putOpen(const char* data, uint32_t len) {
    if (!m_open || len >= m_openRoom) return false;
    std::memcpy(m_openAt, data, len);
    m_openAt += len;
    m_openRoom -= len;
    m_openPending += len;
    m_offset += len;
    return true;
  }
  // Counts what putOpen added in the piece's length and closes the piece to putOpen.
  void settleOpen();
  bool getStrip(StripPieces& strip);
  // After the object has written a strip of that many bytes.
  void consume(uint32_t bytes);
  void setEOF();
  bool isEmpty();

  int32_t noServicePieceCnt();
  int32_t validPieceCnt();

protected:
  int32_t validCount() override { return validPieceCnt(); }

private:
  int32_t putDataToPiece(const char* data, uint32_t len);
  bool changeTailPieceIndex();

  // The two counters that the caller's and the network threads both change; each is atomic in
  // place of a lock of its own, so a small write costs no lock besides the collection's.
  std::atomic<int32_t> m_noServicePieceCnt{0};
  std::atomic<int32_t> m_validPieceCnt{0};
  uint8_t eof = 0;
  // The open tail piece (null: none), where its next byte goes, the room left before it is full
  // and the bytes put there and not yet in its length: the caller's side only.
  PieceInfo* m_open = nullptr;
  char* m_openAt = nullptr;
  uint32_t m_openRoom = 0;
  uint32_t m_openPending = 0;
};

class CReadBuffer : public CBaseBuffer {
public:
  CReadBuffer(uint32_t pieceSize, uint32_t stripDepth, uint32_t ringSize);

  bool getStrip(StripPieces& strip);
  // The result of the strip handed out first.
  void putStrip(uint32_t bytes, bool confirmed);
  void confirmLastStrip(uint64_t fileLen, bool adjust);
  void setClosed(uint64_t fileLen);
  // Bytes copied (or skipped with a null destination).
  uint32_t getData(char* dest, uint32_t len);
  uint64_t setOffset(uint64_t offset, bool forceReset);

  uint64_t readOffset() const { return m_readOffset; }
  uint32_t unconfirmedLen() const { return m_unconfirmedLen; }
  int32_t noBackPieceCnt();
  int32_t validPieceCnt();

protected:
  int32_t validCount() override { return validPieceCnt(); }

private:
  bool newStripPieces();
  void changePieceData(uint32_t length, bool confirmed);
  void dropPiece(int32_t position, bool received);
  bool getPieceData(char* dest, uint32_t len, uint32_t& count);
  void addValid(int32_t d);
  void addNoBack(int32_t d);

  uint64_t m_readOffset = 0;
  uint32_t m_unconfirmedLen = 0;
  int32_t m_noBackPieceCnt = 0;
  int32_t m_validPieceCnt = 0;
  Infra::CMutex m_noBackMutex;
  Infra::CMutex m_validMutex;
  Infra::CMutex m_stripMutex;
  int32_t m_invalidPieceIndex = 0;
  int32_t tail_is_zero = 0;
};

} // namespace Kelm
} // namespace Orvex

#endif
