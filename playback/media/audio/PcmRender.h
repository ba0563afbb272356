// The PCM output device: plays 8- and 16-bit blocks through the sound card in each block's own
// format from a ring of 400 blocks of 1024 bytes, shortening blocks by resampling while it catches
// up, and reads and sets the device's volume.
#ifndef VIDREL_MEDIA_PCMRENDER_H
#define VIDREL_MEDIA_PCMRENDER_H

#include "Common/SFSystem.h"
#include "MediaServices.h"

#include "waveaudio/WaveAudio.h"

#include <atomic>
#include <cstdint>

namespace Vidrel {
namespace Media {

class ISFAudioRender
{
public:
    virtual ~ISFAudioRender() {}
    // Negative on failure.
    virtual int Open() = 0;
    // 0 when the block was queued, negative when refused.
    virtual int Write(DecodedAudio* block) = 0;
    virtual int Flush() { return 1; }
    // Discards the audio queued for playing.
    virtual int Clean() = 0;
    virtual int Pause(int flag) = 0;
    virtual int Close() = 0;
    // 0 to 65535.
    virtual int GetVolume() = 0;
    // 1 when set.
    virtual int SetVolume(int volume) = 0;
    virtual int GetState(int channel)
    {
        (void)channel;
        return 0;
    }
};

// The resampling core: 16-bit samples of one or more channels, each channel interpolated on its
// own with a quadratic through its last three samples.
struct PcmResampleCore;

// Sample records passed to the core.
struct PcmSampleRecord
{
    uint8_t* data;
    int32_t sampleRate;
    int32_t length;
    int32_t bitsPerSample;
    int32_t blockAlign;
    int32_t channels;
};

// 0 with a state aiming at 8000 Hz; -1 when memory is short.
int pcmResampleCreate(PcmResampleCore** core);
int pcmResampleDestroy(PcmResampleCore* core);
void pcmResampleSetTarget(PcmResampleCore* core, int32_t targetRate);
// Resamples the input's 16-bit frames into the output's buffer (room: its length field on entry),
// keeping the channels; fills in the output's format and length. 0.
int pcmResampleProcess(PcmResampleCore* core, const PcmSampleRecord* in, PcmSampleRecord* out);

class CPcmResample
{
public:
    CPcmResample();
    virtual ~CPcmResample();
    CPcmResample(const CPcmResample&) = delete;
    CPcmResample& operator=(const CPcmResample&) = delete;

    // 1, or -1 when the core cannot be made.
    int Setup(int sampleRate, int bitsPerSample, int channels);
    // 1 with the output filled; -1 without a core or output buffer.
    int Resample(int targetRate, const uint8_t* data, int length);
    const uint8_t* Output() const { return m_output; }
    int OutputLength() const { return m_outputLength; }

private:
    int32_t m_sampleRate;
    int32_t m_bitsPerSample;
    int32_t m_channels;
    PcmResampleCore* m_core;
    uint8_t* m_output;
    int32_t m_outputLength;
};

class CPcmRender : public ISFAudioRender
{
public:
    CPcmRender();
    ~CPcmRender() override;
    CPcmRender(const CPcmRender&) = delete;
    CPcmRender& operator=(const CPcmRender&) = delete;

    int Open() override;
    int Write(DecodedAudio* block) override;
    int Clean() override;
    int Pause(int flag) override;
    int Close() override;
    int GetVolume() override;
    int SetVolume(int volume) override;

    // How long a piece waits for a free block (2000 ms); tests shorten it.
    void SetBlockWait(unsigned int ms) { m_blockWaitMs = ms; }
    uint32_t Backlog() const { return m_backlog; }
    // Forgets the volume remembered for the process.
    static void ForgetVolume();

    static const int kBlocks = 400;
    static const int kBlockBytes = 1024;

private:
    struct RingBlock
    {
        uint8_t data[kBlockBytes];
        WaveAudio::BlockHeader header;
        WaveAudio::Device* preparedOn;
    };

    bool OpenDevice(const DecodedAudio* block);
    // Output of the catch-up step: samples to queue instead of the block's (null: the block's own).
    bool CatchUp(const DecodedAudio* block, const uint8_t** data, int* length);
    int QueuePiece(const uint8_t* data, int length);
    static void OnNotice(int notice, WaveAudio::BlockHeader* header, void* context);

    WaveAudio::PcmFormat m_format;
    WaveAudio::Device* m_device;
    CSFEvent m_blockDone;
    bool m_eventMade;
    int m_index;
    CSFMutex m_ringLock;
    RingBlock* m_ring;
    int32_t m_channels;
    int32_t m_bits;
    int32_t m_rate;
    int32_t m_catchUpUnit;
    CPcmResample m_resample;
    uint32_t m_backlog;
    uint64_t m_totalWritten;
    unsigned int m_blockWaitMs;
};

} // namespace Media
} // namespace Vidrel

#endif
