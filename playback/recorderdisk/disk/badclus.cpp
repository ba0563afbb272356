/*
 * Finds, lists, zeroes and retires the bad clusters of a recorder disk, and mends drivers whose
 * index or time sections disagree with the directory. The bad-cluster calls take a disk sector,
 * turn it into a driver and cluster, and then read the index entry and the second index entry,
 * which together decide whether the cluster is bad. A scan is opened once, asked for batches until
 * one comes back empty, and closed; its handle carries the position between calls. The section
 * calls look for clock jumps between the directory times of neighbouring clusters and record each
 * as a collision.
 */
#include "disk/badclus.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "buffer/buffer.h"
#include "buffer/qzbase.h"
#include "buffer/qztime.h"
#include "disk/driver.h"
#include "disk/items.h"
#include "disk/wpos.h"
#include "file/qzfile.h"
#include "file/qzsearch.h"
#include "hddlog/hddlog.h"
#include "ide/ide.h"

namespace Vidrel {
namespace qzfs {

struct QzBadClusScan
{
    uint64_t begin;
    // Exclusive: the first sector no longer scanned.
    uint64_t end;
    // Where the next batch starts. It moves past each cluster reported, and equals end once the
    // scan is finished.
    uint64_t position;
    uint32_t disk;
    // Partitions of the healthy drivers, by start sector; looked up again on every call so a
    // driver released meanwhile is passed over.
    std::vector<uint32_t> parts;
};

namespace {

// Sectors zeroed per write; the zero buffer is 16 * 512 = 8192 bytes.
const uint32_t kZeroPiece = 16;
// A scan read failed; the next call retries from the failing cluster.
const int kScanReadFailed = 4;
// Seconds allowed between neighbouring clusters before the step counts as a clock jump: up to 10
// backwards and up to 36 hours forwards, both limits included.
const int64_t kJumpBack = -10;
const int64_t kJumpAhead = 129600;

uint64_t dataBase(const DriverParam* p) { return p->start_sector + p->data_offset; }
uint64_t recordStart(const DriverParam* p) { return dataBase(p) + uint64_t(p->rev_clus) * p->sec_pre_clus; }
uint64_t dataEnd(const DriverParam* p) { return dataBase(p) + uint64_t(p->total_clus) * p->sec_pre_clus; }

// The driver holding a disk sector and the cluster: 0, 7 when no driver holds it, or -1 when the
// sector lies before the driver's record clusters (never a bad cluster).
int locate(uint32_t disk, uint64_t sector, DriverParam** out, uint32_t* clus)
{
    for (uint32_t part = 0; part < uint32_t(QZ_MAX_PARTITIONS); ++part)
    {
        // Partitions are tried in number order and the first one ending beyond the sector decides.
        // A driver with a cluster size of zero counts as absent, since the size is the divisor
        // below.
        DriverParam* p = get_pdp(disk, part);
        if (!p || p->sec_pre_clus == 0 || dataEnd(p) <= sector)
            continue;
        *out = p;
        if (sector < recordStart(p))
            return -1;
        *clus = uint32_t((sector - dataBase(p)) / p->sec_pre_clus);
        return 0;
    }
    return QZ_NO_WORK_DRIVER;
}

bool jump(uint32_t later, uint32_t earlier)
{
    const int64_t d = qz_packed_diff(later, earlier);
    return d < kJumpBack || d > kJumpAhead;
}

// With n collisions there are n + 2 sections to look at. Capping n keeps an oversized
// collision_count from lengthening the walk over the section array.
uint32_t sectionCount(const DriverParam* p) { return std::min<uint32_t>(p->collision_count, QZ_COLLISION_MAX) + 2; }

bool hasInvalidSection(const DriverParam* p)
{
    if (!p->sections)
        return false;
    bool invalid = false;
    for (uint32_t k = 0; k < sectionCount(p); ++k)
    {
        const TimeSection& s = p->sections[k];
        // A first section that holds nothing is stored as first = rev_clus and last = rev_clus -
        // 1, so with rev_clus 5 it reads 5 ~ 4. Its times mean nothing and must not count as
        // invalid.
        const bool emptyFirst = s.first_cluster == p->rev_clus && s.last_cluster + 1 == p->rev_clus;
        if (s.start_time > s.end_time && s.first_cluster != 0 && !emptyFirst)
        {
            qz_print("    the %uth section[%u ~ %u] is invalid\n", k, s.first_cluster, s.last_cluster);
            invalid = true;
        }
    }
    return invalid;
}

// Walks the drivers of every disk, partitions 0 to 3, handing on those with an invalid section.
template <typename F>
void forInvalidDrivers(F f)
{
    // A negative disk count is an error code and is treated as no disks. When f returns false the
    // whole walk ends, not just the current disk.
    const int disks = std::max(ide_disk_count(), 0);
    for (uint32_t disk = 0; disk < uint32_t(disks); ++disk)
        for (uint32_t part = 0; part < uint32_t(QZ_MAX_PARTITIONS); ++part)
        {
            DriverParam* p = get_pdp(disk, part);
            if (!p)
            {
                qz_print("  [%u.%u] is not valid\n", disk, part);
                continue;
            }
            qz_print("  in driver [%u.%u]:\n", disk, part);
            if (hasInvalidSection(p) && !f(p))
                return;
        }
}

// 0, or the failed save's result; a driver whose directory cannot be read is left as it is.
int rebuildCollisions(DriverParam* p)
{
    // Jumps are gathered in a local list, so a directory read that fails midway leaves the
    // driver's own collision list untouched. The zeroed tail also clears old entries when the list
    // is copied over.
    uint32_t list[QZ_COLLISION_MAX] = {};
    uint32_t count = 0;
    // Each cluster is compared with the one before it, so the walk starts one past the first
    // record cluster.
    for (uint32_t c = p->rev_clus + 1; c < p->total_clus; ++c)
    {
        uint32_t t = 0, before = 0;
        int r = get_dir_item_time(p, c, &t);
        if (r != 0)
            qz_print("Error %d : get_dir_item_time(pdp, clus, &dir_start_time)\n", r);
        else if ((r = get_dir_item_time(p, c - 1, &before)) != 0)
            qz_print("Error %d : get_dir_item_time(pdp, clus - 1, &dir_start_time_pre)\n", r);
        if (r != 0)
        {
            qz_print("    rebuild pdc failed\n");
            return 0;
        }
        // A cluster never written has no time: the edge of the written clusters is no clock jump.
        if (t == 0 || before == 0 || !jump(t, before))
            continue;
        qz_print("find collision clus[%u]\n", c);
        qz_time_print(before);
        qz_time_print(t);
        // Once the list is full, later jumps are still printed but no longer stored.
        if (count < uint32_t(QZ_COLLISION_MAX))
            list[count++] = c;
    }
    std::memcpy(p->collision, list, sizeof list);
    p->collision_count = count;
    // When a second range is in use, it is stretched to the last cluster and its end time is read
    // again before the sections are built from these fields.
    if (p->start_cluster2)
    {
        p->end_cluster2 = p->total_clus - 1;
        if (get_dir_item_time1(p, p->end_cluster2, &p->end_time2) != 0)
            qz_print("    get_dir_item_time1 failed\n");
    }
    build_sections(p);
    p->collision_changed = 1;
    const int r = save_pdp(p);
    if (r != 0)
        qz_print("Error %d : save_pdp(pdp)\n", r);
    return r;
}

// Splits section k at the first time jump inside it; whether it was split.
bool splitAtJump(DriverParam* p, uint32_t k)
{
    // Each pair c and c + 1 inside the section is compared, so a jump at the border to the next
    // section is not looked for. A failed read leaves the section whole.
    TimeSection* s = p->sections;
    for (uint32_t c = s[k].first_cluster; c < s[k].last_cluster; ++c)
    {
        uint32_t t0 = 0, t1 = 0;
        if (get_dir_item_time(p, c, &t0) != 0 || get_dir_item_time(p, c + 1, &t1) != 0)
            return false;
        if (!jump(t1, t0))
            continue;
        qz_print("%s : find the collision clus : [%u ----> %u]!\n", "_qz_repair_bad_pdc", c, c + 1);
        qz_time_print(t0);
        qz_time_print(t1);
        if (p->collision_count >= uint32_t(QZ_COLLISION_MAX))
        {
            qz_print("%s : the collision_count is : %d, the max collision_count is 128!\n", "_qz_repair_bad_pdc",
                     int(p->collision_count));
            return false;
        }
        // The sections behind k move up one place, from the back so that none is overwritten. A
        // section 10 ~ 20 with a jump between 14 and 15 becomes 10 ~ 14, ending at t0, and 15 ~
        // 20, starting at t1; 15 is then entered as the collision.
        const uint32_t last = sectionCount(p) - 1;
        for (uint32_t i = last + 1; i > k + 1; --i)
            s[i] = s[i - 1];
        s[k + 1] = s[k];
        s[k + 1].first_cluster = c + 1;
        s[k + 1].start_time = t1;
        s[k].last_cluster = c;
        s[k].end_time = t0;
        // The collision list stays in ascending cluster order, so the new entry goes before the
        // first larger or equal one.
        uint32_t at = 0;
        while (at < p->collision_count && p->collision[at] < c + 1)
            ++at;
        for (uint32_t i = p->collision_count; i > at; --i)
            p->collision[i] = p->collision[i - 1];
        p->collision[at] = c + 1;
        ++p->collision_count;
        // An entry at or before start_cluster2, or any entry while start_cluster2 is 0, shifts
        // collision_curpos by one; an entry beyond it leaves the position alone.
        if (!p->start_cluster2 || p->start_cluster2 >= c + 1)
            ++p->collision_curpos;
        p->collision_changed = 1;
        return true;
    }
    return false;
}

} // namespace

// Lays the record out as 16 little-endian bytes: sector at 0, length at 8, flag at 12.
void encode_bad_clus(const QzBadClus* record, uint8_t bytes[QZ_BAD_CLUS_RECORD])
{
    wr64(bytes, record->sector);
    wr32(bytes + 8, record->length);
    wr32(bytes + 12, record->flag);
}

// Overwrites a bad cluster with zeros and marks it repaired. A sector before the record clusters,
// or a cluster not marked bad, including one already repaired or set unreparable, returns 0 with
// nothing written.
int qz_repair_bad_clus(uint32_t disk, uint64_t sector)
{
    DriverParam* p = nullptr;
    uint32_t clus = 0;
    const int found = locate(disk, sector, &p, &clus);
    if (found != 0)
        return found < 0 ? 0 : found;
    uint8_t index = 0, flag = 0xFF;
    int r = get_index_item_info(p, clus, &index);
    if (r != 0)
    {
        qz_print("Error %d : get_index_item_info(pdp, st_clus, &index_info)\n", r);
        return r;
    }
    if (index_state(index) != INDEX_STATE_SPECIAL || get_second_index_item_info(p, clus, &flag) != 0 ||
        flag != SECOND_INDEX_BAD)
        return 0;
    std::vector<uint8_t> zeros(size_t(kZeroPiece) * QZ_SECTOR_SIZE, 0);
    const uint64_t first = qz_cluster_sector(p, clus, 0);
    // The last piece may be shorter: a cluster of 100 sectors takes six writes of 16 and one of 4.
    for (uint32_t done = 0; done < p->sec_pre_clus; done += kZeroPiece)
    {
        const uint16_t n = uint16_t(std::min(kZeroPiece, p->sec_pre_clus - done));
        if (bwrite_multi2(p->dev, n, first + done, zeros.data()) != 0)
        {
            qz_print("find unreparable clus(%u)\n", clus);
            return QZ_ERR_WRITE;
        }
    }
    // The mark changes only after the zeroing loop has run to its end, so a write error reported
    // there leaves the cluster listed as bad.
    if ((r = set_second_index_item_info(p, clus, SECOND_INDEX_REPAIRED, false)) != 0)
        return r;
    // The count stops at 0 instead of wrapping, and is put back if the driver record cannot be
    // saved.
    const uint32_t before = p->err_clus;
    if (p->err_clus > 0)
        --p->err_clus;
    r = save_pdp(p);
    if (r != 0)
        p->err_clus = before;
    else
        qz_print("repair bad clus(%u), err_clus remain(%u)\n", clus, p->err_clus);
    return r;
}

// The answer is in *kind, not in the return value: 0 is returned for good and bad clusters alike,
// and *kind stays 0 unless the cluster is bad or unreparable. With a null kind the finding is only
// printed.
int qz_test_bad_clus(uint32_t disk, uint64_t sector, uint32_t* kind)
{
    if (kind)
        *kind = 0;
    DriverParam* p = nullptr;
    uint32_t clus = 0;
    const int found = locate(disk, sector, &p, &clus);
    if (found != 0)
        return found < 0 ? 0 : found;
    uint8_t index = 0, flag = 0;
    int r = get_index_item_info(p, clus, &index);
    if (r == 0)
        r = get_second_index_item_info(p, clus, &flag);
    if (r != 0)
        return r;
    if (index_state(index) == INDEX_STATE_SPECIAL && (flag == SECOND_INDEX_BAD || flag == SECOND_INDEX_UNREPARABLE))
    {
        qz_print("find bad clus(%u) offs(%llu), total err_clus(%u)\n", clus, (unsigned long long)sector, p->err_clus);
        if (kind)
            *kind = flag == SECOND_INDEX_BAD ? BAD_CLUS_BAD : BAD_CLUS_UNREPARABLE;
    }
    return 0;
}

int qz_set_clus_unreparable(uint32_t disk, uint64_t sector, uint32_t flag)
{
    DriverParam* p = nullptr;
    uint32_t clus = 0;
    // Any non-zero result of locate is refused here, including -1 for a sector before the record
    // clusters, which the test and repair calls accept as a cluster that is not bad.
    if (flag != BAD_CLUS_UNREPARABLE || locate(disk, sector, &p, &clus) != 0)
    {
        qz_print("param error! dev(%u),offs(%llu),flag(%d)\n", disk, (unsigned long long)sector, int(flag));
        return QZ_NOT_LOADED;
    }
    uint8_t index = 0, second = 0xFF;
    // Only a cluster currently marked bad may become unreparable. Afterwards qz_repair_bad_clus
    // passes it over, while the scan goes on reporting it with its own flag.
    if (get_index_item_info(p, clus, &index) != 0 || index_state(index) != INDEX_STATE_SPECIAL ||
        get_second_index_item_info(p, clus, &second) != 0 || second != SECOND_INDEX_BAD)
    {
        qz_print("should not set clus(%u) unreparable.\n", clus);
        return QZ_NOT_LOADED;
    }
    const int r = set_second_index_item_info(p, clus, SECOND_INDEX_UNREPARABLE, true);
    hddlog_append(p, "Operation", "set unreparable clus %u, dev %u, part %u, offs %llu", clus, disk, p->part,
                  (unsigned long long)sector);
    return r;
}

// Checks the range [begin, end) against the disk and creates the handle, which the caller must
// give to qz_scan_bad_clus_close. On failure *out is not written.
int qz_scan_bad_clus_open(uint32_t disk, uint64_t begin, uint64_t end, QzScanHandle* out)
{
    const int disks = ide_disk_count();
    if (disks < 0)
    {
        qz_print("StorageGetDevices() failed, ret=%d\n", disks);
        return QZ_NO_WORK_DRIVER;
    }
    if (disk >= uint32_t(disks))
    {
        qz_print("dev[%u] is invalid\n", disk);
        return QZ_NO_WORK_DRIVER;
    }
    if (begin >= end)
    {
        qz_print("Invalid Parameter offset_begin=%llu,offset_end=%llu!\n", (unsigned long long)begin,
                 (unsigned long long)end);
        return 17;
    }
    IdeDiskDesc desc;
    const int info = ide_disk_detail(int(disk), &desc);
    if (info != 0)
    {
        qz_print("StorageGetInfo(%u) failed, ret=%d\n", disk, info);
        return QZ_NO_WORK_DRIVER;
    }
    // The disk's own extent: a disk that is a partition of a larger drive ends where it ends.
    const uint64_t capacity = ide_disk_sectors(int(disk));
    if (end > capacity)
    {
        qz_print("Invalid Parameter offset_end=%llu, total_cap=%llu!\n", (unsigned long long)end,
                 (unsigned long long)capacity);
        return 17;
    }
    if (!out)
    {
        qz_print("Invalid Parameter handle=%p!\n", static_cast<void*>(out));
        return 17;
    }
    QzBadClusScan* scan = new (std::nothrow) QzBadClusScan;
    if (!scan)
    {
        qz_print("malloc HSCANB failed!\n");
        return 1;
    }
    scan->begin = begin;
    scan->end = end;
    scan->position = begin;
    scan->disk = disk;
    std::vector<const DriverParam*> healthy;
    for (uint32_t part = 0; part < uint32_t(QZ_MAX_PARTITIONS); ++part)
    {
        const DriverParam* p = get_pdp(disk, part);
        if (p && p->error_flag == 0 && p->sec_pre_clus != 0)
            healthy.push_back(p);
    }
    // Disk order matters because all partitions share one position: a later partition visited
    // first would move it past the clusters of an earlier one.
    std::sort(healthy.begin(), healthy.end(),
              [](const DriverParam* a, const DriverParam* b) { return a->start_sector < b->start_sector; });
    for (const DriverParam* p : healthy)
        scan->parts.push_back(p->part);
    *out = scan;
    return 0;
}

// On entry *count is the room in records, on return the number filled in. A full batch returns
// early and the next call resumes behind its last cluster; 0 with *count 0 means the end, which
// may follow a batch that was exactly full.
int qz_scan_bad_clus_next(QzScanHandle h, QzBadClus* records, uint32_t* count)
{
    if (!h)
    {
        qz_print("handle=%p!\n", static_cast<void*>(h));
        return 17;
    }
    if (!records || !count)
    {
        qz_print("Invalid Parameter info=%p,count=%p!\n", static_cast<void*>(records), static_cast<void*>(count));
        return 17;
    }
    if (*count == 0)
    {
        qz_print("count = %u!\n", *count);
        return 17;
    }
    const uint32_t capacity = *count;
    uint32_t stored = 0;
    *count = 0;
    if (h->position >= h->end)
        return 0;
    for (uint32_t part : h->parts)
    {
        DriverParam* p = get_pdp(h->disk, part);
        if (!p || p->error_flag != 0 || p->sec_pre_clus == 0)
            continue;
        // The range is cut to the driver's record clusters, so lo cannot lie before dataBase and
        // the subtraction below cannot wrap.
        const uint64_t lo = std::max(h->position, recordStart(p));
        const uint64_t hi = std::min(h->end, dataEnd(p));
        if (lo >= hi)
            continue;
        const uint32_t spc = p->sec_pre_clus;
        // The start rounds down and the end rounds up, so clusters only partly in the range are
        // included. With 128-sector clusters and offsets 300 to 700 from dataBase, from is 2 and
        // to is 827 / 128 = 6, giving clusters 2 to 5.
        const uint32_t from = uint32_t((lo - dataBase(p)) / spc);
        const uint32_t to = uint32_t((hi - dataBase(p) + spc - 1) / spc);
        for (uint32_t c = from; c < to; ++c)
        {
            uint8_t index = 0, flag = 0;
            int r = get_index_item_info(p, c, &index);
            if (r == 0)
                r = get_second_index_item_info(p, c, &flag);
            if (r != 0)
            {
                // The position is set to the failing cluster but never moves back, as that cluster
                // may begin before it. Records already stored are still handed out and are not
                // repeated by the next call.
                h->position = std::max(h->position, qz_cluster_sector(p, c, 0));
                qz_print("Error %d : _get_bad_clus_info_multi(bcs, pdp, clus_begin, clus_end)\n", r);
                qz_print("Error %d : _qz_scan_bad_clus_in_pdp(bcs, pdp)\n", r);
                *count = stored;
                return kScanReadFailed;
            }
            if (index_state(index) != INDEX_STATE_SPECIAL ||
                (flag != SECOND_INDEX_BAD && flag != SECOND_INDEX_UNREPARABLE))
                continue;
            qz_print("find bad clus(%u) int part(%u)\n", c, part);
            QzBadClus& rec = records[stored++];
            rec.sector = qz_cluster_sector(p, c, 0);
            rec.length = spc;
            rec.flag = flag == SECOND_INDEX_BAD ? BAD_CLUS_BAD : BAD_CLUS_UNREPARABLE;
            h->position = qz_cluster_sector(p, c + 1, 0);
            if (stored == capacity)
            {
                *count = stored;
                return 0;
            }
        }
    }
    // With every listed partition walked, the position jumps over any gap behind the last one, so
    // the next call returns an empty batch.
    h->position = h->end;
    *count = stored;
    return 0;
}

void qz_scan_bad_clus_close(QzScanHandle h) { delete h; }

// Brings the index back in line with the directory, which is taken as the truth, up to the first
// unused directory item. Every failure returns 1; entries corrected before it stay corrected.
int qz_driver_repair(uint32_t disk, uint32_t part)
{
    qz_print("try to repair driver (%d, %d)\n", int(disk), int(part));
    DriverParam* p = get_pdp(disk, part);
    if (!p || p->sec_pre_clus == 0)
        return 1;
    const bool trunk = qz_is_trunk(p);
    for (uint32_t c = p->rev_clus; c <= p->total_clus; ++c)
    {
        DirItem item;
        if (get_dir_item_info(p, c, &item) != 0)
            return 1;
        if (item.item_flag == DIR_FLAG_UNUSED)
            break;
        uint8_t pro = 0, ext = 0, index = 0, storedExt = 0;
        split_index_channel(dir_item_channel(&item, trunk), trunk, &pro, &ext);
        const uint8_t state = index_state_of_flag(item.item_flag);
        if (get_index_item_info(p, c, &index) != 0 || get_index_item_ext(p, c, &storedExt) != 0)
            return 1;
        // Only entries whose state, channel or extension differ are rewritten, so an intact index
        // causes no index updates.
        if (index_state(index) == state && index_pro_channel(index) == pro && storedExt == ext)
            continue;
        if (set_index_item_info(p, c, build_index_byte(pro, state), false) != 0 ||
            set_index_item_info_ext(p, c, ext, false) != 0)
            return 1;
    }
    // Reached only when the whole walk succeeded. Clearing error_flag makes the driver count as
    // healthy again for the bad-cluster scan.
    p->index_mark = p->current_cluster;
    p->error_flag = 0;
    // A repair whose record does not reach the disk has not happened.
    return save_pdp(p) == 0 ? 0 : 1;
}

// Prints the numbers of clusters marked bad on one line, leaving out unreparable ones. A failed
// index read ends the list early.
void qz_print_bad_clus(uint32_t disk, uint32_t part)
{
    qz_print("bad clusters:\n");
    DriverParam* p = get_pdp(disk, part);
    if (p)
    {
        for (uint32_t c = p->rev_clus; c < p->total_clus; ++c)
        {
            uint8_t index = 0, flag = 0;
            if (get_index_item_info(p, c, &index) != 0)
                break;
            if (index_state(index) == INDEX_STATE_SPECIAL && get_second_index_item_info(p, c, &flag) == 0 &&
                flag == SECOND_INDEX_BAD)
                qz_print("%d ", int(c));
        }
    }
    qz_print("\n");
}

int qz_repair_bad_sections(int disk, int part)
{
    if (disk < 0 || part < 0 || disk >= std::max(ide_disk_count(), 0) || part > 3)
        return -1;
    DriverParam* p = get_pdp(uint32_t(disk), uint32_t(part));
    if (!p || !p->sections || !p->collision)
    {
        qz_print("    [%u.%u] is not valid!\n", unsigned(disk), unsigned(part));
        return -1;
    }
    // For the driver currently at work in its type, the sections are first rebuilt, so the
    // splitting below starts from fresh ones.
    if (qz_type_restorable(p->driver_type) && get_work_pdp(p->driver_type) == p)
        build_sections(p);
    bool changed = false;
    // The section count is read anew each round because a split adds one. The second half of a
    // split section becomes section k + 1 and is checked next, so several jumps in one section are
    // cut one after another.
    for (uint32_t k = 0; k < sectionCount(p); ++k)
    {
        const TimeSection& s = p->sections[k];
        if (s.start_time > s.end_time && s.last_cluster >= s.first_cluster && splitAtJump(p, k))
            changed = true;
    }
    if (changed)
        save_pdp(p);
    return 0;
}

// Fills out with the device number and partition of each driver holding an invalid section, up to
// the capacity of the set. It changes no driver and returns 0 even for a null out.
int qz_error_section_scan(QzDiskPartSet* out)
{
    qz_print("error section scan start\n");
    if (!out)
    {
        qz_print("disk_part_set is null\n");
        return 0;
    }
    out->count = 0;
    forInvalidDrivers([&](DriverParam* p) {
        if (out->count < IDE_MAX_DISKS * QZ_MAX_PARTITIONS)
        {
            out->pairs[out->count][0] = p->dev;
            out->pairs[out->count][1] = p->part;
            ++out->count;
        }
        return true;
    });
    qz_print("error section scan end\n");
    return 0;
}

// Rebuilds the collision list of each driver with an invalid section from its directory times. A
// failed save stops the walk and is returned, and qz_wrap_full_drivers is then not run; an
// unreadable directory only skips that driver.
int qz_error_section_repair()
{
    qz_print("error section repair start\n");
    int result = 0;
    forInvalidDrivers([&](DriverParam* p) {
        if (!p->collision || !p->sections)
            return true;
        result = rebuildCollisions(p);
        return result == 0;
    });
    if (result != 0)
        return result;
    qz_print("error section repair end\n");
    qz_wrap_full_drivers();
    return 0;
}

} // namespace qzfs
} // namespace Vidrel
