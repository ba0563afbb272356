// The stream source: pushed blocks of any size come out as the frames the writer made, byte for
// byte; the delivery gate; direction changes and resets; damaged frames.
#include "MediaKit.h"
#include "NetSource/NetStreamSource.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace Vidrel;
using namespace MediaKit;

namespace {

struct Delivered
{
    int userValue;
    int type;
    int subtype;
    uint32_t validity;
    Bytes bytes;
};

struct Sink : INetFrame
{
    std::mutex lock;
    std::condition_variable more;
    std::vector<Delivered> frames;
    Bytes raw;

    int OnNetFrame(int user, SourceFrameInfo* info, uint32_t) override
    {
        std::lock_guard<std::mutex> g(lock);
        frames.push_back({user, info->frameType, info->frameSubType, info->validity,
                          info->frameData ? Bytes(info->frameData, info->frameData + info->frameLength) : Bytes()});
        more.notify_all();
        return 0;
    }
    int OnNetRawData(const uint8_t* data, int size, int) override
    {
        std::lock_guard<std::mutex> g(lock);
        raw.insert(raw.end(), data, data + size);
        return 0;
    }
    size_t count()
    {
        std::lock_guard<std::mutex> g(lock);
        return frames.size();
    }
    bool waitFor(size_t n)
    {
        std::unique_lock<std::mutex> g(lock);
        return more.wait_for(g, std::chrono::seconds(20), [&] { return frames.size() >= n; });
    }
    // Waits until deliveries stop; the count then.
    size_t settle()
    {
        size_t n = count();
        for (int i = 0; i < 100 && !staysAt(n); ++i)
            n = count();
        return n;
    }
    std::vector<Delivered> valid()
    {
        std::lock_guard<std::mutex> g(lock);
        std::vector<Delivered> out;
        for (const Delivered& d : frames)
            if (d.validity == 0)
                out.push_back(d);
        return out;
    }
    // Nothing further arrives for a while.
    bool staysAt(size_t n)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        return count() == n;
    }
};

void push(CNetStreamSource& s, const Bytes& data, size_t from, size_t to)
{
    for (size_t at = from; at < to;)
    {
        const size_t n = std::min<size_t>(997, to - at);
        ASSERT_EQ(s.InputData(data.data() + at, int(n)), 1);
        at += n;
    }
}

class StreamSource : public ::testing::Test
{
protected:
    void SetUp() override { dir = tempDir(); }
    void TearDown() override { run("rm -rf " + dir); }
    std::string dir;
};

} // namespace

TEST_F(StreamSource, BlocksOfAnySizeComeOutAsTheWrittenFrames)
{
    DavOptions o;
    o.seconds = 3;
    o.gop = 10;
    const Recording dav = makeDav(dir, "a.dav", o);
    Sink sink;
    CNetStreamSource source;
    ASSERT_EQ(source.Open(&sink, 4 << 20), 1);
    source.SetDeliver(1);
    for (size_t at = 0, i = 0; at < dav.bytes.size(); ++i)
    {
        const size_t n = unevenBlocks(dav.bytes.size())[i];
        ASSERT_EQ(source.InputData(dav.bytes.data() + at, int(n)), 1) << at;
        at += n;
    }
    // The last frame is complete as soon as its bytes are in.
    ASSERT_TRUE(sink.waitFor(dav.frames.size()));
    ASSERT_TRUE(sink.staysAt(dav.frames.size()));
    for (size_t i = 0; i < dav.frames.size(); ++i)
    {
        EXPECT_EQ(sink.frames[i].type, dav.frames[i].type) << i;
        EXPECT_EQ(sink.frames[i].userValue, 0);
        ASSERT_EQ(sink.frames[i].bytes, dav.frameBytes(i)) << i;
    }
    EXPECT_EQ(sink.raw, dav.bytes) << "every block is announced as it came";
    EXPECT_EQ(source.GetRemainDataSize(), 0);
    EXPECT_EQ(source.Close(), 1);
    EXPECT_EQ(source.InputData(dav.bytes.data(), 100), 0) << "closed";
}

TEST_F(StreamSource, RawElementaryStreamFromFfmpeg)
{
    const Bytes h264 = readFile(makeH264(2, 25, 25));
    Sink sink;
    CNetStreamSource source;
    ASSERT_EQ(source.Open(&sink, 1 << 20), 1);
    source.SetDeliver(1);
    for (size_t at = 0, i = 0; at < h264.size(); ++i)
    {
        const size_t n = unevenBlocks(h264.size())[i];
        ASSERT_EQ(source.InputData(h264.data() + at, int(n)), 1);
        at += n;
    }
    // A picture ends where the next begins: all but the last are out. They follow each other
    // without gap from the stream's first byte.
    ASSERT_TRUE(sink.waitFor(40));
    sink.settle();
    Bytes joined;
    for (const Delivered& d : sink.frames)
    {
        EXPECT_EQ(d.type, 1);
        joined.insert(joined.end(), d.bytes.begin(), d.bytes.end());
    }
    ASSERT_LE(joined.size(), h264.size());
    EXPECT_TRUE(std::equal(joined.begin(), joined.end(), h264.begin()));
    EXPECT_EQ(sink.frames.front().subtype, 0);
}

TEST_F(StreamSource, TheGateHoldsPicturesOnceTheFirstKeyFrameIsOut)
{
    DavOptions o;
    o.seconds = 1;
    o.gop = 25;
    o.audio = false;
    const Recording video = makeDav(dir, "v.dav", o);
    o.audioOnly = true;
    const Recording sound = makeDav(dir, "s.dav", o);
    Sink sink;
    CNetStreamSource source;
    ASSERT_EQ(source.Open(&sink, 1 << 20), 1);
    // Gate closed: the key frame goes out, the next pictures wait.
    push(source, video.bytes, 0, video.frames[3].offset);
    ASSERT_TRUE(sink.waitFor(1));
    EXPECT_TRUE(sink.staysAt(1));
    EXPECT_EQ(sink.frames[0].subtype, 0);
    EXPECT_EQ(source.GetQueuedDuration(), 2 * 40000);
    EXPECT_GT(source.GetRemainDataSize(), 0);
    // Sound behind waiting pictures waits too.
    push(source, sound.bytes, 0, sound.frames[2].offset);
    EXPECT_TRUE(sink.staysAt(1));
    source.SetDeliver(1);
    ASSERT_TRUE(sink.waitFor(5));
    EXPECT_EQ(sink.frames[1].type, 1);
    EXPECT_EQ(sink.frames[3].type, 2);
    EXPECT_EQ(source.GetQueuedDuration(), 0);
    // With no picture waiting, sound passes a closed gate.
    source.SetDeliver(0);
    push(source, sound.bytes, sound.frames[2].offset, sound.frames[6].offset);
    ASSERT_TRUE(sink.waitFor(9));
    // After a close the first key frame passes the gate again.
    source.Close();
    ASSERT_EQ(source.Open(&sink, 1 << 20), 1);
    const size_t before = sink.count();
    push(source, video.bytes, 0, video.frames[2].offset);
    ASSERT_TRUE(sink.waitFor(before + 1));
    EXPECT_TRUE(sink.staysAt(before + 1));
}

TEST_F(StreamSource, DirectionChangesAndResetsStartTheParseAfresh)
{
    DavOptions o;
    o.seconds = 1;
    o.gop = 5;
    o.audio = false;
    const Recording dav = makeDav(dir, "a.dav", o);
    Sink sink;
    CNetStreamSource source;
    ASSERT_EQ(source.Open(&sink, 1 << 20), 1);
    source.SetDeliver(1);
    push(source, dav.bytes, 0, dav.frames[1].offset + 100);
    ASSERT_TRUE(sink.waitFor(1));
    // The half frame belongs to the old direction and is dropped (the parser may announce the
    // frames it did not see with a frame without data).
    source.SetDirection(1);
    push(source, dav.bytes, dav.frames[5].offset, dav.frames[8].offset);
    sink.settle();
    // Closed gate: the pictures wait; a reset drops them and the parser's partial frame.
    source.SetDeliver(0);
    const size_t before = sink.settle();
    push(source, dav.bytes, dav.frames[10].offset, dav.frames[12].offset + 50);
    EXPECT_TRUE(sink.staysAt(before));
    EXPECT_GT(source.GetQueuedDuration(), 0);
    EXPECT_EQ(source.ResetBuffer(), 1);
    EXPECT_EQ(source.GetRemainDataSize(), 0);
    EXPECT_EQ(source.GetQueuedDuration(), 0);
    source.SetDeliver(1);
    // A fresh parser may want a second frame to be sure of the format.
    push(source, dav.bytes, dav.frames[15].offset, dav.frames[18].offset);
    sink.settle();
    const std::vector<Delivered> got = sink.valid();
    const size_t want[] = {0, 5, 6, 7, 15};
    ASSERT_GE(got.size(), 5u);
    for (size_t i = 0; i < 5; ++i)
    {
        EXPECT_EQ(got[i].bytes, dav.frameBytes(want[i])) << i;
        EXPECT_EQ(got[i].userValue, i == 0 ? 0 : 1) << i;
    }
}

TEST_F(StreamSource, DamagedFramesAreDeliveredWithoutData)
{
    const std::string path = dir + "/bad.dav";
    ASSERT_EQ(run(std::string("python3 ") + QZAVGEN_PATH + " " + path + " --frames 12 --gop 4 --body 600 --fault badbody:5"),
              0);
    const Bytes data = readFile(path);
    Sink sink;
    CNetStreamSource source;
    ASSERT_EQ(source.Open(&sink, 1 << 20), 1);
    source.SetDeliver(1);
    push(source, data, 0, data.size());
    ASSERT_TRUE(sink.waitFor(12));
    size_t damaged = 0;
    for (const Delivered& d : sink.frames)
    {
        if (d.validity != 0)
        {
            ++damaged;
            EXPECT_TRUE(d.bytes.empty());
        }
        else
            EXPECT_FALSE(d.bytes.empty());
    }
    EXPECT_EQ(damaged, 1u);
}
