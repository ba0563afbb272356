// A recording written to and read from a recorder disk image through the file handle interface
// the playback library uses, as a whole process:
//
//   orvex_qzdisk format IMAGE [SIZE]     formats the image as one recorder disk; with a size,
//                                        makes it anew as an empty sparse file of SIZE bytes
//   orvex_qzdisk write IMAGE INPUT       writes INPUT as one recording of channel 1; prints its
//                                        path and the byte offset of its data in the image
//   orvex_qzdisk read IMAGE PATH OUTPUT  reads the recording PATH into OUTPUT
//
// Transfers go in blocks of BLOCK bytes (environment, default 1 MiB), as dd's bs does.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "adapt/qzadapt.h"
#include "buffer/buffer.h"
#include "buffer/qzbase.h"
#include "disk/driver.h"
#include "disk/format.h"
#include "file/qzfile.h"
#include "ide/ide.h"
#include "physdrive/PhysicalDrive.h"

using namespace Vidrel::qzfs;

namespace {

void toStderr(const char* text) { std::fputs(text, stderr); }
void quiet(const char*) {}

int fail(const std::string& what)
{
    std::fprintf(stderr, "orvex_qzdisk: %s\n", what.c_str());
    return 1;
}

// A transfer block, page-aligned as dd's is: only a sector-aligned source goes straight to the
// disk, anything else through the handle's small buffer.
struct Block
{
    Block()
    {
        const char* v = std::getenv("BLOCK");
        const long n = v ? std::atol(v) : 0;
        size = n > 0 ? size_t(n) : size_t(1) << 20;
        data = static_cast<uint8_t*>(std::aligned_alloc(4096, (size + 4095) / 4096 * 4096));
        if (!data)
            std::abort();
    }
    ~Block() { std::free(data); }
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    uint8_t* data;
    size_t size;
};

void openDisks(const char* image)
{
    physdrive::setDrivePaths({image});
    ide_init();
    buffer_init();
    qz_driver_table_init();
    qz_file_table_init();
    qz_file_layer_register();
}

int format(const char* image, const char* size)
{
    if (size)
    {
        char* end = nullptr;
        const unsigned long long bytes = std::strtoull(size, &end, 10);
        if (!*size || *end || bytes < (1ull << 30))
            return fail(std::string("size of at least 1 GiB wanted: ") + size);
        ::unlink(image);
        const int fd = ::open(image, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 || ::ftruncate(fd, off_t(bytes)) != 0)
            return fail(std::string(image) + ": " + std::strerror(errno));
        ::close(fd);
    }
    // Only a drive that carries the signature is taken for a recorder disk; the record left in
    // the driver's place chooses the flavour a format writes (the current one).
    const int fd = ::open(image, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return fail(std::string(image) + ": " + std::strerror(errno));
    std::vector<uint8_t> sector(512, 0);
    std::memcpy(sector.data(), "QZFS4.1", 8);
    std::vector<uint8_t> record(512, 0);
    record[264] = 1;
    record[265] = 0x55;
    record[266] = 8;
    record[267] = 1;
    const bool ok = ::pwrite(fd, sector.data(), 512, 0) == 512 && ::pwrite(fd, record.data(), 512, 34 * 512) == 512;
    ::close(fd);
    if (!ok)
        return fail(std::string(image) + ": cannot write");
    openDisks(image);
    if (ide_disk_count() != 1)
        return fail(std::string(image) + ": not taken for a disk");
    const int code = qz_format_disk(0);
    qz_close_disks();
    return code == 0 ? 0 : fail("format failed: " + std::to_string(code));
}

int mount(const char* image)
{
    openDisks(image);
    if (ide_disk_count() != 1 || qz_fs_mount(0, 0) != 0 || select_work_pdp(0) != 0)
        return fail(std::string(image) + ": no formatted recorder disk");
    return 0;
}

int write(const char* image, const char* input)
{
    if (mount(image) != 0)
        return 1;
    const int fd = ::open(input, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail(std::string(input) + ": " + std::strerror(errno));
    const time_t now = ::time(nullptr);
    struct tm t;
    ::localtime_r(&now, &t);
    char path[160];
    std::snprintf(path, sizeof path, "/mnt/idea0/%04d-%02d-%02d/1/%02d.%02d.%02d-%02d.%02d.%02d[R][0].dav",
                  t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, t.tm_hour, t.tm_min,
                  t.tm_sec);
    QzHandle h = qz_fopen(path, "wb");
    if (!h)
        return fail(std::string("cannot create ") + path);
    Block block;
    for (;;)
    {
        const ssize_t n = ::read(fd, block.data, block.size);
        if (n < 0)
            return fail(std::string(input) + ": " + std::strerror(errno));
        if (n == 0)
            break;
        if (qz_fwrite(block.data, 1, size_t(n), h) != size_t(n))
            return fail("write failed");
    }
    ::close(fd);
    const uint32_t first = h->first_cluster;
    const uint64_t data = qz_cluster_sector(h->pdp, first, 0) * 512 + QZ_FRAME_INDEX_BYTES;
    if (qz_fclose(h) != 0)
        return fail("closing the recording failed");
    qz_close_disks();
    std::printf("/mnt/idea0/%04d-%02d-%02d/1/%02d.%02d.%02d-%02d.%02d.%02d[R][@%x][0].dav %llu\n", t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, t.tm_hour, t.tm_min, t.tm_sec, first,
                static_cast<unsigned long long>(data));
    return 0;
}

int read(const char* image, const char* path, const char* output)
{
    if (mount(image) != 0)
        return 1;
    QzHandle h = qz_fopen(path, "rb");
    if (!h)
        return fail(std::string("no recording ") + path);
    const int fd = ::open(output, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return fail(std::string(output) + ": " + std::strerror(errno));
    Block block;
    for (;;)
    {
        const size_t n = qz_fread(block.data, 1, block.size, h);
        if (n == 0)
            break;
        if (::write(fd, block.data, n) != ssize_t(n))
            return fail(std::string(output) + ": " + std::strerror(errno));
    }
    const int error = qz_last_read_error();
    qz_fclose(h);
    qz_close_disks();
    if (::close(fd) != 0)
        return fail(std::string(output) + ": " + std::strerror(errno));
    return error == 0 ? 0 : fail("read failed: " + std::to_string(error));
}

} // namespace

int main(int argc, char** argv)
{
    qz_set_print_sink(std::getenv("QZ_VERBOSE") ? toStderr : quiet);
    const std::string verb = argc > 1 ? argv[1] : "";
    if (verb == "format" && (argc == 3 || argc == 4))
        return format(argv[2], argc == 4 ? argv[3] : nullptr);
    if (verb == "write" && argc == 4)
        return write(argv[2], argv[3]);
    if (verb == "read" && argc == 5)
        return read(argv[2], argv[3], argv[4]);
    std::fprintf(stderr, "usage: orvex_qzdisk format IMAGE [SIZE] | write IMAGE INPUT | read IMAGE PATH OUTPUT\n");
    return 2;
}
