#ifndef ORVEX_KELM_SERIALIZER_H
#define ORVEX_KELM_SERIALIZER_H

#include <cstdint>
#include <string>

namespace Orvex {
namespace Kelm {

// Reader and writer of one message body; little-endian, no padding. Operations return 0 or -1;
// a failed operation moves no position, except that a failed string read has consumed its
// count word.
class CSerializer {
public:
  CSerializer();
  ~CSerializer();
  CSerializer(const CSerializer&) = delete;
  CSerializer& operator=(const CSerializer&) = delete;

  // Read side (bytes not owned)
  void attach(const uint8_t* bytes, uint64_t length);
  bool isReadEnd() const { return m_readPos == m_readLen; }
  const uint8_t* readPointer() const { return m_read ? m_read + m_readPos : nullptr; }
  uint64_t readPosition() const { return m_readPos; }
  uint64_t readRemaining() const { return m_readLen - m_readPos; }
  bool skip(int64_t n);
  int readU8(uint8_t& value);
  int readU16(uint16_t& value);
  int readU32(uint32_t& value);
  int readU64(uint64_t& value);
  int readI32(int32_t& value);
  int readI64(int64_t& value);
  int readString(std::string& value);
  // A pointer into the read buffer and the text length; for a count of 0 or less the length
  // is 0 and the pointer is left as it was.
  int readStringRef(const uint8_t*& pointer, uint64_t& length);
  int readBytes(void* destination, uint64_t n);

  // Write side (buffer owned)
  int reserve(int64_t size);
  uint8_t* getWriteBuffer(uint64_t& length) const;
  uint8_t* writePointer() const { return m_write ? m_write + m_writePos : nullptr; }
  uint64_t writePosition() const { return m_writePos; }
  int writeU8(uint8_t value);
  int writeU16(uint16_t value);
  int writeU32(uint32_t value);
  int writeU64(uint64_t value);
  int writeString(const std::string& value);
  int writeCString(const void* characters, uint64_t length);
  int writeBytes(const void* bytes, uint64_t n);

  // Encoded size of a string field.
  static uint64_t stringSize(const std::string& value) { return value.empty() ? 4 : value.size() + 5; }

private:
  int readInt(uint64_t& value, unsigned width);
  int writeInt(uint64_t value, unsigned width);

  const uint8_t* m_read;
  uint64_t m_readLen;
  uint64_t m_readPos;
  uint8_t* m_write;
  uint64_t m_writeCap;
  uint64_t m_writePos;
};

} // namespace Kelm
} // namespace Orvex

#endif
