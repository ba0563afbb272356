/*
 * Decodes H.264, H.265, MJPEG and MPEG-4 through FFmpeg into the caller's picture buffers. Unless
 * m_toLatest is set, each input's sequence number travels as the packet's pts and keys m_pending,
 * where its Target waits until Output pairs it with a finished frame from m_ready. AttachBuffer
 * lets the decoder draw straight into that buffer; otherwise CopyPicture fills it. m_pendingLock
 * guards the map because the buffer callback can run on decoder threads. An empty input starts a
 * drain, after which new data flushes the decoder and may replay the inputs since the last key
 * frame.
 */
#include "AvDecodeCore.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <cstring>
#include <new>

namespace StandinDecode {

// The entry's widths serve as row pitches and its heights as row counts, so they describe the
// buffer's capacity, not the picture in it. A null entry gives a default Target.
Target Target::of(Vidrel::RefFrameEntry* ref)
{
    Target t;
    if (!ref)
        return t;
    for (int p = 0; p < 3; ++p)
    {
        t.planes[p] = ref->planes[p];
        t.pitches[p] = ref->widths[p];
        t.rows[p] = ref->heights[p];
    }
    t.state = ref->state;
    t.index = ref->index;
    return t;
}

namespace {

const int kAlign = 64;

// Rounds up to a multiple of 64, which works because kAlign is a power of two: address 100 becomes
// 128.
uint8_t* alignUp(uint8_t* p) { return reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(p) + kAlign - 1) & ~uintptr_t(kAlign - 1)); }

// The three planes of one picture buffer lent to the decoder: the buffer is free again when the
// decoder lets go of the last of them.
struct Lent
{
    std::atomic<int32_t>* state;
    std::atomic<int> planes{3};
};

// Called once per plane, possibly on different threads. fetch_sub returns the count before the
// subtraction, so exactly one caller sees 1; that one marks the buffer released and deletes the
// record.
void giveBack(void* opaque, uint8_t*)
{
    Lent* lent = static_cast<Lent*>(opaque);
    if (lent->planes.fetch_sub(1) == 1)
    {
        if (lent->state)
            lent->state->store(Vidrel::REF_FRAME_RELEASED);
        delete lent;
    }
}

} // namespace

AvDecoder::AvDecoder()
    : m_context(nullptr), m_packet(nullptr), m_frame(nullptr), m_converted(nullptr), m_scaler(nullptr), m_nextSeq(0),
      m_threads(1), m_codec(CODEC_H264), m_sinceKeyBytes(0), m_sinceKeyValid(false), m_draining(false), m_toLatest(false)
{
}

AvDecoder::~AvDecoder() { Close(); }

// Can be called on an open decoder, since Close runs first. On failure whatever was allocated is
// freed again, and Decode then returns -1 because there is no context.
bool AvDecoder::Open(Codec codec, int threads)
{
    Close();
    AVCodecID id = AV_CODEC_ID_H264;
    switch (codec)
    {
    case CODEC_H264: id = AV_CODEC_ID_H264; break;
    case CODEC_H265: id = AV_CODEC_ID_HEVC; break;
    case CODEC_MJPEG: id = AV_CODEC_ID_MJPEG; break;
    case CODEC_MPEG4: id = AV_CODEC_ID_MPEG4; break;
    }
    const AVCodec* decoder = avcodec_find_decoder(id);
    if (!decoder)
        return false;
    m_context = avcodec_alloc_context3(decoder);
    m_packet = av_packet_alloc();
    m_frame = av_frame_alloc();
    if (!m_context || !m_packet || !m_frame)
    {
        Close();
        return false;
    }
    m_codec = codec;
    m_sinceKey.clear();
    m_sinceKeyBytes = 0;
    m_sinceKeyValid = false;
    m_threads = threads > 0 ? threads : 1;
    m_context->thread_count = m_threads;
    // Pictures are decoded straight into the caller's buffers where they fit.
    m_context->opaque = this;
    m_context->get_buffer2 = &AvDecoder::GetBuffer;
#if FF_API_THREAD_SAFE_CALLBACKS
    // The callback guards what it shares; this version still asks to be told.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    m_context->thread_safe_callbacks = 1;
#pragma GCC diagnostic pop
#endif
    if (avcodec_open2(m_context, decoder, nullptr) < 0)
    {
        Close();
        return false;
    }
    m_nextSeq = 0;
    m_draining = false;
    return true;
}

// Buffers return by different routes: unclaimed ones through ReleaseAll, lent ones when the queued
// frames and the context drop their last references. Members end null or empty, so a repeated call
// finds nothing to free.
void AvDecoder::Close()
{
    ReleaseAll();
    for (AVFrame* f : m_ready)
        av_frame_free(&f);
    m_ready.clear();
    // Frees the buffers the decoder still holds: each goes back to its pool.
    if (m_context)
        avcodec_free_context(&m_context);
    if (m_packet)
        av_packet_free(&m_packet);
    if (m_frame)
        av_frame_free(&m_frame);
    if (m_converted)
        av_frame_free(&m_converted);
    if (m_scaler)
    {
        sws_freeContext(m_scaler);
        m_scaler = nullptr;
    }
    m_input.clear();
    m_input.shrink_to_fit();
}

// If the caller's buffer can't be used, the decoder draws into one of its own and the picture is
// copied later.
int AvDecoder::GetBuffer(AVCodecContext* context, AVFrame* frame, int flags)
{
    AvDecoder* self = static_cast<AvDecoder*>(context->opaque);
    if (self && self->AttachBuffer(context, frame))
        return 0;
    return avcodec_default_get_buffer2(context, frame, flags);
}

// Runs on the decoder's threads: lends the buffer of the frame the picture belongs to, when the
// picture fits it with the decoder's alignment and padding.
bool AvDecoder::AttachBuffer(AVCodecContext* context, AVFrame* frame)
{
    if (frame->format != AV_PIX_FMT_YUV420P && frame->format != AV_PIX_FMT_YUVJ420P)
        return false;
    std::lock_guard<std::mutex> g(m_pendingLock);
    // FFmpeg hands the packet's pts on to the frame, which finds the waiting entry. A claimed
    // buffer is not lent twice, and a pitch of 0 leaves the capacity unknown, so both use the
    // default buffers.
    auto it = m_pending.find(frame->pts);
    if (it == m_pending.end() || it->second.claimed || it->second.target.pitches[0] <= 0)
        return false;
    const Target& t = it->second.target;
    int w = frame->width, h = frame->height;
    int linesizeAlign[AV_NUM_DATA_POINTERS];
    avcodec_align_dimensions2(context, &w, &h, linesizeAlign);
    const int linesizes[3] = {FFALIGN(w, kAlign), FFALIGN((w + 1) / 2, kAlign), FFALIGN((w + 1) / 2, kAlign)};
    const int rows[3] = {h, (h + 1) / 2, (h + 1) / 2};
    uint8_t* planes[3];
    size_t sizes[3];
    for (int p = 0; p < 3; ++p)
    {
        if (!t.planes[p])
            return false;
        planes[p] = alignUp(t.planes[p]);
        sizes[p] = size_t(linesizes[p]) * size_t(rows[p]);
        // The decoder reads a little past each plane's end.
        const size_t needed = size_t(planes[p] - t.planes[p]) + sizes[p] + 16 + kAlign;
        // Rows are laid out with the decoder's line sizes, so only a plane's total bytes count. A
        // 720 x 576 plane has 414720 bytes, but 576 rows of 768 take 442368, so such a picture is
        // refused here and copied later.
        if (needed > size_t(t.pitches[p]) * size_t(t.rows[p]) || (linesizes[p] % linesizeAlign[p]) != 0)
            return false;
    }
    Lent* lent = new (std::nothrow) Lent;
    if (!lent)
        return false;
    lent->state = t.state;
    for (int p = 0; p < 3; ++p)
    {
        frame->buf[p] = av_buffer_create(planes[p], sizes[p], &giveBack, lent, 0);
        if (!frame->buf[p])
        {
            // Buffers made so far give back their share; the rest is given back here.
            for (int q = p; q < 3; ++q)
                giveBack(lent, nullptr);
            for (int q = 0; q < p; ++q)
                av_buffer_unref(&frame->buf[q]);
            return false;
        }
        frame->data[p] = planes[p];
        frame->linesize[p] = linesizes[p];
    }
    frame->extended_data = frame->data;
    // Marks the buffer as the decoder's: Forget no longer releases it, and Output uses the address
    // to tell whether the frame really lies in it.
    it->second.claimed = planes[0];
    return true;
}

void AvDecoder::Release(const Target& target)
{
    if (target.state)
        target.state->store(Vidrel::REF_FRAME_RELEASED);
}

// The caller must hold m_pendingLock, and the iterator is invalid afterwards.
void AvDecoder::Forget(std::map<int64_t, Pending>::iterator it)
{
    // A buffer the decoder drew into goes back when the decoder lets go of it.
    if (!it->second.claimed)
        Release(it->second.target);
    m_pending.erase(it);
}

// Takes m_pendingLock itself, which is not recursive, so it must not be called with the lock held.
void AvDecoder::ReleaseAll()
{
    std::lock_guard<std::mutex> g(m_pendingLock);
    while (!m_pending.empty())
        Forget(m_pending.begin());
}

// Moves all finished frames into m_ready. EAGAIN (more input wanted) and end of stream are the
// normal ways out and count as success.
int AvDecoder::Receive()
{
    for (;;)
    {
        const int r = avcodec_receive_frame(m_context, m_frame);
        if (r < 0)
            return r == AVERROR(EAGAIN) || r == AVERROR_EOF ? 0 : r;
        AVFrame* kept = av_frame_alloc();
        if (!kept)
        {
            av_frame_unref(m_frame);
            return -1;
        }
        av_frame_move_ref(kept, m_frame);
        m_ready.push_back(kept);
    }
}

// Sequence numbers grow, so the first map entry is the oldest. With 4 threads, a reorder delay of
// 2 and 1 queued frame the bound is 9; when more entries wait, the oldest go.
void AvDecoder::DropStale()
{
    // Frames that produce no picture (parameter sets only, pictures the decoder discards) would
    // keep their buffers forever: nothing comes out later than the decoder's delay allows.
    const size_t bound = size_t(m_threads) + size_t(m_context->has_b_frames > 0 ? m_context->has_b_frames : 0) + 2 +
                         m_ready.size();
    std::lock_guard<std::mutex> g(m_pendingLock);
    while (m_pending.size() > bound)
        Forget(m_pending.begin());
}

// Returns 1 with a picture, 0 with none and -1 on failure. At most one picture comes out per call,
// and it may belong to an earlier input. Repeated empty calls hand out the pictures left in a
// drain one by one.
int AvDecoder::Decode(const uint8_t* data, int length, const Target& target, Vidrel::DecodedPicture* picture)
{
    if (!m_context || !picture)
        return -1;
    picture->isUseful = 0;
    if (target.planes[0])
        m_latest = target;
    if (data && length > 0)
    {
        // After a null packet FFmpeg accepts no more data until it is flushed. The flush also
        // drops the reference pictures, so an input that is not a key frame needs Replay first.
        if (m_draining)
        {
            // More data after the end was asked for: a new run of the stream.
            avcodec_flush_buffers(m_context);
            m_draining = false;
            for (AVFrame* f : m_ready)
                av_frame_free(&f);
            m_ready.clear();
            ReleaseAll();
            if (!IsKeyFrame(data, length))
                Replay();
        }
        const int64_t seq = m_nextSeq++;
        // The entry must exist before the packet is sent, because the buffer callback may look it
        // up during the send. With m_toLatest no entry is made, so the decoder uses its own
        // buffers and pictures are copied to the newest target.
        if (!m_toLatest)
        {
            std::lock_guard<std::mutex> g(m_pendingLock);
            m_pending[seq].target = target;
            if (target.state)
                target.state->store(Vidrel::REF_FRAME_REFERENCE);
        }
        // The decoder reads past the end of its input: the body is copied with zeroed padding.
        m_input.resize(size_t(length) + AV_INPUT_BUFFER_PADDING_SIZE);
        std::memcpy(m_input.data(), data, size_t(length));
        std::memset(m_input.data() + length, 0, AV_INPUT_BUFFER_PADDING_SIZE);
        // The packet doesn't own m_input: FFmpeg copies such data when it is sent, so the vector
        // can be reused, and the unref below frees nothing of it.
        m_packet->data = m_input.data();
        m_packet->size = length;
        m_packet->pts = seq;
        int r = avcodec_send_packet(m_context, m_packet);
        // EAGAIN means that finished frames block the input; collecting them makes room for the
        // second try.
        if (r == AVERROR(EAGAIN))
        {
            Receive();
            r = avcodec_send_packet(m_context, m_packet);
        }
        av_packet_unref(m_packet);
        if (r >= 0)
            Remember(data, length);
        // A rejected input can give no picture, so its entry goes at once; pictures from earlier
        // inputs are still collected for later calls.
        if (r < 0)
        {
            {
                std::lock_guard<std::mutex> g(m_pendingLock);
                auto it = m_pending.find(seq);
                if (it != m_pending.end())
                    Forget(it);
            }
            Receive();
            return -1;
        }
    }
    else if (!m_draining && !m_toLatest)
    {
        avcodec_send_packet(m_context, nullptr);
        m_draining = true;
    }
    Receive();
    if (m_toLatest)
    {
        if (m_ready.empty())
            return 0;
        AVFrame* f = m_ready.front();
        m_ready.pop_front();
        const bool copied = CopyPicture(f, m_latest, picture);
        av_frame_free(&f);
        return copied ? 1 : -1;
    }
    DropStale();
    return Output(picture, data && length > 0 ? &target : nullptr);
}

// Hands out the first queued frame that still has an entry and leaves the rest in m_ready. Frames
// without one are dropped, such as those replayed with pts -1 or those whose entry DropStale
// removed.
int AvDecoder::Output(Vidrel::DecodedPicture* picture, const Target* fallback)
{
    while (!m_ready.empty())
    {
        AVFrame* f = m_ready.front();
        m_ready.pop_front();
        Pending pending;
        bool found = false;
        {
            std::lock_guard<std::mutex> g(m_pendingLock);
            auto it = m_pending.find(f->pts);
            if (it == m_pending.end() && fallback && f->pts == AV_NOPTS_VALUE && !m_pending.empty())
            {
                // A decoder that loses the frame's number: its picture goes with the newest frame.
                auto last = std::prev(m_pending.end());
                if (last->second.target.planes[0] == fallback->planes[0])
                    it = last;
            }
            if (it != m_pending.end())
            {
                // Copied out and erased under the lock, so the slow picture copy runs without it.
                pending = it->second;
                m_pending.erase(it);
                found = true;
            }
        }
        if (!found)
        {
            av_frame_free(&f);
            continue;
        }
        const Target& target = pending.target;
        if (pending.claimed)
        {
            if (f->data[0] != pending.claimed)
            {
                // The buffer went to another picture of the decoder's (a stand-in for a missing
                // reference): this one has nowhere to go.
                av_frame_free(&f);
                continue;
            }
            // Decoded in place: the picture is already in the frame's buffer.
            const int w = f->width, h = f->height;
            const int widths[3] = {w, (w + 1) / 2, (w + 1) / 2};
            const int heights[3] = {h, (h + 1) / 2, (h + 1) / 2};
            for (int p = 0; p < 3; ++p)
            {
                picture->planes[p] = f->data[p];
                picture->strides[p] = f->linesize[p];
                picture->widths[p] = widths[p];
                picture->heights[p] = heights[p];
            }
            picture->isUseful = 1;
            picture->index = target.index;
            // Drops only this reference. The decoder may still predict from the picture, so
            // giveBack marks the buffer released once the last reference is gone.
            av_frame_free(&f);
            return 1;
        }
        const bool copied = CopyPicture(f, target, picture);
        av_frame_free(&f);
        // The decoder holds no reference to a buffer filled by copying, so it is released at once,
        // even when the copy failed.
        Release(target);
        return copied ? 1 : -1;
    }
    // The drain is over: entries left now can't get a picture any more.
    if (m_draining)
        ReleaseAll();
    return 0;
}

// MJPEG and MPEG-4 inputs all count as key frames, so no history is kept for them and no replay
// runs.
bool AvDecoder::IsKeyFrame(const uint8_t* data, int length) const
{
    if (m_codec != CODEC_H264 && m_codec != CODEC_H265)
        return true;
    // Annex B units: an IDR slice, or an intra random access picture of H.265.
    for (int i = 0; i + 3 < length; ++i)
    {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1)
            continue;
        const uint8_t header = data[i + 3];
        // The low five bits of an H.264 header byte hold the type: 0x65 gives 5. H.265 has it one
        // bit up: 0x26 gives 19, within 16 to 21.
        if (m_codec == CODEC_H264 ? (header & 0x1F) == 5 : ((header >> 1) & 0x3F) >= 16 && ((header >> 1) & 0x3F) <= 21)
            return true;
        i += 2;
    }
    return false;
}

// Keeps the inputs since the last key frame for Replay. A history without its start is of no use,
// so going over a limit drops it all, and nothing is kept until the next key frame.
void AvDecoder::Remember(const uint8_t* data, int length)
{
    const size_t kMaxFrames = 600, kMaxBytes = size_t(32) << 20;
    if (IsKeyFrame(data, length))
    {
        m_sinceKey.clear();
        m_sinceKeyBytes = 0;
        m_sinceKeyValid = m_codec == CODEC_H264 || m_codec == CODEC_H265;
    }
    if (!m_sinceKeyValid)
        return;
    if (m_sinceKey.size() >= kMaxFrames || m_sinceKeyBytes + size_t(length) > kMaxBytes)
    {
        m_sinceKey.clear();
        m_sinceKeyBytes = 0;
        m_sinceKeyValid = false;
        return;
    }
    m_sinceKey.emplace_back(data, data + length);
    m_sinceKeyBytes += size_t(length);
}

// Feeds the kept inputs to the flushed decoder and throws the pictures away. The pts of -1 matches
// no entry, as sequence numbers start at 0, so the decoder draws into its own buffers.
void AvDecoder::Replay()
{
    if (!m_sinceKeyValid)
        return;
    for (const std::vector<uint8_t>& frame : m_sinceKey)
    {
        m_input.resize(frame.size() + AV_INPUT_BUFFER_PADDING_SIZE);
        std::memcpy(m_input.data(), frame.data(), frame.size());
        std::memset(m_input.data() + frame.size(), 0, AV_INPUT_BUFFER_PADDING_SIZE);
        m_packet->data = m_input.data();
        m_packet->size = int(frame.size());
        // No buffer of the caller's waits for these pictures: they only rebuild the references.
        m_packet->pts = -1;
        int r;
        while ((r = avcodec_send_packet(m_context, m_packet)) == AVERROR(EAGAIN))
        {
            while (avcodec_receive_frame(m_context, m_frame) >= 0)
                av_frame_unref(m_frame);
        }
        av_packet_unref(m_packet);
        while (avcodec_receive_frame(m_context, m_frame) >= 0)
            av_frame_unref(m_frame);
    }
}

// Returns false without writing to the target when the picture doesn't fit: all planes are checked
// before the first is copied. With a pitch of 0 rows are packed at the picture's width, and the
// caller must have provided enough room.
bool AvDecoder::CopyPicture(const AVFrame* frame, const Target& target, Vidrel::DecodedPicture* picture)
{
    const int w = frame->width;
    const int h = frame->height;
    if (w <= 0 || h <= 0 || !target.planes[0] || !target.planes[1] || !target.planes[2])
        return false;
    const AVFrame* source = frame;
    const AVPixelFormat format = AVPixelFormat(frame->format);
    if (format != AV_PIX_FMT_YUV420P && format != AV_PIX_FMT_YUVJ420P)
    {
        // Other layouts (4:2:2 and 4:4:4 pictures, deeper samples) become 8-bit 4:2:0 of the
        // same range.
        const bool full = format == AV_PIX_FMT_YUVJ422P || format == AV_PIX_FMT_YUVJ444P || format == AV_PIX_FMT_YUVJ440P ||
                          frame->color_range == AVCOL_RANGE_JPEG;
        const AVPixelFormat wanted = full ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUV420P;
        m_scaler = sws_getCachedContext(m_scaler, w, h, format, w, h, wanted, SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (!m_scaler)
            return false;
        if (!m_converted || m_converted->width != w || m_converted->height != h || m_converted->format != wanted)
        {
            if (m_converted)
                av_frame_free(&m_converted);
            m_converted = av_frame_alloc();
            if (!m_converted)
                return false;
            m_converted->width = w;
            m_converted->height = h;
            m_converted->format = wanted;
            if (av_frame_get_buffer(m_converted, 0) < 0)
            {
                av_frame_free(&m_converted);
                return false;
            }
        }
        sws_scale(m_scaler, frame->data, frame->linesize, 0, h, m_converted->data, m_converted->linesize);
        source = m_converted;
    }
    const int widths[3] = {w, (w + 1) / 2, (w + 1) / 2};
    const int heights[3] = {h, (h + 1) / 2, (h + 1) / 2};
    int pitches[3];
    for (int p = 0; p < 3; ++p)
    {
        pitches[p] = target.pitches[p] > 0 ? target.pitches[p] : widths[p];
        // A buffer sized for a smaller picture than the stream holds is refused, never overrun.
        if (target.pitches[p] > 0 && (widths[p] > target.pitches[p] || heights[p] > target.rows[p]))
            return false;
    }
    for (int p = 0; p < 3; ++p)
    {
        const uint8_t* from = source->data[p];
        uint8_t* to = target.planes[p];
        for (int y = 0; y < heights[p]; ++y)
            std::memcpy(to + size_t(y) * size_t(pitches[p]), from + size_t(y) * size_t(source->linesize[p]), size_t(widths[p]));
        picture->planes[p] = to;
        picture->strides[p] = pitches[p];
        picture->widths[p] = widths[p];
        picture->heights[p] = heights[p];
    }
    picture->isUseful = 1;
    picture->index = target.index;
    return true;
}

// Returns null on failure; otherwise the caller owns the instance and ends it with CloseInstance.
void* OpenInstance(Codec codec, int threads, const Controls& controls)
{
    if (controls.failOpen)
        return nullptr;
    AvDecoder* d = new (std::nothrow) AvDecoder;
    if (d && !d->Open(codec, threads))
    {
        delete d;
        d = nullptr;
    }
    return d;
}

// With data, success returns the whole length, picture or not, so isUseful tells whether one came.
// With empty input the result is Decode's own 1 or 0.
int DecodeInstance(void* decoder, const uint8_t* data, int length, Vidrel::RefFrameEntry* ref,
                   Vidrel::DecodedPicture* picture, const Controls& controls)
{
    if (!decoder || !picture || controls.failDecode)
        return -1;
    const bool ending = !data || length <= 0;
    const int r = static_cast<AvDecoder*>(decoder)->Decode(ending ? nullptr : data, length, Target::of(ref), picture);
    if (r < 0)
        return -1;
    return ending ? r : length;
}

int CloseInstance(void* decoder)
{
    delete static_cast<AvDecoder*>(decoder);
    return 0;
}

// A setting stays in force until it is set again; an unknown or null key changes nothing and gives
// 0.
int Controls::Set(const char* key, int value)
{
    if (!key)
        return 0;
    if (std::strcmp(key, "fail-open") == 0)
        failOpen = value;
    else if (std::strcmp(key, "test-result") == 0)
        testResult = value;
    else if (std::strcmp(key, "fail-decode") == 0)
        failDecode = value;
    else
        return 0;
    return 1;
}

} // namespace StandinDecode
