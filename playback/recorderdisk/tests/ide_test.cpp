// Detection of recorder disks among the configured drives and sector transfers on them.
#include <cstring>

#include "DiskFixture.h"
#include "ide/ide.h"

using namespace Vidrel::qzfs;

namespace qzfstest {
namespace {

class IdeTest : public DiskFixture
{
protected:
    std::string image(const std::string& name, const std::string& table, std::vector<uint64_t> signedAt)
    {
        const std::string path = makeImage(name, 64ull << 20);
        if (!table.empty())
        {
            const diskimage::CommandResult r = diskimage::sfdisk(path, table);
            EXPECT_EQ(r.status, 0) << r.output;
        }
        m_images.push_back(path);
        for (uint64_t sector : signedAt)
            writeImage(m_images.size() - 1, sector, signature());
        return path;
    }

    static std::vector<uint8_t> signature()
    {
        std::vector<uint8_t> s(512, 0);
        std::memcpy(s.data(), "QZFS4.1", 8);
        return s;
    }

    static std::vector<uint8_t> pattern(uint8_t seed, uint32_t sectors)
    {
        std::vector<uint8_t> d(size_t(sectors) * 512);
        for (size_t i = 0; i < d.size(); ++i)
            d[i] = uint8_t(seed + i * 7);
        return d;
    }
};

const uint64_t kGeometrySectors = (64ull << 20) / 512 / 16065 * 16065;
const uint64_t kDriveSectors = (64ull << 20) / 512;

TEST_F(IdeTest, FindsRecorderDisksAmongTheDrives)
{
    const std::string plain = image("plain.img", "", {});
    const std::string raw = image("raw.img", "", {0});
    const std::string gpt = image("gpt.img", "label: gpt\nstart=2048, size=8192\nstart=12288, size=8192\nstart=24576, size=16384\n", {24576});
    // Its sector 0 is the MBR, so the drive is not taken although a partition is signed.
    const std::string mbr = image("mbr.img", "label: dos\nstart=2048, size=8192, type=83\n", {2048});
    setDrives({plain, raw, "", gpt, mbr});
    ASSERT_EQ(ide_init(), 1);

    IdeInfo64 info;
    ASSERT_EQ(ide_getinfo64(&info), 2);
    EXPECT_EQ(info.disk_count, 2);
    EXPECT_EQ(info.present_mask, 0x3u);
    // Sizes are the drive geometry's, also for the disk that is a partition.
    EXPECT_EQ(info.sizes[0], kGeometrySectors);
    EXPECT_EQ(info.sizes[1], kGeometrySectors);
    EXPECT_EQ(info.sizes[2], 0u);

    IdeDiskDesc desc;
    ASSERT_EQ(ide_disk_detail(0, &desc), 0);
    EXPECT_EQ(desc.sectors, kGeometrySectors);
    ASSERT_EQ(ide_disk_detail(1, &desc), 0);
    EXPECT_STREQ(desc.name, "/mnt/ideb");
    EXPECT_STREQ(desc.number, "1");
    EXPECT_EQ(desc.sectors, 16384u);

    // Sector 0 of disk 1 is the partition's first sector, for reading and for writing.
    std::vector<uint8_t> sector(512);
    ASSERT_EQ(ide_read_sectors(1, 1, 0, sector.data()), 0);
    EXPECT_EQ(std::memcmp(sector.data(), "QZFS4.1", 8), 0);
    const std::vector<uint8_t> data = pattern(3, 2);
    ASSERT_EQ(ide_write_sectors(1, 2, 5, data.data()), 0);
    EXPECT_EQ(readImage(3, 24576 + 5, 2), data);
}

TEST_F(IdeTest, EachSignedPartitionOfOneDriveIsItsOwnDisk)
{
    const std::string gpt = image("two.img", "label: gpt\nstart=2048, size=8192\nstart=12288, size=8192\n", {2048, 12288});
    setDrives({gpt});
    ide_init();
    ASSERT_EQ(ide_disk_count(), 2);

    // A write to the second disk lands in the second partition, not at the first one's place.
    const std::vector<uint8_t> a = pattern(1, 1), b = pattern(9, 1);
    ASSERT_EQ(ide_write_sectors(0, 1, 10, a.data()), 0);
    ASSERT_EQ(ide_write_sectors(1, 1, 10, b.data()), 0);
    EXPECT_EQ(readImage(0, 2048 + 10), a);
    EXPECT_EQ(readImage(0, 12288 + 10), b);

    // A transfer that would leave the partition fails and touches nothing beyond it.
    std::vector<uint8_t> two = pattern(5, 2);
    EXPECT_EQ(ide_write_sectors(0, 2, 8191, two.data()), -1);
    EXPECT_EQ(ide_read_sectors(0, 2, 8191, two.data()), -1);
    EXPECT_EQ(ide_write_sectors(0, 1, 8191, two.data()), 0);
    EXPECT_EQ(readImage(0, 2048 + 8192), std::vector<uint8_t>(512, 0));
    EXPECT_EQ(readImage(0, 12288), signature());

    // Closing the shared drive once ends both disks.
    qz_close_disks();
    EXPECT_EQ(ide_read_sectors(0, 1, 0, two.data()), -1);
    EXPECT_EQ(ide_read_sectors(1, 1, 0, two.data()), -1);
    EXPECT_EQ(ide_disk_count(), 2);
}

TEST_F(IdeTest, TransfersAreBoundedToTheDisk)
{
    const std::string raw = image("raw.img", "", {0});
    setDrives({raw});
    ide_init();
    std::vector<uint8_t> buf(512 * 3);
    struct Case
    {
        uint16_t disk, count;
        uint64_t sector;
        int result;
    } cases[] = {
        {0, 0, 5, 0},                       // nothing moves, and that succeeds
        {0, 0, kDriveSectors, 0},
        {0, 1, kGeometrySectors, 0},        // past the whole cylinders, still on the drive
        {0, 1, kDriveSectors - 1, 0},       // the last sector
        {0, 1, kDriveSectors, -1},          // one past the end
        {0, 3, kDriveSectors - 2, -1},
        {0, 1, ~0ull, -1},
        {1, 1, 0, -1},                      // no such disk
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(ide_read_sectors(c.disk, c.count, c.sector, buf.data()), c.result) << c.sector;
        EXPECT_EQ(ide_write_sectors(c.disk, c.count, c.sector, buf.data()), c.result) << c.sector;
    }

    // A new detection starts from scratch.
    setDrives({});
    ide_init();
    EXPECT_EQ(ide_disk_count(), 0);
    EXPECT_EQ(ide_read_sectors(0, 1, 0, buf.data()), -1);
}

} // namespace
} // namespace qzfstest
