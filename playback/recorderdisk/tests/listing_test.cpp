// Listings and summaries of the file handle interface: the days of a driver, the recordings of a
// day and channel, the summary lines of a day read and written as text, renaming and capacity.
#include <cstring>

#include "FileFixture.h"
#include "adapt/qzadapt.h"
#include "buffer/qztime.h"
#include "disk/driver.h"
#include "file/qzwrite.h"

using namespace Vidrel::qzfs;

namespace qzfstest {
namespace {

const int64_t k0623 = 1466640000; // 2016-06-23 00:00:00 UTC

// Each test gets one freshly formatted image and drives the clock itself, because start and end
// times of a recording come from the time at which it is written. The two recording helpers return
// the first cluster, which the tests then use to name a recording or find its sectors.
class ListingTest : public FileFixture
{
protected:
    // The base set-up has to run before a disk can be formatted. A failed assertion here also
    // keeps the test body from running, so the tests may use pdp without checking it.
    void SetUp() override
    {
        FileFixture::SetUp();
        pdp = formattedDisks({kFileImageBytes});
        ASSERT_NE(pdp, nullptr);
    }

    // A recording through the interface (with its frame index area) from `at`, 2 seconds long.
    uint32_t viaInterface(int64_t at, uint32_t channel, const char* name)
    {
        setNow(at);
        const QzTimeFields t = qz_unpack_time(qz_packed_from_seconds(at));
        char path[128];
        std::snprintf(path, sizeof path, "/idea0/%04d-%02d-%02d/%u/%s", t.year, t.month, t.day, channel, name);
        QzHandle h = qz_fopen(path, "wb");
        EXPECT_NE(h, nullptr);
        const std::vector<uint8_t> data = pattern(4096, channel);
        EXPECT_EQ(qz_fwrite(data.data(), 1, data.size(), h), data.size());
        setNow(at + 2);
        EXPECT_EQ(qz_fwrite(data.data(), 1, data.size(), h), data.size());
        // Taken before the close, since the handle may not be used after it.
        const uint32_t first = h->first_cluster;
        EXPECT_EQ(qz_fclose(h), 0);
        return first;
    }
    // A recording through the file layer (no frame index area).
    uint32_t viaFileLayer(int64_t at, int64_t to, uint32_t channel)
    {
        // Channels count from 1 in paths but from 0 in the file layer, hence the channel - 1
        // below. Two writes of 16 sectors make a recording of 32 x 512 bytes that ends at `to`.
        setNow(at);
        QzHandle h = nullptr;
        EXPECT_EQ(qz_file_create(channel - 1, 2, 0, 0, 0, 0, 0, &h), 0);
        const std::vector<uint8_t> data = pattern(16 * 512, 1);
        EXPECT_EQ(qz_file_write(h, data.data(), 16), 0);
        setNow(to);
        EXPECT_EQ(qz_file_write(h, data.data(), 16), 0);
        const uint32_t first = h->first_cluster;
        qz_file_close(h);
        return first;
    }
    // The summary line expected for a recording that has none stored, built from its directory
    // item as it stands on the disk.
    std::string line(uint32_t first)
    {
        DirItem d;
        EXPECT_EQ(get_dir_item_info(pdp, first, &d), 0);
        char name[96];
        qz_recording_name(&d, name, sizeof name);
        return std::string("file=\"") + name + "\"\n";
    }
    // Collects the names found for a pattern. A search that finds nothing has no handle to close
    // and gives an empty list; the limit of 20 names ends the loop even if the search never does.
    std::vector<std::string> list(const char* pattern)
    {
        std::vector<std::string> names;
        QzFindData entry;
        const intptr_t h = qz_findfirst(pattern, &entry);
        if (h == -1)
            return names;
        do
            names.push_back(entry.name);
        while (qz_findnext(h, &entry) == 0 && names.size() < 20);
        EXPECT_EQ(qz_findclose(h), 0);
        return names;
    }

    DriverParam* pdp = nullptr;
};

// A recording belongs to the day on which it begins. The second one runs from 23:59:30 to 00:00:30
// and must appear under the 23rd, while the third, begun ten seconds after midnight, must not.
// Days without recordings, such as the 25th, are left out of the list of days.
TEST_F(ListingTest, DaysAndTheRecordingsOfADay)
{
    const uint32_t a = viaInterface(k0623 + 8 * 3600, 1, "08.00.00-08.00.02[R][0].dav");
    const uint32_t b = viaFileLayer(k0623 + 86400 - 30, k0623 + 86400 + 30, 1);
    viaFileLayer(k0623 + 86400 + 10, k0623 + 86400 + 20, 1);
    viaFileLayer(k0623 + 8 * 86400 + 3600, k0623 + 8 * 86400 + 3601, 2);
    EXPECT_EQ(list("/idea0"), (std::vector<std::string>{"2016-06-23", "2016-06-24", "2016-07-01"}));

    QzFindData entry;
    const intptr_t h = qz_findfirst("/mnt/idea0/2016-06-23/1/*", &entry);
    ASSERT_NE(h, -1);
    char name[64];
    // Listed names carry the first cluster in hexadecimal, which the name given at creation did
    // not have.
    std::snprintf(name, sizeof name, "08.00.00-08.00.02[R][@%x][0].dav", a);
    EXPECT_EQ(std::string(entry.name), name);
    EXPECT_EQ(entry.time, k0623 + 8 * 3600);
    EXPECT_EQ(entry.size, 8192u) << "the data behind the frame index";
    ASSERT_EQ(qz_findnext(h, &entry), 0);
    std::snprintf(name, sizeof name, "23.59.30-00.00.30[R][@%x][0].dav", b);
    EXPECT_EQ(std::string(entry.name), name) << "the last recording that begins before midnight";
    EXPECT_EQ(entry.size, 32u * 512);
    // The search must stop here: the other two recordings begin on later days.
    EXPECT_EQ(qz_findnext(h, &entry), -1);
    EXPECT_EQ(qz_findclose(h), 0);

    // Channel 0 does not exist in paths, so it finds nothing.
    EXPECT_EQ(qz_findfirst("/idea0/2016-06-23/0/*", &entry), -1);
    takeLog();
    EXPECT_EQ(qz_findfirst("/idea2/2016-06-23/1/*", &entry), -1);
    EXPECT_TRUE(logHas("No such driver!\n"));
    EXPECT_TRUE(list("/idea0/2016-06-25/1/*").empty());
}

// Reading a day's summary goes through the recordings of one day and channel, so the recordings on
// channel 2 and on the next day must not add a line. Writing works by name: a file= line chooses
// the recording, and the lines after it are added to that recording's summary.
TEST_F(ListingTest, SummaryLinesOfADayAreReadAndWrittenAsText)
{
    const uint32_t a = viaInterface(k0623 + 8 * 3600, 1, "08.00.00-08.00.02[R][0].dav");
    const uint32_t b = viaFileLayer(k0623 + 9 * 3600, k0623 + 9 * 3600 + 5, 1);
    viaFileLayer(k0623 + 9 * 3600 + 10, k0623 + 9 * 3600 + 15, 2);
    viaFileLayer(k0623 + 86400 + 60, k0623 + 86400 + 65, 1);

    QzHandle s = qz_fopen("/idea0/2016-06-23/1/summary.idx", "rb");
    ASSERT_NE(s, nullptr);
    char text[200];
    ASSERT_NE(qz_fgets(text, sizeof text, s), nullptr);
    EXPECT_EQ(std::string(text), line(a));
    ASSERT_NE(qz_fgets(text, sizeof text, s), nullptr);
    EXPECT_EQ(std::string(text), line(b)) << "a recording without a frame index gets its line from its item";
    takeLog();
    EXPECT_EQ(qz_fgets(text, sizeof text, s), nullptr);
    EXPECT_TRUE(logHas("End of summary index!\n"));
    qz_fclose(s);
    // The line of the recording with a frame index went back into its summary sectors.
    const uint64_t summary = pdp->start_sector + pdp->data_offset + uint64_t(a) * kSpc + 512 - 8;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(readImage(0, summary).data())), line(a));

    // Lines written to the summary of a day go to the named recording's summary sectors.
    s = qz_fopen("/idea0/2016-06-23/1/summary.idx", "wb");
    ASSERT_NE(s, nullptr);
    // This name has no cluster part, so the recording has to be found by its day, channel and
    // times. It also differs from the generated line, which lets the later read show that the
    // stored text is returned.
    const std::string own = "file=\"08.00.00-08.00.02[R][0].dav\"\n";
    EXPECT_EQ(qz_fputs(own.c_str(), s), int(own.size()));
    EXPECT_EQ(qz_fputs("events=3\n", s), 9);
    takeLog();
    EXPECT_EQ(qz_fputs("file=\"11.00.00-11.00.02[R][0].dav\"\n", s), 0);
    EXPECT_TRUE(logHas("No such file!\n"));
    qz_fclose(s);
    // The refused line left nothing behind, and the new text replaced the earlier line instead of
    // following it.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(readImage(0, summary).data())), own + "events=3\n");
    s = qz_fopen("/idea0/2016-06-23/1/summary.idx", "rb");
    ASSERT_NE(qz_fgets(text, sizeof text, s), nullptr);
    EXPECT_EQ(std::string(text), own);
    ASSERT_NE(qz_fgets(text, sizeof text, s), nullptr);
    EXPECT_EQ(std::string(text), "events=3\n");
    qz_fclose(s);

    // Lines of the last recording that run past its first kilobyte reach the disk as well.
    s = qz_fopen("/idea0/2016-06-23/1/summary.idx", "wb");
    ASSERT_NE(s, nullptr);
    std::string all = own;
    EXPECT_EQ(qz_fputs(own.c_str(), s), int(own.size()));
    // Ten lines of 41 bytes and fifty of 42 follow the 35 bytes of the file= line, 2,545 bytes in
    // all. That reaches into the fifth sector but stays within the 4,096 bytes of the summary.
    for (int i = 0; i < 60; ++i)
    {
        const std::string event = "event=" + std::to_string(i) + " door opened at the rear entrance\n";
        ASSERT_EQ(qz_fputs(event.c_str(), s), int(event.size())) << i;
        all += event;
    }
    ASSERT_GT(all.size(), 2048u);
    qz_fclose(s);
    // The image is read only after the close, so lines still held in memory at that point must
    // have been written by then. The text is compared up to its first zero byte.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(readImage(0, summary, 8).data())), all);
}

// Renaming changes only what the name's type letter stands for: [R] to [M] sets record type 2 and
// leaves the audio/video type as it was. The recording is addressed through its cluster, and the
// new name is given without a directory.
TEST_F(ListingTest, RenamingChangesTheTypeAndCapacityCountsClusters)
{
    const uint32_t a = viaInterface(k0623 + 8 * 3600, 1, "08.00.00-08.00.02[R][0].dav");
    char path[96];
    std::snprintf(path, sizeof path, "/idea0/2016-06-23/1/08.00.00-08.00.02[R][@%x][0].dav", a);
    ASSERT_EQ(qz_rename(path, "08.00.00-08.00.02[M][0].dav"), 0);
    DirItem d;
    ASSERT_EQ(get_dir_item_info(pdp, a, &d), 0);
    EXPECT_EQ(dir_item_record_type(&d), 2u);
    EXPECT_EQ(dir_item_av_type(&d), 2u);
    // No recording begins at 09:00, so there is nothing to rename.
    EXPECT_EQ(qz_rename("/idea0/2016-06-23/1/09.00.00-09.00.02[R][0].dav", "x[A].dav"), -1);

    uint64_t free = 0, total = 0, free2 = 0;
    ASSERT_EQ(qz_get_capacity("/mnt/idea0/2016-06-23", &free, &total, &free2), 0);
    // Widened before multiplying, so that the byte counts are worked out in 64 bits.
    const uint64_t unit = uint64_t(kSpc) * 512;
    EXPECT_EQ(total, uint64_t(pdp->total_clus) * unit);
    // Free space is what lies between the current cluster and the end. The path may name a day;
    // only its driver matters here.
    EXPECT_EQ(free, uint64_t(pdp->total_clus - pdp->current_cluster) * unit);
    EXPECT_EQ(free2, free);
    takeLog();
    EXPECT_EQ(qz_get_capacity("/mnt/ideb0", &free, &total, &free2), -1);
    EXPECT_TRUE(logHas("No such driver!\n"));
}

} // namespace
} // namespace qzfstest
