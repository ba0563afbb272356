/*
 * Captures sound from an input device and delivers it to the caller's function block by block.
 * CAudioRecorder is the outer layer: it owns one capture object, scales each block and passes it
 * on. CWinAudioRecorder drives the device: OnNotice receives a filled block, calls back and queues
 * the block, and CaptureThread takes it from the queue and gives it back to the device. The queue
 * is guarded by m_queueLock, while the record state and g_closing decide whether a block is still
 * accepted. Stop must end the thread before the device closes, and close the device before the
 * buffers are freed.
 */
#include "AudioRecorder.h"

#include "AudioDecode.h"
#include "Common/PlayCommon.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace Vidrel {
namespace Media {

namespace {

// Set when capture stops or the device reports itself closed; shared by every capture object.
std::atomic<int32_t> g_closing{0};

// For 16-bit mono at 8000 Hz these limits are 20 ms and 256 ms of sound per block.
const int kMinBufferBytes = 320;
const int kMaxBufferBytes = 4096;
const unsigned kPassMs = 10;
const unsigned kStopWaitMs = 3000;

} // namespace

// ---------------------------------------------------------------------------------------------
// Capture object

CWinAudioRecorder::CWinAudioRecorder()
    : m_callback(nullptr), m_user(nullptr), m_device(nullptr), m_nBufferCount(0), m_nBufferBytes(0), m_format(),
      m_nRecordState(RECORD_STATE_STOP)
{
}

CWinAudioRecorder::~CWinAudioRecorder() { Stop(); }

// Call only after CloseDevice, as the device works with these headers and the memory they point
// to.
void CWinAudioRecorder::ReleaseBuffers()
{
    for (WaveAudio::BlockHeader* h : m_headers)
        delete h;
    for (uint8_t* b : m_buffers)
        std::free(b);
    m_headers.clear();
    m_buffers.clear();
}

// Does nothing without an open device, so a repeated call is harmless. The reset precedes the
// unprepare calls because the device may still hold added blocks, and the handle must stay valid
// until the last header is done.
void CWinAudioRecorder::CloseDevice()
{
    if (!m_device)
        return;
    WaveAudio::inReset(m_device);
    for (WaveAudio::BlockHeader* h : m_headers)
        WaveAudio::inUnprepare(m_device, h);
    WaveAudio::inClose(m_device);
    m_device = nullptr;
}

// Each header and buffer enters its list as soon as it exists. After a false return the caller can
// therefore clean up a half-built set with CloseDevice and ReleaseBuffers.
bool CWinAudioRecorder::PrepareBuffers(int count, int bytes)
{
    for (int i = 0; i < count; ++i)
    {
        WaveAudio::BlockHeader* h = new (std::nothrow) WaveAudio::BlockHeader();
        if (!h)
            return false;
        m_headers.push_back(h);
        uint8_t* buffer = static_cast<uint8_t*>(std::calloc(1, size_t(bytes)));
        if (!buffer)
        {
            PLAY_LOG(PLAY_LOG_ERROR, "pSoundBuf Is SF_NULL");
            return false;
        }
        m_buffers.push_back(buffer);
        h->data = buffer;
        h->bufferLength = uint32_t(bytes);
        h->user = reinterpret_cast<uintptr_t>(this);
        if (WaveAudio::inPrepare(m_device, h) != WaveAudio::WA_OK)
        {
            PLAY_LOG(PLAY_LOG_ERROR, "waveInPrepareHeader:MMSYSERR_NOERROR != mmr");
            return false;
        }
        if (WaveAudio::inAddBuffer(m_device, h) != WaveAudio::WA_OK)
        {
            PLAY_LOG(PLAY_LOG_ERROR, "waveInAddBuffer:MMSYSERR_NOERROR != mmr");
            return false;
        }
    }
    return true;
}

// Returns 1 when capture runs and 0 when it was not stopped before or a step failed; the failure
// paths put the state back to stopped, which allows another try.
int CWinAudioRecorder::Start(AudioCaptureProc callback, int channels, int bits, int sampleRate, int bufferBytes,
                             void* user)
{
    if (m_nRecordState.load() != RECORD_STATE_STOP)
    {
        PLAY_LOG(PLAY_LOG_ERROR, "m_nRecordState != RECORD_STATE_STOP");
        return 0;
    }
    m_nRecordState = RECORD_STATE_STARTING;
    m_format = WaveAudio::pcmFormat(1, bits, sampleRate);
    if (WaveAudio::inOpen(&m_device, m_format, &CWinAudioRecorder::OnNotice, this) != WaveAudio::WA_OK)
    {
        m_device = nullptr;
        PLAY_LOG(PLAY_LOG_ERROR, "waveInOpen:MMSYSERR_NOERROR != mmr");
        PLAY_LOG(PLAY_LOG_ERROR, "OpenDevice Failed!");
        m_nRecordState = RECORD_STATE_STOP;
        return 0;
    }
    // Clamped before the count is derived from it. At 16 bits, mono, 8000 Hz and 320 bytes, the
    // count is 2 * 8000 * 3 / 320 = 150 blocks.
    bufferBytes = bufferBytes < kMinBufferBytes ? kMinBufferBytes : (bufferBytes > kMaxBufferBytes ? kMaxBufferBytes : bufferBytes);
    // Three seconds of audio.
    const int count = int(int64_t(channels) * bits / 8 * sampleRate * 3 / bufferBytes);
    m_nBufferBytes = bufferBytes;
    if (!PrepareBuffers(count, bufferBytes))
    {
        m_nRecordState = RECORD_STATE_STOP;
        CloseDevice();
        ReleaseBuffers();
        PLAY_LOG(PLAY_LOG_ERROR, "PerpareBuffer Is Failed!");
        return 0;
    }
    m_nBufferCount = count;
    {
        // Entries left from an earlier run would point to headers that no longer exist.
        CSFAutoMutexLock lock(&m_queueLock);
        m_readd.clear();
    }
    // The owner's function and the running state come first: buffers may come back at once.
    m_callback = callback;
    m_user = user;
    // An earlier Stop leaves this at 1, which would make OnNotice drop blocks and the new thread
    // end at its first pass.
    g_closing = 0;
    m_nRecordState = RECORD_STATE_RECORDING;
    if (WaveAudio::inStart(m_device) != WaveAudio::WA_OK)
    {
        PLAY_LOG(PLAY_LOG_ERROR, "waveInStart:MMSYSERR_NOERROR != mmr");
        m_nRecordState = RECORD_STATE_STOP;
        CloseDevice();
        ReleaseBuffers();
        m_nBufferCount = 0;
        PLAY_LOG(PLAY_LOG_ERROR, "StartData Is Failed!");
        return 0;
    }
    // The event must exist before the thread that waits on it. Blocks finished before the thread
    // runs simply wait in m_readd.
    m_stopEvent.SFCreateEvent(0);
    m_thread.CreateThread(&CWinAudioRecorder::CaptureThread, this);
    return 1;
}

// Runs when the device reports an event, with the capture object as its context. It makes no
// device call itself; handing the block back is left to CaptureThread.
void CWinAudioRecorder::OnNotice(int notice, WaveAudio::BlockHeader* header, void* context)
{
    auto* self = static_cast<CWinAudioRecorder*>(context);
    if (notice == WaveAudio::NOTICE_CLOSE)
    {
        g_closing = 1;
        return;
    }
    if (notice != WaveAudio::NOTICE_DONE || g_closing.load() || !header)
        return;
    if (!(header->flags & WaveAudio::BLOCK_DONE) || header->bytesRecorded == 0 ||
        self->m_nRecordState.load() != RECORD_STATE_RECORDING)
        return;
    // The callback comes before the queueing: once queued, the block can go back to the device and
    // be refilled. The receiver must copy whatever it wants to keep.
    if (self->m_callback)
        self->m_callback(header->data, int(header->bytesRecorded), self->m_user);
    CSFAutoMutexLock lock(&self->m_queueLock);
    self->m_readd.push_back(header);
}

// Hands back at most one block per pass of about 10 ms. A 320-byte block of 16-bit mono at 8000 Hz
// lasts 20 ms, so the queue drains faster than it fills.
unsigned CWinAudioRecorder::CaptureThread(void* arg)
{
    auto* self = static_cast<CWinAudioRecorder*>(arg);
    for (;;)
    {
        // The wait is both the pause between passes and the stop signal; a timeout means carry on.
        if (self->m_stopEvent.Wait(kPassMs) == SF_WAIT_OBJECT_0 || g_closing.load())
            return 0;
        WaveAudio::BlockHeader* h = nullptr;
        {
            // The lock covers only the queue, so OnNotice is not held up while the device takes
            // the block.
            CSFAutoMutexLock lock(&self->m_queueLock);
            if (!self->m_readd.empty())
            {
                h = self->m_readd.front();
                self->m_readd.pop_front();
            }
        }
        if (h)
            WaveAudio::inAddBuffer(self->m_device, h);
    }
}

// Returns 1 in every case. A call made while another Stop is under way returns at once, without
// waiting for it to finish.
int CWinAudioRecorder::Stop()
{
    const int32_t state = m_nRecordState.load();
    if (state == RECORD_STATE_STOP || state == RECORD_STATE_STOPPING)
        return 1;
    // From here on OnNotice ignores blocks, including those the device gives back when it is
    // reset.
    m_nRecordState = RECORD_STATE_STOPPING;
    if (m_device)
    {
        g_closing = 1;
        // Wakes the thread from its wait. It is joined before the device is closed because it
        // passes m_device and queued headers to inAddBuffer.
        m_stopEvent.Signal();
        // The thread ends at its next pass; it cannot be ended by force here.
        if (m_thread.Join(kStopWaitMs) != SF_WAIT_OBJECT_0)
            m_thread.Close();
        m_stopEvent.Close();
        if (WaveAudio::inStop(m_device) != WaveAudio::WA_OK)
            std::fputs("error.\n", stderr);
        CloseDevice();
    }
    ReleaseBuffers();
    {
        // The queued pointers refer to headers just deleted, so they must not survive into the
        // next Start.
        CSFAutoMutexLock lock(&m_queueLock);
        m_readd.clear();
    }
    m_nRecordState = RECORD_STATE_STOP;
    m_nBufferCount = 0;
    return 1;
}

// The caller owns the object; CAudioRecorder::Stop deletes it.
ISFAudioRecorder* GetAudioRecorder()
{
    PLAY_TRACE(trace, "GetAudioRecorder");
    trace.print(" ");
    return new (std::nothrow) CWinAudioRecorder;
}

// ---------------------------------------------------------------------------------------------
// The library's capture

CAudioRecorder::CAudioRecorder()
    : m_pAudioRecorder(nullptr), m_fScaling(1.0f), m_callback(nullptr), m_user(nullptr), m_bits(16)
{
}

CAudioRecorder::~CAudioRecorder() { Stop(); }

// Sits between the capture object and the user's function, with the CAudioRecorder as context.
// Scaling changes the samples in place inside the device block, using the depth given to Start.
void AudioRecordCallback(unsigned char* data, int length, void* context)
{
    PLAY_TRACE(trace, "AudioRecordCallback");
    trace.print("len:%d", length);
    auto* recorder = static_cast<CAudioRecorder*>(context);
    const float factor = recorder->m_fScaling.load();
    if (factor < 0.999999f || factor > 1.000001f)
        scaleAudioSamples(data, length, recorder->m_bits, factor);
    if (recorder->m_callback)
        recorder->m_callback(data, length, recorder->m_user);
}

int CAudioRecorder::Start(AudioRecordProc callback, int bits, int sampleRate, int bufferBytes, void* user)
{
    PLAY_TRACE(trace, "CAudioRecorder::Start");
    trace.print("bits:%d, rate:%d, len:%d", bits, sampleRate, bufferBytes);
    if (!m_pAudioRecorder)
    {
        m_pAudioRecorder = GetAudioRecorder();
        if (!m_pAudioRecorder)
        {
            PLAY_LOG(PLAY_LOG_ERROR, "SF_NULL == m_pAudioRecorder");
            return 0;
        }
    }
    // A running capture keeps delivering to the function it was started with.
    if (!m_pAudioRecorder->IsStopped())
    {
        PLAY_LOG(PLAY_LOG_ERROR, "m_nRecordState != RECORD_STATE_STOP");
        return 0;
    }
    // Set before the capture starts, since the first block may arrive before Start returns.
    m_callback = callback;
    m_user = user;
    m_bits = bits;
    // After a failure the capture object is kept, and the next Start reuses it.
    return m_pAudioRecorder->Start(&AudioRecordCallback, 1, bits, sampleRate, bufferBytes, this);
}

// The capture object's Stop runs first, while this object is still intact, because blocks reach it
// through the context pointer.
int CAudioRecorder::Stop()
{
    PLAY_TRACE(trace, "CAudioRecorder::Stop");
    trace.print(" ");
    if (m_pAudioRecorder)
    {
        m_pAudioRecorder->Stop();
        delete m_pAudioRecorder;
        m_pAudioRecorder = nullptr;
    }
    return 1;
}

// Can be called during capture and takes effect with the next block. The factor outlives Stop,
// unlike the one in CAudioDecode, which Close resets.
int CAudioRecorder::SetAudioRecScaling(float factor)
{
    PLAY_TRACE(trace, "CAudioRecorder::SetAudioRecScaling");
    trace.print("%f", double(factor));
    m_fScaling = factor;
    return 1;
}

int CAudioRecorder::GetAudioRecScaling(float* out)
{
    PLAY_TRACE(trace, "CAudioRecorder::GetAudioRecScaling");
    trace.print(" ");
    if (!out)
        return 0;
    *out = m_fScaling.load();
    return 1;
}

CAudioRecorder& audioRecorder()
{
    static CAudioRecorder* recorder = new CAudioRecorder; // lives as long as the process
    return *recorder;
}

} // namespace Media
} // namespace Vidrel
