// What every layer of the recorder disk file system shares: the console channel of its fixed
// messages, the clock (local calendar time, tick count, sleep), and little-endian field access
// for the on-disk records.
#ifndef VIDREL_RECORDERDISK_QZBASE_H
#define VIDREL_RECORDERDISK_QZBASE_H

#include <cstdint>
#include <ctime>

namespace Vidrel {
namespace qzfs {

// Console messages. Every message goes to the sink (standard output until one is set).
typedef void (*QzPrintSink)(const char* text);
void qz_set_print_sink(QzPrintSink sink);
void qz_print(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The clock. Null entries restore the system's: seconds since 1970 (shown in local time), the
// monotonic tick count in milliseconds, and sleeping.
typedef int64_t (*QzNowFn)();
typedef uint32_t (*QzTickFn)();
typedef void (*QzSleepFn)(uint32_t ms);
void qz_set_clock(QzNowFn now, QzTickFn tick, QzSleepFn sleep);
int64_t qz_now_seconds();
uint32_t qz_tick_count();
void qz_sleep(uint32_t ms);

// Little-endian fields of on-disk records.
inline uint16_t rd16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t rd32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t rd64(const uint8_t* p) { return uint64_t(rd32(p)) | uint64_t(rd32(p + 4)) << 32; }
inline void wr16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void wr32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}
inline void wr64(uint8_t* p, uint64_t v)
{
    wr32(p, uint32_t(v));
    wr32(p + 4, uint32_t(v >> 32));
}

} // namespace qzfs
} // namespace Vidrel

#endif
