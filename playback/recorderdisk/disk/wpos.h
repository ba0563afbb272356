// The write position of a driver: its ring of clusters written lap after lap, the time sections
// split by clock jumps (collisions), the wrap to a new lap, and the move of writing to another
// driver of the same type.
#ifndef VIDREL_RECORDERDISK_WPOS_H
#define VIDREL_RECORDERDISK_WPOS_H

#include <cstdint>

#include "disk/layout.h"

namespace Vidrel {
namespace qzfs {

struct QzFile;

// Clusters kept free ahead of the write position.
const uint32_t QZ_RING_GAP = 256;
const int QZ_CHANGE_RECORD_SIZE = 128;
const int QZ_CHANGE_QUEUE = 16;

// Why writing moved to another driver.
enum ChangeReason
{
    CHANGE_DISK_FULL = 1,
    CHANGE_WRITE_ERROR = 2,
    CHANGE_OLDER_DRIVER = 3,
    CHANGE_REQUESTED = 4
};

void set_new_collision(DriverParam* pdp, uint32_t oldTime, uint32_t newTime);
void del_sections_at_wrap(DriverParam* pdp);
// The file layer has taken cluster `clus` for writing.
void update_cur_clus(DriverParam* pdp, uint32_t clus);
// Before data of time t is written to the file: 0, 1 (close the file and start a new one) or 2
// (the file lies before the current time section).
int check_work_pdp(DriverParam* pdp, QzFile* file, uint32_t t);
void change_work_pdp(DriverParam* pdp, int reason);
// Takes the oldest queued change of work driver (128 bytes: from disk, from partition, to disk,
// to partition, reason, zeros); -1 when none is queued.
int get_change_record(uint8_t out[QZ_CHANGE_RECORD_SIZE]);
void clear_change_records();
void update_start_time2(DriverParam* pdp);
// For every type whose work driver has come within the gap of its end: the wrap to a new lap.
void qz_wrap_full_drivers();

// The printer of the driver and space tables that a change of work driver shows (none until set).
typedef void (*QzTablePrinter)();
void qz_set_table_printer(QzTablePrinter printer);

} // namespace qzfs
} // namespace Vidrel

#endif
