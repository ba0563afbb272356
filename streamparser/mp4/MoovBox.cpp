/*
 * Turns a moov box into a movie header plus at most one video and one audio track, then serves the
 * samples of both as one sequence ordered by time. Parse comes first and builds the tracks, which
 * this class owns. PrepareSamples must follow, since it sets the frame counts and tables that
 * reading and the statistics rely on. GetNextFrame then steps through the tracks and fills their
 * frame tables, from which FindFrame answers later lookups by number.
 */
#include "MP4Boxes.h"

#include "StreamParser/SPLog.h"

#include <cstring>
#include <new>

namespace Orvex {
namespace StreamParser {
namespace Mp4 {

CMoovBox::~CMoovBox()
{
    delete videoTrack;
    delete audioTrack;
}

int CMoovBox::Parse(const uint8_t* d, int length)
{
    // The tag sits after the four size bytes, so eight bytes must be there before it is compared.
    // The same test guards the log line, which prints 0 for a shorter box.
    if (length < 8 || std::memcmp(d + 4, "moov", 4) != 0)
    {
        SP_LOGE("moov box has a error tag! %x", length >= 8 ? be32(d + 4) : 0u);
        return SP_ERR_IVS_MALFORMED;
    }
    size = be32(d);
    type = be32(d + 4);
    int s = 0, n = 0;
    if (!findBox(d, length, "mvhd", 8, &s, &n))
    {
        SP_LOGE("No mvhd Box!");
        return SP_ERR_IVS_MALFORMED;
    }
    // The last field read starts at byte 104 and is four bytes wide, hence 108.
    if (length - s >= 108)
    {
        const uint8_t* m = d + s;
        versionFlags = be32(m + 8);
        creationTime = be32(m + 12);
        modificationTime = be32(m + 16);
        timeScale = be32(m + 20);
        duration = be32(m + 24);
        rate = be32(m + 28);
        volume = be16(m + 32);
        nextTrackId = be32(m + 104);
    }
    else
        SP_LOGW("Mvhd has no enough data!");
    // The next track ID is no count of tracks (ffmpeg's fragmented files give 2 beside two tracks):
    // once the header is read, the track walk is bounded by the box.
    trackLimit = length - s >= 108 ? 64 : 0;
    // findBox wants the position of a tag, not of a box, so the searches below add 4. With mvhd at
    // 8 and 108 bytes long, from is 116 and the search starts at 120.
    int from = s + n;
    int probe = 0, probeLen = 0;
    // This probe only settles whether there is a track at all; from stays put, so the loop finds
    // the same box again.
    if (!findBox(d, length, "trak", from + 4, &probe, &probeLen))
    {
        SP_LOGE("No track Box!");
        return SP_ERR_IVS_MALFORMED;
    }
    int kept = 0;
    for (int k = 0; k < trackLimit; ++k)
    {
        if (!findBox(d, length, "trak", from + 4, &s, &n))
            break;
        from = s + n;
        CTrackBox* t = new (std::nothrow) CTrackBox;
        if (!t)
            return SP_ERR_MEMORY;
        // A track that can't be read is dropped and the walk goes on, as from already points past
        // it.
        if (!t->Parse(d + s, n, timeScale))
        {
            delete t;
            continue;
        }
        // The first track of each kind wins. Later ones, and kinds other than 0 and 1, are deleted
        // here.
        if (t->trackKind == 0 && !videoTrack)
            videoTrack = t;
        else if (t->trackKind == 1 && !audioTrack)
            audioTrack = t;
        else
        {
            SP_LOGW("trackType %d repeated!", t->trackKind);
            delete t;
            continue;
        }
        ++kept;
    }
    // From here on trackLimit holds the number of tracks kept instead of the search limit.
    trackLimit = kept;
    // The defaults are stored in the tracks, so this has to come after the track loop.
    if (childBox(d, length, 8, "mvex", &s, &n))
    {
        fragmented = true;
        readTrackDefaults(d + s, n);
    }
    return SP_OK;
}

CTrackBox* CMoovBox::trackOf(uint32_t id) const
{
    if (videoTrack && videoTrack->trackId == id)
        return videoTrack;
    if (audioTrack && audioTrack->trackId == id)
        return audioTrack;
    return nullptr;
}

void CMoovBox::readTrackDefaults(const uint8_t* mvex, int length)
{
    eachBox(mvex, length, 8, [this](const uint8_t* b, int size) {
        // The flags end at byte 32, the least size accepted. Entries for tracks that were not kept
        // find no match and are passed over.
        CTrackBox* t = size >= 32 && !std::memcmp(b + 4, "trex", 4) ? trackOf(be32(b + 12)) : nullptr;
        if (t)
        {
            t->fragmentDefaults.duration = be32(b + 20);
            t->fragmentDefaults.size = be32(b + 24);
            t->fragmentDefaults.flags = be32(b + 28);
        }
        return true;
    });
}

void CMoovBox::PrepareSamples(int64_t fileLength)
{
    if (videoTrack)
        videoTrack->PrepareSamples(fileLength);
    if (audioTrack)
        audioTrack->PrepareSamples(fileLength);
}

bool CMoovBox::GetCodecInfo(int kind, const uint8_t** data, int* length) const
{
    // The pointer handed out leads into the track's own codecConfig, so the caller must not free
    // it or use it after the track is gone.
    const CTrackBox* t = kind == 0 ? videoTrack : kind == 1 ? audioTrack : nullptr;
    if (!t || !t->stsd)
    {
        SP_LOGW("CMoovBox::GetCodecInfo type invailed %d", kind);
        return false;
    }
    *data = t->stsd->codecConfig.data;
    *length = static_cast<int>(t->stsd->codecConfig.used);
    return true;
}

bool CMoovBox::GetNextFrame(SP_IndexInfo* index, SP_FrameInfo* frame)
{
    CTrackBox* first = nullptr;
    CTrackBox* second = nullptr;
    if (videoTrack && audioTrack)
    {
        // Equal times go to video. A track that has run out gives way to the other, and if the
        // chosen one still yields no sample the second is tried.
        const bool videoFirst = videoTrack->GetOrderTimeMs() <= audioTrack->GetOrderTimeMs();
        first = videoFirst ? videoTrack : audioTrack;
        second = videoFirst ? audioTrack : videoTrack;
        if (!first->HasSamplesLeft())
            std::swap(first, second);
    }
    else
        first = videoTrack ? videoTrack : audioTrack;
    if (!first)
        return false;
    if (first->GetNextSample(frame, index))
        return true;
    return second && second->GetNextSample(frame, index);
}

bool CMoovBox::FindFrame(int frameType, int sequence, FrameTableEntry* entry) const
{
    // Frame types are one higher than the kinds used by GetCodecInfo: 1 is video and 2 is audio.
    const CTrackBox* t = frameType == 1 ? videoTrack : frameType == 2 ? audioTrack : nullptr;
    if (frameType != 1 && frameType != 2)
    {
        SP_LOGW("FrameType Invailed %d", frameType);
        return false;
    }
    if (!t || t->frameTable.empty())
    {
        SP_LOGW("pFrameInfo is NULL");
        return false;
    }
    return t->FindFrame(sequence, entry);
}

void CMoovBox::FillStatistics(SP_IndexStatistics* s, int64_t fileLength, uint32_t* largestFrame) const
{
    std::memset(s, 0, sizeof *s);
    s->fileLength = static_cast<uint32_t>(fileLength);
    s->zero = creationTime;
    // Whole seconds: 12500 units at 1000 per second give 12. Anything under a second gives 0 and
    // so takes the fallback below too.
    s->duration = timeScale ? duration / timeScale : 0;
    // A fragmented file's movie header may leave its duration to the fragments.
    if (s->duration == 0)
        for (const CTrackBox* t : {videoTrack, audioTrack})
            if (t && t->durationSeconds > s->duration)
                s->duration = t->durationSeconds;
    // Both counts, like durationSeconds above, are set by PrepareSamples, which has to run first.
    s->videoFrames = videoTrack ? static_cast<uint32_t>(videoTrack->frameCount) : 0;
    s->audioFrames = audioTrack ? static_cast<uint32_t>(audioTrack->frameCount) : 0;
    s->frameCount = s->videoFrames + s->audioFrames;
    uint32_t v = 0, a = 0;
    // The video bound leaves room for the codec configuration beside the largest sample. With
    // 50000 + 40 for video and 700 + 7 for audio, the result is 50040.
    if (videoTrack)
        v = videoTrack->LargestSample() + (videoTrack->stsd ? videoTrack->stsd->codecConfig.used : 0);
    if (audioTrack)
        a = audioTrack->LargestSample() + 7;
    s->maxFrameLen = v > a ? v : a;
    *largestFrame = s->maxFrameLen;
}

} // namespace Mp4
} // namespace StreamParser
} // namespace Orvex
