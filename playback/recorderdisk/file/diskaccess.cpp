/*
 * Passes sector reads and writes on to the ide layer, printing a few fields of the partition table
 * and parameter sectors as they are written, and wakes idle disks through the callbacks.
 */
#include "file/diskaccess.h"

#include "buffer/qzbase.h"
#include "disk/driver.h"
#include "disk/layout.h"
#include "ide/ide.h"

namespace Vidrel {
namespace qzfs {

namespace {

// Only the first sector of a request is compared, so a key sector further inside a longer write is
// not printed.
void printKeySector(uint64_t sector, const uint8_t* data)
{
    if ((sector >> 32) != 0)
        return;
    if (sector == DISK_PART_SEC || sector == DISK_PART_SEC2)
        dump_pds(data);
    else if (sector == TEMP_PARAM_OFFSET)
        dump_pdp(data, 0);
    else if (sector == TEMP_PARAM_OFFSET2)
        dump_pdp(data, 1);
}

} // namespace

int qz_default_sector_read(uint16_t disk, uint16_t count, uint64_t sector, void* buffer)
{
    return ide_read_sectors(disk, count, sector, buffer);
}

int qz_default_sector_write(uint16_t disk, uint16_t count, uint64_t sector, void* buffer)
{
    printKeySector(sector, static_cast<const uint8_t*>(buffer));
    return ide_write_sectors(disk, count, sector, buffer);
}

int qz_default_sector_notice(uint16_t, uint16_t, uint64_t sector, void* buffer)
{
    printKeySector(sector, static_cast<const uint8_t*>(buffer));
    return 0;
}

void dump_pds(const uint8_t* t)
{
    qz_print("dump_pds::version:%u,sub_version:%u,ext_flag:%u,check_flag:%u\n", rd32(t + 40), rd32(t + 44),
             rd32(t + 48), rd32(t + 308));
}

void dump_pdp(const uint8_t* r, int flag)
{
    qz_print("dump_pdp::tpoffset:%u,tpoffset2:%u,check_flag:%u,flag:%d\n", rd32(r + 64), rd32(r + 240), rd32(r + 328),
             flag);
}

// The caller must hold the file-system lock, and what it read under the lock may have changed on
// return. With an idle interval of 60000 ms the hook runs from 30001 ms after the last access.
void qz_disk_wakeup(uint32_t disk)
{
    const uint32_t idle = qz_disk_idle_ms(disk);
    const uint32_t last = qz_disk_last_access(disk);
    if (idle == 0 && last != 0)
        return;
    const QzCallbacks& hooks = qz_callbacks();
    // The unsigned 32-bit difference stays right when the tick counter wraps.
    if (uint32_t(qz_tick_count() - last) <= idle / 2 || !hooks.lock || !hooks.unlock || !hooks.wakeup)
        return;
    // Waiting for a disk to spin up must not hold the file-system lock.
    hooks.unlock();
    hooks.wakeup(int(disk));
    hooks.lock();
}

} // namespace qzfs
} // namespace Vidrel
