// Conversion of a v7 driver to the trunk flavour with its index saved first, the copies of the
// index and of the directory, and the sector-0 writer.
#include <cstring>

#include "DiskFixture.h"
#include "buffer/qzbase.h"
#include "disk/driver.h"
#include "disk/format.h"
#include "disk/items.h"
#include "disk/verupdate.h"
#include "ide/ide.h"

using namespace Vidrel::qzfs;

namespace qzfstest {
namespace {

// 3 GiB, which is 6291456 sectors of 512 bytes; the tests work out their sector positions in this
// unit.
const uint64_t kImage = 3ull << 30;

// Tests change the driver through the pointer that get_pdp returns and compare the result with
// sectors read straight from the image, so a check can tell what was saved from what only memory
// holds.
class VersionUpdateTest : public DiskFixture
{
protected:
    void TearDown() override
    {
        // The flag is a global that outlives a test. Left at 1, it would break the next test that
        // expects a refusal with reader mode off.
        g_fs_adapt = 0;
        DiskFixture::TearDown();
    }

    // A v7 driver, cleanly closed, whose clusters rev_clus + 1 and + 2 hold files of channels 5
    // and 70, both stored by the v7 rule.
    DriverParam* v7Driver()
    {
        useImages({kImage});
        EXPECT_EQ(qz_format_disk(0), 0);
        DriverParam* p = get_pdp(0, 0);
        EXPECT_FALSE(qz_is_trunk(p));
        p->close = CLOSE_CLEAN;
        m_low = p->rev_clus + 1;
        m_high = p->rev_clus + 2;
        storeV7(p, m_low, 5);
        storeV7(p, m_high, 70);
        // The buffers go to the image before the log is emptied, so raw reads see the stored items
        // and later logHas checks see only what the tested call logged.
        sync_dev(0);
        takeLog();
        return p;
    }

    // The v7 rule keeps a channel up to 63 in six bits; from 64 on, the six bits stay at 63 and
    // the extension holds the channel less 63. Channel 70 becomes 63 and 7, channel 5 becomes 5
    // and 0. The directory item and the index must be given the same pair.
    static void storeV7(DriverParam* p, uint32_t clus, uint32_t channel)
    {
        DirItem item;
        make_dir_item(&item, 0, 2, 0, 0, DIR_FLAG_FIRST, 0, clus, 1, 0);
        const uint32_t low = channel < 63 ? channel : 63;
        // The six bits are split: the low four go to byte1 and the upper two to byte29, the other
        // bits of both bytes being kept. 63 gives 0xF and 3; 40 gives 8 and 2.
        item.byte1 = uint8_t((item.byte1 & 0xF0) | (low & 0x0F));
        item.byte29 = uint8_t((item.byte29 & 0xFC) | (low >> 4 & 3));
        item.byte31 = uint8_t(channel >= 64 ? channel - 63 : 0);
        EXPECT_EQ(set_dir_item_info(p, clus, &item, true), 0);
        EXPECT_EQ(set_index_item_info(p, clus, build_index_byte(uint8_t(low), INDEX_STATE_FIRST), true), 0);
        EXPECT_EQ(set_index_item_info_ext(p, clus, uint8_t(channel >= 64 ? channel - 63 : 0), true), 0);
    }

    // Decodes the parameters from the driver's sector 34 on the image, not from the copy in
    // memory.
    DriverParam onDisk(const DriverParam* p)
    {
        DriverParam r;
        decode_driver_param(readImage(0, p->start_sector + 34).data(), &r);
        return r;
    }

    uint32_t m_low = 0, m_high = 0;
};

TEST_F(VersionUpdateTest, ConversionIsRefusedWithoutReaderModeOrRoomForTheSavedIndex)
{
    DriverParam* p = v7Driver();
    EXPECT_EQ(qz_ver_update_check(p), 1) << "reader mode off";
    EXPECT_FALSE(qz_is_trunk(p));

    g_fs_adapt = 1;
    const uint32_t freeSize = p->free_size;
    p->free_size = 0;
    EXPECT_EQ(qz_ver_update_check(p), 1);
    EXPECT_EQ(p->error_flag, FS_DAMAGED);
    EXPECT_EQ(onDisk(p).error_flag, FS_DAMAGED);
    EXPECT_FALSE(qz_is_trunk(p)) << "left v7";
    // With the free size back, the damage flag alone is left to cause the refusal.
    p->free_size = freeSize;
    EXPECT_EQ(qz_ver_update_check(p), 1) << "a damaged driver is not converted";
}

TEST_F(VersionUpdateTest, ExtendedChannelsAreRewrittenAndTheOldIndexIsKept)
{
    DriverParam* p = v7Driver();
    g_fs_adapt = 1;
    uint32_t indexAt = 0, extAt = 0, size = 0;
    ASSERT_TRUE(qz_saved_index_places(p, &indexAt, &extAt, &size));
    EXPECT_EQ(indexAt % 8, 0u);
    // Taken before the conversion rewrites the live index, for comparison with the saved copy
    // afterwards.
    const std::vector<uint8_t> liveIndex = readImage(0, p->start_sector + p->index_offset, 1);

    EXPECT_EQ(qz_index_method_check(p), 1) << "channel 70 as 63 + 7 is the v7 rule";
    ASSERT_EQ(qz_ver_update_check(p), 0);
    EXPECT_TRUE(logHas("index_calc_is_old_method,and to save index...\n"));
    EXPECT_TRUE(qz_is_trunk(p));
    const DriverParam stored = onDisk(p);
    EXPECT_EQ(stored.major, 1);
    EXPECT_EQ(stored.up_flag, 0x55);
    EXPECT_EQ(stored.version, 8);
    EXPECT_EQ(stored.build, 1);

    // Both storage forms are covered: 5 has the same bytes under either rule, while 70 has to be
    // rewritten from 63 and 7 to 6 and 1.
    for (const auto& c : {std::make_pair(m_low, 5u), std::make_pair(m_high, 70u)})
    {
        uint32_t channel = 0;
        ASSERT_EQ(get_index_channel(p, c.first, &channel), 0);
        EXPECT_EQ(channel, c.second) << "the index reads the same channel in the new flavour";
        DirItem item;
        ASSERT_EQ(get_dir_item_info(p, c.first, &item), 0);
        EXPECT_EQ(dir_item_channel(&item, true), c.second);
    }
    EXPECT_EQ(readImage(0, p->start_sector + indexAt, 1), liveIndex) << "the v7 index is saved";
    EXPECT_EQ(check_index_is_equal(p), 1) << "the live index has changed since";

    // Undo: the saved index comes back and is converted again from it.
    ASSERT_EQ(qz_undo_update(p), 0);
    uint32_t channel = 0;
    ASSERT_EQ(get_index_channel(p, m_high, &channel), 0);
    EXPECT_EQ(channel, 70u);
}

TEST_F(VersionUpdateTest, ADriverOfLowChannelsOnlyChangesItsVersionBytes)
{
    DriverParam* p = v7Driver();
    // Replaces channel 70, the only one with an extension. 40 fits in six bits and reads the same
    // under both rules, so the directory sector compared below must not change.
    storeV7(p, m_high, 40);
    g_fs_adapt = 1;
    const std::vector<uint8_t> dir = readImage(0, p->start_sector + p->dir_offset, 1);
    ASSERT_EQ(qz_ver_update_check(p), 0);
    EXPECT_TRUE(qz_is_trunk(p));
    EXPECT_EQ(readImage(0, p->start_sector + p->dir_offset, 1), dir);
    EXPECT_EQ(qz_ver_update_check(p), 0) << "trunk already";
}

TEST_F(VersionUpdateTest, TrunkDataIsRecognised)
{
    DriverParam* p = v7Driver();
    // Channel 70 by the trunk rule: six-bit part 6, extension 1.
    set_index_item_info(p, m_high, build_index_byte(6, INDEX_STATE_FIRST), true);
    set_index_item_info_ext(p, m_high, 1, true);
    // 70 is 6 + 1 * 64. Only the index bytes were changed; the directory item still holds 63 and
    // 7.
    EXPECT_EQ(qz_index_method_check(p), 0);
}

TEST_F(VersionUpdateTest, TheIndexCopyGoesToTheLastClusterAndBack)
{
    DriverParam* p = v7Driver();
    // The first sector past the last cluster; an index copy that is too long would spill into it.
    const uint64_t dataEnd = p->start_sector + p->data_offset + uint64_t(p->total_clus) * p->sec_pre_clus;
    // An index block larger than a cluster would run past the driver's end.
    p->index_offset = p->data_offset - p->sec_pre_clus - 256;
    const std::vector<uint8_t> beyond = readImage(0, dataEnd, 1);
    EXPECT_EQ(copy_index(0, 0, 1), 1);
    EXPECT_EQ(readImage(0, dataEnd, 1), beyond);
    EXPECT_EQ(copy_index(0, 2, 1), 1);

    // With the index block as large as a cluster the copy runs both ways.
    p->index_offset = p->data_offset - p->sec_pre_clus;
    const uint64_t index = p->start_sector + p->index_offset;
    const uint64_t last = dataEnd - p->sec_pre_clus;
    std::vector<uint8_t> marked(512, 0x5A);
    writeImage(0, index + 3, marked);
    ASSERT_EQ(copy_index(0, 0, 1), 0);
    EXPECT_EQ(readImage(0, last + 3, 1), marked);
    // Snapshot of the whole block, so the copy back is checked on every sector and not just the
    // one zeroed next.
    const std::vector<uint8_t> copied = readImage(0, index, p->sec_pre_clus);
    writeImage(0, index + 3, std::vector<uint8_t>(512, 0));
    ASSERT_EQ(copy_index(0, 0, 0), 0);
    EXPECT_EQ(readImage(0, index, p->sec_pre_clus), copied);

    // Copying back reads the last cluster and writes the index, so a failed read there gives 3 and
    // a failed write to the index gives 4. The first failure is cleared in between, so that each
    // is tested alone.
    failSectors(0, {last + 20}, -1, true, false);
    EXPECT_EQ(copy_index(0, 0, 0), 3);
    clearFailures();
    failSectors(0, {index + 20}, -1, false, true);
    EXPECT_EQ(copy_index(0, 0, 0), 4);
}

TEST_F(VersionUpdateTest, TheDirectoryBackupCopiesTwelveHundredThirtyNineBlocks)
{
    v7Driver();
    const uint64_t n = ide_disk_sectors(0);
    // Five 4096-sector units before the end, rounded down: for 6291456 sectors, (1536 - 5) * 4096
    // = 6270976. The 20480 sectors from there have room for the 1239 * 16 = 19824 copied.
    const uint64_t place = (n / 4096 - 5) * 4096;
    writeImage(0, 187, std::vector<uint8_t>(512, 0x11));
    // Marks the last sector of the range, 187 + 19824 - 1 = 20010; together with the mark on the
    // first, it shows a copy that is shifted or too short.
    writeImage(0, 187 + 1239 * 16 - 1, std::vector<uint8_t>(512, 0x22));
    ASSERT_EQ(backup_dir(0, 1), 0);
    EXPECT_TRUE(logHas("backup_dir : size=19824,backup position=" + std::to_string(place) + "\n"));
    EXPECT_EQ(readImage(0, place, 1), std::vector<uint8_t>(512, 0x11));
    EXPECT_EQ(readImage(0, place + 1239 * 16 - 1, 1), std::vector<uint8_t>(512, 0x22));

    // The original is wiped first, so the value found after the copy back can only come from the
    // backup.
    writeImage(0, 187, std::vector<uint8_t>(512, 0));
    ASSERT_EQ(backup_dir(0, 0), 0);
    EXPECT_EQ(readImage(0, 187, 1), std::vector<uint8_t>(512, 0x11));
    EXPECT_EQ(backup_dir(5, 1), 1) << "no such disk";
}

TEST_F(VersionUpdateTest, OnlySectorZeroIsWrittenBySectorZeroWriter)
{
    // The images are attached without formatting, as the writer needs no driver on the disk.
    useImages({kImage});
    std::vector<uint8_t> sector(512, 0);
    std::memcpy(sector.data(), "QZFS4.1", 8);
    sector[100] = 9;
    // A sector number other than 0 and a null buffer are each refused with 1.
    EXPECT_EQ(qz_write_disk_sector0(0, 1, sector.data()), 1);
    EXPECT_EQ(qz_write_disk_sector0(0, 0, nullptr), 1);
    EXPECT_EQ(qz_write_disk_sector0(0, 0, sector.data()), 0);
    EXPECT_EQ(readImage(0, 0), sector);
}

} // namespace
} // namespace qzfstest
