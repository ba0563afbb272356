// The playback engine reads "/mnt/" recordings through the recorder disk file system: this
// provider hands its file calls to the file handle interface, and is installed, together with
// the file layer's mount steps, when the library is loaded.
#include <cerrno>

#include "Common/RecorderDiskFiles.h"
#include "adapt/RecorderDiskInit.h"
#include "adapt/qzadapt.h"
#include "file/qzsearch.h"
#include "buffer/buffer.h"

namespace Vidrel {
namespace qzfs {

namespace {

class QzRecorderDiskFiles : public IRecorderDiskFiles
{
public:
    void* qz_fopen(const char* path, const char* mode) override { return qzfs::qz_fopen(path, mode); }
    int qz_fclose(void* file) override { return qzfs::qz_fclose(static_cast<QzHandle>(file)); }
    size_t qz_fread(void* buffer, size_t size, size_t count, void* file) override
    {
        const size_t n = qzfs::qz_fread(buffer, size, count, static_cast<QzHandle>(file));
        const int error = qz_last_read_error();
        if (n == 0 && error != 0)
            errno = error == QZ_IO_DEVICE_GONE ? ENODEV : EIO;
        return n;
    }
    int qz_fseek(void* file, int32_t offset, int origin) override
    {
        return qzfs::qz_fseek(static_cast<QzHandle>(file), offset, origin);
    }
    int64_t qz_ftell(void* file) override
    {
        const uint64_t at = qzfs::qz_ftell(static_cast<QzHandle>(file));
        return at == ~uint64_t(0) ? -1 : int64_t(at);
    }
    int32_t qz_ftell32(void* file) override { return qzfs::qz_ftell32(static_cast<QzHandle>(file)); }
    int InitDisks() override { return initRecorderDisk(); }
    int QueryFileList(uint32_t channel, uint32_t begin, uint32_t end, uint32_t* count, void* records,
                      uint32_t kindMask, uint32_t search, uint32_t diskMask) override
    {
        return qz_file_search(channel, begin, end, count, records, uint8_t(kindMask), uint8_t(search), diskMask);
    }
    int FormatDisk(uint32_t disk) override { return formatRecorderDisk(disk); }
};

QzRecorderDiskFiles g_provider;

struct Installer
{
    Installer()
    {
        qz_file_layer_register();
        setRecorderDiskFiles(&g_provider);
    }
} g_installer;

} // namespace

} // namespace qzfs
} // namespace Vidrel
