// Every picture a port hands its decode callback, checked against ffmpeg's own decode of the same
// file (framemd5), in display order: after a seek while playing, at the end of a stream fed in
// blocks, and the pictures of a file played at normal speed, each shown at its time.
#include "ApiKit.h"
#include "ApiMedia.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

using namespace ApiKit;

namespace {

// A 2-s clip of 50 pictures, 176 x 144, made by ffmpeg with the given video options.
std::string makeClip(const std::string& name, const std::string& videoOptions)
{
    const std::string path = mediaDir() + "/" + name;
    const std::string cmd = "ffmpeg -y -v error -f lavfi -i testsrc=size=176x144:rate=25 -t 2 " + videoOptions + " '" + path + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return path;
}

// The pictures of a decode callback, in the order they came, with the time each came.
struct Pictures
{
    std::vector<std::string> sums() const
    {
        std::lock_guard<std::mutex> g(lock);
        return m_sums;
    }
    std::vector<std::chrono::steady_clock::time_point> times() const
    {
        std::lock_guard<std::mutex> g(lock);
        return m_times;
    }
    size_t size() const
    {
        std::lock_guard<std::mutex> g(lock);
        return m_sums.size();
    }
    // Waits until the picture of holdAt waits in the callback.
    bool waitHeld()
    {
        return eventually([&] {
            std::lock_guard<std::mutex> g(lock);
            return held;
        });
    }
    void release()
    {
        {
            std::lock_guard<std::mutex> g(lock);
            letGo = true;
        }
        turn.notify_all();
    }
    std::vector<int> rates() const
    {
        std::lock_guard<std::mutex> g(lock);
        return m_rates;
    }
    mutable std::mutex lock;
    std::vector<std::string> m_sums;
    std::vector<std::chrono::steady_clock::time_point> m_times;
    std::vector<int> m_rates; // frames per second, as each picture's record gives it
    // The picture of this number, when set, waits in the callback until let go.
    size_t holdAt = size_t(-1);
    bool held = false;
    bool letGo = false;
    std::condition_variable turn;
};

void onPicture(int, unsigned char* buffer, int size, PlayFrameInfo* info, void* user, int)
{
    if (info->type != 3 || size != info->width * info->height * 3 / 2)
        return;
    Pictures& p = *static_cast<Pictures*>(user);
    const std::string sum = md5Hex(buffer, size_t(size));
    std::unique_lock<std::mutex> g(p.lock);
    if (p.m_sums.size() == p.holdAt)
    {
        p.held = true;
        p.turn.notify_all();
        p.turn.wait(g, [&] { return p.letGo; });
    }
    p.m_sums.push_back(sum);
    p.m_times.push_back(std::chrono::steady_clock::now());
    p.m_rates.push_back(info->rate);
}

const char* kH265 = "-c:v libx265 -pix_fmt yuv420p -x265-params log-level=none:bframes=3:keyint=25:min-keyint=25:scenecut=0";
// Each group closed: its key frame is an IDR picture.
const char* kH265Closed = "-c:v libx265 -pix_fmt yuv420p -x265-params log-level=none:bframes=3:keyint=25:min-keyint=25:scenecut=0:open-gop=0";
const char* kH264 = "-c:v libx264 -pix_fmt yuv420p -preset ultrafast -bf 3 -g 25 -keyint_min 25 -sc_threshold 0";

} // namespace

// A seek while playing starts afresh at the key frame: the pictures the decoder held from before
// the seek, and its picture order, do not carry over.
TEST(LibrarySeek, PicturesAfterASeekWhilePlayingAreTheFileFromTheKeyFrameOn)
{
    struct Case
    {
        const char* name;
        const char* options;
        std::function<int(int)> seek; // to picture 25, a key frame
    } cases[] = {
        {"seek_h265_frame.mp4", kH265, [](int port) { return PLAY_SetCurrentFrameNum(port, 25); }},
        {"seek_h265_time.mp4", kH265, [](int port) { return PLAY_SetPlayedTimeEx(port, 1000); }},
        {"seek_h264_frame.mp4", kH264, [](int port) { return PLAY_SetCurrentFrameNum(port, 25); }},
        {"seek_h264_time.mp4", kH264, [](int port) { return PLAY_SetPlayedTimeEx(port, 1000); }},
    };
    const int port = 210;
    for (const Case& c : cases)
    {
        const std::string path = makeClip(c.name, c.options);
        const std::vector<std::string> reference = ffmpegPictures(path);
        ASSERT_EQ(reference.size(), 50u) << c.name;
        Pictures pictures;
        Calls calls;
        ASSERT_EQ(PLAY_SetFileEndCallBack(port, &fileEnd, &calls), 1);
        ASSERT_EQ(PLAY_OpenFile(port, path.c_str()), 1) << c.name;
        ASSERT_EQ(PLAY_SetDecCallBackEx(port, &onPicture, &pictures), 1);
        ASSERT_EQ(PLAY_Play(port, nullptr), 1);
        ASSERT_EQ(PLAY_SetPlaySpeed(port, 1.0f), 1);
        // The decoder runs ahead of the display; it is past picture 35 well before the end.
        ASSERT_TRUE(eventually([&] { return pictures.size() >= 36; })) << c.name;
        const size_t before = pictures.size();
        ASSERT_EQ(c.seek(port), 1) << c.name;
        ASSERT_TRUE(eventually([&] { return calls.count("end") > 0; })) << c.name;
        EXPECT_EQ(PLAY_Stop(port), 1);
        EXPECT_EQ(PLAY_CloseFile(port), 1);

        // The file's pictures up to where the seek took effect, then 25 .. 49, nothing else.
        const std::vector<std::string> got = pictures.sums();
        const std::vector<std::string> tail(reference.begin() + 25, reference.end());
        ASSERT_GE(got.size(), tail.size()) << c.name << ": " << span(got, reference);
        const size_t head = got.size() - tail.size();
        EXPECT_GE(head, before) << c.name;
        EXPECT_TRUE(std::equal(tail.begin(), tail.end(), got.begin() + long(head))) << c.name << ": " << span(got, reference);
        EXPECT_TRUE(head <= reference.size() && std::equal(got.begin(), got.begin() + long(head), reference.begin()))
            << c.name << ": " << span(got, reference);
    }
}

// Played fast the decoder runs several threads, at normal speed one; the change is made at a
// key frame by a new decoder. The pictures the old one still held (reordering, frame threads)
// are the end of the group before the key frame: they come all the same, in order. Behind the
// key frame of an open group come pictures that refer to the group before; there the old
// decoder goes on. The new decoder of a stream that carried its parameter sets once, at its start
// (GStreamer's transport stream of tests/media), is given them with the key frame.
TEST(LibrarySpeed, PicturesHeldWhenASpeedChangeRemakesTheDecoderAllCome)
{
    const struct
    {
        const char* name;
        const char* options;
    } cases[] = {{"speed_h264.mp4", kH264}, {"speed_h265.mp4", kH265}, {"speed_h265_closed.mp4", kH265Closed},
                 {"h264_sets_once_gst.ts", nullptr}};
    const int port = 212;
    for (const auto& c : cases)
    {
        const std::string path = c.options ? makeClip(c.name, c.options) : std::string(VIDREL_TEST_MEDIA) + "/" + c.name;
        const std::vector<std::string> reference = ffmpegPictures(path);
        ASSERT_EQ(reference.size(), 50u) << c.name;
        Pictures pictures;
        pictures.holdAt = 3;
        Calls calls;
        ASSERT_EQ(PLAY_SetFileEndCallBack(port, &fileEnd, &calls), 1);
        ASSERT_EQ(PLAY_OpenFile(port, path.c_str()), 1) << c.name;
        ASSERT_EQ(PLAY_SetDecCallBackEx(port, &onPicture, &pictures), 1);
        // Without a window the first group is decoded at the highest speed, with its threads.
        ASSERT_EQ(PLAY_Play(port, nullptr), 1);
        ASSERT_TRUE(pictures.waitHeld()) << c.name;
        // Still inside the first group: the next key frame sees normal speed.
        ASSERT_EQ(PLAY_SetPlaySpeed(port, 1.0f), 1);
        pictures.release();
        ASSERT_TRUE(eventually([&] { return calls.count("end") > 0; })) << c.name;
        EXPECT_EQ(PLAY_Stop(port), 1);
        EXPECT_EQ(PLAY_CloseFile(port), 1);
        EXPECT_EQ(pictures.sums(), reference) << c.name << ": " << span(pictures.sums(), reference);
    }
}

namespace {

// Opens the port for a stream and plays it, its pictures going to pictures.
bool playStream(int port, Pictures& pictures)
{
    return PLAY_SetStreamOpenMode(port, 1) == 1 && PLAY_OpenStream(port, nullptr, 0, 8 << 20) == 1 &&
           PLAY_SetDecCallBackEx(port, &onPicture, &pictures) == 1 && PLAY_Play(port, nullptr) == 1;
}

// Feeds the whole file in blocks of changing sizes, each block again until the port takes it.
bool feed(int port, const MediaKit::Bytes& bytes)
{
    size_t at = 0;
    for (size_t n : MediaKit::unevenBlocks(bytes.size()))
    {
        unsigned char* block = const_cast<unsigned char*>(bytes.data() + at);
        if (!eventually([&] {
                if (PLAY_InputData(port, block, unsigned(n)))
                    return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                return false;
            }))
            return false;
        at += n;
    }
    return true;
}

} // namespace

// A stream fed whole gives every picture but the unit the parser keeps until more data comes:
// once the input has stopped for a while, and when the stream is closed right after its last
// frame went to the decoder.
TEST(LibraryStream, EveryPictureOfAStreamFedWholeArrivesInOrder)
{
    MediaKit::DavOptions options;
    options.seconds = 2;
    const MediaKit::Recording dav = MediaKit::makeDav(mediaDir(), "stream_tail.dav", options);
    const std::string raw = MediaKit::makeH264(2, 25, 25);
    const std::vector<std::string> reference = ffmpegPictures(raw);
    ASSERT_EQ(reference.size(), 50u);
    struct Case
    {
        const char* name;
        MediaKit::Bytes bytes;
        bool closeAtOnce;
        unsigned mode; // 1: a file stream, decoded by several threads at the highest speed
    } cases[] = {
        {"raw H.264, idle", MediaKit::readFile(raw), false, 1},
        {"QZAV, idle", dav.bytes, false, 1},
        {"raw H.264, closed", MediaKit::readFile(raw), true, 1},
        {"QZAV, closed", dav.bytes, true, 1},
        {"QZAV, real time, closed", dav.bytes, true, 0},
    };
    const int port = 211;
    for (const Case& c : cases)
    {
        Pictures pictures;
        ASSERT_EQ(PLAY_SetStreamOpenMode(port, c.mode), 1) << c.name;
        ASSERT_EQ(PLAY_OpenStream(port, nullptr, 0, 8 << 20), 1) << c.name;
        ASSERT_EQ(PLAY_SetDecCallBackEx(port, &onPicture, &pictures), 1);
        // Without a window: the highest speed, several decoding threads.
        ASSERT_EQ(PLAY_Play(port, nullptr), 1);
        ASSERT_TRUE(feed(port, c.bytes)) << c.name;
        if (c.closeAtOnce)
            ASSERT_TRUE(eventually([&] { return PLAY_GetSourceBufferRemain(port) == 0; })) << c.name;
        else
            EXPECT_TRUE(eventually([&] { return pictures.size() >= reference.size() - 1; }))
                << c.name << ": " << span(pictures.sums(), reference);
        EXPECT_EQ(PLAY_CloseStream(port), 1);
        const std::vector<std::string> got = pictures.sums();
        EXPECT_GE(got.size(), reference.size() - 1) << c.name << ": " << span(got, reference);
        EXPECT_TRUE(got.size() <= reference.size() && std::equal(got.begin(), got.end(), reference.begin()))
            << c.name << ": " << span(got, reference);
    }
}

// Input that stops in the middle of a key-frame interval: the pictures so far come out while it
// waits, and the stream then goes on from where it stopped, every picture in its order.
TEST(LibraryStream, AStreamThatStopsMidwayGoesOnWhereItStopped)
{
    MediaKit::DavOptions options;
    options.seconds = 2;
    const MediaKit::Recording dav = MediaKit::makeDav(mediaDir(), "stream_midway.dav", options);
    const std::vector<std::string> reference = ffmpegPictures(MediaKit::makeH264(2, 25, 25));
    ASSERT_EQ(reference.size(), 50u);
    // Up to and with picture 37 and the sound after it.
    size_t split = 0, videos = 0;
    for (const MediaKit::Frame& f : dav.frames)
    {
        if (f.type == 1 && videos++ == 38)
            break;
        split = size_t(f.offset + f.length);
    }
    const MediaKit::Bytes first(dav.bytes.begin(), dav.bytes.begin() + long(split));
    const MediaKit::Bytes rest(dav.bytes.begin() + long(split), dav.bytes.end());
    const int port = 212;
    for (unsigned mode : {1u, 0u})
    {
        Pictures pictures;
        ASSERT_EQ(PLAY_SetStreamOpenMode(port, mode), 1);
        ASSERT_EQ(PLAY_OpenStream(port, nullptr, 0, 8 << 20), 1);
        ASSERT_EQ(PLAY_SetDecCallBackEx(port, &onPicture, &pictures), 1);
        ASSERT_EQ(PLAY_Play(port, nullptr), 1);
        ASSERT_TRUE(feed(port, first));
        EXPECT_TRUE(eventually([&] { return pictures.size() >= 38; })) << mode << ": " << span(pictures.sums(), reference);
        ASSERT_TRUE(feed(port, rest));
        EXPECT_TRUE(eventually([&] { return pictures.size() >= reference.size(); })) << mode << ": " << span(pictures.sums(), reference);
        EXPECT_EQ(PLAY_CloseStream(port), 1);
        EXPECT_EQ(pictures.sums(), reference) << mode << ": " << span(pictures.sums(), reference);
    }
}

// FLV with H.264 and AAC fed as a stream (the recordings of tests/media, ffmpeg's and GStreamer's):
// the sound tags between the pictures take no picture numbers, and the tag that ends the
// sequence is no picture: every picture comes, in order.
TEST(LibraryStream, EveryPictureOfAnFlvStreamArrivesInOrder)
{
    const int port = 222;
    for (const char* name : {"h264_aac_ffmpeg.flv", "h264_aac_gst.flv"})
    {
        const std::string path = std::string(VIDREL_TEST_MEDIA) + "/" + name;
        const std::vector<std::string> reference = ffmpegPictures(path);
        ASSERT_EQ(reference.size(), 50u) << name;
        Pictures pictures;
        ASSERT_TRUE(playStream(port, pictures)) << name;
        ASSERT_TRUE(feed(port, MediaKit::readFile(path))) << name;
        EXPECT_TRUE(eventually([&] { return pictures.size() >= reference.size(); })) << name;
        EXPECT_EQ(PLAY_CloseStream(port), 1);
        EXPECT_EQ(pictures.sums(), reference) << name << ": " << span(pictures.sums(), reference);
    }
}

namespace {

// The H.264 that the H3c recording of tests/media carries: the payloads of its video blocks.
std::string h3cVideo()
{
    const MediaKit::Bytes blocks = MediaKit::readFile(std::string(VIDREL_TEST_MEDIA) + "/h264_blocks.h3c");
    MediaKit::Bytes video;
    for (size_t at = 0; at + 24 <= blocks.size();)
    {
        const size_t length = blocks[at + 18] | size_t(blocks[at + 19]) << 8;
        if (blocks[at + 17] == 6)
            video.insert(video.end(), blocks.begin() + long(at + 24), blocks.begin() + long(at + 24 + length));
        at += 24 + length;
    }
    const std::string es = mediaDir() + "/h3c_video.h264";
    MediaKit::writeFile(es, video);
    return es;
}

} // namespace

// Another camera maker's H3c blocks (tests/media: each picture in two blocks, a sound block behind
// it) fed as a stream: the sound blocks take no picture numbers, and every picture comes, in order,
// as ffmpeg decodes the H.264 the blocks carry.
TEST(LibraryStream, EveryPictureOfAnH3cStreamArrivesInOrder)
{
    const MediaKit::Bytes blocks = MediaKit::readFile(std::string(VIDREL_TEST_MEDIA) + "/h264_blocks.h3c");
    const std::vector<std::string> reference = ffmpegPictures(h3cVideo());
    ASSERT_EQ(reference.size(), 50u);
    const int port = 223;
    for (const bool normalSpeed : {true, false})
    {
        const char* what = normalSpeed ? "at speed 1" : "at the highest speed";
        Pictures pictures;
        ASSERT_TRUE(playStream(port, pictures));
        if (normalSpeed)
        {
            ASSERT_EQ(PLAY_SetPlaySpeed(port, 1.0f), 1);
        }
        ASSERT_TRUE(feed(port, blocks));
        EXPECT_TRUE(eventually([&] { return pictures.size() >= reference.size(); })) << what;
        EXPECT_EQ(PLAY_CloseStream(port), 1);
        EXPECT_EQ(pictures.sums(), reference) << what << ": " << span(pictures.sums(), reference);
    }
}

// Other makers' recordings opened as files (tests/media): H3c, each picture in two blocks with a
// sound block behind it, and Liyuan, whose units the parser rewrites. Read back from the file,
// each picture is what the stream gives, not the bytes where its last block lies: every picture
// comes, in order, as ffmpeg decodes the H.264 the recording carries, at the highest speed and at
// speed 1.
TEST(LibraryFile, EveryPictureOfAnotherMakersRecordingComesInOrder)
{
    const struct
    {
        const char* name;
        std::string carried;
    } cases[] = {{"h264_blocks.h3c", h3cVideo()},
                 {"h264_units.liyuan", std::string(VIDREL_TEST_MEDIA) + "/h264_units.h264"}};
    const int port = 224;
    for (const auto& c : cases)
    {
        const std::vector<std::string> reference = ffmpegPictures(c.carried);
        ASSERT_EQ(reference.size(), 50u) << c.name;
        for (const bool normalSpeed : {false, true})
        {
            const std::string what = std::string(c.name) + (normalSpeed ? " at speed 1" : " at the highest speed");
            Pictures pictures;
            Calls calls;
            ASSERT_EQ(PLAY_SetFileEndCallBack(port, &fileEnd, &calls), 1);
            ASSERT_EQ(PLAY_OpenFile(port, (std::string(VIDREL_TEST_MEDIA) + "/" + c.name).c_str()), 1) << what;
            ASSERT_EQ(PLAY_SetDecCallBackEx(port, &onPicture, &pictures), 1);
            ASSERT_EQ(PLAY_Play(port, nullptr), 1);
            if (normalSpeed)
            {
                ASSERT_EQ(PLAY_SetPlaySpeed(port, 1.0f), 1);
            }
            EXPECT_TRUE(eventually([&] { return calls.count("end") > 0; })) << what;
            EXPECT_EQ(PLAY_Stop(port), 1);
            EXPECT_EQ(PLAY_CloseFile(port), 1);
            EXPECT_EQ(pictures.sums(), reference) << what << ": " << span(pictures.sums(), reference);
        }
    }
}

// A transport stream with B frames fed as a stream: the pictures are sent out of order, so that
// the first steps between their presentation times are several frames long. Every picture, those
// of the first group too, plays at the stream's rate (ffmpeg's 25 per second): at a quarter of
// it, the first second of the stream took four.
TEST(LibraryStream, PicturesOfATransportStreamWithBFramesHaveItsRateFromTheFirstOn)
{
    const int port = 221;
    const struct
    {
        const char* name;
        const char* options;
    } codecs[] = {{"h264", kH264}, {"h265", kH265}};
    for (const auto& codec : codecs)
    {
        const std::string path = makeClip(std::string("rate_") + codec.name + ".ts", codec.options);
        const std::vector<std::string> reference = ffmpegPictures(path);
        ASSERT_EQ(reference.size(), 50u) << codec.name;
        Pictures pictures;
        ASSERT_TRUE(playStream(port, pictures)) << codec.name;
        ASSERT_EQ(PLAY_SetPlaySpeed(port, 1.0f), 1);
        ASSERT_TRUE(feed(port, MediaKit::readFile(path))) << codec.name;
        // The last frames may wait in the parser for more data.
        EXPECT_TRUE(eventually([&] { return pictures.size() >= 40; })) << codec.name;
        EXPECT_EQ(PLAY_CloseStream(port), 1);
        const std::vector<std::string> got = pictures.sums();
        EXPECT_TRUE(got.size() >= 40 && std::equal(reference.begin(), reference.begin() + 40, got.begin()))
            << codec.name << ": " << span(got, reference);
        const std::vector<int> rates = pictures.rates();
        EXPECT_EQ(rates, std::vector<int>(rates.size(), 25)) << codec.name;
    }
}

// At normal speed each picture is shown at its time, whatever the number of processors. A slot
// visited only every few passes shows its pictures late, in bursts, and throws some away; here the
// shown pictures are the file's in order (a machine that stalls may make the pacer throw one now
// and then, never many) and the median distance from their times is a few milliseconds.
TEST(LibraryPacing, AFilePlayedAtNormalSpeedShowsEveryPictureAtItsTime)
{
    const std::string path = makeClip("pacing.mp4", kH264);
    const std::vector<std::string> reference = ffmpegPictures(path);
    ASSERT_EQ(reference.size(), 50u);
    const int port = 213;
    Pictures shown;
    Calls calls;
    ASSERT_EQ(PLAY_SetFileEndCallBack(port, &fileEnd, &calls), 1);
    ASSERT_EQ(PLAY_OpenFile(port, path.c_str()), 1);
    ASSERT_EQ(PLAY_SetVisibleDecCallBack(port, &onPicture, &shown), 1);
    ASSERT_EQ(PLAY_Play(port, nullptr), 1);
    ASSERT_EQ(PLAY_SetPlaySpeed(port, 1.0f), 1);
    ASSERT_TRUE(eventually([&] { return calls.count("end") > 0; }));
    EXPECT_EQ(PLAY_Stop(port), 1);
    EXPECT_EQ(PLAY_CloseFile(port), 1);

    // Each shown picture's number in the file.
    const std::vector<std::string> sums = shown.sums();
    const auto times = shown.times();
    std::vector<int> numbers;
    size_t from = 0;
    for (const std::string& sum : sums)
    {
        const auto it = std::find(reference.begin() + long(from), reference.end(), sum);
        ASSERT_NE(it, reference.end()) << "shown out of order: " << span(sums, reference);
        numbers.push_back(int(it - reference.begin()));
        from = size_t(it - reference.begin()) + 1;
    }
    EXPECT_GE(numbers.size(), reference.size() - 3) << span(sums, reference);
    ASSERT_GE(numbers.size(), 10u);
#if defined(__SANITIZE_THREAD__)
    // Under the thread checker every memory access is many times slower and the display thread
    // meets the clock late whenever the machine is busy: order and number are checked there, the
    // times in the builds that keep time.
    return;
#endif
    // Against the pictures' own times, 40 ms apart, from the picture shown in the middle.
    std::vector<double> late;
    const size_t mid = numbers.size() / 2;
    for (size_t i = 0; i < numbers.size(); ++i)
    {
        const double ms = std::chrono::duration<double, std::milli>(times[i] - times[mid]).count();
        late.push_back(std::abs(ms - double(numbers[i] - numbers[mid]) * 40.0));
    }
    std::sort(late.begin(), late.end());
    EXPECT_LE(late[late.size() / 2], 3.0) << "median milliseconds from the picture's time";
}

namespace {

// The process's standard output and error, sent to a file while it lives.
class HostStreams
{
public:
    HostStreams() : m_path(mediaDir() + "/host_streams.txt")
    {
        std::fflush(stdout);
        std::fflush(stderr);
        const int fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        m_out = ::dup(1);
        m_err = ::dup(2);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::close(fd);
    }
    // What was written while captured; standard output and error are back.
    std::string take()
    {
        std::fflush(stdout);
        std::fflush(stderr);
        ::dup2(m_out, 1);
        ::dup2(m_err, 2);
        ::close(m_out);
        ::close(m_err);
        const MediaKit::Bytes bytes = MediaKit::readFile(m_path);
        return std::string(bytes.begin(), bytes.end());
    }

private:
    std::string m_path;
    int m_out, m_err;
};

bool playToEnd(int port, const std::string& path)
{
    Calls calls;
    bool ended = PLAY_SetFileEndCallBack(port, &fileEnd, &calls) == 1 && PLAY_OpenFile(port, path.c_str()) == 1 &&
                 PLAY_Play(port, nullptr) == 1 && eventually([&] { return calls.count("end") > 0; });
    PLAY_Stop(port);
    PLAY_CloseFile(port);
    return ended;
}

} // namespace

// The library writes nothing to its host's standard output or error: the file layer's read
// errors at the end of a raw or QZAV file, and the decoder's complaints about a damaged picture,
// go to the library's log.
TEST(LibraryNoise, NothingReachesTheHostsStreams)
{
    MediaKit::DavOptions options;
    options.seconds = 2;
    const MediaKit::Recording dav = MediaKit::makeDav(mediaDir(), "noise.dav", options);
    MediaKit::Bytes raw = MediaKit::readFile(MediaKit::makeH264(2, 25, 25));
    // The middle of the stream overwritten: slices that cannot be decoded.
    for (size_t i = raw.size() * 4 / 10; i < raw.size() * 5 / 10; ++i)
        raw[i] = uint8_t(0x5A + i);
    const std::string damaged = mediaDir() + "/noise_damaged.h264";
    MediaKit::writeFile(damaged, raw);
    LogTail log;
    HostStreams streams;
    const bool davEnded = playToEnd(214, dav.path);
    const bool rawEnded = playToEnd(214, damaged);
    const std::string written = streams.take();
    EXPECT_TRUE(davEnded);
    EXPECT_TRUE(rawEnded);
    EXPECT_EQ(written, "");
    EXPECT_TRUE(log.contains("fread get error"));
    EXPECT_TRUE(log.contains("[h264]")) << "the decoder's own messages";
}

// A paused stream whose decoder waits for a free picture buffer still closes at once, and the
// pictures it decoded came in order.
TEST(LibraryStream, APausedStreamWithEveryBufferTakenCloses)
{
    MediaKit::DavOptions options;
    options.seconds = 2;
    const MediaKit::Recording dav = MediaKit::makeDav(mediaDir(), "stream_paused.dav", options);
    const std::vector<std::string> reference = ffmpegPictures(MediaKit::makeH264(2, 25, 25));
    const int port = 215;
    Pictures pictures;
    ASSERT_TRUE(playStream(port, pictures));
    ASSERT_EQ(PLAY_Pause(port, 1), 1);
    // As much as the port takes: a paused port refuses input once its buffers are full.
    size_t at = 0;
    for (size_t n : MediaKit::unevenBlocks(dav.bytes.size()))
    {
        if (!PLAY_InputData(port, const_cast<unsigned char*>(dav.bytes.data() + at), unsigned(n)))
            break;
        at += n;
    }
    // The decoder runs ahead of the paused display until the buffers are taken: then no picture
    // comes while frames wait in the source.
    ASSERT_TRUE(eventually([&] { return pictures.size() >= 10 && PLAY_GetSourceBufferRemain(port) > 0; }));
    size_t seen = 0, same = 0;
    ASSERT_TRUE(eventually([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        same = pictures.size() == seen ? same + 1 : 0;
        seen = pictures.size();
        return same >= 3;
    }));
    std::atomic<int> closed{-1};
    std::thread closer([&] { closed = PLAY_CloseStream(port); });
    if (!eventually([&] { return closed.load() != -1; }))
    {
        // The closing thread cannot be got back: end the program with the failure.
        std::fprintf(stderr, "PLAY_CloseStream of a paused stream port did not return\n");
        std::_Exit(1);
    }
    closer.join();
    EXPECT_EQ(closed.load(), 1);
    const std::vector<std::string> got = pictures.sums();
    EXPECT_TRUE(got.size() <= reference.size() && std::equal(got.begin(), got.end(), reference.begin()))
        << span(got, reference);
}

namespace {

// Where each NAL unit of a raw H.264 stream begins (at its start code) and its type.
std::vector<std::pair<size_t, int>> nalUnits(const MediaKit::Bytes& bytes)
{
    std::vector<std::pair<size_t, int>> units;
    for (size_t i = 0; i + 3 < bytes.size(); ++i)
        if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1)
        {
            units.emplace_back(i > 0 && bytes[i - 1] == 0 ? i - 1 : i, bytes[i + 3] & 31);
            i += 2;
        }
    return units;
}

} // namespace

// A reset of a stream port's source starts the decoder afresh: after it, every picture is one of
// the stream fed then, none that the decoder held from before (a stream with B-frames), and none
// that was on its way to the decode callback when the reset was called.
TEST(LibraryStream, AfterAResetOfTheSourceEveryPictureIsFromTheNewFeed)
{
    const std::string path = makeClip("reset_bframes.h264", std::string(kH264) + " -f h264");
    const std::vector<std::string> reference = ffmpegPictures(path);
    ASSERT_EQ(reference.size(), 50u);
    const MediaKit::Bytes bytes = MediaKit::readFile(path);
    // First the stream up to (without) its 39th picture in decode order, then again from the key
    // frame of picture 25 (its parameter sets) to the end.
    size_t cut = 0, key = 0;
    int slices = 0, sets = 0;
    for (const auto& unit : nalUnits(bytes))
    {
        if ((unit.second == 1 || unit.second == 5) && slices++ == 38)
            cut = unit.first;
        if (unit.second == 7 && sets++ == 1)
            key = unit.first;
    }
    ASSERT_GT(cut, key);
    const MediaKit::Bytes first(bytes.begin(), bytes.begin() + long(cut));
    MediaKit::Bytes again(bytes.begin() + long(key), bytes.end());
    // An end of stream, so that the parser lets the last picture go.
    again.insert(again.end(), {0, 0, 0, 1, 11});
    const std::vector<std::string> tail(reference.begin() + 25, reference.end());
    // Before the reset the pictures so far come in their order (all but those held, or, once the
    // input has stopped for a while, all the fed frames give). After it, in real time the pacer
    // may throw a late picture away: there they come in their order, some perhaps missing; a file
    // stream gives each of them. Held: the reset comes while the callback holds the 11th picture.
    struct Case
    {
        unsigned mode;
        bool whole;
        bool held;
    } cases[] = {{1, true, false}, {0, false, false}, {1, true, true}};
    const int port = 216;
    for (const Case& c : cases)
    {
        Pictures pictures;
        if (c.held)
            pictures.holdAt = 10;
        ASSERT_EQ(PLAY_SetStreamOpenMode(port, c.mode), 1);
        ASSERT_EQ(PLAY_OpenStream(port, nullptr, 0, 8 << 20), 1);
        ASSERT_EQ(PLAY_SetDecCallBackEx(port, &onPicture, &pictures), 1);
        ASSERT_EQ(PLAY_Play(port, nullptr), 1);
        ASSERT_TRUE(feed(port, first));
        size_t before = 0;
        if (!c.held)
        {
            // Every frame went to the decoder; it holds pictures back (reordering, frame threads)
            // until more comes or the input has stopped for a while.
            ASSERT_TRUE(eventually([&] { return PLAY_GetSourceBufferRemain(port) == 0 && pictures.size() >= 10; }))
                << c.mode << ": " << span(pictures.sums(), reference);
            ASSERT_EQ(PLAY_ResetSourceBuffer(port), 1);
            before = pictures.size();
        }
        else
        {
            ASSERT_TRUE(pictures.waitHeld());
            std::atomic<bool> returned{false};
            std::atomic<int> reset{-1};
            std::thread resetter([&] {
                reset = PLAY_ResetSourceBuffer(port);
                before = pictures.size();
                returned = true;
            });
            // The reset must not return while the picture is on its way: it is given a second to
            // do so wrongly, then the picture goes on.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            while (!returned && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            pictures.release();
            resetter.join();
            ASSERT_EQ(reset.load(), 1);
        }
        ASSERT_TRUE(feed(port, again));
        EXPECT_TRUE(eventually([&] {
            const std::vector<std::string> got = pictures.sums();
            return got.size() > before && got.back() == reference.back();
        })) << c.mode << ": " << span(pictures.sums(), reference);
        EXPECT_EQ(PLAY_CloseStream(port), 1);

        const std::vector<std::string> got = pictures.sums();
        const std::vector<std::string> head(got.begin(), got.begin() + long(before));
        const std::vector<std::string> after(got.begin() + long(before), got.end());
        // Each picture's place in the reference (first and second feed), -1 when it is none.
        const auto places = [](const std::vector<std::string>& sums, const std::vector<std::string>& in) {
            std::vector<long> at;
            for (const std::string& s : sums)
            {
                const auto it = std::find(in.begin(), in.end(), s);
                at.push_back(it == in.end() ? -1 : long(it - in.begin()));
            }
            return at;
        };
        const std::vector<long> headAt = places(head, reference);
        const std::vector<long> afterAt = places(after, tail);
        const auto inOrder = [](const std::vector<long>& at) {
            return std::find(at.begin(), at.end(), -1) == at.end() && std::is_sorted(at.begin(), at.end()) &&
                   std::adjacent_find(at.begin(), at.end()) == at.end();
        };
        EXPECT_TRUE(inOrder(headAt)) << c.mode << c.held << ": " << span(head, reference);
        EXPECT_TRUE(inOrder(afterAt)) << c.mode << c.held << ": " << span(after, reference);
        if (c.whole)
        {
            EXPECT_EQ(after, tail) << span(after, reference);
        }
    }
}

namespace {

struct Codec
{
    const char* name;
    const char* options; // libx264 or libx265, with reordering
    const char* raw;     // ffmpeg's format of the elementary stream
};

const Codec kCodecs[] = {{"h264", kH264, "h264"}, {"h265", kH265, "hevc"}};

// Pieces of ffmpeg's test pattern of different sizes one after the other, each beginning with its
// parameter sets and a key frame, as one raw elementary stream and as one MPEG-TS; and ffmpeg's
// pictures of each piece on its own, in order (ffmpeg's own tool would scale every piece to the
// first size).
struct Pieces
{
    std::string raw;
    std::string ts;
    std::vector<std::string> reference;
    std::vector<size_t> starts; // the number of each piece's first picture
};

Pieces makePieces(const std::string& name, const Codec& codec, const std::vector<std::string>& sizes, int pictures)
{
    Pieces out;
    out.raw = mediaDir() + "/" + name + "." + codec.raw;
    out.ts = mediaDir() + "/" + name + ".ts";
    MediaKit::Bytes raw;
    std::string list;
    for (size_t i = 0; i < sizes.size(); ++i)
    {
        const std::string piece = mediaDir() + "/" + name + "_" + std::to_string(i);
        const std::string source = "ffmpeg -y -v error -f lavfi -i testsrc=size=" + sizes[i] + ":rate=25 -frames:v " +
                                   std::to_string(pictures) + " " + codec.options;
        EXPECT_EQ(MediaKit::run(source + " -f " + codec.raw + " '" + piece + "." + codec.raw + "'"), 0);
        EXPECT_EQ(MediaKit::run(source + " '" + piece + ".ts'"), 0);
        const MediaKit::Bytes bytes = MediaKit::readFile(piece + "." + codec.raw);
        raw.insert(raw.end(), bytes.begin(), bytes.end());
        list += "file '" + piece + ".ts'\n";
        out.starts.push_back(out.reference.size());
        const std::vector<std::string> sums = ffmpegPictures(piece + "." + codec.raw);
        EXPECT_EQ(sums.size(), size_t(pictures)) << piece;
        out.reference.insert(out.reference.end(), sums.begin(), sums.end());
    }
    MediaKit::writeFile(out.raw, raw);
    MediaKit::writeFile(out.ts + ".txt", MediaKit::Bytes(list.begin(), list.end()));
    EXPECT_EQ(MediaKit::run("ffmpeg -y -v error -f concat -safe 0 -i '" + out.ts + ".txt' -c copy '" + out.ts + "'"), 0);
    return out;
}

// The pictures of got from `from` on are pictures of reference after its first `from`, each
// later than the one before. A stream closed while its last piece is decoded is cut in decode
// order: a B-frame not yet fed is missing there, while the P-frame fed before it still comes.
bool inOrderAfter(const std::vector<std::string>& got, const std::vector<std::string>& reference, size_t from)
{
    size_t next = from;
    for (size_t i = from; i < got.size(); ++i)
    {
        const auto it = std::find(reference.begin() + long(next), reference.end(), got[i]);
        if (it == reference.end())
            return false;
        next = size_t(it - reference.begin()) + 1;
    }
    return true;
}

} // namespace

// A stream whose picture size changes makes its decoder anew at each change; the pictures the old
// decoder still holds (reordering, frame threads) are the end of the piece before and come first.
// Every picture comes, in order, each of its own size: files and streams, at the highest speed
// (several decoding threads) and at normal speed. A stream's last frames may wait in the parser
// for more data, and it is closed once the pieces before the last are in: there every piece but
// the last is checked whole, and the last one's pictures in order.
TEST(LibrarySizeChange, EveryPictureAroundAChangeOfSizeComesInOrder)
{
    const int port = 217;
    for (const Codec& codec : kCodecs)
    {
        const Pieces pieces = makePieces(std::string("sizes_") + codec.name, codec, {"176x144", "96x64", "128x96", "160x120"}, 20);
        ASSERT_EQ(pieces.reference.size(), 80u);
        struct Case
        {
            const char* source; // "file", or "raw" or "ts" fed as a stream
            bool normalSpeed;
        } cases[] = {{"file", false}, {"file", true}, {"raw", false}, {"raw", true}, {"ts", false}, {"ts", true}};
        for (const Case& c : cases)
        {
            const std::string source = c.source;
            const std::string what = std::string(codec.name) + " " + source + (c.normalSpeed ? " at speed 1" : " at speed 60");
            Pictures pictures;
            Calls calls;
            const bool file = source == "file";
            if (file)
            {
                ASSERT_EQ(PLAY_SetFileEndCallBack(port, &fileEnd, &calls), 1);
                ASSERT_EQ(PLAY_OpenFile(port, pieces.raw.c_str()), 1) << what;
            }
            else
            {
                ASSERT_EQ(PLAY_SetStreamOpenMode(port, 1), 1);
                ASSERT_EQ(PLAY_OpenStream(port, nullptr, 0, 8 << 20), 1) << what;
            }
            ASSERT_EQ(PLAY_SetDecCallBackEx(port, &onPicture, &pictures), 1);
            ASSERT_EQ(PLAY_Play(port, nullptr), 1);
            if (c.normalSpeed)
            {
                ASSERT_EQ(PLAY_SetPlaySpeed(port, 1.0f), 1);
            }
            const size_t whole = file ? pieces.reference.size() : pieces.starts.back();
            if (file)
            {
                ASSERT_TRUE(eventually([&] { return calls.count("end") > 0; })) << what;
                EXPECT_EQ(PLAY_Stop(port), 1);
                EXPECT_EQ(PLAY_CloseFile(port), 1);
            }
            else
            {
                ASSERT_TRUE(feed(port, MediaKit::readFile(source == "ts" ? pieces.ts : pieces.raw))) << what;
                EXPECT_TRUE(eventually([&] { return pictures.size() >= whole; })) << what;
                EXPECT_EQ(PLAY_CloseStream(port), 1);
            }
            const std::vector<std::string> got = pictures.sums();
            const std::vector<std::string> want(pieces.reference.begin(), pieces.reference.begin() + long(whole));
            EXPECT_TRUE(got.size() >= whole && std::equal(want.begin(), want.end(), got.begin()) &&
                        inOrderAfter(got, pieces.reference, whole))
                << what << ": " << span(got, pieces.reference);
        }
    }
}

// A seek to the first picture of a piece, past one change of size, plays that piece and the next
// whole: the decoder made after the seek gives up what it holds at the next change too.
TEST(LibrarySizeChange, AfterASeekPastAChangeTheNextChangeLosesNothing)
{
    const int port = 218;
    for (const Codec& codec : kCodecs)
    {
        const Pieces pieces = makePieces(std::string("sizes_seek_") + codec.name, codec, {"176x144", "96x64", "160x120"}, 20);
        ASSERT_EQ(pieces.reference.size(), 60u);
        for (const bool normalSpeed : {false, true})
        {
            Pictures pictures;
            pictures.holdAt = 2;
            Calls calls;
            ASSERT_EQ(PLAY_SetFileEndCallBack(port, &fileEnd, &calls), 1);
            ASSERT_EQ(PLAY_OpenFile(port, pieces.raw.c_str()), 1) << codec.name;
            ASSERT_EQ(PLAY_SetDecCallBackEx(port, &onPicture, &pictures), 1);
            ASSERT_EQ(PLAY_Play(port, nullptr), 1);
            if (normalSpeed)
            {
                ASSERT_EQ(PLAY_SetPlaySpeed(port, 1.0f), 1);
            }
            // The seek comes while the third picture is on its way, well before the first change.
            ASSERT_TRUE(pictures.waitHeld()) << codec.name;
            ASSERT_EQ(PLAY_SetCurrentFrameNum(port, unsigned(pieces.starts[1])), 1) << codec.name;
            pictures.release();
            ASSERT_TRUE(eventually([&] { return calls.count("end") > 0; })) << codec.name;
            EXPECT_EQ(PLAY_Stop(port), 1);
            EXPECT_EQ(PLAY_CloseFile(port), 1);

            // Pictures of the first piece in order, then the second and third pieces whole.
            const std::vector<std::string> got = pictures.sums();
            const std::vector<std::string> tail(pieces.reference.begin() + long(pieces.starts[1]), pieces.reference.end());
            const size_t head = got.size() >= tail.size() ? got.size() - tail.size() : 0;
            EXPECT_TRUE(got.size() >= tail.size() && std::equal(tail.begin(), tail.end(), got.begin() + long(head)) &&
                        head <= pieces.starts[1] && std::equal(got.begin(), got.begin() + long(head), pieces.reference.begin()))
                << codec.name << (normalSpeed ? " at speed 1" : " at speed 60") << ": " << span(got, pieces.reference);
        }
    }
}

// Pictures of every size an encoder makes, down to 16 x 16, decode as ffmpeg decodes them: a
// picture is taken for one field of a frame only when the frame says it is twice as tall.
TEST(LibrarySmallPictures, EverySizeDecodesAsFfmpegDecodesIt)
{
    const char* sizes[] = {"16x16", "34x18", "48x32", "64x48", "80x64", "96x64", "128x64", "144x72", "176x80"};
    const int port = 219;
    for (const Codec& codec : kCodecs)
        for (const char* size : sizes)
        {
            const std::string what = std::string(codec.name) + " " + size;
            const std::string path = mediaDir() + "/small_" + codec.name + "_" + size + ".mp4";
            const std::string cmd = "ffmpeg -y -v error -f lavfi -i testsrc=size=" + std::string(size) +
                                    ":rate=25 -frames:v 30 " + codec.options + " '" + path + "'";
            ASSERT_EQ(MediaKit::run(cmd), 0) << cmd;
            const std::vector<std::string> reference = ffmpegPictures(path);
            ASSERT_EQ(reference.size(), 30u) << what;
            Pictures pictures;
            Calls calls;
            ASSERT_EQ(PLAY_SetFileEndCallBack(port, &fileEnd, &calls), 1);
            ASSERT_EQ(PLAY_OpenFile(port, path.c_str()), 1) << what;
            ASSERT_EQ(PLAY_SetDecCallBackEx(port, &onPicture, &pictures), 1);
            ASSERT_EQ(PLAY_Play(port, nullptr), 1);
            ASSERT_TRUE(eventually([&] { return calls.count("end") > 0; })) << what;
            EXPECT_EQ(PLAY_Stop(port), 1);
            EXPECT_EQ(PLAY_CloseFile(port), 1);
            const std::vector<std::string> got = pictures.sums();
            EXPECT_TRUE(got == reference) << what << ": " << span(got, reference);
        }
}
