// The device protocol's packet: a 32-byte header (command byte first, body length in bytes
// 4 to 7, little-endian) and a body; and the message base class every message derives from.
#pragma once

#include <cstddef>
#include <cstdint>

namespace DevProto {

constexpr uint32_t kHeaderSize = 32;
// Key values shorter than this are read; longer ones count as absent.
constexpr size_t kValueBuffer = 64;
constexpr size_t kTimeValueBuffer = 256;
// "IP:"/"ip:" values go into 32-byte fields: 32 characters or more count as absent.
constexpr size_t kAddressField = 32;

inline void PutU16(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

inline void PutU32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

inline uint32_t GetU16(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8;
}

inline uint32_t GetU32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// A zeroed block from the C heap (the encoders' packets are freed with free).
uint8_t *NewBlock(size_t size);

// A header-only packet with its command byte; null when the heap is exhausted.
uint8_t *NewHeader(uint8_t command, uint32_t &length);

// A packet of a header and bodyLength bytes (copied from body, zeros when it is null), the
// body length in bytes 4 to 7, and spare zero bytes behind it in the block.
uint8_t *NewPacket(uint8_t command, const void *body, uint32_t bodyLength, uint32_t &length, size_t spare = 0);

// The body of a received packet longer than a header; nothing changes for a header-only one.
void ReadBody(const uint8_t *packet, uint32_t length, const uint8_t *&body, uint32_t &bodyLength);

// A text packet: command byte, the filled format from byte 32 (no terminator on the wire,
// one zero byte behind it in the block), bytes 4 to 7 the text length.
uint8_t *EncodeText(uint8_t command, uint32_t &length, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// True when the packet holds a whole header.
inline bool HasHeader(const uint8_t *packet, uint32_t length)
{
    return packet && length >= kHeaderSize;
}

// The queries with a type in byte 8, a byte in byte 12 and an optional body (channel
// information, user accounts).
uint8_t *EncodeQuery(uint8_t command, uint32_t type, uint32_t byte12, const uint8_t *body, uint32_t bodyLength,
                     uint32_t &length);
int32_t DecodeQuery(const uint8_t *packet, uint32_t length, uint32_t &type, uint32_t &byte12, const uint8_t *&body,
                    uint32_t &bodyLength);

// A text body must end inside the packet: the decoders overwrite the last two bytes (the
// closing CR LF) with zeros and read keys from byte 32, so at least two body bytes.
bool HasTextBody(const uint8_t *packet, uint32_t length);

// Terminates the text body in place and returns it; null when the packet cannot hold one.
const char *TerminateText(uint8_t *packet, uint32_t length);

} // namespace DevProto

// Message base: Encode builds a whole packet in a new block from the C heap (null when the
// message has no form for its state); Decode fills the fields from a packet and returns 0.
class IPDU {
public:
    virtual ~IPDU() = default;
    virtual uint8_t *Encode(uint32_t &length) = 0;
    virtual int32_t Decode(uint8_t *packet, uint32_t length) = 0;
};
