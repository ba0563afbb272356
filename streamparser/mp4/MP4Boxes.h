// Boxes of the MP4 reader: movie header, tracks and their sample tables.
#ifndef ORVEX_STREAMPARSER_MP4BOXES_H
#define ORVEX_STREAMPARSER_MP4BOXES_H

#include "StreamParser/ParseBase.h"
#include "StreamParser/Utils.h"
#include "StreamParser/SPLog.h"

#include <cstdint>
#include <vector>

namespace Orvex {
namespace StreamParser {
namespace Mp4 {

inline uint32_t be32(const uint8_t* p) { return readBE32(p); }
inline uint16_t be16(const uint8_t* p) { return readBE16(p); }
inline uint64_t be64(const uint8_t* p) { return (uint64_t(be32(p)) << 32) | be32(p + 4); }

// Reads the entries of a full table box: their count stands just before `header`, the entries of
// `entryBytes` each follow; the count is cut to what the box holds. False (logged) when memory
// runs out, with the table left empty.
template <typename T, typename Read>
bool readTable(std::vector<T>& table, const uint8_t* box, int length, int header, int entryBytes, Read read)
{
    uint32_t count = be32(box + header - 4);
    const uint32_t fits = static_cast<uint32_t>((length - header) / entryBytes);
    if (count > fits)
        count = fits;
    try
    {
        table.resize(count);
    }
    catch (...)
    {
        SP_LOGE("alloc memory failed\xEF\xBC\x81");
        table.clear();
        return false;
    }
    for (uint32_t k = 0; k < count; ++k)
        table[k] = read(box + header + entryBytes * k);
    return true;
}

// Steps through the runs of a table: past the runs used up, then one more use of the current one.
// False when no run is left.
template <typename T, typename RunLength>
bool stepRun(const std::vector<T>& runs, size_t& current, uint32_t& used, RunLength runLength)
{
    while (current < runs.size() && used >= runLength(runs[current]))
    {
        ++current;
        used = 0;
    }
    if (current >= runs.size())
        return false;
    ++used;
    return true;
}

// A box found by its type in [0, n): start and size, the size cut to what is there. False when
// the type is not found or the box is shorter than its header.
bool findBox(const uint8_t* p, int n, const char* type, int from, int* start, int* size);
// Calls fn(box, size) for each box of [p, p+n) from `from` on, walked by their sizes: a size of 0
// or past the end takes the rest. fn returns false to end the walk.
template <typename Fn>
void eachBox(const uint8_t* p, int n, int from, Fn fn)
{
    for (int at = from; at + 8 <= n;)
    {
        int64_t size = be32(p + at);
        if (size < 8 || at + size > n)
            size = n - at;
        if (!fn(p + at, static_cast<int>(size)))
            return;
        at += static_cast<int>(size);
    }
}

// A child box of [p, p+n) by its type, walked box by box from `from`.
bool childBox(const uint8_t* p, int n, int from, const char* type, int* start, int* size);

class CStcoBox
{
public:
    bool Parse(const uint8_t* box, int length, bool wide);
    void Append(int64_t offset) { m_offsets.push_back(offset); }
    int64_t Next();
    int32_t Count() const { return static_cast<int32_t>(m_offsets.size()); }

private:
    std::vector<int64_t> m_offsets;
    int m_entrySize = 4;
    size_t m_next = 0;
};

class CStszBox
{
public:
    bool Parse(const uint8_t* box, int length);
    // A constant size is written out per sample first, when no more than `limit` samples have it.
    bool Append(uint32_t size, uint64_t limit);
    bool Next(uint32_t* size);
    uint32_t Count() const { return m_count; }
    uint32_t Largest() const { return m_constant ? m_constant : m_largest; }
    uint32_t Constant() const { return m_constant; }

private:
    std::vector<uint32_t> m_sizes;
    uint32_t m_constant = 0, m_count = 0, m_largest = 0;
    size_t m_next = 0;
};

class CStscBox
{
public:
    bool Parse(const uint8_t* box, int length);
    // A chunk of `samples` after the `chunksBefore` the table covers so far.
    void AppendChunk(uint32_t chunksBefore, uint32_t samples);
    // Samples of the next chunk; -1 when the table is used up.
    int Next();

private:
    struct Entry
    {
        uint32_t chunks, samplesPerChunk, descriptionIndex;
    };
    std::vector<Entry> m_entries;
    uint64_t m_chunksBeforeLast = 0; // chunks the entries before the last one cover
    size_t m_current = 0;
    uint32_t m_usedInEntry = 0;
};

class CStssBox
{
public:
    bool Parse(const uint8_t* box, int length);
    void Append(uint32_t sample) { m_samples.push_back(sample); }
    uint32_t First() const { return m_samples.empty() ? 0 : m_samples[0]; }
    // Sync sample after the current one (0 when none is left); advances.
    uint32_t Advance();
    uint32_t Peek() const { return m_next < m_samples.size() ? m_samples[m_next] : 0; }

private:
    std::vector<uint32_t> m_samples;
    size_t m_next = 1;
};

class CSttsBox
{
public:
    bool Parse(const uint8_t* box, int length);
    void Append(uint32_t delta);
    // The last sample lasts `extra` units longer (a gap before the next fragment).
    void StretchLast(uint32_t extra);
    bool Next(uint32_t* delta);
    // Sum of the deltas of count samples from sample number first (1-based).
    uint64_t SumDeltas(uint32_t first, uint32_t count) const;
    uint32_t DeltaOf(uint32_t sample) const { return static_cast<uint32_t>(SumDeltas(sample, 1)); }
    uint64_t TotalDuration() const { return m_totalDuration; }
    uint64_t TotalSamples() const { return m_totalSamples; }

private:
    struct Entry
    {
        uint32_t count, delta;
    };
    std::vector<Entry> m_entries;
    uint64_t m_totalDuration = 0, m_totalSamples = 0;
    size_t m_current = 0;
    uint32_t m_usedInEntry = 0;
};

// Composition offsets (ctts): a sample is presented at its decode time plus its offset.
class CCttsBox
{
public:
    bool Parse(const uint8_t* box, int length);
    void Append(int32_t offset, uint32_t count);
    bool Next(int32_t* offset);

private:
    struct Entry
    {
        uint32_t count;
        int32_t offset;
    };
    std::vector<Entry> m_entries;
    size_t m_current = 0;
    uint32_t m_usedInEntry = 0;
};

// What a track's edit list (edts/elst) asks of its presentation, in the track's time units: the
// media from mediaStart on is shown after `delay` (the leading empty edits) for `length` (-1: to
// its end). Without an edit list the media is shown from 0, undelayed and whole.
struct CTrackEdit
{
    void Parse(const uint8_t* trak, int length, uint32_t movieScale, uint32_t mediaScale);
    int64_t mediaStart = 0;
    int64_t length = -1;
    int64_t delay = 0;
};

class CStsdBox
{
public:
    // kind: 0 video, 1 audio.
    bool Parse(const uint8_t* box, int length, int kind);
    int32_t encodeType = 0, trackKind = -1, width = 0, height = 0, samplesPerSec = 0, bitsPerSample = 0, channels = 0;
    uint32_t format = 0; // the sample entry's type
    GrowBuffer codecConfig;

private:
    bool readEsds(const uint8_t* box, int length, int* objectType);
    bool GetAvccInfo(const uint8_t* box, int available);
    bool GetHvccInfo(const uint8_t* box, int available);
};

// Codec numbers of sample-entry codes.
int videoEncodeType(uint32_t code);
int audioEncodeType(uint32_t code);

// A sample of a movie fragment's track run.
struct FragmentSample
{
    uint32_t duration, size, flags;
    int32_t compositionOffset;
};

// What a track's samples in movie fragments take when their run and fragment header name nothing
// (trex).
struct FragmentDefaults
{
    uint32_t duration = 0, size = 0, flags = 0;
};

struct FrameTableEntry
{
    int64_t offset;
    uint32_t size; // bit 31: key frame
    uint32_t timeStamp;
};

class CTrackBox
{
public:
    CTrackBox() = default;
    CTrackBox(const CTrackBox&) = delete;
    CTrackBox& operator=(const CTrackBox&) = delete;
    ~CTrackBox();

    // movieScale is the movie header's time scale.
    bool Parse(const uint8_t* trak, int length, uint32_t movieScale = 0);
    // Samples of a movie fragment: the fragment's decode time, then each run at its file offset.
    void SetFragmentTime(uint64_t baseMediaDecodeTime);
    bool AppendRun(int64_t offset, const std::vector<FragmentSample>& samples);
    // Once every table is read: the samples to deliver, at most as many as the file can hold.
    void PrepareSamples(int64_t fileLength);
    bool GetNextSample(SP_FrameInfo* frame, SP_IndexInfo* index);
    uint64_t GetDecodeTimeMs() const { return timeScale ? decodeTime * 1000 / timeScale : 0; }
    // The next sample's decode time on the movie's time line (its edit applied; what lies before
    // the edit's start counts as at its start), in milliseconds: the order in which the samples of
    // both tracks are taken.
    int64_t GetOrderTimeMs() const
    {
        const int64_t at = static_cast<int64_t>(decodeTime) - edit.mediaStart;
        return toMs(edit.delay + (at > 0 ? at : 0));
    }
    bool FindFrame(int sampleNumber, FrameTableEntry* entry) const;
    bool HasSamplesLeft() const { return static_cast<int32_t>(sampleNumber) <= frameCount; }
    uint32_t LargestSample() const { return stsz ? stsz->Largest() : 0; }

    uint32_t sampleNumber = 1;
    uint64_t decodeTime = 0;
    uint32_t timeScale = 0, creationTime = 0, durationSeconds = 0;
    int32_t trackKind = -1;
    int64_t chunkOffset = 0;
    int32_t samplesUsedInChunk = 0, samplesInChunk = 0;
    int32_t frameCount = 0;
    uint32_t nextSyncSample = 0;
    std::vector<FrameTableEntry> frameTable;
    CStsdBox* stsd = nullptr;
    CStcoBox* stco = nullptr;
    CSttsBox* stts = nullptr;
    CStssBox* stss = nullptr;
    CStszBox* stsz = nullptr;
    CStscBox* stsc = nullptr;
    CCttsBox* ctts = nullptr;
    CTrackEdit edit;
    uint32_t encodeType = 0;
    int32_t frameRate = 0;
    uint32_t trackId = 0;
    FragmentDefaults fragmentDefaults;

private:
    bool parseStbl(const uint8_t* stbl, int length);
    int64_t toMs(int64_t units) const;
    int64_t toUs(int64_t units) const;
    // Where the sample of decode time `dts` and duration `delta` lies in the edit (time stamp,
    // frames shown or sound kept).
    void presentSample(SP_FrameInfo* f, int64_t dts, uint32_t delta, int32_t compositionOffset, bool last) const;
};

class CMoovBox
{
public:
    CMoovBox() = default;
    CMoovBox(const CMoovBox&) = delete;
    CMoovBox& operator=(const CMoovBox&) = delete;
    ~CMoovBox();

    int Parse(const uint8_t* data, int length);
    // The samples of one movie fragment (a moof at file offset `at`) join the tracks it names.
    void AddFragment(const uint8_t* moof, int length, int64_t at, int64_t fileLength);
    void PrepareSamples(int64_t fileLength);
    bool GetCodecInfo(int kind, const uint8_t** data, int* length) const;
    bool GetNextFrame(SP_IndexInfo* index, SP_FrameInfo* frame);
    bool FindFrame(int frameType, int sequence, FrameTableEntry* entry) const;
    void FillStatistics(SP_IndexStatistics* s, int64_t fileLength, uint32_t* largestFrame) const;

    uint32_t size = 0, type = 0, versionFlags = 0, creationTime = 0, modificationTime = 0, timeScale = 0, duration = 0,
             rate = 0;
    uint16_t volume = 0;
    uint32_t nextTrackId = 0;
    int32_t trackLimit = 0;
    CTrackBox* videoTrack = nullptr;
    CTrackBox* audioTrack = nullptr;
    // The moov announces movie fragments (mvex).
    bool fragmented = false;

private:
    CTrackBox* trackOf(uint32_t id) const;
    void readTrackDefaults(const uint8_t* mvex, int length);
};

} // namespace Mp4
} // namespace StreamParser
} // namespace Orvex

#endif
