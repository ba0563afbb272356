// Byte order, calendar, FourCC, WAVE tags, cloud paths and owned frame buffers.
#ifndef ORVEX_STREAMPARSER_UTILS_H
#define ORVEX_STREAMPARSER_UTILS_H

#include "StreamParser/StreamParser.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Orvex {
namespace StreamParser {

struct Calendar
{
    int32_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
};

struct KelmPathParts
{
    std::string host;
    int port = 0;
    std::string user;
    std::string password;
    std::string path;
};

void toUpperAscii(uint8_t* buffer, size_t length);
Calendar unpackDateTime(uint32_t packed);
Calendar secondsToCalendar(int64_t seconds);
// Seconds since 1904-01-01 (the MP4 epoch).
Calendar secondsToCalendar1904(int64_t seconds);
int64_t calendarToSeconds(const Calendar& c);
// Date and time of day of a frame (milliseconds left as they are).
inline void setFrameDate(SP_FrameInfo* f, const Calendar& c)
{
    f->year = c.year;
    f->month = c.month;
    f->day = c.day;
    f->hour = c.hour;
    f->minute = c.minute;
    f->second = c.second;
}
uint16_t swap16(uint16_t v);
uint32_t swap32(uint32_t v);
uint64_t swap64(uint64_t v);
int waveFormatToEncodeType(uint32_t formatTag);
bool splitKelmPath(const char* text, KelmPathParts* parts);
// The path with its password replaced by "***", for anything that is printed.
std::string redactKelmPath(const char* text);

inline uint16_t readLE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint16_t readBE16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t readLE32(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint32_t readBE32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline void writeLE16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void writeLE32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

// Copies of frame bytes that stay alive until the list is cleared.
class OwnedFrameBuffers
{
public:
    OwnedFrameBuffers() = default;
    OwnedFrameBuffers(const OwnedFrameBuffers&) = delete;
    OwnedFrameBuffers& operator=(const OwnedFrameBuffers&) = delete;
    ~OwnedFrameBuffers() { clear(); }
    uint8_t* copyIn(const void* data, size_t length);
    void clear();
    size_t size() const { return m_blocks.size(); }

private:
    std::vector<uint8_t*> m_blocks;
};

// Check values over frame bodies.
uint32_t crc32Iso(const uint8_t* data, size_t length);
uint32_t sum32Le(const uint8_t* data, size_t length);
uint8_t sum8(const uint8_t* data, size_t length);
uint8_t xor8(const uint8_t* data, size_t length);

} // namespace StreamParser
} // namespace Orvex

#endif
