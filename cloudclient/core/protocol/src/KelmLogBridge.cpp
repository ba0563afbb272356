/*
 * Formats protocol log lines and passes the finished text to the Infra logger of the matching
 * level. The five printers share one formatting helper, and a failed check logs at fatal level
 * before it aborts.
 */
#include "KelmLogBridge.h"

#include "Infra/Log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace Orvex {
namespace Kelm {
namespace LogBridge {

namespace {
typedef int (*Printer)(const char*, ...);

int forward(Printer printer, const char* format, va_list args) {
  // Text beyond 8191 characters is cut, yet the returned count is the full length that vsnprintf
  // reports.
  char text[8192];
  int n = std::vsnprintf(text, sizeof text, format, args);
  // Passing the text as an argument keeps percent signs in it from being read as format
  // directives.
  printer("%s", text);
  return n < 0 ? 0 : n;
}
} // namespace

// A va_list cannot be passed on to a variadic function, so each printer formats through forward()
// between va_start and va_end.
#define KELM_BRIDGE_PRINTER(name, target)                                                                \
  int name(const char* format, ...) {                                                                    \
    va_list args;                                                                                        \
    va_start(args, format);                                                                              \
    int n = forward(&target, format, args);                                                              \
    va_end(args);                                                                                        \
    return n;                                                                                            \
  }

KELM_BRIDGE_PRINTER(debug, Infra::logDebug)
KELM_BRIDGE_PRINTER(info, Infra::logInfo)
KELM_BRIDGE_PRINTER(warn, Infra::logWarn)
KELM_BRIDGE_PRINTER(error, Infra::logError)
KELM_BRIDGE_PRINTER(fatal, Infra::logFatal)

void assertFail(const char* expression, const char* file, const char* function, int line) {
  fatal("Assert fail:%s, file %s, function %s, line %d\n", expression, file, function, line);
  std::abort();
}

} // namespace LogBridge
} // namespace Kelm
} // namespace Orvex
