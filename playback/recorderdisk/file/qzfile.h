// The file layer: one table of file handles over the drivers, the reading side of a recording
// (its cluster chain, positioning by size, time and seconds), the time arithmetic of packed
// times, and the queries about a recording that the search and the file interface build on.
#ifndef VIDREL_RECORDERDISK_QZFILE_H
#define VIDREL_RECORDERDISK_QZFILE_H

#include <cstdint>
#include <vector>

#include "disk/items.h"
#include "disk/layout.h"

namespace Vidrel {
namespace qzfs {

const int QZ_MAX_HANDLES = 4096;
const uint32_t QZ_NO_WORK_INDEX = 256;
const uint32_t QZ_USER_DATA_BYTES = 12;

// Error codes of the file layer (0 success).
enum QzFileError
{
    FS_ERR_GENERAL = 1,
    FS_ERR_POSITION = 2,
    FS_ERR_READ = 3,
    FS_ERR_WRITE = 4,
    FS_ERR_NOT_WORK = 5,
    FS_NO_EXIST_FILE = 6,
    FS_ERR_WORK_INDEX = 7,
    FS_NO_DATA = 10,
    FS_INVALID_HANDLE = 11,
    FS_NO_INDEX = 13,
    FS_BAD_PARAM = 17
};

enum QzFileFlag
{
    FILE_FREE = 0,
    FILE_WRITING = 1,
    FILE_READING = 2,
    FILE_SUSPENDED = 3,
    FILE_READING2 = 4
};

// Kinds of handle of the file interface.
enum QzFileKind
{
    KIND_DATA = 0,
    KIND_INDEX = 1,
    KIND_SUMMARY = 2,
    KIND_PLAYER = 3,
    KIND_LOG = 4,
    KIND_WORK_INFO = 5,
    KIND_DAY_LIST = 6,
    KIND_FREE_AREA = 7
};

// One file handle.
struct QzFile
{
    QzFile* companion;       // redundant copy of the same recording
    uint32_t length;         // bytes, kept by the file interface
    uint32_t first_cluster;
    uint32_t end_cluster;    // last cluster written
    uint32_t end_offset;     // sectors written in the end cluster
    uint32_t cur_cluster;
    uint32_t cur_offset;     // sectors into the current cluster
    uint32_t up_cluster;
    uint32_t total_clus_num; // index of the end cluster in the chain
    uint32_t curr_clus_num;  // index of the current cluster in the chain
    uint32_t valid_sectors;  // sectors of the current cluster that hold data
    uint32_t channel;
    uint8_t index_info;
    uint8_t file_flag;
    uint8_t av;
    uint8_t type;
    uint8_t image;
    uint8_t mode;
    uint32_t opened;         // tick count
    DriverParam* pdp;
    DirItem cur_dir_info;
    uint32_t continued;
    uint32_t ud_written;
    uint32_t ud_pending;
    uint8_t user_data[40];
    uint32_t day_key;
    uint32_t found_time;
    uint32_t updated;        // time of the last data
    // The file interface.
    void* pool_elem;
    uint8_t* buffer;
    uint32_t buffer_size;
    uint32_t position;
    uint32_t buffer_pos;     // all ones: the buffer holds nothing
    uint64_t sector_addr;
    uint32_t capacity;
    uint32_t generation;
    TimeSection* sections;   // head of the section list of a search
    uint8_t buffer_changed;
    uint8_t kind;
    uint32_t* day_bitmap;
    uint32_t work_index;
    // The handle's own copies of the sections it walks, so walks of two handles never meet.
    std::vector<TimeSection>* section_store;
};
typedef QzFile* QzHandle;

// Gives mount and the write-error handler the file layer's steps: restore after an unclean
// shutdown, the user-data ring's restore, the time sections, and the change of work driver.
void qz_file_layer_register();

// Time arithmetic of packed times (seconds counted from 2000-01-01 00:00:00).
int qz_time_compare(uint32_t a, uint32_t b);
int64_t qz_time_seconds(uint32_t t);
uint32_t qz_time_from_seconds(int64_t s);
int64_t qz_time_diff(uint32_t a, uint32_t b);
uint32_t qz_time_add(uint32_t t, int64_t n);
int qz_time_in_range(uint32_t t, uint32_t lo, uint32_t hi);
void qz_time_print(uint32_t t);

// The handle table. Resetting frees every handle and starts a new generation; a new generation
// makes every older handle invalid.
void qz_file_table_init();
void qz_file_new_generation();
uint32_t qz_file_generation();
QzFile* qz_file_slot(int i);
// Valid: in the table, on a record, of this generation, in use. Prints the refusal with `line`.
bool qz_file_valid(QzHandle h, const char* unit, int line);
bool qz_file_in_table(QzHandle h);
// A cleared handle of this generation with the flag; for writing, the work driver of the index
// must exist. Null when none is free.
QzHandle get_file_handle(uint8_t flag, uint32_t workIndex);
// Gives a handle back without finishing anything.
void qz_file_release(QzHandle h);

int qz_file_open(QzHandle* out, uint8_t mode, int secondForm);
int qz_file_set_mode(QzHandle h, uint8_t mode);
int get_file_cur_clus(QzHandle h, uint32_t clus);
int qz_file_read(QzHandle h, void* buffer, uint32_t sectors);
int qz_file_read_all(QzHandle h, void* buffer, uint32_t sectors);
int qz_file_close(QzHandle h);
int qz_file_close_all_copies(QzHandle h);
int qz_file_cluster_times(QzHandle h, uint32_t* start, uint32_t* durationMs, uint32_t* offset);
uint32_t qz_file_sec_per_clus(QzHandle h);
int qz_file_attributes(QzHandle h, uint32_t* channel, uint8_t* type, uint8_t* image, uint8_t* av);
int qz_file_times(QzHandle h, uint32_t* start, uint32_t* end, uint32_t* lengthKb);
int qz_file_info(QzHandle h, QzFileInfo* info);
uint32_t qz_file_sector_pos(QzHandle h);
int _file_moveto_len(QzHandle h, uint32_t sectors);
int qz_file_moveto_len_all(QzHandle h, uint32_t sectors);
int qz_file_move_size(QzHandle h, int direction, uint32_t sectors);
int qz_file_moveto_time(QzHandle h, uint32_t time);
int qz_file_move_second(QzHandle h, int direction, uint32_t seconds);
int qz_file_goto_clus(QzHandle h, uint32_t disk, uint32_t part, uint32_t clus);
int qz_file_goto_info(QzHandle h, const QzFileInfo* info);
int qz_file_open_near(QzHandle h, uint32_t channel, QzHandle* out);
int qz_file_sync(QzHandle h, uint32_t channel, QzHandle second);
uint32_t calcu_file_length(uint32_t start, uint32_t end, uint8_t image);
int qz_file_get_cur_clus(uint32_t disk, uint32_t part, uint32_t* out);
int qz_file_work_index(QzHandle h, uint32_t* out);
// 0 when a writing handle has that first cluster on that disk and partition, else 1.
int qz_file_being_written(const QzFileInfo* info);
// 5 when the write position has reached the handle's file (or its driver is no longer written).
int qz_file_reached(QzHandle h);
int qz_get_file_state_by_clus(uint32_t disk, uint32_t part, uint32_t clus, uint8_t* state);
int qz_file_first_state(QzHandle h, uint8_t* state);
int qz_file_info_by_clus(uint32_t disk, uint32_t part, uint32_t clus, QzFileInfo* info);
int qz_file_set_keep_time(uint32_t seconds);
uint32_t qz_file_keep_time();

// Whether the file's end lies further back than the keep-time limit.
bool qz_file_too_old(uint32_t end);

// The cache's code of the last failed transfer of the file layer (3 read, 4 write, 256 gone).
int qz_file_last_io_error();
void qz_file_clear_io_error();

// Transfers of any length through the cache's direct reads and writes.
int qz_read_sectors(DriverParam* pdp, uint64_t sector, uint32_t count, void* buffer);
int qz_write_sectors(DriverParam* pdp, uint64_t sector, uint32_t count, const void* buffer);
// Absolute sector of a position inside a cluster.
inline uint64_t qz_cluster_sector(const DriverParam* pdp, uint32_t clus, uint32_t offset)
{
    return pdp->start_sector + pdp->data_offset + uint64_t(clus) * pdp->sec_pre_clus + offset;
}

} // namespace qzfs
} // namespace Vidrel

#endif
