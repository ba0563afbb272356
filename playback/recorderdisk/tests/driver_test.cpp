// The driver table: partition tables, loading and mounting drivers, saving them, the work-driver
// ring, driver types and the handling of I/O errors.
#include <cstring>

#include "DiskFixture.h"
#include "buffer/qzbase.h"
#include "buffer/qztime.h"
#include "disk/driver.h"
#include "disk/format.h"
#include "disk/items.h"
#include "ide/ide.h"

using namespace Vidrel::qzfs;

namespace qzfstest {
namespace {

// Fixture for tests that compare three views of one driver: the bytes on the image, the sector
// cache and the loaded driver table. A test changes one view, drops or rebuilds the others with
// the helpers below, then checks what a mount, load or save made of it. The helpers work with
// absolute sectors: the record lies 34 sectors after the partition start and its mirror 32 sectors
// later, at 66.
class DriverTest : public DiskFixture
{
protected:
    // Changes the driver record on the image (both copies) and drops the cache.
    template <typename Change>
    void editRecord(uint64_t start, Change change)
    {
        // The record is encoded back into the sector it was decoded from, so bytes the encoder
        // does not set keep their image content. Writing the same buffer to both copies keeps the
        // pair equal, and dropping the cache makes the next load see the change.
        std::vector<uint8_t> sector = readImage(0, start + 34);
        DriverParam p;
        decode_driver_param(sector.data(), &p);
        change(p);
        encode_driver_param(&p, sector.data());
        writeImage(0, start + 34, sector);
        writeImage(0, start + 66, sector);
        buffer_init();
    }

    // Decodes the first copy straight from the image, past the cache and the loaded table, so it
    // shows what was really saved. The mirror is not looked at; tests that care compare sectors 34
    // and 66 themselves.
    DriverParam recordOnImage(size_t image = 0, uint64_t start = 0)
    {
        DriverParam p;
        decode_driver_param(readImage(image, start + 34).data(), &p);
        return p;
    }

    // Clears the way for a mount but does not mount: the caller still has to call qz_fs_mount or
    // fill_driver_param. Any DriverParam pointer from before must be fetched again. The log is
    // emptied last so that later searches see only new messages.
    void remount()
    {
        buffer_init();
        qz_driver_table_init();
        takeLog();
    }
};

TEST_F(DriverTest, PartitionTablesAreMirroredAndNeverOverlap)
{
    useImages({64ull << 20});
    PartitionInfo parts[4];
    takeLog();
    // A blank image has no table to read, which is reported by result 1 and a logged line, not by
    // an empty table.
    EXPECT_EQ(qz_read_partitions(0, parts), 1);
    EXPECT_NE(takeLog().find("qz_read_partitions:error:ver:3\n"), std::string::npos);

    // The first entry covers sectors 0 to 999 and the second starts at 1000, so touching
    // partitions are accepted.
    const PartitionInfo two[4] = {{0, 1000}, {1000, 5000}, {0, 0}, {0, 0}};
    ASSERT_EQ(qz_write_partitions(0, two, 2), 0);
    EXPECT_EQ(readImage(0, 30), readImage(0, 62));
    const std::vector<uint8_t> mbr = readImage(0, 0);
    EXPECT_EQ(std::memcmp(mbr.data(), QZFS_SIGNATURE, 8), 0);
    EXPECT_EQ(rd32(mbr.data() + 504), qz_packed_from_seconds(kNow));
    // Without dropping the cache the read could be answered from the buffers the write just filled
    // and would prove nothing about the image.
    buffer_init();
    ASSERT_EQ(qz_read_partitions(0, parts), 0);
    EXPECT_EQ(parts[1].start, 1000u);
    EXPECT_EQ(parts[1].size, 5000u);
    EXPECT_EQ(parts[2].size, 0u);

    // Two entries sharing a sector: refused, nothing written.
    const std::vector<uint8_t> before = readImage(0, 30);
    // The first entry ends with sector 999 and the second begins there, so one shared sector is
    // enough for a refusal.
    const PartitionInfo overlapping[4] = {{0, 1000}, {999, 10}, {0, 0}, {0, 0}};
    takeLog();
    EXPECT_EQ(qz_write_partitions(0, overlapping, 4), 1);
    EXPECT_NE(takeLog().find("qz_write_partitions, partition range overlaped.\n"), std::string::npos);
    buffer_init();
    EXPECT_EQ(readImage(0, 30), before);

    // A rewrite keeps what it does not write, and leaves sector 0 alone.
    std::vector<uint8_t> table = readImage(0, 30);
    // Byte 10 is changed in both copies, so the pair still agrees and the byte can show whether a
    // rewrite starts from the old sector or from an empty one.
    table[10] = 0x5C;
    writeImage(0, 30, table);
    writeImage(0, 62, table);
    std::vector<uint8_t> marked = mbr;
    marked[100] = 0x77; // not a valid header any more, but the table's version check only reads the signature
    writeImage(0, 0, marked);
    buffer_init();
    const PartitionInfo one[4] = {{0, 3000}, {0, 0}, {0, 0}, {0, 0}};
    ASSERT_EQ(qz_write_partitions(0, one, 1), 0);
    EXPECT_EQ(readImage(0, 30)[10], 0x5C);
    EXPECT_EQ(readImage(0, 0)[100], 0x77);
}

TEST_F(DriverTest, MountChecksTheDriverAgainstItsPartitionAndItsMetadata)
{
    DriverParam* pdp = formatted({512ull << 20});
    ASSERT_NE(pdp, nullptr);
    const uint32_t total = pdp->total_clus;

    // A partition one cluster too short for the record.
    PartitionInfo parts[4] = {{0, uint64_t(total - 1) * 4096}, {0, 0}, {0, 0}, {0, 0}};
    // The table itself is accepted, because it is checked only against itself here; the mismatch
    // with the driver record shows up at mount. With 253 clusters in the record, this partition
    // has 252 * 4096 = 1032192 sectors where the clusters alone need 1036288.
    ASSERT_EQ(qz_write_partitions(0, parts, 4), 0);
    EXPECT_EQ(qz_fs_mount(0, 0), -1);
    EXPECT_NE(takeLog().find("qz_fs_mount failed, partition crashed\n"), std::string::npos);
    // Nor may the partition reach past the disk.
    parts[0].size = (512ull << 20) / 512 + 1;
    // The image has 536870912 / 512 = 1048576 sectors, so a size of 1048577 is one sector too
    // many. Writing such a table succeeds; again it is the mount that refuses.
    ASSERT_EQ(qz_write_partitions(0, parts, 4), 0);
    EXPECT_EQ(qz_fs_mount(0, 0), -1);
    EXPECT_NE(takeLog().find("qz_fs_mount failed, partition crashed\n"), std::string::npos);
    // Room for the clusters plus everything before the data area satisfies both checks, so the
    // mounts below depend on the record and metadata alone.
    parts[0].size = uint64_t(total) * 4096 + pdp->data_offset;
    ASSERT_EQ(qz_write_partitions(0, parts, 4), 0);

    // A sick disk's driver mounts as it is: no scan, no restore.
    editRecord(0, [](DriverParam& p) {
        p.error_flag = FS_SICK_DISK;
        // Type 99 is out of range on purpose: the mount still succeeds, and the loaded driver
        // shows type 0 instead.
        p.driver_type = 99;
    });
    ASSERT_EQ(qz_fs_mount(0, 0), 0);
    std::string log = takeLog();
    EXPECT_NE(log.find("qz_fs_mount-----dev:0  error flag 16.\n"), std::string::npos);
    EXPECT_EQ(log.find("qz_fs_mount, error flag"), std::string::npos);
    EXPECT_EQ(get_pdp(0, 0)->driver_type, 0u);

    // A damaged driver whose metadata reads again is healthy.
    editRecord(0, [](DriverParam& p) { p.error_flag = FS_DAMAGED; });
    ASSERT_EQ(qz_fs_mount(0, 0), 0);
    EXPECT_NE(takeLog().find("qz_fs_mount, old error flag 15 --> new error flag 0.\n"), std::string::npos);
    // The cleared flag has to reach the image too, otherwise the next load would find the driver
    // damaged again.
    EXPECT_EQ(recordOnImage().error_flag, 0u);

    // An unreadable metadata sector that can be rewritten is zeroed and logged.
    std::vector<uint8_t> junk(512, 0xEE);
    writeImage(0, 500, junk);
    // The cache must be empty before the failure is set up, or sector 500 could be served from
    // memory and the bad read would not happen. The 0xEE filling makes the later zeros
    // recognisable as the mount's own write.
    remount();
    failSectors(0, {500}, -1, true, false, true);
    ASSERT_EQ(qz_fs_mount(0, 0), 0);
    EXPECT_EQ(get_pdp(0, 0)->error_flag, 0u);
    EXPECT_EQ(readImage(0, 500), std::vector<uint8_t>(512, 0));

    // One that stays unreadable flags the driver and is kept as the disk's failing sector.
    remount();
    clearFailures();
    failSectors(0, {600}, -1, true, false);
    // The mount returns 0 although the sector cannot be read; the damage is told through the error
    // flag in memory and on the image, so callers can't rely on the result alone.
    ASSERT_EQ(qz_fs_mount(0, 0), 0);
    log = takeLog();
    EXPECT_NE(log.find("bread_multi2 error, disk_no 0, offset 600\n"), std::string::npos);
    EXPECT_EQ(get_pdp(0, 0)->error_flag, FS_DAMAGED);
    EXPECT_EQ(recordOnImage().error_flag, FS_DAMAGED);
    uint64_t offsets[QZ_MAX_ERROR_DISKS];
    // Outputs the caller has no use for may be null; here just the failing sector is fetched.
    qz_take_error_bitmaps(nullptr, nullptr, offsets, nullptr);
    EXPECT_EQ(offsets[0], 600u);

    // The mended sector and the failing one are in the hard-disk log.
    clearFailures();
    remount();
    editRecord(0, [](DriverParam& p) { p.error_flag = 0; });
    // The log area opens with a header sector and its copy, so the text starts two sectors in.
    // fill_driver_param loads the record without the metadata scan of a mount. Two sectors are
    // read because the lines may run past the first 512 bytes.
    const uint64_t logText = (pdp = fill_driver_param(0, 0, 0))->hddlog_offset + 2;
    const std::vector<uint8_t> text = readImage(0, logText, 2);
    const std::string lines(text.begin(), text.end());
    EXPECT_NE(lines.find("[Error][0-0] qz_fs_mount discovery logic sector 500\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("[Error][0-0] qz_fs_mount discovery phy sector 600\n"), std::string::npos) << lines;
}

TEST_F(DriverTest, RecordsThatCannotBeUsedAreNotLoaded)
{
    formatted({512ull << 20});
    // Each row spoils one field of an otherwise good record, so the expected message can be tied
    // to that field.
    struct Row
    {
        const char* name;
        void (*change)(DriverParam&);
        const char* message;
    } rows[] = {
        {"validity word", [](DriverParam& p) { p.check_flag = 0; }, "temp sec check flag error:0\n"},
        {"no cluster size", [](DriverParam& p) { p.sec_pre_clus = 0; }, "fill_driver_param bad record"},
        {"too many collisions", [](DriverParam& p) { p.collision_count = 200; }, "fill_driver_param bad record"},
        {"position past the sections", [](DriverParam& p) { p.collision_curpos = 5; }, "fill_driver_param bad record"},
    };
    const std::vector<uint8_t> good = readImage(0, 34);
    for (const Row& r : rows)
    {
        // Both copies are restored first, so damage from the previous row does not add up.
        // editRecord then spoils both again, leaving no good copy to fall back on, and the table
        // is emptied so that a null get_pdp speaks for this load.
        writeImage(0, 34, good);
        writeImage(0, 66, good);
        editRecord(0, r.change);
        qz_driver_table_init();
        takeLog();
        EXPECT_EQ(qz_fs_mount(0, 0), -1) << r.name;
        EXPECT_NE(takeLog().find(r.message), std::string::npos) << r.name;
        EXPECT_EQ(get_pdp(0, 0), nullptr) << r.name;
    }
}

TEST_F(DriverTest, LoadingBringsOlderRecordsUpToDate)
{
    DriverParam* pdp = formatted({512ull << 20});
    const uint32_t data = pdp->data_offset;
    // Imitates a record that lacks the mirror positions and the collision position, and whose log
    // position is counted from the data area instead of from the disk's start.
    editRecord(0, [](DriverParam& p) {
        p.temp_param_offset2 = 0;
        p.collision_offset2 = 0;
        p.collision_offset = 0;
        p.hddlog_offset = HDDLOG_AREA_OFFSET;
    });
    // The old header place holds junk that must not be taken for a log.
    writeImage(0, data + HDDLOG_AREA_OFFSET, std::vector<uint8_t>(1024, 0x31));
    qz_driver_table_init();
    pdp = fill_driver_param(0, 0, 0);
    ASSERT_NE(pdp, nullptr);
    // The missing positions are filled in from the fixed layout: the record mirror is 34 + 32 = 66
    // and the collision mirror 38 + 32 = 70. The log position gains the data offset.
    EXPECT_EQ(pdp->temp_param_offset2, 66u);
    EXPECT_EQ(pdp->collision_offset2, 70u);
    EXPECT_EQ(pdp->collision_offset, 38u);
    EXPECT_EQ(pdp->hddlog_offset, data + HDDLOG_AREA_OFFSET);
    EXPECT_EQ(pdp->hddlog_size, HDDLOG_AREA_SIZE);
    // Loading also writes the converted record back. That matters for the log position, since a
    // relative value left on the image would have to be recognised and converted at each load.
    const DriverParam stored = recordOnImage();
    EXPECT_EQ(stored.temp_param_offset2, 66u);
    EXPECT_EQ(stored.hddlog_offset, data + HDDLOG_AREA_OFFSET);
    const std::vector<uint8_t> header = readImage(0, data + HDDLOG_AREA_OFFSET);
    // The first word of a fresh header is 1024, the size of the two header sectors in bytes, which
    // agrees with the text being read from two sectors in.
    EXPECT_EQ(rd32(header.data()), 1024u);
    EXPECT_EQ(rd32(header.data() + 508), QZ_VALID_FLAG);
    EXPECT_EQ(readImage(0, data + HDDLOG_AREA_OFFSET + 1), header);
}

TEST_F(DriverTest, SaveWritesTheRecordPairAndAChangedCollisionSector)
{
    DriverParam* pdp = formatted({512ull << 20});
    std::vector<uint8_t> sector = readImage(0, 34);
    sector[400] = 0x99; // beyond the record: a save keeps it
    writeImage(0, 34, sector);
    writeImage(0, 66, sector);
    // The sectors were changed behind the cache, so a save without this could write back the old
    // byte 400.
    remount();
    ASSERT_EQ(qz_fs_mount(0, 0), 0);
    pdp = get_pdp(0, 0);
    pdp->current_cluster = 100;
    pdp->collision[0] = 77;
    pdp->collision_count = 1;
    // The collision list lives in its own sector pair, 38 and 70, apart from the record. This mark
    // tells save_pdp that the pair needs writing, and a successful save takes it back.
    pdp->collision_changed = 1;
    pdp->log_pending = 1;
    ASSERT_EQ(save_pdp(pdp), 0);
    EXPECT_EQ(pdp->collision_changed, 0);
    EXPECT_EQ(readImage(0, 34), readImage(0, 66));
    const DriverParam stored = recordOnImage();
    EXPECT_EQ(stored.current_cluster, 100u);
    // saved_cluster and index_mark were not set by the test: the save derives both from
    // current_cluster, here 100.
    EXPECT_EQ(stored.saved_cluster, 100u);
    EXPECT_EQ(stored.index_mark, 100u);
    EXPECT_EQ(stored.collision_changed, 0);
    EXPECT_EQ(stored.log_pending, 0);
    EXPECT_EQ(readImage(0, 34)[400], 0x99);
    EXPECT_EQ(rd32(readImage(0, 38).data()), 77u);
    EXPECT_EQ(readImage(0, 38), readImage(0, 70));

    takeLog();
    // A null driver is answered with an error code and a log line rather than a crash, and the
    // test relies on both.
    EXPECT_EQ(save_pdp(nullptr), DISK_NO_BUFFER);
    EXPECT_NE(takeLog().find("save_pdp, but pdp is ptr to zero...\n"), std::string::npos);

    // A record write that fails flags the driver through the error handler.
    failSectors(0, {34, 66}, -1, false, true);
    EXPECT_NE(save_pdp(pdp), 0);
    EXPECT_EQ(pdp->error_flag, FS_DAMAGED);
}

TEST_F(DriverTest, WorkDriverIsTheOneHoldingTheOldestRecords)
{
    formatted({512ull << 20, 512ull << 20});
    // Disk 1 is formatted separately, giving two healthy drivers of type 0. From here on the test
    // sets fields in memory only and calls select_work_pdp after changes that affect the order.
    ASSERT_EQ(qz_format_disk(1), 0);
    DriverParam* a = get_pdp(0, 0);
    DriverParam* b = get_pdp(1, 0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);

    // Never filled: key 0, so the unfilled driver is written next.
    a->current_cluster = a->total_clus - 10;
    a->start_time1 = qz_pack_time(2024, 1, 1, 0, 0, 0);
    ASSERT_EQ(select_work_pdp(0), 0);
    EXPECT_EQ(get_work_pdp(0), b);
    EXPECT_EQ(qz_type_driver_count(0), 2u);
    // The drivers of a type form a ring through next_driver, so with two of them each points at
    // the other.
    EXPECT_EQ(b->next_driver, a);
    EXPECT_EQ(a->next_driver, b);

    // Both full: the one whose records are oldest; on equal keys the later end goes first.
    b->current_cluster = b->total_clus - 10;
    b->start_time1 = qz_pack_time(2023, 1, 1, 0, 0, 0);
    ASSERT_EQ(select_work_pdp(0), 0);
    EXPECT_EQ(get_work_pdp(0), b);
    // The start times are now equal and the ends decide: a ends at 2, b at 1, so a is chosen.
    b->start_time1 = a->start_time1;
    b->end_time1 = 1;
    a->end_time1 = 2;
    ASSERT_EQ(select_work_pdp(0), 0);
    EXPECT_EQ(get_work_pdp(0), a);

    // Type full: the work driver near its end and the next one near its end too.
    a->current_cluster = a->total_clus - 5;
    EXPECT_EQ(qz_type_full(0), QZ_TYPE_FULL);
    b->total_clus = 1000; // room for more than the 256-cluster gap
    // b now has 1000 - 100 = 900 clusters ahead, more than the gap, so the type is not full
    // although a still is.
    b->current_cluster = 100;
    EXPECT_EQ(qz_type_full(0), 0);
    a->current_cluster = 100;
    EXPECT_EQ(qz_type_full(0), 0);
    // start_cluster2 at 300 lies just 200 clusters ahead of a's current cluster 100. The type then
    // counts as full even though b still has its 900 clusters.
    a->start_cluster2 = 300;
    EXPECT_EQ(qz_type_full(0), QZ_TYPE_FULL);

    // A damaged driver is left out; without any the type has no work driver.
    a->error_flag = FS_DAMAGED;
    ASSERT_EQ(select_work_pdp(0), 0);
    EXPECT_EQ(get_work_pdp(0), b);
    // A ring of one points at itself, so code that walks next_driver must stop at its starting
    // driver and not wait for null.
    EXPECT_EQ(b->next_driver, b);
    b->error_flag = FS_DAMAGED;
    EXPECT_EQ(select_work_pdp(0), QZ_NO_WORK_DRIVER);
    EXPECT_EQ(qz_type_full(0), QZ_NO_WORK_DRIVER);
    uint32_t disk = 9, part = 9;
    EXPECT_EQ(get_work_driver(0, &disk, &part), QZ_NO_WORK_DRIVER);
}

TEST_F(DriverTest, DriverTypesChangeOnlyOnHealthyDrivers)
{
    formatted({512ull << 20});
    // The refused rows come first and leave the type at 0; the last row is the one that changes
    // it. The damaged row returns the error flag itself, 15, while the other refusals return 1.
    struct Row
    {
        uint32_t disk, type, errorFlag;
        int result;
        const char* message;
    } rows[] = {
        {0, 38, 0, 1, "driver type invalid : 38\n"},
        {3, 5, 0, 1, nullptr},
        {0, 5, FS_DAMAGED, 15, "driver error flag:15\n"},
        {0, 0, 0, 1, "Already this type or can't be set to this type: 0->0\n"},
        {0, 5, 0, 0, "save_pdp, 0.0 -- 0 clus\n"},
    };
    for (const Row& r : rows)
    {
        // Set for each row on the loaded driver, so the damaged state of one row does not leak
        // into the next.
        get_pdp(0, 0)->error_flag = r.errorFlag;
        takeLog();
        EXPECT_EQ(SetDriverType(r.disk, 0, r.type), r.result) << r.type;
        if (r.message)
        {
            EXPECT_NE(takeLog().find(r.message), std::string::npos) << r.message;
        }
    }
    uint32_t type = 0;
    ASSERT_EQ(GetDriverType(0, 0, &type), 0);
    EXPECT_EQ(type, 5u);
    EXPECT_EQ(GetDriverType(0, 2, &type), 1);
    const DriverParam stored = recordOnImage();
    EXPECT_EQ(stored.driver_type, 5u);
    EXPECT_EQ(stored.close, CLOSE_CLEAN);
    const std::vector<uint8_t> text = readImage(0, stored.hddlog_offset + 2);
    EXPECT_NE(std::string(text.begin(), text.end()).find("[Operation][0-0] SetDriverType 5\n"), std::string::npos);
}

// The callbacks are plain function pointers and can't carry test state, so they report through
// these globals. The values outlive a test, which is why a later test resets g_changes before
// counting.
int g_hotPlugCalls = 0;
uint32_t g_hotPlugMask = 0;
void hotPlug(uint32_t* mask, const uint32_t*)
{
    ++g_hotPlugCalls;
    g_hotPlugMask = *mask;
}
int g_changes = 0;
// Counts calls with reason 2 and ignores others, so a call for another reason would not disturb
// the expected number.
void changeWork(DriverParam*, int reason)
{
    if (reason == 2)
        ++g_changes;
}

TEST_F(DriverTest, IoErrorsAreHandledByWhereTheyHappen)
{
    DriverParam* pdp = formatted({512ull << 20});
    // Ten sectors past the end of the log area, which puts the error among ordinary data and not
    // in the log or the metadata.
    const uint64_t afterLog = pdp->hddlog_offset + HDDLOG_AREA_SIZE + 10;
    std::vector<uint8_t> buf(512);

    // In the data area: a line in the hard-disk log, the driver stays healthy.
    failSectors(0, {afterLog}, -1, true, true);
    EXPECT_EQ(bread_multi(0, 1, afterLog, buf.data()), QZ_IO_READ_ERROR);
    EXPECT_NE(takeLog().find("disk access io error : disk 0, part 0, offset " + std::to_string(afterLog) + ",  error 3\n"),
              std::string::npos);
    EXPECT_EQ(pdp->error_flag, 0u);
    // The handler is called directly here, to show that a write error in the data area spares the
    // driver just as the read error did.
    qz_deal_write_error(pdp, afterLog, QZ_IO_WRITE_ERROR);
    EXPECT_EQ(pdp->error_flag, 0u);
    const std::vector<uint8_t> text = readImage(0, pdp->hddlog_offset + 2);
    EXPECT_NE(std::string(text.begin(), text.end()).find("data error, dev 0, part 0, error 3, offset " + std::to_string(afterLog)),
              std::string::npos);

    // Inside the log area: the driver's log is switched off.
    const uint64_t inLog = pdp->hddlog_offset + 100;
    failSectors(0, {inLog}, -1, true, true);
    EXPECT_EQ(bwrite_multi(0, 1, inLog, buf.data()), QZ_IO_WRITE_ERROR);
    EXPECT_EQ(pdp->log_write_error, 1);
    EXPECT_EQ(pdp->log_pending, 1);

    // In the metadata: the disk's error bits and failing sector, taken once.
    failSectors(0, {700}, -1, true, true);
    EXPECT_EQ(bread_multi(0, 1, 700, buf.data()), QZ_IO_READ_ERROR);
    EXPECT_EQ(bwrite_multi(0, 1, 700, buf.data()), QZ_IO_WRITE_ERROR);
    uint32_t readErr[32], writeErr[32], anyErr[32];
    uint64_t offsets[QZ_MAX_ERROR_DISKS];
    EXPECT_EQ(qz_take_error_bitmaps(readErr, writeErr, offsets, anyErr), 15);
    // Disk 0 is bit 0 of word 0, hence the value 1. Taking the bitmaps also clears them, so the
    // second call returns 0.
    EXPECT_EQ(readErr[0], 1u);
    EXPECT_EQ(writeErr[0], 1u);
    EXPECT_EQ(anyErr[0], 1u);
    EXPECT_EQ(offsets[0], 700u);
    EXPECT_EQ(qz_take_error_bitmaps(readErr, writeErr, offsets, anyErr), 0);

    // A vanished device is reported even by the quiet read, with code 256, and sets no bits.
    failSectors(0, {800}, -6, true, false);
    takeLog();
    EXPECT_EQ(buffer_read_quiet(0, 800), nullptr);
    EXPECT_NE(takeLog().find("offset 800,  error 256\n"), std::string::npos);
    EXPECT_EQ(qz_take_error_bitmaps(readErr, writeErr, offsets, anyErr), 0);

    // A metadata write error flags the driver; the hot-plug query hears of a vanished device.
    qz_set_write_error_callback(hotPlug);
    QzFileLayerHooks hooks = {nullptr, nullptr, nullptr, changeWork};
    qz_set_file_layer_hooks(&hooks);
    // Item 80 falls into the sixth directory sector, the one made to fail. The call has to write
    // through for the error to surface in its own result.
    failSectors(0, {pdp->dir_offset + 5}, -6, false, true);
    EXPECT_EQ(set_dir_item_end_time(pdp, 80, 1, true), QZ_ERR_DEVICE_GONE);
    EXPECT_EQ(pdp->error_flag, FS_DAMAGED);
    EXPECT_EQ(g_hotPlugCalls, 1);
    // The callback receives a mask of disks; 1 is the bit of disk 0.
    EXPECT_EQ(g_hotPlugMask, 1u);
    EXPECT_NE(takeLog().find("can't change pdp !!\n"), std::string::npos); // the only driver of its type
    EXPECT_EQ(g_changes, 0);
}

TEST_F(DriverTest, AWriteErrorMovesWritingToAnotherDriverOfTheType)
{
    formatted({512ull << 20, 512ull << 20});
    ASSERT_EQ(qz_format_disk(1), 0);
    // The ring has to be built first, because the handler looks for the replacement among the
    // drivers of the same type.
    ASSERT_EQ(select_work_pdp(0), 0);
    QzFileLayerHooks hooks = {nullptr, nullptr, nullptr, changeWork};
    qz_set_file_layer_hooks(&hooks);
    g_changes = 0;
    // Sector 40 lies in the metadata, so this error flags the driver, unlike one in the data area.
    // No failing sector is needed as the handler is called by hand.
    qz_deal_write_error(get_pdp(0, 0), 40, QZ_IO_WRITE_ERROR);
    EXPECT_EQ(g_changes, 1);
    EXPECT_EQ(get_pdp(0, 0)->error_flag, FS_DAMAGED);
    // Already flagged: nothing more happens.
    qz_deal_write_error(get_pdp(0, 0), 40, QZ_IO_WRITE_ERROR);
    EXPECT_EQ(g_changes, 1);
}

TEST_F(DriverTest, PlaceholdersReleasesAndTheSignatureTest)
{
    formatted({512ull << 20});
    // A place that already holds a driver is refused, so a loaded driver can't be replaced by a
    // placeholder. Partition 1 is empty and gets one, flagged damaged to keep it out of writing
    // but with its collision list allocated.
    EXPECT_EQ(qz_init_pdp(0, 0), -1);
    ASSERT_EQ(qz_init_pdp(0, 1), 0);
    DriverParam* placeholder = get_pdp(0, 1);
    ASSERT_NE(placeholder, nullptr);
    EXPECT_EQ(placeholder->error_flag, FS_DAMAGED);
    EXPECT_EQ(placeholder->driver_type, 0u);
    EXPECT_NE(placeholder->collision, nullptr);

    failSectors(0, {900}, -1, true, false);
    std::vector<uint8_t> buf(512);
    // The failed read leaves error bits for disk 0. Releasing the driver must drop them, or they
    // would be reported for a driver that is gone; the empty bitmap below shows it.
    bread_multi(0, 1, 900, buf.data());
    ASSERT_EQ(qz_release_pdp(0, 0), 0);
    EXPECT_EQ(get_pdp(0, 0), nullptr);
    EXPECT_EQ(qz_release_pdp(0, 0), -1);
    uint32_t readErr[32];
    EXPECT_EQ(qz_take_error_bitmaps(readErr, nullptr, nullptr, nullptr), 0);

    // All rows are built before the loop, so the third holds the original header again after the
    // second has overwritten the sector. Its result 3 therefore comes from the failed read and not
    // from the content.
    struct Row
    {
        std::vector<uint8_t> sector0;
        bool unreadable;
        int result;
    } rows[] = {
        {readImage(0, 0), false, 0},
        {std::vector<uint8_t>(512, 'Q'), false, 16},
        {readImage(0, 0), true, 3},
    };
    for (const Row& r : rows)
    {
        writeImage(0, 0, r.sector0);
        // Sector 0 must leave the cache and the previous row's failure must be lifted, or the
        // check would judge the old state.
        buffer_init();
        clearFailures();
        if (r.unreadable)
            failSectors(0, {0}, -1, true, false);
        EXPECT_EQ(qz_check_disk_mbr(0), r.result);
    }
}

TEST_F(DriverTest, LoggedMountClearsAFlagWhoseMetadataReads)
{
    formatted({512ull << 20});
    editRecord(0, [](DriverParam& p) { p.error_flag = FS_DAMAGED; });
    // Emptying the table makes the mount load the flagged record from the image, so the cleared
    // flag can't be a leftover in memory.
    qz_driver_table_init();
    takeLog();
    ASSERT_EQ(qz_fs_mount_log(0, 0), 0);
    EXPECT_NE(takeLog().find("none error sector found in dir area and index area"), std::string::npos);
    const DriverParam stored = recordOnImage();
    EXPECT_EQ(stored.error_flag, 0u);
    // The mount line reports err_flag:0 although the record was loaded as damaged, so it is
    // written after the metadata has been checked and the flag cleared.
    const std::vector<uint8_t> text = readImage(0, stored.hddlog_offset + 2);
    EXPECT_NE(std::string(text.begin(), text.end())
                  .find("[Operation][0-0] Mount, name:/mnt/idea, SN:0, dr_type:0, err_flag:0, total_clus:253, cur_clus:0, total_disk:1\n"),
              std::string::npos);
}

} // namespace
} // namespace qzfstest
