/*
 * Lays datanode requests and responses out as wire bytes, reads them back, prints them as text and
 * registers the response creators. Serializer calls report success with 0 while the field methods
 * return true, so a chained read or write stops at its first failure. Encoding, decoding, the size
 * sums and the relocation offsets all depend on the same field order and must change together. A
 * write-block request can go out as one contiguous buffer or as up to three runs that leave the
 * payload in the caller's buffer; m_framed and m_encoded record which form exists and steer later
 * calls.
 */
#include "Protocol/DnMessages.h"

#include "common/Log.h"

#include "MessageCreators.h"

#include <cinttypes>

namespace Orvex {
namespace Kelm {

namespace {

// An absent string is just its 4-byte count word; a present one adds its bytes and a closing zero
// byte. Ten bytes take 4 + 10 + 1 = 15, and an empty but non-null string takes 5.
uint64_t byteStringSize(const ByteRef& r) {
  return r.data == nullptr ? 4 : 4 + uint64_t(r.length) + 1;
}

// Length field, then the byte string. The length field tells the receiver how much to use.
bool writeLengthAndBytes(CSerializer& s, const ByteRef& r) {
  return s.writeU32(r.data ? r.length : 0) == 0 && s.writeCString(r.data, r.length) == 0;
}

// Reads a byte string without copying; a length field larger than the string is refused, so no
// reader is ever handed bytes past the string.
bool readLengthAndBytes(CSerializer& s, ByteRef& r) {
  uint32_t length;
  if (s.readU32(length) != 0) {
    return false;
  }
  const uint8_t* p = r.data;
  uint64_t available = 0;
  if (s.readStringRef(p, available) != 0 || length > available) {
    return false;
  }
  // The view is replaced only after both reads and the bound check pass, so a refused string
  // leaves r unchanged.
  r.data = p;
  r.length = length;
  return true;
}

// A message whose byte views are moved into its own encoded bytes is encoded once; later calls hand
// back the same bytes, so the views stay valid.
template <class Encode, class Relocate>
const uint8_t* encodeOnce(bool& encoded, CSerializer& serializer, Encode encode, Relocate relocateViews) {
  if (encoded) {
    uint64_t length;
    return serializer.getWriteBuffer(length);
  }
  const uint8_t* bytes = encode();
  // A failed encode leaves the flag false, so a later call tries again.
  if (bytes == nullptr) {
    return nullptr;
  }
  relocateViews(bytes);
  encoded = true;
  return bytes;
}

void appendBlockIdInline(std::string& out, const BlockId& b) {
  std::string line;
  b.print(line);
  if (!line.empty() && line.back() == '\n') {
    line.pop_back();
  }
  out += line;
}

// Points a reference at the copy inside encoded bytes: at pos sits the count word.
void relocate(ByteRef& r, const uint8_t* bytes, uint64_t pos) {
  // The bytes start right after the 4-byte count word. A null reference stays null, which keeps an
  // absent field absent.
  if (r.data != nullptr) {
    r.data = bytes + pos + 4;
  }
}

} // namespace

KELM_CREATOR(COc2dnPrepareBlockMessage)

COc2dnPrepareBlockMessage::COc2dnPrepareBlockMessage() : CMessage(pktRequest, dnPrepareBlock, 1) {
  initLength();
}

bool COc2dnPrepareBlockMessage::encodeFields(CSerializer& s) const {
  return s.writeU8(m_dataNum) == 0 && s.writeU8(m_parityNum) == 0 && s.writeU8(m_ecType) == 0 &&
         s.writeU8(m_pushMode) == 0 && s.writeU32(m_pieceSize) == 0 && s.writeU64(m_objectOffset) == 0 &&
         s.writeU64(m_blockSize) == 0 && m_block.encode(s) && s.writeString(m_dataNode) == 0 &&
         s.writeU64(m_currentOffset) == 0;
}

bool COc2dnPrepareBlockMessage::decodeFields(CSerializer& s) {
  if (s.readU8(m_dataNum) != 0 || s.readU8(m_parityNum) != 0 || s.readU8(m_ecType) != 0 || s.readU8(m_pushMode) != 0 ||
      s.readU32(m_pieceSize) != 0 || s.readU64(m_objectOffset) != 0 || s.readU64(m_blockSize) != 0 ||
      !m_block.decode(s) || s.readString(m_dataNode) != 0) {
    return false;
  }
  // The current offset is optional on the wire: a body that ends after the data node string is
  // accepted with 0. Clearing it first keeps a reused object from showing an earlier message's
  // offset.
  m_currentOffset = 0;
  return s.isReadEnd() || s.readU64(m_currentOffset) == 0;
}

void COc2dnPrepareBlockMessage::printFields(std::string& out) const {
  appendFormat(out, "file:%" PRIu64 ",object:%d,block:%d,datanode:%s\n", m_block.fileId, int(m_block.objectId),
               int(m_block.blockId), m_dataNode.c_str());
  appendFormat(out,
               "data num:%d,parity num:%d,ec type:%d,push mode:%d, piece size:%u,object offset:%" PRIu64
               ",block size:%" PRIu64 "\n",
               int(m_dataNum), int(m_parityNum), int(m_ecType), int(m_pushMode), m_pieceSize, m_objectOffset, m_blockSize);
}

KELM_CREATOR(CResOc2dnPrepareBlockMessage)
KELM_CREATOR(COc2dnWriteBlockMessage)

COc2dnWriteBlockMessage::~COc2dnWriteBlockMessage() {
  // The middle run from encodeSegments() points into the caller's data buffer, so that buffer must
  // stay alive while the runs are in use. This hook runs only when the message itself is
  // destroyed.
  if (m_onRelease) {
    m_onRelease();
  }
}

COc2dnWriteBlockMessage::COc2dnWriteBlockMessage() : CMessage(pktRequest, dnWriteBlock, 1) {
  initLength();
}

uint64_t COc2dnWriteBlockMessage::bodySize() const {
  // Block id 15, offset 4, last-packet flag 1, then a 4-byte length word before each of the three
  // byte strings. With 10 data bytes and no key or value: 24 + 15 + 4 + 4 + 4 + 4 = 55.
  return 15 + 4 + 1 + 4 + byteStringSize(m_data) + 4 + byteStringSize(m_key) + 4 + byteStringSize(m_value);
}

bool COc2dnWriteBlockMessage::encodeFields(CSerializer& s) const {
  return m_block.encode(s) && s.writeU32(m_offsetInBlock) == 0 && s.writeU8(m_isLastPacket) == 0 &&
         writeLengthAndBytes(s, m_data) && writeLengthAndBytes(s, m_key) && writeLengthAndBytes(s, m_value);
}

bool COc2dnWriteBlockMessage::decodeFields(CSerializer& s) {
  return m_block.decode(s) && s.readU32(m_offsetInBlock) == 0 && s.readU8(m_isLastPacket) == 0 &&
         readLengthAndBytes(s, m_data) && readLengthAndBytes(s, m_key) && readLengthAndBytes(s, m_value);
}

const uint8_t* COc2dnWriteBlockMessage::encode() {
  if (m_framed && !m_encoded) {
    // Already encoded in runs: the contiguous bytes are those runs, whatever was set since.
    CSerializer& s = m_body->serializer;
    // m_encoded is still false here, so encodedSize() adds up the three run lengths.
    s.reserve(int64_t(encodedSize()));
    for (const PacketSegment& run : m_segments) {
      if (run.length > 0 && s.writeBytes(run.data, run.length) != 0) {
        s.reserve(0);
        return nullptr;
      }
    }
    uint64_t length = 0;
    const uint8_t* bytes = s.getWriteBuffer(length);
    const uint8_t* tail = bytes + m_segments[0].length + m_segments[1].length;
    m_data.data = bytes + m_segments[0].length;
    // m_keyAt and m_valueAt are offsets into the third run. Zero can mark an absent string because
    // that position holds the data's closing zero byte.
    m_key.data = m_keyAt ? tail + m_keyAt : nullptr;
    m_value.data = m_valueAt ? tail + m_valueAt : nullptr;
    m_encoded = true;
    return bytes;
  }
  return encodeOnce(m_encoded, m_body->serializer, [this] { return encodeInto(); }, [this](const uint8_t* bytes) {
    // The caller's buffers are not referenced after this point.
    uint64_t pos = packetHeaderSize + 15 + 4 + 1 + 4;
    // pos now stands on the data's count word. For 10 data bytes and a 3-byte key, the three count
    // words sit 24, 24 + 15 + 4 = 43 and 43 + 8 + 4 = 55 bytes after the packet header.
    uint64_t dataPos = pos;
    pos += byteStringSize(m_data) + 4;
    uint64_t keyPos = pos;
    pos += byteStringSize(m_key) + 4;
    relocate(m_data, bytes, dataPos);
    relocate(m_key, bytes, keyPos);
    relocate(m_value, bytes, pos);
  });
}

int COc2dnWriteBlockMessage::encodeSegments(PacketSegment* segments) {
  // An absent data buffer or a message already encoded as a whole goes as one run.
  if (!m_inPlace || m_encoded || (!m_framed && m_data.data == nullptr)) {
    return CMessage::encodeSegments(segments);
  }
  if (!m_framed) {
    const uint64_t size = bodySize();
    // The limit is checked before the size is narrowed to 32 bits. Zero runs is the failure
    // result.
    if (size > maxBodyLength) {
      return 0;
    }
    // The header must hold the body length before its bytes are copied into the first run.
    m_header.setBodyLength(uint32_t(size));
    // The head ends with the data's count word and the tail begins with the data's closing zero
    // byte, so the payload fits exactly between them. With 10 data bytes and no key or value, 28 +
    // 10 + 17 gives the same 55 body bytes as bodySize().
    const uint64_t head = packetHeaderSize + 15 + 4 + 1 + 4 + 4;
    const uint64_t tail = 1 + 4 + byteStringSize(m_key) + 4 + byteStringSize(m_value);
    // The framing has a serializer of its own because encode() may later copy these runs into the
    // body serializer.
    CSerializer& s = m_framing;
    s.reserve(int64_t(head + tail));
    if (s.writeBytes(m_header.bytes, packetHeaderSize) != 0 || !m_block.encode(s) || s.writeU32(m_offsetInBlock) != 0 ||
        s.writeU8(m_isLastPacket) != 0 || s.writeU32(m_data.length) != 0 || s.writeU32(m_data.length + 1) != 0 ||
        s.writeU8(0) != 0 || !writeLengthAndBytes(s, m_key) || !writeLengthAndBytes(s, m_value)) {
      s.reserve(0);
      return 0;
    }
    uint64_t length = 0;
    const uint8_t* bytes = s.getWriteBuffer(length);
    // The references now point where the wire takes them from; later setters change nothing.
    m_keyAt = m_key.data ? 1 + 4 + 4 : 0;
    // The value lies past the closing zero byte, the whole key field and its own length and count
    // words: 17 without a key, 1 + 4 + 8 + 4 + 4 = 21 with a 3-byte key.
    m_valueAt = m_value.data ? uint32_t(1 + 4 + byteStringSize(m_key) + 4 + 4) : 0;
    m_key.data = m_keyAt ? bytes + head + m_keyAt : nullptr;
    m_value.data = m_valueAt ? bytes + head + m_valueAt : nullptr;
    m_segments[0] = PacketSegment{bytes, uint32_t(head)};
    m_segments[1] = PacketSegment{m_data.data, m_data.length};
    m_segments[2] = PacketSegment{bytes + head, uint32_t(tail)};
    m_framed = true;
  }
  int n = 0;
  for (const PacketSegment& run : m_segments) {
    // Empty but non-null data yields no middle run, so the caller's array receives two or three
    // entries here.
    if (run.length > 0) {
      segments[n++] = run;
    }
  }
  return n;
}

uint32_t COc2dnWriteBlockMessage::encodedSize() {
  if (m_framed && !m_encoded) {
    return m_segments[0].length + m_segments[1].length + m_segments[2].length;
  }
  return CMessage::encodedSize();
}

void COc2dnWriteBlockMessage::printFields(std::string& out) const {
  out += "Block Index:";
  appendBlockIdInline(out, m_block);
  appendFormat(out, " offset in block:%u is last packet:%u buffer len:%u key len:%u value len:%u\n", m_offsetInBlock,
               unsigned(m_isLastPacket), m_data.length, m_key.length, m_value.length);
}

KELM_CREATOR(CResOc2dnWriteBlockMessage)

void CResOc2dnWriteBlockMessage::printFields(std::string& out) const {
  // Read as signed, any status byte from 0x80 up counts as a failure; 0xFF prints as -1.
  if (int8_t(m_failed) < 0) {
    appendFormat(out, "is error:%d error type:%d ", int(int8_t(m_failed)), m_errorCode);
  }
  appendFormat(out, "end of file:%u\n", unsigned(m_endOfFile));
}

KELM_CREATOR(COc2dnReadBlockMessage)

COc2dnReadBlockMessage::COc2dnReadBlockMessage() : CMessage(pktRequest, dnReadBlock, 1) {
  initLength();
}

bool COc2dnReadBlockMessage::encodeFields(CSerializer& s) const {
  return m_block.encode(s) && s.writeU32(m_readLength) == 0 && s.writeU32(m_startOffset) == 0;
}

bool COc2dnReadBlockMessage::decodeFields(CSerializer& s) {
  return m_block.decode(s) && s.readU32(m_readLength) == 0 && s.readU32(m_startOffset) == 0;
}

void COc2dnReadBlockMessage::printFields(std::string& out) const {
  out += "Block Index:";
  appendBlockIdInline(out, m_block);
  appendFormat(out, " start offset:%u read len:%u\n", m_startOffset, m_readLength);
}

KELM_CREATOR(CResOc2dnReadBlockMessage)

uint64_t CResOc2dnReadBlockMessage::restSize() const {
  return 1 + 4 + byteStringSize(m_data);
}

bool CResOc2dnReadBlockMessage::encodeRest(CSerializer& s) const {
  return s.writeU8(m_endOfFile) == 0 && writeLengthAndBytes(s, m_data);
}

bool CResOc2dnReadBlockMessage::decodeRest(CSerializer& s) {
  // The data view points into the received bytes, so it is usable only as long as they are.
  return s.readU8(m_endOfFile) == 0 && readLengthAndBytes(s, m_data);
}

const uint8_t* CResOc2dnReadBlockMessage::encode() {
  // The count word follows the packet header, the 5 bytes that precede the rest, the end-of-file
  // flag and the length word.
  return encodeOnce(m_encoded, m_body->serializer, [this] { return encodeInto(); },
                    [this](const uint8_t* bytes) { relocate(m_data, bytes, packetHeaderSize + 5 + 1 + 4); });
}

void CResOc2dnReadBlockMessage::printFields(std::string& out) const {
  if (int8_t(m_failed) < 0) {
    appendFormat(out, "is error:%d error type:%d ", int(int8_t(m_failed)), m_errorCode);
  }
  appendFormat(out, "end of file:%u buffer len:%u\n", unsigned(m_endOfFile), m_data.length);
}

PacketPtr COc2dnGetBlockInfoMessage::create() {
  // With nothrow, a failed allocation gives an empty pointer instead of an exception, so callers
  // have to test the result.
  return PacketPtr(new (std::nothrow) COc2dnGetBlockInfoMessage(0));
}

COc2dnGetBlockInfoMessage::COc2dnGetBlockInfoMessage(uint32_t seq) : CMessage(pktRequest, dnGetBlockInfo, seq) {
  initLength();
}

void COc2dnGetBlockInfoMessage::printFields(std::string& out) const {
  m_block.print(out);
  out += "\n";
}

KELM_CREATOR(CResOc2dnGetBlockInfoMessage)

void CResOc2dnGetBlockInfoMessage::printFields(std::string& out) const {
  printError(out);
  appendFormat(out, "numBytes:%u\n", m_numBytes);
}

KELM_CREATOR(COc2dnHeartBeatMessage)
KELM_CREATOR(CResOc2dnHeartBeatMessage)

void registerDnResponses() {
  CProtoParser::registerPacket(pktResponse, dnPrepareBlock, &CResOc2dnPrepareBlockMessage::create);
  CProtoParser::registerPacket(pktResponse, dnWriteBlock, &CResOc2dnWriteBlockMessage::create);
  CProtoParser::registerPacket(pktResponse, dnReadBlock, &CResOc2dnReadBlockMessage::create);
  CProtoParser::registerPacket(pktResponse, dnGetBlockInfo, &CResOc2dnGetBlockInfoMessage::create);
  CProtoParser::registerPacket(pktResponse, dnHeartBeat, &CResOc2dnHeartBeatMessage::create);
}

} // namespace Kelm
} // namespace Orvex
