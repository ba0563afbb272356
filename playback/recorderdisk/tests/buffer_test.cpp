// The block cache: write-back rules, exhaustion, reuse order, direct transfers and the mirrored
// key sectors.
#include <cstring>

#include "DiskFixture.h"
#include "buffer/buffer.h"
#include "buffer/qzbase.h"

using namespace Vidrel::qzfs;

namespace qzfstest {
namespace {

// Runs the sector cache against two 16 MiB image disks and compares what the cache holds with what
// reaches the images. A test takes a buffer with getblk or buffer_read, changes its data and marks
// it dirty by hand. The write then comes from an explicit sync or from the buffer being reused,
// and readImage shows the disk's side. Each buffer handed out carries a hold that must be given
// back, because a held buffer cannot be reused. The key sector tests build on the same fixture and
// check pairs of copies that the cache reads, repairs and writes together.
class BufferTest : public DiskFixture
{
protected:
    void SetUp() override
    {
        DiskFixture::SetUp();
        useImages({16ull << 20, 16ull << 20});
        // Empties the log of what the set-up printed, so that a test searches only its own lines.
        takeLog();
    }

    static std::vector<uint8_t> filled(uint8_t value)
    {
        return std::vector<uint8_t>(512, value);
    }
};

TEST_F(BufferTest, SectorZeroIsWrittenBackOnlyWhileItCarriesTheSignature)
{
    // getblk assigns a buffer without reading the sector, so the test supplies the data and sets
    // uptodate itself.
    BufferHead* bh = getblk(0, 0);
    ASSERT_NE(bh, nullptr);
    std::memset(bh->data, 0xAB, 512);
    bh->uptodate = 1;
    bh->dirty = 1;
    // The refused write still returns 0 and clears dirty: the change is dropped, and only the log
    // line tells of it.
    EXPECT_EQ(buffer_sync(bh), 0);
    EXPECT_EQ(bh->dirty, 0);
    EXPECT_NE(takeLog().find("sync_all_dev dev:0 blocknr:0\n"), std::string::npos);
    EXPECT_EQ(std::memcmp(readImage(0, 0).data(), "QZFS4.1", 8), 0);

    // Eight bytes include the terminating zero. The rest of the buffer still holds 0xAB, so
    // finding that at byte 100 shows the whole sector was written this time.
    std::memcpy(bh->data, "QZFS4.1", 8);
    bh->dirty = 1;
    EXPECT_EQ(buffer_sync(bh), 0);
    EXPECT_EQ(readImage(0, 0)[100], 0xAB);
    buffer_release(bh);

    // Any other sector is written whatever it holds.
    bh = getblk(0, 1);
    std::memset(bh->data, 0x11, 512);
    bh->dirty = 1;
    EXPECT_EQ(buffer_sync(bh), 0);
    buffer_release(bh);
    EXPECT_EQ(readImage(0, 1), filled(0x11));
}

TEST_F(BufferTest, AllBuffersHeldLeavesNoneAndReleasingAFreeOneChangesNothing)
{
    std::vector<BufferHead*> held;
    // Every read is of a different sector and none is released, so each one uses up a buffer.
    for (int i = 0; i < NR_BUFFERS; ++i)
    {
        held.push_back(buffer_read(0, uint64_t(i)));
        ASSERT_NE(held.back(), nullptr) << i;
    }
    takeLog();
    // Sector 5000 must lie outside the sectors held above; a cached sector would be handed out
    // even with no buffer free.
    EXPECT_EQ(buffer_read(0, 5000), nullptr);
    const std::string log = takeLog();
    EXPECT_NE(log.find("getblk failed, no free buffer!\n"), std::string::npos);
    EXPECT_NE(log.find("Buffer seems all right!\n"), std::string::npos);

    // A buffer already cached is still handed out (one more hold).
    BufferHead* again = buffer_read(0, 7);
    EXPECT_EQ(again, held[7]);
    EXPECT_EQ(again->count, 2);
    buffer_release(again);

    for (BufferHead* bh : held)
        buffer_release(bh);
    // The loop has already brought this count to 0. One release too many must be logged and must
    // not take the count below zero.
    buffer_release(held[3]);
    EXPECT_NE(takeLog().find("Trying to free free buffer\n"), std::string::npos);
    EXPECT_EQ(held[3]->count, 0);
}

TEST_F(BufferTest, ReuseFollowsAssignmentOrderSkipsHeldBuffersAndWritesBackDirtyOnes)
{
    // Assigns the buffers in sector order, sector 0 first, and releases each at once so that all
    // can be reused.
    for (int i = 0; i < NR_BUFFERS; ++i)
        buffer_release(buffer_read(0, uint64_t(i)));
    BufferHead* first = buffer_read(0, 0); // held: must be skipped
    // This is a cache hit, and it does not move the buffer to the back of the order: sector 1 is
    // still the next to go after the held sector 0.
    BufferHead* second = buffer_read(0, 1);
    std::memset(second->data, 0x5A, 512);
    second->dirty = 1;
    buffer_release(second);

    // The request is for disk 1, yet the dirty data of the buffer it takes over must first go to
    // disk 0, sector 1.
    BufferHead* fresh = getblk(1, 9999);
    ASSERT_EQ(fresh, second);
    EXPECT_EQ(readImage(0, 1), filled(0x5A)); // written back before reuse
    EXPECT_EQ(fresh->uptodate, 0);
    buffer_release(fresh);
    buffer_release(first);

    // Sector 1 is no longer cached: it comes back from the disk.
    writeImage(0, 1, filled(0x77));
    // The image was changed behind the cache, so 0x77 can only come from a real read; 0x5A would
    // be a stale buffer.
    BufferHead* reread = buffer_read(0, 1);
    EXPECT_EQ(reread->data[0], 0x77);
    buffer_release(reread);
}

TEST_F(BufferTest, DeviceInitDropsUnwrittenChangesAndSyncReportsTheLastFailure)
{
    writeImage(0, 40, filled(0x01));
    BufferHead* bh = buffer_read(0, 40);
    std::memset(bh->data, 0x02, 512);
    bh->dirty = 1;
    buffer_release(bh);
    // Forgets disk 0's buffers, dirty ones included. The sync after it finds nothing to write, and
    // the next read gets 0x01 from the image again.
    buffer_dev_init(0);
    EXPECT_EQ(sync_all_dev(), 0);
    EXPECT_EQ(readImage(0, 40), filled(0x01));
    bh = buffer_read(0, 40);
    EXPECT_EQ(bh->data[0], 0x01);
    buffer_release(bh);

    // sync_dev writes only its own disk's buffers, and returns a failure's code.
    for (uint64_t s : {41, 42})
    {
        bh = buffer_read(0, s);
        std::memset(bh->data, 0x03, 512);
        bh->dirty = 1;
        buffer_release(bh);
    }
    bh = buffer_read(1, 41);
    std::memset(bh->data, 0x04, 512);
    bh->dirty = 1;
    buffer_release(bh);
    // The two flags choose failing reads and failing writes; here only writes of sector 42 fail.
    // Sector 41 must still reach the disk although the sync returns an error.
    failSectors(0, {42}, -6, false, true);
    EXPECT_EQ(sync_dev(0), QZ_IO_DEVICE_GONE);
    EXPECT_EQ(readImage(0, 41), filled(0x03));
    EXPECT_EQ(readImage(1, 41), filled(0x00));
    EXPECT_EQ(sync_dev(0), 0); // the failed buffer is no longer dirty
    EXPECT_EQ(sync_dev(1), 0);
    EXPECT_EQ(readImage(1, 41), filled(0x04));
}

TEST_F(BufferTest, DirectTransfersReportCodesByCause)
{
    std::vector<uint8_t> data(512 * 4, 0x66);
    ASSERT_EQ(bwrite_multi(0, 4, 50, data.data()), 0);
    std::vector<uint8_t> back(512 * 4);
    ASSERT_EQ(bread_multi2(0, 4, 50, back.data()), 0);
    EXPECT_EQ(back, data);

    // Sector 52 lies inside 50 to 53 and sector 60 is the second of 59 and 60, so one bad sector
    // fails the whole transfer. Code -1 becomes a read or write error by direction, while -6 means
    // a lost device either way.
    failSectors(0, {52}, -1, true, true);
    failSectors(0, {60}, -6, true, true);
    EXPECT_EQ(bread_multi(0, 4, 50, back.data()), QZ_IO_READ_ERROR);
    EXPECT_EQ(bread_multi2(0, 4, 50, back.data()), QZ_IO_READ_ERROR);
    EXPECT_EQ(bwrite_multi(0, 4, 50, data.data()), QZ_IO_WRITE_ERROR);
    EXPECT_EQ(bread_multi2(0, 2, 59, back.data()), QZ_IO_DEVICE_GONE);
    EXPECT_EQ(bwrite_multi2(0, 2, 59, data.data()), QZ_IO_DEVICE_GONE);
    // A device number whose table entry does not exist.
    EXPECT_EQ(bread_multi2(1u << 16, 1, 0, back.data()), QZ_IO_READ_ERROR);
}

// One state of a sector and its mirror, with the copy that keydata_read must choose.
struct KeyCase
{
    const char* name;
    int kind;
    uint8_t a, b;          // fill of sector and mirror
    uint32_t wordA, wordB; // validity words written at the kind's place (0: none written)
    // Only reads of such a copy fail. Writes still go through, which lets the repair replace it.
    bool missingA, missingB;
    int winner;            // 0 sector, 1 mirror, -1 none
};

class KeySectorTest : public BufferTest, public ::testing::WithParamInterface<KeyCase>
{
};

TEST_P(KeySectorTest, RepairsTheLosingCopy)
{
    const KeyCase& c = GetParam();
    const uint64_t s = 100, m = 132;
    // The validity word sits at byte 328 for KEY_DRIVER and at 508 for the other kinds. With word
    // 0 the fill stays there, so fill 1 reads as 0x01010101, which is not the valid flag.
    auto build = [&](uint8_t fill, uint32_t word) {
        std::vector<uint8_t> d = filled(fill);
        if (word)
            wr32(d.data() + (c.kind == KEY_DRIVER ? 328 : 508), word);
        return d;
    };
    const std::vector<uint8_t> a = build(c.a, c.wordA), b = build(c.b, c.wordB);
    writeImage(0, s, a);
    writeImage(0, m, b);
    if (c.missingA)
        failSectors(0, {s}, -1, true, false);
    if (c.missingB)
        failSectors(0, {m}, -1, true, false);

    BufferHead* bh = keydata_read(0, s, m, c.kind);
    if (c.winner < 0)
    {
        EXPECT_EQ(bh, nullptr);
        return;
    }
    ASSERT_NE(bh, nullptr);
    const std::vector<uint8_t>& win = c.winner == 0 ? a : b;
    EXPECT_EQ(std::vector<uint8_t>(bh->data, bh->data + 512), win);
    buffer_release(bh);
    // No sync is called here: the losing copy must already be rewritten on the disk when
    // keydata_read returns.
    EXPECT_EQ(readImage(0, s), win);
    EXPECT_EQ(readImage(0, m), win);
}

// In ManagerMirrorValid the first copy has 7 at byte 508 and the mirror has the flag, so the
// mirror wins. PartitionFirstAlwaysWins also has the flag only in the mirror, but that kind does
// not weigh it and the first copy is kept.
INSTANTIATE_TEST_SUITE_P(
    Kinds, KeySectorTest,
    ::testing::Values(
        KeyCase{"RecordMirrorValid", KEY_DRIVER, 1, 2, 0, QZ_VALID_FLAG, false, false, 1},
        KeyCase{"RecordBothValidFirstWins", KEY_DRIVER, 1, 2, QZ_VALID_FLAG, QZ_VALID_FLAG, false, false, 0},
        KeyCase{"RecordNeitherValidFirstWins", KEY_DRIVER, 1, 2, 0, 0, false, false, 0},
        KeyCase{"ManagerMirrorValid", KEY_REV_MANAGER, 1, 2, 7, QZ_VALID_FLAG, false, false, 1},
        KeyCase{"PartitionFirstAlwaysWins", KEY_PARTITION, 1, 2, 0, QZ_VALID_FLAG, false, false, 0},
        KeyCase{"CollisionFirstAlwaysWins", KEY_COLLISION, 1, 2, 0, QZ_VALID_FLAG, false, false, 0},
        KeyCase{"FirstUnreadable", KEY_HDDLOG, 1, 2, 0, 0, true, false, 1},
        KeyCase{"MirrorUnreadable", KEY_DRIVER, 1, 2, 0, 0, false, true, 0},
        KeyCase{"BothUnreadable", KEY_DRIVER, 1, 2, 0, 0, true, true, -1},
        KeyCase{"Equal", KEY_DRIVER, 3, 3, 0, 0, false, false, 0}),
    [](const ::testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

TEST_F(BufferTest, KeySectorWriteWritesBothOrReportsFailure)
{
    BufferHead* bh = buffer_read(0, 200);
    std::memset(bh->data, 0x42, 512);
    // keydata_write gives back the caller's hold, on failure too, as the counts of 0 show. The
    // caller must not release the buffer again.
    EXPECT_EQ(keydata_write(0, 200, 232, bh), 0);
    EXPECT_EQ(readImage(0, 200), filled(0x42));
    EXPECT_EQ(readImage(0, 232), filled(0x42));
    EXPECT_EQ(bh->count, 0);

    // Holding neither sector: nothing is written and the caller learns it failed.
    bh = buffer_read(0, 300);
    std::memset(bh->data, 0x43, 512);
    takeLog();
    EXPECT_EQ(keydata_write(0, 200, 232, bh), QZ_IO_WRITE_ERROR);
    EXPECT_NE(takeLog().find("keydata_write error block 200, block1 232, bh->blocknr 300\n"), std::string::npos);
    EXPECT_EQ(bh->count, 0);
    EXPECT_EQ(readImage(0, 200), filled(0x42));
    EXPECT_EQ(readImage(0, 300), filled(0x00));

    // The mirror cannot be read: the held copy is still written, and 3 says the pair is not whole.
    buffer_init();
    // The cache was emptied just before, since a cached copy of sector 232 could answer the read
    // and hide the failure.
    failSectors(0, {232}, -1, true, false);
    bh = buffer_read(0, 200);
    std::memset(bh->data, 0x44, 512);
    EXPECT_EQ(keydata_write(0, 200, 232, bh), QZ_IO_READ_ERROR);
    EXPECT_EQ(readImage(0, 200), filled(0x44));
    // The mirror keeps its earlier contents, so the two copies now differ.
    EXPECT_EQ(readImage(0, 232), filled(0x42));
}

} // namespace
} // namespace qzfstest
