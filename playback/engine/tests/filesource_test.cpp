// The file source over real recordings: frames as written, in play order, with the end reported
// once; positioning by ratio, offset, time and frame number; backward play; index export and
// import with its refusals; key-frame lists; percent ranges; sound-only files; recorder disk
// recordings with their stored index and a disk that goes away; paths with passwords.
#include "Common/RecorderDiskFiles.h"
#include "FileSource/FileStreamSource.h"
#include "MediaKit.h"
#include "QZDiskImage/QZDiskImage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <thread>

using namespace Vidrel;
using namespace MediaKit;

namespace {

struct Got
{
    int32_t direction;
    int32_t seekFlag;
    uint64_t offset;
    uint32_t frameNumber;
    int type;
    int subtype;
    Bytes bytes;
};

struct Graph : ISFDataCallback, ISFFileSourceListener
{
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Got> frames;
    std::vector<PlayFrameRecord> flushes;
    std::vector<int32_t> percents;
    std::vector<std::pair<int32_t, int32_t>> finished;
    std::vector<std::pair<uint32_t, uint32_t>> times;
    std::vector<float> progress;
    std::vector<std::pair<uint64_t, int32_t>> analyzed;
    int seeks = 0;
    size_t rawBytes = 0;

    int OnFrame(int32_t direction, PlayFrameRecord* r, int32_t seekFlag) override
    {
        std::lock_guard<std::mutex> g(lock);
        frames.push_back({direction, seekFlag, r->fileOffset, r->frameNumber, r->info.frameType, r->info.frameSubType,
                          Bytes(r->info.frameData, r->info.frameData + r->info.frameLength)});
        changed.notify_all();
        return 0;
    }
    int OnRawData(const uint8_t*, uint32_t length) override
    {
        std::lock_guard<std::mutex> g(lock);
        rawBytes += length;
        return 0;
    }
    int OnFlush(int32_t, PlayFrameRecord* r) override
    {
        std::lock_guard<std::mutex> g(lock);
        flushes.push_back(*r);
        changed.notify_all();
        return 0;
    }
    int OnPercent(int32_t p) override
    {
        std::lock_guard<std::mutex> g(lock);
        percents.push_back(p);
        changed.notify_all();
        return 1;
    }
    int OnIndexFinished(int32_t hasVideo, int32_t notRestored) override
    {
        std::lock_guard<std::mutex> g(lock);
        finished.emplace_back(hasVideo, notRestored);
        changed.notify_all();
        return 0;
    }
    int OnFileTimeDone(uint32_t b, uint32_t e) override
    {
        std::lock_guard<std::mutex> g(lock);
        times.emplace_back(b, e);
        return 0;
    }
    int OnAnalyzeFrame(PlayFrameRecord* r, int32_t isLast) override
    {
        std::lock_guard<std::mutex> g(lock);
        analyzed.emplace_back(r->fileOffset, isLast);
        EXPECT_NE(r->info.frameData, nullptr);
        changed.notify_all();
        return 0;
    }
    int OnSeek() override
    {
        std::lock_guard<std::mutex> g(lock);
        ++seeks;
        return 0;
    }
    int OnIndexProgress(float f) override
    {
        std::lock_guard<std::mutex> g(lock);
        progress.push_back(f);
        return 0;
    }
    template <class Pred>
    bool wait(Pred pred)
    {
        std::unique_lock<std::mutex> g(lock);
        return changed.wait_for(g, std::chrono::seconds(30), [&] { return pred(); });
    }
    bool waitIndexed() { return wait([this] { return !finished.empty(); }); }
    bool waitFlush() { return wait([this] { return !flushes.empty(); }); }
    void clear()
    {
        std::lock_guard<std::mutex> g(lock);
        frames.clear();
        flushes.clear();
        percents.clear();
    }
};

// The graph's way of opening a file and starting to play it.
void open(CFileStreamSource& s, Graph& g, const std::string& path, bool play = true)
{
    s.SetListener(&g);
    ASSERT_EQ(s.SetFile(path.c_str()), 1);
    s.SetDataCallback(&g);
    s.SetRestoredIndex(0);
    ASSERT_EQ(s.StartIndex(), 1);
    if (play)
    {
        ASSERT_EQ(s.StartRead(), 0);
        s.SetReaderRunning(1);
    }
}

// The index of a file as a source exports it once indexing has finished.
Bytes exportedIndex(const std::string& path)
{
    Graph g;
    CFileStreamSource s;
    open(s, g, path, false);
    Bytes data;
    uint32_t size = 0;
    if (!g.waitIndexed() || !s.GetIndexData(&size, nullptr))
        return data;
    data.resize(size);
    if (!s.GetIndexData(&size, data.data()))
        data.clear();
    return data;
}

class FileSource : public ::testing::Test
{
protected:
    void SetUp() override { dir = tempDir(); }
    void TearDown() override { run("rm -rf " + dir); }

    Recording dav(int seconds = 4, int gop = 25, bool audio = true)
    {
        DavOptions o;
        o.seconds = seconds;
        o.gop = gop;
        o.audio = audio;
        return makeDav(dir, "r" + std::to_string(seconds) + "_" + std::to_string(gop) + (audio ? "a" : "") + ".dav", o);
    }
    // Every written frame, in order and byte for byte.
    static void expectAll(const Recording& r, const std::vector<Got>& got, size_t from = 0)
    {
        ASSERT_EQ(got.size(), r.frames.size() - from);
        for (size_t i = from; i < r.frames.size(); ++i)
        {
            ASSERT_EQ(got[i - from].offset, r.frames[i].offset) << i;
            ASSERT_EQ(got[i - from].bytes, r.frameBytes(i)) << i;
        }
    }
    std::string dir;
};

} // namespace

TEST_F(FileSource, PlaysEveryFrameAsWrittenAndReportsTheEndOnce)
{
    const Recording r = dav(4, 25);
    Graph g;
    CFileStreamSource s;
    open(s, g, r.path);
    ASSERT_TRUE(g.waitFlush());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard<std::mutex> hold(g.lock);
    expectAll(r, g.frames);
    for (const Got& f : g.frames)
        EXPECT_EQ(f.seekFlag, SEEK_FLAG_NONE);
    EXPECT_EQ(g.rawBytes, r.bytes.size());
    ASSERT_EQ(g.flushes.size(), 1u);
    EXPECT_EQ(g.flushes[0].frameNumber, r.videoCount() - 1);
    EXPECT_EQ(g.flushes[0].msFromStart, (r.videoCount() - 1) * 40);
    EXPECT_EQ(g.flushes[0].fileOffset, r.bytes.size());
    ASSERT_FALSE(g.percents.empty());
    EXPECT_EQ(g.percents.back(), 100);
    ASSERT_EQ(g.finished.size(), 1u);
    EXPECT_EQ(g.finished[0], std::make_pair(1, 1));
    ASSERT_FALSE(g.times.empty());
    EXPECT_EQ(g.times[0], std::make_pair(r.begin, r.begin + 3));
    for (float p : g.progress)
        EXPECT_EQ(int(p * 100 + 0.5f) % 5, 0) << p;
    EXPECT_EQ(s.GetTotalTime(), (r.videoCount() - 1) * 40);
    uint64_t size = 0;
    EXPECT_EQ(s.GetFileSize(&size), 1);
    EXPECT_EQ(size, r.bytes.size());
}

TEST_F(FileSource, PositionsByRatioOffsetTimeAndFrameNumber)
{
    const Recording r = dav(6, 25);
    Graph g;
    CFileStreamSource s;
    open(s, g, r.path, false);
    ASSERT_TRUE(g.waitIndexed());
    ASSERT_EQ(s.IsIndexComplete(), 1);
    ASSERT_EQ(s.StartRead(), 0);
    ASSERT_TRUE(g.waitFlush());

    // Index of the written frame of each video number.
    std::vector<size_t> ofVideo;
    for (size_t i = 0; i < r.frames.size(); ++i)
        if (r.frames[i].type == 1)
            ofVideo.push_back(i);
    const auto check = [&](const char* what, size_t target) {
        ASSERT_TRUE(g.waitFlush()) << what;
        std::lock_guard<std::mutex> hold(g.lock);
        ASSERT_FALSE(g.frames.empty()) << what;
        // Decoding starts at the key frame before the target; frames up to it are not shown.
        size_t key = target;
        while (!(r.frames[key].type == 1 && r.frames[key].subtype == 0))
            --key;
        EXPECT_EQ(g.frames.front().offset, r.frames[key].offset) << what;
        size_t i = 0;
        for (; i < g.frames.size() && g.frames[i].offset != r.frames[target].offset; ++i)
            EXPECT_EQ(g.frames[i].seekFlag, SEEK_FLAG_BEFORE_TARGET) << what << " " << i;
        ASSERT_LT(i, g.frames.size()) << what;
        EXPECT_EQ(g.frames[i].seekFlag, SEEK_FLAG_TARGET) << what;
        expectAll(r, g.frames, key);
    };

    g.clear();
    ASSERT_EQ(s.SetPosByRatio(0.5f), 1);
    // The first picture at or after half the playing time.
    check("ratio", ofVideo[(r.videoCount() - 1 + 1) / 2]);

    g.clear();
    ASSERT_EQ(s.SetPosByFileOffset(uint32_t(r.frames[ofVideo[100]].offset)), 1);
    check("offset", ofVideo[100]);

    g.clear();
    PlayTimeRecord t = {2016, 3, 3, 12, 35, 0}; // four seconds in
    ASSERT_EQ(s.SeekByAbsTime(&t), 0);
    // From the key frame of that second (or the one before) to the first frame of that second.
    const uint32_t when = r.begin + 4;
    size_t keyOfSecond = 0;
    for (size_t i = 0; i < r.frames.size(); ++i)
        if (r.frames[i].type == 1 && r.frames[i].subtype == 0 && r.frames[i].time <= when)
            keyOfSecond = i;
    size_t first = keyOfSecond;
    while (r.frames[first].time < when)
        ++first;
    check("time", first);

    PlayTimeRecord later = {2017, 1, 1, 0, 0, 0};
    EXPECT_EQ(s.SeekByAbsTime(&later), -1);
    EXPECT_EQ(s.SetDirection(0, 10), -1) << "already forward";
    EXPECT_GE(g.seeks, 3);
}

TEST_F(FileSource, PlaysBackwardGroupByGroup)
{
    const Recording r = dav(3, 10, false);
    Graph g;
    CFileStreamSource s;
    open(s, g, r.path);
    ASSERT_TRUE(g.waitFlush());
    g.clear();
    ASSERT_EQ(s.SetDirection(1, int32_t(r.videoCount() - 1)), 1);
    ASSERT_TRUE(g.waitFlush());
    {
        std::lock_guard<std::mutex> hold(g.lock);
        // Each group is handed over from its key frame on, the last group first; every picture
        // arrives once, with its bytes.
        std::set<uint32_t> seen;
        uint32_t groupStart = ~0u;
        for (const Got& f : g.frames)
        {
            EXPECT_EQ(f.direction, 1);
            if (f.subtype == 0)
            {
                EXPECT_LT(f.frameNumber, groupStart);
                groupStart = f.frameNumber;
            }
            EXPECT_GE(f.frameNumber, groupStart);
            EXPECT_EQ(f.bytes, r.frameBytes(f.frameNumber));
            seen.insert(f.frameNumber);
        }
        EXPECT_EQ(seen.size(), r.videoCount());
        EXPECT_EQ(groupStart, 0u);
        ASSERT_EQ(g.flushes.size(), 1u);
        EXPECT_EQ(g.flushes[0].fileOffset, 0u) << "backward: an empty end record";
    }
    // Stopping puts the source back to the start of forward play.
    ASSERT_EQ(s.StopRead(), 0);
    EXPECT_EQ(s.GetDirection(), 0);
    EXPECT_EQ(s.StopRead(), -1);
}

TEST_F(FileSource, ExportedIndexIsTakenBackForTheSameFileOnly)
{
    const Recording r = dav(3, 25);
    Bytes exported;
    {
        Graph g;
        CFileStreamSource s;
        open(s, g, r.path, false);
        ASSERT_TRUE(g.waitIndexed());
        uint32_t size = 0;
        EXPECT_EQ(s.GetIndexData(nullptr, nullptr), 0);
        ASSERT_EQ(s.GetIndexData(&size, nullptr), 1);
        EXPECT_EQ(size, 40 + 540 * r.frames.size());
        exported.assign(size + 540, 0xEE);
        for (uint32_t bad : {40u, size - 1, size + 20})
            EXPECT_EQ(s.GetIndexData(&bad, exported.data()), 0) << bad;
        uint32_t larger = size + 540;
        ASSERT_EQ(s.GetIndexData(&larger, exported.data()), 1);
        EXPECT_EQ(Bytes(exported.end() - 540, exported.end()), Bytes(540, 0xEE)) << "room beyond the index untouched";
        exported.resize(size);
        EXPECT_EQ(s.SetIndexData(exported.data(), size), 0) << "the index is there already";
    }

    // Taken back: no indexing, frames read straight from the file.
    Graph g;
    CFileStreamSource s;
    ASSERT_EQ(s.SetIndexData(exported.data(), uint32_t(exported.size())), 1);
    open(s, g, r.path);
    ASSERT_EQ(g.finished.size(), 1u) << "told at once";
    EXPECT_EQ(g.finished[0], std::make_pair(1, 0));
    ASSERT_TRUE(g.waitFlush());
    {
        std::lock_guard<std::mutex> hold(g.lock);
        expectAll(r, g.frames);
    }
    s.Close();

    // The same bytes for a changed file are taken, found not to match, and the file is indexed
    // afresh.
    Recording other = r;
    other.bytes.resize(r.frames[r.frames.size() - 2].offset);
    other.frames.resize(r.frames.size() - 2);
    writeFile(r.path, other.bytes);
    Graph g2;
    CFileStreamSource s2;
    ASSERT_EQ(s2.SetIndexData(exported.data(), uint32_t(exported.size())), 1);
    open(s2, g2, r.path);
    ASSERT_TRUE(g2.waitFlush());
    std::lock_guard<std::mutex> hold(g2.lock);
    EXPECT_EQ(g2.finished.at(0), std::make_pair(1, 1));
    expectAll(other, g2.frames);
}

TEST_F(FileSource, ImportsThatCannotBeTrustedAreRefusedWhole)
{
    const Recording r = dav(2, 25);
    const Bytes good = exportedIndex(r.path);
    ASSERT_EQ(good.size(), 40 + 540 * r.frames.size());
    const size_t rec = 40 + 540 * 3; // the fourth record
    const struct
    {
        const char* what;
        size_t at;
        std::vector<uint8_t> bytes;
    } spoiled[] = {
        {"another record size", rec + 28, {0xF4, 0x01, 0, 0}},
        {"a stream type never imported", rec + 28 + 7, {12}},
        {"an offset past the file", rec, {0xFF, 0xFF, 0xFF, 0x7F}},
        {"a length past the file", rec + 28 + 12, {0xFF, 0xFF, 0xFF, 0x01}},
    };
    for (const auto& c : spoiled)
    {
        Bytes bad = good;
        std::memcpy(&bad[c.at], c.bytes.data(), c.bytes.size());
        CFileStreamSource s;
        EXPECT_EQ(s.SetIndexData(bad.data(), uint32_t(bad.size())), 0) << c.what;
        EXPECT_EQ(s.GetIndex().GetCount(), 0u) << c.what;
        EXPECT_EQ(s.IsIndexComplete(), 0) << c.what;
    }
    CFileStreamSource s;
    EXPECT_EQ(s.SetIndexData(good.data(), 540), 0);
    EXPECT_EQ(s.SetIndexData(nullptr, 5000), 0);

    // An incomplete index is dropped for the index builder, which finds every frame once.
    Bytes partial = good;
    partial[8] = 0;
    Graph g;
    CFileStreamSource p;
    ASSERT_EQ(p.SetIndexData(partial.data(), uint32_t(partial.size())), 1);
    open(p, g, r.path);
    ASSERT_TRUE(g.waitFlush());
    std::lock_guard<std::mutex> hold(g.lock);
    EXPECT_EQ(p.GetIndex().GetCount(), r.frames.size());
    expectAll(r, g.frames);
}

TEST_F(FileSource, KeyFrameListAndFrameScan)
{
    const Recording r = dav(4, 25);
    Graph g;
    CFileStreamSource s;
    open(s, g, r.path, false);
    ASSERT_TRUE(g.waitIndexed());
    uint32_t size = 0;
    ASSERT_EQ(s.GetKeyFrameList(nullptr, &size), 1);
    EXPECT_EQ(size, 4u * 40);
    Bytes list(size);
    for (uint32_t bad : {0u, 39u, 100u, 120u})
        EXPECT_EQ(s.GetKeyFrameList(list.data(), &bad), 0) << bad;
    ASSERT_EQ(s.GetKeyFrameList(list.data(), &size), 1);
    size_t k = 0;
    for (const Frame& f : r.frames)
    {
        if (f.type != 1 || f.subtype != 0)
            continue;
        const uint8_t* e = &list[k++ * 40];
        uint64_t off = 0;
        std::memcpy(&off, e, 8);
        EXPECT_EQ(off, f.offset);
        uint32_t len, number, when;
        std::memcpy(&len, e + 8, 4);
        std::memcpy(&number, e + 12, 4);
        std::memcpy(&when, e + 16, 4);
        EXPECT_EQ(len, f.length);
        EXPECT_EQ(number, f.videoNumber);
        EXPECT_EQ(when, f.time);
    }
    EXPECT_EQ(k, 4u);

    ASSERT_EQ(s.StartFrameScan(), 1);
    ASSERT_TRUE(g.wait([&] { return g.analyzed.size() == r.frames.size(); }));
    std::lock_guard<std::mutex> hold(g.lock);
    for (size_t i = 0; i < r.frames.size(); ++i)
    {
        EXPECT_EQ(g.analyzed[i].first, r.frames[i].offset);
        EXPECT_EQ(g.analyzed[i].second, i + 1 == r.frames.size() ? 1 : 0);
    }
}

TEST_F(FileSource, PercentRangeCountsDeliveredBytesToOneHundred)
{
    const Recording r = dav(2, 25);
    Graph g;
    CFileStreamSource s;
    open(s, g, r.path, false);
    ASSERT_TRUE(g.waitIndexed());
    ASSERT_EQ(s.SetPercentRange(0, 0), 1);
    ASSERT_EQ(s.StartRead(), 0);
    ASSERT_TRUE(g.wait([&] { return !g.percents.empty() && g.percents.back() == 100; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    std::lock_guard<std::mutex> hold(g.lock);
    for (size_t i = 1; i < g.percents.size(); ++i)
        EXPECT_LE(g.percents[i - 1], g.percents[i]);
    size_t hundreds = 0;
    for (int32_t p : g.percents)
        hundreds += p == 100;
    EXPECT_LE(hundreds, 3u) << "the end of the range is not repeated for ever";
    expectAll(r, g.frames);
}

TEST_F(FileSource, SoundOnlyFilePlaysFromItsOwnList)
{
    DavOptions o;
    o.seconds = 2;
    o.audioOnly = true;
    const Recording r = makeDav(dir, "sound.dav", o);
    Graph g;
    CFileStreamSource s;
    open(s, g, r.path);
    ASSERT_TRUE(g.waitFlush());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard<std::mutex> hold(g.lock);
    expectAll(r, g.frames);
    EXPECT_EQ(g.flushes.size(), 1u);
    EXPECT_EQ(s.GetTotalTime(), (r.frames.size() - 1) * 40) << "640 decoded bytes of 8 kHz, 16-bit mono each";
    EXPECT_EQ(s.GetIndex().GetCount(), 0u);
}

TEST(FileSourceEvents, ProgressInStepsOfFiveAndOrderedTimesOnly)
{
    Graph g;
    CFileStreamSource s;
    s.SetListener(&g);
    for (int32_t p : {3, 5, 5, 10, 12})
        s.OnIndexProgress(p);
    EXPECT_EQ(g.progress, (std::vector<float>{0.05f, 0.10f}));
    const struct
    {
        uint32_t begin, end;
        int result;
    } times[] = {{0, 0, 0}, {200, 100, 0}, {100, 100, 1}, {0, 60, 1}};
    for (const auto& t : times)
    {
        s.OnFileTime(t.begin, t.end);
        uint32_t b = 7, e = 7;
        EXPECT_EQ(s.GetFileTime(&b, &e), t.result) << t.begin << " " << t.end;
        if (t.result)
        {
            EXPECT_EQ(std::make_pair(b, e), std::make_pair(t.begin, t.end));
        }
    }
    EXPECT_EQ(g.times.size(), 4u);
}

TEST_F(FileSource, FileWithoutAnyFrameNeverEnds)
{
    // The header of a QZAV frame without its body: a format the parser knows, and no frame.
    const Recording dav = makeDav(dir, "whole.dav", DavOptions());
    writeFile(dir + "/header.dav", Bytes(dav.bytes.begin(), dav.bytes.begin() + 24));
    Graph g;
    CFileStreamSource s;
    open(s, g, dir + "/header.dav");
    ASSERT_TRUE(g.waitIndexed());
    EXPECT_EQ(g.finished[0].first, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    std::lock_guard<std::mutex> hold(g.lock);
    EXPECT_TRUE(g.flushes.empty());
    EXPECT_TRUE(g.frames.empty());
}

TEST_F(FileSource, MpegFourFromFfmpeg)
{
    const std::string mp4 = dir + "/clip.mp4";
    ASSERT_EQ(run("ffmpeg -y -v error -f lavfi -i testsrc=size=176x144:rate=25 -f lavfi -i sine=sample_rate=44100 -t 3 "
                  "-c:v libx264 -preset ultrafast -g 25 -bf 0 -c:a aac '" + mp4 + "'"),
              0);
    Graph g;
    CFileStreamSource s;
    open(s, g, mp4);
    ASSERT_TRUE(g.waitFlush());
    std::lock_guard<std::mutex> hold(g.lock);
    size_t video = 0, audio = 0, keys = 0;
    for (const Got& f : g.frames)
    {
        video += f.type == 1;
        audio += f.type == 2;
        keys += f.type == 1 && f.subtype == 0;
        EXPECT_FALSE(f.bytes.empty());
    }
    EXPECT_EQ(video, 75u);
    EXPECT_EQ(keys, 3u);
    EXPECT_GT(audio, 100u);
}

TEST_F(FileSource, PathsWithPasswordsAreNeverLogged)
{
    LogCapture log;
    CFileStreamSource s;
    const std::string path = dir + "/kelm://officer:Pa55word@127.0.0.1:1/cam/a.dav";
    EXPECT_EQ(s.SetFile(path.c_str()), 0);
    EXPECT_EQ(s.SetFile("kelm://officer:Pa55word@127.0.0.1:1/cam/a.dav"), 0);
    EXPECT_TRUE(log.contains("Open file fail.file=")) << log.text();
    EXPECT_FALSE(log.contains("Pa55word")) << log.text();
}

namespace {

class DiskSource : public FileSource
{
protected:
    void SetUp() override
    {
        FileSource::SetUp();
        ASSERT_EQ(::mkdir((dir + "/idea0").c_str(), 0755), 0);
        disk.reset(new QZDiskImage::CImageDiskFiles(dir));
        setRecorderDiskFiles(disk.get());
    }
    void TearDown() override
    {
        setRecorderDiskFiles(nullptr);
        FileSource::TearDown();
    }
    std::unique_ptr<QZDiskImage::CImageDiskFiles> disk;
};

} // namespace

TEST_F(DiskSource, StoredIndexIsTakenAndEachSpanIsPlayedFrameByFrame)
{
    const Recording image = makeDiskImage(dav(4, 25), dir + "/idea0/rec.dav", 8192);
    Graph g;
    CFileStreamSource s;
    open(s, g, "/mnt/idea0/rec.dav");
    EXPECT_EQ(s.GetIndex().GetCount(), 4u) << "one span per stored point";
    // The frames are counted behind the stored index, which then is told finished.
    ASSERT_TRUE(g.waitIndexed());
    ASSERT_EQ(g.finished.size(), 1u);
    EXPECT_EQ(g.finished[0], std::make_pair(1, 0));
    EXPECT_EQ(s.GetIndex().GetCount(), 4u) << "nothing added to the stored index";
    EXPECT_EQ(s.GetTotalFrames(), image.videoCount());
    EXPECT_EQ(s.GetTotalTime(), (image.videoCount() - 1) * 40) << "up to the last frame";
    uint32_t b = 0, e = 0;
    ASSERT_EQ(s.GetFileTime(&b, &e), 1);
    uint32_t lastPoint = 0;
    for (const Frame& f : image.frames)
        if (f.type == 1 && f.subtype == 0)
            lastPoint = f.time;
    EXPECT_EQ(b, image.begin);
    EXPECT_EQ(e, lastPoint) << "the times of the first and last stored points";
    ASSERT_TRUE(g.waitFlush());
    std::lock_guard<std::mutex> hold(g.lock);
    ASSERT_EQ(g.frames.size(), image.frames.size());
    for (size_t i = 0; i < image.frames.size(); ++i)
        ASSERT_EQ(g.frames[i].bytes, image.frameBytes(i)) << i;
}

TEST_F(DiskSource, ADiskThatGoesAwayEndsPlayOnce)
{
    const Recording image = makeDiskImage(dav(4, 25), dir + "/idea0/rec.dav", 8192);
    Graph g;
    CFileStreamSource s;
    open(s, g, "/mnt/idea0/rec.dav", false);
    LogCapture log;
    ::unlink(image.path.c_str());
    ASSERT_EQ(s.StartRead(), 0);
    ASSERT_TRUE(g.waitFlush());
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    std::lock_guard<std::mutex> hold(g.lock);
    EXPECT_TRUE(g.frames.empty());
    EXPECT_EQ(g.flushes.size(), 1u);
    ASSERT_FALSE(g.percents.empty());
    EXPECT_EQ(g.percents.front(), -1);
    EXPECT_TRUE(log.contains("QZ Read occur error!"));
}
