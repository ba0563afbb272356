// A recorder disk test bed for the file layer: formatted images with small clusters, the file
// layer's mount steps registered, its tables reset, and recordings of known bytes.
#ifndef VIDREL_RECORDERDISK_TESTS_FILEFIXTURE_H
#define VIDREL_RECORDERDISK_TESTS_FILEFIXTURE_H

#include "DiskFixture.h"
#include "file/qzfile.h"

namespace qzfstest {

// Images large enough that the reserved clusters hold every fixed area.
const uint64_t kFileImageBytes = 3ull << 30;
const uint32_t kSpc = 256;

class FileFixture : public DiskFixture
{
protected:
    void SetUp() override;
    void TearDown() override;

    // Images of the given sizes, each formatted whole (trunk flavour) with `spc` sectors per
    // cluster and mounted; the work drivers elected. Disk 0's driver.
    Vidrel::qzfs::DriverParam* formattedDisks(const std::vector<uint64_t>& bytes, uint32_t spc = kSpc);

    // The whole text of a driver's operation log.
    static std::string hddlogText(Vidrel::qzfs::DriverParam* pdp);

    // Bytes of a recording: a pattern that differs per seed and per byte.
    static std::vector<uint8_t> pattern(size_t bytes, uint32_t seed);

    // Writes `sectors` sectors of the seed's pattern through the file layer as one recording of
    // the type-0 work driver, in writes of `step` sectors; closes it and returns its first
    // cluster (0 on failure).
    uint32_t writeRecording(uint32_t channel, uint32_t sectors, uint32_t seed, uint32_t step = 16, uint8_t type = 0);

    // A reading handle on the recording whose first cluster is given (disk 0, partition 0).
    Vidrel::qzfs::QzHandle openAt(uint32_t first, uint32_t disk = 0);
    // `sectors` sectors read from where the handle stands.
    std::vector<uint8_t> readSectors(Vidrel::qzfs::QzHandle h, uint32_t sectors);
};

} // namespace qzfstest

#endif
