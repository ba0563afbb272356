// The playback library's recorder-disk exports over image disks: start-up, file list, format.
#include <cstdint>
#include <vector>

#include <cstdlib>

#include "FileFixture.h"
#include "buffer/qzbase.h"
#include "disk/driver.h"
#include "disk/format.h"
#include "disk/items.h"
#include "ide/ide.h"
#include "physdrive/PhysicalDrive.h"
#include "vidrel/PlayApi.h"

using namespace Vidrel::qzfs;

namespace qzfstest {
namespace {

// Drives the library's PLAY_ calls over image disks whose recordings are made directly through the
// file system. PLAY_InitDisk returns the number of disks it found, and the tests call it before
// listing and again after a format. The conversion test rewrites one recording by an older channel
// rule, starts the library, and then checks the result through the list, the file contents, the
// raw image and an outside checker.
class DiskExportsTest : public FileFixture
{
};

TEST_F(DiskExportsTest, DisksFoundListedAndFormattedThroughTheExports)
{
    formattedDisks({kFileImageBytes, kFileImageBytes});
    ASSERT_NE(writeRecording(3, 64, 1), 0u);
    ASSERT_NE(writeRecording(3, 64, 2), 0u);
    ASSERT_EQ(PLAY_InitDisk(), 2);

    struct Case
    {
        unsigned channel, begin, end, room;
        int result;
        unsigned listed;
    };
    const Case cases[] = {
        {0xFFFF, 0, 0xFFFFFFFFu, 16, 0, 2}, // every channel
        {3, 0, 0xFFFFFFFFu, 16, 0, 2},
        {3, 0, 0xFFFFFFFFu, 1, 0, 1},       // only the room given
        {5, 0, 0xFFFFFFFFu, 16, 6, 0},      // a channel without recordings
        {3, 100, 100, 16, 6, 0},            // an empty time range
    };
    for (const Case& k : cases)
    {
        // Records are 72 bytes long. The 0xEE fill shows overruns: with room for one record, byte
        // 72 must still be 0xEE.
        std::vector<uint8_t> records(72 * 16, 0xEE);
        // The count goes in as the room available and comes back as the number of records written,
        // 0 when the result is 6.
        unsigned int count = k.room;
        EXPECT_EQ(PLAY_QueryFileList(k.channel, k.begin, k.end, &count, records.data(), 0xFF, 0, 0xFFFFFFFFu), k.result)
            << k.channel << " " << k.begin << " " << k.room;
        EXPECT_EQ(count, k.listed) << k.channel << " " << k.begin << " " << k.room;
        EXPECT_EQ(records[72 * k.listed], 0xEE) << "nothing past the records written";
    }

    // 0 is success here: the file system's own result.
    EXPECT_EQ(PLAY_FormatDisk(1), 0);
    ASSERT_EQ(PLAY_InitDisk(), 2);
    unsigned int count = 16;
    std::vector<uint8_t> records(72 * 16);
    // The last argument picks disks by bit. Bit 1 alone asks only the formatted disk, so
    // recordings on disk 0 cannot answer for it.
    EXPECT_EQ(PLAY_QueryFileList(0xFFFF, 0, 0xFFFFFFFFu, &count, records.data(), 0xFF, 0, 1u << 1), 6)
        << "the formatted disk holds nothing";
    EXPECT_NE(PLAY_FormatDisk(7), 0) << "no such disk";
}

TEST_F(DiskExportsTest, AnOlderDiskIsConvertedWhenTheLibraryStartsAndKeepsItsRecordings)
{
    // A fresh image formatted whole is of the older flavour, which keeps channel 69 as 63 + 6.
    useImages({kFileImageBytes});
    ASSERT_EQ(qz_format_disk(0), 0);
    ASSERT_EQ(select_work_pdp(0), 0);
    ASSERT_FALSE(qz_is_trunk(get_pdp(0, 0)));
    const uint32_t low = writeRecording(4, 64, 1);
    const uint32_t high = writeRecording(69, 64, 2);
    ASSERT_NE(high, 0u);
    // The high channel's cluster as an older recorder left it: item and index by the older rule.
    DriverParam* old = get_pdp(0, 0);
    DirItem item;
    ASSERT_EQ(get_dir_item_info(old, high, &item), 0);
    // Channel 69 is split as 63 + 6. The low four bits of 63, which are 15, go into byte1, its
    // upper two bits, 3, into byte29, and the remaining 6 into byte31.
    item.byte1 = uint8_t((item.byte1 & 0xF0) | (63 & 0x0F));
    item.byte29 = uint8_t((item.byte29 & 0xFC) | (63 >> 4));
    item.byte31 = 69 - 63;
    ASSERT_EQ(set_dir_item_info(old, high, &item, true), 0);
    // The index must carry the same split as the item: 63 in the index byte and 6 in its
    // extension.
    ASSERT_EQ(set_index_item_info(old, high, build_index_byte(63, INDEX_STATE_FIRST), true), 0);
    ASSERT_EQ(set_index_item_info_ext(old, high, 69 - 63, true), 0);
    // The changes must be on the image before start-up mounts the disk from it.
    sync_all_dev();

    ASSERT_EQ(PLAY_InitDisk(), 1);
    // Fetched anew because start-up has mounted the disk again.
    DriverParam* p = get_pdp(0, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(qz_is_trunk(p));
    EXPECT_EQ(p->error_flag, 0u);
    const std::vector<uint8_t> record = readImage(0, p->start_sector + 34);
    EXPECT_EQ(std::vector<uint8_t>(record.begin() + 264, record.begin() + 268), (std::vector<uint8_t>{1, 0x55, 8, 1}))
        << "the record on the disk carries the new flavour";
    struct Case
    {
        unsigned channel;
        uint32_t first;
        uint32_t seed;
    } cases[] = {{4, low, 1}, {69, high, 2}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.channel);
        unsigned int count = 4;
        std::vector<uint8_t> records(72 * 4, 0);
        ASSERT_EQ(PLAY_QueryFileList(c.channel, 0, 0xFFFFFFFFu, &count, records.data(), 0xFF, 0, 1), 0);
        ASSERT_EQ(count, 1u);
        // The channel must come back whole as 69, not as 63, and the first cluster must be
        // unchanged: conversion leaves the recording where it was.
        EXPECT_EQ(rd32(records.data()), c.channel);
        EXPECT_EQ(rd32(records.data() + 32), c.first);
        QzHandle h = openAt(c.first);
        ASSERT_NE(h, nullptr);
        // Each recording was written with its own seed, so a match also proves that the two were
        // not swapped.
        EXPECT_EQ(readSectors(h, 64), pattern(64 * 512, c.seed));
        qz_file_close(h);
    }
    // Clears the first start-up's lines, so the check below sees only what the second one logs.
    takeLog();
    ASSERT_EQ(PLAY_InitDisk(), 1);
    EXPECT_FALSE(logHas("index_calc_is_old_method")) << "converted once";

    // The independent reader sees a driver of the new flavour with every chain in order.
    sync_all_dev();
    // The checker opens the image itself, so the cache is written out and the disks are closed
    // first. QZFSCHECK must hold the path of its script.
    qz_close_disks();
    const diskimage::CommandResult r = diskimage::run({"python3", std::getenv("QZFSCHECK"), imagePath(0)});
    EXPECT_EQ(r.status, 0) << r.output.substr(r.output.find("\"errors\""), 3000);
    EXPECT_NE(r.output.find("\"flavour\": \"trunk\""), std::string::npos);
}

TEST_F(DiskExportsTest, NoConfiguredDisksNoneFound)
{
    // With no drive paths the result is a plain count of 0.
    physdrive::setDrivePaths({});
    EXPECT_EQ(PLAY_InitDisk(), 0);
}

} // namespace
} // namespace qzfstest
