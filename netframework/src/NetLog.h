#ifndef ORVEX_NETFRAMEWORK_NETLOG_H
#define ORVEX_NETFRAMEWORK_NETLOG_H

// Log lines of the framework. The cloud client's build prefixes every line with the source, line,
// thread id and function ("this" too in members); the streaming server's build prints the bare text.

#include "Infra/Log.h"

#include <cstring>
#include <sys/syscall.h>
#include <unistd.h>

namespace Orvex {
namespace NetFramework {
namespace Detail {
inline int tid() { return static_cast<int>(syscall(SYS_gettid)); }
inline const char* base(const char* path) {
  const char* s = std::strrchr(path, '/');
  return s ? s + 1 : path;
}
// The system's message text for an error number.
const char* sysText(int err, char* buf, int len);
} // namespace Detail
} // namespace NetFramework
} // namespace Orvex

#if ORVEX_NETFW_CLOUD
#define NF_LOG(fn, fmt, ...)                                                                               \
  ::Orvex::Infra::fn("[%s:%d] tid:%d, %s : " fmt, ::Orvex::NetFramework::Detail::base(__FILE__), __LINE__,     \
                     ::Orvex::NetFramework::Detail::tid(), __FUNCTION__, ##__VA_ARGS__)
#define NF_LOG_THIS(fn, fmt, ...)                                                                          \
  ::Orvex::Infra::fn("[%s:%d] this:%p tid:%d, %s : " fmt, ::Orvex::NetFramework::Detail::base(__FILE__),       \
                     __LINE__, (const void*)this, ::Orvex::NetFramework::Detail::tid(), __FUNCTION__,           \
                     ##__VA_ARGS__)
#else
#define NF_LOG(fn, fmt, ...) ::Orvex::Infra::fn(fmt, ##__VA_ARGS__)
#define NF_LOG_THIS(fn, fmt, ...) ::Orvex::Infra::fn(fmt, ##__VA_ARGS__)
#endif

#define NF_ERROR(fmt, ...) NF_LOG(logError, fmt, ##__VA_ARGS__)
#define NF_WARN(fmt, ...) NF_LOG(logWarn, fmt, ##__VA_ARGS__)
#define NF_ERROR_THIS(fmt, ...) NF_LOG_THIS(logError, fmt, ##__VA_ARGS__)
#define NF_WARN_THIS(fmt, ...) NF_LOG_THIS(logWarn, fmt, ##__VA_ARGS__)
#define NF_ERRNO_TEXT() ::Orvex::NetFramework::Detail::sysText(errno, errText, sizeof errText)

#endif
