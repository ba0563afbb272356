// Restore after an unclean shutdown: open files after the last saved write position are closed
// within the window, a time jump ends the walk, broken chains are cut, the index is rebuilt; and
// a writer process killed in the middle of a recording leaves every finished recording intact.
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "FileFixture.h"
#include "Pattern.h"
#include "adapt/qzadapt.h"
#include "buffer/qzbase.h"
#include "buffer/qztime.h"
#include "disk/driver.h"
#include "disk/restore.h"
#include "file/qzwrite.h"
#include "ide/ide.h"

using namespace Vidrel::qzfs;

namespace qzfstest {
namespace {

class RestoreTest : public FileFixture
{
protected:
    DirItem item(uint32_t clus)
    {
        DirItem d;
        EXPECT_EQ(get_dir_item_info(get_pdp(0, 0), clus, &d), 0);
        return d;
    }

    // Writes `clusters` clusters of a recording, one every `step` seconds, and leaves it open as
    // a recorder that lost power would; its first and last cluster.
    std::pair<uint32_t, uint32_t> openRecording(uint32_t clusters, int step)
    {
        QzHandle h = nullptr;
        EXPECT_EQ(qz_file_create(5, 2, 0, 1, 0, 0, 0, &h), 0);
        const std::vector<uint8_t> data = pattern(kSpc * 512, 1);
        const int64_t start = now();
        for (uint32_t c = 0; c < clusters; ++c)
        {
            setNow(start + int64_t(c) * step);
            EXPECT_EQ(qz_file_write(h, data.data(), c + 1 == clusters ? 8 : kSpc), 0);
        }
        const std::pair<uint32_t, uint32_t> span(h->first_cluster, h->cur_cluster);
        qz_file_release(h);
        return span;
    }

    // The record as the last save before the power went away left it.
    void lastSaveAt(uint32_t clus)
    {
        DriverParam* pdp = get_pdp(0, 0);
        pdp->current_cluster = clus;
        pdp->close = 0;
        save_pdp(pdp);
    }

    // The next start-up: tables and cache empty, the driver mounted again.
    DriverParam* remount()
    {
        buffer_init();
        qz_driver_table_init();
        qz_file_table_init();
        takeLog();
        EXPECT_EQ(qz_fs_mount(0, 0), 0);
        select_work_pdp(0);
        return get_pdp(0, 0);
    }
};

TEST_F(RestoreTest, OpenFilesInsideTheWindowAreClosedWithTheirEstimatedEnd)
{
    struct Case
    {
        uint32_t gap;          // clusters between the saved write position and the open file
        int64_t shutdownAfter; // seconds after the last cluster's start; -1: no shutdown time
        bool closed;
        uint32_t endLength;
        int64_t endAfter;
    } cases[] = {
        {500, -1, true, kSpc, 0},   // no shutdown time: the whole last cluster, ending at its start
        {20, 2, true, 128, 2},      // two seconds of image 1 at 64 sectors a second
        {20, 100, true, kSpc, 100}, // an estimate beyond the cluster is kept to the cluster
        {20, 500, true, kSpc, 0},   // a shutdown time too late is not believed
        {521, -1, false, 0, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.gap << "/" << c.shutdownAfter);
        qz_file_table_init();
        setNow(kNow);
        DriverParam* pdp = formattedDisks({kFileImageBytes});
        const uint32_t saved = pdp->rev_clus;
        pdp->current_cluster = saved + c.gap - 1;
        const std::pair<uint32_t, uint32_t> file = openRecording(3, 5);
        ASSERT_EQ(file.first, saved + c.gap);
        const uint32_t lastStart = qz_packed_from_seconds(kNow + 10);
        lastSaveAt(saved);
        qz_set_shutdown_time(c.shutdownAfter < 0 ? 0 : qz_time_add(lastStart, c.shutdownAfter));

        pdp = remount();
        EXPECT_EQ(pdp->close, CLOSE_CLEAN);
        const DirItem first = item(file.first), last = item(file.second);
        if (!c.closed)
        {
            EXPECT_EQ(last.down_cluster_no, DOWN_CLUSTER_OPEN);
            EXPECT_EQ(pdp->current_cluster, saved);
            continue;
        }
        EXPECT_TRUE(logHas("restore1 " + std::to_string(file.second) + " clus"));
        EXPECT_EQ(last.down_cluster_no, 0u);
        EXPECT_EQ(last.end_length, c.endLength);
        EXPECT_EQ(first.end_length, c.endLength);
        EXPECT_EQ(first.item_num, 2u);
        EXPECT_EQ(first.end_time, qz_time_add(lastStart, c.endAfter));
        EXPECT_EQ(pdp->current_cluster, file.second);
        DriverParam onDisk;
        decode_driver_param(readImage(0, pdp->start_sector + 34).data(), &onDisk);
        EXPECT_EQ(onDisk.close, CLOSE_CLEAN);
        EXPECT_EQ(onDisk.current_cluster, file.second);
        // The closed file reads as far as its length says, and not into the next cluster.
        QzHandle h = openAt(file.first);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(_file_moveto_len(h, 2 * kSpc + 1), 0);
        EXPECT_EQ(h->cur_cluster, file.second);
        EXPECT_EQ(h->valid_sectors, c.endLength);
        qz_file_close(h);
    }
}

TEST_F(RestoreTest, ATimeJumpEndsTheWalkAndABrokenChainIsCut)
{
    DriverParam* pdp = formattedDisks({kFileImageBytes});
    const uint32_t saved = pdp->rev_clus;
    // A closed file of two clusters whose second cluster was since taken by another file.
    const uint32_t broken = writeRecording(1, kSpc + 8, 1);
    const uint32_t other = writeRecording(2, 8, 2);
    DirItem taken = item(broken + 1);
    taken.first_cluster_no = other;
    ASSERT_EQ(set_dir_item_info(pdp, broken + 1, &taken, true), 0);
    // Then a file 36 hours and a second later, left open.
    setNow(kNow + 129601);
    const std::pair<uint32_t, uint32_t> late = openRecording(1, 1);
    lastSaveAt(saved);

    pdp = remount();
    const DirItem cut = item(broken);
    EXPECT_TRUE(logHas("restore3 " + std::to_string(broken) + " clus"));
    EXPECT_EQ(cut.down_cluster_no, 0u);
    EXPECT_EQ(cut.end_length, kSpc);
    EXPECT_TRUE(logHas("time out\n"));
    EXPECT_EQ(item(late.first).down_cluster_no, DOWN_CLUSTER_OPEN) << "the walk ended before it";
    EXPECT_EQ(pdp->current_cluster, other);
    EXPECT_EQ(pdp->close, CLOSE_CLEAN);
}

TEST_F(RestoreTest, TheIndexIsRebuiltFromTheDirectoryButSpecialClustersStay)
{
    DriverParam* pdp = formattedDisks({kFileImageBytes});
    const uint32_t a = writeRecording(70, kSpc + 8, 1);
    const uint32_t b = writeRecording(3, 8, 2);
    ASSERT_EQ(set_index_item_state(pdp, b, INDEX_STATE_SPECIAL, true), 0);
    uint8_t special = 0;
    ASSERT_EQ(get_index_item_info(pdp, b, &special), 0);
    for (uint32_t c : {a, a + 1})
    {
        ASSERT_EQ(set_index_item_state(pdp, c, 0, false), 0);
        ASSERT_EQ(set_index_item_info(pdp, c, 0, false), 0);
        ASSERT_EQ(set_index_item_info_ext(pdp, c, 0, true), 0);
    }
    pdp->index_mark = pdp->current_cluster;
    ASSERT_EQ(restore_clus_index(pdp), 0);
    uint8_t index = 0;
    uint32_t channel = 0;
    ASSERT_EQ(get_index_item_info(pdp, a, &index), 0);
    EXPECT_EQ(index_state(index), INDEX_STATE_FIRST);
    ASSERT_EQ(get_index_channel(pdp, a + 1, &channel), 0);
    EXPECT_EQ(channel, 70u);
    ASSERT_EQ(get_index_item_info(pdp, b, &index), 0);
    EXPECT_EQ(index, special);
}

TEST_F(RestoreTest, TheSafeClusterLiesThirtyFiveSecondsBeforeTheLast)
{
    DriverParam* pdp = formattedDisks({kFileImageBytes});
    std::vector<uint32_t> firsts;
    for (int i = 0; i < 7; ++i)
    {
        setNow(kNow + 10 * i);
        firsts.push_back(writeRecording(0, 8, uint32_t(i)));
    }
    uint32_t safe = 0, count = 0;
    uint32_t collisions[128];
    ASSERT_EQ(search_safe_clus(pdp, &safe, collisions, &count), 0);
    EXPECT_EQ(safe, firsts[2]) << "written at +20, forty seconds before the last";
    EXPECT_EQ(count, 0u);
}

// Lines of a child's output until `stop` is seen (or the child ends).
std::vector<std::string> readLines(int fd, const std::string& stop)
{
    std::vector<std::string> lines;
    std::string pending;
    char buf[512];
    for (;;)
    {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0)
            return lines;
        pending.append(buf, size_t(n));
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos)
        {
            lines.push_back(pending.substr(0, nl));
            pending.erase(0, nl + 1);
            if (lines.back() == stop)
                return lines;
        }
    }
}

TEST_F(RestoreTest, AWriterKilledMidRecordingLeavesEveryFinishedRecordingIntact)
{
    formattedDisks({kFileImageBytes});
    qz_close_disks();
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
    {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::execl(QZFS_WRITER, QZFS_WRITER, imagePath(0).c_str(), "6", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    const std::vector<std::string> lines = readLines(out[0], "writing");
    ASSERT_FALSE(lines.empty());
    ASSERT_EQ(lines.back(), "writing") << "the writer stopped early";
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(out[0]);
    ASSERT_TRUE(WIFSIGNALED(status));

    struct Finished
    {
        int n;
        uint32_t first;
        size_t bytes;
        std::string path;
    };
    std::vector<Finished> finished;
    for (const std::string& line : lines)
    {
        std::istringstream in(line);
        std::string word;
        Finished f;
        if (in >> word && word == "done" && in >> f.n >> std::hex >> f.first >> std::dec >> f.bytes >> f.path)
            finished.push_back(f);
    }
    ASSERT_EQ(finished.size(), 6u);

    // The next start-up finds the driver in use and restores it.
    ide_init();
    DriverParam* pdp = remount();
    EXPECT_TRUE(logHas("restore_fs41()"));
    EXPECT_TRUE(logHas("restore1 "));
    EXPECT_EQ(pdp->close, CLOSE_CLEAN);
    for (const Finished& f : finished)
    {
        SCOPED_TRACE(f.path);
        std::string byCluster = f.path;
        char cluster[16];
        std::snprintf(cluster, sizeof cluster, "[@%x]", f.first);
        byCluster.insert(byCluster.find("[0].dav"), cluster);
        QzHandle h = qz_fopen(byCluster.c_str(), "rb");
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(qz_ftell(h), QZ_FRAME_INDEX_BYTES) << "reading starts behind the frame index";
        ASSERT_EQ(qz_fseek(h, 0, 2), 0);
        EXPECT_EQ(qz_ftell(h), QZ_FRAME_INDEX_BYTES + f.bytes);
        ASSERT_EQ(qz_fseek(h, int32_t(QZ_FRAME_INDEX_BYTES), 0), 0);
        std::vector<uint8_t> got(f.bytes + 1024, 0);
        EXPECT_EQ(qz_fread(got.data(), 1, got.size(), h), f.bytes);
        got.resize(f.bytes);
        EXPECT_TRUE(got == pattern(f.bytes, uint32_t(f.n)));
        qz_fclose(h);
    }
    // The recording cut short is closed and lies behind the last finished one.
    uint32_t lastFinished = 0;
    for (const Finished& f : finished)
        lastFinished = std::max(lastFinished, f.first);
    DirItem cutShort;
    ASSERT_EQ(get_dir_item_info(pdp, pdp->current_cluster, &cutShort), 0);
    EXPECT_EQ(cutShort.down_cluster_no, 0u);
    EXPECT_GT(cutShort.first_cluster_no, lastFinished);

    // The next mount finds it clean.
    remount();
    EXPECT_FALSE(logHas("restore_fs41()"));

    // The independent reader finds every chain closed and consistent with the index, and the
    // same bytes in the first and the last finished recording.
    qz_close_disks();
    for (const Finished& f : {finished.front(), finished.back()})
    {
        const std::string out = m_dir.file("extract.bin");
        const diskimage::CommandResult r = diskimage::run(
            {"python3", std::getenv("QZFSCHECK"), imagePath(0), "--extract", "0", std::to_string(f.first), out});
        EXPECT_EQ(r.status, 0) << r.output.substr(0, 2000);
        std::ifstream in(out, std::ios::binary);
        const std::vector<uint8_t> got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_TRUE(got == pattern(f.bytes, uint32_t(f.n))) << f.n << ": " << got.size();
    }
}

} // namespace
} // namespace qzfstest
