// A port's play graph made by the media part's own factory plays a recording of G.711 sound to its
// end: the sound device receives ffmpeg's decoding of the recorded codes, and the file's index
// times each frame by decoding it.
#include "AudioTestKit.h"
#include "PlayGraph.h"
#include "PlayKit.h"

#include "StreamPackage/DavPacket.h"
#include "waveaudio/WaveAudio.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace AudioKit;
using Orvex::StreamPackage::CDavPacket;
using Orvex::StreamPackage::PackageFrameInfo;
using Orvex::StreamPackage::PackageOutput;

namespace {

void collect(PackageOutput* out, void* context)
{
    auto* file = static_cast<Bytes*>(context);
    file->insert(file->end(), out->data, out->data + out->length);
}

} // namespace

TEST(AudioGraph, AnAudioOnlyRecordingPlaysThroughTheRealAudioSide)
{
    WaveAudio::NullDevice::reset();
    useComponentFolder(ANCHOR_LIB);
    const std::string dir = MediaKit::tempDir();
    const Bytes codes = ffmpegEncode(dir, "-ar 8000 -f alaw", "sweep.alaw", 3.0);
    const Bytes reference = ffmpegDecode("-f alaw -ar 8000 -ac 1", dir + "/sweep.alaw");

    // 40-ms frames of A-law, as a camera records its sound.
    Bytes file;
    CDavPacket writer;
    writer.setCallback(&collect, &file);
    const std::vector<Bytes> frames = cut(codes, {320});
    for (size_t i = 0; i < frames.size(); ++i)
    {
        PackageFrameInfo f;
        std::memset(&f, 0, sizeof f);
        f.size = 256;
        f.data = frames[i].data();
        f.length = int32_t(frames[i].size());
        f.frameKind = 2;
        f.encodeType = 14;
        f.timeStamp = uint32_t(i * 40);
        f.absoluteTime = 1457008496 + uint32_t(i / 25);
        f.samplesPerSecond = 8000;
        f.bitsPerSample = 8;
        f.channels = 1;
        f.bitRate = 64000;
        ASSERT_EQ(writer.inputFrame(&f, nullptr), 0);
    }
    const std::string path = dir + "/sound.dav";
    MediaKit::writeFile(path, file);

    PlayKit::ManualTimer timer;
    Vidrel::CPlayGraph graph(11, &timer);
    ASSERT_EQ(graph.OpenFile(path.c_str()), 1);
    ASSERT_TRUE(PlayKit::eventually([&] { return graph.GetFileSource().IsIndexComplete() != 0; }));
    ASSERT_EQ(graph.Play(Vidrel::kAnyWindow), 1);
    ASSERT_EQ(graph.PlaySoundShare(), 1);
    ASSERT_TRUE(PlayKit::eventually([&] {
        int32_t interval = 0;
        graph.GetPlayMethod().OnTimer(0, &interval);
        const auto w = WaveAudio::NullDevice::written();
        return !w.empty() && w.back().bytes.size() >= reference.size();
    }));
    const auto w = WaveAudio::NullDevice::written();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].format.samplesPerSec, 8000u);
    EXPECT_EQ(w[0].format.bitsPerSample, 16) << "G.711 plays as 16-bit samples";
    EXPECT_TRUE(w[0].bytes == reference);
    graph.Stop();
    graph.CloseFile();
    MediaKit::run("rm -rf " + dir);
}
