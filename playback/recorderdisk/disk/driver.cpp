/*
 * Keeps a fixed table of loaded drivers, one slot per disk and partition, and carries each from
 * mount to release. A mount goes from the partition table to the driver's record, then through
 * checks of the metadata area, a restore after an unclean shutdown and the building of the section
 * list. Changes are made to the record in memory and reach the disk through save_pdp, which writes
 * two copies. select_work_pdp links the undamaged drivers of one type into a ring and picks the
 * work driver, so it has to run after the mounts. I/O errors are collected per disk until
 * qz_take_error_bitmaps fetches them, and a failed save may move the work to another driver of the
 * ring.
 */
#include "disk/driver.h"

#include <cstring>
#include <memory>
#include <vector>

#include "buffer/qzbase.h"
#include "buffer/qztime.h"
#include "disk/items.h"
#include "hddlog/hddlog.h"
#include "ide/ide.h"

namespace Vidrel {
namespace qzfs {

namespace {

// The slot owns both arrays; pdp.collision and pdp.sections are plain pointers to them. Code that
// overwrites pdp as a whole must put those two pointers back.
struct Slot
{
    DriverParam pdp;
    std::unique_ptr<uint32_t[]> collision;
    std::unique_ptr<TimeSection[]> sections;
};

void freeSlot(Slot& s);

// Built on first use and not resized afterwards. Rings and callers hold DriverParam pointers into
// this table, and growing the vector would leave them dangling.
std::vector<Slot>& slots()
{
    static std::vector<Slot> table = [] {
        std::vector<Slot> t(QZ_MAX_DRIVERS);
        for (Slot& s : t)
            freeSlot(s);
        return t;
    }();
    return table;
}

// The links themselves are in the DriverParam records (next_driver, prev_driver). count is the
// number of drivers select_work_pdp linked, less those unlinked since.
struct TypeRing
{
    DriverParam* work = nullptr;
    uint32_t count = 0;
};
TypeRing g_types[QZ_DRIVER_TYPES];

// One bit per disk: disk 37 is bit 5 of word 1. g_failOffsets holds the sector of the latest
// failure recorded for a disk, with 0 for none.
uint32_t g_readErrors[32];
uint32_t g_writeErrors[32];
uint32_t g_anyErrors[32];
uint64_t g_failOffsets[QZ_MAX_ERROR_DISKS];

// The last access is a value of qz_tick_count; the idle time is in milliseconds, and both are
// indexed by disk number.
uint32_t g_lastAccess[QZ_MAX_TIMER_DISKS];
uint32_t g_idleMs[QZ_MAX_TIMER_DISKS];

// One disk at a time can be declared sick; qz_fs_mount looks at this pair when it loads a driver.
int g_sickDisk = -1;
bool g_sickOn = false;

QzCallbacks g_callbacks = {nullptr, nullptr, nullptr};
QzHotPlugQuery g_hotPlug = nullptr;
QzFileLayerHooks g_fileLayer = {nullptr, nullptr, nullptr, nullptr};

// Sectors per read when the metadata area is scanned.
const uint32_t kScanStep = 16;

bool isFree(const DriverParam& p) { return p.driver_type == DRIVER_TYPE_FREE; }

void freeSlot(Slot& s)
{
    // The two buffer pointers are kept across the memset, so the arrays the slot owns serve its
    // next driver.
    uint32_t* collision = s.pdp.collision;
    TimeSection* sections = s.pdp.sections;
    std::memset(&s.pdp, 0, sizeof s.pdp);
    // Type 0 is a valid driver type, so zeroing the record is not enough to make the slot count as
    // free.
    s.pdp.driver_type = DRIVER_TYPE_FREE;
    s.pdp.dev = FREE_SLOT_DEV;
    s.pdp.part = FREE_SLOT_DEV;
    s.pdp.collision = collision;
    s.pdp.sections = sections;
}

// Gives the slot its collision buffer and section list once; they stay with the slot.
void attachBuffers(Slot& s, bool clear)
{
    if (!s.collision)
        s.collision.reset(new uint32_t[QZ_COLLISION_MAX]());
    if (!s.sections)
        s.sections.reset(new TimeSection[QZ_SECTION_MAX]());
    // Clearing matters for a slot that had a driver before, as its arrays still hold that driver's
    // entries. fill_driver_param passes false because it overwrites the whole collision list
    // itself.
    if (clear)
    {
        std::memset(s.collision.get(), 0, sizeof(uint32_t) * QZ_COLLISION_MAX);
        std::memset(static_cast<void*>(s.sections.get()), 0, sizeof(TimeSection) * QZ_SECTION_MAX);
    }
    s.pdp.collision = s.collision.get();
    s.pdp.sections = s.sections.get();
}

Slot* findSlot(uint32_t disk, uint32_t part)
{
    for (Slot& s : slots())
        if (!isFree(s.pdp) && s.pdp.dev == disk && s.pdp.part == part)
            return &s;
    return nullptr;
}

// The slot is not reserved by this call. It stays free until the caller sets driver_type, and a
// second call before that returns the same one.
Slot* get_empty_driver()
{
    for (Slot& s : slots())
        if (isFree(s.pdp))
            return &s;
    qz_print("get_empty_driver failed!!!!!!!!!!!!!\n");
    return nullptr;
}

// The caller checks the disk number against QZ_MAX_ERROR_DISKS first; there is no bound here.
void setBit(uint32_t* bitmap, uint32_t disk) { bitmap[disk / 32] |= 1u << (disk % 32); }
void clearBit(uint32_t* bitmap, uint32_t disk) { bitmap[disk / 32] &= ~(1u << (disk % 32)); }

// Takes the driver out of its type's ring so no ring or work-driver pointer is left on a freed slot.
void unlinkFromRing(DriverParam* pdp)
{
    if (pdp->driver_type < QZ_DRIVER_TYPES)
    {
        TypeRing& ring = g_types[pdp->driver_type];
        // The work role passes to the next driver. A driver alone in its ring points to itself,
        // and then the type is left without a work driver.
        if (ring.work == pdp)
            ring.work = pdp->next_driver != pdp ? pdp->next_driver : nullptr;
        // A driver with two null links was not in the ring, for instance because it was damaged
        // when the ring was built, so it must not lower the count.
        if (pdp->next_driver || pdp->prev_driver)
        {
            if (ring.count > 0)
                --ring.count;
            if (pdp->next_driver && pdp->prev_driver && pdp->next_driver != pdp)
            {
                pdp->prev_driver->next_driver = pdp->next_driver;
                pdp->next_driver->prev_driver = pdp->prev_driver;
            }
        }
    }
    pdp->prev_driver = pdp->next_driver = nullptr;
}

// First sector after the last data cluster. The product is taken in 64 bits: 5,000,000 clusters of
// 1024 sectors make 5,120,000,000 sectors, more than 32 bits hold.
uint64_t dataEnd(const DriverParam* p)
{
    return p->start_sector + p->data_offset + uint64_t(p->total_clus) * p->sec_pre_clus;
}

// Reads the metadata area sector by sector after a failed block: an unreadable sector is zeroed
// and read again. 0, or the first sector that could not be mended (as *bad).
bool mendBlock(DriverParam* pdp, uint64_t first, uint32_t count, uint64_t* bad)
{
    static uint8_t zero[QZ_SECTOR_SIZE];
    uint8_t sector[QZ_SECTOR_SIZE];
    for (uint32_t i = 0; i < count; ++i)
    {
        const uint64_t at = first + i;
        // A sector that still reads is left as it is; zeros go just to those that fail, whose
        // content is lost anyway.
        if (bread_multi2(pdp->dev, 1, at, sector) == 0)
            continue;
        int r = bwrite_multi2(pdp->dev, 1, at, zero);
        if (r == 0)
        {
            hddlog_append(pdp, "Error", "qz_fs_mount discovery logic sector %llu\n", (unsigned long long)at);
            // A write that reports success does not prove the sector is readable, so it is read
            // back. r then carries either failure to the one test below.
            r = bread_multi2(pdp->dev, 1, at, sector);
            if (r != 0)
                qz_print("bread_multi2 error, disk_no %d, offset %llu\n", int(pdp->dev), (unsigned long long)at);
        }
        else
        {
            qz_print("bwrite_multi2 error, disk_no %d, offset %llu\n", int(pdp->dev), (unsigned long long)at);
        }
        if (r != 0)
        {
            *bad = at;
            return false;
        }
    }
    return true;
}

// The metadata area (sectors 0 .. data_offset - 1 of the driver), 16 sectors at a time.
uint32_t scanMetadata(DriverParam* pdp)
{
    std::vector<uint8_t> block(kScanStep * QZ_SECTOR_SIZE);
    for (uint64_t rel = 0; rel < pdp->data_offset; rel += kScanStep)
    {
        // The last step may be shorter: a data_offset of 40 is read as 16, 16 and 8 sectors, so
        // the scan does not run into the data area.
        const uint32_t count = uint32_t(pdp->data_offset - rel < kScanStep ? pdp->data_offset - rel : kScanStep);
        const uint64_t at = pdp->start_sector + rel;
        // Sound blocks cost one read; the slow pass sector by sector is made for a failed block
        // alone.
        if (bread_multi2(pdp->dev, uint16_t(count), at, block.data()) == 0)
            continue;
        uint64_t bad = 0;
        if (!mendBlock(pdp, at, count, &bad))
        {
            if (pdp->dev < QZ_MAX_ERROR_DISKS)
                g_failOffsets[pdp->dev] = bad;
            hddlog_append(pdp, "Error", "qz_fs_mount discovery phy sector %llu\n", (unsigned long long)bad);
            // The scan ends at the first sector that cannot be mended. The result becomes the
            // driver's error_flag in qz_fs_mount.
            return FS_DAMAGED;
        }
    }
    return 0;
}

// Whether every 16-sector block of the metadata area reads (reporting failures).
bool metadataReads(DriverParam* pdp)
{
    // Unlike scanMetadata this writes nothing to the disk and gives up at the first block that
    // fails.
    std::vector<uint8_t> block(kScanStep * QZ_SECTOR_SIZE);
    for (uint64_t rel = 0; rel < pdp->data_offset; rel += kScanStep)
    {
        const uint32_t count = uint32_t(pdp->data_offset - rel < kScanStep ? pdp->data_offset - rel : kScanStep);
        if (bread_multi(pdp->dev, uint16_t(count), pdp->start_sector + rel, block.data()) != 0)
            return false;
    }
    return true;
}

// Moves the index block of a driver formatted with an SQL area to where the recorded reserve
// leaves it. 0 or the failing transfer's code.
int moveSqlIndexBlock(DriverParam* pdp, uint32_t k)
{
    // Both offsets are unsigned, so without this test the length computed below would wrap to a
    // huge value.
    if (pdp->data_offset <= pdp->index_offset)
        return QZ_ERR_RANGE;
    const uint32_t fixed = MAX_REV_SECTORS / pdp->sec_pre_clus;
    // Each reserved cluster shifts the index block by 16 sectors. The caller passes k = rev_clus -
    // fixed, so the target is where the block would lie with a reserve of exactly fixed clusters.
    // With fixed 100 and rev_clus 130, k is 30 and the block moves 480 sectors towards the start
    // of the disk.
    const uint64_t from = pdp->start_sector + pdp->second_dir_offset + fixed / 512 + uint64_t(pdp->rev_clus) * 16;
    const uint64_t to = from - uint64_t(k) * 16;
    const uint64_t total = pdp->data_offset - pdp->index_offset;
    const uint32_t chunk = 4096;
    std::vector<uint8_t> buffer(size_t(chunk) * QZ_SECTOR_SIZE);
    // Source and target may overlap. As the target lies lower, copying upwards overwrites just
    // sectors that have already been read; copying from the end would destroy unread ones.
    for (uint64_t done = 0; done < total; done += chunk)
    {
        const uint16_t n = uint16_t(total - done < chunk ? total - done : chunk);
        int r = bread_multi2(pdp->dev, n, from + done, buffer.data());
        if (r == 0)
            r = bwrite_multi2(pdp->dev, n, to + done, buffer.data());
        // A failure part way leaves the block partly moved, and qz_fs_mount then marks the driver
        // damaged.
        if (r != 0)
            return r;
    }
    return 0;
}

void appendMountLog(DriverParam* pdp)
{
    IdeDiskDesc desc;
    // The log line needs the disk's name and number, so a disk number outside the IDE layer's
    // count gets no mount entry.
    if (int(pdp->dev) >= ide_disk_count())
    {
        qz_print("%s, StorageGetInfo(%u) failed!\n", "_append_mount_log", pdp->dev);
        return;
    }
    ide_disk_detail(int(pdp->dev), &desc);
    hddlog_append(pdp, "Operation", "Mount, name:%s, SN:%s, dr_type:%u, err_flag:%u, total_clus:%u, cur_clus:%u, total_disk:%d",
                  desc.name, desc.number, pdp->driver_type, pdp->error_flag, pdp->total_clus, pdp->current_cluster,
                  ide_disk_count());
}

// Steps 10 to 12 of a mount: version line, restore after an unclean shutdown, section list.
void finishMount(DriverParam* pdp)
{
    qz_print("qz_fs_mount-version>>major = %d, up_flag = %d, version = %d, build = %d\n", pdp->major, pdp->up_flag,
             pdp->version, pdp->build);
    // Must come before the restore test and before the type is used to pick a ring. The change is
    // in memory until the next save.
    if (pdp->driver_type > DRIVER_TYPE_MAX)
        pdp->driver_type = 0;
    qz_print("pdp->close stats 0x%x, current_cluster %d, collision count %d collision_curpos %d \n", pdp->close,
             int(pdp->current_cluster), int(pdp->collision_count), int(pdp->collision_curpos));
    // A driver in use has close set to 0 by mark_pdp_in_use, so finding anything but CLOSE_CLEAN
    // here means it was not shut down properly.
    if (pdp->close != CLOSE_CLEAN && qz_type_restorable(pdp->driver_type) && g_fileLayer.restore_fs41)
    {
        g_fileLayer.restore_fs41(pdp);
        qz_print("1 pdp->close stats 0x%x, current_cluster %d, collision count %d\n", pdp->close,
                 int(pdp->current_cluster), int(pdp->collision_count));
        if (g_fileLayer.restore_ud_area)
            g_fileLayer.restore_ud_area(pdp);
        // Saved after both restore hooks, so that one write covers what either of them changed in
        // the record.
        save_pdp(pdp);
    }
    // Runs last, so the hook sees the record as the restore left it.
    if (g_fileLayer.build_sections)
        g_fileLayer.build_sections(pdp);
}

// Loads the partition's record and checks it against the partition; null when it cannot mount.
DriverParam* loadForMount(uint32_t disk, uint32_t part)
{
    PartitionInfo parts[QZ_MAX_PARTITIONS];
    // The part number is tested before it indexes parts, and a size of 0 marks an unused table
    // entry.
    if (part >= QZ_MAX_PARTITIONS || qz_read_partitions(disk, parts) != 0 || parts[part].size == 0)
        return nullptr;
    // A table read from the disk may describe more than the disk holds; such a partition, or a
    // record whose metadata fills it, cannot be walked.
    const uint64_t sectors = ide_disk_sectors(int(disk));
    const PartitionInfo& p = parts[part];
    // Written as a subtraction because start + size could wrap with a damaged table. With 1000
    // sectors on the disk, a start of 900 and a size of 200, it compares 200 with 100 and refuses
    // the partition.
    if (p.start > sectors || p.size > sectors - p.start)
    {
        qz_print("qz_fs_mount failed, partition crashed\n");
        return nullptr;
    }
    DriverParam* pdp = fill_driver_param(disk, part, p.start);
    if (!pdp)
        return nullptr;
    // The division relies on fill_driver_param having refused a record whose sec_pre_clus is 0.
    if (p.size / pdp->sec_pre_clus < pdp->total_clus || pdp->data_offset >= p.size)
    {
        qz_print("qz_fs_mount failed, partition crashed\n");
        return nullptr;
    }
    return pdp;
}

} // namespace

void qz_set_callbacks(const QzCallbacks* callbacks)
{
    g_callbacks = callbacks ? *callbacks : QzCallbacks{nullptr, nullptr, nullptr};
}

const QzCallbacks& qz_callbacks() { return g_callbacks; }

void qz_set_write_error_callback(QzHotPlugQuery query) { g_hotPlug = query; }

// The hooks are copied, so the caller's structure need not outlive the call; null removes them
// all.
void qz_set_file_layer_hooks(const QzFileLayerHooks* hooks)
{
    g_fileLayer = hooks ? *hooks : QzFileLayerHooks{nullptr, nullptr, nullptr, nullptr};
}

// Drops every driver without saving it. The slots keep their buffers, while the idle timers, the
// callbacks and the sick-disk setting are left as they are.
void qz_driver_table_init()
{
    for (Slot& s : slots())
        freeSlot(s);
    for (TypeRing& t : g_types)
        t = TypeRing();
    std::memset(g_readErrors, 0, sizeof g_readErrors);
    std::memset(g_writeErrors, 0, sizeof g_writeErrors);
    std::memset(g_anyErrors, 0, sizeof g_anyErrors);
    std::memset(g_failOffsets, 0, sizeof g_failOffsets);
}

// Meant for walking the table: free slots are returned too, so the caller has to test driver_type.
DriverParam* qz_driver_slot(int i)
{
    if (i < 0 || i >= QZ_MAX_DRIVERS)
        return nullptr;
    return &slots()[size_t(i)].pdp;
}

// The pointer leads into the table. After qz_release_pdp the same slot may be given to another
// driver, so it should not be kept across a release.
DriverParam* get_pdp(uint32_t disk, uint32_t part)
{
    Slot* s = findSlot(disk, part);
    return s ? &s->pdp : nullptr;
}

// type may be null, and it is left unchanged when the driver is not loaded.
DriverParam* get_pdp_type(uint32_t disk, uint32_t part, uint32_t* type)
{
    DriverParam* pdp = get_pdp(disk, part);
    if (pdp && type)
        *type = pdp->driver_type;
    return pdp;
}

bool qz_type_restorable(uint32_t type) { return type <= DRIVER_TYPE_MAX && type != 1; }

bool qz_type_counted(uint32_t type) { return type <= DRIVER_TYPE_MAX && type != 1 && type != 3 && type != 4; }

int qz_read_partitions(uint32_t disk, PartitionInfo out[QZ_MAX_PARTITIONS])
{
    IdeDiskDetail detail;
    std::memset(&detail, 0, sizeof detail);
    ide_get_detail(int(disk), &detail);
    // Bit 0 marks a disk that is treated as read only, and none of its partitions are offered for
    // mounting.
    if (detail.disk_data_type & 1)
    {
        qz_print("disk_data_type:0x%x, dev(%d) is read only!\n", detail.disk_data_type, int(disk));
        return 1;
    }
    uint32_t ver = 0;
    if (check_disk_ver(disk, &ver) != 0 || ver != 1)
    {
        qz_print("qz_read_partitions:error:ver:%u\n", ver);
        return 1;
    }
    BufferHead* bh = keydata_read(disk, DISK_PART_SEC, DISK_PART_SEC2, KEY_PARTITION);
    if (!bh)
    {
        qz_print("qz_read_partitions::DISK_NO_BUFFER\n");
        return DISK_NO_BUFFER;
    }
    // The entries are decoded into the caller's array before the buffer is given back.
    decode_partition_entries(bh->data, out);
    buffer_release(bh);
    return 0;
}

int qz_write_partitions(uint32_t disk, const PartitionInfo in[QZ_MAX_PARTITIONS], int count)
{
    // Entries from count onwards stay at size 0, so a shorter list removes the remaining
    // partitions from the table.
    PartitionInfo parts[QZ_MAX_PARTITIONS] = {};
    for (int i = 0; i < QZ_MAX_PARTITIONS && i < count; ++i)
        parts[i] = in[i];

    BufferHead* bh = buffer_read(disk, DISK_PART_SEC);
    if (!bh)
        return DISK_NO_BUFFER;
    uint8_t table[PART_TABLE_BYTES];
    // The work is done on a copy, so a refused table leaves the cached sector unaltered.
    std::memcpy(table, bh->data, PART_TABLE_BYTES);
    uint32_t ver = 0;
    // A disk without a valid version gets a new table built from zeros; otherwise the fields not
    // set below keep their values.
    const bool fresh = check_disk_ver(disk, &ver) != 0 || ver != 1;
    if (fresh)
    {
        std::memset(table, 0, sizeof table);
        wr32(table + 36, 0);
        wr32(table + PART_KIND_OFFSET, 3);
        wr32(table + PART_SUBKIND_OFFSET, 1);
        wr32(table + PART_VERSION_OFFSET, 3);
        wr32(table + PART_VALID_OFFSET, QZ_VALID_FLAG);
    }
    for (int i = 0; i < QZ_MAX_PARTITIONS; ++i)
    {
        for (int j = 0; j < QZ_MAX_PARTITIONS; ++j)
        {
            if (i == j || parts[i].size == 0 || parts[j].size == 0)
                continue;
            // Ranges are half open, so neighbours may touch: starts 0 and 100 with sizes of 100
            // each give 0 < 200 but not 100 < 100, and are accepted.
            if (parts[i].start < parts[j].start + parts[j].size && parts[j].start < parts[i].start + parts[i].size)
            {
                qz_print("qz_write_partitions, partition range overlaped.\n");
                buffer_release(bh);
                return 1;
            }
        }
    }
    for (int i = 0; i < QZ_MAX_PARTITIONS; ++i)
        encode_partition_entry(table, i, parts[i].start, parts[i].size);
    uint32_t now = 0;
    qz_packed_now(&now);
    wr32(table + PART_TIME_OFFSET, now);
    std::memcpy(bh->data, table, PART_TABLE_BYTES);
    bh->uptodate = 1;
    int r = keydata_write(disk, DISK_PART_SEC, DISK_PART_SEC2, bh);
    // A new disk also gets the signature sector that qz_check_disk_mbr looks for. It carries the
    // same time as the table and is written after it.
    if (fresh)
    {
        uint8_t mbr[QZ_SECTOR_SIZE] = {};
        std::memcpy(mbr, QZFS_SIGNATURE, sizeof QZFS_SIGNATURE);
        wr32(mbr + DISK_MBR_TIME_OFFSET, now);
        BufferHead* zero = getblk(disk, DISK_MBR_SEC);
        if (!zero)
            return DISK_NO_BUFFER;
        std::memcpy(zero->data, mbr, sizeof mbr);
        zero->uptodate = 1;
        zero->dirty = 1;
        r |= buffer_sync(zero);
        buffer_release(zero);
    }
    // Whatever the failing step returned, the caller sees DISK_NO_BUFFER.
    return r == 0 ? 0 : DISK_NO_BUFFER;
}

DriverParam* fill_driver_param(uint32_t disk, uint32_t part, uint64_t start)
{
    BufferHead* bh = keydata_read(disk, start + TEMP_PARAM_OFFSET, start + TEMP_PARAM_OFFSET2, KEY_DRIVER);
    if (!bh)
    {
        qz_print("fill_driver_param NULL\n");
        return nullptr;
    }
    const uint32_t valid = rd32(bh->data + DRIVER_VALID_OFFSET);
    if (valid != QZ_VALID_FLAG)
    {
        qz_print("temp sec check flag error:%u\n", valid);
        buffer_release(bh);
        return nullptr;
    }
    // Decoded into a local record first, so that a bad one neither takes a free slot nor damages a
    // driver already loaded there.
    DriverParam loaded;
    std::memset(&loaded, 0, sizeof loaded);
    decode_driver_param(bh->data, &loaded);
    buffer_release(bh);
    // Fields that size memory or divide are bounded before the record is used.
    if (loaded.sec_pre_clus == 0 || loaded.collision_count > uint32_t(QZ_COLLISION_MAX) ||
        loaded.collision_curpos > loaded.collision_count + 1)
    {
        qz_print("fill_driver_param bad record, sec_pre_clus:%u, collision_count:%u, collision_curpos:%u\n",
                 loaded.sec_pre_clus, loaded.collision_count, loaded.collision_curpos);
        return nullptr;
    }

    // Loading a driver that is already in the table refreshes its slot instead of taking a second
    // one.
    Slot* slot = findSlot(disk, part);
    if (!slot)
        slot = get_empty_driver();
    if (!slot)
        return nullptr;
    attachBuffers(*slot, false);
    DriverParam* pdp = &slot->pdp;
    // The assignment below replaces the whole record, including the pointers to the slot's own
    // buffers, so they are put back afterwards.
    uint32_t* collision = pdp->collision;
    TimeSection* sections = pdp->sections;
    *pdp = loaded;
    pdp->collision = collision;
    pdp->sections = sections;
    pdp->start_sector = start;
    pdp->collision_changed = 0;
    pdp->dev = disk;
    pdp->part = part;
    // Pointers have no meaning across a load. The driver belongs to no ring until select_work_pdp
    // runs for its type.
    pdp->prev_driver = pdp->next_driver = nullptr;
    pdp->reserved180 = 0;
    // Without a recorded place, the list lies 4 sectors after the record: a temp_param_offset of 6
    // gives 10. This has to be settled before the list is read.
    if (pdp->collision_offset == 0)
        pdp->collision_offset = pdp->temp_param_offset + 4;

    BufferHead* coll = keydata_read(disk, start + pdp->collision_offset, start + COLLISION_OFFSET2, KEY_COLLISION);
    // An unreadable list does not stop the load; it is taken as all zeros.
    for (int i = 0; i < QZ_COLLISION_MAX; ++i)
        pdp->collision[i] = coll ? rd32(coll->data + 4 * i) : 0;
    buffer_release(coll);

    // The places of the second copies must be filled in before any save. With an offset of 0,
    // save_pdp would put the second copy on the partition's first sector.
    if (pdp->temp_param_offset2 == 0)
    {
        pdp->temp_param_offset2 = TEMP_PARAM_OFFSET2;
        pdp->collision_offset2 = COLLISION_OFFSET2;
        save_pdp(pdp);
    }
    // The log area is placed relative to the end of the metadata. Once data_offset has been added,
    // the stored value no longer matches this test, so the log is set up once and not at each
    // mount.
    if (pdp->hddlog_offset == 0 || pdp->hddlog_offset == HDDLOG_AREA_OFFSET)
    {
        pdp->hddlog_offset = pdp->data_offset + HDDLOG_AREA_OFFSET;
        pdp->hddlog_size = HDDLOG_AREA_SIZE;
        hddlog_init(pdp);
        save_pdp(pdp);
    }
    return pdp;
}

// Enters a driver without reading the disk. It starts out as FS_DAMAGED, which keeps
// select_work_pdp from linking it until the flag is cleared. Returns -1 when the driver is already
// loaded or the table is full.
int qz_init_pdp(uint32_t disk, uint32_t part)
{
    if (findSlot(disk, part))
    {
        qz_print("error qz_init_pdp (%d, %d)", int(disk), int(part));
        return -1;
    }
    Slot* slot = get_empty_driver();
    if (!slot)
        return -1;
    freeSlot(*slot);
    attachBuffers(*slot, true);
    // Setting the type is what takes the slot out of the free ones.
    slot->pdp.driver_type = 0;
    slot->pdp.dev = disk;
    slot->pdp.part = part;
    slot->pdp.error_flag = FS_DAMAGED;
    return 0;
}

int qz_release_pdp(uint32_t disk, uint32_t part)
{
    Slot* slot = findSlot(disk, part);
    if (!slot)
        return -1;
    // Has to precede freeSlot, which wipes the type and the links needed to find the neighbours.
    unlinkFromRing(&slot->pdp);
    freeSlot(*slot);
    // Error state and cached buffers are kept per disk, so releasing one driver resets them for
    // the disk's other partitions as well.
    if (disk < QZ_MAX_ERROR_DISKS)
    {
        g_failOffsets[disk] = 0;
        clearBit(g_readErrors, disk);
        clearBit(g_writeErrors, disk);
        clearBit(g_anyErrors, disk);
    }
    buffer_dev_init(disk);
    return 0;
}

// Returns 0 for a damaged or sick driver too: the driver is then loaded, and the caller has to
// look at error_flag. -1 means that the record or its partition was refused.
int qz_fs_mount(uint32_t disk, uint32_t part)
{
    DriverParam* pdp = loadForMount(disk, part);
    if (!pdp)
        return -1;
    if (g_sickOn && g_sickDisk == int(disk) && pdp->error_flag != FS_SICK_DISK)
    {
        qz_print("disk  to  be  FS_SICK_DISK\n");
        pdp->error_flag = FS_SICK_DISK;
        save_pdp(pdp);
    }
    if (pdp->error_flag == FS_SICK_DISK)
    {
        // A sick disk returns before finishMount, which otherwise limits the type, so it is done
        // here. The metadata scan, the restore and the section list are skipped as well.
        if (pdp->driver_type > DRIVER_TYPE_MAX)
            pdp->driver_type = 0;
        qz_print("qz_fs_mount-----dev:%u  error flag %u.\n", disk, pdp->error_flag);
        return 0;
    }

    // The scan's result replaces the stored flag in both directions: a driver marked damaged
    // earlier is cleared when the area can now be read or mended. With g_fs_adapt set nothing is
    // scanned and the flag becomes 0.
    const uint32_t flag = g_fs_adapt ? 0 : scanMetadata(pdp);
    qz_print("qz_fs_mount, error flag %d.  start_secont:%llu\n", int(flag), (unsigned long long)pdp->start_sector);
    if (flag != pdp->error_flag)
    {
        qz_print("qz_fs_mount, old error flag %d --> new error flag %d.\n", int(pdp->error_flag), int(flag));
        pdp->error_flag = flag;
        save_pdp(pdp);
    }

    qz_print("qz_fs_mount---sql, sql_off:%u, real_sql_clus:%u, rev_clus:%u\n", pdp->sql_offset, pdp->real_sql_clus,
             pdp->rev_clus);
    const uint32_t fixedClus = MAX_REV_SECTORS / pdp->sec_pre_clus;
    // real_sql_clus doubles as the mark that the index block has been moved. As fixedClus <
    // rev_clus makes k at least 1, a successful move is recorded and not repeated at the next
    // mount.
    if (pdp->sql_offset && pdp->sql_total_cap && pdp->real_sql_clus == 0 && fixedClus < pdp->rev_clus)
    {
        const uint32_t k = pdp->rev_clus - fixedClus;
        if (moveSqlIndexBlock(pdp, k) == 0)
            pdp->real_sql_clus = k;
        else
            pdp->error_flag = FS_DAMAGED;
        save_pdp(pdp);
    }
    // The reserve left after the SQL clusters must fit in fixedClus. With rev_clus 130 and
    // fixedClus 100, a move records 30 and 100 < 100 is false; if the move failed, 100 < 130 marks
    // the driver damaged. A real_sql_clus above rev_clus wraps to a large value and is caught too.
    if (fixedClus < pdp->rev_clus - pdp->real_sql_clus)
    {
        pdp->error_flag = FS_DAMAGED;
        save_pdp(pdp);
    }
    finishMount(pdp);
    return 0;
}

// Mounts without mending sectors or moving the index block, and adds a mount entry to the disk's
// log.
int qz_fs_mount_log(uint32_t disk, uint32_t part)
{
    DriverParam* pdp = loadForMount(disk, part);
    if (!pdp)
        return -1;
    // The area is read just when an error is recorded. The flag is cleared after every block has
    // been read; otherwise it stays.
    if (pdp->error_flag != 0 && metadataReads(pdp))
    {
        qz_print("qz_fs_mount, none error sector found in dir area and index area, so error flag of this driver will be cleared\n");
        pdp->error_flag = 0;
        save_pdp(pdp);
    }
    finishMount(pdp);
    appendMountLog(pdp);
    return 0;
}

// To be called before a driver is changed. The stored 0 lets the next mount see that a restore is
// needed; while close is already 0, no further write is made.
int mark_pdp_in_use(DriverParam* pdp)
{
    if (!pdp || pdp->close == 0)
        return 0;
    pdp->close = 0;
    return save_pdp(pdp);
}

int save_pdp(DriverParam* pdp)
{
    if (!pdp)
    {
        qz_print("save_pdp, but pdp is ptr to zero...\n");
        return DISK_NO_BUFFER;
    }
    pdp->log_pending = 0;
    qz_print("save_pdp, %u.%u -- %u clus\n", pdp->dev, pdp->part, pdp->current_cluster);
    // Cached blocks go out before the record that describes them. A failure here is printed but
    // does not stop the save, and r is set anew below.
    int r = sync_dev(pdp->dev);
    if (r != 0)
        qz_print("Error %d : sync_dev(pdp->dev)\n", r);

    if (pdp->collision_changed)
    {
        const uint64_t sector = pdp->start_sector + pdp->collision_offset;
        BufferHead* bh = getblk(pdp->dev, sector);
        r = DISK_NO_BUFFER;
        if (bh)
        {
            for (int i = 0; i < QZ_COLLISION_MAX; ++i)
                wr32(bh->data + 4 * i, pdp->collision ? pdp->collision[i] : 0);
            bh->uptodate = 1;
            r = keydata_write(pdp->dev, sector, pdp->start_sector + pdp->collision_offset2, bh);
        }
        // The record is not written when its collision list could not be. collision_changed stays
        // set, so the next save tries the list again.
        if (r != 0)
        {
            qz_print("Error %d : keydata_write(pdp->dev, sec,pdp->start_sector + pdp->collision_offset2, bh1)\n", r);
            qz_deal_write_error(pdp, sector, r);
            return r;
        }
        pdp->collision_changed = 0;
    }

    // Set before encoding so that the record on the disk carries the current cluster in all three
    // fields.
    pdp->saved_cluster = pdp->current_cluster;
    pdp->index_mark = pdp->current_cluster;
    const uint64_t sector = pdp->start_sector + pdp->temp_param_offset;
    // The sector is read rather than just allocated, so any bytes that encode_driver_param does
    // not set keep their values.
    BufferHead* bh = buffer_read(pdp->dev, sector);
    if (!bh)
    {
        r = QZ_IO_READ_ERROR;
    }
    else
    {
        encode_driver_param(pdp, bh->data);
        r = keydata_write(pdp->dev, sector, pdp->start_sector + pdp->temp_param_offset2, bh);
    }
    if (r != 0)
    {
        qz_print("Error %d : keydata_write(pdp->dev, sec,pdp->start_sector + pdp->temp_param_offset2, bh)\n", r);
        qz_deal_write_error(pdp, sector, r);
    }
    return r;
}

// Builds the ring of one type from scratch, sorted so that the driver to record on next comes
// first. Any earlier choice made with qz_set_work_pdp is lost.
int select_work_pdp(uint32_t type)
{
    if (type >= uint32_t(QZ_DRIVER_TYPES))
        return QZ_NO_WORK_DRIVER;
    TypeRing& ring = g_types[type];
    ring = TypeRing();
    std::vector<DriverParam*> order;
    for (Slot& s : slots())
    {
        DriverParam* p = &s.pdp;
        if (isFree(*p) || p->driver_type != type)
            continue;
        // Links are cleared for damaged drivers too, which are then left out; unlinkFromRing
        // relies on null links to recognise them.
        p->prev_driver = p->next_driver = nullptr;
        if (p->error_flag != 0)
            continue;
        ++ring.count;
        // A lower key is used earlier. A driver with more than 256 clusters left gets 0 and goes
        // ahead of those judged by time: of 10000 clusters, 9743 in use still gives 0, while 9744
        // gives start_time1. A set start_cluster2 takes start_time2 whatever the free space.
        if (p->start_cluster2)
            p->age_key = p->start_time2;
        else if (uint64_t(p->current_cluster) + 256 < p->total_clus)
            p->age_key = 0;
        else
            p->age_key = p->start_time1;
        size_t at = 0;
        // Insertion by rising key. Among equal keys the later end_time1 goes first, so of several
        // drivers with room the one recorded on last is continued; full ties keep their table
        // order.
        while (at < order.size() &&
               !(p->age_key < order[at]->age_key || (p->age_key == order[at]->age_key && p->end_time1 > order[at]->end_time1)))
            ++at;
        order.insert(order.begin() + long(at), p);
    }
    if (order.empty())
        return QZ_NO_WORK_DRIVER;
    // The modulo closes the ring: of three drivers, the last one's next is the first and the first
    // one's prev is the last. A single driver points to itself, which other code tests for.
    for (size_t i = 0; i < order.size(); ++i)
    {
        order[i]->next_driver = order[(i + 1) % order.size()];
        order[i]->prev_driver = order[(i + order.size() - 1) % order.size()];
    }
    ring.work = order.front();
    qz_print("driver type [%d] --> #drivers [%d]\n", int(type), int(ring.count));
    return 0;
}

DriverParam* get_work_pdp(uint32_t type) { return type < uint32_t(QZ_DRIVER_TYPES) ? g_types[type].work : nullptr; }

// Moves just the work pointer; the links, the order and the count of the ring stay as they were.
void qz_set_work_pdp(DriverParam* pdp)
{
    if (pdp && pdp->driver_type < uint32_t(QZ_DRIVER_TYPES))
        g_types[pdp->driver_type].work = pdp;
}

// disk and part are written on success alone.
int get_work_driver(uint32_t type, uint32_t* disk, uint32_t* part)
{
    DriverParam* w = get_work_pdp(type);
    if (!w)
        return QZ_NO_WORK_DRIVER;
    *disk = w->dev;
    *part = w->part;
    return 0;
}

uint32_t qz_type_driver_count(uint32_t type) { return type < uint32_t(QZ_DRIVER_TYPES) ? g_types[type].count : 0; }

int qz_type_full(uint32_t type)
{
    DriverParam* w = get_work_pdp(type);
    // A damaged work driver is tolerated while the ring counts another one that could take over.
    if (!w || (w->error_flag != 0 && qz_type_driver_count(type) < 2))
        return QZ_NO_WORK_DRIVER;
    if (w->start_cluster2)
        return QZ_TYPE_FULL;
    // Signed arithmetic keeps a very small driver from wrapping: 5 clusters give a limit of -3,
    // not a huge number. With 1000 clusters there is room up to cluster 991; from 992 on the next
    // driver decides.
    if (int64_t(w->current_cluster) < int64_t(w->total_clus) - 8)
        return 0;
    DriverParam* next = w->next_driver;
    // The next driver must have more than 256 clusters left, so with 1000 clusters its current one
    // has to be below 744. A ring of one has nowhere to go and is full.
    if (!next || next == w || int64_t(next->current_cluster) >= int64_t(next->total_clus) - 256)
        return QZ_TYPE_FULL;
    return 0;
}

int GetDriverType(uint32_t disk, uint32_t part, uint32_t* type)
{
    DriverParam* pdp = get_pdp(disk, part);
    if (!pdp)
        return 1;
    *type = pdp->driver_type;
    return 0;
}

int SetDriverType(uint32_t disk, uint32_t part, uint32_t type)
{
    if (type > DRIVER_TYPE_MAX)
    {
        qz_print("driver type invalid : %d\n", int(type));
        return 1;
    }
    DriverParam* pdp = get_pdp(disk, part);
    if (!pdp)
        return 1;
    if (pdp->error_flag)
    {
        qz_print("driver error flag:%u\n", pdp->error_flag);
        return int(FS_DAMAGED);
    }
    if (pdp->driver_type == type)
    {
        qz_print("Already this type or can't be set to this type: %d->%d\n", int(pdp->driver_type), int(type));
        return 1;
    }
    // The disk is woken before the save writes to it.
    qz_touch_disk(disk);
    pdp->driver_type = type;
    // Marked clean so that the next mount does not run the restore on the newly typed driver.
    pdp->close = CLOSE_CLEAN;
    const int r = save_pdp(pdp);
    hddlog_append(pdp, "Operation", "SetDriverType %d", int(type));
    return r;
}

// Reading also resets: a second call returns 0 unless new errors came in between. Each pointer may
// be null, but the state behind it is cleared all the same.
int qz_take_error_bitmaps(uint32_t readErrors[32], uint32_t writeErrors[32], uint64_t offsets[QZ_MAX_ERROR_DISKS],
                          uint32_t anyErrors[32])
{
    int result = 0;
    for (int i = 0; i < 32; ++i)
        if (g_readErrors[i] || g_writeErrors[i])
            result = int(FS_DAMAGED);
    if (readErrors)
        std::memcpy(readErrors, g_readErrors, sizeof g_readErrors);
    if (writeErrors)
        std::memcpy(writeErrors, g_writeErrors, sizeof g_writeErrors);
    if (offsets)
        std::memcpy(offsets, g_failOffsets, sizeof g_failOffsets);
    if (anyErrors)
        std::memcpy(anyErrors, g_anyErrors, sizeof g_anyErrors);
    std::memset(g_readErrors, 0, sizeof g_readErrors);
    std::memset(g_writeErrors, 0, sizeof g_writeErrors);
    std::memset(g_failOffsets, 0, sizeof g_failOffsets);
    std::memset(g_anyErrors, 0, sizeof g_anyErrors);
    return result;
}

bool qz_disk_has_error(uint32_t disk)
{
    return disk < uint32_t(QZ_MAX_ERROR_DISKS) && (g_anyErrors[disk / 32] >> (disk % 32) & 1u) != 0;
}

namespace {

// An area of a loaded driver as an absolute sector and its size; nothing for an unknown driver.
void areaOf(uint32_t disk, uint32_t part, uint32_t DriverParam::*offset, uint32_t DriverParam::*length,
            uint64_t* start, uint32_t* size)
{
    // For an unknown driver start and size keep the caller's values, so callers should set them
    // beforehand.
    DriverParam* pdp = get_pdp(disk, part);
    if (!pdp)
        return;
    *start = pdp->start_sector + pdp->*offset;
    *size = pdp->*length;
}

} // namespace

void qz_get_player_area(uint32_t disk, uint32_t part, uint64_t* start, uint32_t* size)
{
    areaOf(disk, part, &DriverParam::player_offset, &DriverParam::player_size, start, size);
}

void qz_get_log_area(uint32_t disk, uint32_t part, uint64_t* start, uint32_t* size)
{
    areaOf(disk, part, &DriverParam::log_offset, &DriverParam::log_size, start, size);
}

int qz_get_sec_per_clus(uint32_t disk, uint32_t part, uint32_t* value)
{
    DriverParam* pdp = get_pdp(disk, part);
    if (!pdp)
        return QZ_NOT_LOADED;
    *value = pdp->sec_pre_clus;
    return 0;
}

int qz_check_disk_mbr(uint32_t disk)
{
    BufferHead* bh = buffer_read_quiet(disk, DISK_MBR_SEC);
    if (!bh)
        return QZ_IO_READ_ERROR;
    // Seven bytes go into a zeroed array of eight, which leaves a terminator for the print
    // whatever the sector holds.
    char shown[8] = {};
    std::memcpy(shown, bh->data, 7);
    qz_print("DISK_MBR_SEC data:%s\n", shown);
    const bool hasSignature = std::memcmp(bh->data, QZFS_SIGNATURE, sizeof QZFS_SIGNATURE) == 0;
    buffer_release(bh);
    return hasSignature ? 0 : int(FS_SICK_DISK);
}

// Sorts an I/O error by where it fell: metadata errors set the disk's bits for
// qz_take_error_bitmaps, errors in the log area are noted in the record, and those behind it get a
// log line. error_flag is not changed here.
void qz_report_io_error(uint32_t disk, uint64_t sector, int error)
{
    DriverParam* pdp = nullptr;
    // Takes the lowest-numbered loaded partition that ends after the sector, which relies on
    // partition numbers rising with their position on the disk.
    for (uint32_t part = 0; part < QZ_MAX_PARTITIONS && !pdp; ++part)
    {
        DriverParam* p = get_pdp(disk, part);
        if (p && dataEnd(p) > sector)
            pdp = p;
    }
    if (!pdp || pdp->error_flag)
        return;
    qz_print("disk access io error : disk %d, part %d, offset %llu,  error %d\n", int(disk), int(pdp->part),
             (unsigned long long)sector, error);
    if (error != QZ_IO_READ_ERROR && error != QZ_IO_WRITE_ERROR)
        return;
    const uint64_t data = pdp->start_sector + pdp->data_offset;
    if (sector >= data)
    {
        const uint64_t logStart = pdp->start_sector + pdp->hddlog_offset;
        const uint64_t logEnd = logStart + pdp->hddlog_size;
        if (sector >= logStart && sector < logEnd)
        {
            // Noted once per driver and not logged, since the entry would go to the very area that
            // failed. save_pdp clears log_pending.
            if (pdp->log_write_error == 0)
            {
                pdp->log_write_error = 1;
                pdp->log_pending = 1;
            }
            return;
        }
        if (sector < logEnd)
            return;
        hddlog_append(pdp, "Error", "data error, dev %d, part %d, error %d, offset %llu", int(disk), int(pdp->part), error,
                      (unsigned long long)sector);
        return;
    }
    if (disk >= QZ_MAX_ERROR_DISKS)
        return;
    setBit(error == QZ_IO_READ_ERROR ? g_readErrors : g_writeErrors, disk);
    setBit(g_anyErrors, disk);
    g_failOffsets[disk] = sector;
}

// Called when saving a driver failed: marks it damaged in memory and, where possible, hands its
// work to another driver of the type.
void qz_deal_write_error(DriverParam* pdp, uint64_t sector, int error)
{
    if (!pdp || pdp->error_flag)
        return;
    // A read or write error in the data area does not condemn the driver. Other error codes do,
    // wherever the sector lies.
    if ((error == QZ_IO_READ_ERROR || error == QZ_IO_WRITE_ERROR) && sector >= pdp->start_sector + pdp->data_offset)
        return;
    // Set before the switch, so that a further failure on this driver returns at the top instead
    // of starting a second switch.
    pdp->error_flag = FS_DAMAGED;
    bool allowed = true;
    if (g_hotPlug)
    {
        // The query is given 1 when the device is gone and may change the mask; the switch is
        // allowed when it comes back as 0. Without a query it is allowed.
        uint32_t mask = error == QZ_IO_DEVICE_GONE ? 1 : 0;
        qz_print("%s,%d  hot_plug_msk:%d\n", "qz_deal_write_error", __LINE__, int(mask));
        g_hotPlug(&mask, g_readErrors);
        allowed = mask == 0;
    }
    const uint32_t type = pdp->driver_type;
    const uint32_t count = qz_type_driver_count(type);
    qz_print("when happened error ,and driver_type[%u]'s number  = %u\n", type, count);
    if (allowed && type < uint32_t(QZ_DRIVER_TYPES) && count > 1 && g_fileLayer.change_work_pdp)
        g_fileLayer.change_work_pdp(pdp, 2);
    else
        qz_print("can't change pdp !!\n");
}

// Takes effect at the next qz_fs_mount of the disk; a later call replaces the disk named before.
void qz_set_sick_disk(int disk, bool on)
{
    g_sickDisk = disk;
    g_sickOn = on;
}

void qz_set_idle_timeout(uint32_t disk, uint32_t minutes)
{
    if (disk >= uint32_t(QZ_MAX_TIMER_DISKS))
        return;
    // 5 minutes become 300000 ms. The product is held in 32 bits, so minutes must not exceed
    // 71582.
    g_idleMs[disk] = minutes * 60000u;
    g_lastAccess[disk] = 0;
}

void qz_set_idle_timeout_all(uint32_t minutes)
{
    for (uint32_t d = 0; d < uint32_t(QZ_MAX_TIMER_DISKS); ++d)
        qz_set_idle_timeout(d, minutes);
}

// With a wakeup callback set, the access time is not recorded here; without one, the access is
// just noted.
void qz_touch_disk(uint32_t disk)
{
    if (g_callbacks.wakeup)
        g_callbacks.wakeup(int(disk));
    else
        qz_disk_accessed(disk);
}

void qz_disk_accessed(uint32_t disk)
{
    if (disk < uint32_t(QZ_MAX_TIMER_DISKS))
        g_lastAccess[disk] = qz_tick_count();
}

// Gives all disks the same last access; their idle timeouts are kept unless clearTimeouts is set.
void qz_reset_disk_timers(uint32_t lastAccess, bool clearTimeouts)
{
    for (int d = 0; d < QZ_MAX_TIMER_DISKS; ++d)
    {
        g_lastAccess[d] = lastAccess;
        if (clearTimeouts)
            g_idleMs[d] = 0;
    }
}

// A disk number out of range gives 0, the same as a disk with no access recorded.
uint32_t qz_disk_last_access(uint32_t disk) { return disk < uint32_t(QZ_MAX_TIMER_DISKS) ? g_lastAccess[disk] : 0; }

uint32_t qz_disk_idle_ms(uint32_t disk) { return disk < uint32_t(QZ_MAX_TIMER_DISKS) ? g_idleMs[disk] : 0; }

} // namespace qzfs
} // namespace Vidrel
