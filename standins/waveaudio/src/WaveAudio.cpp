/*
 * Plays and records PCM blocks for an owner, either through ALSA or through an in-memory null
 * device that tests drive by hand. openDevice picks the backend. With ALSA, a worker thread per
 * device takes blocks off the queue and moves their bytes; on the null device, outWrite, play and
 * feed do that work in the calling thread. Blocks stay the owner's memory and go round prepare,
 * queue, notice, unprepare, and a device closes only once its queue is empty. The queue and block
 * flags are guarded by the device's lock, while one process-wide volume scales output samples as
 * they are copied.
 */
#include "waveaudio/WaveAudio.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <thread>

namespace WaveAudio {

// One open device of either direction and either backend. openDevice allocates it and closeDevice
// deletes it; the queue holds pointers to the owner's headers, so a header and its data must stay
// valid until the block is given back.
struct Device
{
    bool output = true;
    bool alsa = false;
    PcmFormat format = {};
    NoticeProc proc = nullptr;
    void* context = nullptr;

    std::mutex lock; // queue, flags, counters
    std::condition_variable wake;
    std::deque<BlockHeader*> queue;
    uint64_t played = 0;      // output bytes played since open or reset
    uint32_t frontOffset = 0; // bytes of the front block already played or recorded
    bool running = false;     // input started
    // Read and changed under the null state's lock, not this device's, because NullDevice::reset
    // renumbers it.
    size_t writtenIndex = 0;  // null output: its entry in the written list

    // ALSA: the worker does the transfers; every call on the handle holds alsaLock.
    snd_pcm_t* pcm = nullptr;
    // Never held together with lock: each side lets go of one before taking the other, so a slow
    // transfer does not stop the owner from queuing blocks.
    std::mutex alsaLock;
    std::thread worker;
    // Set under lock by stopWorker; both worker loops test it as soon as they wake.
    bool quit = false;
    // Runs ahead of played by whatever ALSA still holds in its buffer.
    uint64_t sent = 0; // output bytes handed to ALSA since open or reset
};

// The derived fields follow from the frame size: 2 channels of 16 bits at 44100 give a blockAlign
// of 4 and 176400 bytes per second. Nothing is checked here; validFormat does that on query and
// open.
PcmFormat pcmFormat(int channels, int bitsPerSample, int samplesPerSec)
{
    PcmFormat f;
    f.formatTag = 1;
    f.channels = uint16_t(channels);
    f.samplesPerSec = uint32_t(samplesPerSec);
    f.bitsPerSample = uint16_t(bitsPerSample);
    f.blockAlign = uint16_t(channels * bitsPerSample / 8);
    f.avgBytesPerSec = f.samplesPerSec * f.blockAlign;
    return f;
}

namespace {

// ---------------------------------------------------------------------------------------------
// Process state

struct NullState
{
    // Where both are needed, this lock is taken before a device's lock, as in outWrite, outReset,
    // play and feed. Taking them the other way round could deadlock against those.
    std::mutex lock;
    bool held = false;
    bool failOpen = false;
    bool failStart = false;
    std::vector<NullDevice::Written> written;
    std::vector<Device*> outputs;
    std::vector<Device*> inputs;
};

NullState& nullState()
{
    static NullState* s = new NullState; // outlives every device
    return *s;
}

// Left in the low 16 bits; shared by every output device of the process.
std::atomic<uint32_t> g_volume{0xFFFFFFFFu};

// blockAlign must agree with channels and sample size, since the workers divide by it to count
// frames; 2 channels of 16 bits must say 4. avgBytesPerSec is not looked at.
bool validFormat(const PcmFormat& f)
{
    return f.formatTag == 1 && (f.bitsPerSample == 8 || f.bitsPerSample == 16) && f.channels >= 1 &&
           f.channels <= 10 && f.samplesPerSec >= 1000 && f.samplesPerSec <= 384000 &&
           f.blockAlign == f.channels * f.bitsPerSample / 8;
}

enum Backend
{
    BACKEND_NULL,
    BACKEND_ALSA
};

// Takes the place of ALSA's default handler, which prints to stderr, so a failed probe on a
// machine without sound stays quiet.
void quietAlsa(const char*, int, const char*, int, const char*, ...) {}

// A variable that is set but empty counts as unset.
std::string envOr(const char* name, const char* fallback)
{
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

std::string alsaName(bool output)
{
    return output ? envOr("VIDREL_ALSA_PLAYBACK", "default") : envOr("VIDREL_ALSA_CAPTURE", "default");
}

// Decided once per direction: ALSA when its device opens, else the null device.
Backend backendFor(bool output)
{
    static std::once_flag once[2];
    static Backend chosen[2];
    const int i = output ? 0 : 1;
    // The first query or open in a direction settles it for the life of the process; later changes
    // to the environment have no effect. Playback and capture are decided apart, so one may use
    // ALSA and the other the null device.
    std::call_once(once[i], [&] {
        const std::string mode = envOr("VIDREL_AUDIO_DEVICE", "");
        if (mode == "null")
        {
            chosen[i] = BACKEND_NULL;
            return;
        }
        snd_lib_error_set_handler(&quietAlsa);
        snd_pcm_t* pcm = nullptr;
        // Only a probe: the handle is closed again at once and openAlsa opens its own.
        // Non-blocking mode makes a busy device fail here instead of waiting for it.
        const int r = snd_pcm_open(&pcm, alsaName(output).c_str(),
                                   output ? SND_PCM_STREAM_PLAYBACK : SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
        if (r == 0)
            snd_pcm_close(pcm);
        // "alsa" insists on ALSA: devices then fail to open rather than fall back.
        chosen[i] = (r == 0 || mode == "alsa") ? BACKEND_ALSA : BACKEND_NULL;
    });
    return chosen[i];
}

// 8-bit samples are unsigned with silence at 128, 16-bit ones signed and little-endian;
// applyVolume relies on the same layout.
snd_pcm_format_t alsaFormat(const PcmFormat& f)
{
    return f.bitsPerSample == 8 ? SND_PCM_FORMAT_U8 : SND_PCM_FORMAT_S16_LE;
}

// An ALSA handle set up for the format, non-blocking; null when that cannot be done.
snd_pcm_t* openAlsa(const PcmFormat& f, bool output)
{
    snd_lib_error_set_handler(&quietAlsa);
    snd_pcm_t* pcm = nullptr;
    if (snd_pcm_open(&pcm, alsaName(output).c_str(), output ? SND_PCM_STREAM_PLAYBACK : SND_PCM_STREAM_CAPTURE,
                     SND_PCM_NONBLOCK) != 0)
        return nullptr;
    // The last two arguments let ALSA resample when the hardware lacks the rate, and ask for a
    // latency of 200000 microseconds, or 0.2 s.
    if (snd_pcm_set_params(pcm, alsaFormat(f), SND_PCM_ACCESS_RW_INTERLEAVED, f.channels, f.samplesPerSec, 1,
                           200000) != 0)
    {
        snd_pcm_close(pcm);
        return nullptr;
    }
    return pcm;
}

// Under the device's lock: marks the block returned and tells the owner.
void giveBack(Device* d, BlockHeader* h)
{
    // Callers take the block off the queue first, so by the time of the notice it is marked done
    // and no longer queued. The procedure runs with the device's lock held, and on the null device
    // the null state's lock too. It must therefore not call anything that takes them, such as
    // outWrite or outUnprepare; it should hand the block on to another thread or just record it.
    h->flags = (h->flags & ~uint32_t(BLOCK_INQUEUE)) | BLOCK_DONE;
    if (d->proc)
        d->proc(NOTICE_DONE, h, d->context);
}

// Under the device's lock: every queued block goes back.
void returnAll(Device* d)
{
    while (!d->queue.empty())
    {
        BlockHeader* h = d->queue.front();
        d->queue.pop_front();
        giveBack(d, h);
    }
    // The offset belongs to the front block, so it must go back to 0 whenever that block leaves
    // the queue.
    d->frontOffset = 0;
}

// Scales samples in place, so callers pass a copy and the owner's data stays as it was. The data
// must start on a frame boundary, or left and right would swap.
void applyVolume(uint8_t* data, size_t length, const PcmFormat& f)
{
    const uint32_t v = g_volume.load();
    const uint32_t left = v & 0xFFFF;
    const uint32_t right = v >> 16;
    // Full volume leaves the samples untouched and skips the loop.
    if (left == 0xFFFF && right == 0xFFFF)
        return;
    const size_t bytes = f.bitsPerSample / 8;
    for (size_t i = 0, n = 0; i + bytes <= length; i += bytes, ++n)
    {
        // Only stereo uses the right volume, for its odd samples; mono and formats with more than
        // two channels take the left one throughout.
        const uint32_t gain = (f.channels == 2 && (n & 1)) ? right : left;
        // Scaled around the midpoint 128: at gain 32768, a sample of 255 is 127 above it, 127 *
        // 32768 / 65535 gives 63, and 191 is stored.
        if (bytes == 1)
            data[i] = uint8_t(128 + (int32_t(data[i]) - 128) * int32_t(gain) / 65535);
        else
        {
            const int32_t s = int16_t(uint16_t(data[i] | (data[i + 1] << 8)));
            // The product fits 32 bits even at the extreme, 32768 * 65535 = 2147450880. At gain
            // 32768 a sample of 1000 becomes 500.
            const int32_t o = s * int32_t(gain) / 65535;
            data[i] = uint8_t(o & 0xFF);
            data[i + 1] = uint8_t((o >> 8) & 0xFF);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// ALSA workers

void alsaOutputLoop(Device* d)
{
    // Each pass copies a piece of the front block under the lock, writes it to ALSA without the
    // lock, then locks again and books the result if that block is still in front. A block goes
    // back once all its whole frames are handed to ALSA.
    std::vector<uint8_t> scratch;
    std::unique_lock<std::mutex> lk(d->lock);
    for (;;)
    {
        d->wake.wait(lk, [&] { return d->quit || !d->queue.empty(); });
        if (d->quit)
            return;
        BlockHeader* h = d->queue.front();
        const uint32_t offset = d->frontOffset;
        const uint32_t align = d->format.blockAlign;
        uint32_t take = std::min<uint32_t>(h->bufferLength - offset, 4096u);
        // ALSA takes whole frames only. With 4-byte frames, a 10002-byte block goes out as 4096,
        // 4096 and 1808 bytes if each write is taken in full; the last 2 bytes make take 0 and the
        // block goes back without them.
        take -= take % align;
        if (take == 0)
        {
            // A block shorter than one frame has nothing to play.
            d->queue.pop_front();
            d->frontOffset = 0;
            giveBack(d, h);
            continue;
        }
        // Copied while the lock is held, because once it is released a reset may return the block
        // and its owner may free it. From here on h is only compared, not followed, until it is
        // found at the front again.
        scratch.assign(h->data + offset, h->data + offset + take);
        lk.unlock();
        applyVolume(scratch.data(), scratch.size(), d->format);
        snd_pcm_sframes_t n;
        snd_pcm_sframes_t delay = 0;
        {
            std::lock_guard<std::mutex> al(d->alsaLock);
            n = snd_pcm_writei(d->pcm, scratch.data(), take / align);
            // A full ALSA buffer or an error that was recovered from counts as 0 frames, so the
            // same bytes are tried again on the next pass. Only an error that recovery cannot
            // clear stays negative.
            if (n == -EAGAIN)
                n = 0;
            else if (n < 0)
                n = snd_pcm_recover(d->pcm, int(n), 1) == 0 ? 0 : n;
            // The delay is the number of frames written but not yet heard; when ALSA cannot tell,
            // it counts as none.
            if (snd_pcm_delay(d->pcm, &delay) != 0 || delay < 0)
                delay = 0;
        }
        // Waits up to 20 ms for room so that the loop does not spin. The device's lock is free
        // meanwhile, but calls that need alsaLock, such as outReset, wait this out.
        if (n == 0)
        {
            std::lock_guard<std::mutex> al(d->alsaLock);
            snd_pcm_wait(d->pcm, 20);
        }
        lk.lock();
        if (n < 0)
        {
            // The device is gone: the block is dropped, as a failed transfer would be.
            if (!d->queue.empty() && d->queue.front() == h)
            {
                d->queue.pop_front();
                d->frontOffset = 0;
                giveBack(d, h);
            }
            continue;
        }
        // A reset meanwhile returned the block; what was sent of it no longer counts.
        if (d->queue.empty() || d->queue.front() != h || d->frontOffset != offset)
            continue;
        // ALSA may take fewer frames than offered, so the offset moves on only by what it accepted
        // and the next pass starts there.
        const uint32_t bytes = uint32_t(n) * align;
        d->frontOffset += bytes;
        d->sent += bytes;
        const uint64_t queued = uint64_t(delay) * align;
        // With 8192 bytes sent and 1000 frames of 4 bytes still waiting, 8192 - 4000 = 4192 bytes
        // are played. The test keeps the unsigned difference from wrapping when the delay is the
        // larger.
        d->played = d->sent > queued ? d->sent - queued : 0;
        if (d->frontOffset >= h->bufferLength)
        {
            d->queue.pop_front();
            d->frontOffset = 0;
            giveBack(d, h);
        }
    }
}

void alsaInputLoop(Device* d)
{
    std::unique_lock<std::mutex> lk(d->lock);
    for (;;)
    {
        // Needs both a started device and a buffer, so buffers may be added before or after
        // inStart.
        d->wake.wait(lk, [&] { return d->quit || (d->running && !d->queue.empty()); });
        if (d->quit)
            return;
        BlockHeader* h = d->queue.front();
        const uint32_t offset = d->frontOffset;
        const uint32_t align = d->format.blockAlign;
        const uint32_t room = (h->bufferLength - offset) / align;
        lk.unlock();
        snd_pcm_sframes_t n = 0;
        // Frames are read into a private buffer since the lock is off; the owner's memory is
        // written only after the check below shows the buffer is still queued.
        std::vector<uint8_t> scratch(size_t(room) * align);
        {
            std::lock_guard<std::mutex> al(d->alsaLock);
            if (room > 0)
            {
                n = snd_pcm_readi(d->pcm, scratch.data(), room);
                if (n == -EAGAIN)
                    n = 0;
                else if (n < 0)
                    n = snd_pcm_recover(d->pcm, int(n), 1) == 0 ? 0 : n;
            }
        }
        if (n == 0 && room > 0)
        {
            std::lock_guard<std::mutex> al(d->alsaLock);
            snd_pcm_wait(d->pcm, 20);
        }
        lk.lock();
        // Frames read while a stop or reset came in are thrown away here, so a buffer that was
        // returned is not written to.
        if (d->queue.empty() || d->queue.front() != h || d->frontOffset != offset || !d->running)
            continue;
        if (n > 0)
        {
            std::memcpy(h->data + offset, scratch.data(), size_t(n) * align);
            d->frontOffset += uint32_t(n) * align;
        }
        // A buffer is full when no further whole frame fits: 1002 bytes with 4-byte frames come
        // back with 1000 recorded. One too small for a single frame goes back at once, and after a
        // lasting error the buffer goes back with what it has.
        if (n < 0 || room == 0 || d->frontOffset + align > h->bufferLength)
        {
            h->bytesRecorded = d->frontOffset;
            d->queue.pop_front();
            d->frontOffset = 0;
            giveBack(d, h);
        }
    }
}

void stopWorker(Device* d)
{
    {
        std::lock_guard<std::mutex> lk(d->lock);
        // Set under the lock so that the worker cannot test it, miss the change and then sleep
        // through the wake-up.
        d->quit = true;
    }
    d->wake.notify_all();
    // Joined with no lock held, because the worker may need either lock to finish its pass and see
    // quit.
    if (d->worker.joinable())
        d->worker.join();
}

// The caller's pointer is cleared before the format is checked and set only at the end, so after a
// later failure it is null rather than stale.
int openDevice(Device** device, const PcmFormat& format, NoticeProc proc, void* context, bool output)
{
    if (!device)
        return WA_INVALPARAM;
    *device = nullptr;
    if (!validFormat(format))
        return WA_BADFORMAT;
    Device* d = new (std::nothrow) Device;
    if (!d)
        return WA_NOMEM;
    d->output = output;
    d->format = format;
    d->proc = proc;
    d->context = context;
    if (backendFor(output) == BACKEND_ALSA)
    {
        d->alsa = true;
        d->pcm = openAlsa(format, output);
        if (!d->pcm)
        {
            delete d;
            return WA_NODEVICE;
        }
        // Started last, since the loop uses format, proc and pcm straight away without waiting for
        // anything else to be set.
        d->worker = std::thread(output ? &alsaOutputLoop : &alsaInputLoop, d);
    }
    else
    {
        NullState& s = nullState();
        std::lock_guard<std::mutex> lk(s.lock);
        if (s.failOpen)
        {
            delete d;
            return WA_NODEVICE;
        }
        if (output)
        {
            // Entries stay in the written list after their device closes, so a second output
            // opened after the first has closed gets index 1, and tests can still read index 0.
            d->writtenIndex = s.written.size();
            s.written.push_back(NullDevice::Written{format, {}, {}});
            s.outputs.push_back(d);
        }
        else
            s.inputs.push_back(d);
    }
    *device = d;
    return WA_OK;
}

int closeDevice(Device* d)
{
    if (!d)
        return WA_INVALHANDLE;
    {
        // Blocks still queued refuse the close and leave the device open and usable; outReset or
        // inReset empties the queue first.
        std::lock_guard<std::mutex> lk(d->lock);
        if (!d->queue.empty())
            return WA_STILLPLAYING;
    }
    if (d->alsa)
    {
        // The worker has to be gone before the handle is closed, as it uses pcm on each pass.
        stopWorker(d);
        std::lock_guard<std::mutex> al(d->alsaLock);
        if (d->output)
            snd_pcm_drop(d->pcm);
        snd_pcm_close(d->pcm);
        d->pcm = nullptr;
    }
    else
    {
        NullState& s = nullState();
        std::lock_guard<std::mutex> lk(s.lock);
        auto& list = d->output ? s.outputs : s.inputs;
        list.erase(std::remove(list.begin(), list.end(), d), list.end());
    }
    // Sent with no lock held and a null header, as the last notice of this device; context must
    // still be valid here. The device is deleted right after, so the pointer must not be used
    // again.
    if (d->proc)
        d->proc(NOTICE_CLOSE, nullptr, d->context);
    delete d;
    return WA_OK;
}

int prepare(Device* d, BlockHeader* h)
{
    if (!d)
        return WA_INVALHANDLE;
    if (!h || !h->data)
        return WA_INVALPARAM;
    std::lock_guard<std::mutex> lk(d->lock);
    // Only this bit is added and the others stay, so the owner must start a new header with its
    // flags at 0; a stray BLOCK_INQUEUE would make enqueue refuse it.
    h->flags |= BLOCK_PREPARED;
    return WA_OK;
}

int unprepare(Device* d, BlockHeader* h)
{
    if (!d)
        return WA_INVALHANDLE;
    if (!h)
        return WA_INVALPARAM;
    std::lock_guard<std::mutex> lk(d->lock);
    // A queued block is still in use by the device, so it stays prepared until it has come back.
    if (h->flags & BLOCK_INQUEUE)
        return WA_STILLPLAYING;
    h->flags &= ~uint32_t(BLOCK_PREPARED);
    return WA_OK;
}

// Under the device's lock.
int enqueue(Device* d, BlockHeader* h)
{
    if (!(h->flags & BLOCK_PREPARED))
        return WA_UNPREPARED;
    if (h->flags & BLOCK_INQUEUE)
        return WA_STILLPLAYING;
    // Clearing BLOCK_DONE lets a block that came back be queued again without blockDone reporting
    // its earlier round. The order is kept by the deque, not by next.
    h->flags = (h->flags & ~uint32_t(BLOCK_DONE)) | BLOCK_INQUEUE;
    h->next = nullptr;
    d->queue.push_back(h);
    return WA_OK;
}

} // namespace

// -------------------------------------------------------------------------------------------------
// Output

int outQuery(const PcmFormat& format)
{
    if (!validFormat(format))
        return WA_BADFORMAT;
    if (backendFor(true) == BACKEND_ALSA)
    {
        // The format is tried for real by opening and closing a handle, so any failure to open,
        // not just an unsuitable format, gives WA_BADFORMAT.
        snd_pcm_t* pcm = openAlsa(format, true);
        if (!pcm)
            return WA_BADFORMAT;
        snd_pcm_close(pcm);
        return WA_OK;
    }
    NullState& s = nullState();
    std::lock_guard<std::mutex> lk(s.lock);
    return s.failOpen ? WA_NODEVICE : WA_OK;
}

int outOpen(Device** device, const PcmFormat& format, NoticeProc proc, void* context)
{
    return openDevice(device, format, proc, context, true);
}

int outPrepare(Device* device, BlockHeader* header) { return prepare(device, header); }

int outUnprepare(Device* device, BlockHeader* header) { return unprepare(device, header); }

int outWrite(Device* d, BlockHeader* h)
{
    if (!d || !d->output)
        return WA_INVALHANDLE;
    if (!h || !h->data)
        return WA_INVALPARAM;
    if (d->alsa)
    {
        int r;
        {
            std::lock_guard<std::mutex> lk(d->lock);
            r = enqueue(d, h);
        }
        d->wake.notify_all();
        return r;
    }
    // The null lock comes first because the written list and writtenIndex belong to it.
    NullState& s = nullState();
    std::lock_guard<std::mutex> nl(s.lock);
    std::lock_guard<std::mutex> lk(d->lock);
    const int r = enqueue(d, h);
    if (r != WA_OK)
        return r;
    s.written[d->writtenIndex].blocks.push_back(h->bufferLength);
    std::vector<uint8_t>& bytes = s.written[d->writtenIndex].bytes;
    // The bytes are logged when the block is written, not when it is played, so a held block
    // already shows in written(), at the volume of that moment.
    std::vector<uint8_t> copy(h->data, h->data + h->bufferLength);
    applyVolume(copy.data(), copy.size(), d->format);
    bytes.insert(bytes.end(), copy.begin(), copy.end());
    // Played at once only when nothing waits in front of it. Blocks left from a held spell keep
    // their turn, and a new one queues behind them until play() or a reset.
    if (!s.held && d->queue.size() == 1)
    {
        d->queue.pop_front();
        d->played += h->bufferLength;
        giveBack(d, h);
    }
    return WA_OK;
}

int outReset(Device* d)
{
    if (!d || !d->output)
        return WA_INVALHANDLE;
    // Locked only for the null device, and then before the device's lock, in the same order as
    // play and outWrite.
    std::unique_lock<std::mutex> nl(nullState().lock, std::defer_lock);
    if (d->alsa)
    {
        std::lock_guard<std::mutex> al(d->alsaLock);
        // Dropping throws away what ALSA still holds and stops the stream; it must be prepared
        // again before it accepts further writes.
        snd_pcm_drop(d->pcm);
        snd_pcm_prepare(d->pcm);
    }
    else
        nl.lock();
    std::lock_guard<std::mutex> lk(d->lock);
    returnAll(d);
    d->played = 0;
    // Cleared along with played, which the worker derives from it; a leftover count would bring
    // the old position back on the next write.
    d->sent = 0;
    return WA_OK;
}

int outClose(Device* device)
{
    if (device && !device->output)
        return WA_INVALHANDLE;
    return closeDevice(device);
}

int outGetPosition(Device* d, uint64_t* bytes)
{
    if (!d || !d->output)
        return WA_INVALHANDLE;
    if (!bytes)
        return WA_INVALPARAM;
    std::lock_guard<std::mutex> lk(d->lock);
    *bytes = d->played;
    return WA_OK;
}

int outGetVolume(Device* d, uint32_t* volume)
{
    if (!d || !d->output)
        return WA_INVALHANDLE;
    if (!volume)
        return WA_INVALPARAM;
    *volume = g_volume.load();
    return WA_OK;
}

int outSetVolume(Device* d, uint32_t volume)
{
    if (!d || !d->output)
        return WA_INVALHANDLE;
    // The device is only checked, as the volume holds for every output. Pieces already copied keep
    // the old volume.
    g_volume.store(volume);
    return WA_OK;
}

bool blockDone(Device* d, const BlockHeader* h)
{
    if (!h)
        return false;
    // Without a device there is no lock to take, so nothing may be changing the flags at the time.
    if (!d)
        return (h->flags & BLOCK_DONE) != 0;
    std::lock_guard<std::mutex> lk(d->lock);
    return (h->flags & BLOCK_DONE) != 0;
}

// -------------------------------------------------------------------------------------------------
// Input

int inOpen(Device** device, const PcmFormat& format, NoticeProc proc, void* context)
{
    return openDevice(device, format, proc, context, false);
}

int inPrepare(Device* device, BlockHeader* header) { return prepare(device, header); }

int inUnprepare(Device* device, BlockHeader* header) { return unprepare(device, header); }

int inAddBuffer(Device* d, BlockHeader* h)
{
    if (!d || d->output)
        return WA_INVALHANDLE;
    // Unlike outWrite, this refuses an empty buffer.
    if (!h || !h->data || h->bufferLength == 0)
        return WA_INVALPARAM;
    int r;
    {
        std::lock_guard<std::mutex> lk(d->lock);
        h->bytesRecorded = 0;
        r = enqueue(d, h);
    }
    d->wake.notify_all();
    return r;
}

int inStart(Device* d)
{
    if (!d || d->output)
        return WA_INVALHANDLE;
    if (d->alsa)
    {
        std::lock_guard<std::mutex> al(d->alsaLock);
        if (snd_pcm_prepare(d->pcm) != 0 || snd_pcm_start(d->pcm) != 0)
            return WA_ERROR;
    }
    else
    {
        std::lock_guard<std::mutex> nl(nullState().lock);
        if (nullState().failStart)
            return WA_ERROR;
    }
    {
        // Set only after the backend has started, so a failed start leaves the device stopped and
        // its worker asleep.
        std::lock_guard<std::mutex> lk(d->lock);
        d->running = true;
    }
    d->wake.notify_all();
    return WA_OK;
}

int inStop(Device* d)
{
    if (!d || d->output)
        return WA_INVALHANDLE;
    {
        // Cleared before the stream is dropped, so a read in progress is discarded by the worker.
        // Queued buffers stay, even a part-filled one, and fill on after the next inStart.
        std::lock_guard<std::mutex> lk(d->lock);
        d->running = false;
    }
    if (d->alsa)
    {
        std::lock_guard<std::mutex> al(d->alsaLock);
        snd_pcm_drop(d->pcm);
    }
    return WA_OK;
}

int inReset(Device* d)
{
    if (!d || d->output)
        return WA_INVALHANDLE;
    inStop(d);
    std::unique_lock<std::mutex> nl(nullState().lock, std::defer_lock);
    if (!d->alsa)
        nl.lock();
    std::lock_guard<std::mutex> lk(d->lock);
    // Only the front buffer can be part filled: if 50 of its bytes are recorded, it goes back with
    // bytesRecorded 50, and those behind it with the 0 set by inAddBuffer.
    if (!d->queue.empty())
        d->queue.front()->bytesRecorded = d->frontOffset;
    returnAll(d);
    return WA_OK;
}

int inClose(Device* device)
{
    if (device && device->output)
        return WA_INVALHANDLE;
    return closeDevice(device);
}

// -------------------------------------------------------------------------------------------------
// Null device controls

namespace NullDevice {

void reset()
{
    NullState& s = nullState();
    std::lock_guard<std::mutex> lk(s.lock);
    s.held = false;
    s.failOpen = false;
    s.failStart = false;
    s.written.clear();
    // Devices still open get a fresh empty entry each, so their next write has a valid index.
    // Their queued blocks and play positions are left alone.
    for (Device* d : s.outputs)
    {
        d->writtenIndex = s.written.size();
        s.written.push_back(Written{d->format, {}, {}});
    }
    g_volume.store(0xFFFFFFFFu);
}

void setHeld(bool held)
{
    NullState& s = nullState();
    std::lock_guard<std::mutex> lk(s.lock);
    // Letting go of the hold plays nothing by itself; blocks already queued still need play() or a
    // reset.
    s.held = held;
}

void play(uint64_t bytes)
{
    NullState& s = nullState();
    std::lock_guard<std::mutex> nl(s.lock);
    for (Device* d : s.outputs)
    {
        std::lock_guard<std::mutex> lk(d->lock);
        // Each open output gets the full amount. With two blocks of 100 queued, play(150) returns
        // the first and leaves the second 50 in; play(50) then returns that one.
        uint64_t left = bytes;
        while (left > 0 && !d->queue.empty())
        {
            BlockHeader* h = d->queue.front();
            const uint64_t rest = h->bufferLength - d->frontOffset;
            if (left < rest)
            {
                d->frontOffset += uint32_t(left);
                d->played += left;
                break;
            }
            left -= rest;
            d->played += rest;
            d->queue.pop_front();
            d->frontOffset = 0;
            giveBack(d, h);
        }
    }
}

std::vector<Written> written()
{
    NullState& s = nullState();
    std::lock_guard<std::mutex> lk(s.lock);
    // A copy, so the caller can look through it without the lock while devices go on writing.
    return s.written;
}

int openOutputs()
{
    NullState& s = nullState();
    std::lock_guard<std::mutex> lk(s.lock);
    return int(s.outputs.size());
}

void setVolume(uint32_t volume) { g_volume.store(volume); }

uint32_t volume() { return g_volume.load(); }

void setFailOpen(bool fail)
{
    NullState& s = nullState();
    std::lock_guard<std::mutex> lk(s.lock);
    s.failOpen = fail;
}

bool feed(const uint8_t* data, size_t length)
{
    NullState& s = nullState();
    std::lock_guard<std::mutex> nl(s.lock);
    bool any = false;
    for (Device* d : s.inputs)
    {
        std::lock_guard<std::mutex> lk(d->lock);
        if (!d->running)
            continue;
        any = true;
        // Each running device records the full data from its start. With buffers of 100, feeding
        // 150 returns the first and leaves 50 in the second; bytes that find no queued buffer are
        // dropped, and the result is still true.
        size_t at = 0;
        while (at < length && !d->queue.empty())
        {
            BlockHeader* h = d->queue.front();
            const size_t take = std::min<size_t>(length - at, h->bufferLength - d->frontOffset);
            std::memcpy(h->data + d->frontOffset, data + at, take);
            d->frontOffset += uint32_t(take);
            at += take;
            if (d->frontOffset == h->bufferLength)
            {
                h->bytesRecorded = h->bufferLength;
                d->queue.pop_front();
                d->frontOffset = 0;
                giveBack(d, h);
            }
        }
    }
    return any;
}

int queuedInputs()
{
    NullState& s = nullState();
    std::lock_guard<std::mutex> nl(s.lock);
    int n = 0;
    for (Device* d : s.inputs)
    {
        // Counts buffers not yet given back, including a part-filled one, on stopped devices as
        // well.
        std::lock_guard<std::mutex> lk(d->lock);
        n += int(d->queue.size());
    }
    return n;
}

int openInputs()
{
    NullState& s = nullState();
    std::lock_guard<std::mutex> lk(s.lock);
    return int(s.inputs.size());
}

void setFailStart(bool fail)
{
    NullState& s = nullState();
    std::lock_guard<std::mutex> lk(s.lock);
    s.failStart = fail;
}

} // namespace NullDevice

} // namespace WaveAudio
