// The sound exports over the library's own audio part and the null sound device: a recording's
// sound decoded, handed to the audio callback and heard; the output's volume and channels.
#include "ApiKit.h"
#include "ApiMedia.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

using namespace ApiKit;

namespace {

PLAY_HWND const kNoWindow = reinterpret_cast<PLAY_HWND>(-1);

struct Heard
{
    std::mutex lock;
    std::vector<std::vector<unsigned char>> blocks;
    std::vector<int> types;
    size_t size()
    {
        std::lock_guard<std::mutex> g(lock);
        return blocks.size();
    }
};

void onAudio(int, unsigned char* pcm, int length, int, int type, void* user)
{
    Heard& h = *static_cast<Heard*>(user);
    std::lock_guard<std::mutex> g(h.lock);
    h.blocks.emplace_back(pcm, pcm + length);
    h.types.push_back(type);
}

// ffmpeg's expansion of the A-law bytes.
MediaKit::Bytes alawByFfmpeg(const MediaKit::Bytes& alaw)
{
    const std::string in = mediaDir() + "/sound.alaw";
    const std::string out = mediaDir() + "/sound.s16";
    MediaKit::writeFile(in, alaw);
    const std::string cmd =
        "ffmpeg -loglevel error -y -f alaw -ar 8000 -ac 1 -i " + in + " -f s16le -acodec pcm_s16le " + out;
    EXPECT_EQ(MediaKit::run(cmd), 0) << cmd;
    return MediaKit::readFile(out);
}

} // namespace

TEST(SoundOutput, ARecordingIsHeardAndItsSoundReachesTheAudioCallback)
{
    const int port = 90;
    const MediaKit::Recording& dav = dav4();
    {
        // Never heard: the output has no device to ask.
        LogTail log;
        EXPECT_EQ(PLAY_SetVolume(port, 0x1000), 0);
        EXPECT_EQ(PLAY_GetVolume(port), 0xFFFF);
        EXPECT_TRUE(log.contains("m_pRender[MAIN_AUDIO_RENDER] is null")) << log.text();
    }
    Heard heard;
    ASSERT_EQ(PLAY_OpenFile(port, dav.path.c_str()), 1);
    ASSERT_EQ(PLAY_SetAudioCallBack(port, &onAudio, &heard), 1);
    ASSERT_EQ(PLAY_PlaySound(port), 1);
    ASSERT_EQ(PLAY_Play(port, kNoWindow), 1);

    ASSERT_EQ(PLAY_SetVolume(port, 0x1234), 1);
    EXPECT_EQ(PLAY_GetVolume(port), 0x1234);
    {
        LogTail log;
        EXPECT_EQ(PLAY_EnableAudioChannel(port, 2, 1), 0);
        EXPECT_TRUE(log.contains("nChnNum < 0 || nChnNum > 1")) << log.text();
        EXPECT_EQ(PLAY_EnableAudioChannel(port, 1, 1), 1);
        EXPECT_EQ(PLAY_ChooseAudio(port, 10, 1), 0);
        EXPECT_TRUE(log.contains("nChannelID < 0 || nChannelID >= MAX_AUDIO_RENDER")) << log.text();
        EXPECT_EQ(PLAY_ChooseAudio(port, 0, 1), 1);
        int chosen = -1;
        EXPECT_EQ(PLAY_GetAudioChooseState(port, 0, &chosen), 1);
        EXPECT_EQ(chosen, 1);
    }
    EXPECT_EQ(PLAY_SetSEnhanceMode(port, 5), 0);
    EXPECT_EQ(PLAY_SetSEnhanceMode(port, -1), 1);
    float ratio = 0;
    EXPECT_EQ(PLAY_GetAudioRenderScaling(port, &ratio), 1);
    EXPECT_EQ(ratio, 1.0f);

    ASSERT_TRUE(eventually([&] { return heard.size() >= 10; })) << heard.size() << " blocks heard";
    int channels = 0;
    EXPECT_EQ(PLAY_GetAudioChannels(port, &channels), 1);
    EXPECT_EQ(channels, 1);
    // Each 40-ms frame of A-law is heard as ffmpeg expands it, 16 bits a sample.
    size_t audioFrame = 0;
    while (dav.frames[audioFrame].type != 2)
        ++audioFrame;
    const MediaKit::Bytes frame = dav.frameBytes(audioFrame);
    // The frame's 320 sound bytes sit before its 8-byte tail.
    const MediaKit::Bytes body(frame.end() - 8 - 320, frame.end() - 8);
    const MediaKit::Bytes expected = alawByFfmpeg(body);
    ASSERT_EQ(expected.size(), 640u);
    {
        std::lock_guard<std::mutex> g(heard.lock);
        for (size_t i = 0; i < heard.blocks.size(); ++i)
        {
            EXPECT_EQ(heard.types[i], 101) << i;
            EXPECT_EQ(heard.blocks[i], expected) << i;
        }
    }
    // The volume is the process's: put back for whatever runs next.
    EXPECT_EQ(PLAY_SetVolume(port, 0xFFFF), 1);
    EXPECT_EQ(PLAY_StopSound(), 1);
    EXPECT_EQ(PLAY_CloseFile(port), 1);
}

TEST(SoundOutput, AG7221RecordingPlaysWithoutSoundAndTheLogSaysWhy)
{
    // No G.722.1 decoder is packaged: its frames are refused, not played as noise.
    const int port = 91;
    MediaKit::DavOptions o;
    o.seconds = 2;
    o.audioEncode = 34;
    o.audioRate = 16000;
    const MediaKit::Recording r = MediaKit::makeDav(mediaDir(), "g7221.dav", o);
    LogTail log;
    Heard heard;
    Calls end;
    ASSERT_EQ(PLAY_OpenFile(port, r.path.c_str()), 1);
    ASSERT_EQ(PLAY_SetAudioCallBack(port, &onAudio, &heard), 1);
    ASSERT_EQ(PLAY_SetFileEndCallBack(port, &fileEnd, &end), 1);
    ASSERT_EQ(PLAY_PlaySound(port), 1);
    ASSERT_EQ(PLAY_Play(port, kNoWindow), 1);
    ASSERT_TRUE(eventually([&] { return end.count("end") == 1; }));
    EXPECT_EQ(heard.size(), 0u) << "G.722.1 frames were heard";
    EXPECT_TRUE(log.contains("G.722.1 is not decoded here: no G.722.1 decoder is packaged")) << log.text();
    EXPECT_TRUE(log.contains("Create AudioDecode Failed. nEncodeType:34")) << log.text();
    EXPECT_EQ(PLAY_StopSound(), 1);
    EXPECT_EQ(PLAY_Stop(port), 1);
    EXPECT_EQ(PLAY_CloseFile(port), 1);
}
