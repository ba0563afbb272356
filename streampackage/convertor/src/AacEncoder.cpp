#include "StreamConvertor/AacEncoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include <cstdlib>
#include <cstring>
#include <new>

// The encoder behind the wrapper: libavcodec's native AAC-LC encoder (float planar in, raw frames out);
// the wrapper turns 16-bit interleaved PCM into its input and wraps every frame in an ADTS header.
struct AacCodec
{
    AVCodecContext* ctx = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    int sampleRateIndex = 0;
    bool flushed = false; // the codec took its end of stream and takes no more samples
};

struct AAC_ENC_Handle
{
    AacCodec* encoder;
    void* config; // unused: the codec context holds the configuration
    short* input;
    int inputCapacity;
    int inputSamples;
    int maxOutputBytes;
    int channels;
    int buffered;
    long long taken; // samples per channel taken since open
};

namespace {

constexpr int kFrameSamples = 1024;
constexpr int kAdtsHeader = 7;

int rateIndex(int rate)
{
    static const int rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
    for (int i = 0; i < 13; ++i)
        if (rates[i] == rate)
            return i;
    return -1;
}

void closeCodec(AacCodec* c)
{
    if (!c)
        return;
    avcodec_free_context(&c->ctx);
    av_frame_free(&c->frame);
    av_packet_free(&c->packet);
    delete c;
}

void writeAdts(unsigned char* p, int rateIdx, int channels, int frameLength)
{
    p[0] = 0xFF;
    p[1] = 0xF1; // MPEG-4, layer 0, no CRC
    p[2] = static_cast<unsigned char>((1 << 6) | (rateIdx << 2) | ((channels >> 2) & 1)); // profile LC
    p[3] = static_cast<unsigned char>(((channels & 3) << 6) | ((frameLength >> 11) & 3));
    p[4] = static_cast<unsigned char>((frameLength >> 3) & 0xFF);
    p[5] = static_cast<unsigned char>(((frameLength & 7) << 5) | 0x1F);
    p[6] = 0xFC; // buffer fullness 0x7FF (variable), one raw block
}

// Takes every packet the codec has ready, each behind an ADTS header, into at most room bytes.
int receiveFrames(AAC_ENC_Handle* h, unsigned char* out, int room)
{
    AacCodec* c = h->encoder;
    int written = 0;
    while (avcodec_receive_packet(c->ctx, c->packet) == 0) {
        const int frameLength = c->packet->size + kAdtsHeader;
        // A frame never exceeds the AAC per-channel bit budget; anything larger would overrun the caller.
        if (frameLength <= h->maxOutputBytes && written + frameLength <= room) {
            writeAdts(out + written, c->sampleRateIndex, h->channels, frameLength);
            std::memcpy(out + written + kAdtsHeader, c->packet->data, c->packet->size);
            written += frameLength;
        }
        av_packet_unref(c->packet);
    }
    return written;
}

// Encodes the full input buffer; returns bytes written or a negative value when the codec fails.
int encodeBlock(AAC_ENC_Handle* h, unsigned char* out)
{
    AacCodec* c = h->encoder;
    if (av_frame_make_writable(c->frame) < 0)
        return -1;
    for (int ch = 0; ch < h->channels; ++ch) {
        float* dst = reinterpret_cast<float*>(c->frame->data[ch]);
        for (int i = 0; i < kFrameSamples; ++i)
            dst[i] = h->input[i * h->channels + ch] / 32768.0f;
    }
    if (avcodec_send_frame(c->ctx, c->frame) < 0)
        return -1;
    return receiveFrames(h, out, h->maxOutputBytes);
}

} // namespace

extern "C" {

const char* AAC_ENC_GetVersion(void)
{
    return "40601";
}

int AAC_ENC_Create(AAC_ENC_Handle** out)
{
    if (!out)
        return AAC_ENC_ERR_PARAM;
    auto* h = static_cast<AAC_ENC_Handle*>(std::calloc(1, sizeof(AAC_ENC_Handle)));
    if (!h)
        return AAC_ENC_ERR_MEMORY;
    *out = h;
    return AAC_ENC_OK;
}

int AAC_ENC_Open(const AAC_ENC_OpenParam* param, AAC_ENC_Handle** inout)
{
    if (!param || !inout || !*inout)
        return AAC_ENC_ERR_PARAM;
    AAC_ENC_Handle* h = *inout;
    if (param->channels <= 0)
        return AAC_ENC_ERR_CHANNELS;
    if (h->encoder) // a second open would leak the first encoder
        return AAC_ENC_ERR_PARAM;

    std::free(h->input);
    h->input = static_cast<short*>(std::calloc(static_cast<size_t>(kFrameSamples) * param->channels, sizeof(short)));
    if (!h->input)
        return AAC_ENC_ERR_MEMORY;
    h->inputCapacity = kFrameSamples * param->channels;
    h->buffered = 0;
    h->taken = 0;

    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    auto* c = new (std::nothrow) AacCodec;
    if (!codec || !c || !(c->ctx = avcodec_alloc_context3(codec)) || !(c->frame = av_frame_alloc())
        || !(c->packet = av_packet_alloc())) {
        closeCodec(c);
        return AAC_ENC_ERR_MEMORY;
    }
    c->sampleRateIndex = rateIndex(param->sampleRate);
    const int bitRatePerChannel = param->bitRate / param->channels;
    // Channel counts above 6 have no ADTS channel configuration; short-block control takes 0..2.
    if (c->sampleRateIndex < 0 || param->channels > 6 || bitRatePerChannel <= 0 || param->shortCtl < 0
        || param->shortCtl > 2) {
        closeCodec(c);
        return AAC_ENC_ERR_CONFIG;
    }
    c->ctx->sample_rate = param->sampleRate;
    c->ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
    av_channel_layout_default(&c->ctx->ch_layout, param->channels);
    c->ctx->bit_rate = static_cast<int64_t>(bitRatePerChannel) * param->channels;
    c->ctx->profile = FF_PROFILE_AAC_LOW;
    if (avcodec_open2(c->ctx, codec, nullptr) < 0 || c->ctx->frame_size != kFrameSamples) {
        closeCodec(c);
        return AAC_ENC_ERR_CONFIG;
    }
    c->frame->nb_samples = kFrameSamples;
    c->frame->format = AV_SAMPLE_FMT_FLTP;
    c->frame->sample_rate = param->sampleRate;
    av_channel_layout_copy(&c->frame->ch_layout, &c->ctx->ch_layout);
    if (av_frame_get_buffer(c->frame, 0) < 0) {
        closeCodec(c);
        return AAC_ENC_ERR_MEMORY;
    }
    h->encoder = c;
    h->channels = param->channels;
    h->inputSamples = kFrameSamples * param->channels;
    h->maxOutputBytes = 768 * param->channels + kAdtsHeader;
    return AAC_ENC_OK;
}

int AAC_ENC_Encode(AAC_ENC_Handle* h, const AAC_ENC_EncodeParam* param, unsigned char* output, int* outputLength)
{
    if (!h || !param || !output || !outputLength || !param->samples || !h->encoder || h->encoder->flushed)
        return AAC_ENC_ERR_PARAM;
    if (param->length <= 0 || (param->length & 1))
        return AAC_ENC_ERR_LENGTH;
    if (param->channels != h->channels || param->channels < 1 || param->channels > 6)
        return AAC_ENC_ERR_CHANNELS;
    if (param->bytesPerFrame <= 0 || param->bytesPerFrame < 2 * param->channels)
        return AAC_ENC_ERR_FRAME_BYTES;

    *outputLength = 0;
    const unsigned char* src = reinterpret_cast<const unsigned char*>(param->samples);
    int remaining = param->length;
    const int ch = h->channels;
    const int before = h->buffered;
    long long completed = 0;
    while (remaining > 0) {
        if (ch == 1 && param->bytesPerFrame == 2) {
            int n = remaining / 2;
            if (n > h->inputCapacity - h->buffered)
                n = h->inputCapacity - h->buffered;
            std::memcpy(h->input + h->buffered, src, static_cast<size_t>(n) * 2);
            h->buffered += n;
            src += n * 2;
            remaining -= n * 2;
        } else {
            // A trailing piece too short for one sample per channel holds no sample set; it is dropped.
            while (remaining >= 2 * ch && h->buffered < h->inputCapacity) {
                std::memcpy(h->input + h->buffered, src, static_cast<size_t>(ch) * 2);
                h->buffered += ch;
                const int step = remaining < param->bytesPerFrame ? remaining : param->bytesPerFrame;
                src += step;
                remaining -= step;
            }
            if (remaining < 2 * ch && h->buffered < h->inputCapacity)
                remaining = 0;
        }
        if (h->buffered == h->inputCapacity) {
            int n = encodeBlock(h, output + *outputLength);
            if (n > 0)
                *outputLength += n;
            completed += h->buffered;
            h->buffered = 0;
        }
    }
    h->taken += (completed + h->buffered - before) / ch;
    return AAC_ENC_OK;
}

int AAC_ENC_Flush(AAC_ENC_Handle* h, unsigned char* output, int outputSize, int* outputLength)
{
    if (!h || !output || !outputLength || !h->encoder || h->encoder->flushed)
        return AAC_ENC_ERR_PARAM;
    if (outputSize < AAC_ENC_FLUSH_FRAMES * h->maxOutputBytes)
        return AAC_ENC_ERR_LENGTH;
    *outputLength = 0;
    // The last partial frame is completed with silence, so none of its samples is lost.
    if (h->buffered > 0) {
        std::memset(h->input + h->buffered, 0, static_cast<size_t>(h->inputCapacity - h->buffered) * sizeof(short));
        const int n = encodeBlock(h, output);
        if (n > 0)
            *outputLength += n;
        h->buffered = 0;
    }
    // Then the frames the codec still holds back for its look-ahead.
    h->encoder->flushed = true;
    if (avcodec_send_frame(h->encoder->ctx, nullptr) < 0)
        return AAC_ENC_ERR_CLOSE;
    *outputLength += receiveFrames(h, output + *outputLength, outputSize - *outputLength);
    return AAC_ENC_OK;
}

int AAC_ENC_Close(AAC_ENC_Handle* h)
{
    if (!h)
        return AAC_ENC_ERR_PARAM;
    closeCodec(h->encoder);
    std::free(h->input);
    std::free(h);
    return AAC_ENC_OK;
}

int AAC_ENC_MaxOutputBytes(const AAC_ENC_Handle* h)
{
    return (h && h->encoder) ? h->maxOutputBytes : 0;
}

int AAC_ENC_Delay(const AAC_ENC_Handle* h)
{
    return (h && h->encoder) ? h->encoder->ctx->initial_padding : 0;
}

long long AAC_ENC_SamplesTaken(const AAC_ENC_Handle* h)
{
    return h ? h->taken : 0;
}

int AAC_ENC_BufferedSamples(const AAC_ENC_Handle* h)
{
    return (h && h->channels) ? h->buffered / h->channels : 0;
}

} // extern "C"
