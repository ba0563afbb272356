// Summaries of the loaded drivers: one driver's record, the file system's space and time range,
// the valid sections, the age limit of the keep time, and the console tables.
#include <cstdio>
#include <sstream>

#include "FileFixture.h"
#include "buffer/qzbase.h"
#include "buffer/qztime.h"
#include "disk/driver.h"
#include "disk/fsinfo.h"
#include "file/qzsearch.h"
#include "file/qzwrite.h"

using namespace Vidrel::qzfs;

namespace qzfstest {
namespace {

// The tests bring drivers into a known state, by recordings made at a set clock or by writing
// DriverParam fields directly, and compare the summaries with values worked out from the same
// fields. This relies on the summaries being computed at the call, so that a changed field shows
// up in the next one.
class FsInfoTest : public FileFixture
{
protected:
    void TearDown() override
    {
        // The keep time is set without naming a driver, so it would outlive the test and clamp the
        // times of the next one; 0 turns the limit off.
        qz_file_set_keep_time(0);
        FileFixture::TearDown();
    }

    // 2048 sectors of 512 bytes make one MiB. The product is formed in 64 bits before the
    // division, and the quotient rounds down.
    static uint32_t mib(uint64_t clusters, uint32_t spc) { return uint32_t(clusters * spc / 2048); }
};

TEST_F(FsInfoTest, ADriverReportsItsLapsSpaceAndWorkState)
{
    DriverParam* pdp = formattedDisks({kFileImageBytes});
    QzDriverInfo info;
    ASSERT_EQ(qz_get_driver_info(0, 0, &info), 0);
    EXPECT_EQ(info.work, 1u);
    EXPECT_EQ(info.wrapped, 0);
    EXPECT_EQ(info.total, mib(pdp->total_clus, kSpc));
    EXPECT_EQ(uint32_t(info.free), mib(pdp->total_clus - 1, kSpc)) << "nothing written yet";
    EXPECT_EQ(qz_get_driver_info(0, 1, &info), 1);

    writeRecording(2, 600, 1);
    setNow(kNow + 60);
    writeRecording(2, 600, 2);
    ASSERT_EQ(qz_get_driver_info(0, 0, &info), 0);
    EXPECT_EQ(info.start1, qz_packed_from_seconds(kNow));
    EXPECT_EQ(info.end1, qz_packed_from_seconds(kNow + 61)) << "a recording ends after its last second";
    EXPECT_EQ(info.sections, 2);
    EXPECT_EQ(uint32_t(info.free), mib(pdp->total_clus - pdp->current_cluster - 1, kSpc));

    // A driver that has been round once has no free space, even before its next wrap.
    pdp->cycle_count = 1;
    ASSERT_EQ(qz_get_driver_info(0, 0, &info), 0);
    EXPECT_EQ(info.free, 0);
}

TEST_F(FsInfoTest, TheKeepTimeClampsReportedTimesAndZeroLeavesThem)
{
    formattedDisks({kFileImageBytes});
    writeRecording(1, 600, 1);
    setNow(kNow + 3600);
    writeRecording(1, 600, 2);
    setNow(kNow + 7200);
    // The keep time counts back from the current clock in seconds: at kNow + 7200 a value of 1800
    // puts the limit at kNow + 5400. Both recordings are over by kNow + 3601, so the whole lap
    // lies before it.
    const uint32_t limit = qz_packed_from_seconds(kNow + 7200 - 1800);

    const struct
    {
        uint32_t keep;
        uint32_t start1;
        uint32_t earliest;
        int sectionResult;
    } cases[] = {
        {0, qz_packed_from_seconds(kNow), qz_packed_from_seconds(kNow), 0},
        {1800, limit, limit, 1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.keep);
        qz_file_set_keep_time(c.keep);
        QzDriverInfo info;
        ASSERT_EQ(qz_get_driver_info(0, 0, &info), 0);
        EXPECT_EQ(info.start1, c.start1);
        // With the limit on, the end is raised to it just like the start, so an outdated lap is
        // reported as an empty range at the limit.
        EXPECT_EQ(info.end1, c.keep ? limit : qz_packed_from_seconds(kNow + 3601));
        QzFsInfo fs;
        ASSERT_EQ(qz_get_fs_info(&fs), 0);
        EXPECT_EQ(fs.earliest, c.earliest);
        uint32_t a = 0, b = 0;
        EXPECT_EQ(qz_get_valid_section(0, 0, 0, &a, &b), c.sectionResult) << "a section older than the limit is gone";
    }
}

TEST_F(FsInfoTest, TheFileSystemSumsHealthyDriversAndItsBadClusters)
{
    DriverParam* a = formattedDisks({kFileImageBytes, kFileImageBytes});
    DriverParam* b = get_pdp(1, 0);
    const uint32_t first = writeRecording(0, 600, 1);
    bad_clus_proc(a, qz_cluster_sector(a, first + 1, 0), 4);
    bad_clus_proc(a, qz_cluster_sector(a, first + 2, 0), 4);
    QzFsInfo fs;
    ASSERT_EQ(qz_get_fs_info(&fs), 0);
    EXPECT_EQ(fs.count, 2);
    EXPECT_EQ(fs.disk0, 0);
    // Each driver is rounded down to whole MiB before the sum, so the expected value is built the
    // same way; rounding the summed clusters once could come out one higher.
    EXPECT_EQ(fs.total, int32_t(mib(a->total_clus, kSpc) + mib(b->total_clus, kSpc)));
    EXPECT_EQ(fs.free, int32_t(mib(a->total_clus - a->current_cluster - 1, kSpc) + mib(b->total_clus - 1, kSpc)));
    EXPECT_EQ(fs.error, int32_t(mib(2, kSpc)));
    EXPECT_EQ(fs.earliest, qz_packed_from_seconds(kNow));
    // Here the current cluster of the work driver still counts as left, while the free space above
    // leaves it out through the extra - 1.
    EXPECT_EQ(fs.work_left, mib(a->total_clus - a->current_cluster, kSpc));
    // 1250 is 10000 * 256 / 2048, the formula of mib with 256 sectors per cluster. At that size
    // the two clusters really marked bad round down to 0 MiB, so a large count is needed to see a
    // figure.
    a->err_clus = 10000;
    EXPECT_EQ(qz_get_error_space(0, 0), 1250u);
    EXPECT_EQ(qz_get_error_space(0, 3), 0u);
    a->err_clus = 2;

    // A damaged driver is left out; type 1 drivers count apart.
    b->error_flag = FS_DAMAGED;
    ASSERT_EQ(qz_get_fs_info(&fs), 0);
    EXPECT_EQ(fs.count, 1);
    b->error_flag = 0;
    b->driver_type = 1;
    ASSERT_EQ(qz_get_fs_info(&fs), 0);
    EXPECT_EQ(fs.count1, 1);
    EXPECT_EQ(fs.total1, int32_t(mib(b->total_clus, kSpc)));

    takeLog();
    qz_print_work_tables();
    const std::string log = takeLog();
    char line[80];
    std::snprintf(line, sizeof line, "work driver info:\n");
    EXPECT_NE(log.find(line), std::string::npos);
    // fs was fetched after the last change to the drivers, so the printed row must carry the same
    // numbers.
    std::snprintf(line, sizeof line, "|  1|%12u|%12u|%12u|", unsigned(fs.total), unsigned(fs.free), unsigned(fs.error));
    EXPECT_NE(log.find(line), std::string::npos) << log;
    std::snprintf(line, sizeof line, "|  1|%12u|%12u|\n", unsigned(fs.total1), unsigned(fs.free1));
    EXPECT_NE(log.find(line), std::string::npos) << log;

    uint8_t bytes[QZ_FS_INFO_SIZE];
    encode_fs_info(&fs, bytes);
    EXPECT_EQ(bytes[0], 1);
    EXPECT_EQ(rd32(bytes + 4), uint32_t(fs.total));
    EXPECT_EQ(rd32(bytes + 40), uint32_t(fs.error));
}

TEST_F(FsInfoTest, ValidSectionsOfAnEmptyAndAWrittenDriver)
{
    DriverParam* pdp = formattedDisks({kFileImageBytes});
    // Starting from 1 shows that the call itself writes the zeros: an empty driver still answers
    // for section 0 with success and an empty range.
    uint32_t a = 1, b = 1;
    EXPECT_EQ(qz_get_valid_section(0, 0, 0, &a, &b), 0);
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(b, 0u);
    EXPECT_EQ(qz_get_valid_section(0, 0, 2, &a, &b), 1) << "past the last section";
    EXPECT_EQ(qz_count_valid_sections(pdp), 0u);

    writeRecording(0, 600, 1);
    // Setting the clock back an hour makes the second recording start before the first. It cannot
    // extend the same time range, so it is counted as a collision and becomes section 1.
    setNow(kNow - 3600);
    writeRecording(0, 600, 2);
    ASSERT_EQ(pdp->collision_count, 1u);
    takeLog();
    EXPECT_EQ(qz_count_valid_sections(pdp), 2u);
    EXPECT_EQ(takeLog(), "0-0 valid count:2\n");
    EXPECT_EQ(qz_get_valid_section(0, 0, 1, &a, &b), 0);
    EXPECT_EQ(a, qz_packed_from_seconds(kNow - 3600));
}

TEST_F(FsInfoTest, TheTimeChartKeepsTheSixtyFourEarliestTimes)
{
    useImages({kFileImageBytes});
    // Seventeen drivers with four distinct times each: 68 times, of which the chart shows 64.
    for (uint32_t d = 0; d < 17; ++d)
    {
        ASSERT_EQ(qz_init_pdp(100 + d, 0), 0);
        DriverParam* p = get_pdp(100 + d, 0);
        // The times are one minute apart and numbered through all drivers: disk 100 holds minutes
        // 0 to 3, disk 115 minutes 60 to 63 and disk 116 minutes 64 to 67, which no longer get a
        // column.
        p->start_time1 = qz_packed_from_seconds(kNow + 4 * d * 60);
        p->end_time1 = qz_packed_from_seconds(kNow + (4 * d + 1) * 60);
        p->start_time2 = qz_packed_from_seconds(kNow + (4 * d + 2) * 60);
        p->end_time2 = qz_packed_from_seconds(kNow + (4 * d + 3) * 60);
    }
    takeLog();
    qz_print_tables();
    const std::string log = takeLog();
    // Returns the 64 chart columns and the closing bar for one disk. The search starts at the
    // chart's heading so that a similar row of an earlier table is not taken; a missing row gives
    // an empty string, which fails the comparison.
    const auto row = [&](int disk) {
        std::ostringstream key;
        key << "|  " << disk << ". 0  |";
        const size_t at = log.find(key.str(), log.find("driver time chart:\n"));
        return at == std::string::npos ? std::string() : log.substr(at + key.str().size(), 65);
    };
    EXPECT_EQ(row(100), "_ _" + std::string(61, ' ') + "|");
    EXPECT_EQ(row(115), std::string(60, ' ') + "_ _ |");
    EXPECT_EQ(row(116), std::string(64, ' ') + "|") << "its times are past the 64th column";
    EXPECT_NE(log.find("|100.0 -> ?.?|   0|"), std::string::npos);
    EXPECT_NE(log.find("| X|"), std::string::npos) << "placeholders are damaged";
}

TEST_F(FsInfoTest, ASectionThatEndsBeforeItStartsIsMarkedInTheTable)
{
    DriverParam* pdp = formattedDisks({kFileImageBytes});
    writeRecording(0, 600, 1);
    takeLog();
    qz_print_tables();
    EXPECT_EQ(takeLog().find("(error)"), std::string::npos);
    // The recorded end stays at 07:08:10 on the 6th while the start moves to the 7th, so the range
    // runs backwards and the row gets its mark.
    pdp->start_time1 = qz_packed_from_seconds(kNow + 86400);
    qz_print_tables();
    const std::string log = takeLog();
    EXPECT_NE(log.find("| 24-05-07 07:08:09 | 24-05-06 07:08:10 |  (error)\n"), std::string::npos) << log;
}

} // namespace
} // namespace qzfstest
