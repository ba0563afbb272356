// Start-up of the file system over the recorder disks that raw disk access found: every table
// cleared, each disk's partitions mounted (restoring drivers shut down uncleanly), what cannot be
// used kept as a damaged placeholder, a work driver elected per type, and the result logged and
// printed. Also the capabilities that allow destructive start-up steps, a start that only takes
// the caller's hooks, and the report of bad clusters to the caller.
#ifndef VIDREL_RECORDERDISK_FSINIT_H
#define VIDREL_RECORDERDISK_FSINIT_H

#include <cstdint>

#include "disk/restore.h"

namespace Vidrel {
namespace qzfs {

const int QZ_BAD_PARAM = 17;
const uint32_t QZ_CAPABILITIES = 64;
// Allows the start-up to format a disk whose sector 0 carries a foreign signature and whose
// partition table cannot be used. Off unless the caller turns it on: formatting destroys what the
// disk holds.
const uint32_t QZ_CAP_FORMAT_FOREIGN = 0;

// 0 with at least one usable driver, 7 with none (count 0).
int qz_file_sys_init(uint32_t* count, uint32_t shutdownTime);
// The same; a foreign disk that may be formatted is split into min(maxParts, 4) partitions when
// maxParts > 0.
int qz_file_sys_init2(uint32_t* count, uint32_t shutdownTime, uint32_t maxParts);
// Splits the disk into n partitions on 768-sector steps and writes the table; the table write's
// result.
int qz_split_disk(uint32_t disk, uint32_t n, uint64_t sectors, PartitionInfo out[QZ_MAX_PARTITIONS]);

struct QzInitHooks
{
    int (*wakeup)(int disk);
    void (*lock)();
    void (*unlock)();
    QzParseHook parse;
};
// Prepares the tables and takes the hooks without reading any disk; always 0.
int qz_file_sys_init_hooks(const QzInitHooks* hooks);

// 0, or 17 for a number past 63 or a value other than 0 and 1.
int qz_set_capability(uint32_t number, uint32_t value);
bool qz_capability(uint32_t number);

// Touches the disk of every type's work driver.
void qz_touch_work_drivers();
// Hands every bad cluster of every disk to the bad-cluster callback, when one is registered.
void qz_bad_clus_report();
// Appends the start-up line to the hdd log of every driver in use.
void qz_append_init_log();
// The wrap pass followed by the start-up log.
void qz_wrap_and_log();

} // namespace qzfs
} // namespace Vidrel

#endif
