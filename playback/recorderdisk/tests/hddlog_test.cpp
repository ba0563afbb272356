// The hard-disk log's header and append: numbering, the wrap at the end of the area, and logs
// that are switched off or whose header cannot be trusted.
#include <cstring>
#include <string>

#include "DiskFixture.h"
#include "buffer/qzbase.h"
#include "hddlog/hddlog.h"

using namespace Vidrel::qzfs;

namespace qzfstest {
namespace {

// The tests append or read through the log functions and check the result on the image itself,
// past the buffer. Positions inside the log are bytes counted from the start of its area, while
// area is the absolute sector where it begins.
class HddLogTest : public DiskFixture
{
protected:
    void SetUp() override
    {
        DiskFixture::SetUp();
        pdp = formatted({512ull << 20});
        ASSERT_NE(pdp, nullptr);
        ASSERT_EQ(hddlog_init(pdp), 0);
        area = pdp->start_sector + pdp->hddlog_offset;
    }

    std::vector<uint8_t> header() { return readImage(0, area); }

    std::string textAt(uint32_t byte, uint32_t length)
    {
        // Reads every sector the range touches. Byte 1500 with length 100 starts at offset 476 of
        // sector 2, and (476 + 100 + 511) / 512 gives 2 sectors.
        const std::vector<uint8_t> s = readImage(0, area + byte / 512, (byte % 512 + length + 511) / 512);
        return std::string(s.begin() + byte % 512, s.begin() + byte % 512 + length);
    }

    void setHeader(uint32_t cur, uint32_t overwrites, uint32_t index)
    {
        // The present header is the base, so its other words, among them the check word at byte
        // 508, stay valid.
        std::vector<uint8_t> h = header();
        wr32(h.data(), cur);
        wr32(h.data() + 4, overwrites);
        wr32(h.data() + 8, index);
        writeImage(0, area, h);
        // The header is stored twice and both copies must agree. Dropping the buffer afterwards
        // makes the next append read these sectors and not a cached header.
        writeImage(0, area + 1, h);
        buffer_init();
    }

    DriverParam* pdp = nullptr;
    uint64_t area = 0;
};

// The whole line is 52 bytes without the terminating zero, so a first append moves the position
// from 1024 to 1076.
const char kFirst[] = "[WIN32 HDDLOG][0][24-5-6 7:8:9][Info][0-0] hello 42\n";

TEST_F(HddLogTest, LinesAreNumberedFromTheStartOfTheText)
{
    EXPECT_EQ(rd32(header().data()), 1024u);
    hddlog_append(pdp, "Info", "hello %d", 42);
    const uint32_t length = sizeof kFirst - 1;
    EXPECT_EQ(textAt(1024, length), kFirst);
    const std::vector<uint8_t> h = header();
    EXPECT_EQ(rd32(h.data()), 1024 + length);
    EXPECT_EQ(rd32(h.data() + 8), 1u);
    EXPECT_EQ(readImage(0, area + 1), h);

    // Long text is cut at 1,792 characters.
    hddlog_append(pdp, "Error", "%s", std::string(2000, 'x').c_str());
    const std::string prefix = "[WIN32 HDDLOG][1][24-5-6 7:8:9][Error][0-0] ";
    // The limit applies to the message alone: the prefix comes on top, and the newline is added
    // after the cut, hence 1793.
    EXPECT_EQ(textAt(1024 + length, uint32_t(prefix.size() + 1793)), prefix + std::string(1792, 'x') + "\n");
}

TEST_F(HddLogTest, ALineThatDoesNotFitWrapsToTheStart)
{
    const uint32_t end = pdp->hddlog_size * 512;
    const uint32_t length = sizeof kFirst - 1;
    // Ends exactly at the end of the area: no wrap.
    setHeader(end - length, 0, 0);
    hddlog_append(pdp, "Info", "hello %d", 42);
    EXPECT_EQ(textAt(end - length, length), kFirst);
    EXPECT_EQ(rd32(header().data()), end);
    EXPECT_EQ(rd32(header().data() + 4), 0u);

    // One byte more: the tail is blanked, the line starts again at 1024.
    setHeader(end - length + 1, 0, 0);
    takeLog();
    hddlog_append(pdp, "Info", "hello %d", 42);
    EXPECT_NE(takeLog().find("pddlog overwrites[0]++\n"), std::string::npos);
    EXPECT_EQ(textAt(end - length + 1, length - 1), std::string(length - 1, ' '));
    EXPECT_EQ(textAt(1024, length), kFirst);
    EXPECT_EQ(rd32(header().data()), 1024 + length);
    EXPECT_EQ(rd32(header().data() + 4), 1u);
}

TEST_F(HddLogTest, NothingIsWrittenThroughAnUntrustedHeaderOrASwitchedOffLog)
{
    // A valid header is saved here because the loop replaces it; later a single word of it is
    // changed, so that word alone causes the refusal.
    const std::vector<uint8_t> before = readImage(0, area, 4);
    struct Row
    {
        const char* name;
        uint32_t cur;
        uint32_t errorFlag;
        uint8_t logOff;
    } rows[] = {
        {"position before the text", 10, 0, 0},
        {"position past the area", pdp->hddlog_size * 512 + 1, 0, 0},
        {"damaged driver", 1024, 15, 0},
        {"log switched off", 1024, 0, 1},
    };
    for (const Row& r : rows)
    {
        setHeader(r.cur, 0, 0);
        // Taken after setHeader, so the comparison covers just the append. Four sectors hold both
        // headers and the first two text sectors.
        const std::vector<uint8_t> start = readImage(0, area, 4);
        pdp->error_flag = r.errorFlag;
        pdp->log_write_error = r.logOff;
        hddlog_append(pdp, "Info", "x");
        EXPECT_EQ(readImage(0, area, 4), start) << r.name;
    }
    pdp->error_flag = 0;
    pdp->log_write_error = 0;

    // An invalid word loses the line with its message.
    std::vector<uint8_t> h = before;
    wr32(h.data() + 508, 0);
    writeImage(0, area, std::vector<uint8_t>(h.begin(), h.begin() + 512));
    writeImage(0, area + 1, std::vector<uint8_t>(h.begin(), h.begin() + 512));
    buffer_init();
    takeLog();
    hddlog_append(pdp, "Info", "x");
    EXPECT_NE(takeLog().find("hddlog_append check flag error, dev 0, part 0, hdd_log_offset "), std::string::npos);

    // An unreadable header switches the log off.
    failSectors(0, {area, area + 1}, -1, true, false);
    buffer_init();
    hddlog_append(pdp, "Info", "x");
    EXPECT_EQ(pdp->log_write_error, 2);
    EXPECT_EQ(pdp->log_pending, 1);
}

TEST_F(HddLogTest, TheReaderGivesTheTextOldestFirstInChunks)
{
    // Never wrapped: from byte 1024 up to the write position.
    hddlog_append(pdp, "Info", "one");
    hddlog_append(pdp, "Info", "two");
    const uint32_t cur = rd32(header().data());
    const std::string text = textAt(1024, cur - 1024);
    uint32_t cursor = 0;
    // One byte more than the text leaves room for the terminating zero. The call that delivers the
    // last text still returns 0; the end is reported by the next call, with an empty string.
    std::vector<char> chunk(cur - 1024 + 1);
    EXPECT_EQ(hddlog_get(pdp, &cursor, chunk.data(), uint32_t(chunk.size())), 0) << "ends exactly at the position";
    EXPECT_EQ(std::string(chunk.data()), text);
    EXPECT_EQ(cursor, cur);
    EXPECT_EQ(hddlog_get(pdp, &cursor, chunk.data(), uint32_t(chunk.size())), 1);
    EXPECT_EQ(std::string(chunk.data()), "");

    // Wrapped (a small area here): the older part from the position to the end comes first.
    pdp->hddlog_size = 4;
    // Four sectors are 2048 bytes, of which 1024 are text. With the position at 1224, bytes 1024
    // to 1223 are the newer 200 and bytes 1224 to 2047 the older 824.
    const std::string newer(200, 'n'), older(2048 - 1224, 'o');
    setHeader(1224, 1, 9);
    std::vector<uint8_t> area4 = readImage(0, area, 4);
    std::memcpy(area4.data() + 1024, newer.data(), newer.size());
    std::memcpy(area4.data() + 1224, older.data(), older.size());
    writeImage(0, area + 2, std::vector<uint8_t>(area4.begin() + 1024, area4.end()));
    buffer_init();
    cursor = 0;
    std::string all;
    char small[300];
    int done = 0;
    // The bound of 20 calls makes a reader that never reports its end fail the test instead of
    // hanging it.
    for (int i = 0; i < 20 && !done; ++i)
    {
        done = hddlog_get(pdp, &cursor, small, sizeof small);
        all += small;
    }
    EXPECT_EQ(done, 1);
    EXPECT_EQ(all, older + newer);

    // A cursor from the caller beyond the text gives nothing, never bytes outside the area.
    cursor = 50000;
    EXPECT_EQ(hddlog_get(pdp, &cursor, small, sizeof small), 0);
    EXPECT_EQ(std::string(small), "");

    takeLog();
    EXPECT_EQ(hddlog_info(pdp), 0);
    EXPECT_NE(takeLog().find("hdd log info offset " + std::to_string(pdp->hddlog_offset) +
                             " sector, stat 0, size 2048 bytes, cur_offset 1224 bytes, overwrites 1, index 9\n"),
              std::string::npos);
}

TEST_F(HddLogTest, OneTextForEveryDriverIsTakenLiterally)
{
    // The text is formatted once, giving "rate 100%d". Formatting that result again for each
    // driver would treat the remaining %d as a placeholder and read an argument that does not
    // exist.
    hddlog_append_all("Operation", "rate %d%%d", 100);
    EXPECT_NE(textAt(1024, 80).find("[Operation][0-0] rate 100%d\n"), std::string::npos);

    // Unreadable sectors read back as '?'.
    failSectors(0, {area + 2}, -1, true, false);
    buffer_init();
    char bytes[8] = {};
    // The range starts 4 bytes before the end of the unreadable sector, so 4 bytes are replaced
    // and 3 come from the next sector; all 7 still count as read.
    EXPECT_EQ(hddlog_read_bytes(0, (area + 2) * 512 + 508, bytes, 7), 7u);
    EXPECT_EQ(std::string(bytes, 4), "????");
}

} // namespace
} // namespace qzfstest
