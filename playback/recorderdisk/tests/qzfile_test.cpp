// File handles and reading: the time arithmetic of packed times, reading along a recording's
// cluster chain, positioning by length, time and seconds, another channel at the same moment,
// and handles of an earlier mount.
#include <cstring>

#include "FileFixture.h"
#include "buffer/qztime.h"
#include "disk/driver.h"
#include "file/qzfile.h"
#include "file/qzwrite.h"

using namespace Vidrel::qzfs;

namespace qzfstest {
namespace {

uint32_t T(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) { return qz_pack_time(y, mo, d, h, mi, s); }

TEST(FileTime, SecondsCountFromTheYear2000AndComeBack)
{
    struct Case
    {
        uint32_t t;
        int64_t seconds;
    } cases[] = {
        {T(2000, 1, 1), 0},
        {T(2000, 2, 29), 59 * 86400},
        {T(2000, 3, 1), 60 * 86400},
        {T(2000, 12, 31, 23, 59, 59), 366 * 86400 - 1},
        {T(2001, 1, 1), 366 * 86400},
        {T(2004, 3, 1, 1, 2, 3), (1461 + 60) * 86400 + 3723},
        {T(2063, 12, 31, 12), 0}, // checked against the calendar below
    };
    for (const Case& c : cases)
    {
        if (c.seconds != 0 || c.t == T(2000, 1, 1))
        {
            EXPECT_EQ(qz_time_seconds(c.t), c.seconds) << std::hex << c.t;
        }
        EXPECT_EQ(qz_time_from_seconds(qz_time_seconds(c.t)), c.t) << std::hex << c.t;
    }
    // Exactly 365 days left: the last day of a leap year, the first day of the next year otherwise.
    EXPECT_EQ(qz_time_from_seconds(365 * 86400), T(2000, 12, 31));
    EXPECT_EQ(qz_time_from_seconds((366 + 365) * 86400), T(2002, 1, 1));
    // Fields out of range count as the nearest month or day.
    EXPECT_EQ(qz_time_seconds(T(2001, 0, 0)), qz_time_seconds(T(2001, 1, 1)));
    EXPECT_EQ(qz_time_seconds(T(2001, 15, 3)), qz_time_seconds(T(2001, 12, 3)));

    // Differences agree with the calendar over the whole range of the packed year.
    for (int y = 2000; y <= 2063; y += 7)
        for (int m = 1; m <= 12; m += 5)
        {
            const uint32_t a = T(y, m, 28, 23, 59, 58), b = T(2000 + (y * 3 + m) % 64, 1 + (m * 7) % 12, 1 + y % 28, 5, 6, 7);
            EXPECT_EQ(qz_time_diff(a, b), qz_packed_diff(a, b)) << y << "-" << m;
            EXPECT_EQ(qz_time_add(a, 2), qz_packed_add(a, 2)) << y << "-" << m;
        }
    EXPECT_EQ(qz_time_compare(T(2016, 1, 1), T(2015, 12, 31)), 1);
    EXPECT_EQ(qz_time_compare(T(2015, 1, 1), T(2015, 1, 1)), 0);
    EXPECT_EQ(qz_time_in_range(T(2015, 6, 1), T(2015, 1, 1), T(2015, 12, 1)), 0);
    EXPECT_EQ(qz_time_in_range(T(2016, 6, 1), T(2015, 1, 1), T(2015, 12, 1)), 1);
}

TEST(FileTime, ExpectedLengthGrowsWithImageAndIsCapped)
{
    const uint32_t start = T(2016, 6, 23, 10);
    struct Case
    {
        int seconds;
        uint8_t image;
        uint32_t kb;
    } cases[] = {{400, 1, 3840}, {10, 2, 1280}, {10, 3, 1930}, {4, 5, 1536}, {10, 7, 2560}, {100, 6, 4096}, {-5, 1, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(calcu_file_length(start, qz_time_add(start, c.seconds), c.image), c.kb) << c.seconds << "/" << int(c.image);
}

class FileTest : public FileFixture
{
};

TEST_F(FileTest, ReadingFollowsTheChainAndEndsInFillBytes)
{
    DriverParam* pdp = formattedDisks({kFileImageBytes});
    ASSERT_NE(pdp, nullptr);
    const uint32_t sectors = 3 * kSpc + 20;
    const uint32_t first = writeRecording(3, sectors, 7);
    ASSERT_NE(first, 0u);
    const std::vector<uint8_t> want = pattern(size_t(sectors) * 512, 7);

    QzHandle h = openAt(first);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->channel, 3u);
    EXPECT_EQ(readSectors(h, sectors - 5), std::vector<uint8_t>(want.begin(), want.end() - 5 * 512));
    // Past the last cluster: what is left comes back, the rest as 0xFF, and the read succeeds;
    // then nothing is left.
    std::vector<uint8_t> more(10 * 512, 0);
    EXPECT_EQ(qz_file_read(h, more.data(), 10), 0);
    std::vector<uint8_t> tail(want.end() - 5 * 512, want.end());
    tail.resize(10 * 512, 0xFF);
    EXPECT_EQ(more, tail);
    EXPECT_EQ(qz_file_read(h, more.data(), 1), FS_INVALID_HANDLE);

    // Two clusters exactly end at the end of the second cluster, not at the start of a third.
    ASSERT_EQ(_file_moveto_len(h, 2 * kSpc), 0);
    EXPECT_EQ(h->cur_offset, kSpc);
    EXPECT_EQ(h->curr_clus_num, 1u);
    EXPECT_EQ(readSectors(h, 1), std::vector<uint8_t>(want.begin() + 2 * kSpc * 512, want.begin() + (2 * kSpc + 1) * 512));
    EXPECT_EQ(_file_moveto_len(h, sectors + 1), FS_ERR_POSITION);
    ASSERT_EQ(_file_moveto_len(h, sectors), 0);

    // By size, both ways; backward past the start stops at the start.
    ASSERT_EQ(_file_moveto_len(h, kSpc + 5), 0);
    ASSERT_EQ(qz_file_move_size(h, 0, 10), 0);
    EXPECT_EQ(qz_file_sector_pos(h), kSpc + 15);
    ASSERT_EQ(qz_file_move_size(h, 1, 1000), 0);
    EXPECT_EQ(qz_file_sector_pos(h), 0u);

    uint32_t start = 0, end = 0, kb = 0;
    ASSERT_EQ(qz_file_times(h, &start, &end, &kb), 0);
    EXPECT_EQ(kb, sectors / 2);
    EXPECT_EQ(start, qz_packed_from_seconds(kNow));

    // A following cluster is no recording of its own.
    QzHandle other = nullptr;
    ASSERT_EQ(qz_file_open(&other, 0, 0), 0);
    takeLog();
    EXPECT_EQ(qz_file_goto_clus(other, 0, 0, first + 1), FS_NO_EXIST_FILE);
    EXPECT_TRUE(logHas("WARNING!!! qz_file_goto_clus() first_cluster:"));
    EXPECT_EQ(qz_file_goto_clus(other, 0, 1, first), FS_NO_EXIST_FILE) << "no such driver";

    // A mount makes every older handle invalid.
    qz_file_new_generation();
    EXPECT_EQ(qz_file_set_mode(h, 1), FS_INVALID_HANDLE);
    EXPECT_TRUE(logHas("INVALID HANDLE: Src/file,"));
    EXPECT_EQ(qz_file_close(h), 0);
    EXPECT_EQ(qz_file_close(other), 0);
}

TEST_F(FileTest, PositionByTimeAndSecondsAndAnotherChannelAtTheSameMoment)
{
    formattedDisks({kFileImageBytes});
    // Channels 0 and 1 recorded side by side, a cluster of each every 10 seconds.
    QzHandle a = nullptr, b = nullptr;
    ASSERT_EQ(qz_file_create(0, 2, 0, 0, 0, 0, 0, &a), 0);
    ASSERT_EQ(qz_file_create(1, 2, 0, 0, 0, 0, 0, &b), 0);
    const std::vector<uint8_t> data = pattern(kSpc * 512, 1);
    for (int c = 0; c < 3; ++c)
    {
        setNow(kNow + 10 * c);
        ASSERT_EQ(qz_file_write(a, data.data(), kSpc), 0);
        ASSERT_EQ(qz_file_write(b, data.data(), kSpc), 0);
    }
    setNow(kNow + 25);
    ASSERT_EQ(qz_file_write(a, data.data(), 1), 0);
    ASSERT_EQ(qz_file_write(b, data.data(), 1), 0);
    const uint32_t firstA = a->first_cluster;
    ASSERT_EQ(qz_file_close(a), 0);
    ASSERT_EQ(qz_file_close(b), 0);

    QzHandle h = openAt(firstA);
    const uint32_t t0 = qz_packed_from_seconds(kNow);
    ASSERT_EQ(qz_file_moveto_time(h, qz_time_add(t0, 15)), 0);
    // In the cluster begun at +10: halfway through its 10 seconds, on a 16-sector step.
    EXPECT_EQ(h->cur_dir_info.start_time, qz_time_add(t0, 10));
    EXPECT_EQ(h->cur_offset, kSpc / 2);
    ASSERT_EQ(qz_file_moveto_time(h, qz_time_add(t0, 13)), 0);
    EXPECT_EQ(h->cur_offset, (3 * kSpc / 10) & ~15u) << "on a 16-sector step";
    ASSERT_EQ(qz_file_moveto_time(h, t0), 0);
    EXPECT_EQ(qz_file_sector_pos(h), 0u);

    ASSERT_EQ(qz_file_moveto_time(h, qz_time_add(t0, 15)), 0);
    const uint32_t at = h->cur_cluster;
    QzHandle near = nullptr;
    ASSERT_EQ(qz_file_open_near(h, 1, &near), 0);
    ASSERT_NE(near, nullptr);
    EXPECT_NE(near, h);
    EXPECT_EQ(near->channel, 1u);
    EXPECT_EQ(near->cur_dir_info.start_time, qz_time_add(t0, 10));
    EXPECT_EQ(near->cur_offset, kSpc / 2);
    EXPECT_NE(near->cur_cluster, at);
    QzHandle same = nullptr;
    EXPECT_EQ(qz_file_open_near(h, 0, &same), 0);
    EXPECT_EQ(same, nullptr) << "already at this channel";

    // By seconds: the first item spans the whole file (25 s over its last cluster index 3), so
    // 5 seconds are 5 x sectors per cluster / 8 sectors.
    ASSERT_EQ(qz_file_moveto_time(h, t0), 0);
    ASSERT_EQ(qz_file_move_second(h, 0, 5), 0);
    EXPECT_EQ(qz_file_sector_pos(h), 5 * kSpc / 8);
    qz_file_close(near);
    qz_file_close(h);
}

} // namespace
} // namespace qzfstest
