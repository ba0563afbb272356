/*
 * Both full start-up entries run through startUp, which clears the shared tables, visits the disks
 * in turn, wraps full drivers, counts the usable ones, then logs and reports. A disk with a
 * readable partition table is mounted; any other is formatted if that is allowed, or given a
 * placeholder. The order matters, because the steps after the disk loop walk the driver table that
 * the mounts have filled. The capability bits outlive a start-up, so they have to be set before
 * the start-up that is meant to use them.
 */
#include "disk/fsinit.h"

#include <cstring>

#include "buffer/buffer.h"
#include "buffer/qzbase.h"
#include "disk/badclus.h"
#include "disk/driver.h"
#include "disk/format.h"
#include "disk/fsinfo.h"
#include "disk/wpos.h"
#include "file/qzfile.h"
#include "file/qzwrite.h"
#include "hddlog/hddlog.h"
#include "ide/ide.h"

namespace Vidrel {
namespace qzfs {

namespace {

// Bit n stands for capability n. Starting at 0 keeps formatting of foreign disks off until a
// caller opts in.
uint64_t g_capabilities = 0;
const uint32_t kPartitionStep = 768;
const uint32_t kReadOnlyDisk = 1;

int diskCount()
{
    // A negative count is an error code. It becomes 0 here because callers convert the result to
    // unsigned for their loops, where -1 would turn into billions of disks.
    const int n = ide_disk_count();
    return n < 0 ? 0 : n;
}

// A placeholder keeps a partition that cannot be used visible as damaged.
void placeholder(uint32_t disk, uint32_t part)
{
    if (!get_pdp(disk, part))
        qz_init_pdp(disk, part);
}

void mountPartitions(uint32_t disk, const PartitionInfo parts[QZ_MAX_PARTITIONS])
{
    for (uint32_t p = 0; p < uint32_t(QZ_MAX_PARTITIONS); ++p)
    {
        // A size of 0 marks an unused entry. It is skipped rather than ending the loop, so a used
        // entry behind a gap is still mounted.
        if (parts[p].size == 0)
            continue;
        qz_print("partition %d:\n", int(p));
        if (qz_fs_mount(disk, p) != 0)
        {
            // The entry of the failed mount is released before a fresh one is set up, so the
            // partition stays in the driver table and the loop goes on to the next one.
            qz_release_pdp(disk, p);
            qz_init_pdp(disk, p);
        }
    }
}

void formatSplit(uint32_t disk, uint32_t maxParts)
{
    const uint32_t n = maxParts < uint32_t(QZ_MAX_PARTITIONS) ? maxParts : uint32_t(QZ_MAX_PARTITIONS);
    PartitionInfo parts[QZ_MAX_PARTITIONS];
    if (qz_split_disk(disk, n, ide_disk_sectors(int(disk)), parts) != 0)
    {
        // When the split fails, the whole disk is formatted instead; only if that fails too does
        // partition 0 get a placeholder.
        qz_print("qz_file_sys_init2----qz_write_partitions error     umaxpart<%u>\n", maxParts);
        if (qz_format_disk(disk) != 0)
            placeholder(disk, 0);
        return;
    }
    for (uint32_t p = 0; p < uint32_t(QZ_MAX_PARTITIONS); ++p)
    {
        if (parts[p].size == 0)
            continue;
        // The mount is tried only after a successful format. A failure of either leaves the
        // partition as a fresh, unmounted entry, without affecting the other partitions.
        if (qz_format_driver(disk, p, qz_default_clus_size()) != 0 || qz_fs_mount(disk, p) != 0)
        {
            qz_release_pdp(disk, p);
            qz_init_pdp(disk, p);
        }
    }
}

// Disk and partition of the type's work driver, -1 each when it has none.
void workDriverOf(uint32_t type, int* disk, int* part)
{
    // The outputs are written only on success, so callers must preset both to -1; the log then
    // shows -1--1 for a type without a work driver.
    uint32_t d = 0, p = 0;
    if (get_work_driver(type, &d, &p) == 0)
    {
        *disk = int(d);
        *part = int(p);
    }
}

// Must run before any disk is read, since the mounts that follow fill the tables emptied here.
void clearTables(uint32_t shutdownTime)
{
    qz_set_shutdown_time(shutdownTime);
    qz_reset_disk_timers(qz_tick_count(), false);
    qz_driver_table_init();
    buffer_init();
    qz_file_table_init();
}

// maxParts < 0: the first entry's rules (no disk information needed, whole-disk format).
int startUp(uint32_t* count, uint32_t shutdownTime, int maxParts)
{
    if (count)
        *count = 0;
    const int disks = diskCount();
    clearTables(shutdownTime);
    qz_print("two --------------------------index\n");
    qz_print("QZFS Version %s, Built in %s %s\n", "$Rev: 306137 $", "Jun 23 2016", "15:39:39");
    qz_print("disk_num = %d\n", disks);
    qz_set_table_printer(qz_print_tables);

    for (uint32_t disk = 0; disk < uint32_t(disks); ++disk)
    {
        // A disk whose description cannot be read is passed over entirely: it gets no mount and no
        // placeholder either.
        if (maxParts >= 0)
        {
            IdeDiskDesc desc;
            const int r = ide_disk_detail(int(disk), &desc);
            if (r != 0)
            {
                qz_print("StorageGetInfo(%d) failed, ret=%d\n", int(disk), r);
                continue;
            }
        }
        bool foreign = qz_check_disk_mbr(disk) == int(FS_SICK_DISK);
        if (maxParts >= 0 && foreign)
        {
            IdeDiskDetail detail;
            std::memset(&detail, 0, sizeof detail);
            ide_get_detail(int(disk), &detail);
            // A disk that reports itself read-only loses its foreign mark, so the format branches
            // below are closed to it even with the capability on, and it ends as a placeholder.
            if (detail.disk_data_type & kReadOnlyDisk)
            {
                qz_print("ide_get_detail(%d) -> disk_data_type:0x%x\n", int(disk), detail.disk_data_type);
                foreign = false;
            }
        }
        qz_print("disk %d:\n", int(disk));
        PartitionInfo parts[QZ_MAX_PARTITIONS];
        // A readable partition table wins over the foreign mark: such a disk is mounted and never
        // formatted here.
        if (qz_read_partitions(disk, parts) == 0)
        {
            mountPartitions(disk, parts);
            continue;
        }
        qz_print("read qzfs partitions failed.\n");
        // Formatting needs both the foreign mark and the capability. With maxParts 3 the disk is
        // split, while 0 and -1 both lead to one whole-disk format.
        if (!foreign || !qz_capability(QZ_CAP_FORMAT_FOREIGN))
            placeholder(disk, 0);
        else if (maxParts > 0)
            formatSplit(disk, uint32_t(maxParts));
        else if (qz_format_disk(disk) != 0)
            placeholder(disk, 0);
    }

    qz_set_sick_disk(-1, false);
    qz_wrap_full_drivers();

    uint32_t usable = 0;
    for (int i = 0; i < QZ_MAX_DRIVERS; ++i)
    {
        const DriverParam* p = qz_driver_slot(i);
        // With three drivers of counted types, one of them with error_flag set, the count is 2.
        // Free slots are tested first because their other fields describe no driver.
        if (p->driver_type != DRIVER_TYPE_FREE && qz_type_counted(p->driver_type) && p->error_flag == 0)
            ++usable;
    }
    if (count)
        *count = usable;

    for (int i = 0; i < QZ_MAX_DRIVERS; ++i)
    {
        DriverParam* p = qz_driver_slot(i);
        if (p->driver_type == DRIVER_TYPE_FREE)
            continue;
        IdeDiskDetail detail;
        std::memset(&detail, 0, sizeof detail);
        ide_get_detail(int(p->dev), &detail);
        // The name is printed with %s below, so it is cut at the end of its array in case it fills
        // the array completely.
        detail.name[sizeof detail.name - 1] = '\0';
        int workDisk = -1, workPart = -1;
        workDriverOf(p->driver_type, &workDisk, &workPart);
        hddlog_append(p, "Info",
                      "Init qzfs, current %d-%d, disk_num %d, [%s] Type: %d, error_flag %d, totol cluster %d, "
                      "current_cluster %d",
                      workDisk, workPart, disks, detail.name, int(p->driver_type), int(p->error_flag),
                      int(p->total_clus), int(p->current_cluster));
    }
    qz_print("qz_file_sys_init() end============================\n\n");
    qz_print_tables();
    qz_print("\n");
    qz_bad_clus_report();
    // Having no usable driver is reported only here, after the tables, the log and the bad-cluster
    // report have been done, so that case leaves its traces too.
    return usable == 0 ? QZ_NO_WORK_DRIVER : 0;
}

} // namespace

int qz_file_sys_init(uint32_t* count, uint32_t shutdownTime) { return startUp(count, shutdownTime, -1); }

int qz_file_sys_init2(uint32_t* count, uint32_t shutdownTime, uint32_t maxParts)
{
    if (count)
        *count = 0;
    // The cap comes before the conversion to int. Without it 0xFFFFFFFF would become -1 and select
    // the rules of qz_file_sys_init.
    return startUp(count, shutdownTime, int(maxParts > 4 ? 4 : maxParts));
}

int qz_split_disk(uint32_t disk, uint32_t n, uint64_t sectors, PartitionInfo out[QZ_MAX_PARTITIONS])
{
    std::memset(out, 0, sizeof(PartitionInfo) * QZ_MAX_PARTITIONS);
    if (n == 0)
        return 1;
    if (n > uint32_t(QZ_MAX_PARTITIONS))
        n = QZ_MAX_PARTITIONS;
    const uint64_t per = sectors / n;
    uint64_t cursor = 0;
    int made = 0;
    for (uint32_t j = 0; j < n; ++j)
    {
        // Starts are rounded up to the step and the size gives up what the rounding took. For
        // 10000 sectors and n = 3, per is 3333: the partitions are 0 with 3333 sectors, 3840 with
        // 2826 (ending at 6666), and 6912 with 3088, because 6912 + 3333 would pass the end of the
        // disk.
        const uint64_t start = (cursor + kPartitionStep - 1) / kPartitionStep * kPartitionStep;
        ++made;
        out[j].start = start;
        if (start + per <= sectors)
        {
            out[j].size = per - (start - cursor);
            cursor += per;
        }
        else
        {
            out[j].size = sectors - start;
            break;
        }
    }
    return qz_write_partitions(disk, out, made);
}

int qz_file_sys_init_hooks(const QzInitHooks* hooks)
{
    buffer_init();
    qz_reset_disk_timers(qz_tick_count(), true);
    qz_driver_table_init();
    // A null hooks pointer is accepted and registers null for each callback, as does a null
    // member.
    const QzCallbacks callbacks = {hooks ? hooks->wakeup : nullptr, hooks ? hooks->lock : nullptr,
                                   hooks ? hooks->unlock : nullptr};
    qz_set_callbacks(&callbacks);
    qz_set_frame_callback(hooks ? hooks->parse : nullptr);
    qz_file_table_init();
    return 0;
}

int qz_set_capability(uint32_t number, uint32_t value)
{
    if (number >= QZ_CAPABILITIES)
    {
        qz_print("Invalid capability type: %d\n", int(number));
        return QZ_BAD_PARAM;
    }
    if (value > 1)
    {
        qz_print("Invalid capability value: %d\n", int(value));
        return QZ_BAD_PARAM;
    }
    // The 1 is widened before the shift, since numbers go up to 63 and a 32-bit shift would be
    // undefined from 32 on.
    if (value)
        g_capabilities |= uint64_t(1) << number;
    else
        g_capabilities &= ~(uint64_t(1) << number);
    return 0;
}

// The range test must come first, as shifting by 64 or more is undefined; a number out of range
// reads as off.
bool qz_capability(uint32_t number) { return number < QZ_CAPABILITIES && (g_capabilities >> number & 1u) != 0; }

void qz_touch_work_drivers()
{
    for (uint32_t type = 0; type < uint32_t(QZ_DRIVER_TYPES); ++type)
        if (const DriverParam* w = get_work_pdp(type))
            qz_touch_disk(w->dev);
}

void qz_bad_clus_report()
{
    const QzBadClusterCallback report = qz_bad_cluster_callback();
    // Without a callback no disk is scanned at all, which spares the start-up the whole pass.
    if (!report)
        return;
    const int disks = ide_disk_count();
    if (disks < 0)
    {
        qz_print("StorageGetDevices() failed, ret=%d\n", disks);
        return;
    }
    for (uint32_t disk = 0; disk < uint32_t(disks); ++disk)
    {
        IdeDiskDesc desc;
        const int r = ide_disk_detail(int(disk), &desc);
        if (r != 0)
        {
            qz_print("StorageGetInfo(%u) failed, ret=%d\n", disk, r);
            continue;
        }
        QzScanHandle scan = nullptr;
        const int opened = qz_scan_bad_clus_open(disk, 0, ide_disk_sectors(int(disk)), &scan);
        if (opened != 0)
        {
            qz_print("qz_scan_bad_clus_open return %u\n", unsigned(opened));
            continue;
        }
        for (;;)
        {
            QzBadClus record;
            // On entry n is the room for records, on return the number found; 0 means the scan is
            // complete. It is set to 1 again for each call.
            uint32_t n = 1;
            const int next = qz_scan_bad_clus_next(scan, &record, &n);
            if (next != 0)
            {
                qz_print("qz_scan_bad_clus_next return %u\n", unsigned(next));
                // Leaving the loop by break, on a failure as well as at the end, still reaches the
                // close below, so the scan handle is released.
                break;
            }
            if (n == 0)
            {
                qz_print("bad clus scan over in dev[%u]\n", disk);
                break;
            }
            qz_print("find bad clus offset = %llu, length = %u, flag = %d\n", (unsigned long long)record.sector,
                     record.length, int(record.flag));
            uint8_t bytes[QZ_BAD_CLUS_RECORD];
            encode_bad_clus(&record, bytes);
            // The callback gets the encoded record in a local array, so it must copy what it wants
            // to keep beyond the call.
            report(disk, bytes);
        }
        qz_scan_bad_clus_close(scan);
    }
}

void qz_append_init_log()
{
    const int disks = diskCount();
    for (int i = 0; i < QZ_MAX_DRIVERS; ++i)
    {
        DriverParam* p = qz_driver_slot(i);
        if (p->driver_type == DRIVER_TYPE_FREE)
            continue;
        IdeDiskDesc desc;
        // Unlike the log lines written by startUp, a driver whose disk cannot be described is left
        // out here, because the line needs the disk's name and number.
        if (ide_disk_detail(int(p->dev), &desc) != 0)
        {
            qz_print("%s,%d: StorageGetInfo(%u) failed!\n", "_append_init_log", __LINE__, p->dev);
            continue;
        }
        desc.name[sizeof desc.name - 1] = '\0';
        desc.number[sizeof desc.number - 1] = '\0';
        int workDisk = -1, workPart = -1;
        workDriverOf(p->driver_type, &workDisk, &workPart);
        hddlog_append(p, "Info",
                      "Init qzfs, current %d-%d, disk_num:%d, name:%s[%s] type:%u, err_flag:%u, totol_clus:%u, "
                      "cur_clus:%u",
                      workDisk, workPart, disks, desc.name, desc.number, p->driver_type, p->error_flag, p->total_clus,
                      p->current_cluster);
    }
}

void qz_wrap_and_log()
{
    // The wrap comes first so that the logged current cluster is the one after wrapping.
    qz_wrap_full_drivers();
    qz_append_init_log();
}

} // namespace qzfs
} // namespace Vidrel
