/*
 * Reworks decoded PCM blocks and hands each one to the renderer of its channel index. Open makes
 * the main renderer and sets m_opened; OpenChannel then makes the others at their first block, and
 * Close clears m_opened before deleting them. A lock per channel guards the renderer pointer and
 * is held while a block is written. The settings are atomics, so a change reaches a running stream
 * at its next block. One enhancer, made by SetSEnhanceMode, serves all channels and rebuilds its
 * library context when the format or mode changes.
 */
#include "AudioRender.h"

#include "AudioCodecLibs.h"
#include "Common/PlayCommon.h"

#include "audiocodecs/AudioCodecLibs.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

namespace Vidrel {
namespace Media {

namespace {

const int32_t kEnhanceBufferSize = 65536;

// Silence: 0 for signed 16-bit samples, the middle for unsigned 8-bit ones.
void fillSilence(uint8_t* data, int32_t length, int32_t bits)
{
    if (data && length > 0)
        std::memset(data, bits == 8 ? 0x80 : 0, size_t(length));
}

int32_t truncSaturate(double v)
{
    const double t = std::trunc(v);
    return t < -32768 ? -32768 : (t > 32767 ? 32767 : int32_t(t));
}

// Positions in the name list of enhanceLibrary(); both orders must stay the same, or a call goes
// to the wrong function.
enum
{
    ENHANCE_INIT,
    ENHANCE_DEINIT,
    ENHANCE_SET_FORMAT,
    ENHANCE_PROCESS
};

CComponentLibrary& enhanceLibrary()
{
    // Built at the first call and shared by all CSpeechEnhance objects.
    static CComponentLibrary library(
        SPEECH_ENHANCE_LIBRARY,
        {"Speech_enhance_init", "Speech_enhance_deInit", "Speech_enhance_setFormat", "Speech_enhance"});
    return library;
}

} // namespace

// Also null when memory is short, so callers must test the result.
ISFAudioRender* CreateAudioRender(int type)
{
    PLAY_TRACE(trace, "CreateAudioRender");
    trace.print("%d", type);
    return type == 1 ? new (std::nothrow) CPcmRender : nullptr;
}

int AdjustWaveAudio(int bits, unsigned char* data, unsigned length, int coefficient)
{
    PLAY_TRACE(trace, "AdjustWaveAudio");
    trace.print("bits:%d, len:%u, coefficient:%d", bits, length, coefficient);
    // 0 keeps the level, 100 doubles it, -50 halves it and -100 silences it.
    const double gain = coefficient / 100.0 + 1.0;
    if (bits == 8)
    {
        for (unsigned i = 0; data && i < length; ++i)
        {
            // Unsigned samples are centred on 0 and widened to 16 bits, so one saturation serves
            // both sizes. At gain 2, 200 becomes 72 * 256 = 18432, then 36864, limited to 32767;
            // the high byte 127 plus 128 gives 255.
            const int32_t v = truncSaturate(gain * ((int32_t(data[i]) - 128) * 256));
            data[i] = uint8_t((v >> 8) + 128);
        }
        return 1;
    }
    if (bits == 16)
    {
        // An odd last byte is half a sample and stays as it is.
        for (unsigned i = 0; data && i + 1 < length; i += 2)
        {
            // The cast to int16_t brings the sign back: bytes 00 80 are 32768 unsigned, -32768 as
            // a sample.
            const int32_t v = truncSaturate(gain * int16_t(uint16_t(data[i] | (data[i + 1] << 8))));
            data[i] = uint8_t(v & 0xFF);
            data[i + 1] = uint8_t((v >> 8) & 0xFF);
        }
        return 1;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Speech enhancement

CSpeechEnhance::CSpeechEnhance()
    : m_context(nullptr), m_output(static_cast<uint8_t*>(std::malloc(kEnhanceBufferSize))), m_bits(0),
      m_channels(0), m_sampleRate(0), m_mode(-1)
{
}

CSpeechEnhance::~CSpeechEnhance()
{
    Release();
    std::free(m_output);
}

// Zeroing the stored format makes the next Process see a mismatch and build a new context. SetMode
// and Process call this with m_lock held.
void CSpeechEnhance::Release()
{
    // A context exists only after Process has bound the library, so the function can be fetched
    // here without binding.
    if (m_context)
        enhanceLibrary().Function<Speech_enhance_deInit_fn>(ENHANCE_DEINIT)(&m_context);
    m_context = nullptr;
    m_bits = m_channels = m_sampleRate = 0;
}

// A new mode only drops the context; the library learns the mode from the format that Process sets
// at the next block. Repeating the current mode keeps the context and what it has adapted to.
int CSpeechEnhance::SetMode(int mode)
{
    CSFAutoMutexLock lock(&m_lock);
    if (mode != m_mode)
    {
        Release();
        m_mode = mode;
    }
    return 1;
}

int CSpeechEnhance::Process(int channels, int bits, uint8_t** data, int32_t* length, int sampleRate)
{
    CSFAutoMutexLock lock(&m_lock);
    // On each -1 return, here and below, the caller's pointer and length are unchanged, so the
    // block can still be played as it was.
    if (m_mode == -1 || !data || !*data || !length || !m_output)
        return -1;
    if (bits != m_bits || channels != m_channels || sampleRate != m_sampleRate)
    {
        if (!enhanceLibrary().Bind())
        {
            PLAY_LOG(PLAY_LOG_ERROR, "load SpeechEnhance dll failed.");
            return -1;
        }
        // The old context has to go first, as init stores the new one in the same pointer.
        Release();
        int r = enhanceLibrary().Function<Speech_enhance_init_fn>(ENHANCE_INIT)(&m_context);
        if (r != 0)
            PLAY_LOG(PLAY_LOG_ERROR, "Speech_enhance_init Failed. %d\n", r);
        else
        {
            // The fourth value is bytes per frame: 16 bits * 2 channels / 8 = 4.
            const SPEECH_ENHANCE_FORMAT format = {sampleRate, 0, sampleRate / 2, bits * channels / 8, m_mode};
            r = enhanceLibrary().Function<Speech_enhance_setFormat_fn>(ENHANCE_SET_FORMAT)(m_context, &format);
            if (r != 0)
                PLAY_LOG(PLAY_LOG_ERROR, "Speech_enhance_setFormat Failed. %d\n", r);
        }
        if (r != 0)
        {
            Release();
            return -1;
        }
        // Stored only after both library calls succeeded, so a failed setup is tried again at the
        // next block.
        m_bits = bits;
        m_channels = channels;
        m_sampleRate = sampleRate;
    }
    const AUDIO_DEC_OUTPUT in = {*data, sampleRate, *length, bits, bits * channels / 8, channels};
    AUDIO_DEC_OUTPUT out;
    std::memset(&out, 0, sizeof out);
    out.pcm = m_output;
    const int r = enhanceLibrary().Function<Speech_enhance_fn>(ENHANCE_PROCESS)(m_context, &in, &out);
    if (r != 0)
    {
        PLAY_LOG(PLAY_LOG_ERROR, "Speech_enhance Failed.%d", r);
        return -1;
    }
    if (out.outputLength < 0 || out.outputLength > kEnhanceBufferSize)
        return -1;
    *data = m_output;
    *length = out.outputLength;
    // The caller now reads from m_output, which the next call overwrites; the block must be
    // consumed before then.
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Output front

CAudioRender::CAudioRender() : m_renderType(1), m_opened(0), m_coefficient(0), m_pEnhance(nullptr)
{
    // Each channel starts audible, even before it has a renderer.
    for (int i = 0; i < MAX_AUDIO_RENDER; ++i)
    {
        m_pRender[i] = nullptr;
        m_choose[i] = 1;
    }
    m_stereoEnable[0] = 1;
    m_stereoEnable[1] = 1;
}

// Inside a destructor the virtual call runs this class's Close.
CAudioRender::~CAudioRender() { Close(); }

int CAudioRender::Open()
{
    PLAY_TRACE(trace, "CAudioRender::Open");
    trace.print(" ");
    CSFAutoMutexLock lock(&m_locks[MAIN_AUDIO_RENDER]);
    // A repeated Open keeps the renderer there is and reports 0.
    if (m_opened.load() || m_pRender[MAIN_AUDIO_RENDER])
    {
        PLAY_LOG(PLAY_LOG_ERROR, "SF_NULL != m_pRender[MAIN_AUDIO_RENDER]");
        return 0;
    }
    m_pRender[MAIN_AUDIO_RENDER] = CreateAudioRender(m_renderType);
    if (!m_pRender[MAIN_AUDIO_RENDER])
    {
        PLAY_LOG(PLAY_LOG_ERROR, "CreateAudioRender fail");
        return -1;
    }
    if (m_pRender[MAIN_AUDIO_RENDER]->Open() < 0)
    {
        PLAY_LOG(PLAY_LOG_ERROR, "m_pRender[MAIN_AUDIO_RENDER]->Open fail");
        return -1;
    }
    // Set last, so OpenChannel turns blocks away until the main renderer is open.
    m_opened = 1;
    return 0;
}

// Plays one side on both speakers by copying it over the side that is switched off, in the block's
// own memory. Mono blocks pass unchanged, and with both sides off the whole block becomes silence.
void CAudioRender::SelectStereo(const DecodedAudio& block)
{
    const int left = m_stereoEnable[0].load();
    const int right = m_stereoEnable[1].load();
    if (block.channels < 2 || (left && right))
        return;
    const int32_t bytes = block.bitsPerSample / 8;
    // Sample sizes under 8 bits give 0 here, and a step of 0 would keep the loop below from
    // ending.
    if (bytes <= 0)
        return;
    if (!left && !right)
    {
        fillSilence(block.data, block.length, block.bitsPerSample);
        return;
    }
    // For 16-bit stereo each step covers 4 bytes; with the left side off, bytes 2 and 3 are copied
    // over bytes 0 and 1. An incomplete pair at the end is left alone.
    for (int32_t at = 0; at + 2 * bytes <= block.length; at += 2 * bytes)
    {
        uint8_t* l = block.data + at;
        uint8_t* r = l + bytes;
        if (!left)
            std::memcpy(l, r, size_t(bytes));
        else
            std::memcpy(r, l, size_t(bytes));
    }
}

// Returns 0 when the renderer took the block, -2 when it refused it, and -1 when the block never
// got that far.
int CAudioRender::OpenChannel(DecodedAudio* block)
{
    if (!m_opened.load() || !block)
        return -1;
    // Only the description is copied: the enhancer can redirect data and length without touching
    // the caller's record, but stereo selection still edits the caller's samples.
    DecodedAudio copy = *block;
    const int channel = copy.curChannel;
    if (channel >= MAX_AUDIO_RENDER)
    {
        PLAY_LOG(PLAY_LOG_ERROR, "nChannelID < 0 || nChannelID >= MAX_AUDIO_RENDER");
        return -1;
    }
    // Held until Write returns, so Close cannot delete the renderer while it is in use.
    CSFAutoMutexLock lock(&m_locks[channel]);
    // A close that passed this channel meanwhile leaves nothing to play into.
    if (!m_opened.load())
        return -1;
    if (!m_pRender[channel])
    {
        m_pRender[channel] = CreateAudioRender(m_renderType);
        if (!m_pRender[channel])
        {
            PLAY_LOG(PLAY_LOG_ERROR, "SF_NULL == m_pRender[nChannelID %d", channel);
            return -1;
        }
        if (m_pRender[channel]->Open() < 0)
        {
            PLAY_LOG(PLAY_LOG_ERROR, "m_pRender[nChannelID]->Open() fail");
            return -1;
        }
    }
    if (copy.data)
    {
        SelectStereo(copy);
        // The result can be ignored, since a failed or switched-off enhancer leaves the copy as it
        // was.
        if (CSpeechEnhance* enhance = m_pEnhance.load())
            enhance->Process(copy.channels, copy.bitsPerSample, &copy.data, &copy.length, copy.sampleRate);
        const int32_t coefficient = m_coefficient.load();
        if (coefficient != 0 && copy.length > 0)
            AdjustWaveAudio(copy.bitsPerSample, copy.data, unsigned(copy.length), coefficient);
        // Muting comes last and writes silence of the same length instead of skipping the block,
        // so the renderer's queue keeps its pace.
        if (!m_choose[channel].load())
            fillSilence(copy.data, copy.length, copy.bitsPerSample);
    }
    return m_pRender[channel]->Write(&copy) == 0 ? 0 : -2;
}

int CAudioRender::Clean()
{
    PLAY_TRACE(trace, "CAudioRender::Clean");
    trace.print(" ");
    for (int i = 0; i < MAX_AUDIO_RENDER; ++i)
    {
        CSFAutoMutexLock lock(&m_locks[i]);
        if (m_pRender[i])
            m_pRender[i]->Clean();
    }
    return 1;
}

int CAudioRender::Pause(int flag)
{
    PLAY_TRACE(trace, "CAudioRender::Pause");
    trace.print("%d", flag);
    for (int i = 0; i < MAX_AUDIO_RENDER; ++i)
    {
        CSFAutoMutexLock lock(&m_locks[i]);
        if (m_pRender[i])
            m_pRender[i]->Pause(flag);
    }
    return 1;
}

int CAudioRender::Close()
{
    PLAY_TRACE(trace, "CAudioRender::Close");
    trace.print(" ");
    // Cleared before the locks are taken, so an OpenChannel that gets a lock after this loop has
    // passed it stops at its second check and makes no new renderer.
    m_opened = 0;
    for (int i = 0; i < MAX_AUDIO_RENDER; ++i)
    {
        CSFAutoMutexLock lock(&m_locks[i]);
        if (m_pRender[i])
        {
            m_pRender[i]->Close();
            delete m_pRender[i];
            m_pRender[i] = nullptr;
        }
    }
    // Deleted after the loop has taken each lock once: by then an OpenChannel that passed its
    // second check has finished with the enhancer. The stereo switches are reset too, while gain
    // and mute outlast a reopen.
    delete m_pEnhance.exchange(nullptr);
    m_stereoEnable[0] = 1;
    m_stereoEnable[1] = 1;
    return 0;
}

// -1 for a bad index or a closed output, 0 for a channel that has had no block yet.
int CAudioRender::GetChannelState(int channel)
{
    if (channel < 0 || channel >= MAX_AUDIO_RENDER || !m_opened.load())
        return -1;
    CSFAutoMutexLock lock(&m_locks[channel]);
    return m_pRender[channel] ? m_pRender[channel]->GetState(channel) : 0;
}

int CAudioRender::SetSEnhanceMode(int mode)
{
    CSpeechEnhance* enhance = m_pEnhance.load();
    if (!enhance)
    {
        enhance = new (std::nothrow) CSpeechEnhance;
        // The object exists but its output buffer could not be allocated.
        if (enhance && !enhance->IsCreated())
        {
            delete enhance;
            enhance = nullptr;
        }
        if (!enhance)
            return 0;
        // OpenChannel may pick the enhancer up from here on; its mode is still -1, so it declines
        // blocks until SetMode below.
        m_pEnhance = enhance;
    }
    return enhance->SetMode(mode);
}

int CAudioRender::GetAudioVolume()
{
    PLAY_TRACE(trace, "CAudioRender::GetAudioVolume");
    trace.print(" ");
    CSFAutoMutexLock lock(&m_locks[MAIN_AUDIO_RENDER]);
    if (!m_pRender[MAIN_AUDIO_RENDER])
    {
        PLAY_LOG(PLAY_LOG_ERROR, "m_pRender[MAIN_AUDIO_RENDER] is null");
        return -1;
    }
    return m_pRender[MAIN_AUDIO_RENDER]->GetVolume();
}

int CAudioRender::SetAudioVolume(int volume)
{
    PLAY_TRACE(trace, "CAudioRender::SetAudioVolume");
    trace.print("%d", volume);
    CSFAutoMutexLock lock(&m_locks[MAIN_AUDIO_RENDER]);
    if (!m_pRender[MAIN_AUDIO_RENDER])
    {
        PLAY_LOG(PLAY_LOG_ERROR, "m_pRender[MAIN_AUDIO_RENDER] is null");
        return -1;
    }
    // The renderer's 1 for success becomes 0 here, and its 0 becomes -2.
    return m_pRender[MAIN_AUDIO_RENDER]->SetVolume(volume) < 1 ? -2 : 0;
}

int CAudioRender::SetAdjustWaveAudioCoefficient(int coefficient)
{
    PLAY_TRACE(trace, "CAudioRender::SetAdjustWaveAudioCoefficient");
    trace.print("%d", coefficient);
    m_coefficient = coefficient;
    return 0;
}

int CAudioRender::ChooseAudio(int nChannelID, int flag)
{
    PLAY_TRACE(trace, "CAudioRender::ChooseAudio");
    trace.print("%d, %d", nChannelID, flag);
    if (nChannelID < 0 || nChannelID >= MAX_AUDIO_RENDER)
    {
        PLAY_LOG(PLAY_LOG_ERROR, "nChannelID < 0 || nChannelID >= MAX_AUDIO_RENDER");
        return 0;
    }
    CSFAutoMutexLock lock(&m_locks[nChannelID]);
    m_choose[nChannelID] = flag != 0;
    return 1;
}

// The return value only tells whether the index is valid; the state goes to chosen, which may be
// null.
int CAudioRender::GetAudioChooseState(int nChannelID, int* chosen)
{
    PLAY_TRACE(trace, "CAudioRender::GetAudioChooseState");
    trace.print("%d", nChannelID);
    if (nChannelID < 0 || nChannelID >= MAX_AUDIO_RENDER)
    {
        PLAY_LOG(PLAY_LOG_ERROR, "nChannelID < 0 || nChannelID >= MAX_AUDIO_RENDER");
        return 0;
    }
    CSFAutoMutexLock lock(&m_locks[nChannelID]);
    if (chosen)
        *chosen = m_choose[nChannelID].load() ? 1 : 0;
    return 1;
}

// 0 is the left side and 1 the right; the switch applies to all render channels, not just the main
// one.
int CAudioRender::EnableAudioChannel(int nChnNum, int enable)
{
    PLAY_TRACE(trace, "CAudioRender::EnableAudioChannel");
    trace.print("%d, %d", nChnNum, enable);
    if (nChnNum < 0 || nChnNum > 1)
    {
        PLAY_LOG(PLAY_LOG_ERROR, "nChnNum < 0 || nChnNum > 1");
        return 0;
    }
    CSFAutoMutexLock lock(&m_locks[MAIN_AUDIO_RENDER]);
    m_stereoEnable[nChnNum] = enable;
    return 1;
}

// The lock covers only the read, so the pointer is good until the next Close.
ISFAudioRender* CAudioRender::Renderer(int channel)
{
    if (channel < 0 || channel >= MAX_AUDIO_RENDER)
        return nullptr;
    CSFAutoMutexLock lock(&m_locks[channel]);
    return m_pRender[channel];
}

} // namespace Media
} // namespace Vidrel
