// The play graph under test: frames made by hand and a fixture that plays a port with the media
// doubles in virtual time.
#ifndef VIDREL_TESTS_GRAPHKIT_H
#define VIDREL_TESTS_GRAPHKIT_H

#include "MediaDoubles.h"
#include "PlayGraph.h"
#include "PlayKit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace PlayKit {

const Vidrel::PlayWindowHandle kWindow = 0x1234;

// A frame whose body starts with its sequence number.
struct TestFrame
{
    Bytes body;
    PlayFrameRecord record;

    TestFrame(uint8_t type, uint8_t subtype, uint32_t seq, size_t length = 64)
    {
        std::memset(&record, 0, sizeof record);
        body.assign(length, uint8_t(0x30 + seq % 64));
        std::memcpy(body.data(), &seq, 4);
        SourceFrameInfo& i = record.info;
        i.size = kSourceFrameInfoSize;
        i.frameType = type;
        i.frameSubType = subtype;
        i.frameSeq = seq;
        i.encodeType = type == FRAME_TYPE_VIDEO ? 2 : 14;
        i.frameRate = 25;
        i.width = 64;
        i.height = 48;
        i.deinterlace = 2;
        i.samplesPerSec = 8000;
        i.bitsPerSample = 16;
        i.channels = 1;
        record.frameNumber = seq;
    }
    PlayFrameRecord* ready()
    {
        record.info.frameData = body.data();
        record.info.frameLength = uint32_t(body.size());
        record.info.frameBody = body.data();
        record.info.bodyLength = uint32_t(body.size());
        return &record;
    }
};

inline TestFrame key(uint32_t seq) { return TestFrame(FRAME_TYPE_VIDEO, 0, seq); }
inline TestFrame pframe(uint32_t seq) { return TestFrame(FRAME_TYPE_VIDEO, 1, seq); }

inline uint32_t seqOf(const Bytes& body)
{
    uint32_t seq = 0xFFFFFFFFu;
    if (body.size() >= 4)
        std::memcpy(&seq, body.data(), 4);
    return seq;
}

// A port of its own with its media doubles, playing as a file stream: for tables of cases.
struct PlayingPort
{
    FakeMedia media;
    ManualTimer timer;
    CPlayGraph graph{6, &timer};

    PlayingPort()
    {
        graph.SetStreamMode(STREAM_MODE_FILESTREAM);
        graph.Play(kWindow);
        graph.PlaySoundShare();
    }
    void drain()
    {
        int32_t interval = 0;
        while (graph.GetPlayMethod().OnTimer(0, &interval) > 0)
        {
        }
    }
};

class Graph : public ::testing::Test
{
protected:
    // Opens the port as a file stream (key-frame rules apply, no reader) and starts playing.
    void SetUp() override
    {
        graph->SetStreamMode(STREAM_MODE_FILESTREAM);
        ASSERT_EQ(graph->Play(kWindow), 1);
        ASSERT_EQ(graph->PlaySoundShare(), 1);
    }

    // Sends a frame down the file path and lets the pacer hand out what is due.
    void send(TestFrame& f, int flags = 0)
    {
        graph->OnFrame(0, f.ready(), flags);
        drain();
    }
    void drain()
    {
        int32_t interval = 0;
        while (graph->GetPlayMethod().OnTimer(0, &interval) > 0)
        {
        }
    }

    std::vector<uint32_t> decoded()
    {
        std::vector<uint32_t> out;
        for (const DecodeCall& c : media.videoDecode->calls())
            out.push_back(seqOf(c.body));
        return out;
    }
    // The frames drawn into region 0, by the sequence number of the body each was decoded from.
    std::vector<uint32_t> shown()
    {
        const std::vector<DecodeCall> calls = media.videoDecode->calls();
        std::vector<uint32_t> out;
        for (const Rendered& r : media.videoRender->rendered())
            if (r.selector == DISPLAY_REGION_MAIN)
                out.push_back(r.stamp % 1000 < calls.size() ? seqOf(calls[r.stamp % 1000].body) : r.stamp);
        return out;
    }

    VirtualClock clock;
    FakeMedia media;
    ManualTimer timer;
    std::unique_ptr<CPlayGraph> graph{new CPlayGraph(5, &timer)};
};

typedef std::vector<uint32_t> Seqs;

} // namespace PlayKit

#endif
