// Streams of every codec the cameras record, played through the play graph with the real
// decoders: every picture handed on equals ffmpeg's decode of the same stream, frame by frame,
// with the engine's thread counts and the decoders' picture reordering.
#include "MediaTestKit.h"
#include "PlayGraph.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace Vidrel;
using namespace MediaTestKit;

namespace {

struct StreamCase
{
    const char* name;
    const char* file;
    const char* encode; // ffmpeg output options
    bool threaded;      // the engine asks for several threads at this speed
};

class PlayGraphDecode : public ::testing::TestWithParam<StreamCase>
{
protected:
    static void SetUpTestSuite() { useLibraryFolder(); }
};

// Plays the file at the graph's own pace (no window) until ffmpeg's count of pictures came.
std::vector<std::string> playThrough(const std::string& path, size_t expected, std::vector<int>* threads = nullptr)
{
    RecordingFactory factory;
    CPlayGraph graph(7);
    EXPECT_EQ(graph.OpenFile(path.c_str()), 1);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!graph.GetFileSource().IsIndexComplete() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(graph.Play(0), 1);
    while (factory.decoder->sums().size() < expected && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Nothing more may follow.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    graph.Stop();
    if (threads)
        *threads = factory.decoder->threadCounts();
    return factory.decoder->sums();
}

TEST_P(PlayGraphDecode, PicturesEqualFfmpegFrameByFrame)
{
    const StreamCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.file(c.file);
    ASSERT_TRUE(ffmpeg(std::string("-f lavfi -i testsrc2=size=352x288:rate=25 -t 3 ") + c.encode + " '" + path + "'"));
    const std::vector<std::string> expected = frameMd5(path);
    ASSERT_GE(expected.size(), 70u);
    std::vector<int> threads;
    const std::vector<std::string> got = playThrough(path, expected.size(), &threads);
    for (int t : threads)
    {
        if (c.threaded)
        {
            ASSERT_GT(t, 1) << "decoded with the engine's thread count";
        }
    }
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        ASSERT_EQ(got[i], expected[i]) << "picture " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, PlayGraphDecode,
    ::testing::Values(
        StreamCase{"H264BFrames", "a.h264", "-c:v libx264 -preset fast -bf 3 -g 25 -pix_fmt yuv420p -f h264", true},
        StreamCase{"H265BFrames", "a.hevc", "-c:v libx265 -preset fast -x265-params bframes=3:keyint=25:log-level=error -pix_fmt yuv420p -f hevc", true},
        StreamCase{"Mpeg4", "a.m4v", "-c:v mpeg4 -q:v 4 -g 25 -f m4v", false},
        StreamCase{"Mjpeg", "a.mov", "-c:v mjpeg -q:v 3 -pix_fmt yuvj420p -f mov", false}),
    [](const ::testing::TestParamInfo<StreamCase>& i) { return std::string(i.param.name); });

} // namespace
