// Log and consistency-check helpers of the component sources.
#ifndef ORVEX_COMPONENT_COMPONENTLOG_H
#define ORVEX_COMPONENT_COMPONENTLOG_H

#include <sys/syscall.h>
#include <unistd.h>

#include "Infra/Assert.h"
#include "Infra/Log.h"

namespace Orvex {
namespace Component {
inline int compThreadId() { return int(::syscall(SYS_gettid)); }
} // namespace Component
} // namespace Orvex

#define COMP_CHECK(expr) ORVEX_ASSERT(expr)
// A check reported with the given condition text.
#define COMP_CHECK_AS(expr, text)                                                                          \
    ((expr) ? (void)0 : ::Orvex::Infra::assertionFailed(text, __PRETTY_FUNCTION__, __FILE__, __LINE__))

#endif
