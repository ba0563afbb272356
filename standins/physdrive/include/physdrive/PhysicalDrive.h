// Physical drives as the recorder disk file system sees them: numbered drives opened for reading
// and writing, their partition layout and geometry, answered the way the system's drive queries
// answer them. A drive is one entry of an explicit list of image files or block devices; nothing
// else on the machine is ever opened.
#ifndef PHYSDRIVE_PHYSICALDRIVE_H
#define PHYSDRIVE_PHYSICALDRIVE_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace physdrive {

const int kMaxDrives = 32;
const uint32_t kSectorSize = 512;

// Environment variable read when the program never set the list: paths separated by ';'.
const char* const kDriveListVariable = "VIDREL_RECORDER_DISKS";

enum PartitionStyle
{
    PARTITION_STYLE_MBR = 0,
    PARTITION_STYLE_GPT = 1,
    PARTITION_STYLE_RAW = 2
};

struct PartitionInformation
{
    uint64_t startingOffset = 0;  // bytes from the start of the drive
    uint64_t partitionLength = 0; // bytes; 0 for an unused entry
    uint32_t partitionNumber = 0;
    uint8_t mbrType = 0;          // MBR entries only
};

// MBR layouts come in groups of four entries: the four primary slots, then four per extended
// boot record (its logical partition, the link to the next record, two unused entries).
struct DriveLayout
{
    int style = PARTITION_STYLE_RAW;
    uint32_t partitionCount = 0;
    std::vector<PartitionInformation> entries;
};

struct DiskGeometry
{
    uint64_t cylinders = 0;
    uint32_t tracksPerCylinder = 0;
    uint32_t sectorsPerTrack = 0;
    uint32_t bytesPerSector = 0;
};

// The drive list: drive number d is entry d (an empty entry is a number with no drive). At most
// kMaxDrives entries are used.
void setDrivePaths(const std::vector<std::string>& paths);
// The list set by setDrivePaths, else the one from kDriveListVariable (empty when unset).
std::vector<std::string> drivePaths();
// Forgets a list set by setDrivePaths, so the environment decides again.
void resetDrivePaths();

// A descriptor opened for reading and writing, or -1.
int openDrive(int number);
void closeDrive(int fd);

// Moves exactly `bytes` bytes at a byte offset of the drive; false when they are not all moved.
bool transferAt(int fd, uint64_t offset, void* data, uint64_t bytes, bool write);

// Size of what the descriptor holds (file size or block device size); false when unknown.
bool driveSizeBytes(int fd, uint64_t* bytes);

// Reads `count` sectors from `sector`; false when the bytes are not all there.
typedef std::function<bool(uint64_t sector, uint32_t count, uint8_t* out)> SectorReader;

// The layout of what the reader shows. False, as the system query fails, when more than
// maxEntries entries would be needed.
bool parseDriveLayout(const SectorReader& read, uint64_t sizeBytes, uint32_t maxEntries, DriveLayout* out);
bool getDriveLayout(int fd, uint32_t maxEntries, DriveLayout* out);

// 255 heads and 63 sectors per track, cylinders from the size (the rest of a partial cylinder is
// not counted).
bool getDriveGeometry(int fd, DiskGeometry* out);

} // namespace physdrive

#endif
