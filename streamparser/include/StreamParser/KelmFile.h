// Read-only access to objects of the cloud store ("kelm://user:password@host:port/object"),
// through the adapter library loaded beside this library's module.
#ifndef ORVEX_STREAMPARSER_KELMFILE_H
#define ORVEX_STREAMPARSER_KELMFILE_H

#include "StreamParser/FileAnalyzer.h"

#include <cstdint>
#include <string>

namespace Orvex {
namespace StreamParser {

// Connection block of the adapter's kelmCreate (136 bytes).
struct KelmConnection
{
    const char* host;
    int32_t port;
    const char* user;
    const char* password;
    uint8_t reserved[104];
};
static_assert(sizeof(KelmConnection) == 136, "connection block is 136 bytes");

class CKelmFile : public IFileManipulate
{
public:
    explicit CKelmFile(const KelmConnection* connection);
    ~CKelmFile() override;
    CKelmFile(const CKelmFile&) = delete;
    CKelmFile& operator=(const CKelmFile&) = delete;

    bool Open(const char* path, int mode) override;
    bool Close() override;
    bool IsOpen() override;
    int64_t Write(const void*, int64_t) override { return 0; }
    int64_t Read(void* data, int64_t length) override;
    int64_t GetLength() override;
    bool Seek(int64_t offset, int whence) override;
    // The path as given, password included (callers reopen with it); never print it: see
    // redactKelmPath.
    const char* GetPath() override { return m_path.c_str(); }
    bool IsValid() const { return m_valid; }

    // The access object for a cloud path, opened for reading; null when the path is not one.
    static IFileManipulate* Make(const char* path);

private:
    // The block goes over as an untyped pointer: the adapter is a separate library with its own
    // declaration of the same 136-byte layout.
    typedef int64_t (*CreateFn)(const void*);
    typedef void (*CloseFn)(int64_t);
    typedef int64_t (*OpenFileFn)(int64_t, const char*, int);
    typedef int32_t (*ReadFn)(int64_t, void*, int32_t);
    typedef int32_t (*SeekFn)(int64_t, int64_t, int32_t);
    typedef int64_t (*TellFn)(int64_t);
    typedef void (*CloseFileFn)(int64_t);
    typedef int (*ValidFn)(int64_t);
    typedef int (*LastErrorFn)();
    typedef const char* (*ErrorMsgFn)(int);

    bool fileValid();
    void wipePath();
    // " (error N: text)" of the adapter's last failure on this thread, or "".
    std::string failureText();

    bool m_valid = false;
    std::string m_path;
    CSPMutex m_lock;
    int64_t m_cachedLength = -1;
    int64_t m_store = 0;
    int64_t m_file = 0;
    CreateFn m_create = nullptr;
    CloseFn m_close = nullptr;
    OpenFileFn m_openFile = nullptr;
    ReadFn m_read = nullptr;
    SeekFn m_seek = nullptr;
    TellFn m_tell = nullptr;
    CloseFileFn m_closeFile = nullptr;
    ValidFn m_storeValid = nullptr;
    ValidFn m_fileValid = nullptr;
    LastErrorFn m_lastError = nullptr;
    ErrorMsgFn m_errorMsg = nullptr;
};

} // namespace StreamParser
} // namespace Orvex

#endif
