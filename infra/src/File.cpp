/*
 * Opens, reads, writes and inspects files through a back end chosen by path prefix. CFile and
 * CLfsFile share the FileCore template, with 32-bit and 64-bit sizes, which keeps the stream
 * handle, a cached position and length, and the buffer made by load(). open() turns mode bits into
 * a C mode string and looks the path up in s_backEnds; later calls on the object stay with that
 * back end until it is closed. Paths with no registered prefix go to FileDefaultOpt, which wraps
 * the C library and POSIX calls. A back end must therefore be registered before its paths are
 * opened.
 */
#include "Infra/File.h"
#include "Infra/AtExit.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "Infra/Log.h"

namespace Orvex {
namespace Infra {

namespace {

// Kernel thread id, used only to label log lines; it is not a pthread_t.
int fileThreadId() { return int(::syscall(SYS_gettid)); }

// Largest piece CLfsFile passes to a back end in one call, equal to the largest 32-bit int. It
// also bounds gets(), whose size is narrowed to int.
const uint64_t kMaxPiece = 2147483647u;

// ---- back-end table --------------------------------------------------------------

struct BackEndEntry
{
    // An empty prefix marks a free slot, and static storage makes the whole table start out free.
    char prefix[256];
    IFileSystem* fs;
};

const int kBackEnds = 31;
BackEndEntry s_backEnds[kBackEnds];

// ---- directory searches of the default back end ------------------------------------

struct Search
{
    // Search has no destructor and copies share this pointer, so the stream must be closed by hand
    // exactly once.
    DIR* dir = nullptr;
    std::string folder;
    std::string pattern;
};

// Guards both the table of open searches and the handle counter.
std::mutex s_searchLock;
std::map<intptr_t, Search> s_searches;
// Handles count up from 1 and so stay apart from -1, the failure result of findfirst().
intptr_t s_nextSearch = 1;

// Advances the directory stream to the next name that fits the pattern and fills info; false means
// no further match. With no fnmatch flags a leading dot is matched by a wildcard, so "*" also
// yields "." and "..".
bool nextMatch(Search& s, FileEntryInfo* info)
{
    while (dirent* e = ::readdir(s.dir)) {
        if (::fnmatch(s.pattern.c_str(), e->d_name, 0) != 0)
            continue;
        std::memset(info, 0, sizeof *info);
        std::snprintf(info->name, sizeof info->name, "%s", e->d_name);
        const std::string full = s.folder + "/" + e->d_name;
        struct stat st;
        // stat follows links, so a dangling link fails here. It is still reported as a match, with
        // its name set and the other fields left zero.
        if (::stat(full.c_str(), &st) == 0) {
            uint16_t attr = 0;
            if (S_ISDIR(st.st_mode))
                attr |= fileAttrDirectory;
            else
                attr |= fileAttrArchive;
            if (::access(full.c_str(), W_OK) != 0)
                attr |= fileAttrReadOnly;
            if (e->d_name[0] == '.' && std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                attr |= fileAttrHidden;
            info->mode = attr;
            // struct stat carries no creation time on Linux; st_ctime is the last status change.
            info->createTime = st.st_ctime;
            info->accessTime = st.st_atime;
            info->writeTime = st.st_mtime;
            info->size = st.st_size;
        }
        return true;
    }
    return false;
}

std::atomic<FileDefaultOpt*> s_default{nullptr};
std::mutex s_defaultLock;

void destroyDefault() { delete s_default.exchange(nullptr); }

} // namespace

// ---------------------------------------------------------------------------------
// IFileSystem defaults

int64_t IFileSystem::fdOperation(int, intptr_t, int64_t) { return 0; }
// A back end that does not override the 64-bit pair reports failure, which FileCore turns into
// position 0.
int IFileSystem::fseek64(void*, int64_t, int) { return -1; }
int64_t IFileSystem::ftell64(void*) { return -1; }

// ---------------------------------------------------------------------------------
// FileDefaultOpt

FileDefaultOpt* FileDefaultOpt::instance()
{
    // Fast path without the lock. The acquire load pairs with the release store below, so the
    // object is seen fully built.
    FileDefaultOpt* p = s_default.load(std::memory_order_acquire);
    if (p)
        return p;
    std::lock_guard<std::mutex> g(s_defaultLock);
    // Looks again under the lock, since another thread may have created the object while this one
    // waited.
    p = s_default.load(std::memory_order_relaxed);
    if (!p) {
        p = new FileDefaultOpt;
        s_default.store(p, std::memory_order_release);
        if (atModuleExit(&destroyDefault) != 0)
            logInfo("%s:%s atexit failed, line : %d\n", __FILE__, "Orvex::Infra::FileDefaultOpt::instance",
                    __LINE__);
    }
    return p;
}

void* FileDefaultOpt::fopen(const char* path, const char* mode)
{
    // An empty mode is the caller's mistake; it opens nothing.
    if (!path || !mode || !*mode) {
        errno = EINVAL;
        return nullptr;
    }
    // The mode letters are turned into open flags by hand so that the descriptor can be opened
    // first. "rb" leaves 0, which is read-only; "wb" gives O_CREAT, O_TRUNC and O_WRONLY; "ab+"
    // gives O_APPEND, O_CREAT and O_RDWR.
    int flags = 0;
    const bool plus = std::strchr(mode, '+') != nullptr;
    const bool r = std::strchr(mode, 'r') != nullptr;
    const bool w = std::strchr(mode, 'w') != nullptr;
    const bool a = std::strchr(mode, 'a') != nullptr;
    if (a)
        flags |= O_APPEND;
    if (!r)
        flags |= O_CREAT;
    if (plus)
        flags |= O_RDWR;
    if (w)
        flags |= O_TRUNC;
    if (!plus && !r && (w || a))
        flags |= O_WRONLY;
    if (std::strchr(mode, 'e'))
        flags |= O_CLOEXEC;
    const int fd = ::open(path, flags, 0666);
    if (fd < 0)
        return nullptr;
    // On success the stream owns the descriptor and fclose() closes both. On failure the
    // descriptor is still ours and has to be closed here.
    FILE* f = ::fdopen(fd, mode);
    if (!f) {
        ::close(fd);
        return nullptr;
    }
    ::setvbuf(f, nullptr, _IOFBF, 16384);
    return f;
}

int FileDefaultOpt::fclose(void* file) { return ::fclose(static_cast<FILE*>(file)); }
size_t FileDefaultOpt::fread(void* buffer, size_t size, size_t count, void* file)
{
    return ::fread(buffer, size, count, static_cast<FILE*>(file));
}
size_t FileDefaultOpt::fwrite(const void* buffer, size_t size, size_t count, void* file)
{
    return ::fwrite(buffer, size, count, static_cast<FILE*>(file));
}
int FileDefaultOpt::fflush(void* file) { return ::fflush(static_cast<FILE*>(file)); }
int FileDefaultOpt::fseek(void* file, long offset, int whence) { return ::fseek(static_cast<FILE*>(file), offset, whence); }
long FileDefaultOpt::ftell(void* file) { return ::ftell(static_cast<FILE*>(file)); }
char* FileDefaultOpt::fgets(char* buffer, int size, void* file) { return ::fgets(buffer, size, static_cast<FILE*>(file)); }
// The C library returns some non-negative value on success; it is reduced to 0 so that callers
// need to test only for -1.
int FileDefaultOpt::fputs(const char* text, void* file)
{
    return ::fputs(text, static_cast<FILE*>(file)) == EOF ? -1 : 0;
}
int FileDefaultOpt::rename(const char* oldPath, const char* newPath) { return ::rename(oldPath, newPath); }
int FileDefaultOpt::remove(const char* path) { return ::remove(path); }

intptr_t FileDefaultOpt::findfirst(const char* pattern, FileEntryInfo* info)
{
    if (!pattern || !info)
        return -1;
    Search s;
    const char* slash = std::strrchr(pattern, '/');
    if (slash) {
        s.folder.assign(pattern, size_t(slash - pattern));
        if (s.folder.empty())
            s.folder = "/";
        s.pattern = slash + 1;
    } else {
        s.folder = ".";
        s.pattern = pattern;
    }
    s.dir = ::opendir(s.folder.c_str());
    if (!s.dir)
        return -1;
    // No handle will reach the caller, so the stream is closed now.
    if (!nextMatch(s, info)) {
        ::closedir(s.dir);
        errno = ENOENT;
        return -1;
    }
    std::lock_guard<std::mutex> g(s_searchLock);
    const intptr_t h = s_nextSearch++;
    // The table entry takes over the directory stream; the local copy goes out of scope without
    // closing it.
    s_searches[h] = s;
    return h;
}

// Returns -1 at the end of the directory as well as for an unknown handle. The entry stays in the
// table after the last match until findclose() removes it.
int FileDefaultOpt::findnext(intptr_t handle, FileEntryInfo* info)
{
    // Held during the directory read too, so findclose() on another thread cannot close the stream
    // in the middle.
    std::lock_guard<std::mutex> g(s_searchLock);
    auto it = s_searches.find(handle);
    if (it == s_searches.end() || !info)
        return -1;
    return nextMatch(it->second, info) ? 0 : -1;
}

int FileDefaultOpt::findclose(intptr_t handle)
{
    std::lock_guard<std::mutex> g(s_searchLock);
    auto it = s_searches.find(handle);
    if (it == s_searches.end())
        return -1;
    ::closedir(it->second.dir);
    s_searches.erase(it);
    return 0;
}

int FileDefaultOpt::mkdir(const char* path) { return ::mkdir(path, 0777); }
int FileDefaultOpt::rmdir(const char* path) { return ::rmdir(path); }

// Each output pointer may be null when the caller does not need that number. Block counts are in
// units of f_frsize: 1000 blocks of 4096 give 4096000 bytes. They are widened first so that the
// product is computed in 64 bits.
int FileDefaultOpt::statfs(const char* path, uint64_t* freeForCaller, uint64_t* total, uint64_t* freeBytes)
{
    struct statvfs v;
    if (!path || ::statvfs(path, &v) != 0)
        return -1;
    // f_bavail leaves out blocks reserved for privileged users, while f_bfree further down
    // includes them.
    if (freeForCaller)
        *freeForCaller = uint64_t(v.f_bavail) * v.f_frsize;
    if (total)
        *total = uint64_t(v.f_blocks) * v.f_frsize;
    if (freeBytes)
        *freeBytes = uint64_t(v.f_bfree) * v.f_frsize;
    return 0;
}

// Bit 2 asks for writing and bit 4 for reading, so 6 asks for both; with neither bit only
// existence is checked.
int FileDefaultOpt::access(const char* path, int mode)
{
    int m = F_OK;
    if (mode & 2)
        m |= W_OK;
    if (mode & 4)
        m |= R_OK;
    return path && ::access(path, m) == 0 ? 0 : -1;
}

// Fills mode differently from the directory search: type bits and the owner's permissions instead
// of attribute flags. A regular file with permissions 0644 gives 0x8000 | 0x180 = 0x8180. The name
// is the path as passed in.
int FileDefaultOpt::stat(const char* path, FileEntryInfo* info)
{
    struct stat st;
    if (!path || !info || ::stat(path, &st) != 0)
        return -1;
    std::memset(info, 0, sizeof *info);
    std::snprintf(info->name, sizeof info->name, "%s", path);
    uint16_t mode = 0;
    if (S_ISDIR(st.st_mode))
        mode |= 0x4000;
    if (S_ISREG(st.st_mode))
        mode |= 0x8000;
    mode |= uint16_t(st.st_mode & (S_IRUSR | S_IWUSR | S_IXUSR));
    info->mode = mode;
    info->createTime = st.st_ctime;
    info->accessTime = st.st_atime;
    info->writeTime = st.st_mtime;
    info->size = st.st_size;
    return 0;
}

int64_t FileDefaultOpt::fdOperation(int, intptr_t, int64_t) { return -1; }

int FileDefaultOpt::fseek64(void* file, int64_t offset, int whence)
{
    return ::fseeko(static_cast<FILE*>(file), off_t(offset), whence);
}

int64_t FileDefaultOpt::ftell64(void* file) { return int64_t(::ftello(static_cast<FILE*>(file))); }

// ---------------------------------------------------------------------------------
// Back-end table

void registerFileSystem(const char* prefix, IFileSystem* backEnd)
{
    // One function does both jobs: a non-null back end takes the first free slot, and a null one
    // frees the first slot with this exact prefix. When all 31 slots are taken, a registration is
    // ignored. Only the pointer is stored, so the back end must outlive its entry.
    if (!prefix)
        return;
    if (backEnd) {
        for (BackEndEntry& e : s_backEnds) {
            if (e.prefix[0] == '\0') {
                std::snprintf(e.prefix, sizeof e.prefix, "%s", prefix);
                e.fs = backEnd;
                return;
            }
        }
        return;
    }
    for (BackEndEntry& e : s_backEnds) {
        if (e.prefix[0] != '\0' && std::strncmp(e.prefix, prefix, 256) == 0) {
            e.prefix[0] = '\0';
            e.fs = nullptr;
            return;
        }
    }
}

// The first matching slot wins, not the longest prefix. If "a:" sits before "a:b", the path
// "a:b/x" goes to the back end of "a:". A null path gets the default back end.
IFileSystem* fileSystemFor(const char* path)
{
    if (path) {
        for (const BackEndEntry& e : s_backEnds) {
            if (e.prefix[0] != '\0' && std::strncmp(path, e.prefix, std::strlen(e.prefix)) == 0)
                return e.fs;
        }
    }
    return FileDefaultOpt::instance();
}

// Translates the mode bits into an fopen string. The longest result, such as "wb+e", easily fits
// the 8 bytes. An unknown access value gives an empty string, which FileCore::open() takes as a
// refusal.
void fileModeText(unsigned int mode, char text[8])
{
    const char* base = "";
    const bool create = (mode & modeCreate) != 0;
    const bool keep = (mode & modeNoTruncate) != 0;
    // The low four bits choose the access: 0 reads, 1 writes, 2 does both. Value 2 opens an
    // existing file with "rb+" unless modeCreate is set; then modeNoTruncate decides between "ab+"
    // and "wb+".
    switch (mode & 0xF) {
    case 0:
        base = "rb";
        break;
    case 1:
        base = keep ? "ab" : "wb";
        break;
    case 2:
        base = !create ? "rb+" : (keep ? "ab+" : "wb+");
        break;
    default:
        text[0] = '\0';
        return;
    }
    std::snprintf(text, 8, "%s%s", base, (mode & modeNoInherit) ? "e" : "");
}

// ---------------------------------------------------------------------------------
// The file object, for 32-bit (CFile) and 64-bit (CLfsFile) positions.

namespace {

// State and logic common to both file classes; Size sets the width of positions and lengths.
// position and length are cached here, so each operation that moves the stream must update them.
template <class Size>
struct FileCore
{
    void* handle = nullptr;
    // Buffer from load(), owned by this object and freed with std::free; callers must not free it.
    unsigned char* loaded = nullptr;
    Size length = 0;
    Size position = 0;
    // Never left null: it returns to the default back end whenever the file is closed or fails to
    // open.
    IFileSystem* fs = FileDefaultOpt::instance();

    // Selects the 64-bit or the long-based seek and tell calls of the back end.
    static constexpr bool wide = sizeof(Size) == 8;

    bool isOpen() const { return handle != nullptr; }

    int64_t tell() { return wide ? fs->ftell64(handle) : int64_t(fs->ftell(handle)); }
    int seekRaw(int64_t offset, int whence)
    {
        return wide ? fs->fseek64(handle, offset, whence) : fs->fseek(handle, long(offset), whence);
    }
    // A failed tell counts as position 0, which keeps -1 from turning into a huge unsigned value.
    Size tellPosition()
    {
        const int64_t p = tell();
        return p < 0 ? 0 : Size(p);
    }

    // The handle must go back to the back end that made it, so fs is reset only after fclose. The
    // loaded buffer is freed here too, so a pointer from load() does not outlive close().
    void close()
    {
        if (!handle)
            return;
        fs->fclose(handle);
        handle = nullptr;
        length = 0;
        position = 0;
        std::free(loaded);
        loaded = nullptr;
        fs = FileDefaultOpt::instance();
    }

    // close() returns early when there is no handle, so the buffer is released here separately;
    // freeing null does nothing.
    void unload()
    {
        close();
        std::free(loaded);
        loaded = nullptr;
    }

    // The previous file is closed before anything is checked, so a failed open leaves the object
    // closed, not on the old file.
    bool open(const char* path, unsigned int mode)
    {
        close();
        std::free(loaded);
        loaded = nullptr;
        char text[8];
        fileModeText(mode, text);
        if (!path || text[0] == '\0')
            return false;
        fs = fileSystemFor(path);
        handle = fs->fopen(path, text);
        if (!handle) {
            fs = FileDefaultOpt::instance();
            return false;
        }
        position = tellPosition();
        length = 0;
        // A file that is created or emptied has length 0, so only the other modes ask the back
        // end. If stat fails, length stays 0 and getLength() measures it later.
        if (!((mode & modeCreate) && !(mode & modeNoTruncate))) {
            FileEntryInfo info;
            if (fs->stat(path, &info) == 0)
                length = Size(uint64_t(info.size));
        }
        return true;
    }

    // Keeps length at least as large as position: with length 100, a write ending at 120 raises it
    // to 120.
    void grow()
    {
        if (position > length)
            length = position;
    }

    // Returns the new position, or 0 when the file is closed or the seek fails. Any whence other
    // than 1 or 2 counts from the start.
    Size seek(int64_t offset, int whence)
    {
        if (!handle)
            return 0;
        int64_t target;
        if (whence == 1)
            target = int64_t(position) + offset;
        else if (whence == 2)
            target = int64_t(length) + offset;
        else {
            whence = 0;
            target = offset;
        }
        // Already there, so the back end is not called: at position 100, both seek(100, 0) and
        // seek(0, 1) return 100. Seeks from the end always go through.
        if (whence != 2 && target == int64_t(position))
            return position;
        if (seekRaw(offset, whence) < 0)
            return 0;
        position = tellPosition();
        return position;
    }

    // Length 0 may mean empty or not yet known, so it is measured by seeking to the end.
    Size getLength()
    {
        if (handle && length == 0) {
            const int64_t was = tell();
            if (seekRaw(0, 2) >= 0) {
                const int64_t end = tell();
                length = end < 0 ? 0 : Size(end);
                // Puts the stream back where it was, so the cached position stays right; if the
                // old place could not be read, it goes to the start.
                seekRaw(was < 0 ? 0 : was, 0);
            }
        }
        return handle ? length : 0;
    }

    void flush()
    {
        if (!handle)
            return;
        fs->fflush(handle);
        position = tellPosition();
        grow();
    }

    // Returns 0 without writing when the file is closed or text is null; -1 is the back end's
    // failure.
    int puts(const char* text)
    {
        if (!handle || !text)
            return 0;
        const int r = fs->fputs(text, handle);
        if (r != -1) {
            position += Size(std::strlen(text));
            grow();
        }
        return r;
    }

    // Passes a back-end-specific request through. A positive result is taken as a number of bytes
    // moved and advances the position.
    int64_t fdOperation(intptr_t a, int64_t b)
    {
        if (!handle)
            return -1;
        // Only the default back end's handles are C streams with a descriptor.
        const int fd = fs == FileDefaultOpt::instance() ? ::fileno(static_cast<FILE*>(handle)) : -1;
        const int64_t r = fs->fdOperation(fd, a, b);
        if (r > 0) {
            position += Size(r);
            grow();
        }
        return r;
    }
};

} // namespace

struct CFile::Internal : FileCore<uint32_t>
{
};
struct CLfsFile::Internal : FileCore<uint64_t>
{
};

// ---- CFile -----------------------------------------------------------------------

CFile::CFile() : m_internal(new Internal) {}
CFile::~CFile()
{
    m_internal->unload();
    delete m_internal;
}

bool CFile::open(const char* path, unsigned int mode) { return m_internal->open(path, mode); }
void CFile::close() { m_internal->close(); }
void CFile::unload() { m_internal->unload(); }

// Reads the whole file into one buffer that stays with this object. It returns nullptr if a buffer
// is already held, because open() would free the one the caller may still use. An empty file also
// gives nullptr.
unsigned char* CFile::load(const char* path)
{
    Internal& f = *m_internal;
    if (f.loaded)
        return nullptr;
    if (!open(path, modeNoTruncate))
        return nullptr;
    // stat gave no size, so the length is taken from the end of the stream before the buffer is
    // allocated.
    if (f.length == 0) {
        f.seekRaw(0, 2);
        const int64_t end = f.tell();
        f.length = end < 0 ? 0 : uint32_t(end);
        f.seekRaw(0, 0);
        f.position = 0;
    }
    if (f.length == 0)
        return nullptr;
    f.loaded = static_cast<unsigned char*>(std::malloc(f.length));
    if (!f.loaded) {
        unload();
        return nullptr;
    }
    f.seekRaw(0, 0);
    const size_t got = f.fs->fread(f.loaded, 1, f.length, f.handle);
    f.position = uint32_t(got);
    // A partly filled buffer is not handed out: it is dropped and the file closed.
    if (got < f.length) {
        logError("[%s:%d] this:%p tid:%d, CFile::load(): filename(%s), length(%d), ret(%d), %s\n", __FILE__, __LINE__,
                 static_cast<void*>(this), fileThreadId(), path, int(f.length), int(got), std::strerror(errno));
        unload();
        return nullptr;
    }
    return f.loaded;
}

// Returns the bytes read, which may be fewer than asked for, or -1 when the file is not open.
int CFile::read(void* buffer, uint32_t size)
{
    Internal& f = *m_internal;
    if (!f.handle)
        return -1;
    const size_t n = f.fs->fread(buffer, 1, size, f.handle);
    f.position += uint32_t(n);
    return int(n);
}

int CFile::write(const void* buffer, uint32_t size)
{
    Internal& f = *m_internal;
    if (!f.handle)
        return -1;
    const size_t n = f.fs->fwrite(buffer, 1, size, f.handle);
    // Asked from the stream instead of added up, because in append mode the data lands at the end
    // whatever the position was.
    f.position = f.tellPosition();
    f.grow();
    return int(n);
}

void CFile::flush() { m_internal->flush(); }
uint32_t CFile::seek(int32_t offset, int whence) { return m_internal->seek(offset, whence); }
uint32_t CFile::getPosition() { return m_internal->handle ? m_internal->position : 0; }
uint32_t CFile::getLength() { return m_internal->getLength(); }

char* CFile::gets(char* buffer, int size)
{
    Internal& f = *m_internal;
    if (!f.handle)
        return nullptr;
    char* r = f.fs->fgets(buffer, size, f.handle);
    if (r)
        f.position += uint32_t(std::strlen(r));
    return r;
}

int CFile::puts(const char* text) { return m_internal->puts(text); }
bool CFile::isOpen() { return m_internal->isOpen(); }
int64_t CFile::fdOperation(intptr_t arg1, int64_t arg2) { return m_internal->fdOperation(arg1, arg2); }

// The back end is chosen by oldPath alone, and newPath is passed to it as given.
bool CFile::rename(const char* oldPath, const char* newPath)
{
    return fileSystemFor(oldPath)->rename(oldPath, newPath) == 0;
}
bool CFile::remove(const char* path) { return fileSystemFor(path)->remove(path) == 0; }
bool CFile::makeDirectory(const char* path) { return fileSystemFor(path)->mkdir(path) == 0; }
bool CFile::removeDirectory(const char* path) { return fileSystemFor(path)->rmdir(path) == 0; }
bool CFile::getFreeSpace(const char* path, uint64_t* freeForCaller, uint64_t* total, uint64_t* freeBytes)
{
    return fileSystemFor(path)->statfs(path, freeForCaller, total, freeBytes) == 0;
}
bool CFile::access(const char* path, int mode) { return fileSystemFor(path)->access(path, mode) == 0; }
bool CFile::stat(const char* path, FileEntryInfo* info) { return fileSystemFor(path)->stat(path, info) == 0; }

// ---- CLfsFile --------------------------------------------------------------------

CLfsFile::CLfsFile() : m_internal(new Internal) {}
CLfsFile::~CLfsFile()
{
    m_internal->unload();
    delete m_internal;
}

bool CLfsFile::open(const char* path, unsigned int mode) { return m_internal->open(path, mode); }
void CLfsFile::close() { m_internal->close(); }
void CLfsFile::unload() { m_internal->unload(); }

// Same course as CFile::load(), but the data comes through read(), so lengths above the size of
// one piece work.
unsigned char* CLfsFile::load(const char* path)
{
    Internal& f = *m_internal;
    if (f.loaded)
        return nullptr;
    if (!open(path, modeNoTruncate))
        return nullptr;
    if (f.length == 0) {
        f.seekRaw(0, 2);
        const int64_t end = f.tell();
        f.length = end < 0 ? 0 : uint64_t(end);
        f.seekRaw(0, 0);
        f.position = 0;
    }
    if (f.length == 0)
        return nullptr;
    // The first test matters where size_t is 32 bits: a longer file would otherwise be cut down by
    // the cast to malloc.
    if (f.length > SIZE_MAX || !(f.loaded = static_cast<unsigned char*>(std::malloc(size_t(f.length))))) {
        unload();
        return nullptr;
    }
    f.seekRaw(0, 0);
    // read() adds to position, so it has to start from 0 here.
    f.position = 0;
    const int64_t got = read(f.loaded, f.length);
    if (got < 0 || uint64_t(got) < f.length) {
        logError("[%s:%d] this:%p tid:%d, CLfsFile::load(): filename(%s), length(%ju), ret(%jd), %s\n", __FILE__,
                 __LINE__, static_cast<void*>(this), fileThreadId(), path, uintmax_t(f.length), intmax_t(got),
                 std::strerror(errno));
        unload();
        return nullptr;
    }
    return f.loaded;
}

// Loops until size bytes have arrived or a call brings nothing. Asking for 150 bytes of a 100-byte
// file reads 100, then gets 0, logs that and returns 100.
int64_t CLfsFile::read(void* buffer, uint64_t size)
{
    Internal& f = *m_internal;
    if (!f.handle)
        return -1;
    uint64_t moved = 0;
    while (moved < size) {
        // A request for 5000000000 bytes becomes two pieces of 2147483647 and a last one of
        // 705032706.
        const size_t piece = size_t(size - moved < kMaxPiece ? size - moved : kMaxPiece);
        const size_t r = f.fs->fread(static_cast<unsigned char*>(buffer) + moved, 1, piece, f.handle);
        if (r == 0 || r == size_t(-1)) {
            logError("[%s:%d] this:%p tid:%d, fread get error,total %jd has read %jd,expected %zu return %zu\n",
                     __FILE__, __LINE__, static_cast<void*>(this), fileThreadId(), intmax_t(size), intmax_t(moved),
                     piece, r);
            break;
        }
        moved += r;
    }
    f.position += moved;
    return int64_t(moved);
}

// Returns the bytes accepted, so a caller must compare the result with size: if 60 of 100 bytes
// are taken, it returns 60.
int64_t CLfsFile::write(const void* buffer, uint64_t size)
{
    Internal& f = *m_internal;
    if (!f.handle)
        return -1;
    uint64_t moved = 0;
    while (moved < size) {
        const size_t piece = size_t(size - moved < kMaxPiece ? size - moved : kMaxPiece);
        const size_t r = f.fs->fwrite(static_cast<const unsigned char*>(buffer) + moved, 1, piece, f.handle);
        // A short piece is a failed write (a full disk): going on would let the C library
        // take the rest into its buffer and the write would be reported whole.
        if (r == 0 || r == size_t(-1) || r < piece) {
            logError("[%s:%d] this:%p tid:%d, fwrite get error,total %jd has write %jd,expected %zu return %zu",
                     __FILE__, __LINE__, static_cast<void*>(this), fileThreadId(), intmax_t(size), intmax_t(moved),
                     piece, r);
            // The bytes of a short piece still count, but an error value of -1 must not be added
            // to the total.
            if (r != size_t(-1))
                moved += r;
            break;
        }
        moved += r;
    }
    f.position = f.tellPosition();
    f.grow();
    return int64_t(moved);
}

void CLfsFile::flush() { m_internal->flush(); }
uint64_t CLfsFile::seek(int64_t offset, int whence) { return m_internal->seek(offset, whence); }
uint64_t CLfsFile::getPosition() { return m_internal->handle ? m_internal->position : 0; }
uint64_t CLfsFile::getLength() { return m_internal->getLength(); }

char* CLfsFile::gets(char* buffer, uint64_t size)
{
    Internal& f = *m_internal;
    if (!f.handle)
        return nullptr;
    // The back end's fgets takes an int, so a larger size is refused instead of being narrowed.
    if (size > kMaxPiece) {
        logError("[%s:%d] this:%p tid:%d, Bytes need to be seeked has been over the ORVEX_MAX_INT_VALUE.\n", __FILE__,
                 __LINE__, static_cast<void*>(this), fileThreadId());
        return nullptr;
    }
    char* r = f.fs->fgets(buffer, int(size), f.handle);
    if (r)
        f.position += std::strlen(r);
    return r;
}

int CLfsFile::puts(const char* text) { return m_internal->puts(text); }
bool CLfsFile::isOpen() { return m_internal->isOpen(); }
int64_t CLfsFile::fdOperation(intptr_t arg1, int64_t arg2) { return m_internal->fdOperation(arg1, arg2); }

// Operations on paths need no open file or position width, so these forward to CFile and use the
// same back-end lookup.
bool CLfsFile::rename(const char* oldPath, const char* newPath) { return CFile::rename(oldPath, newPath); }
bool CLfsFile::remove(const char* path) { return CFile::remove(path); }
bool CLfsFile::makeDirectory(const char* path) { return CFile::makeDirectory(path); }
bool CLfsFile::removeDirectory(const char* path) { return CFile::removeDirectory(path); }
bool CLfsFile::getFreeSpace(const char* path, uint64_t* freeForCaller, uint64_t* total, uint64_t* freeBytes)
{
    return CFile::getFreeSpace(path, freeForCaller, total, freeBytes);
}
bool CLfsFile::access(const char* path, int mode) { return CFile::access(path, mode); }
bool CLfsFile::stat(const char* path, FileEntryInfo* info) { return CFile::stat(path, info); }

} // namespace Infra
} // namespace Orvex
