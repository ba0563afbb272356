// Per-cluster metadata: directory item fields, index bytes, file information, chains and the
// cluster search, on a freshly formatted disk with a few recordings laid out by hand.
#include <cstring>

#include "DiskFixture.h"
#include "buffer/qzbase.h"
#include "buffer/qztime.h"
#include "disk/items.h"

using namespace Vidrel::qzfs;

namespace qzfstest {
namespace {

class ItemsTest : public DiskFixture
{
protected:
    void SetUp() override
    {
        DiskFixture::SetUp();
        pdp = formatted({512ull << 20});
        ASSERT_NE(pdp, nullptr);
        ASSERT_EQ(pdp->rev_clus, 64u);
    }

    // A cluster of a recording: its directory item, index byte and extension byte.
    void cluster(uint32_t c, uint8_t flag, uint32_t channel, uint32_t first, uint32_t up, uint32_t down,
                 uint16_t itemNum, uint32_t start)
    {
        DirItem item;
        std::memset(&item, 0, sizeof item);
        item.item_flag = flag;
        dir_item_set_types(&item, 2, 0);
        dir_item_set_channel(&item, channel);
        item.item_num = itemNum;
        item.start_time = start;
        item.end_time = start;
        item.first_cluster_no = first;
        item.up_cluster_no = up;
        item.down_cluster_no = down;
        ASSERT_EQ(set_dir_item_info(pdp, c, &item, false), 0);
        uint8_t pro, ext;
        split_index_channel(channel, qz_is_trunk(pdp), &pro, &ext);
        ASSERT_EQ(set_index_item_info(pdp, c, build_index_byte(pro, index_state_of_flag(flag)), false), 0);
        ASSERT_EQ(set_index_item_info_ext(pdp, c, ext, false), 0);
    }

    void special(uint32_t c, uint8_t secondFlag)
    {
        ASSERT_EQ(set_index_item_state(pdp, c, INDEX_STATE_SPECIAL, false), 0);
        ASSERT_EQ(set_second_index_item_info(pdp, c, secondFlag, false), 0);
    }

    // Recording A on channel 1 (64-66), B on channel 2 (67-68), C on channel 1 (69-70); 71 a
    // released cluster, 72 a locked one; the write position at 70.
    void layRecordings()
    {
        const uint32_t t = qz_pack_time(2024, 5, 1, 10, 0, 0);
        cluster(64, DIR_FLAG_FIRST, 1, 64, 0, 65, 2, t);
        cluster(65, DIR_FLAG_NEXT, 1, 64, 64, 66, 1, t + 1);
        cluster(66, DIR_FLAG_NEXT, 1, 64, 65, 0, 2, t + 2);
        cluster(67, DIR_FLAG_FIRST, 2, 67, 0, 68, 1, t + 3);
        cluster(68, DIR_FLAG_NEXT, 2, 67, 67, 0, 1, t + 4);
        cluster(69, DIR_FLAG_FIRST, 1, 69, 0, 70, 1, t + 5);
        cluster(70, DIR_FLAG_NEXT, 1, 69, 69, DOWN_CLUSTER_OPEN, 1, t + 6);
        special(71, 3);
        special(72, 1);
        pdp->current_cluster = 70;
    }

    uint8_t indexByte(uint32_t c)
    {
        uint8_t b = 0;
        EXPECT_EQ(get_index_item_info(pdp, c, &b), 0);
        return b;
    }

    DriverParam* pdp = nullptr;
};

TEST_F(ItemsTest, DirectoryItemsAreBoundedAndWrittenThroughOnRequest)
{
    DirItem item;
    EXPECT_EQ(get_dir_item_info(pdp, pdp->total_clus, &item), 0);
    EXPECT_EQ(get_dir_item_info(pdp, pdp->total_clus + 1, &item), QZ_ERR_RANGE);
    EXPECT_NE(takeLog().find("GET_DIR_ITEM(0 254) total:253 failed line:"), std::string::npos);
    EXPECT_EQ(set_dir_item_end_time(pdp, 1000, 5, true), QZ_ERR_RANGE);

    const uint64_t sector = pdp->dir_offset + 100 / 16;
    const size_t at = (100 % 16) * 32;
    ASSERT_EQ(set_dir_item_up_clus(pdp, 100, 0x01020304, false), 0);
    EXPECT_EQ(rd32(readImage(0, sector).data() + at + 20), 0u);
    ASSERT_EQ(sync_dev(0), 0);
    EXPECT_EQ(rd32(readImage(0, sector).data() + at + 20), 0x01020304u);

    ASSERT_EQ(set_dir_last_item(pdp, 100, 77, 0x1234, true), 0);
    std::vector<uint8_t> raw = readImage(0, sector);
    decode_dir_item(raw.data() + at, &item);
    EXPECT_EQ(item.end_length, 77);
    EXPECT_EQ(item.end_time, 0x1234u);
    EXPECT_EQ(item.down_cluster_no, 0u);

    ASSERT_EQ(set_dir_first_item(pdp, 100, 9, 4, 0x4321, true), 0);
    ASSERT_EQ(get_dir_item_info(pdp, 100, &item), 0);
    EXPECT_EQ(item.item_num, 4);
    EXPECT_EQ(item.end_length, 9);
    EXPECT_EQ(item.end_time, 0x4321u);

    // A link to an item of the same sector is written with that sector later, not now.
    ASSERT_EQ(set_dir_item_down_clus(pdp, 100, 101, true), 0);
    EXPECT_EQ(rd32(readImage(0, sector).data() + at + 12), 0u);
    ASSERT_EQ(set_dir_item_down_clus(pdp, 100, 200, true), 0);
    EXPECT_EQ(rd32(readImage(0, sector).data() + at + 12), 200u);
    uint32_t next = 0;
    ASSERT_EQ(get_next_clus(pdp, 100, &next), 0);
    EXPECT_EQ(next, 200u);
    ASSERT_EQ(clear_dir_item_down_clus(pdp, 100, true), 0);
    ASSERT_EQ(get_next_clus(pdp, 100, &next), 0);
    EXPECT_EQ(next, 0u);
}

TEST_F(ItemsTest, EndTimeOfAClusterIsAtLeastOneSecondAfterItsStart)
{
    layRecordings();
    ASSERT_EQ(sync_dev(0), 0);
    uint32_t end = 0;
    // Linked: the next cluster's start.
    ASSERT_EQ(get_dir_item_time1(pdp, 64, &end), 0);
    EXPECT_EQ(end, qz_pack_time(2024, 5, 1, 10, 0, 0) + 1);
    // Last cluster with end == start: a second later, in the cached copy only.
    const uint32_t start = qz_pack_time(2024, 5, 1, 10, 0, 2);
    ASSERT_EQ(get_dir_item_time1(pdp, 66, &end), 0);
    EXPECT_EQ(end, start + 1);
    DirItem item;
    ASSERT_EQ(get_dir_item_info(pdp, 66, &item), 0);
    EXPECT_EQ(item.end_time, start + 1);
    ASSERT_EQ(sync_all_dev(), 0);
    std::vector<uint8_t> raw = readImage(0, pdp->dir_offset + 66 / 16);
    EXPECT_EQ(rd32(raw.data() + (66 % 16) * 32 + 8), start);
    // At the end of a minute the second carries over.
    const uint32_t late = qz_pack_time(2024, 5, 1, 10, 0, 59);
    cluster(80, DIR_FLAG_FIRST, 1, 80, 0, 0, 0, late);
    ASSERT_EQ(get_dir_item_time1(pdp, 80, &end), 0);
    EXPECT_EQ(end, qz_pack_time(2024, 5, 1, 10, 1, 0));
}

TEST_F(ItemsTest, ReservedIndexBytesChangeOnlyThroughTheStateWrite)
{
    EXPECT_EQ(indexByte(10), 0xC0);
    ASSERT_EQ(set_index_item_info(pdp, 10, 0x05, true), 0);
    EXPECT_EQ(indexByte(10), 0xC0);
    ASSERT_EQ(set_index_item_state(pdp, 10, INDEX_STATE_FIRST, true), 0);
    EXPECT_EQ(indexByte(10), 0x80);
    ASSERT_EQ(set_index_item_info(pdp, 10, 0x45, true), 0);
    EXPECT_EQ(readImage(0, pdp->index_offset)[10], 0x45);

    // The extension byte and second index of a cluster lie where the layout puts them.
    ASSERT_EQ(set_index_item_info_ext(pdp, 513, 7, true), 0);
    ASSERT_EQ(set_second_index_item_info(pdp, 513, 5, true), 0);
    const uint64_t ext = pdp->second_dir_offset + uint64_t(pdp->rev_clus) * 16 + 1;
    const uint64_t second = pdp->second_dir_offset + pdp->total_clus / 512 + uint64_t(pdp->rev_clus) * 16 + 16 + 1;
    EXPECT_EQ(readImage(0, ext)[1], 7);
    EXPECT_EQ(readImage(0, second)[1], 5);
}

TEST_F(ItemsTest, NewItemsAndFileInformation)
{
    DirItem item;
    make_dir_item(&item, 70, 2, 0x0D, 3, DIR_FLAG_FIRST, 5, 6, 0, 8);
    EXPECT_EQ(item.start_time, qz_packed_from_seconds(kNow));
    EXPECT_EQ(item.end_time, item.start_time);
    EXPECT_EQ(item.down_cluster_no, DOWN_CLUSTER_OPEN);
    EXPECT_EQ(item.seq_no, 0);
    EXPECT_EQ(dir_item_channel(&item, true), 70u);
    make_dir_item(&item, 1, 2, 0, 0, DIR_FLAG_NEXT, 5, 6, 3, 0);
    EXPECT_EQ(item.seq_no, 1); // a first item counted, a following one does not
    make_dir_item(&item, 1, 2, 0, 0, DIR_FLAG_FIRST, 5, 6, 0, 0);
    EXPECT_EQ(item.seq_no, 1);
    EXPECT_EQ(g_qz_seq_no, 2);

    layRecordings();
    ASSERT_EQ(set_second_index_item_info(pdp, 64, 5, false), 0);
    QzFileInfo info;
    ASSERT_EQ(get_file_info(pdp, 64, &info), 0);
    EXPECT_EQ(info.channel, 1u);
    EXPECT_EQ(info.locked, 1);
    EXPECT_EQ(info.av_type, 2);
    EXPECT_EQ(info.length_kb, 2u * 4096 / 2);
    EXPECT_EQ(info.first_cluster, 64u);
    EXPECT_EQ(info.disk, 0u);
    ASSERT_EQ(get_file_info(pdp, 67, &info), 0);
    EXPECT_EQ(info.locked, 0);
    EXPECT_EQ(info.channel, 2u);
    // The 72-byte record.
    uint8_t record[QZ_FILE_INFO_SIZE];
    encode_file_info(&info, record);
    EXPECT_EQ(rd32(record + 32), 67u);
    EXPECT_EQ(record[6], 2);
    QzFileInfo back;
    decode_file_info(record, &back);
    EXPECT_EQ(back.start_time, info.start_time);
    // Unreadable item: an error, and still the locked test.
    EXPECT_EQ(get_file_info(pdp, 9999, &info), QZ_ERR_RANGE);
}

TEST_F(ItemsTest, ChainsAreFollowedAndALoopEnds)
{
    layRecordings();
    uint32_t count = 0, last = 0;
    ASSERT_EQ(follow_chain(pdp, 64, &count, &last), 0);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(last, 66u);
    ASSERT_EQ(follow_chain(pdp, 69, &count, &last), 0); // open end
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(last, 70u);

    // A chain read from a damaged disk that runs back on itself.
    ASSERT_EQ(set_dir_item_down_clus(pdp, 66, 64, false), 0);
    EXPECT_EQ(follow_chain(pdp, 64, &count, &last), QZ_ERR_RANGE);
    count = last = 12345;
    EXPECT_EQ(count_clusters(pdp, 64, &count, &last), 0);
    EXPECT_EQ(count, 12345u);
}

struct SearchCase
{
    int type;
    uint32_t start, limit, channel;
    int result;
    uint32_t found;
};

TEST_F(ItemsTest, ClusterSearchFindsEachKind)
{
    layRecordings();
    const uint32_t any = QZ_ANY_CHANNEL;
    const SearchCase cases[] = {
        {NEXT_CHANNEL_CLUS, 64, 0, 1, 0, 65},
        {NEXT_CHANNEL_CLUS, 66, 0, 1, 0, 69},
        {NEXT_FILE_CLUS, 64, 0, 1, 0, 69},
        {NEXT_FILE_CLUS, 64, 0, any, 0, 67},
        {NEXT_SAME_FILE_CLUS, 65, 0, 1, 0, 66},
        {NEXT_SAME_FILE_CLUS, 66, 0, 1, QZ_ERR_NEW_FILE, 0},
        {NEXT_SPECIAL_CLUS, 64, 80, any, 0, 71},
        {NEXT_SPECIAL_CLUS, 64, 0, any, QZ_ERR_READ, 0},      // 71 lies beyond the write position
        {NEXT_CHANNEL_CLUS, 70, 0, any, QZ_ERR_READ, 0},      // forward from the end of the lap
        {PRE_CHANNEL_CLUS, 69, 0, 1, 0, 66},
        {PRE_FILE_CLUS, 69, 0, any, 0, 67},
        {PRE_FILE_CLUS, 66, 0, 2, QZ_ERR_READ, 0},            // no earlier file of channel 2
        {NEXT_CHANNEL_DATA_CLUS, 64, 0, 0, 0, 65},
        {NEXT_CHANNEL_DATA_CLUS, 66, 0, 0, QZ_ERR_READ, 0},   // the next file of its channel begins
        {NEXT_ANY_FILE_CLUS, 64, 0, any, 0, 67},
        {PRE_CHANNEL_CLUS_STOP, 65, 0, 1, 0, 64},
        {PRE_CHANNEL_CLUS_STOP, 67, 0, 2, QZ_ERR_NEW_FILE, 0},
        {PRE_CHANNEL_CLUS_FILE, 69, 0, 1, QZ_ERR_NEW_FILE, 0},
        {PRE_CHANNEL_CLUS_FILE, 69, 0, 2, 0, 68},
        {6, 65, 0, any, 0, 65},
        {6, 90, 0, any, QZ_ERR_READ, 0},
    };
    for (const SearchCase& c : cases)
    {
        uint32_t out = 0;
        EXPECT_EQ(get_index_clus(pdp, c.type, c.start, c.limit, &out, c.channel), c.result)
            << "type " << c.type << " from " << c.start << " channel " << c.channel;
        if (c.result == 0)
        {
            EXPECT_EQ(out, c.found) << "type " << c.type << " from " << c.start;
        }
    }

    // Several channels at once.
    uint32_t out = 0;
    const uint32_t two[] = {1u << 2};
    ASSERT_EQ(get_index_clus_multi(pdp, NEXT_FILE_CLUS, 64, 0, &out, two, 1), 0);
    EXPECT_EQ(out, 67u);
    const uint32_t oneAndTwo[] = {(1u << 1) | (1u << 2)};
    ASSERT_EQ(get_index_clus_multi(pdp, NEXT_CHANNEL_CLUS, 66, 0, &out, oneAndTwo, 1), 0);
    EXPECT_EQ(out, 67u);

    // Without an index area nothing is searched.
    const uint32_t index = pdp->index_offset;
    pdp->index_offset = 0;
    EXPECT_EQ(get_index_clus(pdp, NEXT_CHANNEL_CLUS, 64, 0, &out, 1), QZ_ERR_NO_INDEX);
    pdp->index_offset = index;
}

TEST_F(ItemsTest, FreeClusterSearchTakesReleasedClustersAndPassesLockedOnes)
{
    layRecordings();
    uint32_t out = 0;
    ASSERT_EQ(get_index_clus(pdp, FREE_CLUS, 70, 0, &out, QZ_ANY_CHANNEL), 0);
    EXPECT_EQ(out, 71u);
    uint8_t flag = 9;
    ASSERT_EQ(get_second_index_item_info(pdp, 71, &flag), 0);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(index_state(indexByte(71)), INDEX_STATE_NEXT);

    // The locked cluster is passed: marked as passed once, its times refreshed.
    ASSERT_EQ(get_index_clus(pdp, FREE_CLUS, 71, 0, &out, QZ_ANY_CHANNEL), 0);
    EXPECT_EQ(out, 73u);
    ASSERT_EQ(get_second_index_item_info(pdp, 72, &flag), 0);
    EXPECT_EQ(flag, 5);
    DirItem item;
    ASSERT_EQ(get_dir_item_info(pdp, 72, &item), 0);
    EXPECT_EQ(item.start_time, qz_packed_from_seconds(kNow));

    // A start below the reserve begins after it (the ring overwrites what it meets); the end of
    // the driver is no cluster.
    ASSERT_EQ(get_index_clus(pdp, FREE_CLUS, 3, 0, &out, QZ_ANY_CHANNEL), 0);
    EXPECT_EQ(out, 64u);
    EXPECT_EQ(get_index_clus(pdp, FREE_CLUS, pdp->total_clus - 1, 0, &out, QZ_ANY_CHANNEL), QZ_ERR_READ);
}

} // namespace
} // namespace qzfstest
