// The file layer's disk access services the block cache relies on: the default sector read and
// write of its operation table (with the key-sector prints), and waking a disk before use.
#ifndef VIDREL_RECORDERDISK_DISKACCESS_H
#define VIDREL_RECORDERDISK_DISKACCESS_H

#include <cstdint>

namespace Vidrel {
namespace qzfs {

int qz_default_sector_read(uint16_t disk, uint16_t count, uint64_t sector, void* buffer);
int qz_default_sector_write(uint16_t disk, uint16_t count, uint64_t sector, void* buffer);
// The prints of the default write without writing; 0.
int qz_default_sector_notice(uint16_t disk, uint16_t count, uint64_t sector, void* buffer);

void dump_pds(const uint8_t* table);
void dump_pdp(const uint8_t* record, int flag);

// Runs the wake hook, outside the file-system lock, when the disk has idled for more than half
// its idle interval.
void qz_disk_wakeup(uint32_t disk);

} // namespace qzfs
} // namespace Vidrel

#endif
