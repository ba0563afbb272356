#include "disk/layout.h"

#include <cstring>

#include "buffer/qzbase.h"

namespace Vidrel {
namespace qzfs {

void decode_driver_param(const uint8_t* b, DriverParam* p)
{
    std::memcpy(p->reserved0, b, 8);
    p->cycle_count = b[8];
    p->collision_changed = b[9];
    std::memcpy(p->reserved10, b + 10, 2);
    p->close = rd32(b + 12);
    p->start_time1 = rd32(b + 16);
    p->end_time1 = rd32(b + 20);
    p->current_cluster = rd32(b + 24);
    p->start_cluster2 = rd32(b + 28);
    p->end_cluster2 = rd32(b + 32);
    p->start_time2 = rd32(b + 36);
    p->end_time2 = rd32(b + 40);
    p->bytes_per_sector = rd32(b + 44);
    p->sec_pre_clus = rd32(b + 48);
    p->reserved52 = rd32(b + 52);
    p->rev_clus = rd32(b + 56);
    p->index_offset = rd32(b + 60);
    p->temp_param_offset = rd32(b + 64);
    p->dir_offset = rd32(b + 68);
    p->data_offset = rd32(b + 72);
    p->total_clus = rd32(b + 76);
    p->err_clus = rd32(b + 80);
    p->driver_type = rd32(b + 84);
    p->ud_offset = rd32(b + 88);
    p->ud_item_size = rd32(b + 92);
    p->ud_item_count = rd32(b + 96);
    p->ud_first_item = rd32(b + 100);
    p->ud_last_item = rd32(b + 104);
    p->dev = rd32(b + 108);
    p->saved_cluster = rd32(b + 112);
    p->index_mark = rd32(b + 116);
    std::memcpy(p->adapt_data, b + 120, 16);
    p->second_dir_offset = rd32(b + 136);
    p->part = rd32(b + 140);
    p->player_offset = rd32(b + 144);
    p->player_size = rd32(b + 148);
    p->error_flag = rd32(b + 152);
    p->collision_offset = rd32(b + 156);
    p->collision_count = rd32(b + 160);
    p->collision_curpos = rd32(b + 164);
    std::memcpy(p->reserved168, b + 168, 8);
    p->log_write_error = b[176];
    p->log_pending = b[177];
    std::memcpy(p->reserved178, b + 178, 2);
    p->reserved180 = rd32(b + 180);
    p->log_offset = rd32(b + 184);
    p->log_size = rd32(b + 188);
    std::memcpy(p->info_text, b + 192, 32);
    p->start_sector = rd64(b + 224);
    p->info_value = rd32(b + 232);
    p->age_key = rd32(b + 236);
    p->temp_param_offset2 = rd32(b + 240);
    p->collision_offset2 = rd32(b + 244);
    p->hddlog_offset = rd32(b + 248);
    p->hddlog_size = rd32(b + 252);
    p->free_offset = rd32(b + 256);
    p->free_size = rd32(b + 260);
    p->major = b[264];
    p->up_flag = b[265];
    p->version = b[266];
    p->build = b[267];
    p->rev_manager_offset = rd32(b + 268);
    p->rev_manager_size = rd32(b + 272);
    p->sql_offset = rd32(b + 276);
    p->sql_total_cap = rd32(b + 280);
    p->real_sql_clus = rd32(b + 284);
    std::memcpy(p->reserved288, b + 288, 40);
    p->check_flag = rd32(b + 328);
    std::memcpy(p->reserved332, b + 332, 4);
}

void encode_driver_param(const DriverParam* p, uint8_t* b)
{
    std::memcpy(b, p->reserved0, 8);
    b[8] = p->cycle_count;
    b[9] = p->collision_changed;
    std::memcpy(b + 10, p->reserved10, 2);
    wr32(b + 12, p->close);
    wr32(b + 16, p->start_time1);
    wr32(b + 20, p->end_time1);
    wr32(b + 24, p->current_cluster);
    wr32(b + 28, p->start_cluster2);
    wr32(b + 32, p->end_cluster2);
    wr32(b + 36, p->start_time2);
    wr32(b + 40, p->end_time2);
    wr32(b + 44, p->bytes_per_sector);
    wr32(b + 48, p->sec_pre_clus);
    wr32(b + 52, p->reserved52);
    wr32(b + 56, p->rev_clus);
    wr32(b + 60, p->index_offset);
    wr32(b + 64, p->temp_param_offset);
    wr32(b + 68, p->dir_offset);
    wr32(b + 72, p->data_offset);
    wr32(b + 76, p->total_clus);
    wr32(b + 80, p->err_clus);
    wr32(b + 84, p->driver_type);
    wr32(b + 88, p->ud_offset);
    wr32(b + 92, p->ud_item_size);
    wr32(b + 96, p->ud_item_count);
    wr32(b + 100, p->ud_first_item);
    wr32(b + 104, p->ud_last_item);
    wr32(b + 108, p->dev);
    wr32(b + 112, p->saved_cluster);
    wr32(b + 116, p->index_mark);
    std::memcpy(b + 120, p->adapt_data, 16);
    wr32(b + 136, p->second_dir_offset);
    wr32(b + 140, p->part);
    wr32(b + 144, p->player_offset);
    wr32(b + 148, p->player_size);
    wr32(b + 152, p->error_flag);
    wr32(b + 156, p->collision_offset);
    wr32(b + 160, p->collision_count);
    wr32(b + 164, p->collision_curpos);
    std::memcpy(b + 168, p->reserved168, 8);
    b[176] = p->log_write_error;
    b[177] = p->log_pending;
    std::memcpy(b + 178, p->reserved178, 2);
    wr32(b + 180, p->reserved180);
    wr32(b + 184, p->log_offset);
    wr32(b + 188, p->log_size);
    std::memcpy(b + 192, p->info_text, 32);
    wr64(b + 224, p->start_sector);
    wr32(b + 232, p->info_value);
    wr32(b + 236, p->age_key);
    wr32(b + 240, p->temp_param_offset2);
    wr32(b + 244, p->collision_offset2);
    wr32(b + 248, p->hddlog_offset);
    wr32(b + 252, p->hddlog_size);
    wr32(b + 256, p->free_offset);
    wr32(b + 260, p->free_size);
    b[264] = p->major;
    b[265] = p->up_flag;
    b[266] = p->version;
    b[267] = p->build;
    wr32(b + 268, p->rev_manager_offset);
    wr32(b + 272, p->rev_manager_size);
    wr32(b + 276, p->sql_offset);
    wr32(b + 280, p->sql_total_cap);
    wr32(b + 284, p->real_sql_clus);
    std::memcpy(b + 288, p->reserved288, 40);
    wr32(b + 328, p->check_flag);
    std::memcpy(b + 332, p->reserved332, 4);
}

bool qz_is_trunk(const DriverParam* pdp) { return pdp->major == 1 && pdp->version == 8 && pdp->build == 1; }

bool qz_sector_is_trunk(const uint8_t* s) { return s[264] == 1 && s[266] == 8 && s[267] == 1; }

void decode_dir_item(const uint8_t* b, DirItem* d)
{
    d->item_flag = b[0];
    d->byte1 = b[1];
    d->item_num = rd16(b + 2);
    d->start_time = rd32(b + 4);
    d->end_time = rd32(b + 8);
    d->down_cluster_no = rd32(b + 12);
    d->end_length = rd16(b + 16);
    d->idx_length = rd16(b + 18);
    d->up_cluster_no = rd32(b + 20);
    d->first_cluster_no = rd32(b + 24);
    d->image = b[28];
    d->byte29 = b[29];
    d->seq_no = b[30];
    d->byte31 = b[31];
}

void encode_dir_item(const DirItem* d, uint8_t* b)
{
    b[0] = d->item_flag;
    b[1] = d->byte1;
    wr16(b + 2, d->item_num);
    wr32(b + 4, d->start_time);
    wr32(b + 8, d->end_time);
    wr32(b + 12, d->down_cluster_no);
    wr16(b + 16, d->end_length);
    wr16(b + 18, d->idx_length);
    wr32(b + 20, d->up_cluster_no);
    wr32(b + 24, d->first_cluster_no);
    b[28] = d->image;
    b[29] = d->byte29;
    b[30] = d->seq_no;
    b[31] = d->byte31;
}

uint8_t dir_item_record_type(const DirItem* d) { return uint8_t((d->byte29 & 0xFC) | (d->byte1 >> 6)); }

uint8_t dir_item_av_type(const DirItem* d) { return uint8_t(d->byte1 >> 4 & 3); }

uint32_t dir_item_channel(const DirItem* d, bool trunk)
{
    const uint32_t low = uint32_t(d->byte29 & 3) << 4 | (d->byte1 & 0x0F);
    return trunk ? (uint32_t(d->byte31) << 6 | low) : low + d->byte31;
}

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
    const uint64_t cap = (n + GEOMETRY_CAP_STEP - 1) / GEOMETRY_CAP_STEP * GEOMETRY_CAP_STEP;
    const uint64_t dirSize = cap / 16;
    const uint64_t indexSize = cap / 512;
    const uint64_t secondDir = placeArea(FIRST_DIR_START_SEC + dirSize, spc);
    const uint64_t indexOffset = placeArea(secondDir + dirSize, spc);
    const uint64_t dataOffset = placeArea(indexOffset + indexSize, spc);
    if (dataOffset >= sectors || dataOffset > 0xFFFFFFFFull)
        return false;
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
    return g->total_clus != 0;
}

uint64_t ext_channel_sector(const DriverParam* p, uint32_t clus)
{
    return uint64_t(p->second_dir_offset) + uint64_t(p->rev_clus - p->real_sql_clus) * 16 + clus / 512;
}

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
        if (rd32(e + 28) != 1 || out[i].size != 0)
            continue;
        // Legacy entry: placed by its key sector, sized by the next one or by the disk size.
        const int64_t start = int64_t(keySector) - TEMP_PARAM_OFFSET;
        out[i].start = uint64_t(uint32_t(start));
        int64_t size;
        const uint32_t nextKey = i + 1 < QZ_MAX_PARTITIONS ? rd32(e + PART_ENTRY_SIZE + 8) : 0;
        if (i + 1 < QZ_MAX_PARTITIONS && nextKey != 0)
            size = int64_t(nextKey) - int64_t(keySector);
        else
            size = int64_t(rd32(e + 24)) * 4096 - int64_t(out[i].start);
        // A table whose numbers run backwards describes no partition.
        out[i].size = size > 0 ? uint64_t(size) : 0;
    }
}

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
        const uint32_t format = rd32(t + PART_VERSION_OFFSET);
        if (format == 0)
            ver = 0;
        else if (rd32(t + PART_VALID_OFFSET) != QZ_VALID_FLAG)
            ver = 3;
        else if (format == 2)
            ver = 1;
        else if (format == 3)
        {
            BufferHead* mbr = buffer_read_quiet(disk, DISK_MBR_SEC);
            ver = mbr && std::memcmp(mbr->data, QZFS_SIGNATURE, sizeof QZFS_SIGNATURE) == 0 ? 1 : 3;
            buffer_release(mbr);
        }
        else
            ver = 2;
    }
    buffer_release(bh);
    if (result)
        *result = ver;
    return 0;
}

} // namespace qzfs
} // namespace Vidrel
