// Audio capture: the library's one capture of the sound card's input, mono, handed buffer by buffer
// to the caller's function.
#ifndef VIDREL_MEDIA_AUDIORECORDER_H
#define VIDREL_MEDIA_AUDIORECORDER_H

#include "Common/SFSystem.h"
#include "MediaServices.h"

#include "waveaudio/WaveAudio.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <vector>

namespace Vidrel {
namespace Media {

enum
{
    RECORD_STATE_STOP = 0,
    RECORD_STATE_STARTING = 1,
    RECORD_STATE_RECORDING = 2,
    RECORD_STATE_STOPPING = 3
};

typedef void (*AudioCaptureProc)(unsigned char* data, int length, void* user);

class ISFAudioRecorder
{
public:
    virtual ~ISFAudioRecorder() {}
    // 1 when capture runs.
    virtual int Start(AudioCaptureProc callback, int channels, int bits, int sampleRate, int bufferBytes,
                      void* user) = 0;
    virtual int Stop() = 0;
    virtual int Flush() { return 1; }
    virtual bool IsStopped() = 0;
};

class CWinAudioRecorder : public ISFAudioRecorder
{
public:
    CWinAudioRecorder();
    ~CWinAudioRecorder() override;
    CWinAudioRecorder(const CWinAudioRecorder&) = delete;
    CWinAudioRecorder& operator=(const CWinAudioRecorder&) = delete;

    int Start(AudioCaptureProc callback, int channels, int bits, int sampleRate, int bufferBytes,
              void* user) override;
    int Stop() override;
    bool IsStopped() override { return m_nRecordState.load() == RECORD_STATE_STOP; }
    int BufferCount() const { return m_nBufferCount; }
    int BufferBytes() const { return m_nBufferBytes; }

private:
    bool PrepareBuffers(int count, int bytes);
    void ReleaseBuffers();
    void CloseDevice();
    static void OnNotice(int notice, WaveAudio::BlockHeader* header, void* context);
    static unsigned CaptureThread(void* arg);

    AudioCaptureProc m_callback;
    void* m_user;
    WaveAudio::Device* m_device;
    int m_nBufferCount;
    int m_nBufferBytes;
    std::vector<WaveAudio::BlockHeader*> m_headers;
    std::vector<uint8_t*> m_buffers;
    WaveAudio::PcmFormat m_format;
    std::atomic<int32_t> m_nRecordState;
    CSFEvent m_stopEvent;
    CSFThread m_thread;
    std::deque<WaveAudio::BlockHeader*> m_readd;
    CSFMutex m_queueLock;
};

// A new capture object.
ISFAudioRecorder* GetAudioRecorder();

class CAudioRecorder
{
public:
    CAudioRecorder();
    virtual ~CAudioRecorder();
    CAudioRecorder(const CAudioRecorder&) = delete;
    CAudioRecorder& operator=(const CAudioRecorder&) = delete;

    // 1 when capture runs; 0 when it cannot start or runs already (then nothing is changed).
    int Start(AudioRecordProc callback, int bits, int sampleRate, int bufferBytes, void* user);
    int Stop();
    int SetAudioRecScaling(float factor);
    int GetAudioRecScaling(float* out);

    // The capture object, for tests; null while stopped.
    ISFAudioRecorder* Recorder() { return m_pAudioRecorder; }

private:
    friend void AudioRecordCallback(unsigned char* data, int length, void* recorder);

    ISFAudioRecorder* m_pAudioRecorder;
    std::atomic<float> m_fScaling;
    AudioRecordProc m_callback;
    void* m_user;
    int32_t m_bits;
};

// The capture callback CAudioRecorder registers: scales, then calls the caller's function.
void AudioRecordCallback(unsigned char* data, int length, void* recorder);

// The library's one capture.
CAudioRecorder& audioRecorder();

} // namespace Media
} // namespace Vidrel

#endif
