/*
 * Turns QZFS records into structs and back, and works out where a driver's areas lie on the disk.
 * Drivers and directory items each have one field list, which a template walks with a decoder or
 * an encoder, so both directions share the same offsets. The channel helpers have two forms, trunk
 * and otherwise, and callers must pass the flavour the trunk tests report. Geometry is computed
 * once from the size and cluster size; the sector functions then rely on the offsets kept in the
 * driver record. The partition functions read the table and classify the disk before a driver is
 * looked for.
 */
#include "disk/layout.h"

#include <cstring>

#include "buffer/qzbase.h"
#include "disk/fieldcodec.h"

namespace Vidrel {
namespace qzfs {

namespace {

// The 336 stored bytes of a driver record, field by field.
template <typename Param, typename Visit>
void driverFields(Param& p, const Visit& v)
{
    // The offsets and field widths leave no gap from 0 to 336, reserved bytes included, so a
    // decoded record can be encoded without losing bytes. The ring pointers, collision and
    // sections are not visited; decoding leaves them as they were.
    v(0, p.reserved0);
    v(8, p.cycle_count);
    v(9, p.collision_changed);
    v(10, p.reserved10);
    v(12, p.close);
    v(16, p.start_time1);
    v(20, p.end_time1);
    v(24, p.current_cluster);
    v(28, p.start_cluster2);
    v(32, p.end_cluster2);
    v(36, p.start_time2);
    v(40, p.end_time2);
    v(44, p.bytes_per_sector);
    v(48, p.sec_pre_clus);
    v(52, p.reserved52);
    v(56, p.rev_clus);
    v(60, p.index_offset);
    v(64, p.temp_param_offset);
    v(68, p.dir_offset);
    v(72, p.data_offset);
    v(76, p.total_clus);
    v(80, p.err_clus);
    v(84, p.driver_type);
    v(88, p.ud_offset);
    v(92, p.ud_item_size);
    v(96, p.ud_item_count);
    v(100, p.ud_first_item);
    v(104, p.ud_last_item);
    v(108, p.dev);
    v(112, p.saved_cluster);
    v(116, p.index_mark);
    v(120, p.adapt_data);
    v(136, p.second_dir_offset);
    v(140, p.part);
    v(144, p.player_offset);
    v(148, p.player_size);
    v(152, p.error_flag);
    v(156, p.collision_offset);
    v(160, p.collision_count);
    v(164, p.collision_curpos);
    v(168, p.reserved168);
    v(176, p.log_write_error);
    v(177, p.log_pending);
    v(178, p.reserved178);
    v(180, p.reserved180);
    v(184, p.log_offset);
    v(188, p.log_size);
    v(192, p.info_text);
    v(224, p.start_sector);
    v(232, p.info_value);
    v(236, p.age_key);
    v(240, p.temp_param_offset2);
    v(244, p.collision_offset2);
    v(248, p.hddlog_offset);
    v(252, p.hddlog_size);
    v(256, p.free_offset);
    v(260, p.free_size);
    v(264, p.major);
    v(265, p.up_flag);
    v(266, p.version);
    v(267, p.build);
    v(268, p.rev_manager_offset);
    v(272, p.rev_manager_size);
    v(276, p.sql_offset);
    v(280, p.sql_total_cap);
    v(284, p.real_sql_clus);
    v(288, p.reserved288);
    v(328, p.check_flag);
    v(332, p.reserved332);
}

} // namespace

void decode_driver_param(const uint8_t* b, DriverParam* p) { driverFields(*p, FieldDecoder{b}); }

void encode_driver_param(const DriverParam* p, uint8_t* b) { driverFields(*p, FieldEncoder{b}); }

bool qz_is_trunk(const DriverParam* pdp) { return pdp->major == 1 && pdp->version == 8 && pdp->build == 1; }

// Same test as qz_is_trunk on the raw sector, for use before the record is decoded.
bool qz_sector_is_trunk(const uint8_t* s) { return s[264] == 1 && s[266] == 8 && s[267] == 1; }

namespace {

template <typename Item, typename Visit>
void dirItemFields(Item& d, const Visit& v)
{
    v(0, d.item_flag);
    v(1, d.byte1);
    v(2, d.item_num);
    v(4, d.start_time);
    v(8, d.end_time);
    v(12, d.down_cluster_no);
    v(16, d.end_length);
    v(18, d.idx_length);
    v(20, d.up_cluster_no);
    v(24, d.first_cluster_no);
    v(28, d.image);
    v(29, d.byte29);
    v(30, d.seq_no);
    v(31, d.byte31);
}

} // namespace

void decode_dir_item(const uint8_t* b, DirItem* d) { dirItemFields(*d, FieldDecoder{b}); }

void encode_dir_item(const DirItem* d, uint8_t* b) { dirItemFields(*d, FieldEncoder{b}); }

uint8_t dir_item_record_type(const DirItem* d) { return uint8_t((d->byte29 & 0xFC) | (d->byte1 >> 6)); }

uint8_t dir_item_av_type(const DirItem* d) { return uint8_t(d->byte1 >> 4 & 3); }

// The low six bits are joined from byte29 and byte1. With low 63 and byte31 2, trunk gives 2 * 64
// + 63 = 191, the other flavour 63 + 2 = 65.
uint32_t dir_item_channel(const DirItem* d, bool trunk)
{
    const uint32_t low = uint32_t(d->byte29 & 3) << 4 | (d->byte1 & 0x0F);
    return trunk ? (uint32_t(d->byte31) << 6 | low) : low + d->byte31;
}

// Replaces only the channel bits, so it and dir_item_set_types can be called in either order.
// Channel 70 stores 6 in byte1, 0 in byte29 and 1 in byte31. Channels from 16384 up do not fit.
void dir_item_set_channel(DirItem* d, uint32_t channel)
{
    d->byte1 = uint8_t((d->byte1 & 0xF0) | (channel & 0x0F));
    d->byte29 = uint8_t((d->byte29 & 0xFC) | (channel >> 4 & 3));
    d->byte31 = uint8_t(channel >= 64 ? channel >> 6 : 0);
}

void dir_item_set_types(DirItem* d, uint8_t av_type, uint8_t record_type)
{
    d->byte1 = uint8_t((d->byte1 & 0x0F) | (av_type & 3) << 4 | (record_type & 3) << 6);
    d->byte29 = uint8_t((d->byte29 & 0x03) | (record_type & 0xFC));
}

uint32_t index_channel(uint8_t index, uint8_t ext, bool trunk)
{
    const uint32_t pro = index_pro_channel(index);
    return trunk ? (pro | uint32_t(ext) << 6) : pro + ext;
}

// Inverse of index_channel for the same flavour. Channel 100 becomes 36 and 1 in trunk (36 + 64),
// otherwise 63 and 37, which are added. Outside trunk, 63 is stored as 63 and 0, and the highest
// channel that fits is 318.
void split_index_channel(uint32_t channel, bool trunk, uint8_t* pro, uint8_t* ext)
{
    if (trunk)
    {
        *pro = uint8_t(channel & 0x3F);
        *ext = uint8_t(channel >> 6);
    }
    else
    {
        *pro = uint8_t(channel < 63 ? channel : 63);
        *ext = uint8_t(channel >= 64 ? channel - 63 : 0);
    }
}

uint8_t index_state_of_flag(uint8_t item_flag)
{
    switch (item_flag)
    {
    // Unused and continuation items share one state, so the state alone cannot tell them apart.
    case DIR_FLAG_UNUSED:
    case DIR_FLAG_NEXT:
        return INDEX_STATE_NEXT;
    case DIR_FLAG_FIRST:
        return INDEX_STATE_FIRST;
    case DIR_FLAG_FIRST_CONT:
        return INDEX_STATE_FIRST_CONT;
    default:
        return INDEX_STATE_SPECIAL;
    }
}

uint32_t dir_item_length_kb(const DirItem* d, uint32_t sec_pre_clus, uint32_t bytes_per_sector, bool adapt)
{
    // Counts sectors and halves them, which gives KiB for 512-byte sectors: 3 * 256 + 100 = 868
    // sectors are 434 KiB.
    uint32_t kb = (uint32_t(d->item_num) * sec_pre_clus + d->end_length) >> 1;
    if (adapt)
        kb -= (uint32_t(d->idx_length) * bytes_per_sector) >> 10;
    return kb;
}

namespace {

// Raised to a multiple of 256 (a multiple stays), or, for cluster sizes that are multiples of 3,
// to the next multiple of 384 (a multiple moves on as well).
uint64_t placeArea(uint64_t x, uint32_t spc)
{
    if (spc % 3 == 0)
        return x / 384 * 384 + 384;
    return (x + 255) / 256 * 256;
}

} // namespace

bool qz_compute_geometry(uint64_t sectors, uint32_t spc, bool v7, QzGeometry* g)
{
    if (spc == 0)
        return false;
    const uint64_t n = sectors / spc;
    if (n == 0 || n > 0xFFFFFFFFull)
        return false;
    // Tables are sized for a cluster count rounded up to a step of 0xC000, taken before their own
    // space is deducted. For up to 49152 clusters the directory takes 3072 sectors and the index
    // 96; with a cluster size not divisible by 3 the second directory lands at 3328, the index at
    // 6400 and data at 6656.
    const uint64_t cap = (n + GEOMETRY_CAP_STEP - 1) / GEOMETRY_CAP_STEP * GEOMETRY_CAP_STEP;
    const uint64_t dirSize = cap / 16;
    const uint64_t indexSize = cap / 512;
    const uint64_t secondDir = placeArea(FIRST_DIR_START_SEC + dirSize, spc);
    const uint64_t indexOffset = placeArea(secondDir + dirSize, spc);
    const uint64_t dataOffset = placeArea(indexOffset + indexSize, spc);
    if (dataOffset >= sectors || dataOffset > 0xFFFFFFFFull)
        return false;
    // Two percent of the driver, capped at 0x48000 sectors; at 2048 sectors per cluster the cap
    // gives 144 clusters. The v7 flavour ignores this and takes 64.
    uint64_t reserved = sectors / 50;
    if (reserved > MAX_REV_SECTORS)
        reserved = MAX_REV_SECTORS;
    g->dir_size = uint32_t(dirSize);
    g->index_size = uint32_t(indexSize);
    g->second_dir_offset = uint32_t(secondDir);
    g->index_offset = uint32_t(indexOffset);
    g->data_offset = uint32_t(dataOffset);
    g->rev_clus = v7 ? 64 : uint32_t(reserved / spc);
    g->total_clus = uint32_t((sectors - dataOffset) / spc);
    // The output is already filled when this gives false, so callers must go by the result.
    return g->total_clus != 0;
}

// One byte per cluster, 512 to a sector. The subtraction is done in 32 bits, so real_sql_clus must
// not exceed rev_clus. With a difference of 64, cluster 1000 lies 1024 + 1 sectors past the second
// directory's start.
uint64_t ext_channel_sector(const DriverParam* p, uint32_t clus)
{
    return uint64_t(p->second_dir_offset) + uint64_t(p->rev_clus - p->real_sql_clus) * 16 + clus / 512;
}

// Starts 16 sectors after the extension sector that holds cluster total_clus, so the two areas do
// not overlap.
uint64_t second_index_sector(const DriverParam* p, uint32_t clus)
{
    return uint64_t(p->second_dir_offset) + p->total_clus / 512 + uint64_t(p->rev_clus - p->real_sql_clus) * 16 + 16 +
           clus / 512;
}

void decode_partition_entries(const uint8_t* sector, PartitionInfo out[QZ_MAX_PARTITIONS])
{
    for (int i = 0; i < QZ_MAX_PARTITIONS; ++i)
    {
        const uint8_t* e = sector + PART_ENTRY_OFFSET + PART_ENTRY_SIZE * i;
        out[i].start = rd64(e + 36);
        out[i].size = rd64(e + 44);
        const uint32_t keySector = rd32(e + 8);
        // A nonzero 64-bit size marks a current entry, whose stored pair stands as read.
        if (rd32(e + 28) != 1 || out[i].size != 0)
            continue;
        // Legacy entry: placed by its key sector, sized by the next one or by the disk size.
        const int64_t start = int64_t(keySector) - TEMP_PARAM_OFFSET;
        out[i].start = uint64_t(uint32_t(start));
        int64_t size;
        // The index check keeps the last entry from reading a key beyond the table.
        const uint32_t nextKey = i + 1 < QZ_MAX_PARTITIONS ? rd32(e + PART_ENTRY_SIZE + 8) : 0;
        if (i + 1 < QZ_MAX_PARTITIONS && nextKey != 0)
            size = int64_t(nextKey) - int64_t(keySector);
        else
            size = int64_t(rd32(e + 24)) * 4096 - int64_t(out[i].start);
        // A table whose numbers run backwards describes no partition.
        out[i].size = size > 0 ? uint64_t(size) : 0;
    }
}

// A size of 0 must not be written here: decoding would take the entry for a legacy one and derive
// its place from the key sector.
void encode_partition_entry(uint8_t* sector, int index, uint64_t start, uint64_t size)
{
    uint8_t* e = sector + PART_ENTRY_OFFSET + PART_ENTRY_SIZE * index;
    wr32(e + 8, TEMP_PARAM_OFFSET);
    wr32(e + 28, 1);
    wr64(e + 36, start);
    wr64(e + 44, size);
}

int check_disk_ver(uint32_t disk, uint32_t* result)
{
    BufferHead* bh = keydata_read(disk, DISK_PART_SEC, DISK_PART_SEC2, KEY_PARTITION);
    if (!bh)
        return DISK_NO_BUFFER;
    const uint8_t* t = bh->data;
    uint32_t ver;
    if (rd32(t + PART_KIND_OFFSET) != 3 || rd32(t + PART_SUBKIND_OFFSET) != 1)
        ver = 3;
    else
    {
        // Zero is tested before the valid flag, so a blank table counts as blank even without the
        // flag.
        const uint32_t format = rd32(t + PART_VERSION_OFFSET);
        if (format == 0)
            ver = 0;
        else if (rd32(t + PART_VALID_OFFSET) != QZ_VALID_FLAG)
            ver = 3;
        else if (format == 2)
            ver = 1;
        else if (format == 3)
        {
            // Format 3 needs the signature in sector 0 too; if that sector cannot be read, the
            // disk counts as foreign and the call still succeeds.
            BufferHead* mbr = buffer_read_quiet(disk, DISK_MBR_SEC);
            ver = mbr && std::memcmp(mbr->data, QZFS_SIGNATURE, sizeof QZFS_SIGNATURE) == 0 ? 1 : 3;
            buffer_release(mbr);
        }
        else
            ver = 2;
    }
    // Released only here because the branches above read the table through t. On the early return
    // result stays unwritten.
    buffer_release(bh);
    if (result)
        *result = ver;
    return 0;
}

} // namespace qzfs
} // namespace Vidrel
