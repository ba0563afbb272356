// Open parameters: bit rate, picture width, height, luma stride, target width, height, frame rate
// (three times), key frame interval. Each picture is scaled to the target size and encoded; the
// output is one compressed picture per call (no reordering).
#include "Mpeg4EncoderLib.h"

#include <cstring>
#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#define MPEG4_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Owns everything one open encoder needs. The pointers start null and the library's free calls
// accept null, so Mpeg4_Enc_Open can delete a half-built object at any step.
struct Encoder
{
    AVCodecContext* codec = nullptr;
    SwsContext* scale = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    int width = 0, height = 0;
    int64_t pts = 0;

    ~Encoder()
    {
        avcodec_free_context(&codec);
        sws_freeContext(scale);
        av_frame_free(&frame);
        av_packet_free(&packet);
    }
};

} // namespace

MPEG4_EXPORT void Mpeg4_Enc_Init(void) {}

MPEG4_EXPORT void* Mpeg4_Enc_Open(void* openParam)
{
    const MPEG4_OPEN_PARAM* p = static_cast<const MPEG4_OPEN_PARAM*>(openParam);
    if (!p)
        return nullptr;
    const int32_t* v = p->values;
    const int w = v[1], h = v[2], tw = v[4], th = v[5], rate = v[6] > 0 ? v[6] : 25;
    // 4:2:0 chroma has half the luma's width and height, so the target size must be even. The
    // stride in v[3] is only checked here; scaling uses the strides that come with each picture.
    if (w < 2 || h < 2 || tw < 2 || th < 2 || (tw & 1) || (th & 1) || v[3] < w)
        return nullptr;
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
    Encoder* e = new (std::nothrow) Encoder;
    if (!codec || !e)
    {
        delete e;
        return nullptr;
    }
    e->width = w;
    e->height = h;
    e->codec = avcodec_alloc_context3(codec);
    e->frame = av_frame_alloc();
    e->packet = av_packet_alloc();
    if (!e->codec || !e->frame || !e->packet)
    {
        delete e;
        return nullptr;
    }
    e->codec->width = tw;
    e->codec->height = th;
    e->codec->pix_fmt = AV_PIX_FMT_YUV420P;
    // One tick is one picture, which lets pts be a plain counter: at rate 25, pts 50 stands for 2
    // seconds.
    e->codec->time_base = AVRational{1, rate};
    e->codec->bit_rate = v[0] > 0 ? v[0] : 900000;
    e->codec->gop_size = v[9] > 0 ? v[9] : 20;
    // B-frames refer to later pictures, so allowing them would delay and reorder the packets.
    e->codec->max_b_frames = 0;
    e->frame->format = AV_PIX_FMT_YUV420P;
    e->frame->width = tw;
    e->frame->height = th;
    e->scale = sws_getContext(w, h, AV_PIX_FMT_YUV420P, tw, th, AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr);
    // av_frame_get_buffer allocates the planes from the format, width and height set above, so
    // those must come first.
    if (!e->scale || avcodec_open2(e->codec, codec, nullptr) < 0 || av_frame_get_buffer(e->frame, 0) < 0)
    {
        delete e;
        return nullptr;
    }
    return e;
}

MPEG4_EXPORT int Mpeg4_Enc_Encode(void* handle, MPEG4_INPUT_PARAM* in, MPEG4_OUTPUT_PARAM* out)
{
    Encoder* e = static_cast<Encoder*>(handle);
    if (!e || !in || !out || !out->buffer || !in->planes[0] || !in->planes[1] || !in->planes[2])
        return -1;
    out->length = 0;
    // The codec may still hold a reference to the previous picture's buffer; this gives the frame
    // a buffer of its own before sws_scale overwrites it.
    if (av_frame_make_writable(e->frame) < 0)
        return -1;
    sws_scale(e->scale, in->planes, in->strides, 0, e->height, e->frame->data, e->frame->linesize);
    e->frame->pts = e->pts++;
    if (avcodec_send_frame(e->codec, e->frame) < 0)
        return -1;
    const int r = avcodec_receive_packet(e->codec, e->packet);
    // No packet is ready yet: the call succeeds with length 0, so callers must check length as
    // well as the result.
    if (r == AVERROR(EAGAIN))
        return 0;
    if (r < 0)
        return -1;
    int result = -1;
    // A packet larger than the caller's buffer is not copied in part; the call returns -1 with
    // length still 0, and the packet is released below either way.
    if (e->packet->size <= out->capacity)
    {
        std::memcpy(out->buffer, e->packet->data, size_t(e->packet->size));
        out->length = e->packet->size;
        out->keyFrame = (e->packet->flags & AV_PKT_FLAG_KEY) ? 1 : 0;
        result = 0;
    }
    av_packet_unref(e->packet);
    return result;
}

MPEG4_EXPORT int Mpeg4_Enc_Close(void* handle)
{
    // A null handle is accepted, since deleting null does nothing.
    delete static_cast<Encoder*>(handle);
    return 0;
}
