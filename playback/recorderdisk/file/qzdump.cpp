/*
 * Prints handles, file records and clusters for diagnosis, and gives sector access to the fixed
 * and reserved areas of a driver. The listings walk the current lap and then the previous one, and
 * return a cursor so that a long listing can be taken in portions. The area functions find the
 * driver, check the range and go through the block cache one sector at a time, with each write
 * synced before the next.
 */
#include "file/qzdump.h"

#include <cstring>

#include "buffer/buffer.h"
#include "buffer/qzbase.h"
#include "buffer/qztime.h"
#include "disk/driver.h"
#include "disk/ud.h"

namespace Vidrel {
namespace qzfs {

namespace {

const char* const kTypeNames[] = {"| R", "| A", "| M", "| C", "| H"};
// Bounds the walk in qz_check_chain, so a chain that loops back on itself still ends.
const uint32_t kChainMax = 2048;

void printTime(uint32_t t)
{
    const QzTimeFields f = qz_unpack_time(t);
    qz_print("|%2d-%2d-%2d %2d:%2d:%2d", f.year - 2000, f.month, f.day, f.hour, f.minute, f.second);
}

void driverHeader(bool repeat)
{
    if (repeat)
    {
        qz_print("|dev|part|clus_no |chann| T|AV|    start_time   |     end_time    | file_len|repeat_no|  card_no\n");
        qz_print("|   |    |        |     |  |  |YY-MM-DD HH:MM:SS|YY-MM-DD HH:MM:SS|    KB   |         |         \n");
    }
    else
    {
        qz_print("|dev|part|clus_no |chann| T|AV|    start_time   |     end_time    | file_len|  card_no\n");
        qz_print("|   |    |        |     |  |  |YY-MM-DD HH:MM:SS|YY-MM-DD HH:MM:SS|    KB   |         \n");
    }
}

// Walks the first clusters of a driver from the cursor, once more from the previous lap when the
// current lap runs out; calls `each` until it returns false. The cursor reached, 0 at the end.
template <typename Each>
uint32_t walkFiles(DriverParam* pdp, uint32_t cursor, Each each)
{
    bool jumped = false;
    for (;;)
    {
        uint32_t found = 0;
        if (get_index_clus(pdp, NEXT_ANY_FILE_CLUS, cursor, 0, &found, QZ_ANY_CHANNEL) != 0)
        {
            // The current lap has run out. The search moves to start_cluster2 once, and only from
            // a cursor below it, so a cursor already in the previous lap ends the walk instead of
            // repeating that lap.
            if (jumped || !pdp->start_cluster2 || cursor >= pdp->start_cluster2)
                return 0;
            jumped = true;
            cursor = pdp->start_cluster2;
            continue;
        }
        cursor = found;
        if (!each(found))
            return cursor;
    }
}

// On a failure the sectors before the bad one are already in the caller's buffer.
int cachedRead(uint32_t dev, uint64_t sector, uint32_t count, uint8_t* to)
{
    for (uint32_t i = 0; i < count; ++i)
    {
        BufferHead* bh = buffer_read(dev, sector + i);
        if (!bh)
            return QZ_IO_READ_ERROR;
        std::memcpy(to + size_t(i) * QZ_SECTOR_SIZE, bh->data, QZ_SECTOR_SIZE);
        buffer_release(bh);
    }
    return 0;
}

int cachedWrite(uint32_t dev, uint64_t sector, uint32_t count, const uint8_t* from)
{
    for (uint32_t i = 0; i < count; ++i)
    {
        // The sector is replaced as a whole, so it is taken without reading the disk and then
        // marked uptodate by hand. An error stops the loop with the earlier sectors already
        // written.
        BufferHead* bh = getblk(dev, sector + i);
        if (!bh)
            return QZ_IO_WRITE_ERROR;
        std::memcpy(bh->data, from + size_t(i) * QZ_SECTOR_SIZE, QZ_SECTOR_SIZE);
        bh->uptodate = 1;
        bh->dirty = 1;
        const int r = buffer_sync(bh);
        buffer_release(bh);
        if (r != 0)
            return r;
    }
    return 0;
}

// Selector 0 gives area A and any other value area B; the result is an absolute sector of the
// disk.
uint64_t fixedArea(const DriverParam* pdp, int which)
{
    return pdp->start_sector + pdp->data_offset + (which == 0 ? FIXED_AREA_A_OFFSET : FIXED_AREA_B_OFFSET);
}

} // namespace

void qz_dump_handle(QzHandle h)
{
    // The handle is looked up in the table before any of its fields is read, so a stale one prints
    // nothing.
    if (!qz_file_in_table(h))
        return;
    qz_print("dev:%u\n", h->pdp ? h->pdp->dev : 0);
    qz_print("alarm:%u,", h->type);
    qz_print("channel:%u,", h->channel);
    qz_print("image:%u\n", h->image);
    qz_print("first_cluster:%u,", h->first_cluster);
    qz_print("cur_cluster:%u,", h->cur_cluster);
    qz_print("up_cluster:%u\n", h->up_cluster);
    qz_print("cur_offset:%u,", h->cur_offset);
    qz_print("curr_clus_num:%u,", h->curr_clus_num);
    qz_print("total_clus_num:%u\n", h->total_clus_num);
    qz_print("file_flag:%d\n", int(h->file_flag));
    qz_print("cur_dir_info.first_cluster_no:%u, ", h->cur_dir_info.first_cluster_no);
    qz_print("cur_dir_info.item_num:%u,", h->cur_dir_info.item_num);
    const QzTimeFields f = qz_unpack_time(h->cur_dir_info.start_time);
    qz_print("%4d-%2d-%2d %2d:%2d:%2d\n", f.year, f.month, f.day, f.hour, f.minute, f.second);
}

void qz_dump_handles()
{
    for (int i = 0; i < QZ_MAX_HANDLES; ++i)
    {
        const QzFile* f = qz_file_slot(i);
        if (f->file_flag != FILE_FREE)
            qz_print("%2d channel:%u file_flag:%d\n", i, f->channel, int(f->file_flag));
    }
}

void qz_dump_record(const QzFileInfo* info)
{
    qz_print("|%3u|%4u|%8u|%5u", info->disk, info->partition, info->first_cluster, info->channel);
    // Types 0 to 4 index the table; a higher one is printed as P rather than read past its end.
    qz_print("%s", info->record_type <= 4 ? kTypeNames[info->record_type] : "| P");
    qz_print("|%2d", int(info->av_type));
    printTime(info->start_time);
    printTime(info->end_time);
    qz_print("|%9u", info->length_kb);
    qz_print("|%9u|", unsigned(info->seq_no));
    // In the first cluster of a file up_cluster leads to the user data item, and 0 means there is
    // none. The ten bytes are printed from the last to the first, so data[9] comes out leftmost.
    if (info->up_cluster != 0)
    {
        DriverParam* pdp = get_pdp(info->disk, info->partition);
        uint8_t data[UD_DATA_BYTES];
        if (pdp && ud_read_item(pdp, info->up_cluster, info->first_cluster, data) == 0)
            qz_print(" %02x%02x%02x%02x%02x%02x%02x%02x%02x%02x", data[9], data[8], data[7], data[6], data[5], data[4],
                     data[3], data[2], data[1], data[0]);
    }
    qz_print("\n");
    qz_sleep(10);
}

void qz_dump_driver(DriverParam* pdp)
{
    if (pdp->current_cluster == 0)
    {
        qz_print("the disk is empty\n");
        return;
    }
    qz_print("\ndev=%u\n", pdp->dev);
    driverHeader(false);
    // Starts one below the ring because the search looks beyond its cursor; rev_clus itself is
    // then the first candidate. The test for 0 keeps the subtraction from wrapping.
    walkFiles(pdp, pdp->rev_clus ? pdp->rev_clus - 1 : 0, [pdp](uint32_t clus) {
        QzFileInfo info;
        get_file_info(pdp, clus, &info);
        qz_dump_record(&info);
        return true;
    });
}

void qz_dump_all_drivers()
{
    for (int i = 0; i < QZ_MAX_DRIVERS; ++i)
    {
        DriverParam* pdp = qz_driver_slot(i);
        if (pdp->driver_type <= DRIVER_TYPE_MAX)
            qz_dump_driver(pdp);
    }
}

// Returns the last cluster printed, to be passed back as the next cursor, or 0 when the files have
// run out. A count of 0 prints the header and gives the cursor back.
uint32_t qz_dump_records(uint32_t disk, uint32_t part, uint32_t cursor, uint32_t count)
{
    DriverParam* pdp = get_pdp(disk, part);
    if (!pdp)
        return 0;
    driverHeader(true);
    uint32_t left = count;
    if (left == 0)
        return cursor;
    return walkFiles(pdp, cursor, [pdp, &left](uint32_t clus) {
        QzFileInfo info;
        get_file_info(pdp, clus, &info);
        qz_dump_record(&info);
        // The count is unsigned, so the early return for 0 above is what keeps this decrement from
        // wrapping.
        return --left > 0;
    });
}

// Checks every cluster, not just the first of each file, and lists those whose channel in the
// index differs from the one in the directory item. The scan includes the cursor itself, so a
// caller continues from the returned cluster plus one.
uint32_t qz_dump_channel_mismatch(uint32_t disk, uint32_t part, uint32_t cursor, uint32_t count)
{
    DriverParam* pdp = get_pdp(disk, part);
    if (!pdp || count == 0)
        return 0;
    driverHeader(false);
    const bool trunk = qz_is_trunk(pdp);
    bool jumped = false;
    uint32_t c = cursor < pdp->rev_clus ? pdp->rev_clus : cursor;
    // A cursor beyond the write position belongs to the previous lap. With the position at 500 and
    // a previous lap from 756 to 9000, cursor 0 scans up to 500 and then 756 to 9000, while cursor
    // 800 scans 800 to 9000 only.
    uint32_t end = c > pdp->current_cluster ? pdp->end_cluster2 : pdp->current_cluster;
    uint32_t left = count;
    for (;;)
    {
        if (c > end || c >= pdp->total_clus)
        {
            if (jumped || !pdp->start_cluster2 || c > pdp->start_cluster2)
                return 0;
            jumped = true;
            c = pdp->start_cluster2;
            end = pdp->end_cluster2;
            continue;
        }
        uint8_t index = 0;
        uint32_t indexChannel = 0;
        DirItem d;
        // Clusters in the special state, and those whose index or directory entry cannot be read,
        // are passed over without a message.
        if (get_index_item_info(pdp, c, &index) == 0 && index_state(index) != INDEX_STATE_SPECIAL &&
            get_index_channel(pdp, c, &indexChannel) == 0 && get_dir_item_info(pdp, c, &d) == 0 &&
            dir_item_channel(&d, trunk) != indexChannel)
        {
            QzFileInfo info;
            get_file_info(pdp, c, &info);
            qz_dump_record(&info);
            if (--left == 0)
                return c;
        }
        ++c;
    }
}

void dump_clus(uint32_t disk, uint32_t part, uint32_t clus)
{
    DriverParam* pdp = get_pdp(disk, part);
    if (!pdp)
        return;
    DirItem d;
    if (get_dir_item_info(pdp, clus, &d) != 0)
        return;
    const bool trunk = qz_is_trunk(pdp);
    qz_print("dir_flag  | 0x%02x\n", d.item_flag);
    qz_print("card_info | [CH %d] [ALARM %d] [AV %d]\n", int(dir_item_channel(&d, trunk)), int(dir_item_record_type(&d)),
             int(dir_item_av_type(&d)));
    qz_print("start_time|");
    qz_time_print(d.start_time);
    qz_print("end_time  |");
    qz_time_print(d.end_time);
    qz_print("clus_no   | %d\n", int(d.seq_no));
    qz_print("relation  | [FC %6u] [UC %6u] [DC %6u]\n", d.first_cluster_no, d.up_cluster_no, d.down_cluster_no);
    // Only the first cluster of a file uses up_cluster_no for its user data item, hence both
    // tests.
    if (clus == d.first_cluster_no && d.up_cluster_no != 0)
    {
        uint8_t data[UD_DATA_BYTES];
        if (ud_read_item(pdp, d.up_cluster_no, clus, data) == 0)
        {
            // The print takes a 16-byte item, so the bytes beyond the user data are zeroed first.
            uint8_t item[16] = {};
            std::memcpy(item, data, UD_DATA_BYTES);
            ud_print_card_no(item);
        }
    }
    uint8_t index = 0, ext = 0, second = 0;
    if (get_index_item_info(pdp, clus, &index) == 0 && get_index_item_ext(pdp, clus, &ext) == 0 &&
        get_second_index_item_info(pdp, clus, &second) == 0)
    {
        qz_print("dump_clus, pro_ch:%u   ext_ch:%u\n", unsigned(index_pro_channel(index)), unsigned(ext));
        qz_print("index_flag| [CH %d] [FLAG %d]\n", int(index_channel(index, ext, trunk)), int(index_state(index)));
        qz_print("second_index_flag |[SECOND_FLAG %d]\n", int(second));
    }
}

// Returns 1 only when a directory item cannot be read. An unknown driver, a chain still open for
// writing and one cut off at kChainMax give 0 as well. The printed count is the number of links
// followed: three clusters give 2.
int qz_check_chain(uint32_t disk, uint32_t part, uint32_t first)
{
    DriverParam* pdp = get_pdp(disk, part);
    if (!pdp)
        return 0;
    uint32_t clus = first;
    for (uint32_t count = 0; count < kChainMax; ++count)
    {
        DirItem d;
        if (get_dir_item_info(pdp, clus, &d) != 0)
            return 1;
        if (d.down_cluster_no == 0)
        {
            qz_print("begin_clus:%u,last_clus:%u, count:%u\n", first, clus, count);
            return 0;
        }
        if (d.down_cluster_no == DOWN_CLUSTER_OPEN)
            return 0;
        clus = d.down_cluster_no;
        qz_print("next_clus = %u\n", clus);
    }
    return 0;
}

// Works in whole sectors, with offset and count both rounded down. With 512-byte sectors, offset
// 700 and count 1100 read two sectors from the start of sector 1.
int qz_read_fixed_area(int which, uint32_t disk, uint32_t part, uint32_t offset, uint32_t count, void* buffer)
{
    DriverParam* pdp = get_pdp(disk, part);
    if (!pdp || offset >= QZ_FIXED_AREA_BYTES + QZ_SECTOR_SIZE)
        return 1;
    if (pdp->error_flag)
        return QZ_IO_WRITE_ERROR;
    return cachedRead(pdp->dev, fixedArea(pdp, which) + offset / QZ_SECTOR_SIZE, count / QZ_SECTOR_SIZE,
                      static_cast<uint8_t*>(buffer));
}

int qz_write_fixed_area(int which, uint32_t disk, uint32_t part, uint32_t offset, uint32_t count, const void* data)
{
    DriverParam* pdp = get_pdp(disk, part);
    // The sum is formed in 64 bits so that a large count cannot wrap round and pass the test.
    if (!pdp || offset > QZ_FIXED_AREA_BYTES + QZ_SECTOR_SIZE - 1 || uint64_t(offset) + count > QZ_FIXED_AREA_BYTES)
        return 1;
    if (pdp->error_flag)
        return QZ_IO_WRITE_ERROR;
    const uint64_t sector = fixedArea(pdp, which) + offset / QZ_SECTOR_SIZE;
    // The divisions drop remainders, so a write of a sector or more needs an offset and a count
    // that are multiples of the sector size.
    if (count >= QZ_SECTOR_SIZE)
        return cachedWrite(pdp->dev, sector, count / QZ_SECTOR_SIZE, static_cast<const uint8_t*>(data));
    // A short write changes exactly its bytes, also when they run on into the next sector.
    const uint8_t* from = static_cast<const uint8_t*>(data);
    uint32_t at = offset % QZ_SECTOR_SIZE;
    uint32_t done = 0;
    // Each sector is read, patched and synced in turn, and only the first starts at an inner
    // offset. With 512-byte sectors, 100 bytes at offset 1000 become 24 bytes at 488 of sector 1
    // and 76 at the start of sector 2.
    for (uint64_t s = sector; done < count; ++s, at = 0)
    {
        const uint32_t n = count - done < QZ_SECTOR_SIZE - at ? count - done : QZ_SECTOR_SIZE - at;
        BufferHead* bh = buffer_read(pdp->dev, s);
        if (!bh)
            return 0;
        std::memcpy(bh->data + at, from + done, n);
        bh->dirty = 1;
        const int r = buffer_sync(bh);
        buffer_release(bh);
        if (r != 0)
            return r;
        done += n;
    }
    return 0;
}

// The size is in sectors, the unit of the two rev_area functions below. It is returned and also
// stored when out is given; without a driver the result is -1 and out is left untouched.
int qz_get_sql_size(uint32_t disk, uint32_t part, uint32_t* out)
{
    DriverParam* pdp = get_pdp(disk, part);
    if (!pdp)
    {
        qz_print("No such driver! dev:%u,part:%u\n", disk, part);
        return -1;
    }
    if (out)
        *out = pdp->sql_total_cap;
    return int(pdp->sql_total_cap);
}

namespace {

// Shared entry check of the reserved area functions. On failure it returns null and sets the
// result to -7 for an unknown driver or -10 for a bad range; on success the result is not touched.
DriverParam* sqlDriver(const char* name, uint32_t disk, uint32_t part, uint64_t offset, uint32_t count, int* result)
{
    DriverParam* pdp = get_pdp(disk, part);
    if (!pdp)
    {
        qz_print("error! %s get_pdp(%u,%u) failed.\n", name, disk, part);
        *result = -7;
        return nullptr;
    }
    // Offset and count come from the caller: their sum may not wrap past the area's start.
    if (offset > pdp->sql_total_cap || count > pdp->sql_total_cap - offset)
    {
        qz_print("error! %s out_of_range. off:%llu, sec:%u, sql_total_cap:%u\n", name, (unsigned long long)offset, count,
                 pdp->sql_total_cap);
        *result = -10;
        return nullptr;
    }
    return pdp;
}

} // namespace

// Offset and count are in sectors here, unlike the byte values of the fixed areas, so the buffer
// must hold count times the sector size.
int qz_read_rev_area(uint32_t disk, uint32_t part, uint64_t offset, uint32_t count, void* buffer)
{
    int r = 0;
    DriverParam* pdp = sqlDriver("qz_read_rev_area", disk, part, offset, count, &r);
    if (!pdp)
        return r;
    return cachedRead(pdp->dev, pdp->start_sector + pdp->sql_offset + offset, count, static_cast<uint8_t*>(buffer));
}

// An error part way leaves the earlier sectors changed on disk, because cachedWrite syncs them one
// by one.
int qz_write_rev_area(uint32_t disk, uint32_t part, uint64_t offset, uint32_t count, const void* data)
{
    int r = 0;
    DriverParam* pdp = sqlDriver("qz_write_rev_area", disk, part, offset, count, &r);
    if (!pdp)
        return r;
    return cachedWrite(pdp->dev, pdp->start_sector + pdp->sql_offset + offset, count, static_cast<const uint8_t*>(data));
}

void qz_notify_start_disk_detect_start() { qz_print("qz_notify_start_disk_detect-------start\n"); }

void qz_notify_start_disk_detect_over() { qz_print("qz_notify_start_disk_detect-------over\n"); }

} // namespace qzfs
} // namespace Vidrel
