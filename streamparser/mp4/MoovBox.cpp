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

int CMoovBox::Parse(const uint8_t* d, int length, int64_t fileLength)
{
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
    trackLimit = nextTrackId > 0 ? static_cast<int32_t>(nextTrackId - 1) : 0;
    // The track walk is bounded by the box in any case.
    if (trackLimit > 64)
        trackLimit = 64;
    int from = s + n;
    int probe = 0, probeLen = 0;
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
        if (!t->Parse(d + s, n, fileLength, timeScale))
        {
            delete t;
            continue;
        }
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
    trackLimit = kept;
    return SP_OK;
}

bool CMoovBox::GetCodecInfo(int kind, const uint8_t** data, int* length) const
{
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
    s->duration = timeScale ? duration / timeScale : 0;
    s->videoFrames = videoTrack ? static_cast<uint32_t>(videoTrack->frameCount) : 0;
    s->audioFrames = audioTrack ? static_cast<uint32_t>(audioTrack->frameCount) : 0;
    s->frameCount = s->videoFrames + s->audioFrames;
    uint32_t v = 0, a = 0;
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
