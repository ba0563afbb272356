/*
 * Builds on the disk test bed to give file layer tests formatted, mounted images and recordings
 * whose bytes can be recomputed from a seed. A test calls formattedDisks first, then
 * writeRecording, and can hand the cluster it returns to openAt and read on with readSectors. The
 * file table is reset on both sides of a test, after the disk layer is set up and before it is
 * taken down.
 */
#include "FileFixture.h"

#include "Pattern.h"

#include "disk/driver.h"
#include "disk/format.h"
#include "disk/restore.h"
#include "disk/wpos.h"
#include "file/qzsearch.h"
#include "file/qzwrite.h"
#include "hddlog/hddlog.h"

using namespace Vidrel::qzfs;

namespace qzfstest {

void FileFixture::SetUp()
{
    DiskFixture::SetUp();
    qz_file_table_init();
    qz_file_layer_register();
    qz_set_shutdown_time(0);
    clear_change_records();
    qz_set_overwrite_callback(nullptr);
    qz_set_bad_cluster_callback(nullptr);
    qz_set_frame_callback(nullptr);
    qz_set_frame_callback_ex(nullptr);
    qz_file_set_keep_time(0);
    qz_set_excluded_channels(0, 0);
    qz_set_table_printer(nullptr);
}

void FileFixture::TearDown()
{
    qz_file_table_init();
    DiskFixture::TearDown();
}

DriverParam* FileFixture::formattedDisks(const std::vector<uint64_t>& bytes, uint32_t spc)
{
    useImages(bytes);
    qz_set_default_clus_size(spc);
    // A driver is formatted in the flavour of the record it replaces: the trunk flavour keeps
    // its reserved areas inside the reserved clusters whatever the cluster size.
    std::vector<uint8_t> trunk(512, 0);
    trunk[264] = 1;
    trunk[265] = 0x55;
    trunk[266] = 8;
    trunk[267] = 1;
    for (size_t i = 0; i < bytes.size(); ++i)
    {
        // The record has to be on the image before the format, and the buffers are reset in
        // between because writeImage goes past them.
        writeImage(i, 34, trunk);
        buffer_init();
        EXPECT_EQ(qz_format_disk(uint32_t(i)), 0) << i;
    }
    for (uint32_t type = 0; type < uint32_t(QZ_DRIVER_TYPES); ++type)
        select_work_pdp(type);
    takeLog();
    return get_pdp(0, 0);
}

std::string FileFixture::hddlogText(DriverParam* pdp)
{
    std::string text;
    uint32_t cursor = 0;
    char chunk[700];
    // The loop is bounded so that a log that never reports its end cannot hang a test. The chunk
    // is appended before done is tested because the last call may also bring text.
    for (int i = 0; i < 1000; ++i)
    {
        const int done = hddlog_get(pdp, &cursor, chunk, sizeof chunk);
        text += chunk;
        if (done)
            break;
    }
    return text;
}

std::vector<uint8_t> FileFixture::pattern(size_t bytes, uint32_t seed) { return qzfstest::pattern(bytes, seed); }

uint32_t FileFixture::writeRecording(uint32_t channel, uint32_t sectors, uint32_t seed, uint32_t step, uint8_t type)
{
    QzHandle h = nullptr;
    if (qz_file_create(channel, 2, type, 0, 0, 0, 0, &h) != 0)
        return 0;
    const std::vector<uint8_t> data = pattern(size_t(sectors) * 512, seed);
    // The last write takes what is left: 600 sectors in steps of 16 make 37 full writes and one of
    // 8. step must be above 0 or the loop never advances.
    for (uint32_t done = 0; done < sectors; done += step)
    {
        const uint32_t n = sectors - done < step ? sectors - done : step;
        if (qz_file_write(h, data.data() + size_t(done) * 512, n) != 0)
        {
            qz_file_close(h);
            return 0;
        }
    }
    // Read before the close, after which the handle is no longer the caller's.
    const uint32_t first = h->first_cluster;
    EXPECT_EQ(qz_file_close(h), 0);
    return first;
}

QzHandle FileFixture::openAt(uint32_t first, uint32_t disk)
{
    QzHandle h = nullptr;
    EXPECT_EQ(qz_file_open(&h, 0, 0), 0);
    if (!h)
        return nullptr;
    EXPECT_EQ(qz_file_goto_clus(h, disk, 0, first), 0);
    return h;
}

std::vector<uint8_t> FileFixture::readSectors(QzHandle h, uint32_t sectors)
{
    std::vector<uint8_t> out(size_t(sectors) * 512);
    EXPECT_EQ(qz_file_read(h, out.data(), sectors), 0);
    return out;
}

} // namespace qzfstest
