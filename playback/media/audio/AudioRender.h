// The audio output front each play graph owns: up to ten render channels, one per audio channel
// index of the stream, each block going through stereo selection, speech enhancement, gain and
// the channel's mute before its renderer plays it.
#ifndef VIDREL_MEDIA_AUDIORENDER_H
#define VIDREL_MEDIA_AUDIORENDER_H

#include "Common/SFSystem.h"
#include "MediaServices.h"
#include "PcmRender.h"

#include <atomic>
#include <cstdint>

namespace Vidrel {
namespace Media {

const int MAX_AUDIO_RENDER = 10;
const int MAIN_AUDIO_RENDER = 0;

// A new renderer of the type (1: the PCM renderer); null for any other type.
ISFAudioRender* CreateAudioRender(int type);
// Gain of coefficient / 100 + 1 on 8- or 16-bit samples in place, saturating; 1, or 0 for other
// sample sizes.
int AdjustWaveAudio(int bits, unsigned char* data, unsigned length, int coefficient);

// Speech enhancement over the outside enhancer library, bound at the first block it processes.
class CSpeechEnhance
{
public:
    CSpeechEnhance();
    ~CSpeechEnhance();
    CSpeechEnhance(const CSpeechEnhance&) = delete;
    CSpeechEnhance& operator=(const CSpeechEnhance&) = delete;

    bool IsCreated() const { return m_output != nullptr; }
    // -1 (off) or 0 to 4; 1.
    int SetMode(int mode);
    // 1 when the block was replaced by the enhanced audio (in the enhancer's own buffer), else -1.
    int Process(int channels, int bits, uint8_t** data, int32_t* length, int sampleRate);

private:
    void Release();

    void* m_context;
    uint8_t* m_output;
    int32_t m_bits;
    int32_t m_channels;
    int32_t m_sampleRate;
    int32_t m_mode;
    CSFMutex m_lock;
};

class CAudioRender : public Vidrel::CAudioRender
{
public:
    CAudioRender();
    ~CAudioRender() override;
    CAudioRender(const CAudioRender&) = delete;
    CAudioRender& operator=(const CAudioRender&) = delete;

    int Open() override;
    int OpenChannel(DecodedAudio* block) override;
    int Clean() override;
    int Pause(int flag) override;
    int Close() override;
    int GetChannelState(int channel) override;
    int SetSEnhanceMode(int mode) override;
    int GetAudioVolume() override;
    int SetAudioVolume(int volume) override;
    int SetAdjustWaveAudioCoefficient(int coefficient) override;
    int ChooseAudio(int nChannelID, int flag) override;
    int GetAudioChooseState(int nChannelID, int* chosen) override;
    int EnableAudioChannel(int nChnNum, int enable) override;

    // The renderer of a channel, for tests; null when it has none.
    ISFAudioRender* Renderer(int channel);

private:
    void SelectStereo(const DecodedAudio& block);

    ISFAudioRender* m_pRender[MAX_AUDIO_RENDER];
    std::atomic<int32_t> m_choose[MAX_AUDIO_RENDER];
    CSFMutex m_locks[MAX_AUDIO_RENDER];
    int32_t m_renderType;
    std::atomic<int32_t> m_opened;
    std::atomic<int32_t> m_coefficient;
    std::atomic<CSpeechEnhance*> m_pEnhance;
    std::atomic<int32_t> m_stereoEnable[2];
};

} // namespace Media
} // namespace Vidrel

#endif
