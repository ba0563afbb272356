#include "core.h"

#include "bits.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libavutil/samplefmt.h>
}

#include <cmath>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace sonlet {
namespace {

constexpr int kSampleRates[12] = {96000, 88200, 64000, 48000, 44100, 32000,
                                  24000, 22050, 16000, 12000, 11025, 8000};
constexpr int kChannelsOfConfig[8] = {0, 1, 2, 3, 4, 5, 6, 8};
constexpr int kSamplesPerFrame = 1024;
// A raw data block carries at most 6144 bits per channel.
constexpr int kMaxBlockBytesPerChannel = 768;
constexpr int kMaxConfigBytes = 96;
constexpr int kObjectTypeLc = 2;

struct Decoder {
    AVCodecContext* ctx = nullptr;
    bool open = false;
    uint8_t config[kMaxConfigBytes] = {};
    int configBytes = 0;
};

struct AdtsHeader {
    int layer, protectionAbsent, profile, sampleRateIndex, channelConfig;
    int frameLength, rawBlocks, headerLength;
};

void parseAdtsHeader(const uint8_t* h, AdtsHeader* a) {
    a->layer = (h[1] >> 1) & 3;
    a->protectionAbsent = h[1] & 1;
    a->profile = h[2] >> 6;
    a->sampleRateIndex = (h[2] >> 2) & 15;
    a->channelConfig = ((h[2] & 1) << 2) | (h[3] >> 6);
    a->frameLength = ((h[3] & 3) << 11) | (h[4] << 3) | (h[5] >> 5);
    a->rawBlocks = (h[6] & 3) + 1;
    a->headerLength = a->protectionAbsent ? 7 : 9;
}

bool readPce(BitReader& r, Pce* p) {
    std::memset(p, 0, sizeof *p);
    p->tag = r.get(4);
    p->objectType = r.get(2);
    p->sampleRateIndex = r.get(4);
    p->numFront = r.get(4);
    p->numSide = r.get(4);
    p->numBack = r.get(4);
    p->numLfe = r.get(2);
    p->numAssoc = r.get(3);
    p->numCc = r.get(4);
    if ((p->monoMixdown = r.get(1))) p->monoMixdownElement = r.get(4);
    if ((p->stereoMixdown = r.get(1))) p->stereoMixdownElement = r.get(4);
    if ((p->matrixMixdown = r.get(1))) {
        p->matrixMixdownIndex = r.get(2);
        p->pseudoSurround = r.get(1);
    }
    auto elements = [&r](PceElement* e, int n) {
        for (int i = 0; i < n; ++i) {
            e[i].flag = static_cast<uint8_t>(r.get(1));
            e[i].tag = static_cast<uint8_t>(r.get(4));
        }
    };
    elements(p->front, p->numFront);
    elements(p->side, p->numSide);
    elements(p->back, p->numBack);
    for (int i = 0; i < p->numLfe; ++i) p->lfe[i] = static_cast<uint8_t>(r.get(4));
    for (int i = 0; i < p->numAssoc; ++i) p->assoc[i] = static_cast<uint8_t>(r.get(4));
    elements(p->cc, p->numCc);
    r.alignByte();  // relative to the start of the ADIF header
    r.skip(8u * r.get(8));  // comment field
    return !r.overrun();
}

void writePce(BitWriter& w, const Pce& p) {
    w.put(p.tag, 4);
    w.put(p.objectType, 2);
    w.put(p.sampleRateIndex, 4);
    w.put(p.numFront, 4);
    w.put(p.numSide, 4);
    w.put(p.numBack, 4);
    w.put(p.numLfe, 2);
    w.put(p.numAssoc, 3);
    w.put(p.numCc, 4);
    w.put(p.monoMixdown, 1);
    if (p.monoMixdown) w.put(p.monoMixdownElement, 4);
    w.put(p.stereoMixdown, 1);
    if (p.stereoMixdown) w.put(p.stereoMixdownElement, 4);
    w.put(p.matrixMixdown, 1);
    if (p.matrixMixdown) {
        w.put(p.matrixMixdownIndex, 2);
        w.put(p.pseudoSurround, 1);
    }
    auto elements = [&w](const PceElement* e, int n) {
        for (int i = 0; i < n; ++i) {
            w.put(e[i].flag, 1);
            w.put(e[i].tag, 4);
        }
    };
    elements(p.front, p.numFront);
    elements(p.side, p.numSide);
    elements(p.back, p.numBack);
    for (int i = 0; i < p.numLfe; ++i) w.put(p.lfe[i], 4);
    for (int i = 0; i < p.numAssoc; ++i) w.put(p.assoc[i], 4);
    elements(p.cc, p.numCc);
    w.alignByte();
    w.put(0, 8);  // no comment
}

// Audio specific config for the decoder. It always ends in the sync extension
// that says "no SBR": the decoder then skips SBR data found in the stream
// instead of doubling the rate (and turning mono into parametric stereo).
int buildConfig(const CoreConfig& c, uint8_t* out) {
    BitWriter w(out, kMaxConfigBytes);
    w.put(c.objectType, 5);
    w.put(c.sampleRateIndex, 4);
    w.put(c.channelConfig, 4);
    w.put(0, 1);  // 1024-sample frames
    w.put(0, 1);  // no core coder
    w.put(0, 1);  // no extension
    if (c.channelConfig == 0) writePce(w, c.pce);
    w.put(0x2b7, 11);
    w.put(5, 5);  // SBR object type ...
    w.put(0, 1);  // ... not present
    return w.overrun() ? -1 : static_cast<int>(w.bytes());
}

// Ok, MissingState (no decoder context could be had) or Unsupported.
int configure(Decoder& d, const AVCodec* codec, const CoreConfig& c) {
    uint8_t config[kMaxConfigBytes];
    const int bytes = buildConfig(c, config);
    if (bytes < 0) return kCoreUnsupported;
    if (d.open && d.ctx && bytes == d.configBytes && std::memcmp(config, d.config, bytes) == 0)
        return kCoreOk;
    // A context opens once: a new stream configuration takes a new context.
    if (d.open) avcodec_free_context(&d.ctx);
    d.open = false;
    if (!d.ctx && !(d.ctx = avcodec_alloc_context3(codec))) return kCoreMissingState;
    av_freep(&d.ctx->extradata);
    d.ctx->extradata = static_cast<uint8_t*>(av_mallocz(bytes + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!d.ctx->extradata) return kCoreMissingState;
    std::memcpy(d.ctx->extradata, config, bytes);
    d.ctx->extradata_size = bytes;
    d.ctx->thread_count = 1;
    // Broken frames are reported through result codes; keep the decoder quiet.
    d.ctx->log_level_offset = AV_LOG_TRACE + AV_LOG_DEBUG;
    if (avcodec_open2(d.ctx, codec, nullptr) < 0) {
        avcodec_free_context(&d.ctx);
        return kCoreUnsupported;
    }
    d.open = true;
    std::memcpy(d.config, config, bytes);
    d.configBytes = bytes;
    return kCoreOk;
}

int mapDecoderError(int err) {
    if (err == AVERROR_INVALIDDATA || err == AVERROR(EAGAIN) || err == AVERROR_EOF)
        return kCoreInvalidFrame;
    if (err == AVERROR_PATCHWELCOME || err == AVERROR(ENOSYS)) return kCoreUnsupported;
    return kCoreDecoderFailure;
}

// Hands one packet to the decoder. A remainder of an earlier packet that the
// decoder still holds (bytes behind a block inside a frame) is dropped.
int sendPacket(AVCodecContext* ctx, AVPacket* pkt, const uint8_t* data, int bytes) {
    av_packet_unref(pkt);
    pkt->data = const_cast<uint8_t*>(data);  // copied by the decoder
    pkt->size = bytes;
    int r = avcodec_send_packet(ctx, pkt);
    if (r == AVERROR(EAGAIN)) {
        avcodec_flush_buffers(ctx);
        r = avcodec_send_packet(ctx, pkt);
    }
    pkt->data = nullptr;
    pkt->size = 0;
    return r;
}

// Float samples (full scale 1.0) to int16: rounded to nearest, saturated.
#if defined(__SSE2__)
inline __m128i toInt16x8(const float* a) {
    const __m128 scale = _mm_set1_ps(32768.0f), hi = _mm_set1_ps(32767.0f), lo = _mm_set1_ps(-32768.0f);
    const __m128 x0 = _mm_max_ps(_mm_min_ps(_mm_mul_ps(_mm_loadu_ps(a), scale), hi), lo);
    const __m128 x1 = _mm_max_ps(_mm_min_ps(_mm_mul_ps(_mm_loadu_ps(a + 4), scale), hi), lo);
    return _mm_packs_epi32(_mm_cvtps_epi32(x0), _mm_cvtps_epi32(x1));
}
#endif

inline int16_t toInt16(float x) {
    const float v = x * 32768.0f;
    if (v >= 32767.0f) return 32767;
    if (v <= -32768.0f) return -32768;
    return static_cast<int16_t>(std::lrintf(v));
}

void interleaveFloat(const AVFrame* f, int channels, uint8_t* pcm) {
    const float* l = reinterpret_cast<const float*>(f->extended_data[0]);
    int i = 0;
#if defined(__SSE2__)
    if (channels == 1) {
        for (; i + 8 <= kSamplesPerFrame; i += 8)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(pcm + 2 * i), toInt16x8(l + i));
    } else {
        const float* r = reinterpret_cast<const float*>(f->extended_data[1]);
        for (; i + 8 <= kSamplesPerFrame; i += 8) {
            const __m128i a = toInt16x8(l + i), b = toInt16x8(r + i);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(pcm + 4 * i), _mm_unpacklo_epi16(a, b));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(pcm + 4 * i + 16), _mm_unpackhi_epi16(a, b));
        }
    }
#endif
    for (; i < kSamplesPerFrame; ++i)
        for (int ch = 0; ch < channels; ++ch) {
            const int16_t s = toInt16(reinterpret_cast<const float*>(f->extended_data[ch])[i]);
            std::memcpy(pcm + 2 * (i * channels + ch), &s, 2);
        }
}

// Writes one decoded frame as interleaved int16.
int emitFrame(const AVFrame* f, int channels, uint8_t* pcm) {
    if (f->nb_samples != kSamplesPerFrame ||
        (f->format != AV_SAMPLE_FMT_FLTP && f->format != AV_SAMPLE_FMT_S32P))
        return kCoreDecoderFailure;
    // A block whose elements don't match the announced channels is refused,
    // so a call never writes more PCM than its headers promise.
    if (f->ch_layout.nb_channels != channels) return kCoreInvalidFrame;
    if (f->format == AV_SAMPLE_FMT_FLTP) {
        interleaveFloat(f, channels, pcm);
        return kCoreOk;
    }
    for (int ch = 0; ch < channels; ++ch) {
        const int32_t* src = reinterpret_cast<const int32_t*>(f->extended_data[ch]);
        uint8_t* dst = pcm + ch * 2;
        for (int i = 0; i < kSamplesPerFrame; ++i, dst += channels * 2) {
            // The fixed-point decoder leaves rounded 16-bit samples in the high half.
            const int16_t s = static_cast<int16_t>(src[i] >> 16);
            std::memcpy(dst, &s, 2);
        }
    }
    return kCoreOk;
}

// Takes the next decoded block of the packet in flight into pcm.
int receiveBlock(CoreWork* w, AVCodecContext* ctx, int channels, uint8_t* pcm);

}  // namespace

struct CoreWork {
    const AVCodec* codec = nullptr;
    Decoder main;
    Decoder probe;  // finds where an ADIF block ends
    AVPacket* pkt = nullptr;
    AVFrame* frame = nullptr;
    CoreConfig adif = {};
};

namespace {

int receiveBlock(CoreWork* w, AVCodecContext* ctx, int channels, uint8_t* pcm) {
    const int r = avcodec_receive_frame(ctx, w->frame);
    if (r < 0) return mapDecoderError(r);
    const int e = emitFrame(w->frame, channels, pcm);
    av_frame_unref(w->frame);
    return e;
}

void commitFrame(CoreState* st, int channels, int rate, int bitRate) {
    st->channels = channels;
    st->sampleRate = rate;
    st->profile = 1;  // LC
    st->bitRate = bitRate;
    st->frameCount++;
}

int decodeAdts(CoreState* st, CoreWork* w, const uint8_t** pos, int* left, uint8_t* pcm,
               int32_t* skip) {
    const uint8_t* p = *pos;
    const int n = *left;
    const uint8_t* frameStart = p;
    if (st->blocksLeft == 0) {
        int i = 0;
        while (i + 1 < n && !(p[i] == 0xFF && (p[i + 1] & 0xF0) == 0xF0)) ++i;
        if (i + 1 >= n) {
            *skip = n;
            return kCoreUnderflow;
        }
        *skip = i;
        frameStart = p + i;
        const int avail = n - i;
        if (avail < 7) return kCoreUnderflow;
        AdtsHeader h;
        parseAdtsHeader(frameStart, &h);
        if (h.layer != 0 || h.profile != 1 || h.sampleRateIndex >= 12 || h.channelConfig >= 8 ||
            h.frameLength == 0 || h.frameLength > 1024 * h.channelConfig)
            return kCoreBadAdtsHeader;
        // A frame must at least hold its own header and one byte of block.
        if (h.frameLength <= h.headerLength) return kCoreBadAdtsHeader;
        if (avail < h.frameLength) return kCoreUnderflow;  // whole frame first
        const int channels = kChannelsOfConfig[h.channelConfig];
        if (channels != 1 && channels != 2) return kCoreUnsupported;

        CoreConfig c = {};
        c.objectType = kObjectTypeLc;
        c.sampleRateIndex = h.sampleRateIndex;
        c.channelConfig = h.channelConfig;
        c.channels = channels;
        int r = configure(w->main, w->codec, c);
        if (r != kCoreOk) return r;
        r = sendPacket(w->main.ctx, w->pkt, frameStart + h.headerLength,
                       h.frameLength - h.headerLength);
        if (r < 0) return mapDecoderError(r);
        st->blocksLeft = h.rawBlocks;
        st->frameLength = h.frameLength;
        st->frameChannels = channels;
        st->frameSampleRate = kSampleRates[h.sampleRateIndex];
        st->frameBitRate = static_cast<int>(static_cast<int64_t>(h.frameLength) * 8 *
                                            st->frameSampleRate / kSamplesPerFrame / h.rawBlocks);
    } else if (n < st->frameLength) {
        return kCoreUnderflow;
    }

    const int r = receiveBlock(w, w->main.ctx, st->frameChannels, pcm);
    if (r != kCoreOk) {
        st->blocksLeft = 0;
        avcodec_flush_buffers(w->main.ctx);
        return r;
    }
    const int before = static_cast<int>(frameStart - p);
    if (--st->blocksLeft == 0) {
        *pos = frameStart + st->frameLength;
        *left = n - before - st->frameLength;
    } else {
        // Further blocks of this frame follow; the frame stays held from its sync word.
        *pos = frameStart;
        *left = n - before;
        *skip = 0;
    }
    commitFrame(st, st->frameChannels, st->frameSampleRate, st->frameBitRate);
    return kCoreOk;
}

// 1 read, 0 needs more bytes, -1 broken.
int parseAdifHeader(const uint8_t* p, int n, CoreConfig* c, int* bytes, int* bitRate) {
    if (n < 4) return 0;
    if (std::memcmp(p, "ADIF", 4) != 0) return -1;
    BitReader r(p, static_cast<size_t>(n));
    r.skip(32);
    if (r.get(1)) r.skip(72);  // copyright id
    r.get(1);                  // original/copy
    r.get(1);                  // home
    const int bitstreamType = r.get(1);
    *bitRate = static_cast<int>(r.get(23));
    const int pces = static_cast<int>(r.get(4)) + 1;
    for (int i = 0; i < pces; ++i) {
        if (bitstreamType == 0) r.get(20);  // buffer fullness
        Pce pce;
        if (!readPce(r, &pce)) return 0;
        if (i == 0) c->pce = pce;
    }
    r.alignByte();
    if (r.overrun()) return 0;
    *bytes = static_cast<int>(r.position() / 8);

    const Pce& pce = c->pce;
    c->objectType = pce.objectType + 1;
    c->sampleRateIndex = pce.sampleRateIndex;
    int channels = pce.numLfe;
    for (int i = 0; i < pce.numFront; ++i) channels += 1 + pce.front[i].flag;
    for (int i = 0; i < pce.numSide; ++i) channels += 1 + pce.side[i].flag;
    for (int i = 0; i < pce.numBack; ++i) channels += 1 + pce.back[i].flag;
    c->channels = channels;
    // One plain element maps to a channel configuration; anything else keeps its PCE.
    if (pce.numFront == 1 && pce.numSide == 0 && pce.numBack == 0 && pce.numLfe == 0 &&
        pce.numCc == 0)
        c->channelConfig = pce.front[0].flag ? 2 : 1;
    else
        c->channelConfig = 0;
    return 1;
}

// Decodes bytes [0, len) on the probe decoder; true when a block came out.
bool probeDecodes(CoreWork* w, const uint8_t* b, int len) {
    AVCodecContext* ctx = w->probe.ctx;
    avcodec_flush_buffers(ctx);
    if (sendPacket(ctx, w->pkt, b, len) < 0) return false;
    const int r = avcodec_receive_frame(ctx, w->frame);
    av_frame_unref(w->frame);
    return r == 0;
}

// Length of the raw data block at b. ADIF has no framing, so the probe decoder
// decodes ahead: the packet bytes it still held when it began the next block
// tell where the first one ended.
int adifBlockLength(CoreWork* w, const uint8_t* b, int n, int channels, int* len) {
    AVCodecContext* ctx = w->probe.ctx;
    avcodec_flush_buffers(ctx);
    // The decoder may decode the first block as it takes the packet.
    int r = sendPacket(ctx, w->pkt, b, n);
    if (r >= 0) r = avcodec_receive_frame(ctx, w->frame);
    if (r < 0) {
        if (mapDecoderError(r) != kCoreInvalidFrame) return mapDecoderError(r);
        // Cut short or broken: only bytes enough for the largest block decide.
        return n < kMaxBlockBytesPerChannel * channels ? kCoreUnderflow : kCoreInvalidFrame;
    }
    const int first = w->frame->pkt_size;
    av_frame_unref(w->frame);
    r = avcodec_receive_frame(ctx, w->frame);
    if (r == 0) {
        *len = first - w->frame->pkt_size;
        av_frame_unref(w->frame);
        avcodec_flush_buffers(ctx);
    } else if (r == AVERROR(EAGAIN)) {
        // The decoder swallows zero bytes behind a block, but they may start the
        // next one: the block ends with its last non-zero byte (END is 111).
        int end = n;
        while (end > 0 && b[end - 1] == 0) --end;
        *len = end;
    } else {
        // The next block is not whole yet: find the shortest prefix that decodes.
        int lo = 1, hi = n;
        while (lo < hi) {
            const int mid = lo + (hi - lo) / 2;
            if (probeDecodes(w, b, mid))
                hi = mid;
            else
                lo = mid + 1;
        }
        *len = lo;
    }
    return (*len > 0 && *len <= n) ? kCoreOk : kCoreInvalidFrame;
}

int decodeAdif(CoreState* st, CoreWork* w, const uint8_t** pos, int* left, uint8_t* pcm,
               int32_t* skip) {
    // No sync words in ADIF: every block starts at the read position.
    *skip = 0;
    if (st->adifBroken) return kCoreBadAdifHeader;
    const uint8_t* b = *pos;
    int n = *left;
    CoreConfig& c = w->adif;
    if (!st->adifHeaderRead) {
        int bytes = 0;
        const int r = parseAdifHeader(b, n, &c, &bytes, &st->adifBitRate);
        if (r == 0) return kCoreUnderflow;
        if (r < 0) {
            st->adifBroken = 1;
            return kCoreBadAdifHeader;
        }
        if (c.objectType != kObjectTypeLc || c.sampleRateIndex >= 12 ||
            (c.channels != 1 && c.channels != 2)) {
            st->adifBroken = 1;
            *skip = bytes;
            return kCoreUnsupported;
        }
        int cr = configure(w->main, w->codec, c);
        if (cr == kCoreOk) cr = configure(w->probe, w->codec, c);
        if (cr != kCoreOk) return cr;  // header kept for the next attempt
        st->adifHeaderRead = 1;
        // The header is behind us whatever this attempt ends in.
        *skip = bytes;
        b += bytes;
        n -= bytes;
    }
    if (n < 1) return kCoreUnderflow;
    int r = configure(w->main, w->codec, c);
    if (r == kCoreOk) r = configure(w->probe, w->codec, c);
    if (r != kCoreOk) return r;
    int len = 0;
    r = adifBlockLength(w, b, n, c.channels, &len);
    if (r != kCoreOk) return r;
    r = sendPacket(w->main.ctx, w->pkt, b, len);
    if (r < 0) return mapDecoderError(r);
    r = receiveBlock(w, w->main.ctx, c.channels, pcm);
    if (r != kCoreOk) {
        avcodec_flush_buffers(w->main.ctx);
        return r;
    }
    *pos = b + len;
    *left = n - len;
    commitFrame(st, c.channels, kSampleRates[c.sampleRateIndex], st->adifBitRate);
    return kCoreOk;
}

}  // namespace

CoreWork* coreWorkCreate() {
    CoreWork* w = new (std::nothrow) CoreWork;
    if (!w) return nullptr;
    // The floating-point decoder runs vectorised and about twice as fast as the fixed-point one,
    // which stays the fall-back where a build lacks it.
    w->codec = avcodec_find_decoder_by_name("aac");
    if (!w->codec) w->codec = avcodec_find_decoder_by_name("aac_fixed");
    if (w->codec) {
        w->main.ctx = avcodec_alloc_context3(w->codec);
        w->probe.ctx = avcodec_alloc_context3(w->codec);
    }
    w->pkt = av_packet_alloc();
    w->frame = av_frame_alloc();
    if (!w->codec || !w->main.ctx || !w->probe.ctx || !w->pkt || !w->frame) {
        coreWorkDestroy(w);
        return nullptr;
    }
    return w;
}

void coreWorkDestroy(CoreWork* w) {
    if (!w) return;
    avcodec_free_context(&w->main.ctx);
    avcodec_free_context(&w->probe.ctx);
    av_packet_free(&w->pkt);
    av_frame_free(&w->frame);
    delete w;
}

int coreDecodeFrame(CoreState* st, CoreWork* w, const uint8_t** pos, int* left, uint8_t* pcm,
                    int32_t* skip) {
    if (!st || !w || !pos || !*pos || !left || !pcm || !skip || !w->pkt || !w->frame)
        return kCoreMissingState;
    if (*left < 4) return kCoreUnderflow;
    if (st->format == kFormatUndecided)
        st->format = std::memcmp(*pos, "ADIF", 4) == 0 ? kFormatAdif : kFormatAdts;
    if (st->format == kFormatAdif) return decodeAdif(st, w, pos, left, pcm, skip);
    return decodeAdts(st, w, pos, left, pcm, skip);
}

void coreFrameInfo(const CoreState* st, FrameInfo* info) {
    info->bitRate = st->bitRate;
    info->channels = st->channels;
    info->coreSampleRate = st->sampleRate;
    info->outputSampleRate = st->sampleRate;
    info->bitsPerSample = 16;
    info->outputSamples = st->channels * kSamplesPerFrame;
    info->profile = st->profile;
    info->tnsUsed = st->tnsUsed;
    info->pnsUsed = st->pnsUsed;
}

}  // namespace sonlet
