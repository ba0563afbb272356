// The file source of a port: the file's identity and index (built once, imported, or taken from a
// recorder disk recording), a reader thread that hands the indexed frames to the play graph in
// play order, positioning, backward play, index export and import, and the frame scan.
#ifndef VIDREL_FILESOURCE_FILESTREAMSOURCE_H
#define VIDREL_FILESOURCE_FILESTREAMSOURCE_H

#include "Common/FileImpl.h"
#include "Common/PlayCommon.h"
#include "Common/SFSystem.h"
#include "FileSource/AudioFrameList.h"
#include "FileSource/FileParser.h"
#include "FileSource/FrameQueue.h"
#include "FileSource/FrameRecords.h"
#include "NetSource/SFStreamParser.h"

#include <atomic>
#include <cstdint>
#include <mutex>

namespace Vidrel {

// The play graph's frame sink.
class ISFDataCallback
{
public:
    virtual ~ISFDataCallback() {}
    // seekFlag: 0 normal, 1 before a seek target, 2 the target. The record and its bytes are valid
    // during the call only.
    virtual int OnFrame(int32_t direction, PlayFrameRecord* record, int32_t seekFlag) = 0;
    virtual int OnRawData(const uint8_t* data, uint32_t length) = 0;
    virtual int OnFlush(int32_t direction, PlayFrameRecord* record) = 0;
    virtual int OnPercent(int32_t percent) = 0;
};

// The play graph's file events.
class ISFFileSourceListener
{
public:
    virtual ~ISFFileSourceListener() {}
    virtual int OnIndexFinished(int32_t hasVideoFrames, int32_t notRestored) = 0;
    virtual int OnFileTimeDone(uint32_t begin, uint32_t end) = 0;
    virtual int OnAnalyzeFrame(PlayFrameRecord* record, int32_t isLast) = 0;
    virtual int OnSeek() = 0;
    virtual int OnIndexProgress(float fraction) = 0;
};

class CFileStreamSource : public IFileParserListener,
                          public ISFParserCallback,
                          public IFileSeek,
                          public IFileIndexListener
{
public:
    CFileStreamSource();
    ~CFileStreamSource() override;
    CFileStreamSource(const CFileStreamSource&) = delete;
    CFileStreamSource& operator=(const CFileStreamSource&) = delete;

    void SetDataCallback(ISFDataCallback* callback) { m_dataCallback = callback; }
    void SetListener(ISFFileSourceListener* listener) { m_fileListener = listener; }
    void SetRestoredIndex(int32_t restored) { m_restoredIndex = restored; }

    int SetFile(const char* path);
    int StartIndex();
    virtual int StartRead();
    int StopRead();
    int Close();
    int StopAll();
    void CloseBackend();
    void Reset();

    int SetDirection(int32_t direction, int32_t frameNumber);
    int SeekByAbsTime(const PlayTimeRecord* time);
    int SetPosByRatio(float ratio);
    int SetPosByFileOffset(uint32_t offset);
    int SetPercentRange(uint32_t beginTime, uint32_t endTime);
    int GetFileTime(uint32_t* begin, uint32_t* end);
    uint32_t GetTotalTime();
    // Video frames of the file; all bits set while they are not known yet.
    uint32_t GetTotalFrames();
    int GetFileSize(uint64_t* size);
    int GetIndexData(uint32_t* size, uint8_t* buffer);
    int SetIndexData(const uint8_t* data, uint32_t size);
    int GetKeyFrameList(uint8_t* buffer, uint32_t* size);
    int StartFrameScan();
    // Asks the frame scan to stop and waits for its end.
    void StopFrameScan();
    void RememberFrameInfo(const SourceFrameInfo* info);
    void SetPaused(int32_t paused) { m_paused = paused; }

    int32_t IsIndexComplete() const { return m_indexComplete; }
    int32_t GetDirection() const { return m_direction; }
    int32_t IsReaderRunning() const { return m_readerRunning; }
    void SetReaderRunning(int32_t running) { m_readerRunning = running; }
    CFrameQueue& GetIndex() { return m_index; }
    // The file's path as opened; null before.
    const char* GetPath() const { return m_path; }
    // The index of an audio-only file; active while no other frame has been indexed.
    CAudioFrameList& GetAudioList() { return m_audioList; }
    // Positions an audio-only file; 1 once its index is complete.
    int SeekAudioByMs(uint32_t ms);
    // A position taken from the index: the end is reported again.
    void SetPositionedByIndex()
    {
        m_endReported = 0;
        m_posByIndex = 1;
    }
    void ClearEndReported() { m_endReported = 0; }
    // For the frame sink, inside OnFrame on the reader thread: the index has moved since the
    // record being handed over was taken, so it belongs to the old position. A sink that reads
    // its own seek count before asking sees a seek either here or in that count.
    bool SeekedSinceTaken() { return m_index.SeekCount() != m_takenSeekCount; }

    // IFileParserListener
    void OnIndexEntry(PlayFrameRecord* record) override;
    void OnIndexFinished() override;
    void OnIndexCancelled() override;
    void OnFileTime(uint32_t begin, uint32_t end) override;
    void OnIndexProgress(int32_t percent) override;
    // ISFParserCallback: no file data is parsed through it.
    int OnFrame(int userValue, SourceFrameInfo* info) override;
    void OnRawData(const uint8_t* data, int size, int bodyOnly) override;
    // IFileSeek
    void OnSeek() override;
    // IFileIndexListener
    void OnDiskIndex(const uint8_t* records, uint32_t byteLength, uint32_t fileSizeLow, uint32_t fileSizeHigh) override;

    enum : uint32_t
    {
        kReadBuffer = 1048576,
        // Frames longer than this are not read: no format stores larger ones.
        kMaxFrameLength = 20971519,
        kScanBuffer = 1048576
    };

private:
    static unsigned int readThreadProc(void* arg);
    static unsigned int scanThreadProc(void* arg);
    void ReadThread();
    void ReadStep();
    // The 10-ms wait of a reader that has nothing to do.
    void idle();
    void ScanThread();
    int ReadFrameByIndex(PlayFrameRecord* record);
    // Under m_lock: a read buffer of at least `length` bytes.
    bool growReadBuffer(uint32_t length);
    void deliverChunk(PlayFrameRecord* record, int32_t seekFlag, uint32_t got);
    void countPercent(uint32_t length);
    void reportEnd(PlayFrameRecord* endRecord, bool withPercent);
    bool importMatchesFile();
    uint64_t fileSize();
    void buildDiskIndex(const uint8_t* records, uint32_t count, uint64_t size);

    char* m_path;
    ISFDataCallback* m_dataCallback;
    ISFFileSourceListener* m_fileListener;
    CSFStreamParser m_streamParser;
    IFileImpl* m_backend;
    int32_t m_backendOpen;
    int32_t m_fileKind;
    CSFMutex m_lock;
    uint8_t* m_readBuffer;
    uint32_t m_readBufferSize;
    std::atomic<int32_t> m_direction;
    CFrameQueue m_index;
    std::atomic<int32_t> m_paused;
    uint8_t m_keyRate;
    std::atomic<int32_t> m_indexComplete;
    CFileParser* m_parser;
    int32_t m_fileChanged;
    // Guards the headers and times, which the index thread and callers share.
    std::mutex m_stateLock;
    uint32_t m_beginTime;
    uint32_t m_endTime;
    SourceFrameInfo m_lastKeyInfo;
    SourceFrameInfo m_lastAudioInfo;
    SourceFrameInfo m_lastValidInfo;
    FileIndexHeader m_importHeader;
    FileIndexHeader m_fileHeader;
    uint64_t m_resumeOffset;
    std::atomic<int32_t> m_endReported;
    std::atomic<int32_t> m_posChanged;
    std::atomic<int32_t> m_posByIndex;
    std::atomic<int32_t> m_restoredIndex;
    std::atomic<int32_t> m_readerRunning;
    CSFThread m_readThread;
    bool m_readThreadStarted;
    CSFEvent m_stopEvent;
    CSFThread m_scanThread;
    std::atomic<bool> m_scanRunning;
    std::atomic<int32_t> m_scanStop;
    std::atomic<uint64_t> m_startOffset;
    int32_t m_startHandled;
    CAudioFrameList m_audioList;
    int m_chunkParser;
    uint64_t m_chunkEnd; // where the last chunk read ended; a chunk elsewhere starts a clean parse
    std::atomic<uint64_t> m_deliveredBytes;
    std::atomic<uint64_t> m_percentTotal;
    std::atomic<int32_t> m_rangeDoneReported;
    uint32_t m_takenSeekCount = 0; // the reader thread's: the index's seek count at its last take
    int32_t m_lastProgress;
    // A recorder disk index holds one record per stored point: the index builder counts the
    // file's frames behind it, for the frame count and duration, and adds nothing to it.
    std::atomic<int32_t> m_diskIndex;
    std::atomic<int32_t> m_measuring;
    std::atomic<int32_t> m_measured;
    std::atomic<uint32_t> m_measuredFrames;
    std::atomic<uint32_t> m_measuredMs;
    bool m_measureKeySeen; // set before the index thread starts, then the index thread's only
};

} // namespace Vidrel

#endif
