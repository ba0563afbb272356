// Bytes a recorder disk can hold, through everything that reads them from the disk: the drive's
// partition layout, the disk header and partition table, the driver record and its mount with
// the restore after an unclean shutdown, the hard-disk log, the reserved-area manager, directory
// items, index bytes and the cluster search, the user-data ring, time sections, the recording
// search, listings, recordings opened and read through the file handle interface, and the dumps.
// The input is a list of sectors (u32 sector number, little-endian, then 512 bytes) placed on an
// otherwise empty 64 MiB disk.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

#include "adapt/qzadapt.h"
#include "buffer/buffer.h"
#include "buffer/qzbase.h"
#include "buffer/qztime.h"
#include "disk/badclus.h"
#include "disk/driver.h"
#include "disk/fsinfo.h"
#include "disk/fsinit.h"
#include "disk/items.h"
#include "disk/restore.h"
#include "disk/revmanager.h"
#include "disk/ud.h"
#include "file/qzdump.h"
#include "file/qzfile.h"
#include "file/qzsearch.h"
#include "file/qzwrite.h"
#include "hddlog/hddlog.h"
#include "ide/ide.h"
#include "physdrive/PhysicalDrive.h"

using namespace Vidrel::qzfs;

namespace {

// 64 MiB is 67108864 bytes, so the disk spans 131072 sectors of 512 bytes.
const uint64_t kDiskBytes = 64ull << 20;
const uint64_t kDiskSectors = kDiskBytes / 512;

void discard(const char*) {}
// The clock never moves, so the same input gives the same timestamps and the same run each time.
int64_t fixedNow() { return 1714979289; }
uint32_t fixedTick() { return 1000; }
void noSleep(uint32_t) {}

// Uses the positions the mount took from the disk, such as rev_clus and ud_first_item, as
// arguments for the readers. Most results are ignored: what counts is that the calls return,
// whatever the disk holds. The calls also write, since items are added and deleted, a log line is
// appended and save_pdp comes last.
void exercise(DriverParam* pdp)
{
    RevItemDesc items[4];
    uint32_t count = 4;
    rev_manager_read_items(pdp->dev, pdp->part, items, &count);
    rev_manager_area_header_check(pdp->dev, pdp->part);
    RevItemDesc added;
    rev_manager_add_item(pdp->dev, pdp->part, "fz", 1500, &added);
    // The deleted name is a prefix of the one just added, so the name lookup can meet a near
    // match.
    rev_manager_del_item(pdp->dev, pdp->part, "f");
    uint8_t sector[512];
    rev_manager_read_content(pdp->dev, pdp->part, pdp->rev_manager_offset, 1, sector);

    const uint32_t start = pdp->rev_clus;
    // Each type is searched from the first reserved cluster for any channel, from the next cluster
    // for channel 1, and from the first again with a channel list.
    for (int type = 1; type <= 12; ++type)
    {
        uint32_t out = 0;
        get_index_clus(pdp, type, start, 0, &out, QZ_ANY_CHANNEL);
        get_index_clus(pdp, type, start + 1, 0, &out, 1);
        const uint32_t channels[] = {0xFFFFFFFFu};
        get_index_clus_multi(pdp, type, start, 0, &out, channels, 1);
    }
    uint32_t steps = 0, last = 0, time = 0;
    follow_chain(pdp, start, &steps, &last);
    count_clusters(pdp, start, &steps, &last);
    get_dir_item_time1(pdp, start, &time);
    QzFileInfo info;
    get_file_info(pdp, start, &info);
    hddlog_append(pdp, "Info", "fuzz %u", pdp->current_cluster);
    char log[300];
    uint32_t cursor = 0;
    // At most four chunks of up to 299 characters are taken. The cap ends the loop even if the
    // positions on the disk keep hddlog_get from reporting the newest byte.
    for (int i = 0; i < 4 && hddlog_get(pdp, &cursor, log, sizeof log) == 0; ++i)
    {
    }

    uint8_t key[12];
    std::memset(key, 0xFF, sizeof key);
    ud_check_item(pdp);
    ud_search_items(pdp, key, 1, start, pdp->ud_first_item);
    uint8_t card[12];
    ud_read_item(pdp, pdp->ud_first_item, start, card);
    uint32_t safe = 0, collisions[128], n = 0;
    search_safe_clus(pdp, &safe, collisions, &n);
    uint64_t years = 0;
    qz_get_year_mask(pdp->dev, pdp->part, &years);
    qz_dump_records(pdp->dev, pdp->part, pdp->rev_clus, 4);
    qz_check_chain(pdp->dev, pdp->part, start);

    uint8_t records[4 * QZ_FILE_INFO_SIZE];
    uint32_t found = 4;
    qz_file_search(0xFFFF, 0, 0xFFFFFFFFu, &found, records, 0xFF, 0, 0xFFFFFFFFu);
    char drive[32];
    // The letter is the disk and the digit the partition: disk 0, partition 1 gives "/mnt/idea1".
    std::snprintf(drive, sizeof drive, "/mnt/ide%c%u", 'a' + pdp->dev, pdp->part);
    QzFindData entry;
    const intptr_t days = qz_findfirst(drive, &entry);
    if (days != -1)
    {
        qz_findnext(days, &entry);
        qz_findclose(days);
    }
    // The search sets found, while records has room for four, so both bounds are checked.
    for (uint32_t i = 0; i < found && i < 4; ++i)
    {
        QzFileInfo info;
        decode_file_info(records + i * QZ_FILE_INFO_SIZE, &info);
        const QzTimeFields t = qz_unpack_time(info.start_time);
        char path[160];
        // The path is built from the record itself. Channel 0 at cluster 0x2a starting on
        // 2024-05-06 gives ".../2024-05-06/1/00.00.00-00.00.00[R][@2a][0].dav": the channel is
        // counted from 1, the cluster is in hex and the times stay zero.
        std::snprintf(path, sizeof path, "%s/%04d-%02d-%02d/%u/00.00.00-00.00.00[R][@%x][0].dav", drive, t.year, t.month,
                      t.day, info.channel + 1, info.first_cluster);
        QzHandle h = qz_fopen(path, "rb");
        if (!h)
            continue;
        // 5000 is no multiple of 512, so a full read ends inside a sector: nine sectors and 392
        // bytes.
        uint8_t bytes[5000];
        qz_fread(bytes, 1, sizeof bytes, h);
        // Origin 2 is the end of the file, so the next one-byte read is tried right at the end.
        qz_fseek(h, 0, 2);
        qz_fread(bytes, 1, 1, h);
        qz_fclose(h);
    }
    save_pdp(pdp);
}

void reported(uint32_t, const uint8_t*) {}

// What the start-up and the maintenance operations read of a driver.
void maintain(DriverParam* pdp)
{
    QzDriverInfo info;
    qz_get_driver_info(pdp->dev, pdp->part, &info);
    for (uint32_t k = 0; k < 4; ++k)
    {
        uint32_t a = 0, b = 0;
        qz_get_valid_section(pdp->dev, pdp->part, k, &a, &b);
    }
    qz_count_valid_sections(pdp);
    qz_print_bad_clus(pdp->dev, pdp->part);
    uint32_t kind = 0;
    qz_test_bad_clus(pdp->dev, qz_cluster_sector(pdp, pdp->rev_clus, 0), &kind);
    qz_repair_bad_clus(pdp->dev, qz_cluster_sector(pdp, pdp->rev_clus, 0));
    qz_repair_bad_sections(int(pdp->dev), int(pdp->part));
    qz_driver_repair(pdp->dev, pdp->part);
}

} // namespace

// Each input becomes a fresh disk image, which is then mounted by hand and exercised, started up
// through qz_file_sys_init, maintained and closed.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A static initialiser runs once per process, so the hooks are in place before the first disk
    // is touched and are not registered again.
    static const bool ready = [] {
        qz_set_print_sink(discard);
        qz_set_clock(fixedNow, fixedTick, noSleep);
        qz_file_layer_register();
        return true;
    }();
    (void)ready;
    if (!data)
        return 0;
    // The image is an anonymous file in memory. ftruncate extends it with zeros, so sectors the
    // input doesn't name read as zero.
    const int fd = ::memfd_create("qzfs_fuzz", MFD_CLOEXEC);
    if (fd < 0 || ::ftruncate(fd, off_t(kDiskBytes)) != 0)
    {
        if (fd >= 0)
            ::close(fd);
        return 0;
    }
    // A record takes 516 bytes and an incomplete last one is ignored: 1100 bytes give two records
    // and 68 unused bytes. A later record for the same sector replaces the earlier one.
    for (size_t at = 0; at + 4 + 512 <= size; at += 4 + 512)
    {
        // The remainder keeps every record on the disk: sector number 131075 lands on sector 3.
        const uint64_t sector = rd32(data + at) % kDiskSectors;
        if (::pwrite(fd, data + at + 4, 512, off_t(sector * 512)) != 512)
            break;
    }
    physdrive::setDrivePaths({"/proc/self/fd/" + std::to_string(fd)});
    qz_close_disks();
    // Registers a disk only where the drive or one of its partitions begins with "QZFS". Without
    // that signature the count is 0 and the loop below does nothing.
    ide_init();
    buffer_init();
    qz_driver_table_init();
    qz_file_table_init();
    for (int disk = 0; disk < ide_disk_count(); ++disk)
    {
        uint32_t ver = 0;
        check_disk_ver(uint32_t(disk), &ver);
        qz_check_disk_mbr(uint32_t(disk));
        PartitionInfo parts[QZ_MAX_PARTITIONS];
        if (qz_read_partitions(uint32_t(disk), parts) != 0)
            continue;
        // As the start-up does: a partition that does not mount is let go.
        for (uint32_t part = 0; part < QZ_MAX_PARTITIONS; ++part)
        {
            if (parts[part].size == 0)
                continue;
            // The log is mounted only after the file system mounted; a failure of either releases
            // the slot.
            if (qz_fs_mount(uint32_t(disk), part) != 0 || qz_fs_mount_log(uint32_t(disk), part) != 0)
                qz_release_pdp(uint32_t(disk), part);
        }
    }
    for (int i = 0; i < QZ_MAX_DRIVERS; ++i)
    {
        DriverParam* pdp = qz_driver_slot(i);
        if (pdp->driver_type == DRIVER_TYPE_FREE)
            continue;
        exercise(pdp);
        select_work_pdp(pdp->driver_type);
        qz_type_full(pdp->driver_type);
    }
    // The start-up over the same disk, then the maintenance operations over what it loaded.
    uint32_t usable = 0;
    // The callback is set just for the start-up, so the maintenance below runs without one.
    qz_set_bad_cluster_callback(reported);
    qz_file_sys_init(&usable, 0);
    qz_set_bad_cluster_callback(nullptr);
    for (int i = 0; i < QZ_MAX_DRIVERS; ++i)
    {
        DriverParam* pdp = qz_driver_slot(i);
        if (pdp->driver_type != DRIVER_TYPE_FREE)
            maintain(pdp);
    }
    QzDiskPartSet set;
    qz_error_section_scan(&set);
    qz_error_section_repair();
    qz_print_work_tables();
    // Handles on the image are closed before the paths are reset and the descriptor goes, so the
    // next input starts without them.
    qz_close_disks();
    physdrive::resetDrivePaths();
    ::close(fd);
    return 0;
}
