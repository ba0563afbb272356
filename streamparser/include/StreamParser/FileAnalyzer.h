// Object behind a file-parser handle: file access, the index thread, the index table and the
// per-format file objects.
#ifndef ORVEX_STREAMPARSER_FILEANALYZER_H
#define ORVEX_STREAMPARSER_FILEANALYZER_H

#include "StreamParser/ParseBase.h"
#include "StreamParser/QZAVStream.h"
#include "StreamParser/StreamAnalyzer.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace Orvex {
namespace Infra {
class CLfsFile;
}
namespace StreamParser {

class CSPMutex
{
public:
    void Enter() { m_mutex.lock(); }
    void Leave() { m_mutex.unlock(); }

private:
    std::recursive_mutex m_mutex;
};

class CSPAutoMutexLock
{
public:
    explicit CSPAutoMutexLock(CSPMutex& m) : m_mutex(&m) { m_mutex->Enter(); }
    ~CSPAutoMutexLock() { Release(); }
    void Release()
    {
        if (m_mutex)
            m_mutex->Leave();
        m_mutex = nullptr;
    }
    CSPAutoMutexLock(const CSPAutoMutexLock&) = delete;
    CSPAutoMutexLock& operator=(const CSPAutoMutexLock&) = delete;

private:
    CSPMutex* m_mutex;
};

class CSPThread
{
public:
    virtual ~CSPThread() { Join(); }
    virtual void ThreadBody() = 0;
    bool Start();
    void Join();
    bool IsStarted() const { return m_started; }

protected:
    std::atomic<bool> m_keepRunning{false};

private:
    bool m_started = false;
    std::thread m_thread;
};

// File access.
class IFileManipulate
{
public:
    virtual ~IFileManipulate() = default;
    virtual bool Open(const char* path, int mode) = 0;
    virtual bool Close() = 0;
    virtual bool IsOpen() = 0;
    virtual int64_t Write(const void* data, int64_t length) = 0;
    virtual int64_t Read(void* data, int64_t length) = 0;
    virtual int64_t GetLength() = 0;
    virtual bool Seek(int64_t offset, int whence) = 0;
    virtual const char* GetPath() = 0;
};

namespace Detail {
void smartPtrAddRef(void* object);
// True when the count reached zero (the caller then destroys the object).
bool smartPtrRelease(void* object);
} // namespace Detail

// Shares file access objects; the counts live in one process-wide map.
template <class T>
class CSPSmartPtr
{
public:
    CSPSmartPtr() = default;
    explicit CSPSmartPtr(T* p) : m_p(p)
    {
        if (m_p)
            Detail::smartPtrAddRef(m_p);
    }
    CSPSmartPtr(const CSPSmartPtr& o) : m_p(o.m_p)
    {
        if (m_p)
            Detail::smartPtrAddRef(m_p);
    }
    CSPSmartPtr& operator=(const CSPSmartPtr& o)
    {
        if (this != &o)
        {
            T* old = m_p;
            m_p = o.m_p;
            if (m_p)
                Detail::smartPtrAddRef(m_p);
            drop(old);
        }
        return *this;
    }
    ~CSPSmartPtr() { drop(m_p); }
    T* get() const { return m_p; }
    T* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }
    void reset()
    {
        T* old = m_p;
        m_p = nullptr;
        drop(old);
    }

private:
    static void drop(T* p)
    {
        if (p && Detail::smartPtrRelease(p))
            delete p;
    }
    T* m_p = nullptr;
};

class CSPFile : public IFileManipulate
{
public:
    CSPFile();
    ~CSPFile() override;
    bool Open(const char* path, int mode) override;
    bool Close() override;
    bool IsOpen() override;
    int64_t Write(const void* data, int64_t length) override;
    int64_t Read(void* data, int64_t length) override;
    int64_t GetLength() override;
    bool Seek(int64_t offset, int whence) override;
    const char* GetPath() override { return m_path.c_str(); }

private:
    std::string m_path;
    CSPMutex m_mutex;
    Infra::CLfsFile* m_file;
};

class CNullFileManip : public IFileManipulate
{
public:
    bool Open(const char*, int) override { return false; }
    bool Close() override { return false; }
    bool IsOpen() override { return false; }
    int64_t Write(const void*, int64_t) override { return 0; }
    int64_t Read(void*, int64_t) override { return 0; }
    int64_t GetLength() override { return 1; }
    bool Seek(int64_t, int) override { return false; }
    const char* GetPath() override { return "Null"; }
};

// Access object for "kelm://" paths, provided by the cloud-file access when it is built in.
typedef IFileManipulate* (*CloudFileMaker)(const char* path);
void registerCloudFileMaker(CloudFileMaker maker);

CSPSmartPtr<IFileManipulate> createFileManipulate(const char* path, int mode);

typedef SP_IndexStatistics IndexStatistics;

class IIndexCallBack
{
public:
    virtual ~IIndexCallBack() = default;
    virtual int OnIndex(SP_IndexInfo* index, SP_FrameInfo* frame) = 0;
    virtual int OnIndexDone(const IndexStatistics* statistics) = 0;
};

class IFileAnalzyer
{
public:
    virtual ~IFileAnalzyer() = default;
    virtual int ParseFile(CSPSmartPtr<IFileManipulate>* source, IIndexCallBack* receiver) = 0;
    virtual int ParseFileRange(CSPSmartPtr<IFileManipulate>* source, IIndexCallBack* receiver, int64_t offset,
                               int64_t length) = 0;
    virtual int GetProgress(int* percent) = 0;
    virtual int GetFrameByIndex(SP_IndexInfo* index, SP_FrameInfo* frame) = 0;
    virtual void Stop() = 0;
    virtual int SetExtInfo(int type, const char* data, int length) { (void)type; (void)data; (void)length; return 0; }
    // Reads what the file says of its tracks, on the opener's thread before the file is indexed:
    // a file in which nothing can be played fails its open (refuseUnplayable).
    virtual int Prepare(CSPSmartPtr<IFileManipulate>* source) { (void)source; return SP_OK; }
};

// Logs why nothing in a file can be played; the error its open fails with.
int refuseUnplayable(const char* why);

// What a stream object gave: pictures or sound, and any whole one of a codec that is read.
struct CodecsSeen : IFrameCallBack
{
    int OnFrame(SP_FrameInfo* f) override;
    bool any = false, read = false;
};

// Hands the file's first `limit` bytes (all of a shorter file, its end told as the index pass
// tells it) to `stream`, a throwaway one, a block at a time, until it gives a picture or sound of a
// codec that is read; the file is left at its start, *bytesRead the bytes handed.
int readPrefix(IFileManipulate* source, IStreamAnalzyer* stream, int64_t limit, CodecsSeen* seen, int64_t* bytesRead);

// A file read by one of the library's stream objects.
class CFileParseBase : public IFileAnalzyer, public IFrameCallBack
{
public:
    // Takes the stream object; null when it is null or memory is short.
    static CFileParseBase* WithStream(IStreamAnalzyer* stream);
    template <class File>
    static File* WithStreamAs(IStreamAnalzyer* stream)
    {
        if (!stream)
            return nullptr;
        File* file = new (std::nothrow) File(stream);
        if (!file)
            delete stream;
        return file;
    }
    explicit CFileParseBase(IStreamAnalzyer* stream);
    ~CFileParseBase() override;

    // Refuses a file in whose first 16 MiB (those the format was told from) a stream object of
    // the same kind finds no picture or sound of a codec that is read.
    int Prepare(CSPSmartPtr<IFileManipulate>* source) override;
    int ParseFile(CSPSmartPtr<IFileManipulate>* source, IIndexCallBack* receiver) override;
    int ParseFileRange(CSPSmartPtr<IFileManipulate>* source, IIndexCallBack* receiver, int64_t offset,
                       int64_t length) override;
    int GetProgress(int* percent) override;
    int GetFrameByIndex(SP_IndexInfo* index, SP_FrameInfo* frame) override;
    void Stop() override { m_stopRequested = true; }
    int SetExtInfo(int type, const char* data, int length) override;
    int OnFrame(SP_FrameInfo* frame) override;

protected:
    int parse(CSPSmartPtr<IFileManipulate>* source, IIndexCallBack* receiver, int64_t offset, int64_t length, bool range);
    // After the last block: lets the format deliver the frame that waits for the next start code.
    virtual int EndOfInput();

    ByteBlock m_extInfo;
    CLogicData m_parseBuffer;
    IStreamAnalzyer* m_stream;
    IIndexCallBack* m_receiver = nullptr;
    int64_t m_totalLength = 0;
    int64_t m_bytesRead = 0;
    std::atomic<int32_t> m_progress{0};
    int64_t m_rangeOffset = 0;
    int64_t m_rangeLength = 0;
    std::atomic<bool> m_stopRequested{false};
    CSPSmartPtr<IFileManipulate> m_reader;
    std::vector<uint8_t> m_frameBuffer;
    std::vector<uint8_t> m_remade; // the last frame read back whose data the stream object made
    int32_t m_lastKeyFrameRate = 0;
    IndexStatistics m_statistics{};
    uint64_t m_durationMs = 0;
};

// QZAV files: frames read back are described again and decrypted when a key is set.
class CQZAVFile : public CFileParseBase
{
public:
    CQZAVFile();
    // Not refused for holding no frame: a recording is opened while it is still being written,
    // before its first frame is whole.
    int Prepare(CSPSmartPtr<IFileManipulate>*) override { return SP_OK; }
    int GetFrameByIndex(SP_IndexInfo* index, SP_FrameInfo* frame) override;
    // type 1: the AES key for frames read back (and, before indexing starts, for indexing).
    int SetExtInfo(int type, const char* data, int length) override;
    void SetIndexing(bool running) { m_indexing = running; }

private:
    CQZAVStream m_readBack;
    std::atomic<bool> m_indexing{false};
};

class CFileAnalyzer : public IIndexCallBack, public CSPThread, public IGetError
{
public:
    CFileAnalyzer();
    ~CFileAnalyzer() override;
    CFileAnalyzer(const CFileAnalyzer&) = delete;
    CFileAnalyzer& operator=(const CFileAnalyzer&) = delete;

    virtual int SetExtInfo(int type, const char* data, int length);
    int Open(int streamType, const char* path, SP_IndexCallback indexCallback, SP_EndCallback endCallback, void* user);
    // Indexes only [offset, offset+length) when set before Open.
    void SetRange(int64_t offset, int64_t length)
    {
        m_rangeOffset = offset;
        m_rangeLength = length;
    }
    int GetFrameByIndexInfo(SP_IndexInfo* index, SP_FrameInfo* out);
    int GetIndexProgress(int* percent);
    int OnIndex(SP_IndexInfo* index, SP_FrameInfo* frame) override;
    int OnIndexDone(const IndexStatistics* statistics) override;
    void Close();
    int GetLastError() override { return m_lastError; }
    int GetStreamType() const { return m_streamType; }
    size_t EntryCount();
    // Indexed frames of the kinds in the mask: 1 video key, 2 video P, 4 video B, 8 audio,
    // 16 data frames; -1 all.
    int GetFrameCount(int mask, int* count);
    // The length of the file as it was when opened (0 before).
    int64_t GetFileLength() const { return m_fileLength; }

    void ThreadBody() override;

private:
    struct Entry
    {
        SP_IndexInfo index;
        SP_FrameInfo frame;
    };
    bool chooseFileParser();

    ByteBlock m_extInfo;
    int32_t m_extType = -1;
    void* m_user = nullptr;
    SP_IndexCallback m_indexCallback = nullptr;
    SP_EndCallback m_endCallback = nullptr;
    CSPSmartPtr<IFileManipulate> m_source;
    int64_t m_rangeOffset = -1;
    int64_t m_rangeLength = -1;
    CError m_error;
    std::atomic<int32_t> m_lastError{0};
    IFileAnalzyer* m_fileObject = nullptr;
    std::map<int64_t, size_t> m_indexMap;
    std::vector<Entry> m_entries;
    CLogicData m_sniffBuffer;
    int32_t m_streamType = 0;
    std::atomic<int64_t> m_fileLength{0};
    CSPMutex m_lock;
};

} // namespace StreamParser
} // namespace Orvex

#endif
