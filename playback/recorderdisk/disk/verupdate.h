// Maintenance of a driver's metadata: the conversion of a v7 driver to the trunk flavour (its
// index saved into the free area first, so the conversion can be undone), copies of the index
// to the last cluster and of the directory to the end of the disk, and channel checks.
#ifndef VIDREL_RECORDERDISK_VERUPDATE_H
#define VIDREL_RECORDERDISK_VERUPDATE_H

#include <cstdint>

#include "disk/layout.h"

namespace Vidrel {
namespace qzfs {

// up_flag while the saved index and the live one may differ.
const uint8_t QZ_UPDATE_PENDING = 0xAA;

// Where the index block and the extension block are saved inside the driver (sectors from its
// start); false when the free area cannot hold them.
bool qz_saved_index_places(const DriverParam* pdp, uint32_t* index, uint32_t* ext, uint32_t* size);

// 0 when the driver is trunk (now or after conversion), 1 when it cannot be converted.
int qz_ver_update_check(DriverParam* pdp);
void qz_ver_update(uint32_t disk, uint32_t part, int flag);
// 0 when a cluster holds a channel only the trunk rule can have stored, else 1.
int qz_index_method_check(DriverParam* pdp);
int before_update_save_index(DriverParam* pdp);
int qz_copy_data_to_index(DriverParam* pdp);
int qz_undo_update(DriverParam* pdp);
// Index bytes of the clusters around the write position from their directory items, by the v7
// rule; 1 for a cleanly closed driver.
int qz_rebuild_index_v7(DriverParam* pdp);
// 0 when the live index and extension blocks equal the saved ones, 1 when they differ or a read
// fails.
int check_index_is_equal(DriverParam* pdp);
// Direction 1: index block to the last cluster; 0: back. 0, 1, 3 (read), 4 (write).
int copy_index(uint32_t disk, uint32_t part, int direction);
// Direction 1: directory blocks below sector 20,000 to the end of the disk; 0: back.
int backup_dir(uint32_t disk, int direction);
void qz_chn_check(uint32_t disk, uint32_t part);
int qz_fs_snapshot_scan(uint32_t disk, uint32_t part);
// Only sector 0 is written; any other request gives 1.
int qz_write_disk_sector0(uint32_t disk, uint64_t sector, const void* buffer);

} // namespace qzfs
} // namespace Vidrel

#endif
