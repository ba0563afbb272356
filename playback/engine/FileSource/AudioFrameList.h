// The index of a file whose frames are all audio: the frame index starts at a video key frame and
// cannot hold them. Each frame's time comes from measuring it as the audio decoder would.
#ifndef VIDREL_FILESOURCE_AUDIOFRAMELIST_H
#define VIDREL_FILESOURCE_AUDIOFRAMELIST_H

#include "Common/SFSystem.h"
#include "FileSource/FrameRecords.h"
#include "PlayMethod/DecodedMedia.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace Vidrel {

// Tells what one audio frame decodes to: byte count (length), sample rate, bits per sample and
// channels. Negative when the frame cannot be decoded.
class IAudioFrameMeter
{
public:
    virtual ~IAudioFrameMeter() {}
    virtual int Measure(const SourceFrameInfo& frame, DecodedAudio* out) = 0;
};

typedef IAudioFrameMeter* (*AudioFrameMeterMaker)();
// The audio decoders install a meter that decodes; until then the formats whose decoded size
// follows from the frame alone (PCM, G.711, AAC, MPEG audio Layer II) are measured. Null restores
// that.
void setAudioFrameMeterMaker(AudioFrameMeterMaker maker);

class CAudioFrameList
{
public:
    CAudioFrameList();
    ~CAudioFrameList();
    CAudioFrameList(const CAudioFrameList&) = delete;
    CAudioFrameList& operator=(const CAudioFrameList&) = delete;

    bool IsActive();
    // Active again and empty (a new file).
    void Reset();
    void Deactivate();
    // While active: an audio record is measured and kept; any other record ends the list.
    void Offer(const PlayFrameRecord& record);
    // The record at the cursor, then the cursor moves on; false past the end.
    bool Next(PlayFrameRecord* out);
    void Rewind();
    void SeekMs(uint32_t ms);
    // The first record at or after the offset, else the last.
    void SeekOffset(uint64_t offset);
    uint32_t Duration();
    uint32_t TimeOf(uint32_t frameSeq);
    uint32_t GetCount();

private:
    CSFMutex m_mutex;
    std::unique_ptr<IAudioFrameMeter> m_meter;
    std::vector<PlayFrameRecord> m_records;
    double m_ms;
    bool m_active;
    size_t m_cursor;
};

} // namespace Vidrel

#endif
