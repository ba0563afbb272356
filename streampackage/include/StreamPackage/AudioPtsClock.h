// Time stamps (90 kHz) of audio frames in the MPEG-2 stream writers: the video clock, but never
// before the end of the previous audio frame, so that audio frames that arrive between two video
// frames do not share one time stamp.
#ifndef ORVEX_STREAMPACKAGE_AUDIOPTSCLOCK_H
#define ORVEX_STREAMPACKAGE_AUDIOPTSCLOCK_H

#include <cstdint>

#include "StreamPackage/Package.h"

namespace Orvex {
namespace StreamPackage {

class AudioPtsClock
{
public:
    uint64_t next(uint64_t videoClock, const PackageFrameInfo* f)
    {
        uint64_t pts = m_stampGiven ? m_stamp : videoClock;
        m_stampGiven = false;
        if (m_started && m_last + m_duration > pts)
            pts = m_last + m_duration;
        m_started = true;
        m_last = pts;
        m_duration = ticks(f);
        return pts;
    }

    // Length of one coded frame: 1024 samples of AAC, 1152 of MPEG audio; 0 when unknown.
    static uint64_t ticks(const PackageFrameInfo* f)
    {
        if (!f || f->samplesPerSecond <= 0)
            return 0;
        const uint64_t samples = f->encodeType == 26 ? 1024 : f->encodeType == 31 ? 1152 : 0;
        return samples * 90000 / uint64_t(f->samplesPerSecond);
    }

    // The next frame's stamp, in place of the video clock: a caller that knows when the frame's
    // sound begins (a transcoder behind its input) says so.
    void stampNext(uint64_t pts)
    {
        m_stamp = pts;
        m_stampGiven = true;
    }

private:
    bool m_stampGiven = false;
    uint64_t m_stamp = 0;
    bool m_started = false;
    uint64_t m_last = 0;
    uint64_t m_duration = 0;
};

} // namespace StreamPackage
} // namespace Orvex

#endif
