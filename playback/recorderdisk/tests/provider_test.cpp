// The playback engine reads "/mnt/" recordings through the recorder disk file system: a QZAV
// recording written onto a formatted image as a recorder writes it (data, then its frame index)
// opens in the engine's recorder-disk back-end with its stored index, reads from its data, and
// every frame the engine's parser finds lies where the writer put it.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "Common/FileImpl.h"
#include "Common/RecorderDiskFiles.h"
#include "FileFixture.h"
#include "MediaKit.h"
#include "StreamParser/StreamParser.h"
#include "adapt/RecorderDiskInit.h"
#include "adapt/qzadapt.h"
#include "buffer/qztime.h"
#include "disk/driver.h"
#include "disk/fsinit.h"
#include "ide/ide.h"
#include "physdrive/PhysicalDrive.h"

using namespace Vidrel::qzfs;

namespace qzfstest {
namespace {

// Keeps its own copy of the index records, so the test can compare them after OpenEx has returned.
// The size arrives as two 32-bit halves and is joined again.
struct IndexSink : Vidrel::IFileIndexListener
{
    MediaKit::Bytes records;
    uint64_t size = 0;
    void OnDiskIndex(const uint8_t* r, uint32_t length, uint32_t low, uint32_t high) override
    {
        records.assign(r, r + length);
        size = uint64_t(high) << 32 | low;
    }
};

class ProviderTest : public FileFixture
{
};

// The same recording is followed through three layers: written through the file interface, opened
// by the engine's back-end, then read by the parser. The image built by MediaKit supplies the
// expected index bytes and frame places.
TEST_F(ProviderTest, RecordingsOnARecorderDiskPlayThroughTheEngine)
{
    ASSERT_NE(Vidrel::recorderDiskFiles(), nullptr) << "installed when the library loads";
    formattedDisks({kFileImageBytes});
    const std::string dir = MediaKit::tempDir();
    MediaKit::DavOptions o;
    o.seconds = 3;
    const MediaKit::Recording dav = MediaKit::makeDav(dir, "src.dav", o);
    const MediaKit::Recording image = MediaKit::makeDiskImage(dav, dir + "/image.bin", QZ_FRAME_INDEX_BYTES);

    // The recorder: the media data, then the frame index in front of it, in uneven pieces.
    setNow(dav.begin);
    const QzTimeFields t = qz_unpack_time(qz_packed_from_seconds(dav.begin));
    char name[128];
    // The end time reuses the hour and minute of the start, which holds as long as the start's
    // second plus the 3 seconds stays below 60.
    std::snprintf(name, sizeof name, "/mnt/idea0/%04d-%02d-%02d/2/%02d.%02d.%02d-%02d.%02d.%02d[R][0].dav", t.year, t.month,
                  t.day, t.hour, t.minute, t.second, t.hour, t.minute, t.second + o.seconds);
    QzHandle w = qz_fopen(name, "wb");
    ASSERT_NE(w, nullptr);
    size_t done = 0;
    // Blocks of uneven length make writes begin and end inside sectors, so partly filled sectors
    // have to be joined correctly.
    for (size_t n : MediaKit::unevenBlocks(dav.bytes.size()))
    {
        ASSERT_EQ(qz_fwrite(dav.bytes.data() + done, 1, n, w), n);
        done += n;
    }
    // The cluster must be read while the handle is open; it becomes part of the name under which
    // the finished recording is opened again.
    const uint32_t first = w->first_cluster;
    ASSERT_EQ(qz_fclose(w), 0);
    std::string path = name;
    char cluster[16];
    std::snprintf(cluster, sizeof cluster, "[@%x]", first);
    // With first cluster 5 the name ends in [R][@5][0].dav. The frame index is reached under the
    // same name with idx in place of dav, so it lands in the area kept in front of that
    // recording's data.
    path.insert(path.find("[0].dav"), cluster);
    std::string index = path;
    index.replace(index.size() - 3, 3, "idx");
    QzHandle x = qz_fopen(index.c_str(), "wb");
    ASSERT_NE(x, nullptr);
    ASSERT_EQ(qz_fwrite(image.bytes.data(), 1, QZ_FRAME_INDEX_BYTES - 1, x), QZ_FRAME_INDEX_BYTES - 1);
    ASSERT_EQ(qz_fclose(x), 0);

    // The engine's back-end: the stored index reaches the listener and reading starts at the data.
    Vidrel::CFileQZ qz;
    IndexSink sink;
    ASSERT_EQ(qz.OpenEx(path.c_str(), Vidrel::FILE_MODE_READ, &sink), 1);
    // The listener must receive just the records: 3 of 84 bytes each, without the 64 bytes ahead
    // of them in the index.
    EXPECT_EQ(sink.records, MediaKit::Bytes(image.bytes.begin() + 64, image.bytes.begin() + 64 + 84 * 3));
    // The reported size includes the index area and is rounded up to whole kilobytes, so 1,025
    // bytes would count as 2,048. Reading nevertheless starts behind the index, as the next check
    // shows.
    const uint64_t size = (QZ_FRAME_INDEX_BYTES + dav.bytes.size() + 1023) / 1024 * 1024;
    EXPECT_EQ(sink.size, size);
    uint8_t head[24];
    ASSERT_EQ(qz.Read(head, sizeof head), 24);
    EXPECT_EQ(MediaKit::Bytes(head, head + 24), MediaKit::Bytes(dav.bytes.begin(), dav.bytes.begin() + 24));
    qz.Close();

    // The parser reads the whole recording through the disk.
    const std::vector<std::pair<int64_t, uint32_t>> frames = MediaKit::indexFrames(path);
    // The counts must agree before the loop, which uses one index for both lists.
    ASSERT_EQ(frames.size(), image.frames.size());
    for (size_t i = 0; i < image.frames.size(); ++i)
    {
        EXPECT_EQ(uint64_t(frames[i].first), image.frames[i].offset) << i;
        EXPECT_EQ(frames[i].second, image.frames[i].length) << i;
    }
    MediaKit::run("rm -rf " + dir);

    // A recording that is not on the disk opens nothing.
    Vidrel::CFileQZ missing;
    // OpenEx returns 0 for failure and 1 for success.
    EXPECT_EQ(missing.OpenEx("/mnt/idea0/2016-06-23/1/10.00.00-10.30.00[R][0].dav", Vidrel::FILE_MODE_READ, nullptr), 0);
}

// A failed read returns 0 bytes just as the end of a file does, so errno is the only thing that
// tells them apart. Disk error -6 must become ENODEV and -1 must become EIO.
TEST_F(ProviderTest, AReadThatMeetsAFailingDiskReportsIt)
{
    formattedDisks({kFileImageBytes});
    setNow(kNow);
    QzHandle w = qz_fopen("/mnt/idea0/2024-05-06/1/07.08.09-07.08.09[R][0].dav", "wb");
    ASSERT_NE(w, nullptr);
    const std::vector<uint8_t> data = pattern(100000, 1);
    ASSERT_EQ(qz_fwrite(data.data(), 1, data.size(), w), data.size());
    const uint32_t first = w->first_cluster;
    qz_fclose(w);
    char path[128];
    std::snprintf(path, sizeof path, "/mnt/idea0/2024-05-06/1/07.08.09-07.08.09[R][@%x][0].dav", first);
    Vidrel::IRecorderDiskFiles* files = Vidrel::recorderDiskFiles();
    void* f = files->qz_fopen(path, "rb");
    ASSERT_NE(f, nullptr);
    DriverParam* pdp = get_pdp(0, 0);
    std::vector<uint64_t> sectors;
    // Four whole clusters from the first one cover the frame index and all 100,000 bytes of data,
    // so the read meets a failing sector wherever it starts.
    for (uint32_t s = 0; s < 4 * kSpc; ++s)
        sectors.push_back(pdp->start_sector + pdp->data_offset + uint64_t(first) * kSpc + s);
    failSectors(0, sectors, -6, true, false);
    uint8_t b[4096];
    // Cleared before each read, so that the value checked afterwards comes from this read.
    errno = 0;
    EXPECT_EQ(files->qz_fread(b, 1, sizeof b, f), 0u);
    EXPECT_EQ(errno, ENODEV) << "the disk has gone";
    clearFailures();
    failSectors(0, sectors, -1, true, false);
    errno = 0;
    EXPECT_EQ(files->qz_fread(b, 1, sizeof b, f), 0u);
    EXPECT_EQ(errno, EIO);
    clearFailures();
    // The same handle works again once the disk does, and it delivers the very first bytes: the
    // two failed reads did not move the position.
    EXPECT_EQ(files->qz_fread(b, 1, sizeof b, f), sizeof b);
    EXPECT_EQ(std::vector<uint8_t>(b, b + sizeof b), std::vector<uint8_t>(data.begin(), data.begin() + sizeof b));
    EXPECT_EQ(files->qz_fclose(f), 0);
    EXPECT_EQ(files->qz_ftell(f), -1) << "a closed file is refused";
}

// The recording is made before the start-up, so reading it back afterwards also shows that
// starting an already formatted disk leaves its contents alone.
TEST_F(ProviderTest, TheLibraryStartsEveryConfiguredDiskInReaderModeWithItsLock)
{
    formattedDisks({kFileImageBytes, kFileImageBytes});
    const uint32_t first = writeRecording(4, 64, 9);
    ASSERT_NE(first, 0u);
    // The return value is the number of disks found.
    EXPECT_EQ(initRecorderDisk(), 2);
    EXPECT_EQ(g_fs_adapt, 1);
    ASSERT_NE(get_pdp(1, 0), nullptr);
    EXPECT_EQ(get_pdp(1, 0)->error_flag, 0u);
    QzHandle h = openAt(first);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(readSectors(h, 64), pattern(64 * 512, 9));
    qz_file_close(h);

    // The lock is re-entrant for its holder and keeps every other thread out.
    const QzCallbacks& hooks = qz_callbacks();
    ASSERT_NE(hooks.lock, nullptr);
    ASSERT_NE(hooks.wakeup, nullptr);
    EXPECT_EQ(hooks.wakeup(0), 0);
    hooks.lock();
    hooks.lock();
    // Atomic because the other thread writes it while this one reads it. That thread takes the
    // lock by its function and this one through the callbacks, so the test also shows that both
    // are the same lock.
    std::atomic<bool> taken{false};
    std::thread other([&] {
        recorderDiskLock();
        taken = true;
        recorderDiskUnlock();
    });
    // Gives the other thread 20 ms to reach the lock. A slow start cannot make the test fail
    // wrongly, because a working lock keeps the flag false however long this takes.
    usleep(20000);
    EXPECT_FALSE(taken) << "held twice by this thread";
    hooks.unlock();
    EXPECT_FALSE(taken) << "still held once";
    // The second unlock matches the second lock and lets the other thread in. It has to come
    // before the join, which would otherwise wait forever.
    hooks.unlock();
    other.join();
    EXPECT_TRUE(taken);
}

// An empty list of drives is a normal case: the start-up returns 0 and registers no disk.
TEST_F(ProviderTest, WithoutRecorderDisksTheStartUpFindsNone)
{
    physdrive::setDrivePaths({});
    EXPECT_EQ(initRecorderDisk(), 0);
    EXPECT_EQ(ide_disk_count(), 0);
}

// The disk has a signature in sector 0 but an empty table. Only the setting "1" may lead to
// formatting; unset and "0" must leave the table untouched and mark the driver as damaged.
TEST_F(ProviderTest, AForeignDiskIsFormattedOnlyWhenTheSettingAsksForIt)
{
    // The cast gives all three entries the same type, without which the list could not be deduced.
    for (const char* setting : {static_cast<const char*>(nullptr), "0", "1"})
    {
        SCOPED_TRACE(setting ? setting : "unset");
        useImages({kFileImageBytes});
        std::vector<uint8_t> sector(512, 0);
        std::memcpy(sector.data(), "QZFS3.0", 8);
        writeImage(0, 0, sector);
        // Reset on every round, so that permission granted in one cannot carry over into the next.
        qz_set_capability(QZ_CAP_FORMAT_FOREIGN, 0);
        if (setting)
            setenv(kFormatForeignSetting, setting, 1);
        else
            unsetenv(kFormatForeignSetting);
        // The disk is counted even when it is left unformatted; its state shows only in
        // error_flag.
        EXPECT_EQ(initRecorderDisk(), 1);
        const bool formatted = setting && std::strcmp(setting, "1") == 0;
        ASSERT_NE(get_pdp(0, 0), nullptr);
        EXPECT_EQ(get_pdp(0, 0)->error_flag, formatted ? 0u : FS_DAMAGED);
        // Sector 30 still being all zeros must be the exact opposite of having been formatted, so
        // both a missing and an unwanted write fail.
        EXPECT_EQ(readImage(0, 30) == std::vector<uint8_t>(512, 0), !formatted) << "the table is written only when allowed";
    }
    // The environment and the capability belong to the whole process and would otherwise let later
    // tests format foreign disks.
    unsetenv(kFormatForeignSetting);
    qz_set_capability(QZ_CAP_FORMAT_FOREIGN, 0);
}

} // namespace
} // namespace qzfstest
