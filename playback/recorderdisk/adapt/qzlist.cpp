/*
 * Provides text lines, listings, renaming and capacity queries on top of file handles. A listing
 * parses its pattern, takes a handle as its cursor, fills in the first entry and returns the
 * handle as an integer; later calls step that cursor by day or by recording until it is closed.
 * Summary lines pass through the handle's buffer, which is tied to the end of one recording's
 * index area at a time. The public functions take the lock and check the handles they are given,
 * so the helpers rely on both.
 */
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "adapt/qzadapt.h"
#include "adapt/qzpath.h"
#include "buffer/buffer.h"
#include "buffer/qzbase.h"
#include "buffer/qztime.h"
#include "disk/driver.h"
#include "file/qzlock.h"
#include "file/qzsearch.h"

namespace Vidrel {
namespace qzfs {

namespace {

const char kUnit[] = "Src/adapt";
const uint32_t kSummarySectors = 8;

// The summary sectors of the handle's recording: the last 8 sectors of its frame index area.
uint64_t summarySector(QzHandle h)
{
    const uint32_t idx = h->cur_dir_info.idx_length;
    // An area shorter than 8 sectors is used from its start, since the unsigned subtraction would
    // wrap. An index of 512 sectors puts the summary 504 sectors into the cluster.
    return qz_cluster_sector(h->pdp, h->first_cluster, 0) + (idx >= kSummarySectors ? idx - kSummarySectors : 0);
}

// Makes the handle's buffer hold the summary lines of the recording it stands on.
void loadSummary(QzHandle h)
{
    // Disk text that starts with file= is used as it is; otherwise one line is built from the
    // directory item. A recording without an index area has no place for a summary, so its line
    // exists only in the buffer.
    const uint32_t idx = h->cur_dir_info.idx_length;
    const size_t bs = h->buffer_size;
    bool fresh = false;
    if (idx != 0 && bread_multi(h->pdp->dev, kSummarySectors, summarySector(h), h->buffer) == 0)
    {
        h->buffer[bs - 1] = 0;
        h->position = 0;
        fresh = true;
    }
    if (idx != 0 && fresh && std::strncmp(reinterpret_cast<char*>(h->buffer), "file=", 5) == 0)
        return;
    DirItem first;
    if (get_dir_item_info(h->pdp, h->first_cluster, &first) != 0)
        return;
    const std::string line = qz_summary_line(&first);
    // Without fresh text the line goes where reading stopped, over the zero that ended the
    // previous one.
    size_t at = fresh ? 0 : h->position;
    // A buffer that cannot take one more line starts over with it.
    if (at + line.size() + 1 > bs)
        at = 0;
    std::memcpy(h->buffer + at, line.c_str(), line.size() + 1);
    h->position = uint32_t(at);
    if (idx != 0)
        bwrite_multi(h->pdp->dev, kSummarySectors, summarySector(h), h->buffer);
}

// The shift drops the 17 bits that hour, minute and second need (5 + 6 + 6) and leaves the date.
bool sameDay(uint32_t a, uint32_t b) { return (a >> 17) == (b >> 17); }

// Hands out the text of one recording after another until the day ends. A line longer than size -
// 1 characters comes in pieces, because the position moves only past what was copied.
char* summaryLine(char* out, int size, QzHandle h)
{
    if (!h->buffer)
        return nullptr;
    // The mark stays in place when the search fails, so a later call searches again.
    if (h->buffer_pos == QZ_BUFFER_EMPTY)
    {
        if (file_goto_work_driver(0, h, h->channel, h->day_key, NEXT_FILE_CLUS, 0, QZ_ANY_TYPE_MASK, QZ_READER_DRIVER_MASK,
                                  1) != 0)
        {
            qz_print("No summary index!\n");
            return nullptr;
        }
        h->buffer_pos = 0;
        h->position = 0;
        loadSummary(h);
    }
    for (uint32_t guard = 0; guard < 1u << 20; ++guard)
    {
        const char* text = reinterpret_cast<const char*>(h->buffer);
        const size_t bs = h->buffer_size;
        if (h->position < bs && text[h->position] != 0)
        {
            size_t n = 0;
            while (h->position + n < bs && text[h->position + n] != 0 && text[h->position + n] != '\n' &&
                   int(n) < size - 1)
                ++n;
            if (h->position + n < bs && text[h->position + n] == '\n' && int(n) < size - 1)
                ++n;
            std::memcpy(out, text + h->position, n);
            out[n] = 0;
            h->position += uint32_t(n);
            return out;
        }
        if (qz_file_next(h, 0, QZ_ANY_TYPE_MASK, QZ_READER_DRIVER_MASK) != 0)
            return nullptr;
        if (!sameDay(h->cur_dir_info.start_time, h->day_key))
        {
            qz_print("End of summary index!\n");
            return nullptr;
        }
        loadSummary(h);
    }
    return nullptr;
}

// A file= line selects the recording that the following lines belong to; other text is appended to
// the buffer. The buffer is written out here only when the next file= line with a readable start
// time arrives, so a result of len means buffered, not stored. Text that does not fit with its
// terminator is dropped whole and gives 0.
int summaryPut(const char* text, QzHandle h)
{
    const size_t len = std::strlen(text);
    if (std::strncmp(text, "file=", 5) == 0)
    {
        int start[3] = {0, 0, 0}, end[3] = {0, 0, 0};
        const int got = std::sscanf(text, "file=\"%2d.%2d.%2d-%2d.%2d.%2d", &start[0], &start[1], &start[2], &end[0],
                                    &end[1], &end[2]);
        QzNameParts name;
        const char* quote = std::strchr(text, '"');
        const char* close = quote ? std::strchr(quote + 1, '"') : nullptr;
        qz_parse_name(quote && close ? std::string(quote + 1, close) : std::string(), &name);
        if (got >= 3)
        {
            if (h->sector_addr)
            {
                h->buffer[std::min<size_t>(h->position, h->buffer_size - 1)] = 0;
                bwrite_multi(h->pdp->dev, uint16_t(h->buffer_size / QZ_SECTOR_SIZE), h->sector_addr, h->buffer);
            }
            const QzTimeFields day = qz_unpack_time(h->day_key);
            // The line holds only a time of day, so the date comes from the handle: day 2021-03-05
            // and a start of 10.20.30 search for 2021-03-05 10:20:30.
            const uint32_t key = qz_pack_time(day.year, day.month, day.day, start[0], start[1], start[2]);
            // The search gives the first recording from that time on: lines naming a recording
            // that is not there must not land in the summary of the next one.
            if (file_goto_work_driver(0, h, h->channel, key, NEXT_FILE_CLUS, name.seq, QZ_ANY_TYPE_MASK,
                                      QZ_READER_DRIVER_MASK, 1) != 0 ||
                h->cur_dir_info.start_time != key)
            {
                qz_print("No such file!\n");
                h->sector_addr = 0;
                return 0;
            }
            h->position = 0;
            // The buffer stands for the last buffer_size bytes of the capacity: 262144 less 4096,
            // in sectors of 512 bytes, is 504 sectors past the cluster's start.
            h->sector_addr = qz_cluster_sector(h->pdp, h->first_cluster, 0) +
                             (h->capacity - h->buffer_size) / h->pdp->bytes_per_sector;
        }
    }
    if (h->position + len + 1 > h->buffer_size)
        return 0;
    std::memcpy(h->buffer + h->position, text, len + 1);
    h->position += uint32_t(len);
    return int(len);
}

// Seconds from the day key to the recording's start.
int64_t fromDayKey(uint32_t dayKey, uint32_t start) { return qz_time_diff(start, dayKey); }

// Ends the listing at the first recording that starts 86400 seconds or more after the day key;
// later ones are not looked at.
int nextRecording(QzHandle h, QzFindData* entry)
{
    const uint32_t clus = qz_walk_next(h, h->channel, h->day_key, 0, QZ_READER_DRIVER_MASK);
    if (clus == 0)
        return -1;
    DirItem d;
    if (get_dir_item_info(h->pdp, clus, &d) != 0 || fromDayKey(h->day_key, d.start_time) >= 86400)
        return -1;
    std::memset(entry, 0, sizeof *entry);
    qz_recording_name(&d, entry->name, sizeof entry->name);
    entry->time = qz_packed_to_time(d.start_time);
    // Two clusters of 4096 sectors, an end of 100 and an index of 512 give 7780 sectors. Signed
    // arithmetic lets an inconsistent item come out negative and be listed with size 0.
    const int64_t sectors = int64_t(d.item_num) * h->pdp->sec_pre_clus + d.end_length - d.idx_length;
    entry->size = sectors > 0 ? uint64_t(sectors) * h->pdp->bytes_per_sector : 0;
    return 0;
}

// The day key is the cursor: zero starts at the first slot, otherwise the search resumes on the
// following day. After 2021-03-05 it goes on in word 21 * 13 + 3 = 276 at bit 6; after a 31st the
// day loop is empty and the next month follows. Time and size stay 0.
int nextDay(QzHandle h, QzFindData* entry)
{
    const QzTimeFields key = qz_unpack_time(h->day_key);
    const int fromYear = h->day_key ? key.year - 2000 : 0;
    for (int y = fromYear; y < 64; ++y)
    {
        for (int m = y == fromYear ? (h->day_key ? key.month : 0) : 0; m <= 12; ++m)
        {
            const uint32_t word = h->day_bitmap[y * 13 + m];
            const int fromDay = y == fromYear && h->day_key && m == key.month ? key.day + 1 : 0;
            for (int d = fromDay; d <= 31; ++d)
            {
                if (!(word >> d & 1))
                    continue;
                h->day_key = qz_pack_time(2000 + y, m, d, 0, 0, 0);
                std::memset(entry, 0, sizeof *entry);
                std::snprintf(entry->name, sizeof entry->name, "%04d-%02d-%02d", y + 2000, m, d);
                return 0;
            }
        }
    }
    return -1;
}

// Follows the recordings from cluster 0 and, when that search ends, once more from start_cluster2
// if it lies ahead. Each usable start time sets one bit, so a day with many recordings is listed
// once.
void markDays(QzHandle h)
{
    DriverParam* pdp = h->pdp;
    uint32_t cursor = 0;
    bool jumped = false;
    for (uint32_t guard = 0; guard <= pdp->total_clus; ++guard)
    {
        uint32_t found = 0;
        if (get_index_clus(pdp, NEXT_ANY_FILE_CLUS, cursor, 0, &found, QZ_ANY_CHANNEL) != 0)
        {
            if (jumped || !pdp->start_cluster2 || cursor >= pdp->start_cluster2 || cursor > pdp->total_clus)
                return;
            jumped = true;
            cursor = pdp->start_cluster2;
            continue;
        }
        // Advanced before the item is read, so an unreadable item is stepped over instead of being
        // found again.
        cursor = found;
        uint32_t start = 0;
        if (get_dir_item_time(pdp, found, &start) != 0 || start == 0)
            continue;
        // The month of a time read from the disk may be no month at all.
        const QzTimeFields f = qz_unpack_time(start);
        if (f.month <= 12)
            h->day_bitmap[(f.year - 2000) * 13 + f.month] |= 1u << f.day;
    }
}

// The name is not parsed, so any last component serves as the wildcard. On failure the handle is
// given back here; on success it stays open until qz_findclose.
intptr_t findRecordings(const char* pattern, QzFindData* entry)
{
    QzRecordingPath p;
    if (!qz_parse_recording_path(pattern, &p, false))
        return -1;
    DriverParam* pdp = get_pdp(p.disk, p.part);
    if (!pdp)
    {
        qz_print("No such driver!\n");
        return -1;
    }
    QzHandle h = get_file_handle(FILE_READING, 0);
    if (!h)
    {
        qz_print("qz_findfirst() Get the Handle error!\n");
        return -1;
    }
    h->kind = KIND_DATA;
    h->pdp = pdp;
    // Paths count channels from 1 and the handle from 0; the parser has already refused channel 0,
    // so this cannot wrap.
    h->channel = p.channel - 1;
    h->day_key = qz_pack_time(p.year, p.month, p.day, 0, 0, 0);
    if (file_goto_work_driver(0, h, h->channel, h->day_key, NEXT_CHANNEL_CLUS, 0, QZ_ANY_TYPE_MASK, QZ_READER_DRIVER_MASK,
                              1) != 0 ||
        nextRecording(h, entry) != 0)
    {
        qz_file_close(h);
        return -1;
    }
    return reinterpret_cast<intptr_t>(h);
}

intptr_t findDays(const char* pattern, QzFindData* entry)
{
    QzHandle h = get_file_handle(FILE_READING, 0);
    if (!h)
    {
        qz_print("qz_findfirst() Get the Handle error!\n");
        return -1;
    }
    const std::vector<std::string> c = qz_path_components(pattern);
    uint32_t disk = 0, part = 0;
    DriverParam* pdp = !c.empty() && qz_parse_drive(c[0], &disk, &part) ? get_pdp(disk, part) : nullptr;
    if (!pdp)
    {
        qz_print("No such driver!\n");
        qz_file_close(h);
        return -1;
    }
    h->pdp = pdp;
    // The parentheses zero the bitmap, which markDays needs because it only sets bits.
    h->day_bitmap = new uint32_t[QZ_DAY_BITMAP_WORDS]();
    markDays(h);
    h->kind = KIND_DAY_LIST;
    h->day_key = 0;
    if (nextDay(h, entry) != 0)
    {
        qz_file_close(h);
        return -1;
    }
    return reinterpret_cast<intptr_t>(h);
}

} // namespace

// Other than for summaries, reads byte by byte up to a newline, a zero byte or a full buffer. The
// zero byte is consumed but not stored, and reading nothing gives null, even for size 1.
char* qz_fgets(char* buffer, int size, QzHandle h)
{
    QzLock lock;
    if (!qz_file_valid(h, kUnit, 260) || !buffer || size < 1)
        return nullptr;
    if (h->kind == KIND_SUMMARY)
        return summaryLine(buffer, size, h);
    int n = 0;
    while (n < size - 1)
    {
        char c = 0;
        if (qz_fread(&c, 1, 1, h) != 1 || c == 0)
            break;
        buffer[n++] = c;
        if (c == '\n')
            break;
    }
    if (n == 0)
        return nullptr;
    buffer[n] = 0;
    return buffer;
}

int qz_fputs(const char* text, QzHandle h)
{
    QzLock lock;
    if (!qz_file_valid(h, kUnit, 260))
        return -1;
    if (!text)
        return 0;
    if (h->kind == KIND_SUMMARY)
        return h->buffer && h->pdp ? summaryPut(text, h) : 0;
    const size_t len = std::strlen(text);
    return int(qz_fwrite(text, 1, len, h));
}

intptr_t qz_findfirst(const char* pattern, QzFindData* entry)
{
    if (!pattern || !entry)
        return -1;
    QzLock lock;
    const char* ide = std::strstr(pattern, "/ide");
    if (!ide)
        return -1;
    return std::strlen(ide) > std::strlen("/idexx/xxxx-*") ? findRecordings(pattern, entry) : findDays(pattern, entry);
}

int qz_findnext(intptr_t handle, QzFindData* entry)
{
    QzLock lock;
    QzHandle h = reinterpret_cast<QzHandle>(handle);
    if (!entry || !qz_file_valid(h, kUnit, 260))
        return -1;
    return h->kind == KIND_DAY_LIST ? nextDay(h, entry) : nextRecording(h, entry);
}

int qz_findclose(intptr_t handle)
{
    QzLock lock;
    QzHandle h = reinterpret_cast<QzHandle>(handle);
    if (!qz_file_in_table(h))
        return -1;
    delete[] h->day_bitmap;
    h->day_bitmap = nullptr;
    return qz_file_close(h) == 0 ? 0 : -1;
}

// Changes only the record type, taken from the letter in the last component of newName. Names are
// built from the directory item, so the times, cluster and sequence in newName are ignored, and a
// missing or unknown letter sets type 0.
int qz_rename(const char* path, const char* newName)
{
    QzLock lock;
    const std::vector<std::string> c = qz_path_components(newName);
    QzHandle h = qz_fopen(path, "rb");
    if (!h)
        return -1;
    DirItem d;
    int r = c.empty() ? -1 : get_dir_item_info(h->pdp, h->first_cluster, &d);
    if (r == 0)
    {
        QzNameParts name;
        qz_parse_name(c[0], &name);
        dir_item_set_types(&d, dir_item_av_type(&d), qz_type_of_letter(name.letter));
        r = set_dir_item_info(h->pdp, h->first_cluster, &d, true);
    }
    qz_fclose(h);
    return r == 0 ? 0 : -1;
}

int qz_get_capacity(const char* path, uint64_t* freeBytes, uint64_t* totalBytes, uint64_t* freeBytes2)
{
    QzLock lock;
    const char* ide = path ? std::strstr(path, "/ide") : nullptr;
    uint32_t disk = 0, part = 0;
    DriverParam* pdp = nullptr;
    if (ide)
    {
        std::string drive(ide + 1);
        drive = drive.substr(0, drive.find('/'));
        if (qz_parse_drive(drive, &disk, &part))
            pdp = get_pdp(disk, part);
    }
    if (!pdp)
    {
        qz_print("No such driver!\n");
        return -1;
    }
    const uint64_t unit = uint64_t(pdp->sec_pre_clus) * pdp->bytes_per_sector;
    const uint64_t total = uint64_t(pdp->total_clus) * unit;
    // With 1000 clusters of 2 MiB and current_cluster at 400, 1200 MiB are free. The comparison
    // keeps the unsigned subtraction from wrapping at the end of the partition.
    const uint64_t free = pdp->current_cluster < pdp->total_clus ? uint64_t(pdp->total_clus - pdp->current_cluster) * unit : 0;
    if (totalBytes)
        *totalBytes = total;
    if (freeBytes)
        *freeBytes = free;
    if (freeBytes2)
        *freeBytes2 = free;
    return 0;
}

} // namespace qzfs
} // namespace Vidrel
