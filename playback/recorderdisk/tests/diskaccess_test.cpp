// The caller's hooks around disk access: waking an idle disk outside the file-system lock, the
// timers that decide it, and the prints of key sectors written through the default write.
#include <cstring>
#include <string>

#include "DiskFixture.h"
#include "buffer/qzbase.h"
#include "disk/driver.h"
#include "file/diskaccess.h"

using namespace Vidrel::qzfs;

namespace qzfstest {
namespace {

std::string g_calls;
int g_depth = 0;
void lockHook()
{
    ++g_depth;
    g_calls += "L";
}
void unlockHook()
{
    --g_depth;
    g_calls += "U";
}
int wakeHook(int disk)
{
    // The hook runs with the lock released.
    g_calls += "W" + std::to_string(disk) + (g_depth == 0 ? "" : "!");
    return 0;
}

class DiskAccessTest : public DiskFixture
{
protected:
    void SetUp() override
    {
        DiskFixture::SetUp();
        useImages({16ull << 20, 16ull << 20});
        g_calls.clear();
        g_depth = 0;
        const QzCallbacks hooks = {wakeHook, lockHook, unlockHook};
        qz_set_callbacks(&hooks);
    }

    // A read that misses the cache, made while holding the lock as every caller does.
    void lockedRead(uint32_t disk, uint64_t sector)
    {
        lockHook();
        g_calls.clear();
        buffer_release(buffer_read(disk, sector));
        const std::string during = g_calls;
        unlockHook();
        g_calls = during;
    }
};

TEST_F(DiskAccessTest, AnIdleDiskIsWokenOutsideTheLock)
{
    qz_set_idle_timeout(1, 1); // 60,000 ms
    setTick(100000);
    qz_disk_accessed(1);

    // Within half the idle interval: nothing, and the read counts as an access.
    setTick(100000 + 30000);
    lockedRead(1, 5);
    EXPECT_EQ(g_calls, "");
    EXPECT_EQ(qz_disk_last_access(1), 130000u);

    // Past it: unlock, wake, lock again.
    setTick(130000 + 30001);
    lockedRead(1, 6);
    EXPECT_EQ(g_calls, "UW1L");
    EXPECT_EQ(qz_disk_last_access(1), 160001u);
    lockedRead(1, 7);
    EXPECT_EQ(g_calls, "");

    // A disk without an idle time-out that has been used is never woken.
    qz_disk_accessed(0);
    setTick(900000);
    lockedRead(0, 5);
    EXPECT_EQ(g_calls, "");
    // Only the caller's hook knows how to wake; touching a disk calls it.
    g_calls.clear();
    qz_touch_disk(1);
    EXPECT_EQ(g_calls, "W1");
    // Without hooks a touch is an access.
    qz_set_callbacks(nullptr);
    setTick(950000);
    qz_touch_disk(1);
    EXPECT_EQ(qz_disk_last_access(1), 950000u);
    qz_set_idle_timeout_all(2);
    EXPECT_EQ(qz_disk_idle_ms(0), 120000u);
    EXPECT_EQ(qz_disk_last_access(1), 0u);
}

TEST_F(DiskAccessTest, KeySectorWritesArePrinted)
{
    std::vector<uint8_t> table(512, 0);
    wr32(table.data() + 40, 3);
    wr32(table.data() + 44, 1);
    wr32(table.data() + 48, 3);
    wr32(table.data() + 308, QZ_VALID_FLAG);
    takeLog();
    ASSERT_EQ(qz_default_sector_write(0, 1, 30, table.data()), 0);
    EXPECT_NE(takeLog().find("dump_pds::version:3,sub_version:1,ext_flag:3,check_flag:1437226410\n"), std::string::npos);
    EXPECT_EQ(readImage(0, 30), table);

    std::vector<uint8_t> record(512, 0);
    wr32(record.data() + 64, 34);
    wr32(record.data() + 240, 66);
    ASSERT_EQ(qz_default_sector_write(0, 1, 66, record.data()), 0);
    EXPECT_NE(takeLog().find("dump_pdp::tpoffset:34,tpoffset2:66,check_flag:0,flag:1\n"), std::string::npos);
    // The notice prints the same and writes nothing.
    ASSERT_EQ(buffer_notice(0, 1, 34, record.data()), 0);
    EXPECT_NE(takeLog().find("flag:0\n"), std::string::npos);
    EXPECT_EQ(readImage(0, 34), std::vector<uint8_t>(512, 0));
    ASSERT_EQ(qz_default_sector_write(0, 1, 35, record.data()), 0);
    EXPECT_EQ(takeLog(), "");
}

} // namespace
} // namespace qzfstest
