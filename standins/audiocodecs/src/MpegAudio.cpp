/*
 * Cuts a byte stream into MPEG audio frames and decodes at most one per call. Input is appended to
 * m_held, the first acceptable header is searched for, and its computed length decides whether the
 * whole frame is there to be passed on.
 */
#include "MpegAudio.h"

#include <algorithm>

namespace audiocodecs {

namespace {

const int kRates[3] = {44100, 48000, 32000};
const int kKbpsMpeg1Layer2[16] = {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0};
const int kKbpsMpeg1Layer3[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
const int kKbpsMpeg2[16] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0};

// Held bytes beyond this are stale: no frame is that long.
const size_t kMaxHeld = 16384;

} // namespace

int mpegFrameLength(const uint8_t* h)
{
    if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0)
        return 0;
    const int version = (h[1] >> 3) & 3; // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
    const int layer = (h[1] >> 1) & 3;   // 2 layer II, 1 layer III
    const int bitrateIndex = h[2] >> 4;
    const int rateIndex = (h[2] >> 2) & 3;
    const int padding = (h[2] >> 1) & 1;
    if (version == 1 || (layer != 1 && layer != 2) || rateIndex == 3)
        return 0;
    int rate = kRates[rateIndex];
    if (version == 2)
        rate /= 2;
    else if (version == 0)
        rate /= 4;
    const int kbps = version == 3 ? (layer == 2 ? kKbpsMpeg1Layer2 : kKbpsMpeg1Layer3)[bitrateIndex]
                                  : kKbpsMpeg2[bitrateIndex];
    // Bitrate indexes 0 and 15 give no length to compute, so they count as no header.
    if (kbps == 0)
        return 0;
    const int factor = (layer == 1 && version != 3) ? 72 : 144;
    // MPEG-1 layer III at 128 kbps and 44100 Hz gives 144 x 128000 / 44100 = 417 bytes, or 418
    // with padding.
    return factor * kbps * 1000 / rate + padding;
}

int MpegAudioDecoder::decode(const uint8_t* data, int length, uint8_t* out, int capacity)
{
    // A call without data is allowed and takes the next frame already held.
    if (data && length > 0)
        m_held.insert(m_held.end(), data, data + length);
    size_t at = 0;
    int frame = 0;
    while (at + 4 <= m_held.size())
    {
        frame = mpegFrameLength(&m_held[at]);
        if (frame > 0)
            break;
        ++at;
    }
    if (frame == 0 || at + size_t(frame) > m_held.size())
    {
        // Drops the bytes passed over but keeps a partial frame, or the last three bytes, where a
        // header may have begun.
        m_held.erase(m_held.begin(), m_held.begin() + std::min(at, m_held.size()));
        if (m_held.size() > kMaxHeld)
            m_held.clear();
        return 0;
    }
    const int n = m_decoder.decode(&m_held[at], frame, out, capacity);
    // Removed even when decoding failed, so a broken frame is not tried again.
    m_held.erase(m_held.begin(), m_held.begin() + at + size_t(frame));
    return n;
}

} // namespace audiocodecs
