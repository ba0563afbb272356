// A recorder disk test bed: sparse images as the configured drives, the file system's tables
// reset, its console captured, a fixed clock, and sector access to the images that bypasses the
// file system.
#ifndef VIDREL_RECORDERDISK_TESTS_DISKFIXTURE_H
#define VIDREL_RECORDERDISK_TESTS_DISKFIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "DiskImage.h"
#include "buffer/buffer.h"
#include "disk/layout.h"

namespace qzfstest {

// 2024-05-06 07:08:09 UTC (tests run with TZ=UTC).
const int64_t kNow = 1714979289;

class DiskFixture : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    // Creates sparse images of the given sizes, makes them drives 0, 1, ... and runs ide_init.
    void useImages(const std::vector<uint64_t>& bytes);
    // The images as drives without running ide_init (for tests of detection).
    std::string makeImage(const std::string& name, uint64_t bytes);
    void setDrives(const std::vector<std::string>& paths);
    const std::string& imagePath(size_t i) const { return m_images.at(i); }

    // Sector access to an image, past the file system (absolute byte offsets of the file).
    std::vector<uint8_t> readImage(size_t image, uint64_t sector, uint32_t count = 1) const;
    void writeImage(size_t image, uint64_t sector, const std::vector<uint8_t>& data) const;

    // The file system's tick count from now on.
    static void setTick(uint32_t tick);
    // The file system's clock (seconds since 1970, UTC in tests) from now on.
    static void setNow(int64_t seconds);
    static int64_t now();

    // Console output since the last call.
    std::string takeLog();
    bool logHas(const std::string& text) const;

    // Failing sectors: a read or write of a listed sector on the disk returns `result`. With
    // healOnWrite a sector reads again once it has been written.
    void failSectors(uint16_t disk, std::vector<uint64_t> sectors, int result, bool reads, bool writes,
                     bool healOnWrite = false);
    void clearFailures();

    // Images of the given sizes, disk 0 formatted whole with the default cluster size; its driver.
    Vidrel::qzfs::DriverParam* formatted(const std::vector<uint64_t>& bytes);

    diskimage::TempDir m_dir;
    std::vector<std::string> m_images;
};

} // namespace qzfstest

#endif
