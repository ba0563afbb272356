// The file calls the engine makes of the recorder disk file system, behind one replaceable
// provider. The file system itself installs its provider; until one is installed every recorder
// disk path fails to open.
#ifndef VIDREL_COMMON_RECORDERDISKFILES_H
#define VIDREL_COMMON_RECORDERDISKFILES_H

#include <cstddef>
#include <cstdint>

namespace Vidrel {

class IRecorderDiskFiles
{
public:
    virtual ~IRecorderDiskFiles() {}
    // An open file, or null.
    virtual void* qz_fopen(const char* path, const char* mode) = 0;
    virtual int qz_fclose(void* file) = 0;
    // Items read. A read that fails because the disk has gone returns 0 with errno ENODEV.
    virtual size_t qz_fread(void* buffer, size_t size, size_t count, void* file) = 0;
    // origin 0 begin, 1 current, 2 end; 0 on success, -1 on failure.
    virtual int qz_fseek(void* file, int32_t offset, int origin) = 0;
    // -1 for an invalid file.
    virtual int64_t qz_ftell(void* file) = 0;
    virtual int32_t qz_ftell32(void* file) = 0;

    // The disk services of the library's exports.
    // Finds the recorder disks again and starts the file system over them; the number found, 0
    // when none or on failure.
    virtual int InitDisks() { return 0; }
    // The file list of the recordings on the disks: 0 when one was listed, 6 when none was,
    // another code when the search could not start. count: the room in records on entry, the
    // records written on return.
    virtual int QueryFileList(uint32_t channel, uint32_t begin, uint32_t end, uint32_t* count, void* records,
                              uint32_t kindMask, uint32_t search, uint32_t diskMask)
    {
        (void)channel, (void)begin, (void)end, (void)records, (void)kindMask, (void)search, (void)diskMask;
        if (count)
            *count = 0;
        return 1;
    }
    // 0 when the disk was formatted with the defaults.
    virtual int FormatDisk(uint32_t disk) { (void)disk; return 1; }
};

// Installs the provider (null removes it); the caller keeps it alive while installed.
void setRecorderDiskFiles(IRecorderDiskFiles* provider);
IRecorderDiskFiles* recorderDiskFiles();

} // namespace Vidrel

#endif
