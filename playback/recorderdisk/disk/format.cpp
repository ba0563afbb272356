/*
 * Writes a fresh driver into a partition. get_sector_info checks the partition, formatDriver turns
 * its size into a DriverParam, the areas which that record points to are laid down, and the record
 * itself goes out last. Directory and index areas are zeroed on the disk in large pieces and then
 * marked through the block cache for the reserved clusters. The whole-disk entry points release
 * the disk's loaded partitions, write a table with one partition, format it and mount it. The
 * state kept here is the default cluster size and a shared block of zeros.
 */
#include "disk/format.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "buffer/qzbase.h"
#include "disk/driver.h"
#include "disk/layout.h"
#include "disk/revmanager.h"
#include "hddlog/hddlog.h"
#include "ide/ide.h"

namespace Vidrel {
namespace qzfs {

namespace {

uint32_t g_defaultSpc = QZ_DEFAULT_SEC_PER_CLUS;
// Sectors per write. It must stay below 65536, because writeZeros passes the count as a uint16_t.
const uint32_t kZeroPiece = 4096;

struct AlignedFree
{
    void operator()(uint8_t* p) const { std::free(p); }
};

// 2 MiB of zeros, aligned to a sector.
const uint8_t* zeros()
{
    // Built once, on the first call. aligned_alloc wants a size that is a multiple of the
    // alignment, which a whole number of sectors gives.
    static std::unique_ptr<uint8_t, AlignedFree> block([] {
        uint8_t* p = static_cast<uint8_t*>(std::aligned_alloc(QZ_SECTOR_SIZE, size_t(kZeroPiece) * QZ_SECTOR_SIZE));
        if (!p)
            std::abort();
        std::memset(p, 0, size_t(kZeroPiece) * QZ_SECTOR_SIZE);
        return p;
    }());
    return block.get();
}

// Writes in pieces of kZeroPiece sectors: a count of 10000 goes out as 4096, 4096 and 1808. A
// count of 0 writes nothing.
void writeZeros(uint32_t disk, uint64_t first, uint64_t count)
{
    for (uint64_t done = 0; done < count; done += kZeroPiece)
    {
        const uint16_t n = uint16_t(count - done < kZeroPiece ? count - done : kZeroPiece);
        bwrite_multi(disk, n, first + done, zeros());
    }
}

// Marks the first `count` per-cluster records of an area that was just zeroed. The sectors are
// built from zeros in the cache, so an older cached copy of them cannot come back.
int markArea(uint32_t disk, uint64_t area, uint32_t count, uint32_t perSector, uint32_t recordSize, uint8_t orValue)
{
    // With 16 records per sector and a count of 20, the first pass marks records 0 to 15, the
    // second marks 16 to 19 in the next sector and leaves its other 12 zero.
    for (uint32_t first = 0; first < count; first += perSector)
    {
        BufferHead* bh = getblk(disk, area + first / perSector);
        if (!bh)
            return DISK_NO_BUFFER;
        std::memset(bh->data, 0, QZ_SECTOR_SIZE);
        for (uint32_t i = first; i < count && i < first + perSector; ++i)
            bh->data[(i % perSector) * recordSize] |= orValue;
        bh->uptodate = 1;
        bh->dirty = 1;
        buffer_sync(bh);
        buffer_release(bh);
    }
    return 0;
}

// Returns 0, 1 for a bad partition or size, 5 when the reserved clusters leave too little room,
// DISK_NO_BUFFER, or the result of a failed area step. Offsets in the record count from the start
// of the partition, so start is added when a sector is addressed.
int formatDriver(uint32_t disk, uint32_t part, uint32_t spc, uint32_t sqlSectors, bool ext)
{
    const char* name = ext ? "_qz_format_driver_ext" : "_qz_format_driver";
    if (ext)
        qz_print("qz_format_driver_ext(disk_no = %u, part = %u, sector_per_clus = %u)\n", disk, part, spc);
    else
        qz_print("qz_format_driver(disk_no = %d, part = %d, sector_per_clus = %d)\n", int(disk), int(part), int(spc));

    uint64_t start = 0, total = 0;
    int r = get_sector_info(disk, part, spc, &start, &total);
    if (r != 0)
    {
        qz_print("Error %d : get_sector_info(disk_no, part, sec_per_clus, &start_sector, &total_sector)\n", r);
        return r;
    }
    QzGeometry g;
    if (!qz_compute_geometry(total, spc, false, &g))
    {
        qz_print("qz_format_driver bad size of partition, %d\n", int(uint32_t(total)));
        return 1;
    }

    // The old record has to be read before it is overwritten: it decides whether the new driver is
    // trunk or v7, so a reformat keeps the kind already on the disk.
    BufferHead* old = buffer_read(disk, start + TEMP_PARAM_OFFSET);
    if (!old)
        return DISK_NO_BUFFER;
    const bool trunk = qz_sector_is_trunk(old->data);
    buffer_release(old);
    qz_print("%s : the version is : %s\n", name, trunk ? "trunk" : "v7");

    DriverParam pdp;
    std::memset(&pdp, 0, sizeof pdp);
    pdp.close = CLOSE_CLEAN;
    pdp.current_cluster = 0;
    pdp.bytes_per_sector = QZ_SECTOR_SIZE;
    pdp.sec_pre_clus = spc;
    pdp.rev_clus = g.rev_clus;
    pdp.index_offset = g.index_offset;
    pdp.dir_offset = FIRST_DIR_START_SEC;
    pdp.second_dir_offset = g.second_dir_offset;
    pdp.data_offset = g.data_offset;
    pdp.total_clus = g.total_clus;
    pdp.temp_param_offset = TEMP_PARAM_OFFSET;
    pdp.temp_param_offset2 = TEMP_PARAM_OFFSET2;
    pdp.collision_offset = COLLISION_OFFSET;
    pdp.collision_offset2 = COLLISION_OFFSET2;
    pdp.ud_offset = g.data_offset;
    pdp.ud_item_size = UD_ITEM_SIZE;
    pdp.ud_item_count = UD_ITEM_COUNT;
    pdp.ud_first_item = 1;
    pdp.ud_last_item = 1;
    pdp.start_sector = start;
    pdp.hddlog_offset = g.data_offset + HDDLOG_AREA_OFFSET;
    pdp.hddlog_size = HDDLOG_AREA_SIZE;
    pdp.free_offset = g.data_offset + FREE_AREA_OFFSET;
    pdp.free_size = FREE_AREA_SIZE;
    pdp.major = 1;
    pdp.up_flag = 0x55;
    pdp.version = 8;
    pdp.build = 1;
    pdp.rev_manager_offset = g.data_offset + REV_MANAGER_AREA_OFFSET;
    pdp.rev_manager_size = REV_MANAGER_AREA_SIZE;
    // A v7 driver gets 64 reserved clusters in place of the computed number and zero in the four
    // version fields; the offsets stay as the geometry gave them.
    if (!trunk)
    {
        pdp.rev_clus = 64;
        pdp.major = pdp.up_flag = pdp.version = pdp.build = 0;
    }
    const uint32_t oldRev = pdp.rev_clus;
    if (ext)
    {
        // The SQL area is rounded up to whole clusters: 10000 sectors at 4096 per cluster add
        // (10000 + 4095) / 4096 = 3. A refusal below comes before the first write, so the old
        // driver is still intact.
        pdp.rev_clus = oldRev + (sqlSectors + spc - 1) / spc;
        if (uint64_t(pdp.total_clus) < uint64_t(pdp.rev_clus) + MIN_RECORD_CLUS)
        {
            qz_print("no enough space for rev_area. total_clus:%u, rev_clus:%u, MIN_RECORD_CLUS:%u\n", pdp.total_clus,
                     pdp.rev_clus, MIN_RECORD_CLUS);
            return 5;
        }
    }

    pdp.dev = disk;
    pdp.part = part;
    writeZeros(disk, start + pdp.ud_offset, uint64_t(pdp.ud_item_size) * pdp.ud_item_count / pdp.bytes_per_sector);
    if (MAX_REV_SECTORS / spc < pdp.rev_clus - pdp.real_sql_clus)
        qz_print("ASSERT: %s,%d\n", "format.cpp", __LINE__);
    const uint64_t space = uint64_t(pdp.rev_manager_offset) + pdp.rev_manager_size;
    const uint64_t spaceEnd = pdp.data_offset + uint64_t(pdp.rev_clus - pdp.real_sql_clus) * spc;
    rev_manager_area_init(&pdp, uint32_t(space), spaceEnd > space ? uint32_t(spaceEnd - space) : 0xFFFFFFFFu);
    const uint64_t reserved = uint64_t(pdp.rev_clus) * spc;
    // The player and log areas are given only when enough is reserved; otherwise their offset and
    // size stay 0 from the memset. At 4096 sectors per cluster, 6 reserved clusters (24576
    // sectors) give a player area but no log area, which needs 10 (40960, above 36864).
    if (reserved > 20480)
    {
        pdp.player_offset = pdp.data_offset + PLAYER_AREA_OFFSET;
        pdp.player_size = PLAYER_AREA_SIZE;
    }
    if (reserved > 0x9000)
    {
        pdp.log_offset = pdp.data_offset + LOG_AREA_OFFSET;
        pdp.log_size = LOG_AREA_SIZE;
    }
    if (ext)
    {
        if (reserved >= uint64_t(sqlSectors) + uint64_t(oldRev) * spc)
        {
            // The SQL area starts right behind the clusters reserved without it: with oldRev 64
            // and 4096 sectors per cluster, 262144 sectors after data_offset.
            pdp.sql_offset = oldRev * spc + pdp.data_offset;
            pdp.sql_total_cap = sqlSectors;
            pdp.real_sql_clus = pdp.rev_clus - oldRev;
        }
        qz_print("debug_trace rev_old:%u, rev_clus:%u. data_offset:%u, sql_offset:%u, sql_total_cap:%u\n", oldRev,
                 pdp.rev_clus, pdp.data_offset, pdp.sql_offset, pdp.sql_total_cap);
    }

    BufferHead* coll = getblk(disk, start + COLLISION_OFFSET);
    if (!coll)
        return DISK_NO_BUFFER;
    std::memset(coll->data, 0, QZ_SECTOR_SIZE);
    coll->uptodate = 1;
    keydata_write(disk, start + COLLISION_OFFSET, start + COLLISION_OFFSET2, coll);

    // rev_clus already includes the SQL clusters, so they too are marked in both directories and
    // in the index.
    r = init_dir_area(disk, start + FIRST_DIR_START_SEC, start + pdp.second_dir_offset, pdp.rev_clus, g.dir_size);
    if (r != 0)
    {
        qz_print("Error %d : init_dir_area(disk_no, start_sector + FIRST_DIR_START_SEC, start_sector + pdp->second_dir_offset, pdp->rev_clus, dir_size)\n", r);
        return r;
    }
    r = init_index_area(disk, start + pdp.index_offset, pdp.rev_clus, g.index_size);
    if (r != 0)
    {
        qz_print("Error %d : init_index_area(disk_no, start_sector + pdp->index_offset, pdp->rev_clus, index_size)\n", r);
        return r;
    }
    hddlog_init(&pdp);

    // The record is written after the areas it describes, so a return on an earlier error leaves
    // the previous record in place.
    pdp.check_flag = QZ_VALID_FLAG;
    BufferHead* bh = getblk(disk, start + TEMP_PARAM_OFFSET);
    if (!bh)
        return DISK_NO_BUFFER;
    std::memset(bh->data, 0, QZ_SECTOR_SIZE);
    encode_driver_param(&pdp, bh->data);
    bh->uptodate = 1;
    r = keydata_write(disk, start + TEMP_PARAM_OFFSET, start + TEMP_PARAM_OFFSET2, bh);
    sync_dev(disk);
    hddlog_append(&pdp, "Operation", "format");
    buffer_dev_init(disk);
    return r == 0 ? 0 : DISK_NO_BUFFER;
}

int formatDisk(uint32_t disk, uint32_t spc, uint32_t sqlSectors, bool ext)
{
    IdeDiskDesc desc;
    if (int(disk) >= ide_disk_count() || ide_disk_detail(int(disk), &desc) != 0)
        return 1;
    // Loaded drivers are released first, since their records describe partitions that the new
    // table replaces.
    for (uint32_t part = 0; part < QZ_MAX_PARTITIONS; ++part)
        qz_release_pdp(disk, part);
    PartitionInfo parts[QZ_MAX_PARTITIONS] = {};
    parts[0].start = 0;
    parts[0].size = desc.sectors;
    // The first step that fails decides the result, so a failed format is not reported as done.
    int r = qz_write_partitions(disk, parts, QZ_MAX_PARTITIONS);
    const int formatted = ext ? qz_format_driver_ext(disk, 0, spc, sqlSectors) : qz_format_driver(disk, 0, spc);
    if (r == 0)
        r = formatted;
    const int mounted = qz_fs_mount(disk, 0);
    if (r == 0)
        r = mounted;
    return r;
}

} // namespace

// A value that is not a multiple of 256 is logged but still stored; get_sector_info then refuses
// it, and 0 as well, when a format uses it.
void qz_set_default_clus_size(uint32_t sectorsPerCluster)
{
    if (sectorsPerCluster % 256 != 0)
        qz_print("ASSERT: %s,%d\n", "format.cpp", __LINE__);
    g_defaultSpc = sectorsPerCluster;
}

uint32_t qz_default_clus_size() { return g_defaultSpc; }

// Fills start and total only on success. The cluster count has to fit 32 bits; a partition smaller
// than one cluster passes here and is left to qz_compute_geometry.
int get_sector_info(uint32_t disk, uint32_t part, uint32_t spc, uint64_t* start, uint64_t* total)
{
    qz_touch_disk(disk);
    if (part > 3 || spc == 0 || spc % 256 != 0)
    {
        qz_print("qz_format_driver bad parameter\n");
        return 1;
    }
    PartitionInfo parts[QZ_MAX_PARTITIONS];
    if (qz_read_partitions(disk, parts) != 0)
    {
        qz_print("qz_format_driver read partition failed\n");
        return 1;
    }
    if (parts[part].size == 0 || parts[part].size / spc > 0xFFFFFFFFull)
    {
        qz_print("qz_format_driver bad size of partition, %d\n", int(uint32_t(parts[part].size)));
        return 1;
    }
    *start = parts[part].start;
    *total = parts[part].size;
    return 0;
}

int qz_format_driver(uint32_t disk, uint32_t part, uint32_t spc) { return formatDriver(disk, part, spc, 0, false); }

int qz_format_driver_ext(uint32_t disk, uint32_t part, uint32_t spc, uint32_t sqlSectors)
{
    return formatDriver(disk, part, spc, sqlSectors, true);
}

int qz_format_disk(uint32_t disk) { return formatDisk(disk, g_defaultSpc, 0, false); }

int qz_format_disk_ext(uint32_t disk, uint32_t spc, uint32_t sqlSectors) { return formatDisk(disk, spc, sqlSectors, true); }

int init_dir_area(uint32_t disk, uint64_t first, uint64_t second, uint32_t count, uint32_t sectors)
{
    sync_dev(disk);
    // Only the first copy is brought to a multiple of 8 sectors. With first = 9, aligned is 16:
    // sectors 9 to 15 are cleared on their own and the full size follows from 16, while the marks
    // still start at 9.
    const uint64_t aligned = (first + 7) / 8 * 8;
    if (aligned != first)
        writeZeros(disk, first, aligned - first);
    writeZeros(disk, aligned, sectors);
    int r = markArea(disk, first, count, 16, DIR_ITEM_SIZE, DIR_FLAG_RESERVED);
    if (r != 0)
        return r;
    writeZeros(disk, second, sectors);
    return markArea(disk, second, count, 16, DIR_ITEM_SIZE, DIR_FLAG_RESERVED);
}

int init_index_area(uint32_t disk, uint64_t index, uint32_t count, uint32_t sectors)
{
    sync_dev(disk);
    writeZeros(disk, index, sectors);
    return markArea(disk, index, count, 512, 1, 0xC0);
}

} // namespace qzfs
} // namespace Vidrel
