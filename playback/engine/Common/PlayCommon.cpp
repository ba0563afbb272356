/*
 * Gathers the engine's common helpers: loading libraries from the module's own folder, logging,
 * local calendar time, and paths, disk space and bytes. The module address has to be set before a
 * library can be loaded, and so before the log library can be bound. Until it is bound, or entry
 * points are set directly, log calls return without output. The log entry points and the free
 * space query are atomics shared by all callers, so they can be replaced while other threads read
 * them.
 */
#include "Common/PlayCommon.h"

#include "Common/SFSystem.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <new>
#include <string>

#include <dlfcn.h>
#include <errno.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace Vidrel {

namespace {

const char kModuleName[] = "Vidrel";
const size_t kPathBuffer = 1024;

std::atomic<const void*> g_module{nullptr};
std::atomic<QzlogFn> g_qzlog{nullptr};
std::atomic<QzlogValistFn> g_qzlogValist{nullptr};
// A plain pointer, unlike the entry points: binding and unbinding must not run at the same time.
void* g_logLibrary = nullptr;

bool systemFreeSpace(const char* path, uint64_t* freeBytes);
std::atomic<FreeSpaceQuery> g_freeSpaceQuery{&systemFreeSpace};

} // namespace

// ---------------------------------------------------------------------------------------------
// Module and loader

void setLibraryModule(const void* module) { g_module.store(module); }

const void* libraryModule() { return g_module.load(); }

// Maps a Windows style name to the shared object beside the module: "qzlog.dll" becomes
// "libqzlog.so" in that folder. No separator is added, so the module directory has to end in a
// slash. Null stands for every refusal and for a failed load.
void* loadLibraryFromModuleDir(const char* name)
{
    const void* module = g_module.load();
    if (!module || !name)
        return nullptr;
    const size_t n = std::strlen(name);
    if (n <= 4 || std::strcmp(name + n - 4, ".dll") != 0)
        return nullptr;
    // A separator or ".." in the name could lead out of the module's folder.
    if (std::strchr(name, '/') || std::strchr(name, '\\') || std::strstr(name, ".."))
        return nullptr;
    char dir[kPathBuffer];
    getModuleDirectory(module, dir, sizeof dir);
    // Only the library's own folder may supply code, never the working folder.
    if (dir[0] != '/')
        return nullptr;
    std::string path(dir);
    path += "lib";
    path.append(name, n - 4);
    path += ".so";
    if (path.size() >= kPathBuffer)
        return nullptr;
    // RTLD_NOW makes unresolved functions fail here and not at a later call; RTLD_LOCAL keeps the
    // library's symbols from resolving those of libraries loaded later.
    return ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

// ---------------------------------------------------------------------------------------------
// Log binding and logger

bool bindLogLibrary()
{
    void* lib = loadLibraryFromModuleDir("qzlog.dll");
    if (!lib)
        return false;
    QzlogFn log = reinterpret_cast<QzlogFn>(::dlsym(lib, "qzlog"));
    QzlogValistFn logv = reinterpret_cast<QzlogValistFn>(::dlsym(lib, "qzlog_valist"));
    // The new entry points go in before the old handle is closed, so that later calls no longer
    // pick up the old ones. Binding the same library twice only drops the extra reference, as
    // dlopen counts them.
    setLogEntryPoints(log, logv);
    if (g_logLibrary)
        ::dlclose(g_logLibrary);
    g_logLibrary = lib;
    // With one symbol missing the result is false, yet the library stays loaded and the symbol
    // found stays set.
    return log && logv;
}

void unbindLogLibrary()
{
    // Cleared before the library is unloaded, so calls that start afterwards return early.
    setLogEntryPoints(nullptr, nullptr);
    if (g_logLibrary)
    {
        ::dlclose(g_logLibrary);
        g_logLibrary = nullptr;
    }
}

void setLogEntryPoints(QzlogFn qzlog, QzlogValistFn qzlogValist)
{
    g_qzlog.store(qzlog);
    g_qzlogValist.store(qzlogValist);
}

void playLog(const LogSite& site, const char* format, ...)
{
    QzlogValistFn logv = g_qzlogValist.load();
    // Both entry points must be set, though only the va_list one is called here; the trace class
    // needs just the other.
    if (!g_qzlog.load() || !logv)
        return;
    va_list args;
    va_start(args, format);
    logv(kModuleName, site.level, site.file, site.line, "", format, args);
    va_end(args);
}

// The function name is kept as a pointer and read again on destruction, so it must outlive the
// object.
CLogTrace::CLogTrace(const char* function, const char* file, int32_t line)
    : m_function(function ? function : ""), m_file(file ? file : ""), m_line(line)
{
}

CLogTrace::~CLogTrace()
{
    if (!g_qzlog.load())
        return;
    char text[kPathBuffer];
    std::snprintf(text, sizeof text, "Leave %s", m_function);
    output(text);
}

void CLogTrace::print(const char* format, ...)
{
    if (!g_qzlog.load())
        return;
    char head[kPathBuffer];
    // The prefix and the caller's format are joined into one format, which then takes the
    // arguments: "%d" with 3 in function Open gives "Entry Open 3".
    std::snprintf(head, sizeof head, "%s %s %s", "Entry", m_function, format ? format : "");
    char text[kPathBuffer];
    va_list args;
    va_start(args, format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::vsnprintf(text, sizeof text, head, args);
#pragma GCC diagnostic pop
    va_end(args);
    output(text);
}

void CLogTrace::output(const char* text)
{
    QzlogFn log = g_qzlog.load();
    // The finished text goes through "%s", so percent signs in it are not read as conversions
    // again.
    if (log)
        log(kModuleName, PLAY_LOG_TRACE, m_file, m_line, m_function, "%s", text ? text : "");
}

// ---------------------------------------------------------------------------------------------
// Calendar time

namespace {

// Years after 2037 are taken as 2037 (137 + 1900). Other fields out of range are carried over by
// mktime: month 13 of 2024 is January 2025. The result is -1 on failure.
int64_t localToTime(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute, int32_t second)
{
    // The fields may come from any recorded bytes: offsets that leave the range of the calendar
    // record are a failed conversion, as the system's own overflow would be.
    const int64_t years = std::min<int64_t>(int64_t(year) - 1900, 137);
    const int64_t months = int64_t(month) - 1;
    if (years < std::numeric_limits<int>::min() || months < std::numeric_limits<int>::min())
        return -1;
    struct tm tm;
    std::memset(&tm, 0, sizeof tm);
    tm.tm_year = int(years);
    tm.tm_mon = int(months);
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // Lets the system decide whether summer time holds on that date.
    tm.tm_isdst = -1;
    return static_cast<int64_t>(::mktime(&tm));
}

} // namespace

uint32_t makeTime(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute, int32_t second)
{
    const int64_t t = localToTime(year, month, day, hour, minute, second);
    // A failed conversion and any time up to the epoch both come out as 0.
    return t <= 0 ? 0 : static_cast<uint32_t>(t);
}

int64_t recordToTime(const PlayTimeRecord* r)
{
    if (!r)
        return -1;
    // Unlike makeTime, this keeps -1 for failure and negative values for times before 1970.
    return localToTime(r->year, r->month, r->day, r->hour, r->minute, r->second);
}

PlayTimeRecord* splitTime(uint32_t t, PlayTimeRecord* out)
{
    if (!out)
        return out;
    // Widened without a sign, so values from 2^31 up do not turn into times before 1970.
    const time_t value = static_cast<time_t>(static_cast<uint64_t>(t));
    struct tm tm;
    if (!::localtime_r(&value, &tm))
    {
        // All fields zero marks a failed conversion, since a real date has month and day of at
        // least 1.
        std::memset(out, 0, sizeof *out);
        return out;
    }
    out->year = tm.tm_year + 1900;
    out->month = tm.tm_mon + 1;
    out->day = tm.tm_mday;
    out->hour = tm.tm_hour;
    out->minute = tm.tm_min;
    out->second = tm.tm_sec;
    return out;
}

PlayDateTimeRecord* timeToRecord(uint32_t t, PlayDateTimeRecord* out)
{
    if (!out)
        return out;
    PlayTimeRecord r;
    splitTime(t, &r);
    out->year = r.year;
    out->month = r.month;
    out->day = r.day;
    out->hour = r.hour;
    out->minute = r.minute;
    out->second = r.second;
    out->reserved = 0;
    return out;
}

// ---------------------------------------------------------------------------------------------
// Strings, paths, bytes

char* copyString(const char* text, uint32_t length)
{
    if (!text)
        return nullptr;
    // Length 0 means up to the terminator. Any other length is copied in full, past embedded zeros
    // too, so text must hold that many bytes. The caller frees the copy with delete[].
    const size_t n = length ? length : std::strlen(text);
    char* copy = new (std::nothrow) char[n + 1];
    if (!copy)
        return nullptr;
    std::memcpy(copy, text, n);
    copy[n] = '\0';
    return copy;
}

namespace {

bool isNetworkPath(const char* path) { return path[0] == '\\' && path[1] == '\\'; }

bool systemFreeSpace(const char* path, uint64_t* freeBytes)
{
    // The file need not exist yet: ask about the nearest folder along its path that does.
    std::string p(path);
    for (char& c : p)
        if (c == '\\')
            c = '/';
    const bool absolute = !p.empty() && p[0] == '/';
    for (;;)
    {
        // Cutting "/x" leaves nothing, which stands for the root; cutting "x" leaves the working
        // folder.
        if (p.empty())
            p = absolute ? "/" : ".";
        struct statvfs vfs;
        if (::statvfs(p.c_str(), &vfs) == 0)
        {
            *freeBytes = static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
            return true;
        }
        // Only a missing entry or a file in a folder's place is worth a step up; other errors end
        // the search.
        if (errno != ENOENT && errno != ENOTDIR)
            return false;
        if (p == "/" || p == ".")
            return false;
        const size_t cut = p.find_last_of('/');
        // For "/a/b/c.jpg" with only "/a" present, the query tries the full path, then "/a/b",
        // then "/a".
        p = cut == std::string::npos ? std::string() : p.substr(0, cut);
    }
}

} // namespace

int makeDirectories(const char* path)
{
    if (!path)
        return 0;
    if (isNetworkPath(path))
        return 1;
    // The root stands where a drive part would: a relative path names no place to create in.
    if (path[0] != '/')
        return 0;
    const size_t n = std::strlen(path);
    if (n >= kPathBuffer)
        return 0;
    char work[kPathBuffer] = {};
    std::memcpy(work, path, n);
    for (size_t i = 0; i < n; ++i)
        if (work[i] == '\\')
            work[i] = '/';
    // Starts behind the root slash and creates the folder before each separator: "/a/b/c.jpg"
    // makes "/a" and "/a/b". The last part counts as a file name unless a slash follows it.
    for (size_t i = 1; i < n; ++i)
    {
        if (work[i] != '/')
            continue;
        work[i] = '\0';
        if (::access(work, F_OK) != 0)
            ::mkdir(work, 0777);
        work[i] = '/';
    }
    // Says that the path was accepted and walked; the results of mkdir do not enter into it.
    return 1;
}

void setFreeSpaceQuery(FreeSpaceQuery query) { g_freeSpaceQuery.store(query ? query : &systemFreeSpace); }

int hasEnoughDiskSpace(const char* path, uint64_t required)
{
    if (!path)
        return 0;
    if (isNetworkPath(path))
        return 1;
    uint64_t freeBytes = 0;
    // A failed query counts as no free space, so any requirement above 0 is refused.
    if (!g_freeSpaceQuery.load()(path, &freeBytes))
        freeBytes = 0;
    return freeBytes >= required ? 1 : 0;
}

int compareBytes(const void* a, const void* b, uint32_t length)
{
    // Returning early lets empty ranges come with null pointers, which memcmp does not permit.
    if (length == 0)
        return 0;
    const int r = std::memcmp(a, b, length);
    return r > 0 ? 1 : r < 0 ? -1 : 0;
}

int isKeyFrameSubtype(uint8_t subtype)
{
    return subtype == 0 || subtype == 8 || subtype == 18 || subtype == 20 ? 1 : 0;
}

} // namespace Vidrel
