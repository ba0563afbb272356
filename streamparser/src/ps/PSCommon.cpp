/*
 * Helpers for program stream data that locate a packet's payload, estimate a frame rate, join
 * payloads and move a calendar time forward, with all state passed in by the caller.
 */
#include "StreamParser/PSStream.h"
#include "StreamParser/TSStream.h"

namespace Orvex {
namespace StreamParser {

// With a length field of 108 and 5 optional header bytes, the payload is 100 bytes at offset 14
// and the return value is 114. That return is the announced packet size and may exceed available;
// read data only when length is above 0.
int LocatePesPayload(const uint8_t* pes, int available, PesPayload* out)
{
    out->data = nullptr;
    out->length = 0;
    if (!pes || available < 9)
        return 0;
    const int pesLen = (pes[4] << 8) | pes[5];
    const int start = 9 + pes[8];
    int len = pesLen - pes[8] - 3;
    // Cut to what is there; a negative or oversized length is an empty payload.
    if (len > available - start)
        len = available - start;
    if (len < 0 || len > 65536)
        len = 0;
    out->data = pes + start;
    out->length = len;
    return pesLen + 6;
}

// Returns -1 without a time stamp and 0 when there is no smaller earlier one to compare with. A
// step of 3600 ticks gives 25; fractions are cut off.
int PesFrameRate(const uint8_t* pes, int length, uint32_t* previousPts)
{
    if (!pes || length < 14 || !previousPts)
        return -1;
    const int flags = (pes[7] >> 6) & 3;
    if (flags != 2 && flags != 3)
        return -1;
    const uint32_t pts = ReadPts32(pes);
    const uint32_t before = *previousPts;
    *previousPts = pts;
    if (before == 0 || pts <= before)
        return 0;
    return static_cast<int>(90000u / (pts - before));
}

// Appends to out without clearing it, and returns 0 even if no payload was found.
int extractPsPayload(const uint8_t* b, int length, std::vector<uint8_t>* out)
{
    if (!b || length < 7 || !out)
        return -1;
    int i = 0;
    while (i + 6 <= length)
    {
        if (!(b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1))
        {
            ++i;
            continue;
        }
        const uint8_t code = b[i + 3];
        const int len = ((b[i + 4] << 8) | b[i + 5]) + 6;
        if (code == 0xBB || code == 0xBC || code == 0xBE)
        {
            i += len;
            continue;
        }
        if (code == 0xBD || code == 0xBF || code == 0xC0 || code == 0xE0)
        {
            PesPayload pl;
            LocatePesPayload(b + i, length - i, &pl);
            if (pl.length > 0)
                out->insert(out->end(), pl.data, pl.data + pl.length);
            i += len;
            continue;
        }
        // Other codes, pack headers among them, are passed byte by byte until the next start code.
        ++i;
    }
    return 0;
}

namespace {
bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int monthDays(int y, int m)
{
    if (m == 2)
        return leapYear(y) ? 29 : 28;
    return (m == 4 || m == 6 || m == 9 || m == 11) ? 30 : 31;
}
} // namespace

// Carries upward unit by unit: 23:59:59.900 plus 200 ms becomes 00:00:00.100 with one day left for
// the loop.
void addMilliseconds(Calendar* c, int64_t ms)
{
    if (ms <= 0)
        return;
    int64_t total = c->millisecond + ms;
    c->millisecond = static_cast<int32_t>(total % 1000);
    total = c->second + total / 1000;
    c->second = static_cast<int32_t>(total % 60);
    total = c->minute + total / 60;
    c->minute = static_cast<int32_t>(total % 60);
    total = c->hour + total / 60;
    c->hour = static_cast<int32_t>(total % 24);
    int64_t days = total / 24;
    // Without a valid month the new time of day stays, but the days are not added.
    if (c->month < 1 || c->month > 12)
        return;
    while (days > 0)
    {
        ++c->day;
        --days;
        if (c->day > monthDays(c->year, c->month))
        {
            c->day = 1;
            if (++c->month > 12)
            {
                c->month = 1;
                ++c->year;
            }
        }
    }
}

} // namespace StreamParser
} // namespace Orvex
