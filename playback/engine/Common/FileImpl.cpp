#include "Common/FileImpl.h"

#include "Common/PlayCommon.h"
#include "Common/RecorderDiskFiles.h"
#include "StreamParser/KelmFile.h"
#include "StreamParser/Utils.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Vidrel {

namespace {

const char kKelmScheme[] = "kelm://";
// Used both to recognise a recorder path and to register the recorder file system, so the two
// cannot drift apart.
const char kRecorderPrefix[] = "/mnt/";

// Widens the high half before the shift, since shifting a 32-bit value by 32 is undefined. High 1
// and low 0x10 give 0x100000010; both halves 0xFFFFFFFF give -1, so a caller can pass a negative
// distance.
int64_t joinOffset(uint32_t low, uint32_t high) { return int64_t(uint64_t(high) << 32 | low); }

// Overwrites a secret before its memory goes back.
void wipe(std::string& s)
{
    if (s.empty())
        return;
    // The volatile pointer keeps the compiler from dropping these writes as stores to memory that
    // nobody reads again.
    volatile char* p = &s[0];
    for (size_t i = 0; i < s.size(); ++i)
        p[i] = 0;
    // Clearing comes last: the loop above runs over size(), which is 0 afterwards.
    s.clear();
}

} // namespace

// Gives a form of the path fit for the log. Text before the scheme is kept, the rest goes through
// redactKelmPath, and a path without the scheme is returned unchanged. Null becomes "(null)", so
// the result can always be printed with %s.
std::string maskPathForLog(const char* path)
{
    if (!path)
        return std::string("(null)");
    const char* scheme = std::strstr(path, kKelmScheme);
    if (!scheme)
        return std::string(path);
    // Everything after a scheme that does not parse is hidden: it may hold the password.
    return std::string(path, size_t(scheme - path)) + Orvex::StreamParser::redactKelmPath(scheme);
}

// Chooses the class for a path. The kelm scheme is searched for anywhere in the text and is tested
// first, so it wins even in a path that begins with /mnt/; the recorder prefix counts only at the
// start.
int getFileKind(const char* path)
{
    if (!path)
        return FILE_KIND_LOCAL;
    if (std::strstr(path, kKelmScheme))
        return FILE_KIND_KELM;
    // The size less one leaves out the terminating zero, so five characters are compared: "/mnt/a"
    // matches, while "/mnt" alone does not and is treated as a local file.
    if (std::strncmp(path, kRecorderPrefix, sizeof kRecorderPrefix - 1) == 0)
        return FILE_KIND_QZ;
    return FILE_KIND_LOCAL;
}

// The caller owns the object and deletes it. Null means an unknown kind or no memory.
IFileImpl* createFileImpl(int kind)
{
    switch (kind)
    {
    case FILE_KIND_LOCAL:
        return new (std::nothrow) CFileLocal;
    case FILE_KIND_KELM:
        return new (std::nothrow) CFileKelm;
    case FILE_KIND_QZ:
        return new (std::nothrow) CFileQZ;
    default:
        return nullptr;
    }
}

// Returns 1 with an open file in the slot, or 0. A slot that is already filled is refused, so an
// open file is never overwritten and lost; close it first. The mark is set only on success and
// left alone on failure.
int openFileImpl(const char* path, IFileImpl** slot, int32_t* openMark, IFileIndexListener* listener)
{
    if (!slot || *slot || !path)
        return 0;
    IFileImpl* impl = createFileImpl(getFileKind(path));
    if (!impl)
        return 0;
    *slot = impl;
    // The slot already holds the object while OpenEx runs, so code reached through the listener
    // finds it there. On failure the slot is emptied before the delete and never points at a freed
    // object.
    if (!impl->OpenEx(path, FILE_MODE_READ, listener))
    {
        *slot = nullptr;
        delete impl;
        return 0;
    }
    if (openMark)
        *openMark = 1;
    return 1;
}

// Can be called repeatedly: an empty slot is skipped, and the mark is reset either way.
void closeFileImpl(IFileImpl** slot, int32_t* openMark)
{
    if (slot && *slot)
    {
        (*slot)->Close();
        delete *slot;
        *slot = nullptr;
    }
    if (openMark)
        *openMark = 0;
}

int seekFileImpl(IFileImpl** slot, uint32_t low, uint32_t high, int32_t origin)
{
    if (!slot || !*slot)
        return 0;
    return (*slot)->Seek(low, high, origin);
}

// ---------------------------------------------------------------------------------------------
// Local files

CFileLocal::CFileLocal() : m_fd(-1), m_stat() {}

CFileLocal::~CFileLocal() { Close(); }

int CFileLocal::Open(const char* path, int32_t mode)
{
    // Reopening the same object first releases the earlier descriptor, which would otherwise leak.
    Close();
    m_stat = FileStat();
    if (!path)
        return 0;
    // The values are a snapshot taken before the open. GetStat returns this copy, so it does not
    // follow later growth, and in write mode it describes the file as it was before O_TRUNC
    // emptied it.
    struct stat st;
    if (::stat(path, &st) == 0)
    {
        m_stat.createTime = uint64_t(st.st_ctime);
        m_stat.modifyTime = uint64_t(st.st_mtime);
        m_stat.size = uint64_t(st.st_size);
    }
    if (mode == FILE_MODE_READ)
        m_fd = ::open(path, O_RDONLY | O_CLOEXEC);
    else if (mode == FILE_MODE_WRITE)
        m_fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // A mode other than read or write leaves the descriptor at -1 and so fails here.
    return m_fd >= 0 ? 1 : 0;
}

void CFileLocal::Close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    // The -1 makes a second Close harmless; the destructor relies on this after an explicit Close.
    m_fd = -1;
}

int CFileLocal::GetStat(FileStat* stat)
{
    if (!stat)
        return 0;
    *stat = m_stat;
    return 1;
}

int CFileLocal::Read(void* buffer, uint32_t length)
{
    if (m_fd < 0 || !buffer)
        return 0;
    // One call may return less than asked; the callers expect the whole length up to the end.
    uint32_t done = 0;
    while (done < length)
    {
        const ssize_t n = ::read(m_fd, static_cast<char*>(buffer) + done, length - done);
        // A signal can interrupt the call before any byte arrives; that is neither an error nor
        // the end of the file, so the read is repeated.
        if (n < 0 && errno == EINTR)
            continue;
        // End of file and a real error both stop the loop, and the bytes gathered so far are
        // returned. Asking for 100 bytes with 30 left gives 30.
        if (n <= 0)
            break;
        done += uint32_t(n);
    }
    return int(done);
}

// Writes everything or reports 0. After a failure part of the data may already be in the file and
// the position may have moved.
int CFileLocal::Write(const void* buffer, uint32_t length)
{
    if (m_fd < 0 || !buffer)
        return 0;
    uint32_t done = 0;
    while (done < length)
    {
        const ssize_t n = ::write(m_fd, static_cast<const char*>(buffer) + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return 0;
        done += uint32_t(n);
    }
    return int(done);
}

int CFileLocal::Seek(uint32_t low, uint32_t high, int32_t origin)
{
    if (m_fd < 0)
        return 0;
    int64_t offset = joinOffset(low, high);
    int whence = SEEK_SET;
    if (origin == 1)
        whence = SEEK_CUR;
    else if (origin == 2)
    {
        whence = SEEK_END;
        // The caller gives the distance back from the end as a positive number, while lseek wants
        // it negative. Offset 100 with origin 2 in a 1000-byte file becomes -100 and lands on byte
        // 900.
        offset = -offset;
    }
    return ::lseek(m_fd, off_t(offset), whence) < 0 ? 0 : 1;
}

// ---------------------------------------------------------------------------------------------
// Cloud objects through the adapter

namespace {

// Entry points of the adapter library. The pointers may be called only when usable is true, which
// means that every one of them was found.
struct KelmBinding
{
    typedef int (*LastErrorFn)();
    typedef int (*ValidFn)(int64_t);
    typedef int64_t (*CreateFn)(const void*);
    typedef void (*CloseFn)(int64_t);
    typedef int64_t (*OpenFileFn)(int64_t, const char*, int32_t);
    typedef int32_t (*ReadFn)(int64_t, void*, uint32_t);
    typedef int32_t (*SeekFn)(int64_t, int64_t, int32_t);
    typedef int32_t (*StatFn)(int64_t, void*);

    bool usable = false;
    LastErrorFn lastError = nullptr;
    ValidFn storeValid = nullptr;
    ValidFn fileValid = nullptr;
    CreateFn create = nullptr;
    CloseFn close = nullptr;
    OpenFileFn openFile = nullptr;
    CloseFn closeFile = nullptr;
    ReadFn read = nullptr;
    SeekFn seek = nullptr;
    StatFn getFileStat = nullptr;
};

// Looks up one symbol. It can only turn the flag to false, so the caller starts it as true and a
// single missing symbol spoils the whole set.
template <class F>
void bind(void* lib, const char* name, F* out, bool* all)
{
    *out = reinterpret_cast<F>(::dlsym(lib, name));
    if (!*out)
        *all = false;
}

// Made once per process, at the first use; two ports may open their first cloud files at once.
const KelmBinding& kelmBinding()
{
    static KelmBinding binding;
    static std::once_flag once;
    // Concurrent first callers wait here until the table is complete. A failed load is not tried
    // again: usable then stays false for the life of the process.
    std::call_once(once, [] {
        void* lib = loadLibraryFromModuleDir("KelmAdapter.dll");
        if (!lib)
        {
            PLAY_LOG(PLAY_LOG_ERROR, "Load KelmAdapter library fail");
            return;
        }
        bool all = true;
        bind(lib, "kelmGetLastError", &binding.lastError, &all);
        bind(lib, "isKelmHandleValid", &binding.storeValid, &all);
        bind(lib, "isKelmFileHandleValid", &binding.fileValid, &all);
        bind(lib, "kelmCreate", &binding.create, &all);
        bind(lib, "kelmClose", &binding.close, &all);
        bind(lib, "kelmOpenFile", &binding.openFile, &all);
        bind(lib, "kelmCloseFile", &binding.closeFile, &all);
        bind(lib, "kelmRead", &binding.read, &all);
        bind(lib, "kelmSeek", &binding.seek, &all);
        bind(lib, "kelmGetFileStat", &binding.getFileStat, &all);
        if (all)
            PLAY_LOG(PLAY_LOG_WARN, "Load symbol success");
        else
            PLAY_LOG(PLAY_LOG_ERROR, "Load symbol fail");
        binding.usable = all;
    });
    return binding;
}

// Little-endian fields of the adapter's stat record and of the recorder disk head.
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

} // namespace

// The record must hold at least 32 bytes. The size is stored as two halves, the low one at 24 and
// the high one at 28: low 0 with high 1 means 4294967296 bytes.
void readKelmStat(const uint8_t* record, FileStat* stat)
{
    stat->createTime = le32(record + 12);
    stat->modifyTime = le32(record + 16);
    stat->size = uint64_t(le32(record + 24)) | uint64_t(le32(record + 28)) << 32;
}

CFileKelm::CFileKelm() : m_port(0), m_store(0), m_file(0) {}

CFileKelm::~CFileKelm()
{
    Close();
    forgetPassword();
}

void CFileKelm::forgetPassword() { wipe(m_password); }

int CFileKelm::Open(const char* path, int32_t mode)
{
    PLAY_LOG(PLAY_LOG_INFO, "Filename=%s, filemode=%d", maskPathForLog(path).c_str(), mode);
    Orvex::StreamParser::KelmPathParts parts;
    if (!Orvex::StreamParser::splitKelmPath(path, &parts) || parts.path.empty())
    {
        wipe(parts.password);
        PLAY_LOG(PLAY_LOG_ERROR, "Parse url fail");
        return 0;
    }
    m_host = parts.host;
    // Keeps the port within 16 bits.
    m_port = uint32_t(parts.port) & 0xFFFF;
    m_user = parts.user;
    forgetPassword();
    m_password = parts.password;
    // The parsed parts hold a second copy of the password, which is overwritten as soon as the
    // member has its own.
    wipe(parts.password);
    m_object = parts.path;
    const KelmBinding& k = kelmBinding();
    if (!k.usable)
    {
        PLAY_LOG(PLAY_LOG_ERROR, "Kelm load symbol fail");
        return 0;
    }
    Orvex::StreamParser::KelmConnection c;
    std::memset(&c, 0, sizeof c);
    // The record only points into the member strings, so they must stay unchanged until create
    // returns.
    c.host = m_host.c_str();
    c.port = int32_t(m_port);
    c.user = m_user.c_str();
    c.password = m_password.c_str();
    m_store = uint64_t(k.create(&c));
    // The adapter has what it needs; the password is not kept longer than the login.
    forgetPassword();
    if (!k.storeValid(int64_t(m_store)))
    {
        PLAY_LOG(PLAY_LOG_ERROR, "Kelm create fail.errorno=%d", k.lastError());
        m_store = 0;
        return 0;
    }
    m_file = uint64_t(k.openFile(int64_t(m_store), m_object.c_str(), mode));
    if (!k.fileValid(int64_t(m_file)))
    {
        // The error is read before the store is closed, as another adapter call could replace it.
        PLAY_LOG(PLAY_LOG_ERROR, "Kelm open file fail.errorno=%d", k.lastError());
        m_file = 0;
        // The store was opened only for this file, so a failed open gives it back and leaves both
        // handles at 0, which the other methods take as not open.
        k.close(int64_t(m_store));
        m_store = 0;
        return 0;
    }
    PLAY_LOG(PLAY_LOG_WARN, "Kelm initfile success");
    return 1;
}

void CFileKelm::Close()
{
    // Leaving here for an object that was never opened also keeps its destructor from loading the
    // adapter library.
    if (!m_store && !m_file)
        return;
    const KelmBinding& k = kelmBinding();
    if (!k.usable)
        return;
    // The file goes first, because it was opened through the store.
    if (m_file)
        k.closeFile(int64_t(m_file));
    if (m_store)
        k.close(int64_t(m_store));
    m_file = 0;
    m_store = 0;
    PLAY_LOG(PLAY_LOG_INFO, "Kelm close file");
}

int CFileKelm::GetStat(FileStat* stat)
{
    const KelmBinding& k = kelmBinding();
    if (!k.usable || !stat || !m_file)
        return 0;
    uint8_t record[kKelmStatSize] = {};
    const int r = k.getFileStat(int64_t(m_file), record);
    if (!r)
    {
        PLAY_LOG(PLAY_LOG_ERROR, "Kelm getfilestat fail.errorno=%d", k.lastError());
        return 0;
    }
    readKelmStat(record, stat);
    PLAY_LOG(PLAY_LOG_INFO, "Kelm getstat ok");
    return r;
}

int CFileKelm::Read(void* buffer, uint32_t length)
{
    const KelmBinding& k = kelmBinding();
    if (!k.usable || !buffer || !m_file)
        return 0;
    int32_t n = 0;
    // A bounded number of immediate retries: an adapter that answers 0 for good must not hold
    // the reader for ever.
    for (int tries = 0; tries <= kReadRetries; ++tries)
    {
        n = k.read(int64_t(m_file), buffer, length);
        // Data and negative error codes both end the loop; only 0 is tried again. At the end of
        // the object this costs kReadRetries + 1 calls before 0 is returned.
        if (n != 0)
            break;
    }
    PLAY_LOG(PLAY_LOG_INFO, "Kelm read success.readnum=%d", n);
    // Errors are folded into 0, so a caller cannot tell them from the end. A short read is
    // returned as it is, without the filling loop of the local class.
    return n > 0 ? n : 0;
}

int CFileKelm::Write(const void*, uint32_t) { return 0; }

int CFileKelm::Seek(uint32_t low, uint32_t high, int32_t origin)
{
    const KelmBinding& k = kelmBinding();
    if (!k.usable || !m_file)
        return 0;
    int64_t offset = joinOffset(low, high);
    if (origin == 2)
        offset = -offset;
    const int32_t r = k.seek(int64_t(m_file), offset, origin);
    if (!r)
        PLAY_LOG(PLAY_LOG_ERROR, "Kelm seek fail.errorno=%d", k.lastError());
    else
        PLAY_LOG(PLAY_LOG_INFO, "Kelm seek success=%d", r);
    return r;
}

// ---------------------------------------------------------------------------------------------
// Recorder disk files

namespace {

// Its address is handed to the file layer, so it needs static storage.
CFileSystem g_recorderFileSystem;

std::atomic<IRecorderDiskFiles*> g_recorderFiles{nullptr};

// The parser reads every recorder disk path through the recorder disk file system. One
// registration of the common prefix serves them all, so the file layer's small table of
// prefixes never fills however many recordings are opened.
void registerRecorderFileSystem()
{
    static std::once_flag once;
    std::call_once(once, [] { Orvex::Infra::registerFileSystem(kRecorderPrefix, &g_recorderFileSystem); });
}

const uint32_t kDiskHeadSize = 64;
const uint32_t kDiskIndexSection = 1;

} // namespace

// The provider is not owned and must outlive its use. Open files keep only their handle, not the
// provider that made it, so replacing the provider while files are open would send their handles
// to the new one.
void setRecorderDiskFiles(IRecorderDiskFiles* provider) { g_recorderFiles.store(provider); }

IRecorderDiskFiles* recorderDiskFiles() { return g_recorderFiles.load(); }

CFileQZ::CFileQZ() : m_file(nullptr), m_size(0) {}

CFileQZ::~CFileQZ() { Close(); }

// Opening works only through OpenEx, which has the listener for the disk index.
int CFileQZ::Open(const char*, int32_t) { return 0; }

// Opens a recording and leaves it positioned at its first data byte. If the head carries the QZII
// mark and a listener is given, the index section is handed over on the way. A file shorter than
// the 64-byte head is refused.
int CFileQZ::OpenEx(const char* path, int32_t mode, IFileIndexListener* listener)
{
    registerRecorderFileSystem();
    if (mode != FILE_MODE_READ)
        return 1;
    // The provider is loaded once into a local, so the null test and the calls below use the same
    // pointer even if another thread replaces it.
    IRecorderDiskFiles* fs = recorderDiskFiles();
    if (!fs || !path || m_file)
        return 0;
    m_file = fs->qz_fopen(path, "rb");
    if (!m_file)
        return 0;
    uint8_t head[kDiskHeadSize];
    if (fs->qz_fseek(m_file, 0, 0) != 0 || fs->qz_fread(head, 1, sizeof head, m_file) != sizeof head)
    {
        Close();
        return 0;
    }
    fs->qz_fseek(m_file, 0, 2);
    const int64_t size = fs->qz_ftell(m_file);
    // A failed ftell counts as size 0. GetStat then reports failure, and no index section passes
    // the bounds test below.
    m_size = size > 0 ? uint64_t(size) : 0;
    if (std::memcmp(head, "QZII", 4) != 0)
    {
        // Without the mark the 64 bytes are ordinary data, so reading starts again from byte 0.
        fs->qz_fseek(m_file, 0, 0);
        return 1;
    }
    if (listener)
    {
        for (uint32_t d = 0; d < 4; ++d)
        {
            // The head holds four entries of 12 bytes from byte 12: kind, offset and length. The
            // last starts at 48 and ends at 60, inside the 64 bytes read.
            const uint8_t* section = head + 12 + 12 * d;
            if (le32(section) != kDiskIndexSection)
                continue;
            const uint32_t offset = le32(section + 4);
            // The bounds test adds in 64 bits, because offset 0xFFFFFFF0 with length 0x20 would
            // wrap to 0x10 in 32 bits and pass. It also limits the offset to what the signed
            // 32-bit seek can take.
            const uint32_t length = le32(section + 8);
            // A section that cannot lie inside the recording is not read.
            if (length == 0 || uint64_t(offset) + length > m_size || offset > 0x7FFFFFFFu)
                break;
            uint8_t* records = new (std::nothrow) uint8_t[length];
            if (!records)
                break;
            size_t got = 0;
            if (fs->qz_fseek(m_file, int32_t(offset), 0) == 0)
                got = fs->qz_fread(records, 1, length, m_file);
            // The listener gets the number of bytes really read, which may be less than the
            // section's length, and the file size in two halves. The buffer is freed right after
            // the call, so the listener must copy what it wants to keep.
            if (got > 0)
                listener->OnDiskIndex(records, uint32_t(got), uint32_t(m_size), uint32_t(m_size >> 32));
            delete[] records;
            // Only the first index section is used.
            break;
        }
    }
    // The index read has moved the position, so this seek must come last for the first Read to
    // return recording data.
    const uint32_t dataOffset = le32(head + 4);
    fs->qz_fseek(m_file, int32_t(dataOffset), 0);
    return 1;
}

void CFileQZ::Close()
{
    IRecorderDiskFiles* fs = recorderDiskFiles();
    if (m_file && fs)
        fs->qz_fclose(m_file);
    m_file = nullptr;
    m_size = 0;
}

int CFileQZ::GetStat(FileStat* stat)
{
    // Size 0 stands for not open or not known. On success only the size is filled; the other
    // fields keep their defaults.
    if (!stat || m_size == 0)
        return 0;
    *stat = FileStat();
    stat->size = m_size;
    return 1;
}

int CFileQZ::Read(void* buffer, uint32_t length)
{
    IRecorderDiskFiles* fs = recorderDiskFiles();
    if (!fs || !m_file || !buffer)
        return 0;
    // With an element size of 1 the result is a count of bytes.
    return int(fs->qz_fread(buffer, 1, length, m_file));
}

int CFileQZ::Write(const void*, uint32_t) { return 0; }

int CFileQZ::Seek(uint32_t low, uint32_t, int32_t origin)
{
    IRecorderDiskFiles* fs = recorderDiskFiles();
    if (!fs || !m_file)
        return 0;
    // Recorder disk offsets are 32-bit.
    int32_t offset = int32_t(low);
    if (origin == 2)
        offset = -offset;
    // The provider answers 0 for success, while this interface answers 1.
    return fs->qz_fseek(m_file, offset, origin) == 0 ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------
// The file layer over the recorder disk

void* CFileSystem::fopen(const char* path, const char* mode)
{
    IRecorderDiskFiles* fs = recorderDiskFiles();
    return fs ? fs->qz_fopen(path, mode) : nullptr;
}

// Like the other forwarders here, it takes the provider anew on each call and has a fixed answer
// when none is set.
int CFileSystem::fclose(void* file)
{
    IRecorderDiskFiles* fs = recorderDiskFiles();
    return fs ? fs->qz_fclose(file) : 0;
}

size_t CFileSystem::fread(void* buffer, size_t, size_t count, void* file)
{
    IRecorderDiskFiles* fs = recorderDiskFiles();
    return fs ? fs->qz_fread(buffer, 1, count, file) : 0;
}

int CFileSystem::fseek(void* file, long offset, int whence)
{
    IRecorderDiskFiles* fs = recorderDiskFiles();
    return fs ? fs->qz_fseek(file, int32_t(offset), whence) : -1;
}

long CFileSystem::ftell(void* file)
{
    IRecorderDiskFiles* fs = recorderDiskFiles();
    // This one uses the provider's 32-bit position, ftell64 the wider one.
    return fs ? long(fs->qz_ftell32(file)) : -1;
}

int CFileSystem::fseek64(void* file, int64_t offset, int whence)
{
    IRecorderDiskFiles* fs = recorderDiskFiles();
    // Only the low 32 bits reach the provider. Small negative distances survive the casts: -64
    // becomes 0xFFFFFFC0 and then -64 again.
    return fs ? fs->qz_fseek(file, int32_t(uint32_t(uint64_t(offset))), whence) : -1;
}

int64_t CFileSystem::ftell64(void* file)
{
    IRecorderDiskFiles* fs = recorderDiskFiles();
    return fs ? fs->qz_ftell(file) : -1;
}

// The recorder disk is read-only through this layer: the calls that would change it do nothing,
// and fwrite reports that no items were written.
size_t CFileSystem::fwrite(const void*, size_t, size_t, void*) { return 0; }
int CFileSystem::fflush(void*) { return 0; }
char* CFileSystem::fgets(char*, int, void*) { return nullptr; }
int CFileSystem::fputs(const char*, void*) { return 0; }
int CFileSystem::rename(const char*, const char*) { return 0; }
int CFileSystem::remove(const char*) { return 0; }
intptr_t CFileSystem::findfirst(const char*, Orvex::Infra::FileEntryInfo*) { return 0; }
int CFileSystem::findnext(intptr_t, Orvex::Infra::FileEntryInfo*) { return 0; }
int CFileSystem::findclose(intptr_t) { return 0; }
int CFileSystem::mkdir(const char*) { return 0; }
int CFileSystem::rmdir(const char*) { return 0; }

// Each of the three pointers may be null.
int CFileSystem::statfs(const char*, uint64_t* freeForCaller, uint64_t* total, uint64_t* freeBytes)
{
    // Success must not leave the caller's values unset.
    for (uint64_t* v : {freeForCaller, total, freeBytes})
        if (v)
            *v = 0;
    return 0;
}

// Answers 0 without looking at the path, so it says nothing about whether the file exists.
int CFileSystem::access(const char*, int) { return 0; }

int CFileSystem::stat(const char*, Orvex::Infra::FileEntryInfo* info)
{
    // A zero size makes the file layer ask the open file for its length.
    if (info)
        std::memset(info, 0, sizeof *info);
    return 0;
}

int64_t CFileSystem::fdOperation(int, intptr_t, int64_t) { return 0; }

} // namespace Vidrel
