// The playback library's recorder-disk exports over image disks: start-up, file list, format.
#include <cstdint>
#include <vector>

#include "FileFixture.h"
#include "physdrive/PhysicalDrive.h"
#include "vidrel/PlayApi.h"

namespace qzfstest {
namespace {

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
        std::vector<uint8_t> records(72 * 16, 0xEE);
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
    EXPECT_EQ(PLAY_QueryFileList(0xFFFF, 0, 0xFFFFFFFFu, &count, records.data(), 0xFF, 0, 1u << 1), 6)
        << "the formatted disk holds nothing";
    EXPECT_NE(PLAY_FormatDisk(7), 0) << "no such disk";
}

TEST_F(DiskExportsTest, NoConfiguredDisksNoneFound)
{
    physdrive::setDrivePaths({});
    EXPECT_EQ(PLAY_InitDisk(), 0);
}

} // namespace
} // namespace qzfstest
