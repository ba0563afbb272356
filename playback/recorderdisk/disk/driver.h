// The table of loaded drivers (formatted partitions): partition tables, loading, mounting and
// saving driver records, the per-type ring that elects the work driver, the hooks of the caller,
// the disk timers and the handling of I/O errors.
#ifndef VIDREL_RECORDERDISK_DRIVER_H
#define VIDREL_RECORDERDISK_DRIVER_H

#include <cstdint>

#include "disk/layout.h"

namespace Vidrel {
namespace qzfs {

const int QZ_MAX_DRIVERS = 4096;
const int QZ_MAX_ERROR_DISKS = 1024;
const int QZ_MAX_TIMER_DISKS = 4096;
const uint32_t DRIVER_TYPE_FREE = 255;
const uint32_t DRIVER_TYPE_MAX = 37;
const uint32_t FREE_SLOT_DEV = 0xFF00FFFFu;

// error_flag of a driver.
const uint32_t FS_DAMAGED = 15;
const uint32_t FS_SICK_DISK = 16;

// Results of the driver operations.
const int QZ_NO_WORK_DRIVER = 7;
const int QZ_NOT_LOADED = 10;
const int QZ_TYPE_FULL = 5;

// Hooks of the caller: wake a disk, and the one lock of the file system (re-entrant for its
// holder).
struct QzCallbacks
{
    int (*wakeup)(int disk);
    void (*lock)();
    void (*unlock)();
};
void qz_set_callbacks(const QzCallbacks* callbacks);
const QzCallbacks& qz_callbacks();

// Hot-plug query after a metadata write error: gets the mask (1 when the device has gone) and
// the read-error bitmap; a mask still set means the disk is gone.
typedef void (*QzHotPlugQuery)(uint32_t* mask, const uint32_t* readErrors);
void qz_set_write_error_callback(QzHotPlugQuery query);

// What the file layer adds to mount and to the write-error handler; a step whose hook is not set
// is left out.
struct QzFileLayerHooks
{
    int (*restore_fs41)(DriverParam* pdp);
    int (*restore_ud_area)(DriverParam* pdp);
    void (*build_sections)(DriverParam* pdp);
    void (*change_work_pdp)(DriverParam* pdp, int reason);
};
void qz_set_file_layer_hooks(const QzFileLayerHooks* hooks);

// Frees every slot and clears the error tables.
void qz_driver_table_init();
// Slot i (0 .. QZ_MAX_DRIVERS - 1), free or not.
DriverParam* qz_driver_slot(int i);
DriverParam* get_pdp(uint32_t disk, uint32_t part);
DriverParam* get_pdp_type(uint32_t disk, uint32_t part, uint32_t* type);

// 0, 1 (read only, or no usable table) or 4 (no buffer).
int qz_read_partitions(uint32_t disk, PartitionInfo out[QZ_MAX_PARTITIONS]);
// Entries at and beyond count are written empty. 0, 1 (overlap) or 4.
int qz_write_partitions(uint32_t disk, const PartitionInfo in[QZ_MAX_PARTITIONS], int count);

DriverParam* fill_driver_param(uint32_t disk, uint32_t part, uint64_t start);
int qz_init_pdp(uint32_t disk, uint32_t part);
int qz_release_pdp(uint32_t disk, uint32_t part);
int qz_fs_mount(uint32_t disk, uint32_t part);
// Mount that clears a driver's error flag when its metadata reads, and logs the mount.
int qz_fs_mount_log(uint32_t disk, uint32_t part);
int save_pdp(DriverParam* pdp);
// Marks the driver in use on the disk before a writing session puts anything into a cluster: the
// mark is how the next mount finds a writer that never closed the driver. A driver marked already
// is not saved again; else save_pdp's result.
int mark_pdp_in_use(DriverParam* pdp);

// Work drivers.
int select_work_pdp(uint32_t type);
DriverParam* get_work_pdp(uint32_t type);
// Makes a driver the one written next for its type (the ring is left as it is).
void qz_set_work_pdp(DriverParam* pdp);
int get_work_driver(uint32_t type, uint32_t* disk, uint32_t* part);
uint32_t qz_type_driver_count(uint32_t type);
int qz_type_full(uint32_t type);
int GetDriverType(uint32_t disk, uint32_t part, uint32_t* type);
int SetDriverType(uint32_t disk, uint32_t part, uint32_t type);

bool qz_type_restorable(uint32_t type);
bool qz_type_counted(uint32_t type);

// Copies and clears the error tables; 15 when a read or write error bit was set.
int qz_take_error_bitmaps(uint32_t readErrors[32], uint32_t writeErrors[32], uint64_t offsets[QZ_MAX_ERROR_DISKS],
                          uint32_t anyErrors[32]);
// Whether the disk is in the any-error bitmap (a key-sector read or write failed since the last take).
bool qz_disk_has_error(uint32_t disk);
void qz_get_player_area(uint32_t disk, uint32_t part, uint64_t* start, uint32_t* size);
void qz_get_log_area(uint32_t disk, uint32_t part, uint64_t* start, uint32_t* size);
int qz_get_sec_per_clus(uint32_t disk, uint32_t part, uint32_t* value);
// 0 signature present, 3 unreadable, 16 no signature.
int qz_check_disk_mbr(uint32_t disk);

// Errors reported by the block cache, and the write-error handler of the disk layer.
void qz_report_io_error(uint32_t disk, uint64_t sector, int error);
void qz_deal_write_error(DriverParam* pdp, uint64_t sector, int error);

// The sick-disk selector (none until set).
void qz_set_sick_disk(int disk, bool on);

// Disk timers.
void qz_set_idle_timeout(uint32_t disk, uint32_t minutes);
void qz_set_idle_timeout_all(uint32_t minutes);
void qz_touch_disk(uint32_t disk);
void qz_disk_accessed(uint32_t disk);
void qz_reset_disk_timers(uint32_t lastAccess, bool clearTimeouts);
uint32_t qz_disk_last_access(uint32_t disk);
uint32_t qz_disk_idle_ms(uint32_t disk);

} // namespace qzfs
} // namespace Vidrel

#endif
