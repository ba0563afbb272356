// One libavcodec audio decoder, giving interleaved 16-bit samples.
#ifndef AUDIOCODECS_AVDECODER_H
#define AUDIOCODECS_AVDECODER_H

#include <cstdint>

struct AVCodecContext;
struct AVPacket;
struct AVFrame;

namespace audiocodecs {

class AvDecoder
{
public:
    AvDecoder() = default;
    ~AvDecoder();
    AvDecoder(const AvDecoder&) = delete;
    AvDecoder& operator=(const AvDecoder&) = delete;

    // The decoder of that name; channels and rate 0 leave them to the stream.
    bool open(const char* decoderName, int sampleRate, int channels, const uint8_t* extradata = nullptr,
              int extradataSize = 0);
    bool isOpen() const { return m_ctx != nullptr; }
    // Decodes one packet into `out`; the bytes written, or -1 on a decoding error or when the
    // samples would not fit.
    int decode(const uint8_t* data, int length, uint8_t* out, int capacity);
    int sampleRate() const { return m_rate; }
    int channels() const { return m_channels; }

private:
    int drain(uint8_t* out, int capacity);

    AVCodecContext* m_ctx = nullptr;
    AVPacket* m_packet = nullptr;
    AVFrame* m_frame = nullptr;
    int m_rate = 0;
    int m_channels = 0;
};

} // namespace audiocodecs

#endif
