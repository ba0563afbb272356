/*
 * Keeps a circular text log in sectors of each driver: a header in two mirrored sectors, then text
 * from byte 1024 to the end of the area. The header's little words hold the write position at byte
 * 0, the number of wraps at 4, the line index at 8 and a validity word at 508. Appending reads the
 * header, writes the text sector by sector and stores the header last. Reading copies the position
 * and wrap count, then walks from the oldest byte to the newest with a cursor the caller keeps
 * between calls. hddlog_init has to write a header first, because appending and reading refuse one
 * without the validity word.
 */
#include "hddlog/hddlog.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "buffer/qzbase.h"
#include "buffer/qztime.h"
#include "disk/driver.h"

namespace Vidrel {
namespace qzfs {

namespace {

// The offset counts sectors from the driver's start, so the result is a sector of the whole disk.
// The mirror copy is the sector after it.
uint64_t headerSector(const DriverParam* pdp) { return pdp->start_sector + pdp->hddlog_offset; }

} // namespace

// Each pass changes the part of one sector that the range covers and keeps the rest, which is why
// the sector is read first. With offset 1000 and length 100, 24 bytes go to the end of sector 1
// and 76 to sector 2. A failed read or sync ends the loop, and the result counts only the sectors
// synced before it.
uint32_t qz_write_bytes(uint32_t dev, uint64_t offset, const void* data, uint32_t length)
{
    const uint8_t* from = static_cast<const uint8_t*>(data);
    uint32_t written = 0;
    while (written < length)
    {
        const uint64_t at = offset + written;
        BufferHead* bh = buffer_read(dev, at / QZ_SECTOR_SIZE);
        if (!bh)
            break;
        const uint32_t inSector = uint32_t(at % QZ_SECTOR_SIZE);
        const uint32_t n = length - written < QZ_SECTOR_SIZE - inSector ? length - written : QZ_SECTOR_SIZE - inSector;
        std::memcpy(bh->data + inSector, from + written, n);
        bh->dirty = 1;
        const int r = buffer_sync(bh);
        buffer_release(bh);
        if (r != 0)
            break;
        written += n;
    }
    return written;
}

int hddlog_init(DriverParam* pdp)
{
    const uint64_t sector = headerSector(pdp);
    BufferHead* bh = keydata_read(pdp->dev, sector, sector + 1, KEY_HDDLOG);
    if (!bh)
        return DISK_NO_BUFFER;
    // Clearing the sector also zeroes the wrap count and line index. With the position at 1024 and
    // no wraps, hddlog_get gives an empty chunk, so old text left in the area isn't shown.
    std::memset(bh->data, 0, QZ_SECTOR_SIZE);
    wr32(bh->data, HDDLOG_TEXT_START);
    wr32(bh->data + 508, QZ_VALID_FLAG);
    keydata_write(pdp->dev, sector, sector + 1, bh);
    return 0;
}

int hddlog_append(DriverParam* pdp, const char* tag, const char* format, ...)
{
    // A driver with an error, no clusters, no log offset or an earlier log failure is passed over,
    // and the result is still 0, so callers can log without handling errors.
    if (!pdp || pdp->error_flag != 0 || pdp->total_clus == 0 || pdp->hddlog_offset == 0 || pdp->log_write_error != 0)
        return 0;
    const uint64_t sector = headerSector(pdp);
    BufferHead* bh = keydata_read(pdp->dev, sector, sector + 1, KEY_HDDLOG);
    if (!bh)
    {
        // Once set, this makes later appends return at the check above without touching the disk,
        // until it is cleared.
        pdp->log_write_error = 2;
        pdp->log_pending = 1;
        return 0;
    }
    // The flag was zero on entry, so a value here was set while the header was being read. The
    // buffer is held by now and must be released.
    if (pdp->log_write_error != 0)
    {
        buffer_release(bh);
        return 0;
    }
    const uint64_t areaBytes = uint64_t(pdp->hddlog_size) * QZ_SECTOR_SIZE;
    uint32_t curOffset = rd32(bh->data);
    // The write position comes from the disk: a header that puts it outside the text area, or an
    // area too small for one line, is not written through.
    if (rd32(bh->data + 508) != QZ_VALID_FLAG || curOffset < HDDLOG_TEXT_START || curOffset > areaBytes ||
        areaBytes < HDDLOG_TEXT_START + HDDLOG_LINE_MAX + 1)
    {
        qz_print("hddlog_append check flag error, dev %d, part %d, hdd_log_offset %d\n", int(pdp->dev), int(pdp->part),
                 int(pdp->hddlog_offset));
        buffer_release(bh);
        return 0;
    }

    uint32_t now = 0;
    qz_packed_now(&now);
    const QzTimeFields t = qz_unpack_time(now);
    // The text is cut at 1792 characters, which leaves 255 of the line's 2047 for the prefix and
    // the newline.
    char text[HDDLOG_TEXT_MAX + 1];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);

    const uint32_t index = rd32(bh->data + 8);
    wr32(bh->data + 8, index + 1);
    char line[HDDLOG_LINE_MAX + 1];
    std::snprintf(line, sizeof line, "[WIN32 HDDLOG][%d][%d-%d-%d %d:%d:%d][%s][%d-%d] %s\n", int(index), t.year - 2000,
                  t.month, t.day, t.hour, t.minute, t.second, tag, int(pdp->dev), int(pdp->part), text);
    const uint32_t length = uint32_t(std::strlen(line));

    const uint64_t areaStart = sector * QZ_SECTOR_SIZE;
    // A line is never split across the end. In an area of 8192 bytes with the position at 8100, a
    // line of 120 bytes would end at 8220, so the last 92 bytes become blanks and the line starts
    // at 1024. The blanks replace leftovers of earlier text, which a reader would otherwise show.
    // The minimum area checked above ensures that the longest line fits after the wrap.
    if (uint64_t(curOffset) + length > areaBytes)
    {
        const std::vector<char> blank(size_t(areaBytes - curOffset), ' ');
        qz_write_bytes(pdp->dev, areaStart + curOffset, blank.data(), uint32_t(blank.size()));
        const uint32_t overwrites = rd32(bh->data + 4);
        qz_print("pddlog overwrites[%d]++\n", int(overwrites));
        wr32(bh->data + 4, overwrites + 1);
        curOffset = HDDLOG_TEXT_START;
    }
    const uint32_t written = qz_write_bytes(pdp->dev, areaStart + curOffset, line, length);
    if (written < length)
        qz_print("ASSERT: %s,%d\n", "hddlog.cpp", __LINE__);
    // The position moves only by what was written, and the header follows the text, so it doesn't
    // count bytes that failed.
    wr32(bh->data, curOffset + written);
    bh->dirty = 1;
    keydata_write(pdp->dev, sector, sector + 1, bh);
    return 0;
}

uint32_t qz_read_sector_bytes(uint32_t dev, uint64_t sector, uint32_t at, void* buffer, uint32_t length)
{
    if (at >= QZ_SECTOR_SIZE)
        return 0;
    const uint32_t n = length < QZ_SECTOR_SIZE - at ? length : QZ_SECTOR_SIZE - at;
    BufferHead* bh = buffer_read(dev, sector);
    if (!bh)
    {
        // The count is the same as for a successful read, so an unreadable sector shows as
        // question marks and the rest of the log can still be read.
        std::memset(buffer, '?', n);
        return n;
    }
    std::memcpy(buffer, bh->data + at, n);
    buffer_release(bh);
    return n;
}

uint32_t hddlog_read_bytes(uint32_t dev, uint64_t offset, void* buffer, uint32_t length)
{
    uint8_t* to = static_cast<uint8_t*>(buffer);
    uint64_t sector = offset / QZ_SECTOR_SIZE;
    uint32_t got = qz_read_sector_bytes(dev, sector, uint32_t(offset % QZ_SECTOR_SIZE), to, length);
    // The starting byte is always below 512, so a count of zero here means that the requested
    // length was zero.
    if (got == 0)
    {
        qz_print("ASSERT: %s,%d\n", "hddlog.cpp", __LINE__);
        return 0;
    }
    while (got < length)
    {
        const uint32_t n = qz_read_sector_bytes(dev, ++sector, 0, to + got, length - got);
        if (n == 0)
        {
            qz_print("ASSERT: %s,%d\n", "hddlog.cpp", __LINE__);
            break;
        }
        got += n;
    }
    return got;
}

int hddlog_append_all(const char* tag, const char* format, ...)
{
    char text[HDDLOG_TEXT_MAX + 1];
    va_list args;
    // The arguments are formatted once, since a va_list can't be walked again for each driver. The
    // result is passed through "%s", so a percent sign in it isn't taken as a format.
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    for (int i = 0; i < QZ_MAX_DRIVERS; ++i)
    {
        DriverParam* pdp = qz_driver_slot(i);
        if (pdp->driver_type != DRIVER_TYPE_FREE)
            hddlog_append(pdp, tag, "%s", text);
    }
    return 0;
}

namespace {

// The header pair, held, when it can be read and carries its validity word; `who` names the
// reader in the message of an invalid header.
BufferHead* readValidHeader(DriverParam* pdp, const char* who)
{
    const uint64_t sector = headerSector(pdp);
    BufferHead* bh = keydata_read(pdp->dev, sector, sector + 1, KEY_HDDLOG);
    if (!bh)
        return nullptr;
    if (rd32(bh->data + 508) != QZ_VALID_FLAG)
    {
        qz_print("%s check flag error, dev %d, part %d, hdd_log_offset %d\n", who, int(pdp->dev), int(pdp->part),
                 int(pdp->hddlog_offset));
        buffer_release(bh);
        return nullptr;
    }
    return bh;
}

} // namespace

int hddlog_get(DriverParam* pdp, uint32_t* cursor, char* buffer, uint32_t size)
{
    if (!pdp || !cursor || !buffer || size < 2)
        return 1;
    BufferHead* bh = readValidHeader(pdp, "hddlog_get");
    if (!bh)
        return 1;
    // Signed 64-bit values let a cursor beyond the end give a negative length, which is caught
    // below, instead of wrapping round.
    const int64_t area = int64_t(pdp->hddlog_size) * QZ_SECTOR_SIZE;
    const int64_t cur = rd32(bh->data);
    const uint32_t overwrites = rd32(bh->data + 4);
    buffer_release(bh);
    buffer[0] = 0;
    // Positions come from the disk and from the caller: a chunk never leaves the text area.
    if (cur < HDDLOG_TEXT_START || cur > area)
        return 1;
    int64_t m = int64_t(size) - 1;
    int64_t c = *cursor;
    int done = 0;
    // Without a wrap the text runs from 1024 to the write position. With that at 3000 and a size
    // of 1001, the first chunk is 1024 to 2024, and the second is cut to 976 bytes and reports the
    // end.
    if (overwrites == 0)
    {
        if (c == 0)
            c = *cursor = HDDLOG_TEXT_START;
        if (c + m > cur)
        {
            m = cur - c;
            done = 1;
        }
        else
            *cursor = uint32_t(c + m);
    }
    else
    {
        // After a wrap the oldest byte is at the write position. With an area of 8192, position
        // 5000 and a size of 2001, the chunks start at 5000, 7000, 1024 and 3024; the second is
        // cut to 1192 bytes at the area's end, the last to 1976 at the newest byte.
        if (c == 0)
            c = *cursor = uint32_t(cur);
        if (c >= cur)
        {
            if (c + m > area)
            {
                m = area - c;
                *cursor = HDDLOG_TEXT_START;
            }
            else
                *cursor = uint32_t(c + m);
        }
        else if (c + m > cur)
        {
            m = cur - c;
            done = 1;
        }
        else
            *cursor = uint32_t(c + m);
    }
    // Catches an empty chunk and a cursor outside the text, leaving the buffer as the empty string
    // set above.
    if (m <= 0 || c < HDDLOG_TEXT_START)
        return done;
    buffer[m] = 0;
    const uint64_t start = (pdp->start_sector + pdp->hddlog_offset) * QZ_SECTOR_SIZE + uint64_t(c);
    // A short read or a zero byte inside the chunk is only printed; the text and the result are
    // still returned.
    if (hddlog_read_bytes(pdp->dev, start, buffer, uint32_t(m)) != uint32_t(m) || std::strlen(buffer) != size_t(m))
        qz_print("ASSERT: %s,%d\n", "hddlog.cpp", __LINE__);
    return done;
}

int hddlog_info(DriverParam* pdp)
{
    const uint64_t sector = headerSector(pdp);
    BufferHead* bh = keydata_read(pdp->dev, sector, sector + 1, KEY_HDDLOG);
    if (!bh)
        return 1;
    if (rd32(bh->data + 508) == QZ_VALID_FLAG)
        qz_print("hdd log info offset %d sector, stat %d, size %d bytes, cur_offset %d bytes, overwrites %d, index %u\n",
                 int(pdp->hddlog_offset), int(pdp->log_write_error), int(pdp->hddlog_size * QZ_SECTOR_SIZE),
                 int(rd32(bh->data)), int(rd32(bh->data + 4)), rd32(bh->data + 8));
    else
        qz_print("hddlog_get check flag error, dev %d, part %d, hdd_log_offset %d\n", int(pdp->dev), int(pdp->part),
                 int(pdp->hddlog_offset));
    buffer_release(bh);
    return 0;
}

} // namespace qzfs
} // namespace Vidrel
