// Start-up over the configured disks: mounting what is there, placeholders for what cannot be
// used, formatting of foreign disks only when allowed, the split into partitions, the hook-only
// start, capabilities and the report of bad clusters.
#include <cstring>

#include "FileFixture.h"
#include "buffer/qzbase.h"
#include "disk/driver.h"
#include "disk/format.h"
#include "disk/fsinit.h"
#include "disk/wpos.h"
#include "file/qzsearch.h"
#include "file/qzwrite.h"
#include "hddlog/hddlog.h"
#include "ide/ide.h"

using namespace Vidrel::qzfs;

namespace qzfstest {
namespace {

// The hooks are plain functions without a pointer to the test, so what they receive is kept in
// globals, which SetUp empties before each test.
std::vector<std::pair<uint32_t, std::vector<uint8_t>>> g_reported;
std::vector<int> g_woken;

void reportBadCluster(uint32_t disk, const uint8_t record[16])
{
    // The 16 bytes are copied, so the checks made after the start-up do not depend on how long the
    // caller keeps its buffer.
    g_reported.emplace_back(disk, std::vector<uint8_t>(record, record + 16));
}
int wake(int disk)
{
    g_woken.push_back(disk);
    return 0;
}
int g_locks = 0;
void lockHook() { ++g_locks; }
void unlockHook() { --g_locks; }

class StartUpTest : public FileFixture
{
protected:
    void SetUp() override
    {
        FileFixture::SetUp();
        // Formatting of foreign disks starts out refused; a test that wants it has to switch it on
        // itself.
        qz_set_capability(QZ_CAP_FORMAT_FOREIGN, 0);
        g_reported.clear();
        g_woken.clear();
    }
    void TearDown() override
    {
        // Capability, callbacks and table printer are set for the whole process and not for one
        // fixture, so they are put back before the next test runs.
        qz_set_capability(QZ_CAP_FORMAT_FOREIGN, 0);
        qz_set_callbacks(nullptr);
        qz_set_table_printer(nullptr);
        FileFixture::TearDown();
    }

    // Sector 0 of image i begins with the given eight bytes; the partition table is wiped.
    void stamp(size_t i, const char signature[8])
    {
        std::vector<uint8_t> sector(512, 0);
        std::memcpy(sector.data(), signature, 8);
        writeImage(i, 0, sector);
        // Both places of the partition table are blanked, so neither can supply partitions and the
        // signature alone decides how the disk is treated.
        writeImage(i, 30, std::vector<uint8_t>(512, 0));
        writeImage(i, 62, std::vector<uint8_t>(512, 0));
    }
};

TEST_F(StartUpTest, EveryDiskIsMountedWithItsRecordingsAndTheStartIsLogged)
{
    formattedDisks({kFileImageBytes, kFileImageBytes});
    const uint32_t first = writeRecording(3, 64, 7);
    ASSERT_NE(first, 0u);
    takeLog();

    // 99 is a value the start-up cannot return here, so a count that was left unwritten is
    // noticed.
    uint32_t count = 99;
    ASSERT_EQ(qz_file_sys_init(&count, 0), 0);
    EXPECT_EQ(count, 2u);
    const std::string log = takeLog();
    EXPECT_NE(log.find("two --------------------------index\nQZFS Version $Rev: 306137 $, Built in Jun 23 2016 15:39:39\n"
                       "disk_num = 2\n"),
              std::string::npos);
    EXPECT_NE(log.find("disk 1:\n"), std::string::npos);
    EXPECT_NE(log.find("qz_file_sys_init() end============================\n\n"), std::string::npos);
    EXPECT_LT(log.find("qz_file_sys_init() end"), log.find("driver basic parameter:\n"));
    EXPECT_NE(log.find("driver time sections:\n"), std::string::npos);

    DriverParam* work = get_work_pdp(0);
    ASSERT_NE(work, nullptr);
    EXPECT_EQ(work->dev, 0u) << "the driver that holds data stays the one written";
    // The line is looked for on disk 1 although it names 0-0 as the current driver: the start is
    // also logged on a disk that is not being written.
    EXPECT_NE(hddlogText(get_pdp(1, 0)).find("Init qzfs, current 0-0, disk_num 2, [] Type: 0, error_flag 0"), std::string::npos);
    qz_wrap_and_log();
    EXPECT_NE(hddlogText(get_pdp(1, 0)).find("Init qzfs, current 0-0, disk_num:2, name:/mnt/ideb[1] type:0, err_flag:0"),
              std::string::npos);

    // What was recorded before is found and reads back after the start-up.
    QzHandle h = openAt(first);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(readSectors(h, 64), pattern(64 * 512, 7));
    qz_file_close(h);
}

TEST_F(StartUpTest, AForeignDiskIsFormattedOnlyWhenTheCapabilityAllowsIt)
{
    struct Case
    {
        const char* name;
        // All eight bytes count, including the closing zero, which is why stamp copies and the
        // check below compares 8 bytes instead of a string.
        char signature[8];
        bool allow;
        uint32_t maxParts; // 0: the first entry
        int result;
        uint32_t drivers;  // usable after the start-up
        uint32_t placeholders;
    };
    // The capability covers foreign signatures only. A disk with the own signature but no table is
    // left untouched even when formatting is allowed, and the start-up ends with 7 and one
    // placeholder, so its recordings are not wiped because a table was lost.
    const Case cases[] = {
        {"foreign, not allowed", {'Q', 'Z', 'F', 'S', '3', '.', '0', '\0'}, false, 0, 7, 0, 1},
        {"foreign, allowed", {'Q', 'Z', 'F', 'S', '3', '.', '0', '\0'}, true, 0, 0, 1, 0},
        {"own signature without a table", {'Q', 'Z', 'F', 'S', '4', '.', '1', '\0'}, true, 0, 7, 0, 1},
        {"foreign, allowed, split in three", {'Q', 'Z', 'F', 'S', '3', '.', '0', '\0'}, true, 3, 0, 3, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Every case gets its images anew, since an allowed start-up formats the disk and would
        // leave a valid table for the next case.
        useImages({kFileImageBytes});
        stamp(0, c.signature);
        qz_set_default_clus_size(kSpc);
        qz_set_capability(QZ_CAP_FORMAT_FOREIGN, c.allow ? 1 : 0);
        uint32_t count = 99;
        const int r = c.maxParts ? qz_file_sys_init2(&count, 0, c.maxParts) : qz_file_sys_init(&count, 0);
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(count, c.drivers);
        uint32_t placeholders = 0;
        // The returned count covers usable drivers only, so placeholders are found by walking the
        // slots: taken, but flagged as damaged.
        for (int i = 0; i < QZ_MAX_DRIVERS; ++i)
        {
            const DriverParam* p = qz_driver_slot(i);
            if (p->driver_type != DRIVER_TYPE_FREE && p->error_flag == FS_DAMAGED)
                ++placeholders;
        }
        EXPECT_EQ(placeholders, c.placeholders);
        if (c.drivers == 0)
        {
            // Nothing was written: the header and the table places are as they were.
            EXPECT_EQ(std::memcmp(readImage(0, 0).data(), c.signature, 8), 0);
            EXPECT_EQ(readImage(0, 30), std::vector<uint8_t>(512, 0));
        }
        takeLog();
    }
}

TEST_F(StartUpTest, APartitionThatDoesNotMountIsKeptAsADamagedPlaceholder)
{
    DriverParam* pdp = formattedDisks({kFileImageBytes});
    // The address must be worked out before the start-up, while pdp still describes the mounted
    // partition. The record has a second copy 32 sectors further on; both are blanked because one
    // good copy could still let the partition mount.
    const uint64_t record = pdp->start_sector + 34;
    writeImage(0, record, std::vector<uint8_t>(512, 0));
    writeImage(0, record + 32, std::vector<uint8_t>(512, 0));
    uint32_t count = 99;
    EXPECT_EQ(qz_file_sys_init(&count, 0), 7);
    EXPECT_EQ(count, 0u);
    ASSERT_NE(get_pdp(0, 0), nullptr);
    EXPECT_EQ(get_pdp(0, 0)->error_flag, FS_DAMAGED);
    EXPECT_EQ(get_work_pdp(0), nullptr);
    EXPECT_TRUE(logHas("partition 0:\n"));
}

TEST_F(StartUpTest, ADiskIsSplitOnSteppedStarts)
{
    useImages({1000000ull * 512});
    PartitionInfo parts[QZ_MAX_PARTITIONS];
    ASSERT_EQ(qz_split_disk(0, 3, 1000000, parts), 0);
    // A third of the disk is 333333 sectors, so the parts end at 333333, 666666 and 1000000. The
    // second and third start at the next multiple of 768, 435 * 768 = 334080 and 869 * 768 =
    // 667392, and their sizes shrink by that gap: 666666 - 334080 = 332586. The unused fourth
    // entry is zero.
    const uint64_t expected[4][2] = {{0, 333333}, {334080, 332586}, {667392, 332608}, {0, 0}};
    PartitionInfo read[QZ_MAX_PARTITIONS];
    ASSERT_EQ(qz_read_partitions(0, read), 0);
    for (int i = 0; i < 4; ++i)
    {
        EXPECT_EQ(parts[i].start, expected[i][0]) << i;
        EXPECT_EQ(parts[i].size, expected[i][1]) << i;
        EXPECT_EQ(read[i].start, expected[i][0]) << i;
        EXPECT_EQ(read[i].size, expected[i][1]) << i;
    }
}

TEST_F(StartUpTest, CapabilitiesRefuseNumbersAndValuesOutOfRange)
{
    // Numbers run from 0 to 63 and values are 0 or 1. A refused call returns 17 and logs the
    // offending figure, while the accepted rows test both ends of the range and log nothing.
    const struct
    {
        uint32_t number, value;
        int result;
        const char* message;
    } cases[] = {
        {64, 1, 17, "Invalid capability type: 64\n"},
        {0, 2, 17, "Invalid capability value: 2\n"},
        {63, 1, 0, ""},
        {0, 1, 0, ""},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(qz_set_capability(c.number, c.value), c.result) << c.number << " " << c.value;
        EXPECT_EQ(takeLog(), c.message);
    }
    EXPECT_TRUE(qz_capability(63));
    EXPECT_TRUE(qz_capability(0));
    EXPECT_FALSE(qz_capability(64));
    qz_set_capability(63, 0);
    EXPECT_FALSE(qz_capability(63));
}

TEST_F(StartUpTest, TheHookOnlyStartReadsNoDiskAndTakesTheHooks)
{
    formattedDisks({kFileImageBytes});
    // A timeout other than 0 is set first, so that the 0 read after the start proves it was reset.
    qz_set_idle_timeout_all(5);
    // These sectors include the header and table places, so a start that touched them would leave
    // an io error in the log, which is checked below.
    failSectors(0, {0, 30, 34, 62}, -1, true, true);
    setTick(4242);
    const QzInitHooks hooks = {wake, lockHook, unlockHook, nullptr};
    EXPECT_EQ(qz_file_sys_init_hooks(&hooks), 0);
    EXPECT_EQ(get_pdp(0, 0), nullptr) << "every slot is free";
    EXPECT_EQ(qz_disk_idle_ms(0), 0u);
    EXPECT_EQ(qz_disk_last_access(7), 4242u);
    EXPECT_EQ(qz_callbacks().wakeup, &wake);
    EXPECT_EQ(qz_callbacks().lock, &lockHook);
    EXPECT_EQ(takeLog().find("disk access io error"), std::string::npos);

    // With the wake hook registered, touching the work drivers wakes their disks.
    clearFailures();
    uint32_t count = 0;
    // The hook-only start left every slot free, so a full start is needed before there is a work
    // driver to touch. The wake list is cleared after it, and only the touch is measured.
    qz_file_sys_init(&count, 0);
    const QzCallbacks callbacks = {wake, lockHook, unlockHook};
    qz_set_callbacks(&callbacks);
    g_woken.clear();
    qz_touch_work_drivers();
    EXPECT_EQ(g_woken, std::vector<int>{0});
}

TEST_F(StartUpTest, BadClustersAreReportedAtTheEndOfTheStartUp)
{
    DriverParam* pdp = formattedDisks({kFileImageBytes});
    const uint32_t first = writeRecording(1, 600, 3);
    ASSERT_NE(first, 0u);
    // Sector 5 lies inside the cluster and sector 0 at its start; in both cases the report must
    // name the first sector of the cluster.
    bad_clus_proc(pdp, qz_cluster_sector(pdp, first + 1, 5), 4);
    bad_clus_proc(pdp, qz_cluster_sector(pdp, first + 4, 0), 4);
    qz_set_bad_cluster_callback(reportBadCluster);
    uint32_t count = 0;
    takeLog();
    ASSERT_EQ(qz_file_sys_init(&count, 0), 0);
    // The start-up builds the driver slots again, so the driver is looked up anew instead of using
    // the earlier pointer.
    pdp = get_pdp(0, 0);
    ASSERT_EQ(g_reported.size(), 2u);
    for (size_t i = 0; i < 2; ++i)
    {
        const uint32_t clus = first + (i == 0 ? 1 : 4);
        EXPECT_EQ(g_reported[i].first, 0u);
        // The record holds the sector in its first 8 bytes, followed by the cluster's length in
        // sectors at byte 8.
        EXPECT_EQ(rd64(g_reported[i].second.data()), qz_cluster_sector(pdp, clus, 0));
        EXPECT_EQ(rd32(g_reported[i].second.data() + 8), kSpc);
        EXPECT_EQ(rd32(g_reported[i].second.data() + 12), 1u);
    }
    EXPECT_TRUE(logHas("bad clus scan over in dev[0]\n"));
    qz_set_bad_cluster_callback(nullptr);
}

} // namespace
} // namespace qzfstest
