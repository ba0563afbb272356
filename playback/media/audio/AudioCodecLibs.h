// The codecs whose decoding is done outside the library's own code: AAC through Sonlet, the
// maker's component libraries (AMR, G.722.1, G.729, IMA ADPCM, MPEG audio layers II and III, Ogg
// Vorbis), bound by name once per process, and the compiled-in G.723.1 and voice codec kits.
#ifndef VIDREL_MEDIA_AUDIOCODECLIBS_H
#define VIDREL_MEDIA_AUDIOCODECLIBS_H

#include "AudioDecode.h"

#include "hivoice/HiVoice.h"

#include <atomic>
#include <initializer_list>
#include <mutex>
#include <vector>

namespace Vidrel {
namespace Media {

// A component library loaded from the playback library's folder with all of its functions, once
// per process and never unloaded. A failed binding is tried again at the next Bind.
class CComponentLibrary
{
public:
    CComponentLibrary(const char* file, std::initializer_list<const char*> functions);
    bool Bind();
    bool IsBound() const { return m_bound.load(); }
    template <typename F>
    F Function(size_t i) const
    {
        return reinterpret_cast<F>(m_functions[i]);
    }

private:
    const char* m_file;
    std::vector<const char*> m_names;
    std::vector<void*> m_functions;
    std::atomic<bool> m_bound;
    std::mutex m_lock;
};

// Frames of the second audio channel of a two-channel stream use the second context.
inline int contextIndex(const SourceFrameInfo* frame)
{
    return (frame->maCurChannel != 0 && frame->maTotalChannels == 2) ? 1 : 0;
}

// A codec with a decoder context per channel, the second made at its first frame. Each codec's
// destructor closes it.
class CContextCodec : public ISFAudioDecode
{
public:
    CContextCodec();
    ~CContextCodec() override;
    int Open() override;
    int Decode(SourceFrameInfo* frame, DecodedAudio* block) override;
    int Close() override;

protected:
    // Binds the library; false after logging its load failure.
    virtual bool BindLibrary() = 0;
    // A new context, or null (after any message of its own).
    virtual void* CreateContext() = 0;
    virtual void ReleaseContext(void* context) = 0;
    virtual int DecodeWith(int index, void* context, SourceFrameInfo* frame, DecodedAudio* block) = 0;
    // Called for a second context that cannot be made; the frame then fails with -1.
    virtual void OnSecondContextFailed() {}

    void* m_context[2];
};

class CAAC : public CContextCodec
{
public:
    CAAC();
    ~CAAC() override;

protected:
    bool BindLibrary() override;
    void* CreateContext() override;
    void ReleaseContext(void* context) override;
    int DecodeWith(int index, void* context, SourceFrameInfo* frame, DecodedAudio* block) override;

private:
    bool Grow(DecodedAudio* block, int64_t used, int64_t need);

    uint8_t* m_scratch;
    // The samples of a frame larger than the caller's block, until the next frame.
    std::vector<uint8_t> m_pcm;
};

class CAMR : public CContextCodec
{
public:
    ~CAMR() override { Close(); }

protected:
    bool BindLibrary() override;
    void* CreateContext() override;
    void ReleaseContext(void* context) override;
    int DecodeWith(int index, void* context, SourceFrameInfo* frame, DecodedAudio* block) override;
};

class CG722_1 : public CContextCodec
{
public:
    CG722_1();
    ~CG722_1() override { Close(); }

protected:
    bool BindLibrary() override;
    void* CreateContext() override;
    void ReleaseContext(void* context) override;
    int DecodeWith(int index, void* context, SourceFrameInfo* frame, DecodedAudio* block) override;
    void OnSecondContextFailed() override;

private:
    // The (bit rate, sample rate) each context was last set to.
    uint32_t m_formatBitRate[2];
    uint32_t m_formatSampleRate[2];
};

class CG729 : public CContextCodec
{
public:
    ~CG729() override { Close(); }

protected:
    bool BindLibrary() override;
    void* CreateContext() override;
    void ReleaseContext(void* context) override;
    int DecodeWith(int index, void* context, SourceFrameInfo* frame, DecodedAudio* block) override;
};

class CMP2 : public CContextCodec
{
public:
    ~CMP2() override { Close(); }
    int Open() override;

protected:
    bool BindLibrary() override;
    void* CreateContext() override;
    void ReleaseContext(void* context) override;
    int DecodeWith(int index, void* context, SourceFrameInfo* frame, DecodedAudio* block) override;
};

class CMP3 : public CContextCodec
{
public:
    ~CMP3() override { Close(); }

protected:
    bool BindLibrary() override;
    void* CreateContext() override;
    void ReleaseContext(void* context) override;
    int DecodeWith(int index, void* context, SourceFrameInfo* frame, DecodedAudio* block) override;
};

class COGG : public CContextCodec
{
public:
    ~COGG() override { Close(); }

protected:
    bool BindLibrary() override;
    void* CreateContext() override;
    void ReleaseContext(void* context) override;
    int DecodeWith(int index, void* context, SourceFrameInfo* frame, DecodedAudio* block) override;
};

class CG723_1 : public CContextCodec
{
public:
    ~CG723_1() override { Close(); }

protected:
    bool BindLibrary() override { return true; }
    void* CreateContext() override;
    void ReleaseContext(void* context) override;
    int DecodeWith(int index, void* context, SourceFrameInfo* frame, DecodedAudio* block) override;
};

// One decoder context; stereo frames are split into their two channels here.
class CIMA : public ISFAudioDecode
{
public:
    CIMA();
    ~CIMA() override;
    int Open() override;
    int Decode(SourceFrameInfo* frame, DecodedAudio* block) override;
    int Close() override;

private:
    bool EnsureBuffers(bool stereo);
    int DecodeHalf(const uint8_t* data, int length, uint8_t* out, int* produced);

    void* m_handle;
    uint8_t* m_decode[2];
    uint8_t* m_split[2];
};

class CHisi : public ISFAudioDecode
{
public:
    CHisi();
    int Open() override { return 1; }
    int Decode(SourceFrameInfo* frame, DecodedAudio* block) override;
    int Close() override { return 1; }

private:
    HI_VOICE_STATE m_state[2];
    bool m_reset[2];
};

} // namespace Media
} // namespace Vidrel

#endif
