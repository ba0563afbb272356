// The reserved-area manager: named regions of whole 1,024-sector blocks handed out from a
// driver's reserved clusters, recorded in a mirrored header and a 128-item table on disk.
#ifndef VIDREL_RECORDERDISK_REVMANAGER_H
#define VIDREL_RECORDERDISK_REVMANAGER_H

#include <cstdint>

#include "disk/layout.h"

namespace Vidrel {
namespace qzfs {

const uint32_t REV_ITEM_COUNT = 128;
const uint32_t REV_ITEM_SIZE = 32;
const uint32_t REV_NAME_MAX = 7;
const uint32_t REV_BLOCK_SIZE = 1024;
const uint32_t REV_MAP_BLOCKS = 64;
const uint32_t REV_HEADER_MIRROR = 32;
const uint32_t REV_ITEM_TABLE = 64;

struct RevManagerHeader
{
    uint32_t area_offset;
    uint32_t area_size;
    uint32_t word8;
    uint32_t item_table;
    uint16_t flags[REV_ITEM_COUNT];
    uint32_t space_offs;
    uint32_t space_size;
    uint32_t block_size;
    uint32_t block_count;
    uint64_t map;
    uint8_t reserved296[24];
    uint32_t word320;
    uint8_t reserved324[184];
    uint32_t check_flag;
};
void decode_rev_header(const uint8_t* bytes, RevManagerHeader* header);
void encode_rev_header(const RevManagerHeader* header, uint8_t* bytes);

struct RevManagerItem
{
    char item_name[8];
    uint32_t first_sector;
    uint32_t size;
    uint16_t slot;
    uint16_t in_use;
    uint32_t check_flag;
    uint8_t reserved24[8];
};
void decode_rev_item(const uint8_t* bytes, RevManagerItem* item);
void encode_rev_item(const RevManagerItem* item, uint8_t* bytes);

// What callers get of an item (16 bytes as stored: name, first sector, size).
struct RevItemDesc
{
    char name[8];
    uint32_t first_sector;
    uint32_t size;
};

int rev_manager_area_init(DriverParam* pdp, uint32_t space_offs, uint32_t space_size);
int rev_manager_area_create(uint32_t disk, uint32_t part);
int rev_manager_area_header_check(uint32_t disk, uint32_t part);
int rev_manager_add_item(uint32_t disk, uint32_t part, const char* name, uint32_t sectors, RevItemDesc* out);
int rev_manager_del_item(uint32_t disk, uint32_t part, const char* name);
// count: room on entry, descriptions written on return.
int rev_manager_read_items(uint32_t disk, uint32_t part, RevItemDesc* out, uint32_t* count);
int rev_manager_read_content(uint32_t disk, uint32_t part, uint32_t first, uint32_t sectors, void* buffer);
int rev_manager_write_content(uint32_t disk, uint32_t part, uint32_t first, uint32_t sectors, const void* buffer);
int rev_manager_read_header(DriverParam* pdp, RevManagerHeader* header);
int rev_manager_write_header(DriverParam* pdp, const RevManagerHeader* header);
int rev_manager_read_item_by_index(DriverParam* pdp, const RevManagerHeader* header, uint32_t slot, RevManagerItem* item);
int rev_manager_write_item(DriverParam* pdp, const RevManagerHeader* header, uint32_t slot, const RevManagerItem* item);

} // namespace qzfs
} // namespace Vidrel

#endif
