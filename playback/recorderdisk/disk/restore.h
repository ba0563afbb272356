// Restore of a driver that was being written when power went away: open files are closed, broken
// chains cut, the write position moved to the last good cluster and the index rebuilt from the
// directory.
#ifndef VIDREL_RECORDERDISK_RESTORE_H
#define VIDREL_RECORDERDISK_RESTORE_H

#include <cstdint>

#include "disk/layout.h"

namespace Vidrel {
namespace qzfs {

// Clusters after the saved write position that a restore walks.
const uint32_t QZ_RESTORE_WINDOW = 520;
// Sectors handed to a parse hook at a time.
const uint32_t QZ_PARSE_PIECE = 16;

// Hooks that tell how much of a cluster holds valid recorded data: given bytes and the first-call
// flag, they return in *length the valid bytes and non-zero once the data stop being valid.
typedef int (*QzParseHook)(uint8_t* buffer, uint32_t* length, int first);
typedef int (*QzParseHookEx)(uint8_t* buffer, uint32_t* length, int first, uint32_t driverType, uint32_t channel,
                             uint32_t recordType, uint32_t startTime, uint32_t arg1, uint32_t arg2, uint32_t arg3);
void qz_set_frame_callback(QzParseHook hook);
void qz_set_frame_callback_ex(QzParseHookEx hook);

// The time the caller knows the system went down (0: unknown).
void qz_set_shutdown_time(uint32_t packed);
uint32_t qz_shutdown_time();

int restore_fs41(DriverParam* pdp);
int restore_fs_new(DriverParam* pdp);
int search_safe_clus(DriverParam* pdp, uint32_t* safe, uint32_t collisions[128], uint32_t* count);
int parse_clus(DriverParam* pdp, uint32_t clus, uint32_t* endLength);
int recover_clus(DriverParam* pdp, uint32_t clus, uint32_t endLength);
int restore_clus_index(DriverParam* pdp);
// A dry run of the restore around a cluster of disk 0, partition 0; writes nothing.
int test_restore_fs41(uint32_t disk, uint32_t part, uint32_t clus);

} // namespace qzfs
} // namespace Vidrel

#endif
