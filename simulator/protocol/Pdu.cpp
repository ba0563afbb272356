/*
 * Allocates, fills and splits packets made of a 32-byte header and a body. The encoders share
 * NewBlock, whose memory is zeroed, so header bytes they do not set go out as 0. On the receiving
 * side the body is located from the received length, not from bytes 4 to 7, and text is terminated
 * in place.
 */
#include "protocol/Pdu.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace DevProto {

uint8_t *NewBlock(size_t size)
{
    // A request for 0 bytes becomes 1, since calloc may return null for size 0 and null has to
    // mean failure.
    return static_cast<uint8_t *>(std::calloc(size ? size : 1, 1));
}

uint8_t *NewHeader(uint8_t command, uint32_t &length)
{
    uint8_t *p = NewBlock(kHeaderSize);
    if (!p)
        return nullptr;
    p[0] = command;
    length = kHeaderSize;
    return p;
}

uint8_t *NewPacket(uint8_t command, const void *body, uint32_t bodyLength, uint32_t &length, size_t spare)
{
    uint8_t *p = NewBlock(kHeaderSize + size_t(bodyLength) + spare);
    if (!p)
        return nullptr;
    p[0] = command;
    PutU32(p + 4, bodyLength);
    if (body && bodyLength)
        std::memcpy(p + kHeaderSize, body, bodyLength);
    // Spare bytes are left out: a 10-byte body with spare 1 gives length 42 in a block of 43.
    length = kHeaderSize + bodyLength;
    return p;
}

void ReadBody(const uint8_t *packet, uint32_t length, const uint8_t *&body, uint32_t &bodyLength)
{
    if (length > kHeaderSize) {
        // The body is not copied, so it is valid only as long as packet is.
        body = packet + kHeaderSize;
        bodyLength = length - kHeaderSize;
    }
}

uint8_t *EncodeQuery(uint8_t command, uint32_t type, uint32_t byte12, const uint8_t *body, uint32_t bodyLength,
                     uint32_t &length)
{
    uint8_t *p = NewPacket(command, body, body ? bodyLength : 0, length);
    if (p) {
        p[8] = uint8_t(type);
        p[12] = uint8_t(byte12);
    }
    return p;
}

int32_t DecodeQuery(const uint8_t *packet, uint32_t length, uint32_t &type, uint32_t &byte12, const uint8_t *&body,
                    uint32_t &bodyLength)
{
    // A short or null packet also returns 0, with the outputs untouched, so callers must set them
    // beforehand.
    if (!HasHeader(packet, length))
        return 0;
    type = packet[8];
    byte12 = packet[12];
    ReadBody(packet, length, body, bodyLength);
    return 0;
}

uint8_t *EncodeText(uint8_t command, uint32_t &length, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    va_list again;
    // The first vsnprintf uses up args while measuring, so the second pass needs its own copy.
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    uint8_t *p = n < 0 ? nullptr : NewBlock(kHeaderSize + size_t(n) + 1);
    if (p) {
        std::vsnprintf(reinterpret_cast<char *>(p + kHeaderSize), size_t(n) + 1, format, again);
        p[0] = command;
        PutU32(p + 4, uint32_t(n));
        length = kHeaderSize + uint32_t(n);
    }
    va_end(again);
    return p;
}

bool HasTextBody(const uint8_t *packet, uint32_t length)
{
    return packet && length >= kHeaderSize + 2;
}

const char *TerminateText(uint8_t *packet, uint32_t length)
{
    if (!HasTextBody(packet, length))
        return nullptr;
    packet[length - 2] = 0;
    packet[length - 1] = 0;
    return reinterpret_cast<const char *>(packet + kHeaderSize);
}

} // namespace DevProto
