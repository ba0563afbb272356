/*
 * Converts a driver's channel numbers from the v7 split between index and extension bytes to the
 * trunk split, and can undo that from a saved copy. qz_ver_update_check drives it: it detects the
 * split in use, saves both index blocks behind the free area, marks the update as pending,
 * rewrites the clusters concerned and only then sets the trunk markers. qz_undo_update copies the
 * saved blocks back and derives the channels from them. Both paths depend on the places worked out
 * by qz_saved_index_places. Separate helpers back up the index or the disk's directory area and
 * print channel numbers for comparison.
 */
#include "disk/verupdate.h"

#include <algorithm>
#include <vector>

#include "buffer/buffer.h"
#include "buffer/qzbase.h"
#include "disk/driver.h"
#include "disk/items.h"
#include "ide/ide.h"

namespace Vidrel {
namespace qzfs {

namespace {

const uint32_t kPiece = 16;
const uint32_t kDirBackupEnd = 20000;
const uint32_t kDirBackupAlign = 4096;
const uint32_t kDirBackupGap = 5;

// Rounds up to a multiple of 8: 13 becomes 16, and 16 stays 16.
uint32_t align8(uint64_t v) { return uint32_t((v + 7) / 8 * 8); }

// Unsigned subtraction keeps the difference right when the 32-bit tick value wraps between the two
// readings.
uint32_t elapsed(uint32_t since) { return qz_tick_count() - since; }

// Sector of cluster 0's extension byte; moveSaved and check_index_is_equal add the partition's
// start to it.
uint32_t extBlockStart(const DriverParam* p)
{
    return uint32_t(ext_channel_sector(p, 0));
}

// Copies count sectors from one absolute disk sector to another in 16-sector pieces: 0, 3 (read)
// or 4 (write). The cache is written back first and forgotten after, so it shows what was copied.
int copyBlock(uint32_t dev, uint64_t from, uint64_t to, uint64_t count)
{
    sync_dev(dev);
    std::vector<uint8_t> piece(size_t(kPiece) * QZ_SECTOR_SIZE);
    int r = 0;
    for (uint64_t done = 0; done < count && r == 0; done += kPiece)
    {
        // The last piece may be short: 40 sectors are copied as 16, 16 and 8. An error stops the
        // loop and leaves the earlier pieces in place.
        const uint16_t n = uint16_t(std::min<uint64_t>(kPiece, count - done));
        if (bread_multi(dev, n, from + done, piece.data()) != 0)
            r = QZ_ERR_READ;
        else if (bwrite_multi(dev, n, to + done, piece.data()) != 0)
            r = QZ_ERR_WRITE;
    }
    buffer_dev_init(dev);
    return r;
}

// Changes the parameters in memory only, so callers follow it with save_pdp. It comes after the
// conversion, so that a driver is not marked as trunk while its clusters still carry the old
// split.
void setTrunkVersion(DriverParam* p)
{
    p->major = 1;
    p->up_flag = 0x55;
    p->version = 8;
    p->build = 1;
}

// Prints the places even when they do not fit, and hands on the verdict of qz_saved_index_places.
bool printPlaces(const DriverParam* p, uint32_t* index, uint32_t* ext, uint32_t* size)
{
    const bool ok = qz_saved_index_places(p, index, ext, size);
    qz_print("start_sec = %llu, free_offset = %u, free_size = %u, data_offset = %u, index_offset = %u, st_offset = %u, "
             "st_offset_ext = %u\n",
             (unsigned long long)p->start_sector, p->free_offset, p->free_size, p->data_offset, p->index_offset, *index,
             *ext);
    return ok;
}

// Both saved blocks to (save) or from (restore) their places.
int moveSaved(DriverParam* p, bool save)
{
    uint32_t index = 0, ext = 0, size = 0;
    if (!printPlaces(p, &index, &ext, &size))
        return 1;
    const uint64_t base = p->start_sector;
    const uint64_t liveIndex = base + p->index_offset;
    const uint64_t liveExt = base + extBlockStart(p);
    int r = save ? copyBlock(p->dev, liveIndex, base + index, size) : copyBlock(p->dev, base + index, liveIndex, size);
    // The extension block is copied only if the index block went through; either failure comes
    // back as 1, not as copyBlock's own code.
    if (r == 0)
        r = save ? copyBlock(p->dev, liveExt, base + ext, size) : copyBlock(p->dev, base + ext, liveExt, size);
    return r == 0 ? 0 : 1;
}

} // namespace

// Works out, in sectors from the partition's start, where the two saved blocks go: one after the
// other behind the free area and below the end of the reserved clusters. With free_offset 1000,
// free_size 50 and an index block of 100 sectors, the index copy starts at 1056 and the extension
// copy at 1160, and 1260 must be below the limit. The outputs are filled in even when the answer
// is false.
bool qz_saved_index_places(const DriverParam* p, uint32_t* index, uint32_t* ext, uint32_t* size)
{
    const uint32_t block = p->data_offset > p->index_offset ? p->data_offset - p->index_offset : 0;
    *index = align8(uint64_t(p->free_offset) + p->free_size);
    *ext = align8(uint64_t(*index) + block);
    *size = block;
    const uint64_t limit = uint64_t(p->rev_clus) * p->sec_pre_clus;
    return p->free_offset != 0 && p->free_size != 0 && block != 0 && *ext < limit && uint64_t(*ext) + block < limit;
}

int qz_ver_update_check(DriverParam* p)
{
    if (!p || p->error_flag != 0 || !g_fs_adapt)
        return 1;
    if (qz_is_trunk(p))
        return 0;
    // Only a driver in the old split needs its clusters rewritten; otherwise setting the markers
    // is enough.
    if (qz_index_method_check(p) == 1)
    {
        qz_print("index_calc_is_old_method,and to save index...\n");
        if (before_update_save_index(p) != 0)
        {
            qz_print("fail to call before_update_save_index..\n");
            // Once saved, this flag makes later calls return at the first check, so the conversion
            // does not go ahead without a saved index.
            p->error_flag = 15;
            save_pdp(p);
            return 1;
        }
        // Stored before the first cluster is changed, so a conversion that is cut short leaves the
        // pending mark on disk.
        p->up_flag = QZ_UPDATE_PENDING;
        save_pdp(p);
        qz_ver_update(p->dev, p->part, 0);
    }
    else
    {
        qz_print("index_calc_is_new_method...\n");
    }
    setTrunkVersion(p);
    save_pdp(p);
    return 0;
}

// Returns 0 for the new split and 1 for the old one. In the old split the extension counts on from
// 63, so channel 70 is 63 and 7, and an extension other than 0 next to a value below 63 can only
// come from the new split. One such cluster decides the answer; if none is found, the old split is
// assumed. Clusters that cannot be read are passed over.
int qz_index_method_check(DriverParam* p)
{
    const uint32_t started = qz_tick_count();
    const bool clean = p->close == CLOSE_CLEAN;
    for (uint32_t c = p->rev_clus; c < p->total_clus; ++c)
    {
        uint32_t six = 0, ext = 0;
        if (clean)
        {
            uint8_t index = 0, e = 0;
            if (get_index_item_info(p, c, &index) != 0 || get_index_item_ext(p, c, &e) != 0)
                continue;
            six = index_pro_channel(index);
            ext = e;
        }
        else
        {
            // After an unclean close the index may lag behind, so the same two values are taken
            // from the directory item.
            DirItem item;
            if (get_dir_item_info(p, c, &item) != 0)
                continue;
            // Two bits of byte 29 go above four bits of byte 1: 2 and 0x15 give 0x25, or 37.
            six = uint32_t(item.byte29 & 3) << 4 | (item.byte1 & 0x0F);
            ext = item.byte31;
        }
        if (six < 63 && ext != 0)
            return 0;
    }
    qz_print("qz_check_index_calc_is_new_method, ms = %u, ret = %u\n", elapsed(started), 1u);
    return 1;
}

int before_update_save_index(DriverParam* p)
{
    const uint32_t started = qz_tick_count();
    qz_print("access to before_update_save_index...\n");
    uint32_t index = 0, ext = 0, size = 0;
    int r = 1;
    if (qz_saved_index_places(p, &index, &ext, &size))
    {
        // Brings the index up to date from the directory items before copying, as the saved copy
        // is what an undo works from. On a cleanly closed driver this call changes nothing, and
        // its result of 1 is no error here.
        qz_rebuild_index_v7(p);
        r = moveSaved(p, true);
    }
    else
    {
        printPlaces(p, &index, &ext, &size);
    }
    qz_print("leave to before_update_save_index,and ms = %u, ret = %u\n", elapsed(started), unsigned(r));
    return r;
}

int qz_copy_data_to_index(DriverParam* p)
{
    const uint32_t started = qz_tick_count();
    qz_print("access to qz_copy_data_to_index...\n");
    const int r = moveSaved(p, false);
    qz_print("leave to qz_copy_data_to_index,and ms = %u, ret = %u\n", elapsed(started), unsigned(r));
    return r;
}

// The saved blocks must be back in place first, because flag 1 makes qz_ver_update compute
// channels from the index instead of from directory items that may already have been rewritten.
int qz_undo_update(DriverParam* p)
{
    if (!p || qz_copy_data_to_index(p) != 0)
        return 1;
    qz_ver_update(p->dev, p->part, 1);
    setTrunkVersion(p);
    save_pdp(p);
    return 0;
}

int qz_rebuild_index_v7(DriverParam* p)
{
    if (p->close == CLOSE_CLEAN)
        return 1;
    // Covers a margin on both sides of the clusters since index_mark: with a mark of 1000 and
    // current cluster 1200, clusters 488 to 1719 are rebuilt, within the driver's limits. A mark
    // below 512 gives 0 instead of wrapping round.
    const uint32_t from = std::max<uint32_t>(p->rev_clus, p->index_mark >= 512 ? p->index_mark - 512 : 0);
    const uint32_t to = uint32_t(std::min<uint64_t>(uint64_t(p->current_cluster) + 520, p->total_clus));
    for (uint32_t c = from; c < to; ++c)
    {
        DirItem item;
        if (get_dir_item_info(p, c, &item) != 0)
            continue;
        uint8_t pro = 0, ext = 0;
        split_index_channel(dir_item_channel(&item, false), false, &pro, &ext);
        set_index_item_info(p, c, build_index_byte(pro, index_state_of_flag(item.item_flag)), false);
        set_index_item_info_ext(p, c, ext, false);
    }
    save_pdp(p);
    return 0;
}

int check_index_is_equal(DriverParam* p)
{
    uint32_t index = 0, ext = 0, size = 0;
    qz_saved_index_places(p, &index, &ext, &size);
    // The reads below go to the disk directly, so cached changes are written out first.
    sync_dev(p->dev);
    const uint64_t base = p->start_sector;
    const uint64_t pairs[2][2] = {{base + p->index_offset, base + index}, {base + extBlockStart(p), base + ext}};
    std::vector<uint8_t> a(size_t(kPiece) * QZ_SECTOR_SIZE), b(a.size());
    int r = 0;
    for (const auto& pair : pairs)
    {
        for (uint32_t done = 0; done < size && r == 0; done += kPiece)
        {
            const uint16_t n = uint16_t(std::min(kPiece, size - done));
            if (bread_multi(p->dev, n, pair[0] + done, a.data()) != 0 ||
                bread_multi(p->dev, n, pair[1] + done, b.data()) != 0)
            {
                r = 1;
                break;
            }
            // Compares only the n sectors just read; behind a short last piece the buffers still
            // hold older data.
            if (!std::equal(a.begin(), a.begin() + long(n) * QZ_SECTOR_SIZE, b.begin()))
            {
                qz_print(">>>>>>>>>>>>>>>>>>>>i = %d\n", int(done));
                // Blocks that differ are not equal: the answer must say so, not only the console.
                r = 1;
            }
        }
        if (r != 0)
            break;
    }
    qz_print("check_index_is_equal,and ret = %u\n", unsigned(r));
    return r;
}

// Rewrites only clusters whose index value is 63 with an extension other than 0, the ones where
// the old split spills over. For each it sets the channel in the directory item, then both index
// bytes, keeping the recorded state.
void qz_ver_update(uint32_t disk, uint32_t part, int flag)
{
    DriverParam* p = get_pdp(disk, part);
    if (!p)
        return;
    const uint32_t started = qz_tick_count();
    qz_print("qz_ver_update------------start\n");
    qz_print("qz_ver_update, total_clus is %u\n", p->total_clus);
    for (uint32_t c = p->rev_clus; c < p->total_clus; ++c)
    {
        uint8_t index = 0, ext = 0;
        DirItem item;
        if (get_index_item_info(p, c, &index) != 0 || get_index_item_ext(p, c, &ext) != 0 ||
            index_pro_channel(index) != 63 || ext == 0 || get_dir_item_info(p, c, &item) != 0)
            continue;
        // With flag 1, an index value of 63 and an extension of 7 give channel 70; otherwise the
        // directory item is read in its v7 form.
        const uint32_t channel = flag == 1 ? uint32_t(index_pro_channel(index)) + ext : dir_item_channel(&item, false);
        dir_item_set_channel(&item, channel);
        set_dir_item_info(p, c, &item, false);
        // The index takes the split of the flavour the driver is converted to; left in the v7
        // split it would read as another channel once the trunk markers are set.
        uint8_t pro = 0, newExt = 0;
        split_index_channel(channel, true, &pro, &newExt);
        set_index_item_info(p, c, build_index_byte(pro, index_state(index)), false);
        set_index_item_info_ext(p, c, newExt, false);
    }
    save_pdp(p);
    qz_print("qz_ver_update----ms:%u\n", elapsed(started));
}

// Direction 1 copies the index into the driver's last cluster, any other value copies it back.
// Returns 1 when refused, otherwise copyBlock's result.
int copy_index(uint32_t disk, uint32_t part, int direction)
{
    DriverParam* p = get_pdp(disk, part);
    if (!p || p->total_clus == 0 || p->data_offset <= p->index_offset)
        return 1;
    const uint32_t size = p->data_offset - p->index_offset;
    const uint64_t index = p->start_sector + p->index_offset;
    // The check for total_clus 0 above keeps the subtraction from wrapping, and the 64-bit product
    // holds sector numbers beyond 32 bits.
    const uint64_t last = p->start_sector + p->data_offset + uint64_t(p->total_clus - 1) * p->sec_pre_clus;
    qz_print("copy_index : size=%u,offset1=%lld,offset2=%lld\n", size, (long long)index, (long long)last);
    // The copy must stay inside the last cluster: past it lies the next partition or the disk's end.
    if (size > p->sec_pre_clus)
        return 1;
    return direction == 1 ? copyBlock(p->dev, index, last, size) : copyBlock(p->dev, last, index, size);
}

int backup_dir(uint32_t disk, int direction)
{
    const uint64_t n = ide_disk_sectors(int(disk));
    if (n == 0)
        return 1;
    // Rounded up to whole 16-sector pieces, so the copy may run a few sectors past kDirBackupEnd.
    const uint64_t blocks = (kDirBackupEnd - FIRST_DIR_START_SEC + kPiece - 1) / kPiece;
    // A disk too small to hold the copy below its end has no place for it.
    if (n / kDirBackupAlign < kDirBackupGap)
        return 1;
    // A disk of 1,000,000 sectors has 244 whole units of 4,096; five fewer is 239, so the copy
    // starts at sector 978,944.
    const uint64_t place = (n / kDirBackupAlign - kDirBackupGap) * kDirBackupAlign;
    const uint32_t size = uint32_t(blocks * kPiece);
    qz_print("backup_dir : size=%u,backup position=%u\n", size, uint32_t(place));
    // The copy must begin behind the directory area it duplicates and end within the disk.
    if (place < kDirBackupEnd || place + size > n)
        return 1;
    return direction == 1 ? copyBlock(disk, FIRST_DIR_START_SEC, place, size)
                          : copyBlock(disk, place, FIRST_DIR_START_SEC, size);
}

// Prints, per cluster, the channel from the directory item beside the one from the index, both
// read in the split the driver is marked with. It changes nothing, and clusters that agree are
// listed too, apart from the case skipped below.
void qz_chn_check(uint32_t disk, uint32_t part)
{
    DriverParam* p = get_pdp(disk, part);
    if (!p)
    {
        qz_print("qz_chn_check, pdp is 0~\n");
        return;
    }
    const uint32_t started = qz_tick_count();
    qz_print("qz_chn_check, total_clus is %u\n", p->total_clus);
    const bool trunk = qz_is_trunk(p);
    for (uint32_t c = p->rev_clus; c < p->total_clus; ++c)
    {
        DirItem item;
        uint8_t index = 0, ext = 0;
        if (get_dir_item_info(p, c, &item) != 0 || get_index_item_info(p, c, &index) != 0 ||
            get_index_item_ext(p, c, &ext) != 0)
        {
            qz_print("qz_chn_check, current_clus:%u read dir_info wrong~\n", c);
            continue;
        }
        const uint32_t dirChannel = dir_item_channel(&item, trunk);
        const uint32_t all = index_channel(index, ext, trunk);
        // Clusters where both sources give 4096 are left out of the listing.
        if (dirChannel == 4096 && dirChannel == all)
            continue;
        qz_print("dir_channel is :%u, index_pro_channel is %u, index_ext_channel is %u   all_channel is %u\n", dirChannel,
                 unsigned(index_pro_channel(index)), unsigned(ext), all);
    }
    qz_print("qz_fs_snapshot_scan----ms:%u\n", elapsed(started));
}

int qz_fs_snapshot_scan(uint32_t, uint32_t)
{
    qz_print("qz_fs_snapshot_scan------------start\n");
    qz_print("ASSERT: %s,%d\n", "verupdate.cpp", __LINE__);
    return 0;
}

// Accepts sector 0 only; another sector number or a null buffer returns 1 without a write.
int qz_write_disk_sector0(uint32_t disk, uint64_t sector, const void* buffer)
{
    if (sector != 0 || !buffer)
        return 1;
    return bwrite_multi2(disk, 1, 0, buffer);
}

} // namespace qzfs
} // namespace Vidrel
