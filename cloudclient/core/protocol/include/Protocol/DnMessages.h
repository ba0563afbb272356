#ifndef ORVEX_KELM_DN_MESSAGES_H
#define ORVEX_KELM_DN_MESSAGES_H

#include "Protocol/MdsMessages.h"

#include <functional>

namespace Orvex {
namespace Kelm {

enum DnCommand : uint16_t {
  dnPrepareBlock = 2001,
  dnWriteBlock = 2002,
  dnReadBlock = 2003,
  dnGetBlockInfo = 2004,
  dnHeartBeat = 2005,
};

// A block of bytes carried as a byte string: present (possibly of length 0) or absent.
struct ByteRef {
  const uint8_t* data = nullptr;
  uint32_t length = 0;
};

// Data-node requests other than GetBlockInfo carry sequence 1 until the sender stamps its own.

class COc2dnPrepareBlockMessage : public CMessage {
  KELM_CLASS_NAME(COc2dnPrepareBlockMessage)
  COc2dnPrepareBlockMessage();
  void setBlockIndex(const BlockId& v) { m_block = v; }
  void setLayout(uint8_t dataNum, uint8_t parityNum, uint8_t ecType, uint32_t pieceSize) {
    m_dataNum = dataNum;
    m_parityNum = parityNum;
    m_ecType = ecType;
    m_pieceSize = pieceSize;
  }
  void setPushMode(uint8_t v) { m_pushMode = v; }
  void setCurrentOffset(uint64_t v) { m_currentOffset = v; }
  void setDataNode(const std::string& v) { m_dataNode = v; }
  void setObjectOffset(uint64_t v) { m_objectOffset = v; }
  void setBlockSize(uint64_t v) { m_blockSize = v; }
  const BlockId& getBlockIndex() const { return m_block; }
  uint8_t getDataNum() const { return m_dataNum; }
  uint8_t getParityNum() const { return m_parityNum; }
  uint8_t getEcType() const { return m_ecType; }
  uint8_t getPushMode() const { return m_pushMode; }
  uint32_t getPieceSize() const { return m_pieceSize; }
  uint64_t getObjectOffset() const { return m_objectOffset; }
  uint64_t getBlockSize() const { return m_blockSize; }
  const std::string& getDataNode() const { return m_dataNode; }
  uint64_t getCurrentOffset() const { return m_currentOffset; }

protected:
  uint64_t bodySize() const override { return 47 + CSerializer::stringSize(m_dataNode); }
  bool encodeFields(CSerializer& s) const override;
  bool decodeFields(CSerializer& s) override;
  void printFields(std::string& out) const override;

private:
  uint8_t m_dataNum = 0;
  uint8_t m_parityNum = 0;
  uint8_t m_ecType = 0;
  uint8_t m_pushMode = 0;
  uint32_t m_pieceSize = 0;
  uint64_t m_objectOffset = 0;
  uint64_t m_blockSize = 0;
  BlockId m_block;
  std::string m_dataNode;
  uint64_t m_currentOffset = 0;
};

class CResOc2dnPrepareBlockMessage : public CStatusResponse {
  KELM_CLASS_NAME(CResOc2dnPrepareBlockMessage)
  CResOc2dnPrepareBlockMessage() : CStatusResponse(dnPrepareBlock, printOnNegative) {}
};

// Encoded once: the first encode copies the caller's data, key and value into the message's own
// bytes and points the references there; later encodes return the same bytes. A decoded message
// points into its receive buffer.
//
// With the data sent in place, encodeSegments copies only the fields, key and value, and the data
// run points at the caller's bytes: the same bytes on the wire without a copy of the data, whose
// buffer must then stay unchanged until the request has completed and its channel has let go of
// it: setOnRelease tells the owner of those bytes when the last holder has let go of the message.
class COc2dnWriteBlockMessage : public CMessage {
  KELM_CLASS_NAME(COc2dnWriteBlockMessage)
  COc2dnWriteBlockMessage();
  ~COc2dnWriteBlockMessage() override;
  // Runs once, on the thread that drops the last handle, when the message goes.
  void setOnRelease(std::function<void()> f) { m_onRelease = std::move(f); }
  const uint8_t* encode() override;
  int encodeSegments(PacketSegment* segments) override;
  uint32_t encodedSize() override;
  void setDataInPlace(bool inPlace) { m_inPlace = inPlace; }
  void setBlockIndex(const BlockId& v) { m_block = v; }
  void setData(const uint8_t* data, uint32_t length, uint32_t offsetInBlock, uint8_t isLastPacket) {
    m_data.data = data;
    m_data.length = length;
    m_offsetInBlock = offsetInBlock;
    m_isLastPacket = isLastPacket != 0 ? 1 : 0;
  }
  void setKeyValue(const uint8_t* key, uint32_t keyLength, const uint8_t* value, uint32_t valueLength) {
    m_key.data = key;
    m_key.length = keyLength;
    m_value.data = value;
    m_value.length = valueLength;
  }
  const BlockId& getBlockIndex() const { return m_block; }
  uint32_t getOffsetInBlock() const { return m_offsetInBlock; }
  uint8_t getIsLastPacket() const { return m_isLastPacket; }
  ByteRef getData() const { return m_data; }
  ByteRef getKey() const { return m_key; }
  ByteRef getValue() const { return m_value; }
  bool isEncoded() const { return m_encoded; }

protected:
  uint64_t bodySize() const override;
  bool encodeFields(CSerializer& s) const override;
  bool decodeFields(CSerializer& s) override;
  void printFields(std::string& out) const override;

private:
  BlockId m_block;
  uint32_t m_offsetInBlock = 0;
  uint8_t m_isLastPacket = 0;
  ByteRef m_data;
  ByteRef m_key;
  ByteRef m_value;
  bool m_encoded = false;
  bool m_inPlace = false;
  // Sent in place: the fields up to the data's count word, then the data, then the rest.
  CSerializer m_framing;
  PacketSegment m_segments[3] = {};
  uint32_t m_keyAt = 0, m_valueAt = 0; // where key and value bytes start in the last run; 0: absent
  bool m_framed = false;
  std::function<void()> m_onRelease;
};

class CResOc2dnWriteBlockMessage : public CResponseMessage {
  KELM_CLASS_NAME(CResOc2dnWriteBlockMessage)
  CResOc2dnWriteBlockMessage() : CResponseMessage(dnWriteBlock) { initLength(); }
  uint8_t getEndOfFile() const { return m_endOfFile; }
  void setEndOfFile(uint8_t v) { m_endOfFile = v; }

protected:
  uint64_t restSize() const override { return 1; }
  bool encodeRest(CSerializer& s) const override { return s.writeU8(m_endOfFile) == 0; }
  bool decodeRest(CSerializer& s) override { return s.readU8(m_endOfFile) == 0; }
  void printFields(std::string& out) const override;

private:
  uint8_t m_endOfFile = 0;
};

// The read length goes before the start offset on the wire.
class COc2dnReadBlockMessage : public CMessage {
  KELM_CLASS_NAME(COc2dnReadBlockMessage)
  COc2dnReadBlockMessage();
  void setBlockIndex(const BlockId& v) { m_block = v; }
  void setReadLength(uint32_t v) { m_readLength = v; }
  void setStartOffset(uint32_t v) { m_startOffset = v; }
  const BlockId& getBlockIndex() const { return m_block; }
  uint32_t getReadLength() const { return m_readLength; }
  uint32_t getStartOffset() const { return m_startOffset; }

protected:
  uint64_t bodySize() const override { return 23; }
  bool encodeFields(CSerializer& s) const override;
  bool decodeFields(CSerializer& s) override;
  void printFields(std::string& out) const override;

private:
  BlockId m_block;
  uint32_t m_readLength = 0;
  uint32_t m_startOffset = 0;
};

class CResOc2dnReadBlockMessage : public CResponseMessage {
  KELM_CLASS_NAME(CResOc2dnReadBlockMessage)
  CResOc2dnReadBlockMessage() : CResponseMessage(dnReadBlock) { initLength(); }
  const uint8_t* encode() override;
  bool isEndOfFile() const { return m_endOfFile == 1; }
  uint8_t getEndOfFile() const { return m_endOfFile; }
  void setEndOfFile(uint8_t v) { m_endOfFile = v; }
  void setData(const uint8_t* data, uint32_t length) {
    m_data.data = data;
    m_data.length = length;
  }
  const uint8_t* getData() const { return m_data.data; }
  uint32_t getBufferLen() const { return m_data.length; }

protected:
  uint64_t restSize() const override;
  bool encodeRest(CSerializer& s) const override;
  bool decodeRest(CSerializer& s) override;
  void printFields(std::string& out) const override;

private:
  uint8_t m_endOfFile = 0;
  ByteRef m_data;
  bool m_encoded = false;
};

class COc2dnGetBlockInfoMessage : public CMessage {
  KELM_CLASS_NAME(COc2dnGetBlockInfoMessage)
  explicit COc2dnGetBlockInfoMessage(uint32_t seq);
  void setBlockIndex(const BlockId& v) { m_block = v; }
  const BlockId& getBlockIndex() const { return m_block; }

protected:
  uint64_t bodySize() const override { return 15; }
  bool encodeFields(CSerializer& s) const override { return m_block.encode(s); }
  bool decodeFields(CSerializer& s) override { return m_block.decode(s); }
  void printFields(std::string& out) const override;

private:
  BlockId m_block;
};

class CResOc2dnGetBlockInfoMessage : public CResponseMessage {
  KELM_CLASS_NAME(CResOc2dnGetBlockInfoMessage)
  CResOc2dnGetBlockInfoMessage() : CResponseMessage(dnGetBlockInfo) { initLength(); }
  uint32_t getNumBytes() const { return m_numBytes; }
  void setNumBytes(uint32_t v) { m_numBytes = v; }

protected:
  uint64_t restSize() const override { return 4; }
  bool encodeRest(CSerializer& s) const override { return s.writeU32(m_numBytes) == 0; }
  bool decodeRest(CSerializer& s) override { return s.readU32(m_numBytes) == 0; }
  void printFields(std::string& out) const override;

private:
  uint32_t m_numBytes = 0;
};

class COc2dnHeartBeatMessage : public CEmptyMessage {
  KELM_CLASS_NAME(COc2dnHeartBeatMessage)
  COc2dnHeartBeatMessage() : CEmptyMessage(pktRequest, dnHeartBeat, 1) {}
};

class CResOc2dnHeartBeatMessage : public CEmptyMessage {
  KELM_CLASS_NAME(CResOc2dnHeartBeatMessage)
  CResOc2dnHeartBeatMessage() : CEmptyMessage(pktResponse, dnHeartBeat, 0) {}
};

// Registers the creators of every data-node response (type 0x20).
void registerDnResponses();

} // namespace Kelm
} // namespace Orvex

#endif
