// Callbacks of the frame stage and of file events, registered through the exports: what they
// receive, when, and how long a registration holds.
#include "ApiKit.h"
#include "ApiMedia.h"

#include "VideoSurface/VideoSurface.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <string>
#include <vector>

using namespace ApiKit;
using MediaKit::Recording;

namespace {

// Collects what the callbacks below receive. calls[i] and payloads[i] belong to the same callback,
// since add appends to both under the lock. The tests read the vectors directly, so they do that
// only after the playback or scan has delivered its calls.
struct Marks
{
    std::mutex lock;
    std::vector<std::vector<int>> calls; // the numbers each call received
    std::vector<std::string> payloads;
    void add(std::vector<int> numbers, const unsigned char* payload = nullptr, int length = 0)
    {
        std::lock_guard<std::mutex> g(lock);
        calls.push_back(numbers);
        // The payload is copied by length, so zero bytes survive and the test can compare it after
        // the callback has returned. A null payload still adds an empty entry, which keeps both
        // vectors in step.
        payloads.emplace_back(payload ? std::string(reinterpret_cast<const char*>(payload), size_t(length)) : "");
    }
    size_t size()
    {
        std::lock_guard<std::mutex> g(lock);
        return calls.size();
    }
};

void waterMark(unsigned char* payload, int second, int length, int length2, int result, void* user)
{
    // The tests address these numbers by position: 0 is the second, 1 and 2 the lengths, 3 the
    // result.
    static_cast<Marks*>(user)->add({second, length, length2, result}, payload, length);
}

void waterMarkEx(int port, unsigned char* payload, uint32_t time, int second, int length, int length2, int result,
                 void* user)
{
    // The port and time come first here, so the result moves to position 5. The time is stored as
    // int and cast back to uint32_t by the test, which restores the value.
    static_cast<Marks*>(user)->add({port, int(time), second, length, length2, result}, payload, length);
}

void gps(unsigned char* payload, int length, void* user) { static_cast<Marks*>(user)->add({length}, payload, length); }

void ivs(unsigned char* payload, int kind, int length, int lastVideoSeq, int kind2, void* user)
{
    static_cast<Marks*>(user)->add({kind, length, lastVideoSeq, kind2}, payload, length);
}

void digitalSign(int port, int frameSeq, int reserved, void* user)
{
    static_cast<Marks*>(user)->add({port, frameSeq, reserved});
}

// Plays a file on the port to its end with the callbacks the test registered.
void playToEnd(int port, const std::string& path)
{
    Calls end;
    // Registered before the open, so the end cannot be missed. A failing ASSERT leaves only this
    // helper; the calling test goes on to its own checks.
    ASSERT_EQ(PLAY_SetFileEndCallBack(port, &fileEnd, &end), 1);
    ASSERT_EQ(PLAY_OpenFile(port, path.c_str()), 1);
    ASSERT_EQ(PLAY_Play(port, nullptr), 1);
    ASSERT_TRUE(eventually([&] { return end.count("end") == 1; }));
}

} // namespace

TEST(Callbacks, ARegistrationHoldsFromBeforeTheOpenUntilTheClose)
{
    const int port = 50;
    Calls calls;
    ASSERT_EQ(PLAY_SetFileRefCallBack(port, &fileRef, &calls), 1);
    ASSERT_EQ(PLAY_OpenFile(port, dav4().path.c_str()), 1);
    ASSERT_TRUE(eventually([&] { return calls.count("ref 50") == 1; }));
    ASSERT_EQ(PLAY_Play(port, nullptr), 1);
    ASSERT_EQ(PLAY_Stop(port), 1);
    ASSERT_EQ(PLAY_CloseFile(port), 1);
    // The graph of the new open has no registration.
    Calls again;
    // Only the end callback is registered this time. The earlier file-reference registration is
    // left out on purpose, so another "ref" event could come only from one that outlived the
    // close.
    ASSERT_EQ(PLAY_SetFileEndCallBack(port, &fileEnd, &again), 1);
    ASSERT_EQ(PLAY_OpenFile(port, dav4().path.c_str()), 1);
    ASSERT_EQ(PLAY_Play(port, nullptr), 1);
    ASSERT_TRUE(eventually([&] { return again.count("end") == 1; }));
    // The second file has been opened and played through by now, so a surviving registration had
    // its chance to raise this count to 2.
    EXPECT_EQ(calls.count("ref"), 1u);
    EXPECT_EQ(PLAY_CloseFile(port), 1);
}

TEST(Callbacks, AWatermarkCallbackTakesEveryFrame)
{
    const Recording& r = dav4();
    // The plain form: no port, nothing goes on to the demux stage.
    Marks plain;
    Demuxed demuxed;
    ASSERT_EQ(PLAY_SetWaterMarkCallBack(51, &waterMark, &plain), 1);
    ASSERT_EQ(PLAY_SetDemuxCallBack(51, &demux, &demuxed), 1);
    playToEnd(51, r.path);
    // The watermark callback consumes the frames: the demux callback is registered on the same
    // port and still sees none.
    EXPECT_EQ(demuxed.size(), 0u);
    ASSERT_EQ(plain.size(), r.frames.size());
    for (size_t i = 0; i < r.frames.size(); ++i)
    {
        const std::vector<int>& c = plain.calls[i];
        EXPECT_EQ(c[0], -1) << i;                        // not a data frame
        EXPECT_EQ(c[1], c[2]);                           // the payload length, twice
        EXPECT_EQ(c[3], 1) << i;                         // a valid frame
        // The frame's body, within its bytes.
        const MediaKit::Bytes frame = r.frameBytes(i);
        // The body is strictly shorter than the whole frame, and the search below requires its
        // bytes to appear there in one unbroken run. Strings serve here only for their substring
        // search; the data may be binary.
        EXPECT_LT(size_t(c[1]), frame.size());
        EXPECT_NE(std::string(frame.begin(), frame.end()).find(plain.payloads[i]), std::string::npos) << i;
    }
    EXPECT_EQ(PLAY_CloseFile(51), 1);

    // Both forms: only the port's form is called, with the frame's recording time.
    Marks ex, unused;
    // The plain form is registered first and the port's form second, and the first must then stay
    // silent.
    ASSERT_EQ(PLAY_SetWaterMarkCallBack(52, &waterMark, &unused), 1);
    ASSERT_EQ(PLAY_SetWaterMarkCallBackEx(52, &waterMarkEx, &ex), 1);
    playToEnd(52, r.path);
    EXPECT_EQ(unused.size(), 0u);
    ASSERT_EQ(ex.size(), r.frames.size());
    for (size_t i = 0; i < r.frames.size(); ++i)
    {
        EXPECT_EQ(ex.calls[i][0], 52);
        EXPECT_EQ(uint32_t(ex.calls[i][1]), r.frames[i].time) << i;
        EXPECT_EQ(ex.calls[i][5], 1);
    }
    EXPECT_EQ(PLAY_CloseFile(52), 1);
}

TEST(Callbacks, DataFramesReachTheGpsAndIvsCallbacks)
{
    MediaKit::DavOptions o;
    // With 100 pictures, a data frame at every tenth gives ten of them, numbered by picture: "data
    // 0", "data 10" and so on to "data 90".
    o.dataEvery = 10;
    o.dataCode = 10; // GPS
    const Recording located = MediaKit::makeDav(mediaDir(), "gps.dav", o);
    Marks positions;
    ASSERT_EQ(PLAY_SetGPSCallBack(53, &gps, &positions), 1);
    playToEnd(53, located.path);
    ASSERT_EQ(positions.size(), 10u);
    for (size_t i = 0; i < 10; ++i)
        EXPECT_EQ(positions.payloads[i], "data " + std::to_string(i * 10));
    EXPECT_EQ(PLAY_CloseFile(53), 1);

    // Analysis frames of kind 9 come with the sequence number of the picture before them.
    o.dataCode = 9;
    const Recording analysed = MediaKit::makeDav(mediaDir(), "ivs.dav", o);
    Marks analysis;
    Demuxed demuxed;
    ASSERT_EQ(PLAY_SetIVSCallBack(54, &ivs, &analysis), 1);
    ASSERT_EQ(PLAY_SetDemuxCallBack(54, &demux, &demuxed), 1);
    playToEnd(54, analysed.path);
    ASSERT_EQ(analysis.size(), 10u);
    // The expected sequence numbers are taken from what the demux callback saw, so the test does
    // not assume where numbering starts. It also shows that, unlike a watermark callback, the IVS
    // callback leaves the pictures to the demux stage.
    std::vector<int> pictureSeqs;
    for (const DemuxedFrame& f : demuxed.frames())
        if (f.info.frameType == 1)
            pictureSeqs.push_back(f.info.frameSeq);
    ASSERT_EQ(pictureSeqs.size(), 100u);
    for (size_t i = 0; i < 10; ++i)
    {
        EXPECT_EQ(analysis.calls[i][0], 9);
        EXPECT_EQ(analysis.calls[i][3], 9);
        // Analysis frame i follows picture i * 10: for i = 3 the number must be that of
        // pictureSeqs[30].
        EXPECT_EQ(analysis.calls[i][2], pictureSeqs[i * 10]) << i;
        EXPECT_EQ(analysis.payloads[i], "data " + std::to_string(i * 10));
    }
    EXPECT_EQ(PLAY_CloseFile(54), 1);
}

TEST(Callbacks, FramesThatFailTheKeyCheckAreReportedAndDropped)
{
    MediaKit::DavOptions o;
    // Without sound every frame is a picture, so the number of reports can be compared with the
    // whole frame list.
    o.audio = false;
    o.key = "0123456789abcdef";
    o.encryptLength = 64;
    const Recording locked = MediaKit::makeDav(mediaDir(), "locked.dav", o);
    Marks signs;
    ASSERT_EQ(PLAY_SetDigitalSignCallBack(55, &digitalSign, &signs), 1);
    // playToEnd also requires the file-end callback, so frames that fail the check must not keep
    // the file from reaching its end.
    playToEnd(55, locked.path);
    // No key was given: every picture fails.
    ASSERT_EQ(signs.size(), locked.frames.size());
    for (const std::vector<int>& c : signs.calls)
    {
        EXPECT_EQ(c[0], 55);
        EXPECT_EQ(c[2], 0);
    }
    EXPECT_EQ(PLAY_CloseFile(55), 1);
}

namespace {

void analyzed(int port, PlayAnalyzeTime* t, void* user)
{
    // The fields are stored from the largest unit to the smallest after the port, the same order
    // as the expected vector in the scan test.
    static_cast<Marks*>(user)->add({port, t->year, t->month, t->day, t->hour, t->minute, t->second});
}

} // namespace

TEST(Callbacks, AFrameScanReportsEachPictureItAnalyses)
{
    const Recording& r = dav4();
    const int port = 57;
    Marks marks;
    Calls indexed;
    ASSERT_EQ(PLAY_SetAnalyzePositionCallback(port, &analyzed, &marks), 1);
    ASSERT_EQ(PLAY_SetFileRefCallBack(port, &fileRef, &indexed), 1);
    ASSERT_EQ(PLAY_OpenFile(port, r.path.c_str()), 1);
    // The scan is started only once the file-reference callback has reported, so it does not race
    // with the work that follows the open.
    ASSERT_TRUE(eventually([&] { return indexed.count("ref") == 1; }));
    // A missing search record is refused, and the refusal must not prevent the valid start below.
    EXPECT_EQ(PLAY_StartFileFrameDetect(port, nullptr), 0);
    FileInfoFrameSearch search;
    std::memset(&search, 0, sizeof search);
    static_assert(sizeof search == 92, "the search record's stored size");
    ASSERT_EQ(PLAY_StartFileFrameDetect(port, &search), 1);
    // The recording holds 4 s at 25 pictures per second, hence 100 reports. Sound frames add none,
    // which is why the loop below skips them.
    ASSERT_TRUE(eventually([&] { return marks.size() == 100; })) << marks.size();
    EXPECT_EQ(PLAY_StopFileFrameDetect(port), 1);
    size_t picture = 0;
    for (size_t i = 0; i < r.frames.size(); ++i)
    {
        if (r.frames[i].type != 1)
            continue;
        const time_t t = time_t(r.frames[i].time);
        struct tm tm;
        // The stored time is broken down as UTC, so the result does not depend on the machine's
        // time zone. tm_year counts from 1900 and tm_mon from 0: January 2024 is held as 124 and
        // 0.
        gmtime_r(&t, &tm);
        EXPECT_EQ(marks.calls[picture++], std::vector<int>({port, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                                             tm.tm_hour, tm.tm_min, tm.tm_sec}));
    }
    EXPECT_EQ(PLAY_CloseFile(port), 1);
}

TEST(Callbacks, ValuesOutsideTheirRangesAreRefused)
{
    const int port = 56;
    // The rows test both sides of each limit: streams 1 to 3 and frames 0 and 1 are accepted,
    // their neighbours refused. The region rows hold only refused values, including one far above
    // the limit.
    const struct
    {
        const char* name;
        int value;
        int result;
    } cases[] = {{"stream", 0, 0}, {"stream", 4, 0}, {"stream", 1, 1}, {"stream", 2, 1}, {"stream", 3, 1},
                 {"frame", 2, 0},  {"frame", -1, 0}, {"frame", 0, 1},  {"frame", 1, 1},
                 {"region", 17, 0}, {"region", -1, 0}, {"region", 1 << 30, 0}};
    for (const auto& c : cases)
    {
        const std::string name = c.name;
        const int got = name == "stream" ? PLAY_SetDecCBStream(port, c.value)
                        : name == "frame" ? PLAY_ChooseFrame(port, c.value)
                                          : PLAY_RigisterDrawFunEx(port, c.value, nullptr, nullptr);
        EXPECT_EQ(got, c.result) << c.name << " " << c.value;
    }
    // Kept or accepted, never called.
    EXPECT_EQ(PLAY_SetVerifyCallBack(port, 0, 10, nullptr, nullptr), 1);
    EXPECT_EQ(PLAY_SetZantheWaterMarkCallBack(port, nullptr, nullptr), 1);
    EXPECT_EQ(PLAY_SetSourceBufCallBack(port, 10, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(PLAY_SetPercentCallBack(port, 5, 10, nullptr, nullptr), 0); // no index to find the range in
    EXPECT_EQ(PLAY_ReleasePort(port), 1);
}

namespace {

// What the owner of the windows received, in order: window, message, both parameters.
struct Inbox
{
    std::mutex lock;
    std::condition_variable cv;
    std::vector<std::array<uint64_t, 4>> got;
    bool ended = false;         // the file-end callback came
    bool heldUntilEnd = false;  // the first message's handler waited for it without timing out

    static void handler(VideoSurface::WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam,
                        void* user)
    {
        Inbox& in = *static_cast<Inbox*>(user);
        std::unique_lock<std::mutex> g(in.lock);
        // A slow owner: the first message is held until the file has ended, which the player
        // reaches only if it never waits for a handler.
        if (in.got.empty())
            in.heldUntilEnd = in.cv.wait_for(g, std::chrono::seconds(30), [&in] { return in.ended; });
        in.got.push_back({window, message, uint64_t(wParam), uint64_t(lParam)});
        in.cv.notify_all();
    }
    static void onEnd(int, void* user)
    {
        Inbox& in = *static_cast<Inbox*>(user);
        std::lock_guard<std::mutex> g(in.lock);
        // Set under the lock, so a waiter cannot miss it between testing the flag and going to
        // sleep. Both the handler and the test may be waiting, hence notify_all.
        in.ended = true;
        in.cv.notify_all();
    }
};

} // namespace

TEST(WindowMessages, AFilePlayedToItsEndPostsEachRegisteredMessageOnceToTheWindowsOwner)
{
    const int port = 58;
    const VideoSurface::WindowHandle ends = VideoSurface::CreateWindow({0, 0, 352, 288});
    const VideoSurface::WindowHandle sizes = VideoSurface::CreateWindow({0, 300, 352, 588});
    Inbox inbox;
    // Both windows share one inbox, so the order of messages across the two windows can be checked
    // as well.
    VideoSurface::SetMessageHandler(ends, &Inbox::handler, &inbox);
    VideoSurface::SetMessageHandler(sizes, &Inbox::handler, &inbox);
    ASSERT_EQ(PLAY_SetFileEndMsg(port, reinterpret_cast<PLAY_HWND>(ends), 0x402), 1);
    ASSERT_EQ(PLAY_SetEncChangeMsg(port, reinterpret_cast<PLAY_HWND>(sizes), 0x401), 1);
    ASSERT_EQ(PLAY_SetFileEndCallBack(port, &Inbox::onEnd, &inbox), 1);
    ASSERT_EQ(PLAY_OpenFile(port, dav4().path.c_str()), 1);
    ASSERT_EQ(PLAY_Play(port, reinterpret_cast<PLAY_HWND>(ends)), 1);
    {
        // The inner scope releases the lock before the next post; the handler needs it to store
        // its messages.
        std::unique_lock<std::mutex> g(inbox.lock);
        ASSERT_TRUE(inbox.cv.wait_for(g, std::chrono::seconds(30), [&] { return inbox.ended; })) << "no file end";
    }
    // Messages reach the owner in posting order: once this one is there, all before it are.
    ASSERT_TRUE(VideoSurface::PostMessage(ends, 0x7FFF, 1, 2));
    {
        std::unique_lock<std::mutex> g(inbox.lock);
        ASSERT_TRUE(inbox.cv.wait_for(g, std::chrono::seconds(30),
                                      [&] { return !inbox.got.empty() && inbox.got.back()[1] == 0x7FFF; }));
        EXPECT_TRUE(inbox.heldUntilEnd) << "the player waited for the window's owner";
        // The first key frame's size, then the end, each with the port twice.
        const std::vector<std::array<uint64_t, 4>> expected{
            {sizes, 0x401, uint64_t(port), uint64_t(port)}, {ends, 0x402, uint64_t(port), uint64_t(port)}, {ends, 0x7FFF, 1, 2}};
        // Comparing the whole list also rules out repeats: the recording has four key frames (100
        // pictures, one every 25), yet the size message may appear just once.
        EXPECT_EQ(inbox.got, expected);
    }
    EXPECT_EQ(PLAY_Stop(port), 1);
    EXPECT_EQ(PLAY_CloseFile(port), 1);
    // The windows go only after the port is closed, because playback was started on one of them.
    EXPECT_TRUE(VideoSurface::DestroyWindow(ends));
    EXPECT_TRUE(VideoSurface::DestroyWindow(sizes));
    EXPECT_FALSE(VideoSurface::PostMessage(ends, 0x402, 0, 0)) << "posted to a window that is gone";
}
