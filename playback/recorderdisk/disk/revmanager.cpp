/*
 * Manages named storage regions in the reserved clusters at the front of a partition. A mirrored
 * header holds one flag per item slot and a 64-bit map of used blocks, and a separate table holds
 * the items with their names and sector ranges. Adding and deleting work on a copy of the header
 * in memory and then write header and item back in an order that keeps a half-done change
 * harmless. The area has to be created before items can be added. Sector numbers in the header and
 * items are relative to the partition, and start_sector is added just before disk access. No
 * locking is done here.
 */
#include "disk/revmanager.h"

#include <cstring>

#include "buffer/qzbase.h"
#include "disk/driver.h"
#include "disk/fieldcodec.h"

namespace Vidrel {
namespace qzfs {

namespace {

// One list of byte offsets serves both decoding and encoding, so the two directions cannot drift
// apart. The numbers are the on-disk layout: changing one makes existing headers unreadable.
// Header is a template parameter so that the encoder can pass a const header.
template <typename Header, typename Visit>
void headerFields(Header& h, const Visit& v)
{
    v(0, h.area_offset);
    v(4, h.area_size);
    v(8, h.word8);
    v(12, h.item_table);
    // The flags lie two bytes apart from byte 16 on and have to end before space_offs at 272,
    // which leaves room for 128 of them.
    for (uint32_t i = 0; i < REV_ITEM_COUNT; ++i)
        v(16 + 2 * i, h.flags[i]);
    v(272, h.space_offs);
    v(276, h.space_size);
    v(280, h.block_size);
    v(284, h.block_count);
    v(288, h.map);
    v(296, h.reserved296);
    v(320, h.word320);
    v(324, h.reserved324);
    v(508, h.check_flag);
}

// Same scheme as headerFields, with offsets counted from the start of the item and not of the
// sector.
template <typename Item, typename Visit>
void itemFields(Item& it, const Visit& v)
{
    v(0, it.item_name);
    v(8, it.first_sector);
    v(12, it.size);
    v(16, it.slot);
    v(18, it.in_use);
    v(20, it.check_flag);
    v(24, it.reserved24);
}

} // namespace

// `b` must hold the header sector through the check word at byte 508. Nothing is validated here;
// callers test check_flag.
void decode_rev_header(const uint8_t* b, RevManagerHeader* h) { headerFields(*h, FieldDecoder{b}); }

void encode_rev_header(const RevManagerHeader* h, uint8_t* b) { headerFields(*h, FieldEncoder{b}); }

void decode_rev_item(const uint8_t* b, RevManagerItem* it) { itemFields(*it, FieldDecoder{b}); }

void encode_rev_item(const RevManagerItem* it, uint8_t* b) { itemFields(*it, FieldEncoder{b}); }

namespace {

uint64_t headerSector(const DriverParam* pdp) { return pdp->start_sector + pdp->rev_manager_offset; }

// First sector after the reserved clusters, relative to the partition. Widened before multiplying,
// so large cluster counts do not overflow.
uint64_t reservedEnd(const DriverParam* pdp)
{
    return uint64_t(pdp->data_offset) + uint64_t(pdp->rev_clus) * pdp->sec_pre_clus;
}

// A header that can be used: valid word and a block size to divide by.
bool readUsableHeader(DriverParam* pdp, RevManagerHeader* h)
{
    return rev_manager_read_header(pdp, h) == 0 && h->check_flag == QZ_VALID_FLAG && h->block_size != 0;
}

// The stored name begins with the given one (a shorter name matches a longer stored one).
bool nameMatches(const RevManagerItem& item, const char* name)
{
    // Only as many characters as `name` has are compared, at most 8. So \"log\" matches a stored
    // \"logs\", but \"logs\" does not match a stored \"log\", whose fourth byte is zero.
    const size_t n = std::strlen(name);
    return std::strncmp(item.item_name, name, n < 8 ? n : 8) == 0;
}

// A name of at most 7 characters; `verb` ("add" or "del") names the operation in the messages.
bool nameUsable(const char* name, const char* verb)
{
    if (!name)
    {
        qz_print("rev_manager_%s_item error, the item_name is NULL!\n", verb);
        return false;
    }
    // The limit leaves at least one zero byte in the 8-byte field, so a stored name stays
    // terminated.
    if (std::strlen(name) > REV_NAME_MAX)
    {
        qz_print("fail to %s item : %s, the item_name size is greater than : %d\n", verb, name, 8);
        return false;
    }
    return true;
}

// Ones over `count` blocks from `first`, without shifting past 64 bits.
uint64_t blockMask(uint64_t first, uint64_t count)
{
    // A count of 0 is treated as one block, so an item smaller than a block still covers the block
    // it sits in.
    if (count == 0)
        count = 1;
    // For example first 4 and count 3 give 7 << 4 = 112, blocks 4 to 6. A start at 64 or beyond
    // gives an empty mask.
    const uint64_t ones = count >= 64 ? ~0ull : (1ull << count) - 1;
    return first >= 64 ? 0 : ones << first;
}

// Shared by reading and writing. `first` is relative to the partition and may be anywhere from the
// manager area to the end of the reserved clusters; it is not checked against the items, so
// callers must stay within the range an item gave them.
int transferContent(uint32_t disk, uint32_t part, uint32_t first, uint32_t sectors, void* buffer, bool write)
{
    DriverParam* pdp = get_pdp(disk, part);
    if (!pdp || sectors == 0)
    {
        qz_print(write ? "rev_manager_write_content. return error\n" : "rev_manager_read_content. return error\n");
        return 1;
    }
    // 64-bit sums, so a first sector near the top cannot wrap past the check; the direct
    // transfer counts sectors in 16 bits, so a larger request is refused rather than cut.
    if (first < pdp->rev_manager_offset || uint64_t(first) + sectors > reservedEnd(pdp) || sectors > 0xFFFF)
    {
        if (!write)
            qz_print("rev_manager_read_content. offs:%u, size:%u\n", first, sectors);
        return 1;
    }
    const uint64_t at = pdp->start_sector + first;
    return write ? bwrite_multi2(pdp->dev, uint16_t(sectors), at, buffer)
                 : bread_multi2(pdp->dev, uint16_t(sectors), at, buffer);
}

} // namespace

// Returns 0 for whatever the sector holds, so check_flag must be tested before the fields are
// used. On failure *header is left unchanged.
int rev_manager_read_header(DriverParam* pdp, RevManagerHeader* header)
{
    const uint64_t sector = headerSector(pdp);
    BufferHead* bh = keydata_read(pdp->dev, sector, sector + REV_HEADER_MIRROR, KEY_REV_MANAGER);
    if (!bh)
    {
        qz_print("fail to rev_manager_read_header...\n");
        return DISK_NO_BUFFER;
    }
    decode_rev_header(bh->data, header);
    buffer_release(bh);
    return 0;
}

// The sector is read first to get a buffer, and the fields are laid over its contents. The same
// buffer then goes to keydata_write for the main sector and its mirror.
int rev_manager_write_header(DriverParam* pdp, const RevManagerHeader* header)
{
    const uint64_t sector = headerSector(pdp);
    BufferHead* bh = keydata_read(pdp->dev, sector, sector + REV_HEADER_MIRROR, KEY_REV_MANAGER);
    if (!bh)
        return DISK_NO_BUFFER;
    encode_rev_header(header, bh->data);
    keydata_write(pdp->dev, sector, sector + REV_HEADER_MIRROR, bh);
    return 0;
}

int rev_manager_read_item_by_index(DriverParam* pdp, const RevManagerHeader* header, uint32_t slot, RevManagerItem* item)
{
    if (slot >= REV_ITEM_COUNT)
        return DISK_NO_BUFFER;
    BufferHead* bh = buffer_read_quiet(pdp->dev, pdp->start_sector + header->item_table + slot / 16);
    if (!bh)
    {
        qz_print("rev_manager_read_item_by_index------bh==NULL\n");
        return DISK_NO_BUFFER;
    }
    // Sixteen items share a sector: slot 35 is item 3 in sector 2 of the table.
    decode_rev_item(bh->data + (slot % 16) * REV_ITEM_SIZE, item);
    buffer_release(bh);
    return 0;
}

int rev_manager_write_item(DriverParam* pdp, const RevManagerHeader* header, uint32_t slot, const RevManagerItem* item)
{
    if (slot >= REV_ITEM_COUNT)
        return DISK_NO_BUFFER;
    // The whole sector is read before one item is replaced, so the other 15 items in it are
    // written back unchanged.
    BufferHead* bh = buffer_read_quiet(pdp->dev, pdp->start_sector + header->item_table + slot / 16);
    if (!bh)
        return DISK_NO_BUFFER;
    encode_rev_item(item, bh->data + (slot % 16) * REV_ITEM_SIZE);
    bh->dirty = 1;
    buffer_sync(bh);
    buffer_release(bh);
    return 0;
}

// Formats the area and its header. Items from an earlier use are lost, since flags, map and table
// are all cleared. `space_offs` and `space_size` give the range that items are later cut from.
int rev_manager_area_init(DriverParam* pdp, uint32_t space_offs, uint32_t space_size)
{
    if (!pdp)
        return 1;
    const uint64_t end = reservedEnd(pdp);
    const uint64_t offset = pdp->rev_manager_offset;
    // The area must follow the free area and end before the reserved clusters do, and the item
    // space must lie after the area and inside those clusters. The sums are 64-bit, so an
    // oversized space_size is refused and does not wrap.
    if (offset == 0 || pdp->rev_manager_size != REV_MANAGER_AREA_SIZE ||
        offset < uint64_t(pdp->free_offset) + pdp->free_size || offset + REV_MANAGER_AREA_SIZE >= end ||
        space_offs < offset + REV_MANAGER_AREA_SIZE || uint64_t(space_offs) + space_size > end)
    {
        qz_print("rev_manager_area_init, offset:%u, size=%u, space_offs=%u, space_size=%u\n", pdp->rev_manager_offset,
                 pdp->rev_manager_size, space_offs, space_size);
        return 1;
    }
    static const uint8_t zero[16 * QZ_SECTOR_SIZE] = {};
    // Cleared 16 sectors at a time, so REV_MANAGER_AREA_SIZE has to be a multiple of 16 or the
    // last write would run past the area.
    for (uint32_t done = 0; done < REV_MANAGER_AREA_SIZE; done += 16)
        bwrite_multi(pdp->dev, 16, pdp->start_sector + offset + done, zero);

    const uint64_t sector = headerSector(pdp);
    BufferHead* bh = keydata_read(pdp->dev, sector, sector + REV_HEADER_MIRROR, KEY_REV_MANAGER);
    if (!bh)
        return DISK_NO_BUFFER;
    RevManagerHeader h;
    std::memset(&h, 0, sizeof h);
    h.area_offset = pdp->rev_manager_offset;
    h.area_size = REV_MANAGER_AREA_SIZE;
    h.word8 = 32;
    h.item_table = pdp->rev_manager_offset + REV_ITEM_TABLE;
    h.word320 = pdp->rev_manager_offset + 2048 + 64;
    h.space_offs = space_offs;
    h.space_size = space_size;
    h.block_size = REV_BLOCK_SIZE;
    // Rounded down: a remainder smaller than a block at the end of the space is not handed out.
    h.block_count = space_size / REV_BLOCK_SIZE;
    h.check_flag = QZ_VALID_FLAG;
    // The encoder fills in listed fields only, so the buffer is cleared first to keep old bytes
    // out of the gaps.
    std::memset(bh->data, 0, QZ_SECTOR_SIZE);
    encode_rev_header(&h, bh->data);
    bh->uptodate = 1;
    keydata_write(pdp->dev, sector, sector + REV_HEADER_MIRROR, bh);
    return 0;
}

// Places the area at its fixed distance from data_offset, gives the space after it to items, and
// returns 6 when there is no driver.
int rev_manager_area_create(uint32_t disk, uint32_t part)
{
    DriverParam* pdp = get_pdp(disk, part);
    if (!pdp)
        return 6;
    pdp->rev_manager_offset = pdp->data_offset + REV_MANAGER_AREA_OFFSET;
    pdp->rev_manager_size = REV_MANAGER_AREA_SIZE;
    const uint32_t space = pdp->data_offset + REV_MANAGER_AREA_OFFSET + REV_MANAGER_AREA_SIZE;
    const int64_t size = int64_t(pdp->rev_clus) * pdp->sec_pre_clus - int64_t(pdp->data_offset) -
                         int64_t(REV_MANAGER_AREA_OFFSET + REV_MANAGER_AREA_SIZE);
    // A reserve too small for the space leaves a negative size, which the bounds refuse.
    const int r = rev_manager_area_init(pdp, space, size < 0 ? 0xFFFFFFFFu : uint32_t(size));
    // Saved after the area has been formatted, so the stored parameters do not point to an area
    // that failed to initialise.
    if (r == 0)
        save_pdp(pdp);
    return r;
}

// Returns 0 for a usable area, 4 when the driver's parameters do not place it where area_create
// would, and 5 when there is no working driver or the header is unreadable or invalid.
int rev_manager_area_header_check(uint32_t disk, uint32_t part)
{
    DriverParam* pdp = get_pdp(disk, part);
    if (!pdp || pdp->error_flag)
        return 5;
    if (pdp->rev_manager_offset != pdp->data_offset + REV_MANAGER_AREA_OFFSET ||
        pdp->rev_manager_size != REV_MANAGER_AREA_SIZE)
    {
        qz_print("rev_manager_area_header_check, area is not existed....\n");
        return 4;
    }
    RevManagerHeader h;
    if (rev_manager_read_header(pdp, &h) != 0 || h.check_flag != QZ_VALID_FLAG)
        return 5;
    return 0;
}

// Reserves whole blocks for a new named item. Returns 7 for an unusable name, 3 when no run of
// blocks or no slot is free, and 1 for other refusals. Nothing is written until both a place and a
// slot have been found.
int rev_manager_add_item(uint32_t disk, uint32_t part, const char* name, uint32_t sectors, RevItemDesc* out)
{
    DriverParam* pdp = get_pdp(disk, part);
    if (!pdp || sectors == 0)
        return 1;
    RevManagerHeader h;
    if (!readUsableHeader(pdp, &h))
    {
        qz_print("rev_manager_add_item. return error\n");
        return 1;
    }
    if (!nameUsable(name, "add"))
        return 7;
    for (uint32_t i = 0; i < REV_ITEM_COUNT; ++i)
    {
        RevManagerItem item;
        // Flag 1 marks a slot in use. An item that cannot be read is passed over and does not
        // block the new name.
        if (h.flags[i] != 1 || rev_manager_read_item_by_index(pdp, &h, i, &item) != 0)
            continue;
        if (nameMatches(item, name))
        {
            char stored[9] = {};
            std::memcpy(stored, item.item_name, 8);
            qz_print("rev_manager_add_item. item_name<%s> and name<%s>is existed\n", name, stored);
            return 1;
        }
    }
    // Rounded up to whole blocks: with blocks of 100 sectors, 250 sectors take 3 blocks.
    const uint64_t blocks = (uint64_t(sectors) + h.block_size - 1) / h.block_size;
    if (blocks >= REV_MAP_BLOCKS + 1)
    {
        qz_print("rev_manager_add_item,area_size error....so big\n");
        return 1;
    }
    int64_t place = -1;
    // First fit, limited both by the 64 map bits and by the blocks that exist. With blocks 0, 1
    // and 3 taken, a request for 3 blocks fails at places 0 to 3 and lands at 4.
    for (uint64_t p = 0; p + blocks <= REV_MAP_BLOCKS && p + blocks <= h.block_count; ++p)
    {
        if ((h.map & blockMask(p, blocks)) == 0)
        {
            place = int64_t(p);
            break;
        }
    }
    if (place < 0)
    {
        qz_print("rev_manager_add_item, lack_space...,tmpcount=%u\n", 0u);
        return 3;
    }
    uint32_t slot = REV_ITEM_COUNT;
    for (uint32_t i = 0; i < REV_ITEM_COUNT; ++i)
    {
        if (h.flags[i] == 0)
        {
            slot = i;
            break;
        }
    }
    if (slot == REV_ITEM_COUNT)
    {
        qz_print("rev_manager_add_item, lack_space..item_indx<%u>.\n", REV_ITEM_COUNT);
        return 3;
    }
    h.flags[slot] = 1;
    h.map |= blockMask(uint64_t(place), blocks);
    RevManagerItem item;
    std::memset(&item, 0, sizeof item);
    std::memcpy(item.item_name, name, std::strlen(name));
    // With a space offset of 1000 and 100-sector blocks, place 4 becomes sector 1400. The size
    // recorded and returned is the rounded one, so 300 for a request of 250.
    item.first_sector = uint32_t(uint64_t(place) * h.block_size + h.space_offs);
    item.size = uint32_t(blocks * h.block_size);
    item.slot = uint16_t(slot);
    item.in_use = 1;
    item.check_flag = QZ_VALID_FLAG;
    // The item goes first: a header that was not written leaves an item nobody looks at.
    int r = rev_manager_write_item(pdp, &h, slot, &item);
    if (r != 0)
    {
        qz_print("Error %d : rev_manager_write_item(pdp, &header_info, item_indx, &item_info)\n", r);
        return r;
    }
    r = rev_manager_write_header(pdp, &h);
    if (r != 0)
    {
        qz_print("Error %d : rev_manager_write_header(pdp, &header_info)\n", r);
        return r;
    }
    if (out)
    {
        std::memcpy(out->name, item.item_name, 8);
        out->first_sector = item.first_sector;
        out->size = item.size;
    }
    return 0;
}

// Frees the first item, in slot order, whose name matches. Returns 7 for an unusable name, 2 when
// none matches, and 1 without a driver or a valid header.
int rev_manager_del_item(uint32_t disk, uint32_t part, const char* name)
{
    DriverParam* pdp = get_pdp(disk, part);
    if (!pdp)
    {
        qz_print("dev:%u, part:%u, fail to get valid driver param...\n", disk, part);
        return 1;
    }
    RevManagerHeader h;
    if (!readUsableHeader(pdp, &h))
    {
        qz_print("fail to call rev_manager_read_header...\n");
        return 1;
    }
    if (!nameUsable(name, "del"))
        return 7;
    RevManagerItem item;
    uint32_t found = REV_ITEM_COUNT;
    for (uint32_t i = 0; i < REV_ITEM_COUNT; ++i)
    {
        if (h.flags[i] == 1 && rev_manager_read_item_by_index(pdp, &h, i, &item) == 0 && nameMatches(item, name))
        {
            found = i;
            break;
        }
    }
    if (found == REV_ITEM_COUNT)
    {
        qz_print("%s, no item(%s) in %d.%d\n", "rev_manager_del_item", name, int(disk), int(part));
        return 2;
    }
    // Reverses the sums made when adding: sector 1400 with space offset 1000 and 100-sector blocks
    // gives block 4, and size 300 gives 3 blocks. A first sector below the space wraps to a huge
    // block number, for which blockMask returns 0, so the map stays as it is.
    const uint64_t firstBlock = (uint64_t(item.first_sector) - h.space_offs) / h.block_size;
    const uint64_t count = item.size / h.block_size;
    qz_print("rev_manager_del_item,blockst=%u, blockcount=%u, map:%llu\n", uint32_t(firstBlock), uint32_t(count),
             (unsigned long long)h.map);
    const uint64_t ones = blockMask(0, count);
    qz_print("rev_manager_del_item:map1=%llu\n", (unsigned long long)ones);
    const uint64_t shifted = blockMask(firstBlock, count);
    qz_print("rev_manager_del_item:<<map2=%llu\n", (unsigned long long)shifted);
    qz_print("rev_manager_del_item:~map3=%llu\n", (unsigned long long)~shifted);
    h.map &= ~shifted;
    // The slot number comes from the disk; one outside the table is the slot it was found in.
    const uint32_t slot = item.slot < REV_ITEM_COUNT ? item.slot : found;
    h.flags[slot] = 0;
    // The header goes first here, the reverse of adding: once the flag is cleared the slot is
    // unused, and a failure to wipe the item afterwards leaves only stale bytes behind.
    int r = rev_manager_write_header(pdp, &h);
    if (r != 0)
    {
        qz_print("Error %d : rev_manager_write_header(pdp, &header_info)\n", r);
        return r;
    }
    RevManagerItem empty;
    std::memset(&empty, 0, sizeof empty);
    r = rev_manager_write_item(pdp, &h, found, &empty);
    if (r != 0)
    {
        qz_print("Error %d : rev_manager_write_item(pdp, &header_info, tmpindx, &item_info)\n", r);
        return r;
    }
    return 0;
}

// On entry *count is the room in `out`, on return the number of items stored. Items beyond that
// room are left out without an error, and a null count means no room at all.
int rev_manager_read_items(uint32_t disk, uint32_t part, RevItemDesc* out, uint32_t* count)
{
    const uint32_t capacity = count ? *count : 0;
    // Zeroed before the first possible failure, so callers that ignore the result see no items.
    if (count)
        *count = 0;
    DriverParam* pdp = get_pdp(disk, part);
    if (!pdp)
        return 5;
    RevManagerHeader h;
    // Cleared because the message below prints check_flag even when the header could not be read.
    std::memset(&h, 0, sizeof h);
    if (rev_manager_read_header(pdp, &h) != 0 || h.check_flag != QZ_VALID_FLAG)
    {
        qz_print("rev_manager_read_items. return error, flag=%u\n", h.check_flag);
        return 5;
    }
    uint32_t n = 0;
    for (uint32_t i = 0; i < REV_ITEM_COUNT && n < capacity; ++i)
    {
        RevManagerItem item;
        if (h.flags[i] != 1 || rev_manager_read_item_by_index(pdp, &h, i, &item) != 0)
            continue;
        std::memcpy(out[n].name, item.item_name, 8);
        out[n].first_sector = item.first_sector;
        out[n].size = item.size;
        ++n;
    }
    if (count)
        *count = n;
    return 0;
}

int rev_manager_read_content(uint32_t disk, uint32_t part, uint32_t first, uint32_t sectors, void* buffer)
{
    return transferContent(disk, part, first, sectors, buffer, false);
}

int rev_manager_write_content(uint32_t disk, uint32_t part, uint32_t first, uint32_t sectors, const void* buffer)
{
    // The shared helper takes a non-const buffer for the sake of reading; with write set, the
    // buffer is just passed on to the disk write.
    return transferContent(disk, part, first, sectors, const_cast<void*>(buffer), true);
}

} // namespace qzfs
} // namespace Vidrel
