/*
 * Cuts a received byte stream into packets and holds what packets share: the header layout, the
 * reference count and a process-wide table of creators. The reader fills the buffer from
 * getBuffer(), calls parse() with the byte count and then takes finished messages with
 * popMessage(). The parser keeps its place between calls, so a header or body may be spread over
 * several reads. The creator for a type and command must be registered before such a packet
 * arrives, or its body is skipped.
 */
#include "Protocol/Packet.h"

#include "common/Log.h"

#include <cstring>
#include <mutex>
#include <unordered_map>

namespace Orvex {
namespace Kelm {

namespace {
const uint8_t magicBytes[4] = {'Q', 'Z', 'C', 'S'};

uint32_t getU32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
// Shifts make the byte order little-endian on every host: 0x01020304 is stored as 04 03 02 01.
void putU32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

// Creators may be registered after connections exist (the catalog client registers its own
// later), so lookups take the lock too.
struct Registry {
  std::mutex lock;
  std::unordered_map<uint32_t, PacketCreator> creators;
};

Registry& registry() {
  static Registry* r = new Registry; // lives until the process ends
  return *r;
}

uint32_t registryKey(uint8_t type, uint16_t cmd) {
  // The command fills the low 16 bits, so pairs cannot collide: type 1 with command 0x0203 gives
  // 0x10203.
  return uint32_t(type) << 16 | cmd;
}
} // namespace

void PacketHeader::init() {
  std::memset(bytes, 0, sizeof bytes);
  bytes[0] = packetVersion;
  std::memcpy(bytes + 12, magicBytes, 4);
}

uint16_t PacketHeader::cmd() const {
  return uint16_t(bytes[2] | bytes[3] << 8);
}

uint32_t PacketHeader::seq() const {
  return getU32(bytes + 4);
}

uint32_t PacketHeader::lengthWord() const {
  return getU32(bytes + 8);
}

bool PacketHeader::magicOk() const {
  return std::memcmp(bytes + 12, magicBytes, 4) == 0;
}

void PacketHeader::setCmd(uint16_t cmd) {
  bytes[2] = uint8_t(cmd);
  bytes[3] = uint8_t(cmd >> 8);
}

void PacketHeader::setSeq(uint32_t seq) {
  putU32(bytes + 4, seq);
}

void PacketHeader::setBodyLength(uint32_t length) {
  // Replaces just the bits covered by maxBodyLength; the remaining bits of the word keep their
  // value.
  setLengthWord((lengthWord() & ~uint32_t(maxBodyLength)) | (length & maxBodyLength));
}

void PacketHeader::setLengthWord(uint32_t word) {
  putU32(bytes + 8, word);
}

CPacketBase::CPacketBase() : m_counter(new Counter), m_body(nullptr) {
  m_header.init();
  m_counter->context = 0;
  m_counter->refs.store(1);
}

CPacketBase::~CPacketBase() {
  delete m_counter;
}

void CPacketBase::destroy() {
  delete this;
}

void CPacketBase::addRef() {
  m_counter->refs.fetch_add(1, std::memory_order_relaxed);
}

void CPacketBase::release() {
  // The thread that takes the count from 1 to 0 destroys the packet. Acquire-release ordering
  // makes the other holders' earlier writes visible to it first.
  if (m_counter->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    destroy();
  }
}

int CPacketBase::encodeSegments(PacketSegment* segments) {
  // encode() has to run before encodedSize(), which may depend on its result. The segment refers
  // to the returned bytes and copies nothing.
  const uint8_t* bytes = encode();
  const uint32_t size = bytes ? encodedSize() : 0;
  if (size == 0) {
    return 0;
  }
  segments[0] = PacketSegment{bytes, size};
  return 1;
}

uintptr_t CPacketBase::takeContext() {
  uintptr_t context = m_counter->context;
  m_counter->context = 0;
  return context;
}

PacketPtr createMessage(uint8_t type, uint16_t cmd) {
  PacketCreator creator = nullptr;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = r.creators.find(registryKey(type, cmd));
    if (it != r.creators.end()) {
      creator = it->second;
    }
  }
  // The creator runs after the lock is left, so one that registers packets itself cannot block on
  // the registry's non-recursive mutex.
  return creator ? creator() : PacketPtr();
}

bool CProtoParser::registerPacket(uint8_t type, uint16_t cmd, PacketCreator creator) {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  r.creators[registryKey(type, cmd)] = creator;
  return true;
}

CProtoParser::CProtoParser()
    : m_buf(nullptr), m_bufSize(defaultBufSize), m_headerMissing(packetHeaderSize), m_bodyMissing(0),
      m_skipping(false) {
  std::memset(m_header.bytes, 0, sizeof m_header.bytes);
  registry();
}

CProtoParser::~CProtoParser() {
  delete[] m_buf;
}

uint8_t* CProtoParser::getBuffer() {
  if (m_buf == nullptr) {
    m_buf = new uint8_t[m_bufSize];
  }
  return m_buf;
}

bool CProtoParser::setBufSize(uint32_t size) {
  if (size < minBufSize) {
    size = minBufSize;
  } else if (size > maxBufSize) {
    size = maxBufSize;
  }
  if (size != m_bufSize) {
    // A new size drops the old buffer with any unread bytes in it, so a pointer from an earlier
    // getBuffer() is no longer valid.
    delete[] m_buf;
    m_buf = nullptr;
    m_bufSize = size;
  }
  return true;
}

void CProtoParser::finishMessage() {
  if (m_current) {
    m_queue.push_back(std::move(m_current));
  }
  m_current.reset();
  m_skipping = false;
  m_headerMissing = packetHeaderSize;
  std::memset(m_header.bytes, 0, sizeof m_header.bytes);
}

bool CProtoParser::parser(const uint8_t* data, uint32_t length) {
  while (length > 0) {
    if (m_headerMissing > 0) {
      uint32_t n = length < m_headerMissing ? length : m_headerMissing;
      // packetHeaderSize - m_headerMissing is the number of header bytes already stored, so a
      // split header continues where the last read ended.
      std::memcpy(m_header.bytes + (packetHeaderSize - m_headerMissing), data, n);
      m_headerMissing = uint16_t(m_headerMissing - n);
      data += n;
      length -= n;
      if (m_headerMissing > 0) {
        break;
      }
      if (m_header.version() != packetVersion || !m_header.magicOk()) {
        logError("CProtoParser::parser %d,Protocol Parser error! Error version or magic!\n", 1);
        m_current.reset();
        return false;
      }
      m_bodyMissing = m_header.bodyLength();
      m_current = createMessage(m_header.type(), m_header.cmd());
      if (!m_current) {
        logError("CProtoParser::parser %d,Protocol Parser error! The class:%d or type:%d, seq:%u not "
                         "support!\n",
                         2, int(m_header.type()), int(int16_t(m_header.cmd())), m_header.seq());
        // The body of an unknown packet is still counted off below, which keeps the stream in step
        // for the next header.
        m_skipping = true;
      } else {
        m_current->feed(m_header.bytes, packetHeaderSize);
      }
      // A packet without a body must finish here; the loop would otherwise hold it back until
      // further bytes arrive.
      if (m_bodyMissing == 0) {
        finishMessage();
      }
      continue;
    }
    uint32_t n = length < m_bodyMissing ? length : m_bodyMissing;
    if (m_current) {
      m_current->feed(data, n);
    }
    m_bodyMissing -= n;
    data += n;
    length -= n;
    if (m_bodyMissing == 0) {
      finishMessage();
    }
  }
  return true;
}

int CProtoParser::parse(uint32_t length) {
  if (length > m_bufSize || !parser(getBuffer(), length)) {
    return -1;
  }
  // Counts the messages waiting in the queue, including those left from earlier calls.
  return int(m_queue.size());
}

PacketPtr CProtoParser::popMessage() {
  if (m_queue.empty()) {
    return PacketPtr();
  }
  PacketPtr pkt = std::move(m_queue.front());
  m_queue.pop_front();
  return pkt;
}

} // namespace Kelm
} // namespace Orvex
