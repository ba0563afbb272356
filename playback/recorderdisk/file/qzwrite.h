// Writing recordings: writing handles on the work driver of a driver type, clusters taken one at
// a time from the driver's ring and linked into the recording's chain, the first and current
// directory items kept up to date, the user data of a recording, and finishing, suspending,
// resuming and restarting files.
#ifndef VIDREL_RECORDERDISK_QZWRITE_H
#define VIDREL_RECORDERDISK_QZWRITE_H

#include <cstdint>

#include "file/qzfile.h"

namespace Vidrel {
namespace qzfs {

// Driver type that keeps the redundant copies of recordings.
const uint32_t QZ_REDUNDANT_TYPE = 3;

// Told the recording whose first cluster is about to be reused: disk, partition, cluster, start
// time, end time, channel, record type.
typedef void (*QzOverwriteCallback)(const uint32_t notice[7]);
void qz_set_overwrite_callback(QzOverwriteCallback callback);
// Told a cluster marked bad: the disk and a record of the cluster's first absolute sector (u64),
// the sectors per cluster (u32) and 1 (u32).
typedef void (*QzBadClusterCallback)(uint32_t disk, const uint8_t record[16]);
void qz_set_bad_cluster_callback(QzBadClusterCallback callback);
QzBadClusterCallback qz_bad_cluster_callback();

int qz_file_create(uint32_t channel, uint8_t av, uint8_t type, uint8_t image, uint32_t time, uint32_t unused,
                   uint32_t workIndex, QzHandle* out);
int qz_file_create_ex(uint32_t channel, uint8_t av, uint8_t type, uint8_t image, uint32_t time, int redundant,
                      uint32_t workIndex, QzHandle* out);
int qz_file_init_write(QzHandle h, uint32_t channel, uint8_t av, uint8_t type, uint8_t image, uint32_t time,
                       uint32_t workIndex, QzHandle companion);
int set_new_clus(QzHandle h);
int _file_write(QzHandle h, const void* data, uint32_t sectors);
int qz_file_write(QzHandle h, const void* data, uint32_t sectors);
int qz_file_save_driver(QzHandle h);
int qz_file_modify(QzHandle h, const void* data, uint32_t sectors);
int qz_file_modify_all(QzHandle h, const void* data, uint32_t sectors);
int qz_file_skip(QzHandle h, uint32_t sectors);
int qz_file_skip_all(QzHandle h, uint32_t sectors);
int qz_file_finish(QzHandle h, uint32_t time, bool flush);
int qz_file_suspend(QzHandle h, uint32_t time);
int qz_file_resume(QzHandle h, uint32_t time);
int qz_file_suspend_all(DriverParam* pdp, uint32_t time);
int qz_file_resume_all(uint32_t time);
int qz_file_close_all();
int qz_file_restart(QzHandle h);
int qz_file_restart_all(QzHandle h);
int qz_file_set_user_data(QzHandle h, const uint8_t data[QZ_USER_DATA_BYTES]);
int qz_file_set_user_data_all(QzHandle h, const uint8_t data[QZ_USER_DATA_BYTES]);
int _set_file_ud(QzHandle h, const uint8_t data[QZ_USER_DATA_BYTES]);
int qz_get_user_data(QzHandle h, uint8_t out[QZ_USER_DATA_BYTES]);
void bad_clus_proc(DriverParam* pdp, uint64_t sector, int error);

} // namespace qzfs
} // namespace Vidrel

#endif
