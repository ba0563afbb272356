// Per-cluster metadata of a driver: directory items and their fields, the index byte, the
// extension-channel byte and the second index of a cluster, file information of a cluster, cluster
// chains, and the search for the next or previous cluster of a kind (get_index_clus).
#ifndef VIDREL_RECORDERDISK_ITEMS_H
#define VIDREL_RECORDERDISK_ITEMS_H

#include <cstdint>

#include "disk/layout.h"

namespace Vidrel {
namespace qzfs {

// Result codes of the file system.
enum QzResult
{
    QZ_OK = 0,
    QZ_ERR_READ = 3,
    QZ_ERR_WRITE = 4,
    QZ_ERR_RANGE = 5,
    QZ_ERR_END = 11,
    QZ_ERR_NEW_FILE = 12,
    QZ_ERR_NO_INDEX = 13,
    QZ_ERR_DEVICE_GONE = 256
};

const uint32_t QZ_ANY_CHANNEL = 0xFFFF;

// Search types of get_index_clus.
enum IndexSearchType
{
    FREE_CLUS = 1,
    NEXT_CHANNEL_CLUS = 2,
    NEXT_FILE_CLUS = 3,
    NEXT_SAME_FILE_CLUS = 4,
    NEXT_SPECIAL_CLUS = 5,
    PRE_CHANNEL_CLUS = 7,
    PRE_FILE_CLUS = 8,
    NEXT_CHANNEL_DATA_CLUS = 9,
    NEXT_ANY_FILE_CLUS = 10,
    PRE_CHANNEL_CLUS_STOP = 11,
    PRE_CHANNEL_CLUS_FILE = 12
};

// One recording as a cluster describes it; stored as the 72-byte file information record.
struct QzFileInfo
{
    uint32_t channel;
    uint8_t record_type;
    uint8_t locked;
    uint8_t av_type;
    uint8_t image;
    uint8_t seq_no;
    uint32_t start_time;
    uint32_t end_time;
    uint32_t length_kb;
    uint32_t disk;
    uint32_t partition;
    uint32_t first_cluster;
    uint32_t up_cluster;
};
const uint32_t QZ_FILE_INFO_SIZE = 72;
void encode_file_info(const QzFileInfo* info, uint8_t* bytes);
void decode_file_info(const uint8_t* bytes, QzFileInfo* info);

// Set by the adapt layer (reader mode): lengths leave out a file's own frame index, and mount
// does not scan the metadata area.
extern int g_fs_adapt;
// Files already started within the same second; copied into every new item.
extern uint8_t g_qz_seq_no;

// Directory items. A cluster above total_clus is refused with 5.
int get_dir_item_info(DriverParam* pdp, uint32_t clus, DirItem* out);
int get_dir_item_time(DriverParam* pdp, uint32_t clus, uint32_t* out);
int get_dir_item_time1(DriverParam* pdp, uint32_t clus, uint32_t* out);
int set_dir_item_info(DriverParam* pdp, uint32_t clus, const DirItem* item, bool flush);
int set_dir_item_down_clus(DriverParam* pdp, uint32_t clus, uint32_t next, bool flush);
int set_dir_item_up_clus(DriverParam* pdp, uint32_t clus, uint32_t value, bool flush);
int set_dir_item_end_time(DriverParam* pdp, uint32_t clus, uint32_t time, bool flush);
int set_dir_last_item(DriverParam* pdp, uint32_t clus, uint16_t end_length, uint32_t end_time, bool flush);
int clear_dir_item_down_clus(DriverParam* pdp, uint32_t clus, bool flush);
int set_dir_first_item(DriverParam* pdp, uint32_t first, uint16_t end_length, uint16_t item_num, uint32_t time, bool flush);
int get_next_clus(DriverParam* pdp, uint32_t clus, uint32_t* out);
void make_dir_item(DirItem* item, uint32_t channel, uint8_t av_type, uint8_t record_type, uint8_t image,
                   uint8_t item_flag, uint32_t up, uint32_t first, uint16_t item_num, uint16_t idx_length);
int get_file_info(DriverParam* pdp, uint32_t clus, QzFileInfo* out);

// Index, extension and second index.
int get_index_item_info(DriverParam* pdp, uint32_t clus, uint8_t* out);
// Leaves a byte whose stored state is 3 alone (result 0).
int set_index_item_info(DriverParam* pdp, uint32_t clus, uint8_t index, bool flush);
int set_index_item_state(DriverParam* pdp, uint32_t clus, uint8_t state, bool flush);
int get_index_item_ext(DriverParam* pdp, uint32_t clus, uint8_t* out);
int set_index_item_info_ext(DriverParam* pdp, uint32_t clus, uint8_t ext, bool flush);
int get_second_index_item_info(DriverParam* pdp, uint32_t clus, uint8_t* out);
int set_second_index_item_info(DriverParam* pdp, uint32_t clus, uint8_t flag, bool flush);
// Channel of a cluster from its index and extension bytes, in the driver's flavour.
int get_index_channel(DriverParam* pdp, uint32_t clus, uint32_t* out);

// Chains along down_cluster_no: steps taken and the last cluster reached. A chain longer than the
// driver has clusters loops and gives 5.
int follow_chain(DriverParam* pdp, uint32_t clus, uint32_t* count, uint32_t* last);
int count_clusters(DriverParam* pdp, uint32_t clus, uint32_t* count, uint32_t* last);

int get_index_clus(DriverParam* pdp, int type, uint32_t clus, uint32_t limit, uint32_t* out, uint32_t channel);
// Channels as a bit set (member n is bit n % 32 of word n / 32).
int get_index_clus_multi(DriverParam* pdp, int type, uint32_t clus, uint32_t limit, uint32_t* out,
                         const uint32_t* channels, uint32_t words);

} // namespace qzfs
} // namespace Vidrel

#endif
