// The user-data ring: items added at its end and wrapping past its last item to item 1, outdated
// items dropped as the write position passes their recordings, matching against search keys, and
// the ring's start restored after an unclean shutdown.
#include <cstring>

#include "FileFixture.h"
#include "buffer/qzbase.h"
#include "disk/driver.h"
#include "disk/ud.h"

using namespace Vidrel::qzfs;

namespace qzfstest {
namespace {

// 12 data bytes: digits (nibbles, low first; 0xF none) and the type.
std::vector<uint8_t> card(const char* digits, uint8_t type)
{
    std::vector<uint8_t> d(12, 0xFF);
    for (int k = 0; k < 20; ++k)
    {
        const uint8_t v = digits[k] ? (digits[k] == '?' ? 0xF : uint8_t(digits[k] - '0')) : 0xF;
        d[k / 2] = k % 2 ? uint8_t((d[k / 2] & 0x0F) | v << 4) : uint8_t((d[k / 2] & 0xF0) | v);
        if (!digits[k])
        {
            for (int j = k + 1; j < 20; ++j)
                d[j / 2] |= j % 2 ? 0xF0 : 0x0F;
            break;
        }
    }
    d[10] = type;
    d[11] = 0;
    return d;
}

class UserDataTest : public FileFixture
{
protected:
    void SetUp() override
    {
        FileFixture::SetUp();
        pdp = formattedDisks({kFileImageBytes});
        ASSERT_NE(pdp, nullptr);
    }
    // The 16 bytes of item i on the disk.
    std::vector<uint8_t> itemOnDisk(uint32_t i)
    {
        const std::vector<uint8_t> s = readImage(0, pdp->start_sector + pdp->ud_offset + i / 32);
        return std::vector<uint8_t>(s.begin() + (i % 32) * 16, s.begin() + (i % 32) * 16 + 16);
    }
    uint32_t add(uint32_t clus, const std::vector<uint8_t>& data)
    {
        uint32_t at = 0;
        EXPECT_EQ(ud_add_item(pdp, clus, data.data(), &at), 0);
        return at;
    }
    DriverParam* pdp = nullptr;
};

TEST_F(UserDataTest, TheRingWrapsPastItsLastItemToItemOne)
{
    const uint32_t count = pdp->ud_item_count;
    pdp->ud_first_item = pdp->ud_last_item = count - 1;
    const std::vector<uint8_t> a = card("1234", 7), b = card("5678", 7);
    EXPECT_EQ(add(900, a), count - 1);
    EXPECT_EQ(pdp->ud_last_item, 1u);
    EXPECT_EQ(add(900, b), 1u) << "item 0 is never used";
    EXPECT_EQ(pdp->ud_last_item, 2u);
    EXPECT_EQ(rd32(itemOnDisk(1).data() + 12), 900u);
    EXPECT_EQ(std::memcmp(itemOnDisk(1).data(), b.data(), 11), 0);
    DriverParam onDisk;
    decode_driver_param(readImage(0, pdp->start_sector + 34).data(), &onDisk);
    EXPECT_EQ(onDisk.ud_last_item, 2u) << "the ring's end is saved with every item";

    // A search over the wrap reads item 1 from its own place; the order of the keys counts.
    std::vector<uint8_t> keys = a;
    keys.insert(keys.end(), b.begin(), b.end());
    EXPECT_EQ(ud_search_items(pdp, keys.data(), 2, 900, count - 1), 0);
    std::vector<uint8_t> swapped = b;
    swapped.insert(swapped.end(), a.begin(), a.end());
    EXPECT_EQ(ud_search_items(pdp, swapped.data(), 2, 900, count - 1), UD_NOT_FOUND);
    EXPECT_EQ(ud_search_items(pdp, keys.data(), 2, 901, count - 1), UD_NOT_FOUND) << "another recording's items";

    uint8_t out[12];
    EXPECT_EQ(ud_read_item(pdp, 1, 900, out), 0);
    EXPECT_EQ(std::memcmp(out, b.data(), 10), 0);
    EXPECT_EQ(ud_read_item(pdp, 1, 901, out), UD_NOT_FOUND);
    failSectors(0, {pdp->start_sector + pdp->ud_offset}, -1, true, false);
    buffer_init();
    EXPECT_EQ(ud_read_item(pdp, 0, 900, out), UD_NOT_FOUND) << "item 0 is not read";
}

TEST_F(UserDataTest, ItemsOfOverwrittenRecordingsAreDropped)
{
    // Laps as the items were written: the first in lap 1, the others in lap 2.
    const uint32_t first = add(500, card("1", 1));
    add(600, card("2", 1));
    const uint32_t kept = add(900, card("3", 1));
    for (uint32_t i : {first, first + 1, kept})
    {
        BufferHead* bh = buffer_read(0, pdp->start_sector + pdp->ud_offset + i / 32);
        bh->data[(i % 32) * 16 + 11] = i == first ? 1 : 2;
        bh->dirty = 1;
        buffer_sync(bh);
        buffer_release(bh);
    }
    pdp->cycle_count = 3;
    pdp->current_cluster = 700;
    takeLog();
    ASSERT_EQ(ud_check_item(pdp), 0);
    EXPECT_EQ(pdp->ud_first_item, kept);
    EXPECT_TRUE(logHas("del ud fir_clus=500\n"));
    EXPECT_TRUE(logHas("del ud fir_clus=600\n"));
    EXPECT_EQ(itemOnDisk(first), std::vector<uint8_t>(16, 0));
    EXPECT_EQ(rd32(itemOnDisk(kept).data() + 12), 900u);

    // A recording beyond the write position belongs to the lap before.
    const uint32_t late = add(5000, card("4", 1));
    EXPECT_EQ(itemOnDisk(late)[11], 2);
    const uint32_t early = add(650, card("5", 1));
    EXPECT_EQ(itemOnDisk(early)[11], 3);
}

TEST_F(UserDataTest, KeysMatchByTypeAndDigitWithWildcards)
{
    const std::vector<uint8_t> item = card("31415926", 4);
    struct Case
    {
        std::vector<uint8_t> key;
        bool match;
    } cases[] = {
        {card("31415926", 4), true},
        {card("31415926", 255), true},
        {card("", 255), true},          // every digit 0xF, any type
        {card("3141????", 4), true},
        {card("31415927", 4), false},
        {card("31415926", 3), false},
        {card("314159260", 4), true},   // the item has no digit there
    };
    for (const Case& c : cases)
        EXPECT_EQ(ud_key_matches(c.key.data(), item.data()), c.match);
}

TEST_F(UserDataTest, RestoreSkipsEmptyItemsAtTheStartOfTheRing)
{
    const uint32_t a = add(100, card("1", 1));
    add(200, card("2", 1));
    const uint32_t c = add(300, card("3", 1));
    for (uint32_t i : {a, a + 1})
    {
        BufferHead* bh = buffer_read(0, pdp->start_sector + pdp->ud_offset + i / 32);
        std::memset(bh->data + (i % 32) * 16, 0, 16);
        bh->dirty = 1;
        buffer_sync(bh);
        buffer_release(bh);
    }
    takeLog();
    ASSERT_EQ(restore_ud_area(pdp), 0);
    EXPECT_EQ(pdp->ud_first_item, c);
    EXPECT_EQ(pdp->ud_last_item, c + 1);
    EXPECT_TRUE(logHas("restore_ud_area add " + std::to_string(c + 1) + "-->" + std::to_string(c) + "\n"));
}

} // namespace
} // namespace qzfstest
