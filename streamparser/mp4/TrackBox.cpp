/*
 * Reads one trak box and turns its sample tables into frames with a file position, size, time and
 * type. Parse builds the table boxes, SetFragmentTime and AppendRun extend them with the samples
 * of movie fragments, and PrepareSamples fixes the frame count once all samples are known.
 * GetNextSample then steps through the tables together. Each table keeps its own read position, so
 * samples come out once and in order. What was read stays in frameTable for FindFrame.
 */
#include "MP4Boxes.h"

#include "StreamParser/SPLog.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace Orvex {
namespace StreamParser {
namespace Mp4 {

CTrackBox::~CTrackBox()
{
    delete stsd;
    delete stco;
    delete stts;
    delete stss;
    delete stsz;
    delete stsc;
    delete ctts;
}

int64_t CTrackBox::toMs(int64_t units) const
{
    if (!timeScale)
        return 0;
    // Sums of a file's deltas may be anything: they are held where the product fits.
    const int64_t limit = INT64_MAX / 1000;
    units = units > limit ? limit : units < -limit ? -limit : units;
    // One unit before the start at 90000 per second gives -1 ms, where plain division would give
    // 0.
    const int64_t t = units * 1000;
    // Rounded down, before the start too.
    return t >= 0 ? t / timeScale : -((-t + timeScale - 1) / timeScale);
}

// Rounds to the nearest microsecond by adding half the scale: 1024 units at 44100 give 23220, not
// 23219. The limit leaves room for that addition after the multiplication.
int64_t CTrackBox::toUs(int64_t units) const
{
    const int64_t limit = INT64_MAX / 2000000;
    units = units > limit ? limit : units < -limit ? -limit : units;
    return timeScale ? (units * 1000000 + timeScale / 2) / timeScale : 0;
}

// Times come in track units. Only the fields that apply are written, so a frame fully inside the
// edit keeps the decodeOnly, skipUs or playUs values it is not given here.
void CTrackBox::presentSample(SP_FrameInfo* f, int64_t dts, uint32_t delta, int32_t compositionOffset, bool last) const
{
    const auto clampMs = [](int64_t ms) { return static_cast<int32_t>(ms < 0 ? 0 : ms > INT32_MAX ? INT32_MAX : ms); };
    if (trackKind == 0)
    {
        // A picture presented outside the edit is decoded for those that refer to it, never shown;
        // the one on screen when the edit starts (its display interval holds the start) is shown
        // from the edit's start.
        const int64_t at = dts + compositionOffset - edit.mediaStart;
        // With a duration of 40, a picture at -40 ends just as the edit starts and is not shown;
        // one at -20 is shown for its last 20 units. A negative edit length means the edit has no
        // end.
        const bool before = at < 0 && at + int64_t(delta) <= 0;
        f->decodeOnly = before || (edit.length >= 0 && at >= edit.length) ? 1 : 0;
        // The lower bound of 1 keeps a very short remainder from being rounded to 0.
        if (at < 0 && !before)
            f->playUs = std::max<int32_t>(1, static_cast<int32_t>(std::min<int64_t>(toUs(at + delta), INT32_MAX)));
        f->timeStamp = clampMs(toMs(edit.delay + (at > 0 ? at : 0)));
        return;
    }
    // Sound: the part of the frame inside the edit is played, from the time it starts there. The
    // last frame also ends with its own duration, which is where writers leave out its padding.
    const int64_t start = dts - edit.mediaStart;
    const int64_t end = start + delta;
    const int64_t from = start > 0 ? start : 0;
    const int64_t to = edit.length >= 0 && edit.length < end ? edit.length : end;
    // No part of the frame lies inside the edit, so all of it is skipped.
    if (to <= from)
        f->skipUs = INT32_MAX;
    else
    {
        const auto us = [this](int64_t units) { return static_cast<int32_t>(std::min<int64_t>(toUs(units), INT32_MAX)); };
        f->skipUs = us(from - start);
        // 0 stands for playing to the frame's end. A frame from -624 to 400 skips 624 units and
        // gets 0; one cut off by the edit's end gets the length that remains.
        f->playUs = to < end || last ? us(to - from) : 0;
    }
    f->timeStamp = clampMs(toMs(edit.delay + from));
}

// Tables may come in any order, and a repeated one replaces the earlier. One that fails to parse
// is left null, which GetNextSample reports as a lost box. trackKind must be set before the call,
// because stsd is read according to it.
bool CTrackBox::parseStbl(const uint8_t* stbl, int length)
{
    int at = 8;
    while (at + 8 <= length)
    {
        int64_t size = be32(stbl + at);
        // A size of 0 or past the box would stall or overrun the walk: take the rest.
        if (size < 8 || at + size > length)
            size = length - at;
        const uint8_t* b = stbl + at;
        const int n = static_cast<int>(size);
        if (!std::memcmp(b + 4, "stco", 4) || !std::memcmp(b + 4, "co64", 4))
        {
            delete stco;
            stco = new (std::nothrow) CStcoBox;
            // The second letter tells co64 from stco and so selects 64-bit offsets.
            if (stco && !stco->Parse(b, n, b[5] == 'o'))
            {
                delete stco;
                stco = nullptr;
            }
        }
        else if (!std::memcmp(b + 4, "stsz", 4))
        {
            delete stsz;
            stsz = new (std::nothrow) CStszBox;
            if (stsz && !stsz->Parse(b, n))
            {
                delete stsz;
                stsz = nullptr;
            }
        }
        else if (!std::memcmp(b + 4, "stsc", 4))
        {
            delete stsc;
            stsc = new (std::nothrow) CStscBox;
            if (stsc && !stsc->Parse(b, n))
            {
                delete stsc;
                stsc = nullptr;
            }
        }
        else if (!std::memcmp(b + 4, "stss", 4))
        {
            delete stss;
            stss = new (std::nothrow) CStssBox;
            if (stss && !stss->Parse(b, n))
            {
                delete stss;
                stss = nullptr;
            }
        }
        else if (!std::memcmp(b + 4, "ctts", 4))
        {
            delete ctts;
            ctts = new (std::nothrow) CCttsBox;
            if (ctts && !ctts->Parse(b, n))
            {
                delete ctts;
                ctts = nullptr;
            }
        }
        else if (!std::memcmp(b + 4, "stts", 4))
        {
            delete stts;
            stts = new (std::nothrow) CSttsBox;
            if (stts && !stts->Parse(b, n))
            {
                delete stts;
                stts = nullptr;
            }
        }
        else if (!std::memcmp(b + 4, "stsd", 4) && (trackKind == 0 || trackKind == 1))
        {
            delete stsd;
            stsd = new (std::nothrow) CStsdBox;
            if (stsd && !stsd->Parse(b, n, trackKind))
            {
                delete stsd;
                stsd = nullptr;
            }
        }
        // n is at least 8 and never reaches past length, so the walk moves on and ends.
        at += n;
    }
    return true;
}

// The order matters: mdhd gives the time scale that the edit needs, and hdlr gives the kind that
// parseStbl needs. False leaves a half-filled track, which the movie box deletes.
bool CTrackBox::Parse(const uint8_t* trak, int length, uint32_t movieScale)
{
    if (length <= 7)
    {
        SP_LOGE("trak box has no emough data! %x", length);
        return false;
    }
    if (std::memcmp(trak + 4, "trak", 4) != 0)
    {
        SP_LOGE("trak box has a error tag! %x", be32(trak + 4));
        return false;
    }
    int s = 0, n = 0;
    // A missing or short tkhd is tolerated. Version 1 stores its two times in 64 bits, which moves
    // the track ID from byte 20 to 28.
    if (!findBox(trak, length, "tkhd", 8, &s, &n))
        SP_LOGW("No tkhd Box!");
    else if (n <= 91)
        SP_LOGW("Tkhd has no enough data!");
    else
        trackId = be32(trak + s + (trak[s + 8] == 1 ? 28 : 20)); // movie fragments name the track by it
    if (!findBox(trak, length, "mdia", 8, &s, &n))
    {
        SP_LOGE("No mdia Box!");
        return false;
    }
    const uint8_t* mdia = trak + s;
    const int mdiaLen = n;
    if (mdiaLen <= 7)
    {
        SP_LOGE("Mdia box has no emough data! %x", mdiaLen);
        return false;
    }
    if (!findBox(mdia, mdiaLen, "mdhd", 8, &s, &n))
    {
        SP_LOGE("No mdhd Box!");
        return false;
    }
    // A version-0 mdhd is 32 bytes; the fields read end at byte 28.
    if (n < 28)
    {
        SP_LOGE("Mdhd has no enough data!");
        return false;
    }
    creationTime = be32(mdia + s + 12);
    timeScale = be32(mdia + s + 20);
    if (!findBox(mdia, mdiaLen, "hdlr", 8, &s, &n))
    {
        SP_LOGE("No hdlr Box!");
        return false;
    }
    if (n < 32)
    {
        SP_LOGE("Hdlr has no enough data!");
        return false;
    }
    const uint8_t* h = mdia + s + 16;
    // The handler type decides the kind. The movie box keeps only 0 and 1.
    trackKind = !std::memcmp(h, "vide", 4) ? 0 : !std::memcmp(h, "soun", 4) ? 1 : !std::memcmp(h, "hint", 4) ? 2 : -1;
    if (!findBox(mdia, mdiaLen, "minf", 8, &s, &n))
        return false;
    const uint8_t* minf = mdia + s;
    const int minfLen = n;
    if (!findBox(minf, minfLen, "stbl", 8, &s, &n))
        return false;
    parseStbl(minf + s, n);
    edit.Parse(trak, length, movieScale, timeScale);
    encodeType = stsd ? static_cast<uint32_t>(stsd->encodeType) : 0;
    return true;
}

// Call this before the fragment's runs are appended, and before reading starts, while decodeTime
// is still the start of the track. A first fragment sets that start. Later ones close a gap by
// lengthening the last sample: with an end at 9000 and a base of 9600, it grows by 600. A base
// that lies earlier, or too far ahead for 32 bits, changes nothing.
void CTrackBox::SetFragmentTime(uint64_t baseMediaDecodeTime)
{
    const uint64_t end = decodeTime + (stts ? stts->TotalDuration() : 0);
    if (!stts || stts->TotalSamples() == 0)
        decodeTime = baseMediaDecodeTime;
    else if (baseMediaDecodeTime > end && baseMediaDecodeTime - end <= UINT32_MAX)
        stts->StretchLast(static_cast<uint32_t>(baseMediaDecodeTime - end));
}

// Adds one run as one new chunk, creating the tables that are missing. On failure the rows already
// added stay in place.
bool CTrackBox::AppendRun(int64_t offset, const std::vector<FragmentSample>& samples)
{
    if (samples.empty())
        return true;
    try
    {
        if (!stts)
            stts = new CSttsBox;
        if (!stsz)
            stsz = new CStszBox;
        if (!stco)
            stco = new CStcoBox;
        if (!stsc)
            stsc = new CStscBox;
        // The samples before the fragments are all sync samples when the table lists none.
        const uint32_t before = stsz->Count();
        // Once the list exists, unlisted samples count as non-sync. The earlier ones are therefore
        // entered by number: 1, 2 and 3 when three came before.
        if (trackKind == 0 && !stss)
        {
            stss = new CStssBox;
            for (uint32_t k = 1; k <= before; ++k)
                stss->Append(k);
        }
        // Taken before the new offset is added, because AppendChunk wants the number of chunks
        // ahead of this one.
        const uint32_t chunks = static_cast<uint32_t>(stco->Count());
        stco->Append(offset);
        stsc->AppendChunk(chunks, static_cast<uint32_t>(samples.size()));
        uint32_t number = before;
        for (const FragmentSample& f : samples)
        {
            if (!stsz->Append(f.size, 0x7FFFFFF))
                return false;
            stts->Append(f.duration);
            // The ctts table is made only at the first offset that isn't 0. The samples before it
            // get a run of zeros, so the fifth sample still reads the fifth entry.
            if (f.compositionOffset && !ctts)
            {
                ctts = new CCttsBox;
                ctts->Append(0, number);
            }
            if (ctts)
                ctts->Append(f.compositionOffset, 1);
            // number now is this sample's own number, counted from 1, as stss expects.
            ++number;
            // sample_is_non_sync_sample
            if (stss && !(f.flags & 0x10000))
                stss->Append(number);
        }
    }
    catch (...)
    {
        SP_LOGE("alloc memory failed\xEF\xBC\x81");
        return false;
    }
    return true;
}

// Must run after the last AppendRun and before the first GetNextSample.
void CTrackBox::PrepareSamples(int64_t fileLength)
{
    if (stts && timeScale)
        durationSeconds = static_cast<uint32_t>(stts->TotalDuration() / timeScale);
    uint64_t count = 0;
    if (stts && stsz)
    {
        // A frame needs both a time and a size, so the shorter table sets the count. For type 9 a
        // frame is a whole chunk, and the number of chunks takes the place of the sizes.
        count = stts->TotalSamples() < stsz->Count() ? stts->TotalSamples() : stsz->Count();
        if (encodeType == 9 && stco)
            count = stts->TotalSamples() < uint64_t(stco->Count()) ? stts->TotalSamples() : uint64_t(stco->Count());
    }
    // Every sample takes at least one byte of the file (a constant size at least that many), so a
    // table that claims more samples than the file holds is cut, and the frame table stays bounded.
    uint64_t room = fileLength > 0 ? static_cast<uint64_t>(fileLength) : 0;
    if (stsz && stsz->Constant() > 0)
        room /= stsz->Constant();
    // A file of 1000 bytes with a constant size of 100 holds at most 10 samples.
    if (count > room)
        count = room;
    if (count > 0x7FFFFFF)
        count = 0x7FFFFFF;
    frameCount = static_cast<int32_t>(count);
    try
    {
        // Frames are numbered from 1, so the table has one row more and row 0 stays unused.
        frameTable.assign(static_cast<size_t>(frameCount) + 1, FrameTableEntry{0, 0, 0});
    }
    catch (...)
    {
        SP_LOGE("alloc memory failed\xEF\xBC\x81");
        // With a count of 0, GetNextSample ends at once instead of reading on without a table.
        frameCount = 0;
        frameTable.clear();
    }
    nextSyncSample = stss ? stss->First() : 0;
    sampleNumber = 1;
}

// Fills in the next frame and its place in the file, and moves every table on by the samples used.
// False means the end of the track or a table that is missing or used up.
bool CTrackBox::GetNextSample(SP_FrameInfo* f, SP_IndexInfo* index)
{
    if (!stsd || !stts || !stsz || !stco || !stsc)
    {
        SP_LOGE("Lost Box %p, %p, %p, %p, %p", static_cast<void*>(stsd), static_cast<void*>(stts),
                static_cast<void*>(stsz), static_cast<void*>(stco), static_cast<void*>(stsc));
        return false;
    }
    if (trackKind != 0 && trackKind != 1)
    {
        f->frameType = 3;
        return false;
    }
    if (static_cast<int32_t>(sampleNumber) > frameCount)
        return false;
    uint32_t size = 0;
    if (!stsz->Next(&size))
        return false;
    // The frame's own time, taken before its duration is added to decodeTime.
    const int64_t dts = static_cast<int64_t>(decodeTime);
    int32_t compositionOffset = 0;
    if (ctts && !ctts->Next(&compositionOffset))
        compositionOffset = 0;
    int64_t offset = 0;
    uint32_t delta = 0;
    const uint32_t thisSample = sampleNumber;
    // All samples of a chunk become one frame: three samples of 100 bytes and duration 1 give 300
    // bytes and a duration of 3.
    if (encodeType == 9)
    {
        const int inChunk = stsc->Next();
        if (inChunk < 0)
            return false;
        uint64_t total = 0;
        for (int k = 0; k < inChunk; ++k)
        {
            if (stts->Next(&delta))
                decodeTime += delta;
            // The first sample's size and composition offset were already taken above, so the loop
            // reads them only for the others. Taking them twice would put the tables out of step.
            if (k == 0)
                total = size;
            else
            {
                uint32_t more = 0;
                if (stsz->Next(&more))
                    total += more;
                int32_t skipped = 0;
                if (ctts)
                    ctts->Next(&skipped);
            }
        }
        delta = static_cast<uint32_t>(decodeTime - static_cast<uint64_t>(dts));
        // Lengths are stored in 31 bits, as the top bit of a frame table entry marks a sync
        // sample.
        if (total > 0x7FFFFFFF)
            return false;
        size = static_cast<uint32_t>(total);
        offset = stco->Next();
    }
    else
    {
        if (stts->Next(&delta))
            decodeTime += delta;
        // stsc and stco move on only when a chunk is used up; within it, offsets grow by the
        // sample sizes. A chunk at 5000 with sizes 100 and 200 gives 5000 and 5100.
        if (samplesUsedInChunk >= samplesInChunk)
        {
            const int inChunk = stsc->Next();
            const int64_t chunk = stco->Next();
            if (inChunk < 0 || chunk < 0)
                return false;
            samplesInChunk = inChunk;
            samplesUsedInChunk = 0;
            chunkOffset = chunk;
        }
        ++samplesUsedInChunk;
        offset = chunkOffset;
        chunkOffset += size;
    }
    if (offset < 0)
        return false;
    // Has to come before the table entry below, which stores the timeStamp set here.
    presentSample(f, dts, delta, compositionOffset, static_cast<int32_t>(thisSample) == frameCount);
    f->frameType = trackKind == 0 ? 1 : 2;
    f->encodeType = static_cast<int32_t>(encodeType);
    f->streamType = 15;
    f->frameSeq = static_cast<int32_t>(thisSample);
    f->frameDataLen = f->frameBodyLen = static_cast<int32_t>(size);
    index->bodyOffset = index->frameOffset = offset;
    index->frameLength = size;
    uint32_t stored = size & 0x7FFFFFFF;
    if (trackKind == 0)
    {
        f->width = stsd->width;
        f->height = stsd->height;
        f->deinterlace = 2;
        if (encodeType == 3)
        {
            f->frameSubType = 8;
            // The rate comes from this sample's duration alone: 90000 / 3000 gives 30. A result of
            // 0 becomes 25.
            const uint32_t d = stts->DeltaOf(thisSample);
            frameRate = d ? static_cast<int32_t>(timeScale / d) : 0;
            if (frameRate == 0)
                frameRate = 25;
            f->frameRate = frameRate;
        }
        else
        {
            if (!stss)
                f->frameStatus = 12;
            // Sync samples are matched against one expected number at a time, which works because
            // sampleNumber rises by one per frame and stss is read in order.
            if (stss && thisSample == nextSyncSample)
            {
                f->frameSubType = 0;
                const uint32_t following = stss->Advance();
                nextSyncSample = following;
                // The rate is averaged up to the next sync sample: from 1 to 31 the span is 30,
                // and with durations adding up to one second the rate is 30. After the last sync
                // sample, where Advance gives 0, only this sample counts.
                const uint32_t span = following > thisSample ? following - thisSample : 1;
                const uint64_t sum = stts->SumDeltas(thisSample, span);
                frameRate = sum ? static_cast<int32_t>(uint64_t(span) * timeScale / sum) : 0;
                if (frameRate == 0)
                    frameRate = 25;
                stored |= 0x80000000u;
            }
            else
                f->frameSubType = 1;
            // Other frames repeat the rate found at the latest sync sample.
            f->frameRate = frameRate;
        }
    }
    else
    {
        f->samplesPerSec = stsd->samplesPerSec;
        f->bitsPerSample = stsd->bitsPerSample;
        f->channels = stsd->channels;
    }
    // Only frames already read have a filled row; the rest still hold zeros.
    if (thisSample < frameTable.size())
        frameTable[thisSample] = FrameTableEntry{offset, stored, static_cast<uint32_t>(f->timeStamp)};
    ++sampleNumber;
    return true;
}

// Looks up a frame by its number from 1 to frameCount without moving the read position.
bool CTrackBox::FindFrame(int number, FrameTableEntry* entry) const
{
    if (number < 1 || number > frameCount || static_cast<size_t>(number) >= frameTable.size())
    {
        SP_LOGW("index is invailed [%d]", number);
        return false;
    }
    if (trackKind != 0 && trackKind != 1)
    {
        SP_LOGW("TrackType is invailed [%d]", trackKind);
        return false;
    }
    *entry = frameTable[static_cast<size_t>(number)];
    return true;
}

} // namespace Mp4
} // namespace StreamParser
} // namespace Orvex
