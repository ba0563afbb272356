// The on-disk layout: geometry rules, the driver record's byte places, channel encodings, packed
// time, partition entries and the disk version check.
#include <cstring>
#include <random>

#include "DiskFixture.h"
#include "buffer/qzbase.h"
#include "buffer/qztime.h"
#include "disk/layout.h"

using namespace Vidrel::qzfs;

namespace qzfstest {
namespace {

// Each row gives a disk size, a cluster size and a flavour with the whole geometry expected from
// them, so a changed rounding rule shows up as one wrong field. Offsets move up to a step of 256
// sectors, or 384 when the cluster size is a multiple of 3.
TEST(Layout, GeometryFollowsTheFormatRules)
{
    struct Row
    {
        uint64_t sectors;
        uint32_t spc;
        bool v7;
        // The rows fill this by position, in the order dir_size, index_size, second_dir_offset,
        // index_offset, data_offset, rev_clus, total_clus, so reordering the fields of QzGeometry
        // would silently change what they mean. In the first row 49,152 items of 32 bytes fill
        // 3,072 sectors and 49,152 bytes fill 96. The index ends at 6400 + 96 = 6496, which rounds
        // up to 6656, and (49152 x 4096 - 6656) / 4096 rounds down to 49,150 clusters.
        QzGeometry want;
    } rows[] = {
        // 49,152 clusters exactly; a reserve capped at 0x48000 sectors.
        {49152ull * 4096, 4096, false, {3072, 96, 3328, 6400, 6656, 72, 49150}},
        // One cluster more doubles the directory and index areas; 12,544 is a multiple of 256 and stays.
        {49153ull * 4096, 4096, false, {6144, 192, 6400, 12544, 12800, 72, 49149}},
        // Multiples of 3: steps of 384, and 6,528 (an exact multiple) still moves up.
        {3072ull * 1000, 3072, false, {3072, 96, 3456, 6912, 7296, 20, 997}},
        // 2 % reserved (167,772 sectors: 40 clusters), or 64 clusters in the v7 flavour.
        {8388608, 4096, false, {3072, 96, 3328, 6400, 6656, 40, 2046}},
        {8388608, 4096, true, {3072, 96, 3328, 6400, 6656, 64, 2046}},
        // From 14,745,600 sectors the reserve is exactly 0x48000.
        {14745600, 4096, false, {3072, 96, 3328, 6400, 6656, 72, 3598}},
        {7000, 256, false, {3072, 96, 3328, 6400, 6656, 0, 1}},
    };
    for (const Row& r : rows)
    {
        QzGeometry g;
        ASSERT_TRUE(qz_compute_geometry(r.sectors, r.spc, r.v7, &g)) << r.sectors;
        EXPECT_EQ(g.dir_size, r.want.dir_size) << r.sectors;
        EXPECT_EQ(g.index_size, r.want.index_size) << r.sectors;
        EXPECT_EQ(g.second_dir_offset, r.want.second_dir_offset) << r.sectors;
        EXPECT_EQ(g.index_offset, r.want.index_offset) << r.sectors;
        EXPECT_EQ(g.data_offset, r.want.data_offset) << r.sectors;
        EXPECT_EQ(g.rev_clus, r.want.rev_clus) << r.sectors;
        EXPECT_EQ(g.total_clus, r.want.total_clus) << r.sectors;
    }
    QzGeometry g;
    EXPECT_FALSE(qz_compute_geometry(1000, 4096, false, &g));       // no cluster
    EXPECT_FALSE(qz_compute_geometry(6656 + 100, 256, false, &g));  // metadata fills it
    // A cluster size of zero has to be refused before anything is divided by it.
    EXPECT_FALSE(qz_compute_geometry(1ull << 40, 0, false, &g));
}

// Two checks complement each other: random bytes must survive decoding and encoding, which catches
// bytes that no field carries, and a record built from named fields must put each value at its
// fixed offset, which catches two fields swapped in both directions alike.
TEST(Layout, DriverRecordKeepsEveryByteInPlace)
{
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    uint8_t bytes[DRIVER_RECORD_BYTES];
    for (uint8_t& b : bytes)
        b = uint8_t(rng());
    DriverParam pdp;
    decode_driver_param(bytes, &pdp);
    uint8_t again[DRIVER_RECORD_BYTES];
    encode_driver_param(&pdp, again);
    EXPECT_EQ(std::memcmp(bytes, again, sizeof bytes), 0);

    // Starting from zero keeps the random values of the first half out of the offset checks.
    std::memset(&pdp, 0, sizeof pdp);
    pdp.cycle_count = 0x08;
    pdp.close = 0x55;
    pdp.current_cluster = 0x11223344;
    pdp.sec_pre_clus = 4096;
    pdp.rev_clus = 72;
    pdp.start_sector = 0x0102030405060708ull;
    pdp.major = 1;
    pdp.up_flag = 0x55;
    pdp.version = 8;
    pdp.build = 1;
    pdp.log_write_error = 1;
    pdp.check_flag = QZ_VALID_FLAG;
    std::memcpy(pdp.info_text, "abc", 3);
    encode_driver_param(&pdp, again);
    EXPECT_EQ(again[8], 0x08);
    EXPECT_EQ(rd32(again + 12), 0x55u);
    // Numbers are stored low byte first, so 0x11223344 begins with 0x44.
    const uint8_t cluster[] = {0x44, 0x33, 0x22, 0x11};
    EXPECT_EQ(std::memcmp(again + 24, cluster, 4), 0);
    EXPECT_EQ(rd32(again + 48), 4096u);
    EXPECT_EQ(rd32(again + 56), 72u);
    EXPECT_EQ(rd64(again + 224), 0x0102030405060708ull);
    EXPECT_EQ(again[176], 1);
    // Four bytes are compared, so the zero behind the text is checked too.
    EXPECT_EQ(std::memcmp(again + 192, "abc", 4), 0);
    // The bytes 264 to 267 hold major, up_flag, version and build in this order. The trunk test
    // below accepts them with another up_flag but not with version 7.
    const uint8_t version[] = {1, 0x55, 8, 1};
    EXPECT_EQ(std::memcmp(again + 264, version, 4), 0);
    EXPECT_EQ(rd32(again + 328), QZ_VALID_FLAG);
    EXPECT_TRUE(qz_sector_is_trunk(again));
    again[265] = 0xAA; // the update flag is not part of the test
    EXPECT_TRUE(qz_sector_is_trunk(again));
    again[266] = 7;
    EXPECT_FALSE(qz_sector_is_trunk(again));
}

// A channel is stored as a small part, at most 63, and an extension byte. The trunk flavour
// divides by 64, so 200 becomes 8 and 3 (3 x 64 + 8), while v7 fills the small part first, so 200
// becomes 63 and 137 (63 + 137). Up to 63 both give the same bytes.
TEST(Layout, ChannelsSplitAndJoinInBothFlavours)
{
    struct Row
    {
        uint32_t channel;
        uint8_t trunkPro, trunkExt, v7Pro, v7Ext;
    } rows[] = {
        {0, 0, 0, 0, 0}, {40, 40, 0, 40, 0}, {63, 63, 0, 63, 0}, {64, 0, 1, 63, 1}, {70, 6, 1, 63, 7}, {200, 8, 3, 63, 137},
    };
    for (const Row& r : rows)
    {
        uint8_t pro, ext;
        split_index_channel(r.channel, true, &pro, &ext);
        EXPECT_EQ(pro, r.trunkPro) << r.channel;
        EXPECT_EQ(ext, r.trunkExt) << r.channel;
        // The small part shares its byte with the index state, so joining has to strip the state
        // again. This flavour is tried with one state and v7 with another.
        EXPECT_EQ(index_channel(build_index_byte(pro, INDEX_STATE_FIRST), ext, true), r.channel);
        split_index_channel(r.channel, false, &pro, &ext);
        EXPECT_EQ(pro, r.v7Pro) << r.channel;
        EXPECT_EQ(ext, r.v7Ext) << r.channel;
        EXPECT_EQ(index_channel(build_index_byte(pro, INDEX_STATE_SPECIAL), ext, false), r.channel);

        // Directory items always take the trunk split; below 64 both flavours read it back.
        DirItem item;
        std::memset(&item, 0, sizeof item);
        // The types are set before the channel and read back after it, which shows that storing
        // the channel leaves them alone. 0xB7 has its top bit set, so a record type cut to seven
        // bits would fail.
        dir_item_set_types(&item, 2, 0xB7);
        dir_item_set_channel(&item, r.channel);
        EXPECT_EQ(dir_item_channel(&item, true), r.channel);
        // From 64 on the trunk split leaves a nonzero extension, which counts in steps of 64 there
        // but in ones under v7, so only smaller channels can be read either way.
        if (r.channel < 64)
        {
            EXPECT_EQ(dir_item_channel(&item, false), r.channel);
        }
        EXPECT_EQ(dir_item_av_type(&item), 2);
        EXPECT_EQ(dir_item_record_type(&item), 0xB7);
    }
    // Item flags map onto index states as every rebuild does.
    const uint8_t flags[] = {0, 1, 2, 3, 0xFE, 9};
    const uint8_t states[] = {0, 2, 0, 1, 3, 3};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(index_state_of_flag(flags[i]), states[i]);
}

TEST(Layout, DirectoryItemBytesAndFileLength)
{
    // Steps of 9 give 32 different byte values, so two exchanged bytes cannot go unnoticed.
    uint8_t raw[32];
    for (int i = 0; i < 32; ++i)
        raw[i] = uint8_t(i * 9 + 1);
    DirItem item;
    decode_dir_item(raw, &item);
    uint8_t again[32];
    encode_dir_item(&item, again);
    EXPECT_EQ(std::memcmp(raw, again, 32), 0);
    EXPECT_EQ(item.item_num, rd16(raw + 2));
    EXPECT_EQ(item.down_cluster_no, rd32(raw + 12));
    EXPECT_EQ(item.first_cluster_no, rd32(raw + 24));

    // (item_num x sectors per cluster + end_length) / 2 KiB, less the file's own index when adapted.
    std::memset(&item, 0, sizeof item);
    item.item_num = 3;
    item.end_length = 100;
    item.idx_length = 8;
    // 3 x 4096 + 100 = 12,388 sectors make 6,194 KB. The adapted length takes off the 8 index
    // sectors, 4 KB, and gives 6,190.
    EXPECT_EQ(dir_item_length_kb(&item, 4096, 512, false), (3u * 4096 + 100) / 2);
    EXPECT_EQ(dir_item_length_kb(&item, 4096, 512, true), (3u * 4096 + 100) / 2 - 4);
}

TEST(Layout, PackedTimeCountsCalendarSeconds)
{
    const uint32_t t = qz_pack_time(2024, 5, 6, 7, 8, 9);
    // Seconds take the lowest bits and years since 2000 the highest, so packed times sort like
    // dates when compared as plain numbers. Their plain difference is not a number of seconds,
    // though; for that the code must go through qz_packed_diff and qz_packed_add.
    EXPECT_EQ(t, 9u | 8u << 6 | 7u << 12 | 6u << 17 | 5u << 22 | 24u << 26);
    EXPECT_EQ(qz_packed_from_seconds(kNow), t); // TZ=UTC
    const QzTimeFields f = qz_unpack_time(t);
    EXPECT_EQ(f.year, 2024);
    EXPECT_EQ(f.second, 9);

    const uint32_t endOfFeb = qz_pack_time(2024, 2, 28, 23, 59, 50);
    const uint32_t march = qz_pack_time(2024, 3, 1, 0, 0, 10);
    // 10 seconds to the end of the 28th, 86,400 for the 29th and 10 seconds of March make 86,420.
    EXPECT_EQ(qz_packed_diff(march, endOfFeb), 86420); // 2024 has a 29th of February
    EXPECT_EQ(qz_packed_diff(endOfFeb, march), -86420);
    EXPECT_GT(march, endOfFeb);
    EXPECT_EQ(qz_packed_add(qz_pack_time(2023, 12, 31, 23, 59, 59), 1), qz_pack_time(2024, 1, 1, 0, 0, 0));
    EXPECT_EQ(qz_packed_add(qz_pack_time(2024, 3, 1, 0, 0, 0), -1), qz_pack_time(2024, 2, 29, 23, 59, 59));
    // A packed zero has month 0 and day 0, which is no date, and must come out as time zero.
    EXPECT_EQ(qz_packed_to_time(0), 0);
    EXPECT_EQ(qz_packed_to_time(t), kNow);
}

// A legacy entry stores no start of its own: the start is its key sector, at byte 8, less 34. Its
// size runs up to the next entry's key sector, here 5034 - 134 = 4900.
TEST(Layout, PartitionEntriesIncludingLegacyOnes)
{
    uint8_t table[512] = {};
    auto entry = [&](int i) { return table + PART_ENTRY_OFFSET + PART_ENTRY_SIZE * i; };
    // Entry 0: legacy, sized by entry 1's key sector. Entry 1: legacy and followed by none, sized
    // by its legacy disk size. Entry 2: unused. Entry 3: a current entry.
    wr32(entry(0) + 8, 34 + 100);
    wr32(entry(0) + 28, 1);
    wr32(entry(1) + 8, 34 + 5000);
    // The legacy disk size counts units of 4096 sectors, so the last legacy partition gets 40,960
    // - 5,000 = 35,960 sectors.
    wr32(entry(1) + 24, 10);
    wr32(entry(1) + 28, 1);
    encode_partition_entry(table, 3, 70000, 2000);
    PartitionInfo parts[4];
    decode_partition_entries(table, parts);
    EXPECT_EQ(parts[0].start, 100u);
    EXPECT_EQ(parts[0].size, 4900u);
    EXPECT_EQ(parts[1].start, 5000u);
    EXPECT_EQ(parts[1].size, 10u * 4096 - 5000);
    EXPECT_EQ(parts[2].size, 0u);
    EXPECT_EQ(parts[3].start, 70000u);
    EXPECT_EQ(parts[3].size, 2000u);
    EXPECT_EQ(rd32(entry(3) + 8), 34u);
    EXPECT_EQ(rd32(entry(3) + 28), 1u);

    // Key sectors that run backwards describe no partition rather than a huge one.
    wr32(entry(1) + 8, 34 + 50);
    decode_partition_entries(table, parts);
    EXPECT_EQ(parts[0].size, 0u);
}

class DiskVersionTest : public DiskFixture
{
};

// Verdict 1 is a usable table, 0 a blank one, 2 a version that is not known and 3 a table that is
// not accepted. The rows change one condition at a time, so they also show which condition wins: a
// wrong kind gives 3 even with a good version, valid word and signature.
TEST_F(DiskVersionTest, OnlyAKnownTableIsUsable)
{
    useImages({8ull << 20});
    struct Row
    {
        const char* name;
        uint32_t kind, sub, version, valid;
        bool signature;
        uint32_t want;
    } rows[] = {
        {"foreign", 2, 1, 3, QZ_VALID_FLAG, true, 3},
        {"blank", 3, 1, 0, 0, true, 0},
        {"version 2 needs no signature", 3, 1, 2, QZ_VALID_FLAG, false, 1},
        {"version 2 without its word", 3, 1, 2, 0, true, 3},
        {"version 3", 3, 1, 3, QZ_VALID_FLAG, true, 1},
        {"version 3 without signature", 3, 1, 3, QZ_VALID_FLAG, false, 3},
        {"unknown version", 3, 1, 5, QZ_VALID_FLAG, true, 2},
    };
    for (const Row& r : rows)
    {
        std::vector<uint8_t> table(512, 0);
        wr32(table.data() + 40, r.kind);
        wr32(table.data() + 44, r.sub);
        wr32(table.data() + 48, r.version);
        wr32(table.data() + 308, r.valid);
        // The same table goes into both sectors that hold it, 30 and 62, so the verdict cannot
        // depend on which one is read.
        writeImage(0, 30, table);
        writeImage(0, 62, table);
        // A fresh zero sector is written on every round, which also wipes the signature an earlier
        // row left behind.
        std::vector<uint8_t> mbr(512, 0);
        if (r.signature)
            std::memcpy(mbr.data(), QZFS_SIGNATURE, 8);
        writeImage(0, 0, mbr);
        buffer_init();
        // No row expects 99, so a call that succeeds without setting the version fails the
        // comparison.
        uint32_t ver = 99;
        ASSERT_EQ(check_disk_ver(0, &ver), 0) << r.name;
        EXPECT_EQ(ver, r.want) << r.name;
    }
    buffer_init();
    // The images still hold the last row's table; only the failing reads of both copies differ. An
    // unreadable table must come back as an error code, not as a verdict that could pass for a
    // blank or foreign disk.
    failSectors(0, {30, 62}, -1, true, false);
    uint32_t ver = 99;
    EXPECT_EQ(check_disk_ver(0, &ver), DISK_NO_BUFFER);
}

} // namespace
} // namespace qzfstest
