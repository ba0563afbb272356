// Files made elsewhere (ffmpeg's MP4, MOV, TS and MKV with H.264 or H.265 and AAC) played
// through the exports: every picture against ffmpeg's own decode (framemd5), the sound against
// ffmpeg's PCM (a click on picture 10, or on picture 30 of a file cut by a stream copy), the
// stamps against ffprobe's times.
#include "ApiKit.h"
#include "ApiMedia.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace ApiKit;

namespace {

const char* kH264 = "-c:v libx264 -pix_fmt yuv420p -preset ultrafast -bf 3 -g 25 -keyint_min 25 -sc_threshold 0";
const char* kH265 = "-c:v libx265 -pix_fmt yuv420p -x265-params log-level=none:bframes=3:keyint=25:min-keyint=25:scenecut=0";

// A clip of 176 x 144 pictures at 25 per second with AAC sound that is silent but for a click.
struct Source
{
    std::string video = kH264;
    int rate = 16000;
    int channels = 1;
    std::string extra;        // further output options
    double clickAt = 0.4;     // seconds: on picture 10
    double seconds = 2;
    std::string videoInput;   // options of an input (-itsoffset delays it)
    std::string audioInput;
};

std::string makeFile(const std::string& name, const Source& s)
{
    const std::string path = mediaDir() + "/" + name;
    std::ostringstream cmd;
    cmd << "ffmpeg -y -v error " << s.videoInput << " -f lavfi -i testsrc=size=176x144:rate=25 " << s.audioInput
        << " -f lavfi -i \"aevalsrc=if(between(t\\," << s.clickAt << "\\," << s.clickAt + 0.002 << ")\\,0.8\\,0):s="
        << s.rate << ":d=" << s.seconds << "\" -t " << s.seconds << " " << s.video << " -c:a aac -ac " << s.channels << " "
        << s.extra << " '" << path << "'";
    EXPECT_EQ(std::system(cmd.str().c_str()), 0) << cmd.str();
    return path;
}

// A recording of tests/media muxed by another program (media/make.sh says how): 2 s of
// 48 x 32 pictures with 8 kHz sound that is silent but for a click on picture 10.
std::string testMedia(const std::string& name) { return std::string(VIDREL_TEST_MEDIA) + "/" + name; }

Source sound(int rate, int channels, const std::string& video = kH264)
{
    Source s;
    s.rate = rate;
    s.channels = channels;
    s.video = video;
    return s;
}

// A stream copy of the file from `at` seconds on: ffmpeg keeps the pictures from the key frame
// before it and writes an edit list that starts at `at`.
std::string cutFile(const std::string& from, const std::string& name, double at)
{
    const std::string path = mediaDir() + "/" + name;
    const std::string cmd = "ffmpeg -y -v error -ss " + std::to_string(at) + " -i '" + from + "' -c copy '" + path + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return path;
}

// The pictures a file cut inside picture `first` of its media (by a stream copy from the key frame
// before it) shows: that one from the edit's start, as the edit list gives it, then those ffmpeg
// shows, which leaves it out. Each as ffmpeg decodes it.
std::vector<std::string> shownFromTheEdit(const std::string& path, size_t first)
{
    const std::vector<std::string> all = ffmpegPictures(path, "-ignore_editlist 1");
    std::vector<std::string> shown = ffmpegPictures(path);
    EXPECT_TRUE(first + 1 + shown.size() == all.size() && std::equal(shown.begin(), shown.end(), all.begin() + long(first) + 1))
        << path << ": " << span(shown, all);
    if (first < all.size())
        shown.insert(shown.begin(), all[first]);
    return shown;
}

// ffprobe's times of one stream ("v" or "a"), in milliseconds: `entry` "frame=pts_time" gives the
// decoded frames', "packet=dts_time" the decode times of the packets; `inputOptions` go before the
// input.
std::vector<long> probeTimes(const std::string& path, const char* stream, const char* entry = "frame=pts_time",
                             const std::string& inputOptions = "")
{
    std::vector<long> times;
    std::istringstream in(commandOutput(std::string("ffprobe -v error ") + inputOptions + " -select_streams " + stream +
                                        " -show_entries " + entry + " -of csv=p=0 '" + path + "'"));
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line[0] != 'N')
            times.push_back(std::lround(std::atof(line.c_str()) * 1000));
    return times;
}

// ffmpeg's decode of the sound, 16-bit interleaved.
std::vector<int16_t> ffmpegSound(const std::string& path)
{
    const std::string bytes = commandOutput("ffmpeg -v error -i '" + path + "' -map 0:a:0 -f s16le - 2>/dev/null");
    std::vector<int16_t> pcm(bytes.size() / 2);
    std::memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
    return pcm;
}

// The loudest sample of the first channel: where the click is.
size_t clickOf(const std::vector<int16_t>& pcm, int channels)
{
    size_t best = 0;
    for (size_t i = 0; i < pcm.size(); i += size_t(channels))
        if (std::abs(int(pcm[i])) > std::abs(int(pcm[best])))
            best = i;
    return best / size_t(channels);
}

// What the decode callback handed out, in order.
struct Played
{
    std::mutex lock;
    std::vector<std::string> pictures;
    std::vector<long> pictureStamps;
    std::vector<int16_t> pcm;
    std::vector<long> soundStamps;
    std::vector<int> soundBits;
    int channels = 0, rate = 0;
    // Where the port stood once the file had ended.
    float endPosition = -1;
    unsigned endTime = 0;
    // The picture of this number, when set, waits in the callback until let go.
    size_t holdAt = size_t(-1);
    bool held = false, letGo = false;
    std::condition_variable turn;
};

void onDecoded(int, PlayFrameData* data, PlayFrameInfoEx* info, void* user)
{
    Played& p = *static_cast<Played*>(user);
    if (data->kind == 1)
    {
        std::lock_guard<std::mutex> g(p.lock);
        const int16_t* samples = reinterpret_cast<const int16_t*>(data->pcm);
        p.pcm.insert(p.pcm.end(), samples, samples + data->pcmLength / 2);
        p.soundStamps.push_back(info->stamp);
        p.soundBits.push_back(info->bitsPerSample);
        p.channels = info->channels;
        p.rate = info->samplesPerSec;
        return;
    }
    std::vector<unsigned char> packed;
    for (int plane = 0; plane < 3; ++plane)
        for (int y = 0; y < data->heights[plane]; ++y)
        {
            const unsigned char* line = data->planes[plane] + int64_t(y) * data->pitches[plane];
            packed.insert(packed.end(), line, line + data->widths[plane]);
        }
    const std::string sum = md5Hex(packed.data(), packed.size());
    std::unique_lock<std::mutex> g(p.lock);
    if (p.pictures.size() == p.holdAt)
    {
        p.held = true;
        p.turn.notify_all();
        p.turn.wait(g, [&] { return p.letGo; });
    }
    p.pictures.push_back(sum);
    p.pictureStamps.push_back(info->stamp);
}

// Plays the file to its end at the highest speed (or at normal speed); `whileHeld`, when given,
// acts on the port while the picture the decode callback holds (played->holdAt) waits; `shown`,
// when given, records the pictures shown.
void playFile(int port, const std::string& path, Played* played, unsigned* totalFrames,
              const std::function<void()>& whileHeld = nullptr, unsigned* fileSeconds = nullptr,
              Played* shown = nullptr, bool normalSpeed = false)
{
    Calls calls;
    ASSERT_EQ(PLAY_SetFileEndCallBack(port, &fileEnd, &calls), 1);
    ASSERT_EQ(PLAY_OpenFile(port, path.c_str()), 1) << path;
    ASSERT_EQ(PLAY_SetDecCBStream(port, 3), 1);
    ASSERT_EQ(PLAY_SetDecodeCallBack(port, &onDecoded, played), 1);
    ASSERT_EQ(PLAY_SetVisibleDecodeCallBack(port, shown ? &onDecoded : nullptr, shown), 1);
    ASSERT_EQ(PLAY_Play(port, nullptr), 1) << path;
    if (normalSpeed)
    {
        ASSERT_EQ(PLAY_SetPlaySpeed(port, 1.0f), 1);
    }
    if (whileHeld)
    {
        ASSERT_TRUE(eventually([&] {
            std::lock_guard<std::mutex> g(played->lock);
            return played->held;
        })) << path;
        whileHeld();
        {
            std::lock_guard<std::mutex> g(played->lock);
            played->letGo = true;
        }
        played->turn.notify_all();
    }
    ASSERT_TRUE(eventually([&] { return calls.count("end") > 0; })) << path;
    played->endPosition = PLAY_GetPlayPos(port);
    played->endTime = PLAY_GetPlayedTimeEx(port);
    *totalFrames = PLAY_GetFileTotalFrames(port);
    if (fileSeconds)
        *fileSeconds = PLAY_GetFileTime(port);
    EXPECT_EQ(PLAY_Stop(port), 1);
    EXPECT_EQ(PLAY_CloseFile(port), 1);
}

struct Case
{
    std::string name;
    std::string path;
    bool pictureStamps; // the pictures' stamps are ffprobe's times
    std::vector<std::string> pictures = {}; // when ffmpeg's are not those to show
};

// The sound played is ffmpeg's decode of it, in 16-bit samples: its click within 1 ms, its length
// within one AAC frame.
void expectSoundAs(const Played& played, const std::vector<int16_t>& sound, const std::string& name)
{
    ASSERT_GT(played.channels, 0) << name;
    for (int bits : played.soundBits)
        ASSERT_EQ(bits, 16) << name << ": the sound is decoded to 16-bit samples";
    const long perMs = played.rate / 1000;
    EXPECT_NEAR(long(clickOf(played.pcm, played.channels)), long(clickOf(sound, played.channels)), perMs) << name;
    EXPECT_NEAR(long(played.pcm.size() / size_t(played.channels)), long(sound.size() / size_t(played.channels)), 1024)
        << name;
}

// Every picture as ffmpeg decodes it, every stamp at its time, the sound as ffmpeg decodes it:
// its click within 1 ms, its length within one AAC frame, its first sample at ffprobe's time.
// The frame count and the file time (whole seconds from the first picture to the last, at least
// one) are those of the pictures shown; at the end the port stands at the whole file.
void expectAsFfmpeg(const Case& c, int port)
{
    const std::vector<std::string> reference = c.pictures.empty() ? ffmpegPictures(c.path) : c.pictures;
    const std::vector<int16_t> sound = ffmpegSound(c.path);
    const std::vector<long> pictureTimes = probeTimes(c.path, "v");
    const std::vector<long> soundTimes = probeTimes(c.path, "a");
    ASSERT_FALSE(reference.empty()) << c.name;
    ASSERT_FALSE(soundTimes.empty()) << c.name;
    Played played;
    unsigned total = 0, seconds = 0;
    playFile(port, c.path, &played, &total, nullptr, &seconds);
    std::lock_guard<std::mutex> g(played.lock);
    EXPECT_EQ(played.pictures, reference) << c.name << ": " << span(played.pictures, reference);
    EXPECT_EQ(total, reference.size()) << c.name;
    EXPECT_FLOAT_EQ(played.endPosition, 1.0f) << c.name;
    ASSERT_FALSE(pictureTimes.empty()) << c.name;
    EXPECT_EQ(long(seconds), std::max(1L, (pictureTimes.back() - pictureTimes.front()) / 1000)) << c.name;
    if (c.pictureStamps)
    {
        ASSERT_EQ(played.pictureStamps.size(), pictureTimes.size()) << c.name;
        for (size_t i = 0; i < pictureTimes.size(); ++i)
            EXPECT_NEAR(played.pictureStamps[i], pictureTimes[i], 1) << c.name << " picture " << i;
    }
    expectSoundAs(played, sound, c.name);
    ASSERT_FALSE(played.soundStamps.empty()) << c.name;
    EXPECT_NEAR(played.soundStamps[0], soundTimes[0], 1) << c.name;
}

} // namespace

// MP4 and MOV as ffmpeg writes them: the edit list skips the encoder's priming (1024 samples),
// and the pictures' composition offsets (B frames) are shifted away by it too.
TEST(FilesMadeElsewhere, Mp4AndMovPlayTheirPicturesAndSoundAsFfmpegDoes)
{
    const Case cases[] = {
        {"mp4, 8 kHz mono", makeFile("aac8k.mp4", sound(8000, 1)), true},
        {"mp4, 16 kHz mono", makeFile("aac16k.mp4", sound(16000, 1)), true},
        {"mp4, 44.1 kHz stereo", makeFile("aac44k.mp4", sound(44100, 2)), true},
        {"mov, 48 kHz stereo", makeFile("aac48k.mov", sound(48000, 2)), true},
        {"mp4, H.265, 48 kHz mono", makeFile("hevc48k.mp4", sound(48000, 1, kH265 + std::string(" -tag:v hvc1"))), true},
    };
    for (const Case& c : cases)
        expectAsFfmpeg(c, 230);
}

// Fragmented MP4, whose samples all lie in movie fragments (moof, traf, trun) behind a moov with
// empty tables: ffmpeg's (the base offset in each fragment's header) and GStreamer's (fragments
// based at their moof, one track each).
TEST(FilesMadeElsewhere, FragmentedMp4PlaysItsPicturesAndSoundAsFfmpegDoes)
{
    const Case cases[] = {
        {"ffmpeg, frag_keyframe+empty_moov", testMedia("fragmented_ffmpeg.mp4"), true},
        {"GStreamer mp4mux, 500 ms fragments", testMedia("fragmented_gst.mp4"), true},
    };
    for (const Case& c : cases)
        expectAsFfmpeg(c, 250);
}

// A file of sound only plays its sound as ffmpeg does, and once it has ended the port stands at
// its last frame, by fraction and by time.
TEST(FilesMadeElsewhere, SoundOnlyMp4EndsAtItsLastFrame)
{
    const std::string path = testMedia("sound_only.mp4");
    const std::vector<int16_t> sound = ffmpegSound(path);
    const std::vector<long> soundTimes = probeTimes(path, "a");
    ASSERT_FALSE(soundTimes.empty());
    Played played;
    unsigned total = 0;
    playFile(251, path, &played, &total);
    std::lock_guard<std::mutex> g(played.lock);
    EXPECT_TRUE(played.pictures.empty());
    EXPECT_FLOAT_EQ(played.endPosition, 1.0f);
    EXPECT_NEAR(long(played.endTime), soundTimes.back(), 1);
    expectSoundAs(played, sound, path);
}

// A file cut by a stream copy keeps the pictures and sound from the key frame before the cut;
// its edit starts at the cut: what lies before is decoded, neither shown nor heard, nor counted,
// but for the picture on screen at the cut. Sound delayed by an empty edit starts with the
// picture of its time.
TEST(FilesMadeElsewhere, EditsThatCutOrDelayATrackArePlayedAsFfmpegPlaysThem)
{
    Source long3s = sound(16000, 1);
    long3s.clickAt = 1.2;
    long3s.seconds = 3;
    Source late = sound(16000, 1);
    late.audioInput = "-itsoffset 0.5";
    const std::string cut = cutFile(makeFile("whole.mp4", long3s), "cut.mp4", 0.5);
    const std::string cutNearASecond = cutFile(makeFile("whole_second.mp4", long3s), "cut_second.mp4", 0.97);
    const Case cases[] = {
        // The cut lies half into picture 12, which is shown for its second half.
        {"cut", cut, false, shownFromTheEdit(cut, 12)},
        // Half the pictures are cut away: the time left is under two seconds.
        {"cut near a second", cutNearASecond, false, shownFromTheEdit(cutNearASecond, 24)},
        {"sound delayed", makeFile("delayed.mp4", late), true},
    };
    for (const Case& c : cases)
        expectAsFfmpeg(c, 231);

    // The delayed sound is read with the pictures of its time: after each picture decoded before it.
    const std::string& delayed = cases[2].path;
    const long soundStart = probeTimes(delayed, "a").at(0);
    ASSERT_GT(soundStart, 400);
    const std::vector<long> decodeTimes = probeTimes(delayed, "v", "packet=dts_time");
    const size_t before = size_t(std::count_if(decodeTimes.begin(), decodeTimes.end(), [&](long t) { return t <= soundStart; }));
    Demuxed demuxed;
    const int port = 232;
    ASSERT_EQ(PLAY_SetDemuxCallBack(port, &demux, &demuxed), 1);
    Played played;
    unsigned total = 0;
    playFile(port, delayed, &played, &total);
    const std::vector<DemuxedFrame> frames = demuxed.frames();
    const auto firstSound = std::find_if(frames.begin(), frames.end(), [](const DemuxedFrame& f) { return f.info.frameType == 2; });
    ASSERT_NE(firstSound, frames.end());
    EXPECT_EQ(size_t(firstSound - frames.begin()), before);
}

// A file cut half into picture 12 (its video edit starts at media time 7424 of 12800 a second):
// that picture is on screen at the edit's start and is shown from there for the rest of its time,
// the next at its own time in the edit (20 ms), each picture as ffmpeg decodes it; once the file
// has ended the port stands at the last picture's time.
TEST(FilesMadeElsewhere, ThePictureOnScreenAtAnEditsStartIsShownFromIt)
{
    const std::string path = testMedia("cut_mid_picture.mp4");
    const std::vector<std::string> reference = shownFromTheEdit(path, 12);
    // The media's own times, the edit list left aside: the cut came 500 ms after the first picture.
    const std::vector<long> media = probeTimes(path, "v", "frame=pts_time", "-ignore_editlist 1");
    ASSERT_EQ(media.size(), reference.size() + 12);
    const long start = media[0] + 500;
    Played played;
    unsigned total = 0;
    playFile(254, path, &played, &total);
    std::lock_guard<std::mutex> g(played.lock);
    EXPECT_EQ(played.pictures, reference) << span(played.pictures, reference);
    EXPECT_EQ(total, reference.size());
    ASSERT_EQ(played.pictureStamps.size(), reference.size());
    for (size_t i = 0; i < reference.size(); ++i)
        EXPECT_NEAR(played.pictureStamps[i], std::max(0L, media[i + 12] - start), 1) << "picture " << i;
    EXPECT_NEAR(long(played.endTime), media.back() - start, 1);
}

// Frame numbers and times of a cut file count the pictures shown: a seek made at picture 30 to
// the key frame at 500 ms (picture 13, behind the half picture at the cut) plays on from there.
TEST(FilesMadeElsewhere, ASeekInACutFileCountsTheShownPicturesOnly)
{
    Source long3s = sound(16000, 1);
    long3s.clickAt = 1.2;
    long3s.seconds = 3;
    const std::string cut = cutFile(makeFile("seek_whole.mp4", long3s), "seek_cut.mp4", 0.5);
    const std::vector<std::string> reference = shownFromTheEdit(cut, 12);
    ASSERT_EQ(reference.size(), 63u);
    const struct
    {
        const char* name;
        std::function<int(int)> seek;
    } seeks[] = {
        {"by frame", [](int port) { return PLAY_SetCurrentFrameNum(port, 13); }},
        {"by time", [](int port) { return PLAY_SetPlayedTimeEx(port, 500); }},
    };
    const int port = 233;
    for (const auto& s : seeks)
    {
        Played played;
        played.holdAt = 30;
        unsigned total = 0;
        playFile(port, cut, &played, &total, [&] { EXPECT_EQ(s.seek(port), 1) << s.name; });
        std::lock_guard<std::mutex> g(played.lock);
        // The pictures up to where the seek took effect, then the file from picture 13 on.
        const std::vector<std::string> tail(reference.begin() + 13, reference.end());
        const std::vector<std::string>& got = played.pictures;
        ASSERT_GE(got.size(), tail.size()) << s.name << ": " << span(got, reference);
        const size_t head = got.size() - tail.size();
        EXPECT_GE(head, 30u) << s.name << ": " << span(got, reference);
        EXPECT_TRUE(std::equal(tail.begin(), tail.end(), got.begin() + long(head))) << s.name << ": " << span(got, reference);
        EXPECT_TRUE(head <= reference.size() && std::equal(got.begin(), got.begin() + long(head), reference.begin()))
            << s.name << ": " << span(got, reference);
        EXPECT_EQ(total, 63u) << s.name;
    }
}

// A transport stream file plays as the same stream fed to a stream port does. ffmpeg puts many
// AAC frames into one PES packet: at 48 kHz stereo more sound than 64 KiB of samples.
TEST(FilesMadeElsewhere, TransportStreamFilesPlay)
{
    const Case cases[] = {
        {"H.264, 44.1 kHz mono", makeFile("h264.ts", sound(44100, 1)), true},
        {"H.265, 16 kHz stereo", makeFile("h265.ts", sound(16000, 2, kH265)), true},
        {"H.264, 48 kHz stereo", makeFile("h264_48k.ts", sound(48000, 2)), true},
    };
    for (const Case& c : cases)
        expectAsFfmpeg(c, 234);
}

// FLV with H.264 and AAC as ffmpeg and GStreamer's flvmux write it (the recordings of
// tests/media, a key picture every 12, B frames): the sound tags between the pictures leave the
// pictures' numbers unbroken, the tag that ends the sequence is no picture, and each picture is
// stamped at its composition time; every picture comes at the highest speed and at normal speed.
TEST(FilesMadeElsewhere, FlvFilesPlayEveryPictureAsFfmpegDoes)
{
    const Case cases[] = {
        {"ffmpeg", std::string(VIDREL_TEST_MEDIA) + "/h264_aac_ffmpeg.flv", true},
        {"GStreamer", std::string(VIDREL_TEST_MEDIA) + "/h264_aac_gst.flv", true},
    };
    for (const Case& c : cases)
    {
        expectAsFfmpeg(c, 240);
        const std::vector<std::string> reference = ffmpegPictures(c.path);
        Played played;
        unsigned total = 0;
        playFile(241, c.path, &played, &total, nullptr, nullptr, nullptr, true);
        std::lock_guard<std::mutex> g(played.lock);
        EXPECT_EQ(played.pictures, reference) << c.name << " at speed 1: " << span(played.pictures, reference);
    }
}

// Matroska as ffmpeg writes it by default (each key frame opens with an SEI, the parameter sets
// are in CodecPrivate only, H.264's or H.265's) and with the parameter sets in front of each key
// frame; at 8 kHz the first AAC frame comes ahead of the first picture, and sound may start half
// a second ahead.
TEST(FilesMadeElsewhere, MatroskaFilesPlayTheirPicturesAndSoundAsFfmpegDoes)
{
    Source inBand = sound(48000, 2);
    inBand.extra = "-bsf:v dump_extra=freq=keyframe";
    Source soundFirst = sound(48000, 1);
    soundFirst.videoInput = "-itsoffset 0.5";
    soundFirst.seconds = 2.5;
    const Case cases[] = {
        {"default, 8 kHz mono", makeFile("aac8k.mkv", sound(8000, 1)), true},
        {"parameter sets in band, 48 kHz stereo", makeFile("aac48k_inband.mkv", inBand), true},
        {"sound ahead of the pictures", makeFile("sound_first.mkv", soundFirst), true},
        {"H.265, 44.1 kHz stereo", makeFile("hevc44k.mkv", sound(44100, 2, kH265)), true},
    };
    for (const Case& c : cases)
        expectAsFfmpeg(c, 235);
}

// Matroska whose tracks are compressed (ContentEncoding): mkvmerge's zlib on both tracks, and the
// leading bytes common to every video frame stripped into the track header.
TEST(FilesMadeElsewhere, CompressedMatroskaTracksPlayAsFfmpegDoes)
{
    const Case cases[] = {
        {"zlib", testMedia("compressed_zlib.mkv"), true},
        {"header stripping", testMedia("compressed_stripped.mkv"), true},
    };
    for (const Case& c : cases)
        expectAsFfmpeg(c, 252);
}

// A track packed in a way the reader does not undo (here bzlib, named in place of the header
// stripping) is refused with an error, and the file's other track plays.
TEST(FilesMadeElsewhere, AMatroskaTrackPackedInAnUnreadWayIsRefused)
{
    MediaKit::Bytes bytes = MediaKit::readFile(testMedia("compressed_stripped.mkv"));
    // ContentCompAlgo 3, its size written on 8 bytes.
    const uint8_t algorithm[] = {0x42, 0x54, 0x01, 0, 0, 0, 0, 0, 0, 0x01, 0x03};
    const auto at = std::search(bytes.begin(), bytes.end(), algorithm, algorithm + sizeof algorithm);
    ASSERT_NE(at, bytes.end());
    at[sizeof algorithm - 1] = 1;
    const std::string path = mediaDir() + "/bzlib_video.mkv";
    MediaKit::writeFile(path, bytes);
    // The sound track is that of the file as made.
    const std::vector<int16_t> sound = ffmpegSound(testMedia("compressed_stripped.mkv"));
    LogTail log;
    Played played;
    unsigned total = 0;
    playFile(253, path, &played, &total);
    std::lock_guard<std::mutex> g(played.lock);
    EXPECT_TRUE(played.pictures.empty());
    EXPECT_EQ(log.count("is stored with a content encoding that is not read"), 1u) << log.text();
    expectSoundAs(played, sound, path);
}

// A file in which nothing can be played is refused at the open, the log saying why, and the port
// stays free: Matroska whose every track is packed in a way the reader does not undo (here both
// of mkvmerge's zlib tracks named encrypted), VP9 with Opus in Matroska and in MP4, MP4 of H.264
// and AAC encrypted (cenc), VP8 with WMA in ASF, and Flash screen video with Nellymoser in FLV.
// ffmpeg decodes those it has the means for (the cenc file with its key): they hold pictures,
// only none the library reads. And noise, refused from its first 16 MiB: the word another maker's
// stream is known by comes six times only further on (in 2 GB of noise the sixth came 65 MB in,
// and the noise, read that far on the opener's thread, opened as that maker's stream); or within
// them, and that maker's stream finds nothing to play there (the old code opened it as that stream).
TEST(FilesMadeElsewhere, AFileWithNothingPlayableIsRefusedAtTheOpen)
{
    MediaKit::Bytes noise(24 << 20);
    std::mt19937 random(109);
    for (unsigned char& b : noise)
        b = static_cast<unsigned char>(random());
    for (size_t mib = 17; mib <= 22; ++mib)
        std::memcpy(noise.data() + (mib << 20), "JVS", 3);
    const std::string noisePath = mediaDir() + "/noise.bin";
    MediaKit::writeFile(noisePath, noise);
    // Noise of 4 MiB with the words other makers' streams are known by in its first MiB: told as
    // their streams, in which nothing is found to play.
    const std::string markedPaths[] = {mediaDir() + "/noise_zwsj.bin", mediaDir() + "/noise_h3c.bin"};
    const MediaKit::Bytes marks[] = {{'J', 'V', 'S'}, {0x57, 0x13, 0x00, 0x00}};
    for (size_t k = 0; k < 2; ++k)
    {
        MediaKit::Bytes marked(noise.begin(), noise.begin() + (4 << 20));
        for (size_t n = 1; n <= 6; ++n)
            std::copy(marks[k].begin(), marks[k].end(), marked.begin() + static_cast<long>(n << 16));
        MediaKit::writeFile(markedPaths[k], marked);
    }

    MediaKit::Bytes bytes = MediaKit::readFile(testMedia("compressed_zlib.mkv"));
    // Each track's empty ContentCompression becomes an empty ContentEncryption.
    const uint8_t compression[] = {0x62, 0x40, 0x83, 0x50, 0x34, 0x80};
    size_t tracks = 0;
    for (auto at = bytes.begin(); (at = std::search(at, bytes.end(), compression, compression + 6)) != bytes.end(); ++tracks)
        at[4] = 0x35;
    ASSERT_EQ(tracks, 2u);
    const std::string encryptedMkv = mediaDir() + "/encrypted.mkv";
    MediaKit::writeFile(encryptedMkv, bytes);
    const struct
    {
        const char* name;
        std::string path;
        const char* ffmpegInput; // options ffmpeg decodes it with; null when it does not
        size_t pictures;
        const char* why = ""; // what the log says beside
    } cases[] = {
        {"mkv, every track encrypted", encryptedMkv, nullptr, 0},
        {"mkv, VP9 and Opus", testMedia("vp9_opus.mkv"), "", 50},
        {"mp4, VP9 and Opus", testMedia("vp9_opus.mp4"), "", 50},
        {"mp4, encrypted", testMedia("encrypted.mp4"), "-decryption_key 76a6c65c5ea762046bd749a2e632ccbb", 50},
        {"asf, VP8 and WMA", testMedia("vp8_wma.asf"), "", 25},
        {"flv, screen video and Nellymoser", testMedia("flashsv_nellymoser.flv"), "", 25},
        {"noise", noisePath, nullptr, 0, "of no format the library knows"},
        {"noise with another maker's words", markedPaths[0], nullptr, 0, "its first 16 MiB hold no picture or sound"},
        {"noise with the H3c block word", markedPaths[1], nullptr, 0, "its first 16 MiB hold no picture or sound"},
    };
    const int port = 254;
    for (const auto& c : cases)
    {
        if (c.ffmpegInput)
        {
            EXPECT_EQ(ffmpegPictures(c.path, c.ffmpegInput).size(), c.pictures) << c.name;
        }
        LogTail log;
        EXPECT_EQ(PLAY_OpenFile(port, c.path.c_str()), 0) << c.name;
        EXPECT_TRUE(log.contains("nothing in the file can be played")) << c.name << ": " << log.text();
        EXPECT_TRUE(log.contains(c.why)) << c.name << ": " << log.text();
        EXPECT_TRUE(log.contains("open file failed. port:" + std::to_string(port))) << c.name;
        EXPECT_EQ(PLAY_CloseFile(port), 0) << c.name << ": the port is free";
    }
}

namespace {

// The file with the value of its video track's interlace flag set anew, or the flag taken out
// (value -1: the element becomes a Void of the same size).
std::string withInterlaceFlag(const std::string& from, const std::string& name, int value)
{
    MediaKit::Bytes bytes = MediaKit::readFile(from);
    const std::string codec = "V_MPEG4/ISO/AVC";
    const auto track = std::search(bytes.begin(), bytes.end(), codec.begin(), codec.end());
    const uint8_t flag[] = {0x9A, 0x81};
    const auto at = std::search(track, bytes.end(), flag, flag + 2);
    EXPECT_TRUE(track != bytes.end() && at - track < 200) << from;
    if (at == bytes.end())
        return from;
    if (value < 0)
    {
        at[0] = 0xEC;
        at[2] = 0;
    }
    else
        at[2] = uint8_t(value);
    const std::string path = mediaDir() + "/" + name;
    MediaKit::writeFile(path, bytes);
    return path;
}

// The interlace kind of each video frame in the index the port hands out.
std::vector<int> indexedInterlace(int port, const std::string& path)
{
    Calls calls;
    std::vector<int> kinds;
    EXPECT_EQ(PLAY_SetFileRefCallBack(port, &fileRef, &calls), 1);
    EXPECT_EQ(PLAY_OpenFile(port, path.c_str()), 1) << path;
    EXPECT_TRUE(eventually([&] { return calls.count("ref") > 0; })) << path;
    unsigned size = 0;
    EXPECT_EQ(PLAY_GetRefValue(port, nullptr, &size), 1) << path;
    std::vector<unsigned char> index(size);
    EXPECT_EQ(PLAY_GetRefValue(port, index.data(), &size), 1) << path;
    // Behind a 40-byte head, 540-byte records: 28 bytes of place, then the frame's description
    // (its type at 4, its interlace kind at 32).
    for (size_t at = 40; at + 540 <= size_t(size); at += 540)
        if (index[at + 28 + 4] == 1)
            kinds.push_back(index[at + 28 + 32]);
    EXPECT_EQ(PLAY_CloseFile(port), 1);
    return kinds;
}

} // namespace

// Matroska's interlace flag: a track flagged interlaced (or, its flag undetermined, given an
// order of fields) is the interlaced kind, decoded on one thread; a track flagged progressive or
// saying nothing is progressive. Either way every picture is the frame the decoder gives, as
// ffmpeg shows it (it does not deinterlace unless asked): an interlaced H.264 frame comes out of
// the decoder with its two fields woven line by line, and combining its upper and lower halves
// as two fields, as for a camera's stacked fields, would stripe it.
TEST(FilesMadeElsewhere, MatroskaInterlaceFlagsAreHonoured)
{
    Source top = sound(16000, 1);
    top.extra = "-flags +ildct+ilme -field_order tt";
    Source bottom = sound(16000, 1);
    bottom.extra = "-flags +ildct+ilme -field_order bb";
    const std::string progressive = makeFile("progressive.mkv", sound(16000, 1));
    const std::string topFirst = makeFile("interlaced_tt.mkv", top);
    const struct
    {
        Case play;
        int kind; // 2 progressive, 1 interlaced
    } cases[] = {
        {{"flagged progressive", progressive, true}, 2},
        {{"no flag", withInterlaceFlag(progressive, "no_flag.mkv", -1), true}, 2},
        {{"interlaced, top field first", topFirst, true}, 1},
        {{"interlaced, bottom field first", makeFile("interlaced_bb.mkv", bottom), true}, 1},
        {{"undetermined, top field first", withInterlaceFlag(topFirst, "undetermined_tt.mkv", 0), true}, 1},
    };
    for (const auto& c : cases)
    {
        expectAsFfmpeg(c.play, 236);
        const std::vector<int> kinds = indexedInterlace(237, c.play.path);
        EXPECT_EQ(kinds.size(), 50u) << c.play.name;
        EXPECT_EQ(kinds, std::vector<int>(kinds.size(), c.kind)) << c.play.name;
    }
}

// A seek while playing at the highest speed, on every kind of file made elsewhere, by number and
// by time: to a key frame, and to a picture behind one, which is decoded from its key frame on
// (the decode callback sees each picture decoded). A file cut by a stream copy sought to its
// first picture decodes what lies before its edit again, without handing it out.
TEST(FilesMadeElsewhere, ASeekWhilePlayingDecodesOnFromTheKeyFrame)
{
    Source longer = sound(16000, 1);
    longer.seconds = 3;
    Source interlaced = sound(16000, 1);
    interlaced.extra = "-flags +ildct+ilme -field_order tt";
    const struct
    {
        const char* name;
        std::string path;
        bool cut; // sought to its first picture
    } files[] = {
        {"mp4", makeFile("seek.mp4", sound(16000, 1)), false},
        {"mov", makeFile("seek.mov", sound(48000, 2)), false},
        {"ts, H.264", makeFile("seek_h264.ts", sound(44100, 1)), false},
        {"ts, H.265", makeFile("seek_h265.ts", sound(16000, 2, kH265)), false},
        {"mkv", makeFile("seek.mkv", sound(8000, 1)), false},
        {"mkv, interlaced", makeFile("seek_interlaced.mkv", interlaced), false},
        {"mp4 cut", cutFile(makeFile("seek_long.mp4", longer), "seek_long_cut.mp4", 0.5), true},
        // GStreamer's, with the parameter sets only in front of the first picture.
        {"ts, H.265, sets once", std::string(VIDREL_TEST_MEDIA) + "/h265_sets_once_gst.ts", false},
        {"ts, H.264, sets once", std::string(VIDREL_TEST_MEDIA) + "/h264_sets_once_gst.ts", false},
    };
    const struct
    {
        const char* name;
        unsigned picture;
        bool byTime;
    } seeks[] = {{"to a key frame by number", 25, false}, {"to a key frame by time", 25, true},
                 {"behind a key frame by number", 31, false}};
    const int port = 238;
    for (const auto& f : files)
    {
        const std::vector<std::string> reference = f.cut ? shownFromTheEdit(f.path, 12) : ffmpegPictures(f.path);
        ASSERT_EQ(reference.size(), f.cut ? 63u : 50u) << f.name;
        for (const auto& s : seeks)
        {
            const unsigned target = f.cut ? 0 : s.picture;
            const unsigned key = f.cut ? 0 : 25;
            const std::string what = std::string(f.name) + ", " + s.name;
            Played played;
            played.holdAt = 40;
            unsigned total = 0;
            playFile(port, f.path, &played, &total, [&] {
                EXPECT_EQ(s.byTime ? PLAY_SetPlayedTimeEx(port, target * 40) : PLAY_SetCurrentFrameNum(port, target), 1)
                    << what;
            });
            std::lock_guard<std::mutex> g(played.lock);
            // The pictures up to where the seek took effect, then the file from the key frame on.
            const std::vector<std::string> tail(reference.begin() + key, reference.end());
            const std::vector<std::string>& got = played.pictures;
            ASSERT_GE(got.size(), tail.size()) << what << ": " << span(got, reference);
            const size_t head = got.size() - tail.size();
            EXPECT_GE(head, 40u) << what << ": " << span(got, reference);
            EXPECT_TRUE(std::equal(tail.begin(), tail.end(), got.begin() + long(head))) << what << ": " << span(got, reference);
            EXPECT_TRUE(head <= reference.size() && std::equal(got.begin(), got.begin() + long(head), reference.begin()))
                << what << ": " << span(got, reference);
            EXPECT_EQ(total, reference.size()) << what;
        }
    }
}

// Transport streams whose parameter sets come once, in front of the first picture (GStreamer's):
// played at normal speed and sought to the middle, they play on from the key frame at 1 s, the
// decoder made anew there given the sets the stream carried at its start.
TEST(FilesMadeElsewhere, ASeekToTheMiddleOfAStreamWithItsParameterSetsOnceDecodesOn)
{
    const int port = 242;
    for (const char* name : {"h265_sets_once_gst.ts", "h264_sets_once_gst.ts"})
    {
        const std::string path = std::string(VIDREL_TEST_MEDIA) + "/" + name;
        const std::vector<std::string> reference = ffmpegPictures(path);
        ASSERT_EQ(reference.size(), 50u) << name;
        Played played;
        played.holdAt = 5;
        unsigned total = 0;
        playFile(port, path, &played, &total, [&] { EXPECT_EQ(PLAY_SetPlayPos(port, 0.5f), 1) << name; }, nullptr,
                 nullptr, true);
        std::lock_guard<std::mutex> g(played.lock);
        const std::vector<std::string> tail(reference.begin() + 25, reference.end());
        const std::vector<std::string>& got = played.pictures;
        ASSERT_GE(got.size(), tail.size()) << name << ": " << span(got, reference);
        const size_t head = got.size() - tail.size();
        EXPECT_TRUE(std::equal(tail.begin(), tail.end(), got.begin() + long(head))) << name << ": " << span(got, reference);
        EXPECT_TRUE(head >= 5 && head < 25 && std::equal(got.begin(), got.begin() + long(head), reference.begin()))
            << name << ": " << span(got, reference);
    }
}

// After a seek to a picture behind its key frame, the pictures before it are decoded but not
// shown. The decoder hands a picture out some frames after its own (it reorders B frames, and
// its threads run ahead): what comes out while the target is fed still lies before it, and the
// first picture shown is the target's own, at normal speed and at the highest. The seek comes
// while picture 2 is on its way: nothing shown before it lies at the target's key frame or later.
TEST(FilesMadeElsewhere, ASeekBehindAKeyFrameShowsTheTargetFirst)
{
    const struct
    {
        const char* name;
        std::string path;
    } files[] = {
        {"mp4", makeFile("behind.mp4", sound(16000, 1))},
        {"ts, H.264", makeFile("behind_h264.ts", sound(16000, 1))},
        {"ts, H.265", makeFile("behind_h265.ts", sound(16000, 1, kH265))},
        {"mkv", makeFile("behind.mkv", sound(16000, 1))},
    };
    const unsigned key = 25, target = 31;
    const int port = 239;
    for (const auto& f : files)
    {
        const std::vector<std::string> reference = ffmpegPictures(f.path);
        ASSERT_EQ(reference.size(), 50u) << f.name;
        for (const bool normalSpeed : {true, false})
        {
            const std::string what = std::string(f.name) + (normalSpeed ? " at speed 1" : " at speed 60");
            Played played, shown;
            played.holdAt = 2;
            unsigned total = 0;
            playFile(port, f.path, &played, &total, [&] { EXPECT_EQ(PLAY_SetCurrentFrameNum(port, target), 1) << what; },
                     nullptr, &shown, normalSpeed);
            std::lock_guard<std::mutex> g(shown.lock);
            std::vector<long> at;
            for (const std::string& sum : shown.pictures)
                at.push_back(long(std::find(reference.begin(), reference.end(), sum) - reference.begin()));
            const auto after = std::find_if(at.begin(), at.end(), [&](long i) { return i >= long(key); });
            ASSERT_NE(after, at.end()) << what << ": " << span(shown.pictures, reference);
            // At the highest speed the pacer shows only some of the pictures.
            if (normalSpeed)
            {
                EXPECT_EQ(*after, long(target)) << what << ": " << span(shown.pictures, reference);
            }
            EXPECT_TRUE(*after >= long(target) && std::is_sorted(after, at.end()) && at.back() < long(reference.size()))
                << what << ": " << span(shown.pictures, reference);
        }
    }
}
