// Log lines of the container readers: "[file:line] tid:N, " then the text.
#ifndef ORVEX_STREAMPARSER_SPLOG_H
#define ORVEX_STREAMPARSER_SPLOG_H

#include "Infra/Log.h"

#include <cstring>
#include <sys/syscall.h>
#include <unistd.h>

namespace Orvex {
namespace StreamParser {
// The result points into path itself, just behind the last slash, so nothing is allocated; a path
// without a slash comes back whole.
inline const char* spBaseName(const char* path)
{
    const char* s = std::strrchr(path, '/');
    return s ? s + 1 : path;
}
inline int spThreadId() { return static_cast<int>(::syscall(SYS_gettid)); }
} // namespace StreamParser
} // namespace Orvex

// The format must be a string literal, since it is pasted behind the prefix. __FILE__ and __LINE__
// expand where the logging macro is used, and ## drops the comma when no arguments follow.
#define SP_LOG_AT(fn, fmt, ...)                                                                                  \
    ::Orvex::Infra::fn("[%s:%d] tid:%d, " fmt, ::Orvex::StreamParser::spBaseName(__FILE__), __LINE__,            \
                       ::Orvex::StreamParser::spThreadId(), ##__VA_ARGS__)
#define SP_LOGE(fmt, ...) SP_LOG_AT(logError, fmt, ##__VA_ARGS__)
#define SP_LOGW(fmt, ...) SP_LOG_AT(logWarn, fmt, ##__VA_ARGS__)
#define SP_LOGI(fmt, ...) SP_LOG_AT(logInfo, fmt, ##__VA_ARGS__)
#define SP_LOGD(fmt, ...) SP_LOG_AT(logDebug, fmt, ##__VA_ARGS__)

#endif
