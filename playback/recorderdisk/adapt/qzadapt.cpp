/*
 * Gives stdio-like calls over the areas of a recorder disk. The path picks the handle's kind in
 * qz_fopen, and the kind then picks the route: recordings, indexes and summaries pass through a
 * window buffer over the file layer, the log and free areas through the sector cache, player files
 * sector by sector, and work information is put together from the driver's fields. The handle's
 * position, length and window (buffer_pos, buffer_size, buffer_changed) are the state these routes
 * share. The open, close, read, write, seek and tell calls hold a QzLock, and closing a written
 * index calls qz_fwrite under it, so the lock has to allow nesting. A written handle must be
 * closed, because the last partial window and a player file's length are stored only then.
 */
#include "adapt/qzadapt.h"

#include <algorithm>
#include <cstring>

#include "adapt/qzpath.h"
#include "buffer/buffer.h"
#include "buffer/qzbase.h"
#include "buffer/qztime.h"
#include "disk/driver.h"
#include "disk/wpos.h"
#include "file/qzlock.h"
#include "file/qzsearch.h"
#include "file/qzwrite.h"

namespace Vidrel {
namespace qzfs {

namespace {

const char kUnit[] = "Src/adapt";
const char kPlayerMagic[] = "PLAYER2.0";
// Limits areaTransfer to the first 16384 sectors of an area, however large the driver says it is.
const uint32_t kAreaReadMax = 16384 * QZ_SECTOR_SIZE;
const int kInvalidLine = 260;

// Set when the file layer refuses a read in readData, and cleared at the start of qz_fread, so it
// speaks for the latest read alone. All handles share it: ask for it before the next read.
int g_lastReadError = 0;

bool reading(const QzFile* h) { return h->file_flag == FILE_READING || h->file_flag == FILE_READING2; }
bool writing(const QzFile* h) { return h->file_flag == FILE_WRITING; }
bool bufferedKind(uint8_t kind) { return kind == KIND_DATA || kind == KIND_INDEX || kind == KIND_SUMMARY; }

// Compares by subtraction, since buffer_pos + buffer_size could wrap in 32 bits. A window at 65536
// of 65536 bytes covers 65536 to 131071, whether or not the file reaches that far.
bool covers(const QzFile* h, uint32_t pos)
{
    return h->buffer_pos != QZ_BUFFER_EMPTY && pos >= h->buffer_pos && pos - h->buffer_pos < h->buffer_size;
}

uint32_t now()
{
    uint32_t t = 0;
    qz_packed_now(&t);
    return t;
}

// The handle comes out marked as a reading one; the openers set the real flag, kind and driver
// afterwards.
QzHandle takeHandle()
{
    QzHandle h = get_file_handle(FILE_READING, 0);
    if (!h)
        qz_print("Get the Handle error!\n");
    return h;
}

// ---------------------------------------------------------------------------------------------
// Areas of a driver read and written byte for byte through the cache.

int areaTransfer(QzHandle h, uint32_t offset, uint32_t sectors, uint8_t* data, uint32_t n, bool write)
{
    // Serves both directions from the handle's own position and returns the bytes moved, which are
    // fewer than asked at the area's end or at the first sector that fails.
    DriverParam* d = h->pdp;
    // The product is made in 64 bits, so a large sector count cannot wrap before the limit is
    // applied.
    const uint64_t size = std::min<uint64_t>(uint64_t(sectors) * QZ_SECTOR_SIZE, kAreaReadMax);
    if (h->position >= size)
        return 0;
    if (n > size - h->position)
        n = uint32_t(size - h->position);
    uint32_t done = 0;
    while (done < n)
    {
        const uint32_t pos = h->position;
        const uint64_t sector = d->start_sector + offset + pos / QZ_SECTOR_SIZE;
        const uint32_t at = pos % QZ_SECTOR_SIZE;
        // One piece stays inside one sector: with 512-byte sectors, 100 bytes at position 500 go
        // as 12 and then 88.
        const uint32_t k = std::min(n - done, QZ_SECTOR_SIZE - at);
        BufferHead* bh = buffer_read(d->dev, sector);
        if (!bh)
            break;
        if (write)
        {
            // The sector was read first, so the bytes around the piece keep their values. It is
            // synced at once, and the position moves only after that succeeds, so a failed sector
            // is not counted.
            std::memcpy(bh->data + at, data + done, k);
            bh->dirty = 1;
            const int r = buffer_sync(bh);
            buffer_release(bh);
            if (r != 0)
                break;
        }
        else
        {
            std::memcpy(data + done, bh->data + at, k);
            buffer_release(bh);
        }
        h->position += k;
        done += k;
    }
    return int(done);
}

// ---------------------------------------------------------------------------------------------
// Player files: exactly the bytes asked for, never past the player area.

uint64_t playerAreaEnd(const DriverParam* d) { return d->start_sector + d->player_offset + d->player_size; }

// All or nothing as far as the position goes: if one sector fails, 0 is returned and the position
// stays, though part of the caller's buffer may already be filled.
int playerRead(QzHandle h, uint8_t* to, uint32_t n)
{
    if (h->position >= h->length)
        return 0;
    n = std::min(n, h->length - h->position);
    uint8_t sector[QZ_SECTOR_SIZE];
    uint32_t done = 0;
    while (done < n)
    {
        const uint32_t pos = h->position + done;
        const uint64_t at = h->sector_addr + pos / QZ_SECTOR_SIZE;
        // The length comes from the directory on the disk, so the area's end is checked for each
        // sector rather than relying on that length.
        if (at >= playerAreaEnd(h->pdp) || bread_multi(h->pdp->dev, 1, at, sector) != 0)
            return 0;
        const uint32_t k = std::min(n - done, QZ_SECTOR_SIZE - pos % QZ_SECTOR_SIZE);
        std::memcpy(to + done, sector + pos % QZ_SECTOR_SIZE, k);
        done += k;
    }
    h->position += n;
    return int(n);
}

// Position and length change only when all n bytes are written; sectors written before a failure
// stay on the disk. The new length reaches the directory in qz_fclose.
int playerWrite(QzHandle h, const uint8_t* from, uint32_t n)
{
    uint8_t sector[QZ_SECTOR_SIZE];
    uint32_t done = 0;
    while (done < n)
    {
        const uint32_t pos = h->position + done;
        const uint64_t at = h->sector_addr + pos / QZ_SECTOR_SIZE;
        if (at >= playerAreaEnd(h->pdp))
            return 0;
        const uint32_t in = pos % QZ_SECTOR_SIZE;
        const uint32_t k = std::min(n - done, QZ_SECTOR_SIZE - in);
        // A piece shorter than a sector needs the old contents around it. A whole sector is
        // replaced completely, so the read is spared.
        if (k < QZ_SECTOR_SIZE && bread_multi(h->pdp->dev, 1, at, sector) != 0)
            return 0;
        std::memcpy(sector + in, from + done, k);
        if (bwrite_multi(h->pdp->dev, 1, at, sector) != 0)
            return 0;
        done += k;
    }
    h->position += n;
    h->length = std::max(h->length, h->position);
    return int(n);
}

// ---------------------------------------------------------------------------------------------
// Work information

void brokenDown(uint8_t* p, uint32_t packed)
{
    // A packed time of 0 means no time and is written as 2000-01-01 00:00:00, the value
    // isDefaultTime looks for.
    QzTimeFields f = qz_unpack_time(packed);
    if (packed == 0)
        f = QzTimeFields{2000, 1, 1, 0, 0, 0};
    // Eight 32-bit words make 32 bytes, which is why the times in the work record lie 32 bytes
    // apart. The fourth and eighth words stay zero.
    const uint32_t words[8] = {uint32_t(f.year), uint32_t(f.month), uint32_t(f.day), 0,
                               uint32_t(f.hour), uint32_t(f.minute), uint32_t(f.second), 0};
    for (int i = 0; i < 8; ++i)
        wr32(p + 4 * i, words[i]);
}

bool isDefaultTime(const uint8_t* p)
{
    uint8_t d[32];
    brokenDown(d, 0);
    return std::memcmp(p, d, sizeof d) == 0;
}

// 0 means no time and must not win as the smaller value: earlier(0, 5) is 5, and only two zeros
// give 0.
uint32_t earlier(uint32_t a, uint32_t b) { return a == 0 ? b : (b == 0 ? a : std::min(a, b)); }

void fillWorkInfo(const DriverParam* d, uint8_t* r)
{
    // The record holds the text at 0, three words at 32, 36 and 40, then eight times from 44 on:
    // 44 + 8 * 32 = 300 bytes. writeWorkInfo reads the same offsets, so the two must change
    // together.
    std::memset(r, 0, QZ_WORK_INFO_SIZE);
    std::memcpy(r, d->info_text, sizeof d->info_text);
    wr32(r + 32, d->info_value);
    wr32(r + 36, d->driver_type);
    wr32(r + 40, d->error_flag);
    // With a second range present, the overall span runs from the earlier start to the later end
    // of both; otherwise the first range alone gives it.
    const bool wrapped = d->start_cluster2 != 0;
    uint32_t first = wrapped ? earlier(d->start_time1, d->start_time2) : d->start_time1;
    const uint32_t last = wrapped ? std::max(d->end_time1, d->end_time2) : d->end_time1;
    // When a keep time is set, the reported start is moved up to now less that time. A start of 0
    // is left alone, so a driver without recordings still shows the default time.
    if (qz_file_keep_time() != 0 && first != 0)
    {
        const uint32_t limit = qz_time_add(now(), -int64_t(qz_file_keep_time()));
        if (first < limit)
            first = limit;
    }
    brokenDown(r + 44, first);
    brokenDown(r + 76, last);
    brokenDown(r + 108, d->start_time1);
    brokenDown(r + 140, d->end_time1);
    brokenDown(r + 172, d->start_time2);
    brokenDown(r + 204, d->end_time2);
    brokenDown(r + 236, 0);
    brokenDown(r + 268, 0);
}

bool writeWorkInfo(DriverParam* d, const uint8_t* r)
{
    // The type is checked before anything is changed, so a refused record leaves the driver as it
    // was.
    const uint32_t type = rd32(r + 36);
    if (type > DRIVER_TYPE_MAX)
        return false;
    // The driver is saved only when one of the four fields differs; writing back a record just
    // read costs no disk write here.
    if (std::memcmp(d->info_text, r, sizeof d->info_text) != 0 || d->info_value != rd32(r + 32) || d->driver_type != type ||
        d->error_flag != rd32(r + 40))
    {
        std::memcpy(d->info_text, r, sizeof d->info_text);
        d->info_value = rd32(r + 32);
        d->driver_type = type;
        d->error_flag = rd32(r + 40);
        save_pdp(d);
    }
    // The times are not stored; they only decide whether a change of the work driver is requested.
    // That takes a real start and end in the first range (108, 140) and a second range whose start
    // and end differ (172, 204). A record with both second times at the default therefore requests
    // nothing.
    if (!isDefaultTime(r + 108) && !isDefaultTime(r + 140) && std::memcmp(r + 172, r + 204, 32) != 0)
        change_work_pdp(d, CHANGE_REQUESTED);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Data, index and summary files through the buffer

void refreshLength(QzHandle h)
{
    // A recording may grow while it is read. The file layer is asked for the present size, and
    // only growth is taken over; a failed query or a smaller size changes nothing.
    uint32_t start = 0, end = 0, kb = 0;
    // 0x3FFFFF kilobytes is the largest count whose bytes fit the 32-bit length; one more would be
    // 2^32 and wrap to 0.
    if (qz_file_times(h, &start, &end, &kb) != 0 || uint64_t(kb) * 1024 <= h->length || kb > 0x3FFFFF)
        return;
    h->length = kb * 1024;
    // The window may hold bytes from beyond the old end, read before they were recorded, so it has
    // to be loaded again.
    h->buffer_pos = QZ_BUFFER_EMPTY;
    // The current cluster may have grown since it was loaded.
    _file_moveto_len(h, qz_file_sector_pos(h));
}

// Small or unaligned requests are copied out of the window; aligned ones above half a window go
// straight into the caller's memory. Both advance the position by what was delivered.
uint32_t readData(QzHandle h, uint8_t* to, uint32_t n)
{
    // The size is asked for again only when the request reaches the known end, so reads further
    // inside the file do not pay for it.
    if (h->kind == KIND_DATA && uint64_t(h->position) + n >= h->length)
        refreshLength(h);
    const uint32_t bs = h->buffer_size;
    if (n <= bs / 2 || h->position % QZ_SECTOR_SIZE || n % QZ_SECTOR_SIZE)
    {
        uint32_t done = 0;
        while (done < n && h->position < h->length)
        {
            if (!covers(h, h->position))
            {
                // Emptied before the load, so a failed move or read cannot leave half-replaced
                // contents that still look valid.
                h->buffer_pos = QZ_BUFFER_EMPTY;
                if (qz_move_layer(h, h->position / QZ_SECTOR_SIZE) != 0)
                    break;
                // The window's start is taken from where the file layer stands after the move,
                // since the copy below measures its offset from there.
                const uint32_t at = qz_file_sector_pos(h) * QZ_SECTOR_SIZE;
                const int r = qz_file_read(h, h->buffer, bs / QZ_SECTOR_SIZE);
                if (r != 0)
                {
                    g_lastReadError = qz_file_last_io_error();
                    break;
                }
                h->buffer_pos = at;
            }
            // The copy stops at the request, the window or the file's end, whichever comes first.
            // With a window from 65536 to 131071 and position 131000, a 500-byte request takes 72
            // bytes, and the other 428 come from the next window.
            const uint32_t k = std::min({n - done, h->buffer_pos + bs - h->position, h->length - h->position});
            std::memcpy(to + done, h->buffer + (h->position - h->buffer_pos), k);
            h->position += k;
            done += k;
        }
        return done;
    }
    if (h->position >= h->length)
        return 0;
    // Cutting at the file's end can leave a part sector although the request was aligned: 100100
    // bytes become 195 whole sectors (99840 bytes) and a tail of 260.
    n = std::min(n, h->length - h->position);
    if (qz_move_layer(h, h->position / QZ_SECTOR_SIZE) != 0)
        return 0;
    const uint32_t whole = n / QZ_SECTOR_SIZE;
    if (whole && qz_file_read(h, to, whole) != 0)
    {
        g_lastReadError = qz_file_last_io_error();
        return 0;
    }
    if (n % QZ_SECTOR_SIZE)
    {
        // The file layer reads whole sectors, so the last one goes through a local buffer and only
        // the bytes inside the file reach the caller.
        uint8_t tail[QZ_SECTOR_SIZE];
        if (qz_file_read(h, tail, 1) != 0)
        {
            g_lastReadError = qz_file_last_io_error();
            return 0;
        }
        std::memcpy(to + size_t(whole) * QZ_SECTOR_SIZE, tail, n % QZ_SECTOR_SIZE);
    }
    h->position += n;
    h->buffer_pos = QZ_BUFFER_EMPTY;
    return n;
}

// Writes a changed buffer at its place; the tail after the file's end is filled with 0xFF to the
// next 1024 bytes. 0, or the file layer's failure.
int flushBuffer(QzHandle h)
{
    // A reading handle or an unchanged window has nothing to store and counts as success, so
    // callers can flush before a move without checking first.
    if (!writing(h) || !h->buffer_changed || h->buffer_pos == QZ_BUFFER_EMPTY)
        return 0;
    uint32_t bytes = h->buffer_size;
    if (h->length > h->buffer_pos && h->length - h->buffer_pos < h->buffer_size)
    {
        // Only the window that holds the file's end is shortened. With 1500 bytes used, 2048 are
        // written and bytes 1500 to 2047 become 0xFF.
        const uint32_t used = h->length - h->buffer_pos;
        bytes = std::min(h->buffer_size, (used + 1023) / 1024 * 1024);
        std::memset(h->buffer + used, 0xFF, bytes - used);
    }
    int r = qz_move_layer(h, h->buffer_pos / QZ_SECTOR_SIZE);
    if (r == 0)
        r = qz_file_write(h, h->buffer, bytes / QZ_SECTOR_SIZE);
    // The window is given up even when the write failed, so the result is the caller's only sign
    // of it.
    h->buffer_changed = 0;
    h->buffer_pos = QZ_BUFFER_EMPTY;
    return r;
}

// The file layer's position after a write; a length beyond it is cut.
void takeLayerPosition(QzHandle h, uint32_t before)
{
    const uint32_t at = qz_file_sector_pos(h) * QZ_SECTOR_SIZE;
    // Cut first, or the max below would keep the old length. With before at 65536 and the layer at
    // 32768, position and length both end at 32768; with the layer at 131072, the length becomes
    // at least that.
    if (at < before)
        h->length = at;
    h->position = at;
    h->length = std::max(h->length, at);
}

// Loads the buffer at the file layer's position when that lies inside the written length, and
// moves the layer back to the buffer's start.
int loadWindow(QzHandle h)
{
    h->buffer_pos = qz_file_sector_pos(h) * QZ_SECTOR_SIZE;
    // At the written end there is nothing to load. Old bytes may stay in the buffer, but
    // flushBuffer overwrites what lies past the length with 0xFF.
    if (h->buffer_pos >= h->length)
        return 0;
    int r = qz_file_read(h, h->buffer, h->buffer_size / QZ_SECTOR_SIZE);
    if (r == 0)
        r = _file_moveto_len(h, h->buffer_pos / QZ_SECTOR_SIZE);
    return r;
}

// True means all bytes were taken, though the last of them may wait in the window until it fills,
// is flushed or the file is closed. After false, part of the data may already have been taken.
bool writeData(QzHandle h, const uint8_t* from, uint32_t n)
{
    DriverParam* d = h->pdp;
    // At least three clusters must be left: of 100, a current cluster of 97 passes and 98 is
    // refused. The first comparison keeps the unsigned subtraction from wrapping.
    if (d->current_cluster >= d->total_clus || d->total_clus - d->current_cluster < 3)
    {
        qz_print("qz_fwrite:%d, %d disk over!\n", int(d->dev), int(d->part));
        return false;
    }
    const uint32_t bs = h->buffer_size;
    // Only the first write to a new data file comes here; openRecording has set its capacity to
    // the size of the index area.
    if (h->kind == KIND_DATA && h->length == 0 && h->capacity != 0)
    {
        qz_set_work_pdp(d);
        // On the disk before the first cluster is taken, or the next mount takes the driver
        // for closed cleanly and the next session writes over this one.
        if (mark_pdp_in_use(d) != 0)
            return false;
        // The frame index area in front of the data starts out empty.
        std::memset(h->buffer, 0, bs);
        // The loop fills the area exactly when the capacity is a multiple of the window size;
        // length and position are set to the capacity either way.
        for (uint32_t i = 0; i < h->capacity / bs; ++i)
            if (qz_file_write(h, h->buffer, bs / QZ_SECTOR_SIZE) != 0)
                return false;
        h->length = h->position = h->capacity;
        // An unloaded window is placed right behind the index area, so the first data bytes go
        // into it without a read.
        h->buffer_pos = h->capacity;
        h->buffer_changed = 0;
    }
    uint32_t done = 0;
    while (done < n)
    {
        const uint32_t rem = n - done;
        // Writing past the window needs whole sectors at a sector boundary, and caller memory
        // aligned to the sector size as well.
        const bool aligned = h->position % QZ_SECTOR_SIZE == 0 && rem % QZ_SECTOR_SIZE == 0 &&
                             reinterpret_cast<uintptr_t>(from + done) % QZ_SECTOR_SIZE == 0;
        if ((rem > bs / 2 || h->length == 0) && aligned)
        {
            // The flush comes first because it moves the file layer to the old window; after the
            // move below it, the data would land in the wrong place. An empty file has nothing to
            // move to, so the move is skipped.
            if (flushBuffer(h) != 0 || (h->length != 0 && qz_move_layer(h, h->position / QZ_SECTOR_SIZE) != 0))
                return false;
            const uint32_t before = h->position;
            if (qz_file_write(h, from + done, rem / QZ_SECTOR_SIZE) != 0)
                return false;
            takeLayerPosition(h, before);
            h->buffer_pos = QZ_BUFFER_EMPTY;
            return true;
        }
        if (!covers(h, h->position))
        {
            // The order matters: the flush still needs the old window's place and contents, which
            // loadWindow replaces.
            if (flushBuffer(h) != 0 || qz_move_layer(h, h->position / QZ_SECTOR_SIZE) != 0 || loadWindow(h) != 0)
                return false;
        }
        const uint32_t at = h->position - h->buffer_pos;
        const uint32_t room = bs - at;
        // With a window of 65536 bytes and 65000 used, 500 more bytes just wait. 600 fill the
        // remaining 536, send the window out and carry 64 into the next; an exact fill is sent out
        // too.
        if (rem < room)
        {
            std::memcpy(h->buffer + at, from + done, rem);
            h->position += rem;
            h->length = std::max(h->length, h->position);
            h->buffer_changed = 1;
            return true;
        }
        std::memcpy(h->buffer + at, from + done, room);
        done += room;
        h->position += room;
        h->length = std::max(h->length, h->position);
        const uint32_t before = h->position;
        // The file layer may stand elsewhere after loads and moves, so it is brought back to the
        // window's start before the whole window is written.
        if (qz_move_layer(h, h->buffer_pos / QZ_SECTOR_SIZE) != 0 ||
            qz_file_write(h, h->buffer, bs / QZ_SECTOR_SIZE) != 0)
            return false;
        h->buffer_changed = 0;
        takeLayerPosition(h, before);
        // Loads what already follows, so that overwriting the middle of a file keeps the bytes
        // behind the new data.
        if (loadWindow(h) != 0)
            return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Opening

// Finds the recording a data or index path names: by its cluster, or by time.
bool findRecording(QzHandle h, const QzRecordingPath& p)
{
    const uint8_t flag = h->file_flag;
    // Going to a cluster is a reading step, also for an index file opened for writing.
    h->file_flag = FILE_READING;
    int r;
    // A cluster number below rev_clus is not taken as a place; the recording is then searched by
    // channel, time and sequence number. The caller must therefore have set channel and day_key
    // before this.
    if (p.name.cluster < h->pdp->rev_clus)
        r = file_goto_work_driver(0, h, h->channel, h->day_key, NEXT_FILE_CLUS, p.name.seq, QZ_ANY_TYPE_MASK,
                                  QZ_READER_DRIVER_MASK, 1);
    else
        r = qz_file_goto_clus(h, p.disk, p.part, p.name.cluster);
    h->file_flag = flag;
    return r == 0;
}

// An existing recording opened for writing continues at the end of its chain.
void takeExtent(QzHandle h)
{
    // The first cluster's directory item gives the item count and end length, and the walk along
    // the chain gives the last cluster. If the item cannot be read, the handle stays unchanged.
    DirItem first;
    if (get_dir_item_info(h->pdp, h->first_cluster, &first) != 0)
        return;
    uint32_t steps = 0, last = h->first_cluster;
    follow_chain(h->pdp, h->first_cluster, &steps, &last);
    h->total_clus_num = first.item_num;
    h->end_offset = first.end_length;
    h->end_cluster = last;
    h->updated = now();
}

// Indexes, and data opened for reading, must already exist. New data files start without a
// cluster, and a summary opened for reading gets its place later through qz_fseek. A failure after
// the handle is taken closes it again.
QzHandle openRecording(const char* path, bool write)
{
    QzRecordingPath p;
    if (!qz_parse_recording_path(path, &p, true))
        return nullptr;
    DriverParam* pdp = get_pdp(p.disk, p.part);
    if (!pdp)
    {
        qz_print("No such driver!\n");
        return nullptr;
    }
    QzHandle h = takeHandle();
    if (!h)
        return nullptr;
    // The whole path is searched, not just the file name, so these words in a directory name count
    // too.
    if (std::strstr(path, "idx"))
        h->kind = std::strstr(path, "summary") ? KIND_SUMMARY : KIND_INDEX;
    else
        h->kind = KIND_DATA;
    h->file_flag = write ? FILE_WRITING : FILE_READING;
    h->mode = 1;
    // Channels count from 1 in the path and from 0 in the handle.
    h->channel = p.channel - 1;
    h->opened = qz_tick_count();
    h->pdp = pdp;
    h->day_key = qz_pack_time(p.year, p.month, p.day, p.name.start[0], p.name.start[1], p.name.start[2]);
    h->type = qz_type_of_letter(p.name.letter);

    if ((h->kind == KIND_DATA && !write) || h->kind == KIND_INDEX)
    {
        if (!findRecording(h, p))
        {
            qz_print("No file %s!\n", path);
            qz_file_close(h);
            return nullptr;
        }
        if (write)
            takeExtent(h);
    }
    DirItem first;
    // Stays zero when there is no first cluster, which makes the index length below zero as well.
    std::memset(&first, 0, sizeof first);
    if (h->first_cluster)
        get_dir_item_info(h->pdp, h->first_cluster, &first);
    const uint32_t bps = h->pdp->bytes_per_sector;
    if (h->kind == KIND_INDEX)
    {
        h->position = 0;
        // A written index starts empty and may grow to the fixed size, which qz_fwrite enforces. A
        // read one is as long as its first cluster's item says.
        h->capacity = write ? QZ_FRAME_INDEX_BYTES : uint32_t(first.idx_length) * bps;
        h->length = write ? 0 : h->capacity;
    }
    else if (h->kind == KIND_DATA && !write)
    {
        uint32_t start = 0, end = 0, kb = 0;
        qz_file_times(h, &start, &end, &kb);
        h->length = kb * 1024;
        // Reading begins behind the index area: an idx_length of 16 with 512-byte sectors starts
        // it at 8192. Positions still count from the file's beginning, so a seek to 0 lands in the
        // index area.
        h->capacity = h->position = uint32_t(first.idx_length) * bps;
    }
    else
    {
        h->av = std::strstr(path, ".jpg") ? 0 : 2;
        h->length = 0;
        h->capacity = QZ_FRAME_INDEX_BYTES;
    }
    // Indexes, summaries and pictures (av 0, as a new .jpg gets) take the small buffer, other data
    // the large one.
    const uint32_t size = h->kind != KIND_DATA || h->av == 0 ? QZ_SMALL_BUFFER : QZ_LARGE_BUFFER;
    if (!qz_take_buffer(h, size))
    {
        qz_file_close(h);
        return nullptr;
    }
    // A writer starts with a window at 0, so its first bytes need no load; a reader starts without
    // one, so its first read loads it.
    h->buffer_pos = write ? 0 : QZ_BUFFER_EMPTY;
    return h;
}

// The drive of an area path: the component `back` places from the end.
DriverParam* areaDriver(const char* path, size_t back, char* letter, uint32_t* partOut)
{
    const std::vector<std::string> c = qz_path_components(path);
    uint32_t disk = 0, part = 0;
    // Place 0 is the last component. The size is checked before the component is used, and its
    // fourth character is read only once it has parsed as a drive.
    if (c.size() <= back || !qz_parse_drive(c[back], &disk, &part))
        return nullptr;
    if (letter)
        *letter = c[back][3];
    if (partOut)
        *partOut = part;
    DriverParam* pdp = get_pdp(disk, part);
    if (!pdp)
        qz_print("No such driver!\n");
    return pdp;
}

// Entry i takes 28 bytes from 20 + 28 * i: the name, then the length at 40 + 28 * i and the start
// at 44 + 28 * i, so entry 2 has its start at byte 100. Starts are byte offsets from the directory
// sector, and the entry count is at byte 16.
uint32_t playerStart(const uint8_t* dir, uint32_t entry) { return rd32(dir + 44 + 28 * entry); }

QzHandle openPlayer(const char* path, bool write)
{
    const std::vector<std::string> c = qz_path_components(path);
    // The name must be shorter than its field, so that the stored copy ends in a zero.
    if (c.empty() || c[0].size() >= QZ_PLAYER_NAME)
        return nullptr;
    const std::string& name = c[0];
    DriverParam* pdp = areaDriver(path, 2, nullptr, nullptr);
    if (!pdp)
        return nullptr;
    if (pdp->player_offset == 0 || pdp->player_size == 0)
    {
        qz_print("No such file!\n");
        return nullptr;
    }
    const uint64_t dirSector = pdp->start_sector + pdp->player_offset;
    BufferHead* bh = buffer_read(pdp->dev, dirSector);
    if (!bh)
        return nullptr;
    uint8_t* dir = bh->data;
    if (std::memcmp(dir, kPlayerMagic, sizeof kPlayerMagic) != 0)
    {
        if (!write)
        {
            qz_print("No such directory!\n");
            buffer_release(bh);
            return nullptr;
        }
        // Clears the header only, which sets the entry count to 0; each entry is cleared when it
        // is taken.
        std::memset(dir, 0, 20);
        std::memcpy(dir, kPlayerMagic, sizeof kPlayerMagic);
        bh->dirty = 1;
    }
    QzHandle h = takeHandle();
    if (!h)
    {
        buffer_sync(bh);
        buffer_release(bh);
        return nullptr;
    }
    h->kind = KIND_PLAYER;
    h->pdp = pdp;
    h->file_flag = write ? FILE_WRITING : FILE_READING;
    const uint32_t bps = pdp->bytes_per_sector ? pdp->bytes_per_sector : QZ_SECTOR_SIZE;
    bool ok = true;
    if (!write)
    {
        ok = false;
        for (uint32_t i = 0; i < QZ_PLAYER_ENTRIES; ++i)
        {
            const char* entry = reinterpret_cast<const char*>(dir + 20 + 28 * i);
            // An entry without an ending zero inside its field is skipped, because the comparison
            // would run on past it.
            if (strnlen(entry, QZ_PLAYER_NAME) < QZ_PLAYER_NAME && name == entry)
            {
                h->sector_addr = dirSector + playerStart(dir, i) / bps;
                h->length = rd32(dir + 40 + 28 * i);
                ok = true;
                break;
            }
        }
        if (!ok)
            qz_print("No such file!\n");
    }
    else
    {
        // The count comes from the disk and is limited, so that it cannot lead past the
        // directory's entries.
        uint32_t count = std::min(rd32(dir + 16), QZ_PLAYER_ENTRIES);
        for (uint32_t i = 0; i < count; ++i)
            if (name == reinterpret_cast<const char*>(dir + 20 + 28 * i))
                count = 0;
        uint32_t start = bps;
        if (count > 0)
            start = ((playerStart(dir, count - 1) + rd32(dir + 40 + 28 * (count - 1))) / bps + 1) * bps;
        // The directory holds seventeen entries, and no entry may begin beyond the player area.
        if (count >= QZ_PLAYER_ENTRIES || uint64_t(start) / bps >= pdp->player_size)
        {
            qz_print("No such file!\n");
            ok = false;
        }
        else
        {
            uint8_t* e = dir + 20 + 28 * count;
            std::memset(e, 0, 28);
            std::memcpy(e, name.c_str(), name.size());
            // The length stays 0 here until qz_fclose stores the real one.
            wr32(e + 20, 0);
            wr32(e + 24, start);
            wr32(dir + 16, count + 1);
            h->sector_addr = dirSector + start / bps;
            bh->dirty = 1;
        }
    }
    // Found, added or refused, all outcomes pass here, so the directory sector is released once.
    buffer_sync(bh);
    buffer_release(bh);
    if (!ok)
    {
        qz_file_close(h);
        return nullptr;
    }
    return h;
}

QzHandle openArea(const char* path, uint8_t kind, bool write)
{
    char letter = 0;
    uint32_t part = 0;
    // A log lies one directory deeper than the other areas, so its drive is one place further from
    // the end.
    DriverParam* pdp = areaDriver(path, kind == KIND_LOG ? 2 : 1, &letter, &part);
    if (!pdp)
        return nullptr;
    if (kind == KIND_LOG && (pdp->log_offset == 0 || pdp->log_size == 0))
    {
        qz_print("No such file!\n");
        return nullptr;
    }
    QzHandle h = takeHandle();
    if (!h)
        return nullptr;
    h->kind = kind;
    h->pdp = pdp;
    h->position = 0;
    h->file_flag = kind == KIND_FREE_AREA && write ? FILE_WRITING : FILE_READING;
    // Serves seeks from the end; reads and writes take their limit from log_size in areaTransfer.
    if (kind == KIND_LOG)
        h->length = pdp->log_size * pdp->bytes_per_sector;
    if (kind == KIND_FREE_AREA)
        qz_print(">>>>>>>>>>>>>%c      %d\n", letter, int(part));
    return h;
}

} // namespace

int qz_last_read_error() { return g_lastReadError; }

void qz_set_reader_mode(int flag) { g_fs_adapt = flag; }

QzHandle qz_fopen(const char* path, const char* mode)
{
    if (!path || !mode)
        return nullptr;
    // "rb" reads; so do its Linux forms ("r", "rbe" with close-on-exec). Anything else writes.
    const bool write = mode[0] != 'r' || std::strchr(mode, '+') != nullptr;
    QzLock lock;
    // The first match wins, so a recording is recognised by its extension before the directory
    // words are looked for. A path that matches nothing gives a null handle.
    if (std::strstr(path, ".dav") || std::strstr(path, ".jpg") || std::strstr(path, ".idx"))
        return openRecording(path, write);
    if (std::strstr(path, "player"))
        return openPlayer(path, write);
    if (std::strstr(path, "log"))
        return openArea(path, KIND_LOG, write);
    if (std::strstr(path, "DVRWorkDirectory"))
        return openArea(path, KIND_WORK_INFO, write);
    if (std::strstr(path, "FreeUsedArea1"))
        return openArea(path, KIND_FREE_AREA, write);
    return nullptr;
}

// Only membership in the table is required here, so a handle of an older generation still gives
// back its buffer and its slot. A pointer outside the table is reported and answered with 0.
int qz_fclose(QzHandle h)
{
    QzLock lock;
    if (!qz_file_in_table(h))
    {
        qz_print("INVALID HANDLE: %s,%d\n", kUnit, 266);
        return 0;
    }
    // A handle of another generation skips all the storing steps below, since its driver and
    // positions belong to an earlier state.
    if (h->file_flag != FILE_FREE && h->generation == qz_file_generation() && h->pdp)
    {
        if (h->kind == KIND_PLAYER && writing(h))
        {
            BufferHead* bh = buffer_read(h->pdp->dev, h->pdp->start_sector + h->pdp->player_offset);
            if (bh)
            {
                const uint32_t bps = h->pdp->bytes_per_sector ? h->pdp->bytes_per_sector : QZ_SECTOR_SIZE;
                for (uint32_t i = 0; i < QZ_PLAYER_ENTRIES; ++i)
                {
                    // The entry is found again by its start sector, which openPlayer put in
                    // sector_addr. Files start at least one sector behind the directory, so a
                    // cleared entry with start 0 cannot match.
                    if (bh->blocknr + playerStart(bh->data, i) / bps == h->sector_addr)
                    {
                        wr32(bh->data + 40 + 28 * i, h->length);
                        bh->dirty = 1;
                        break;
                    }
                }
                buffer_sync(bh);
                buffer_release(bh);
            }
        }
        if (h->kind == KIND_INDEX && writing(h) && h->length > 0)
        {
            const uint8_t zero = 0;
            // A written index gets a zero byte at its end. This has to come before the flush
            // below, which stores it; an index already at its capacity is refused by qz_fwrite and
            // stays as it is.
            h->position = h->length;
            qz_fwrite(&zero, 1, 1, h);
        }
        if (h->kind == KIND_SUMMARY && writing(h) && h->sector_addr && h->buffer)
        {
            // Leaves room for the closing zero inside the buffer. With end at 1500, 1500 / 512 + 1
            // = 3 sectors are written; with end at 100, the minimum of 2.
            const uint32_t end = std::min(h->position, h->buffer_size - 1);
            h->buffer[end] = 0;
            // The first kilobyte at least, and every sector that holds a line: lines past it
            // were taken and must not be lost.
            const uint32_t sectors = std::max<uint32_t>(2, end / QZ_SECTOR_SIZE + 1);
            bwrite_multi(h->pdp->dev, uint16_t(sectors), h->sector_addr, h->buffer);
        }
        // The summary was written above at its own sector, so only data and index files store
        // their last window here.
        if (bufferedKind(h->kind) && h->buffer && h->kind != KIND_SUMMARY)
            flushBuffer(h);
    }
    qz_give_buffer(h);
    return qz_file_close(h) == 0 ? 0 : -1;
}

// Counts whole items as fread does: 1000 bytes read with a size of 300 give 3, although the
// position has moved by 1000. A result of 0 can be the end or an error, which qz_last_read_error
// tells apart for file layer reads.
size_t qz_fread(void* buffer, size_t size, size_t count, QzHandle h)
{
    QzLock lock;
    g_lastReadError = 0;
    if (!qz_file_valid(h, kUnit, kInvalidLine))
        return 0;
    // The size is tested first so that the division is valid, and the division keeps size * count
    // within 32 bits.
    if (size == 0 || !buffer || count > 0xFFFFFFFFu / size)
        return 0;
    const uint32_t n = uint32_t(size * count);
    uint8_t* to = static_cast<uint8_t*>(buffer);
    DriverParam* d = h->pdp;
    switch (h->kind)
    {
    case KIND_LOG:
        return size_t(areaTransfer(h, d->log_offset, d->log_size, to, n, false)) / size;
    case KIND_FREE_AREA:
        return d->free_offset ? size_t(areaTransfer(h, d->free_offset, d->free_size, to, n, false)) / size : 0;
    case KIND_PLAYER:
        return size_t(playerRead(h, to, n)) / size;
    case KIND_WORK_INFO:
        // The record is 300 bytes: a smaller buffer cannot take it.
        if (n < QZ_WORK_INFO_SIZE)
            return 0;
        // The record is made afresh from the driver and the position is not used, so repeated
        // reads give the current values from the start again.
        fillWorkInfo(d, to);
        return count;
    case KIND_DATA:
    case KIND_INDEX:
    case KIND_SUMMARY:
        return h->buffer ? size_t(readData(h, to, n)) / size : 0;
    default:
        return 0;
    }
}

// Areas and player files report the whole items written; the buffered kinds and work information
// report either count or 0.
size_t qz_fwrite(const void* data, size_t size, size_t count, QzHandle h)
{
    QzLock lock;
    if (!qz_file_valid(h, kUnit, kInvalidLine))
        return 0;
    if (size == 0 || !data || count > 0xFFFFFFFFu / size)
        return 0;
    const uint32_t n = uint32_t(size * count);
    const uint8_t* from = static_cast<const uint8_t*>(data);
    DriverParam* d = h->pdp;
    switch (h->kind)
    {
    case KIND_LOG:
        return size_t(areaTransfer(h, d->log_offset, d->log_size, const_cast<uint8_t*>(from), n, true)) / size;
    case KIND_FREE_AREA:
        return d->free_offset ? size_t(areaTransfer(h, d->free_offset, d->free_size, const_cast<uint8_t*>(from), n, true)) / size
                              : 0;
    case KIND_PLAYER:
        return size_t(playerWrite(h, from, n)) / size;
    case KIND_WORK_INFO:
        if (n < QZ_WORK_INFO_SIZE || !writeWorkInfo(d, from))
            return 0;
        return count;
    case KIND_INDEX:
        // An index may not outgrow its reserved area: a write that would pass the capacity is
        // refused whole. The sum is made in 64 bits so that it cannot wrap.
        if (uint64_t(h->position) + n > h->capacity)
            return 0;
        break;
    case KIND_DATA:
    case KIND_SUMMARY:
    case KIND_DAY_LIST:
        break;
    default:
        return 0;
    }
    // Only the buffered kinds get this far; the others have returned above.
    if (!writing(h) || !h->buffer)
        return 0;
    return writeData(h, from, n) ? count : 0;
}

// For a summary open for reading, offset is a cluster number, origin is ignored and the result is
// the position. For the rest it works like fseek, with 0 for success and -1 for failure.
int qz_fseek(QzHandle h, int32_t offset, int origin)
{
    QzLock lock;
    if (!qz_file_valid(h, kUnit, kInvalidLine))
        return -1;
    if (h->kind == KIND_SUMMARY && reading(h))
    {
        if (!h->pdp || qz_file_goto_clus(h, h->pdp->dev, h->pdp->part, uint32_t(offset)) != 0)
            return -1;
        if (!covers(h, h->position) && h->cur_dir_info.idx_length != 0)
        {
            const uint32_t bps = h->pdp->bytes_per_sector;
            h->position = 0;
            h->capacity = uint32_t(h->cur_dir_info.idx_length) * bps;
            // Only the end of the index area is loaded when it is larger than the buffer: 262144
            // bytes with a buffer of 65536 and 512-byte sectors skip 384 sectors. A smaller area
            // is read from its start.
            const uint32_t back = h->capacity > h->buffer_size ? (h->capacity - h->buffer_size) / bps : 0;
            h->sector_addr = qz_cluster_sector(h->pdp, h->first_cluster, 0) + back;
            if (bread_multi(h->pdp->dev, uint16_t(h->buffer_size / bps), h->sector_addr, h->buffer) == 0)
                h->buffer_pos = 0;
        }
        return int(h->position);
    }
    int64_t target;
    switch (origin)
    {
    case 0:
        target = offset;
        break;
    case 1:
        target = int64_t(h->position) + offset;
        break;
    case 2:
        // A recording still being written may have grown, so its end is looked up again before it
        // is measured from.
        if (h->kind == KIND_DATA && reading(h))
            refreshLength(h);
        target = int64_t(h->length) + offset;
        break;
    default:
        return -1;
    }
    // The target is worked out in 64 bits, so a negative one or one past the 32-bit position is
    // seen here instead of wrapping.
    if (target < 0 || target > 0xFFFFFFFFll)
        return -1;
    const uint8_t k = h->kind;
    if (k == KIND_DATA || k == KIND_INDEX || k == KIND_SUMMARY || k == KIND_WORK_INFO || k == KIND_DAY_LIST)
    {
        // These kinds cannot be placed beyond their length, though exactly at it is allowed. Log,
        // free area and player handles may go further, and reads there return 0.
        if (target > int64_t(h->length))
            return -1;
        if (bufferedKind(k) && h->buffer && !covers(h, uint32_t(target)))
        {
            // Inside the window only the position changes. Outside it, changed bytes are stored
            // first, while buffer_pos still says where they belong.
            if (flushBuffer(h) != 0)
                return -1;
            // Without a current cluster the file layer has nothing to move in, so only the
            // position is set.
            if (h->cur_cluster != 0 && qz_move_layer(h, uint32_t(target) / QZ_SECTOR_SIZE) != 0)
                return -1;
            h->buffer_pos = QZ_BUFFER_EMPTY;
        }
    }
    h->position = uint32_t(target);
    return 0;
}

// The second word is ignored and the first is taken as signed, so one call reaches from -2^31 to
// 2^31 - 1.
int qz_fseek64(QzHandle h, uint32_t low, uint32_t, int origin) { return qz_fseek(h, int32_t(low), origin); }

int32_t qz_ftell32(QzHandle h)
{
    QzLock lock;
    if (!qz_file_valid(h, kUnit, kInvalidLine))
        return -1;
    // Positions from 2^31 on come out negative here; qz_ftell returns them unchanged.
    return int32_t(h->position);
}

uint64_t qz_ftell(QzHandle h)
{
    QzLock lock;
    // All ones cannot be a real position, since positions have 32 bits, so it serves as the
    // failure mark.
    if (!qz_file_valid(h, kUnit, kInvalidLine))
        return ~uint64_t(0);
    return h->position;
}

} // namespace qzfs
} // namespace Vidrel
