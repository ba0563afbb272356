// The index builder over real recordings: one record per frame where the writer put it, frame
// numbers and millisecond positions, the file's time range from dated and undated streams, the
// wide second search, progress, failure and stopping.
#include "FileSource/FileParser.h"
#include "MediaKit.h"
#include "StreamParser/StreamParser.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace Vidrel;
using namespace MediaKit;

namespace {

struct Events : IFileParserListener
{
    std::mutex lock;
    std::condition_variable changed;
    std::vector<PlayFrameRecord> entries;
    std::vector<std::pair<uint32_t, uint32_t>> times;
    std::vector<int32_t> progress;
    int finished = 0, cancelled = 0;

    void OnIndexEntry(PlayFrameRecord* r) override
    {
        std::lock_guard<std::mutex> g(lock);
        entries.push_back(*r);
    }
    void OnIndexFinished() override { note(finished); }
    void OnIndexCancelled() override { note(cancelled); }
    void OnFileTime(uint32_t b, uint32_t e) override
    {
        std::lock_guard<std::mutex> g(lock);
        times.emplace_back(b, e);
        changed.notify_all();
    }
    void OnIndexProgress(int32_t p) override
    {
        std::lock_guard<std::mutex> g(lock);
        progress.push_back(p);
    }
    void note(int& counter)
    {
        std::lock_guard<std::mutex> g(lock);
        ++counter;
        changed.notify_all();
    }
    bool waitEnd()
    {
        std::unique_lock<std::mutex> g(lock);
        return changed.wait_for(g, std::chrono::seconds(60), [this] { return finished > 0; });
    }
};

} // namespace

TEST(FileParser, IndexesEveryFrameOfAPackagedRecording)
{
    const std::string dir = tempDir();
    DavOptions o;
    o.seconds = 6;
    o.gop = 25;
    const Recording dav = makeDav(dir, "a.dav", o);
    Events ev;
    CFileParser parser(&ev);
    LogCapture log;
    ASSERT_EQ(parser.Start(dav.path.c_str(), 0), 1);
    ASSERT_TRUE(ev.waitEnd());
    EXPECT_NE(parser.GetHandle(), 0) << "kept open for reading frames back";
    parser.Stop();
    EXPECT_EQ(parser.GetHandle(), 0);

    ASSERT_EQ(ev.entries.size(), dav.frames.size());
    for (size_t i = 0; i < dav.frames.size(); ++i)
    {
        const PlayFrameRecord& r = ev.entries[i];
        const Frame& f = dav.frames[i];
        ASSERT_EQ(r.fileOffset, f.offset) << i;
        EXPECT_EQ(r.info.frameLength, f.length) << i;
        EXPECT_EQ(r.indexFrameLength, f.length) << i;
        EXPECT_EQ(r.info.frameType, f.type) << i;
        EXPECT_EQ(r.recordTime, f.time) << i;
        // Video frames count on; sound carries the picture before it.
        EXPECT_EQ(r.frameNumber, f.videoNumber) << i;
        EXPECT_EQ(r.msFromStart, f.videoNumber * 40) << i;
        EXPECT_EQ(r.headerLength, 24u + dav.bytes[f.offset + 22]) << i;
    }
    EXPECT_EQ(ev.finished, 1);
    // The estimate first (first key frame, last dated picture); then the parser's duration.
    ASSERT_GE(ev.times.size(), 1u);
    EXPECT_EQ(ev.times[0], std::make_pair(dav.begin, dav.begin + 5));
    ASSERT_FALSE(ev.progress.empty());
    for (size_t i = 1; i < ev.progress.size(); ++i)
        EXPECT_LE(ev.progress[i - 1], ev.progress[i]);
    EXPECT_LT(ev.progress.back(), 100);
    EXPECT_TRUE(log.contains("Entry Vidrel::CFileParser::ParseThread"));
    EXPECT_TRUE(log.contains("Leave Vidrel::CFileParser::ParseThread"));
    EXPECT_TRUE(log.contains("5 FileParser.cpp:")) << log.text();
    EXPECT_TRUE(log.contains("parse file index finished."));
    run("rm -rf " + dir);
}

TEST(FileParser, TimeRangeOfUndatedAndLongTailedFiles)
{
    const std::string dir = tempDir();
    Events raw;
    {
        // Raw H.264 has no dates: 100 pictures at 25 per second last 4 seconds.
        CFileParser parser(&raw);
        ASSERT_EQ(parser.Start(makeH264(4, 25, 25).c_str(), 0), 1);
        ASSERT_TRUE(raw.waitEnd());
        parser.Stop();
    }
    ASSERT_GE(raw.times.size(), 1u);
    EXPECT_EQ(raw.times[0], std::make_pair(0u, 4u));
    ASSERT_GT(raw.entries.size(), 90u);
    for (size_t i = 0; i < raw.entries.size(); ++i)
    {
        EXPECT_EQ(raw.entries[i].frameNumber, i);
        EXPECT_EQ(raw.entries[i].msFromStart, i * 40);
        EXPECT_EQ(raw.entries[i].recordTime, 0u) << "no date";
    }

    // The last 2.3 MiB hold only sound: the limited search from the end (29 steps of 64 KiB)
    // finds no dated picture, the wide one does.
    DavOptions o;
    o.seconds = 2;
    o.audio = false;
    o.trailingAudio = 6500;
    const Recording dav = makeDav(dir, "tail.dav", o);
    ASSERT_GT(dav.bytes.size() - dav.frames[dav.videoCount() - 1].offset, 29u * 65536);
    Events tail;
    CFileParser parser(&tail);
    {
        LogCapture log;
        ASSERT_EQ(parser.Start(dav.path.c_str(), 0), 1);
        ASSERT_TRUE(tail.waitEnd());
        parser.Stop();
        const std::string text = log.text();
        size_t scans = 0;
        for (size_t at = text.find("nFileSize:"); at != std::string::npos; at = text.find("nFileSize:", at + 1))
            ++scans;
        EXPECT_EQ(scans, 2u) << text;
    }
    ASSERT_GE(tail.times.size(), 1u);
    EXPECT_EQ(tail.times[0], std::make_pair(dav.begin, dav.begin + 1));

    // A resumed index skips the estimate.
    Events resumed;
    CFileParser again(&resumed);
    ASSERT_EQ(again.Start(dav.path.c_str(), 4096), 1);
    ASSERT_TRUE(resumed.waitEnd());
    again.Stop();
    for (const auto& t : resumed.times)
        EXPECT_EQ(t.first, 0u) << "only the parser's duration";
    run("rm -rf " + dir);
}

TEST(FileParser, FailureStopAndRestart)
{
    const std::string dir = tempDir();
    writeFile(dir + "/noise.bin", Bytes(5000, 0x11));
    Events bad;
    LogCapture log;
    {
        // A file the stream parser does not know is refused at the start.
        CFileParser parser(&bad);
        EXPECT_EQ(parser.Start((dir + "/noise.bin").c_str(), 1), 0);
        EXPECT_EQ(parser.GetHandle(), 0);
        parser.Stop();
    }
    EXPECT_TRUE(log.contains("2 FileParser.cpp:")) << log.text();
    EXPECT_TRUE(log.contains("SP_CreateFileParser Failed."));
    EXPECT_EQ(bad.finished, 0);

    DavOptions o;
    o.seconds = 30;
    o.gop = 50;
    const Recording big = makeDav(dir, "big.dav", o);
    Events ev;
    CFileParser parser(&ev);
    ASSERT_EQ(parser.Start(big.path.c_str(), 0), 1);
    for (int i = 0; i < 500; ++i)
    {
        {
            std::lock_guard<std::mutex> g(ev.lock);
            if (!ev.entries.empty())
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    parser.Stop();
    size_t seen;
    {
        std::lock_guard<std::mutex> g(ev.lock);
        seen = ev.entries.size();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
        std::lock_guard<std::mutex> g(ev.lock);
        EXPECT_EQ(ev.entries.size(), seen) << "nothing after Stop";
        ev.entries.clear();
        ev.finished = 0;
    }
    // Started again it indexes the file afresh, numbering from the first picture.
    ASSERT_EQ(parser.Start(big.path.c_str(), 0), 1);
    ASSERT_TRUE(ev.waitEnd());
    parser.Stop();
    ASSERT_EQ(ev.entries.size(), big.frames.size());
    EXPECT_EQ(ev.entries.front().frameNumber, 0u);
    EXPECT_EQ(ev.entries.back().frameNumber, big.frames.back().videoNumber);
    run("rm -rf " + dir);
}
