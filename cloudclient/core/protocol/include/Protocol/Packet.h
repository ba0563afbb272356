#ifndef ORVEX_KELM_PACKET_H
#define ORVEX_KELM_PACKET_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>

namespace Orvex {
namespace Kelm {

enum PacketType : uint8_t { pktRequest = 0x10, pktResponse = 0x20, pktNotify = 0x30 };

enum : uint32_t {
  packetHeaderSize = 16,
  packetVersion = 1,
  maxBodyLength = 0x3FFFFF, // 22 bits
};

// The 16 header bytes of a message, little-endian:
// version u8, type u8, cmd u16, seq u32, length word u32 (bits 0..21 body length, 22..31 reserved),
// magic "QZCS".
struct PacketHeader {
  uint8_t bytes[packetHeaderSize];

  void init(); // version 1, magic, everything else 0
  uint8_t version() const { return bytes[0]; }
  uint8_t type() const { return bytes[1]; }
  uint16_t cmd() const;
  uint32_t seq() const;
  uint32_t lengthWord() const;
  uint32_t bodyLength() const { return lengthWord() & maxBodyLength; }
  bool magicOk() const;

  void setType(uint8_t type) { bytes[1] = type; }
  void setCmd(uint16_t cmd);
  void setSeq(uint32_t seq);
  void setBodyLength(uint32_t length); // keeps the reserved bits
  void setLengthWord(uint32_t word);
};

class CMessageBody;

// One run of a message's encoded bytes; a message goes to the wire as a few runs in order.
struct PacketSegment {
  const uint8_t* data;
  uint32_t length;
};
enum : int { maxPacketSegments = 3 };

// Base of every message of the cloud-store protocol. Passed around only through PacketPtr.
class CPacketBase {
public:
  CPacketBase();
  virtual ~CPacketBase();
  CPacketBase(const CPacketBase&) = delete;
  CPacketBase& operator=(const CPacketBase&) = delete;

  virtual void destroy();
  // Appends received bytes (the 16 header bytes first); decodes once the last byte is in.
  virtual bool feed(const uint8_t* data, uint32_t length) = 0;
  // Header and body, or null on failure. Valid until the next encode or the end of the message.
  virtual const uint8_t* encode() = 0;
  virtual uint32_t encodedSize() = 0;
  // The encoded message as at most maxPacketSegments runs, header first, whose lengths add up to
  // encodedSize(); 0 on failure. Valid as long as encode()'s bytes. By default the one run of
  // encode(); a message may instead point a run at bytes it does not own (see the data-node write).
  virtual int encodeSegments(PacketSegment* segments);
  virtual void print() = 0;

  void addRef();
  void release();
  uint32_t getSequence() const { return m_header.seq(); }

  uint8_t getType() const { return m_header.type(); }
  uint16_t getCmd() const { return m_header.cmd(); }
  uint32_t getSeq() const { return m_header.seq(); }
  uint32_t getBodyLength() const { return m_header.bodyLength(); }
  void setSeq(uint32_t seq) { m_header.setSeq(seq); }

  void setContext(uintptr_t context) { m_counter->context = context; }
  uintptr_t takeContext();

  const PacketHeader& header() const { return m_header; }
  int32_t refCount() const { return m_counter->refs.load(); }

protected:
  struct Counter {
    uintptr_t context;
    std::atomic<int32_t> refs;
  };

  PacketHeader m_header;
  Counter* m_counter;
  CMessageBody* m_body; // owned by the concrete class
};

// Counted handle of a message. A handle made from a fresh message takes over its count of 1.
class PacketPtr {
public:
  PacketPtr() : m_pkt(nullptr) {}
  explicit PacketPtr(CPacketBase* fresh) : m_pkt(fresh) {}
  PacketPtr(const PacketPtr& other) : m_pkt(other.m_pkt) {
    if (m_pkt) {
      m_pkt->addRef();
    }
  }
  PacketPtr(PacketPtr&& other) noexcept : m_pkt(other.m_pkt) { other.m_pkt = nullptr; }
  ~PacketPtr() {
    if (m_pkt) {
      m_pkt->release();
    }
  }
  PacketPtr& operator=(const PacketPtr& other) {
    if (other.m_pkt) {
      other.m_pkt->addRef();
    }
    CPacketBase* old = m_pkt;
    m_pkt = other.m_pkt;
    if (old) {
      old->release();
    }
    return *this;
  }
  PacketPtr& operator=(PacketPtr&& other) noexcept {
    if (this != &other) {
      CPacketBase* old = m_pkt;
      m_pkt = other.m_pkt;
      other.m_pkt = nullptr;
      if (old) {
        old->release();
      }
    }
    return *this;
  }

  CPacketBase* get() const { return m_pkt; }
  CPacketBase* operator->() const { return m_pkt; }
  CPacketBase& operator*() const { return *m_pkt; }
  explicit operator bool() const { return m_pkt != nullptr; }
  bool empty() const { return m_pkt == nullptr; }
  void reset() { *this = PacketPtr(); }

  // The message as its concrete class; null when empty or of another class.
  template <class T>
  T* as() const {
    return dynamic_cast<T*>(m_pkt);
  }

private:
  CPacketBase* m_pkt;
};

typedef PacketPtr (*PacketCreator)();

// Creates an empty message of the class registered for (type, cmd); empty when none is.
PacketPtr createMessage(uint8_t type, uint16_t cmd);

// Cuts a received byte stream into messages. One per connection, used by one thread at a time.
class CProtoParser {
public:
  enum : uint32_t { defaultBufSize = 32768, minBufSize = 8192, maxBufSize = 163840 };

  CProtoParser();
  ~CProtoParser();
  CProtoParser(const CProtoParser&) = delete;
  CProtoParser& operator=(const CProtoParser&) = delete;

  // Registers a creator under (type, cmd), replacing an older one. Always true.
  static bool registerPacket(uint8_t type, uint16_t cmd, PacketCreator creator);

  uint8_t* getBuffer();
  uint32_t getBufSize() const { return m_bufSize; }
  // Clamps to 8192..163840; a buffer already allocated is replaced by one of the new size.
  bool setBufSize(uint32_t size);

  bool parser(const uint8_t* data, uint32_t length);
  // Cuts the first length bytes of the buffer: messages now queued, or -1 on a broken stream.
  int parse(uint32_t length);
  PacketPtr popMessage();
  size_t queuedCount() const { return m_queue.size(); }

private:
  void finishMessage();

  uint8_t* m_buf;
  uint32_t m_bufSize;
  uint16_t m_headerMissing;
  uint32_t m_bodyMissing;
  PacketHeader m_header;
  PacketPtr m_current;
  bool m_skipping; // the body of a message without creator is being thrown away
  std::deque<PacketPtr> m_queue;
};

} // namespace Kelm
} // namespace Orvex

#endif
