// The index builder of a file: has the stream parser library open the file, finds the file's begin
// and end time on its own thread, then lets the library index the file and turns each indexed
// frame into a PlayFrameRecord for its listener.
#ifndef VIDREL_FILESOURCE_FILEPARSER_H
#define VIDREL_FILESOURCE_FILEPARSER_H

#include "Common/SFSystem.h"
#include "FileSource/FrameRecords.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

struct SP_IndexInfo;

namespace Vidrel {

class IFileParserListener
{
public:
    virtual ~IFileParserListener() {}
    virtual void OnIndexEntry(PlayFrameRecord* record) = 0;
    virtual void OnIndexFinished() = 0;
    virtual void OnIndexCancelled() = 0;
    virtual void OnFileTime(uint32_t begin, uint32_t end) = 0;
    virtual void OnIndexProgress(int32_t percent) = 0;
};

class CFileParser
{
public:
    explicit CFileParser(IFileParserListener* listener);
    // The owner calls Stop first.
    virtual ~CFileParser();
    CFileParser(const CFileParser&) = delete;
    CFileParser& operator=(const CFileParser&) = delete;

    // 1 when the index thread runs (one already running goes on with its file); 0 when it cannot
    // start, or when the stream parser refuses the file.
    int Start(const char* path, uint64_t resume);
    void Stop();

    // The stream parser's file-parser handle the frames are read back through; 0 when none.
    int GetHandle() const { return m_handle.load(); }

    // Block sizes and search limits of the time estimate.
    enum
    {
        kScanBlock = 65536,
        kWideScanBlock = 1048576,
        kHeadBlocks = 5,
        kTailSteps = 30
    };

private:
    static unsigned int threadProc(void* arg);
    void ParseThread();
    static int OnIndex(void* parser, SP_FrameInfo* frame, SP_IndexInfo* index, int percent, void* user);
    static int OnFileInfo(void* parser, const void* info, void* user);
    int AddIndexEntry(SP_FrameInfo* frame, SP_IndexInfo* index);
    void EstimateFileTime();
    int ScanFileTime(double& begin, double& end, uint32_t blockSize, bool unlimited, int parser);
    char* takePath();
    // Holds an indexing callback until the handle its frames are read back through is known;
    // false when the parser is stopping.
    bool waitForHandle();

    IFileParserListener* m_listener;
    PlayFrameRecord m_entry;
    uint32_t m_videoCount;
    double m_msPosition;
    CSFThread m_thread;
    std::mutex m_pathLock; // guards m_path against a Start while the thread reads it
    char* m_path;
    std::atomic<int32_t> m_stop;
    std::atomic<int> m_handle;
    std::atomic<uint64_t> m_resume;
    std::atomic<bool> m_running;
    std::mutex m_gateLock;
    std::condition_variable m_gate;
    bool m_published;
};

} // namespace Vidrel

#endif
