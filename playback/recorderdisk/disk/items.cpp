/*
 * Reads and changes the per-cluster records of a driver: directory items, sixteen to a sector, and
 * three tables with one byte per cluster, holding the index state, the channel extension and a
 * second flag. Accessors go through the buffer cache, and every buffer taken has to be released on
 * each way out. A change marks its sector dirty and is written at once only if flush is asked for.
 * Above the accessors are the walk along the down links of a chain and the search that steps from
 * cluster to cluster, testing state, channel and second flag.
 */
#include "disk/items.h"

#include <cstring>

#include "buffer/qzbase.h"
#include "buffer/qztime.h"
#include "disk/driver.h"
#include "disk/fieldcodec.h"

namespace Vidrel {
namespace qzfs {

// Any value but 0 switches the adapted length calculation on in get_file_info.
int g_fs_adapt = 0;
// Shared by all drivers. make_dir_item stamps it on new items, and being one byte it goes from 255
// back to 0.
uint8_t g_qz_seq_no = 0;

namespace {

// The one list of byte offsets for both directions: the encoder passes a const record and the
// decoder a writable one, so a field moved here moves in both.
template <typename Info, typename Visit>
void fileInfoFields(Info& f, const Visit& v)
{
    v(0, f.channel);
    v(4, f.record_type);
    v(5, f.locked);
    v(6, f.av_type);
    v(7, f.image);
    v(8, f.seq_no);
    v(12, f.start_time);
    v(16, f.end_time);
    v(20, f.length_kb);
    v(24, f.disk);
    v(28, f.partition);
    v(32, f.first_cluster);
    v(36, f.up_cluster);
}

} // namespace

void encode_file_info(const QzFileInfo* f, uint8_t* b)
{
    // Bytes that no field covers are cleared, so the encoded record never carries leftovers of the
    // caller's memory.
    std::memset(b, 0, QZ_FILE_INFO_SIZE);
    fileInfoFields(*f, FieldEncoder{b});
}

void decode_file_info(const uint8_t* b, QzFileInfo* f) { fileInfoFields(*f, FieldDecoder{b}); }

namespace {

// The values only name the calling accessor in the range message, where they are printed as the
// line; nothing branches on them.
enum Operation
{
    OP_GET_INFO = 1,
    OP_GET_TIME,
    OP_GET_TIME1,
    OP_SET_INFO,
    OP_SET_DOWN,
    OP_SET_UP,
    OP_SET_END_TIME,
    OP_SET_LAST,
    OP_CLEAR_DOWN,
    OP_SET_FIRST,
    OP_GET_NEXT
};

bool clusterInRange(const DriverParam* pdp, uint32_t clus, int op)
{
    // The bound is inclusive: with total_clus 100, cluster 100 passes and 101 is refused.
    if (clus <= pdp->total_clus)
        return true;
    qz_print("GET_DIR_ITEM(%d %d) total:%d failed line:%d!!!!!!!!!!!!\n", int(pdp->dev), int(clus),
             int(pdp->total_clus), op);
    return false;
}

uint64_t absolute(const DriverParam* pdp, uint64_t relative) { return pdp->start_sector + relative; }

// A held buffer of a sector relative to the driver's start, or null (read failure reported).
BufferHead* readRelative(DriverParam* pdp, uint64_t relative) { return buffer_read(pdp->dev, absolute(pdp, relative)); }

int handled(DriverParam* pdp, uint64_t relative, int code)
{
    // Only these three codes reach the write-error handler; 0 and the rest pass straight through,
    // so callers can wrap their return value without testing it first.
    if (code == QZ_ERR_READ || code == QZ_ERR_WRITE || code == QZ_ERR_DEVICE_GONE)
        qz_deal_write_error(pdp, absolute(pdp, relative), code);
    return code;
}

// Changes one directory item in its cached sector; with flush the sector is written now.
template <typename Change>
int changeItem(DriverParam* pdp, uint32_t clus, int op, bool flush, Change change)
{
    if (!clusterInRange(pdp, clus, op))
        return QZ_ERR_RANGE;
    const uint64_t sector = dir_item_sector(pdp, clus);
    BufferHead* bh = readRelative(pdp, sector);
    if (!bh)
        return handled(pdp, sector, QZ_ERR_READ);
    // Cluster 35 is slot 3 of its sector, since 35 % 16 = 3, and starts 3 * DIR_ITEM_SIZE bytes
    // in.
    uint8_t* raw = bh->data + (clus % 16) * DIR_ITEM_SIZE;
    DirItem item;
    decode_dir_item(raw, &item);
    // The change works on the decoded item, so fields it leaves alone are written back with the
    // values they had.
    change(item);
    encode_dir_item(&item, raw);
    bh->dirty = 1;
    // The buffer is marked dirty before the sync and released only after it. Without flush the
    // change stays in the cache and 0 says nothing about the disk.
    const int code = flush ? buffer_sync(bh) : 0;
    buffer_release(bh);
    return handled(pdp, sector, code);
}

int readByte(DriverParam* pdp, uint64_t sector, uint32_t clus, uint8_t* out)
{
    BufferHead* bh = readRelative(pdp, sector);
    // A failed read is returned without telling the write-error handler, unlike in the functions
    // that change a record.
    if (!bh)
        return QZ_ERR_READ;
    *out = bh->data[clus % 512];
    buffer_release(bh);
    return 0;
}

template <typename Change>
int changeByte(DriverParam* pdp, uint64_t sector, uint32_t clus, bool flush, Change change)
{
    BufferHead* bh = readRelative(pdp, sector);
    if (!bh)
        return handled(pdp, sector, QZ_ERR_READ);
    // Cluster 1000 is byte 488 of its sector. The reference points into the held buffer, so it
    // must not be used after the release.
    uint8_t& byte = bh->data[clus % 512];
    // The callback can refuse by returning false. The sector then stays as it was and the result
    // is 0, so a refusal looks like success to the caller.
    if (!change(byte))
    {
        buffer_release(bh);
        return 0;
    }
    bh->dirty = 1;
    const int code = flush ? buffer_sync(bh) : 0;
    buffer_release(bh);
    return handled(pdp, sector, code);
}

int writeByte(DriverParam* pdp, uint64_t sector, uint32_t clus, uint8_t value, bool flush)
{
    return changeByte(pdp, sector, clus, flush, [&](uint8_t& b) {
        b = value;
        return true;
    });
}

} // namespace

int get_dir_item_info(DriverParam* pdp, uint32_t clus, DirItem* out)
{
    if (!clusterInRange(pdp, clus, OP_GET_INFO))
        return QZ_ERR_RANGE;
    BufferHead* bh = readRelative(pdp, dir_item_sector(pdp, clus));
    if (!bh)
        return QZ_ERR_READ;
    decode_dir_item(bh->data + (clus % 16) * DIR_ITEM_SIZE, out);
    buffer_release(bh);
    return 0;
}

int get_dir_item_time(DriverParam* pdp, uint32_t clus, uint32_t* out)
{
    if (!clusterInRange(pdp, clus, OP_GET_TIME))
        return QZ_ERR_RANGE;
    DirItem item;
    const int r = get_dir_item_info(pdp, clus, &item);
    // On failure the output is left untouched, so callers must look at the result before using the
    // time.
    if (r == 0)
        *out = item.start_time;
    return r;
}

int get_dir_item_time1(DriverParam* pdp, uint32_t clus, uint32_t* out)
{
    if (!clusterInRange(pdp, clus, OP_GET_TIME1))
        return QZ_ERR_RANGE;
    BufferHead* bh = readRelative(pdp, dir_item_sector(pdp, clus));
    if (!bh)
        return QZ_ERR_READ;
    uint8_t* raw = bh->data + (clus % 16) * DIR_ITEM_SIZE;
    DirItem item;
    decode_dir_item(raw, &item);
    buffer_release(bh);
    // While the chain goes on, a cluster ends where the next one starts, so the linked cluster's
    // start time is returned. Only the last cluster of a chain, or one still open, is judged by
    // its own end time.
    if (item.down_cluster_no != 0 && item.down_cluster_no != DOWN_CLUSTER_OPEN)
        return get_dir_item_time(pdp, item.down_cluster_no, out);
    if (item.end_time == item.start_time)
    {
        // A cluster ends at least one second after it starts; only the cached copy learns it.
        item.end_time = qz_packed_add(item.end_time, 1);
        wr32(raw + 8, item.end_time);
    }
    *out = item.end_time;
    return 0;
}

int set_dir_item_info(DriverParam* pdp, uint32_t clus, const DirItem* item, bool flush)
{
    // The stored item is replaced whole. A caller that wants to keep some fields has to read the
    // item first, as freeSearchSpecial does.
    return changeItem(pdp, clus, OP_SET_INFO, flush, [&](DirItem& d) { d = *item; });
}

int set_dir_item_down_clus(DriverParam* pdp, uint32_t clus, uint32_t next, bool flush)
{
    // The other item is written with this sector when both lie in it.
    const bool apart = dir_item_sector(pdp, clus) != dir_item_sector(pdp, next);
    // For two items in one sector, such as those of clusters 33 and 40, a requested flush is
    // dropped here. The caller must then write the other item with flush, or the link stays in the
    // cache.
    return changeItem(pdp, clus, OP_SET_DOWN, flush && apart, [&](DirItem& d) { d.down_cluster_no = next; });
}

int set_dir_item_up_clus(DriverParam* pdp, uint32_t clus, uint32_t value, bool flush)
{
    return changeItem(pdp, clus, OP_SET_UP, flush, [&](DirItem& d) { d.up_cluster_no = value; });
}

int set_dir_item_end_time(DriverParam* pdp, uint32_t clus, uint32_t time, bool flush)
{
    return changeItem(pdp, clus, OP_SET_END_TIME, flush, [&](DirItem& d) { d.end_time = time; });
}

int set_dir_last_item(DriverParam* pdp, uint32_t clus, uint16_t end_length, uint32_t end_time, bool flush)
{
    // A down link of 0 closes the chain; it replaces either the open mark or a link to a further
    // cluster, which is thereby cut off.
    return changeItem(pdp, clus, OP_SET_LAST, flush, [&](DirItem& d) {
        d.end_time = end_time;
        d.end_length = end_length;
        d.down_cluster_no = 0;
    });
}

int clear_dir_item_down_clus(DriverParam* pdp, uint32_t clus, bool flush)
{
    // Ends the chain at this cluster but keeps its end time and length, unlike set_dir_last_item.
    return changeItem(pdp, clus, OP_CLEAR_DOWN, flush, [&](DirItem& d) { d.down_cluster_no = 0; });
}

int set_dir_first_item(DriverParam* pdp, uint32_t first, uint16_t end_length, uint16_t item_num, uint32_t time, bool flush)
{
    // The down link is not touched, so the first cluster stays joined to the rest of its chain.
    return changeItem(pdp, first, OP_SET_FIRST, flush, [&](DirItem& d) {
        d.end_time = time;
        d.end_length = end_length;
        d.item_num = item_num;
    });
}

int get_next_clus(DriverParam* pdp, uint32_t clus, uint32_t* out)
{
    if (!clusterInRange(pdp, clus, OP_GET_NEXT))
        return QZ_ERR_RANGE;
    DirItem item;
    // The value handed back may also be 0 or DOWN_CLUSTER_OPEN, neither of which is a cluster to
    // go on to; callers must test for both.
    const int r = get_dir_item_info(pdp, clus, &item);
    if (r != 0)
    {
        qz_print("Error %d : get_dir_item_info(pdp, current_clus, &dir_info)\n", r);
        return r;
    }
    *out = item.down_cluster_no;
    return 0;
}

// Fills the record in memory only; the caller has to store it with set_dir_item_info. A new item
// starts and ends at the present time and is open, which follow_chain takes as the end of the
// chain.
void make_dir_item(DirItem* item, uint32_t channel, uint8_t av_type, uint8_t record_type, uint8_t image,
                   uint8_t item_flag, uint32_t up, uint32_t first, uint16_t item_num, uint16_t idx_length)
{
    std::memset(item, 0, sizeof *item);
    uint32_t now = 0;
    qz_packed_now(&now);
    item->item_flag = item_flag;
    dir_item_set_types(item, av_type, record_type);
    dir_item_set_channel(item, channel);
    item->item_num = item_num;
    item->start_time = now;
    item->end_time = now;
    item->down_cluster_no = DOWN_CLUSTER_OPEN;
    item->end_length = 0;
    item->idx_length = idx_length;
    item->up_cluster_no = up;
    item->first_cluster_no = first;
    item->image = image;
    item->seq_no = g_qz_seq_no;
    // The counter moves after the stamp: with the counter at 7, an item with item_num 0 gets 7,
    // and items made after it get 8 until the next item_num 0.
    if (item_num == 0)
        ++g_qz_seq_no;
}

int get_file_info(DriverParam* pdp, uint32_t clus, QzFileInfo* out)
{
    DirItem item;
    // Cleared because first_cluster_no is used for the lock lookup below even when the item could
    // not be read; the lookup then asks for cluster 0.
    std::memset(&item, 0, sizeof item);
    std::memset(out, 0, sizeof *out);
    const int r = get_dir_item_info(pdp, clus, &item);
    if (r == 0)
    {
        out->channel = dir_item_channel(&item, qz_is_trunk(pdp));
        out->record_type = dir_item_record_type(&item);
        out->av_type = dir_item_av_type(&item);
        out->image = item.image;
        out->seq_no = item.seq_no;
        out->start_time = item.start_time;
        out->end_time = item.end_time;
        out->length_kb = dir_item_length_kb(&item, pdp->sec_pre_clus, pdp->bytes_per_sector, g_fs_adapt != 0);
        out->disk = pdp->dev;
        out->partition = pdp->part;
        out->first_cluster = item.first_cluster_no;
        out->up_cluster = item.up_cluster_no;
    }
    uint8_t flag = 0;
    // The lock is looked up at the file's first cluster, so any cluster of the file reports the
    // same lock. Flag 5 is what freeSearchSpecial makes of 1, hence both count. If this read
    // fails, locked stays 0 and the function's result does not show it.
    if (get_second_index_item_info(pdp, item.first_cluster_no, &flag) == 0)
        out->locked = (flag == 1 || flag == 5) ? 1 : 0;
    return r;
}

int get_index_item_info(DriverParam* pdp, uint32_t clus, uint8_t* out)
{
    return readByte(pdp, index_item_sector(pdp, clus), clus, out);
}

int set_index_item_info(DriverParam* pdp, uint32_t clus, uint8_t index, bool flush)
{
    return changeByte(pdp, index_item_sector(pdp, clus), clus, flush, [&](uint8_t& b) {
        // A special cluster keeps its index byte, and the caller still gets 0. Taking a cluster
        // out of the special state needs set_index_item_state, which has no such test.
        if (index_state(b) == INDEX_STATE_SPECIAL)
            return false;
        b = index;
        return true;
    });
}

int set_index_item_state(DriverParam* pdp, uint32_t clus, uint8_t state, bool flush)
{
    return changeByte(pdp, index_item_sector(pdp, clus), clus, flush, [&](uint8_t& b) {
        // The state is held in the top two bits and the lower six are kept: 0xC5 with state 1
        // gives 0x05 | 0x40 = 0x45.
        b = uint8_t((b & 0x3F) | (state & 3) << 6);
        return true;
    });
}

int get_index_item_ext(DriverParam* pdp, uint32_t clus, uint8_t* out)
{
    return readByte(pdp, ext_channel_sector(pdp, clus), clus, out);
}

int set_index_item_info_ext(DriverParam* pdp, uint32_t clus, uint8_t ext, bool flush)
{
    return writeByte(pdp, ext_channel_sector(pdp, clus), clus, ext, flush);
}

int get_second_index_item_info(DriverParam* pdp, uint32_t clus, uint8_t* out)
{
    return readByte(pdp, second_index_sector(pdp, clus), clus, out);
}

int set_second_index_item_info(DriverParam* pdp, uint32_t clus, uint8_t flag, bool flush)
{
    return writeByte(pdp, second_index_sector(pdp, clus), clus, flag, flush);
}

int get_index_channel(DriverParam* pdp, uint32_t clus, uint32_t* out)
{
    uint8_t index = 0, ext = 0;
    int r = get_index_item_info(pdp, clus, &index);
    // The channel is spread over the index byte and the extension byte, so both reads must succeed
    // before the output is written. Trunk drivers combine the two differently.
    if (r == 0)
        r = get_index_item_ext(pdp, clus, &ext);
    if (r == 0)
        *out = index_channel(index, ext, qz_is_trunk(pdp));
    return r;
}

// Counts links, not clusters: the chain 5, 9, 12 gives count 2 and last 12, and a single cluster
// gives count 0 and itself as last.
int follow_chain(DriverParam* pdp, uint32_t clus, uint32_t* count, uint32_t* last)
{
    uint32_t steps = 0;
    uint32_t at = clus;
    for (;;)
    {
        DirItem item;
        const int r = get_dir_item_info(pdp, at, &item);
        if (r != 0)
        {
            // Only a failure on the starting cluster is an error. Later on, an unreadable or
            // out-of-range link ends the walk with success, and last is then the cluster that
            // could not be read.
            if (steps == 0)
                return r;
            break;
        }
        if (item.down_cluster_no == 0 || item.down_cluster_no == DOWN_CLUSTER_OPEN)
            break;
        // Links read from the disk may form a loop.
        if (steps > pdp->total_clus)
            return QZ_ERR_RANGE;
        at = item.down_cluster_no;
        ++steps;
    }
    *count = steps;
    *last = at;
    return 0;
}

int count_clusters(DriverParam* pdp, uint32_t clus, uint32_t* count, uint32_t* last)
{
    // The result is 0 on every path. Without an index, or after a failed walk, the outputs keep
    // what the caller put there, so they should be preset.
    if (pdp->index_offset == 0)
        return 0;
    uint32_t c = 0, l = 0;
    if (follow_chain(pdp, clus, &c, &l) == 0)
    {
        *count = c;
        *last = l;
    }
    return 0;
}

namespace {

bool isBackward(int type)
{
    // These types step downwards, which also turns round the side of the start on which a limit is
    // applied.
    return type == PRE_CHANNEL_CLUS || type == PRE_FILE_CLUS || type == PRE_CHANNEL_CLUS_STOP ||
           type == PRE_CHANNEL_CLUS_FILE;
}

// The index and extension sectors of the cluster being looked at, moved together.
class IndexCursor
{
public:
    explicit IndexCursor(DriverParam* pdp) : m_pdp(pdp), m_trunk(qz_is_trunk(pdp)) {}
    ~IndexCursor() { drop(); }
    // A copy would release the same two buffers a second time in its destructor.
    IndexCursor(const IndexCursor&) = delete;
    IndexCursor& operator=(const IndexCursor&) = delete;

    // 0, or the read failure (the write-error handler has been told).
    int at(uint32_t clus)
    {
        const uint64_t block = clus / 512;
        // Moving within a block of 512 clusters costs no read. The buffer has to be tested as
        // well, since m_block starts at 0 and block 0 would otherwise seem loaded.
        if (m_index && m_block == block)
        {
            m_clus = clus;
            return 0;
        }
        drop();
        const uint64_t indexSector = index_item_sector(m_pdp, clus);
        m_index = readRelative(m_pdp, indexSector);
        if (!m_index)
            return handled(m_pdp, indexSector, QZ_ERR_READ);
        const uint64_t extSector = ext_channel_sector(m_pdp, clus);
        m_ext = readRelative(m_pdp, extSector);
        if (!m_ext)
        {
            // The index buffer is given back too, so the cursor holds either both sectors or
            // neither, and the next call loads them afresh.
            drop();
            return handled(m_pdp, extSector, QZ_ERR_READ);
        }
        m_block = block;
        m_clus = clus;
        return 0;
    }
    // Valid only after at() has returned 0 and until refresh(); the buffers are null otherwise.
    // The same goes for channel().
    uint8_t state() const { return index_state(m_index->data[m_clus % 512]); }
    uint32_t channel() const
    {
        return index_channel(m_index->data[m_clus % 512], m_ext->data[m_clus % 512], m_trunk);
    }
    void refresh() { drop(); }

private:
    void drop()
    {
        buffer_release(m_index);
        buffer_release(m_ext);
        m_index = m_ext = nullptr;
    }

    DriverParam* m_pdp;
    bool m_trunk;
    BufferHead* m_index = nullptr;
    BufferHead* m_ext = nullptr;
    uint64_t m_block = 0;
    uint32_t m_clus = 0;
};

uint8_t secondFlag(DriverParam* pdp, uint32_t clus)
{
    // On a failed read 0xFF remains, which equals none of the flags the search accepts, so the
    // cluster is simply not taken and the walk goes on.
    uint8_t flag = 0xFF;
    get_second_index_item_info(pdp, clus, &flag);
    return flag;
}

// Skipping a special cluster while looking for one to write: locked clusters are marked as
// passed, released ones are taken back. Sets *take when the cluster may be written.
int freeSearchSpecial(DriverParam* pdp, uint32_t clus, bool* take)
{
    *take = false;
    uint8_t flag = 0;
    int r = get_second_index_item_info(pdp, clus, &flag);
    if (r != 0)
        return r;
    uint32_t now = 0;
    qz_packed_now(&now);
    // Flags 3 and 6 mark a released cluster. Its flag is cleared and its state moved out of
    // special, both written at once, before it is offered for writing.
    if (flag == 3 || flag == 6)
    {
        r = set_second_index_item_info(pdp, clus, 0, true);
        if (r != 0)
        {
            qz_print("Error %d : set_second_index_item_info(pdp, temp_clus, 0, TRUE)\n", r);
            return r;
        }
        r = set_index_item_state(pdp, clus, INDEX_STATE_NEXT, true);
        if (r != 0)
        {
            qz_print("Error %d : set_index_item_state(pdp, temp_clus, 0, TRUE)\n", r);
            return r;
        }
        *take = true;
        return 0;
    }
    if (flag == 1 || flag == 2)
    {
        // The lock is kept, but 1 becomes 5 and 2 becomes 4 to show that the writer has been past.
        // Clusters already at 4 or 5 are not changed again.
        r = set_second_index_item_info(pdp, clus, flag == 1 ? 5 : 4, true);
        if (r != 0)
        {
            qz_print("Error %d : set_second_index_item_info(pdp, temp_clus, flag, TRUE)\n", r);
            return r;
        }
    }
    DirItem item;
    r = get_dir_item_info(pdp, clus, &item);
    if (r != 0)
    {
        qz_print("Error %d : get_dir_item_info(pdp, temp_clus, &dir_item)\n", r);
        return r;
    }
    item.start_time = now;
    item.end_time = now;
    // flag still holds the value read at the start, so 1 and 2 are tested next to their successors
    // 4 and 5. These clusters keep their link to the first cluster; any other becomes its own
    // first.
    if (flag != 1 && flag != 2 && flag != 4 && flag != 5)
        item.first_cluster_no = clus;
    r = set_dir_item_info(pdp, clus, &item, true);
    if (r != 0)
        qz_print("Error %d : set_dir_item_info(pdp, temp_clus, &dir_item, TRUE)\n", r);
    return r;
}

typedef bool (*ChannelTest)(const void* arg, uint32_t channel);

// Walks from the cluster next to clus, so clus itself is not a hit except for types that have no
// walk. matches and arg hide whether one channel or a set is wanted. With multi the step is always
// upwards.
int search(DriverParam* pdp, int type, uint32_t clus, uint32_t limit, uint32_t* out, ChannelTest matches,
           const void* arg, bool multi)
{
    // A start inside the reserved clusters is moved so that the first step lands on rev_clus: with
    // rev_clus 4 and clus 1, the walk starts from 3 and looks at 4 first.
    if (type == FREE_CLUS && clus < pdp->rev_clus)
        clus = pdp->rev_clus - 1;

    uint32_t lo, hi;
    const bool backward = !multi && isBackward(type);
    if (limit != 0)
    {
        lo = backward ? limit : clus;
        hi = backward ? clus : limit;
    }
    else if (clus > pdp->current_cluster)
    {
        // Without a limit the hit must lie in the same lap as the start. With current_cluster 500
        // and end_cluster2 900, a start at 600 allows 501 to 900, and a start at 200 allows
        // rev_clus to 500.
        lo = pdp->current_cluster + 1;
        hi = pdp->end_cluster2;
    }
    else
    {
        lo = pdp->rev_clus;
        hi = pdp->current_cluster;
    }

    IndexCursor cursor(pdp);
    int r = cursor.at(clus);
    if (r != 0)
        return r;
    // The state and channel of the start are taken before the cursor moves, as the stop tests and
    // NEXT_CHANNEL_DATA_CLUS compare against them.
    const uint8_t startState = cursor.state();
    const uint32_t startChannel = cursor.channel();

    const bool knownType = multi ? true
                                 : (type == FREE_CLUS || type == NEXT_CHANNEL_CLUS || type == NEXT_FILE_CLUS ||
                                    type == NEXT_SAME_FILE_CLUS || type == NEXT_SPECIAL_CLUS || backward ||
                                    type == NEXT_CHANNEL_DATA_CLUS || type == NEXT_ANY_FILE_CLUS);
    const bool multiWalk = multi && (type == FREE_CLUS || type == NEXT_CHANNEL_CLUS || type == NEXT_CHANNEL_DATA_CLUS ||
                                     type == NEXT_FILE_CLUS || type == NEXT_ANY_FILE_CLUS);
    if (!knownType || (multi && !multiWalk))
    {
        // Types without a walk give back the start itself if it is in range. With multi this
        // includes the backward types, NEXT_SAME_FILE_CLUS and NEXT_SPECIAL_CLUS.
        if (clus < lo || clus > hi)
            return QZ_ERR_READ;
        *out = clus;
        return 0;
    }

    // These two types must not step back out of a file. The first refuses any start that is not a
    // continuation cluster, the second only a first cluster of a wanted channel.
    if (!multi && type == PRE_CHANNEL_CLUS_STOP && startState != INDEX_STATE_NEXT)
        return QZ_ERR_NEW_FILE;
    if (!multi && type == PRE_CHANNEL_CLUS_FILE && startState == INDEX_STATE_FIRST && matches(arg, startChannel))
        return QZ_ERR_NEW_FILE;

    uint32_t at = clus;
    uint32_t found = 0;
    for (;;)
    {
        if (backward)
        {
            // Tested before the decrement, because the unsigned number would wrap from 0 to a huge
            // cluster.
            if (at == 0)
                return QZ_ERR_END;
            --at;
        }
        else
        {
            ++at;
            if (at >= pdp->total_clus)
                return QZ_ERR_END;
        }
        r = cursor.at(at);
        if (r != 0)
            return r;
        const uint8_t st = cursor.state();
        const uint32_t ch = cursor.channel();
        bool take = false;
        if (multi)
        {
            if (!matches(arg, ch))
                continue;
            if (type == FREE_CLUS || type == NEXT_CHANNEL_CLUS || type == NEXT_CHANNEL_DATA_CLUS)
            {
                if (st != INDEX_STATE_SPECIAL)
                    take = true;
                else
                {
                    const uint8_t sf = secondFlag(pdp, at);
                    // A special cluster counts as recorded data here only with flag 1 or 2; with 4
                    // or 5 the writer has already passed it.
                    take = sf == 1 || sf == 2;
                }
            }
            else
            {
                if (st == INDEX_STATE_FIRST || st == INDEX_STATE_FIRST_CONT)
                    take = true;
                else if (st == INDEX_STATE_SPECIAL)
                    take = secondFlag(pdp, at) == 1;
            }
        }
        else
        {
            switch (type)
            {
            case FREE_CLUS:
                if (st != INDEX_STATE_SPECIAL)
                    take = true;
                else if (at >= pdp->rev_clus)
                {
                    // The cursor lets go of its sectors first, because the call below may change
                    // this cluster's index byte. The next at() then loads the sectors again and
                    // sees the new state.
                    cursor.refresh();
                    r = freeSearchSpecial(pdp, at, &take);
                    if (r != 0)
                        return r;
                }
                break;
            case NEXT_CHANNEL_CLUS:
                if (matches(arg, ch))
                {
                    if (st != INDEX_STATE_SPECIAL)
                        take = true;
                    else
                    {
                        const uint8_t sf = secondFlag(pdp, at);
                        take = sf == 1 || sf == 2;
                    }
                }
                break;
            case NEXT_FILE_CLUS:
                if (matches(arg, ch))
                    take = st == INDEX_STATE_FIRST || st == INDEX_STATE_FIRST_CONT ||
                           (st == INDEX_STATE_SPECIAL && secondFlag(pdp, at) == 1);
                break;
            case NEXT_SAME_FILE_CLUS:
                if (matches(arg, ch))
                {
                    // A new file on the wanted channel ends the search with its own code, so
                    // callers can tell it from finding nothing. Clusters of other channels in
                    // between are stepped over.
                    if (st == INDEX_STATE_FIRST)
                        return QZ_ERR_NEW_FILE;
                    take = true;
                }
                break;
            case NEXT_SPECIAL_CLUS:
                take = st == INDEX_STATE_SPECIAL;
                break;
            case PRE_CHANNEL_CLUS:
            case PRE_CHANNEL_CLUS_STOP:
            case PRE_CHANNEL_CLUS_FILE:
                // Going back, special clusters are never taken, whatever their second flag says.
                take = st != INDEX_STATE_SPECIAL && matches(arg, ch);
                break;
            case PRE_FILE_CLUS:
                take = (st == INDEX_STATE_FIRST || st == INDEX_STATE_FIRST_CONT) && matches(arg, ch);
                break;
            case NEXT_CHANNEL_DATA_CLUS:
                // Follows the channel of the start cluster, not the one passed in. The first
                // non-special cluster of that channel decides: a continuation is taken, a file
                // start ends the search.
                if (st != INDEX_STATE_SPECIAL && ch == startChannel)
                {
                    if (st != INDEX_STATE_NEXT)
                        return QZ_ERR_END;
                    take = true;
                }
                break;
            case NEXT_ANY_FILE_CLUS:
                take = st == INDEX_STATE_FIRST || st == INDEX_STATE_FIRST_CONT ||
                       (st == INDEX_STATE_SPECIAL && secondFlag(pdp, at) == 1);
                break;
            default:
                break;
            }
        }
        if (take)
        {
            found = at;
            break;
        }
    }
    // The range does not stop the walk; it only judges the hit. From 200 with limit 300, a first
    // hit at 350 gives an error. Free searches are exempt because the cluster to write next lies
    // beyond current_cluster, outside the range.
    if (type != FREE_CLUS && (found < lo || found > hi))
        return QZ_ERR_READ;
    *out = found;
    return 0;
}

bool matchChannel(const void* arg, uint32_t channel)
{
    // QZ_ANY_CHANNEL makes the test pass for each cluster, leaving only the state to decide.
    const uint32_t wanted = *static_cast<const uint32_t*>(arg);
    return wanted == QZ_ANY_CHANNEL || wanted == channel;
}

struct ChannelSet
{
    // A bit map of 32 channels per word, borrowed from the caller for the length of one search.
    const uint32_t* words;
    uint32_t count;
};

bool inChannelSet(const void* arg, uint32_t channel)
{
    const ChannelSet* set = static_cast<const ChannelSet*>(arg);
    // Channel 37 is bit 5 of word 1. The word count is tested first, so a channel beyond the map
    // is not in the set and nothing past the array is read.
    return channel / 32 < set->count && (set->words[channel / 32] >> (channel % 32) & 1);
}

} // namespace

int get_index_clus(DriverParam* pdp, int type, uint32_t clus, uint32_t limit, uint32_t* out, uint32_t channel)
{
    if (pdp->index_offset == 0)
        return QZ_ERR_NO_INDEX;
    const int r = search(pdp, type, clus, limit, out, matchChannel, &channel, false);
    // Running off the end of the driver is reported as QZ_ERR_READ, the same code as a hit out of
    // range, so callers cannot tell either from a failed read; QZ_ERR_NEW_FILE passes unchanged.
    return r == QZ_ERR_END ? QZ_ERR_READ : r;
}

int get_index_clus_multi(DriverParam* pdp, int type, uint32_t clus, uint32_t limit, uint32_t* out,
                         const uint32_t* channels, uint32_t words)
{
    if (pdp->index_offset == 0)
        return QZ_ERR_NO_INDEX;
    // A null map is given a count of 0 and so matches no channel, whatever words says.
    const ChannelSet set = {channels, channels ? words : 0};
    const int r = search(pdp, type, clus, limit, out, inChannelSet, &set, true);
    return r == QZ_ERR_END ? QZ_ERR_READ : r;
}

} // namespace qzfs
} // namespace Vidrel
