/*
 * Writes recordings as chains of clusters on the current work driver and keeps the directory items
 * and index bytes in step with the data. A handle is first set up in memory; its first cluster
 * comes with the first write, or at once in qz_file_create_ex. After that newCluster lengthens the
 * chain, while writes move cur_cluster and cur_offset and pull the recorded end along when they
 * pass it. Finishing stores length and end time, and suspend, resume and restart use it to close
 * one chain and begin another in the same handle. A companion handle takes the same writes for a
 * redundant copy.
 */
#include "file/qzwrite.h"

#include <cstring>

#include "buffer/buffer.h"
#include "buffer/qzbase.h"
#include "buffer/qztime.h"
#include "disk/driver.h"
#include "disk/ud.h"
#include "disk/wpos.h"
#include "file/qzsearch.h"

namespace Vidrel {
namespace qzfs {

namespace {

const char kUnit[] = "Src/file";

QzOverwriteCallback g_overwrite = nullptr;
QzBadClusterCallback g_badCluster = nullptr;
// Time of the last cluster allocation, shared by the files of all drivers; newCluster compares
// hours with it to notice that a day has turned.
uint32_t g_prevAllocTime = 0;

// A change of work driver is retried once; a driver that still has no cluster to give after it
// (every cluster bad or locked) fails instead of trying for ever.
const int kMaxRetries = 1;

// Index 1 is refused, as is anything above DRIVER_TYPE_MAX, so get_work_pdp is not asked for those
// in qz_file_create.
bool validType(uint32_t index) { return index == 0 || (index >= 2 && index <= DRIVER_TYPE_MAX); }

bool writing(const QzFile* h) { return h->file_flag == FILE_WRITING; }

// A data file of the file interface (its frame index lies in front of its data).
bool interfaceDataFile(const QzFile* h) { return h->kind == KIND_DATA && h->capacity != 0; }

uint32_t now()
{
    uint32_t t = 0;
    qz_packed_now(&t);
    return t;
}

// Gives the file its next cluster and makes it the current one. The order is: check the work
// driver, find a free cluster, perhaps change driver, report what is overwritten, then link and
// describe the new cluster. After a change of driver it calls itself, so the handle's driver and
// the free cluster are looked up afresh; retries carries the count that ends this.
int newCluster(QzHandle h, int retries)
{
    if (!qz_file_valid(h, kUnit, 175))
        return FS_INVALID_HANDLE;
    DriverParam* d = h->pdp;
    const uint32_t t = now();
    if (!d || check_work_pdp(d, h, t) != 0)
        return FS_ERR_WRITE;
    // The file must sit on the driver that is the work driver of its type now, and its end may not
    // lie past the driver's current cluster, because the search below starts from there.
    DriverParam* w = get_work_pdp(d->driver_type);
    if (!w || w->error_flag != 0 || w != d || h->end_cluster > d->current_cluster)
        return FS_ERR_NOT_WORK;

    uint32_t found = 0;
    int r = get_index_clus(d, FREE_CLUS, d->current_cluster, 0, &found, QZ_ANY_CHANNEL);
    if (r != 0)
    {
        qz_print("DISK OVER\n");
        // In adapt mode, or once the retry is used up, the search error goes back to the caller
        // instead of causing another change of driver.
        if (g_fs_adapt || retries >= kMaxRetries)
            return r;
        change_work_pdp(d, CHANGE_DISK_FULL);
        return newCluster(h, retries + 1);
    }

    // A change before the driver is full needs another driver in the ring and a second start
    // cluster on this one. It happens when the time difference exceeds 86400, or when it is merely
    // positive and the hour has fallen since the last allocation: 23:50 then and 00:05 now gives 0
    // < 23. If adapt mode or the retry limit forbids the change, the cluster already found is
    // used.
    DriverParam* next = d->next_driver;
    if (next && next != d && d->start_cluster2)
    {
        const int64_t a = qz_time_diff(d->start_time2, next->age_key);
        const QzTimeFields tf = qz_unpack_time(t);
        const QzTimeFields pf = qz_unpack_time(g_prevAllocTime);
        if (a > 86400 || (a > 0 && t > g_prevAllocTime && tf.hour < pf.hour))
        {
            qz_print("Jump to older driver halfway.\n");
            if (!g_fs_adapt && retries < kMaxRetries)
            {
                change_work_pdp(d, CHANGE_OLDER_DRIVER);
                r = newCluster(h, retries + 1);
                g_prevAllocTime = t;
                return r;
            }
        }
    }

    // The old recording has to be read here, before its directory item is replaced below. Only a
    // cluster in state INDEX_STATE_FIRST is reported, so a recording is announced when its first
    // cluster is reused and not again for the clusters that follow.
    uint8_t index = 0;
    if (g_overwrite && get_index_item_info(d, found, &index) == 0 && index_state(index) == INDEX_STATE_FIRST)
    {
        DirItem old;
        if (get_dir_item_info(d, found, &old) == 0)
        {
            // The callback gets seven words: disk, partition, cluster, start time, end time,
            // channel and record type. The array lives on the stack, so the callback must copy
            // what it wants to keep.
            const uint32_t notice[7] = {d->dev,       d->part, found, old.start_time, old.end_time,
                                        dir_item_channel(&old, qz_is_trunk(d)), dir_item_record_type(&old)};
            g_overwrite(notice);
        }
    }
    // This comes before the handle changes, so a failure here leaves the position and the chain of
    // the file as they were.
    r = mark_pdp_in_use(d);
    if (r != 0)
        return r;

    h->cur_offset = 0;
    // The old current cluster becomes the back link and must be saved before cur_cluster is
    // replaced. For the first cluster it is 0.
    h->up_cluster = h->cur_cluster;
    h->cur_cluster = found;
    uint8_t flag, state;
    if (h->first_cluster)
    {
        // The cluster just left gets its end time and its forward link to the new one. The cluster
        // number counts from 0, so after the third cluster both curr_clus_num and total_clus_num
        // are 2.
        set_dir_item_end_time(d, h->up_cluster, t, false);
        set_dir_item_down_clus(d, h->up_cluster, found, true);
        flag = DIR_FLAG_NEXT;
        state = INDEX_STATE_NEXT;
        h->curr_clus_num += 1;
        h->total_clus_num = h->curr_clus_num;
    }
    else
    {
        // A file begun by resume or restart gets the continued variants of flag and state, which
        // set it apart from a recording that starts on its own.
        h->first_cluster = found;
        flag = h->continued ? DIR_FLAG_FIRST_CONT : DIR_FLAG_FIRST;
        state = h->continued ? INDEX_STATE_FIRST_CONT : INDEX_STATE_FIRST;
    }
    // The end of the file is where it was last written: its newest cluster, nothing in it yet.
    h->end_cluster = found;
    h->end_offset = 0;

    DirItem& item = h->cur_dir_info;
    make_dir_item(&item, h->channel, h->av, h->type, h->image, flag, h->up_cluster, h->first_cluster,
                  uint16_t(h->curr_clus_num), uint16_t(h->capacity / d->bytes_per_sector));
    h->valid_sectors = d->sec_pre_clus;
    // The channel is stored in two parts: one shares the index byte with the state, the other goes
    // to the extended index. Both must be written for the channel to be complete.
    uint8_t pro = 0, ext = 0;
    split_index_channel(h->channel, qz_is_trunk(d), &pro, &ext);
    h->index_info = build_index_byte(pro, state);

    r = set_dir_item_info(d, found, &item, true);
    if (r != 0)
    {
        qz_print("Error %d : set_dir_item_info(pdp,pfile->cur_cluster ,&(pfile->cur_dir_info) ,TRUE)\n", r);
        return r;
    }
    set_index_item_info(d, found, h->index_info, false);
    r = set_index_item_info_ext(d, found, ext, false);
    if (r != 0)
    {
        qz_print("Error %d : set_index_item_info_ext(pdp,pfile->cur_cluster ,INDEX_SET_EXT_CHANNEL(pfile->channel) ,FALSE)\n",
                 r);
        return r;
    }
    // The first item carries the length and end of the whole file, so it is refreshed with each
    // new cluster. The driver's current cluster and section are then moved on even if this call
    // fails, and its result is returned last.
    r = set_dir_first_item(d, h->first_cluster, uint16_t(h->end_offset), uint16_t(h->total_clus_num), item.end_time,
                           false);
    update_cur_clus(d, found);
    update_cur_section(d);
    g_prevAllocTime = t;
    return r;
}

// Moves the end of the written extent to the position when the position lies beyond it.
void extendEnd(QzHandle h)
{
    const uint32_t spc = h->pdp->sec_pre_clus;
    // Both positions are compared as sectors from the start of the file, in 64 bits so that the
    // product cannot wrap. With 100 sectors a cluster, position (2, 10) is 210 and end (1, 90) is
    // 190, so the end moves; a rewrite of earlier sectors leaves it alone.
    if (uint64_t(h->curr_clus_num) * spc + h->cur_offset > uint64_t(h->total_clus_num) * spc + h->end_offset)
    {
        h->end_cluster = h->cur_cluster;
        h->end_offset = h->cur_offset;
        h->total_clus_num = h->curr_clus_num;
    }
}

// The n sectors must fit in the current cluster, which the callers see to. On failure the cluster
// is handed to bad_clus_proc and the position stays where it was.
int writeHere(QzHandle h, const uint8_t* data, uint32_t n)
{
    DriverParam* d = h->pdp;
    const uint64_t sector = qz_cluster_sector(d, h->cur_cluster, h->cur_offset);
    if (qz_write_sectors(d, sector, n, data) != 0)
    {
        bad_clus_proc(d, sector, FS_ERR_WRITE);
        return FS_ERR_WRITE;
    }
    h->cur_offset += n;
    extendEnd(h);
    return 0;
}

// The next cluster of the file when writing inside its chain.
int nextInChain(QzHandle h)
{
    // The link comes from the directory item held in the handle. Zero or DOWN_CLUSTER_OPEN means
    // that no cluster follows, which is an error here because the caller has seen that the
    // position is before the last cluster.
    const uint32_t next = h->cur_dir_info.down_cluster_no;
    if (next == 0 || next == DOWN_CLUSTER_OPEN)
    {
        qz_print("Error %d : get_next_clus_no(pdp,DOWN_CLUS,pfile->cur_cluster ,0, &ret_clus,pfile->channel)\n",
                 FS_INVALID_HANDLE);
        return FS_INVALID_HANDLE;
    }
    const int r = get_file_cur_clus(h, next);
    if (r != 0)
        qz_print("Error %d : get_file_cur_clus(handle, ret_clus)\n", r);
    return r;
}

// Keeps the end time and length on the directory items current while data comes in, for files with
// a frame index that already own a cluster. For other files this does nothing.
void noteDataTime(QzHandle h)
{
    if (!interfaceDataFile(h) || h->cur_cluster == 0)
        return;
    const uint32_t t = now();
    set_dir_item_end_time(h->pdp, h->cur_cluster, t, false);
    set_dir_first_item(h->pdp, h->first_cluster, uint16_t(h->end_offset), uint16_t(h->total_clus_num), t, false);
}

} // namespace

void qz_set_overwrite_callback(QzOverwriteCallback callback) { g_overwrite = callback; }

void qz_set_bad_cluster_callback(QzBadClusterCallback callback) { g_badCluster = callback; }

QzBadClusterCallback qz_bad_cluster_callback() { return g_badCluster; }

// Resets the handle for a new chain without writing to the disk; first_cluster 0 is what later
// makes the first write allocate. The unnamed time is ignored. The user data bytes stay in the
// handle though their flags are cleared, and pdp can be null if the type has no work driver.
int qz_file_init_write(QzHandle h, uint32_t channel, uint8_t av, uint8_t type, uint8_t image, uint32_t,
                       uint32_t workIndex, QzHandle companion)
{
    h->mode = 1;
    h->total_clus_num = 0;
    h->length = 0;
    h->cur_offset = 0;
    h->curr_clus_num = 0;
    h->up_cluster = 0;
    h->cur_cluster = 0;
    h->first_cluster = 0;
    h->end_cluster = 0;
    h->end_offset = 0;
    h->channel = channel;
    h->av = av;
    h->type = type;
    h->image = image;
    h->file_flag = FILE_WRITING;
    h->opened = qz_tick_count();
    h->updated = now();
    h->pdp = get_work_pdp(workIndex);
    h->continued = 0;
    h->ud_pending = 0;
    h->ud_written = 0;
    h->companion = companion;
    h->kind = KIND_DATA;
    h->work_index = workIndex;
    return 0;
}

// The handle is only prepared, with no cluster yet, and the given time serves the log line alone.
// On an error *out is not touched.
int qz_file_create(uint32_t channel, uint8_t av, uint8_t type, uint8_t image, uint32_t time, uint32_t,
                   uint32_t workIndex, QzHandle* out)
{
    DriverParam* w = validType(workIndex) ? get_work_pdp(workIndex) : nullptr;
    if (!w || w->error_flag != 0)
        return FS_ERR_WORK_INDEX;
    const QzTimeFields f = qz_unpack_time(time);
    qz_print("qz_file_create() ");
    qz_print("Ch=%u AV=%d Type=%d Image=%#x time: %02d-%02d %02d:%02d:%02d\n", channel, av, type, image, f.month, f.day,
             f.hour, f.minute, f.second);
    QzHandle h = get_file_handle(FILE_WRITING, workIndex);
    if (!h)
    {
        qz_print("qz_file_create() Get the Handle error with type:%d!\n", int(workIndex));
        return FS_ERR_GENERAL;
    }
    qz_file_init_write(h, channel, av, type, image, time, workIndex, nullptr);
    *out = h;
    return 0;
}

// Opens the redundant copy first, then the main file, and ties them through companion. The main
// file gets its first cluster at once, the copy with its first write. Each failure closes what was
// opened before it, and *out is set only on full success.
int qz_file_create_ex(uint32_t channel, uint8_t av, uint8_t type, uint8_t image, uint32_t time, int redundant,
                      uint32_t workIndex, QzHandle* out)
{
    QzHandle copy = nullptr;
    if (redundant)
    {
        const int r = qz_file_create(channel, av, type, image, time, 0, QZ_REDUNDANT_TYPE, &copy);
        if (r != 0)
            return r;
    }
    QzHandle h = nullptr;
    int r = qz_file_create(channel, av, type, image, time, 0, workIndex, &h);
    if (r != 0)
    {
        if (copy)
            qz_file_close(copy);
        return r;
    }
    h->companion = copy;
    r = set_new_clus(h);
    if (r != 0)
    {
        qz_file_close_all_copies(h);
        return r;
    }
    *out = h;
    return 0;
}

int set_new_clus(QzHandle h) { return newCluster(h, 0); }

// Writes n sectors at the position of one file, without its companion. The first write allocates
// the first cluster and then stores user data that was waiting, since that needs a first cluster
// to hang on; later writes check the work driver instead.
int _file_write(QzHandle h, const void* data, uint32_t n)
{
    if (!qz_file_valid(h, kUnit, 561))
        return FS_INVALID_HANDLE;
    if (n == 0)
        qz_print("_file_write sec_num == 0\n");
    DriverParam* d = h->pdp;
    if (!d || (h->kind == KIND_DATA && h->file_flag != FILE_WRITING))
    {
        qz_print("Invalid file write handle %p, flag %d!!!!!\n", static_cast<void*>(h), int(h->file_flag));
        return FS_INVALID_HANDLE;
    }
    if (d->error_flag)
    {
        qz_print("Invalid file write handle %p, error_flag:%u\n", static_cast<void*>(h), d->error_flag);
        return FS_ERR_WRITE;
    }
    int r;
    if (h->first_cluster == 0)
    {
        r = set_new_clus(h);
        if (r != 0)
        {
            qz_print("Error %d : set_new_clus(handle)\n", r);
            return r;
        }
        if (h->ud_pending)
        {
            r = _set_file_ud(h, h->user_data);
            if (r != 0)
            {
                qz_print("Error %d : _set_file_ud(handle,&pfile->user_data )\n", r);
                return r;
            }
        }
    }
    else if (check_work_pdp(d, h, now()) != 0)
    {
        return FS_ERR_WRITE;
    }

    const uint8_t* from = static_cast<const uint8_t*>(data);
    // Each pass fills the rest of the current cluster and moves on. With 100 sectors a cluster,
    // offset 90 and n 130, it writes 10, then 100 and 20 in two new clusters. A write that exactly
    // fills a cluster ends with the offset at 100, and the next cluster is taken only when more
    // data comes, with room 0.
    for (;;)
    {
        const uint32_t spc = d->sec_pre_clus;
        if (h->cur_offset + n <= spc)
        {
            if (n > 0 && (r = writeHere(h, from, n)) != 0)
                return r;
            break;
        }
        const uint32_t room = spc - h->cur_offset;
        if (room > 0 && (r = writeHere(h, from, room)) != 0)
            return r;
        // Equal numbers mean the position is in the newest cluster, so the chain must grow.
        // Otherwise the write is inside the existing chain and follows its link.
        if (h->curr_clus_num == h->total_clus_num)
        {
            r = set_new_clus(h);
            if (r != 0)
            {
                qz_print("Error %d : set_new_clus(handle)\n", r);
                return r;
            }
        }
        else if ((r = nextInChain(h)) != 0)
        {
            return r;
        }
        from += size_t(room) * QZ_SECTOR_SIZE;
        n -= room;
    }
    noteDataTime(h);
    return 0;
}

int qz_file_write(QzHandle h, const void* data, uint32_t sectors)
{
    if (sectors == 0)
        qz_print("qz_file_write sec_num == 0\n");
    if (!qz_file_valid(h, kUnit, __LINE__))
        return FS_INVALID_HANDLE;
    if (interfaceDataFile(h) && !writing(h))
    {
        qz_print("Invalid file write handle %p, flag %d!!!!!\n", static_cast<void*>(h), int(h->file_flag));
        return FS_INVALID_HANDLE;
    }
    // The companion is written even if the main file failed, so one bad driver does not stop the
    // other. The codes are combined with OR: nonzero means at least one write failed, but the
    // value need not be a single error code.
    int r = _file_write(h, data, sectors);
    if (h->companion)
        r |= _file_write(h->companion, data, sectors);
    return r;
}

int qz_file_save_driver(QzHandle h)
{
    if (!qz_file_valid(h, kUnit, __LINE__) || (interfaceDataFile(h) && !writing(h)))
        return FS_INVALID_HANDLE;
    save_pdp(h->pdp);
    return 0;
}

// Overwrites sectors in place inside the current cluster. It does not allocate, cross into the
// next cluster or move the recorded end, and a range that would run past the cluster is refused
// before anything is written.
int qz_file_modify(QzHandle h, const void* data, uint32_t n)
{
    if (n == 0)
    {
        qz_print("qz_file_modify sec_num == 0\n");
        return 0;
    }
    if (!qz_file_valid(h, kUnit, __LINE__) || h->cur_cluster == 0 || h->kind != KIND_DATA || !h->pdp)
    {
        qz_print("Invalid file write handle %p, flag %d   first_cluster:%u\n", static_cast<void*>(h),
                 qz_file_in_table(h) ? int(h->file_flag) : -1, qz_file_in_table(h) ? h->first_cluster : 0);
        return FS_INVALID_HANDLE;
    }
    if (h->cur_offset + n > h->pdp->sec_pre_clus)
        return FS_ERR_WRITE;
    if (qz_write_sectors(h->pdp, qz_cluster_sector(h->pdp, h->cur_cluster, h->cur_offset), n, data) != 0)
        return FS_ERR_WRITE;
    h->cur_offset += n;
    return 0;
}

int qz_file_modify_all(QzHandle h, const void* data, uint32_t sectors)
{
    int r = qz_file_modify(h, data, sectors);
    // The copy is modified only while the main file is being written.
    if (qz_file_in_table(h) && writing(h) && h->companion)
        r |= qz_file_modify(h->companion, data, sectors);
    return r;
}

int qz_file_skip(QzHandle h, uint32_t n)
{
    if (!qz_file_valid(h, kUnit, __LINE__))
        return FS_INVALID_HANDLE;
    if (h->cur_cluster == 0)
        return FS_NO_EXIST_FILE;
    // The new offset must stay below the cluster size: with 100 sectors and offset 60, skipping 39
    // works and 40 gives FS_ERR_POSITION. Skipped sectors count as part of the file, because the
    // end is moved over them.
    if (h->kind != KIND_DATA || !writing(h) || h->cur_offset + n >= h->pdp->sec_pre_clus)
        return FS_ERR_POSITION;
    h->cur_offset += n;
    extendEnd(h);
    noteDataTime(h);
    return 0;
}

int qz_file_skip_all(QzHandle h, uint32_t sectors)
{
    int r = qz_file_skip(h, sectors);
    if (qz_file_in_table(h) && h->companion)
        r |= qz_file_skip(h->companion, sectors);
    return r;
}

// Closes the chain on the disk but leaves the handle as it is; the callers decide what becomes of
// it. A file that never got a cluster has nothing to close and succeeds.
int qz_file_finish(QzHandle h, uint32_t time, bool flush)
{
    if (!qz_file_in_table(h))
    {
        qz_print("INVALID HANDLE: %s,%d\n", kUnit, 398);
        return FS_INVALID_HANDLE;
    }
    if (h->first_cluster == 0)
        return 0;
    DriverParam* d = h->pdp;
    if (!d)
    {
        qz_print("ASSERT: %s,%d\n", kUnit, 403);
        return FS_ERR_GENERAL;
    }
    // The time kept in the handle wins; the argument counts only when that is 0.
    const uint32_t end = h->updated ? h->updated : time;
    // The first item takes the length before the last item closes the chain: a cut between
    // the two leaves an open end, which the restore closes and measures again, where a closed
    // end behind a first item of the old length would stay a chain longer than its file.
    int r = set_dir_first_item(d, h->first_cluster, uint16_t(h->end_offset), uint16_t(h->total_clus_num), end, flush);
    if (r == 0)
        r = set_dir_last_item(d, h->end_cluster, uint16_t(h->end_offset), end, flush);
    return r;
}

// A file without a cluster stays in writing state, as there is nothing to finish. Otherwise the
// handle becomes suspended even if finishing failed, and the result tells the caller.
int qz_file_suspend(QzHandle h, uint32_t time)
{
    if (!qz_file_valid(h, kUnit, __LINE__))
        return FS_INVALID_HANDLE;
    if (!writing(h) || h->cur_cluster == 0)
        return 0;
    const int r = qz_file_finish(h, time, true);
    h->file_flag = FILE_SUSPENDED;
    return r;
}

// Starts a new chain in the suspended handle rather than reopening the old one. The handle must be
// from the current generation and still name a driver, whose type selects the work driver to go on
// with.
int qz_file_resume(QzHandle h, uint32_t time)
{
    if (!qz_file_in_table(h) || h->file_flag != FILE_SUSPENDED || h->generation != qz_file_generation() || !h->pdp)
        return FS_INVALID_HANDLE;
    const uint32_t type = h->pdp->driver_type;
    qz_file_init_write(h, h->channel, h->av, h->type, h->image, time, type, h->companion);
    // Set after the setup, which clears it; the next first cluster is then marked as a
    // continuation.
    h->continued = 1;
    return h->pdp ? 0 : FS_ERR_WORK_INDEX;
}

int qz_file_suspend_all(DriverParam* pdp, uint32_t time)
{
    for (int i = 0; i < QZ_MAX_HANDLES; ++i)
    {
        QzFile* f = qz_file_slot(i);
        if (f->file_flag == FILE_WRITING && f->pdp == pdp)
            qz_file_suspend(f, time);
    }
    // The device is synced once, after all files of this driver have been finished, and only that
    // result is returned.
    return sync_dev(pdp->dev);
}

int qz_file_resume_all(uint32_t time)
{
    for (int i = 0; i < QZ_MAX_HANDLES; ++i)
    {
        QzFile* f = qz_file_slot(i);
        if (f->file_flag == FILE_SUSPENDED)
            qz_file_resume(f, time);
    }
    return 0;
}

int qz_file_close_all()
{
    for (int i = 0; i < QZ_MAX_HANDLES; ++i)
    {
        QzFile* f = qz_file_slot(i);
        // A suspended file was finished when it was suspended, so its slot is just released; the
        // other slots in use go through a full close.
        if (f->file_flag == FILE_SUSPENDED)
            qz_file_release(f);
        else if (f->file_flag != FILE_FREE)
            qz_file_close(f);
    }
    buffer_init();
    return 0;
}

// Finishes the current chain and goes on in the same handle with a new one, whose first cluster is
// taken by the next write.
int qz_file_restart(QzHandle h)
{
    if (!qz_file_valid(h, kUnit, __LINE__))
        return FS_INVALID_HANDLE;
    if (!writing(h))
        return 0;
    // Read before the setup below clears the flag.
    const bool hadUserData = h->ud_written != 0;
    uint8_t saved[QZ_USER_DATA_BYTES];
    std::memcpy(saved, h->user_data, sizeof saved);
    qz_file_finish(h, now(), true);
    qz_file_init_write(h, h->channel, h->av, h->type, h->image, now(), h->work_index, h->companion);
    // The new chain has no cluster yet, so this only marks the user data as pending, and the next
    // write stores it.
    if (hadUserData)
        _set_file_ud(h, saved);
    h->continued = 1;
    return 0;
}

int qz_file_restart_all(QzHandle h)
{
    int r = qz_file_restart(h);
    if (qz_file_in_table(h) && h->companion)
        r |= qz_file_restart(h->companion);
    return r;
}

// Keeps the user data in the handle and, once the file has a first cluster, on the disk. If the
// file is not being written or its driver is no longer the work driver, it returns 0 without
// storing anything.
int _set_file_ud(QzHandle h, const uint8_t data[QZ_USER_DATA_BYTES])
{
    DriverParam* d = h->pdp;
    if (!d || get_work_pdp(d->driver_type) != d || !writing(h))
        return 0;
    // _file_write passes the handle's own buffer for pending data, and memcpy must not be given
    // overlapping ranges.
    if (data != h->user_data)
        std::memcpy(h->user_data, data, QZ_USER_DATA_BYTES);
    if (h->first_cluster == 0)
    {
        qz_print("_set_file_ud() the following user data not write to file first_cluster %d\n", int(h->first_cluster));
        for (uint32_t i = 0; i < QZ_USER_DATA_BYTES; ++i)
            qz_print("%02x ", h->user_data[i]);
        qz_print("\n");
        h->ud_pending = 1;
        h->ud_written = 0;
        return 0;
    }
    uint32_t item = 0;
    const int r = ud_add_item(d, h->first_cluster, h->user_data, &item);
    // A first cluster has no predecessor, so its up link holds the number of the user data item
    // instead. It is set with the first item only; qz_get_user_data starts from it and takes 0 as
    // no user data.
    if (r == 0 && !h->ud_written)
        set_dir_item_up_clus(d, h->first_cluster, item, true);
    h->ud_pending = 0;
    h->ud_written = 1;
    return r;
}

int qz_file_set_user_data(QzHandle h, const uint8_t data[QZ_USER_DATA_BYTES])
{
    if (!qz_file_valid(h, kUnit, __LINE__))
        return FS_INVALID_HANDLE;
    return _set_file_ud(h, data);
}

int qz_file_set_user_data_all(QzHandle h, const uint8_t data[QZ_USER_DATA_BYTES])
{
    int r = 0;
    if (qz_file_in_table(h) && h->companion)
        r = qz_file_set_user_data(h->companion, data);
    return r | qz_file_set_user_data(h, data);
}

int qz_get_user_data(QzHandle h, uint8_t out[QZ_USER_DATA_BYTES])
{
    if (!qz_file_valid(h, kUnit, __LINE__))
        return FS_INVALID_HANDLE;
    qz_print("qz_get_user_data(),%u\n", h->first_cluster);
    DirItem first;
    const int r = get_dir_item_info(h->pdp, h->first_cluster, &first);
    if (r != 0)
        return r;
    if (first.up_cluster_no == 0)
    {
        qz_print("the file no user data\n");
        return FS_NO_DATA;
    }
    return ud_read_item(h->pdp, first.up_cluster_no, h->first_cluster, out);
}

// Turns a failed sector into its cluster and takes that cluster out of use. With the data area at
// sector 1000 and 100 sectors a cluster, sector 1250 gives (1250 - 1000) / 100 = 2. Sectors before
// the data area are ignored.
void bad_clus_proc(DriverParam* pdp, uint64_t sector, int error)
{
    const uint64_t base = pdp->start_sector + pdp->data_offset;
    if (sector < base || pdp->sec_pre_clus == 0)
        return;
    const uint32_t clus = uint32_t((sector - base) / pdp->sec_pre_clus);
    qz_print("bad_clus_proc : dev %d, clus %d, err %d\n", int(pdp->dev), int(clus), error);
    uint8_t index = 0;
    // A cluster already marked is left alone, so err_clus counts it once and the callback hears of
    // it once.
    if (get_index_item_info(pdp, clus, &index) != 0 || index_state(index) == INDEX_STATE_SPECIAL)
        return;
    ++pdp->err_clus;
    set_index_item_state(pdp, clus, INDEX_STATE_SPECIAL, true);
    save_pdp(pdp);
    if (g_badCluster)
    {
        // The record holds the first sector of the cluster in 8 bytes, its size in sectors in 4,
        // and the value 1 in the last 4. It is on the stack and valid only during the call.
        uint8_t record[16] = {};
        wr64(record, qz_cluster_sector(pdp, clus, 0));
        wr32(record + 8, pdp->sec_pre_clus);
        wr32(record + 12, 1);
        g_badCluster(pdp->dev, record);
    }
}

} // namespace qzfs
} // namespace Vidrel
