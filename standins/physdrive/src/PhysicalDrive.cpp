/*
 * Maps drive numbers to open descriptors and reads partition layout and geometry through them. A
 * number indexes a path list, either set by the program or taken from the environment at each
 * lookup, with a mutex guarding the stored list. Layout parsing touches a drive only through a
 * reader callback: getDriveLayout supplies one that checks bounds against the drive's size and
 * reads with transferAt, and parseDriveLayout chooses raw, GPT or MBR from what sector 0 shows.
 * The caller's layout is written only on success, so a failed query leaves it as it was.
 */
#include "physdrive/PhysicalDrive.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace physdrive {

namespace {

std::mutex g_listLock;
// Tells a list set to empty from no list set: after setDrivePaths with no paths there are no
// drives, and the environment is not consulted.
bool g_listSet = false;
std::vector<std::string> g_list;

// Built byte by byte, so neither host byte order nor alignment matters: 00 08 00 00 gives 2048.
// Each byte is widened before its shift to keep the top one out of the sign bit.
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint64_t le64(const uint8_t* p) { return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32; }

bool isExtendedType(uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

bool hasBootSignature(const uint8_t* sector) { return sector[510] == 0x55 && sector[511] == 0xAA; }

// GPT behind a protective MBR. False when the header or its entry array is unusable.
bool parseGpt(const SectorReader& read, uint64_t sizeBytes, uint32_t maxEntries, DriveLayout* out, bool* tooMany)
{
    uint8_t header[kSectorSize];
    if (!read(1, 1, header) || std::memcmp(header, "EFI PART", 8) != 0)
        return false;
    const uint64_t entriesLba = le64(header + 72);
    const uint32_t entryCount = le32(header + 80);
    const uint32_t entrySize = le32(header + 84);
    const uint64_t sectors = sizeBytes / kSectorSize;
    // The lower size limit keeps the fields read below, up to byte 47, inside each entry. The
    // upper limits cap the array at 4096 * 4096 bytes, 16 MiB, whatever a damaged header claims.
    if (entrySize < 128 || entrySize > 4096 || entrySize % 8 != 0 || entryCount == 0 || entryCount > 4096)
        return false;
    const uint64_t arrayBytes = uint64_t(entryCount) * entrySize;
    // Rounded up to whole sectors: 128 entries of 128 bytes are 16384 bytes, 32 sectors.
    const uint64_t arraySectors = (arrayBytes + kSectorSize - 1) / kSectorSize;
    // Sectors 0 and 1 hold the MBR and this header. Comparing with what remains after entriesLba
    // avoids a sum that could wrap, and the test before it keeps the subtraction from going below
    // zero.
    if (entriesLba < 2 || entriesLba >= sectors || arraySectors > sectors - entriesLba)
        return false;
    std::vector<uint8_t> array(arraySectors * kSectorSize);
    if (!read(entriesLba, uint32_t(arraySectors), array.data()))
        return false;

    DriveLayout layout;
    layout.style = PARTITION_STYLE_GPT;
    static const uint8_t kUnused[16] = {};
    for (uint32_t i = 0; i < entryCount; ++i)
    {
        const uint8_t* e = array.data() + uint64_t(i) * entrySize;
        if (std::memcmp(e, kUnused, 16) == 0)
            continue;
        const uint64_t first = le64(e + 32);
        const uint64_t last = le64(e + 40);
        // Skipping such an entry also keeps the arithmetic below from overflowing, since both
        // sectors then lie on the drive.
        if (last < first || last >= sectors)
            continue;
        PartitionInformation p;
        p.startingOffset = first * kSectorSize;
        // The last sector is inclusive: first 2048 and last 4095 make 2048 sectors, 1048576 bytes.
        p.partitionLength = (last - first + 1) * kSectorSize;
        // Numbers count the entries kept, not table slots: used slots 0 and 2 become partitions 1
        // and 2.
        p.partitionNumber = uint32_t(layout.entries.size() + 1);
        layout.entries.push_back(p);
    }
    // Reported apart from a damaged table, because the caller must then fail rather than fall back
    // to the MBR.
    if (layout.entries.size() > maxEntries)
    {
        *tooMany = true;
        return false;
    }
    layout.partitionCount = uint32_t(layout.entries.size());
    *out = layout;
    return true;
}

} // namespace

void setDrivePaths(const std::vector<std::string>& paths)
{
    std::lock_guard<std::mutex> lock(g_listLock);
    g_list = paths;
    g_listSet = true;
}

void resetDrivePaths()
{
    std::lock_guard<std::mutex> lock(g_listLock);
    g_list.clear();
    g_listSet = false;
}

std::vector<std::string> drivePaths()
{
    std::lock_guard<std::mutex> lock(g_listLock);
    if (g_listSet)
        return g_list;
    std::vector<std::string> paths;
    const char* value = std::getenv(kDriveListVariable);
    if (!value || !*value)
        return paths;
    std::string text(value);
    size_t start = 0;
    for (;;)
    {
        const size_t end = text.find(';', start);
        // Empty pieces are kept because position is the drive number: "a;;c" gives drives 0 and 2,
        // with no drive 1.
        paths.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return paths;
}

int openDrive(int number)
{
    // Negative numbers have to be turned away before the casts to size_t below.
    if (number < 0 || number >= kMaxDrives)
        return -1;
    const std::vector<std::string> paths = drivePaths();
    if (size_t(number) >= paths.size() || paths[size_t(number)].empty())
        return -1;
    return ::open(paths[size_t(number)].c_str(), O_RDWR | O_CLOEXEC);
}

void closeDrive(int fd)
{
    if (fd >= 0)
        ::close(fd);
}

// Positional reads and writes leave the descriptor's own file offset alone. The loop continues
// after short transfers and interrupted calls; on failure, part of the data may already have been
// moved.
bool transferAt(int fd, uint64_t offset, void* data, uint64_t bytes, bool write)
{
    uint64_t done = 0;
    while (done < bytes)
    {
        uint8_t* at = static_cast<uint8_t*>(data) + done;
        const ssize_t n = write ? ::pwrite(fd, at, size_t(bytes - done), off_t(offset + done))
                                : ::pread(fd, at, size_t(bytes - done), off_t(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        // Zero on a read means the end of the file, so a range running past it fails instead of
        // returning short data.
        if (n <= 0)
            return false;
        done += uint64_t(n);
    }
    return true;
}

bool driveSizeBytes(int fd, uint64_t* bytes)
{
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return false;
    // A block device's st_size does not give its capacity, so the kernel is asked for it.
    if (S_ISBLK(st.st_mode))
    {
        uint64_t size = 0;
        if (::ioctl(fd, BLKGETSIZE64, &size) != 0)
            return false;
        *bytes = size;
        return true;
    }
    if (!S_ISREG(st.st_mode))
        return false;
    *bytes = uint64_t(st.st_size);
    return true;
}

bool parseDriveLayout(const SectorReader& read, uint64_t sizeBytes, uint32_t maxEntries, DriveLayout* out)
{
    uint8_t mbr[kSectorSize];
    if (sizeBytes < kSectorSize || !read(0, 1, mbr))
        return false;
    // A drive without the signature is a valid answer, not an error: raw style with no entries.
    if (!hasBootSignature(mbr))
    {
        *out = DriveLayout();
        out->style = PARTITION_STYLE_RAW;
        return true;
    }
    for (int i = 0; i < 4; ++i)
    {
        if (mbr[446 + 16 * i + 4] == 0xEE)
        {
            bool tooMany = false;
            if (parseGpt(read, sizeBytes, maxEntries, out, &tooMany))
                return true;
            if (tooMany)
                return false;
            break; // a damaged GPT shows as its protective MBR
        }
    }

    const uint64_t sectors = sizeBytes / kSectorSize;
    DriveLayout layout;
    layout.style = PARTITION_STYLE_MBR;
    uint64_t extendedStart = 0;
    for (int i = 0; i < 4; ++i)
    {
        const uint8_t* e = mbr + 446 + 16 * i;
        PartitionInformation p;
        p.mbrType = e[4];
        // An unused slot is still added, as a zeroed entry, so the primary slots fill exactly one
        // group of four.
        if (p.mbrType != 0)
        {
            // Widened before multiplying: in 32 bits the product would wrap from sector 8388608
            // on, which is 4 GiB.
            p.startingOffset = uint64_t(le32(e + 8)) * kSectorSize;
            p.partitionLength = uint64_t(le32(e + 12)) * kSectorSize;
            p.partitionNumber = isExtendedType(p.mbrType) ? 0 : uint32_t(i + 1);
            // Only the first extended slot's chain is followed.
            if (isExtendedType(p.mbrType) && extendedStart == 0)
                extendedStart = le32(e + 8);
        }
        layout.entries.push_back(p);
    }

    // Logical partitions: one group of four per extended boot record along the chain.
    uint64_t ebr = extendedStart;
    // Logical partitions start at 5 however many primary slots are in use.
    uint32_t logical = 5;
    while (ebr != 0 && ebr < sectors)
    {
        // Checked before each group is added: with maxEntries 8, the primaries and one boot record
        // fit, and a second record in range fails the query.
        if (layout.entries.size() + 4 > maxEntries)
            return false;
        uint8_t sector[kSectorSize];
        // An unreadable or unsigned record ends the chain, and the partitions found so far are
        // still returned.
        if (!read(ebr, 1, sector) || !hasBootSignature(sector))
            break;
        const uint8_t* first = sector + 446;
        const uint8_t* link = sector + 446 + 16;
        PartitionInformation part;
        part.mbrType = first[4];
        if (part.mbrType != 0)
        {
            // The two offsets have different bases: a logical partition counts from its own boot
            // record, a link from the start of the extended partition. With the extended partition
            // at 2048, a link of 8192 leads to the record at 10240, and a partition offset of 2048
            // there means sector 12288.
            part.startingOffset = (ebr + le32(first + 8)) * kSectorSize;
            part.partitionLength = uint64_t(le32(first + 12)) * kSectorSize;
            part.partitionNumber = logical++;
        }
        PartitionInformation next;
        next.mbrType = link[4];
        uint64_t nextEbr = 0;
        if (isExtendedType(next.mbrType) && le32(link + 8) != 0)
        {
            nextEbr = extendedStart + le32(link + 8);
            next.startingOffset = nextEbr * kSectorSize;
            next.partitionLength = uint64_t(le32(link + 12)) * kSectorSize;
        }
        layout.entries.push_back(part);
        layout.entries.push_back(next);
        layout.entries.push_back(PartitionInformation());
        layout.entries.push_back(PartitionInformation());
        // A chain that does not move forward would never end.
        if (nextEbr <= ebr)
            break;
        ebr = nextEbr;
    }
    // Still needed when no chain was walked, as the four primary entries alone may exceed
    // maxEntries.
    if (layout.entries.size() > maxEntries)
        return false;
    layout.partitionCount = uint32_t(layout.entries.size());
    *out = layout;
    return true;
}

bool getDriveLayout(int fd, uint32_t maxEntries, DriveLayout* out)
{
    uint64_t size = 0;
    if (!driveSizeBytes(fd, &size))
        return false;
    SectorReader read = [fd, size](uint64_t sector, uint32_t count, uint8_t* data) {
        const uint64_t bytes = uint64_t(count) * kSectorSize;
        const uint64_t offset = sector * kSectorSize;
        // Compares against size - offset, after checking that offset is within size, so no sum can
        // wrap.
        return offset <= size && bytes <= size - offset && transferAt(fd, offset, data, bytes, false);
    };
    return parseDriveLayout(read, size, maxEntries, out);
}

bool getDriveGeometry(int fd, DiskGeometry* out)
{
    uint64_t size = 0;
    if (!driveSizeBytes(fd, &size))
        return false;
    out->bytesPerSector = kSectorSize;
    out->tracksPerCylinder = 255;
    out->sectorsPerTrack = 63;
    // A cylinder is 512 * 255 * 63 = 8225280 bytes, so a 1 GiB image has 130. A drive smaller than
    // one cylinder reports 0 and still succeeds.
    out->cylinders = size / (uint64_t(kSectorSize) * 255 * 63);
    return true;
}

} // namespace physdrive
