/*
 * Keeps the single active recording of a port and passes frames or raw bytes on to it. Starting
 * picks a recorder class by kind and stopping closes and frees it; one mutex covers these and the
 * data calls, so a recorder is never replaced in the middle of a write. A static object registers
 * factories for this front and the pre-record ring.
 */
#include "Recorders.h"

#include <new>

#include "MediaFactory.h"

namespace Vidrel {

int CRecorderFront::StartRecord(int kind, const char* fileName, int width, int height, IRecordEventListener* listener)
{
    // The running recording ends before the new kind is checked, so an unknown kind returns 0 and
    // leaves RECORDER_NONE behind.
    std::lock_guard<std::mutex> g(m_lock);
    if (m_recorder)
        m_recorder->Close();
    m_recorder.reset();
    m_kind = RECORDER_NONE;
    IDataRecorder* r = nullptr;
    switch (kind)
    {
    case RECORDER_RAW: r = new (std::nothrow) CDataRecorder; break;
    case RECORDER_AVI:
        r = new (std::nothrow) CAVIRecorder;
        // The product is taken in 64 bits because 65536 x 65536 overflows an int. A 640 x 480
        // target reports RECORDER_PICTURES, 0 x 0 stays RECORDER_AVI.
        if (int64_t(width) * height > 0)
            kind = RECORDER_PICTURES;
        break;
    case RECORDER_ASF: r = new (std::nothrow) CASFRecorder; break;
    case RECORDER_SEGMENT: r = new (std::nothrow) CSegmentRecorder; break;
    default: return 0;
    }
    if (!r)
        return 0;
    m_recorder.reset(r);
    m_kind = kind;
    return m_recorder->Open(fileName, width, height, listener);
}

int CRecorderFront::StopRecord()
{
    std::lock_guard<std::mutex> g(m_lock);
    if (m_recorder)
        m_recorder->Close();
    m_recorder.reset();
    m_kind = RECORDER_NONE;
    return 1;
}

int CRecorderFront::GetKind()
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_kind;
}

int CRecorderFront::InputData(const SourceFrameInfo* frame, DecodedPicture* picture, DecodedAudio* audio)
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_recorder ? m_recorder->InputFrame(frame, picture, audio) : -1;
}

int CRecorderFront::WriteData(const uint8_t* data, uint32_t length)
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_recorder ? m_recorder->WriteData(data, length) : -1;
}

namespace {

CRecorder* makeRecorder() { return new (std::nothrow) CRecorderFront; }
CPreRecord* makePreRecord(int port) { return new (std::nothrow) CPreRecordRing(port); }

struct RecordRegistrar
{
    RecordRegistrar()
    {
        playMediaRegistry().recorder = &makeRecorder;
        playMediaRegistry().preRecord = &makePreRecord;
    }
};

RecordRegistrar g_registrar;

} // namespace

} // namespace Vidrel
