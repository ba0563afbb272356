// A 1 GiB H.264 + AAC recording written as MP4 by "FilePackage" from frames already in memory, for
// our own regressions (the comparison with ffmpeg's stream copy, both as whole processes, is
// bench/run_peers.sh mp4). The data is made once under
// /tmp/streampackage-bench (20 s of 720p at about 8 Mbit/s with AAC, looped to 1 GiB) and kept.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "StreamPackage/StreamPackage.h"

using namespace Orvex::StreamPackage;
// An encoder command makes the two elementary streams on disk, which are then mapped into memory,
// cut into spans that point into those mappings, and merged by time. Each timed run feeds the
// spans in that order to a new package object. The recording is built on first use and shared by
// both benchmarks, which differ only in output path; if building it fails, they are skipped with
// an error.
typedef Orvex::Infra::flex_string<char> Name;

namespace {

const std::string kDir = "/tmp/streampackage-bench";

struct Span
{
    // Relative to the start of the video or the audio mapping, whichever the video flag selects.
    size_t offset;
    size_t length;
    bool key;
    double time;
    bool video;
};

struct Mapped
{
    const uint8_t* data = nullptr;
    size_t size = 0;
    bool open(const std::string& path)
    {
        int fd = ::open(path.c_str(), O_RDONLY);
        if (fd < 0)
            return false;
        struct stat st;
        fstat(fd, &st);
        size = size_t(st.st_size);
        // The mapping outlives the descriptor and is not unmapped here, so spans into it stay
        // usable. An empty file makes mmap fail, so open returns false.
        void* p = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
        ::close(fd);
        data = p == MAP_FAILED ? nullptr : static_cast<const uint8_t*>(p);
        return data != nullptr;
    }
};

struct Recording
{
    Mapped video, audio;
    std::vector<Span> frames; // in write order
    uint64_t bytes = 0;
    bool ready = false;

    Recording()
    {
        // Each step is skipped when its output exists and is not empty. Looping 54 times gives 55
        // plays of 20 s, 1100 s in all. The aud=1 option writes the delimiters split() cuts at,
        // and -bf 0 keeps stored order equal to display order, so a frame's index gives its time.
        const std::string make =
            "mkdir -p " + kDir + " && cd " + kDir +
            " && (test -s short.mp4 || ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=25 -f lavfi"
            " -i sine=frequency=440:sample_rate=48000 -t 20 -vf noise=alls=12:allf=t -c:v libx264 -preset ultrafast"
            " -bf 0 -g 50 -b:v 8M -maxrate 8M -bufsize 8M -x264-params aud=1 -pix_fmt yuv420p -ac 2 -c:a aac"
            " -b:a 128k short.mp4)"
            " && (test -s in.mp4 || ffmpeg -v error -y -stream_loop 54 -i short.mp4 -c copy in.mp4)"
            " && (test -s big.h264 || ffmpeg -v error -y -i in.mp4 -map 0:v -c copy -bsf:v h264_mp4toannexb -f h264 big.h264)"
            " && (test -s big.aac || ffmpeg -v error -y -i in.mp4 -map 0:a -c copy -f adts big.aac)";
        if (std::system(make.c_str()) != 0)
            return;
        if (!video.open(kDir + "/big.h264") || !audio.open(kDir + "/big.aac"))
            return;
        split();
        ready = !frames.empty();
    }

    // Access units start at their delimiter NAL unit; ADTS frames carry their length.
    void split()
    {
        std::vector<Span> v, a;
        const uint8_t* d = video.data;
        const size_t n = video.size;
        // SIZE_MAX means no delimiter has been met yet; bytes before the first one go into no
        // span.
        size_t start = SIZE_MAX;
        bool key = false;
        for (size_t i = 0; i + 4 <= n; ++i) {
            if (d[i] != 0 || d[i + 1] != 0 || d[i + 2] != 1)
                continue;
            const uint8_t type = d[i + 3] & 0x1F;
            if (type == 9) {
                // A four-byte start code has one more zero in front, which belongs to the new
                // unit. With 00 00 00 01 at byte 100 the match is at 101 and the unit starts at
                // 100.
                const size_t at = (i > 0 && d[i - 1] == 0) ? i - 1 : i;
                // The size before the push is this frame's index, at 0.04 s a frame: index 50
                // gives 2.0 s.
                if (start != SIZE_MAX)
                    v.push_back({start, at - start, key, double(v.size()) * 0.04, true});
                start = at;
                key = false;
            } else if (type == 5) {
                key = true;
            }
            // Together with the loop's own increment this steps over the start code and the NAL
            // header byte.
            i += 3;
        }
        // No delimiter follows the last unit, so it runs to the end of the data.
        if (start != SIZE_MAX)
            v.push_back({start, n - start, key, double(v.size()) * 0.04, true});
        for (size_t pos = 0; pos + 7 <= audio.size;) {
            const uint8_t* h = audio.data + pos;
            // The 13-bit length counts the header too: low bits 0, then 0x2A and 0xBF, give 336 +
            // 5 = 341. Refusing lengths under 7 also keeps the loop advancing.
            const size_t len = (size_t(h[3] & 3) << 11) | (size_t(h[4]) << 3) | (h[5] >> 5);
            if (h[0] != 0xFF || len < 7 || pos + len > audio.size)
                break;
            a.push_back({pos, len, true, double(a.size()) * 1024.0 / 48000, false});
            pos += len;
        }
        frames.reserve(v.size() + a.size());
        // Both lists are already in time order, as merge requires. On equal times the video frame
        // comes first, as at time 0.
        std::merge(v.begin(), v.end(), a.begin(), a.end(), std::back_inserter(frames),
                   [](const Span& x, const Span& y) { return x.time < y.time; });
        for (const Span& s : frames)
            bytes += s.length;
    }
};

Recording& recording()
{
    static Recording r;
    return r;
}

FrameInfoMap map(std::initializer_list<std::pair<const char*, int64_t>> values)
{
    FrameInfoMap m;
    for (const auto& v : values)
        m[Name(v.first)] = v.second;
    return m;
}

void writeMp4(benchmark::State& state, const std::string& out)
{
    // Fetched before the timed loop, so making and splitting the data is not measured.
    Recording& r = recording();
    if (!r.ready) {
        state.SkipWithError("no recording under /tmp/streampackage-bench");
        return;
    }
    registerFactories();
    FrameInfoMap key = map({{"frametype", 86}, {"framesubtype", 1}, {"encodetype", 2}, {"width", 1280}, {"height", 720}, {"rate", 25}});
    FrameInfoMap p = map({{"frametype", 86}, {"framesubtype", 2}, {"encodetype", 2}, {"width", 1280}, {"height", 720}, {"rate", 25}});
    FrameInfoMap aac = map({{"frametype", 65}, {"encodetype", 33}, {"samplespersec", 48000}, {"channels", 2}, {"bitspersample", 16}});
    for (auto _ : state) {
        // Start every run with no dirty pages of the run before.
        state.PauseTiming();
        sync();
        state.ResumeTiming();
        auto pkg = Orvex::Component::createComponentObject<IFilePackage>(Name("MP4"), Orvex::Component::localClassID,
                                                                         Orvex::Component::localServerInfo);
        if (!pkg->open(out.c_str())) {
            state.SkipWithError("cannot open the output");
            return;
        }
        for (const Span& s : r.frames) {
            const uint8_t* data = (s.video ? r.video.data : r.audio.data) + s.offset;
            pkg->inputFrame(data, int(s.length), s.video ? (s.key ? key : p) : aac);
        }
        pkg->close();
    }
    // Counts the input payload, not the size of the MP4 written.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(r.bytes));
    state.counters["frames"] = double(r.frames.size());
}

void BM_FilePackageMp4(benchmark::State& state)
{
    writeMp4(state, kDir + "/ours.mp4");
}

// The packaging work alone, without the file system.
void BM_FilePackageMp4ToDevNull(benchmark::State& state)
{
    writeMp4(state, "/dev/null");
}

} // namespace

BENCHMARK(BM_FilePackageMp4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_FilePackageMp4ToDevNull)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
