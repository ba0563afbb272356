// File back-ends: ordinary files, cloud-store objects ("kelm://") and recorder disk recordings
// ("/mnt/...") behind one small interface, chosen from the path alone.
#ifndef VIDREL_COMMON_FILEIMPL_H
#define VIDREL_COMMON_FILEIMPL_H

#include "Infra/File.h"

#include <cstdint>
#include <string>

namespace Vidrel {

struct FileStat
{
    uint64_t createTime; // seconds since 1970 (0 for recorder disk files)
    uint64_t modifyTime;
    uint64_t size;
};

// Told by the recorder disk back-end of the index a recording carries at its head.
class IFileIndexListener
{
public:
    virtual ~IFileIndexListener() {}
    virtual void OnDiskIndex(const uint8_t* records, uint32_t byteLength, uint32_t fileSizeLow,
                             uint32_t fileSizeHigh) = 0;
};

enum
{
    FILE_MODE_READ = 1,
    FILE_MODE_WRITE = 2
};

enum
{
    FILE_KIND_LOCAL = 1,
    FILE_KIND_KELM = 2,
    FILE_KIND_QZ = 3
};

class IFileImpl
{
public:
    virtual ~IFileImpl() {}
    virtual int Open(const char* path, int32_t mode) = 0;
    virtual void Close() = 0;
    virtual int GetStat(FileStat* stat) = 0;
    // Bytes read; 0 on failure or at the end.
    virtual int Read(void* buffer, uint32_t length) = 0;
    virtual int Write(const void* buffer, uint32_t length) = 0;
    // A signed 64-bit offset in two halves; with origin 2 the distance back from the end is
    // given as a positive number.
    virtual int Seek(uint32_t low, uint32_t high, int32_t origin) = 0;
    virtual int OpenEx(const char* path, int32_t mode, IFileIndexListener* listener)
    {
        (void)listener;
        return Open(path, mode);
    }
};

class CFileLocal : public IFileImpl
{
public:
    CFileLocal();
    ~CFileLocal() override;
    int Open(const char* path, int32_t mode) override;
    void Close() override;
    int GetStat(FileStat* stat) override;
    int Read(void* buffer, uint32_t length) override;
    int Write(const void* buffer, uint32_t length) override;
    int Seek(uint32_t low, uint32_t high, int32_t origin) override;

private:
    int m_fd;
    FileStat m_stat;
};

class CFileKelm : public IFileImpl
{
public:
    CFileKelm();
    ~CFileKelm() override;
    int Open(const char* path, int32_t mode) override;
    void Close() override;
    int GetStat(FileStat* stat) override;
    int Read(void* buffer, uint32_t length) override;
    int Write(const void* buffer, uint32_t length) override;
    int Seek(uint32_t low, uint32_t high, int32_t origin) override;

    // Immediate retries of a read the adapter answers with 0 ("ask again").
    enum { kReadRetries = 64 };

private:
    void forgetPassword();

    std::string m_host;
    uint32_t m_port;
    std::string m_user;
    std::string m_password;
    std::string m_object;
    uint64_t m_store;
    uint64_t m_file;
};

class CFileQZ : public IFileImpl
{
public:
    CFileQZ();
    ~CFileQZ() override;
    // Not supported: recorder disk files open through OpenEx.
    int Open(const char* path, int32_t mode) override;
    int OpenEx(const char* path, int32_t mode, IFileIndexListener* listener) override;
    void Close() override;
    int GetStat(FileStat* stat) override;
    int Read(void* buffer, uint32_t length) override;
    int Write(const void* buffer, uint32_t length) override;
    int Seek(uint32_t low, uint32_t high, int32_t origin) override;

private:
    void* m_file;
    uint64_t m_size;
};

// The infrastructure file layer over the recorder disk file system, so that the stream parser
// reads recorder disk paths through it.
class CFileSystem : public Orvex::Infra::IFileSystem
{
public:
    void* fopen(const char* path, const char* mode) override;
    int fclose(void* file) override;
    size_t fread(void* buffer, size_t size, size_t count, void* file) override;
    size_t fwrite(const void* buffer, size_t size, size_t count, void* file) override;
    int fflush(void* file) override;
    int fseek(void* file, long offset, int whence) override;
    long ftell(void* file) override;
    char* fgets(char* buffer, int size, void* file) override;
    int fputs(const char* text, void* file) override;
    int rename(const char* oldPath, const char* newPath) override;
    int remove(const char* path) override;
    intptr_t findfirst(const char* pattern, Orvex::Infra::FileEntryInfo* info) override;
    int findnext(intptr_t handle, Orvex::Infra::FileEntryInfo* info) override;
    int findclose(intptr_t handle) override;
    int mkdir(const char* path) override;
    int rmdir(const char* path) override;
    int statfs(const char* path, uint64_t* freeForCaller, uint64_t* total, uint64_t* freeBytes) override;
    int access(const char* path, int mode) override;
    int stat(const char* path, Orvex::Infra::FileEntryInfo* info) override;
    int64_t fdOperation(int descriptor, intptr_t arg1, int64_t arg2) override;
    int fseek64(void* file, int64_t offset, int whence) override;
    int64_t ftell64(void* file) override;
};

// The cloud store's status record of an open object (kKelmStatSize bytes): creation and change
// times and the 64-bit size, little-endian.
const uint32_t kKelmStatSize = 32;
void readKelmStat(const uint8_t* record, FileStat* stat);

int getFileKind(const char* path);
// Null for another kind or exhausted memory.
IFileImpl* createFileImpl(int kind);
// 1 when the slot was empty and the path's back-end opened for reading; the back-end stands in
// the slot while it opens, so that the listener can read through it.
int openFileImpl(const char* path, IFileImpl** slot, int32_t* openMark, IFileIndexListener* listener);
void closeFileImpl(IFileImpl** slot, int32_t* openMark);
int seekFileImpl(IFileImpl** slot, uint32_t low, uint32_t high, int32_t origin);

// The path as it may be logged: the password of a cloud path, wherever the scheme stands in it,
// is replaced by asterisks.
std::string maskPathForLog(const char* path);

} // namespace Vidrel

#endif
