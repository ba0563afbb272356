/*
 * Caches single disk sectors in a fixed set of buffers and writes changed ones back late. Each
 * buffer in use for a sector sits in a hash chain for lookup, and all of them sit in one ring from
 * which getblk recycles those nobody holds. Reading or getting a buffer takes a reference that the
 * caller must release; changed data reaches the disk on a sync or when the buffer is recycled.
 * Multi-sector transfers go straight to the disk operations, and key sectors are kept as two
 * copies that repair each other. No lock is taken here, so callers must serialise their calls.
 */
#include "buffer/buffer.h"

#include <cstdlib>
#include <cstring>

#include "buffer/qzbase.h"
#include "disk/driver.h"
#include "file/diskaccess.h"

namespace Vidrel {
namespace qzfs {

namespace {

const char kSignature[8] = {'Q', 'Z', 'F', 'S', '4', '.', '1', '\0'};

struct DiskOps
{
    QzSectorOp read;
    QzSectorOp write;
    QzSectorOp notice;
};

// Allocated once, on the first buffer_init.
BufferHead* g_heads = nullptr;
uint8_t* g_pool = nullptr;
BufferHead* g_hash[BUFFER_HASH_SIZE];
BufferHead* g_freeHead = nullptr;
DiskOps g_ops = {qz_default_sector_read, qz_default_sector_write, qz_default_sector_notice};

// Only devices whose upper 16 bits are zero have operations; for others the run functions give -1,
// which ends up as an ordinary read or write error.
const DiskOps* opsOf(uint32_t dev) { return (dev >> 16) == 0 ? &g_ops : nullptr; }

int runRead(uint32_t dev, uint16_t count, uint64_t sector, void* buffer)
{
    const DiskOps* ops = opsOf(dev);
    return ops && ops->read ? ops->read(uint16_t(qz_dev_disk(dev)), count, sector, buffer) : -1;
}

int runWrite(uint32_t dev, uint16_t count, uint64_t sector, const void* buffer)
{
    const DiskOps* ops = opsOf(dev);
    return ops && ops->write ? ops->write(uint16_t(qz_dev_disk(dev)), count, sector, const_cast<void*>(buffer)) : -1;
}

// The chain is found through blocknr, so this must run before the buffer gets a new block. A
// buffer that was never inserted has no prev and heads no chain, and is left as it is.
void hashRemove(BufferHead* bh)
{
    BufferHead*& chain = g_hash[bh->blocknr & 0xFF];
    if (bh->prev)
        bh->prev->next = bh->next;
    else if (chain == bh)
        chain = bh->next;
    if (bh->next)
        bh->next->prev = bh->prev;
    bh->prev = bh->next = nullptr;
}

void hashInsert(BufferHead* bh)
{
    BufferHead*& chain = g_hash[bh->blocknr & 0xFF];
    bh->prev = nullptr;
    bh->next = chain;
    if (chain)
        chain->prev = bh;
    chain = bh;
}

BufferHead* lookup(uint32_t dev, uint64_t block)
{
    for (BufferHead* bh = g_hash[block & 0xFF]; bh; bh = bh->next)
    {
        // Blocks that share their low 8 bits share a chain, such as 0x105 and 0x205, and so do
        // equal blocks of different devices, so both fields are compared. A hit takes a reference
        // for the caller.
        if (bh->dev == dev && bh->blocknr == block)
        {
            ++bh->count;
            return bh;
        }
    }
    return nullptr;
}

// Goes to the disk only when the buffer is not up to date. After a failure the reference is
// dropped and uptodate stays 0, so the next read tries the disk again. Without report, only a
// vanished device (-6) is reported.
BufferHead* readBuffer(uint32_t dev, uint64_t block, bool report)
{
    BufferHead* bh = getblk(dev, block);
    if (!bh)
    {
        qz_print("getblk failed, no free buffer!\n");
        buffer_dump();
        return nullptr;
    }
    if (bh->uptodate)
        return bh;
    const uint32_t disk = qz_dev_disk(dev);
    qz_disk_wakeup(disk);
    const int r = runRead(dev, 1, block, bh->data);
    if (r != 0)
    {
        if (report || r == -6)
            qz_report_io_error(disk, block, r == -6 ? QZ_IO_DEVICE_GONE : QZ_IO_READ_ERROR);
        buffer_release(bh);
        return nullptr;
    }
    qz_disk_accessed(disk);
    bh->uptodate = 1;
    return bh;
}

// Transfers between the caller's memory and the disk without consulting or updating cached
// buffers. A caller that mixes both ways for one sector has to keep them in step itself.
int direct(uint32_t dev, uint16_t count, uint64_t sector, void* buffer, bool write, bool report)
{
    const uint32_t disk = qz_dev_disk(dev);
    qz_disk_wakeup(disk);
    const int r = write ? runWrite(dev, count, sector, buffer) : runRead(dev, count, sector, buffer);
    if (r == 0)
    {
        qz_disk_accessed(disk);
        return 0;
    }
    const int code = r == -6 ? QZ_IO_DEVICE_GONE : (write ? QZ_IO_WRITE_ERROR : QZ_IO_READ_ERROR);
    if (report || r == -6)
        qz_report_io_error(disk, sector, code);
    return code;
}

} // namespace

void buffer_set_disk_ops(uint16_t index, QzSectorOp read, QzSectorOp write)
{
    if (index != 0)
        return;
    g_ops.read = read;
    g_ops.write = write;
}

// Calling it again reuses the memory but forgets every block, reference and dirty mark, so changes
// worth keeping must be synced first. The buffers end up in one ring in index order and in no hash
// chain.
void buffer_init()
{
    qz_print("buffer_init all\n");
    if (!g_heads)
    {
        g_heads = static_cast<BufferHead*>(std::calloc(NR_BUFFERS, sizeof(BufferHead)));
        g_pool = static_cast<uint8_t*>(std::aligned_alloc(QZ_SECTOR_SIZE, size_t(NR_BUFFERS) * QZ_SECTOR_SIZE));
        if (!g_heads || !g_pool)
            std::abort();
    }
    for (int i = 0; i < NR_BUFFERS; ++i)
    {
        BufferHead* bh = &g_heads[i];
        bh->dev = 0;
        bh->blocknr = 0;
        bh->uptodate = bh->dirty = bh->count = 0;
        bh->prev = bh->next = nullptr;
        bh->data = g_pool + size_t(i) * QZ_SECTOR_SIZE;
        bh->prev_free = &g_heads[(i + NR_BUFFERS - 1) % NR_BUFFERS];
        bh->next_free = &g_heads[(i + 1) % NR_BUFFERS];
    }
    g_freeHead = &g_heads[0];
    for (BufferHead*& chain : g_hash)
        chain = nullptr;
}

// Makes later reads of this device go to the disk again. Unsaved changes are discarded, while
// references and hash entries stay.
int buffer_dev_init(uint32_t dev)
{
    qz_print("buffer_dev_init...dev[%u]\n", dev);
    if (!g_heads)
        return 0;
    for (int i = 0; i < NR_BUFFERS; ++i)
    {
        if (g_heads[i].dev == dev)
            g_heads[i].dirty = g_heads[i].uptodate = 0;
    }
    return 0;
}

// Returns the sector's buffer with a reference taken, or null when all are held. A newly assigned
// buffer has uptodate 0 and still contains old bytes, so the caller must fill it or read it from
// the disk.
BufferHead* getblk(uint32_t dev, uint64_t block)
{
    if (!g_heads)
        return nullptr;
    if (BufferHead* hit = lookup(dev, block))
        return hit;

    // Held buffers stay in the ring and are skipped; the count ends the search after one round. A
    // cache hit does not move a buffer, so the order is that of assignment, not of last use.
    BufferHead* bh = g_freeHead;
    int seen = 0;
    while (bh && bh->count != 0 && seen < NR_BUFFERS)
    {
        bh = bh->next_free;
        ++seen;
    }
    if (!bh || bh->count != 0)
        return nullptr;

    ++bh->count;
    hashRemove(bh);
    if (!bh->prev_free || !bh->next_free)
    {
        qz_print("Free block list corrupted\n");
    }
    else
    {
        // The ring A, B, C with A unheld becomes B, C once A is taken out, and B, C, A after the
        // insertion below. The head has to move first or it would point at a buffer outside the
        // ring.
        if (g_freeHead == bh)
            g_freeHead = bh->next_free;
        bh->prev_free->next_free = bh->next_free;
        bh->next_free->prev_free = bh->prev_free;
        bh->prev_free = bh->next_free = nullptr;
    }
    // Must happen before dev and blocknr change, because buffer_sync writes to the place they
    // name.
    if (bh->dirty)
        buffer_sync(bh);

    bh->dev = dev;
    bh->blocknr = block;
    bh->dirty = 0;
    bh->uptodate = 0;
    hashInsert(bh);
    // The tail of the ring is just before its head pointer.
    BufferHead* tail = g_freeHead->prev_free;
    bh->prev_free = tail;
    bh->next_free = g_freeHead;
    tail->next_free = bh;
    g_freeHead->prev_free = bh;
    return bh;
}

BufferHead* buffer_read(uint32_t dev, uint64_t block) { return readBuffer(dev, block, true); }

BufferHead* buffer_read_quiet(uint32_t dev, uint64_t block) { return readBuffer(dev, block, false); }

// Only drops the reference. A dirty buffer keeps its data and is written by a later sync or when
// getblk recycles it.
void buffer_release(BufferHead* bh)
{
    if (!bh)
        return;
    if (bh->count == 0)
    {
        qz_print("Trying to free free buffer\n");
        return;
    }
    --bh->count;
}

void buffer_hold(BufferHead* bh)
{
    if (bh)
        ++bh->count;
}

int buffer_sync(BufferHead* bh)
{
    if (!bh || !bh->dirty)
        return 0;
    int code = 0;
    // Sector 0 is written back only while it carries the disk signature.
    if (bh->blocknr != 0 || std::memcmp(bh->data, kSignature, sizeof kSignature) == 0)
    {
        const uint32_t disk = qz_dev_disk(bh->dev);
        qz_disk_wakeup(disk);
        const int r = runWrite(bh->dev, 1, bh->blocknr, bh->data);
        if (r != 0)
        {
            code = r == -6 ? QZ_IO_DEVICE_GONE : QZ_IO_WRITE_ERROR;
            qz_report_io_error(disk, bh->blocknr, code);
        }
        else
        {
            qz_disk_accessed(disk);
        }
    }
    else
    {
        qz_print("sync_all_dev dev:%u blocknr:%llu\n", bh->dev, (unsigned long long)bh->blocknr);
    }
    // Cleared on every path, so a failed write is not repeated; the report and the returned code
    // are all that tell of it.
    bh->dirty = 0;
    return code;
}

// One failure does not stop the rest from being written; the result is the code of the last
// failure, or 0.
int sync_dev(uint32_t dev)
{
    int result = 0;
    if (!g_heads)
        return 0;
    for (int i = 0; i < NR_BUFFERS; ++i)
    {
        if (g_heads[i].dirty && g_heads[i].dev == dev)
        {
            const int code = buffer_sync(&g_heads[i]);
            if (code != 0)
                result = code;
        }
    }
    return result;
}

int sync_all_dev()
{
    int result = 0;
    if (!g_heads)
        return 0;
    for (int i = 0; i < NR_BUFFERS; ++i)
    {
        if (g_heads[i].dirty)
        {
            const int code = buffer_sync(&g_heads[i]);
            if (code != 0)
                result = code;
        }
    }
    return result;
}

void buffer_dump()
{
    if (!g_heads)
        return;
    for (int i = 0; i < NR_BUFFERS; ++i)
    {
        const BufferHead* bh = &g_heads[i];
        qz_print("NO=%d:dev=%d,blocknr=%lld,count=%d,dirt=%d,this=%p,prev=%p,next=%p,prev_free=%p,next_free=%p%s\n", i,
                 int(bh->dev), (long long)bh->blocknr, int(bh->count), int(bh->dirty), static_cast<const void*>(bh),
                 static_cast<const void*>(bh->prev), static_cast<const void*>(bh->next),
                 static_cast<const void*>(bh->prev_free), static_cast<const void*>(bh->next_free),
                 bh == g_freeHead ? "(free_list_head)" : "");
    }
    int available = 0;
    const BufferHead* bh = g_freeHead;
    if (bh)
    {
        do
        {
            ++available;
            // Held buffers count as well, since they stay in the ring, so an intact ring gives
            // exactly NR_BUFFERS. The bound ends the walk if a broken ring never returns to its
            // head.
            bh = bh->next_free;
        } while (bh && bh != g_freeHead && available <= NR_BUFFERS);
    }
    if (available == NR_BUFFERS)
        qz_print("Buffer seems all right!\n");
    else
        qz_print("Buffer leaking! available = %d, total = %d\n", available, NR_BUFFERS);
}

int bread_multi(uint32_t dev, uint16_t count, uint64_t sector, void* buffer)
{
    return direct(dev, count, sector, buffer, false, true);
}

int bread_multi2(uint32_t dev, uint16_t count, uint64_t sector, void* buffer)
{
    return direct(dev, count, sector, buffer, false, false);
}

int bwrite_multi(uint32_t dev, uint16_t count, uint64_t sector, const void* buffer)
{
    return direct(dev, count, sector, const_cast<void*>(buffer), true, true);
}

int bwrite_multi2(uint32_t dev, uint16_t count, uint64_t sector, const void* buffer)
{
    return direct(dev, count, sector, const_cast<void*>(buffer), true, false);
}

// Unlike the transfers, this neither wakes the disk nor marks it as accessed, and it reports only
// a vanished device.
int buffer_notice(uint32_t dev, uint16_t count, uint64_t sector, void* buffer)
{
    const DiskOps* ops = opsOf(dev);
    const int r = ops && ops->notice ? ops->notice(uint16_t(qz_dev_disk(dev)), count, sector, buffer) : -1;
    if (r == 0)
        return 0;
    if (r == -6)
    {
        qz_report_io_error(qz_dev_disk(dev), sector, QZ_IO_DEVICE_GONE);
        return QZ_IO_DEVICE_GONE;
    }
    return QZ_IO_WRITE_ERROR;
}

// Returns one held buffer with the agreed content, or null if neither copy can be read. The buffer
// may belong to the mirror sector, which is why keydata_write accepts either block number.
BufferHead* keydata_read(uint32_t dev, uint64_t sector, uint64_t mirror, int kind)
{
    BufferHead* a = buffer_read_quiet(dev, sector);
    BufferHead* b = buffer_read_quiet(dev, mirror);
    if (!a && !b)
    {
        qz_report_io_error(qz_dev_disk(dev), sector, QZ_IO_READ_ERROR);
        return nullptr;
    }
    if (!a)
    {
        qz_print("keydata_read::bh==null,block:%llu,block1:%llu\n", (unsigned long long)sector, (unsigned long long)mirror);
        // Written past the cache: the buffer of the unreadable sector is still not up to date, so
        // its next read fetches the repaired copy from the disk.
        bwrite_multi(dev, 1, sector, b->data);
        return b;
    }
    if (!b)
    {
        qz_print("keydata_read::bh1==NULL block:%llu,block1:%llu\n", (unsigned long long)sector, (unsigned long long)mirror);
        bwrite_multi(dev, 1, mirror, a->data);
        return a;
    }
    // When sector and mirror are the same block, both reads return one buffer with two references,
    // and one of them is released here.
    if (a == b || std::memcmp(a->data, b->data, QZ_SECTOR_SIZE) == 0)
    {
        buffer_release(b);
        return a;
    }
    qz_print("keydata_read::bh1!=bh block:%llu,block1:%llu, flag:%u\n", (unsigned long long)sector,
             (unsigned long long)mirror, unsigned(kind));
    BufferHead* source = a;
    BufferHead* target = b;
    if (kind == KEY_DRIVER || kind == KEY_REV_MANAGER)
    {
        // For these two kinds the word at this byte offset decides which copy wins. The second
        // copy is the source only if its word is valid and the first one's is not; in all other
        // cases the first copy wins.
        const uint32_t at = kind == KEY_DRIVER ? 328 : 508;
        const uint32_t wa = rd32(a->data + at);
        const uint32_t wb = rd32(b->data + at);
        if (kind == KEY_DRIVER)
            qz_print("keydata_read::bh1!=bh check_flag:%u,check_flag1:%u\n", wa, wb);
        else
            qz_print("flag:%ukeydata_read::bh1!=bh check_flag:%u,check_flag1:%u\n", unsigned(kind), wa, wb);
        if (wa != QZ_VALID_FLAG && wb == QZ_VALID_FLAG)
        {
            source = b;
            target = a;
        }
    }
    std::memcpy(target->data, source->data, QZ_SECTOR_SIZE);
    target->dirty = 1;
    buffer_sync(target);
    // Both buffers hold the same bytes by now, so returning the first is right whichever one was
    // the source.
    buffer_release(b);
    return a;
}

// Uses up the caller's reference to bh on every path, so bh must not be touched afterwards unless
// another reference is held.
int keydata_write(uint32_t dev, uint64_t sector, uint64_t mirror, BufferHead* bh)
{
    if (!bh)
        return QZ_IO_WRITE_ERROR;
    uint64_t other;
    if (bh->blocknr == sector)
        other = mirror;
    else if (bh->blocknr == mirror)
        other = sector;
    else
    {
        qz_print("keydata_write error block %llu, block1 %llu, bh->blocknr %llu\n", (unsigned long long)sector,
                 (unsigned long long)mirror, (unsigned long long)bh->blocknr);
        buffer_release(bh);
        qz_print("ASSERT: %s,%d\n", "buffer.cpp", __LINE__);
        // Nothing was written: a failure, not a success.
        return QZ_IO_WRITE_ERROR;
    }
    bh->dirty = 1;
    BufferHead* copy = buffer_read(dev, other);
    if (!copy)
    {
        // The copy at hand is still saved when the other one cannot be loaded, but the caller gets
        // an error because the pair was not completed.
        buffer_sync(bh);
        buffer_release(bh);
        return QZ_IO_READ_ERROR;
    }
    std::memcpy(copy->data, bh->data, QZ_SECTOR_SIZE);
    copy->dirty = 1;
    const int first = buffer_sync(bh);
    buffer_release(bh);
    const int second = buffer_sync(copy);
    buffer_release(copy);
    // Zero only if both writes succeeded. Two different codes would be mixed by the OR, so test
    // the result against 0 rather than for one code.
    return first | second;
}

} // namespace qzfs
} // namespace Vidrel
