// What every part of the adaptive-sending library shares: the channel identity, the library's own
// log line and its clock.
#ifndef ORVEX_DUZUZOROVAZOVU_DEFS_H
#define ORVEX_DUZUZOROVAZOVU_DEFS_H

#include <cstdint>

#include "DuzUzorOvazovu/IMediaFrame.h"
#include "Memory/SharedPtr.h"

namespace Orvex {
namespace DuzUzorOvazovu {

// Level of a priority frame: queued apart, sent before every other frame.
enum { NAA_PRIORITY_LEVEL = -11 };

typedef Memory::TSharedPtr<IMediaFrame> MediaFramePtr;

// Identity of a sending channel (32 bytes).
struct UsrInfo {
  int32_t chn;
  int32_t stream;
  int32_t group; // adjustment group
  int32_t reserved[5];
};
static_assert(sizeof(UsrInfo) == 32, "channel identity is eight words");

// One library log line on standard output (or the installed sink):
// "[hh:mm:ss][DuzUzorOvazovu][function:line]" + message, at most 255 bytes, then "\n" when room is left.
// function is __PRETTY_FUNCTION__; the line carries its qualified name only.
void libraryLog(const char* function, int line, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Where the lines go instead of standard output (tests); null restores standard output.
typedef void (*LogSink)(const char* line);
LogSink setLogSink(LogSink sink);

// The library's clock in microseconds. By default the infrastructure's counters; tests install a
// virtual one (null restores). Returns the clock it replaces.
typedef int64_t (*Clock)();
Clock setClock(Clock clock);
int64_t currentMicroSecond();
int64_t currentMilliSecond();

} // namespace DuzUzorOvazovu
} // namespace Orvex

#define NAA_LOG(...) ::Orvex::DuzUzorOvazovu::libraryLog(__PRETTY_FUNCTION__, __LINE__, __VA_ARGS__)

#endif
