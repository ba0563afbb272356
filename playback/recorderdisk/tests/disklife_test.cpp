// The life of a recorder disk through the file handle interface: a recording read while it is
// written, and a full ring that wraps and reuses its oldest clusters, with the clock set back.
#include <algorithm>
#include <map>
#include <set>

#include "FileFixture.h"
#include "adapt/qzadapt.h"
#include "buffer/qzbase.h"
#include "buffer/qztime.h"
#include "disk/driver.h"
#include "disk/fsinit.h"
#include "disk/wpos.h"
#include "file/diskaccess.h"
#include "file/qzsearch.h"
#include "file/qzwrite.h"
#include "ide/ide.h"

using namespace Vidrel::qzfs;

namespace qzfstest {
namespace {

bool g_dropData = false;

// While g_dropData is set, writes into the data area of disk 0's driver are left out.
int dropDataWrite(uint16_t disk, uint16_t count, uint64_t sector, void* buffer)
{
    const DriverParam* p = get_pdp(disk, 0);
    if (g_dropData && p && sector >= p->start_sector + p->data_offset)
        return 0;
    return qz_default_sector_write(disk, count, sector, buffer);
}

class DiskLifeTest : public FileFixture
{
protected:
    static std::string path(int64_t at, uint32_t channel, uint32_t first = 0)
    {
        const QzTimeFields t = qz_unpack_time(qz_packed_from_seconds(at));
        char cluster[16] = "";
        if (first)
            std::snprintf(cluster, sizeof cluster, "[@%x]", first);
        char p[128];
        std::snprintf(p, sizeof p, "/mnt/idea0/%04d-%02d-%02d/%u/%02d.%02d.%02d-%02d.%02d.%02d[R]%s[0].dav", t.year, t.month,
                      t.day, channel, t.hour, t.minute, t.second, t.hour, t.minute, t.second, cluster);
        return p;
    }

    // Everything the handle still gives from where it stands.
    static std::vector<uint8_t> readOn(QzHandle h)
    {
        std::vector<uint8_t> got, buf(50000);
        for (;;)
        {
            const size_t n = qz_fread(buf.data(), 1, buf.size(), h);
            got.insert(got.end(), buf.begin(), buf.begin() + long(n));
            if (n == 0)
                return got;
        }
    }

    // A recording of `bytes` bytes of the seed's pattern written at `at`, one second per MiB;
    // its first cluster. With `full` a write the full disk refuses ends it, and `bytes` becomes
    // what was taken.
    uint32_t record(int64_t at, uint32_t channel, size_t& bytes, uint32_t seed, bool full = false)
    {
        setNow(at);
        QzHandle w = qz_fopen(path(at, channel).c_str(), "wb");
        EXPECT_NE(w, nullptr);
        if (!w)
            return 0;
        const std::vector<uint8_t> data = pattern(bytes, seed);
        size_t done = 0;
        while (done < bytes)
        {
            const size_t n = std::min<size_t>(bytes - done, 40960);
            const size_t put = qz_fwrite(data.data() + done, 1, n, w);
            if (put != n)
            {
                EXPECT_TRUE(full) << "refused at " << done;
                break;
            }
            done += n;
            setNow(at + int64_t(done >> 20));
        }
        bytes = std::min(bytes, done);
        const uint32_t first = w->first_cluster;
        EXPECT_EQ(qz_fclose(w), 0);
        return first;
    }

    // Recordings of channel 2 through the file layer up to cluster `upTo`, their times spread from
    // `from` to `to`.
    void fill(DriverParam* pdp, uint32_t upTo, int64_t from, int64_t to)
    {
        buffer_set_disk_ops(0, qz_default_sector_read, dropDataWrite);
        g_dropData = true;
        const std::vector<uint8_t> cluster(size_t(kSpc) * 512, 0);
        const uint32_t start = pdp->current_cluster, span = upTo - start;
        while (pdp->current_cluster + 1 < upTo)
        {
            QzHandle h = nullptr;
            ASSERT_EQ(qz_file_create(1, 2, 0, 0, 0, 0, 0, &h), 0);
            for (int c = 0; c < 500 && pdp->current_cluster + 1 < upTo; ++c)
            {
                setNow(from + (to - from) * int64_t(pdp->current_cluster - start) / int64_t(span));
                ASSERT_EQ(qz_file_write(h, cluster.data(), kSpc), 0);
            }
            ASSERT_EQ(qz_file_close(h), 0);
        }
        g_dropData = false;
        buffer_set_disk_ops(0, qz_default_sector_read, qz_default_sector_write);
    }
};

TEST_F(DiskLifeTest, ARecordingReadsAsFarAsItIsWrittenWhileItIsWritten)
{
    formattedDisks({kFileImageBytes});
    setNow(kNow);
    const size_t bytes = (size_t(5) << 20) + 3 * 1024;
    const std::vector<uint8_t> data = pattern(bytes, 7);
    QzHandle w = qz_fopen(path(kNow, 1).c_str(), "wb");
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(qz_fwrite(data.data(), 1, 300000, w), 300000u);
    size_t written = 300000;
    QzHandle r = qz_fopen(path(kNow, 1, w->first_cluster).c_str(), "rb");
    ASSERT_NE(r, nullptr) << "a recording being written opens for reading";
    std::vector<uint8_t> got;
    for (size_t step : {size_t(1), size_t(4096), size_t(333333), size_t(1) << 20, size_t(2500000)})
    {
        SCOPED_TRACE(written);
        const std::vector<uint8_t> more = readOn(r);
        got.insert(got.end(), more.begin(), more.end());
        ASSERT_LE(got.size(), written);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin())) << "what reads is what was written";
        EXPECT_GE(got.size() + QZ_LARGE_BUFFER, written) << "all but the writer's buffer reads";
        step = std::min(step, bytes - written);
        ASSERT_EQ(qz_fwrite(data.data() + written, 1, step, w), step);
        written += step;
        setNow(kNow + int64_t(written >> 20));
    }
    ASSERT_EQ(qz_fwrite(data.data() + written, 1, bytes - written, w), bytes - written);
    ASSERT_EQ(qz_fclose(w), 0);
    const std::vector<uint8_t> rest = readOn(r);
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(got.size(), bytes) << "the close makes the rest readable";
    EXPECT_TRUE(got == data);
    qz_fclose(r);
}


struct Kept
{
    int64_t at;
    uint32_t seed;
    size_t bytes;
};

std::vector<uint32_t> g_overwritten;
void noteOverwrite(const uint32_t notice[7]) { g_overwritten.push_back(notice[2]); }

TEST_F(DiskLifeTest, AFullRingWrapsOverItsOldestRecordingsAndKeepsTheRestFindable)
{
    DriverParam* pdp = formattedDisks({kFileImageBytes});
    g_overwritten.clear();
    qz_set_overwrite_callback(noteOverwrite);
    const size_t bytes = size_t(3) << 20;
    std::map<uint32_t, Kept> recorded; // by first cluster, the newest there
    std::vector<std::pair<uint32_t, Kept>> history;
    auto add = [&](int64_t at, uint32_t seed, bool full = false) {
        size_t n = bytes;
        const uint32_t first = record(at, 1, n, seed, full);
        recorded[first] = {at, seed, n};
        history.emplace_back(first, recorded[first]);
        return n;
    };
    // The oldest lap: sixteen recordings a minute apart from the ring's start.
    for (uint32_t i = 0; i < 16; ++i)
        add(kNow + 60 * i, i);
    // Hours of recording on another channel fill the ring up to its last clusters (their
    // pictures are not kept: only what the file system writes about them).
    fill(pdp, pdp->total_clus - 40, kNow + 1000, kNow + 7100);
    // Two hours later: one recording fits, the next is cut short by the full disk.
    add(kNow + 7200, 16);
    EXPECT_LT(add(kNow + 7260, 17, true), bytes) << "the disk is over";
    EXPECT_EQ(pdp->start_cluster2, 0u) << "writing through the interface does not wrap";
    // The next start-up wraps the full ring; writing goes on at its start, over the oldest.
    uint32_t usable = 0;
    sync_all_dev();
    ASSERT_EQ(qz_file_sys_init(&usable, 0), 0);
    pdp = get_pdp(0, 0);
    EXPECT_NE(pdp->start_cluster2, 0u) << "wrapped";
    EXPECT_EQ(pdp->current_cluster, pdp->rev_clus - 1);
    for (uint32_t i = 18; i < 20; ++i)
        add(kNow + 7320 + 60 * (i - 18), i);
    // Then the clock set back to the time of an old recording that survives: two recordings of
    // the same time in two sections.
    const uint32_t collided = 13;
    add(kNow + 60 * collided, 100);
    EXPECT_GE(pdp->collision_count, 1u) << "the clock set back starts a new section";

    auto listedByCluster = [&] {
        std::map<uint32_t, std::vector<uint8_t>> out;
        uint32_t count = 64;
        std::vector<uint8_t> records(72 * 64);
        EXPECT_EQ(qz_file_search(0, 0, 0xFFFFFFFFu, &count, records.data(), 0xFF, 0, 1), 0);
        for (uint32_t i = 0; i < count; ++i)
        {
            const uint8_t* rec = records.data() + 72 * i;
            out[rd32(rec + 32)] = std::vector<uint8_t>(rec, rec + 72);
        }
        EXPECT_EQ(out.size(), count) << "no recording listed twice";
        return out;
    };
    const auto listed = listedByCluster();
    const std::set<uint32_t> overwritten(g_overwritten.begin(), g_overwritten.end());
    uint32_t newestLost = 0, oldestKept = 1000;
    for (const auto& w : history)
    {
        const uint32_t first = w.first;
        const Kept& k = w.second;
        SCOPED_TRACE(testing::Message() << "seed " << k.seed << " at cluster " << first);
        const bool replaced = recorded.at(first).seed != k.seed;
        if (replaced)
        {
            EXPECT_EQ(overwritten.count(first), 1u) << "its overwriting was reported";
        }
        const bool inPreviousLap = first >= pdp->start_cluster2 && first <= pdp->end_cluster2;
        const bool inCurrentLap = first >= pdp->rev_clus && first <= pdp->current_cluster;
        const bool kept = !replaced && (inPreviousLap || inCurrentLap);
        EXPECT_EQ(listed.count(first) == 1, kept || replaced);
        if (!kept)
        {
            newestLost = std::max(newestLost, k.seed);
            continue;
        }
        if (k.seed < 16)
            oldestKept = std::min(oldestKept, k.seed);
        ASSERT_EQ(listed.count(first), 1u);
        EXPECT_EQ(rd32(listed.at(first).data() + 12), qz_packed_from_seconds(k.at));
        QzHandle h = qz_fopen(path(k.at, 1, first).c_str(), "rb");
        ASSERT_NE(h, nullptr);
        EXPECT_TRUE(readOn(h) == pattern(k.bytes, k.seed));
        qz_fclose(h);
    }
    // The oldest went, the newest of the old lap and every new one stay.
    EXPECT_FALSE(overwritten.empty());
    EXPECT_LT(newestLost, oldestKept) << "only the oldest recordings are gone";
    EXPECT_LE(oldestKept, collided);
    // The two recordings of the same time are both found by a search at that time.
    uint32_t count = 8;
    std::vector<uint8_t> records(72 * 8);
    const uint32_t t = qz_packed_from_seconds(kNow + 60 * collided);
    ASSERT_EQ(qz_file_search(0xFFFF, t, qz_time_add(t, 1), &count, records.data(), 0xFF, 0, 1), 0);
    EXPECT_EQ(count, 2u);

    // A new start-up finds the same.
    qz_set_overwrite_callback(nullptr);
    sync_all_dev();
    buffer_init();
    qz_driver_table_init();
    qz_file_table_init();
    ASSERT_EQ(qz_fs_mount(0, 0), 0);
    select_work_pdp(0);
    pdp = get_pdp(0, 0);
    const auto again = listedByCluster();
    EXPECT_EQ(again.size(), listed.size());
    for (const auto& l : listed)
        EXPECT_TRUE(again.count(l.first) && again.at(l.first) == l.second) << l.first;

    // The independent reader finds every chain of the wrapped ring closed and indexed.
    sync_all_dev();
    qz_close_disks();
    const diskimage::CommandResult r = diskimage::run({"python3", std::getenv("QZFSCHECK"), imagePath(0)});
    EXPECT_EQ(r.status, 0) << r.output.substr(r.output.find("\"errors\""), 3000);
}

} // namespace
} // namespace qzfstest
