// Writes the input to a temporary file, indexes it with a file parser of one type and reads back
// every indexed frame.
#include "Infra/Log.h"
#include "StreamParser/StreamParser.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {
struct FuzzIndex
{
    std::vector<SP_IndexInfo> entries;
    std::atomic<bool> done{false};
};

int fuzzOnIndex(void*, SP_FrameInfo* f, SP_IndexInfo* i, int, void* user)
{
    FuzzIndex* x = static_cast<FuzzIndex*>(user);
    if (!f || !i)
        x->done = true;
    else if (x->entries.size() < 64)
        x->entries.push_back(*i);
    return 0;
}
} // namespace

inline void fuzzFile(int type, const uint8_t* data, size_t size)
{
    static const bool quiet = (Orvex::Infra::setLogLevel(0), true);
    (void)quiet;
    char path[] = "/tmp/spfuzzXXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return;
    if (write(fd, data, size) != static_cast<ssize_t>(size))
    {
        close(fd);
        unlink(path);
        return;
    }
    close(fd);
    FuzzIndex x;
    int h = SP_CreateFileParser(type, path, fuzzOnIndex, nullptr, &x);
    if (h > 0)
    {
        while (!x.done)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        for (SP_IndexInfo i : x.entries)
        {
            SP_FrameInfo f;
            if (SP_GetFrameByIndexInfo(h, &i, &f) != 0)
                continue;
            static volatile uint8_t sink;
            if (f.frameData && f.frameDataLen > 0)
                sink = static_cast<uint8_t>(sink + f.frameData[0] + f.frameData[f.frameDataLen - 1]);
            if (f.frameBody && f.frameBodyLen > 0)
                sink = static_cast<uint8_t>(sink + f.frameBody[0] + f.frameBody[f.frameBodyLen - 1]);
        }
        SP_Destroy(h);
    }
    unlink(path);
}
