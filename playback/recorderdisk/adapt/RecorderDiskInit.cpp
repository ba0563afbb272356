#include "adapt/RecorderDiskInit.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "Common/PlayCommon.h"
#include "adapt/qzadapt.h"
#include "buffer/qzbase.h"
#include "disk/driver.h"
#include "disk/format.h"
#include "disk/fsinit.h"
#include "disk/verupdate.h"
#include "ide/ide.h"

namespace Vidrel {
namespace qzfs {

namespace {

std::recursive_mutex& diskMutex()
{
    static std::recursive_mutex m;
    return m;
}

// Drivers of the older flavour are converted to the current one in reader mode, their index
// saved first so the change can be undone. One without room for the saved index stays as it is
// (it reads in its own flavour) rather than being marked damaged by the refused conversion.
void convertOlderDrivers()
{
    for (int i = 0; i < QZ_MAX_DRIVERS; ++i)
    {
        DriverParam* p = qz_driver_slot(i);
        uint32_t indexAt = 0, extAt = 0, size = 0;
        if (p->driver_type == DRIVER_TYPE_FREE || p->error_flag != 0 || qz_is_trunk(p))
            continue;
        if (!qz_saved_index_places(p, &indexAt, &extAt, &size))
        {
            qz_print("driver %u.%u keeps its older flavour: no room for the saved index\n", p->dev, p->part);
            continue;
        }
        qz_ver_update_check(p);
    }
}

// Spinning a disk up is left to the system; the file system only asks.
int wakeDisk(int) { return 0; }

} // namespace

void recorderDiskLock() { diskMutex().lock(); }

void recorderDiskUnlock() { diskMutex().unlock(); }

int initRecorderDisk()
{
    qz_close_disks();
    if (ide_init() < 0)
    {
        PLAY_LOG(PLAY_LOG_ERROR, "ide_init failed!");
        return 0;
    }
    qz_set_reader_mode(1);
    // Formatting a disk of another signature version destroys what it holds: only on request.
    const char* format = std::getenv(kFormatForeignSetting);
    if (format && std::strcmp(format, "1") == 0)
        qz_set_capability(QZ_CAP_FORMAT_FOREIGN, 1);
    uint32_t usable = 0;
    qz_file_sys_init(&usable, 0);
    convertOlderDrivers();
    IdeInfo64 info;
    const int disks = ide_getinfo64(&info);
    const QzCallbacks hooks = {wakeDisk, recorderDiskLock, recorderDiskUnlock};
    qz_set_callbacks(&hooks);
    if (disks < 0)
    {
        PLAY_LOG(PLAY_LOG_ERROR, "ide_getinfo64 failed!");
        return 0;
    }
    return disks;
}

int formatRecorderDisk(uint32_t disk) { return qz_format_disk(disk); }

} // namespace qzfs
} // namespace Vidrel
