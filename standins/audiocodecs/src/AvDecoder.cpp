/*
 * Wraps one libavcodec audio decoder and turns compressed packets into interleaved 16-bit samples.
 * A successful open prepares the context, packet and frame that decode reuses from call to call.
 * decode copies its input into the packet and sends it, then drain collects the frames that are
 * ready and converts them sample by sample. Rate and channel count come from the decoded frames,
 * so they stay 0 until a frame has been written out.
 */
#include "AvDecoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
}

#include <cmath>
#include <cstring>

namespace audiocodecs {

AvDecoder::~AvDecoder()
{
    // These calls accept null members, so a decoder that was never opened is destroyed the same
    // way.
    av_frame_free(&m_frame);
    av_packet_free(&m_packet);
    avcodec_free_context(&m_ctx);
}

bool AvDecoder::open(const char* decoderName, int sampleRate, int channels, const uint8_t* extradata,
                     int extradataSize)
{
    const AVCodec* codec = avcodec_find_decoder_by_name(decoderName);
    if (!codec)
        return false;
    m_ctx = avcodec_alloc_context3(codec);
    m_packet = av_packet_alloc();
    m_frame = av_frame_alloc();
    if (!m_ctx || !m_packet || !m_frame)
        return false;
    if (sampleRate > 0)
        m_ctx->sample_rate = sampleRate;
    if (channels > 0)
        av_channel_layout_default(&m_ctx->ch_layout, channels);
    if (extradata && extradataSize > 0)
    {
        // libavcodec wants extradata from its own allocator with zeroed padding behind it, because
        // its bit readers may run past the end. The context owns this copy and frees it.
        m_ctx->extradata = static_cast<uint8_t*>(av_mallocz(size_t(extradataSize) + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!m_ctx->extradata)
            return false;
        std::memcpy(m_ctx->extradata, extradata, size_t(extradataSize));
        m_ctx->extradata_size = extradataSize;
    }
    if (avcodec_open2(m_ctx, codec, nullptr) < 0)
    {
        // Freeing also nulls m_ctx, so isOpen gives false and decode refuses input.
        avcodec_free_context(&m_ctx);
        return false;
    }
    return true;
}

namespace {

// As the sample converter of the ffmpeg tool rounds floating samples without dither.
int16_t fromFloat(float v)
{
    // Full scale is 1.0: 0.5 becomes 16384, while 1.0 becomes 32768 and needs the clamp to 32767.
    const long s = lrintf(v * 32768.0f);
    return int16_t(s < -32768 ? -32768 : (s > 32767 ? 32767 : s));
}

int16_t sampleAt(const AVFrame* f, int channel, int index, int channels)
{
    switch (f->format)
    {
    case AV_SAMPLE_FMT_S16:
        // Packed formats keep all channels in data[0]: in stereo, index 3 of channel 1 is element
        // 7. Planar formats have one array per channel.
        return reinterpret_cast<const int16_t*>(f->data[0])[index * channels + channel];
    case AV_SAMPLE_FMT_S16P:
        return reinterpret_cast<const int16_t*>(f->data[channel])[index];
    case AV_SAMPLE_FMT_FLT:
        return fromFloat(reinterpret_cast<const float*>(f->data[0])[index * channels + channel]);
    case AV_SAMPLE_FMT_FLTP:
        return fromFloat(reinterpret_cast<const float*>(f->data[channel])[index]);
    case AV_SAMPLE_FMT_S32:
        return int16_t(reinterpret_cast<const int32_t*>(f->data[0])[index * channels + channel] >> 16);
    case AV_SAMPLE_FMT_S32P:
        return int16_t(reinterpret_cast<const int32_t*>(f->data[channel])[index] >> 16);
    default:
        return 0;
    }
}

} // namespace

int AvDecoder::drain(uint8_t* out, int capacity)
{
    int total = 0;
    for (;;)
    {
        const int r = avcodec_receive_frame(m_ctx, m_frame);
        // EAGAIN means the decoder wants more input, which is the normal way out; the total is 0
        // if the packet completed no frame.
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF)
            return total;
        if (r < 0)
            return -1;
        const int channels = m_frame->ch_layout.nb_channels;
        const int bytes = m_frame->nb_samples * channels * 2;
        // Tested before anything of this frame is written, so out is not overrun. 1152 stereo
        // samples need 4608 bytes.
        if (channels <= 0 || total + bytes > capacity)
        {
            av_frame_unref(m_frame);
            return -1;
        }
        int16_t* o = reinterpret_cast<int16_t*>(out + total);
        for (int i = 0; i < m_frame->nb_samples; ++i)
            for (int c = 0; c < channels; ++c)
                *o++ = sampleAt(m_frame, c, i, channels);
        total += bytes;
        m_rate = m_frame->sample_rate;
        m_channels = channels;
        av_frame_unref(m_frame);
    }
}

int AvDecoder::decode(const uint8_t* data, int length, uint8_t* out, int capacity)
{
    if (!m_ctx || !data || length <= 0)
        return -1;
    if (av_new_packet(m_packet, length) < 0)
        return -1;
    std::memcpy(m_packet->data, data, size_t(length));
    const int r = avcodec_send_packet(m_ctx, m_packet);
    // The decoder holds its own reference by now, so the packet can be emptied for the next call.
    av_packet_unref(m_packet);
    if (r < 0 && r != AVERROR(EAGAIN))
    {
        // A broken packet leaves nothing held that the next could depend on.
        drain(out, capacity);
        return -1;
    }
    return drain(out, capacity);
}

} // namespace audiocodecs
