/*
 * Wraps video and audio frames into program-stream bytes in a buffer the caller provides.
 * CConvToPS is the converter the manager sees, and it owns one IPSPackaging that decides the
 * layout. Each layout keeps its own clocks, picture parameters and audio state from call to call,
 * so one instance serves one stream and its frames must arrive in order.
 */
#ifndef ORVEX_STREAMCONVERTOR_CONVTOPS_H
#define ORVEX_STREAMCONVERTOR_CONVTOPS_H

#include "StreamConvertor/StreamConv.h"

#include <memory>

namespace Orvex {
namespace StreamConvertor {

// One program-stream layout. Output length: room on entry, bytes written on return. 0 or -1.
class IPSPackaging
{
public:
    virtual ~IPSPackaging() = default;
    // Only key frames bring the picture parameters, so a layout has to remember them for the
    // packFrame calls that follow.
    virtual int packKeyFrame(const uint8_t* data, int length, uint8_t* out, int* outLength, int frameRate, int width,
                             int height, int encodeType) = 0;
    // outLength is overwritten with the result, so the caller must set it to the room left before
    // every call.
    virtual int packFrame(const uint8_t* data, int length, uint8_t* out, int* outLength) = 0;
    virtual int packAudio(const uint8_t* data, int length, uint8_t* out, int* outLength, int headers,
                          const ConvFrameInfo& info) = 0;
};

class CStdPSPackaging : public IPSPackaging
{
public:
    int packKeyFrame(const uint8_t*, int, uint8_t*, int*, int, int, int, int) override;
    int packFrame(const uint8_t*, int, uint8_t*, int*) override;
    int packAudio(const uint8_t*, int, uint8_t*, int*, int, const ConvFrameInfo&) override;

private:
    int video(const uint8_t* data, int length, uint8_t* out, int* outLength, bool key);
    // Stamps count at 90 kHz: 3600 is 40 ms, one frame at the default rate of 25.
    uint32_t m_scr = 0, m_dts = 0, m_videoPts = 3600, m_audioPts = 3600;
    int m_frameRate = 25, m_width = 352, m_height = 288, m_encodeType = 0;
    bool m_firstPes = true;
    int m_keyFrames = 0, m_audioHeaders = 0;
    std::unique_ptr<CAudioToMpeg2> m_mpeg;
    bool m_mpegOpen = false;
};

class CGDPSPackaging : public IPSPackaging
{
public:
    int packKeyFrame(const uint8_t*, int, uint8_t*, int*, int, int, int, int) override;
    int packFrame(const uint8_t*, int, uint8_t*, int*) override;
    int packAudio(const uint8_t*, int, uint8_t*, int*, int, const ConvFrameInfo&) override;

private:
    int video(const uint8_t* data, int length, uint8_t* out, int* outLength, bool key);
    // Stamps start 60000 ticks ahead of the clock, about 0.67 s at 90 kHz.
    uint32_t m_scr = 0, m_videoPts = 60000, m_audioPts = 60000;
    int m_frameRate = 25, m_width = 352, m_height = 288, m_encodeType = 0;
    int m_keyFrames = 0, m_audioHeaders = 0;
};

class CGAYSPackaging : public IPSPackaging
{
public:
    int packKeyFrame(const uint8_t*, int, uint8_t*, int*, int, int, int, int) override;
    int packFrame(const uint8_t*, int, uint8_t*, int*) override;
    int packAudio(const uint8_t*, int, uint8_t*, int*, int, const ConvFrameInfo&) override;

private:
    int video(const uint8_t* data, int length, uint8_t* out, int* outLength, bool key);
    void step();
    uint64_t m_lastTime = 0, m_timeline = 0;
    uint64_t m_clock = 0;
    int m_videoEncode = 0, m_audioEncode = 0;
    int m_frameRate = 0, m_width = 0, m_height = 0;
    // A flag where the other layouts keep a count of audio headers.
    bool m_audioHeadersSent = false;
    std::unique_ptr<CAudioToG711A> m_alaw;
    bool m_alawOpen = false;
};

// Program-stream converter: refuses everything until the first video key frame.
class CConvToPS : public IStreamConv
{
public:
    // Takes ownership, so the packaging must come from new and not be shared.
    explicit CConvToPS(IPSPackaging* packaging) : m_packaging(packaging) {}
    int convert(uint8_t* out, int* outLength, const uint8_t* data, int length, const ConvFrameInfo& info) override;
    // The same for every layout, so it cannot tell them apart.
    int getType() override { return 1; }

private:
    std::unique_ptr<IPSPackaging> m_packaging;
    bool m_started = false;
};

} // namespace StreamConvertor
} // namespace Orvex

#endif
