#ifndef ORVEX_INFRA_ASSERT_H
#define ORVEX_INFRA_ASSERT_H

#include <cstdint>

namespace Orvex {
namespace Infra {

// Report of a failed internal-consistency check: two lines on standard error, one log line,
// then an abnormal end of the process (no destructors, no exit handlers).
[[noreturn]] void assertionFailed(const char* expression, const char* function, const char* file, long line);
[[noreturn]] void assertionFailedMessage(const char* expression, const char* function, const char* file,
                                         long line, const char* message);
// The tail of the report alone: the log line and the abnormal end.
[[noreturn]] void custom_abort();

// Runs a command line (program and arguments, no shell) as a child process and waits for it.
// 0 when the program ran (whatever its exit code), -1 when the line is too long or it could not start.
int systemCall(const char* command);

uint64_t getCurrentProcessId();

} // namespace Infra
} // namespace Orvex

// Checks that hold unless the program is broken; they stay in release builds.
#define ORVEX_ASSERT(expr)                                                                                 \
  ((expr) ? (void)0 : ::Orvex::Infra::assertionFailed(#expr, __PRETTY_FUNCTION__, __FILE__, __LINE__))
#define ORVEX_ASSERT_MSG(expr, message)                                                                    \
  ((expr) ? (void)0                                                                                        \
          : ::Orvex::Infra::assertionFailedMessage(#expr, __PRETTY_FUNCTION__, __FILE__, __LINE__, (message)))

#endif
