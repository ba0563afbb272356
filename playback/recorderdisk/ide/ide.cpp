#include "ide/ide.h"

#include <cstdio>
#include <cstring>

#include "physdrive/PhysicalDrive.h"

namespace Vidrel {
namespace qzfs {

namespace {

const uint32_t kSector = 512;
const uint32_t kLayoutEntries = 105;

// One disk: the drive's descriptor (shared by disks that are partitions of one drive), where the
// disk begins on it and how many sectors it spans. Each disk keeps its own base offset, so a
// second recorder partition on one drive is not read at the first one's place, and its own
// extent, so no transfer runs into a neighbouring partition.
struct DiskEntry
{
    int fd = -1;
    uint64_t base = 0;
    uint64_t sectors = 0;     // what transfers may reach: the partition, or the whole drive
    uint64_t descSectors = 0; // what the description reports: the partition, or the geometry's count
};

IdeInfo64 g_info = {};
DiskEntry g_disks[IDE_MAX_DISKS];

bool hasSignature(int fd, uint64_t offset)
{
    uint8_t sector[kSector];
    return physdrive::transferAt(fd, offset, sector, kSector, false) && std::memcmp(sector, "QZFS", 4) == 0;
}

// The next disk number for this drive at this place; false when nothing was registered.
bool registerDisk(int fd, uint64_t base, uint64_t partitionSectors)
{
    physdrive::DiskGeometry geometry;
    if (g_info.disk_count >= IDE_MAX_DISKS || !physdrive::getDriveGeometry(fd, &geometry))
        return false;
    const uint64_t driveSectors = geometry.cylinders * geometry.tracksPerCylinder * geometry.sectorsPerTrack;
    uint64_t bytes = 0;
    if (!physdrive::driveSizeBytes(fd, &bytes))
        return false;
    const int n = g_info.disk_count;
    g_disks[n].fd = fd;
    g_disks[n].base = base;
    // A whole drive may be read to its last sector, past the whole cylinders of its geometry.
    g_disks[n].sectors = partitionSectors ? partitionSectors : bytes / kSector;
    g_disks[n].descSectors = partitionSectors ? partitionSectors : driveSectors;
    g_info.sizes[n] = driveSectors;
    g_info.present_mask |= 1u << n;
    ++g_info.disk_count;
    return true;
}

int transferSectors(uint16_t disk, uint16_t count, uint64_t sector, void* buffer, bool write)
{
    if (disk >= g_info.disk_count || g_disks[disk].fd < 0)
        return -1;
    const DiskEntry& d = g_disks[disk];
    if (sector > d.sectors || count > d.sectors - sector)
        return -1;
    return physdrive::transferAt(d.fd, d.base + sector * kSector, buffer, uint64_t(count) * kSector, write) ? 0 : -1;
}

} // namespace

int ide_init()
{
    qz_close_disks();
    g_info = IdeInfo64();
    for (DiskEntry& d : g_disks)
        d = DiskEntry();

    for (int drive = 0; drive < physdrive::kMaxDrives; ++drive)
    {
        const int fd = physdrive::openDrive(drive);
        if (fd < 0)
            continue;
        physdrive::DriveLayout layout;
        const bool haveLayout = physdrive::getDriveLayout(fd, kLayoutEntries, &layout);
        uint32_t count = haveLayout ? layout.partitionCount : 0;
        if (haveLayout && layout.style == physdrive::PARTITION_STYLE_MBR)
            count /= 4;
        bool registered = false;
        if (!haveLayout || count <= 1)
        {
            registered = hasSignature(fd, 0) && registerDisk(fd, 0, 0);
        }
        else
        {
            const uint32_t step = layout.style == physdrive::PARTITION_STYLE_MBR ? 4 : 1;
            for (uint32_t i = 0; i < count && size_t(i) * step < layout.entries.size(); ++i)
            {
                const physdrive::PartitionInformation& p = layout.entries[size_t(i) * step];
                if (p.partitionLength < kSector || !hasSignature(fd, p.startingOffset))
                    continue;
                if (registerDisk(fd, p.startingOffset, p.partitionLength / kSector))
                    registered = true;
            }
        }
        if (!registered)
            physdrive::closeDrive(fd);
    }
    return 1;
}

void qz_close_disks()
{
    for (int n = 0; n < g_info.disk_count && n < IDE_MAX_DISKS; ++n)
    {
        const int fd = g_disks[n].fd;
        if (fd < 0)
            continue;
        // Partitions of one drive share its descriptor: close it once.
        for (int m = n; m < g_info.disk_count && m < IDE_MAX_DISKS; ++m)
            if (g_disks[m].fd == fd)
                g_disks[m].fd = -1;
        physdrive::closeDrive(fd);
    }
}

int ide_disk_count() { return g_info.disk_count; }

int ide_disk_detail(int disk, IdeDiskDesc* desc)
{
    if (!desc)
        return 0;
    std::memset(desc, 0, sizeof *desc);
    if (disk < 0 || disk >= IDE_MAX_DISKS)
        return 0;
    std::snprintf(desc->name, sizeof desc->name, "/mnt/ide%c", 'a' + disk);
    desc->sectors = disk < g_info.disk_count ? g_disks[disk].descSectors : 0;
    std::snprintf(desc->number, sizeof desc->number, "%d", disk);
    return 0;
}

uint64_t ide_disk_sectors(int disk)
{
    return disk >= 0 && disk < g_info.disk_count && disk < IDE_MAX_DISKS ? g_disks[disk].sectors : 0;
}

int ide_getinfo64(IdeInfo64* out)
{
    if (out)
        *out = g_info;
    return g_info.disk_count;
}

int ide_get_detail(int, IdeDiskDetail*) { return 0; }

int ide_read_sectors(uint16_t disk, uint16_t count, uint64_t sector, void* buffer)
{
    return transferSectors(disk, count, sector, buffer, false);
}

int ide_write_sectors(uint16_t disk, uint16_t count, uint64_t sector, const void* buffer)
{
    return transferSectors(disk, count, sector, const_cast<void*>(buffer), true);
}

} // namespace qzfs
} // namespace Vidrel
