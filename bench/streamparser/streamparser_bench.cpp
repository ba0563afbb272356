// Indexing speed over large files made beforehand (not in the repository):
//   SPBENCH_QZAV  a QZAV file   (default /tmp/spbench/big.dav; testkit/qzav/qzavgen.py --h264 CLIP --size-mib 1024)
//   SPBENCH_H264  a raw H.264 stream (default /tmp/spbench/big.h264)
// and how long the open of a file parser keeps its caller (the player's open runs on the caller's
// thread) on files of gigabytes:
//   SPBENCH_NOISE       random bytes (default /tmp/spbench/noise.bin; head -c 2G /dev/urandom)
//   SPBENCH_FRAGMENTED  a fragmented MP4 (default /tmp/spbench/fragmented.mp4;
//                       ffmpeg -f h264 -i big.h264 -c copy -movflags frag_keyframe+empty_moov)
// Compare with: ffprobe -v error -count_packets -show_entries stream=nb_read_packets FILE
//               ffmpeg -i FILE -c copy -f null -
#include "StreamParser/ESParser.h"
#include "StreamParser/StreamParser.h"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

using namespace Orvex::StreamParser;

namespace {

std::string pathFromEnv(const char* name, const char* fallback)
{
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

long long fileSize(const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return -1;
    std::fseek(f, 0, SEEK_END);
    long long n = std::ftell(f);
    std::fclose(f);
    return n;
}

struct IndexRun
{
    std::mutex lock;
    std::condition_variable done;
    bool ended = false;
    long long frames = 0;
};

int onIndex(void*, SP_FrameInfo* frame, SP_IndexInfo*, int, void* user)
{
    IndexRun* run = static_cast<IndexRun*>(user);
    if (frame)
    {
        ++run->frames;
        return 0;
    }
    std::lock_guard<std::mutex> lock(run->lock);
    run->ended = true;
    run->done.notify_all();
    return 0;
}

void BM_IndexQzavFile(benchmark::State& state)
{
    const std::string path = pathFromEnv("SPBENCH_QZAV", "/tmp/spbench/big.dav");
    const long long size = fileSize(path);
    if (size <= 0)
    {
        state.SkipWithError(("no file " + path).c_str());
        return;
    }
    long long frames = 0;
    for (auto _ : state)
    {
        IndexRun run;
        int h = SP_CreateFileParser(0, path.c_str(), onIndex, nullptr, &run);
        if (!h)
        {
            state.SkipWithError("file parser not created");
            return;
        }
        std::unique_lock<std::mutex> lock(run.lock);
        run.done.wait(lock, [&] { return run.ended; });
        lock.unlock();
        frames = run.frames;
        SP_Destroy(h);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
    state.counters["frames"] = static_cast<double>(frames);
}

struct CountFrames : IFrameCallBack
{
    long long frames = 0, keys = 0;
    int OnFrame(SP_FrameInfo* f) override
    {
        ++frames;
        keys += f->frameSubType == 0;
        return 0;
    }
};

// Raw H.264 read in 1 MiB blocks, cut into NAL units and assembled into access units.
void BM_IndexRawH264(benchmark::State& state)
{
    const std::string path = pathFromEnv("SPBENCH_H264", "/tmp/spbench/big.h264");
    const long long size = fileSize(path);
    if (size <= 0)
    {
        state.SkipWithError(("no file " + path).c_str());
        return;
    }
    long long frames = 0, keys = 0;
    std::vector<uint8_t> block(1 << 20);
    for (auto _ : state)
    {
        FILE* f = std::fopen(path.c_str(), "rb");
        CESFrameAssembler assembler(4);
        CountFrames count;
        assembler.SetReceiver(&count);
        std::vector<uint8_t> unit;
        size_t n;
        while ((n = std::fread(block.data(), 1, block.size(), f)) > 0)
        {
            const uint8_t* d = block.data();
            size_t from = 0;
            size_t i = 0;
            while (i + 3 <= n)
            {
                const void* z = std::memchr(d + i, 0, n - i - 2);
                if (!z)
                {
                    i = n;
                    break;
                }
                i = static_cast<size_t>(static_cast<const uint8_t*>(z) - d);
                if (d[i + 1] == 0 && d[i + 2] == 1)
                {
                    size_t begin = i > 0 && d[i - 1] == 0 ? i - 1 : i;
                    if (begin > from || !unit.empty())
                    {
                        unit.insert(unit.end(), d + from, d + (begin > from ? begin : from));
                        if (!unit.empty())
                            assembler.Input(unit.data(), static_cast<int>(unit.size()));
                        unit.clear();
                    }
                    from = begin;
                    i += 3;
                }
                else
                    ++i;
            }
            unit.insert(unit.end(), d + from, d + n);
        }
        if (!unit.empty())
            assembler.Input(unit.data(), static_cast<int>(unit.size()));
        assembler.Flush();
        std::fclose(f);
        frames = count.frames;
        keys = count.keys;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
    state.counters["frames"] = static_cast<double>(frames);
    state.counters["keys"] = static_cast<double>(keys);
}

// The open alone: what the caller waits for before the index thread takes over (a file no
// format is found in is refused).
void openFile(benchmark::State& state, const char* variable, const char* fallback)
{
    const std::string path = pathFromEnv(variable, fallback);
    if (fileSize(path) <= 0)
    {
        state.SkipWithError(("no file " + path).c_str());
        return;
    }
    int opened = 0;
    for (auto _ : state)
    {
        IndexRun run;
        const int h = SP_CreateFileParser(0, path.c_str(), onIndex, nullptr, &run);
        state.PauseTiming();
        opened = h > 0;
        if (h > 0)
            SP_Destroy(h);
        state.ResumeTiming();
    }
    state.counters["opened"] = opened;
}

void BM_OpenNoise(benchmark::State& state) { openFile(state, "SPBENCH_NOISE", "/tmp/spbench/noise.bin"); }
void BM_OpenFragmentedMp4(benchmark::State& state)
{
    openFile(state, "SPBENCH_FRAGMENTED", "/tmp/spbench/fragmented.mp4");
}

} // namespace

BENCHMARK(BM_IndexQzavFile)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_IndexRawH264)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_OpenNoise)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_OpenFragmentedMp4)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
