// Files through replaceable file-system back ends chosen by path prefix; CFile with 32-bit and
// CLfsFile with 64-bit positions.
#ifndef ORVEX_INFRA_FILE_H
#define ORVEX_INFRA_FILE_H

#include <cstddef>
#include <cstdint>

namespace Orvex {
namespace Infra {

// Filled by findfirst, findnext and stat.
struct FileEntryInfo
{
    char name[260];    // found entry's name, or for stat the path asked for
    uint16_t mode;     // found entry: 1 read-only, 2 hidden, 16 directory, 32 archive;
                       // stat: 0x4000 directory, 0x8000 regular, 0x0100 readable, 0x0080 writable
    int64_t createTime; // seconds since 1970 (UTC)
    int64_t accessTime;
    int64_t writeTime;
    int64_t size;
};

enum FileAttribute : uint16_t
{
    fileAttrReadOnly = 1,
    fileAttrHidden = 2,
    fileAttrSystem = 4,
    fileAttrDirectory = 16,
    fileAttrArchive = 32,
};

// Back end of the file layer. Handles are opaque; the default back end hands out C streams.
class IFileSystem
{
public:
    virtual ~IFileSystem() {}
    virtual void* fopen(const char* path, const char* mode) = 0;
    virtual int fclose(void* file) = 0;
    virtual size_t fread(void* buffer, size_t size, size_t count, void* file) = 0;
    virtual size_t fwrite(const void* buffer, size_t size, size_t count, void* file) = 0;
    virtual int fflush(void* file) = 0;
    virtual int fseek(void* file, long offset, int whence) = 0;
    virtual long ftell(void* file) = 0;
    virtual char* fgets(char* buffer, int size, void* file) = 0;
    virtual int fputs(const char* text, void* file) = 0;
    virtual int rename(const char* oldPath, const char* newPath) = 0;
    virtual int remove(const char* path) = 0;
    // Search handle, negative on failure or when nothing matches.
    virtual intptr_t findfirst(const char* pattern, FileEntryInfo* info) = 0;
    // Negative at the end.
    virtual int findnext(intptr_t handle, FileEntryInfo* info) = 0;
    virtual int findclose(intptr_t handle) = 0;
    virtual int mkdir(const char* path) = 0;
    virtual int rmdir(const char* path) = 0;
    // 0 on success, -1 on failure.
    virtual int statfs(const char* path, uint64_t* freeForCaller, uint64_t* total, uint64_t* freeBytes) = 0;
    // mode 0 exists, 2 write, 4 read, 6 read and write; 0 when allowed.
    virtual int access(const char* path, int mode) = 0;
    virtual int stat(const char* path, FileEntryInfo* info) = 0;
    // A descriptor-level transfer; returns the number of bytes moved.
    virtual int64_t fdOperation(int descriptor, intptr_t arg1, int64_t arg2);
    virtual int fseek64(void* file, int64_t offset, int whence);
    virtual int64_t ftell64(void* file);
};

// The back end over the C library.
class FileDefaultOpt : public IFileSystem
{
public:
    static FileDefaultOpt* instance();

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
    intptr_t findfirst(const char* pattern, FileEntryInfo* info) override;
    int findnext(intptr_t handle, FileEntryInfo* info) override;
    int findclose(intptr_t handle) override;
    int mkdir(const char* path) override;
    int rmdir(const char* path) override;
    int statfs(const char* path, uint64_t* freeForCaller, uint64_t* total, uint64_t* freeBytes) override;
    int access(const char* path, int mode) override;
    int stat(const char* path, FileEntryInfo* info) override;
    // Not supported: -1.
    int64_t fdOperation(int descriptor, intptr_t arg1, int64_t arg2) override;
    int fseek64(void* file, int64_t offset, int whence) override;
    int64_t ftell64(void* file) override;
};

// Puts a back end under a path prefix (at most 31 prefixes); a null back end removes the prefix.
void registerFileSystem(const char* prefix, IFileSystem* backEnd);
// The back end of the first registered prefix that begins the path, else the default one.
IFileSystem* fileSystemFor(const char* path);

// Open modes: the low four bits choose the access, the rest are flags.
enum FileOpenMode : unsigned int
{
    modeRead = 0,
    modeWrite = 1,
    modeReadWrite = 2,
    modeNoInherit = 0x80, // the descriptor is closed on exec (mode letter "e")
    modeCreate = 0x1000,
    modeNoTruncate = 0x2000, // keep the contents (append)
};

// The C mode text of an open mode ("rb", "wb", "ab", "rb+", "wb+", "ab+", plus "e"); empty for an
// undefined access.
void fileModeText(unsigned int mode, char text[8]);

class CFile
{
public:
    CFile();
    virtual ~CFile();
    CFile(const CFile&) = delete;
    CFile& operator=(const CFile&) = delete;

    virtual bool open(const char* path, unsigned int mode);
    virtual void close();
    // The whole file in a buffer the file owns until unload, close, the next open or destruction.
    // Null for an empty or unreadable file, or while a buffer is loaded.
    virtual unsigned char* load(const char* path);
    virtual void unload();
    virtual int read(void* buffer, uint32_t size);
    virtual int write(const void* buffer, uint32_t size);
    virtual void flush();
    virtual uint32_t seek(int32_t offset, int whence);
    virtual uint32_t getPosition();
    virtual uint32_t getLength();
    virtual char* gets(char* buffer, int size);
    virtual int puts(const char* text);
    virtual bool isOpen();
    virtual int64_t fdOperation(intptr_t arg1, int64_t arg2);

    static bool rename(const char* oldPath, const char* newPath);
    static bool remove(const char* path);
    static bool makeDirectory(const char* path);
    static bool removeDirectory(const char* path);
    static bool getFreeSpace(const char* path, uint64_t* freeForCaller, uint64_t* total, uint64_t* freeBytes);
    static bool access(const char* path, int mode);
    static bool stat(const char* path, FileEntryInfo* info);

    struct Internal;

private:
    Internal* m_internal;
};

class CLfsFile
{
public:
    CLfsFile();
    virtual ~CLfsFile();
    CLfsFile(const CLfsFile&) = delete;
    CLfsFile& operator=(const CLfsFile&) = delete;

    virtual bool open(const char* path, unsigned int mode);
    virtual void close();
    virtual unsigned char* load(const char* path);
    virtual void unload();
    virtual int64_t read(void* buffer, uint64_t size);
    virtual int64_t write(const void* buffer, uint64_t size);
    virtual void flush();
    virtual uint64_t seek(int64_t offset, int whence);
    virtual uint64_t getPosition();
    virtual uint64_t getLength();
    virtual char* gets(char* buffer, uint64_t size);
    virtual int puts(const char* text);
    virtual bool isOpen();
    virtual int64_t fdOperation(intptr_t arg1, int64_t arg2);

    static bool rename(const char* oldPath, const char* newPath);
    static bool remove(const char* path);
    static bool makeDirectory(const char* path);
    static bool removeDirectory(const char* path);
    static bool getFreeSpace(const char* path, uint64_t* freeForCaller, uint64_t* total, uint64_t* freeBytes);
    static bool access(const char* path, int mode);
    static bool stat(const char* path, FileEntryInfo* info);

    struct Internal;

private:
    Internal* m_internal;
};

} // namespace Infra
} // namespace Orvex

#endif
