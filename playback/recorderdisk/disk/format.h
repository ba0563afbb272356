// Formatting: a fresh driver in one partition (optionally with an SQL area carved from its
// reserved clusters), and a whole disk as one partition, formatted and mounted.
#ifndef VIDREL_RECORDERDISK_FORMAT_H
#define VIDREL_RECORDERDISK_FORMAT_H

#include <cstdint>

namespace Vidrel {
namespace qzfs {

const uint32_t QZ_DEFAULT_SEC_PER_CLUS = 4096;

void qz_set_default_clus_size(uint32_t sectorsPerCluster);
uint32_t qz_default_clus_size();

int get_sector_info(uint32_t disk, uint32_t part, uint32_t sectorsPerCluster, uint64_t* start, uint64_t* total);
int qz_format_driver(uint32_t disk, uint32_t part, uint32_t sectorsPerCluster);
int qz_format_driver_ext(uint32_t disk, uint32_t part, uint32_t sectorsPerCluster, uint32_t sqlSectors);
// 0, or the first step's failure: 1 when the disk is unknown, else the table write's, the
// format's or the mount's result.
int qz_format_disk(uint32_t disk);
int qz_format_disk_ext(uint32_t disk, uint32_t sectorsPerCluster, uint32_t sqlSectors);
int init_dir_area(uint32_t disk, uint64_t first, uint64_t second, uint32_t count, uint32_t sectors);
int init_index_area(uint32_t disk, uint64_t index, uint32_t count, uint32_t sectors);

} // namespace qzfs
} // namespace Vidrel

#endif
