// Recording search: the file-list query across drivers and laps, the same-second tie-break,
// walking to the first, next, previous and last file, card and generic searches, and the year
// and month masks of a driver.
#include <cstring>

#include "FileFixture.h"
#include "buffer/qztime.h"
#include "disk/driver.h"
#include "file/qzsearch.h"
#include "file/qzwrite.h"

using namespace Vidrel::qzfs;

namespace qzfstest {
namespace {

// Seconds since 1970 of a time on the test day (2024-05-06, UTC).
int64_t at(int h, int m, int s = 0) { return kNow - (7 * 3600 + 8 * 60 + 9) + h * 3600 + m * 60 + s; }

// The helpers drive the mocked clock, so each recording has exact start and end times, and a
// query's answer can be compared with a short list of cluster numbers. Which disk a recording
// lands on depends on the work driver selected at that moment, not on an argument.
class SearchTest : public FileFixture
{
protected:
    // A recording on the current work driver of type 0 from `from` to `to`; its first cluster.
    uint32_t record(uint32_t channel, int64_t from, int64_t to, uint8_t type = 0, const uint8_t* card = nullptr)
    {
        setNow(from);
        QzHandle h = nullptr;
        EXPECT_EQ(qz_file_create(channel, 2, type, 0, 0, 0, 0, &h), 0);
        if (card)
        {
            EXPECT_EQ(qz_file_set_user_data(h, card), 0);
        }
        const std::vector<uint8_t> data = pattern(16 * 512, channel);
        EXPECT_EQ(qz_file_write(h, data.data(), 16), 0);
        // The clock moves between the two equal writes, and this is what gives the file its length
        // in time: the first write falls at `from`, the second at `to`. With 16 sectors each the
        // file holds 32 sectors, or 16 KB.
        setNow(to);
        EXPECT_EQ(qz_file_write(h, data.data(), 16), 0);
        // Read before the close, since the handle must not be used after it.
        const uint32_t first = h->first_cluster;
        EXPECT_EQ(qz_file_close(h), 0);
        return first;
    }

    // Runs a file-list query over the drivers and decodes what it returns. `result` receives the
    // return code for tests that expect a failure; the callers then rely on the search having set
    // the count to 0, as the vector is sized from it.
    std::vector<QzFileInfo> query(uint32_t channel, int64_t from, int64_t to, uint8_t typeMask = 0xFF, int* result = nullptr)
    {
        uint8_t records[20 * 72];
        // In and out: the room in `records`, 20 entries of 72 bytes, goes in, and the number of
        // files found comes out.
        uint32_t count = 20;
        const int r = qz_file_search(channel, qz_packed_from_seconds(from), qz_packed_from_seconds(to), &count, records,
                                     typeMask, 0, QZ_READER_DRIVER_MASK);
        if (result)
            *result = r;
        std::vector<QzFileInfo> out(count);
        for (uint32_t i = 0; i < count; ++i)
            decode_file_info(records + 72 * i, &out[i]);
        return out;
    }

    // Folds disk and first cluster into one number, the disk in the top 8 bits, so that equal
    // cluster numbers on two disks stay distinct. Cluster 0x40 on disk 1 becomes 0x01000040.
    static std::vector<uint32_t> firsts(const std::vector<QzFileInfo>& files)
    {
        std::vector<uint32_t> out;
        for (const QzFileInfo& f : files)
            out.push_back(f.disk << 24 | f.first_cluster);
        return out;
    }
};

TEST_F(SearchTest, AQueryListsTheFilesItOverlapsInStartOrderAcrossDrivers)
{
    DriverParam* a = formattedDisks({kFileImageBytes, kFileImageBytes});
    DriverParam* b = get_pdp(1, 0);
    const uint32_t a1 = record(1, at(9, 50), at(10, 5));
    const uint32_t a2 = record(1, at(10, 20), at(10, 30), 1);
    // Starts at 11:10, after the queried hour, so it must not show up in the lists below.
    record(1, at(11, 10), at(11, 20));
    // New recordings go to the work driver, so the next three land on disk 1. Their start times
    // interleave with those on disk 0, which makes the search merge the two disks rather than list
    // one after the other.
    qz_set_work_pdp(b);
    const uint32_t b1 = record(1, at(10, 10), at(10, 15));
    const uint32_t b2 = record(2, at(10, 40), at(10, 45));
    const uint32_t b3 = record(1, at(10, 59, 59), at(11, 5));
    qz_set_work_pdp(a);
    // The same answers are expected under both values of this global setting.
    for (int adapt : {0, 1})
    {
        SCOPED_TRACE(adapt);
        g_fs_adapt = adapt;
        const std::vector<QzFileInfo> ch1 = query(1, at(10, 0), at(11, 0));
        // Overlap is enough to be listed: a1 began at 9:50 but runs until 10:05, and b3 starts one
        // second before the window ends.
        EXPECT_EQ(firsts(ch1), (std::vector<uint32_t>{a1, 1u << 24 | b1, a2, 1u << 24 | b3}));
        ASSERT_EQ(ch1.size(), 4u);
        EXPECT_EQ(ch1[1].disk, 1u);
        EXPECT_EQ(ch1[1].channel, 1u);
        EXPECT_EQ(ch1[1].start_time, qz_packed_from_seconds(at(10, 10)));
        EXPECT_EQ(ch1[1].end_time, qz_packed_from_seconds(at(10, 15)));
        EXPECT_EQ(ch1[1].length_kb, 16u);
        EXPECT_EQ(ch1[2].record_type, 1u);
        // Channel 0xFFFF stands for every channel, so b2 of channel 2 now appears at its place by
        // start time, 10:40.
        EXPECT_EQ(firsts(query(0xFFFF, at(10, 0), at(11, 0))),
                  (std::vector<uint32_t>{a1, 1u << 24 | b1, a2, 1u << 24 | b2, 1u << 24 | b3}));
        // The type mask has one bit for each record type. 0x01 admits type 0 only, so a2, recorded
        // as type 1, drops out.
        EXPECT_EQ(firsts(query(1, at(10, 0), at(11, 0), 0x01)), (std::vector<uint32_t>{a1, 1u << 24 | b1, 1u << 24 | b3}))
            << "alarm files left out";
        int r = 0;
        // A window of no length finds nothing, even though a1 was being recorded at 10:00.
        EXPECT_TRUE(query(1, at(10, 0), at(10, 0), 0xFF, &r).empty());
        EXPECT_EQ(r, FS_NO_EXIST_FILE);
        EXPECT_TRUE(query(3, at(10, 0), at(11, 0), 0xFF, &r).empty());
        EXPECT_EQ(r, FS_NO_EXIST_FILE);
    }
    // One driver alone.
    uint8_t records[10 * 72];
    uint32_t count = 10;
    // Disk 1 alone, all channels, until 12:00: b1, b2 and b3, and nothing from disk 0. Disk 2 in
    // the call further down was never formatted and gives the same code as an empty search.
    ASSERT_EQ(qz_file_search_driver(1, 0, 0xFFFF, qz_packed_from_seconds(at(10, 0)), qz_packed_from_seconds(at(12, 0)),
                                    &count, records, 0xFF, 0, QZ_READER_DRIVER_MASK),
              0);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(qz_file_search_driver(2, 0, 0xFFFF, 0, 1, &count, records, 0xFF, 0, QZ_READER_DRIVER_MASK), FS_NO_EXIST_FILE);
}

TEST_F(SearchTest, AWrappedDriverListsItsOlderLapFirst)
{
    // A small disk whose whole ring is written, one recording a cluster, one a second, until
    // writing has gone round to the start again.
    DriverParam* pdp = formattedDisks({256ull << 20});
    std::vector<uint32_t> written;
    // Stops once a second lap exists and its third cluster is written; the bound of 5000 keeps a
    // ring that fails to wrap from looping for ever.
    for (int k = 0; k < 5000 && (pdp->start_cluster2 == 0 || written.size() < 3 || written.back() < pdp->rev_clus + 2); ++k)
    {
        // Recording k starts k seconds after 6:00, so an index into `written` is also a time
        // offset.
        setNow(at(6, 0) + k);
        written.push_back(writeRecording(4, 8, uint32_t(k)));
        ASSERT_NE(written.back(), 0u);
    }
    // The last three recordings are the new lap, at rev_clus, rev_clus + 1 and rev_clus + 2, so
    // this is the index of the first one after the wrap.
    const size_t wrap = written.size() - 3;
    ASSERT_EQ(written[wrap], pdp->rev_clus) << "the ring wrapped";
    ASSERT_EQ(pdp->end_cluster2, written[wrap - 1]);
    std::vector<TimeSection> store;
    TimeSection* head = get_sorted_sections(store, true, pdp, true, false);
    ASSERT_NE(head, nullptr);
    ASSERT_NE(head->next, nullptr);
    EXPECT_EQ(head->first_cluster, pdp->start_cluster2) << "the previous lap comes first";
    EXPECT_EQ(head->last_cluster, pdp->end_cluster2);
    EXPECT_EQ(head->next->first_cluster, pdp->rev_clus);
    EXPECT_EQ(head->next->last_cluster, pdp->current_cluster);
    EXPECT_EQ(head->next->next, nullptr);
    // Three seconds either side of the wrap take in the last three recordings of the old lap and
    // all three of the new one, six in a row in time although their cluster numbers jump back in
    // the middle.
    const std::vector<QzFileInfo> around = query(4, at(6, 0) + int64_t(wrap) - 3, at(6, 0) + int64_t(wrap) + 3);
    EXPECT_EQ(firsts(around), std::vector<uint32_t>(written.begin() + long(wrap) - 3, written.end()));
    // The oldest recordings of the previous lap lie in the gap ahead of the write position.
    EXPECT_TRUE(query(4, at(6, 0), at(6, 0) + 200).empty());
}

TEST_F(SearchTest, WalkingFromFileToFileAndTheSameSecond)
{
    formattedDisks({kFileImageBytes});
    const uint32_t f1 = record(2, at(8, 0), at(8, 1));
    const uint32_t f2 = record(2, at(8, 10), at(8, 10));
    const uint32_t f3 = record(2, at(8, 10), at(8, 11), 1);
    const uint32_t f4 = record(2, at(8, 20), at(8, 21));
    QzHandle h = nullptr;
    ASSERT_EQ(qz_file_open(&h, 0, 0), 0);
    // The handle was opened without naming a recording, so the channel to walk is set by hand.
    h->channel = 2;
    ASSERT_EQ(qz_file_first(h, 0xFF, QZ_READER_DRIVER_MASK), 0);
    EXPECT_EQ(h->first_cluster, f1);
    std::vector<uint32_t> walked = {h->first_cluster};
    // A second argument of 0 ends the walk at the last file, while 1, used further down, goes
    // round to the first. The size limit stops a walk that never ends.
    while (qz_file_next(h, 0, 0xFF, QZ_READER_DRIVER_MASK) == 0 && walked.size() < 10)
        walked.push_back(h->first_cluster);
    EXPECT_EQ(walked, (std::vector<uint32_t>{f1, f2, f3, f4}));
    // The failed step that ended the loop left the handle on f4, so going back from there gives
    // f3.
    ASSERT_EQ(qz_file_prev(h, 0, 0xFF, QZ_READER_DRIVER_MASK), 0);
    EXPECT_EQ(h->first_cluster, f3) << "the file before f4: the later one of the same second";
    ASSERT_EQ(qz_file_last(h, 0xFF, QZ_READER_DRIVER_MASK), 0);
    EXPECT_EQ(h->first_cluster, f4);
    EXPECT_EQ(qz_file_next(h, 0, 0xFF, QZ_READER_DRIVER_MASK), FS_NO_EXIST_FILE);
    ASSERT_EQ(qz_file_next(h, 1, 0xFF, QZ_READER_DRIVER_MASK), 0);
    EXPECT_EQ(h->first_cluster, f1) << "wrapping to the first";
    // Only alarm files: the walk passes over the others.
    ASSERT_EQ(qz_file_first(h, 0x02, QZ_READER_DRIVER_MASK), 0);
    EXPECT_EQ(h->first_cluster, f3);

    // A name's time and sequence number pick one of two files of the same second.
    DirItem second;
    ASSERT_EQ(get_dir_item_info(h->pdp, f3, &second), 0);
    // f2 and f3 both start at 8:10:00; the later one got sequence number 1, and f2 is found below
    // under 0.
    EXPECT_EQ(second.seq_no, 1);
    ASSERT_EQ(file_goto_work_driver(0, h, 2, qz_packed_from_seconds(at(8, 10)), NEXT_FILE_CLUS, 1, 0xFF,
                                    QZ_READER_DRIVER_MASK, 1),
              0);
    EXPECT_EQ(h->first_cluster, f3);
    ASSERT_EQ(file_goto_work_driver(0, h, 2, qz_packed_from_seconds(at(8, 10)), NEXT_FILE_CLUS, 0, 0xFF,
                                    QZ_READER_DRIVER_MASK, 1),
              0);
    EXPECT_EQ(h->first_cluster, f2);

    // With a keep-time limit, files that ended too long ago are gone.
    setNow(at(8, 30));
    // At 8:30 a limit of 600 seconds reaches back to 8:20. f4 ended at 8:21 and stays; f3 ended at
    // 8:11 and is passed over, as are the older ones.
    qz_file_set_keep_time(600);
    EXPECT_EQ(qz_file_first(h, 0xFF, QZ_READER_DRIVER_MASK), 0);
    EXPECT_EQ(h->first_cluster, f4);
    EXPECT_TRUE(query(2, at(7, 0), at(9, 0)).size() == 1);
    // The limit is not tied to a handle or driver, so it is put back before it can hide files from
    // later tests.
    qz_file_set_keep_time(0);
    qz_file_close(h);
}

TEST_F(SearchTest, CardAndGenericSearches)
{
    formattedDisks({kFileImageBytes});
    const uint8_t cardA[12] = {0x21, 0x43, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0};
    const uint8_t cardB[12] = {0x99, 0x99, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0};
    const uint32_t withA = record(5, at(8, 0), at(8, 1), 3, cardA);
    record(5, at(8, 5), at(8, 6), 3, cardB);
    const uint32_t other = record(6, at(8, 7), at(8, 8));

    // Filters: the number's nibbles, then the channel.
    uint8_t filter[12];
    std::memcpy(filter, cardA, 10);
    // The channel follows the ten number bytes, low byte first. Only the first two number bytes
    // tell cardA from cardB.
    filter[10] = 5;
    filter[11] = 0;
    uint8_t records[10 * 72];
    uint32_t count = 10;
    ASSERT_EQ(qz_file_search_card(qz_packed_from_seconds(at(7, 0)), qz_packed_from_seconds(at(9, 0)), filter, 1, &count,
                                  records, QZ_READER_DRIVER_MASK),
              0);
    ASSERT_EQ(count, 1u);
    QzFileInfo info;
    decode_file_info(records, &info);
    EXPECT_EQ(info.first_cluster, withA);
    std::memset(filter, 0xFF, 10);
    // The search before left 1 here, which would be taken as room for a single record.
    count = 10;
    ASSERT_EQ(qz_file_search_card(qz_packed_from_seconds(at(7, 0)), qz_packed_from_seconds(at(9, 0)), filter, 1, &count,
                                  records, QZ_READER_DRIVER_MASK),
              0);
    EXPECT_EQ(count, 2u) << "a filter of all ones takes every card recording of the channel";

    // Bits 5 and 6 select channels 5 and 6, and the type set 0xFF covers types 0 to 7, so both
    // card recordings and the plain one match.
    uint32_t channels[QZ_CHANNEL_SET_WORDS] = {1u << 6 | 1u << 5};
    uint32_t types[QZ_TYPE_SET_WORDS] = {0xFF};
    uint32_t driverTypes[QZ_DRIVER_SET_WORDS] = {1, 0};
    const uint32_t drivers[2] = {0, 0};
    QzSearchParam p = {1, drivers, channels, qz_packed_from_seconds(at(7, 0)), qz_packed_from_seconds(at(9, 0)), types,
                       driverTypes};
    count = 10;
    ASSERT_EQ(qz_file_search_generic(&count, records, &p), 0);
    EXPECT_EQ(count, 3u);
    // `p` points at this array, so changing the word narrows the next search without building `p`
    // again.
    channels[0] = 1u << 6;
    count = 10;
    ASSERT_EQ(qz_file_search_generic(&count, records, &p), 0);
    ASSERT_EQ(count, 1u);
    decode_file_info(records, &info);
    EXPECT_EQ(info.first_cluster, other);

    // One row for each refused argument. A false flag passes a null pointer in that place, `zero`
    // passes a count of 0, and `mask` names the member of the parameter block to null.
    struct Bad
    {
        bool count, zero, records, param;
        const uint32_t* QzSearchParam::*mask;
        const char* message;
    } bad[] = {
        {false, false, true, true, nullptr, "filenum is NULL!\n"},
        {true, true, true, true, nullptr, "filenum equal 0, non-search action executed!\n"},
        {true, false, false, true, nullptr, "fileinfo is NULL, non-search action executed!\n"},
        {true, false, true, false, nullptr, "param is NULL, non-search action executed!\n"},
        {true, false, true, true, &QzSearchParam::channel_mask, "param->channelmask is NULL, non-search action executed!\n"},
        {true, false, true, true, &QzSearchParam::type_mask, "param->typemask is NULL, non-search action executed!\n"},
        {true, false, true, true, &QzSearchParam::driver_mask, "param->drivermask is NULL, non-search action executed!\n"},
    };
    for (const Bad& c : bad)
    {
        // A fresh copy each time, so a mask nulled for one row is present again for the next.
        QzSearchParam q = p;
        if (c.mask)
            q.*c.mask = nullptr;
        count = c.zero ? 0 : 10;
        takeLog();
        EXPECT_EQ(qz_file_search_generic(c.count ? &count : nullptr, c.records ? records : nullptr, c.param ? &q : nullptr),
                  FS_BAD_PARAM);
        EXPECT_TRUE(logHas(c.message)) << c.message;
    }
}

TEST_F(SearchTest, YearAndMonthMasksCoverEverySection)
{
    DriverParam* pdp = formattedDisks({kFileImageBytes});
    g_fs_adapt = 1;
    const int64_t start = 1419897600; // 2014-12-30 00:00:00 UTC
    const int64_t end = 1451692800;   // 2016-01-02 00:00:00 UTC
    record(0, start, start + 1);
    record(0, end, end + 1);
    g_fs_adapt = 0;
    uint64_t years = 0;
    ASSERT_EQ(qz_get_year_mask(0, 0, &years), 0);
    // Bit n stands for the year 2000 + n. Nothing was recorded in 2015, yet its bit is set,
    // because the mask covers the whole span between the first and the last recording.
    EXPECT_EQ(years, (1ull << 14) | (1ull << 15) | (1ull << 16));
    uint32_t months = 0;
    ASSERT_EQ(qz_get_month_mask(0, 0, 15, &months), 0);
    // A year lying wholly inside the span gives all 32 bits, not just twelve. In the years at the
    // ends bit 0 is January and bit 11 December, so 2014 has only bit 11 and 2016 only bit 0.
    EXPECT_EQ(months, 0xFFFFFFFFu);
    ASSERT_EQ(qz_get_month_mask(0, 0, 14, &months), 0);
    EXPECT_EQ(months, 1u << 11);
    ASSERT_EQ(qz_get_month_mask(0, 0, 16, &months), 0);
    EXPECT_EQ(months, 1u);
    takeLog();
    EXPECT_EQ(qz_get_year_mask(0, 1, &years), 1);
    EXPECT_TRUE(logHas("Error 1 : pdp == 0\n"));
    EXPECT_EQ(qz_get_month_mask(0, 0, 15, nullptr), 1);
    EXPECT_TRUE(logHas("Error 1 : pss == 0 || monthMsk == 0\n"));
    (void)pdp;
}

} // namespace
} // namespace qzfstest
