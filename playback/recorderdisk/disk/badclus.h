// Bad clusters and damaged metadata: clusters the recorder could not use (index state 3, second
// index 0) found by absolute disk sector, scanned over a disk range, repaired by rewriting or
// declared unreparable; the index of a driver rebuilt from its directory; and time sections
// whose start lies after their end found and repaired.
#ifndef VIDREL_RECORDERDISK_BADCLUS_H
#define VIDREL_RECORDERDISK_BADCLUS_H

#include <cstdint>

#include "disk/layout.h"
#include "ide/ide.h"

namespace Vidrel {
namespace qzfs {

// Second-index values of a cluster in index state 3.
const uint8_t SECOND_INDEX_BAD = 0;
const uint8_t SECOND_INDEX_REPAIRED = 7;
const uint8_t SECOND_INDEX_UNREPARABLE = 8;

// Kinds of a bad-cluster record.
const uint32_t BAD_CLUS_BAD = 1;
const uint32_t BAD_CLUS_UNREPARABLE = 2;

struct QzBadClus
{
    uint64_t sector;  // the cluster's first sector on the disk
    uint32_t length;  // sectors
    uint32_t flag;    // BAD_CLUS_BAD or BAD_CLUS_UNREPARABLE
};
const uint32_t QZ_BAD_CLUS_RECORD = 16;
void encode_bad_clus(const QzBadClus* record, uint8_t bytes[QZ_BAD_CLUS_RECORD]);

// 0 (also when the cluster is not bad), 4 when it cannot be rewritten, 7 when no driver holds the
// sector, or the result of saving the driver.
int qz_repair_bad_clus(uint32_t disk, uint64_t sector);
// Kind 0 none, 1 bad, 2 unreparable; 0, or 7 when no driver holds the sector.
int qz_test_bad_clus(uint32_t disk, uint64_t sector, uint32_t* kind);
// Declares a bad cluster unreparable (flag 2); 10 for any other request.
int qz_set_clus_unreparable(uint32_t disk, uint64_t sector, uint32_t flag);

struct QzBadClusScan;
typedef QzBadClusScan* QzScanHandle;
// Sectors [begin, end) of the disk; 0, 1 (no memory), 7 (unknown disk), 17 (bad range or handle).
int qz_scan_bad_clus_open(uint32_t disk, uint64_t begin, uint64_t end, QzScanHandle* out);
// Up to *count records from where the scan stands; *count the records stored (0 at the end).
// 0, 4 (a read failed: the next call retries there) or 17.
int qz_scan_bad_clus_next(QzScanHandle h, QzBadClus* records, uint32_t* count);
void qz_scan_bad_clus_close(QzScanHandle h);

// Rebuilds index and extension bytes from the directory; 0, or 1 when a read or write failed.
int qz_driver_repair(uint32_t disk, uint32_t part);
void qz_print_bad_clus(uint32_t disk, uint32_t part);
// Splits every section of the driver whose start lies after its end at the time jumps inside it;
// 0, or -1 for an unknown driver.
int qz_repair_bad_sections(int disk, int part);

struct QzDiskPartSet
{
    uint32_t count;
    uint32_t pairs[IDE_MAX_DISKS * QZ_MAX_PARTITIONS][2]; // disk, partition
};
// The drivers holding an invalid time section.
int qz_error_section_scan(QzDiskPartSet* out);
// Rebuilds the collision list and the sections of every such driver; 0 or the failed save's result.
int qz_error_section_repair();

} // namespace qzfs
} // namespace Vidrel

#endif
