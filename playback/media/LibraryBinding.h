// A library of the playback library's folder whose functions are bound together: bound once all
// of them resolve, tried again on the next call when the library or one function is missing.
#ifndef VIDREL_MEDIA_LIBRARYBINDING_H
#define VIDREL_MEDIA_LIBRARYBINDING_H

#include <dlfcn.h>

#include <cstddef>
#include <mutex>

#include "Common/PlayCommon.h"

namespace Vidrel {

class LibraryBinding
{
public:
    enum Result
    {
        Bound,
        NoLibrary,
        NoFunction
    };

    // Fills out[i] with symbols[i]; true when all resolved (at once or on an earlier call).
    bool bind(const char* name, const char* const* symbols, void** out, size_t count)
    {
        return bindResult(name, symbols, out, count) == Bound;
    }

    Result bindResult(const char* name, const char* const* symbols, void** out, size_t count)
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_handle)
        {
            for (size_t i = 0; i < count; ++i)
                out[i] = ::dlsym(m_handle, symbols[i]);
            return Bound;
        }
        void* lib = loadLibraryFromModuleDir(name);
        if (!lib)
            return NoLibrary;
        for (size_t i = 0; i < count; ++i)
            if (!(out[i] = ::dlsym(lib, symbols[i])))
            {
                ::dlclose(lib);
                return NoFunction;
            }
        m_handle = lib;
        return Bound;
    }

    // A function the library may lack; null before the library is bound.
    void* optional(const char* symbol)
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_handle ? ::dlsym(m_handle, symbol) : nullptr;
    }

private:
    std::mutex m_lock;
    void* m_handle = nullptr;
};

} // namespace Vidrel

#endif
