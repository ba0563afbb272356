/*
 * Writes log lines to a rolling file or to the console through one current logger, which the
 * exported functions reach under the instance lock. LogOneInit drops the old logger, resolves the
 * path, makes the folder for a file logger and publishes the result; the file itself is opened by
 * a later message. A message needs a location first: SetLocation stores file, line and level for
 * the calling thread, and the emit step looks them up to filter and prefix the text. The instance
 * lock is taken before the output lock or the base folder lock, and new code has to keep that
 * order.
 */
#include "logone/LogOne.h"

#include "support/Utf16.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Longest message in bytes; formatNarrow adds one for the terminator, and formatWide stops and
// trims at the same length.
constexpr size_t kMaxMessage = 51199;
// Relative, so createLogger resolves it against the program folder and not against the current
// directory.
const char kDefaultPath[] = "./sdk_log/sdk_log.log";
const char *const kLevelWords[] = {"Error", "Warning", "Info", "Debug"};

const char *levelWord(int level)
{
    // The level comes from callers unchecked, so the range test keeps the table index within its
    // four words.
    return level >= 0 && level <= 3 ? kLevelWords[level] : "Unknown";
}

unsigned threadId()
{
    // The kernel's thread number serves both as the key of the location map and as the T: field of
    // the prefix.
    return unsigned(syscall(SYS_gettid));
}

std::string timeText()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm t;
    time_t secs = tv.tv_sec;
    localtime_r(&secs, &t);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%d-%02d-%02d %02d:%02d:%02d.%06d", t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, int(tv.tv_usec / 1000));
    return buf;
}

std::string formatNarrow(const char *format, va_list args)
{
    std::vector<char> buf(kMaxMessage + 1);
    va_list copy;
    // Formatting from a copy leaves the caller's argument list where it was, so the caller can
    // still use it and must still end it.
    va_copy(copy, args);
    std::vsnprintf(buf.data(), buf.size(), format, copy);
    va_end(copy);
    return buf.data();
}

// printf over a UTF-16 format: %s and %ls take UTF-16 strings, %hs and %S narrow ones, %c a
// UTF-16 unit; every other conversion is handed to vsnprintf one at a time.
std::string formatWide(const char16_t *format, va_list args)
{
    va_list ap;
    va_copy(ap, args);
    std::string out;
    // Converting the whole format first lets the parser work on bytes: in UTF-8 a '%' byte is
    // never part of a longer character.
    const std::string fmt = Utf16ToUtf8(format, Utf16Length(format));
    size_t i = 0;
    while (i < fmt.size() && out.size() < kMaxMessage) {
        if (fmt[i] != '%') {
            out += fmt[i++];
            continue;
        }
        if (i + 1 < fmt.size() && fmt[i + 1] == '%') {
            out += '%';
            i += 2;
            continue;
        }
        // The directive is rebuilt without its length modifier, because the modifier decides which
        // argument type is fetched and may be spelled differently for snprintf. For example
        // "%-5I64d" gives the directive "%-5", the length "ll" and finally "%-5lld".
        std::string directive = "%";
        size_t j = i + 1;
        while (j < fmt.size() && std::strchr("-+ #0", fmt[j]))
            directive += fmt[j++];
        // Reads a width or a precision, either as digits or, for '*', as an int argument written
        // into the directive. Running it for the width, then the precision, before the value is
        // fetched matches the order in which printf arguments are passed.
        auto takeNumber = [&] {
            if (j < fmt.size() && fmt[j] == '*') {
                directive += std::to_string(va_arg(ap, int));
                ++j;
            } else {
                while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9')
                    directive += fmt[j++];
            }
        };
        takeNumber();
        if (j < fmt.size() && fmt[j] == '.') {
            directive += fmt[j++];
            takeNumber();
        }
        std::string length;
        // The Windows spelling of a 64-bit length. The comparison is also valid when j is already
        // at the end of the format, where it simply does not match.
        if (fmt.compare(j, 3, "I64") == 0) {
            length = "ll";
            j += 3;
        } else {
            while (j < fmt.size() && std::strchr("hlLqjzt", fmt[j]))
                length += fmt[j++];
        }
        // A format that ends inside a directive has no conversion to apply, so the unfinished part
        // is dropped and the text so far is returned.
        if (j >= fmt.size())
            break;
        const char conv = fmt[j++];
        char piece[512];
        piece[0] = 0;
        switch (conv) {
        case 's':
        case 'S': {
            const bool narrow = (conv == 'S' && length.empty()) || length == "h";
            std::string text;
            if (narrow) {
                const char *s = va_arg(ap, const char *);
                text = s ? s : "(null)";
            } else {
                const char16_t *s = va_arg(ap, const char16_t *);
                text = s ? Utf16ToUtf8(s, Utf16Length(s)) : "(null)";
            }
            std::snprintf(piece, sizeof piece, (directive + "s").c_str(), text.c_str());
            // Only a bare "%s" adds the full text. With flags, width or precision the result goes
            // through the 512-byte piece, so it is cut at 511 bytes, and width and precision count
            // UTF-8 bytes.
            out += (directive.size() == 1 ? text : std::string(piece));
            break;
        }
        case 'c':
        case 'C': {
            // Characters narrower than int are promoted when passed through "...", so both the
            // narrow and the UTF-16 form are fetched as int and then cut down.
            const int unit = va_arg(ap, int);
            std::string text = (length == "h" || conv == 'C') ? std::string(1, char(unit))
                                                                : Utf16ToUtf8(std::u16string(1, char16_t(unit)));
            std::snprintf(piece, sizeof piece, (directive + "s").c_str(), text.c_str());
            out += piece;
            break;
        }
        case 'd':
        case 'i':
        case 'u':
        case 'x':
        case 'X':
        case 'o': {
            const std::string full = directive + length + conv;
            if (length == "ll" || length == "q" || length == "j")
                std::snprintf(piece, sizeof piece, full.c_str(), va_arg(ap, long long));
            else if (length == "l" || length == "z" || length == "t")
                std::snprintf(piece, sizeof piece, full.c_str(), va_arg(ap, long));
            else
                std::snprintf(piece, sizeof piece, full.c_str(), va_arg(ap, int));
            out += piece;
            break;
        }
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 'a':
        case 'A': {
            const std::string full = directive + (length == "L" ? "L" : "") + conv;
            if (length == "L")
                std::snprintf(piece, sizeof piece, full.c_str(), va_arg(ap, long double));
            else
                std::snprintf(piece, sizeof piece, full.c_str(), va_arg(ap, double));
            out += piece;
            break;
        }
        case 'p':
            std::snprintf(piece, sizeof piece, (directive + "p").c_str(), va_arg(ap, void *));
            out += piece;
            break;
        // This branch also catches "%n", which is therefore printed as text and never writes
        // through an argument.
        default:
            // Unknown conversion: shown as written, no argument taken.
            out += fmt.substr(i, j - i);
            break;
        }
        i = j;
    }
    va_end(ap);
    if (out.size() > kMaxMessage)
        out.resize(kMaxMessage);
    return out;
}

std::string baseName(const std::string &path)
{
    // Both separators are accepted, so "src/a.cpp" and "src\a.cpp" each give "a.cpp"; a path
    // without a separator is returned whole.
    const size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::mutex g_baseDirLock;
std::string g_baseDir;

// A folder set through LogOneSetBaseDir wins. Otherwise the folder of the running executable is
// read from /proc, and "." is used if that link cannot be read.
std::string programDir()
{
    {
        std::lock_guard<std::mutex> lock(g_baseDirLock);
        if (!g_baseDir.empty())
            return g_baseDir;
    }
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string(".") : exe.parent_path().string();
}

// Creates the folder one level at a time; false when a level cannot be made.
bool makeDirs(const fs::path &dir)
{
    fs::path sofar;
    for (const fs::path &part : dir) {
        // Each level is the previous one plus a part: "/a/b" is tried as "/", "/a" and "/a/b". The
        // root, "." and empty parts need no folder of their own and are passed over.
        sofar /= part;
        if (sofar.empty() || part == "/" || part == "." || part.empty())
            continue;
        struct stat st;
        if (stat(sofar.c_str(), &st) == 0) {
            // A plain file in the way makes the whole path unusable; levels already created before
            // it stay.
            if (!S_ISDIR(st.st_mode))
                return false;
            continue;
        }
        // EEXIST counts as success, since another thread or process may create the folder between
        // the stat and this call.
        if (mkdir(sofar.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

// The output lock: the registry's changes and every open, roll and write.
std::mutex &outputLock()
{
    // A function-local static is built on the first call, so it is ready even when static
    // constructors ask for it. The mutex is not recursive: code that holds it must not call
    // SetLocation or another method that locks it.
    static std::mutex m;
    return m;
}

class LogOneImpl : public LogOne {
public:
    LogOneImpl(int strategy, const std::string &dir, const std::string &fileName)
        : m_fileName(fileName), m_dir(dir), m_printStrategy(strategy)
    {
    }
    ~LogOneImpl() override
    {
        std::lock_guard<std::mutex> lock(outputLock());
        if (m_file)
            std::fclose(m_file);
        m_file = nullptr;
    }

    void TraceHex(int code, const uint8_t *data, int length) override
    {
        if (!data || length <= 0)
            return;
        // At most 256 bytes are dumped. Each takes three characters, so 0A FF becomes "0A FF " and
        // the longest dump is 768 characters, far below the message limit.
        const int n = length < 256 ? length : 256;
        std::string text;
        char hex[4];
        for (int i = 0; i < n; ++i) {
            std::snprintf(hex, sizeof hex, "%02X ", data[i]);
            text += hex;
        }
        Trace(code, "%s", text.c_str());
    }
    void TraceOutAllW(int level, int code, const char *file, int line, const char16_t *format,
                      va_list args) override
    {
        // The location and the message take the output lock separately, yet no other thread can
        // slip in a different place, because locations are stored per thread.
        SetLocation(file, line, level);
        TraceOutW(0, code, format, args);
    }
    void TraceOutAll(int level, int code, const char *file, int line, const char *format, va_list args) override
    {
        SetLocation(file, line, level);
        TraceOut(0, code, format, args);
    }
    void TraceAllW(int level, int code, const char *file, int line, const char16_t *format, ...) override
    {
        va_list args;
        va_start(args, format);
        TraceOutAllW(level, code, file, line, format, args);
        va_end(args);
    }
    void TraceAll(int level, int code, const char *file, int line, const char *format, ...) override
    {
        va_list args;
        va_start(args, format);
        TraceOutAll(level, code, file, line, format, args);
        va_end(args);
    }
    void TraceOutW(int, int code, const char16_t *format, va_list args) override
    {
        if (!format || m_stopped)
            return;
        // False keeps UTF-16 messages off the console: they reach the file alone, while narrow
        // messages can reach either.
        Emit(code, formatWide(format, args), false);
    }
    void TraceW(int code, const char16_t *format, ...) override
    {
        va_list args;
        va_start(args, format);
        TraceOutW(0, code, format, args);
        va_end(args);
    }
    void TraceOut(int, int code, const char *format, va_list args) override
    {
        if (!format || m_stopped)
            return;
        Emit(code, formatNarrow(format, args), true);
    }
    void Trace(int code, const char *format, ...) override
    {
        va_list args;
        va_start(args, format);
        TraceOut(0, code, format, args);
        va_end(args);
    }
    void TraceFunction(int code, bool enter) override
    {
        if (m_stopped)
            return;
        EmitFunction(code, enter);
    }
    void TraceFunctionAt(int code, const char *file, int line, bool enter) override
    {
        // Without a file name the thread's earlier location would be printed for this call, so
        // nothing is written at all.
        if (!file || !*file || m_stopped)
            return;
        // This replaces the thread's stored location, so a later Trace without its own location
        // reports this place and level.
        SetLocation(file, line, LOG_LEVEL_INFO);
        EmitFunction(code, enter);
    }
    void Stop() override { m_stopped = true; }
    void Start() override { m_stopped = false; }
    // Widening before the multiplication avoids overflow: 3000000 KB is 3072000000 bytes, more
    // than a 32-bit int holds.
    void SetMaxSizeKB(int kilobytes) override { m_maxSize = int64_t(kilobytes) * 1024; }
    void SetFileCount(int count) override
    {
        // Zero and negative counts are ignored and the previous count stays.
        if (count > 0)
            m_backupCount = count;
    }
    void SetPrintLevel(int level) override { m_printLevel = level; }
    void SetName(const char *name) override
    {
        std::lock_guard<std::mutex> lock(outputLock());
        m_name = name ? std::string(name).substr(0, 255) : std::string();
    }
    void SetPrintStrategy(int mask) override { m_printStrategy = mask; }
    void SetLocation(const char *file, int line, int level) override
    {
        std::lock_guard<std::mutex> lock(outputLock());
        Location &loc = m_locations[threadId()];
        loc.file = file ? file : "";
        loc.line = line;
        loc.level = level;
    }

private:
    struct Location {
        int line = 0;
        int level = LOG_LEVEL_INFO;
        std::string file;
    };

    std::string Path(const std::string &name) const { return (fs::path(m_dir) / name).string(); }

    // Opens the file for appending (falling back to "MyLog.log" in the same folder) and
    // writes the begin line. Under the output lock.
    void Open()
    {
        // Append mode keeps the lines of earlier runs. If both opens fail m_file stays null, the
        // message is not written to a file, and the next one tries again.
        m_file = std::fopen(Path(m_fileName).c_str(), "ab+");
        if (!m_file) {
            m_file = std::fopen(Path("MyLog.log").c_str(), "ab+");
            // The new name is remembered so that later rolls copy and empty the file that is
            // really open.
            if (m_file)
                m_fileName = "MyLog.log";
        }
        if (m_file) {
            std::fprintf(m_file, "%s%s\r\n", "Begin Time:", timeText().c_str());
            std::fflush(m_file);
        }
    }

    // Needs an open file and the output lock. The check comes before a write, so the file may pass
    // the limit by one line and is rolled at the next message.
    void RollIfNeeded()
    {
        struct stat st;
        // fstat sees only what has left the stdio buffer, so the flush must come first.
        std::fflush(m_file);
        if (fstat(fileno(m_file), &st) != 0 || int64_t(st.st_size) <= m_maxSize)
            return;
        if (std::fclose(m_file) != 0)
            std::printf("fclose failed code[%d] string[%s]\n", errno, std::strerror(errno));
        m_file = nullptr;
        m_backupIndex = m_backupIndex + 1;
        // Backup numbers run from 1 to the count and then start over. With a count of 2 the
        // targets are "1_sdk_log.log", "2_sdk_log.log" and then "1_sdk_log.log" again,
        // overwritten. A new logger starts from 1 too.
        if (m_backupIndex > m_backupCount)
            m_backupIndex = 1;
        const std::string from = Path(m_fileName);
        char target[1024];
        std::snprintf(target, sizeof target, "%s%d%s%s", (m_dir.empty() ? std::string() : m_dir + "/").c_str(),
                      m_backupIndex, "_", m_fileName.c_str());
        std::error_code ec;
        fs::copy_file(from, target, fs::copy_options::overwrite_existing, ec);
        if (ec)
            std::printf("%s rename [%s] to [%s] failed code[%d]\n", timeText().c_str(), from.c_str(), target,
                        ec.value());
        if (FILE *f = std::fopen(from.c_str(), "w")) {
            if (std::fclose(f) != 0)
                std::printf("fclose faild code[%d] string[%s]\n", errno, std::strerror(errno));
        }
        Open();
    }

    void PrepareFile()
    {
        if (m_printStrategy != kLogOneToFile)
            return;
        // A file just opened is not measured; an oversized one left by an earlier run is rolled at
        // the second message.
        if (!m_file)
            Open();
        else
            RollIfNeeded();
    }

    // The location is a reference into the shared map, so the caller holds the output lock. The
    // result looks like "[time][P:12/T:15][main.cpp:40]".
    std::string Prefix(const Location &loc) const
    {
        char buf[1024];
        std::snprintf(buf, sizeof buf, "[%s][P:%u/T:%u][%s:%d]", timeText().c_str(), unsigned(getpid()), threadId(),
                      baseName(loc.file).c_str(), loc.line);
        return buf;
    }

    void Emit(int code, const std::string &message, bool console)
    {
        std::lock_guard<std::mutex> lock(outputLock());
        // Runs ahead of the level filter, so even a message that is then dropped can open or roll
        // the file.
        PrepareFile();
        auto it = m_locations.find(threadId());
        // A thread that has never set a location, or set an empty file name, logs nothing.
        if (it == m_locations.end() || it->second.file.empty())
            return;
        const Location &loc = it->second;
        // Higher numbers are more detailed, so anything above the print level is dropped.
        if (loc.level > m_printLevel)
            return;
        const bool fileLine = m_file && (m_printStrategy & kLogOneToFile);
        const bool consoleLine = console && (m_printStrategy & kLogOneToConsole);
        if (!fileLine && !consoleLine)
            return;
        const std::string prefix = Prefix(loc);
        if (fileLine) {
            // The code is printed in hexadecimal without a prefix: 26 appears as [1a].
            std::fprintf(m_file, "%s[%s][%x] %s%s", prefix.c_str(), levelWord(loc.level), unsigned(code),
                         message.c_str(), "\r\n");
            // Flushing each line hands it to the system at once, so it survives a crash of the
            // process.
            std::fflush(m_file);
        }
        if (consoleLine) {
            std::printf("%s[%s][%x]%s\n", prefix.c_str(), levelWord(loc.level), unsigned(code), message.c_str());
            std::fflush(stdout);
        }
    }

    void EmitFunction(int code, bool enter)
    {
        std::lock_guard<std::mutex> lock(outputLock());
        // Enter and leave lines depend on the print level alone, not on the stored location's
        // level, and they go only to the file.
        if (m_printLevel < LOG_LEVEL_DEBUG)
            return;
        PrepareFile();
        auto it = m_locations.find(threadId());
        if (it == m_locations.end() || it->second.file.empty())
            return;
        if (!m_file || !(m_printStrategy & kLogOneToFile))
            return;
        std::fprintf(m_file, "%s[%s][%x]%s", Prefix(it->second).c_str(), enter ? "Enter" : "Leave", unsigned(code),
                     "\r\n");
        std::fflush(m_file);
    }

    // Set through the exports under the instance lock, read by writers under the output lock.
    std::atomic<bool> m_stopped{false};
    std::string m_fileName;
    std::string m_dir;
    // Last location of each thread, keyed by thread number. It is kept after use, so several
    // messages in a row can share one location.
    std::map<unsigned, Location> m_locations;
    FILE *m_file = nullptr;
    std::atomic<int> m_printLevel{LOG_LEVEL_DEBUG};
    // In bytes, 5 * 1024 * 1024 until SetMaxSizeKB is called.
    std::atomic<int64_t> m_maxSize{5242880};
    std::atomic<int> m_backupCount{1};
    // Number of the last backup written; a plain int is enough because it changes only under the
    // output lock.
    int m_backupIndex = 0;
    std::string m_name;
    std::atomic<int> m_printStrategy;
};

// The exported functions read and replace this pointer under the instance lock, which also keeps
// the logger from being deleted in the middle of a call.
LogOne *g_current = nullptr;

// The registry of loggers, alive from static construction to static destruction.
struct Registry {
    Registry() { outputLock(); } // built first, so it outlives the registry
    struct Entry {
        int number;
        LogOne *logger;
        std::string path;
    };
    std::vector<Entry> entries;
    int nextNumber = 1;
    bool alive = true;
    ~Registry()
    {
        std::lock_guard<std::mutex> lock(outputLock());
        alive = false;
        g_current = nullptr;
        for (Entry &e : entries)
            delete e.logger;
        entries.clear();
    }
};

Registry g_registry;
std::mutex g_instanceLock;

LogOne *createLogger(const LogOneConfig &config)
{
    const int strategy = config.printStrategy == kLogOneToConsole ? kLogOneToConsole : kLogOneToFile;
    const size_t len = strnlen(config.path, sizeof config.path);
    // A path that fills its whole array has no terminator and is refused, for a console logger
    // too.
    if (len >= sizeof config.path)
        return nullptr;
    if (strategy == kLogOneToConsole)
        return new LogOneImpl(strategy, std::string(), std::string());
    const std::string path = len ? std::string(config.path, len) : std::string(kDefaultPath);
    fs::path p(path);
    std::string fileName = p.filename().string();
    fs::path dir = p.parent_path();
    // With the program in /opt/app, "./sdk_log/sdk_log.log" gives the folder "/opt/app/sdk_log"
    // once normalized; an absolute path ignores the program folder.
    if (dir.is_relative())
        dir = fs::path(programDir()) / dir;
    dir = dir.lexically_normal();
    // A path ending in '/' has no file name. That, or a folder that cannot be made, leads to
    // "Log/MyLog.log" beside the program, and null is returned only if this folder fails as well.
    if (fileName.empty() || !makeDirs(dir)) {
        dir = fs::path(programDir()) / "Log";
        fileName = "MyLog.log";
        if (!makeDirs(dir))
            return nullptr;
    }
    std::string dirText = dir.string();
    // A bare name such as "a.log" leaves a folder with a trailing slash, which is removed here
    // because the roll adds its own. The root "/" is kept.
    while (dirText.size() > 1 && dirText.back() == '/')
        dirText.pop_back();
    return new LogOneImpl(strategy, dirText, fileName);
}

// Under the instance lock.
LogOne *registerLogger(LogOne *logger, const std::string &path)
{
    std::lock_guard<std::mutex> lock(outputLock());
    if (!g_registry.alive) {
        delete logger;
        return nullptr;
    }
    for (Registry::Entry &e : g_registry.entries)
        if (e.path == path) {
            delete logger;
            return e.logger;
        }
    g_registry.entries.push_back({g_registry.nextNumber++, logger, path});
    return logger;
}

// Under the instance lock.
bool initFrom(const LogOneConfig &given)
{
    // Works on a copy, so the defaults filled in for zero or unknown values never show in the
    // caller's configuration.
    LogOneConfig config = given;
    if (config.maxSizeKB == 0)
        config.maxSizeKB = 10240;
    if (config.fileCount == 0)
        config.fileCount = 2;
    if (config.printStrategy != kLogOneToFile && config.printStrategy != kLogOneToConsole)
        config.printStrategy = kLogOneToFile;
    LogOne *logger = createLogger(config);
    if (!logger)
        return false;
    const size_t len = strnlen(config.path, sizeof config.path);
    // The registry key is the path as given, not the resolved one.
    logger = registerLogger(logger, len ? std::string(config.path, len) : std::string(kDefaultPath));
    if (!logger)
        return false;
    logger->Start();
    g_current = logger;
    logger->SetMaxSizeKB(config.maxSizeKB);
    logger->SetFileCount(config.fileCount);
    // Function enter and leave lines therefore stay off until the level is raised to
    // LOG_LEVEL_DEBUG.
    logger->SetPrintLevel(LOG_LEVEL_INFO);
    logger->SetPrintStrategy(config.printStrategy);
    return true;
}

// The caller holds the instance lock. Having no logger counts as success.
int uninitLocked()
{
    if (!g_current)
        return 0;
    g_current->Stop();
    LogOne *gone = g_current;
    g_current = nullptr;
    {
        std::lock_guard<std::mutex> lock(outputLock());
        for (auto it = g_registry.entries.begin(); it != g_registry.entries.end(); ++it)
            if (it->logger == gone) {
                // The entry goes before the logger is deleted, so the registry never keeps a
                // dangling pointer.
                g_registry.entries.erase(it);
                break;
            }
    }
    // Must stay outside the block above: the destructor takes the output lock itself, and locking
    // it twice on one thread would hang.
    delete gone;
    return 0;
}

} // namespace

int LogOneInit(const LogOneConfig *config)
{
    // A null configuration is rejected before anything changes, so the current logger stays in
    // use.
    if (!config)
        return -1;
    std::lock_guard<std::mutex> lock(g_instanceLock);
    // The old logger is gone from here on, even if no new one can be made.
    uninitLocked();
    if (initFrom(*config))
        return 0;
    LogOneConfig fallback{};
    std::snprintf(fallback.path, sizeof fallback.path, "%s", kDefaultPath);
    fallback.maxSizeKB = 10240;
    fallback.fileCount = 2;
    fallback.printStrategy = kLogOneToFile;
    // Returns -2 when logging runs with the default settings instead of the given ones, and -3
    // when there is no logger at all.
    return initFrom(fallback) ? -2 : -3;
}

int LogOneUninit()
{
    std::lock_guard<std::mutex> lock(g_instanceLock);
    return uninitLocked();
}

void LogOneSetLocation(const char *file, int line, int level)
{
    std::lock_guard<std::mutex> lock(g_instanceLock);
    if (g_current)
        g_current->SetLocation(file, line, level);
}

void LogOneTrace(int code, const char *format, ...)
{
    std::lock_guard<std::mutex> lock(g_instanceLock);
    if (!g_current)
        return;
    va_list args;
    va_start(args, format);
    g_current->TraceOut(0, code, format, args);
    va_end(args);
}

LogOne *const *LogOneHolder()
{
    // Hands out the address of the pointer, not its value, so holders see a later init or uninit.
    return &g_current;
}

void LogOneSetBaseDir(const std::string &dir)
{
    std::lock_guard<std::mutex> lock(g_baseDirLock);
    // Affects only loggers created afterwards, since each logger keeps the folder resolved at its
    // creation.
    g_baseDir = dir;
}

// The file name is kept as a pointer and must outlive the object, as a __FILE__ literal does. The
// lock is held only during this call, so traced functions can nest.
FunctionTrace::FunctionTrace(LogOne *const *holder, const char *file, int line)
    : m_holder(holder), m_file(file), m_line(line)
{
    std::lock_guard<std::mutex> lock(g_instanceLock);
    if (m_holder && *m_holder)
        (*m_holder)->TraceFunctionAt(0, m_file, m_line, true);
}

FunctionTrace::~FunctionTrace()
{
    std::lock_guard<std::mutex> lock(g_instanceLock);
    // The holder is read again, so the leave line goes to whichever logger is current now, or
    // nowhere if logging ended meanwhile.
    if (m_holder && *m_holder)
        (*m_holder)->TraceFunctionAt(0, m_file, m_line, false);
}

extern "C" {

void LogOne_SetMaxSizeKB(int kilobytes)
{
    std::lock_guard<std::mutex> lock(g_instanceLock);
    if (g_current)
        g_current->SetMaxSizeKB(kilobytes);
}

void LogOne_SetFileCount(int count)
{
    std::lock_guard<std::mutex> lock(g_instanceLock);
    if (g_current)
        g_current->SetFileCount(count);
}

void LogOne_SetPrintLevel(E_LOG_LEVEL level)
{
    std::lock_guard<std::mutex> lock(g_instanceLock);
    if (g_current)
        g_current->SetPrintLevel(level);
}

void LogOne_SetPrintStrategy(int mask)
{
    std::lock_guard<std::mutex> lock(g_instanceLock);
    if (g_current)
        g_current->SetPrintStrategy(mask);
}

// The list is taken by reference but formatted from a copy, so ending it remains the caller's
// task.
void LogOneTraceOutW(int code, const char16_t *format, va_list &args)
{
    std::lock_guard<std::mutex> lock(g_instanceLock);
    if (g_current)
        g_current->TraceOutW(0, code, format, args);
}

void LogOneTraceOutAll(E_LOG_LEVEL level, int code, const char *file, int line, const char *format, va_list &args)
{
    std::lock_guard<std::mutex> lock(g_instanceLock);
    // Holding the instance lock across the call sends the location and the message to the same
    // logger.
    if (g_current)
        g_current->TraceOutAll(level, code, file, line, format, args);
}

void LogOneTraceOutAllW(E_LOG_LEVEL level, int code, const char *file, int line, const char16_t *format,
                        va_list &args)
{
    std::lock_guard<std::mutex> lock(g_instanceLock);
    if (g_current)
        g_current->TraceOutAllW(level, code, file, line, format, args);
}

} // extern "C"
