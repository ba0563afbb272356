// What the loaded drivers hold, for people and for callers: the console tables of every driver
// (layout, write state, a time chart and the time sections), one driver's summary, the whole file
// system's space and time range, and the valid time sections of a driver. Reported times are
// never older than the file layer's keep time allows.
#ifndef VIDREL_RECORDERDISK_FSINFO_H
#define VIDREL_RECORDERDISK_FSINFO_H

#include <cstdint>

#include "disk/layout.h"

namespace Vidrel {
namespace qzfs {

struct QzDriverInfo
{
    uint32_t type;
    uint32_t work;     // 1 for its type's work driver
    int32_t sections;  // collision_count + 2
    uint32_t start1;   // current lap
    uint32_t end1;
    int32_t wrapped;   // 1 when there is a previous lap
    uint32_t start2;   // previous lap
    uint32_t end2;
    uint32_t total;    // MiB
    int32_t free;      // MiB never written in this lap
    uint32_t error;    // error_flag
};

struct QzFsInfo
{
    uint8_t count;      // healthy drivers of restorable types
    uint8_t disk0;      // disk of type 0's work driver
    uint8_t count1;     // healthy drivers of type 1
    uint8_t disk1;      // disk of type 1's work driver
    int32_t total;      // MiB of the restorable drivers
    uint8_t reserved[4];
    int32_t free;
    uint32_t earliest;  // packed times
    uint32_t latest;
    int32_t work_free;  // type 0's work driver
    uint32_t work_left;
    int32_t total1;     // type 1
    int32_t free1;
    int32_t error;      // MiB of bad clusters in restorable drivers
};
const uint32_t QZ_FS_INFO_SIZE = 44;
// The record as the library hands it on, little-endian in field order.
void encode_fs_info(const QzFsInfo* info, uint8_t bytes[QZ_FS_INFO_SIZE]);

// 0, or 1 for an unknown driver.
int qz_get_driver_info(uint32_t disk, uint32_t part, QzDriverInfo* out);
// MiB of the driver's bad clusters; 0 for an unknown driver.
uint32_t qz_get_error_space(uint32_t disk, uint32_t part);
// Start and end of valid section k; 0, or 1 when there is none such.
int qz_get_valid_section(uint32_t disk, uint32_t part, uint32_t k, uint32_t* start, uint32_t* end);
uint32_t qz_count_valid_sections(DriverParam* pdp);
int qz_get_fs_info(QzFsInfo* out);

void qz_print_tables();
void qz_print_work_tables();

} // namespace qzfs
} // namespace Vidrel

#endif
