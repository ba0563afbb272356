// Export of a 1080p H.264 + G.711 QZAV recording to MP4 with AAC, in process (for our own
// regressions; the comparison with ffmpeg on the same bytes, both as whole processes, is
// bench/run_peers.sh convert). Inputs are made once under /tmp; CONV_BENCH_SECONDS sets the length
// (600 by default).
#include "StreamConvertor/ConvManager.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace Orvex::StreamConvertor;

namespace {

int seconds()
{
    const char* s = std::getenv("CONV_BENCH_SECONDS");
    return s ? std::atoi(s) : 600;
}

std::string dir()
{
    return "/tmp/conv_bench_" + std::to_string(seconds());
}

bool exists(const std::string& p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

void prepare()
{
    const std::string d = dir();
    if (exists(d + "/rec.dav"))
        return;
    const std::string n = std::to_string(seconds());
    std::system(("mkdir -p " + d).c_str());
    std::system(("ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -t " + n
                 + " -c:v libx264 -preset ultrafast -threads 6 -bf 0 -g 50 -x264-params aud=1 -pix_fmt yuv420p -f h264 "
                 + d + "/v.h264").c_str());
    std::system(("python3 " QZAVGEN " " + d + "/rec.dav --h264 " + d + "/v.h264 --audio-every 1 --width 1920 --height 1080")
                    .c_str());
}

void BM_OurExport(benchmark::State& state)
{
    prepare();
    std::ifstream f(dir() + "/rec.dav", std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)), {});
    auto* m = CStreamConvManager::instance();
    const std::string out = dir() + "/ours.mp4";
    for (auto _ : state) {
        ConvContext* ctx = nullptr;
        if (m->openToFile(3, out.c_str(), &ctx, 0) != 0) {
            state.SkipWithError("open failed");
            return;
        }
        for (size_t pos = 0; pos < bytes.size(); pos += 10240)
            m->inputData(ctx, bytes.data() + pos, int(std::min<size_t>(10240, bytes.size() - pos)));
        m->finish(ctx);
        m->destroyContext(ctx);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

} // namespace

BENCHMARK(BM_OurExport)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
