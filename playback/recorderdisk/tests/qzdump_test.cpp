// The file layer's smaller services: the fixed areas and the SQL area of the reserved clusters,
// the chain check, and the dumps of recordings and clusters.
#include <cstring>

#include "FileFixture.h"
#include "disk/driver.h"
#include "disk/format.h"
#include "file/qzdump.h"
#include "file/qzwrite.h"

using namespace Vidrel::qzfs;

namespace qzfstest {
namespace {

// Checks the byte-addressed fixed areas, the sector-addressed SQL area and the text dumps of a
// formatted image. Most checks use two routes: data goes in through the qz_ functions and is read
// back straight from the image, or the other way round, so a wrong offset shows up even when
// reader and writer agree. The dump functions deliver their result through the captured log, which
// takeLog returns and empties. A test therefore takes the log before the call whose output it
// examines.
class DumpTest : public FileFixture
{
};

TEST_F(DumpTest, FixedAreasChangeExactlyTheirBytes)
{
    DriverParam* pdp = formattedDisks({kFileImageBytes});
    // The two areas are 0x1000 sectors apart, which is 0x200000 bytes. The first argument of the
    // fixed-area functions chooses between them: 0 for areaA, 1 for areaB.
    const uint64_t areaA = pdp->start_sector + pdp->data_offset + 0x12000;
    const uint64_t areaB = pdp->start_sector + pdp->data_offset + 0x13000;
    std::vector<uint8_t> sector(512);
    EXPECT_EQ(qz_read_fixed_area(0, 0, 0, 0x200200, 512, sector.data()), 1);
    writeImage(0, areaA + 0x1000, std::vector<uint8_t>(512, 0x5A));
    buffer_init();
    // A read offset is rounded down to its sector: 0x2001FF / 512 gives sector 0x1000, the one
    // filled with 0x5A above.
    ASSERT_EQ(qz_read_fixed_area(0, 0, 0, 0x2001FF, 512, sector.data()), 0);
    EXPECT_EQ(sector, std::vector<uint8_t>(512, 0x5A)) << "the sector 0x1000 from the area's start";

    const std::vector<uint8_t> before = readImage(0, areaB, 3);
    const std::vector<uint8_t> bytes(100, 0xC3);
    // Bytes 1000 to 1099 lie in sectors 1 and 2 of the area, both only partly covered. The rest of
    // those sectors has to survive, which the comparison of all three sectors proves.
    ASSERT_EQ(qz_write_fixed_area(1, 0, 0, 1000, 100, bytes.data()), 0);
    std::vector<uint8_t> want = before;
    std::memcpy(want.data() + 1000, bytes.data(), 100);
    EXPECT_EQ(readImage(0, areaB, 3), want);
    // Across a sector boundary too, exactly the bytes given change; nothing past the area does.
    const std::vector<uint8_t> other(100, 0x3C);
    ASSERT_EQ(qz_write_fixed_area(1, 0, 0, 500, 100, other.data()), 0);
    std::memcpy(want.data() + 500, other.data(), 100);
    EXPECT_EQ(readImage(0, areaB, 3), want);
    // The last byte would lie 50 bytes past 0x200000, so the whole write is refused and not
    // shortened.
    EXPECT_EQ(qz_write_fixed_area(1, 0, 0, 0x200000 - 50, 100, bytes.data()), 1);
    const std::vector<uint8_t> whole(1024, 0x77);
    // Offset and length are both multiples of 512, so the write covers exactly sectors 2 and 3.
    ASSERT_EQ(qz_write_fixed_area(0, 0, 0, 1024, 1024, whole.data()), 0);
    EXPECT_EQ(readImage(0, areaA + 2, 2), whole);
    EXPECT_EQ(qz_read_fixed_area(0, 0, 1, 0, 512, sector.data()), 1) << "no such driver";
    pdp->error_flag = FS_DAMAGED;
    EXPECT_EQ(qz_read_fixed_area(0, 0, 0, 0, 512, sector.data()), 4);
    EXPECT_EQ(qz_write_fixed_area(0, 0, 0, 0, 512, sector.data()), 4);
    pdp->error_flag = 0;
}

TEST_F(DumpTest, TheSqlAreaIsReachedOnlyInsideItsSize)
{
    useImages({kFileImageBytes});
    std::vector<uint8_t> trunk(512, 0);
    trunk[264] = 1;
    trunk[266] = 8;
    trunk[267] = 1;
    writeImage(0, 34, trunk);
    buffer_init();
    ASSERT_EQ(qz_format_disk_ext(0, kSpc, 2000), 0);
    DriverParam* pdp = get_pdp(0, 0);
    ASSERT_NE(pdp, nullptr);
    uint32_t size = 0;
    EXPECT_EQ(qz_get_sql_size(0, 0, &size), 2000);
    EXPECT_EQ(size, 2000u);
    const std::vector<uint8_t> data = pattern(2 * 512, 4);
    // Offsets here count sectors, not bytes. 1998 + 2 = 2000 ends exactly at the size given to the
    // format, the last position allowed.
    ASSERT_EQ(qz_write_rev_area(0, 0, 1998, 2, data.data()), 0);
    EXPECT_EQ(readImage(0, pdp->start_sector + pdp->sql_offset + 1998, 2), data);
    std::vector<uint8_t> back(1024);
    ASSERT_EQ(qz_read_rev_area(0, 0, 1998, 2, back.data()), 0);
    EXPECT_EQ(back, data);
    takeLog();
    EXPECT_EQ(qz_read_rev_area(0, 0, 1999, 2, back.data()), -10);
    EXPECT_TRUE(logHas("error! qz_read_rev_area out_of_range. off:1999, sec:2, sql_total_cap:2000\n"));
    // The sum wraps to 1 in 64 bits, so a bare comparison of offset plus count with the size would
    // let it through.
    EXPECT_EQ(qz_write_rev_area(0, 0, ~uint64_t(0), 2, back.data()), -10) << "a sum that overflows";
    EXPECT_EQ(qz_write_rev_area(0, 3, 0, 1, back.data()), -7);
    EXPECT_EQ(qz_get_sql_size(0, 3, &size), -1);
}

TEST_F(DumpTest, ChainsRecordingsAndClustersAreDumped)
{
    DriverParam* pdp = formattedDisks({kFileImageBytes});
    // One sector more than two clusters makes a chain of three: first, first + 1 and first + 2.
    const uint32_t first = writeRecording(9, 2 * kSpc + 1, 1, 64, 1);
    writeRecording(10, 8, 2);
    takeLog();
    // The count in the log is that of links followed, 2 for three clusters.
    ASSERT_EQ(qz_check_chain(0, 0, first), 0);
    EXPECT_EQ(takeLog(), "next_clus = " + std::to_string(first + 1) + "\nnext_clus = " + std::to_string(first + 2) +
                             "\nbegin_clus:" + std::to_string(first) + ",last_clus:" + std::to_string(first + 2) +
                             ", count:2\n");

    qz_dump_driver(pdp);
    const std::string dump = takeLog();
    EXPECT_NE(dump.find("|dev|part|clus_no |chann| T|AV|    start_time   |     end_time    | file_len|  card_no\n"),
              std::string::npos);
    // The cluster number is right-aligned in eight columns, so the padding is computed from its
    // digits. Start and end are equal because the clock stood still during the recording.
    EXPECT_NE(dump.find("|  0|   0|" + std::string(8 - std::to_string(first).size(), ' ') + std::to_string(first) +
                        "|    9| A| 2|24- 5- 6  7: 8: 9|24- 5- 6  7: 8: 9|      256|        0|\n"),
              std::string::npos)
        << dump;
    EXPECT_NE(dump.find("|   10| R|"), std::string::npos);

    // The walk begins behind the cluster it is given, so rev_clus - 1 includes the first cluster
    // of the ring. The result can be passed back in to continue, and 0 means that the end was
    // reached.
    EXPECT_EQ(qz_dump_records(0, 0, pdp->rev_clus - 1, 1), first) << "the cursor after one recording";
    EXPECT_EQ(qz_dump_records(0, 0, first, 5), 0u) << "the walk ended";

    // A following cluster is dumped here, so its relation line has to lead back to the recording's
    // first cluster.
    dump_clus(0, 0, first + 1);
    const std::string clus = takeLog();
    EXPECT_NE(clus.find("dir_flag  | 0x02\n"), std::string::npos);
    EXPECT_NE(clus.find("card_info | [CH 9] [ALARM 1] [AV 2]\n"), std::string::npos);
    EXPECT_NE(clus.find("relation  | [FC " + std::string(6 - std::to_string(first).size(), ' ') + std::to_string(first)),
              std::string::npos);
    EXPECT_NE(clus.find("index_flag| [CH 9] [FLAG 0]\n"), std::string::npos);

    // A cluster whose index names another channel than its directory item.
    ASSERT_EQ(set_index_item_info(pdp, first + 1, build_index_byte(11, 0), true), 0);
    EXPECT_EQ(qz_dump_channel_mismatch(0, 0, pdp->rev_clus, 1), first + 1);
    // The line shows channel 9 from the directory item, not the 11 just put into the index.
    EXPECT_NE(takeLog().find("|    9| A|"), std::string::npos);
}

} // namespace
} // namespace qzfstest
