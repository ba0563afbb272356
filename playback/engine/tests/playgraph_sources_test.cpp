// The play graph over the real sources and recordings written by the packager: a live stream
// pushed in blocks of any size and a file, each played to its end with every picture and sound
// block handed on in order and in step; single steps forward and back, and reverse play.
#include "GraphKit.h"
#include "MediaKit.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace Vidrel;
using namespace PlayKit;

namespace {

bool contains(const Bytes& whole, const Bytes& part)
{
    return !part.empty() && std::search(whole.begin(), whole.end(), part.begin(), part.end()) != whole.end();
}

class SourcesGraph : public ::testing::Test
{
protected:
    void SetUp() override
    {
        dir = MediaKit::tempDir();
        MediaKit::DavOptions o;
        o.seconds = 4;
        o.gop = 10;
        dav = MediaKit::makeDav(dir, "a.dav", o);
        for (size_t i = 0; i < dav.frames.size(); ++i)
            (dav.frames[i].type == 1 ? video : audio).push_back(i);
    }
    void TearDown() override
    {
        graph.reset();
        MediaKit::run("rm -rf " + dir);
    }

    void openAndPlay()
    {
        ASSERT_EQ(graph->OpenFile(dav.path.c_str()), 1);
        ASSERT_TRUE(eventually([&] { return graph->GetFileSource().IsIndexComplete() != 0; }));
        ASSERT_EQ(graph->Play(kWindow), 1);
    }
    int tick()
    {
        int32_t interval = 0;
        return graph->GetPlayMethod().OnTimer(0, &interval);
    }
    // The recording's video frame that holds the bytes a picture was decoded from; -1 when none.
    int videoFrameOf(const Bytes& body)
    {
        for (size_t v = 0; v < video.size(); ++v)
            if (contains(dav.frameBytes(video[v]), body))
                return int(v);
        return -1;
    }
    // The recording's video frames drawn into region 0, in the order they were drawn.
    std::vector<int> shownFrames()
    {
        const std::vector<DecodeCall> calls = media.videoDecode->calls();
        std::vector<int> out;
        for (const Rendered& r : media.videoRender->rendered())
            if (r.selector == DISPLAY_REGION_MAIN && r.stamp < calls.size())
                out.push_back(videoFrameOf(calls[r.stamp].body));
        return out;
    }
    // Every frame drawn and every block sounded in order, each from its own frame's bytes, and
    // no sound ahead of its picture or behind its group of pictures.
    void expectPlayedInStep()
    {
        const std::vector<int> frames = shownFrames();
        ASSERT_EQ(frames.size(), video.size());
        for (size_t v = 0; v < frames.size(); ++v)
            ASSERT_EQ(frames[v], int(v));
        const std::vector<Bytes> blocks = media.audioRender->blocks();
        const std::vector<size_t> before = media.audioRender->picturesBefore();
        ASSERT_EQ(blocks.size(), audio.size());
        for (size_t a = 0; a < blocks.size(); ++a)
        {
            EXPECT_TRUE(contains(dav.frameBytes(audio[a]), blocks[a])) << a;
            // Sound block a follows picture a in the recording.
            const size_t groupStart = a / 10 * 10;
            EXPECT_GE(before[a], groupStart + 1) << a;
            EXPECT_LE(before[a], a + 1) << a;
        }
    }

    std::string dir;
    MediaKit::Recording dav;
    std::vector<size_t> video, audio;
    VirtualClock clock;
    FakeMedia media;
    ManualTimer timer;
    std::unique_ptr<CPlayGraph> graph{new CPlayGraph(9, &timer)};
};

} // namespace

TEST_F(SourcesGraph, ALiveStreamPlaysEveryFrameInStep)
{
    ASSERT_EQ(graph->OpenStream(4 << 20), 1);
    ASSERT_EQ(graph->Play(kWindow), 1);
    ASSERT_EQ(graph->PlaySoundShare(), 1);
    const std::vector<size_t> blocks = MediaKit::unevenBlocks(dav.bytes.size());
    size_t at = 0;
    for (size_t n : blocks)
    {
        // A full buffer refuses input: the caller retries once pictures have been shown.
        ASSERT_TRUE(eventually([&] {
            if (graph->InputData(dav.bytes.data() + at, int(n)) == 1)
                return true;
            tick();
            return false;
        })) << at;
        at += n;
    }
    ASSERT_TRUE(eventually([&] {
        tick();
        return media.videoRender->rendered().size() == video.size() &&
               media.audioRender->blocks().size() == audio.size();
    }));
    expectPlayedInStep();
    // A live stream with pictures keeps the sound output's latency short.
    for (int c : media.audioRender->catchUps())
        EXPECT_EQ(c, 1);
    graph->Stop();
    graph->CloseStream();
}

TEST_F(SourcesGraph, AFilePlaysToItsEnd)
{
    ASSERT_NO_FATAL_FAILURE(openAndPlay());
    ASSERT_EQ(graph->PlaySoundShare(), 1);
    PlayFrameRecord last;
    ASSERT_TRUE(eventually([&] {
        tick();
        graph->GetPlayMethod().GetLastPlayedRecord(&last);
        // The end marker carries the file's size as its offset.
        return last.fileOffset == dav.bytes.size();
    }));
    expectPlayedInStep();
    EXPECT_EQ(graph->GetPlayMethod().GetVideoCount(), 0);
    EXPECT_EQ(graph->GetPlayMethod().GetFrameNum(), int(video.size()));
    graph->Stop();
    graph->CloseFile();
}

TEST_F(SourcesGraph, SingleStepsForwardAndBack)
{
    ASSERT_NO_FATAL_FAILURE(openAndPlay());
    for (int step = 0; step < 3; ++step)
    {
        const size_t before = media.videoRender->rendered().size();
        ASSERT_TRUE(eventually([&] {
            graph->OneByOne();
            return media.videoRender->rendered().size() > before;
        }));
    }
    EXPECT_EQ(shownFrames(), (std::vector<int>{0, 1, 2}));
    // One back from the third frame: its group is read backward and the second one shown.
    ASSERT_TRUE(eventually([&] { return graph->OneByOneBack() == 1; }));
    EXPECT_EQ(shownFrames().back(), 1);
    // While paused the timer shows nothing more.
    const size_t shown = media.videoRender->rendered().size();
    tick();
    EXPECT_EQ(media.videoRender->rendered().size(), shown);
    graph->Stop();
    graph->CloseFile();
}

TEST_F(SourcesGraph, AFileTurnedBackwardPlaysDownToItsStart)
{
    ASSERT_NO_FATAL_FAILURE(openAndPlay());
    ASSERT_TRUE(eventually([&] {
        tick();
        return media.videoRender->rendered().size() >= 35;
    }));
    ASSERT_EQ(graph->SetPlayDirection(1), 1);
    const size_t turned = media.videoRender->rendered().size();
    ASSERT_TRUE(eventually([&] {
        tick();
        const std::vector<int> f = shownFrames();
        return !f.empty() && f.back() == 0;
    }));
    const std::vector<int> frames = shownFrames();
    // Newest first, group after group, down to the first frame, with none left out.
    std::vector<int> backward(frames.begin() + long(turned), frames.end());
    ASSERT_GE(backward.size(), 30u);
    for (size_t i = 1; i < backward.size(); ++i)
        EXPECT_EQ(backward[i], backward[i - 1] - 1) << i;
    graph->Stop();
    graph->CloseFile();
}
