// The write position: time collisions when the clock jumps, the split of a file whose own data
// jumps, the previous lap ahead of the write position, saving, and the wrap of full drivers.
#include <cstring>

#include "FileFixture.h"
#include "buffer/qzbase.h"
#include "buffer/qztime.h"
#include "disk/driver.h"
#include "disk/items.h"
#include "disk/wpos.h"
#include "file/qzwrite.h"

using namespace Vidrel::qzfs;

namespace qzfstest {
namespace {

class WritePositionTest : public FileFixture
{
protected:
    DriverParam recordOnImage(DriverParam* pdp)
    {
        DriverParam p;
        decode_driver_param(readImage(0, pdp->start_sector + 34).data(), &p);
        return p;
    }
};

TEST_F(WritePositionTest, AClockSetBackMoreThanTenSecondsStartsATimeSection)
{
    DriverParam* pdp = formattedDisks({kFileImageBytes});
    writeRecording(0, 8, 1);
    const uint32_t firstEnd = pdp->current_cluster;
    setNow(kNow - 10);
    writeRecording(0, 8, 2);
    EXPECT_EQ(pdp->collision_count, 0u) << "ten seconds back is no jump";
    setNow(kNow - 21);
    takeLog();
    const uint32_t jumped = writeRecording(0, 8, 3);
    ASSERT_EQ(pdp->collision_count, 1u);
    EXPECT_TRUE(logHas("Set new collision at cluster " + std::to_string(firstEnd + 1) + " in work driver\n"));
    EXPECT_EQ(pdp->collision[0], jumped);
    EXPECT_EQ(pdp->collision_curpos, 1u);
    EXPECT_EQ(pdp->sections[0].last_cluster, jumped - 1);
    EXPECT_EQ(pdp->sections[1].first_cluster, jumped);
    EXPECT_EQ(pdp->sections[1].start_time, qz_packed_from_seconds(kNow - 21));
    // The collision sector and its mirror are on the disk.
    for (uint64_t at : {pdp->start_sector + 38, pdp->start_sector + 70})
        EXPECT_EQ(rd32(readImage(0, at).data()), jumped);

    // More than 36 hours ahead is a jump as well; at 128 collisions a jump is refused.
    setNow(kNow + 129601);
    writeRecording(0, 8, 4);
    EXPECT_EQ(pdp->collision_count, 2u);
    pdp->collision_count = 128;
    const uint32_t curpos = pdp->collision_curpos;
    takeLog();
    set_new_collision(pdp, pdp->end_time1, qz_packed_from_seconds(kNow));
    EXPECT_EQ(pdp->collision_count, 128u);
    EXPECT_EQ(pdp->collision_curpos, curpos);
    EXPECT_TRUE(logHas("Too many time collisions in work driver, new collision will not be processed!!!!!!!\n"));
}

TEST_F(WritePositionTest, AFileWhoseOwnDataJumpsMustBeSplit)
{
    DriverParam* pdp = formattedDisks({kFileImageBytes});
    const std::vector<uint8_t> data = pattern(8 * 512, 1);
    for (int adapt : {0, 1})
    {
        g_fs_adapt = adapt;
        setNow(kNow);
        QzHandle h = nullptr;
        ASSERT_EQ(qz_file_create(0, 2, 0, 0, 0, 0, 0, &h), 0);
        ASSERT_EQ(qz_file_write(h, data.data(), 8), 0);
        setNow(kNow + 7200);
        EXPECT_EQ(qz_file_write(h, data.data(), 8), 0);
        setNow(kNow + 7200 + 7201);
        // The recorder closes the file and starts a new one; the playback library never splits.
        EXPECT_EQ(qz_file_write(h, data.data(), 8), adapt ? 0 : FS_ERR_WRITE) << adapt;
        qz_file_close(h);
    }
    EXPECT_EQ(pdp->collision_count, 0u);
}

TEST_F(WritePositionTest, ThePreviousLapStaysTheGapAheadUntilTheWritePositionMeetsIt)
{
    DriverParam* pdp = formattedDisks({kFileImageBytes});
    writeRecording(0, 3 * kSpc, 1);
    // As after a wrap: the previous lap ends near the end of the ring.
    const uint32_t end2 = pdp->total_clus - 1;
    pdp->end_cluster2 = end2;
    pdp->start_cluster2 = pdp->current_cluster + QZ_RING_GAP;
    pdp->end_time2 = pdp->end_time1;
    update_cur_clus(pdp, end2 - 257);
    EXPECT_EQ(pdp->start_cluster2, end2 - 1);
    takeLog();
    update_cur_clus(pdp, end2 - 256);
    EXPECT_TRUE(logHas("pdp->start_cluster2 SET TO 0\n"));
    EXPECT_EQ(pdp->start_cluster2, 0u);
    EXPECT_EQ(pdp->end_cluster2, 0u);

    // The record is saved at every cluster whose number ends a block of 512.
    pdp->collision_changed = 0;
    update_cur_clus(pdp, 1022);
    EXPECT_NE(recordOnImage(pdp).current_cluster, 1022u);
    update_cur_clus(pdp, 1023);
    EXPECT_EQ(recordOnImage(pdp).current_cluster, 1023u);
    EXPECT_EQ(recordOnImage(pdp).index_mark, 1023u);
}

TEST_F(WritePositionTest, FullDriversWrapAtStartUpAndOldHandlesEnd)
{
    DriverParam* pdp = formattedDisks({kFileImageBytes});
    const uint32_t first = writeRecording(0, 8, 1);
    QzHandle h = openAt(first);
    pdp->current_cluster = pdp->total_clus - QZ_RING_GAP;
    const uint32_t full = pdp->current_cluster;
    qz_wrap_full_drivers();
    EXPECT_EQ(pdp->current_cluster, pdp->rev_clus - 1);
    EXPECT_EQ(pdp->end_cluster2, full);
    EXPECT_EQ(pdp->start_cluster2, pdp->rev_clus - 1 + QZ_RING_GAP);
    EXPECT_EQ(recordOnImage(pdp).current_cluster, pdp->rev_clus - 1);
    EXPECT_EQ(qz_file_set_mode(h, 1), FS_INVALID_HANDLE);
    // A driver with room left is not touched.
    const uint32_t before = pdp->current_cluster;
    qz_wrap_full_drivers();
    EXPECT_EQ(pdp->current_cluster, before);
}

} // namespace
} // namespace qzfstest
