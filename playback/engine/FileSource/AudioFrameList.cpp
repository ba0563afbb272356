/*
 * Keeps a timeline of the frames in an audio-only file, so that playback can step through them and
 * seek by time or file offset. Offer measures how long each frame sounds, stores the record with
 * its start time and adds the length to a running sum; the first frame that is not audio empties
 * the list and switches it off until Reset. Next reads from a cursor that Rewind and the two seeks
 * move. One mutex guards records, sum and cursor.
 */
#include "FileSource/AudioFrameList.h"

#include <algorithm>
#include <atomic>
#include <new>

namespace Vidrel {

namespace {

// Encode types of the audio the built-in meter understands.
enum
{
    AUDIO_G711A = 14,
    AUDIO_PCM = 16,
    AUDIO_G711U = 22,
    AUDIO_AAC = 26,
    AUDIO_MP2 = 31
};

// Works out the decoded size from the frame's description alone, without decoding or touching its
// bytes. It holds no state.
class CBuiltinAudioMeter : public IAudioFrameMeter
{
public:
    int Measure(const SourceFrameInfo& f, DecodedAudio* out) override
    {
        if (!out || f.frameType != FRAME_TYPE_AUDIO || f.samplesPerSec == 0)
            return -1;
        const int32_t channels = f.channels ? f.channels : 1;
        int32_t bits = 16;
        int64_t bytes = 0;
        switch (f.encodeType)
        {
        case AUDIO_PCM:
            bits = f.bitsPerSample ? f.bitsPerSample : 16;
            bytes = f.bodyLength;
            break;
        case AUDIO_G711A:
        case AUDIO_G711U:
            // G.711 packs each 16-bit sample into one byte, so 160 bytes decode to 320.
            bytes = int64_t(f.bodyLength) * 2;
            break;
        case AUDIO_AAC:
            // An AAC frame holds 1024 samples per channel at 2 bytes each: 4096 bytes for stereo.
            bytes = int64_t(1024) * channels * 2;
            break;
        case AUDIO_MP2:
            // An MP2 frame holds 1152 samples per channel.
            bytes = int64_t(1152) * channels * 2;
            break;
        default:
            return -1;
        }
        if (bytes <= 0 || bytes > INT32_MAX)
            return -1;
        out->length = int32_t(bytes);
        out->sampleRate = int32_t(f.samplesPerSec);
        out->bitsPerSample = bits;
        out->channels = channels;
        return 0;
    }
};

IAudioFrameMeter* makeBuiltinMeter() { return new (std::nothrow) CBuiltinAudioMeter; }

std::atomic<AudioFrameMeterMaker> g_meterMaker{&makeBuiltinMeter};

} // namespace

// Affects only lists constructed afterwards, since a list calls the maker once, in its
// constructor. Null brings back the built-in meter.
void setAudioFrameMeterMaker(AudioFrameMeterMaker maker) { g_meterMaker.store(maker ? maker : &makeBuiltinMeter); }

CAudioFrameList::CAudioFrameList() : m_meter(g_meterMaker.load()()), m_ms(0.0), m_active(true), m_cursor(0) {}

CAudioFrameList::~CAudioFrameList() {}

bool CAudioFrameList::IsActive()
{
    CSFAutoMutexLock lock(&m_mutex);
    return m_active;
}

void CAudioFrameList::Reset()
{
    CSFAutoMutexLock lock(&m_mutex);
    m_records.clear();
    m_ms = 0.0;
    m_cursor = 0;
    m_active = true;
}

// Stops further records but, unlike a refused frame in Offer, keeps those already stored.
void CAudioFrameList::Deactivate()
{
    CSFAutoMutexLock lock(&m_mutex);
    m_active = false;
}

void CAudioFrameList::Offer(const PlayFrameRecord& record)
{
    CSFAutoMutexLock lock(&m_mutex);
    if (!m_active)
        return;
    if (record.info.frameType != FRAME_TYPE_AUDIO)
    {
        m_records.clear();
        m_records.shrink_to_fit();
        m_active = false;
        return;
    }
    DecodedAudio decoded = DecodedAudio();
    // An index record carries its bytes only while the index reads them (its first frames): the
    // others are measured from their description where their format allows it, not as silent.
    static CBuiltinAudioMeter described;
    const bool measured = !record.info.frameData && described.Measure(record.info, &decoded) == 0;
    // A frame that cannot be measured is left out and takes no time.
    if (!measured && (!m_meter || m_meter->Measure(record.info, &decoded) < 0))
        return;
    const double divisor = double(decoded.sampleRate) * decoded.bitsPerSample * decoded.channels;
    if (divisor <= 0)
        return;
    // The stored copy drops its data pointers, so the list never refers to bytes that may be gone
    // later.
    PlayFrameRecord r = record;
    r.info.frameData = nullptr;
    r.info.frameBody = nullptr;
    r.info.osdData = nullptr;
    // The running sum is kept exact, so that rounding does not add up over a long file.
    r.msFromStart = uint32_t(m_ms);
    try
    {
        m_records.push_back(r);
    }
    catch (const std::bad_alloc&)
    {
        // The sum has not moved yet, so a record that could not be stored leaves no gap in the
        // timeline.
        return;
    }
    // Bytes times 8 bits times 1000 ms, over bits per second: 320 bytes at 8000 Hz, 16 bits, mono
    // give 2560000 / 128000 = 20 ms.
    double ms = double(decoded.length) * 8000.0 / divisor;
    // The sound the file's edit leaves out (an encoder's priming, the last frame's padding) is not
    // played and takes no time.
    if (record.info.skipUs > 0)
        ms = std::max(0.0, ms - record.info.skipUs / 1000.0);
    if (record.info.playUs > 0)
        ms = std::min(ms, record.info.playUs / 1000.0);
    m_ms += ms;
}

bool CAudioFrameList::Next(PlayFrameRecord* out)
{
    CSFAutoMutexLock lock(&m_mutex);
    if (m_cursor >= m_records.size())
        return false;
    if (out)
        *out = m_records[m_cursor];
    ++m_cursor;
    return true;
}

void CAudioFrameList::Rewind()
{
    CSFAutoMutexLock lock(&m_mutex);
    m_cursor = 0;
}

// Goes to the first record starting at or after the time: with starts 0, 20 and 40, 25 leads to
// 40. Beyond the last start the cursor is at the end and Next returns false.
void CAudioFrameList::SeekMs(uint32_t ms)
{
    CSFAutoMutexLock lock(&m_mutex);
    size_t i = 0;
    while (i < m_records.size() && m_records[i].msFromStart < ms)
        ++i;
    m_cursor = i;
}

void CAudioFrameList::SeekOffset(uint64_t offset)
{
    CSFAutoMutexLock lock(&m_mutex);
    if (m_records.empty())
        return;
    size_t i = 0;
    while (i < m_records.size() && m_records[i].fileOffset < offset)
        ++i;
    // Unlike SeekMs, an offset beyond all records stops at the last one, so Next still delivers a
    // frame.
    m_cursor = i < m_records.size() ? i : m_records.size() - 1;
}

uint32_t CAudioFrameList::Duration()
{
    CSFAutoMutexLock lock(&m_mutex);
    // This is the start of the last record, without that frame's own length.
    return m_records.empty() ? 0 : m_records.back().msFromStart;
}

uint32_t CAudioFrameList::TimeOf(uint32_t frameSeq)
{
    CSFAutoMutexLock lock(&m_mutex);
    for (const PlayFrameRecord& r : m_records)
        if (r.info.frameSeq == frameSeq)
            return r.msFromStart;
    // An unknown number gives 0, the same as the first record's time.
    return 0;
}

uint32_t CAudioFrameList::GetCount()
{
    CSFAutoMutexLock lock(&m_mutex);
    return uint32_t(m_records.size());
}

} // namespace Vidrel
