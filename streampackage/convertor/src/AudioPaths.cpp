/*
 * Converts audio frames or raw payloads to 16-bit PCM, AAC, MPEG-1 Layer II or G.711 A-law. Input
 * is first decoded to 16-bit samples by decodeSamples(), directly or through a decoder object; the
 * AAC and Layer II paths skip this for input already in their own format. The PCM, Layer II and
 * A-law paths then resample, while the AAC path feeds its encoder straight away. Calls go
 * create(), open(), convert(), close(). Work buffers and partly filled blocks belong to one
 * stream, so streams must not share an instance. create() and close() report success as 0 in the
 * PCM and AAC classes and as 1 in the other two.
 */
#include "StreamConvertor/AudioTranscode.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include <cstdlib>
#include <cstring>
#include <new>

using namespace Orvex::StreamConvertor;

namespace {

// Counts bytes, not samples: 1048576 bytes hold 524288 samples, so the PCM and AAC paths refuse a
// G.711 payload longer than 524288 bytes.
constexpr int kDecodeBytes = 1 << 20;

// Decodes a frame's payload of the given type into 16-bit samples; returns bytes written, -1 when the
// type is not decodable or the result would not fit in `room` bytes.
int decodeSamples(int32_t type, const uint8_t* data, int length, int16_t* out, int room)
{
    // An empty payload gives -1, not 0. The frame decoders report that as an error, while
    // CAudioToMpeg2::convert() turns it into zero samples.
    if (!data || length <= 0)
        return -1;
    int outLength = 0;
    switch (type) {
    case kAudioPcm16:
        if (length > room)
            return -1;
        // An odd trailing byte is half a sample and is dropped: 5 bytes in give 4 bytes out.
        std::memcpy(out, data, static_cast<size_t>(length) & ~size_t(1));
        return length & ~1;
    case kAudioPcm8:
        // Unsigned 8-bit samples: midpoint 128 becomes silence.
        if (2 * length > room)
            return -1;
        for (int i = 0; i < length; ++i)
            out[i] = pcm8ToPcm16(data[i]);
        return 2 * length;
    case kAudioG711A:
        // Each G.711 byte becomes one 16-bit sample, so 160 bytes need 320 bytes of room. The
        // check must come first because alawDecode() is not told how much room there is.
        if (2 * length > room || alawDecode(data, out, length, &outLength) != 1)
            return -1;
        return outLength;
    case kAudioG711U:
        if (2 * length > room || ulawDecode(data, out, length, &outLength) != 1)
            return -1;
        return outLength;
    default:
        return -1;
    }
}

// Pointer and length test the same field, so they describe the same buffer. Change both tests
// together, or the body would be paired with the length of the other data.
const uint8_t* payload(const SP_FrameInfo* f) { return f->frameBody ? f->frameBody : f->frameData; }
int payloadLength(const SP_FrameInfo* f) { return f->frameBody ? f->frameBodyLen : f->frameDataLen; }

} // namespace

int CPCMDecode::decode(const SP_FrameInfo* frame, int16_t* out, int* outLength)
{
    if (!frame || !out || !outLength)
        return -1;
    // Any type other than 8-bit PCM is read as 16-bit PCM here; makeDecoder() decides which types
    // get this class. *outLength holds the room on entry and keeps that value on failure.
    int n = decodeSamples(frame->encodeType == kAudioPcm8 ? kAudioPcm8 : kAudioPcm16, payload(frame),
                          payloadLength(frame), out, *outLength);
    if (n < 0)
        return -1;
    *outLength = n;
    return 0;
}

namespace Orvex {
namespace StreamConvertor {

int CG711Decode::decode(const SP_FrameInfo* frame, int16_t* out, int* outLength)
{
    if (!frame || !out || !outLength)
        return -1;
    if (frame->encodeType != kAudioG711A && frame->encodeType != kAudioG711U)
        return -1;
    int n = decodeSamples(frame->encodeType, payload(frame), payloadLength(frame), out, *outLength);
    if (n < 0)
        return -1;
    *outLength = n;
    return 0;
}

} // namespace StreamConvertor
} // namespace Orvex

// One class serves both PCM widths and another both G.711 laws, because decode() looks at the type
// of each frame it gets. Null means either an unsupported type or no memory. The caller owns the
// result.
static IDecode* makeDecoder(int32_t type)
{
    switch (type) {
    case kAudioPcm8:
    case kAudioPcm16:
        return new (std::nothrow) CPCMDecode;
    case kAudioG711A:
    case kAudioG711U:
        return new (std::nothrow) CG711Decode;
    default:
        return nullptr;
    }
}

// ---- to 16-bit PCM ----

CAudioToPcm::CAudioToPcm() = default;
CAudioToPcm::~CAudioToPcm() { close(); }

int CAudioToPcm::create()
{
    // A repeated call keeps the current buffer and resampler; starting afresh takes a close()
    // first.
    if (m_created)
        return 0;
    m_decodeBuffer.reset(new (std::nothrow) int16_t[kDecodeBytes / 2]);
    if (!m_decodeBuffer || resampleCreate(&m_resampler) != 0) {
        m_decodeBuffer.reset();
        return -1;
    }
    // Set only once both the buffer and the resampler exist, so the other methods need to test
    // just this flag.
    m_created = true;
    return 0;
}

int CAudioToPcm::open(const AudioPcmConfig& config)
{
    if (!m_created)
        return -1;
    m_config = config;
    // Decoded samples are always 16-bit, whatever the source's width.
    const int bits = config.bitsPerSample < 16 ? 16 : config.bitsPerSample;
    // The third value is the bytes of one sample across all channels: 8-bit stereo is counted as
    // 16-bit and gives 16 * 2 / 8 = 4.
    return resampleSetup(m_resampler, {config.inRate, config.outRate, bits * config.channels / 8}) == 0 ? 0 : -1;
}

int CAudioToPcm::delaySamples() const
{
    // Converts 90 kHz ticks to output samples, with 45000 added to round to nearest. At 8000 Hz,
    // 50 ticks (4.44 samples) give 4 and 51 ticks (4.53) give 5.
    return m_resampler ? int((int64_t(resampleDelay90k(m_resampler)) * m_config.outRate + 45000) / 90000) : 0;
}

int CAudioToPcm::convert(const SP_FrameInfo* frame, uint8_t* out, int* outLength)
{
    if (!m_created || !frame || !out || !outLength)
        return -1;
    // The room is read before the length is zeroed, so every later failure reports no output.
    const int room = *outLength;
    *outLength = 0;
    // The first frame's type picks the decoder, which then stays until close().
    if (!m_decoder) {
        m_decoder.reset(makeDecoder(frame->encodeType));
        if (!m_decoder)
            return -1;
    }
    int n = kDecodeBytes;
    if (m_decoder->decode(frame, m_decodeBuffer.get(), &n) != 0)
        return -1;
    // Must run before resampling, since the resampler was set up with the configured channel
    // count, not the frame's. The returned byte count replaces the decoded one.
    n = convertChannels(m_decodeBuffer.get(), n, frame->channels, m_config.channels);
    if (n <= 0)
        return -1;
    PcmBlock in{reinterpret_cast<uint8_t*>(m_decodeBuffer.get()), frame->samplesPerSec, n, 16,
                2 * m_config.channels, m_config.channels, n};
    // Only the output pointer and its room are filled in; the length is read back after
    // resample().
    PcmBlock o{out, 0, 0, 0, 0, 0, room};
    if (resample(m_resampler, &in, &o) != 0)
        return -1;
    *outLength = o.length;
    return 0;
}

int CAudioToPcm::close()
{
    m_decoder.reset();
    if (m_resampler)
        resampleDestroy(m_resampler);
    m_resampler = nullptr;
    m_decodeBuffer.reset();
    m_created = false;
    return 0;
}

// ---- to AAC ----

CAudioToAac::CAudioToAac() = default;
CAudioToAac::~CAudioToAac() { close(); }

int CAudioToAac::create()
{
    if (m_created)
        return 0;
    m_decodeBuffer.reset(new (std::nothrow) int16_t[kDecodeBytes / 2]);
    if (!m_decodeBuffer || AAC_ENC_Create(&m_encoder) != AAC_ENC_OK) {
        m_decodeBuffer.reset();
        return -1;
    }
    m_created = true;
    return 0;
}

int CAudioToAac::open(const AAC_ENC_OpenParam& config)
{
    if (!m_created)
        return -1;
    int rc = AAC_ENC_Open(&config, &m_encoder);
    // Follows the latest attempt, so a failed reopen also stops encoding and flushing.
    m_opened = rc == AAC_ENC_OK;
    return rc;
}

int CAudioToAac::convert(const SP_FrameInfo* frame, uint8_t* out, int* outLength)
{
    if (!m_created || !frame || !out || !outLength)
        return -1;
    const int room = *outLength;
    *outLength = 0;
    // AAC input is copied through unchanged. This needs create() but not a successful open(),
    // because the encoder takes no part.
    if (frame->encodeType == kAudioAac) {
        const int n = payloadLength(frame);
        if (n <= 0 || n > room)
            return -1;
        std::memcpy(out, payload(frame), static_cast<size_t>(n));
        *outLength = n;
        return 0;
    }
    if (!m_decoder)
        m_decoder.reset(makeDecoder(frame->encodeType));
    if (!m_decoder || !m_opened)
        return -1;
    int n = kDecodeBytes;
    if (m_decoder->decode(frame, m_decodeBuffer.get(), &n) != 0 || n <= 0)
        return -1;
    // A missing channel count is taken as mono, which also keeps the divisor below from being
    // zero.
    const int channels = frame->channels > 0 ? frame->channels : 1;
    // Every frame this call can complete needs its full room; refuse rather than overrun the caller.
    const int64_t samplesPerChannel = AAC_ENC_BufferedSamples(m_encoder) + int64_t(n) / (2 * channels);
    // With 500 samples buffered and 4096 bytes of stereo, 500 + 4096 / 4 = 1524 samples complete
    // one 1024-sample frame, so room for one maximum-size output is required. The check precedes
    // encoding, so a refused call leaves the encoder's buffered samples as they were.
    if ((samplesPerChannel / 1024) * AAC_ENC_MaxOutputBytes(m_encoder) > room)
        return -9;
    m_block = {m_decodeBuffer.get(), n, 2 * channels, channels};
    return AAC_ENC_Encode(m_encoder, &m_block, out, outLength);
}

int CAudioToAac::flush(uint8_t* out, int* outLength)
{
    if (!out || !outLength)
        return -1;
    const int room = *outLength;
    *outLength = 0;
    if (!m_created || !m_opened)
        return -1;
    return AAC_ENC_Flush(m_encoder, out, room, outLength);
}

int CAudioToAac::close()
{
    m_decoder.reset();
    if (m_encoder)
        AAC_ENC_Close(m_encoder);
    m_encoder = nullptr;
    m_decodeBuffer.reset();
    m_created = m_opened = false;
    return 0;
}

namespace Orvex {
namespace StreamConvertor {

// ---- to MPEG-1 Audio Layer II ----

CAudioToMpeg2::CAudioToMpeg2() = default;
CAudioToMpeg2::~CAudioToMpeg2() { close(); }

int CAudioToMpeg2::create()
{
    // Always starts from scratch, unlike the PCM and AAC classes, where a second create() changes
    // nothing.
    close();
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MP2);
    // The work area is allocated last, so a non-null m_work means that the resampler, codec
    // context, frame and packet exist too. convert() relies on this order.
    if (resampleCreate(&m_resampler) != 0 || !codec || !(m_codec = avcodec_alloc_context3(codec))
        || !(m_frame = av_frame_alloc()) || !(m_packet = av_packet_alloc())
        || !(m_work = static_cast<uint8_t*>(std::malloc(3 * kAreaSize)))) {
        close();
        return -1;
    }
    m_waiting = 0;
    return 1;
}

int CAudioToMpeg2::open(int encodeType, int inRate, int bitsPerSample, int channels, int outRate)
{
    if (!m_codec || !m_resampler)
        return -1;
    m_encodeType = encodeType;
    m_inRate = inRate;
    m_bits = bitsPerSample;
    m_channels = channels;
    m_outRate = outRate;
    const int bits = bitsPerSample < 16 ? 16 : bitsPerSample;
    if (resampleSetup(m_resampler, {inRate, outRate, bits * channels / 8}) != 0)
        return -1;
    if (channels < 1 || channels > 2)
        return -1;
    m_codec->sample_rate = outRate;
    m_codec->bit_rate = 32000;
    m_codec->sample_fmt = AV_SAMPLE_FMT_S16;
    av_channel_layout_default(&m_codec->ch_layout, channels);
    if (avcodec_open2(m_codec, m_codec->codec, nullptr) < 0)
        return -1;
    // A Layer II frame holds 1152 samples per channel, or 2304 bytes at 16 bits, the figure used
    // for block sizes below. Sample count, format and layout must be set before
    // av_frame_get_buffer(), which sizes the buffer from them.
    m_frame->nb_samples = 1152;
    m_frame->format = AV_SAMPLE_FMT_S16;
    m_frame->sample_rate = outRate;
    av_channel_layout_copy(&m_frame->ch_layout, &m_codec->ch_layout);
    if (av_frame_get_buffer(m_frame, 0) < 0)
        return -1;
    return 1;
}

int CAudioToMpeg2::encodeBlock(const uint8_t* pcm, uint8_t* out, int room)
{
    // The encoder may still hold a reference to the previous frame's data; this gives the frame
    // its own copy before it is overwritten.
    if (av_frame_make_writable(m_frame) < 0)
        return 0;
    std::memcpy(m_frame->data[0], pcm, static_cast<size_t>(2304) * m_channels);
    if (avcodec_send_frame(m_codec, m_frame) < 0)
        return 0;
    int written = 0;
    // A frame may yield no packet at first or several later, so packets are drained until none is
    // left.
    while (avcodec_receive_packet(m_codec, m_packet) == 0) {
        if (written + m_packet->size <= room) {
            std::memcpy(out + written, m_packet->data, static_cast<size_t>(m_packet->size));
            written += m_packet->size;
        }
        av_packet_unref(m_packet);
    }
    return written;
}

int CAudioToMpeg2::convert(const uint8_t* data, int length, const uint8_t** outData, int* outLength)
{
    // The encoder must be open even for input that is only passed through.
    if (!m_work || !data || !outData || !outLength || !avcodec_is_open(m_codec))
        return -1;
    *outLength = 0;
    // One allocation is split into three equal areas: decoded samples, resampled samples waiting
    // for a block, and finished packets.
    uint8_t* decodeArea = m_work;
    uint8_t* resampleArea = m_work + kAreaSize;
    uint8_t* outputArea = m_work + 2 * kAreaSize;
    // Hands back the caller's own pointer, so the result lives only as long as the input does.
    if (m_encodeType == kAudioMpeg) {
        *outData = data;
        *outLength = length;
        return 1;
    }
    int decoded = 0;
    if (m_encodeType == kAudioG711A || m_encodeType == kAudioG711U || m_encodeType == kAudioPcm16)
        decoded = decodeSamples(m_encodeType, data, length, reinterpret_cast<int16_t*>(decodeArea), kAreaSize);
    if (decoded < 0)
        decoded = 0;
    PcmBlock in{decodeArea, m_inRate, decoded, 16, 2 * m_channels, m_channels, decoded};
    // New samples are appended behind the m_waiting bytes left by the previous call, and the room
    // shrinks to match.
    PcmBlock o{resampleArea + m_waiting, 0, 0, 0, 0, 0, kAreaSize - m_waiting};
    if (resample(m_resampler, &in, &o) != 0)
        return -1;
    m_waiting += o.length;

    const int block = 2304 * m_channels;
    int pos = 0;
    // The comparison is strict, so a block that is exactly full waits for more data: in mono, 4608
    // waiting bytes encode one block of 2304 and keep 2304.
    while (pos + block < m_waiting) {
        *outLength += encodeBlock(resampleArea + pos, outputArea + *outLength, kAreaSize - *outLength);
        pos += block;
    }
    // Moves the remainder to the front for the next call; source and target may overlap, which
    // rules out memcpy.
    std::memmove(resampleArea, resampleArea + pos, static_cast<size_t>(m_waiting - pos));
    m_waiting -= pos;
    *outData = outputArea;
    return 1;
}

int CAudioToMpeg2::delay90k() const
{
    if (m_encodeType == kAudioMpeg || !m_codec || m_outRate <= 0)
        return 0;
    // Adds the encoder's padding in 90 kHz ticks, rounded to nearest: 481 samples at 48000 Hz are
    // 901.875 ticks and count as 902.
    return resampleDelay90k(m_resampler) + int((int64_t(m_codec->initial_padding) * 90000 + m_outRate / 2) / m_outRate);
}

int CAudioToMpeg2::close()
{
    // FFmpeg's free functions accept a null pointer and reset what they free, so this also cleans
    // up after a create() that stopped halfway.
    avcodec_free_context(&m_codec);
    av_frame_free(&m_frame);
    av_packet_free(&m_packet);
    if (m_resampler)
        resampleDestroy(m_resampler);
    m_resampler = nullptr;
    std::free(m_work);
    m_work = nullptr;
    m_waiting = 0;
    return 1;
}

// ---- to G.711 A-law ----

CAudioToG711A::CAudioToG711A() = default;
CAudioToG711A::~CAudioToG711A() { close(); }

int CAudioToG711A::create()
{
    close();
    if (resampleCreate(&m_resampler) != 0) {
        close();
        return -1;
    }
    m_work = static_cast<uint8_t*>(std::malloc(3 * kAreaSize));
    if (!m_work) {
        close();
        return -1;
    }
    return 1;
}

int CAudioToG711A::open(int encodeType, int inRate, int bitsPerSample, int channels, int outRate)
{
    if (!m_resampler)
        return -1;
    m_encodeType = encodeType;
    m_inRate = inRate;
    m_bits = bitsPerSample;
    m_channels = channels;
    m_outRate = outRate;
    const int bits = bitsPerSample < 16 ? 16 : bitsPerSample;
    return resampleSetup(m_resampler, {inRate, outRate, bits * channels / 8}) == 0 ? 1 : -1;
}

int CAudioToG711A::convert(const uint8_t* data, int length, const uint8_t** outData, int* outLength)
{
    if (!m_work || !data || !outData || !outLength)
        return -1;
    *outLength = 0;
    uint8_t* decodeArea = m_work;
    uint8_t* resampleArea = m_work + kAreaSize;
    uint8_t* outputArea = m_work + 2 * kAreaSize;
    // Unsupported input is an error here, whereas the Layer II path treats it as zero samples.
    if (m_encodeType != kAudioG711A && m_encodeType != kAudioG711U && m_encodeType != kAudioPcm16)
        return -1;
    const int decoded = decodeSamples(m_encodeType, data, length, reinterpret_cast<int16_t*>(decodeArea), kAreaSize);
    if (decoded < 0)
        return -1;
    PcmBlock in{decodeArea, m_inRate, decoded, 16, 2 * m_channels, m_channels, decoded};
    // Nothing is carried over between calls; each result starts at the front of the area.
    PcmBlock o{resampleArea, 0, 0, 0, 0, 0, kAreaSize};
    if (resample(m_resampler, &in, &o) != 0)
        return -1;
    *outData = outputArea;
    // The result stays in the work area, so the next convert() overwrites it and close() frees it.
    return alawEncode(reinterpret_cast<const int16_t*>(resampleArea), outputArea, o.length, outLength);
}

int CAudioToG711A::close()
{
    if (m_resampler)
        resampleDestroy(m_resampler);
    m_resampler = nullptr;
    std::free(m_work);
    m_work = nullptr;
    return 1;
}

} // namespace StreamConvertor
} // namespace Orvex
