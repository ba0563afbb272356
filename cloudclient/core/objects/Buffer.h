#ifndef ORVEX_KELM_BUFFER_H
#define ORVEX_KELM_BUFFER_H

#include "Infra/Mutex.h"
#include "objects/PieceInfo.h"

#include <atomic>
#include <cstdint>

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

class CWriteBuffer : public CBaseBuffer {
public:
  CWriteBuffer(uint32_t pieceSize, uint32_t stripDepth, uint32_t ringSize);

  void setOffset(uint64_t offset) { m_offset = offset; }
  // Bytes taken; fewer than given when the ring is full (the caller puts the rest later).
  uint32_t putData(const char* data, uint32_t len);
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
