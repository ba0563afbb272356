// Writes the input to a temporary file, indexes it with a file parser (format detected, or QZAV
// or the old format by the first byte) and reads every indexed frame back.
#include "StreamParser/StreamParser.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace {
struct Run
{
    std::mutex lock;
    std::condition_variable done;
    bool ended = false;
    std::vector<SP_IndexInfo> entries;
};

int onIndex(void*, SP_FrameInfo* frame, SP_IndexInfo* index, int, void* user)
{
    Run* run = static_cast<Run*>(user);
    std::lock_guard<std::mutex> lock(run->lock);
    if (frame)
        run->entries.push_back(*index);
    else
    {
        run->ended = true;
        run->done.notify_all();
    }
    return 0;
}

volatile uint8_t g_sink;
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    static const int kTypes[] = {0, 8, 194};
    const int type = kTypes[data[0] % 3];
    static const std::string path = "/tmp/spfilefuzz-" + std::to_string(getpid()) + ".bin";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return 0;
    std::fwrite(data + 1, 1, size - 1, f);
    std::fclose(f);
    Run run;
    static const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    int h = SP_CreateFileParserWithKey(type, path.c_str(), onIndex, nullptr, &run, key, 16);
    if (h)
    {
        {
            std::unique_lock<std::mutex> lock(run.lock);
            run.done.wait(lock, [&] { return run.ended; });
        }
        for (SP_IndexInfo idx : run.entries)
        {
            SP_FrameInfo frame;
            if (SP_GetFrameByIndexInfo(h, &idx, &frame) == 0 && frame.frameDataLen > 0)
            {
                g_sink = static_cast<uint8_t>(g_sink + frame.frameData[frame.frameDataLen - 1]);
                if (frame.frameBody && frame.frameBodyLen > 0)
                    g_sink = static_cast<uint8_t>(g_sink + frame.frameBody[frame.frameBodyLen - 1]);
                if (frame.extText && frame.extTextLen)
                    g_sink = static_cast<uint8_t>(g_sink + frame.extText[frame.extTextLen - 1]);
            }
        }
        SP_Destroy(h);
    }
    std::remove(path.c_str());
    return 0;
}
