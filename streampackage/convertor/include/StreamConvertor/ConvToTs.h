#ifndef ORVEX_STREAMCONVERTOR_CONVTOTS_H
#define ORVEX_STREAMCONVERTOR_CONVTOTS_H

#include "StreamConvertor/StreamConv.h"

#include <memory>

namespace Orvex {
namespace StreamConvertor {

// Frames to MPEG-2 transport stream packets, written into the manager's output buffer.
class CConvToTS : public IStreamConv
{
public:
    CConvToTS() = default;
    // 0, -1 refused or failed, -2 B frame.
    int convert(uint8_t* out, int* outLength, const uint8_t* data, int length, const ConvFrameInfo& info) override;
    int getType() override { return 0; }

private:
    struct Track
    {
        int tableCounter = 0;
        int continuity = 0;
        uint64_t pts = 0;
    };
    // Writes the PES packet as TS packets on the pid; returns bytes written or 0 when out of room.
    uint32_t packetize(uint8_t* out, uint32_t room, const uint8_t* pes, uint32_t pesLength, uint16_t pid, Track& track,
                       bool tables, uint64_t pcrBase);

    bool m_started = false;
    bool m_mpegOpen = false;
    std::unique_ptr<CAudioToMpeg2> m_mpeg;
    int m_lastFrameRate = 0;
    int m_videoEncode = 0;
    Track m_video, m_audio;
};

} // namespace StreamConvertor
} // namespace Orvex

#endif
