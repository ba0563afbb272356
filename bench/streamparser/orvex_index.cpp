// Whole-process stream parser driver, the counterpart of
//   ffprobe -v error -count_packets -show_entries stream=codec_type,nb_read_packets FILE
// Indexes a file with the file parser (format left to detection) and prints its frame counts.
//   orvex_index FILE        prints "video N" and "audio N"
#include "StreamParser/StreamParser.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>

namespace {

struct IndexRun
{
    std::mutex lock;
    std::condition_variable done;
    bool ended = false;
    long long video = 0, audio = 0;
};

int onIndex(void*, SP_FrameInfo* frame, SP_IndexInfo*, int, void* user)
{
    auto* run = static_cast<IndexRun*>(user);
    if (frame) {
        run->video += frame->frameType == 1;
        run->audio += frame->frameType == 2;
        return 0;
    }
    std::lock_guard<std::mutex> lock(run->lock);
    run->ended = true;
    run->done.notify_all();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    IndexRun run;
    const int h = SP_CreateFileParser(0, argv[1], onIndex, nullptr, &run);
    if (!h) {
        std::fprintf(stderr, "%s: cannot index %s\n", argv[0], argv[1]);
        return 1;
    }
    {
        std::unique_lock<std::mutex> lock(run.lock);
        run.done.wait(lock, [&] { return run.ended; });
    }
    SP_Destroy(h);
    std::printf("video %lld\naudio %lld\n", run.video, run.audio);
    return 0;
}
