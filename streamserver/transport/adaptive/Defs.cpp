/*
 * Provides the library's log output and its time source, both replaceable at run time. libraryLog
 * builds one line of limited length, with time and function name in front, and hands it to the
 * installed sink or to stdout. The time functions ask the installed clock or else Infra::CTime.
 * Sink and clock are atomics, so they can be exchanged while other threads log or read the time.
 */
#include "DuzUzorOvazovu/Defs.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "Infra/Time.h"

namespace Orvex {
namespace DuzUzorOvazovu {

namespace {

std::atomic<LogSink> g_sink{nullptr};
std::atomic<Clock> g_clock{nullptr};

// "int Orvex::X::C::f(int)" -> "Orvex::X::C::f": the name runs up to its argument list and back to
// the space after the return type (constructors have none).
std::string qualifiedName(const char* pretty) {
  const char* open = std::strchr(pretty, '(');
  if (!open) {
    return pretty;
  }
  const char* start = open;
  int depth = 0;
  while (start > pretty) {
    char c = start[-1];
    // Read backwards, '>' opens a template argument list and '<' closes it, so the space in
    // "std::map<int, int> f(" does not end the name too early.
    if (c == '>') {
      ++depth;
    } else if (c == '<') {
      --depth;
    } else if (c == ' ' && depth == 0) {
      break;
    }
    --start;
  }
  return std::string(start, open);
}

} // namespace

void libraryLog(const char* function, int line, const char* format, ...) {
  enum { maxText = 255 };
  char text[maxText + 1];
  Infra::CTime now = Infra::CTime::queryCurrentTime();
  int n = std::snprintf(text, sizeof text, "[%02d:%02d:%02d][DuzUzorOvazovu][%s:%d]", now.hour, now.minute,
                        now.second, qualifiedName(function).c_str(), line);
  if (n < 0) {
    return;
  }
  // snprintf returns the length it wanted, which can exceed the buffer; without this test, sizeof
  // text - n could wrap around.
  if (n < maxText) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(text + n, sizeof text - n, format, args);
    va_end(args);
  }
  text[maxText] = '\0';
  size_t len = std::strlen(text);
  if (len < maxText) {
    text[len] = '\n';
    text[len + 1] = '\0';
  }
  LogSink sink = g_sink.load();
  if (sink) {
    sink(text);
  } else {
    std::fputs(text, stdout);
    std::fflush(stdout);
  }
}

LogSink setLogSink(LogSink sink) { return g_sink.exchange(sink); }

Clock setClock(Clock clock) { return g_clock.exchange(clock); }

int64_t currentMicroSecond() {
  Clock clock = g_clock.load();
  return clock ? clock() : Infra::CTime::getCurrentMicroSecond();
}

int64_t currentMilliSecond() {
  Clock clock = g_clock.load();
  // An installed clock counts in microseconds: 2500 becomes 2.
  return clock ? clock() / 1000 : static_cast<int64_t>(Infra::CTime::getCurrentMilliSecond());
}

} // namespace DuzUzorOvazovu
} // namespace Orvex
