/*
 * Adds, expires, reads and searches the ring of user-data items on disk, working through cached
 * sector buffers. ud_first_item is the oldest slot still kept and ud_last_item the next slot to
 * write, so the ring reads as empty when the two are equal. Adding an item fills the slot at
 * ud_last_item, moves that index on, lets ud_check_item zero old items whose clusters have been
 * recorded over, and then saves the driver parameters. Searching and reading can run the same
 * expiry, but they leave the moved ud_first_item in memory without saving it.
 */
#include "disk/ud.h"

#include <cstring>

#include "buffer/buffer.h"
#include "buffer/qzbase.h"
#include "disk/driver.h"

namespace Vidrel {
namespace qzfs {

namespace {

const uint32_t kPerSector = QZ_SECTOR_SIZE / UD_ITEM_SIZE;
const uint32_t kClearRun = 4096;

// Items 1 .. count - 1 form the ring; the count comes from the disk and is kept to the area.
uint32_t itemCount(const DriverParam* pdp)
{
    // Slot 0 is not part of the ring, so a count of 0 or 1 would leave nothing to use and falls
    // back to UD_ITEM_COUNT, as a count that is too large does.
    const uint32_t n = pdp->ud_item_count;
    return n < 2 || n > UD_ITEM_COUNT ? UD_ITEM_COUNT : n;
}

uint32_t ringIndex(const DriverParam* pdp, uint32_t i) { return i == 0 || i >= itemCount(pdp) ? 1 : i; }

// With a count of 100, slot 98 is followed by 99 and slot 99 by 1, so a wrap skips slot 0.
uint32_t nextIndex(const DriverParam* pdp, uint32_t i) { return i + 1 >= itemCount(pdp) ? 1 : i + 1; }

// If a sector holds 32 items, item 70 lies in the third sector of the area (70 / 32 = 2), at place
// 6.
uint64_t itemSector(const DriverParam* pdp, uint32_t i) { return pdp->start_sector + pdp->ud_offset + i / kPerSector; }

// Holds the sector of the item being looked at while a walk stays in it.
class ItemCursor
{
public:
    explicit ItemCursor(DriverParam* pdp) : m_pdp(pdp) {}
    ~ItemCursor() { buffer_release(m_bh); }
    // The cursor owns one buffer reference, which a copy would release a second time.
    ItemCursor(const ItemCursor&) = delete;
    ItemCursor& operator=(const ItemCursor&) = delete;

    // The item's 16 bytes, or null when its sector cannot be read.
    uint8_t* at(uint32_t i)
    {
        const uint64_t sector = itemSector(m_pdp, i);
        if (!m_bh || m_sector != sector)
        {
            buffer_release(m_bh);
            m_bh = buffer_read(m_pdp->dev, sector);
            m_sector = sector;
            if (!m_bh)
                return nullptr;
        }
        // The pointer holds only until a call for an item in another sector, because that call
        // releases this buffer.
        return m_bh->data + (i % kPerSector) * UD_ITEM_SIZE;
    }
    void dirty() { m_bh->dirty = 1; }
    BufferHead* held() const { return m_bh; }
    uint64_t sector() const { return m_sector; }

private:
    DriverParam* m_pdp;
    BufferHead* m_bh = nullptr;
    uint64_t m_sector = 0;
};

// Even digits are the low half of a byte, odd ones the high half: a first byte of 0x21 gives digit
// 0 = 1 and digit 1 = 2.
uint8_t nibble(const uint8_t* number, int k) { return k % 2 == 0 ? number[k / 2] & 0x0F : number[k / 2] >> 4; }

} // namespace

int ud_clear_area(DriverParam* pdp)
{
    static const uint8_t zero[kClearRun * 512] = {};
    const uint64_t sectors = uint64_t(pdp->ud_item_size) * pdp->ud_item_count / QZ_SECTOR_SIZE;
    for (uint64_t done = 0; done < sectors; done += kClearRun)
    {
        // The last run is cut to the area's end: 10,000 sectors go out as 4,096, 4,096 and 1,808.
        const uint16_t n = uint16_t(sectors - done < kClearRun ? sectors - done : kClearRun);
        bwrite_multi(pdp->dev, n, pdp->start_sector + pdp->ud_offset + done, zero);
    }
    return 0;
}

int ud_add_item(DriverParam* pdp, uint32_t clus, const uint8_t data[UD_DATA_BYTES], uint32_t* item)
{
    // An index read from the disk outside the ring would write beyond the area.
    const uint32_t n = ringIndex(pdp, pdp->ud_last_item);
    const uint64_t sector = itemSector(pdp, n);
    int r;
    BufferHead* bh = buffer_read(pdp->dev, sector);
    if (!bh)
    {
        r = QZ_IO_READ_ERROR;
    }
    else
    {
        uint8_t* it = bh->data + (n % kPerSector) * UD_ITEM_SIZE;
        std::memcpy(it, data, UD_DATA_BYTES);
        wr32(it + 12, clus);
        // A cluster ahead of the current one is counted to the previous lap. In cycle 3 with
        // current cluster 500, cluster 600 is stored with lap 2 and cluster 400 with lap 3.
        it[11] = uint8_t(clus > pdp->current_cluster ? pdp->cycle_count - 1 : pdp->cycle_count);
        if (item)
            *item = n;
        qz_print("ud_add_item() ud_first_item:%u, ud_last_item:%u, offset:%u\n", pdp->ud_first_item, n, n % kPerSector);
        bh->dirty = 1;
        r = buffer_sync(bh);
        buffer_release(bh);
        pdp->ud_last_item = nextIndex(pdp, n);
        ud_check_item(pdp);
        save_pdp(pdp);
    }
    if (r == QZ_IO_READ_ERROR || r == QZ_IO_WRITE_ERROR || r == QZ_IO_DEVICE_GONE)
        qz_deal_write_error(pdp, sector, r);
    return r;
}

// Zeroes items from ud_first_item onwards until it meets one that is still valid, and makes that
// the new first item. It relies on items lying in the order they were recorded, since nothing
// behind the first valid item is looked at. In cycle 0 it does nothing.
int ud_check_item(DriverParam* pdp)
{
    if (pdp->cycle_count == 0)
        return 0;
    const uint32_t last = ringIndex(pdp, pdp->ud_last_item);
    uint32_t i = ringIndex(pdp, pdp->ud_first_item);
    int r = 0;
    {
        ItemCursor cursor(pdp);
        for (uint32_t steps = 0; i != last && steps < itemCount(pdp); ++steps)
        {
            uint8_t* it = cursor.at(i);
            if (!it)
            {
                r = QZ_IO_READ_ERROR;
                break;
            }
            const int lap = it[11] + 1;
            const uint32_t first = rd32(it + 12);
            // With cycle 5 and current cluster 300, a stored lap of 3 is outdated (3 + 1 < 5). A
            // stored lap of 4 is outdated for cluster 200, which has been passed again, but not
            // for cluster 400.
            const bool outdated = lap < pdp->cycle_count || (lap == pdp->cycle_count && first < pdp->current_cluster);
            if (!outdated)
                break;
            qz_print("del ud fir_clus=%u\n", first);
            std::memset(it, 0, UD_ITEM_SIZE);
            cursor.dirty();
            i = nextIndex(pdp, i);
        }
    }
    const int synced = sync_dev(pdp->dev);
    // After a failed read this is the slot that could not be read, so the next check resumes
    // there.
    pdp->ud_first_item = i;
    return r != 0 ? r : synced;
}

int ud_read_item(DriverParam* pdp, uint32_t item, uint32_t clus, uint8_t out[UD_DATA_BYTES])
{
    if (item == 0 || item >= itemCount(pdp))
        return UD_NOT_FOUND;
    BufferHead* bh = buffer_read(pdp->dev, itemSector(pdp, item));
    if (!bh)
        return QZ_IO_READ_ERROR;
    const uint8_t* it = bh->data + (item % kPerSector) * UD_ITEM_SIZE;
    // Slots are reused as the ring turns, so the index alone does not prove that the item belongs
    // to the caller's recording; the cluster must match too.
    if (rd32(it + 12) == clus)
    {
        std::memcpy(out, it, UD_DATA_BYTES);
        buffer_release(bh);
        return 0;
    }
    buffer_release(bh);
    ud_check_item(pdp);
    return UD_NOT_FOUND;
}

// The digit 0xF passes on either side, so an item without a digit at some place matches whatever
// the key has there. Byte 11, the lap, is not compared.
bool ud_key_matches(const uint8_t* key, const uint8_t* item)
{
    if (key[10] != UD_ANY_TYPE && key[10] != item[10])
        return false;
    for (int k = 0; k < 20; ++k)
    {
        const uint8_t a = nibble(key, k);
        const uint8_t b = nibble(item, k);
        if (a != 0xF && b != 0xF && a != b)
            return false;
    }
    return true;
}

// Looks at the items of one recording from start on, keeping to the type of the first item, and
// returns 0 once a whole group of count items matches the keys in order. Groups do not overlap:
// with two keys, items 0 and 1 are tried, then 2 and 3, but never 1 and 2.
int ud_search_items(DriverParam* pdp, const uint8_t* keys, uint8_t count, uint32_t clus, uint32_t start)
{
    if (pdp->close != CLOSE_CLEAN)
    {
        const int r = ud_check_item(pdp);
        if (r != 0)
        {
            qz_print("Error %d : ud_check_item(pdp)\n", r);
            return r;
        }
    }
    if (start == 0 || start >= itemCount(pdp) || count == 0)
        return UD_NOT_FOUND;
    const uint32_t last = ringIndex(pdp, pdp->ud_last_item);
    ItemCursor cursor(pdp);
    bool haveType = false;
    uint8_t type = 0;
    uint32_t position = 0;
    bool groupMatches = true;
    uint32_t i = start;
    for (uint32_t steps = 0; i != last && steps < itemCount(pdp); ++steps, i = nextIndex(pdp, i))
    {
        const uint8_t* it = cursor.at(i);
        if (!it)
            return QZ_IO_READ_ERROR;
        if (!haveType)
        {
            type = it[10];
            haveType = true;
        }
        if (it[10] != type)
            continue;
        // An item of the same type with another cluster marks the end of this recording's items.
        if (rd32(it + 12) != clus)
            return UD_NOT_FOUND;
        const uint32_t j = position % count;
        if (j == 0)
            groupMatches = true;
        if (groupMatches)
            groupMatches = ud_key_matches(keys + size_t(j) * UD_DATA_BYTES, it);
        ++position;
        if (j + 1 == count && groupMatches)
            return 0;
    }
    return UD_NOT_FOUND;
}

// Moves ud_first_item past slots whose cluster is 0, as ud_check_item leaves them, up to the first
// used slot or ud_last_item. It changes only the value in memory, and a read error leaves that
// value as it was.
int restore_ud_area(DriverParam* pdp)
{
    const uint32_t last = ringIndex(pdp, pdp->ud_last_item);
    ItemCursor cursor(pdp);
    if (!cursor.at(last))
        return QZ_IO_READ_ERROR;
    qz_print("restore_ud_area add %u-->", last);
    uint32_t i = ringIndex(pdp, pdp->ud_first_item);
    for (uint32_t steps = 0; i != last && steps < itemCount(pdp); ++steps)
    {
        const uint8_t* it = cursor.at(i);
        if (!it)
            return QZ_IO_READ_ERROR;
        if (rd32(it + 12) != 0)
            break;
        i = nextIndex(pdp, i);
    }
    pdp->ud_first_item = i;
    qz_print("%u\n", i);
    return 0;
}

void ud_print_card_no(const uint8_t* it)
{
    // Bytes go out from 9 down to 0, so the number starts with digit 19, the high half of byte 9.
    qz_print("CardNO: %02d %02x%02x%02x%02x%02x%02x%02x%02x%02x%02x\n", it[10], it[9], it[8], it[7], it[6], it[5], it[4],
             it[3], it[2], it[1], it[0]);
}

void ud_dump_driver(DriverParam* pdp)
{
    const uint32_t last = ringIndex(pdp, pdp->ud_last_item);
    uint32_t i = ringIndex(pdp, pdp->ud_first_item);
    qz_print("dev=%u:\n", pdp->dev);
    qz_print("first_item:%u,--last_item:%u\n", i, last);
    qz_print("|first_clus|         NO            |\n");
    ItemCursor cursor(pdp);
    for (uint32_t steps = 0; i != last && steps < itemCount(pdp); ++steps, i = nextIndex(pdp, i))
    {
        const uint8_t* it = cursor.at(i);
        if (!it)
            return;
        qz_print("|%10u| %02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x|\n", rd32(it + 12), it[10], it[9], it[8], it[7],
                 it[6], it[5], it[4], it[3], it[2], it[1], it[0]);
        qz_sleep(10);
    }
}

void ud_dump_all()
{
    for (int s = 0; s < QZ_MAX_DRIVERS; ++s)
    {
        DriverParam* pdp = qz_driver_slot(s);
        if (pdp->driver_type != DRIVER_TYPE_FREE)
            ud_dump_driver(pdp);
    }
}

} // namespace qzfs
} // namespace Vidrel
