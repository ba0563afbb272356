// Services every part of the playback library uses: the component loader, the logger bound to the
// outside log library, the function trace, calendar-time conversions and a few path and byte helpers.
#ifndef VIDREL_COMMON_PLAYCOMMON_H
#define VIDREL_COMMON_PLAYCOMMON_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace Vidrel {

// ---------------------------------------------------------------------------------------------
// Library module and component loader

// The library's own module (any address inside it); kept at process attach.
void setLibraryModule(const void* module);
const void* libraryModule();

// Loads "<name>.dll" as lib<name>.so from the library's own folder and nowhere else. Null before
// the module is known, for a name that does not end in ".dll" (lower case) or holds '/', '\' or
// "..", and when loading fails. Loaded libraries should find their own dependencies beside them
// (built with an $ORIGIN run path).
void* loadLibraryFromModuleDir(const char* name);

// ---------------------------------------------------------------------------------------------
// Logging through the outside log library

enum PlayLogLevel
{
    PLAY_LOG_ERROR = 2,
    PLAY_LOG_WARN = 4,
    PLAY_LOG_INFO = 5,
    PLAY_LOG_TRACE = 6
};

typedef int (*QzlogFn)(const char* module, int level, const char* file, int line, const char* function,
                       const char* format, ...);
typedef int (*QzlogValistFn)(const char* module, int level, const char* file, int line, const char* function,
                             const char* format, va_list args);

// Loads "qzlog.dll" and binds its two entry points (either may be missing). True when both bound.
bool bindLogLibrary();
// Sets both entry points null and lets the library go.
void unbindLogLibrary();
// Binds the entry points directly (the loader's result, or a test's recorder).
void setLogEntryPoints(QzlogFn qzlog, QzlogValistFn qzlogValist);

struct LogSite
{
    const char* file; // source file base name
    int32_t line;
    uint8_t level;
};

// The part of a source path after its last separator.
constexpr const char* sourceBaseName(const char* path)
{
    const char* base = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/' || *p == '\\')
            base = p + 1;
    return base;
}

// Hands the format and its arguments to the log library, which formats them; nothing happens
// unless both entry points are bound.
void playLog(const LogSite& site, const char* format, ...) __attribute__((format(printf, 2, 3)));

#define PLAY_LOG(level, ...) \
    ::Vidrel::playLog(::Vidrel::LogSite{::Vidrel::sourceBaseName(__FILE__), __LINE__, uint8_t(level)}, __VA_ARGS__)

// A function trace on the stack of the traced function: print writes the entry line, the
// destructor the leave line, both at level 6. Needs only the "qzlog" entry point.
class CLogTrace
{
public:
    CLogTrace(const char* function, const char* file, int32_t line);
    ~CLogTrace();
    CLogTrace(const CLogTrace&) = delete;
    CLogTrace& operator=(const CLogTrace&) = delete;

    void print(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void output(const char* text);

private:
    const char* m_function;
    const char* m_file;
    int32_t m_line;
};

#define PLAY_TRACE(var, function) ::Vidrel::CLogTrace var(function, ::Vidrel::sourceBaseName(__FILE__), __LINE__)

// ---------------------------------------------------------------------------------------------
// Calendar time (local time; years after 2037 count as 2037)

// Six int32 fields.
struct PlayTimeRecord
{
    int32_t year, month, day, hour, minute, second;
};

// Seven int32 fields; the seventh is always 0.
struct PlayDateTimeRecord
{
    int32_t year, month, day, hour, minute, second, reserved;
};

// Seconds since 1970; 0 when the fields give no time after 1970.
uint32_t makeTime(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute, int32_t second);
// The system conversion's 64-bit result; -1 when it fails.
int64_t recordToTime(const PlayTimeRecord* record);
// All fields 0 when the conversion fails.
PlayTimeRecord* splitTime(uint32_t t, PlayTimeRecord* out);
PlayDateTimeRecord* timeToRecord(uint32_t t, PlayDateTimeRecord* out);

// ---------------------------------------------------------------------------------------------
// Strings, paths, bytes

// A zero-terminated copy of `length` bytes (0: the whole text), released with delete[]; null for
// a null text or exhausted memory.
char* copyString(const char* text, uint32_t length);

// Creates the missing folders along an absolute path (both '/' and '\' separate); the last part is
// the caller's file name and is not created. 1 done; 0 for a null or relative path. A network path
// ("\\server...") passes untouched.
int makeDirectories(const char* path);

// Free space that the caller may use on the file system holding the path; false when unknown.
typedef bool (*FreeSpaceQuery)(const char* path, uint64_t* freeBytes);
// Replaces the query (null restores the system one); for tests.
void setFreeSpaceQuery(FreeSpaceQuery query);
// 1 when at least `required` bytes are free (a failed query counts as 0 free); network paths pass.
int hasEnoughDiskSpace(const char* path, uint64_t required);

// -1, 0 or 1; bytes compare unsigned.
int compareBytes(const void* a, const void* b, uint32_t length);

// Video subtypes 0, 8, 18 and 20.
int isKeyFrameSubtype(uint8_t subtype);

} // namespace Vidrel

#endif
