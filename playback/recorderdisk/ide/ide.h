// Raw disk access: finds recorder disks among the configured physical drives (a whole drive, or a
// partition of one, whose first sector begins with "QZFS"), numbers them 0, 1, 2 ... and moves
// whole sectors to and from them.
#ifndef VIDREL_RECORDERDISK_IDE_H
#define VIDREL_RECORDERDISK_IDE_H

#include <cstdint>

namespace Vidrel {
namespace qzfs {

const int IDE_MAX_DISKS = 32;

// The disk information block, copied out whole by the playback library.
struct IdeInfo64
{
    int32_t disk_count;
    int32_t reserved0;
    uint32_t present_mask;
    int32_t reserved1;
    // Sectors of the physical drive's geometry (the whole drive's, also for a disk that is one of
    // its partitions).
    uint64_t sizes[IDE_MAX_DISKS];
};

// Description of one disk.
struct IdeDiskDesc
{
    char name[32];      // "/mnt/ide%c", 'a' + disk number
    uint64_t sectors;   // the geometry's count of a whole drive; a partition's own length
    char number[16];    // the disk number as decimal text
};

// Detail record of the adapt layer; it is never filled, so no disk is read only.
struct IdeDiskDetail
{
    uint32_t disk_data_type; // bit 0: read only
    char name[32];
};

// Finds the disks afresh (every handle closed first); always 1.
int ide_init();
// Closes every disk handle; count, mask and sizes stay until the next ide_init.
void qz_close_disks();
int ide_disk_count();
int ide_disk_detail(int disk, IdeDiskDesc* desc);
// Sectors a transfer may reach on the disk (0 for no disk).
uint64_t ide_disk_sectors(int disk);
// Copies the information block; returns the disk count.
int ide_getinfo64(IdeInfo64* out);
// Fills nothing and returns 0.
int ide_get_detail(int disk, IdeDiskDetail* detail);

// count x 512 bytes at the disk's sector; 0 or -1. A transfer that would leave the disk fails.
int ide_read_sectors(uint16_t disk, uint16_t count, uint64_t sector, void* buffer);
int ide_write_sectors(uint16_t disk, uint16_t count, uint64_t sector, const void* buffer);

} // namespace qzfs
} // namespace Vidrel

#endif
