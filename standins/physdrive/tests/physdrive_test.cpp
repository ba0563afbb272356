// The drive list and the layout and geometry answers, against partition tables that sfdisk wrote.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include <unistd.h>

#include "DiskImage.h"
#include "physdrive/PhysicalDrive.h"

using namespace physdrive;

namespace {

const uint64_t kImageBytes = 64ull << 20;

class PhysDriveTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        resetDrivePaths();
        ::unsetenv(kDriveListVariable);
    }

    std::string image(const std::string& name, const std::string& script)
    {
        const std::string path = m_dir.file(name);
        EXPECT_TRUE(diskimage::makeSparseImage(path, kImageBytes));
        if (!script.empty())
        {
            const diskimage::CommandResult r = diskimage::sfdisk(path, script);
            EXPECT_EQ(r.status, 0) << r.output;
        }
        return path;
    }

    DriveLayout layoutOf(const std::string& path, uint32_t maxEntries = 105, bool* ok = nullptr)
    {
        setDrivePaths({path});
        const int fd = openDrive(0);
        EXPECT_GE(fd, 0);
        DriveLayout layout;
        const bool got = getDriveLayout(fd, maxEntries, &layout);
        if (ok)
            *ok = got;
        else
            EXPECT_TRUE(got);
        closeDrive(fd);
        return layout;
    }

    diskimage::TempDir m_dir;
};

TEST_F(PhysDriveTest, DrivesAreOnlyTheListedPaths)
{
    const std::string a = image("a.img", "");
    const std::string b = image("b.img", "");

    // Nothing configured: no drive at all.
    for (int d = 0; d < kMaxDrives; ++d)
        EXPECT_EQ(openDrive(d), -1) << d;

    // From the environment, empty entries keep their numbers free.
    ::setenv(kDriveListVariable, (a + ";;" + b).c_str(), 1);
    ASSERT_EQ(drivePaths(), (std::vector<std::string>{a, "", b}));
    int fd = openDrive(0);
    EXPECT_GE(fd, 0);
    closeDrive(fd);
    EXPECT_EQ(openDrive(1), -1);
    fd = openDrive(2);
    EXPECT_GE(fd, 0);
    closeDrive(fd);
    EXPECT_EQ(openDrive(3), -1);

    // A list set by the program wins over the environment.
    setDrivePaths({b});
    EXPECT_EQ(drivePaths(), std::vector<std::string>{b});
    EXPECT_EQ(openDrive(-1), -1);
    EXPECT_EQ(openDrive(kMaxDrives), -1);

    // A path that cannot be opened for writing is no drive.
    setDrivePaths({m_dir.file("missing.img")});
    EXPECT_EQ(openDrive(0), -1);
}

TEST_F(PhysDriveTest, LayoutsAnswerAsTheDriveQueryDoes)
{
    // No table: raw, nothing listed.
    DriveLayout raw = layoutOf(image("raw.img", ""));
    EXPECT_EQ(raw.style, PARTITION_STYLE_RAW);
    EXPECT_EQ(raw.partitionCount, 0u);

    // Primary partitions only: one group of four.
    DriveLayout primary = layoutOf(image("p.img", "label: dos\nstart=2048, size=20480, type=83\nstart=22528, size=4096, type=83\n"));
    EXPECT_EQ(primary.style, PARTITION_STYLE_MBR);
    ASSERT_EQ(primary.partitionCount, 4u);
    EXPECT_EQ(primary.entries[0].startingOffset, 2048ull * 512);
    EXPECT_EQ(primary.entries[0].partitionLength, 20480ull * 512);
    EXPECT_EQ(primary.entries[1].startingOffset, 22528ull * 512);
    EXPECT_EQ(primary.entries[2].partitionLength, 0u);

    // Logical partitions: a further group per extended boot record, the logical one first.
    DriveLayout logical = layoutOf(image("l.img",
        "label: dos\nstart=2048, size=20480, type=83\nstart=22528, size=100000, type=5\n"
        "start=24576, size=10240, type=83\nstart=36864, size=10240, type=83\nstart=49152, size=10240, type=83\n"));
    EXPECT_EQ(logical.style, PARTITION_STYLE_MBR);
    ASSERT_EQ(logical.partitionCount, 16u);
    const uint64_t starts[] = {2048, 24576, 36864, 49152};
    for (int g = 0; g < 4; ++g)
    {
        EXPECT_EQ(logical.entries[size_t(4 * g)].startingOffset, starts[g] * 512) << g;
        EXPECT_EQ(logical.entries[size_t(4 * g)].partitionLength, (g == 0 ? 20480ull : 10240ull) * 512) << g;
    }

    // GPT: every used entry in order.
    DriveLayout gpt = layoutOf(image("g.img", "label: gpt\nstart=2048, size=20480\nstart=22528, size=30000\nstart=60000, size=10000\n"));
    EXPECT_EQ(gpt.style, PARTITION_STYLE_GPT);
    ASSERT_EQ(gpt.partitionCount, 3u);
    EXPECT_EQ(gpt.entries[2].startingOffset, 60000ull * 512);
    EXPECT_EQ(gpt.entries[2].partitionLength, 10000ull * 512);

    // More entries than the caller has room for: the query fails.
    bool ok = true;
    layoutOf(m_dir.file("l.img"), 8, &ok);
    EXPECT_FALSE(ok);
}

TEST_F(PhysDriveTest, BrokenTablesAreBoundedNotFollowed)
{
    // A chain of extended boot records whose second links to itself ends there.
    std::vector<uint8_t> disk(64 * 512, 0);
    auto entry = [&](uint64_t sector, int slot, uint8_t type, uint32_t start, uint32_t size) {
        uint8_t* e = disk.data() + sector * 512 + 446 + 16 * slot;
        e[4] = type;
        std::memcpy(e + 8, &start, 4);
        std::memcpy(e + 12, &size, 4);
        disk[sector * 512 + 510] = 0x55;
        disk[sector * 512 + 511] = 0xAA;
    };
    entry(0, 0, 0x05, 8, 40);
    entry(8, 0, 0x83, 1, 4);
    entry(8, 1, 0x05, 10, 20);
    entry(18, 0, 0x83, 1, 4);
    entry(18, 1, 0x05, 10, 20); // the record itself again
    SectorReader read = [&](uint64_t sector, uint32_t count, uint8_t* out) {
        if ((sector + count) * 512 > disk.size())
            return false;
        std::memcpy(out, disk.data() + sector * 512, count * 512);
        return true;
    };
    DriveLayout layout;
    ASSERT_TRUE(parseDriveLayout(read, disk.size(), 105, &layout));
    EXPECT_EQ(layout.partitionCount, 12u);
    EXPECT_EQ(layout.entries[4].startingOffset, 9ull * 512);
    EXPECT_EQ(layout.entries[8].startingOffset, 19ull * 512);

    // A protective MBR whose GPT header claims an entry array past the end shows as the MBR.
    std::fill(disk.begin(), disk.end(), 0);
    entry(0, 0, 0xEE, 1, 63);
    std::memcpy(disk.data() + 512, "EFI PART", 8);
    const uint64_t farLba = 1000;
    std::memcpy(disk.data() + 512 + 72, &farLba, 8);
    const uint32_t count = 128, size = 128;
    std::memcpy(disk.data() + 512 + 80, &count, 4);
    std::memcpy(disk.data() + 512 + 84, &size, 4);
    ASSERT_TRUE(parseDriveLayout(read, disk.size(), 105, &layout));
    EXPECT_EQ(layout.style, PARTITION_STYLE_MBR);
}

TEST_F(PhysDriveTest, GeometryCountsWholeCylindersOf255By63)
{
    const std::string path = m_dir.file("geo.img");
    ASSERT_TRUE(diskimage::makeSparseImage(path, 1ull << 30));
    setDrivePaths({path});
    const int fd = openDrive(0);
    ASSERT_GE(fd, 0);
    DiskGeometry g;
    ASSERT_TRUE(getDriveGeometry(fd, &g));
    closeDrive(fd);
    EXPECT_EQ(g.bytesPerSector, 512u);
    EXPECT_EQ(g.tracksPerCylinder, 255u);
    EXPECT_EQ(g.sectorsPerTrack, 63u);
    EXPECT_EQ(g.cylinders, (1ull << 30) / 512 / (255 * 63));
}

} // namespace
