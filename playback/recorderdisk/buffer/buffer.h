// The block cache: every sector of a recorder disk passes through 4096 cached sector buffers
// (reference counted, marked dirty, written back), through direct multi-sector transfers, or
// through the mirrored key-sector read and write.
#ifndef VIDREL_RECORDERDISK_BUFFER_H
#define VIDREL_RECORDERDISK_BUFFER_H

#include <cstdint>

namespace Vidrel {
namespace qzfs {

const uint32_t QZ_SECTOR_SIZE = 512;
const int NR_BUFFERS = 4096;
const int BUFFER_HASH_SIZE = 256;
const uint32_t QZ_VALID_FLAG = 0x55AA55AAu;

// Codes of this module (0 success).
const int QZ_IO_READ_ERROR = 3;
const int QZ_IO_WRITE_ERROR = 4;
const int QZ_IO_DEVICE_GONE = 256;

// Key-sector kinds: which validity word settles a disagreement.
enum KeySectorKind
{
    KEY_COLLISION = 0,
    KEY_DRIVER = 1,     // word at byte 328
    KEY_HDDLOG = 2,
    KEY_PARTITION = 3,
    KEY_REV_MANAGER = 4 // word at byte 508
};

// Device number: operation-table index in the high 16 bits, disk number in the low 16 bits.
inline uint32_t qz_dev_disk(uint32_t dev) { return dev & 0xFFFFu; }

struct BufferHead
{
    uint32_t dev;
    uint64_t blocknr;
    uint8_t uptodate;
    uint8_t dirty;
    uint8_t count;
    BufferHead* prev;      // hash chain
    BufferHead* next;
    BufferHead* prev_free; // ring
    BufferHead* next_free;
    uint8_t* data;         // 512 bytes
};

// An operation of the disk table: 0 success, -6 the device has gone, anything else a failure.
typedef int (*QzSectorOp)(uint16_t disk, uint16_t count, uint64_t sector, void* buffer);

void buffer_init();
int buffer_dev_init(uint32_t dev);
BufferHead* getblk(uint32_t dev, uint64_t block);
BufferHead* buffer_read(uint32_t dev, uint64_t block);
BufferHead* buffer_read_quiet(uint32_t dev, uint64_t block);
void buffer_release(BufferHead* bh);
// One more hold on a held buffer.
void buffer_hold(BufferHead* bh);
int buffer_sync(BufferHead* bh);
int sync_dev(uint32_t dev);
int sync_all_dev();
void buffer_dump();

// Direct transfers past the cache; the first form reports every failure, the second only a
// vanished device.
int bread_multi(uint32_t dev, uint16_t count, uint64_t sector, void* buffer);
int bread_multi2(uint32_t dev, uint16_t count, uint64_t sector, void* buffer);
int bwrite_multi(uint32_t dev, uint16_t count, uint64_t sector, const void* buffer);
int bwrite_multi2(uint32_t dev, uint16_t count, uint64_t sector, const void* buffer);

// Reads a sector and its mirror and repairs a missing or differing copy; the held winner.
BufferHead* keydata_read(uint32_t dev, uint64_t sector, uint64_t mirror, int kind);
// Writes the held sector and its mirror; the hold is always given up.
int keydata_write(uint32_t dev, uint64_t sector, uint64_t mirror, BufferHead* bh);

// The disk operation table (one entry, index 0).
void buffer_set_disk_ops(uint16_t index, QzSectorOp read, QzSectorOp write);
// Runs the table's key-sector notice for count sectors.
int buffer_notice(uint32_t dev, uint16_t count, uint64_t sector, void* buffer);

} // namespace qzfs
} // namespace Vidrel

#endif
