/*
 * Gives handle-based reading and positioning over recordings stored as chains of disk clusters,
 * together with the packed-time arithmetic this needs. A handle is a pointer into a fixed table:
 * opening takes a slot, qz_file_goto_clus ties it to a recording, and reads and moves then go
 * through get_file_cur_clus, which refreshes the handle's cached view of one cluster. Closing
 * gives the slot back, after finishing a data file that was being written. The table, its
 * generation number, the keep time and the last transfer error are shared by all handles.
 */
#include "file/qzfile.h"

#include <cstring>

#include "buffer/buffer.h"
#include "buffer/qzbase.h"
#include "buffer/qztime.h"
#include "disk/driver.h"
#include "file/qzwrite.h"

namespace Vidrel {
namespace qzfs {

namespace {

const char kUnit[] = "Src/file";
// Both tables describe a common year; the code that uses them adds or removes the leap day itself.
const int kDaysBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
const int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

QzFile g_files[QZ_MAX_HANDLES];
// Stamped into a slot when it is handed out. Raising it makes handles given out earlier fail
// qz_file_valid without touching their slots.
uint32_t g_generation = 1;
// Zero turns the age limit off.
uint32_t g_keepSeconds = 0;
int g_lastIoError = 0;

bool leapYear(int y)
{
    // The argument is the offset from 2000, as the packed time stores it, not a full year.
    const int year = 2000 + y;
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Frees the two blocks a record owns, then zeroes it. The deletes must come first, since the
// memset wipes the pointers. Reuse of the slot relies on a zero file_flag reading as FILE_FREE.
void clearRecord(QzFile* f)
{
    delete f->section_store;
    delete[] f->day_bitmap;
    std::memset(static_cast<void*>(f), 0, sizeof *f);
}

// The longest transfer handed to the cache at once (its count is 16 bits).
const uint32_t kTransferMax = 32768;

uint32_t secPerClus(const QzFile* f) { return f->pdp ? f->pdp->sec_pre_clus : 0; }

bool writing(const QzFile* f) { return f->file_flag == FILE_WRITING; }
bool reading(const QzFile* f) { return f->file_flag == FILE_READING || f->file_flag == FILE_READING2; }

// Seconds that one cluster of the item spans: a file's first item covers the whole file.
uint32_t clusterSeconds(const DirItem& d)
{
    int64_t span = qz_time_diff(d.end_time, d.start_time);
    // Averages the whole file's span over its clusters: 600 seconds with an item_num of 4 gives
    // 150. A zero item_num counts as 1 to keep the division defined.
    if (d.item_flag != DIR_FLAG_NEXT)
        span /= d.item_num ? d.item_num : 1;
    // Callers divide by this value, so an empty or reversed span still yields one second.
    return span < 1 ? 1 : uint32_t(span);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Time arithmetic

int qz_time_compare(uint32_t a, uint32_t b) { return a == b ? 0 : (a > b ? 1 : -1); }

// Seconds since the start of 2000. The packed word holds, from the top bits down, year offset,
// month, day, hour, minute and second, so two packed times also compare correctly as plain
// integers.
int64_t qz_time_seconds(uint32_t t)
{
    const int y = int(t >> 26);
    int month = int(t >> 22 & 0x0F);
    int day = int(t >> 17 & 0x1F);
    // A zero month or day is read as 1 and a month above 12 as 12, which keeps the index into
    // kDaysBefore within the table.
    if (month == 0)
        month = 1;
    if (month > 12)
        month = 12;
    if (day == 0)
        day = 1;
    // The day counts from 1, and that extra one stands in for the leap day of 2000; y / 4 adds the
    // later ones. A leap year's own day is thus counted from 1 January and must be taken back
    // until February is over. 2000-01-01 gives 1 - 1 = 0, 2000-03-01 gives 59 + 1 = 60, and
    // 2001-01-01 gives 365 + 1 = 366.
    int64_t days = 365 * int64_t(y) + y / 4 + kDaysBefore[month - 1] + day;
    if (leapYear(y) && month <= 2)
        --days;
    return days * 86400 + int64_t(t >> 12 & 0x1F) * 3600 + int64_t(t >> 6 & 0x3F) * 60 + int64_t(t & 0x3F);
}

// Inverse of qz_time_seconds. Times before 2000 become the first second of 2000.
uint32_t qz_time_from_seconds(int64_t s)
{
    if (s < 0)
        s = 0;
    int64_t days = s / 86400;
    const int64_t rest = s % 86400;
    int y = 0;
    // Stops at 365 because that is still a valid day index, 31 December, in a leap year. In a
    // common year it is already the next 1 January, which the test after the loop handles: day 365
    // of 2000 stays in 2000, while day 365 of 2001 becomes day 0 of 2002.
    while (days > 365)
    {
        days -= leapYear(y) ? 366 : 365;
        ++y;
    }
    if (days == 365 && !leapYear(y))
    {
        days = 0;
        ++y;
    }
    int month = 0;
    for (; month < 11; ++month)
    {
        const int length = kMonthDays[month] + (month == 1 && leapYear(y) ? 1 : 0);
        if (days < length)
            break;
        days -= length;
    }
    return qz_pack_time(2000 + y, month + 1, int(days) + 1, int(rest / 3600), int(rest / 60 % 60), int(rest % 60));
}

int64_t qz_time_diff(uint32_t a, uint32_t b) { return qz_time_seconds(a) - qz_time_seconds(b); }

// A result that would fall before 2000 is held at the start of 2000 by qz_time_from_seconds.
uint32_t qz_time_add(uint32_t t, int64_t n) { return qz_time_from_seconds(qz_time_seconds(t) + n); }

// Returns -1 below the range, 0 inside it with both ends included, and 1 above it. Reversed bounds
// are only reported; the comparisons still run and then yield -1 or 1, not 0.
int qz_time_in_range(uint32_t t, uint32_t lo, uint32_t hi)
{
    if (lo > hi)
        qz_print("ASSERT: %s,%d\n", kUnit, 3386);
    if (t < lo)
        return -1;
    if (t > hi)
        return 1;
    return 0;
}

void qz_time_print(uint32_t t)
{
    // The year is printed as its offset, so 2024 appears as 24.
    qz_print("%4d-%2d-%2d %2d:%2d:%2d\n", int(t >> 26), int(t >> 22 & 0x0F), int(t >> 17 & 0x1F), int(t >> 12 & 0x1F),
             int(t >> 6 & 0x3F), int(t & 0x3F));
}

// ---------------------------------------------------------------------------------------------
// The handle table

void qz_file_table_init()
{
    for (QzFile& f : g_files)
        clearRecord(&f);
    qz_file_new_generation();
}

// Zero is skipped on wrap-around because a cleared record carries generation 0. Slots in use stay
// occupied until they are closed or released, even though their handles no longer pass
// qz_file_valid.
void qz_file_new_generation()
{
    ++g_generation;
    if (g_generation == 0)
        g_generation = 1;
}

uint32_t qz_file_generation() { return g_generation; }

QzFile* qz_file_slot(int i) { return i >= 0 && i < QZ_MAX_HANDLES ? &g_files[i] : nullptr; }

// Works on the address alone and does not read through h, so it can be asked about null or a stray
// pointer. The remainder test rejects addresses that lie inside the table but not at the start of
// a record.
bool qz_file_in_table(QzHandle h)
{
    const uintptr_t p = reinterpret_cast<uintptr_t>(h);
    const uintptr_t base = reinterpret_cast<uintptr_t>(&g_files[0]);
    return p >= base && p < base + sizeof g_files && (p - base) % sizeof(QzFile) == 0;
}

bool qz_file_valid(QzHandle h, const char* unit, int line)
{
    // The table test has to stay first, because the other two read through h.
    if (qz_file_in_table(h) && h->generation == g_generation && h->file_flag != FILE_FREE)
        return true;
    qz_print("INVALID HANDLE: %s,%d\n", unit, line);
    return false;
}

// Takes the first free slot. workIndex is only used to check that a work driver exists for a
// writer; the caller still has to set the driver and work index in the returned record.
QzHandle get_file_handle(uint8_t flag, uint32_t workIndex)
{
    if (flag == FILE_WRITING && !get_work_pdp(workIndex))
    {
        qz_print("none available work driver\n");
        return nullptr;
    }
    for (QzFile& f : g_files)
    {
        if (f.file_flag != FILE_FREE)
            continue;
        clearRecord(&f);
        f.generation = g_generation;
        f.file_flag = flag;
        f.work_index = QZ_NO_WORK_INDEX;
        return &f;
    }
    qz_print("none available handle\n");
    return nullptr;
}

void qz_file_release(QzHandle h)
{
    if (qz_file_in_table(h))
        clearRecord(h);
}

int qz_file_open(QzHandle* out, uint8_t mode, int secondForm)
{
    QzHandle h = get_file_handle(secondForm ? FILE_READING2 : FILE_READING, 0);
    if (!h)
    {
        qz_print("qz_file_open() Get the Handle error!\n");
        return FS_ERR_GENERAL;
    }
    // The first driver in use serves as a provisional one so that the handle has a valid pdp;
    // qz_file_goto_clus replaces it with the recording's own driver.
    for (int i = 0; i < QZ_MAX_DRIVERS; ++i)
    {
        DriverParam* p = qz_driver_slot(i);
        if (p->driver_type != DRIVER_TYPE_FREE)
        {
            h->pdp = p;
            break;
        }
    }
    if (!h->pdp)
    {
        qz_file_release(h);
        return FS_ERR_GENERAL;
    }
    h->mode = mode;
    h->end_cluster = 0;
    h->end_offset = 0;
    h->kind = KIND_DATA;
    *out = h;
    return 0;
}

int qz_file_set_mode(QzHandle h, uint8_t mode)
{
    qz_print("qz_file_set_mode()\n");
    if (!qz_file_valid(h, kUnit, __LINE__))
        return FS_INVALID_HANDLE;
    h->mode = mode;
    return 0;
}

// Moves the handle to the start of a cluster and reloads what it caches from that cluster's
// directory item. Reads and moves depend on it to keep cur_cluster, valid_sectors and
// curr_clus_num in agreement. The cluster and offset are set before the item is read, so they have
// changed even when an error is returned.
int get_file_cur_clus(QzHandle h, uint32_t clus)
{
    DriverParam* pdp = h->pdp;
    if (!pdp)
        return FS_NO_EXIST_FILE;
    h->cur_cluster = clus;
    h->cur_offset = 0;
    const int r = get_dir_item_info(pdp, clus, &h->cur_dir_info);
    if (r != 0)
        return r;
    DirItem& d = h->cur_dir_info;
    h->channel = dir_item_channel(&d, qz_is_trunk(pdp));
    h->type = dir_item_record_type(&d);
    h->av = dir_item_av_type(&d);
    h->image = d.image;
    // While the file is being written, the handle's own end_offset replaces the length held in the
    // item.
    if (writing(h) && d.down_cluster_no != 0)
        d.end_length = uint16_t(h->end_offset);
    const bool linked = d.down_cluster_no != 0 && d.down_cluster_no != DOWN_CLUSTER_OPEN;
    // A cluster with a real successor is full. Only the last one uses end_length, and a zero there
    // also means a full cluster. With 4096 sectors per cluster, an unlinked item with end_length
    // 1000 gives 1000, and a linked one gives 4096.
    h->valid_sectors = linked || d.end_length == 0 ? pdp->sec_pre_clus : d.end_length;
    // A length read from the disk never reaches into the next cluster.
    if (h->valid_sectors > pdp->sec_pre_clus)
        h->valid_sectors = pdp->sec_pre_clus;
    h->up_cluster = d.up_cluster_no;
    h->first_cluster = d.first_cluster_no;
    // In the first item item_num counts clusters for the whole file, while in later items it is
    // the cluster's position in the chain, so the first cluster's position has to be set to 0 by
    // hand.
    h->curr_clus_num = clus == d.first_cluster_no ? 0 : d.item_num;
    return 0;
}

// Holds the latest failed transfer's code until it is cleared; a later successful transfer does
// not reset it.
int qz_file_last_io_error() { return g_lastIoError; }

void qz_file_clear_io_error() { g_lastIoError = 0; }

namespace {

// Transfers of any length in pieces the cache's direct transfers take.
template <typename Byte, typename Op>
int transferSectors(DriverParam* pdp, uint64_t sector, uint32_t count, Byte* at, Op op)
{
    while (count > 0)
    {
        // The cap keeps n within the 16-bit count: 70000 sectors go out as 32768, 32768 and 4464.
        const uint32_t n = count < kTransferMax ? count : kTransferMax;
        const int r = op(pdp->dev, uint16_t(n), sector, at);
        // Stops at the first failure, so the pieces before it have already been transferred.
        if (r != 0)
            return g_lastIoError = r;
        sector += n;
        at += size_t(n) * QZ_SECTOR_SIZE;
        count -= n;
    }
    return 0;
}

} // namespace

int qz_read_sectors(DriverParam* pdp, uint64_t sector, uint32_t count, void* buffer)
{
    return transferSectors(pdp, sector, count, static_cast<uint8_t*>(buffer), bread_multi);
}

int qz_write_sectors(DriverParam* pdp, uint64_t sector, uint32_t count, const void* buffer)
{
    return transferSectors(pdp, sector, count, static_cast<const uint8_t*>(buffer), bwrite_multi);
}

// Reads n sectors from the current position, following the chain across clusters. The buffer must
// have room for all n sectors, because what lies past the end of the recording is filled in rather
// than left alone.
int qz_file_read(QzHandle h, void* buffer, uint32_t n)
{
    if (n == 0)
    {
        qz_print("qz_file_read sec_num == 0\n");
        return 0;
    }
    uint8_t* to = static_cast<uint8_t*>(buffer);
    bool first = true;
    for (;;)
    {
        DriverParam* pdp = h->pdp;
        if (!pdp || h->cur_cluster == 0)
            return FS_NO_EXIST_FILE;
        // The rest of the request lies in this cluster. The offset may end up equal to
        // valid_sectors; the next read then finds nothing left here and steps to the following
        // cluster.
        if (h->cur_offset + n <= h->valid_sectors)
        {
            if (qz_read_sectors(pdp, qz_cluster_sector(pdp, h->cur_cluster, h->cur_offset), n, to) != 0)
                return FS_ERR_READ;
            h->cur_offset += n;
            return 0;
        }
        if (h->valid_sectors < h->cur_offset)
        {
            qz_print("qz_file_read error, channel %u, cur_cluster%u, cur_offset%u, remain_sec%u\n", h->channel,
                     h->cur_cluster, h->cur_offset, n);
            return FS_ERR_READ;
        }
        const uint32_t d = h->valid_sectors - h->cur_offset;
        if (d > 0 && qz_read_sectors(pdp, qz_cluster_sector(pdp, h->cur_cluster, h->cur_offset), d, to) != 0)
            return FS_ERR_READ;
        const uint32_t next = h->cur_dir_info.down_cluster_no;
        if (next == 0 || next == DOWN_CLUSTER_OPEN)
        {
            h->cur_offset += d;
            // At the end of the chain the missing sectors are set to 0xFF. Asking for 100 with 30
            // left reads 30, fills 70 and returns 0. The next call gets nothing, and only then is
            // the end reported, through FS_INVALID_HANDLE, so callers must expect that code as end
            // of data.
            std::memset(to + size_t(d) * QZ_SECTOR_SIZE, 0xFF, size_t(n - d) * QZ_SECTOR_SIZE);
            return first && d == 0 ? FS_INVALID_HANDLE : 0;
        }
        const int r = get_file_cur_clus(h, next);
        if (r != 0)
            return r;
        // After get_file_cur_clus this is zero only when the driver's cluster size is zero; the
        // walk could then make no progress.
        if (h->valid_sectors == 0)
            return 0;
        to += size_t(d) * QZ_SECTOR_SIZE;
        n -= d;
        first = false;
    }
}

// Reads from the companion too, so both handles advance together. The two results are combined bit
// by bit, so only zero against nonzero is meaningful.
int qz_file_read_all(QzHandle h, void* buffer, uint32_t sectors)
{
    int r = qz_file_read(h, buffer, sectors);
    if (h->companion)
        r |= qz_file_read(h->companion, buffer, sectors);
    return r;
}

// Does not check the generation, so a handle from an earlier one can still be closed and its slot
// recovered. A companion is not closed here; qz_file_close_all_copies does that.
int qz_file_close(QzHandle h)
{
    if (!qz_file_in_table(h))
    {
        qz_print("INVALID HANDLE: %s,%d\n", kUnit, __LINE__);
        return FS_INVALID_HANDLE;
    }
    if (h->file_flag != FILE_WRITING && h->file_flag != FILE_READING && h->file_flag != FILE_READING2)
    {
        qz_print("Not a active file handle!!!!!\n");
        return FS_INVALID_HANDLE;
    }
    // Finishing needs the record's fields, so it must come before the record is cleared.
    if (writing(h) && h->kind == KIND_DATA)
    {
        uint32_t now = 0;
        qz_packed_now(&now);
        qz_file_finish(h, now, true);
    }
    clearRecord(h);
    return 0;
}

// The companion is detached and closed first, since closing h wipes the pointer to it. The result
// is that of h alone.
int qz_file_close_all_copies(QzHandle h)
{
    if (qz_file_in_table(h) && h->companion)
    {
        QzHandle c = h->companion;
        h->companion = nullptr;
        qz_file_close(c);
    }
    return qz_file_close(h);
}

int qz_file_cluster_times(QzHandle h, uint32_t* start, uint32_t* durationMs, uint32_t* offset)
{
    if (!qz_file_valid(h, kUnit, __LINE__))
        return FS_INVALID_HANDLE;
    if (h->cur_cluster == 0)
        return FS_NO_EXIST_FILE;
    const DirItem& d = h->cur_dir_info;
    uint32_t end = d.end_time;
    const bool linked = d.down_cluster_no != 0 && d.down_cluster_no != DOWN_CLUSTER_OPEN;
    // The first item's end time belongs to the whole file, so the first cluster's end is taken
    // from the time of the next item. If that cannot be read, the file's end is used.
    if (h->cur_cluster == h->first_cluster && linked)
    {
        uint32_t next = 0;
        if (get_dir_item_time(h->pdp, d.down_cluster_no, &next) == 0)
            end = next;
    }
    if (d.start_time > end)
        qz_print("ASSERT: %s,%d\n", kUnit, 1107);
    *start = d.start_time;
    const int64_t span = qz_time_diff(end, d.start_time);
    *durationMs = span > 0 ? uint32_t(span * 1000) : 0;
    *offset = h->cur_offset;
    return 0;
}

uint32_t qz_file_sec_per_clus(QzHandle h) { return qz_file_in_table(h) ? secPerClus(h) : 0; }

int qz_file_attributes(QzHandle h, uint32_t* channel, uint8_t* type, uint8_t* image, uint8_t* av)
{
    if (!qz_file_valid(h, kUnit, __LINE__))
        return FS_INVALID_HANDLE;
    if (h->cur_cluster == 0)
    {
        qz_print("ASSERT: %s,%d\n", kUnit, 1146);
        return FS_NO_EXIST_FILE;
    }
    *channel = h->channel;
    *type = h->type;
    *image = h->image;
    *av = h->av;
    return 0;
}

// Times come from the first item, which covers the whole file, wherever the handle stands.
int qz_file_times(QzHandle h, uint32_t* start, uint32_t* end, uint32_t* lengthKb)
{
    if (!qz_file_valid(h, kUnit, __LINE__))
        return FS_INVALID_HANDLE;
    if (h->cur_cluster == 0)
        return FS_NO_EXIST_FILE;
    DirItem first;
    const int r = get_dir_item_info(h->pdp, h->first_cluster, &first);
    if (r != 0)
        return r;
    *start = first.start_time;
    *end = first.end_time;
    if (writing(h))
        *lengthKb = (h->total_clus_num * h->pdp->sec_pre_clus + h->end_offset) / 2;
    else
        *lengthKb = (uint32_t(first.item_num) * h->pdp->sec_pre_clus + first.end_length) / 2;
    return 0;
}

int qz_file_info(QzHandle h, QzFileInfo* info)
{
    if (!qz_file_valid(h, kUnit, __LINE__))
        return FS_INVALID_HANDLE;
    if (!info)
    {
        qz_print("ASSERT: %s,%d\n", kUnit, 1210);
        return FS_ERR_GENERAL;
    }
    if (h->cur_cluster == 0)
        return FS_NO_EXIST_FILE;
    return get_file_info(h->pdp, h->first_cluster, info);
}

// Position in sectors from the start of the file. Zero also stands for a handle that has no
// position.
uint32_t qz_file_sector_pos(QzHandle h)
{
    if (!qz_file_in_table(h) || h->cur_cluster == 0 || !h->pdp)
        return 0;
    return h->curr_clus_num * h->pdp->sec_pre_clus + h->cur_offset;
}

// Places the handle s sectors from the start of the file; s may equal the file's length but not
// exceed it. The chain is walked with a local item, so the handle stays where it was if a link is
// missing.
int _file_moveto_len(QzHandle h, uint32_t s)
{
    if (h->cur_cluster == 0 || !h->pdp)
        return FS_NO_EXIST_FILE;
    DriverParam* pdp = h->pdp;
    const uint32_t spc = pdp->sec_pre_clus;
    uint64_t extent;
    if (writing(h))
    {
        extent = uint64_t(h->total_clus_num) * spc + h->end_offset;
        if (s > extent)
            qz_print("-------total_clus_num:%u---------len    :%u-last_offset:%u\n", h->total_clus_num, s, h->end_offset);
    }
    else
    {
        DirItem first;
        const int r = get_dir_item_info(pdp, h->first_cluster, &first);
        if (r != 0)
            return r;
        extent = uint64_t(first.item_num) * spc + first.end_length;
    }
    if (s > extent)
        return FS_ERR_POSITION;
    // A position on a cluster boundary belongs to the end of the earlier cluster, because the next
    // one may not exist. With 4096 sectors per cluster, 4096 gives k 0 and rest 4096, while 4097
    // gives k 1 and rest 1.
    const uint32_t k = s ? (s - 1) / spc : 0;
    const uint32_t rest = s - k * spc;
    uint32_t clus = h->first_cluster;
    for (uint32_t i = 0; i < k; ++i)
    {
        DirItem d;
        if (get_dir_item_info(pdp, clus, &d) != 0 || d.down_cluster_no == 0 || d.down_cluster_no == DOWN_CLUSTER_OPEN)
        {
            qz_print("_file_moveto_len error.\n");
            return FS_ERR_POSITION;
        }
        clus = d.down_cluster_no;
    }
    const int r = get_file_cur_clus(h, clus);
    if (r != 0)
    {
        qz_print("Error %d : get_file_cur_clus(handle,pfile->cur_cluster )\n", r);
        return r;
    }
    // Must follow get_file_cur_clus, which resets the offset to 0.
    h->cur_offset = rest;
    return 0;
}

int qz_file_moveto_len_all(QzHandle h, uint32_t sectors)
{
    int r = _file_moveto_len(h, sectors);
    if (h->companion)
        r |= _file_moveto_len(h->companion, sectors);
    return r;
}

// Direction 0 moves forward, other values back. Moving back stops at the start of the file; moving
// past the end is refused by _file_moveto_len and the handle stays put.
int qz_file_move_size(QzHandle h, int direction, uint32_t n)
{
    qz_print("qz_file_move_size(%u,%u)\n", unsigned(direction), n);
    const uint32_t spc = secPerClus(h);
    uint32_t current = h->cur_offset;
    // Only a later item knows its position in the chain; in the first cluster the offset is
    // already the position.
    if (h->cur_dir_info.item_flag == DIR_FLAG_NEXT)
        current = h->curr_clus_num * spc + h->cur_offset;
    qz_print("curr_sector=%u\n", current);
    if (direction == 0)
        return _file_moveto_len(h, current + n);
    return _file_moveto_len(h, n < current ? current - n : 0);
}

int qz_file_moveto_time(QzHandle h, uint32_t t)
{
    qz_print("qz_file_moveto_time:");
    qz_time_print(t);
    if (h->cur_cluster == 0)
        return FS_NO_EXIST_FILE;
    uint32_t start = 0, end = 0, kb = 0;
    int r = qz_file_times(h, &start, &end, &kb);
    if (r != 0)
        return r;
    if (t <= start)
        return _file_moveto_len(h, 0);
    // The length was halved to KB with rounding down, so doubling it cannot pass the end; with an
    // odd sector count it lands one sector short.
    if (t >= end)
        return _file_moveto_len(h, kb * 2);
    r = get_file_cur_clus(h, h->first_cluster);
    if (r != 0)
    {
        qz_print("Error %d : get_file_cur_clus(handle,pfile->cur_cluster)\n", r);
        return r;
    }
    // Finds the first cluster that starts at or after t and steps back one. With clusters starting
    // at seconds 0, 10 and 20, a t of 15 reaches 20 and returns to 10. If the chain ends first,
    // the last cluster is kept. The step limit ends the walk on a chain that loops.
    for (uint32_t steps = 0; steps <= h->pdp->total_clus; ++steps)
    {
        const uint32_t next = h->cur_dir_info.down_cluster_no;
        if (next == 0 || next == DOWN_CLUSTER_OPEN)
            break;
        r = get_file_cur_clus(h, next);
        if (r != 0)
        {
            qz_print("Error %d : get_file_cur_clus(handle,pfile->cur_dir_info.down_cluster_no)\n", r);
            return r;
        }
        if (t > h->cur_dir_info.start_time)
            continue;
        r = get_file_cur_clus(h, h->cur_dir_info.up_cluster_no);
        if (r != 0)
        {
            qz_print("Error %d : get_file_cur_clus(handle,pfile->cur_cluster)\n", r);
            return r;
        }
        break;
    }
    const DirItem& d = h->cur_dir_info;
    const uint32_t span = clusterSeconds(d);
    const int64_t into = qz_time_diff(t, d.start_time);
    // Shares the cluster's sectors evenly over its seconds and rounds down to a multiple of 16.
    // Three seconds into a 10-second cluster of 4096 sectors gives 1228, rounded to 1216.
    uint32_t offset = into > 0 ? uint32_t(uint16_t(uint64_t(into) * h->valid_sectors / span) & ~0xFu) : 0;
    if (offset > h->valid_sectors)
        offset = h->valid_sectors;
    qz_print("qz_file_moveto_time %u/%u s, sectors = %u\n", span, uint32_t(into), offset);
    h->cur_offset = offset;
    return 0;
}

// Turns seconds into sectors at the current cluster's rate: 5 seconds in a 10-second cluster of
// 4096 sectors is 2048. The same rate is used for the whole distance, so the move is approximate
// where the rate changes along the file.
int qz_file_move_second(QzHandle h, int direction, uint32_t seconds)
{
    qz_print("qz_file_move_second(%u,%u)\n", unsigned(direction), seconds);
    if (h->cur_cluster == 0 || !h->pdp)
        return FS_NO_EXIST_FILE;
    qz_time_print(h->cur_dir_info.end_time);
    qz_time_print(h->cur_dir_info.start_time);
    const uint32_t span = clusterSeconds(h->cur_dir_info);
    qz_print("curr_item total time =%u\n", span);
    qz_file_move_size(h, direction, uint32_t(uint64_t(seconds) * h->pdp->sec_pre_clus / span));
    return 0;
}

bool qz_file_too_old(uint32_t end)
{
    if (g_keepSeconds == 0)
        return false;
    uint32_t now = 0;
    qz_packed_now(&now);
    return qz_time_diff(now, end) > int64_t(g_keepSeconds);
}

// Ties a reading handle to the recording that begins at clus. The handle's driver and position are
// replaced before the later checks, so after an error it must be positioned again before use.
int qz_file_goto_clus(QzHandle h, uint32_t disk, uint32_t part, uint32_t clus)
{
    DriverParam* pdp = get_pdp(disk, part);
    if (!pdp)
    {
        qz_print("get_pdp2 failed !!!!!\n");
        return FS_NO_EXIST_FILE;
    }
    if (!qz_file_in_table(h) || !reading(h) || h->generation != g_generation)
    {
        qz_print("Invalid file read handle!!!!!\n");
        return FS_INVALID_HANDLE;
    }
    h->pdp = pdp;
    h->cur_cluster = clus;
    h->work_index = pdp->driver_type;
    const int r = get_file_cur_clus(h, clus);
    if (r != 0)
        return r;
    if (g_keepSeconds != 0 && qz_file_too_old(h->cur_dir_info.end_time))
    {
        uint8_t state = 0;
        const int s = qz_get_file_state_by_clus(disk, part, clus, &state);
        if (s != 0)
        {
            qz_print("Error %d : qz_get_file_state_by_clus(disk, part, clus, &file_state)\n", s);
            return s;
        }
        // Expired recordings are still opened in state 1 or in state 5, which
        // qz_get_file_state_by_clus derives from state 1 near the driver's current cluster.
        if (state != 5 && state != 1)
            return FS_NO_EXIST_FILE;
    }
    // Only the first cluster of a recording is accepted; a cluster from the middle names another
    // one as its first.
    if (h->first_cluster != clus)
    {
        qz_print("WARNING!!! qz_file_goto_clus() first_cluster:%d, clus:%d\n", int(h->first_cluster), int(clus));
        return FS_NO_EXIST_FILE;
    }
    return 0;
}

int qz_file_goto_info(QzHandle h, const QzFileInfo* info)
{
    if (!info)
    {
        qz_print("ASSERT: %s,%d\n", kUnit, 2168);
        return FS_NO_EXIST_FILE;
    }
    return qz_file_goto_clus(h, info->disk, info->partition, info->first_cluster);
}

namespace {

// Moves `target` to the cluster of `channel` nearest to where `source` stands, at the same moment.
int syncToChannel(QzHandle source, QzHandle target, uint32_t channel, bool handOver, QzHandle* out)
{
    const DirItem& d = source->cur_dir_info;
    uint32_t span = clusterSeconds(d);
    qz_print("current clus start time-end time:%us\n", span);
    qz_time_print(d.start_time);
    qz_time_print(d.end_time);
    qz_print("current clus total second:%us\n", span);
    const uint32_t valid = source->valid_sectors ? source->valid_sectors : 1;
    // Turns the sector offset into seconds: offset 2048 of 4096 in a 10-second cluster is 5
    // seconds.
    const uint32_t into = uint32_t(uint64_t(span) * source->cur_offset / valid);
    qz_print("current clus offset second:%us\n", into);
    const uint32_t target_time = qz_time_add(d.start_time, into);
    const uint32_t from = source->cur_cluster;

    target->channel = channel;
    uint32_t clus = 0;
    if (get_index_clus(target->pdp, PRE_CHANNEL_CLUS, from, 0, &clus, channel) == 0)
    {
        // The channel's preceding cluster is taken only if it is a later item of a file and has a
        // successor. Otherwise the search turns to the channel's next cluster.
        if (get_file_cur_clus(target, clus) == 0 && target->cur_dir_info.item_flag == DIR_FLAG_NEXT &&
            target->cur_dir_info.down_cluster_no != 0)
        {
            // The handle is passed out once a cluster is found, before the move in time, so it is
            // passed out even if that move fails.
            if (handOver)
                *out = target;
            return qz_file_moveto_time(target, target_time);
        }
    }
    if (get_index_clus(target->pdp, NEXT_CHANNEL_CLUS, from, 0, &clus, channel) != 0)
    {
        qz_print("FS_NO_EXIST_FILE: get_next_clus_no\n");
        return FS_NO_EXIST_FILE;
    }
    const int r = get_file_cur_clus(target, clus);
    if (r != 0)
        return r;
    if (handOver)
        *out = target;
    return qz_file_moveto_time(target, target_time);
}

} // namespace

// Opens a second handle on another channel at the moment where h stands. If h is already on that
// channel, 0 is returned and out is left untouched. An error can come together with a handle in
// out, which the caller then has to close.
int qz_file_open_near(QzHandle h, uint32_t channel, QzHandle* out)
{
    qz_print("qz_file_open_near()\n");
    if (!qz_file_valid(h, kUnit, __LINE__))
        return FS_INVALID_HANDLE;
    if (channel == h->channel)
    {
        qz_print("already at this channel");
        return 0;
    }
    QzHandle n = get_file_handle(FILE_READING, 0);
    if (!n)
    {
        qz_print("qz_file_open_near() Get the Handle error!\n");
        return FS_ERR_GENERAL;
    }
    const uint32_t generation = n->generation;
    std::memcpy(static_cast<void*>(n), h, sizeof *n);
    // The copy owns nothing of the original's.
    n->generation = generation;
    // The copy becomes a plain reader, so closing it does not finish a file that h is writing. The
    // pointers below are dropped because clearRecord would otherwise free h's blocks a second
    // time.
    n->file_flag = FILE_READING;
    n->companion = nullptr;
    n->section_store = nullptr;
    n->sections = nullptr;
    n->day_bitmap = nullptr;
    n->pool_elem = nullptr;
    n->buffer = nullptr;
    QzHandle given = nullptr;
    const int r = syncToChannel(h, n, channel, true, &given);
    if (given)
        *out = given;
    else
        qz_file_release(n);
    return r;
}

// Like qz_file_open_near, but moves a handle the caller already holds. It stays the caller's,
// whatever the result.
int qz_file_sync(QzHandle h, uint32_t channel, QzHandle second)
{
    qz_print("qz_file_sync to channel %d\n", int(channel));
    if (!qz_file_valid(h, kUnit, 2764) || !qz_file_valid(second, kUnit, 2785))
        return FS_INVALID_HANDLE;
    second->pdp = h->pdp;
    second->cur_cluster = h->cur_cluster;
    QzHandle unused = nullptr;
    return syncToChannel(h, second, channel, false, &unused);
}

// Estimates a length from a duration and a per-second rate chosen by image, limited to 0 through
// 4096. Spans over 300 seconds count as 60: with image 1, 30 seconds give 1920 and 400 seconds
// give 60 * 64 = 3840.
uint32_t calcu_file_length(uint32_t start, uint32_t end, uint8_t image)
{
    int64_t seconds = qz_time_diff(end, start);
    qz_print("###### second = %u\n", uint32_t(seconds));
    if (seconds > 300)
        seconds = 60;
    uint32_t perSecond;
    switch (image)
    {
    case 1: perSecond = 64; break;
    case 2: perSecond = 128; break;
    case 3: perSecond = 193; break;
    case 5: perSecond = 384; break;
    case 6: perSecond = 512; break;
    default: perSecond = 256; break;
    }
    int64_t length = seconds * perSecond;
    if (length < 0)
        length = 0;
    if (length > 4096)
        length = 4096;
    qz_print("calcu_file_length len->%u, img->%d, sec->%d\n", uint32_t(length), int(image), int(seconds));
    return uint32_t(length);
}

int qz_file_get_cur_clus(uint32_t disk, uint32_t part, uint32_t* out)
{
    if (!out)
    {
        qz_print("qz_file_get_cur_clus------------cur_clus null\n");
        return 1;
    }
    DriverParam* pdp = get_pdp(disk, part);
    if (!pdp)
    {
        qz_print("qz_file_get_cur_clus------------get_pdp   error\n");
        return 1;
    }
    *out = pdp->current_cluster;
    return 0;
}

int qz_file_work_index(QzHandle h, uint32_t* out)
{
    if (!out)
        return 1;
    if (!qz_file_valid(h, kUnit, __LINE__))
        return FS_INVALID_HANDLE;
    *out = h->work_index;
    return 0;
}

// Returns 0 when a writing handle has this recording open and 1 when none has, or when info is
// null.
int qz_file_being_written(const QzFileInfo* info)
{
    if (!info)
        return 1;
    for (const QzFile& f : g_files)
    {
        if (f.file_flag == FILE_WRITING && f.pdp && f.first_cluster == info->first_cluster &&
            f.pdp->dev == info->disk && f.pdp->part == info->partition)
            return 0;
    }
    return 1;
}

// Returns 0 only while the handle's driver is still the work driver at its index and its current
// cluster has come to end_cluster or beyond.
int qz_file_reached(QzHandle h)
{
    if (!qz_file_valid(h, kUnit, __LINE__))
        return FS_INVALID_HANDLE;
    DriverParam* pdp = h->pdp;
    if (!pdp || get_work_pdp(pdp->driver_type) != pdp || pdp->current_cluster < h->end_cluster)
        return FS_ERR_NOT_WORK;
    return 0;
}

int qz_get_file_state_by_clus(uint32_t disk, uint32_t part, uint32_t clus, uint8_t* state)
{
    DriverParam* pdp = get_pdp(disk, part);
    if (!pdp)
        return 1;
    uint8_t flag = 0;
    const int r = get_second_index_item_info(pdp, clus, &flag);
    if (r != 0)
    {
        qz_print("Error %d : get_second_index_item_info(pdp, clus, &second_index_flag)\n", r);
        return r;
    }
    // State 1 at or up to 256 clusters past the driver's current cluster is reported as 5. With
    // current cluster 1000 that covers 1000 to 1256. The sum is done in 64 bits so it cannot wrap
    // near the top of the range.
    if (flag == 1 && clus >= pdp->current_cluster && uint64_t(clus) <= uint64_t(pdp->current_cluster) + 256)
        flag = 5;
    *state = flag;
    return 0;
}

// Gives the state as stored, without the change from 1 to 5 that qz_get_file_state_by_clus makes.
int qz_file_first_state(QzHandle h, uint8_t* state)
{
    if (!qz_file_valid(h, kUnit, __LINE__))
        return FS_INVALID_HANDLE;
    if (h->first_cluster == 0)
        return FS_NO_EXIST_FILE;
    const int r = get_second_index_item_info(h->pdp, h->first_cluster, state);
    if (r != 0)
        qz_print("Error %d : get_second_index_item_info(pfile->pdp, pfile->first_cluster, &second_index_flag)\n", r);
    return r;
}

int qz_file_info_by_clus(uint32_t disk, uint32_t part, uint32_t clus, QzFileInfo* info)
{
    DriverParam* pdp = get_pdp(disk, part);
    if (!pdp)
        return 1;
    uint8_t state = 0;
    // Recordings in state 3 or 6 are refused before their information is read.
    if (qz_get_file_state_by_clus(disk, part, clus, &state) != 0 || state == 6 || state == 3)
        return 1;
    if (get_file_info(pdp, clus, info) != 0)
        return 1;
    // A cluster from the middle of a recording is refused, though info has been passed to
    // get_file_info by then.
    return info->first_cluster == clus ? 0 : 1;
}

// Applies to later age checks on all handles; recordings already open are not checked again until
// they are positioned anew.
int qz_file_set_keep_time(uint32_t seconds)
{
    g_keepSeconds = seconds;
    return 0;
}

uint32_t qz_file_keep_time() { return g_keepSeconds; }

} // namespace qzfs
} // namespace Vidrel
