// The decoding core of our decoder libraries: libavcodec's decoder, with every picture written
// into the picture buffer that the caller lent with the frame it came from.
#ifndef STANDINS_VIDEODEC_AVDECODECORE_H
#define STANDINS_VIDEODEC_AVDECODECORE_H

#include "VideoDecoderLibs.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace StandinDecode {

// Where one frame's picture goes. A buffer of the playback engine's pool has its line pitch and
// rows; a bare buffer (pitch 0) takes the picture packed, each line only its width.
struct Target
{
    uint8_t* planes[3] = {nullptr, nullptr, nullptr};
    int32_t pitches[3] = {0, 0, 0};
    int32_t rows[3] = {0, 0, 0};
    std::atomic<int32_t>* state = nullptr; // kept (1) while the picture is still to come
    int32_t index = -1;

    static Target of(Vidrel::RefFrameEntry* ref);
};

enum Codec
{
    CODEC_H264,
    CODEC_H265,
    CODEC_MJPEG,
    CODEC_MPEG4
};

class AvDecoder
{
public:
    AvDecoder();
    ~AvDecoder();
    AvDecoder(const AvDecoder&) = delete;
    AvDecoder& operator=(const AvDecoder&) = delete;

    // threads 0 counts as 1.
    bool Open(Codec codec, int threads);
    void Close();
    bool IsOpen() const { return m_context != nullptr; }

    // Feeds one compressed frame whose picture belongs in target; data null asks for a picture
    // still held (the end of the stream). 1 with a picture in *picture, 0 without one, -1 when
    // the frame cannot be decoded or the picture does not fit its buffer.
    int Decode(const uint8_t* data, int length, const Target& target, Vidrel::DecodedPicture* picture);


    // Every picture goes into the buffer of the latest call instead of its own frame's; a call
    // without data only hands out a picture already decoded and never ends the stream.
    void SetOutputToLatest(bool on) { m_toLatest = on; }

private:
    // A buffer still waiting for its picture; once the decoder draws into it (claimed), the
    // decoder lets it go itself when it no longer needs it.
    struct Pending
    {
        Target target;
        const uint8_t* claimed = nullptr; // the luma plane the decoder was given
    };

    static int GetBuffer(AVCodecContext* context, AVFrame* frame, int flags);
    bool AttachBuffer(AVCodecContext* context, AVFrame* frame);
    int Receive();
    int Output(Vidrel::DecodedPicture* picture, const Target* fallback);
    bool CopyPicture(const AVFrame* frame, const Target& target, Vidrel::DecodedPicture* picture);
    void Release(const Target& target);
    void Forget(std::map<int64_t, Pending>::iterator it);
    void ReleaseAll();
    void DropStale();
    // The frames since the last key frame, kept so that a decoder drained in the middle of a
    // stream (its caller asked for every held picture) can take up the stream again where it
    // stopped: they are decoded again, without pictures, after the reset that draining needs.
    void Remember(const uint8_t* data, int length);
    void Replay();
    bool IsKeyFrame(const uint8_t* data, int length) const;

    AVCodecContext* m_context;
    AVPacket* m_packet;
    AVFrame* m_frame;
    AVFrame* m_converted;
    SwsContext* m_scaler;
    std::deque<AVFrame*> m_ready;
    std::mutex m_pendingLock; // the decoder's threads claim buffers
    std::map<int64_t, Pending> m_pending;
    std::vector<uint8_t> m_input;
    int64_t m_nextSeq;
    Target m_latest;
    int m_threads;
    Codec m_codec;
    std::vector<std::vector<uint8_t>> m_sinceKey;
    size_t m_sinceKeyBytes;
    bool m_sinceKeyValid; // false once a run since a key frame grew too long to keep
    bool m_draining;
    bool m_toLatest;
};

// One switch per library for the test control entry point.
struct Controls
{
    std::atomic<int> failOpen{0};
    std::atomic<int> testResult{0};
    std::atomic<int> failDecode{0};
    int Set(const char* key, int value);
};

// The shape every frame-decoding library shares: an instance is an AvDecoder; a decode takes a
// whole frame and answers its length (at the end: 1 with a picture, 0 without), -1 on failure.
void* OpenInstance(Codec codec, int threads, const Controls& controls);
int DecodeInstance(void* decoder, const uint8_t* data, int length, Vidrel::RefFrameEntry* ref,
                   Vidrel::DecodedPicture* picture, const Controls& controls);
int CloseInstance(void* decoder);

} // namespace StandinDecode

#endif
