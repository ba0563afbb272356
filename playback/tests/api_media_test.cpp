// The decode and display stages of the callbacks, window messages, drawing and the picture queries,
// through the exports of a library whose decoders, renderers and sound output are the doubles.
#include "ApiKit.h"
#include "ApiMedia.h"
#include "DoublesHook.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace ApiKit;
using MediaKit::Recording;

namespace {

// Plays recordings through the exported PLAY_ functions and compares what the registered callbacks
// saw with what the demuxer and the decoder, renderer and message doubles report. A test registers
// its callbacks first, then opens and plays a port and waits for the file end callback before it
// reads the results. The callbacks only copy their arguments into a collector (Stages, SubPictures
// or DrawCalls) passed as the user pointer, under that collector's lock. The decoder double
// numbers its pictures in their first bytes, which lets a picture be followed from decoding to
// display. Each test keeps to port numbers of its own, and the doubles are read before the port is
// closed.
const uintptr_t kWindow = 0x1234; // a window the doubles know

// Makes a window handle out of a plain number, so that a made-up value such as 0x77 can be
// registered and later compared with the window recorded in a posted message.
PLAY_HWND window(uintptr_t w) { return reinterpret_cast<PLAY_HWND>(w); }

// One call of a decode callback, with the buffer and the info copied so that both can be examined
// after the callback has returned. Type 3 marks a picture; the other types are sound.
struct Picture
{
    int port;
    std::vector<uint8_t> bytes;
    PlayFrameInfo info;
    int seq;
    void* user;
};

// The structures are copied but not the samples behind the plane pointers, so a test may compare
// those pointers with null but must not read through them later.
struct Decoded
{
    PlayFrameInfoEx info;
    PlayFrameData data;
};

// What the decode and display callbacks received.
struct Stages
{
    std::mutex lock;
    std::vector<Picture> decoded, visible;
    std::vector<Decoded> decode, visibleDecode;
    // Rows of callback arguments in the order in which the callback pushes them. In sizeChanges
    // the row length tells the source: one value from onSize, three from onSizeEx.
    std::vector<std::vector<int>> display, audio, sizeChanges;
    // The first entry ends the wait for the end of playing, so a Stages serves one play only: with
    // an old entry in it the wait would be over at once.
    std::vector<std::string> order;
    size_t messagesAtEnd = 0;
};

// The pointer is used without a null check, so a callback that goes through here has to be
// registered with a Stages that outlives the playing.
Stages& of(void* user) { return *static_cast<Stages*>(user); }

Picture picture(int port, unsigned char* buffer, int size, PlayFrameInfo* info, void* user, int seq)
{
    return Picture{port, std::vector<uint8_t>(buffer, buffer + size), *info, seq, user};
}

void onDecoded(int port, unsigned char* buffer, int size, PlayFrameInfo* info, void* user, int seq)
{
    std::lock_guard<std::mutex> g(of(user).lock);
    of(user).decoded.push_back(picture(port, buffer, size, info, user, seq));
}

void onVisible(int port, unsigned char* buffer, int size, PlayFrameInfo* info, void* user, int seq)
{
    std::lock_guard<std::mutex> g(of(user).lock);
    of(user).visible.push_back(picture(port, buffer, size, info, user, seq));
}

void onDecode(int, PlayFrameData* data, PlayFrameInfoEx* info, void* user)
{
    std::lock_guard<std::mutex> g(of(user).lock);
    of(user).decode.push_back({*info, *data});
}

void onVisibleDecode(int, PlayFrameData* data, PlayFrameInfoEx* info, void* user)
{
    std::lock_guard<std::mutex> g(of(user).lock);
    of(user).visibleDecode.push_back({*info, *data});
}

void onDisplay(int port, unsigned char* buffer, int size, int width, int height, int stamp, int type, void* user)
{
    // The doubles' pictures carry their frame's number in the first bytes.
    int32_t number = -1;
    // A call with no buffer or fewer than four bytes keeps -1, which then fails the display test,
    // since picture numbers there must rise above a start value of -1.
    if (buffer && size >= 4)
        std::memcpy(&number, buffer, 4);
    std::lock_guard<std::mutex> g(of(user).lock);
    // The display test reads this row by position: d[1] is the size, d[4] the time stamp, d[5] the
    // type and d[6] the picture's number.
    of(user).display.push_back({port, size, width, height, stamp, type, number});
}

void onAudio(int port, unsigned char*, int length, int stamp, int type, void* user)
{
    std::lock_guard<std::mutex> g(of(user).lock);
    of(user).audio.push_back({port, length, stamp, type});
}

void onSize(int port, void* user)
{
    std::lock_guard<std::mutex> g(of(user).lock);
    of(user).sizeChanges.push_back({port});
}

void onSizeEx(int port, void* user, int width, int height)
{
    std::lock_guard<std::mutex> g(of(user).lock);
    of(user).sizeChanges.push_back({port, width, height});
}

void onEnd(int port, void* user)
{
    Stages& s = of(user);
    // Counted inside the callback, so a message posted only after the end callback would be
    // missing from the number.
    const size_t posted = VidrelDoubles_Media()->messages().size();
    std::lock_guard<std::mutex> g(s.lock);
    s.order.push_back("end " + std::to_string(port));
    // Set under the same lock as the entry in order, so whoever sees that entry also sees this
    // count.
    s.messagesAtEnd = posted;
}

// Reads the number the decoder double put in a picture's first four bytes. A shorter buffer gives
// 0, the same as picture 0, so tests that need the difference check the size as well.
uint32_t stampOf(const std::vector<uint8_t>& bytes)
{
    uint32_t v = 0;
    if (bytes.size() >= 4)
        std::memcpy(&v, bytes.data(), 4);
    return v;
}

// Plays a port to its end; its doubles stay valid until the close.
PlayKit::PortDoubles playToEnd(int port, const std::string& path, PLAY_HWND w, Stages& stages)
{
    PlayKit::PortDoubles d = {};
    // Registered before playing starts, so the end cannot be missed. The checks are EXPECT and not
    // ASSERT because gtest's ASSERT macros return without a value, which a function returning the
    // doubles cannot do.
    EXPECT_EQ(PLAY_SetFileEndCallBack(port, &onEnd, &stages), 1);
    EXPECT_EQ(PLAY_OpenFile(port, path.c_str()), 1);
    EXPECT_EQ(VidrelDoubles_Port(port, &d), 1);
    EXPECT_EQ(PLAY_Play(port, w), 1);
    // The condition takes the lock on each try, because the end callback may be writing to order
    // at that moment.
    EXPECT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> g(stages.lock);
        return !stages.order.empty();
    }));
    return d;
}

// The type a decode callback is expected to report for sound of this sample size: 8 bits give 100,
// 16 bits give 101, anything else 0.
int audioType(int bits) { return bits == 8 ? 100 : bits == 16 ? 101 : 0; }

} // namespace

// The frames seen by the demux callback are the reference. They are split into pictures and
// sounds, and each decode callback entry is matched with the next frame of its own kind, so a
// lost, repeated or reordered frame shows as a mismatch.
TEST(DecodeStage, PicturesAndSoundReachTheDecodeCallbacksInDecodingOrder)
{
    const Recording& r = dav4();
    const int port = 60;
    Stages s;
    Demuxed demuxed;
    ASSERT_EQ(PLAY_SetDecCallBackEx(port, &onDecoded, &s), 1);
    ASSERT_EQ(PLAY_SetDecodeCallBack(port, &onDecode, &s), 1);
    ASSERT_EQ(PLAY_SetDemuxCallBack(port, &demux, &demuxed), 1);
    PlayKit::PortDoubles d = playToEnd(port, r.path, nullptr, s);
    ASSERT_TRUE(d.videoDecode);

    const std::vector<DemuxedFrame> frames = demuxed.frames();
    std::vector<DemuxedFrame> pictures, sounds;
    // Whatever is not frame type 1 counts as sound, so the comparison needs a recording that holds
    // only pictures and sound.
    for (const DemuxedFrame& f : frames)
        (f.info.frameType == 1 ? pictures : sounds).push_back(f);
    ASSERT_EQ(pictures.size(), 100u);
    std::lock_guard<std::mutex> g(s.lock);
    size_t video = 0, audio = 0;
    for (const Picture& p : s.decoded)
    {
        EXPECT_EQ(p.port, port);
        EXPECT_EQ(p.user, &s);
        if (p.info.type == 3)
        {
            // Packed Y, U and V of the decoder's picture, in decoding order.
            const DemuxedFrame& f = pictures[video];
            EXPECT_EQ(p.info.width, 176);
            EXPECT_EQ(p.info.height, 144);
            EXPECT_EQ(p.info.rate, 25);
            EXPECT_EQ(p.info.stamp, f.info.stamp);
            EXPECT_EQ(p.seq, f.info.frameSeq);
            // A full Y plane and two quarter-size colour planes without row padding: 176 x 144 =
            // 25344, plus 2 x 88 x 72 = 12672, makes 38016 bytes.
            EXPECT_EQ(p.bytes.size(), 176u * 144u * 3u / 2u);
            EXPECT_EQ(stampOf(p.bytes), uint32_t(video)) << "decode call " << video;
            ++video;
        }
        else
        {
            // Decoded sound as the decoder gave it: the double passes the frame's body on.
            const DemuxedFrame& f = sounds[audio++];
            EXPECT_EQ(p.bytes, f.body);
            EXPECT_EQ(p.info.width, 0);
            EXPECT_EQ(p.info.type, audioType(f.info.bitsPerSample));
            EXPECT_EQ(p.info.rate, 8000);
            EXPECT_EQ(p.seq, f.info.frameSeq);
        }
    }
    EXPECT_EQ(video, 100u);
    EXPECT_EQ(audio, sounds.size());
    // Both callbacks were registered on the port and neither replaces the other: a decoded frame
    // is reported once to each.
    ASSERT_EQ(s.decode.size(), s.decoded.size());
    video = 0;
    for (const Decoded& x : s.decode)
    {
        if (x.info.kind != 0)
        {
            EXPECT_EQ(x.info.kind, 1);
            EXPECT_EQ(x.data.kind, 1);
            EXPECT_EQ(x.data.pcmLength, 320);
            EXPECT_EQ(x.info.channels, 1);
            EXPECT_EQ(x.info.samplesPerSec, 8000);
            continue;
        }
        // The index moves on here, so the number printed by a failing key frame check below is one
        // more than the picture's index.
        const DemuxedFrame& f = pictures[video++];
        EXPECT_EQ(x.info.frameSeq, f.info.frameSeq);
        EXPECT_EQ(x.info.keyFrame, f.info.subType == 1 ? 1 : 0) << video;
        EXPECT_EQ(x.info.width, 176);
        EXPECT_EQ(x.info.frameRate, 25);
        EXPECT_EQ(int(x.info.year), f.info.year);
        EXPECT_EQ(int(x.info.second), f.info.second);
        EXPECT_NE(x.data.planes[0], nullptr);
        EXPECT_NE(x.data.planes[2], nullptr);
        // A row of the decoder's picture may be longer than its visible part, so only a lower
        // bound holds. The colour planes below are half as wide and half as high: 88 and 72.
        EXPECT_GE(x.data.pitches[0], 176);
        EXPECT_EQ(x.data.widths[1], 88);
        EXPECT_EQ(x.data.heights[2], 72);
    }
    EXPECT_EQ(PLAY_CloseFile(port), 1);
}

// Three registrations go to the same slot and only the last may receive anything. The selector
// then narrows what it receives to sound.
TEST(DecodeStage, TheStreamSelectorAndTheLaterRegistrationDecide)
{
    const Recording& r = dav4();
    const int port = 61;
    Stages first, s;
    Demuxed demuxed;
    ASSERT_EQ(PLAY_SetDecCallBackEx(port, &onDecoded, &first), 1);
    // The plain form shares the slot and carries no user value.
    ASSERT_EQ(PLAY_SetDecCallBack(port, &onDecoded), 1);
    // This has to come after the plain registration: onDecoded dereferences its user value, so
    // playing with the plain one in force would go through a pointer that was never given.
    ASSERT_EQ(PLAY_SetDecCallBackEx(port, &onDecoded, &s), 1);
    ASSERT_EQ(PLAY_SetDecCBStream(port, 2), 1);
    // A refused value leaves the selector as it was: the results below are still those of the 2
    // set before it.
    ASSERT_EQ(PLAY_SetDecCBStream(port, 4), 0);
    ASSERT_EQ(PLAY_SetDemuxCallBack(port, &demux, &demuxed), 1);
    playToEnd(port, r.path, nullptr, s);
    EXPECT_EQ(first.decoded.size(), 0u);
    std::lock_guard<std::mutex> g(s.lock);
    EXPECT_EQ(s.decoded.size(), 100u);
    for (const Picture& p : s.decoded)
        EXPECT_NE(p.info.type, 3);
    // The selector acts on the decode callback alone; the demux callback still gets the pictures
    // as well as the sound.
    EXPECT_EQ(demuxed.size(), r.frames.size());
    EXPECT_EQ(PLAY_CloseFile(port), 1);
}

TEST(DisplayStage, ShownPicturesPlayedSoundAndTheirMessages)
{
    const Recording& r = dav4();
    const int port = 62;
    Stages s;
    ASSERT_EQ(PLAY_SetVisibleDecCallBack(port, &onVisible, &s), 1);
    ASSERT_EQ(PLAY_SetVisibleDecodeCallBack(port, &onVisibleDecode, &s), 1);
    ASSERT_EQ(PLAY_SetDisplayCallBack(port, &onDisplay, &s), 1);
    ASSERT_EQ(PLAY_SetAudioCallBack(port, &onAudio, &s), 1);
    ASSERT_EQ(PLAY_SetEncTypeChangeCallBack(port, &onSize, &s), 1);
    ASSERT_EQ(PLAY_SetEncTypeChangeCallBackEx(port, &onSizeEx, &s), 1);
    ASSERT_EQ(PLAY_SetEncChangeMsg(port, window(0x77), 0x401), 1);
    ASSERT_EQ(PLAY_SetFileEndMsg(port, window(0x78), 0x402), 1);
    // The doubles keep one message list that may already hold messages of earlier tests, so this
    // test looks only at what comes after this point.
    const size_t before = VidrelDoubles_Media()->messages().size();
    playToEnd(port, r.path, nullptr, s);

    std::lock_guard<std::mutex> g(s.lock);
    ASSERT_FALSE(s.display.empty());
    // Pictures may be left out when shown, so 100 is an upper limit here and not the expected
    // number.
    EXPECT_LE(s.display.size(), 100u);
    // No picture is shown twice, in the file's order. Time stamps never go back, but two pictures
    // may share one: the writer stamps the first picture, which came without a time, by its count
    // (40 ms), the time the second one carries too.
    int lastStamp = -1, lastPicture = -1;
    for (const std::vector<int>& d : s.display)
    {
        EXPECT_EQ(d[0], port);
        EXPECT_EQ(d[1], 176 * 144 * 3 / 2);
        EXPECT_EQ(d[2], 176);
        EXPECT_EQ(d[3], 144);
        EXPECT_GE(d[4], lastStamp);
        EXPECT_EQ(d[5], 3);
        EXPECT_GT(d[6], lastPicture);
        lastStamp = d[4];
        lastPicture = d[6];
    }
    size_t visiblePictures = 0;
    for (const Picture& p : s.visible)
        visiblePictures += p.info.type == 3;
    // The visible decode callback also gets sound, so only its type 3 entries are counted. They
    // must match the display callback one for one.
    EXPECT_EQ(visiblePictures, s.display.size());
    for (const Decoded& x : s.visibleDecode)
        EXPECT_GE(x.info.bufferDelay, 0);
    ASSERT_FALSE(s.audio.empty());
    for (const std::vector<int>& a : s.audio)
    {
        EXPECT_EQ(a[1], 320);
        EXPECT_TRUE(a[3] == 100 || a[3] == 101) << a[3];
    }
    // One size report for the first key frame: the later ones have the same size.
    ASSERT_EQ(s.sizeChanges.size(), 2u);
    // The plain callback is called before the extended one for the same size report.
    EXPECT_EQ(s.sizeChanges[0], std::vector<int>({port}));
    EXPECT_EQ(s.sizeChanges[1], std::vector<int>({port, 176, 144}));
    // The window messages carry the port twice; the end's comes before the end callback.
    std::vector<PlayKit::PostedMessage> posted = VidrelDoubles_Media()->messages();
    posted.erase(posted.begin(), posted.begin() + long(before));
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_EQ(posted[0].window, 0x77u);
    EXPECT_EQ(posted[0].message, 0x401u);
    EXPECT_EQ(posted[1].window, 0x78u);
    EXPECT_EQ(posted[1].message, 0x402u);
    for (const PlayKit::PostedMessage& m : posted)
    {
        EXPECT_EQ(m.wParam, uintptr_t(port));
        EXPECT_EQ(m.lParam, intptr_t(port));
    }
    EXPECT_EQ(s.messagesAtEnd, before + 2);
    EXPECT_EQ(PLAY_CloseFile(port), 1);
}

// The sequence number of the picture on display, asked from the port itself, leads to the demuxed
// frame it came from. That frame's time then supplies the values expected of the other queries.
TEST(DisplayStage, TheFrameShownLastIsDescribed)
{
    const Recording& r = dav4();
    const int port = 63;
    char buffer[64];
    int returned = -1;
    // Before any picture: only the format query answers, with zeros.
    ASSERT_EQ(PLAY_OpenFile(port, r.path.c_str()), 1);
    // Filled with a value other than zero, so that the zeros found afterwards prove that the query
    // wrote all 24 bytes.
    std::memset(buffer, 0x5A, sizeof buffer);
    EXPECT_EQ(PLAY_QueryInfo(port, 3, buffer, 24, &returned), 1);
    EXPECT_EQ(returned, 24);
    for (int i = 0; i < 24; ++i)
        EXPECT_EQ(buffer[i], 0);
    EXPECT_EQ(PLAY_QueryInfo(port, 1, buffer, 24, &returned), 0);
    EXPECT_EQ(PLAY_CloseFile(port), 1);

    Stages s;
    Demuxed demuxed;
    ASSERT_EQ(PLAY_SetDemuxCallBack(port, &demux, &demuxed), 1);
    playToEnd(port, r.path, nullptr, s);
    int32_t seq = -1;
    ASSERT_EQ(PLAY_QueryInfo(port, 4, reinterpret_cast<char*>(&seq), 4, &returned), 1);
    std::map<int, DemuxedFrame> bySeq;
    for (const DemuxedFrame& f : demuxed.frames())
        if (f.info.frameType == 1)
            bySeq[f.info.frameSeq] = f;
    // Must stop the test on failure: looking up a missing number in the map below would insert an
    // empty frame and compare with that.
    ASSERT_TRUE(bySeq.count(seq)) << seq;
    const PlayDemuxInfo& shown = bySeq[seq].info;
    int32_t v[9];
    ASSERT_EQ(PLAY_QueryInfo(port, 1, reinterpret_cast<char*>(v), 24, &returned), 1);
    EXPECT_EQ(std::vector<int32_t>(v, v + 6),
              std::vector<int32_t>({shown.year, shown.month, shown.day, shown.hour, shown.minute, shown.second}));
    // Reset so that the 24 below is known to come from the refused call: it fails for a 20-byte
    // buffer but still tells the size needed.
    returned = 0;
    EXPECT_EQ(PLAY_QueryInfo(port, 1, buffer, 20, &returned), 0);
    EXPECT_EQ(returned, 24);
    ASSERT_EQ(PLAY_QueryInfo(port, 2, reinterpret_cast<char*>(v), 4, &returned), 1);
    EXPECT_EQ(v[0], 25);
    ASSERT_EQ(PLAY_QueryInfo(port, 3, reinterpret_cast<char*>(v), 24, &returned), 1);
    EXPECT_EQ(std::vector<int32_t>(v, v + 3), std::vector<int32_t>({176, 144, 25}));
    EXPECT_EQ(v[3], 1);
    EXPECT_EQ(v[5], 8000);
    // The answer is nine 32-bit values, 36 bytes, so 35 is one byte short. It gives the time from
    // the second up to the year, the reverse of kind 1, followed by three zeros.
    EXPECT_EQ(PLAY_QueryInfo(port, 5, reinterpret_cast<char*>(v), 35, &returned), 0);
    ASSERT_EQ(PLAY_QueryInfo(port, 5, reinterpret_cast<char*>(v), 36, &returned), 1);
    EXPECT_EQ(std::vector<int32_t>(v, v + 9),
              std::vector<int32_t>({shown.second, shown.minute, shown.hour, shown.day, shown.month, shown.year, 0, 0, 0}));
    ASSERT_EQ(PLAY_QueryInfo(port, 6, reinterpret_cast<char*>(v), 4, &returned), 1);
    // The value goes through an unsigned type so that times past 2^31 seconds stay positive, and
    // it is split as UTC so that the machine's time zone has no effect.
    const time_t t = time_t(uint32_t(v[0]));
    struct tm tm;
    gmtime_r(&t, &tm);
    EXPECT_EQ(tm.tm_sec, shown.second);
    EXPECT_EQ(tm.tm_year + 1900, shown.year);
    ASSERT_EQ(PLAY_QueryInfo(port, 7, reinterpret_cast<char*>(v), 4, &returned), 1);
    EXPECT_EQ(v[0], seq);
    // Buffers the kinds cannot fill are refused, not written past.
    for (int kind : {2, 4, 5, 6, 7})
    {
        EXPECT_EQ(PLAY_QueryInfo(port, kind, nullptr, 64, &returned), 0) << kind;
        EXPECT_EQ(PLAY_QueryInfo(port, kind, buffer, 3, &returned), 0) << kind;
    }
    // Kinds 1 to 7 are answered above; the numbers on either side of that range are refused even
    // with a large buffer.
    EXPECT_EQ(PLAY_QueryInfo(port, 8, buffer, 64, &returned), 0);
    EXPECT_EQ(PLAY_QueryInfo(port, 0, buffer, 64, &returned), 0);
    EXPECT_EQ(PLAY_GetCurrentFrameRate(port), 25u);
    EXPECT_FLOAT_EQ(PLAY_GetCurrentFrameRateEx(port), 25.0f);
    EXPECT_EQ(PLAY_ChangeRate(port, 50), 1);
    // A rate of 50, twice the recording's 25, is accepted, while 65 times it, 1625, is refused.
    EXPECT_EQ(PLAY_ChangeRate(port, 25 * 65), 0);
    EXPECT_EQ(PLAY_CloseFile(port), 1);
}

// Two ways to keep frames from the decoders. With dropType 1 the demux callback still sees every
// frame, but pictures go no further while sound is decoded. With a watermark callback set, neither
// pictures nor sound are decoded.
TEST(FrameStage, DroppedAndWatermarkedFramesAreNotDecoded)
{
    const Recording& r = dav4();
    Stages s, t;
    Demuxed demuxed;
    demuxed.dropType = 1;
    ASSERT_EQ(PLAY_SetDemuxCallBack(64, &demux, &demuxed), 1);
    PlayKit::PortDoubles d = playToEnd(64, r.path, nullptr, s);
    EXPECT_EQ(demuxed.size(), r.frames.size());
    EXPECT_TRUE(d.videoDecode->calls().empty());
    EXPECT_EQ(d.audioDecode->count, int(r.frames.size() - 100));
    EXPECT_EQ(PLAY_CloseFile(64), 1);

    // An empty function without a user value is enough: being registered is what stops the
    // decoding, not anything the callback does.
    ASSERT_EQ(PLAY_SetWaterMarkCallBack(65, [](unsigned char*, int, int, int, int, void*) {}, nullptr), 1);
    // Needs its own Stages, as the first one already holds an end entry.
    d = playToEnd(65, r.path, nullptr, t);
    EXPECT_TRUE(d.videoDecode->calls().empty());
    EXPECT_EQ(d.audioDecode->count, 0);
    EXPECT_TRUE(d.videoRender->rendered().empty());
    EXPECT_EQ(PLAY_CloseFile(65), 1);
}

namespace {

// A row starts with a tag for the function that was called: 0 for draw, 'A' or 'B' for the other
// two. Rows from draw are one value shorter because it gets no region.
struct DrawCalls
{
    std::mutex lock;
    std::vector<std::vector<intptr_t>> calls;
};

void draw(int port, void* dc, void* user)
{
    DrawCalls& d = *static_cast<DrawCalls*>(user);
    std::lock_guard<std::mutex> g(d.lock);
    d.calls.push_back({0, port, reinterpret_cast<intptr_t>(dc)});
}

void drawExA(int port, int region, void* dc, void* user)
{
    DrawCalls& d = *static_cast<DrawCalls*>(user);
    std::lock_guard<std::mutex> g(d.lock);
    d.calls.push_back({'A', port, region, reinterpret_cast<intptr_t>(dc)});
}

// Differs from drawExA only in its tag, which is how the test tells which registration was called.
void drawExB(int port, int region, void* dc, void* user)
{
    DrawCalls& d = *static_cast<DrawCalls*>(user);
    std::lock_guard<std::mutex> g(d.lock);
    d.calls.push_back({'B', port, region, reinterpret_cast<intptr_t>(dc)});
}

} // namespace

// No file is opened: the test calls the renderer's callback itself. The draw functions have run by
// the time OnDraw returns, so the rows can be read at once and without the lock.
TEST(Drawing, EachRegionsDrawCallbackRunsAfterItsPicture)
{
    const int port = 66;
    DrawCalls calls;
    ASSERT_EQ(PLAY_RigisterDrawFun(port, &draw, &calls), 1);
    PlayKit::PortDoubles d = {};
    ASSERT_EQ(VidrelDoubles_Port(port, &d), 1);
    ASSERT_NE(d.videoRender->callback, nullptr);
    Vidrel::ISFVideoRenderCallback* renderer = d.videoRender->callback;
    void* dc = reinterpret_cast<void*>(0xDC);
    renderer->OnDraw(kWindow, dc, 0);
    // No region but 0 has a function yet, so this call adds no row.
    renderer->OnDraw(kWindow, dc, 3);
    ASSERT_EQ(calls.calls.size(), 1u);
    EXPECT_EQ(calls.calls[0], std::vector<intptr_t>({0, port, 0xDC}));

    // One function for every flagged region: the last registration's.
    ASSERT_EQ(PLAY_RigisterDrawFunEx(port, 3, &drawExA, &calls), 1);
    // Replaces the function for region 3 too, while region 3 stays flagged: the first row below
    // carries 'B' with region 3.
    ASSERT_EQ(PLAY_RigisterDrawFunEx(port, 5, &drawExB, &calls), 1);
    calls.calls.clear();
    // Region 16 has not been registered at this point and is passed over, so four calls leave
    // three rows. Region 0 still goes to the plain draw function.
    for (int region : {3, 5, 16, 0})
        renderer->OnDraw(kWindow, dc, region);
    ASSERT_EQ(calls.calls.size(), 3u);
    EXPECT_EQ(calls.calls[0], std::vector<intptr_t>({'B', port, 3, 0xDC}));
    EXPECT_EQ(calls.calls[1], std::vector<intptr_t>({'B', port, 5, 0xDC}));
    EXPECT_EQ(calls.calls[2], std::vector<intptr_t>({0, port, 0xDC}));
    ASSERT_EQ(PLAY_RigisterDrawFunEx(port, 16, &drawExA, &calls), 1);
    calls.calls.clear();
    renderer->OnDraw(kWindow, dc, 16);
    ASSERT_EQ(calls.calls.size(), 1u);
    EXPECT_EQ(calls.calls[0][0], 'A');

    // No function: the renderer is told to call nothing for region 0.
    ASSERT_EQ(PLAY_RigisterDrawFun(port, nullptr, nullptr), 1);
    EXPECT_EQ(d.videoRender->callback, nullptr);
    EXPECT_EQ(PLAY_ReleasePort(port), 1);
}

TEST(LiveStream, DataFedFasterThanItPlaysIsRefusedUntilItCatchesUp)
{
    const Recording& r = dav4();
    const int port = 67;
    LogTail log;
    ASSERT_EQ(PLAY_OpenStream(port, nullptr, 0, 8 << 20), 1);
    ASSERT_EQ(PLAY_Play(port, window(kWindow)), 1);
    // One frame a block, as a camera sends them.
    size_t refused = r.frames.size();
    for (size_t i = 0; i < r.frames.size(); ++i)
    {
        MediaKit::Bytes frame = r.frameBytes(i);
        if (PLAY_InputData(port, frame.data(), unsigned(frame.size())) == 0)
        {
            refused = i;
            break;
        }
    }
    // Has to end the test, because refused is used below as a frame index and would otherwise lie
    // one past the last frame.
    ASSERT_LT(refused, r.frames.size()) << "never more than the failed time buffered";
    EXPECT_TRUE(log.contains("inputdata failed. nStreamDelayTime:"));
    EXPECT_TRUE(log.contains(",\t\t\t\t\tm_nFailedTime:1920000, nBufferSize:")) << log.text();
    // The refused block is not kept: offered again once the backlog has played, it is taken.
    MediaKit::Bytes frame = r.frameBytes(refused);
    // Each try offers the same block again, and the wait ends with the first one accepted, so the
    // block enters the stream once.
    ASSERT_TRUE(eventually([&] { return PLAY_InputData(port, frame.data(), unsigned(frame.size())) == 1; }));
    EXPECT_EQ(PLAY_CloseStream(port), 1);
}

namespace {

// Both callbacks write to one list, with 'D' for a decoded picture and 'F' for a finished frame,
// so that the order between the two kinds can be checked.
struct SubPictures
{
    std::mutex lock;
    std::vector<std::vector<int>> calls;
};

void onMultiDecoded(int port, int index, unsigned char* buffer, int size, PlayFrameInfo* info, void* user, int reserved)
{
    SubPictures& s = *static_cast<SubPictures*>(user);
    std::lock_guard<std::mutex> g(s.lock);
    s.calls.push_back({'D', port, index, int(stampOf(std::vector<uint8_t>(buffer, buffer + size))), info->width, reserved});
}

void onMultiFrame(int port, int lastIndex, void* user, int reserved)
{
    SubPictures& s = *static_cast<SubPictures*>(user);
    std::lock_guard<std::mutex> g(s.lock);
    s.calls.push_back({'F', port, lastIndex, reserved});
}

} // namespace

// Each frame takes two decode calls, so the decoder double gives frame f the numbers 2f and 2f +
// 1. An even number is therefore a first picture and an odd one a second picture.
TEST(DecodeStage, BothPicturesOfATwoPictureFrameAreReportedAndTheChosenOneShown)
{
    MediaKit::DavOptions o;
    // Without sound the decode callback receives pictures only, which makes exactly 100 entries
    // for 100 frames.
    o.audio = false;
    o.videoEncode = 11;
    const Recording r = MediaKit::makeDav(mediaDir(), "two.dav", o);
    // Both passes use the same port, which works because each one closes it at its end.
    for (int chosen : {0, 1})
    {
        SCOPED_TRACE(chosen);
        const int port = 68;
        SubPictures sub;
        Stages s;
        ASSERT_EQ(PLAY_SetMultiFrameDecCallBack(port, &onMultiDecoded, &sub), 1);
        ASSERT_EQ(PLAY_SetMultiFrameCallBack(port, &onMultiFrame, &sub), 1);
        ASSERT_EQ(PLAY_SetDecCallBackEx(port, &onDecoded, &s), 1);
        ASSERT_EQ(PLAY_SetVisibleDecCallBack(port, &onVisible, &s), 1);
        ASSERT_EQ(PLAY_ChooseFrame(port, chosen), 1);
        ASSERT_EQ(PLAY_OpenFile(port, r.path.c_str()), 1);
        // playToEnd cannot be used here: the decoder double has to be changed after it is fetched
        // and before playing starts.
        PlayKit::PortDoubles d = {};
        ASSERT_EQ(VidrelDoubles_Port(port, &d), 1);
        d.videoDecode->useBytes = 16; // each decode takes one picture's worth of the body
        ASSERT_EQ(PLAY_SetFileEndCallBack(port, &onEnd, &s), 1);
        ASSERT_EQ(PLAY_Play(port, nullptr), 1);
        ASSERT_TRUE(eventually([&] {
            std::lock_guard<std::mutex> g(s.lock);
            return !s.order.empty();
        }));
        std::lock_guard<std::mutex> g(sub.lock);
        ASSERT_EQ(sub.calls.size(), 300u);
        // Three rows a frame: frame 7 has rows 21 to 23, with pictures 14 and 15 followed by the
        // frame's own report.
        for (size_t f = 0; f < 100; ++f)
        {
            // Both pictures, then the frame's report of the last one decoded.
            EXPECT_EQ(sub.calls[3 * f], std::vector<int>({'D', port, 0, int(2 * f), 176, 0})) << f;
            EXPECT_EQ(sub.calls[3 * f + 1], std::vector<int>({'D', port, 1, int(2 * f + 1), 176, 0})) << f;
            EXPECT_EQ(sub.calls[3 * f + 2], std::vector<int>({'F', port, 1, 0})) << f;
        }
        std::lock_guard<std::mutex> h(s.lock);
        ASSERT_EQ(s.decoded.size(), 100u);
        // Holds for both values of chosen: the choice affects what is shown, not what the decode
        // callback receives.
        for (size_t f = 0; f < 100; ++f)
            EXPECT_EQ(stampOf(s.decoded[f].bytes), uint32_t(2 * f)) << "only the first picture is decoded output";
        ASSERT_FALSE(s.visible.empty());
        for (const Picture& p : s.visible)
            EXPECT_EQ(stampOf(p.bytes) % 2, uint32_t(chosen)) << "only the chosen picture is shown";
        EXPECT_EQ(PLAY_CloseFile(port), 1);
    }
}

TEST(PlayControl, SingleStepsMoveOnePictureAtATime)
{
    const Recording& r = dav4();
    const int port = 69;
    ASSERT_EQ(PLAY_OpenFile(port, r.path.c_str()), 1);
    PlayKit::PortDoubles d = {};
    ASSERT_EQ(VidrelDoubles_Port(port, &d), 1);
    ASSERT_EQ(PLAY_Play(port, window(kWindow)), 1);
    // Waits until some pictures have played, so that there is room to step back as well as
    // forward.
    ASSERT_TRUE(eventually([&] { return PLAY_GetPlayedFrames(port) >= 5; }));
    ASSERT_EQ(PLAY_Pause(port, 1), 1);
    // Gives a picture that was already on its way when the port was paused time to be counted,
    // since the steps below are measured from the count read next.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const unsigned at = PLAY_GetPlayedFrames(port);
    ASSERT_EQ(PLAY_OneByOne(port), 1);
    // The count is read straight after the call, so a step must be complete when the function
    // returns.
    EXPECT_EQ(PLAY_GetPlayedFrames(port), at + 1);
    ASSERT_EQ(PLAY_OneByOne(port), 1);
    EXPECT_EQ(PLAY_GetPlayedFrames(port), at + 2);
    ASSERT_EQ(PLAY_OneByOneBack(port), 1);
    EXPECT_EQ(PLAY_GetPlayedFrames(port), at + 1);
    // The other export for a step back; it too takes one picture, which brings the count back to
    // where the pause left it.
    ASSERT_EQ(PLAY_BackOne(port), 1);
    EXPECT_EQ(PLAY_GetPlayedFrames(port), at);
    // Steps back turned the port backward: forward again, playing goes on from there.
    ASSERT_EQ(PLAY_SetPlayDirection(port, 0), 1);
    ASSERT_EQ(PLAY_Play(port, window(kWindow)), 1);
    // Stepping got as far as at + 2, so only a higher count shows that new pictures are being
    // played.
    ASSERT_TRUE(eventually([&] { return PLAY_GetPlayedFrames(port) > at + 2; }));
    EXPECT_EQ(PLAY_CloseFile(port), 1);
    // A stream port has no frames to step back to.
    ASSERT_EQ(PLAY_OpenStream(port, nullptr, 0, 1 << 20), 1);
    EXPECT_EQ(PLAY_OneByOneBack(port), 0);
    EXPECT_EQ(PLAY_CloseStream(port), 1);
}
