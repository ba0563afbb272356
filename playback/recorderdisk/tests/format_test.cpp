// Formatting partitions and whole disks, checked on the image by the independent python reader.
#include <cstdlib>
#include <cstring>

#include "DiskFixture.h"
#include "buffer/qzbase.h"
#include "buffer/qztime.h"
#include "disk/driver.h"
#include "disk/format.h"
#include "disk/items.h"
#include "ide/ide.h"

using namespace Vidrel::qzfs;

namespace qzfstest {
namespace {

// Fixture for format tests. Each test formats through the library, then lets a separate python
// program read the image file, so an error shared by the library's own writer and reader does not
// go unnoticed. The program's exit status tells whether the layout holds together, and single
// values are looked up as text in its output.
class FormatTest : public DiskFixture
{
protected:
    // The reader's path comes from the environment variable QZFSCHECK. If it is missing the test
    // fails, and an empty path is passed on because a std::string can't be built from null. base
    // is the sector at which the disk starts inside the image, 0 for a whole image.
    diskimage::CommandResult check(size_t image, uint64_t base = 0)
    {
        const char* checker = std::getenv("QZFSCHECK");
        EXPECT_NE(checker, nullptr);
        return diskimage::run({"python3", checker ? checker : "", imagePath(image), "--base", std::to_string(base)});
    }

    static bool has(const diskimage::CommandResult& r, const std::string& text)
    {
        return r.output.find(text) != std::string::npos;
    }

    // Builds the text exactly as the reader prints it, with one blank after the colon and the
    // value in decimal: field("close", 0x55) gives "close": 85.
    static std::string field(const char* name, uint64_t value)
    {
        return "\"" + std::string(name) + "\": " + std::to_string(value);
    }

    // One partition over the whole disk, as a whole-disk format writes it.
    void writeWholeTable(uint32_t disk)
    {
        IdeDiskDesc desc;
        ide_disk_detail(int(disk), &desc);
        PartitionInfo parts[4] = {{0, desc.sectors}, {0, 0}, {0, 0}, {0, 0}};
        ASSERT_EQ(qz_write_partitions(disk, parts, 4), 0);
    }

    // An otherwise empty sector with just the three bytes by which the format tells the trunk
    // flavour, so the choice can't depend on the rest of a record.
    std::vector<uint8_t> trunkMarkers() const
    {
        std::vector<uint8_t> s(512, 0);
        s[264] = 1;
        s[266] = 8;
        s[267] = 1;
        return s;
    }
};

TEST_F(FormatTest, WholeDiskFormatPassesTheIndependentReader)
{
    useImages({512ull << 20});
    ASSERT_EQ(qz_format_disk(0), 0);
    const diskimage::CommandResult r = check(0);
    ASSERT_EQ(r.status, 0) << r.output;

    // The format leaves a mounted, healthy v7 driver as the reader sees it.
    DriverParam* pdp = get_pdp(0, 0);
    ASSERT_NE(pdp, nullptr);
    EXPECT_EQ(pdp->error_flag, 0u);
    EXPECT_EQ(pdp->rev_clus, 64u);
    EXPECT_TRUE(has(r, "\"flavour\": \"v7\"")) << r.output;
    EXPECT_TRUE(has(r, field("total_clus", pdp->total_clus)));
    EXPECT_TRUE(has(r, field("data_offset", pdp->data_offset)));
    EXPECT_TRUE(has(r, field("close", 0x55)));
    EXPECT_TRUE(has(r, field("table_time", qz_packed_from_seconds(kNow))));
    // The hard-disk log holds the format line; the manager is empty.
    EXPECT_TRUE(has(r, "\"text\": \"format\"")) << r.output;
    EXPECT_TRUE(has(r, "\"tag\": \"Operation\""));
    // The reserve of 64 clusters has 262144 sectors; less 0x15000 = 86016 that leaves 176128, and
    // at 1024 each the manager has 172 blocks.
    EXPECT_TRUE(has(r, field("block_count", (64u * 4096 - 0x15000) / 1024)));
    EXPECT_TRUE(has(r, "\"items\": []"));

    // The reader is not fooled by a damaged copy.
    std::vector<uint8_t> mirror = readImage(0, 66);
    // A single changed bit in the mirror, with the record itself intact, must be enough to make
    // the reader fail.
    mirror[76] ^= 1;
    writeImage(0, 66, mirror);
    const diskimage::CommandResult bad = check(0);
    EXPECT_EQ(bad.status, 1);
    EXPECT_TRUE(has(bad, "driver 0: record and mirror differ")) << bad.output;
}

TEST_F(FormatTest, TheOldRecordDecidesTheFlavour)
{
    useImages({512ull << 20});
    writeWholeTable(0);
    // The order of the rows matters, since each format finds what the previous one left. The trunk
    // reserve is a fiftieth of the usable sectors: 1044225 / 50 = 20884, and 20884 / 4096 = 5
    // clusters in whole numbers, against a fixed 64 for v7.
    struct Row
    {
        const char* before;
        bool trunkBefore;
        const char* flavour;
        uint32_t rev;
    } rows[] = {
        {"blank", false, "v7", 64},
        {"trunk markers", true, "trunk", 1044225u / 50 / 4096},
        {"trunk driver", false, "trunk", 1044225u / 50 / 4096}, // formatted over the previous row
        {"trunk markers again", true, "trunk", 1044225u / 50 / 4096},
    };
    for (const Row& row : rows)
    {
        if (row.trunkBefore)
        {
            writeImage(0, 34, trunkMarkers());
            buffer_init();
        }
        ASSERT_EQ(qz_format_driver(0, 0, 4096), 0) << row.before;
        EXPECT_NE(takeLog().find(std::string("_qz_format_driver : the version is : ") +
                                 (row.trunkBefore || std::string(row.before) == "trunk driver" ? "trunk" : "v7")),
                  std::string::npos)
            << row.before;
        const diskimage::CommandResult r = check(0);
        EXPECT_EQ(r.status, 0) << row.before << r.output;
        EXPECT_TRUE(has(r, std::string("\"flavour\": \"") + row.flavour + "\"")) << row.before;
        EXPECT_TRUE(has(r, field("rev_clus", row.rev))) << row.before;
    }
    // A v7 driver stays v7.
    writeImage(0, 34, std::vector<uint8_t>(512, 0));
    buffer_init();
    ASSERT_EQ(qz_format_driver(0, 0, 4096), 0);
    ASSERT_EQ(qz_format_driver(0, 0, 4096), 0);
    EXPECT_TRUE(has(check(0), "\"flavour\": \"v7\""));
}

TEST_F(FormatTest, ClusterSizesOfThreeStepBy384)
{
    useImages({512ull << 20});
    writeWholeTable(0);
    ASSERT_EQ(qz_format_driver(0, 0, 3072), 0);
    const diskimage::CommandResult r = check(0);
    ASSERT_EQ(r.status, 0) << r.output;
    // Here the test loads the record itself before using get_pdp, as it formats a single driver
    // and not the whole disk.
    ASSERT_NE(fill_driver_param(0, 0, 0), nullptr);
    DriverParam* pdp = get_pdp(0, 0);
    // 3072 is 8 * 384, so areas that start on multiples of 384 sectors fit this cluster size.
    for (uint32_t offset : {pdp->second_dir_offset, pdp->index_offset, pdp->data_offset})
        EXPECT_EQ(offset % 384, 0u) << offset;
    EXPECT_EQ(pdp->sec_pre_clus, 3072u);
}

TEST_F(FormatTest, SqlAreaIsCarvedFromTheReserveOrRefusedWithoutWriting)
{
    useImages({2048ull << 20});
    ASSERT_EQ(qz_format_disk_ext(0, 4096, 5000), 0);
    diskimage::CommandResult r = check(0);
    ASSERT_EQ(r.status, 0) << r.output;
    DriverParam* pdp = get_pdp(0, 0);
    ASSERT_NE(pdp, nullptr);
    // The 5000 asked for need two clusters of 4096, and these are added to the usual 64. The sql
    // area starts behind those 64, at 262144 sectors into the data area.
    EXPECT_EQ(pdp->rev_clus, 66u);
    EXPECT_EQ(pdp->real_sql_clus, 2u);
    EXPECT_EQ(pdp->sql_offset, pdp->data_offset + 64u * 4096);
    EXPECT_EQ(pdp->sql_total_cap, 5000u);
    EXPECT_EQ(pdp->error_flag, 0u);

    // Fewer than 512 record clusters would be left: 5, and the disk is as it was.
    const std::vector<uint8_t> before = readImage(0, 0, 256);
    takeLog();
    // 2000000 needs 489 clusters. The image has at most 4194304 / 4096 = 1024, and 1024 - 64 - 489
    // = 471 is below the 512 that must remain.
    EXPECT_EQ(qz_format_driver_ext(0, 0, 4096, 2000000), 5);
    EXPECT_NE(takeLog().find("no enough space for rev_area."), std::string::npos);
    EXPECT_EQ(readImage(0, 0, 256), before);
}

TEST_F(FormatTest, BadParametersAreRefusedBeforeWriting)
{
    useImages({512ull << 20});
    writeWholeTable(0);
    uint64_t start = 0, total = 0;
    // Partition numbers run from 0 to 3, so 4 is out of range; partition 1 is valid but empty in
    // the table written above. Both get_sector_info and the format itself must refuse.
    struct Row
    {
        uint32_t part, spc;
        const char* message;
    } rows[] = {
        {4, 4096, "qz_format_driver bad parameter\n"},
        {0, 0, "qz_format_driver bad parameter\n"},
        {0, 1000, "qz_format_driver bad parameter\n"},
        {1, 4096, "qz_format_driver bad size of partition, 0\n"},
    };
    for (const Row& row : rows)
    {
        takeLog();
        EXPECT_EQ(get_sector_info(0, row.part, row.spc, &start, &total), 1);
        EXPECT_NE(takeLog().find(row.message), std::string::npos) << row.part << " " << row.spc;
        EXPECT_EQ(qz_format_driver(0, row.part, row.spc), 1);
    }
    EXPECT_EQ(readImage(0, 34), std::vector<uint8_t>(512, 0));
    ASSERT_EQ(get_sector_info(0, 0, 4096, &start, &total), 0);
    EXPECT_EQ(start, 0u);
    // The usable total is 4351 sectors smaller than the image's 1048576, so it must not be taken
    // for the partition size.
    EXPECT_EQ(total, 1044225u);

    // The default cluster size can be set; one that is no multiple of 256 is kept with a warning.
    qz_set_default_clus_size(1000);
    EXPECT_NE(takeLog().find("ASSERT: "), std::string::npos);
    EXPECT_EQ(qz_default_clus_size(), 1000u);
}

TEST_F(FormatTest, AFailedWholeDiskFormatIsReportedAsFailed)
{
    useImages({512ull << 20});
    EXPECT_EQ(qz_format_disk(5), 1); // no such disk

    // The driver record cannot be written: the disk is not formatted, and the caller hears so.
    failSectors(0, {34, 66}, -1, false, true);
    EXPECT_NE(qz_format_disk(0), 0);
    clearFailures();
    buffer_init();
    // The failed format leaves no driver that can be loaded, and once writes work again the same
    // disk can be formatted without further repair.
    EXPECT_EQ(fill_driver_param(0, 0, 0), nullptr);
    EXPECT_EQ(qz_format_disk(0), 0);
}

TEST_F(FormatTest, APartitionDiskIsFormattedInsideItsPartition)
{
    const std::string path = makeImage("gpt.img", 256ull << 20);
    // The first partition ends at 2048 + 131072 = 133120, exactly where the second starts, so
    // writing one sector too far would hit the neighbour.
    const diskimage::CommandResult t = diskimage::sfdisk(path, "label: gpt\nstart=2048, size=131072\nstart=133120, size=65536\n");
    ASSERT_EQ(t.status, 0) << t.output;
    setDrives({path});
    std::vector<uint8_t> sig(512, 0);
    std::memcpy(sig.data(), "QZFS4.1", 8);
    // The signature in its first sector is what makes the partition count as a disk, so it has to
    // be there before ide_init runs. The second partition gets none and the count stays at 1.
    writeImage(0, 2048, sig);
    std::vector<uint8_t> neighbour(512 * 4);
    for (size_t i = 0; i < neighbour.size(); ++i)
        neighbour[i] = uint8_t(i * 13);
    // The pattern goes into the first four and the last four sectors of the neighbour, 65536 - 4 =
    // 65532, to catch writes at either end.
    writeImage(0, 133120, neighbour);
    writeImage(0, 133120 + 65532, neighbour);
    ide_init();
    ASSERT_EQ(ide_disk_count(), 1);

    // With 4096 sectors a cluster this partition would have 131072 / 4096 = 32 clusters, fewer
    // than the reserve of 64; with 256 it has room for 512.
    qz_set_default_clus_size(256);
    ASSERT_EQ(qz_format_disk(0), 0);
    const diskimage::CommandResult r = check(0, 2048);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r, "\"size\": 131072")) << r.output;
    EXPECT_EQ(readImage(0, 133120, 4), neighbour);
    EXPECT_EQ(readImage(0, 133120 + 65532, 4), neighbour);
}

} // namespace
} // namespace qzfstest
