// The file handle interface: recordings opened by path (by cluster or by time), written with
// their frame index in front and read back in pieces of any size, index files, the player
// directory, the log and free-used areas, the work information, and refused handles.
#include <cstring>

#include "FileFixture.h"
#include "adapt/qzadapt.h"
#include "buffer/qzbase.h"
#include "buffer/qztime.h"
#include "disk/driver.h"
#include "file/qzwrite.h"

using namespace Vidrel::qzfs;

namespace qzfstest {
namespace {

// 2016-06-23 10:00:00 UTC.
const int64_t kDay = 1466676000;

class AdaptTest : public FileFixture
{
protected:
    // The disk is formatted at the fixture's kNow; only then does the clock move to the day that
    // the recordings' paths name. A fatal failure here makes gtest skip the test body, so tests
    // can use pdp unchecked.
    void SetUp() override
    {
        FileFixture::SetUp();
        pdp = formattedDisks({kFileImageBytes});
        ASSERT_NE(pdp, nullptr);
        setNow(kDay);
    }
    void TearDown() override
    {
        // The reader mode is not among the settings the base fixtures reset, so a test that turns
        // it on would otherwise pass it to the next one.
        qz_set_reader_mode(0);
        FileFixture::TearDown();
    }

    // Writes the bytes as a recording through the interface in pieces of the given sizes, in
    // turn; the recording's first cluster.
    uint32_t writeFile(const std::string& path, const std::vector<uint8_t>& data, const std::vector<size_t>& pieces)
    {
        QzHandle h = qz_fopen(path.c_str(), "wb");
        EXPECT_NE(h, nullptr) << path;
        if (!h)
            return 0;
        size_t done = 0;
        // The piece sizes repeat in turn and the last piece is cut to fit; one second passes per
        // full round. 700000 bytes in pieces of 1, 2, 3, 7001 and 65536 make nine rounds of 72543
        // bytes and a tenth whose last piece is cut to 40106, so that recording spans ten seconds.
        for (size_t i = 0; done < data.size(); ++i)
        {
            const size_t n = std::min(pieces[i % pieces.size()], data.size() - done);
            EXPECT_EQ(qz_fwrite(data.data() + done, 1, n, h), n) << done;
            done += n;
            // The recorder's clock runs on while it writes.
            if (i % pieces.size() == pieces.size() - 1)
                setNow(now() + 1);
        }
        const uint32_t first = h->first_cluster;
        EXPECT_EQ(qz_fclose(h), 0);
        return first;
    }

    std::vector<uint8_t> readFile(QzHandle h, size_t bytes, const std::vector<size_t>& pieces)
    {
        std::vector<uint8_t> out;
        for (size_t i = 0; out.size() < bytes; ++i)
        {
            const size_t n = std::min(pieces[i % pieces.size()], bytes - out.size());
            std::vector<uint8_t> chunk(n);
            const size_t got = qz_fread(chunk.data(), 1, n, h);
            out.insert(out.end(), chunk.begin(), chunk.begin() + long(got));
            if (got < n)
                break;
        }
        return out;
    }

    DriverParam* pdp = nullptr;
};

// Writes one recording in odd-sized pieces, then opens it by three paths that must all lead to the
// same first cluster: with its cluster in hexadecimal, with no cluster, and with a fixed cluster
// 1.
TEST_F(AdaptTest, ARecordingIsFoundByItsClusterOrByItsTimeAndReadsBackByteForByte)
{
    const std::vector<uint8_t> data = pattern(700000, 8);
    const uint32_t first = writeFile("/mnt/idea0/2016-06-23/1/10.00.00-10.30.00[A][0].dav", data, {1, 2, 3, 7001, 65536});
    ASSERT_NE(first, 0u);
    char byCluster[128];
    std::snprintf(byCluster, sizeof byCluster, "/idea0/2016-6-23/1/10.00.00-10.30.00[A][@%x][0].dav", first);
    for (const std::string& path : {std::string(byCluster), std::string("/mnt/idea0/2016-6-23/1/10.00.00-10.30.00[A][0].dav"),
                                    std::string("/idea0/2016-06-23/1/10.00.00-10.30.00[A][@1][0].dav")})
    {
        SCOPED_TRACE(path);
        QzHandle h = qz_fopen(path.c_str(), "rb");
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->first_cluster, first);
        // Paths count channels from 1 and handles from 0: directory 1 is channel 0, and directory
        // 0 is among the refused paths below.
        EXPECT_EQ(h->channel, 0u);
        EXPECT_EQ(h->day_key, qz_packed_from_seconds(kDay));
        EXPECT_EQ(qz_ftell(h), QZ_FRAME_INDEX_BYTES) << "reading starts behind the frame index";
        EXPECT_EQ(readFile(h, data.size(), {1, 2, 3, 512, 4096, 1000, 65536}), data);
        EXPECT_EQ(qz_fclose(h), 0);
    }
    // The close-on-exec form of "rb" reads as well.
    QzHandle h = qz_fopen(byCluster, "rbe");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->file_flag, FILE_READING);
    qz_fclose(h);
    // Large aligned reads go straight through, and a seek from the end counts back.
    h = qz_fopen(byCluster, "rb");
    // 700000 bytes need 684 blocks of 1024, which is 700416, so 416 bytes of padding follow the
    // data.
    ASSERT_EQ(qz_fseek(h, 0, 2), 0);
    EXPECT_EQ(qz_ftell(h), QZ_FRAME_INDEX_BYTES + 700416) << "the end rounded to 1024 bytes";
    // Stepping back 634880 bytes from the end lands 65536 bytes into the data, behind the frame
    // index.
    ASSERT_EQ(qz_fseek(h, -int32_t(700416 - 65536), 1), 0);
    std::vector<uint8_t> big(131072);
    ASSERT_EQ(qz_fread(big.data(), 1, big.size(), h), big.size());
    EXPECT_TRUE(std::equal(big.begin(), big.end(), data.begin() + 65536));
    EXPECT_EQ(qz_fseek(h, 1, 2), -1) << "beyond the end";
    EXPECT_EQ(qz_fseek(h, 0, 3), -1);
    uint8_t tail[2000];
    // 416 bytes before the end is where the data stops, so only padding is left and a request for
    // 2000 bytes comes back short.
    ASSERT_EQ(qz_fseek(h, -416, 2), 0);
    EXPECT_EQ(qz_fread(tail, 1, sizeof tail, h), 416u);
    EXPECT_EQ(std::vector<uint8_t>(tail, tail + 416), std::vector<uint8_t>(416, 0xFF)) << "the padding of the last kilobyte";
    qz_fclose(h);

    // A null message means that only the refusal is checked, not what is printed.
    struct Refused
    {
        const char* path;
        const char* message;
    } refused[] = {
        {"/idea0/2016-06-23/0/10.00.00-10.30.00[A][0].dav", nullptr},
        {"/idea0/2016-06-23/x/10.00.00-10.30.00[A][0].dav", nullptr},
        {"/idea0/1999-06-23/1/10.00.00-10.30.00[A][0].dav", nullptr},
        {"/idea3/2016-06-23/1/10.00.00-10.30.00[A][0].dav", "No such driver!\n"},
        {"/idea0/2016-06-23/1/11.00.00-11.30.00[A][0].dav", "No file /idea0/2016-06-23/1/11.00.00-11.30.00[A][0].dav!\n"},
        {"/idea0/2016-06-23/2/10.00.00-10.30.00[A][0].dav", "No file"},
        {"/idea0/2016-06-23/1/10.00.00-10.30.00[A][@aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa][0].dav",
         nullptr},
        {"/idea0/2016-06-23/1/notes.txt", nullptr},
    };
    for (const Refused& r : refused)
    {
        takeLog();
        EXPECT_EQ(qz_fopen(r.path, "rb"), nullptr) << r.path;
        if (r.message)
        {
            EXPECT_TRUE(logHas(r.message)) << r.path;
        }
    }
}

// Follows one recording through its two files: the .dav path reaches the data behind the frame
// index and the .idx path the index in front of it, so each is written and read without disturbing
// the other.
TEST_F(AdaptTest, WritingReservesTheFrameIndexAndStopsBeforeTheDiskIsOver)
{
    QzHandle h = qz_fopen("/idea0/2016-06-23/3/10.00.00-10.00.00[R][0].dav", "wb");
    ASSERT_NE(h, nullptr);
    // The position stays 0 until the first write, which is when the 256 KiB for the index are
    // skipped.
    EXPECT_EQ(qz_ftell(h), 0u);
    const uint8_t ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ASSERT_EQ(qz_fwrite(ten, 1, 10, h), 10u);
    EXPECT_EQ(qz_ftell(h), QZ_FRAME_INDEX_BYTES + 10) << "the caller's data begins behind 256 KiB";
    EXPECT_EQ(get_work_pdp(0), pdp);
    EXPECT_EQ(pdp->close, 0u) << "in use";
    const uint32_t first = h->first_cluster;
    // Nothing more when fewer than three clusters remain after the write position.
    const uint32_t current = pdp->current_cluster;
    // Only the driver's position in memory is moved, to make the disk look almost full. It has to
    // be put back before the close, so that the recording ends at its real position.
    pdp->current_cluster = pdp->total_clus - 2;
    takeLog();
    EXPECT_EQ(qz_fwrite(ten, 1, 10, h), 0u);
    EXPECT_TRUE(logHas("qz_fwrite:0, 0 disk over!\n"));
    pdp->current_cluster = current;
    ASSERT_EQ(qz_fclose(h), 0);

    // The frame index of the recording, written and read back through its index file.
    char idx[128];
    std::snprintf(idx, sizeof idx, "/idea0/2016-06-23/3/10.00.00-10.00.00[R][@%x][0].idx", first);
    const std::vector<uint8_t> index = pattern(5000, 3);
    h = qz_fopen(idx, "wb");
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(qz_fwrite(index.data(), 1, index.size(), h), index.size());
    // With 5000 bytes already written, another 262144 would pass the end of the area. The write is
    // refused whole, returning 0 rather than the part that fits.
    std::vector<uint8_t> tooMuch(QZ_FRAME_INDEX_BYTES);
    EXPECT_EQ(qz_fwrite(tooMuch.data(), 1, tooMuch.size(), h), 0u) << "past the frame index area";
    ASSERT_EQ(qz_fclose(h), 0);
    h = qz_fopen(idx, "rb");
    ASSERT_NE(h, nullptr);
    // An index file is as long as its area, not as the 5000 bytes written, which lets the read
    // below take one byte more.
    EXPECT_EQ(h->length, QZ_FRAME_INDEX_BYTES);
    std::vector<uint8_t> back(5001);
    ASSERT_EQ(qz_fread(back.data(), 1, back.size(), h), back.size());
    EXPECT_TRUE(std::equal(index.begin(), index.end(), back.begin()));
    EXPECT_EQ(back[5000], 0) << "closing ends the index with a zero byte";
    qz_fclose(h);
    // The data behind the index is untouched.
    char dav[128];
    std::snprintf(dav, sizeof dav, "/idea0/2016-06-23/3/10.00.00-10.00.00[R][@%x][0].dav", first);
    h = qz_fopen(dav, "rb");
    ASSERT_NE(h, nullptr);
    uint8_t got[10];
    ASSERT_EQ(qz_fread(got, 1, 10, h), 10u);
    EXPECT_EQ(std::memcmp(got, ten, 10), 0);
    qz_fclose(h);
}

TEST_F(AdaptTest, AFileBeingWrittenCanBeReadAsItGrows)
{
    qz_set_reader_mode(1);
    QzHandle w = qz_fopen("/idea0/2016-06-23/5/10.00.00-10.00.00[R][0].dav", "wb");
    ASSERT_NE(w, nullptr);
    // Three clusters of 256 sectors are 393216 bytes. The first write of 100000 is less than one
    // cluster's worth, and the rest carries the writer on into further clusters, which the open
    // reader has to follow.
    const std::vector<uint8_t> data = pattern(3 * kSpc * 512, 6);
    ASSERT_EQ(qz_fwrite(data.data(), 1, 100000, w), 100000u);
    char path[128];
    std::snprintf(path, sizeof path, "/idea0/2016-06-23/5/10.00.00-10.00.00[R][@%x][0].dav", w->first_cluster);
    QzHandle r = qz_fopen(path, "rb");
    ASSERT_NE(r, nullptr);
    std::vector<uint8_t> got(data.size());
    // Asks for more than has been written. The short count is no end for the handle: it reads on
    // from the same place once the writer has added more.
    const size_t first = qz_fread(got.data(), 1, got.size(), r);
    EXPECT_GE(first, 90000u);
    ASSERT_EQ(qz_fwrite(data.data() + 100000, 1, data.size() - 100000, w), data.size() - 100000);
    const size_t second = qz_fread(got.data() + first, 1, got.size() - first, r);
    EXPECT_GE(first + second, data.size() - 32768) << "all but the writer's buffer";
    got.resize(first + second);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
    qz_fclose(r);
    qz_fclose(w);
}

TEST_F(AdaptTest, PlayerFilesKeepToTheCallersBytesAndTheirArea)
{
    const std::vector<uint8_t> a = pattern(1000, 1), b = pattern(700, 2);
    QzHandle h = qz_fopen("/mnt/idea0/player/a.bin", "wb");
    ASSERT_NE(h, nullptr);
    // The second write starts at byte 600, which is 88 bytes into the second sector, so the bytes
    // before it in that sector must be kept.
    ASSERT_EQ(qz_fwrite(a.data(), 1, 600, h), 600u);
    ASSERT_EQ(qz_fwrite(a.data() + 600, 1, 400, h), 400u) << "a write that does not begin on a sector";
    ASSERT_EQ(qz_fclose(h), 0);
    h = qz_fopen("/mnt/idea0/player/b.bin", "wb");
    ASSERT_EQ(qz_fwrite(b.data(), 1, b.size(), h), b.size());
    ASSERT_EQ(qz_fclose(h), 0);
    const std::vector<uint8_t> dir = readImage(0, pdp->start_sector + pdp->player_offset);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(dir.data())), "PLAYER2.0");
    EXPECT_EQ(rd32(dir.data() + 16), 2u);
    EXPECT_EQ(rd32(dir.data() + 40), 1000u);
    EXPECT_EQ(rd32(dir.data() + 44), 512u) << "the first entry begins one sector in";
    // The first file takes bytes 512 to 1511, and 1512 rounded up to a sector is 1536. Entries are
    // 28 bytes apart, so the second one's offset field is at 72.
    EXPECT_EQ(rd32(dir.data() + 44 + 28), 1536u) << "the sector after the first entry's last byte";

    // A read into a buffer of exactly the file's size writes nothing past it.
    std::vector<uint8_t> got(1000 + 64, 0xEE);
    h = qz_fopen("/mnt/idea0/player/a.bin", "rb");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(qz_fread(got.data(), 1, 1000, h), 1000u);
    EXPECT_TRUE(std::equal(a.begin(), a.end(), got.begin()));
    EXPECT_EQ(std::vector<uint8_t>(got.begin() + 1000, got.end()), std::vector<uint8_t>(64, 0xEE));
    EXPECT_EQ(qz_fread(got.data(), 1, 10, h), 0u) << "at the end";
    qz_fclose(h);

    // Writing a name again starts the directory over.
    h = qz_fopen("/mnt/idea0/player/a.bin", "wb");
    ASSERT_NE(h, nullptr);
    qz_fclose(h);
    // The count falls from 2 to 1: b.bin's entry went with the old directory.
    EXPECT_EQ(rd32(readImage(0, pdp->start_sector + pdp->player_offset).data() + 16), 1u);
    // Seventeen entries at most, names of fewer than twenty characters.
    for (int i = 1; i < 17; ++i)
    {
        // a.bin already holds one entry, so f1 to f16 fill the table to seventeen and f17 finds no
        // room.
        h = qz_fopen(("/mnt/idea0/player/f" + std::to_string(i)).c_str(), "wb");
        ASSERT_NE(h, nullptr) << i;
        qz_fclose(h);
    }
    EXPECT_EQ(qz_fopen("/mnt/idea0/player/f17", "wb"), nullptr);
    EXPECT_EQ(qz_fopen("/mnt/idea0/player/aaaaaaaaaaaaaaaaaaaa", "rb"), nullptr);
}

TEST_F(AdaptTest, DriverAreasAndTheWorkInformation)
{
    // The log file area: read only whatever the mode, its size the area's.
    writeImage(0, pdp->start_sector + pdp->log_offset, std::vector<uint8_t>(512, 'L'));
    buffer_init();
    QzHandle log = qz_fopen("/mnt/idea0/logs/x.log", "wb");
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(log->length, pdp->log_size * 512);
    char text[700] = {};
    ASSERT_EQ(qz_fseek(log, 100, 0), 0);
    EXPECT_EQ(qz_fread(text, 1, 600, log), 600u);
    EXPECT_EQ(std::string(text, 412), std::string(412, 'L'));
    ASSERT_EQ(qz_fseek(log, int32_t(pdp->log_size * 512 - 10), 0), 0);
    EXPECT_EQ(qz_fread(text, 1, 600, log), 10u) << "nothing past the area";
    qz_fclose(log);

    QzHandle area = qz_fopen("/mnt/idea0/FreeUsedArea1", "wb");
    ASSERT_NE(area, nullptr);
    // Byte 1000 is 488 bytes into the area's second sector, which is where the image is checked.
    ASSERT_EQ(qz_fseek(area, 1000, 0), 0);
    ASSERT_EQ(qz_fwrite("free bytes", 1, 10, area), 10u);
    qz_fclose(area);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(readImage(0, pdp->start_sector + pdp->free_offset + 1).data()) +
                              488,
                          10),
              "free bytes");

    QzHandle work = qz_fopen("/mnt/idea0/DVRWorkDirectory", "rb");
    ASSERT_NE(work, nullptr);
    // Eight guard bytes follow the record's room. The record is handed out whole or not at all, so
    // a request for 200 bytes leaves even the first byte alone.
    std::vector<uint8_t> info(QZ_WORK_INFO_SIZE + 8, 0xEE);
    EXPECT_EQ(qz_fread(info.data(), 1, 200, work), 0u) << "the record does not fit";
    EXPECT_EQ(info[0], 0xEE);
    writeRecording(0, 8, 1);
    ASSERT_EQ(qz_fread(info.data(), QZ_WORK_INFO_SIZE, 1, work), 1u);
    EXPECT_EQ(info[QZ_WORK_INFO_SIZE], 0xEE);
    EXPECT_EQ(rd32(info.data() + 36), 0u);
    const QzTimeFields start = qz_unpack_time(pdp->start_time1);
    EXPECT_EQ(rd32(info.data() + 108), uint32_t(start.year));
    EXPECT_EQ(rd32(info.data() + 112), uint32_t(start.month));
    EXPECT_EQ(rd32(info.data() + 124), uint32_t(start.hour));
    EXPECT_EQ(rd32(info.data() + 128), uint32_t(start.minute));
    EXPECT_EQ(rd32(info.data() + 172), 2000u) << "no previous lap: 2000-01-01";
    EXPECT_EQ(rd32(info.data() + 176), 1u);
    // Writing it back with new text stores the text; a driver type beyond the table is refused.
    std::memcpy(info.data(), "front door", 11);
    EXPECT_EQ(qz_fwrite(info.data(), QZ_WORK_INFO_SIZE, 1, work), 1u);
    EXPECT_EQ(std::string(pdp->info_text), "front door");
    DriverParam onDisk;
    decode_driver_param(readImage(0, pdp->start_sector + 34).data(), &onDisk);
    EXPECT_EQ(std::string(onDisk.info_text), "front door");
    // Offset 36 holds the driver type; the refused record must leave the driver's own type at 0.
    wr32(info.data() + 36, 99);
    EXPECT_EQ(qz_fwrite(info.data(), QZ_WORK_INFO_SIZE, 1, work), 0u);
    EXPECT_EQ(pdp->driver_type, 0u);
    qz_fclose(work);

    // Handles no longer open are refused.
    takeLog();
    // The work handle was closed above, so each call has to recognise it as stale: the read
    // returns 0, qz_ftell32 gives -1 and qz_ftell all ones.
    EXPECT_EQ(qz_fread(text, 1, 1, work), 0u);
    EXPECT_TRUE(logHas("INVALID HANDLE: Src/adapt,260\n"));
    EXPECT_EQ(qz_ftell32(work), -1);
    EXPECT_EQ(qz_ftell(work), ~uint64_t(0));
    // A handle that never came from the interface. Closing it returns 0 all the same, and only the
    // log tells of the refusal.
    QzFile outside;
    EXPECT_EQ(qz_fclose(&outside), 0);
    EXPECT_TRUE(logHas("INVALID HANDLE: Src/adapt,266\n"));
}

} // namespace
} // namespace qzfstest
