#include "StreamParser/Utils.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

namespace Orvex {
namespace StreamParser {

void toUpperAscii(uint8_t* buffer, size_t length)
{
    if (!buffer)
        return;
    // Compares plain byte ranges and ignores the locale, so bytes from 0x80 up stay as they are.
    for (size_t i = 0; i < length; ++i)
        if (buffer[i] >= 'a' && buffer[i] <= 'z')
            buffer[i] = static_cast<uint8_t>(buffer[i] - 'a' + 'A');
}

// Fields from the low bit up are 6 bits of second, 6 of minute, 5 of hour, 5 of day, 4 of month
// and 6 of year since 2000. 0x6162C78F gives 2024-05-17 12:30:15. Nothing is range-checked, so a
// second of 63 can come out.
Calendar unpackDateTime(uint32_t packed)
{
    Calendar c;
    c.second = packed & 0x3F;
    c.minute = (packed >> 6) & 0x3F;
    c.hour = (packed >> 12) & 0x1F;
    c.day = (packed >> 17) & 0x1F;
    c.month = (packed >> 22) & 0x0F;
    c.year = static_cast<int32_t>((packed >> 26) & 0x3F) + 2000;
    return c;
}

Calendar secondsToCalendar(int64_t seconds)
{
    Calendar c;
    time_t t = static_cast<time_t>(seconds);
    struct tm tmv;
    // Uses the local time zone, as calendarToSeconds does. If the conversion fails, the default
    // Calendar is returned.
    if (!localtime_r(&t, &tmv))
        return c;
    c.year = tmv.tm_year + 1900;
    c.month = tmv.tm_mon + 1;
    c.day = tmv.tm_mday;
    c.hour = tmv.tm_hour;
    c.minute = tmv.tm_min;
    c.second = tmv.tm_sec;
    return c;
}

Calendar secondsToCalendar1904(int64_t seconds)
{
    // Shift the epoch rather than the year: a year offset lands a day off across the leap days.
    return secondsToCalendar(seconds - 2082844800LL);
}

int64_t calendarToSeconds(const Calendar& c)
{
    struct tm tmv;
    std::memset(&tmv, 0, sizeof tmv);
    tmv.tm_year = c.year - 1900;
    tmv.tm_mon = c.month - 1;
    tmv.tm_mday = c.day;
    tmv.tm_hour = c.hour;
    tmv.tm_min = c.minute;
    tmv.tm_sec = c.second;
    // Lets mktime work out whether daylight saving applies; a fixed 0 could shift summer times by
    // an hour. mktime also normalises fields that are out of range and returns -1 on failure.
    tmv.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&tmv));
}

uint16_t swap16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }
uint32_t swap32(uint32_t v)
{
    return (v >> 24) | ((v >> 8) & 0xFF00) | ((v << 8) & 0xFF0000) | (v << 24);
}
uint64_t swap64(uint64_t v)
{
    // Swaps each half and exchanges the two.
    return (uint64_t(swap32(static_cast<uint32_t>(v))) << 32) | swap32(static_cast<uint32_t>(v >> 32));
}

// Maps the format tag of a WAVE header, such as 1 for PCM or 7 for mu-law, to the library's own
// number. Zero means the tag is not supported.
int waveFormatToEncodeType(uint32_t tag)
{
    switch (tag)
    {
    case 1: return 16;
    case 2: case 17: return 13;
    case 6: return 14;
    case 7: return 10;
    case 0x14: return 25;
    case 0x40: return 11;
    case 0x44: return 8;
    case 0x55: return 33;
    case 0x65: return 34;
    case 0xB0: case 0x180: return 26;
    case 0x4201: return 15;
    default: return 0;
    }
}

bool splitKelmPath(const char* text, KelmPathParts* parts)
{
    static const char kScheme[] = "kelm://";
    if (!text || !parts || std::strncmp(text, kScheme, 7) != 0)
        return false;
    std::string rest(text + 7);
    size_t userEnd = rest.find(':');
    size_t at = rest.rfind('@');
    if (userEnd == std::string::npos || at == std::string::npos || at < userEnd)
        return false;
    std::string user = rest.substr(0, userEnd);
    std::string password = rest.substr(userEnd + 1, at - userEnd - 1);
    std::string hostPart = rest.substr(at + 1);
    size_t colon = hostPart.rfind(':');
    if (colon == std::string::npos)
        return false;
    std::string host = hostPart.substr(0, colon);
    size_t slash = hostPart.find('/', colon);
    if (slash == std::string::npos)
        return false;
    std::string port = hostPart.substr(colon + 1, slash - colon - 1);
    if (user.empty() || password.empty() || host.empty() || port.empty())
        return false;
    // The output is written only after the checks above have passed, so a failed call leaves it
    // unchanged. The path may be empty.
    parts->user = user;
    parts->password = password;
    parts->host = host;
    parts->port = std::atoi(port.c_str());
    parts->path = hostPart.substr(slash + 1);
    return true;
}

std::string redactKelmPath(const char* text)
{
    if (!text)
        return std::string();
    KelmPathParts parts;
    // A kelm path that does not split is cut down to its scheme, because it is unclear where its
    // password would be. Text with another beginning comes back unchanged.
    if (!splitKelmPath(text, &parts))
        return std::strncmp(text, "kelm://", 7) == 0 ? std::string("kelm://***") : std::string(text);
    return "kelm://" + parts.user + ":***@" + parts.host + ":" + std::to_string(parts.port) + "/" + parts.path;
}

// The copy stays owned by this object and is valid until clear(), so the caller must not free it.
// Null is returned for empty input as well as for a failed allocation.
uint8_t* OwnedFrameBuffers::copyIn(const void* data, size_t length)
{
    if (!data || length == 0)
        return nullptr;
    uint8_t* p = static_cast<uint8_t*>(std::malloc(length));
    if (!p)
        return nullptr;
    std::memcpy(p, data, length);
    m_blocks.push_back(p);
    return p;
}

void OwnedFrameBuffers::clear()
{
    for (uint8_t* p : m_blocks)
        std::free(p);
    m_blocks.clear();
}

namespace {
struct CrcTables
{
    // t[0] is the usual byte table for the reflected polynomial. t[s][i] is the effect of byte i
    // with s zero bytes after it, which lets eight bytes be handled at once.
    uint32_t t[8][256];
    CrcTables()
    {
        for (uint32_t i = 0; i < 256; ++i)
        {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[0][i] = c;
        }
        for (uint32_t i = 0; i < 256; ++i)
            for (int s = 1; s < 8; ++s)
                t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
    }
};
const CrcTables& crcTables()
{
    static const CrcTables tables;
    return tables;
}
} // namespace

uint32_t crc32Iso(const uint8_t* data, size_t length)
{
    if (!data)
        return 0;
    const CrcTables& T = crcTables();
    uint32_t c = 0xFFFFFFFFu;
    while (length >= 8)
    {
        // The running CRC affects only the first four bytes. The first byte has seven behind it in
        // the step and therefore uses table 7, the last one table 0.
        uint32_t lo = readLE32(data) ^ c;
        uint32_t hi = readLE32(data + 4);
        c = T.t[7][lo & 0xFF] ^ T.t[6][(lo >> 8) & 0xFF] ^ T.t[5][(lo >> 16) & 0xFF] ^ T.t[4][lo >> 24] ^
            T.t[3][hi & 0xFF] ^ T.t[2][(hi >> 8) & 0xFF] ^ T.t[1][(hi >> 16) & 0xFF] ^ T.t[0][hi >> 24];
        data += 8;
        length -= 8;
    }
    while (length--)
        c = T.t[0][(c ^ *data++) & 0xFF] ^ (c >> 8);
    // With this final inversion the text 123456789 gives 0xCBF43926, and zero length gives 0.
    return c ^ 0xFFFFFFFFu;
}

namespace {
uint32_t loadLE32(const uint8_t* p)
{
    uint32_t v;
    // memcpy allows an unaligned address, where a pointer cast would be undefined.
    std::memcpy(&v, p, sizeof v);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    return v;
}
} // namespace

// Adds the data as little-endian 32-bit words modulo 2^32, with a short tail padded by zero bytes.
// The bytes 01 00 00 00 02 give 1 + 2 = 3. Addition wraps, so splitting it over eight sums does
// not change the result.
uint32_t sum32Le(const uint8_t* data, size_t length)
{
    if (!data)
        return 0;
    // Eight sums, 32 bytes a step: no addition waits on the one before it (the compiler takes
    // them as two vector sums), so the loop's speed does not hang on where its code lands.
    uint32_t sums[8] = {};
    size_t i = 0;
    for (; i + 32 <= length; i += 32)
        for (size_t k = 0; k < 8; ++k)
            sums[k] += loadLE32(data + i + 4 * k);
    uint32_t s = 0;
    for (uint32_t part : sums)
        s += part;
    for (; i + 4 <= length; i += 4)
        s += loadLE32(data + i);
    uint32_t tail = 0;
    for (size_t k = 0; i + k < length; ++k)
        tail |= uint32_t(data[i + k]) << (8 * k);
    return s + tail;
}

uint8_t sum8(const uint8_t* data, size_t length)
{
    uint32_t s = 0;
    for (size_t i = 0; data && i < length; ++i)
        s += data[i];
    // Keeps the sum modulo 256: FF 02 gives 01.
    return static_cast<uint8_t>(s);
}

uint8_t xor8(const uint8_t* data, size_t length)
{
    // A single byte gives 0, not its own value.
    if (!data || length < 2)
        return 0;
    uint8_t x = 0;
    for (size_t i = 0; i < length; ++i)
        x ^= data[i];
    return x;
}

} // namespace StreamParser
} // namespace Orvex
