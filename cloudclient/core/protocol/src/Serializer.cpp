/*
 * Reads and writes little-endian integers, strings and raw bytes in flat buffers. The two sides
 * are independent: reading walks over bytes that attach() only borrows, while writing fills a
 * buffer that reserve() allocates and the serializer owns. Neither side grows, so reserve() must
 * be given the full size before the first write. The int results are 0 for success and -1 when the
 * bytes or the room run out.
 */
#include "Protocol/Serializer.h"

#include <cstring>

namespace Orvex {
namespace Kelm {

CSerializer::CSerializer()
    : m_read(nullptr), m_readLen(0), m_readPos(0), m_write(nullptr), m_writeCap(0), m_writePos(0) {}

CSerializer::~CSerializer() {
  delete[] m_write;
}

void CSerializer::attach(const uint8_t* bytes, uint64_t length) {
  // The bytes are not copied and must stay valid while they are read. A null pointer counts as
  // length 0.
  m_read = bytes;
  m_readLen = bytes ? length : 0;
  m_readPos = 0;
}

bool CSerializer::skip(int64_t n) {
  if (n < 0 && uint64_t(-n) > m_readPos) {
    return false;
  }
  // A negative step works through unsigned wrap-around: from position 10, adding -4 gives 6. The
  // check above keeps it from going below 0.
  uint64_t pos = m_readPos + uint64_t(n);
  if (pos > m_readLen) {
    return false;
  }
  m_readPos = pos;
  return true;
}

int CSerializer::readInt(uint64_t& value, unsigned width) {
  // Comparing with what is left, not adding to the position, cannot overflow. On failure neither
  // value nor position changes.
  if (m_read == nullptr || m_readLen - m_readPos < width) {
    return -1;
  }
  uint64_t v = 0;
  for (unsigned i = 0; i < width; ++i) {
    v |= uint64_t(m_read[m_readPos + i]) << (8 * i);
  }
  value = v;
  m_readPos += width;
  return 0;
}

int CSerializer::readU8(uint8_t& value) {
  uint64_t v;
  if (readInt(v, 1) != 0) {
    return -1;
  }
  value = uint8_t(v);
  return 0;
}

int CSerializer::readU16(uint16_t& value) {
  uint64_t v;
  if (readInt(v, 2) != 0) {
    return -1;
  }
  value = uint16_t(v);
  return 0;
}

int CSerializer::readU32(uint32_t& value) {
  uint64_t v;
  if (readInt(v, 4) != 0) {
    return -1;
  }
  value = uint32_t(v);
  return 0;
}

int CSerializer::readU64(uint64_t& value) {
  return readInt(value, 8);
}

int CSerializer::readI32(int32_t& value) {
  uint32_t v;
  if (readU32(v) != 0) {
    return -1;
  }
  value = int32_t(v);
  return 0;
}

int CSerializer::readI64(int64_t& value) {
  uint64_t v;
  if (readU64(v) != 0) {
    return -1;
  }
  value = int64_t(v);
  return 0;
}

int CSerializer::readString(std::string& value) {
  const uint8_t* p = nullptr;
  uint64_t length = 0;
  if (readStringRef(p, length) != 0) {
    return -1;
  }
  if (length == 0) {
    value.clear();
  } else {
    value.assign(reinterpret_cast<const char*>(p), length);
  }
  return 0;
}

int CSerializer::readStringRef(const uint8_t*& pointer, uint64_t& length) {
  int32_t n;
  if (readI32(n) != 0) {
    return -1;
  }
  // A count of 0 or less means an empty string. The pointer is then left as it was, so callers
  // must look at the length first.
  if (n <= 0) {
    length = 0;
    return 0;
  }
  if (m_readLen - m_readPos < uint64_t(n)) {
    return -1;
  }
  pointer = m_read + m_readPos;
  // The count includes the closing zero: "abc" is stored with count 4, gives length 3 and moves
  // the position by 4.
  length = uint64_t(n) - 1;
  m_readPos += uint64_t(n);
  return 0;
}

int CSerializer::readBytes(void* destination, uint64_t n) {
  if (destination == nullptr || n == 0 || m_read == nullptr || m_readLen - m_readPos < n) {
    return -1;
  }
  std::memcpy(destination, m_read + m_readPos, n);
  m_readPos += n;
  return 0;
}

int CSerializer::reserve(int64_t size) {
  if (size < 0) {
    return -1;
  }
  // A large enough buffer is used again without clearing it; otherwise a new one replaces it and
  // earlier pointers become invalid.
  if (m_write != nullptr && m_writeCap >= uint64_t(size)) {
    m_writePos = 0;
    return 0;
  }
  delete[] m_write;
  // One byte is allocated even for size 0, so that a null m_write always means nothing was
  // reserved.
  m_write = new uint8_t[size > 0 ? size : 1]();
  m_writeCap = uint64_t(size);
  m_writePos = 0;
  return 0;
}

uint8_t* CSerializer::getWriteBuffer(uint64_t& length) const {
  length = m_writePos;
  return m_write;
}

int CSerializer::writeInt(uint64_t value, unsigned width) {
  if (m_write == nullptr || m_writeCap - m_writePos < width) {
    return -1;
  }
  for (unsigned i = 0; i < width; ++i) {
    m_write[m_writePos + i] = uint8_t(value >> (8 * i));
  }
  m_writePos += width;
  return 0;
}

int CSerializer::writeU8(uint8_t value) {
  return writeInt(value, 1);
}

int CSerializer::writeU16(uint16_t value) {
  return writeInt(value, 2);
}

int CSerializer::writeU32(uint32_t value) {
  return writeInt(value, 4);
}

int CSerializer::writeU64(uint64_t value) {
  return writeInt(value, 8);
}

int CSerializer::writeString(const std::string& value) {
  return writeCString(value.empty() ? nullptr : value.data(), value.size());
}

int CSerializer::writeCString(const void* characters, uint64_t length) {
  if (m_write == nullptr) {
    return -1;
  }
  uint64_t room = m_writeCap - m_writePos;
  // writeString() passes null for an empty string, which therefore takes just the 4-byte count 0.
  if (characters == nullptr) {
    return room < 4 ? -1 : writeU32(0);
  }
  // A present array of length 0 still carries its terminating zero (count 1).
  if (length > 0xFFFFFFFEull || room < 4 || room - 4 < length + 1) {
    return -1;
  }
  // Room for count, characters and closing zero was checked together, so this cannot fail and no
  // half-written string is left behind.
  writeU32(uint32_t(length + 1));
  if (length > 0) {
    std::memcpy(m_write + m_writePos, characters, length);
  }
  m_writePos += length;
  m_write[m_writePos++] = 0;
  return 0;
}

int CSerializer::writeBytes(const void* bytes, uint64_t n) {
  if (bytes == nullptr || m_write == nullptr || m_writeCap - m_writePos < n) {
    return -1;
  }
  std::memcpy(m_write + m_writePos, bytes, n);
  m_writePos += n;
  return 0;
}

} // namespace Kelm
} // namespace Orvex
