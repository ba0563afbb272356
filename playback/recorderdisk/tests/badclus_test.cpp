// Bad clusters by disk sector (test, repair, unreparable), scans over a disk range, the index
// rebuilt from the directory, and time sections whose start lies after their end.
#include "FileFixture.h"
#include "buffer/qzbase.h"
#include "buffer/qztime.h"
#include "disk/badclus.h"
#include "disk/driver.h"
#include "disk/items.h"
#include "file/qzsearch.h"
#include "file/qzwrite.h"

using namespace Vidrel::qzfs;

namespace qzfstest {
namespace {

// Shares a driver on which two clusters of one recording are marked bad. Tests name clusters
// relative to m_first: m_first + 1 and m_first + 4 are bad, m_first + 2 is healthy.
class BadClusterTest : public FileFixture
{
protected:
    // A driver with one recording of 600 sectors whose second and fifth clusters are bad.
    DriverParam* withBadClusters()
    {
        DriverParam* pdp = formattedDisks({kFileImageBytes});
        m_first = writeRecording(1, 600, 3);
        EXPECT_NE(m_first, 0u);
        bad_clus_proc(pdp, sectorOf(pdp, m_first + 1), 4);
        bad_clus_proc(pdp, sectorOf(pdp, m_first + 4) + 7, 4);
        EXPECT_EQ(pdp->err_clus, 2u);
        takeLog();
        return pdp;
    }
    // Counted from the start of the disk, not of the driver, so it fits readImage and failSectors
    // as it is; index_item_sector by contrast needs the driver's start added.
    static uint64_t sectorOf(DriverParam* pdp, uint32_t clus) { return qz_cluster_sector(pdp, clus, 0); }

    // Reads the saved driver record from the image, past the buffers, to tell a saved change from
    // one made in memory only.
    DriverParam onDisk(DriverParam* pdp)
    {
        DriverParam p;
        decode_driver_param(readImage(0, pdp->start_sector + 34).data(), &p);
        return p;
    }

    uint32_t m_first = 0;
};

TEST_F(BadClusterTest, ASectorIsTestedAgainstItsClusterAndItsDriver)
{
    DriverParam* pdp = withBadClusters();
    set_second_index_item_info(pdp, m_first + 4, SECOND_INDEX_UNREPARABLE, true);
    // Sectors that belong to no bad data cluster, down to the driver's own metadata, succeed with
    // kind 0; result 7 is for a sector that no driver covers.
    const struct
    {
        const char* name;
        uint64_t sector;
        int result;
        uint32_t kind;
    } cases[] = {
        {"bad cluster, any sector of it", sectorOf(pdp, m_first + 1) + 100, 0, 1},
        {"unreparable", sectorOf(pdp, m_first + 4), 0, 2},
        {"healthy", sectorOf(pdp, m_first + 2), 0, 0},
        {"reserved clusters", pdp->start_sector + pdp->data_offset + 5, 0, 0},
        {"driver metadata", 40, 0, 0},
        {"past every driver", sectorOf(pdp, pdp->total_clus), 7, 0},
    };
    for (const auto& c : cases)
    {
        // 99 is none of the kinds, so the check also proves that the call stores one, even when it
        // fails.
        uint32_t kind = 99;
        EXPECT_EQ(qz_test_bad_clus(0, c.sector, &kind), c.result) << c.name;
        EXPECT_EQ(kind, c.kind) << c.name;
    }
}

// Walks repair through success, repetition, a cluster that cannot be written and a record that
// cannot be saved. err_clus goes from 2 to 1 on the first and has to stay there for the rest.
TEST_F(BadClusterTest, RepairRewritesTheClusterAndCountsItOnce)
{
    DriverParam* pdp = withBadClusters();
    const uint32_t bad = m_first + 1;
    EXPECT_NE(readImage(0, sectorOf(pdp, bad), 1), std::vector<uint8_t>(512, 0)) << "the recording's bytes";

    // A sector inside the cluster is enough to name it; all 256 sectors are then overwritten with
    // zeros, so the recording's bytes there are lost.
    ASSERT_EQ(qz_repair_bad_clus(0, sectorOf(pdp, bad) + 3), 0);
    EXPECT_EQ(readImage(0, sectorOf(pdp, bad), kSpc), std::vector<uint8_t>(size_t(kSpc) * 512, 0));
    uint8_t flag = 0;
    ASSERT_EQ(get_second_index_item_info(pdp, bad, &flag), 0);
    EXPECT_EQ(flag, SECOND_INDEX_REPAIRED);
    EXPECT_EQ(pdp->err_clus, 1u);
    EXPECT_EQ(onDisk(pdp).err_clus, 1u) << "the record is saved";
    EXPECT_TRUE(logHas("repair bad clus(" + std::to_string(bad) + "), err_clus remain(1)\n"));

    // Repaired already: nothing more happens.
    EXPECT_EQ(qz_repair_bad_clus(0, sectorOf(pdp, bad)), 0);
    EXPECT_EQ(pdp->err_clus, 1u);

    // A cluster that cannot be written stays bad and counted.
    const uint32_t other = m_first + 4;
    // One failing sector of the 256 spoils the repair. Only writes fail, so the result 4 comes
    // from the rewrite and not from a read.
    failSectors(0, {sectorOf(pdp, other) + 20}, -1, false, true);
    EXPECT_EQ(qz_repair_bad_clus(0, sectorOf(pdp, other)), 4);
    EXPECT_TRUE(logHas("find unreparable clus(" + std::to_string(other) + ")\n"));
    EXPECT_EQ(pdp->err_clus, 1u);
    ASSERT_EQ(get_second_index_item_info(pdp, other, &flag), 0);
    EXPECT_EQ(flag, SECOND_INDEX_BAD);

    // A failed save leaves the count as it was.
    clearFailures();
    // The cluster itself can be written now, so what fails is saving the driver record: 34 is the
    // sector onDisk decodes, and 66 fails along with it.
    failSectors(0, {pdp->start_sector + 34, pdp->start_sector + 66}, -1, false, true);
    EXPECT_NE(qz_repair_bad_clus(0, sectorOf(pdp, other)), 0);
    EXPECT_EQ(pdp->err_clus, 1u);
}

TEST_F(BadClusterTest, OnlyABadClusterCanBeDeclaredUnreparable)
{
    DriverParam* pdp = withBadClusters();
    // The cluster is bad, so the refusal is down to the last argument: the call refuses 1 and
    // takes 2, the value that succeeds below.
    EXPECT_EQ(qz_set_clus_unreparable(0, sectorOf(pdp, m_first + 1), 1), 10);
    EXPECT_TRUE(logHas("param error! dev(0)"));
    EXPECT_EQ(qz_set_clus_unreparable(0, pdp->start_sector + pdp->data_offset, 2), 10) << "reserved clusters";
    EXPECT_EQ(qz_set_clus_unreparable(0, sectorOf(pdp, m_first + 2), 2), 10);
    EXPECT_TRUE(logHas("should not set clus(" + std::to_string(m_first + 2) + ") unreparable.\n"));

    ASSERT_EQ(qz_set_clus_unreparable(0, sectorOf(pdp, m_first + 1), 2), 0);
    uint32_t kind = 0;
    EXPECT_EQ(qz_test_bad_clus(0, sectorOf(pdp, m_first + 1), &kind), 0);
    EXPECT_EQ(kind, BAD_CLUS_UNREPARABLE);
    EXPECT_EQ(qz_repair_bad_clus(0, sectorOf(pdp, m_first + 1)), 0) << "an unreparable cluster is left alone";
    EXPECT_EQ(pdp->err_clus, 2u);
}

TEST_F(BadClusterTest, AScanHandsOutRecordsInDiskOrderAsRoomAllows)
{
    DriverParam* pdp = withBadClusters();
    set_second_index_item_info(pdp, m_first + 4, SECOND_INDEX_UNREPARABLE, true);
    const uint64_t end = ide_disk_sectors(0);
    QzScanHandle scan = nullptr;
    ASSERT_EQ(qz_scan_bad_clus_open(0, 0, end, &scan), 0);
    QzBadClus records[4];
    // count goes in as the room in records and comes back as the number filled, so it is set anew
    // before each call.
    uint32_t count = 1;
    ASSERT_EQ(qz_scan_bad_clus_next(scan, records, &count), 0);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(records[0].sector, sectorOf(pdp, m_first + 1));
    EXPECT_EQ(records[0].length, kSpc);
    EXPECT_EQ(records[0].flag, BAD_CLUS_BAD);
    count = 1;
    ASSERT_EQ(qz_scan_bad_clus_next(scan, records, &count), 0);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(records[0].sector, sectorOf(pdp, m_first + 4));
    EXPECT_EQ(records[0].flag, BAD_CLUS_UNREPARABLE);
    count = 4;
    EXPECT_EQ(qz_scan_bad_clus_next(scan, records, &count), 0);
    EXPECT_EQ(count, 0u) << "at the end";
    count = 4;
    EXPECT_EQ(qz_scan_bad_clus_next(scan, records, &count), 0);
    EXPECT_EQ(count, 0u);
    qz_scan_bad_clus_close(scan);

    // A range that begins inside the first bad cluster overlaps it; one that begins after it sees
    // only the second.
    ASSERT_EQ(qz_scan_bad_clus_open(0, sectorOf(pdp, m_first + 1) + 1, end, &scan), 0);
    count = 4;
    ASSERT_EQ(qz_scan_bad_clus_next(scan, records, &count), 0);
    EXPECT_EQ(count, 2u);
    qz_scan_bad_clus_close(scan);
    ASSERT_EQ(qz_scan_bad_clus_open(0, sectorOf(pdp, m_first + 2), end, &scan), 0);
    count = 4;
    ASSERT_EQ(qz_scan_bad_clus_next(scan, records, &count), 0);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(records[0].sector, sectorOf(pdp, m_first + 4));
    qz_scan_bad_clus_close(scan);

    // A failing read stops the scan where it failed; the next call retries from there.
    ASSERT_EQ(qz_scan_bad_clus_open(0, 0, end, &scan), 0);
    // With the sectors still buffered the scan might never ask the disk, so the buffers are reset
    // to make the injected read failure felt.
    buffer_init();
    const uint64_t indexSector = pdp->start_sector + index_item_sector(pdp, m_first);
    failSectors(0, {indexSector}, -1, true, false);
    count = 4;
    EXPECT_EQ(qz_scan_bad_clus_next(scan, records, &count), 4);
    EXPECT_EQ(count, 0u);
    clearFailures();
    count = 4;
    ASSERT_EQ(qz_scan_bad_clus_next(scan, records, &count), 0);
    EXPECT_EQ(count, 2u);
    qz_scan_bad_clus_close(scan);
}

TEST_F(BadClusterTest, AScanRefusesBadArguments)
{
    formattedDisks({kFileImageBytes});
    const uint64_t end = ide_disk_sectors(0);
    QzScanHandle scan = nullptr;
    // In order: a disk that does not exist, an empty range, a range that ends one sector past the
    // disk, and no place for the handle. The last two messages are matched only in part.
    const struct
    {
        uint32_t disk;
        uint64_t begin, end;
        bool handle;
        int result;
        const char* message;
    } cases[] = {
        {1, 0, end, true, 7, "dev[1] is invalid\n"},
        {0, 100, 100, true, 17, "Invalid Parameter offset_begin=100,offset_end=100!\n"},
        {0, 0, end + 1, true, 17, "total_cap="},
        {0, 0, end, false, 17, "Invalid Parameter handle="},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(qz_scan_bad_clus_open(c.disk, c.begin, c.end, c.handle ? &scan : nullptr), c.result) << c.message;
        EXPECT_TRUE(logHas(c.message)) << c.message;
        takeLog();
    }
    ASSERT_EQ(qz_scan_bad_clus_open(0, 0, end, &scan), 0);
    QzBadClus record;
    // A room of 0 is a bad parameter, unlike the count of 0 that a finished scan returns with
    // success.
    uint32_t count = 0;
    EXPECT_EQ(qz_scan_bad_clus_next(scan, &record, &count), 17);
    EXPECT_EQ(qz_scan_bad_clus_next(scan, nullptr, &count), 17);
    EXPECT_EQ(qz_scan_bad_clus_next(nullptr, &record, &count), 17);
    qz_scan_bad_clus_close(scan);
}

// Damages the second recording's index entry in both places that carry the channel, so that 70 can
// only come back from the directory. The first recording's bad cluster has to keep its special
// state through the rebuild.
TEST_F(BadClusterTest, DriverRepairRebuildsTheIndexFromTheDirectory)
{
    DriverParam* pdp = withBadClusters();
    const uint32_t second = writeRecording(70, 300, 4);
    // A wrong channel and a wrong state in the index; the bad cluster's mark must survive.
    set_index_item_info(pdp, second, build_index_byte(5, INDEX_STATE_NEXT), true);
    set_index_item_info_ext(pdp, second, 0, true);
    pdp->error_flag = FS_DAMAGED;
    ASSERT_EQ(qz_driver_repair(0, 0), 0);
    uint32_t channel = 0;
    ASSERT_EQ(get_index_channel(pdp, second, &channel), 0);
    EXPECT_EQ(channel, 70u);
    uint8_t index = 0;
    ASSERT_EQ(get_index_item_info(pdp, second, &index), 0);
    EXPECT_EQ(index_state(index), INDEX_STATE_FIRST);
    ASSERT_EQ(get_index_item_info(pdp, m_first + 1, &index), 0);
    EXPECT_EQ(index_state(index), INDEX_STATE_SPECIAL);
    EXPECT_EQ(pdp->error_flag, 0u);
    EXPECT_EQ(onDisk(pdp).error_flag, 0u);
    // The disk was formatted as one driver, so number 3 is refused.
    EXPECT_EQ(qz_driver_repair(0, 3), 1);

    takeLog();
    qz_print_bad_clus(0, 0);
    EXPECT_EQ(takeLog(), "bad clusters:\n" + std::to_string(m_first + 1) + " " + std::to_string(m_first + 4) + " \n");
}

TEST_F(BadClusterTest, DriverRepairOfAnUnwrittenDriverSucceedsAtOnce)
{
    DriverParam* pdp = formattedDisks({kFileImageBytes});
    // The flag is set by hand: with nothing written there is no recording to rebuild from, and the
    // repair just has to clear it.
    pdp->error_flag = FS_DAMAGED;
    EXPECT_EQ(qz_driver_repair(0, 0), 0);
    EXPECT_EQ(pdp->error_flag, 0u);
}

class ErrorSectionTest : public BadClusterTest
{
protected:
    // Two recordings an hour apart with the clock set back between them, then the collision
    // forgotten: one section that starts after it ends.
    DriverParam* withErrorSection()
    {
        DriverParam* pdp = formattedDisks({kFileImageBytes});
        writeRecording(0, 600, 1);
        setNow(kNow - 3600);
        m_jump = writeRecording(0, 600, 2);
        EXPECT_EQ(pdp->collision_count, 1u);
        // The first recording starts at kNow and the second 3600 seconds earlier, which the driver
        // notes as a collision. Removing that note by hand and calling build_sections joins both
        // into one section, which starts at kNow and ends about an hour before it.
        pdp->collision[0] = 0;
        pdp->collision_count = 0;
        pdp->collision_curpos = 0;
        build_sections(pdp);
        EXPECT_GT(pdp->sections[0].start_time, pdp->sections[0].end_time);
        takeLog();
        return pdp;
    }
    uint32_t m_jump = 0;
};

TEST_F(ErrorSectionTest, AScanListsTheDriversWithAnInvalidSection)
{
    withErrorSection();
    QzDiskPartSet set;
    ASSERT_EQ(qz_error_section_scan(&set), 0);
    ASSERT_EQ(set.count, 1u);
    EXPECT_EQ(set.pairs[0][0], 0u);
    EXPECT_EQ(set.pairs[0][1], 0u);
    EXPECT_TRUE(logHas("    the 0th section["));
    EXPECT_TRUE(logHas("  [0.1] is not valid\n"));
}

TEST_F(ErrorSectionTest, SplittingAtTheJumpMakesBothSectionsValid)
{
    DriverParam* pdp = withErrorSection();
    const uint32_t current = pdp->current_cluster;
    // Only section 0 exists, so the two refused calls must leave the collision list empty for the
    // split that follows.
    EXPECT_EQ(qz_repair_bad_sections(0, 1), -1);
    EXPECT_EQ(qz_repair_bad_sections(0, 4), -1);
    ASSERT_EQ(qz_repair_bad_sections(0, 0), 0);
    ASSERT_EQ(pdp->collision_count, 1u);
    // The jump becomes the collision: section 0 now ends one cluster before it, and section 1 runs
    // from it to the write position noted before the split.
    EXPECT_EQ(pdp->collision[0], m_jump);
    EXPECT_EQ(pdp->collision_curpos, 1u);
    EXPECT_EQ(pdp->sections[0].last_cluster, m_jump - 1);
    EXPECT_EQ(pdp->sections[1].first_cluster, m_jump);
    EXPECT_EQ(pdp->sections[1].last_cluster, current);
    EXPECT_EQ(pdp->sections[1].start_time, qz_packed_from_seconds(kNow - 3600));
    EXPECT_EQ(rd32(readImage(0, pdp->start_sector + 38).data()), m_jump) << "the collision list is saved";

    QzDiskPartSet set;
    qz_error_section_scan(&set);
    EXPECT_EQ(set.count, 0u);
}

TEST_F(ErrorSectionTest, TheCollisionListIsRebuiltFromTheDirectory)
{
    DriverParam* pdp = withErrorSection();
    // This repair is given no section: it has to find the jump itself, and must not take the place
    // where written clusters meet unwritten ones for a second one.
    ASSERT_EQ(qz_error_section_repair(), 0);
    ASSERT_EQ(pdp->collision_count, 1u) << "the edge of the written clusters is no jump";
    EXPECT_EQ(pdp->collision[0], m_jump);
    EXPECT_TRUE(logHas("find collision clus[" + std::to_string(m_jump) + "]\n"));
    EXPECT_TRUE(logHas("error section repair end\n"));
    EXPECT_EQ(rd32(readImage(0, pdp->start_sector + 70).data()), m_jump);
    QzDiskPartSet set;
    qz_error_section_scan(&set);
    EXPECT_EQ(set.count, 0u);
}

} // namespace
} // namespace qzfstest
