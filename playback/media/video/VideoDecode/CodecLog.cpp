// libavcodec's own messages (from our decoder libraries and from the FFmpeg decoder) go to the
// library's log instead of the host's standard error. The message callback is libavutil's, one
// per process: it is set while the library is loaded and given back to libavutil's own at unload,
// so that no call can reach the library's code once it is gone.
#include "Common/PlayCommon.h"

extern "C" {
#include <libavutil/log.h>
}

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <dlfcn.h>

namespace Vidrel {
namespace Media {
namespace {

#define CODECLOG_SONAME(major) "libavutil.so." #major
#define CODECLOG_SONAME_OF(major) CODECLOG_SONAME(major)

typedef void (*LogCallback)(void*, int, const char*, va_list);
typedef void (*SetCallbackFn)(LogCallback);
typedef int (*GetLevelFn)(void);

void codecLine(void* context, int level, const char* format, va_list args);

struct CodecLog
{
    void* lib = nullptr;
    SetCallbackFn setCallback = nullptr;
    GetLevelFn getLevel = nullptr;
    LogCallback defaultCallback = nullptr;

    CodecLog()
    {
        lib = ::dlopen(CODECLOG_SONAME_OF(LIBAVUTIL_VERSION_MAJOR), RTLD_NOW | RTLD_LOCAL);
        if (!lib)
            return;
        setCallback = reinterpret_cast<SetCallbackFn>(::dlsym(lib, "av_log_set_callback"));
        getLevel = reinterpret_cast<GetLevelFn>(::dlsym(lib, "av_log_get_level"));
        defaultCallback = reinterpret_cast<LogCallback>(::dlsym(lib, "av_log_default_callback"));
        if (setCallback && defaultCallback)
            setCallback(&codecLine);
    }
    ~CodecLog()
    {
        if (setCallback && defaultCallback)
            setCallback(defaultCallback);
        // libavutil stays loaded: the decoders may still use it while the process ends.
    }
};

CodecLog g_codecLog;

void codecLine(void* context, int level, const char* format, va_list args)
{
    const int wanted = g_codecLog.getLevel ? g_codecLog.getLevel() : AV_LOG_INFO;
    if (level > wanted || level > AV_LOG_INFO)
        return;
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    size_t n = std::strlen(text);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r'))
        --n;
    if (n == 0)
        return;
    const char* name = "libav";
    if (context)
    {
        const AVClass* cls = *static_cast<AVClass**>(context);
        if (cls && cls->item_name)
            name = cls->item_name(context);
    }
    const int ours = level <= AV_LOG_ERROR ? PLAY_LOG_ERROR : level <= AV_LOG_WARNING ? PLAY_LOG_WARN : PLAY_LOG_INFO;
    PLAY_LOG(ours, "[%s] %.*s", name, int(n), text);
}

} // namespace
} // namespace Media
} // namespace Vidrel
