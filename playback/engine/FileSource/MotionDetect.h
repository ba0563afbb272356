// Motion events in the motion-detection data that cameras record in a file: units in a time
// window, optionally touching a rectangle of the picture, collected from an event's start unit to
// its end unit and reported as one QZAV data frame.
#ifndef VIDREL_FILESOURCE_MOTIONDETECT_H
#define VIDREL_FILESOURCE_MOTIONDETECT_H

#include "vidrel/PlayApi.h"

#include <cstdint>
#include <vector>

namespace Vidrel {

class ISFFileFrameInfoListener
{
public:
    virtual ~ISFFileFrameInfoListener() {}
    // The event, its times and data valid during the call; 0 on failure.
    virtual int OnFileFrameInfo(MotionEventRecord* event) = 0;
};

class CMotionDetect
{
public:
    CMotionDetect();
    virtual ~CMotionDetect();
    CMotionDetect(const CMotionDetect&) = delete;
    CMotionDetect& operator=(const CMotionDetect&) = delete;

    // 1 when the body was walked; 0 when it was refused (empty, or shorter than its header and one
    // unit).
    int ParseMotionData(uint32_t length, const uint8_t* body);
    // Closes an open event with the window end or the time of the scan's last frame, whichever is
    // earlier, and reports it; 1.
    int Finish(const PlayAnalyzeTime* last);
    // Frees the event with its times and collected units.
    void Reset();

    // A QZAV data frame of n bytes: header, the motion data's own header, the units, trailer.
    // 1; 0 for n 0 or a buffer too small.
    static int BuildEventFrame(uint8_t* buffer, uint32_t n, const uint8_t* header, uint32_t headerLength,
                               const uint8_t* units, uint32_t unitBytes);

    ISFFileFrameInfoListener* m_pListener;
    const FileInfoFrameSearch* m_pSearch;

private:
    int CheckUnit(const uint8_t* unit, uint32_t unitLength, uint32_t rows, uint32_t cells, uint32_t columns);
    bool UnitMatchesRect(const uint8_t* unit, uint32_t unitLength, uint32_t rows, uint32_t cells, uint32_t columns);
    void ClearEvent();

    MotionEventRecord* m_pEvent;
    uint8_t m_bEventOpen;
    // The units of the event from its start unit on: the scan reuses its frame buffer.
    std::vector<uint8_t> m_units;
};

} // namespace Vidrel

#endif
