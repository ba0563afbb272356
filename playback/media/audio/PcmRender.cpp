/*
 * Queues PCM on an output device through a ring of blocks that are reused in order. Write opens
 * the device again whenever the format changes, cuts the data into pieces and passes them to
 * QueuePiece, which waits on m_blockDone for the next slot; OnNotice signals that event when the
 * device finishes a block. When a block asks for it, CatchUp compares bytes written with the
 * device's position and resamples late audio to fewer samples. Volume calls use a short-lived
 * device of their own and share one remembered value among all renderers.
 */
#include "PcmRender.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

namespace Vidrel {
namespace Media {

namespace {

// Size of the history arrays below; pcmResampleProcess caps the channel count to it.
const int kMaxChannels = 16;
const int32_t kResampleBufferSize = 65536;

// The volume set last through any renderer; 0 when never set.
std::atomic<uint32_t> g_rememberedVolume{0};

// Needed because the interpolation curve can rise above or fall below the samples it runs through.
int32_t clamp16(int64_t v) { return v < -32768 ? -32768 : (v > 32767 ? 32767 : int32_t(v)); }

// Little-endian, read byte by byte, so the data needs no alignment.
int16_t readSample(const uint8_t* p) { return int16_t(uint16_t(p[0] | (p[1] << 8))); }

void writeSample(uint8_t* p, int32_t v)
{
    p[0] = uint8_t(v & 0xFF);
    p[1] = uint8_t((v >> 8) & 0xFF);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Resampling core

struct PcmResampleCore
{
    // The last two input samples of each channel, kept between calls so the curve runs on across
    // block borders.
    int16_t previous[kMaxChannels]; // p1, the newer
    int16_t older[kMaxChannels];    // p2
    int32_t target;
    // Place of the next output sample after p1, in units of 1/target of an input step.
    int32_t phase;
};

int pcmResampleCreate(PcmResampleCore** core)
{
    if (!core)
        return -1;
    *core = static_cast<PcmResampleCore*>(std::calloc(1, sizeof(PcmResampleCore)));
    if (!*core)
        return -1;
    (*core)->target = 8000;
    return 0;
}

// Null is answered with -1 and does no harm; CPcmResample relies on this when Setup was never
// called.
int pcmResampleDestroy(PcmResampleCore* core)
{
    if (!core)
        return -1;
    std::free(core);
    return 0;
}

// History and phase are kept, so the rate can change from block to block within a stream.
void pcmResampleSetTarget(PcmResampleCore* core, int32_t targetRate)
{
    if (core)
        core->target = targetRate;
}

// Resamples 16-bit frames by a quadratic curve through p2, p1 and the current sample. out->length
// is the room in bytes on entry and the bytes produced on return. The result is 0 in each case, so
// unusable input shows only as a length of 0.
int pcmResampleProcess(PcmResampleCore* core, const PcmSampleRecord* in, PcmSampleRecord* out)
{
    const int32_t room = out->length;
    const int32_t channels = in->channels < 1 ? 1 : (in->channels > kMaxChannels ? kMaxChannels : in->channels);
    const int32_t frameBytes = in->blockAlign > 0 ? in->blockAlign : 2 * channels;
    out->sampleRate = core->target;
    out->bitsPerSample = 16;
    out->channels = channels;
    out->blockAlign = 2 * channels;
    out->length = 0;
    const int32_t source = in->sampleRate;
    const int32_t target = core->target;
    // The samples are read as 16-bit, so a frame too small for them gives nothing: 8-bit stereo
    // has 2 bytes per frame where 4 are needed.
    if (target <= 0 || source <= 0 || frameBytes < 2 * channels)
        return 0;
    const int32_t frames = in->length / frameBytes;
    int32_t produced = 0;
    if (source == target)
    {
        for (int32_t i = 0; i < frames && produced + 2 * channels <= room; ++i)
        {
            std::memcpy(out->data + produced, in->data + i * frameBytes, size_t(2 * channels));
            produced += 2 * channels;
        }
        // The copied frames were not entered in the history, so it is cleared rather than left
        // holding older samples.
        std::memset(core->previous, 0, sizeof core->previous);
        std::memset(core->older, 0, sizeof core->older);
        out->length = produced;
        return 0;
    }
    for (int32_t i = 0; i < frames; ++i)
    {
        const uint8_t* frame = in->data + i * frameBytes;
        // Each output adds source to the phase and each input takes target off. From 8000 to 7920
        // the phase grows by 80 per input; after 99 inputs it reaches 7920, the 100th gives no
        // output, and 100 frames become 99.
        while (core->phase < target)
        {
            if (produced + 2 * channels > room)
                break;
            // f is the phase as a fraction of 32768 and m its square on the same scale.
            const int64_t f = int64_t(core->phase) * 32768 / target;
            const int64_t m = f * f / 32768;
            for (int32_t c = 0; c < channels; ++c)
            {
                const int64_t p1 = core->previous[c];
                const int64_t p2 = core->older[c];
                const int64_t now = readSample(frame + 2 * c);
                // At phase 0 this is exactly p1, so the output runs one input sample late. Halfway
                // (f 16384, m 8192) with p2 = 0, p1 = 100 and now = 0 it gives 100 - 25 = 75,
                // where a straight line would give 50.
                const int64_t v = p1 + (((((m - f) * p2 + (f + m) * now) >> 1) - m * p1) >> 15);
                writeSample(out->data + produced + 2 * c, clamp16(v));
            }
            produced += 2 * channels;
            core->phase += source;
        }
        core->phase -= target;
        // The history moves on even when the frame gave no output, as the next curve needs it.
        for (int32_t c = 0; c < channels; ++c)
        {
            core->older[c] = core->previous[c];
            core->previous[c] = readSample(frame + 2 * c);
        }
    }
    out->length = produced;
    return 0;
}

CPcmResample::CPcmResample()
    : m_sampleRate(0), m_bitsPerSample(0), m_channels(0), m_core(nullptr), m_output(nullptr), m_outputLength(0)
{
}

CPcmResample::~CPcmResample()
{
    pcmResampleDestroy(m_core);
    std::free(m_output);
}

// Has to come before Resample, which returns -1 without a core. The output buffer is kept from
// stream to stream.
int CPcmResample::Setup(int sampleRate, int bitsPerSample, int channels)
{
    m_sampleRate = sampleRate;
    m_bitsPerSample = bitsPerSample;
    m_channels = channels;
    // A new stream starts without history.
    pcmResampleDestroy(m_core);
    m_core = nullptr;
    return pcmResampleCreate(&m_core) == 0 ? 1 : -1;
}

// The result stays in m_output until the next call. 1 can also come with an output length of 0, so
// callers have to look at both.
int CPcmResample::Resample(int targetRate, const uint8_t* data, int length)
{
    if (!m_core)
        return -1;
    pcmResampleSetTarget(m_core, targetRate);
    if (!m_output && !(m_output = static_cast<uint8_t*>(std::malloc(kResampleBufferSize))))
        return -1;
    // The cast is only to fit the shared record type; the input is not written to.
    PcmSampleRecord in = {const_cast<uint8_t*>(data), m_sampleRate, length, m_bitsPerSample,
                          m_bitsPerSample * m_channels / 8, m_channels};
    PcmSampleRecord out = {m_output, 0, kResampleBufferSize, 0, 0, 0};
    pcmResampleProcess(m_core, &in, &out);
    m_outputLength = out.length;
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Output device

CPcmRender::CPcmRender()
    : m_format(), m_device(nullptr), m_eventMade(false), m_index(0), m_ring(nullptr), m_channels(0), m_bits(0),
      m_rate(0), m_catchUpUnit(0), m_backlog(0), m_totalWritten(0), m_blockWaitMs(2000)
{
}

// Close comes first because the device may still be playing from the ring, and signalling the
// event.
CPcmRender::~CPcmRender()
{
    Close();
    delete[] m_ring;
    m_blockDone.Close();
}

void CPcmRender::ForgetVolume() { g_rememberedVolume.store(0); }

// The context is the address of m_blockDone, as passed to outOpen.
void CPcmRender::OnNotice(int notice, WaveAudio::BlockHeader*, void* context)
{
    if (notice == WaveAudio::NOTICE_DONE)
        static_cast<CSFEvent*>(context)->Signal();
}

// Only resets the state: the device waits for the first Write, which brings the format. The event
// is made once and outlasts Close.
int CPcmRender::Open()
{
    if (m_device)
        Close();
    m_channels = m_bits = m_rate = 0;
    m_index = 0;
    m_catchUpUnit = 0;
    m_backlog = 0;
    m_totalWritten = 0;
    if (!m_eventMade)
        m_eventMade = m_blockDone.SFCreateEvent(0) == 1;
    return 1;
}

bool CPcmRender::OpenDevice(const DecodedAudio* block)
{
    Close();
    m_format = WaveAudio::pcmFormat(block->channels, block->bitsPerSample, block->sampleRate);
    if (WaveAudio::outQuery(m_format) != WaveAudio::WA_OK ||
        WaveAudio::outOpen(&m_device, m_format, &CPcmRender::OnNotice, &m_blockDone) != WaveAudio::WA_OK)
    {
        // Left null, so the next Write tries to open again.
        m_device = nullptr;
        return false;
    }
    m_channels = block->channels;
    m_bits = block->bitsPerSample;
    m_rate = block->sampleRate;
    m_index = 0;
    // A quarter of a second in bytes: mono 16-bit at 8000 Hz gives 16 * 8000 / 32 = 4000. The
    // 64-bit product cannot overflow on high rates.
    m_catchUpUnit = int32_t(int64_t(m_channels) * m_bits * m_rate / 32);
    m_resample.Setup(m_rate, m_bits, m_channels);
    return true;
}

// Returns 0 even when pieces were dropped; -1 means no block, no device or no samples. A block
// without samples still opens the device for its format.
int CPcmRender::Write(DecodedAudio* block)
{
    if (!block)
        return -1;
    if (!m_device || block->sampleRate != m_rate || block->bitsPerSample != m_bits || block->channels != m_channels)
    {
        if (!OpenDevice(block))
            return -1;
    }
    if (!block->data || block->length <= 0)
        return -1;
    const uint8_t* data = block->data;
    int length = block->length;
    if (block->catchUp && CatchUp(block, &data, &length) && length == 0)
        return 0; // too far behind: the block is dropped
    for (int at = 0; at < length; at += kBlockBytes)
        QueuePiece(data + at, length - at < kBlockBytes ? length - at : kBlockBytes);
    return 0;
}

// Returns true when data and length were replaced; a length of 0 then means the block is to be
// dropped.
bool CPcmRender::CatchUp(const DecodedAudio* block, const uint8_t** data, int* length)
{
    // At least two blocks, so that large blocks waiting in the normal way do not count as lag. The
    // raised value stays until the device is opened again.
    if (m_catchUpUnit < 2 * block->length)
        m_catchUpUnit = 2 * block->length;
    uint64_t played = 0;
    WaveAudio::outGetPosition(m_device, &played);
    // Whole units not yet played: 14000 bytes waiting at 4000 per unit give 3.
    m_backlog = m_catchUpUnit > 0 ? uint32_t((m_totalWritten - played) / uint64_t(m_catchUpUnit)) : 0;
    // Less than one unit behind plays unchanged, as does 8-bit audio, which the resampler cannot
    // read.
    if (m_backlog < 1 || m_bits == 8)
        return false;
    // Each channel is resampled on its own, so the output keeps the device's format.
    const int64_t target = (100 - int64_t(m_backlog)) * m_rate / 100;
    // One percent fewer samples per unit of backlog: 3 units at 8000 Hz give 7760, played at the
    // device's 8000 and so a little faster. From 100 units on the target is 0 or less and the
    // block is dropped.
    if (target <= 0 || m_resample.Resample(int(target), block->data, block->length) != 1)
    {
        *length = 0;
        return true;
    }
    *data = m_resample.Output();
    *length = m_resample.OutputLength();
    return true;
}

int CPcmRender::QueuePiece(const uint8_t* data, int length)
{
    if (!m_ring)
    {
        m_ring = new (std::nothrow) RingBlock[kBlocks];
        if (!m_ring)
            return -1;
        for (int i = 0; i < kBlocks; ++i)
        {
            std::memset(&m_ring[i].header, 0, sizeof m_ring[i].header);
            // Marked done, so the first round through the ring does not wait.
            m_ring[i].header.flags = WaveAudio::BLOCK_DONE;
            m_ring[i].preparedOn = nullptr;
        }
    }
    m_ringLock.Lock();
    // Slots are filled in order, so the one at m_index is the oldest. The event only says that
    // some block ended, which is why the slot is tested again after each wait.
    while (!WaveAudio::blockDone(m_ring[m_index].preparedOn, &m_ring[m_index].header))
    {
        // Released during the wait so that Clean can take the lock and empty the ring.
        m_ringLock.Unlock();
        if (m_blockDone.Wait(m_blockWaitMs) != SF_WAIT_OBJECT_0)
            return -1; // no block came free: the piece is dropped
        m_ringLock.Lock();
    }
    RingBlock& b = m_ring[m_index];
    // A header from an earlier round is unprepared on the device that prepared it, before the
    // fields are cleared.
    if (b.preparedOn && WaveAudio::outUnprepare(b.preparedOn, &b.header) != WaveAudio::WA_STILLPLAYING)
        b.preparedOn = nullptr;
    std::memset(&b.header, 0, sizeof b.header);
    b.header.data = b.data;
    b.header.bufferLength = uint32_t(length);
    b.header.user = uintptr_t(m_index);
    b.preparedOn = m_device;
    if (WaveAudio::outPrepare(m_device, &b.header) != WaveAudio::WA_OK)
    {
        m_ringLock.Unlock();
        return -1;
    }
    // Copied, so the caller may reuse its buffer as soon as Write returns.
    std::memcpy(b.data, data, size_t(length));
    if (WaveAudio::outWrite(m_device, &b.header) != WaveAudio::WA_OK)
    {
        m_ringLock.Unlock();
        return -1;
    }
    // Moved on only after the device took the piece, so dropped pieces do not count towards the
    // backlog.
    m_index = (m_index + 1) % kBlocks;
    m_totalWritten += uint64_t(length);
    m_ringLock.Unlock();
    return 0;
}

// Throws away what is queued and frees all slots. Without a device it only resets the counters and
// signals the event, and counts as success.
int CPcmRender::Clean()
{
    m_totalWritten = 0;
    const bool reset = !m_device || WaveAudio::outReset(m_device) == WaveAudio::WA_OK;
    {
        CSFAutoMutexLock lock(&m_ringLock);
        if (m_device && m_ring)
        {
            for (int i = 0; i < kBlocks; ++i)
            {
                RingBlock& b = m_ring[i];
                // The device may hold a block a little longer, so it is reset again until it lets
                // go.
                while (b.preparedOn && WaveAudio::outUnprepare(b.preparedOn, &b.header) == WaveAudio::WA_STILLPLAYING)
                    WaveAudio::outReset(b.preparedOn);
                b.preparedOn = nullptr;
                b.header.flags = WaveAudio::BLOCK_DONE;
            }
        }
    }
    m_index = 0;
    // Wakes a QueuePiece that is waiting, so it looks at its slot again at once.
    m_blockDone.Signal();
    return reset ? 1 : 0;
}

// Pausing drops the queued audio; other flags do nothing, and the next Write simply plays.
int CPcmRender::Pause(int flag) { return flag == 1 ? Clean() : 1; }

int CPcmRender::Close()
{
    if (!m_device)
        return -2;
    // Empties the ring while m_device is still set, as the headers must be unprepared before the
    // device closes.
    Clean();
    while (WaveAudio::outClose(m_device) == WaveAudio::WA_STILLPLAYING)
        WaveAudio::outReset(m_device);
    m_device = nullptr;
    m_channels = m_bits = m_rate = 0;
    Clean();
    return 1;
}

namespace {

// A device opened only to read or set the volume.
WaveAudio::Device* openVolumeDevice()
{
    // The caller has to pass the result to closeVolumeDevice; null means no device could be
    // opened.
    const WaveAudio::PcmFormat f = WaveAudio::pcmFormat(1, 8, 8000);
    WaveAudio::Device* device = nullptr;
    if (WaveAudio::outQuery(f) != WaveAudio::WA_OK || WaveAudio::outOpen(&device, f, nullptr, nullptr) != WaveAudio::WA_OK)
        return nullptr;
    return device;
}

void closeVolumeDevice(WaveAudio::Device* device)
{
    WaveAudio::outReset(device);
    WaveAudio::outClose(device);
}

} // namespace

int CPcmRender::GetVolume()
{
    const uint32_t remembered = g_rememberedVolume.load();
    // A remembered 0 counts as not set, so the device is asked.
    if (remembered != 0)
        return int(remembered);
    WaveAudio::Device* device = openVolumeDevice();
    if (!device)
        return 0;
    uint32_t volume = 0;
    const bool read = WaveAudio::outGetVolume(device, &volume) == WaveAudio::WA_OK;
    const uint32_t left = volume & 0xFFFF;
    closeVolumeDevice(device);
    // The low 16 bits are the left side, the high 16 the right, which is used when the left is 0.
    return int(read && left != 0 ? left : (volume >> 16));
}

int CPcmRender::SetVolume(int volume)
{
    const uint32_t v = uint32_t(volume < 0 ? 0 : (volume > 0xFFFF ? 0xFFFF : volume));
    WaveAudio::Device* device = openVolumeDevice();
    if (!device)
        return 0;
    uint32_t current = 0;
    // Both sides get v when the current volume cannot be read or both are silent.
    uint32_t left = v, right = v;
    if (WaveAudio::outGetVolume(device, &current) == WaveAudio::WA_OK)
    {
        const uint32_t l = current & 0xFFFF;
        const uint32_t r = current >> 16;
        // Keeps the balance between the two sides.
        if (l && r)
        {
            // The louder side gets v and the other keeps its share: from 40000 left and 20000
            // right, v = 30000 sets 30000 and 15000.
            const uint32_t louder = l > r ? l : r;
            const uint32_t quieter = l > r ? r : l;
            const uint32_t scaled = uint32_t(std::floor(double(v) * quieter / louder + 0.5));
            left = l >= r ? v : scaled;
            right = l >= r ? scaled : v;
        }
        else if (l || r)
        {
            // A side that was silent stays silent.
            left = l ? v : 0;
            right = r ? v : 0;
        }
    }
    const bool set = WaveAudio::outSetVolume(device, left | (right << 16)) == WaveAudio::WA_OK;
    closeVolumeDevice(device);
    // Remembered only once the device accepted it, and as the limited value, so GetVolume returns
    // it for each renderer.
    if (set)
        g_rememberedVolume.store(v);
    return set ? 1 : 0;
}

} // namespace Media
} // namespace Vidrel
