// G.722.1 decoder library stand-in. No G.722.1 decoder is packaged for this machine, so the
// library refuses the codec: every decoder it is asked to open fails, with the reason written to
// the playback library's log (the log library beside this one, when the process has loaded it;
// else to stderr). A port then plays no sound for G.722.1, as for any codec it lacks, instead of
// playing the coded bytes as noise.
#include "audiocodecs/AudioCodecLibs.h"

#include "Export.h"

#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <string>

namespace {

const char kRefusal[] = "G.722.1 is not decoded here: no G.722.1 decoder is packaged; the stream plays without sound";

typedef int (*QzlogFn)(const char* module, int level, const char* file, int line, const char* function,
                       const char* format, ...);

void logRefusal()
{
    Dl_info self{};
    QzlogFn log = nullptr;
    if (::dladdr(reinterpret_cast<void*>(&logRefusal), &self) && self.dli_fname) {
        std::string path(self.dli_fname);
        path = path.substr(0, path.find_last_of('/') + 1) + "libqzlog.so";
        // Only a log library the process already uses: this one loads nothing of its own.
        if (void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD)) {
            log = reinterpret_cast<QzlogFn>(::dlsym(lib, "qzlog"));
            if (log)
                log("g7221dec", 2, "g7221dec.cpp", __LINE__, "G7221_Dec_Init", "%s", kRefusal);
            ::dlclose(lib);
        }
    }
    if (!log)
        std::fprintf(stderr, "g7221dec: %s\n", kRefusal);
}

} // namespace

STANDIN_API int G7221_Dec_Init(void** handle)
{
    if (handle)
        *handle = nullptr;
    logRefusal();
    return -4;
}

STANDIN_API int G7221_Dec_SetFormat(const G7221_FORMAT*, void**) { return -4; }

STANDIN_API int G7221_Decode(void*, const unsigned char*, int, AUDIO_DEC_OUTPUT* out)
{
    if (out)
        out->outputLength = 0;
    return -4;
}

STANDIN_API int G7221_Dec_DeInit(void*) { return 0; }
