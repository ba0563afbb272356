// One file parser's indexing, waited for, and every indexed frame read back (its bytes touched,
// so that the address checker sees each one).
#ifndef ORVEX_STREAMPARSER_FUZZ_INDEXRUN_H
#define ORVEX_STREAMPARSER_FUZZ_INDEXRUN_H

#include "StreamParser/StreamParser.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

struct IndexRun
{
    std::mutex lock;
    std::condition_variable done;
    bool ended = false;
    std::vector<SP_IndexInfo> entries;

    // The index callback; user is the IndexRun.
    static int onIndex(void*, SP_FrameInfo* frame, SP_IndexInfo* index, int, void* user)
    {
        IndexRun* run = static_cast<IndexRun*>(user);
        std::lock_guard<std::mutex> hold(run->lock);
        if (frame)
            run->entries.push_back(*index);
        else
        {
            run->ended = true;
            run->done.notify_all();
        }
        return 0;
    }

    // Waits for the end of indexing, reads every frame back and destroys the parser.
    void readBack(int h)
    {
        {
            std::unique_lock<std::mutex> hold(lock);
            done.wait(hold, [this] { return ended; });
        }
        static volatile uint8_t sink;
        for (SP_IndexInfo idx : entries)
        {
            SP_FrameInfo frame;
            if (SP_GetFrameByIndexInfo(h, &idx, &frame) != 0)
                continue;
            if (frame.frameData && frame.frameDataLen > 0)
                sink = static_cast<uint8_t>(sink + frame.frameData[frame.frameDataLen - 1]);
            if (frame.frameBody && frame.frameBodyLen > 0)
                sink = static_cast<uint8_t>(sink + frame.frameBody[frame.frameBodyLen - 1]);
            if (frame.extText && frame.extTextLen)
                sink = static_cast<uint8_t>(sink + frame.extText[frame.extTextLen - 1]);
        }
        SP_Destroy(h);
    }
};

#endif
