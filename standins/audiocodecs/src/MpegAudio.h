// MPEG audio frames out of a byte stream, one per call, the rest held for the next call.
#ifndef AUDIOCODECS_MPEGAUDIO_H
#define AUDIOCODECS_MPEGAUDIO_H

#include "AvDecoder.h"

#include <cstdint>
#include <vector>

namespace audiocodecs {

// Bytes of the frame whose header is at h (4 bytes), 0 when it is no layer II or III header.
int mpegFrameLength(const uint8_t* h);

class MpegAudioDecoder
{
public:
    bool open(const char* decoderName) { return m_decoder.open(decoderName, 0, 0); }
    // Adds the bytes and decodes the first whole frame held; bytes written (0 without a whole
    // frame), -1 on a decoding error.
    int decode(const uint8_t* data, int length, uint8_t* out, int capacity);
    int sampleRate() const { return m_decoder.sampleRate(); }
    int channels() const { return m_decoder.channels(); }

private:
    AvDecoder m_decoder;
    std::vector<uint8_t> m_held;
};

} // namespace audiocodecs

#endif
