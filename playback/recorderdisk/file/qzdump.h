// The file layer's smaller services: printed dumps of handles, recordings and clusters for
// diagnosis, a walk along a cluster chain, the two fixed areas and the SQL area of a driver's
// reserved clusters, and the notices of a disk detection run.
#ifndef VIDREL_RECORDERDISK_QZDUMP_H
#define VIDREL_RECORDERDISK_QZDUMP_H

#include <cstdint>

#include "file/qzfile.h"

namespace Vidrel {
namespace qzfs {

// Bytes of each fixed area of the reserved clusters.
const uint32_t QZ_FIXED_AREA_BYTES = 0x200000;

void qz_dump_handle(QzHandle h);
void qz_dump_handles();
void qz_dump_record(const QzFileInfo* info);
void qz_dump_driver(DriverParam* pdp);
void qz_dump_all_drivers();
// Up to count recordings from the cursor; the cursor reached, 0 at the end.
uint32_t qz_dump_records(uint32_t disk, uint32_t part, uint32_t cursor, uint32_t count);
uint32_t qz_dump_channel_mismatch(uint32_t disk, uint32_t part, uint32_t cursor, uint32_t count);
void dump_clus(uint32_t disk, uint32_t part, uint32_t clus);
int qz_check_chain(uint32_t disk, uint32_t part, uint32_t first);

// Areas A (which 0) and B (which 1): byte offsets inside the area.
int qz_read_fixed_area(int which, uint32_t disk, uint32_t part, uint32_t offset, uint32_t count, void* buffer);
int qz_write_fixed_area(int which, uint32_t disk, uint32_t part, uint32_t offset, uint32_t count, const void* data);

int qz_get_sql_size(uint32_t disk, uint32_t part, uint32_t* out);
int qz_read_rev_area(uint32_t disk, uint32_t part, uint64_t offset, uint32_t count, void* buffer);
int qz_write_rev_area(uint32_t disk, uint32_t part, uint64_t offset, uint32_t count, const void* data);

void qz_notify_start_disk_detect_start();
void qz_notify_start_disk_detect_over();

} // namespace qzfs
} // namespace Vidrel

#endif
