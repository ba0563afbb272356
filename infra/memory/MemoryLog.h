// Log and consistency-check helpers shared by the packet sources.
#ifndef ORVEX_MEMORY_MEMORYLOG_H
#define ORVEX_MEMORY_MEMORYLOG_H

#include "Infra/Assert.h"
#include "Infra/Log.h"

namespace Orvex {
namespace Memory {
// Defined in Packet.cpp and declared here so that log lines in both packet sources can carry the
// thread id.
int memThreadId();
} // namespace Memory
} // namespace Orvex

#define MEM_LOG_INFO(...) ::Orvex::Infra::logInfo(__VA_ARGS__)
#define MEM_LOG_WARN(...) ::Orvex::Infra::logWarn(__VA_ARGS__)
#define MEM_LOG_ERROR(...) ::Orvex::Infra::logError(__VA_ARGS__)
#define MEM_LOG_DEBUG(...) ::Orvex::Infra::logDebug(__VA_ARGS__)
#define MEM_CHECK(expr) ORVEX_ASSERT(expr)
// Reports without testing anything, so the call belongs inside a failed condition. The macro
// expands in place and therefore names the caller's function and line.
#define MEM_CHECK_TEXT(text) ::Orvex::Infra::assertionFailed(text, __PRETTY_FUNCTION__, __FILE__, __LINE__)
#define MEM_CHECK_MSG(expr, msg) ORVEX_ASSERT_MSG(expr, msg)
// Evaluates expr once, and text only on failure.
#define MEM_CHECK_AS(expr, text)                                                                           \
    ((expr) ? (void)0 : ::Orvex::Infra::assertionFailed(text, __PRETTY_FUNCTION__, __FILE__, __LINE__))

#endif
