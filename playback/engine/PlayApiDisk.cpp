// The exports that start the recorder disk file system over the recorder disks, list the
// recordings on them and format a disk. Results are the file system's own.
#include "Common/RecorderDiskFiles.h"
#include "PlayApiFrame.h"

using namespace Vidrel;

int PLAY_InitDisk(void)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_InitDisk");
    IRecorderDiskFiles* disks = recorderDiskFiles();
    return disks ? disks->InitDisks() : 0;
}

int PLAY_QueryFileList(unsigned int channel, unsigned int begin, unsigned int end, unsigned int* count, void* records,
                       unsigned int kindMask, unsigned int search, unsigned int diskMask)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_QueryFileList");
    IRecorderDiskFiles* disks = recorderDiskFiles();
    if (!disks)
    {
        if (count)
            *count = 0;
        return 1;
    }
    return disks->QueryFileList(channel, begin, end, count, records, kindMask, search, diskMask);
}

int PLAY_FormatDisk(unsigned int disk)
{
    PLAY_LOG(PLAY_LOG_TRACE, "Enter PLAY_FormatDisk");
    IRecorderDiskFiles* disks = recorderDiskFiles();
    return disks ? disks->FormatDisk(disk) : 1;
}
