// The play graph's recordings: what a port receives written to a file by the recorder, the
// segmented recording the caller feeds, and the pre-record ring; and the decoder's set-up.
#include "PlayGraph.h"

#include <cstring>

namespace Vidrel {

int CPlayGraph::StartDataRecord(const char* fileName, int kind, bool makeFolders)
{
    if (!m_recorder || !fileName)
        return 0;
    if (makeFolders)
        makeDirectories(fileName);
    // No listener is passed, so the recorder has nobody to report to; StartDataRecordEx passes the
    // play graph itself.
    return m_recorder->StartRecord(kind, fileName, 0, 0, nullptr);
}

int CPlayGraph::StartDataRecordEx(const char* fileName, int kind, PlayRecordWriteFailedCallBack listener, void* user)
{
    if (!m_recorder || !fileName)
        return 0;
    makeDirectories(fileName);
    // Set before the recording starts, because the recorder can report to this object as soon as
    // it runs.
    m_callBack.m_recordWriteFailed.Set(listener, user);
    return m_recorder->StartRecord(kind, fileName, 0, 0, this);
}

int CPlayGraph::StartAVIConvert(const char* fileName, PlayConvertCallBack callback, void* user)
{
    if (!m_recorder || !fileName)
        return 0;
    m_callBack.m_convert.Set(callback, user);
    // No folders are created on this path, unlike in StartAVIResizeConvert. The two zeros stand
    // where that method passes its target size.
    return m_recorder->StartRecord(RECORDER_AVI, fileName, 0, 0, this);
}

int CPlayGraph::StartAVIResizeConvert(const char* fileName, int width, int height)
{
    if (!m_recorder || !fileName)
        return 0;
    makeDirectories(fileName);
    return m_recorder->StartRecord(RECORDER_AVI, fileName, width, height, nullptr);
}

int CPlayGraph::StopDataRecord() { return m_recorder ? m_recorder->StopRecord() : 0; }

int CPlayGraph::WriteData(const uint8_t* data, uint32_t length)
{
    // Only a segmented recording takes data from the caller. The recorder is used below without a
    // null check of its own, so this test must fail when there is none.
    if (RecorderKind() != RECORDER_SEGMENT)
        return 0;
    SourceFrameInfo info;
    // Cleared so that the fields not set here reach the recorder as 0.
    std::memset(&info, 0, sizeof info);
    info.frameData = data;
    info.frameLength = length;
    m_recorder->InputData(&info, nullptr, nullptr);
    return 1;
}

// Creates the ring on first use and gives null if there is no factory. Its callers hold
// m_recordMutex, which keeps two threads from creating it twice.
CPreRecord* CPlayGraph::PreRecordRing()
{
    if (!m_pPreRecord)
    {
        IPlayMediaFactory* f = playMediaFactory();
        m_pPreRecord.reset(f ? f->CreatePreRecord(m_nPort) : nullptr);
    }
    return m_pPreRecord.get();
}

int CPlayGraph::SetupPrepareTime(int seconds, const char* path)
{
    CSFAutoMutexLock lock(&m_recordMutex);
    CPreRecord* ring = PreRecordRing();
    return ring ? ring->SetupPrepareTime(seconds, path) : 0;
}

int CPlayGraph::StartPrepareRecord(const char* path)
{
    CSFAutoMutexLock lock(&m_recordMutex);
    CPreRecord* ring = PreRecordRing();
    return ring ? ring->StartPrepareRecord(path) : 0;
}

int CPlayGraph::StopPrepareRecord()
{
    CSFAutoMutexLock lock(&m_recordMutex);
    if (!m_pPreRecord)
        return 0;
    const int result = m_pPreRecord->StopPrepareRecord();
    // The ring is destroyed even if the stop failed. The next start creates a new one, so the
    // set-up given through SetupPrepareTime is gone and must be repeated.
    m_pPreRecord.reset();
    return result;
}

int CPlayGraph::SetDecodeThreadNum(int count) { return m_videoDecode ? m_videoDecode->SetDecodeThreadNum(count) : 0; }

int CPlayGraph::SetDecodeKey(const uint8_t* key, int length)
{
    // The decoder takes the length first. Without a decoder the key is not kept, though the result
    // is still 1.
    if (m_videoDecode)
        m_videoDecode->SetDecodeKey(length, key);
    return 1;
}

} // namespace Vidrel
