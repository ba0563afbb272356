#ifndef ORVEX_KELM_LOG_BRIDGE_H
#define ORVEX_KELM_LOG_BRIDGE_H

// The protocol core's level printers. One place decides which logger receives the lines.
namespace Orvex {
namespace Kelm {
namespace LogBridge {

int debug(const char* format, ...) __attribute__((format(printf, 1, 2)));
int info(const char* format, ...) __attribute__((format(printf, 1, 2)));
int warn(const char* format, ...) __attribute__((format(printf, 1, 2)));
int error(const char* format, ...) __attribute__((format(printf, 1, 2)));
int fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The client's internal-check line at fatal level, then the process aborts.
[[noreturn]] void assertFail(const char* expression, const char* file, const char* function, int line);

} // namespace LogBridge
} // namespace Kelm
} // namespace Orvex

#define KELM_CHECK(expr)                                                                                   \
  ((expr) ? (void)0 : ::Orvex::Kelm::LogBridge::assertFail(#expr, __FILE__, __FUNCTION__, __LINE__))

#endif
