// The playback library's side of the recorder disks: finding the configured disks and starting
// the file system over them in reader mode with the library's hooks (a re-entrant lock of its
// own, and a wake-up that does nothing), and formatting a disk with the defaults. The library's
// disk exports call these.
#ifndef VIDREL_RECORDERDISK_RECORDERDISKINIT_H
#define VIDREL_RECORDERDISK_RECORDERDISKINIT_H

#include <cstdint>

namespace Vidrel {
namespace qzfs {

// The environment setting that, when "1", lets the start-up format a recorder disk whose sector 0
// carries another version of the signature and whose partition table cannot be used.
const char* const kFormatForeignSetting = "VIDREL_RECORDER_FORMAT_FOREIGN";

// Every disk handle closed and the disks found again, then the start-up; the number of recorder
// disks found (0 when none, or on failure). A second call repeats the whole start-up.
int initRecorderDisk();
// 0 when the disk was formatted whole with the default cluster size, else the format's result.
int formatRecorderDisk(uint32_t disk);

// The library's lock hooks, as registered with the file system.
void recorderDiskLock();
void recorderDiskUnlock();

} // namespace qzfs
} // namespace Vidrel

#endif
