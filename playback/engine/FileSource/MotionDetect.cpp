/*
 * Walks the fixed-size units of a motion-data body and turns a run from start unit to end unit
 * into one event for the listener. ParseMotionData works out the unit size and passes each unit to
 * CheckUnit, which applies the time window and rectangle and sets the event's start and end; units
 * gather in m_units while a start is set. An end unit triggers the report, and Finish closes an
 * event still open after the scan. The same event record is reused, so ClearEvent has to follow
 * each report.
 */
#include "FileSource/MotionDetect.h"

#include "Common/PlayCommon.h"
#include "StreamParser/Utils.h"

#include <cstring>
#include <new>

namespace Vidrel {

namespace {

using Orvex::StreamParser::writeLE32;

const uint32_t kMotionKind = 0x81;

PlayAnalyzeTime* newTime(uint32_t t, int32_t millisecond)
{
    PlayTimeRecord r;
    splitTime(t, &r);
    return new (std::nothrow) PlayAnalyzeTime{r.year, r.month, r.day, r.hour, r.minute, r.second, millisecond};
}

uint32_t secondsOf(const PlayAnalyzeTime& t)
{
    return makeTime(t.year, t.month, t.day, t.hour, t.minute, t.second);
}

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

bool hasAny(const int32_t r[4]) { return r[0] || r[1] || r[2] || r[3]; }

// Cut toward zero and taken as an unsigned 32-bit number; 0 for a scale of 0.
uint32_t gridBound(int32_t value, float scale)
{
    if (scale == 0.0f)
        return 0;
    const float q = float(value) / scale;
    // Going through a signed 64-bit value makes a small negative quotient wrap: -1 becomes
    // 0xFFFFFFFF, past the last row or column. An area 704 wide with 22 columns has scale 32, so
    // 100 gives 3 and 200 gives 6.
    return uint32_t(int64_t(q));
}

} // namespace

CMotionDetect::CMotionDetect() : m_pListener(nullptr), m_pSearch(nullptr), m_pEvent(nullptr), m_bEventOpen(0) {}

CMotionDetect::~CMotionDetect() { Reset(); }

void CMotionDetect::ClearEvent()
{
    delete m_pEvent->start;
    delete m_pEvent->end;
    m_pEvent->start = nullptr;
    m_pEvent->end = nullptr;
    // Not freed here, because it points into m_units or at a frame that ParseMotionData deletes
    // itself.
    m_pEvent->data = nullptr;
    m_pEvent->length = 0;
    m_units.clear();
}

void CMotionDetect::Reset()
{
    if (!m_pEvent)
        return;
    ClearEvent();
    delete m_pEvent;
    m_pEvent = nullptr;
}

int CMotionDetect::BuildEventFrame(uint8_t* buffer, uint32_t n, const uint8_t* header, uint32_t headerLength,
                                   const uint8_t* units, uint32_t unitBytes)
{
    // The 32 is a 24-byte head plus an 8-byte trailer: a 10-byte header and 80 unit bytes need n
    // of at least 122.
    if (n == 0 || !buffer || n < headerLength + unitBytes + 32)
        return 0;
    std::memset(buffer, 0, n);
    std::memcpy(buffer, "QZAV", 4);
    buffer[4] = 0x55;
    buffer[5] = uint8_t(kMotionKind);
    writeLE32(buffer + 12, n);
    uint32_t sum = 0;
    // The check byte is the low 8 bits of the sum of the 23 bytes before it, so the length must
    // already be written.
    for (int i = 0; i < 23; ++i)
        sum += buffer[i];
    buffer[23] = uint8_t(sum);
    std::memcpy(buffer + 24, header, headerLength);
    if (unitBytes)
        std::memcpy(buffer + 24 + headerLength, units, unitBytes);
    uint8_t* trailer = buffer + 24 + headerLength + unitBytes;
    std::memcpy(trailer, "qzav", 4);
    writeLE32(trailer + 4, n);
    return 1;
}

bool CMotionDetect::UnitMatchesRect(const uint8_t* unit, uint32_t unitLength, uint32_t rows, uint32_t cells,
                                    uint32_t columns)
{
    const FileInfoFrameSearch& s = *m_pSearch;
    // The width and height of any area the caller gives may exceed 32 bits.
    const float sx = columns ? float(int64_t(s.area[2]) - s.area[0]) / float(columns) : 0.0f;
    const float sy = rows ? float(int64_t(s.area[3]) - s.area[1]) / float(rows) : 0.0f;
    // Start bounds are included and end bounds are not: 3 and 6 test columns 3, 4 and 5.
    const uint32_t c0 = gridBound(s.rect[0], sx), c1 = gridBound(s.rect[2], sx);
    const uint32_t r0 = gridBound(s.rect[1], sy), r1 = gridBound(s.rect[3], sy);
    for (uint32_t r = r0; r < r1 && r < rows; ++r)
    {
        // Each row is one 32-bit word; a word that would reach past the unit is read as far as
        // the unit goes.
        const uint64_t at = 8 + uint64_t(r) * cells / 8;
        if (at >= unitLength)
            break;
        uint8_t word[4] = {};
        std::memcpy(word, unit + at, size_t(std::min<uint64_t>(4, unitLength - at)));
        const uint32_t bits = le32(word);
        for (uint32_t c = c0; c < c1; ++c)
        {
            // Columns begin 10 cells into the row, and cell 0 is the word's top bit: column 3 is
            // cell 13, tested at bit 18. The 64-bit sum cannot wrap for a huge bound.
            const uint64_t cell = uint64_t(c) + 10;
            if (cell >= cells)
                break;
            if ((bits >> (31 - (cell % 32))) & 1u)
                return true;
        }
    }
    return false;
}

int CMotionDetect::CheckUnit(const uint8_t* unit, uint32_t unitLength, uint32_t rows, uint32_t cells, uint32_t columns)
{
    const uint32_t t = le32(unit);
    const int32_t ms = int32_t(uint16_t(unit[4] | unit[5] << 8));
    const bool ends = (unit[6] & 0x80) != 0;
    if (m_pSearch)
    {
        const uint32_t s = secondsOf(m_pSearch->start), e = secondsOf(m_pSearch->end);
        // While the flag is set, units outside the window still pass, so that a late end unit can
        // close its event.
        if ((t < s || t > e) && !m_bEventOpen)
            return 0;
    }
    const bool rectTest = m_pSearch && hasAny(m_pSearch->rect) && hasAny(m_pSearch->area);
    if (!ends && !m_pEvent->start)
    {
        if (rectTest && !UnitMatchesRect(unit, unitLength, rows, cells, columns))
            return 1;
        m_pEvent->start = newTime(t, ms);
        // An event found by rectangle does not set the flag, so the window still cuts off its
        // units and Finish may have to close it.
        if (!rectTest)
            m_bEventOpen = 1;
    }
    else if (ends && m_pEvent->start && !m_pEvent->end)
    {
        m_pEvent->end = newTime(t, ms);
        if (!rectTest)
            m_bEventOpen = 0;
    }
    return 1;
}

int CMotionDetect::ParseMotionData(uint32_t length, const uint8_t* body)
{
    if (!body || length == 0)
        return 0;
    const uint32_t h = body[0];
    // Bytes up to body[9] are read below, hence the minimum of 10.
    if (length <= h || h < 10)
        return 0;
    const uint32_t rows = body[1], cells = body[2], factor = body[8], columns = body[9];
    // Factor 1, 32 cells and 18 rows give 576 / 8 + 8 = 80 bytes. The constant 8 covers the time
    // and flag bytes, and keeps the loop advancing when a factor is 0.
    const uint32_t unitLength = uint32_t((uint64_t(factor) * cells * rows) / 8 + 8);
    if (length < h + unitLength)
        return 0;
    if (!m_pEvent)
    {
        m_pEvent = new (std::nothrow) MotionEventRecord();
        if (!m_pEvent)
            return 0;
        m_pEvent->kind = kMotionKind;
    }
    for (uint32_t at = h; length - at >= unitLength; at += unitLength)
    {
        const uint8_t* unit = body + at;
        if (!CheckUnit(unit, unitLength, rows, cells, columns))
            continue;
        // Drops an end unit without a start, or a unit that missed the rectangle.
        if (!m_pEvent->start)
            continue;
        m_units.insert(m_units.end(), unit, unit + unitLength);
        // Inserting can move the vector's storage, so the pointer is taken again.
        m_pEvent->data = m_units.data();
        m_pEvent->length = uint32_t(m_units.size());
        if (!m_pListener || !m_pEvent->end)
            continue;
        const uint32_t n = h + uint32_t(m_units.size()) + 32;
        uint8_t* frame = new (std::nothrow) uint8_t[n + 1];
        // If the allocation fails, the listener still gets the event, with the bare units set
        // above.
        if (frame)
        {
            BuildEventFrame(frame, n, body, h, m_units.data(), uint32_t(m_units.size()));
            m_pEvent->data = frame;
            m_pEvent->length = n;
        }
        m_pListener->OnFileFrameInfo(m_pEvent);
        delete[] frame;
        ClearEvent();
    }
    return 1;
}

int CMotionDetect::Finish(const PlayAnalyzeTime* last)
{
    // Only an event that has started is closed: an end without a start would close the first
    // event of the next scan at once.
    if (m_pEvent && m_pEvent->start && !m_pEvent->end && last)
    {
        const bool windowFirst = m_pSearch && uint32_t(secondsOf(m_pSearch->end)) < uint32_t(secondsOf(*last));
        m_pEvent->end = new (std::nothrow) PlayAnalyzeTime(windowFirst ? m_pSearch->end : *last);
    }
    if (m_pEvent && m_pListener && m_pEvent->start && m_pEvent->end)
    {
        // Here the listener receives the collected units without a frame around them.
        m_pEvent->data = m_units.data();
        m_pEvent->length = uint32_t(m_units.size());
        m_pListener->OnFileFrameInfo(m_pEvent);
        ClearEvent();
    }
    if (m_pEvent && !m_pEvent->start)
        m_bEventOpen = 0;
    return 1;
}

} // namespace Vidrel
