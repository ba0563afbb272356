/*
 * Repairs the directory of a driver whose recording stopped in the middle of a write. Both
 * restores walk forward over directory items around the saved write position, pass over clusters
 * that hold no file, stop at a jump in start times, and close files whose chain is open or whose
 * next link does not hold. restore_fs41 starts at the saved position; restore_fs_new first steps
 * back to a safe cluster and can have a hook check the data. Both end in finishRestore, which
 * moves the write position and rebuilds the index. Hooks and shutdown time are globals, so they
 * must be set beforehand.
 */
#include "disk/restore.h"

#include <algorithm>
#include <vector>

#include "buffer/buffer.h"
#include "buffer/qzbase.h"
#include "buffer/qztime.h"
#include "disk/driver.h"
#include "disk/items.h"
#include "file/qzfile.h"

namespace Vidrel {
namespace qzfs {

namespace {

// Plain hook; callHook turns to it when no extended hook is installed and the caller accepts
// either kind.
QzParseHook g_parse = nullptr;
// Extended hook, which takes precedence over the plain one. Installing it also makes
// restore_fs_new parse the file clusters it walks, not just the open ones.
QzParseHookEx g_parseEx = nullptr;
// Candidate end time for files that were cut short. openEnd, recover_clus and cutTime compare it
// with the file's own times before they settle on an end.
uint32_t g_shutdownTime = 0;

// Hooks take and return lengths in bytes, while cluster lengths in the directory are counted in
// sectors.
const uint32_t kPieceBytes = QZ_PARSE_PIECE * QZ_SECTOR_SIZE;
// When an open file of this driver type is closed, the end_length and end_time already in its
// directory item are used, and neither a hook nor the shutdown time has a say.
const uint32_t kRestoreDriverType = 37;

// Clusters with another flag are passed over by the walks and do not update the start time that
// the next jump check compares with.
bool fileItem(const DirItem& d)
{
    return d.item_flag == DIR_FLAG_FIRST || d.item_flag == DIR_FLAG_NEXT || d.item_flag == DIR_FLAG_FIRST_CONT;
}

// The limits differ by direction, so the argument order matters: a step from `previous` to `t` may
// go back by 10 or forward by 129600, as qz_time_diff counts, while -11 or 129601 is a jump.
bool timeJump(uint32_t previous, uint32_t t)
{
    const int64_t d = qz_time_diff(t, previous);
    return d < -10 || d > 129600;
}

void printJump(uint32_t previous, uint32_t t)
{
    qz_print("time out\n");
    qz_time_print(previous);
    qz_time_print(t);
}

// A cluster's length never reaches into the next cluster.
uint32_t clampLength(const DriverParam* pdp, uint32_t sectors) { return std::min(sectors, pdp->sec_pre_clus); }

// Chooses the hook for one piece. `longOnly` leaves the plain hook out, for callers that depend on
// the extended one.
int callHook(uint8_t* piece, uint32_t* length, int first, const DriverParam* pdp, const DirItem& d, bool longOnly)
{
    if (g_parseEx)
        return g_parseEx(piece, length, first, pdp->driver_type, dir_item_channel(&d, qz_is_trunk(pdp)),
                         dir_item_record_type(&d), d.start_time, 0, 0, 0);
    if (!longOnly && g_parse)
        return g_parse(piece, length, first);
    // With no hook to call, *length keeps the full piece size set by the caller and the result is
    // 0, so the piece counts as entirely valid.
    return 0;
}

// Hands the end of the previous cluster and then the cluster itself to the parse hook; the valid
// sectors it reports. The hook's last result, or 1 when a piece cannot be read.
int parseCluster(DriverParam* pdp, uint32_t clus, const DirItem& d, uint32_t* endLength, bool longOnly, bool quiet)
{
    std::vector<uint8_t> piece(kPieceBytes);
    int first = 1;
    int result = 0;
    // A cluster in the middle of a file may begin inside a frame, so the hook first sees the last
    // QZ_PARSE_PIECE sectors of the cluster before it. The size test keeps the subtraction below
    // from wrapping for tiny clusters.
    if (clus != d.first_cluster_no && d.up_cluster_no != 0 && pdp->sec_pre_clus >= QZ_PARSE_PIECE)
    {
        const uint64_t at = qz_cluster_sector(pdp, d.up_cluster_no, pdp->sec_pre_clus - QZ_PARSE_PIECE);
        uint32_t length = kPieceBytes;
        // Result and length of this call are dropped: it gives the hook context and says nothing
        // about the cluster being measured.
        if (bread_multi(pdp->dev, QZ_PARSE_PIECE, at, piece.data()) == 0)
            callHook(piece.data(), &length, first, pdp, d, longOnly);
        // Cleared even when the read above failed, because this cluster is still not the start of
        // the file.
        first = 0;
    }
    for (uint32_t offset = 0; offset < pdp->sec_pre_clus; offset += QZ_PARSE_PIECE)
    {
        // The last piece is shorter when the cluster size is not a multiple of QZ_PARSE_PIECE,
        // which keeps the read inside the cluster.
        const uint32_t n = std::min(QZ_PARSE_PIECE, pdp->sec_pre_clus - offset);
        const uint64_t at = qz_cluster_sector(pdp, clus, offset);
        if (bread_multi(pdp->dev, uint16_t(n), at, piece.data()) != 0)
        {
            if (!quiet)
                qz_print("%s, read failed.(%u, 16, %llu)\n", "parse_clus", pdp->dev, (unsigned long long)at);
            return 1;
        }
        uint32_t length = n * QZ_SECTOR_SIZE;
        result = callHook(piece.data(), &length, first, pdp, d, longOnly);
        first = 0;
        // Bytes are rounded up to sectors and added to the piece's offset: one byte more than 3
        // sectors at offset 32 gives 4 + 32 = 36. A length of 0 keeps the value from earlier
        // pieces, so callers must set *endLength to 0 before the call.
        if (length != 0)
            *endLength = clampLength(pdp, (length + QZ_SECTOR_SIZE - 1) / QZ_SECTOR_SIZE + offset);
        // Tested after the length is taken, so the valid head of the piece where the data stop
        // still counts.
        if (result != 0)
        {
            if (!quiet)
            {
                qz_print("%s, parse error! clus:%u, offset:%u, p_length:%u.\nparse_first:%d, start_time:\n", "parse_clus",
                         clus, offset, length, first);
                qz_time_print(d.start_time);
            }
            break;
        }
    }
    return result;
}

// The end of an open file: its last cluster's length and the time the file ended.
void openEnd(DriverParam* pdp, uint32_t clus, const DirItem& d, uint32_t startTime, bool useHooks, bool keepLength,
             uint32_t* endLength, uint32_t* shutdown)
{
    if (pdp->driver_type == kRestoreDriverType)
    {
        *endLength = clampLength(pdp, d.end_length);
        *shutdown = d.end_time;
        return;
    }
    *shutdown = g_shutdownTime;
    // The known shutdown time is believed when it lies 0 to 400 after the start of this cluster.
    // Beyond that the start time itself becomes the end, except for the driver and record type
    // pair below, which keeps the shutdown time.
    const int64_t diff = qz_time_diff(*shutdown, startTime);
    const bool outside = diff > 400 || diff < 0;
    if (outside && !(pdp->driver_type == 4 && dir_item_record_type(&d) == 5))
        *shutdown = startTime;
    if (useHooks && (g_parse || g_parseEx))
    {
        // The hook's result is not needed here: an open file is closed at this cluster either way,
        // and *endLength holds what was found valid up to the stop.
        parseCluster(pdp, clus, d, endLength, false, true);
        qz_print("Custom file verify... channel %d, %d sectors valid.\n", int(dir_item_channel(&d, qz_is_trunk(pdp))),
                 int(*endLength));
        return;
    }
    if (keepLength)
        return;
    *endLength = outside ? pdp->sec_pre_clus : clampLength(pdp, calcu_file_length(startTime, *shutdown, d.image));
}

// Closes a file at cluster `clus`: its first item takes the length and end, the cluster becomes
// its last.
int closeFileAt(DriverParam* pdp, uint32_t clus, const DirItem& d, uint32_t endLength, uint32_t startTime,
                uint32_t shutdown)
{
    // The file's first item carries the totals for the whole file, so it is updated along with the
    // item at `clus`. In a file of one cluster both are the same item. The steps stop at the first
    // error, and those already done are not rolled back.
    int r = set_dir_first_item(pdp, d.first_cluster_no, uint16_t(endLength), d.item_num, startTime, false);
    if (r != 0)
    {
        qz_print("Error %d : set_dir_first_item(pdp,pdir_item->first_cluster_no ,end_length,pdir_item->item_num ,start_time,FALSE)\n",
                 r);
        return r;
    }
    if ((r = set_dir_item_end_time(pdp, d.first_cluster_no, shutdown, false)) != 0)
    {
        qz_print("Error %d : set_dir_item_end_time(pdp,pdir_item->first_cluster_no,shut_time,FALSE)\n", r);
        return r;
    }
    if ((r = set_dir_last_item(pdp, clus, uint16_t(endLength), shutdown, false)) != 0)
    {
        qz_print("Error %d : set_dir_last_item(pdp,clus1,end_length,shut_time,FALSE)\n", r);
        return r;
    }
    // A down link of 0 is what the walks take as a properly ended file, so a later restore leaves
    // this chain alone.
    if ((r = set_dir_item_down_clus(pdp, clus, 0, false)) != 0)
    {
        qz_print("Error %d : set_dir_item_down_clus(pdp,clus1,0,FALSE)\n", r);
        return r;
    }
    if ((r = set_dir_item_end_time(pdp, clus, shutdown, false)) != 0)
        qz_print("Error %d : set_dir_item_end_time(pdp,clus1,shut_time,FALSE)\n", r);
    return r;
}

// Whether the link from `clus` to the next cluster belongs to the same file.
bool linkHolds(const DriverParam* pdp, uint32_t clus, const DirItem& d, const DirItem& next, bool strictlyLater)
{
    // The next cluster must point back to this one and share its channel and first cluster, which
    // exposes a link into a cluster that now belongs to another file. `strictlyLater` also rejects
    // equal start times; restore_fs_new asks for that, restore_fs41 does not.
    const bool trunk = qz_is_trunk(pdp);
    const bool later = strictlyLater ? next.start_time > d.start_time : next.start_time >= d.start_time;
    return next.up_cluster_no == clus && dir_item_channel(&next, trunk) == dir_item_channel(&d, trunk) &&
           next.first_cluster_no == d.first_cluster_no && later;
}

// End time for a file cut at a broken link. The shutdown time counts when it is 0 to 300 after the
// item's recorded end; at 301, or before that end, the recorded end stays.
uint32_t cutTime(const DirItem& d)
{
    uint32_t shutdown = g_shutdownTime;
    const int64_t diff = qz_time_diff(shutdown, d.end_time);
    if (diff > 300 || diff < 0)
        shutdown = d.end_time;
    return shutdown;
}

// Steps 7 and 8 of a restore: the write position, the laps and the index.
int finishRestore(DriverParam* pdp, uint32_t lastGood)
{
    // Set before the calls below, because the second lap and the index rebuild are both measured
    // from the new write position.
    pdp->current_cluster = lastGood;
    int r = get_dir_item_time1(pdp, pdp->current_cluster, &pdp->end_time1);
    if (r != 0)
    {
        qz_print("Error %d : get_dir_item_time1(pdp,pdp->current_cluster,&pdp->end_time1)\n", r);
        return r;
    }
    if (pdp->start_cluster2)
    {
        // The older lap has to start 256 clusters past the write position. With the position at
        // 1000 and end_cluster2 at 1257 it starts at 1256; with end_cluster2 at 1256 nothing is
        // left and the lap is dropped. The 64-bit sum cannot wrap.
        if (uint64_t(pdp->current_cluster) + 256 < pdp->end_cluster2)
        {
            pdp->start_cluster2 = pdp->current_cluster + 256;
            r = get_dir_item_time(pdp, pdp->start_cluster2, &pdp->start_time2);
            if (r != 0)
            {
                qz_print("Error %d : get_dir_item_time(pdp,pdp->start_cluster2,&pdp->start_time2)\n", r);
                return r;
            }
        }
        else
        {
            qz_print("pdp->start_cluster2 SET TO 0\n");
            pdp->start_cluster2 = pdp->end_cluster2 = pdp->start_time2 = pdp->end_time2 = 0;
        }
    }
    r = restore_clus_index(pdp);
    if (r != 0)
    {
        qz_print("Error %d : restore_clus_index(pdp)\n", r);
        return r;
    }
    // Reached when the steps above have succeeded; after an error `close` keeps its old value.
    pdp->close = CLOSE_CLEAN;
    return 0;
}

// Exclusive end of a walk. The sum is made in 64 bits and cut to total_clus, so it cannot wrap and
// no cluster past the partition is read.
uint32_t walkEnd(const DriverParam* pdp)
{
    return uint32_t(std::min<uint64_t>(uint64_t(pdp->current_cluster) + QZ_RESTORE_WINDOW, pdp->total_clus));
}

} // namespace

// Passing null removes the hook; with no extended hook either, lengths are then worked out from
// times.
void qz_set_frame_callback(QzParseHook hook) { g_parse = hook; }

void qz_set_frame_callback_ex(QzParseHookEx hook) { g_parseEx = hook; }

void qz_set_shutdown_time(uint32_t packed) { g_shutdownTime = packed; }

uint32_t qz_shutdown_time() { return g_shutdownTime; }

// Walks from the saved write position and closes files from directory links and times; hooks are
// consulted for open files alone. A directory error ends the restore at once, before the write
// position is moved.
int restore_fs41(DriverParam* pdp)
{
    const uint32_t end = walkEnd(pdp);
    qz_print("restore_fs41() %d-->%d\n", int(pdp->current_cluster), int(end));
    // Moves only to clusters where a file ends. Clusters inside an intact chain leave it alone, so
    // the write position lands on the end of a file or stays where it was.
    uint32_t lastGood = pdp->current_cluster;
    uint32_t previous = 0;
    for (uint32_t i = std::max(pdp->rev_clus, pdp->current_cluster); i < end; ++i)
    {
        DirItem d;
        int r = get_dir_item_info(pdp, i, &d);
        if (r != 0)
        {
            qz_print("Error %d : get_dir_item_info(pdp,clus1,pdir_item)\n", r);
            return r;
        }
        if (!fileItem(d))
            continue;
        // Start times rise along the clusters written in sequence, so a jump means the walk has
        // reached other recordings. They are left untouched. The first file cluster has nothing to
        // be compared with.
        if (previous != 0 && timeJump(previous, d.start_time))
        {
            printJump(previous, d.start_time);
            break;
        }
        previous = d.start_time;
        // An open down link means the file was still being written here, so this cluster becomes
        // its last.
        if (d.down_cluster_no == DOWN_CLUSTER_OPEN)
        {
            uint32_t endLength = 0, startTime = 0, shutdown = 0;
            if ((r = get_dir_item_time(pdp, i, &startTime)) != 0)
            {
                qz_print("Error %d : get_dir_item_time(pdp,clus1,&start_time)\n", r);
                return r;
            }
            openEnd(pdp, i, d, startTime, true, false, &endLength, &shutdown);
            qz_print("restore1 %u clus,clus->first_clus=%u\n", i, d.first_cluster_no);
            if ((r = closeFileAt(pdp, i, d, endLength, startTime, shutdown)) != 0)
                return r;
            lastGood = i;
        }
        else if (d.down_cluster_no == 0)
        {
            lastGood = i;
        }
        else
        {
            uint8_t flag = 0;
            // A flagged cluster is exempt from the link check. If the flag cannot be read, the
            // cluster is treated as unflagged and checked.
            if (get_second_index_item_info(pdp, i, &flag) == 0 && flag != 0)
            {
                qz_print("skip special clus:%u, second_index_flag:%u\n", i, flag);
                continue;
            }
            DirItem next;
            if ((r = get_dir_item_info(pdp, d.down_cluster_no, &next)) != 0)
            {
                qz_print("Error %d : get_dir_item_info(pdp, pdir_item->down_cluster_no, &next_dir_item)\n", r);
                return r;
            }
            if (linkHolds(pdp, i, d, next, false))
                continue;
            // The cluster had a successor, so it is taken as full: the file is cut here with the
            // whole cluster as its last length.
            const uint32_t shutdown = cutTime(d);
            qz_print("restore3 %u clus,clus->first_clus=%u\n", i, d.first_cluster_no);
            if ((r = closeFileAt(pdp, i, d, pdp->sec_pre_clus, d.start_time, shutdown)) != 0)
                return r;
            lastGood = i;
        }
    }
    return finishRestore(pdp, lastGood);
}

// Steps back from the write position until the start times have moved back by more than 35 in
// total, without counting the jumps themselves. `safe` gets the cluster reached and `collisions`
// the places where time jumped. Without enough history `safe` is the cluster before the last jump
// met, or rev_clus when there was none.
int search_safe_clus(DriverParam* pdp, uint32_t* safe, uint32_t collisions[128], uint32_t* count)
{
    DirItem base;
    int r = get_dir_item_info(pdp, pdp->current_cluster, &base);
    if (r != 0)
    {
        qz_print("Error %d : get_dir_item_info(pdp, pdp->current_cluster, &base_dir)\n", r);
        return r;
    }
    *safe = pdp->rev_clus;
    *count = 0;
    int64_t jumps = 0;
    uint32_t previous = 0;
    for (uint32_t c = pdp->current_cluster; c > pdp->rev_clus; --c)
    {
        DirItem d;
        if ((r = get_dir_item_info(pdp, c, &d)) != 0)
        {
            qz_print("Error %d : get_dir_item_info(pdp,temp_clus,&temp_dir)\n", r);
            return r;
        }
        // Such a cluster is reported and passed over, and `previous` stays at the last file
        // cluster seen.
        if (!fileItem(d))
        {
            qz_print("%s, invalid dir flag.\n current_cluster:%u, rev_clus:%u.\n\t\t\t\ttemp_clus:%u, item_flag:%u, first_cluster_no:%u, up_cluster_no:%u, down_cluster_no:%u\n",
                     "search_safe_clus", pdp->current_cluster, pdp->rev_clus, c, d.item_flag, d.first_cluster_no,
                     d.up_cluster_no, d.down_cluster_no);
        }
        else if (previous == 0 || !timeJump(d.start_time, previous))
        {
            // `jumps` holds the time already covered before earlier jumps, so it shortens what is
            // left of the 35.
            if (qz_time_diff(base.start_time, d.start_time) > 35 - jumps)
            {
                *safe = c;
                break;
            }
        }
        else
        {
            // Going back through starts 1000, 980, 5000, the step from 980 to 5000 is a jump:
            // jumps becomes 1000 - 980 = 20 and base 5000. The search then ends at a start more
            // than 15 earlier, such as 4984.
            jumps += qz_time_diff(base.start_time, previous);
            *safe = c;
            base = d;
            // The cluster after the jump is recorded, since a forward walk notices the jump there.
            // The array holds 128 entries; further jumps still move `base` but are not listed.
            if (*count < 128)
                collisions[(*count)++] = c + 1;
        }
        if (fileItem(d))
            previous = d.start_time;
    }
    return 0;
}

// Returns 0 when the data are valid to the end of the cluster, 1 when the item or a piece cannot
// be read, otherwise the hook's result. *endLength may hold a usable length even on failure.
int parse_clus(DriverParam* pdp, uint32_t clus, uint32_t* endLength)
{
    DirItem d;
    const int r = get_dir_item_info(pdp, clus, &d);
    if (r != 0)
    {
        qz_print("Error %d : get_dir_item_info(pdp,clus,&dir_item)\n", r);
        return 1;
    }
    if (clus == d.first_cluster_no)
        qz_print("clus(%u) is first cluster..\n", clus);
    return parseCluster(pdp, clus, d, endLength, true, false);
}

// Closes the file at `clus`. The given endLength counts only while the extended hook is installed
// and the driver is not of kRestoreDriverType; otherwise the length comes from the item or from
// the times.
int recover_clus(DriverParam* pdp, uint32_t clus, uint32_t endLength)
{
    DirItem d;
    int r = get_dir_item_info(pdp, clus, &d);
    if (r != 0)
    {
        qz_print("Error %d : get_dir_item_info(pdp,clus,&temp_dir)\n", r);
        return r;
    }
    uint32_t shutdown = 0;
    uint32_t length = endLength;
    if (pdp->driver_type == kRestoreDriverType)
    {
        length = clampLength(pdp, d.end_length);
        shutdown = d.end_time;
    }
    else
    {
        shutdown = g_shutdownTime;
        const int64_t diff = qz_time_diff(shutdown, d.start_time);
        const bool outside = diff > 400 || diff < 0;
        // Drivers of type 4 keep the shutdown time even when it is out of range.
        if (outside && pdp->driver_type != 4)
            shutdown = d.start_time;
        if (!g_parseEx)
            length = outside ? pdp->sec_pre_clus : clampLength(pdp, calcu_file_length(d.start_time, shutdown, d.image));
    }
    qz_print("restore1 %u clus,clus->first_clus=%u\n", clus, d.first_cluster_no);
    return closeFileAt(pdp, clus, d, clampLength(pdp, length), d.start_time, shutdown);
}

// Unlike restore_fs41 it goes again over clusters written shortly before the saved position,
// checks their data when the extended hook is set, and stops at the first linked cluster whose
// data fail.
int restore_fs_new(DriverParam* pdp)
{
    uint32_t safe = 0, count = 0;
    uint32_t collisions[128] = {};
    int r = search_safe_clus(pdp, &safe, collisions, &count);
    if (r != 0)
    {
        qz_print("Error %d : search_safe_clus(pdp, &safe_clus, collision_clus, &coll_num)\n", r);
        return r;
    }
    const uint32_t end = walkEnd(pdp);
    uint32_t lastGood = safe;
    uint32_t previous = 0;
    for (uint32_t i = std::max(safe, pdp->rev_clus); i < end; ++i)
    {
        DirItem d;
        if ((r = get_dir_item_info(pdp, i, &d)) != 0)
        {
            qz_print("Error %d : get_dir_item_info(pdp,clus1,pdir_item)\n", r);
            return r;
        }
        if (!fileItem(d))
            continue;
        // Jumps found by the backward search lie in the stretch already written, so they must not
        // end the walk as an unexpected jump would.
        const bool atCollision = std::find(collisions, collisions + count, i) != collisions + count;
        if (previous != 0 && !atCollision && timeJump(previous, d.start_time))
        {
            qz_print("%s, time out! temp_clus:%u, flag_coll:%u\n", "restore_fs_new", i, unsigned(atCollision));
            break;
        }
        previous = d.start_time;
        uint32_t endLength = 0;
        bool parsed = true;
        if (pdp->driver_type != kRestoreDriverType && g_parseEx)
            parsed = parse_clus(pdp, i, &endLength) == 0;
        // Open and ended files are settled before the parse result is looked at, so a failed parse
        // does not stop the walk at them.
        if (d.down_cluster_no == DOWN_CLUSTER_OPEN)
        {
            if ((r = recover_clus(pdp, i, endLength)) != 0)
                return r;
            lastGood = i;
            continue;
        }
        if (d.down_cluster_no == 0)
        {
            lastGood = i;
            continue;
        }
        // Bad data inside a chain end the restore. If part of the cluster is valid the file is
        // closed here and this cluster is the last good one; if nothing is, the last good one is
        // the cluster before.
        if (!parsed)
        {
            if (endLength != 0)
            {
                qz_print("parse clus(%u) error, end_length:%u, recover it.", i, endLength);
                if ((r = recover_clus(pdp, i, endLength)) != 0)
                    return r;
                lastGood = i;
            }
            else if (i > pdp->rev_clus)
            {
                lastGood = i - 1;
            }
            qz_print("parse failed, temp_clus:%u, authe_clus:%u, down_clus:%u\n", i, lastGood, d.down_cluster_no);
            break;
        }
        DirItem next;
        if ((r = get_dir_item_info(pdp, d.down_cluster_no, &next)) != 0)
        {
            qz_print("Error %d : get_dir_item_info(pdp, pdir_item->down_cluster_no, &next_dir_item)\n", r);
            return r;
        }
        if (linkHolds(pdp, i, d, next, true))
            continue;
        const bool trunk = qz_is_trunk(pdp);
        qz_print("%s, dir info no continue. temp_clus:%u, down_cluster_no:%u, next->up_cluster_no:%u\n\t\t\t\t\tclus->first_clus = %u, next->first_clus = %u,\n\t\t\t\t\tclus->channel = %u, next->channel = %u,\n start_time display:\n",
                 "restore_fs_new", i, d.down_cluster_no, next.up_cluster_no, d.first_cluster_no, next.first_cluster_no,
                 dir_item_channel(&d, trunk), dir_item_channel(&next, trunk));
        qz_time_print(d.start_time);
        qz_time_print(next.start_time);
        if ((r = closeFileAt(pdp, i, d, pdp->sec_pre_clus, d.start_time, cutTime(d))) != 0)
            return r;
        lastGood = i;
    }
    return finishRestore(pdp, lastGood);
}

// Rewrites index entries from the directory, up to and including the write position, so
// current_cluster must be final by now.
int restore_clus_index(DriverParam* pdp)
{
    // Starts 512 clusters before the last mark, but not below rev_clus: a mark of 2000 gives 1488,
    // and one of 300 gives 0 instead of wrapping.
    const uint32_t from = std::max<uint32_t>(pdp->rev_clus, pdp->index_mark >= 512 ? pdp->index_mark - 512 : 0);
    qz_print("restore_clus_index %x dev:%u-->%u\n", pdp->dev, from, pdp->current_cluster);
    const bool trunk = qz_is_trunk(pdp);
    for (uint32_t c = from; c <= pdp->current_cluster && c < pdp->total_clus; ++c)
    {
        uint8_t index = 0;
        // Special entries are kept as they are, and an entry that cannot be read is passed over
        // without failing the restore.
        if (get_index_item_info(pdp, c, &index) != 0 || index_state(index) == INDEX_STATE_SPECIAL)
            continue;
        DirItem d;
        int r = get_dir_item_info(pdp, c, &d);
        if (r != 0)
        {
            qz_print("Error %d : get_dir_item_info(pdp,st_clus,pdir_item)\n", r);
            return r;
        }
        uint8_t pro = 0, ext = 0;
        // The channel is split over two places: one part goes into the index byte with the state,
        // the rest into the extended entry.
        split_index_channel(dir_item_channel(&d, trunk), trunk, &pro, &ext);
        if ((r = set_index_item_info(pdp, c, build_index_byte(pro, index_state_of_flag(d.item_flag)), false)) != 0)
        {
            qz_print("Error %d : set_index_item_info(pdp,st_clus,&index_info,FALSE)\n", r);
            return r;
        }
        if ((r = set_index_item_info_ext(pdp, c, ext, false)) != 0)
        {
            qz_print("Error %d : set_index_item_info_ext(pdp, st_clus, INDEX_SET_EXT_CHANNEL(GET_DIR_CHANNEL(*pdir_item)),FALSE)\n",
                     r);
            return r;
        }
    }
    // Moved after the whole range is written, so after an error the next rebuild starts from the
    // old mark again.
    pdp->index_mark = pdp->current_cluster;
    return 0;
}

int test_restore_fs41(uint32_t disk, uint32_t part, uint32_t clus)
{
    if (disk != 0 || part != 0)
        return 0;
    DriverParam* pdp = get_pdp(disk, part);
    if (!pdp || pdp->total_clus == 0)
        return 0;
    // Ten clusters on either side, kept inside the partition: cluster 5 gives 0 to 15 before the
    // bounds apply. total_clus is known to be non-zero here, so the subtraction below cannot wrap.
    const uint32_t from = std::max<uint32_t>(pdp->rev_clus, clus >= 10 ? clus - 10 : 0);
    const uint32_t to = std::min<uint64_t>(uint64_t(pdp->total_clus) - 1, uint64_t(clus) + 10);
    qz_print("test_restore_fs41() %d-->%d\n", int(from), int(to));
    uint32_t previous = 0;
    uint32_t count = 0;
    for (uint32_t i = from; i <= to; ++i)
    {
        DirItem d;
        if (get_dir_item_info(pdp, i, &d) != 0 || !fileItem(d))
            continue;
        if (previous != 0 && timeJump(previous, d.start_time))
        {
            printJump(previous, d.start_time);
            break;
        }
        previous = d.start_time;
        const QzTimeFields f = qz_unpack_time(d.start_time);
        // A made-up shutdown time, 12:33:19 on the day the cluster was started, stands in for the
        // real one.
        const uint32_t shutdown = qz_pack_time(f.year, f.month, f.day, 12, 33, 19);
        uint32_t endLength = 0;
        if (g_parse || g_parseEx)
        {
            if (parseCluster(pdp, i, d, &endLength, false, true) != 0)
                qz_print("parse error... offset:%u\n", endLength);
            qz_print("Custom file verify... channel %d, %d sectors valid.\n", int(dir_item_channel(&d, qz_is_trunk(pdp))),
                     int(endLength));
        }
        else
        {
            const int64_t diff = qz_time_diff(shutdown, d.start_time);
            endLength = diff > 400 || diff < 0 ? pdp->sec_pre_clus
                                               : clampLength(pdp, calcu_file_length(d.start_time, shutdown, d.image));
        }
        qz_print("<<<<<<<<<count:%u,end_length:%u\n", count++, endLength);
        // The label depends on the down link alone; the next cluster is not read, so an intact
        // link is printed as restore3 too.
        qz_print(d.down_cluster_no == DOWN_CLUSTER_OPEN || d.down_cluster_no == 0 ? "restore1 %u clus,clus->first_clus=%u\n"
                                                                                   : "restore3 %u clus,clus->first_clus=%u\n",
                 i, d.first_cluster_no);
    }
    return 0;
}

} // namespace qzfs
} // namespace Vidrel
