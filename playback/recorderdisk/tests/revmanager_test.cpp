// The reserved-area manager on a freshly formatted driver: items by name in whole blocks, their
// content, deletion, and the checks on names, sizes and bounds.
#include <cstdlib>
#include <cstring>

#include "DiskFixture.h"
#include "buffer/qzbase.h"
#include "disk/driver.h"
#include "disk/revmanager.h"

using namespace Vidrel::qzfs;

namespace qzfstest {
namespace {

class RevManagerTest : public DiskFixture
{
protected:
    void SetUp() override
    {
        DiskFixture::SetUp();
        pdp = formatted({512ull << 20});
        ASSERT_NE(pdp, nullptr);
        ASSERT_EQ(rev_manager_area_header_check(0, 0), 0);
        RevManagerHeader h;
        ASSERT_EQ(rev_manager_read_header(pdp, &h), 0);
        space = h.space_offs;
        ASSERT_EQ(space, pdp->data_offset + 0x15000);
    }

    uint64_t map()
    {
        RevManagerHeader h;
        EXPECT_EQ(rev_manager_read_header(pdp, &h), 0);
        return h.map;
    }

    DriverParam* pdp = nullptr;
    uint32_t space = 0;
};

TEST_F(RevManagerTest, ItemsTakeWholeBlocksFirstFit)
{
    struct Row
    {
        const char* name;
        uint32_t sectors;
        int result;
        uint32_t firstBlock, blocks;
    } rows[] = {
        {"one", 1024, 0, 0, 1},
        {"two", 1025, 0, 1, 2},  // one sector more takes a second block
        {"big", 65 * 1024, 1, 0, 0},
        {"fill", 61 * 1024, 0, 3, 61},
        {"more", 1, 3, 0, 0},    // the 64-block map is full
    };
    for (const Row& r : rows)
    {
        RevItemDesc d;
        std::memset(&d, 0, sizeof d);
        EXPECT_EQ(rev_manager_add_item(0, 0, r.name, r.sectors, &d), r.result) << r.name;
        if (r.result != 0)
            continue;
        EXPECT_STREQ(d.name, r.name);
        EXPECT_EQ(d.first_sector, space + r.firstBlock * 1024) << r.name;
        EXPECT_EQ(d.size, r.blocks * 1024) << r.name;
    }
    EXPECT_EQ(map(), ~0ull);

    // Freed blocks are found again; the header and the item table agree on disk.
    ASSERT_EQ(rev_manager_del_item(0, 0, "two"), 0);
    EXPECT_EQ(map(), ~0ull & ~(3ull << 1));
    RevItemDesc d;
    ASSERT_EQ(rev_manager_add_item(0, 0, "again", 1500, &d), 0);
    EXPECT_EQ(d.first_sector, space + 1024);
    const diskimage::CommandResult r = diskimage::run({"python3", std::getenv("QZFSCHECK"), imagePath(0)});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("\"name\": \"again\""), std::string::npos) << r.output;
}

TEST_F(RevManagerTest, AllSixtyFourBlocksAreFreedAtOnce)
{
    RevItemDesc d;
    ASSERT_EQ(rev_manager_add_item(0, 0, "all", 64 * 1024, &d), 0);
    EXPECT_EQ(d.first_sector, space);
    EXPECT_EQ(map(), ~0ull);
    ASSERT_EQ(rev_manager_del_item(0, 0, "all"), 0);
    EXPECT_EQ(map(), 0u);
    uint32_t count = 8;
    RevItemDesc items[8];
    ASSERT_EQ(rev_manager_read_items(0, 0, items, &count), 0);
    EXPECT_EQ(count, 0u);
}

TEST_F(RevManagerTest, NamesAreCheckedAndMatchedByPrefix)
{
    RevItemDesc d;
    EXPECT_EQ(rev_manager_add_item(0, 0, nullptr, 10, &d), 7);
    EXPECT_EQ(rev_manager_add_item(0, 0, "eightchr", 10, &d), 7);
    EXPECT_NE(takeLog().find("fail to add item : eightchr, the item_name size is greater than : 8\n"), std::string::npos);
    ASSERT_EQ(rev_manager_add_item(0, 0, "sevench", 10, &d), 0);
    ASSERT_EQ(rev_manager_add_item(0, 0, "abc", 10, &d), 0);
    EXPECT_EQ(rev_manager_add_item(0, 0, "ab", 10, &d), 1); // a prefix of a stored name counts as existing
    EXPECT_EQ(rev_manager_add_item(0, 0, "abc", 10, &d), 1);
    EXPECT_EQ(rev_manager_add_item(0, 0, "x", 0, &d), 1);

    // The stored item: name in bytes 0-6 with byte 7 zero, then place, size, slot, mark, word.
    RevManagerHeader h;
    ASSERT_EQ(rev_manager_read_header(pdp, &h), 0);
    const std::vector<uint8_t> table = readImage(0, h.item_table);
    EXPECT_EQ(std::memcmp(table.data(), "sevench", 8), 0);
    EXPECT_EQ(rd32(table.data() + 8), space);
    EXPECT_EQ(rd32(table.data() + 12), 1024u);
    EXPECT_EQ(rd16(table.data() + 32 + 16), 1u);
    EXPECT_EQ(rd16(table.data() + 32 + 18), 1u);
    EXPECT_EQ(rd32(table.data() + 32 + 20), QZ_VALID_FLAG);
    EXPECT_EQ(h.flags[0], 1);
    EXPECT_EQ(h.flags[1], 1);

    EXPECT_EQ(rev_manager_del_item(0, 0, "zz"), 2);
    EXPECT_EQ(rev_manager_del_item(0, 0, "eightchr"), 7);
    ASSERT_EQ(rev_manager_del_item(0, 0, "ab"), 0); // the first item whose name begins with it
    uint32_t count = 2;
    RevItemDesc items[2];
    ASSERT_EQ(rev_manager_read_items(0, 0, items, &count), 0);
    ASSERT_EQ(count, 1u);
    EXPECT_STREQ(items[0].name, "sevench");
    EXPECT_EQ(readImage(0, h.item_table)[32], 0); // the deleted item is cleared
}

TEST_F(RevManagerTest, SlotsRunOutAndListingsStopAtTheRoom)
{
    // A full slot table: 128 items, with the block map cleared between adds so space lasts.
    RevManagerHeader h;
    for (int i = 0; i < 128; ++i)
    {
        RevItemDesc d;
        ASSERT_EQ(rev_manager_add_item(0, 0, ("n" + std::to_string(i)).c_str(), 1, &d), 0) << i;
        ASSERT_EQ(rev_manager_read_header(pdp, &h), 0);
        h.map = 0;
        ASSERT_EQ(rev_manager_write_header(pdp, &h), 0);
    }
    takeLog();
    RevItemDesc d;
    EXPECT_EQ(rev_manager_add_item(0, 0, "last", 1, &d), 3);
    EXPECT_NE(takeLog().find("rev_manager_add_item, lack_space..item_indx<128>.\n"), std::string::npos);

    uint32_t count = 2;
    RevItemDesc items[3];
    ASSERT_EQ(rev_manager_read_items(0, 0, items, &count), 0);
    EXPECT_EQ(count, 2u);
    EXPECT_STREQ(items[1].name, "n1");
    count = 0;
    ASSERT_EQ(rev_manager_read_items(0, 0, items, &count), 0);
    EXPECT_EQ(count, 0u);
}

TEST_F(RevManagerTest, ContentStaysInsideTheReservedClusters)
{
    RevItemDesc d;
    ASSERT_EQ(rev_manager_add_item(0, 0, "data", 2048, &d), 0);
    std::vector<uint8_t> data(2048 * 512);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 31 + 7);
    ASSERT_EQ(rev_manager_write_content(0, 0, d.first_sector, d.size, data.data()), 0);
    EXPECT_EQ(readImage(0, d.first_sector + 2047), std::vector<uint8_t>(data.end() - 512, data.end()));
    std::vector<uint8_t> back(data.size());
    ASSERT_EQ(rev_manager_read_content(0, 0, d.first_sector, d.size, back.data()), 0);
    EXPECT_EQ(back, data);

    const uint32_t end = pdp->data_offset + pdp->rev_clus * pdp->sec_pre_clus;
    struct Row
    {
        uint32_t first, sectors;
    } refused[] = {
        {pdp->rev_manager_offset - 1, 1}, // below the manager
        {end - 1, 2},                     // past the reserved clusters
        {0xFFFFFFF0u, 0x20},              // wraps 32 bits
        {pdp->rev_manager_offset, 0x10000}, // more than one transfer can move
        {d.first_sector, 0},
    };
    for (const Row& r : refused)
    {
        EXPECT_EQ(rev_manager_read_content(0, 0, r.first, r.sectors, back.data()), 1) << r.first;
        EXPECT_EQ(rev_manager_write_content(0, 0, r.first, r.sectors, data.data()), 1) << r.first;
    }
    EXPECT_EQ(readImage(0, end - 1), std::vector<uint8_t>(512, 0));
    EXPECT_EQ(rev_manager_read_content(0, 3, d.first_sector, 1, back.data()), 1);
}

TEST_F(RevManagerTest, HeaderChecksAndRepair)
{
    // A damaged first copy of the header is repaired from the valid mirror.
    std::vector<uint8_t> bad = readImage(0, pdp->rev_manager_offset);
    wr32(bad.data() + 508, 0);
    bad[272] ^= 0xFF;
    writeImage(0, pdp->rev_manager_offset, bad);
    buffer_init();
    EXPECT_EQ(rev_manager_area_header_check(0, 0), 0);
    EXPECT_EQ(readImage(0, pdp->rev_manager_offset), readImage(0, pdp->rev_manager_offset + 32));

    // A header with no block size is not used (it would divide by zero).
    RevManagerHeader h;
    ASSERT_EQ(rev_manager_read_header(pdp, &h), 0);
    h.block_size = 0;
    ASSERT_EQ(rev_manager_write_header(pdp, &h), 0);
    RevItemDesc d;
    EXPECT_EQ(rev_manager_add_item(0, 0, "x", 10, &d), 1);
    EXPECT_EQ(rev_manager_del_item(0, 0, "x"), 1);

    // Recreating the area gives an empty, valid manager.
    ASSERT_EQ(rev_manager_area_create(0, 0), 0);
    ASSERT_EQ(rev_manager_read_header(pdp, &h), 0);
    EXPECT_EQ(h.block_size, 1024u);
    EXPECT_EQ(h.space_offs, pdp->data_offset + 0x15000);
    EXPECT_EQ(rev_manager_area_create(0, 3), 6);

    struct Row
    {
        uint32_t offset, errorFlag;
        int result;
    } rows[] = {
        {pdp->data_offset + 0x14000, FS_DAMAGED, 5},
        {pdp->data_offset + 0x14001, 0, 4},
        {pdp->data_offset + 0x14000, 0, 0},
    };
    for (const Row& r : rows)
    {
        pdp->rev_manager_offset = r.offset;
        pdp->error_flag = r.errorFlag;
        EXPECT_EQ(rev_manager_area_header_check(0, 0), r.result) << r.offset;
    }

    // The area must lie after the free-used area and inside the reserve.
    pdp->rev_manager_offset = pdp->free_offset;
    EXPECT_EQ(rev_manager_area_init(pdp, pdp->free_offset + 4096, 1024), 1);
    EXPECT_NE(takeLog().find("rev_manager_area_init, offset:"), std::string::npos);
}

} // namespace
} // namespace qzfstest
