#ifndef ORVEX_INFRA_ATEXIT_H
#define ORVEX_INFRA_ATEXIT_H

#include <cxxabi.h>

extern "C" void* __dso_handle;

namespace Orvex {
namespace Infra {

namespace Detail {
inline void callAtModuleExit(void* fn) { reinterpret_cast<void (*)()>(fn)(); }
} // namespace Detail

// Runs fn when the module this is compiled into ends: at exit for a program, at unload for a
// shared library. Plain atexit() is bound to the module only when glibc's own stub is linked; a
// sanitizer runtime that takes its place binds it to the process, which then calls into a library
// long unloaded. Inline, so __dso_handle is that of the calling module. 0 on success.
inline int atModuleExit(void (*fn)())
{
    return abi::__cxa_atexit(&Detail::callAtModuleExit, reinterpret_cast<void*>(fn), &__dso_handle);
}

} // namespace Infra
} // namespace Orvex

#endif
