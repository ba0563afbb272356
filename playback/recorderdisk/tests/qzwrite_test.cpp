// Writing recordings: cluster allocation and linking, the end of a driver (its wrap, or the move
// to the next driver of its type), continued files, user data, bad clusters and redundant copies.
#include <cstring>

#include "FileFixture.h"
#include "buffer/qzbase.h"
#include "buffer/qztime.h"
#include "disk/driver.h"
#include "disk/ud.h"
#include "disk/wpos.h"
#include "file/qzwrite.h"
#include "hddlog/hddlog.h"

using namespace Vidrel::qzfs;

namespace qzfstest {
namespace {

// Writes recordings through file handles and then checks what the writer left in the directory
// items, the index bytes and the driver record. Each cluster's state is kept in both the directory
// and the index, so the tests compare the two. Setting current_cluster by hand brings a driver to
// its end without filling the image. The callbacks are plain functions and leave what they receive
// in globals, which the tests read after the write.
std::vector<uint32_t> g_overwritten;
// A later notice replaces an earlier one, and an empty vector means that none came. Tests clear it
// before the step they watch.
void onOverwrite(const uint32_t notice[7]) { g_overwritten.assign(notice, notice + 7); }

// No test has a disk 99, so finding 0 here later proves that the callback ran.
uint32_t g_badDisk = 99;
std::vector<uint8_t> g_badRecord;
void onBadCluster(uint32_t disk, const uint8_t record[16])
{
    g_badDisk = disk;
    g_badRecord.assign(record, record + 16);
}

// The helpers return values, which rules out the ASSERT macros of GoogleTest. A failed lookup is
// recorded as a test failure and the test carries on.
class WriteTest : public FileFixture
{
protected:
    DirItem item(DriverParam* pdp, uint32_t clus)
    {
        DirItem d;
        EXPECT_EQ(get_dir_item_info(pdp, clus, &d), 0);
        return d;
    }
    uint8_t indexState(DriverParam* pdp, uint32_t clus)
    {
        uint8_t b = 0;
        EXPECT_EQ(get_index_item_info(pdp, clus, &b), 0);
        return index_state(b);
    }
};

TEST_F(WriteTest, AWriteThatCrossesAClusterEndLinksOneNewCluster)
{
    DriverParam* pdp = formattedDisks({kFileImageBytes});
    QzHandle h = nullptr;
    ASSERT_EQ(qz_file_create(70, 2, 1, 3, 0, 0, 0, &h), 0);
    const std::vector<uint8_t> data = pattern((kSpc + 10) * 512, 3);
    ASSERT_EQ(qz_file_write(h, data.data(), kSpc - 10), 0);
    const uint32_t first = h->first_cluster;
    EXPECT_EQ(first, pdp->rev_clus) << "the ring begins behind the reserved clusters";
    // Of these 20 sectors 10 fill up the first cluster and 10 open the second, so one call has to
    // split its data and link a cluster in between.
    ASSERT_EQ(qz_file_write(h, data.data() + (kSpc - 10) * 512, 20), 0);
    const uint32_t second = h->cur_cluster;
    EXPECT_NE(second, first);
    EXPECT_EQ(h->cur_offset, 10u);
    EXPECT_EQ(pdp->current_cluster, second);
    ASSERT_EQ(qz_file_close(h), 0);

    const DirItem a = item(pdp, first), b = item(pdp, second);
    EXPECT_EQ(a.item_flag, DIR_FLAG_FIRST);
    EXPECT_EQ(indexState(pdp, first), INDEX_STATE_FIRST);
    EXPECT_EQ(a.down_cluster_no, second);
    EXPECT_EQ(a.item_num, 1u) << "the first item holds the last cluster's index";
    // The first item also carries the fill of the last cluster, so the length of the whole chain
    // follows from this item alone: item_num full clusters plus end_length sectors, here kSpc +
    // 10.
    EXPECT_EQ(a.end_length, 10u);
    EXPECT_EQ(b.item_flag, DIR_FLAG_NEXT);
    EXPECT_EQ(indexState(pdp, second), INDEX_STATE_NEXT);
    EXPECT_EQ(b.up_cluster_no, first);
    EXPECT_EQ(b.first_cluster_no, first);
    // Zero ends the chain.
    EXPECT_EQ(b.down_cluster_no, 0u);
    EXPECT_EQ(b.end_length, 10u);
    EXPECT_EQ(dir_item_channel(&b, true), 70u);
    EXPECT_EQ(dir_item_record_type(&b), 1u);
    uint32_t channel = 0;
    ASSERT_EQ(get_index_channel(pdp, second, &channel), 0);
    EXPECT_EQ(channel, 70u);

    QzHandle r = openAt(first);
    // Reading back in one piece shows that the link and both fill lengths fit together.
    EXPECT_EQ(readSectors(r, kSpc + 10), data);
    qz_file_close(r);
}

TEST_F(WriteTest, ContinuedFilesUserDataAndSuspension)
{
    DriverParam* pdp = formattedDisks({kFileImageBytes});
    QzHandle h = nullptr;
    ASSERT_EQ(qz_file_create(2, 2, 3, 0, 0, 0, 0, &h), 0);
    // User data set before the first write waits for the first cluster.
    const uint8_t card[12] = {0x21, 0x43, 0x65, 0x87, 0x09, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 7, 0};
    // No cluster belongs to the handle yet, so the data is only marked as pending. The first write
    // stores it and sets ud_written.
    ASSERT_EQ(qz_file_set_user_data(h, card), 0);
    EXPECT_EQ(h->ud_pending, 1u);
    const std::vector<uint8_t> data = pattern(8 * 512, 5);
    ASSERT_EQ(qz_file_write(h, data.data(), 8), 0);
    EXPECT_EQ(h->ud_written, 1u);
    uint8_t got[12] = {};
    ASSERT_EQ(qz_get_user_data(h, got), 0);
    // Only the first 10 of the 12 bytes are compared.
    EXPECT_EQ(std::memcmp(got, card, 10), 0);
    const uint32_t first = h->first_cluster;
    EXPECT_EQ(item(pdp, first).up_cluster_no, 1u) << "the first item names its user-data item";

    // A restart finishes the file and begins a continued one carrying the same user data.
    ASSERT_EQ(qz_file_restart(h), 0);
    ASSERT_EQ(qz_file_write(h, data.data(), 8), 0);
    // The handle stays the same while its file changes, so the first cluster has to be fetched
    // again after the write.
    const uint32_t next = h->first_cluster;
    EXPECT_NE(next, first);
    EXPECT_EQ(item(pdp, next).item_flag, DIR_FLAG_FIRST_CONT);
    EXPECT_EQ(indexState(pdp, next), INDEX_STATE_FIRST_CONT);
    EXPECT_EQ(item(pdp, first).down_cluster_no, 0u) << "finished";
    ASSERT_EQ(qz_get_user_data(h, got), 0);
    EXPECT_EQ(std::memcmp(got, card, 10), 0);

    // Suspended and resumed: the next file is continued as well.
    uint32_t now = 0;
    qz_packed_now(&now);
    ASSERT_EQ(qz_file_suspend_all(pdp, now), 0);
    EXPECT_EQ(h->file_flag, FILE_SUSPENDED);
    // A suspended handle still exists but refuses writes until it is resumed.
    EXPECT_EQ(qz_file_write(h, data.data(), 8), FS_INVALID_HANDLE);
    ASSERT_EQ(qz_file_resume_all(now), 0);
    EXPECT_EQ(h->file_flag, FILE_WRITING);
    ASSERT_EQ(qz_file_write(h, data.data(), 8), 0);
    EXPECT_EQ(item(pdp, h->first_cluster).item_flag, DIR_FLAG_FIRST_CONT);
    takeLog();
    // Unlike a restart, suspending and resuming does not carry the user data into the continued
    // file.
    EXPECT_EQ(qz_get_user_data(h, got), FS_NO_DATA);
    EXPECT_TRUE(logHas("the file no user data\n"));
    qz_file_close(h);
}

TEST_F(WriteTest, AFullDriverMovesWritingToTheNextDriverOfItsType)
{
    DriverParam* a = formattedDisks({kFileImageBytes, kFileImageBytes});
    DriverParam* b = get_pdp(1, 0);
    ASSERT_EQ(get_work_pdp(0), a);
    ASSERT_EQ(writeRecording(0, 8, 1), a->rev_clus);
    // The last cluster of the ring is taken: nothing is left to write on this driver.
    a->current_cluster = a->total_clus - 1;
    QzHandle h = nullptr;
    ASSERT_EQ(qz_file_create(0, 2, 0, 0, 0, 0, 0, &h), 0);
    const std::vector<uint8_t> data = pattern(8 * 512, 2);
    takeLog();
    // The write that finds the driver full fails even though it switches the work driver. The
    // handle does not move along: the caller closes it and creates a new one, as done below.
    EXPECT_EQ(qz_file_write(h, data.data(), 8), FS_ERR_NOT_WORK);
    EXPECT_TRUE(logHas("DISK OVER\n"));
    EXPECT_EQ(get_work_pdp(0), b);
    EXPECT_EQ(a->cycle_count, 1u);
    EXPECT_EQ(a->close, CLOSE_CLEAN);
    qz_file_close(h);

    uint8_t record[QZ_CHANGE_RECORD_SIZE];
    // Taking a record removes it from the queue. The words at bytes 0 and 8 are the disks left and
    // entered, and the one at byte 16 is the reason.
    ASSERT_EQ(get_change_record(record), 0);
    EXPECT_EQ(rd32(record), 0u);
    EXPECT_EQ(rd32(record + 8), 1u);
    EXPECT_EQ(rd32(record + 16), uint32_t(CHANGE_DISK_FULL));
    EXPECT_EQ(get_change_record(record), -1) << "the queue is empty";
    // The change is logged on both drivers, the one left and the one entered, each line beginning
    // with its own disk number.
    for (DriverParam* p : {a, b})
        EXPECT_NE(hddlogText(p).find("[Info][" + std::to_string(p->dev) + "-0] ChangePart from [0-0] to [1-0] resean 1\n"),
                  std::string::npos);

    // The new work driver takes the next recording.
    ASSERT_EQ(qz_file_create(0, 2, 0, 0, 0, 0, 0, &h), 0);
    ASSERT_EQ(qz_file_write(h, data.data(), 8), 0);
    EXPECT_EQ(h->pdp, b);
    qz_file_close(h);
}

TEST_F(WriteTest, ADriverAloneStartsANewLapOverItsOldestRecordings)
{
    DriverParam* pdp = formattedDisks({kFileImageBytes});
    qz_set_overwrite_callback(onOverwrite);
    g_overwritten.clear();
    const uint32_t oldest = writeRecording(4, 2 * kSpc, 1);
    // The start time is kept now because reusing the cluster replaces this directory item.
    const uint32_t oldStart = item(pdp, oldest).start_time;
    setNow(kNow + 60);
    writeRecording(4, kSpc, 2);
    EXPECT_TRUE(g_overwritten.empty());
    const uint32_t end = pdp->total_clus - 1;
    // The ring looks full from here on. With no second driver of its type to move to, the next
    // recording has to wrap.
    pdp->current_cluster = end;
    setNow(kNow + 120);
    const uint32_t first = writeRecording(4, 8, 3);
    // The write position went back to the start of the ring and the lap behind it is kept.
    EXPECT_EQ(first, pdp->rev_clus);
    EXPECT_EQ(pdp->cycle_count, 1u);
    EXPECT_EQ(pdp->end_cluster2, end);
    EXPECT_EQ(pdp->start_cluster2, pdp->rev_clus + QZ_RING_GAP);
    // The recording whose first cluster was reused was announced once, with its own times.
    ASSERT_EQ(g_overwritten.size(), 7u);
    // Of the seven words, number 2 is the first cluster of the lost recording, 3 its start time
    // and 5 its channel.
    EXPECT_EQ(g_overwritten[2], oldest);
    EXPECT_EQ(g_overwritten[3], oldStart);
    EXPECT_EQ(g_overwritten[5], 4u);
    g_overwritten.clear();
    // This write takes rev_clus + 1, the second cluster of the recording already announced, so no
    // further notice may come.
    writeRecording(4, 8, 4);
    EXPECT_TRUE(g_overwritten.empty()) << "the next cluster was a following one";
}

TEST_F(WriteTest, AFailedDataWriteMarksTheClusterBad)
{
    DriverParam* pdp = formattedDisks({kFileImageBytes});
    qz_set_bad_cluster_callback(onBadCluster);
    QzHandle h = nullptr;
    ASSERT_EQ(qz_file_create(0, 2, 0, 0, 0, 0, 0, &h), 0);
    const std::vector<uint8_t> data = pattern(16 * 512, 9);
    ASSERT_EQ(qz_file_write(h, data.data(), 8), 0);
    const uint32_t clus = h->cur_cluster;
    // Eight sectors are already in the cluster, so this is the first sector the next write
    // touches.
    const uint64_t sector = qz_cluster_sector(pdp, clus, 8);
    failSectors(0, {sector}, -1, false, true);
    EXPECT_EQ(qz_file_write(h, data.data(), 8), FS_ERR_WRITE);
    EXPECT_EQ(h->cur_offset, 8u) << "the handle stays where it was";
    EXPECT_EQ(indexState(pdp, clus), INDEX_STATE_SPECIAL);
    EXPECT_EQ(pdp->err_clus, 1u);
    EXPECT_EQ(g_badDisk, 0u);
    ASSERT_EQ(g_badRecord.size(), 16u);
    // The record describes the whole cluster, not the failing sector: its start sector in bytes 0
    // to 7 and its length in sectors in bytes 8 to 11.
    EXPECT_EQ(rd64(g_badRecord.data()), qz_cluster_sector(pdp, clus, 0));
    EXPECT_EQ(rd32(g_badRecord.data() + 8), kSpc);
    EXPECT_EQ(rd32(g_badRecord.data() + 12), 1u);
    // The failure is lifted before the close and the next recording, which should succeed.
    clearFailures();
    qz_file_close(h);
    // Writing goes on past the bad cluster.
    const uint32_t next = writeRecording(0, 8, 1);
    EXPECT_GT(next, clus);
}

TEST_F(WriteTest, ARedundantCopyIsWrittenOnTheCopyDriver)
{
    formattedDisks({kFileImageBytes, kFileImageBytes});
    ASSERT_EQ(SetDriverType(1, 0, QZ_REDUNDANT_TYPE), 0);
    // Both types need a work driver before the file is created, type 0 for the recording and the
    // redundant type for its copy.
    select_work_pdp(0);
    select_work_pdp(QZ_REDUNDANT_TYPE);
    QzHandle h = nullptr;
    ASSERT_EQ(qz_file_create_ex(9, 2, 0, 0, 0, 1, 0, &h), 0);
    ASSERT_NE(h->companion, nullptr);
    EXPECT_NE(h->first_cluster, 0u) << "the first cluster is taken at once";
    const std::vector<uint8_t> data = pattern((kSpc + 3) * 512, 11);
    // One write on the main handle also feeds the companion. The data is longer than a cluster, so
    // both chains have to grow.
    ASSERT_EQ(qz_file_write(h, data.data(), kSpc + 3), 0);
    // Both first clusters are noted before the close, after which the handles are no longer used.
    const uint32_t main = h->first_cluster, copy = h->companion->first_cluster;
    ASSERT_EQ(qz_file_close_all_copies(h), 0);
    QzHandle r = openAt(main, 0);
    EXPECT_EQ(readSectors(r, kSpc + 3), data);
    qz_file_close(r);
    // The copy is a complete recording on disk 1 with a chain of its own, and it can be opened
    // without the main one.
    r = openAt(copy, 1);
    EXPECT_EQ(readSectors(r, kSpc + 3), data);
    qz_file_close(r);
    // A type without a work driver cannot take recordings.
    EXPECT_EQ(qz_file_create(0, 2, 0, 0, 0, 0, 5, &h), FS_ERR_WORK_INDEX);
    EXPECT_EQ(qz_file_create(0, 2, 0, 0, 0, 0, 1, &h), FS_ERR_WORK_INDEX);
}

} // namespace
} // namespace qzfstest
