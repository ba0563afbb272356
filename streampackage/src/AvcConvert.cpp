/*
 * Works on H.264 byte streams in which start codes separate the units. One path copies all units
 * out with a big-endian length in place of each start code; the other copies out a single
 * parameter set without its start code. Both rely on the same scan to find where a unit ends, and
 * both return the number of bytes written, or 0xFFFFFFFF when there is no output buffer.
 */
#include "StreamPackage/AvcConvert.h"

#include <cstring>

namespace Orvex {
namespace StreamPackage {

namespace {

// Position where the next start code (either form) begins at or after pos, searching while
// four bytes remain; srcLength when there is none.
uint32_t nextStartCode(const uint8_t* s, uint32_t n, uint32_t pos)
{
    while (pos + 4 <= n) {
        // The search stops at n - 4, so a hit always has three more bytes behind it and the tests
        // below stay in range.
        const uint8_t* hit = static_cast<const uint8_t*>(std::memchr(s + pos, 0, n - 3 - pos));
        if (!hit)
            return n;
        pos = uint32_t(hit - s);
        if (s[pos + 1] == 0) {
            if (s[pos + 2] == 1)
                return pos;
            if (s[pos + 2] == 0 && s[pos + 3] == 1)
                return pos;
        }
        ++pos;
    }
    return n;
}

uint32_t findParameterSet(const uint8_t* s, uint32_t n, uint8_t* dst, uint32_t capacity, uint8_t type)
{
    if (!dst || capacity == 0)
        return 0xFFFFFFFFu;
    if (!s)
        return 0;
    for (uint32_t pos = 0; pos + 4 <= n; ++pos) {
        // Matches the three-byte form only; a four-byte start code matches one position later, at
        // its second zero. The low five bits of the next byte are the unit type.
        if (s[pos] == 0 && s[pos + 1] == 0 && s[pos + 2] == 1 && (s[pos + 3] & 0x1F) == type) {
            const uint32_t begin = pos + 3;
            const uint32_t end = nextStartCode(s, n, begin);
            const uint32_t length = end - begin;
            if (length > capacity)
                return 0;
            std::memcpy(dst, s + begin, length);
            return length;
        }
    }
    return 0;
}

} // namespace

// For example, 00 00 00 01 65 88 becomes 00 00 00 02 65 88. A three-byte start code grows by one
// byte, so the output can be longer than the input.
uint32_t CAvcConvert::annexBToMp4(const uint8_t* src, uint32_t n, uint8_t* dst, uint32_t capacity)
{
    if (!dst || capacity == 0)
        return 0xFFFFFFFFu;
    if (!src)
        return 0;
    uint32_t written = 0;
    uint32_t pos = 0;
    while (pos + 4 <= n) {
        if (src[pos] != 0) {
            const uint8_t* hit = static_cast<const uint8_t*>(std::memchr(src + pos, 0, n - 3 - pos));
            if (!hit)
                break;
            pos = uint32_t(hit - src);
            continue;
        }
        uint32_t begin;
        if (src[pos + 1] == 0 && src[pos + 2] == 0 && src[pos + 3] == 1)
            begin = pos + 4;
        else if (src[pos + 1] == 0 && src[pos + 2] == 1)
            begin = pos + 3;
        else {
            ++pos;
            continue;
        }
        const uint32_t end = nextStartCode(src, n, begin);
        const uint32_t length = end - begin;
        // Summed in 64 bits so that it cannot wrap. A unit that does not fit ends the conversion,
        // leaving only whole units in dst.
        if (uint64_t(written) + 4 + length > capacity)
            break;
        dst[written] = uint8_t(length >> 24);
        dst[written + 1] = uint8_t(length >> 16);
        dst[written + 2] = uint8_t(length >> 8);
        dst[written + 3] = uint8_t(length);
        std::memcpy(dst + written + 4, src + begin, length);
        written += 4 + length;
        pos = end;
    }
    return written;
}

uint32_t CAvcConvert::getSps(const uint8_t* src, uint32_t srcLength, uint8_t* dst, uint32_t capacity)
{
    return findParameterSet(src, srcLength, dst, capacity, 7);
}

uint32_t CAvcConvert::getPps(const uint8_t* src, uint32_t srcLength, uint8_t* dst, uint32_t capacity)
{
    return findParameterSet(src, srcLength, dst, capacity, 8);
}

} // namespace StreamPackage
} // namespace Orvex
