/*
 * Encodes messages into packet bytes and rebuilds them from received ones. feed() gathers the
 * pieces of one packet in a receive buffer, then reads the header back and leaves the body to
 * decodeFields(). Encoding runs the other way into the same serializer's write buffer, so
 * encodedSize() has a meaning only after encode(). Response messages put a failure byte and an
 * error code ahead of their own fields.
 */
#include "Protocol/Message.h"

#include "common/Log.h"

#include <cstring>

namespace Orvex {
namespace Kelm {

CMessage::CMessage(uint8_t type, uint16_t cmd, uint32_t seq) {
  m_header.setType(type);
  m_header.setCmd(cmd);
  m_header.setSeq(seq);
  m_body = new CMessageBody(&m_header);
}

CMessage::~CMessage() {
  delete m_body;
}

bool CMessage::feed(const uint8_t* data, uint32_t length) {
  CMessageBody& b = *m_body;
  if (data == nullptr || length == 0) {
    return false;
  }
  // The first piece must hold the whole header: the type check and the buffer size both come from
  // it. Later pieces may be cut anywhere.
  if (b.received == 0) {
    if (length < packetHeaderSize) {
      return false;
    }
    PacketHeader h;
    std::memcpy(h.bytes, data, packetHeaderSize);
    if (h.type() != m_header.type() || h.cmd() != m_header.cmd()) {
      return false;
    }
    b.expected = packetHeaderSize + uint64_t(h.bodyLength());
    b.recvBuf.assign(b.expected, 0);
  } else if (b.received >= b.expected) {
    return false;
  }
  if (length > b.expected - b.received) {
    return false;
  }
  std::memcpy(b.recvBuf.data() + b.received, data, length);
  b.received += length;
  if (b.received < b.expected) {
    return true;
  }
  CSerializer& s = b.serializer;
  s.attach(b.recvBuf.data(), b.expected);
  // This takes over the sender's sequence number and also moves the read position to the first
  // body byte, where decodeFields() starts.
  if (s.readBytes(m_header.bytes, packetHeaderSize) != 0) {
    return false;
  }
  return decodeFields(s);
}

const uint8_t* CMessage::encodeInto() {
  uint64_t size = bodySize();
  if (size > maxBodyLength) {
    return nullptr;
  }
  m_header.setBodyLength(uint32_t(size));
  CSerializer& s = m_body->serializer;
  s.reserve(int64_t(packetHeaderSize + size));
  if (s.writeBytes(m_header.bytes, packetHeaderSize) != 0 || !encodeFields(s)) {
    // Sets the write position back to 0, so that encodedSize() gives 0 after a failed encoding.
    s.reserve(0);
    return nullptr;
  }
  uint64_t length;
  return s.getWriteBuffer(length);
}

const uint8_t* CMessage::encode() {
  return encodeInto();
}

uint32_t CMessage::encodedSize() {
  uint64_t length = 0;
  return m_body->serializer.getWriteBuffer(length) ? uint32_t(length) : 0;
}

std::string CMessage::firstLine() const {
  std::string line;
  appendFormat(line, commaAfterType() ? "%s: type:%u, cmd:%u seq:%u bodyLength:%u\n" : "%s: type:%u cmd:%u seq:%u bodyLength:%u\n",
               className(), unsigned(getType()), unsigned(getCmd()), getSeq(), getBodyLength());
  return line;
}

void CMessage::print() {
  std::string text = firstLine();
  printFields(text);
  logDebug("%s", text.c_str());
}

bool CResponseMessage::encodeFields(CSerializer& s) const {
  return s.writeU8(m_failed) == 0 && s.writeU32(uint32_t(m_errorCode)) == 0 && encodeRest(s);
}

bool CResponseMessage::decodeFields(CSerializer& s) {
  return s.readU8(m_failed) == 0 && s.readI32(m_errorCode) == 0 && decodeRest(s);
}

void CResponseMessage::printError(std::string& out, const char* format) const {
  appendFormat(out, format, int(int8_t(m_failed)), m_errorCode);
}

void CStatusResponse::printFields(std::string& out) const {
  switch (m_mode) {
  case printAlways:
    printError(out);
    break;
  case printOnFailure:
    if (m_failed == 0xFF) {
      printError(out);
    }
    break;
  case printOnNegative:
    // As a signed byte 0x80 to 0xFF count as negative, so 0x90 prints here but not under
    // printOnFailure, which wants exactly 0xFF.
    if (int8_t(m_failed) < 0) {
      printError(out);
    }
    break;
  }
}

} // namespace Kelm
} // namespace Orvex
