/*
 * Formats log lines and sends each to standard output or to a hook that replaces it, then to the
 * attached observers and, when a path is set, to a log file. The printing functions compare their
 * level with an atomic threshold first, so a suppressed message costs no lock. What passes goes to
 * printLine, which holds the one recursive lock while it builds the prefix and text in a stack
 * buffer and delivers them. Text without a closing newline leaves the line open, so the next call
 * continues it without a new prefix. The remaining functions change the shared state under the
 * same lock.
 */
#include "Infra/Log.h"
#include "Infra/AtExit.h"

#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <new>
#include <string>
#include <vector>

namespace Orvex {
namespace Infra {

namespace {

const int lineBufferSize = 8192;
// The last byte is kept for the terminator, so this is also the highest value pos may reach.
const int maxLineLength = lineBufferSize - 1;

const char* const levelWords[7] = {"", "fatal ", "error ", "warn ", "info ", "trace ", "debug "};
// Console attributes indexed by level, translated by ansiColour: error has 4, which becomes ANSI
// 31, red.
const int levelColours[7] = {0, 5, 4, 6, 2, 7, 3};

// Kept outside LogState so that the level check needs no lock. The starting value 3 lets fatal,
// error and warn through.
std::atomic<int> g_level{3};

// Everything a printer shares with other threads. The output stage (outputs, line state, colour,
// log file) runs under one lock, so detaching an observer or closing the file never races a line
// being printed. The lock is recursive: a hook or observer may log itself.
struct LogState {
  pthread_mutex_t lock;
  PrintOptions options;
  bool switchTime = true;
  bool switchThread = true;
  bool switchVersion = false;
  bool switchFunction = false;
  // Shared by all threads: if one leaves a line open, the next text continues it, whichever thread
  // prints it.
  bool atLineStart = true;
  bool colourNormal = true;
  // Differs from colourNormal: this is set only when an escape code was really written, so
  // restoreColour sends a reset only where one is needed.
  bool colourWritten = false;
  // A module without an entry counts as on; only an entry holding false silences it.
  std::map<std::string, bool> moduleFilter;
  bool filterActive = false;
  std::string path;
  int32_t maxSize = 0;
  FILE* file = nullptr;
  int64_t runningSize = 0;
  std::string sizePath; // the path whose size runningSize counts; empty until first taken
  PrintProc hook;
  std::vector<PrintProc> observers;

  LogState() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&lock, &attr);
    pthread_mutexattr_destroy(&attr);
  }
};

// Declared early because state() registers it, while its body needs StateLock, which itself calls
// state().
void releaseAtExit();

// Never destroyed: threads may still print while the process exits. The observers and the path are
// let go at exit. Held in the module's own storage, so it goes with a library that is unloaded.
LogState& state() {
  alignas(LogState) static unsigned char storage[sizeof(LogState)];
  // A local static is initialised once even when several threads arrive together, so the placement
  // new and the exit registration happen a single time.
  static LogState* s = [] {
    LogState* p = new (storage) LogState;
    atModuleExit(&releaseAtExit);
    return p;
  }();
  return *s;
}

class StateLock {
public:
  StateLock() : m_state(state()) { pthread_mutex_lock(&m_state.lock); }
  ~StateLock() { pthread_mutex_unlock(&m_state.lock); }
  LogState* operator->() { return &m_state; }
  LogState& get() { return m_state; }

private:
  LogState& m_state;
};

// Swapping with temporaries frees the memory, which clear() need not do. With the path empty,
// writeLogFile returns at once, so later lines still reach standard output or the hook but no
// longer the file.
void releaseAtExit() {
  StateLock s;
  std::vector<PrintProc>().swap(s->observers);
  std::string().swap(s->path);
}

// Cached per thread, so the system call is made once in each thread and not for every line.
int threadId() {
  static thread_local int id = static_cast<int>(syscall(SYS_gettid));
  return id;
}

// Console attributes are blue 1, green 2, red 4; ANSI numbers red 1, green 2, blue 4.
int ansiColour(int attributes) {
  // Green has the value 2 in both schemes and is added as it is; red and blue trade places.
  // Attributes 6 (red and green) give 30 + 1 + 2 = 33, yellow.
  return 30 + ((attributes & 4) ? 1 : 0) + (attributes & 2) + ((attributes & 1) ? 4 : 0);
}

// The separate declaration carries the attribute that lets the compiler check the arguments from
// the fourth on against the format in the third.
void appendf(char* buf, int& pos, const char* format, ...) __attribute__((format(printf, 3, 4)));
void appendf(char* buf, int& pos, const char* format, ...) {
  if (pos >= maxLineLength) {
    return;
  }
  va_list ap;
  va_start(ap, format);
  const int n = std::vsnprintf(buf + pos, static_cast<size_t>(lineBufferSize - pos), format, ap);
  va_end(ap);
  if (n > 0) {
    // vsnprintf returns the length the full text would have had, so the sum must be capped. With
    // pos 8190 and a text of 5, one character and the terminator are stored, and pos becomes 8191
    // rather than 8195.
    pos = std::min(pos + n, maxLineLength);
  }
}

void setColour(LogState& s, int colour) {
  std::fflush(stdout);
  // Colour codes only reach a terminal (asked each time: standard output may be redirected), and
  // never a hook that takes the lines instead of it.
  if (s.hook.empty() && isatty(fileno(stdout))) {
    std::fprintf(stdout, "\033[%dm", ansiColour(colour));
    s.colourWritten = true;
  }
  s.colourNormal = false;
}

void restoreColour(LogState& s) {
  std::fflush(stdout);
  if (s.colourWritten) {
    std::fputs("\033[0m", stdout);
    std::fflush(stdout);
    s.colourWritten = false;
  }
  s.colourNormal = true;
}

void timePart(char* buf, int& pos) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm local;
  localtime_r(&now.tv_sec, &local);
  appendf(buf, pos, "%02d:%02d:%02d|", local.tm_hour, local.tm_min, local.tm_sec);
}

// The caller must hold the state lock. A failed open is reported and the line is dropped from the
// file only; the next line tries again.
void writeLogFile(LogState& s, const char* line, int length) {
  if (s.path.empty()) {
    return;
  }
  if (!s.file && s.sizePath != s.path) {
    // The running size counts the file it was taken from; a new path starts from that file's size.
    s.sizePath = s.path;
    s.runningSize = 0;
    struct stat st;
    if (stat(s.path.c_str(), &st) == 0) {
      s.runningSize = st.st_size;
    }
  }
  if (!s.file) {
    s.file = std::fopen(s.path.c_str(), "a+");
    if (!s.file) {
      std::perror("fopen");
      return;
    }
  }
  // A maximum of 0 means no limit (emptying before every line would keep the last line only).
  if (s.maxSize > 0 && s.runningSize >= s.maxSize) {
    // The size is tested before writing, so the file may pass the maximum by part of a line. With
    // a maximum of 1024 and 1000 bytes counted, a line of 100 is still written; the one after it
    // finds 1100 and empties the file first.
    std::fclose(s.file);
    s.runningSize = 0;
    s.file = std::fopen(s.path.c_str(), "w+");
    if (!s.file) {
      std::perror("fopen");
      return;
    }
  }
  std::fwrite(line, 1, static_cast<size_t>(length), s.file);
  s.runningSize += length;
  // Flushed for each piece, so what was logged is already with the system if the process dies.
  std::fflush(s.file);
}

// The parts of a line's prefix that differ between the printers.
struct LineForm {
  int level;
  const char* word;
  int colour;
  const char* module;
  const char* version;  // printed with the version switch
  const char* fileName; // null: no file and line parts
  const char* function; // printed with the function switch
  int line;
};

// Returns the number of characters delivered, prefix included. The lock is held to the end, so
// hooks and observers run under it and other printing threads wait for them.
int printLine(const LineForm& form, const char* format, va_list ap) {
  StateLock lock;
  LogState& s = lock.get();
  char buf[lineBufferSize];
  int pos = 0;
  buf[0] = '\0';

  if (s.atLineStart) {
    if (!s.options.noColour) {
      setColour(s, form.colour);
    }
    if (!s.options.hideTime) {
      timePart(buf, pos);
    }
    if (!s.options.hideModule) {
      appendf(buf, pos, "[%s] ", form.module ? form.module : "");
    }
    if (s.switchVersion) {
      appendf(buf, pos, "[ver:%s] ", form.version ? form.version : "");
    }
    if (!s.options.hideLevelWord) {
      appendf(buf, pos, "%s", form.word);
    }
    if (form.fileName && form.line > 0) {
      appendf(buf, pos, "%s ", form.fileName);
    }
    if (s.switchFunction) {
      appendf(buf, pos, "%s ", form.function ? form.function : "");
    }
    if (form.fileName && form.line > 0) {
      appendf(buf, pos, "%d ", form.line);
    }
    if (s.switchThread) {
      appendf(buf, pos, "tid:%d ", threadId());
    }
  }

  bool cut = false;
  if (pos < maxLineLength) {
    const int n = std::vsnprintf(buf + pos, static_cast<size_t>(lineBufferSize - pos), format, ap);
    if (n > 0) {
      // vsnprintf has already cut the text; this records that it did. From pos 8000, a text of 191
      // just fits, while 192 is cut.
      if (pos + n > maxLineLength) {
        cut = true;
        pos = maxLineLength;
      } else {
        pos += n;
      }
    } else {
      buf[pos] = '\0';
    }
  } else {
    cut = true;
    buf[maxLineLength] = '\0';
  }
  const int length = pos;

  if (!s.hook.empty()) {
    // The copy keeps the callable alive if the hook calls setPrintHook while it runs, which the
    // recursive lock permits. A hook that logs must not do so on every call, because its own line
    // comes back to it.
    const PrintProc hook = s.hook;
    hook(buf);
  } else {
    std::fputs(buf, stdout);
  }
  // By index, with a copy of each observer: an observer may attach or detach while we go.
  for (size_t i = 0; i < s.observers.size(); ++i) {
    // The size is read again on each pass, so an observer attached meanwhile also gets this line.
    // If one detaches itself, the next moves into its index and misses this line.
    const PrintProc observer = s.observers[i];
    observer(buf);
  }

  // A cut text has lost its end, perhaps with the newline, so it counts as a finished line and the
  // next call begins with a prefix.
  if (cut || (length > 0 && buf[length - 1] == '\n')) {
    s.atLineStart = true;
    // Even with colour switched off, a colour set earlier in this line must still be undone.
    if (!(s.options.noColour && s.colourNormal)) {
      restoreColour(s);
    }
  } else {
    s.atLineStart = false;
  }

  writeLogFile(s, buf, length);
  return length;
}

int fixedPrint(int level, const char* word, const char* format, va_list ap) {
  // The empty module prints as "[] " unless hideModule is set; the null file name leaves out file
  // and line.
  const LineForm form = {level, word, levelColours[level], "", "", nullptr, "", 0};
  return printLine(form, format, ap);
}

bool isOn(const char* value) { return std::strcmp(value, "on") == 0; }

} // namespace

void setLogLevel(int level) { g_level.store(level, std::memory_order_relaxed); }

int getLogLevel() { return g_level.load(std::memory_order_relaxed); }

void setPrintOptions(PrintOptions options) {
  StateLock s;
  s->options = options;
}

PrintOptions getPrintOptions() {
  StateLock s;
  return s->options;
}

void useShortLogForm() {
  StateLock s;
  s->options.hideModule = true;
  s->switchThread = false;
  s->switchVersion = false;
  s->switchFunction = false;
}

// The level is compared before the arguments are touched, and a suppressed call returns 0.
#define ORVEX_FIXED_PRINTER(name, level, word)                                                             \
  int name(const char* format, ...) {                                                                      \
    if (g_level.load(std::memory_order_relaxed) < level) {                                                 \
      return 0;                                                                                            \
    }                                                                                                      \
    va_list ap;                                                                                            \
    va_start(ap, format);                                                                                  \
    const int n = fixedPrint(level, word, format, ap);                                                     \
    va_end(ap);                                                                                            \
    return n;                                                                                              \
  }

ORVEX_FIXED_PRINTER(logFatal, 1, "fatal ")
ORVEX_FIXED_PRINTER(logError, 2, "error ")
ORVEX_FIXED_PRINTER(logWarn, 3, "warn  ")
ORVEX_FIXED_PRINTER(logInfo, 4, "info  ")
ORVEX_FIXED_PRINTER(logTrace, 5, "trace ")
ORVEX_FIXED_PRINTER(logDebug, 6, "debug ")
#undef ORVEX_FIXED_PRINTER

int logPrint(int level, const char* module, const char* format, ...) {
  // The range is checked first because level indexes the tables below.
  if (level < 1 || level > 6 || g_level.load(std::memory_order_relaxed) < level) {
    return 0;
  }
  const LineForm form = {level, levelWords[level], levelColours[level], module, "", nullptr, "", 0};
  va_list ap;
  va_start(ap, format);
  const int n = printLine(form, format, ap);
  va_end(ap);
  return n;
}

int logModulePrint(int level, const char* module, const char* file, const char* function, int line,
                   const char* version, const char* format, ...) {
  // Unlike logPrint, this accepts level 0, which has an empty word and passes whenever the
  // threshold is not negative.
  if (level < 0 || level > 6 || level > g_level.load(std::memory_order_relaxed)) {
    return 0;
  }
  {
    StateLock s;
    if (!s->switchTime) {
      s->options.hideTime = true;
    }
    // Nothing is printed here until a first -logmodule command has set filterActive.
    if (!s->filterActive || module == nullptr) {
      return 0;
    }
    // Uses find, since operator[] would add an entry holding false and so silence an unlisted
    // module.
    std::map<std::string, bool>::const_iterator it = s->moduleFilter.find(module);
    if (it != s->moduleFilter.end() && !it->second) {
      return 0;
    }
  }
  // Source paths here use slashes; paths written with backslashes are cut at the last one as well.
  const char* fileName = file ? file : "";
  for (const char* p = fileName; *p; ++p) {
    if (*p == '\\' || *p == '/') {
      fileName = p + 1;
    }
  }
  const LineForm form = {level, levelWords[level], levelColours[level], module, version ? version : "",
                         fileName, function, line};
  va_list ap;
  va_start(ap, format);
  const int n = printLine(form, format, ap);
  va_end(ap);
  return n;
}

// Each row is built from many logTrace calls that continue one open line, so the prefix appears
// once per row. The lock is taken per call, so output of other threads may fall inside a row.
void dumpHex(const unsigned char* data, int length) {
  if (length < 1 || data == nullptr || g_level.load(std::memory_order_relaxed) < 5) {
    return;
  }
  for (int row = 0; row < length; row += 16) {
    // The last row may be short: with length 20, the row at 16 ends at 20 and shows 4 bytes.
    const int end = std::min(row + 16, length);
    logTrace("%p: ", static_cast<const void*>(data + row));
    for (int i = row; i < end; ++i) {
      logTrace("%02x ", data[i]);
    }
    logTrace("  ");
    for (int i = row; i < end; ++i) {
      const unsigned char c = data[i];
      logTrace("%c", (c >= 32 && c <= 122) ? c : '.');
    }
    logTrace("\n");
    if (row % 512 == 0) {
      logTrace("\n");
    }
  }
}

// An empty hook sends lines to standard output again.
int setPrintHook(const PrintProc& hook) {
  StateLock s;
  s->hook = hook;
  return 0;
}

bool attachPrint(const PrintProc& observer) {
  StateLock s;
  for (const PrintProc& p : s->observers) {
    if (p == observer) {
      return false;
    }
  }
  s->observers.push_back(observer);
  return true;
}

// attachPrint refuses duplicates, so at most one entry matches. As printLine calls observers under
// the lock, no other thread is still inside this one on return.
bool detachPrint(const PrintProc& observer) {
  StateLock s;
  for (std::vector<PrintProc>::iterator it = s->observers.begin(); it != s->observers.end(); ++it) {
    if (*it == observer) {
      s->observers.erase(it);
      return true;
    }
  }
  return false;
}

// The path and running size stay, so the next line reopens the file for appending and the count
// goes on.
void closeLogFile() {
  StateLock s;
  if (s->file) {
    std::fclose(s->file);
    s->file = nullptr;
  }
}

// argv[0] is the setting itself, not a program name.
void logFilterCommand(int argc, char** argv) {
  if (argc <= 0 || (argc == 1 && std::strcmp(argv[0], "-h") == 0)) {
    std::fputs("logfilter command usage:\n"
               "logfilter -loglevel [levelnum](0-no printlevel, 1-fatal, 2-error, 3-warn, 4-info, 5-trace, "
               "6-debug): set log level\n"
               "logfilter -logmodule [modulename] [on/off] #turn module's log on/off\n"
               "logfilter -logtime [on/off] #turn log's time on/off\n"
               "logfilter -logthread [on/off] #turn log's thread on/off\n"
               "logfilter -logversion [on/off] #turn module svn version on/off\n"
               "logfilter -logpath [logpath/] #logger module's log to logpath or cancel logger(by set path to )\n"
               "logfiter -logsize [logsize] #log file max size limited to logsize Kbytes\n",
               stdout);
    return;
  }
  const char* setting = argv[0];
  if (std::strcmp(setting, "-logmodule") == 0) {
    if (argc >= 3) {
      StateLock s;
      s->moduleFilter[argv[1]] = isOn(argv[2]);
      s->filterActive = true;
    }
    return;
  }
  // A setting given without its value is ignored.
  if (argc < 2) {
    return;
  }
  const char* value = argv[1];
  if (std::strcmp(setting, "-loglevel") == 0) {
    int level = 0;
    // A value that does not begin with a digit gives level 0, which silences the fixed printers.
    if (std::isdigit(static_cast<unsigned char>(value[0]))) {
      level = static_cast<int>(std::strtol(value, nullptr, 10));
    }
    setLogLevel(level);
    return;
  }
  StateLock s;
  if (std::strcmp(setting, "-logtime") == 0) {
    s->switchTime = isOn(value);
  } else if (std::strcmp(setting, "-logthread") == 0) {
    s->switchThread = isOn(value);
  } else if (std::strcmp(setting, "-logversion") == 0) {
    s->switchVersion = isOn(value);
  } else if (std::strcmp(setting, "-logfunction") == 0) {
    s->switchFunction = isOn(value);
  } else if (std::strcmp(setting, "-logpath") == 0) {
    s->path = value;
  } else if (std::strcmp(setting, "-logsize") == 0) {
    const long long kbytes = std::strtoll(value, nullptr, 10);
    const int32_t bytes = static_cast<int32_t>(static_cast<uint32_t>(kbytes) * 1024u);
    // A limit of 100 becomes 102400 bytes. 2097152 gives 2^31, which is negative as a signed
    // 32-bit number and so means no limit.
    s->maxSize = bytes > 0 ? bytes : 0;
  }
}

} // namespace Infra
} // namespace Orvex
