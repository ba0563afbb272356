// The QZFS on-disk layout: disk header, partition table, driver record, directory item, index
// bytes, geometry of a driver and the channel encodings. Every record is read and written field
// by field, little-endian, at the offsets the format fixes.
#ifndef VIDREL_RECORDERDISK_LAYOUT_H
#define VIDREL_RECORDERDISK_LAYOUT_H

#include <cstdint>

#include "buffer/buffer.h"

namespace Vidrel {
namespace qzfs {

// Disk header.
const uint64_t DISK_MBR_SEC = 0;
const uint64_t DISK_PART_SEC = 30;
const uint64_t DISK_PART_SEC2 = 62;
const char QZFS_SIGNATURE[8] = {'Q', 'Z', 'F', 'S', '4', '.', '1', '\0'};
const uint32_t DISK_MBR_TIME_OFFSET = 504;

// Partition table sector.
const uint32_t PART_TABLE_BYTES = 316;
const uint32_t PART_KIND_OFFSET = 40;
const uint32_t PART_SUBKIND_OFFSET = 44;
const uint32_t PART_VERSION_OFFSET = 48;
const uint32_t PART_ENTRY_OFFSET = 64;
const uint32_t PART_ENTRY_SIZE = 64;
const uint32_t PART_VALID_OFFSET = 308;
const uint32_t PART_TIME_OFFSET = 312;
const int QZ_MAX_PARTITIONS = 4;

// Layout of a driver, in sectors from its start.
const uint32_t TEMP_PARAM_OFFSET = 34;
const uint32_t COLLISION_OFFSET = 38;
const uint32_t TEMP_PARAM_OFFSET2 = 66;
const uint32_t COLLISION_OFFSET2 = 70;
const uint32_t FIRST_DIR_START_SEC = 187;
const uint32_t DRIVER_RECORD_BYTES = 336;
const uint32_t DRIVER_VALID_OFFSET = 328;
const uint32_t CLOSE_CLEAN = 0x55;
const uint32_t MIN_RECORD_CLUS = 512;
const uint32_t MAX_REV_SECTORS = 0x48000;
const uint32_t GEOMETRY_CAP_STEP = 0xC000;

// Fixed areas of the reserved clusters, in sectors from data_offset.
const uint32_t PLAYER_AREA_OFFSET = 0x4000;
const uint32_t PLAYER_AREA_SIZE = 4096;
const uint32_t LOG_AREA_OFFSET = 0x5000;
const uint32_t LOG_AREA_SIZE = 0x4000;
const uint32_t HDDLOG_AREA_OFFSET = 0x9000;
const uint32_t HDDLOG_AREA_SIZE = 0x5000;
const uint32_t FREE_AREA_OFFSET = 0xE000;
const uint32_t FREE_AREA_SIZE = 0x4000;
const uint32_t FIXED_AREA_A_OFFSET = 0x12000;
const uint32_t FIXED_AREA_B_OFFSET = 0x13000;
const uint32_t REV_MANAGER_AREA_OFFSET = 0x14000;
const uint32_t REV_MANAGER_AREA_SIZE = 0x1000;
const uint32_t UD_ITEM_SIZE = 16;
const uint32_t UD_ITEM_COUNT = 0x80000;

// Result of the disk layer when a key sector cannot be had.
const int DISK_NO_BUFFER = 4;

const int QZ_COLLISION_MAX = 128;
const int QZ_SECTION_MAX = 130;
const int QZ_DRIVER_TYPES = 38;

// item_flag of a directory item.
enum DirItemFlag
{
    DIR_FLAG_UNUSED = 0,
    DIR_FLAG_FIRST = 1,
    DIR_FLAG_NEXT = 2,
    DIR_FLAG_FIRST_CONT = 3,
    DIR_FLAG_RESERVED = 0xFE
};

// index_state of an index byte.
enum IndexState
{
    INDEX_STATE_NEXT = 0,
    INDEX_STATE_FIRST_CONT = 1,
    INDEX_STATE_FIRST = 2,
    INDEX_STATE_SPECIAL = 3
};

struct DriverParam;

// One time section of the in-memory section list.
struct TimeSection
{
    DriverParam* owner;
    TimeSection* next;
    uint32_t start_time;
    uint32_t end_time;
    uint32_t first_cluster;
    uint32_t last_cluster;
    uint32_t cursor_cluster;
    int32_t state;
    uint32_t found_time;
};

// A driver record: the 336 stored bytes field by field (bytes with no named field are kept as
// read), then what only lives in memory.
struct DriverParam
{
    uint8_t reserved0[8];
    uint8_t cycle_count;            // 8
    uint8_t collision_changed;      // 9: the collision buffer must be written
    uint8_t reserved10[2];
    uint32_t close;                 // 12
    uint32_t start_time1;           // 16
    uint32_t end_time1;             // 20
    uint32_t current_cluster;       // 24
    uint32_t start_cluster2;        // 28
    uint32_t end_cluster2;          // 32
    uint32_t start_time2;           // 36
    uint32_t end_time2;             // 40
    uint32_t bytes_per_sector;      // 44
    uint32_t sec_pre_clus;          // 48
    uint32_t reserved52;
    uint32_t rev_clus;              // 56
    uint32_t index_offset;          // 60
    uint32_t temp_param_offset;     // 64
    uint32_t dir_offset;            // 68
    uint32_t data_offset;           // 72
    uint32_t total_clus;            // 76
    uint32_t err_clus;              // 80
    uint32_t driver_type;           // 84
    uint32_t ud_offset;             // 88
    uint32_t ud_item_size;          // 92
    uint32_t ud_item_count;         // 96
    uint32_t ud_first_item;         // 100
    uint32_t ud_last_item;          // 104
    uint32_t dev;                   // 108: the disk number while loaded
    uint32_t saved_cluster;         // 112
    uint32_t index_mark;            // 116
    uint8_t adapt_data[16];         // 120
    uint32_t second_dir_offset;     // 136
    uint32_t part;                  // 140: the partition number while loaded
    uint32_t player_offset;         // 144
    uint32_t player_size;           // 148
    uint32_t error_flag;            // 152
    uint32_t collision_offset;      // 156
    uint32_t collision_count;       // 160
    uint32_t collision_curpos;      // 164
    uint8_t reserved168[8];
    uint8_t log_write_error;        // 176
    uint8_t log_pending;            // 177
    uint8_t reserved178[2];
    uint32_t reserved180;           // cleared at load
    uint32_t log_offset;            // 184
    uint32_t log_size;              // 188
    char info_text[32];             // 192
    uint64_t start_sector;          // 224
    uint32_t info_value;            // 232
    uint32_t age_key;               // 236: key of the work-driver ring
    uint32_t temp_param_offset2;    // 240
    uint32_t collision_offset2;     // 244
    uint32_t hddlog_offset;         // 248
    uint32_t hddlog_size;           // 252
    uint32_t free_offset;           // 256
    uint32_t free_size;             // 260
    uint8_t major;                  // 264
    uint8_t up_flag;                // 265
    uint8_t version;                // 266
    uint8_t build;                  // 267
    uint32_t rev_manager_offset;    // 268
    uint32_t rev_manager_size;      // 272
    uint32_t sql_offset;            // 276
    uint32_t sql_total_cap;         // 280
    uint32_t real_sql_clus;         // 284
    uint8_t reserved288[40];
    uint32_t check_flag;            // 328
    uint8_t reserved332[4];

    // In memory only.
    DriverParam* prev_driver;       // ring of the same type
    DriverParam* next_driver;
    uint32_t* collision;            // 128 cluster numbers (the collision sector)
    TimeSection* sections;          // QZ_SECTION_MAX entries
};

void decode_driver_param(const uint8_t* bytes, DriverParam* pdp);
void encode_driver_param(const DriverParam* pdp, uint8_t* bytes);

// trunk when bytes 264, 266 and 267 are 1, 8 and 1; otherwise v7.
bool qz_is_trunk(const DriverParam* pdp);
bool qz_sector_is_trunk(const uint8_t* tempParamSector);

// A directory item as stored.
struct DirItem
{
    uint8_t item_flag;
    uint8_t byte1;          // channel bits 0-3, av_type, record_type bits 0-1
    uint16_t item_num;
    uint32_t start_time;
    uint32_t end_time;
    uint32_t down_cluster_no;
    uint16_t end_length;
    uint16_t idx_length;
    uint32_t up_cluster_no;
    uint32_t first_cluster_no;
    uint8_t image;
    uint8_t byte29;         // channel bits 4-5, record_type bits 2-7
    uint8_t seq_no;
    uint8_t byte31;         // channel high part
};
const uint32_t DIR_ITEM_SIZE = 32;
const uint32_t DOWN_CLUSTER_OPEN = 0xFFFFFFFFu;

void decode_dir_item(const uint8_t* bytes, DirItem* item);
void encode_dir_item(const DirItem* item, uint8_t* bytes);

uint8_t dir_item_record_type(const DirItem* item);
uint8_t dir_item_av_type(const DirItem* item);
uint32_t dir_item_channel(const DirItem* item, bool trunk);
// Directory items always take the trunk split of the channel.
void dir_item_set_channel(DirItem* item, uint32_t channel);
void dir_item_set_types(DirItem* item, uint8_t av_type, uint8_t record_type);

// Index and extension bytes.
inline uint8_t index_state(uint8_t index) { return uint8_t(index >> 6); }
inline uint8_t index_pro_channel(uint8_t index) { return uint8_t(index & 0x3F); }
inline uint8_t build_index_byte(uint8_t channel6, uint8_t state) { return uint8_t(state << 6 | (channel6 & 0x3F)); }
uint32_t index_channel(uint8_t index, uint8_t ext, bool trunk);
// The six-bit part and the extension byte that store a channel.
void split_index_channel(uint32_t channel, bool trunk, uint8_t* pro, uint8_t* ext);
// item_flag to index_state, as every rebuild maps them.
uint8_t index_state_of_flag(uint8_t item_flag);

// File length in KiB of a file whose first item is given.
uint32_t dir_item_length_kb(const DirItem* item, uint32_t sec_pre_clus, uint32_t bytes_per_sector, bool adapt);

// Geometry fixed at format.
struct QzGeometry
{
    uint32_t dir_size;
    uint32_t index_size;
    uint32_t second_dir_offset;
    uint32_t index_offset;
    uint32_t data_offset;
    uint32_t rev_clus;
    uint32_t total_clus;
};
// False when the size and cluster size give no driver (no cluster, or offsets past 32 bits).
bool qz_compute_geometry(uint64_t sectors, uint32_t spc, bool v7, QzGeometry* out);

// Sector and byte of per-cluster records, relative to the driver's start.
inline uint64_t dir_item_sector(const DriverParam* pdp, uint32_t clus) { return uint64_t(pdp->dir_offset) + clus / 16; }
inline uint64_t index_item_sector(const DriverParam* pdp, uint32_t clus) { return uint64_t(pdp->index_offset) + clus / 512; }
uint64_t ext_channel_sector(const DriverParam* pdp, uint32_t clus);
uint64_t second_index_sector(const DriverParam* pdp, uint32_t clus);

// Partition table.
struct PartitionInfo
{
    uint64_t start;
    uint64_t size;
};
// The four (start, size) pairs, legacy entries included.
void decode_partition_entries(const uint8_t* sector, PartitionInfo out[QZ_MAX_PARTITIONS]);
void encode_partition_entry(uint8_t* sector, int index, uint64_t start, uint64_t size);

// 0 blank, 1 usable, 2 unknown version, 3 foreign; the call's result is 0, or 4 when the table
// cannot be read.
int check_disk_ver(uint32_t disk, uint32_t* result);

} // namespace qzfs
} // namespace Vidrel

#endif
