#include "StreamParser/KelmFile.h"

#include "StreamParser/SPLog.h"
#include "StreamParser/Utils.h"

#include <openssl/crypto.h>

#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <new>

namespace Orvex {
namespace StreamParser {

namespace {

void wipe(std::string& s)
{
    if (!s.empty())
        OPENSSL_cleanse(&s[0], s.size());
    s.clear();
}

// Looked for each time a cloud object is made until found (an adapter installed later is used);
// once found it stays loaded for the life of the process.
void* adapter()
{
    static std::mutex lock;
    static void* handle = nullptr;
    std::lock_guard<std::mutex> hold(lock);
    if (!handle)
        handle = SP_LoadLibraryBesideModule("KelmAdapter.dll");
    return handle;
}

template <class F>
F lookup(void* lib, const char* name)
{
    return reinterpret_cast<F>(dlsym(lib, name));
}

// Registered at start-up, so that the first file parser already finds cloud paths.
struct Registrar
{
    Registrar() { registerCloudFileMaker(&CKelmFile::Make); }
} g_registrar;

} // namespace

CKelmFile::CKelmFile(const KelmConnection* connection)
{
    void* lib = adapter();
    if (!lib)
        return;
    m_create = lookup<CreateFn>(lib, "kelmCreate");
    m_close = lookup<CloseFn>(lib, "kelmClose");
    m_openFile = lookup<OpenFileFn>(lib, "kelmOpenFile");
    m_read = lookup<ReadFn>(lib, "kelmRead");
    m_seek = lookup<SeekFn>(lib, "kelmSeek");
    m_tell = lookup<TellFn>(lib, "kelmTell");
    m_closeFile = lookup<CloseFileFn>(lib, "kelmCloseFile");
    m_storeValid = lookup<ValidFn>(lib, "isKelmHandleValid");
    m_fileValid = lookup<ValidFn>(lib, "isKelmFileHandleValid");
    m_lastError = lookup<LastErrorFn>(lib, "kelmGetLastError");
    m_errorMsg = lookup<ErrorMsgFn>(lib, "kelmGetErrorMsg");
    if (!m_create)
        return;
    m_store = m_create(connection);
    m_valid = true;
}

CKelmFile::~CKelmFile()
{
    Close();
    if (m_close && m_storeValid && m_storeValid(m_store))
    {
        m_close(m_store);
        m_store = 0;
    }
    wipePath();
}

void CKelmFile::wipePath() { wipe(m_path); }

std::string CKelmFile::failureText()
{
    // The adapter keeps the reason of its last failure per thread, so it must be asked right after.
    if (!m_valid)
        return " (no cloud adapter)";
    if (!m_lastError || !m_errorMsg)
        return std::string();
    const int code = m_lastError();
    if (code == 0)
        return std::string();
    const char* text = m_errorMsg(code);
    return " (error " + std::to_string(code) + (text && *text ? std::string(": ") + text : std::string()) + ")";
}

bool CKelmFile::fileValid() { return m_fileValid && m_file != 0 && m_fileValid(m_file) == 1; }

IFileManipulate* CKelmFile::Make(const char* path)
{
    KelmPathParts parts;
    // The object path must not be empty: a path ending at the "/" is no cloud path.
    if (!splitKelmPath(path, &parts) || parts.path.empty())
        return nullptr;
    KelmConnection c;
    std::memset(&c, 0, sizeof c);
    c.host = parts.host.c_str();
    c.port = parts.port;
    c.user = parts.user.c_str();
    c.password = parts.password.c_str();
    CKelmFile* f = new (std::nothrow) CKelmFile(&c);
    wipe(parts.password);
    if (f && !f->Open(path, 0))
        SP_LOGW("cloud object not opened: %s%s", redactKelmPath(path).c_str(), f->failureText().c_str());
    return f;
}

bool CKelmFile::Open(const char* path, int mode)
{
    CSPAutoMutexLock lock(m_lock);
    if (!m_valid || !m_openFile || !m_fileValid || !m_storeValid || !m_storeValid(m_store) || mode != 0 || !path)
        return false;
    if (fileValid() && m_closeFile)
        m_closeFile(m_file);
    m_file = 0;
    m_cachedLength = -1;
    wipePath();
    m_path = path;
    KelmPathParts parts;
    if (!splitKelmPath(path, &parts) || parts.path.empty())
        return false;
    wipe(parts.password);
    m_file = m_openFile(m_store, parts.path.c_str(), 1);
    return fileValid();
}

bool CKelmFile::Close()
{
    CSPAutoMutexLock lock(m_lock);
    if (!m_valid)
        return false;
    if (!m_closeFile)
        return true;
    if (fileValid())
    {
        m_closeFile(m_file);
        m_file = 0;
    }
    return true;
}

bool CKelmFile::IsOpen()
{
    CSPAutoMutexLock lock(m_lock);
    return m_valid && fileValid();
}

int64_t CKelmFile::Read(void* data, int64_t length)
{
    CSPAutoMutexLock lock(m_lock);
    if (!m_valid || !m_read || !fileValid() || length <= 0 || !data)
        return 0;
    int64_t done = 0;
    while (done < length)
    {
        const int64_t left = length - done;
        const int32_t want = left > 0x40000000 ? 0x40000000 : static_cast<int32_t>(left);
        const int32_t got = m_read(m_file, static_cast<uint8_t*>(data) + done, want);
        if (got > 0)
        {
            done += got;
            continue;
        }
        if (got == -1 && m_closeFile)
        {
            // The adapter says the object is no longer usable.
            m_closeFile(m_file);
            m_file = 0;
        }
        break;
    }
    return done;
}

int64_t CKelmFile::GetLength()
{
    CSPAutoMutexLock lock(m_lock);
    if (!m_valid)
        return -1;
    if (m_cachedLength >= 0)
        return m_cachedLength;
    if (!m_seek || !m_tell || !fileValid())
        return -1;
    const int64_t here = m_tell(m_file);
    if (m_seek(m_file, 0, 2) != 1)
        return -1;
    const int64_t length = m_tell(m_file);
    // A length whose seek back failed would leave later reads at the end of the object.
    if (here < 0 || m_seek(m_file, here, 0) != 1)
        return -1;
    m_cachedLength = length;
    return length;
}

bool CKelmFile::Seek(int64_t offset, int whence)
{
    CSPAutoMutexLock lock(m_lock);
    return m_valid && m_seek && fileValid() && m_seek(m_file, offset, whence) == 1;
}

} // namespace StreamParser
} // namespace Orvex
