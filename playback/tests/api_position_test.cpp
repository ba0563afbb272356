// Play control and positions of file ports: speeds and directions, positions by fraction, time,
// frame number, key frame and calendar time, the file's index handed out and taken back, and
// MP4 files from the packager and from ffmpeg played to their end.
#include "ApiKit.h"
#include "ApiMedia.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace ApiKit;
using MediaKit::Recording;

namespace {

PLAY_HWND const kNoWindow = reinterpret_cast<PLAY_HWND>(-1);

// A file port whose index is complete; closed at the end.
class IndexedFile : public ::testing::Test
{
protected:
    void open(int p, const std::string& path)
    {
        port = p;
        ASSERT_EQ(PLAY_SetFileRefCallBack(port, &fileRef, &calls), 1);
        ASSERT_EQ(PLAY_OpenFile(port, path.c_str()), 1);
        ASSERT_TRUE(eventually([&] { return calls.count("ref") == 1; }));
    }
    void TearDown() override
    {
        if (port >= 0)
        {
            EXPECT_EQ(PLAY_CloseFile(port), 1);
        }
    }
    // The recording's index of the video frame with that number.
    static size_t videoFrame(const Recording& r, uint32_t number)
    {
        for (size_t i = 0; i < r.frames.size(); ++i)
            if (r.frames[i].type == 1 && r.frames[i].videoNumber == number)
                return i;
        return r.frames.size();
    }
    int port = -1;
    Calls calls;
    // Written by the library's threads until the port closes in TearDown.
    Demuxed demuxed;
    Calls events;
};

struct Civil
{
    int hour, minute, second;
};

Civil civil(uint32_t t)
{
    const time_t v = time_t(t);
    struct tm tm;
    gmtime_r(&v, &tm);
    return {tm.tm_hour, tm.tm_min, tm.tm_sec};
}

} // namespace

TEST_F(IndexedFile, KeyFramesAreFoundByFrameNumberTimeAndCalendarTime)
{
    const Recording& r = davGop50();
    open(40, r.path);
    EXPECT_EQ(PLAY_GetFileTotalFrames(port), 100u);
    EXPECT_EQ(PLAY_GetFileTime(port), 3u); // the last picture starts at 3960 ms
    const size_t key0 = videoFrame(r, 0), key50 = videoFrame(r, 50);
    // By time the index counts frames over the duration cut to whole seconds (3000 ms here);
    // past the last key frame there is no next one, and the last is given.
    const struct
    {
        const char* name;
        unsigned value, type;
        bool next;
        size_t frame;
    } cases[] = {
        {"frame 60", 60, 1, false, key50},     {"frame 49", 49, 1, false, key0},   {"frame 50", 50, 1, false, key50},
        {"after frame 10", 10, 1, true, key50}, {"after frame 60", 60, 1, true, key50},
        {"2100 ms", 2100, 2, false, key50},     {"1500 ms", 1500, 2, false, key0},
    };
    for (const auto& c : cases)
    {
        KeyFramePosition pos;
        std::memset(&pos, 0x5A, sizeof pos);
        const int found = c.next ? PLAY_GetNextKeyFramePos(port, c.value, c.type, &pos)
                                 : PLAY_GetKeyFramePos(port, c.value, c.type, &pos);
        ASSERT_EQ(found, 1) << c.name;
        const MediaKit::Frame& f = r.frames[c.frame];
        EXPECT_EQ(uint64_t(pos.fileOffset), f.offset) << c.name;
        EXPECT_EQ(uint32_t(pos.frameLength), f.length) << c.name;
        EXPECT_EQ(uint32_t(pos.frameNumber), f.videoNumber) << c.name;
        EXPECT_EQ(pos.time, int32_t(f.videoNumber * 40)) << c.name;
        // The caller's reserved bytes are left as they were.
        EXPECT_EQ(pos.reserved[0], 0x5A5A5A5A) << c.name;
    }
    KeyFramePosition pos;
    EXPECT_EQ(PLAY_GetKeyFramePos(port, 100, 1, &pos), 0);
    EXPECT_EQ(PLAY_GetKeyFramePos(port, 60, 1, nullptr), 0);

    // By calendar time: between the key frames the earlier one, its own time written back.
    const Civil second = civil(r.begin + 1);
    PlaySystemTime when = {2016, 3, 6, 3, uint16_t(second.hour), uint16_t(second.minute), uint16_t(second.second), 999};
    std::memset(&pos, 0x5A, sizeof pos);
    ASSERT_EQ(PLAY_GetKeyFramePosByAbsTime(port, &when, &pos), 1);
    EXPECT_EQ(uint64_t(pos.fileOffset), r.frames[key0].offset);
    EXPECT_EQ(pos.frameNumber, 0);
    EXPECT_EQ(pos.reserved[4], 0);
    const Civil first = civil(r.begin);
    EXPECT_EQ(when.year, 2016);
    EXPECT_EQ(when.month, 3);
    EXPECT_EQ(when.day, 3);
    EXPECT_EQ(when.hour, first.hour);
    EXPECT_EQ(when.minute, first.minute);
    EXPECT_EQ(when.second, first.second);
    EXPECT_EQ(when.dayOfWeek, 6);
    EXPECT_EQ(when.milliseconds, 999);
    ASSERT_EQ(PLAY_GetNextKeyFramePosByAbsTime(port, &when, &pos), 1);
    EXPECT_EQ(pos.frameNumber, 50);
    EXPECT_EQ(when.second, civil(r.begin + 2).second);
    EXPECT_EQ(PLAY_GetKeyFramePosByAbsTime(port, nullptr, &pos), 0);
    EXPECT_EQ(PLAY_GetKeyFramePosByAbsTime(port, &when, nullptr), 0);
}

TEST_F(IndexedFile, PositionsAreTakenThroughTheIndex)
{
    const Recording& r = davGop50();
    open(41, r.path);
    ASSERT_EQ(PLAY_SetDemuxCallBack(port, &demux, &demuxed), 1);

    // A time asked for stands until a frame after it has been played.
    ASSERT_EQ(PLAY_SetPlayedTimeEx(port, 2000), 1);
    EXPECT_EQ(PLAY_GetPlayedTimeEx(port), 2000u);
    EXPECT_EQ(PLAY_GetPlayedTime(port), 2u);
    // Calendar times outside the calendar are refused.
    const Civil c = civil(r.begin + 1);
    const struct
    {
        int year, month, day;
        int result;
    } dates[] = {{2016, 13, 3, 0}, {2016, 3, 0, 0}, {0, 3, 3, 0}, {2016, 0, 3, 0}, {2016, 3, 32, 0}, {2016, 3, 3, 1}};
    for (const auto& d : dates)
    {
        PlayDateTime t = {d.year, d.month, d.day, c.hour, c.minute, c.second};
        EXPECT_EQ(PLAY_SetPlayedAbsTime(port, &t), d.result) << d.year << "-" << d.month << "-" << d.day;
    }
    EXPECT_EQ(PLAY_SetPlayedAbsTime(port, nullptr), 0);

    // Positions outside the file are refused.
    for (float bad : {-0.5f, 1.5f, std::nanf("")})
        EXPECT_EQ(PLAY_SetPlayPos(port, bad), 0) << bad;
    EXPECT_EQ(PLAY_SetCurrentFrameNum(port, 25), 1);
    EXPECT_EQ(PLAY_SetCurrentFrameNum(port, 1000), 0);
}

TEST_F(IndexedFile, EachWayOfPositioningStartsReadingAtTheKeyFrameBefore)
{
    // Every way to the middle of the second group: reading starts at its key frame, number 50.
    const Recording& r = davGop50();
    const size_t frame60 = videoFrame(r, 60);
    const Civil at = civil(r.begin + 2);
    const struct
    {
        const char* name;
        std::function<int(int)> position;
    } ways[] = {
        {"fraction", [](int p) { return PLAY_SetPlayPos(p, 0.75f); }},
        {"milliseconds", [](int p) { return PLAY_SetPlayedTimeEx(p, 2500); }},
        {"frame number", [](int p) { return PLAY_SetCurrentFrameNum(p, 60); }},
        {"file offset", [&](int p) { return PLAY_SetPlayPosByFileOffset(p, unsigned(r.frames[frame60].offset)); }},
        {"calendar time", [&](int p) {
             PlayDateTime t = {2016, 3, 3, at.hour, at.minute, at.second};
             return PLAY_SetPlayedAbsTime(p, &t);
         }},
    };
    for (const auto& way : ways)
    {
        SCOPED_TRACE(way.name);
        {
            std::lock_guard<std::mutex> g(demuxed.lock);
            demuxed.m_frames.clear();
        }
        ASSERT_EQ(PLAY_SetDemuxCallBack(42, &demux, &demuxed), 1);
        {
            std::lock_guard<std::mutex> g(calls.lock);
            calls.m_events.clear();
        }
        open(42, r.path);
        ASSERT_EQ(way.position(port), 1);
        ASSERT_EQ(PLAY_Play(port, nullptr), 1);
        ASSERT_TRUE(eventually([&] { return demuxed.size() > 0; }));
        EXPECT_EQ(demuxed.frames().front().frame, r.frameBytes(videoFrame(r, 50)));
        EXPECT_EQ(PLAY_CloseFile(port), 1);
        port = -1;
    }
}

TEST_F(IndexedFile, AFilePlayedToItsEndReportsWhereItStands)
{
    const Recording& r = dav4();
    ASSERT_EQ(PLAY_SetFileIndexProgressCallBack(43, &indexProgress, &events), 1);
    ASSERT_EQ(PLAY_SetFileRefCallBackEx(43, &fileRefEx, &events), 1);
    ASSERT_EQ(PLAY_SetFileTimeDoneCallBack(43, &fileTimeDone, &events), 1);
    ASSERT_EQ(PLAY_SetFileEndCallBack(43, &fileEnd, &events), 1);
    ASSERT_EQ(PLAY_SetPercentCallBack(43, 0, 0, &percent, &events), 1);
    open(43, r.path);
    EXPECT_EQ(PLAY_GetPlayedTimeEx(port), 0u);
    EXPECT_EQ(PLAY_GetPlayedTime(port), 0u);
    ASSERT_EQ(PLAY_SetPercentCallBack(port, 0, 0, &percent, &events), 1);
    ASSERT_EQ(PLAY_Play(port, nullptr), 1);
    ASSERT_TRUE(eventually([&] { return events.count("end") == 1; }));
    EXPECT_EQ(PLAY_GetPlayedFrames(port), 99u);
    EXPECT_EQ(PLAY_GetCurrentFrameNum(port), 99u);
    EXPECT_EQ(PLAY_GetPlayedTimeEx(port), 3960u);
    EXPECT_EQ(PLAY_GetPlayedTime(port), 3u);
    EXPECT_FLOAT_EQ(PLAY_GetPlayPos(port), 1.0f);

    // The index events came first, in their order; the end came last, on a thread of its own.
    const std::vector<std::string> e = events.events();
    const auto at = [&](const std::string& prefix) {
        return std::find_if(e.begin(), e.end(), [&](const std::string& x) { return x.compare(0, prefix.size(), prefix) == 0; }) -
               e.begin();
    };
    EXPECT_LT(at("time 43 " + std::to_string(r.begin) + " "), long(e.size()));
    EXPECT_LT(at("refex 43 1"), at("progress 43 100"));
    EXPECT_LT(at("progress 43 100"), long(e.size()));
    EXPECT_EQ(e.back(), "end 43");
    EXPECT_GE(events.count("percent 43 100"), 1u);
    EXPECT_NE(events.threads().back(), std::this_thread::get_id());

    // Stopped, the port starts again from the beginning.
    EXPECT_EQ(PLAY_Stop(port), 1);
    EXPECT_EQ(PLAY_GetPlayPos(port), 0.0f);
    ASSERT_EQ(PLAY_Play(port, nullptr), 1);
    ASSERT_TRUE(eventually([&] { return events.count("end") == 2; }));
}

TEST_F(IndexedFile, TheIndexIsHandedOutAndTakenBack)
{
    const Recording& r = davGop50();
    open(44, r.path);
    unsigned size = 0;
    ASSERT_EQ(PLAY_GetRefValue(port, nullptr, &size), 1);
    EXPECT_EQ(size, 40u + 540u * unsigned(r.frames.size()));
    std::vector<unsigned char> index(size);
    ASSERT_EQ(PLAY_GetRefValue(port, index.data(), &size), 1);
    EXPECT_EQ(PLAY_GetRefValue(port, index.data(), nullptr), 0);
    unsigned keys = 0;
    ASSERT_EQ(PLAY_GetIRefValue(port, nullptr, &keys), 1);
    EXPECT_EQ(keys, 2u * 40u);

    // A port given the index before its open needs no indexing: the index is complete at once.
    Calls second;
    ASSERT_EQ(PLAY_SetRefValue(45, index.data(), size), 1);
    ASSERT_EQ(PLAY_SetFileRefCallBack(45, &fileRef, &second), 1);
    ASSERT_EQ(PLAY_OpenFile(45, r.path.c_str()), 1);
    EXPECT_EQ(second.count("ref"), 1u);
    EXPECT_EQ(PLAY_GetFileTotalFrames(45), 100u);
    KeyFramePosition pos;
    ASSERT_EQ(PLAY_GetKeyFramePos(45, 70, 1, &pos), 1);
    EXPECT_EQ(pos.frameNumber, 50);
    EXPECT_EQ(PLAY_CloseFile(45), 1);
    // A stream port has no file index.
    ASSERT_EQ(PLAY_OpenStream(46, nullptr, 0, 1 << 20), 1);
    EXPECT_EQ(PLAY_GetRefValue(46, nullptr, &size), 0);
    EXPECT_EQ(PLAY_GetFileTotalFrames(46), 0u);
    EXPECT_EQ(PLAY_GetPlayPos(46), 0.0f);
    EXPECT_EQ(PLAY_SetPlayedTimeEx(46, 100), 0);
    EXPECT_EQ(PLAY_CloseStream(46), 1);
}

TEST_F(IndexedFile, MpegFourFilesPlayToTheirEnd)
{
    const struct
    {
        const char* name;
        std::string path;
        unsigned pictures;
    } files[] = {
        {"packager", MediaKit::makePackagedMp4(mediaDir(), "packaged.mp4", 4, 25, 25), 100},
        {"ffmpeg", MediaKit::makeFfmpegMp4(mediaDir(), "ffmpeg.mp4", 3), 75},
    };
    for (const auto& f : files)
    {
        SCOPED_TRACE(f.name);
        {
            std::lock_guard<std::mutex> g(calls.lock);
            calls.m_events.clear();
        }
        {
            std::lock_guard<std::mutex> g(demuxed.lock);
            demuxed.m_frames.clear();
        }
        ASSERT_EQ(PLAY_SetDemuxCallBack(47, &demux, &demuxed), 1);
        ASSERT_EQ(PLAY_SetFileEndCallBack(47, &fileEnd, &calls), 1);
        open(47, f.path);
        EXPECT_EQ(PLAY_GetFileTotalFrames(port), f.pictures);
        ASSERT_EQ(PLAY_Play(port, nullptr), 1);
        ASSERT_TRUE(eventually([&] { return calls.count("end") == 1; }));
        size_t video = 0, keys = 0;
        for (const DemuxedFrame& d : demuxed.frames())
        {
            video += d.info.frameType == 1;
            keys += d.info.frameType == 1 && d.info.subType == 1;
        }
        EXPECT_EQ(video, f.pictures);
        EXPECT_EQ(keys, f.pictures / 25);
        EXPECT_EQ(PLAY_GetPlayedFrames(port), f.pictures - 1);
        EXPECT_EQ(PLAY_CloseFile(port), 1);
        port = -1;
    }
}

TEST(PlayControl, SpeedsDirectionsAndWindowsAreChecked)
{
    const int port = 48;
    LogTail log;
    ASSERT_EQ(PLAY_OpenFile(port, dav4().path.c_str()), 1);
    // Not a window: refused, the port stays open.
    EXPECT_EQ(PLAY_Play(port, reinterpret_cast<PLAY_HWND>(0x4321)), 0);
    EXPECT_TRUE(log.contains("invalid handle."));
    EXPECT_TRUE(log.contains("PLAY_Play Failed. port:48"));
    EXPECT_EQ(PLAY_Stop(port), 0);
    ASSERT_EQ(PLAY_Play(port, kNoWindow), 1);
    EXPECT_EQ(PLAY_Pause(port, 1), 1);
    const struct
    {
        float speed;
        int result;
    } speeds[] = {{64.0f, 1}, {0.015625f, 1}, {1.0f, 1}, {65.0f, 0}, {0.01f, 0}, {0.0f, 0}, {-1.0f, 0}, {64.5f, 0}};
    for (const auto& s : speeds)
        EXPECT_EQ(PLAY_SetPlaySpeed(port, s.speed), s.result) << s.speed;
    // Doubling and halving stop at the ends.
    ASSERT_EQ(PLAY_SetPlaySpeed(port, 32.0f), 1);
    EXPECT_EQ(PLAY_Fast(port), 1);
    EXPECT_EQ(PLAY_Fast(port), 0);
    ASSERT_EQ(PLAY_SetPlaySpeed(port, 0.03125f), 1);
    EXPECT_EQ(PLAY_Slow(port), 1);
    EXPECT_EQ(PLAY_Slow(port), 0);
    // A resumed play is back at normal speed.
    ASSERT_EQ(PLAY_SetPlaySpeed(port, 4.0f), 1);
    LogTail resumed;
    EXPECT_EQ(PLAY_Play(port, kNoWindow), 1);
    EXPECT_TRUE(resumed.contains("SetPlaySpeed 1.000000")) << resumed.text();

    for (int p : {port, 600})
    {
        EXPECT_EQ(PLAY_SetPlayDirection(p, 2), 0);
        EXPECT_TRUE(log.contains("invalid direction param.port:" + std::to_string(p)));
    }
    LogTail back;
    EXPECT_EQ(PLAY_Back(port), 0);
    EXPECT_EQ(back.count("PLAY_Back"), 1u) << back.text();
    EXPECT_EQ(back.count("port:48"), 1u) << back.text();
    EXPECT_TRUE(back.contains("Enter PLAY_Back(no available).port:48"));
    double rate = -1;
    EXPECT_EQ(PLAY_GetRealFrameBitRate(port, nullptr), 0);
    EXPECT_EQ(PLAY_GetRealFrameBitRate(port, &rate), 1);
    EXPECT_GE(rate, 0.0);
    EXPECT_EQ(PLAY_SetAVSyncType(port, 7), 1);
    EXPECT_EQ(PLAY_SetMemMinimized(port), 1);
    EXPECT_EQ(PLAY_CloseFile(port), 1);
}
