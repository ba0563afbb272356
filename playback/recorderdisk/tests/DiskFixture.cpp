/*
 * Puts the disk layer under test on top of plain image files and a set of file-local globals: the
 * captured log, the clock and tick, and the list of failing sectors. SetUp installs hooks that
 * read those globals, so changing them during a test takes effect at once. It leaves no drives
 * configured, so useImages or formatted has to follow before there is a driver. Sector access
 * through the buffer layer passes faultyRead and faultyWrite, which ask injected first, while
 * readImage and writeImage open the image file directly and meet no injected failure.
 */
#include "DiskFixture.h"

#include <algorithm>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "buffer/qzbase.h"
#include "disk/driver.h"
#include "disk/format.h"
#include "disk/items.h"
#include "file/diskaccess.h"
#include "ide/ide.h"
#include "physdrive/PhysicalDrive.h"

using namespace Vidrel::qzfs;

namespace qzfstest {

namespace {

std::string g_log;
uint32_t g_tick = 1000;
int64_t g_now = kNow;

struct Failure
{
    uint16_t disk;
    std::vector<uint64_t> sectors;
    int result;
    bool reads;
    bool writes;
    bool healOnWrite;
};
std::vector<Failure> g_failures;

void captureSink(const char* text) { g_log += text; }
int64_t fixedNow() { return g_now; }
uint32_t fixedTick() { return g_tick; }
void noSleep(uint32_t) {}

// Returns the first matching entry's result, in the order failSectors added them, or 0 to let the
// access through; a listed result of 0 therefore fails nothing. An access covers sector up to but
// not including sector + count, so 8 sectors at 100 hit a listed 107 but not 108.
int injected(uint16_t disk, uint16_t count, uint64_t sector, bool write)
{
    for (Failure& f : g_failures)
    {
        if (f.disk != disk)
            continue;
        // A healing entry never fails a write, whatever its writes flag says: the write removes
        // the sectors it covers from the list, and later reads of them pass.
        if (write && f.healOnWrite)
        {
            for (auto it = f.sectors.begin(); it != f.sectors.end();)
                it = (*it >= sector && *it < sector + count) ? f.sectors.erase(it) : it + 1;
            continue;
        }
        if (write ? !f.writes : !f.reads)
            continue;
        for (uint64_t s : f.sectors)
            if (s >= sector && s < sector + count)
                return f.result;
    }
    return 0;
}

int faultyRead(uint16_t disk, uint16_t count, uint64_t sector, void* buffer)
{
    // An injected failure returns before the transfer, so the buffer keeps what the caller had in
    // it.
    const int r = injected(disk, count, sector, false);
    return r != 0 ? r : qz_default_sector_read(disk, count, sector, buffer);
}

int faultyWrite(uint16_t disk, uint16_t count, uint64_t sector, void* buffer)
{
    const int r = injected(disk, count, sector, true);
    return r != 0 ? r : qz_default_sector_write(disk, count, sector, buffer);
}

} // namespace

void DiskFixture::setTick(uint32_t tick) { g_tick = tick; }

void DiskFixture::setNow(int64_t seconds) { g_now = seconds; }

int64_t DiskFixture::now() { return g_now; }

void DiskFixture::SetUp()
{
    g_tick = 1000;
    g_now = kNow;
    g_log.clear();
    g_failures.clear();
    qz_set_print_sink(captureSink);
    qz_set_clock(fixedNow, fixedTick, noSleep);
    qz_close_disks();
    physdrive::setDrivePaths({});
    ide_init();
    buffer_set_disk_ops(0, faultyRead, faultyWrite);
    buffer_init();
    qz_driver_table_init();
    qz_set_callbacks(nullptr);
    qz_set_write_error_callback(nullptr);
    qz_set_file_layer_hooks(nullptr);
    qz_set_sick_disk(-1, false);
    qz_reset_disk_timers(0, true);
    qz_set_default_clus_size(QZ_DEFAULT_SEC_PER_CLUS);
    g_fs_adapt = 0;
    g_qz_seq_no = 0;
    // Cleared again because the steps above may have printed through the sink installed at the
    // start.
    g_log.clear();
}

void DiskFixture::TearDown()
{
    qz_close_disks();
    physdrive::resetDrivePaths();
    buffer_set_disk_ops(0, qz_default_sector_read, qz_default_sector_write);
    qz_set_print_sink(nullptr);
    qz_set_clock(nullptr, nullptr, nullptr);
}

std::string DiskFixture::makeImage(const std::string& name, uint64_t bytes)
{
    // EXPECT rather than ASSERT: gtest's fatal assertions return without a value and so compile
    // only in void functions.
    const std::string path = m_dir.file(name);
    EXPECT_TRUE(diskimage::makeSparseImage(path, bytes)) << path;
    return path;
}

void DiskFixture::setDrives(const std::vector<std::string>& paths)
{
    m_images = paths;
    physdrive::setDrivePaths(paths);
}

void DiskFixture::useImages(const std::vector<uint64_t>& bytes)
{
    std::vector<std::string> paths;
    for (size_t i = 0; i < bytes.size(); ++i)
    {
        const std::string path = makeImage("disk" + std::to_string(i) + ".img", bytes[i]);
        // ide_init takes only drives that carry the signature.
        std::vector<uint8_t> sector(512, 0);
        std::memcpy(sector.data(), "QZFS4.1", 8);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        EXPECT_EQ(::pwrite(fd, sector.data(), 512, 0), 512);
        ::close(fd);
        paths.push_back(path);
    }
    setDrives(paths);
    // SetUp ran ide_init with no drives, so it runs again once the images carry their signatures
    // and are in the list.
    ide_init();
    ASSERT_EQ(ide_disk_count(), int(bytes.size()));
}

std::vector<uint8_t> DiskFixture::readImage(size_t image, uint64_t sector, uint32_t count) const
{
    std::vector<uint8_t> data(size_t(count) * 512);
    const int fd = ::open(m_images.at(image).c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::pread(fd, data.data(), data.size(), off_t(sector * 512)), ssize_t(data.size()));
    ::close(fd);
    return data;
}

void DiskFixture::writeImage(size_t image, uint64_t sector, const std::vector<uint8_t>& data) const
{
    const int fd = ::open(m_images.at(image).c_str(), O_WRONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::pwrite(fd, data.data(), data.size(), off_t(sector * 512)), ssize_t(data.size()));
    ::close(fd);
}

std::string DiskFixture::takeLog()
{
    std::string out;
    out.swap(g_log);
    return out;
}

bool DiskFixture::logHas(const std::string& text) const { return g_log.find(text) != std::string::npos; }

void DiskFixture::failSectors(uint16_t disk, std::vector<uint64_t> sectors, int result, bool reads, bool writes,
                              bool healOnWrite)
{
    g_failures.push_back(Failure{disk, std::move(sectors), result, reads, writes, healOnWrite});
}

DriverParam* DiskFixture::formatted(const std::vector<uint64_t>& bytes)
{
    useImages(bytes);
    EXPECT_EQ(qz_format_disk(0), 0);
    // The format's messages are dropped so that a test's log begins empty.
    takeLog();
    return get_pdp(0, 0);
}

void DiskFixture::clearFailures() { g_failures.clear(); }

} // namespace qzfstest
