// The motion search over motion-detection data: windows, the rectangle test, event frames.
#include "FileSource/MotionDetect.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

using namespace Vidrel;

namespace {

// 2016-03-03 12:00:00 UTC; the tests run with TZ=UTC.
const uint32_t kBase = 1457006400;

PlayAnalyzeTime at(uint32_t t, int ms = 0)
{
    time_t tt = time_t(t);
    std::tm tm;
    gmtime_r(&tt, &tm);
    return PlayAnalyzeTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms};
}

struct Unit
{
    uint32_t time;
    uint16_t ms;
    bool ends;
    std::vector<uint32_t> rows; // one word per row
};

// Motion data: a 16-byte header, then units of rows x cells bits.
std::vector<uint8_t> motionData(uint8_t rows, uint8_t cells, uint8_t columns, const std::vector<Unit>& units)
{
    std::vector<uint8_t> b(16, 0);
    b[0] = 16;
    b[1] = rows;
    b[2] = cells;
    b[8] = 1;
    b[9] = columns;
    b[12] = 0xAB; // carried into the event frame unread
    const size_t unitLength = size_t(rows) * cells / 8 + 8;
    for (const Unit& u : units)
    {
        std::vector<uint8_t> x(unitLength, 0);
        for (int i = 0; i < 4; ++i)
            x[size_t(i)] = uint8_t(u.time >> (8 * i));
        x[4] = uint8_t(u.ms);
        x[5] = uint8_t(u.ms >> 8);
        x[6] = u.ends ? 0x80 : 0;
        for (size_t r = 0; r < u.rows.size() && r < rows; ++r)
        {
            const size_t off = 8 + r * cells / 8;
            for (int i = 0; i < 4 && off + size_t(i) < unitLength; ++i)
                x[off + size_t(i)] = uint8_t(u.rows[r] >> (8 * i));
        }
        b.insert(b.end(), x.begin(), x.end());
    }
    return b;
}

struct Report
{
    PlayAnalyzeTime start, end;
    std::vector<uint8_t> data;
};

struct Listener : ISFFileFrameInfoListener
{
    int OnFileFrameInfo(MotionEventRecord* e) override
    {
        EXPECT_EQ(e->kind, 0x81u);
        reports.push_back({*e->start, *e->end, std::vector<uint8_t>(e->data, e->data + e->length)});
        return 1;
    }
    std::vector<Report> reports;
};

FileInfoFrameSearch window(uint32_t from, uint32_t to)
{
    FileInfoFrameSearch s = {};
    s.kinds = 1;
    s.start = at(from);
    s.end = at(to, 750);
    return s;
}

uint32_t le32(const std::vector<uint8_t>& b, size_t i)
{
    return uint32_t(b[i]) | uint32_t(b[i + 1]) << 8 | uint32_t(b[i + 2]) << 16 | uint32_t(b[i + 3]) << 24;
}

} // namespace

TEST(MotionDetect, UnitSizesAndShortDataAreRefused)
{
    CMotionDetect d;
    // 18 rows of 32 cells, factor 1: units of 80 bytes.
    std::vector<uint8_t> body = motionData(18, 32, 22, {{kBase, 0, false, {}}});
    ASSERT_EQ(body.size(), 16u + 80u);
    EXPECT_EQ(d.ParseMotionData(uint32_t(body.size()), body.data()), 1);
    EXPECT_EQ(d.ParseMotionData(uint32_t(body.size() - 1), body.data()), 0);
    EXPECT_EQ(d.ParseMotionData(0, body.data()), 0);
    EXPECT_EQ(d.ParseMotionData(16, nullptr), 0);
    const uint8_t headerOnly[4] = {3, 1, 8, 0};
    EXPECT_EQ(d.ParseMotionData(4, headerOnly), 0) << "a header too short for its own fields";
}

TEST(MotionDetect, AnEventInOneBodyIsReportedAsOneFrame)
{
    CMotionDetect d;
    Listener l;
    const FileInfoFrameSearch s = window(kBase, kBase + 60);
    d.m_pListener = &l;
    d.m_pSearch = &s;
    const std::vector<Unit> units = {{kBase - 5, 0, true, {}}, // an end with no start: nothing
                                     {kBase + 1, 120, false, {}},
                                     {kBase + 2, 0, false, {}},
                                     {kBase + 3, 340, true, {}},
                                     {kBase + 4, 0, false, {}}};
    std::vector<uint8_t> body = motionData(4, 32, 22, units);
    ASSERT_EQ(d.ParseMotionData(uint32_t(body.size()), body.data()), 1);
    ASSERT_EQ(l.reports.size(), 1u);
    const Report& r = l.reports[0];
    EXPECT_EQ(r.start.second, 1);
    EXPECT_EQ(r.start.millisecond, 120);
    EXPECT_EQ(r.end.second, 3);
    EXPECT_EQ(r.end.millisecond, 340);
    const size_t unitLength = 4 * 32 / 8 + 8;
    const std::vector<uint8_t>& f = r.data;
    ASSERT_EQ(f.size(), 16 + 32 + 3 * unitLength) << "header, the three units from start to end, frame";
    EXPECT_EQ(std::string(f.begin(), f.begin() + 4), "QZAV");
    EXPECT_EQ(f[4], 0x55);
    EXPECT_EQ(f[5], 0x81);
    EXPECT_EQ(le32(f, 12), f.size());
    unsigned sum = 0;
    for (int i = 0; i < 23; ++i)
        sum += f[size_t(i)];
    EXPECT_EQ(f[23], uint8_t(sum));
    EXPECT_EQ(f[24 + 12], 0xAB);
    EXPECT_EQ(std::vector<uint8_t>(f.begin() + 24 + 16, f.begin() + 24 + 16 + long(3 * unitLength)),
              std::vector<uint8_t>(body.begin() + 16 + long(unitLength), body.begin() + 16 + long(4 * unitLength)));
    EXPECT_EQ(std::string(f.end() - 8, f.end() - 4), "qzav");
    EXPECT_EQ(le32(f, f.size() - 4), f.size());

    // The unit after the report started the next event; the scan's end closes it at the window
    // end, which comes before the last frame.
    const PlayAnalyzeTime last = at(kBase + 600);
    d.Finish(&last);
    ASSERT_EQ(l.reports.size(), 2u);
    EXPECT_EQ(l.reports[1].start.second, 4);
    EXPECT_EQ(l.reports[1].end.minute, 1);
    EXPECT_EQ(l.reports[1].end.millisecond, 750);
    EXPECT_EQ(l.reports[1].data.size(), unitLength) << "the raw units, not a frame";
}

TEST(MotionDetect, EventsSpanBodiesAndOutliveTheWindowOnlyWithoutARectangle)
{
    const size_t unitLength = 4 * 32 / 8 + 8;
    struct Case
    {
        bool rect;
        size_t parsed, finished;
    };
    const Case cases[] = {{false, 1, 1}, {true, 0, 1}};
    for (const Case& k : cases)
    {
        CMotionDetect d;
        Listener l;
        FileInfoFrameSearch s = window(kBase, kBase + 60);
        if (k.rect)
        {
            s.area[2] = 8800;
            s.area[3] = 400;
            s.rect[0] = 800;
            s.rect[2] = 1200;
            s.rect[3] = 400;
        }
        d.m_pListener = &l;
        d.m_pSearch = &s;
        // Cell 12 of row 0 moves: grid column 2 with the rectangle.
        const uint32_t cell12 = 1u << (31 - 12);
        std::vector<uint8_t> a = motionData(4, 32, 22, {{kBase + 50, 0, false, {cell12}}});
        std::vector<uint8_t> b = motionData(4, 32, 22, {{kBase + 100, 0, false, {}}, {kBase + 180, 0, true, {}}});
        ASSERT_EQ(d.ParseMotionData(uint32_t(a.size()), a.data()), 1);
        ASSERT_EQ(d.ParseMotionData(uint32_t(b.size()), b.data()), 1);
        EXPECT_EQ(l.reports.size(), k.parsed) << k.rect;
        const PlayAnalyzeTime last = at(kBase + 600);
        d.Finish(&last);
        ASSERT_EQ(l.reports.size(), k.finished) << k.rect;
        const Report& r = l.reports[0];
        if (!k.rect)
        {
            // Followed past the window to its end unit, three units over two bodies.
            EXPECT_EQ(r.end.minute, 3);
            EXPECT_EQ(r.data.size(), 16 + 32 + 3 * unitLength);
        }
        else
        {
            EXPECT_EQ(r.end.minute, 1) << "closed at the window end";
            EXPECT_EQ(r.data.size(), unitLength);
        }
    }
}

TEST(MotionDetect, TheRectangleTestsOnlyItsGridColumns)
{
    struct Case
    {
        int cell;
        int rect[4];
        int area[4];
        bool found;
    };
    const Case cases[] = {
        {12, {800, 0, 1200, 400}, {0, 0, 8800, 400}, true},   // sx 400: column 2 is cell 12
        {11, {800, 0, 1200, 400}, {0, 0, 8800, 400}, false},
        {13, {800, 0, 1200, 400}, {0, 0, 8800, 400}, false},
        {13, {0, 0, 0, 0}, {0, 0, 8800, 400}, true},          // no rectangle: every unit counts
        {12, {800, 0, 1200, 400}, {0, 0, 0, 0}, true},        // no reference area: likewise
        {12, {800, 0, 1200, 400}, {5, 0, 5, 400}, false},     // a scale of 0 tests nothing
        {31, {8400, 0, 99999, 400}, {0, 0, 8800, 400}, true}, // columns past the grid are not read
        // An area as wide as the 32-bit range: sx near 2^32 / 22, so right 2^31 ends at column 11.
        {12, {0, 0, INT32_MAX, 400}, {INT32_MIN, 0, INT32_MAX, 400}, true},
        {25, {0, 0, INT32_MAX, 400}, {INT32_MIN, 0, INT32_MAX, 400}, false},
    };
    for (const Case& k : cases)
    {
        CMotionDetect d;
        Listener l;
        FileInfoFrameSearch s = window(kBase, kBase + 60);
        std::memcpy(s.rect, k.rect, sizeof s.rect);
        std::memcpy(s.area, k.area, sizeof s.area);
        d.m_pListener = &l;
        d.m_pSearch = &s;
        std::vector<uint8_t> body =
            motionData(4, 32, 22, {{kBase + 1, 0, false, {1u << (31 - k.cell)}}, {kBase + 2, 0, true, {}}});
        ASSERT_EQ(d.ParseMotionData(uint32_t(body.size()), body.data()), 1);
        EXPECT_EQ(l.reports.size(), k.found ? 1u : 0u) << "cell " << k.cell << " rect " << k.rect[0];
    }
}

TEST(MotionDetect, FinishClosesOnlyAnEventThatStarted)
{
    CMotionDetect d;
    Listener l;
    const FileInfoFrameSearch s = window(kBase, kBase + 60);
    d.m_pListener = &l;
    d.m_pSearch = &s;
    // An end unit alone makes the record but starts nothing.
    std::vector<uint8_t> end = motionData(4, 32, 22, {{kBase + 1, 0, true, {}}});
    ASSERT_EQ(d.ParseMotionData(uint32_t(end.size()), end.data()), 1);
    const PlayAnalyzeTime last = at(kBase + 10);
    d.Finish(&last);
    EXPECT_TRUE(l.reports.empty());
    // The next scan's event keeps its own end.
    std::vector<uint8_t> next = motionData(4, 32, 22, {{kBase + 20, 0, false, {}}, {kBase + 30, 0, true, {}}});
    ASSERT_EQ(d.ParseMotionData(uint32_t(next.size()), next.data()), 1);
    ASSERT_EQ(l.reports.size(), 1u);
    EXPECT_EQ(l.reports[0].start.second, 20);
    EXPECT_EQ(l.reports[0].end.second, 30);
}

TEST(MotionDetect, RowWordsNeverReachPastTheUnit)
{
    // 3 rows of 8 cells: the last row's word starts 3 bytes before the unit's end.
    CMotionDetect d;
    Listener l;
    FileInfoFrameSearch s = window(kBase, kBase + 60);
    s.area[2] = 100;
    s.area[3] = 30;
    s.rect[2] = 100;
    s.rect[3] = 30;
    d.m_pListener = &l;
    d.m_pSearch = &s;
    std::vector<uint8_t> body = motionData(3, 8, 1, {{kBase + 1, 0, false, {0, 0, 0}}, {kBase + 2, 0, true, {}}});
    std::vector<uint8_t> exact(body.begin(), body.end());
    ASSERT_EQ(d.ParseMotionData(uint32_t(exact.size()), exact.data()), 1);
    EXPECT_TRUE(l.reports.empty());
}
