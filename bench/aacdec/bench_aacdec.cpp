// Decode speed of libaacdec in seconds of audio per second of wall time, in
// process (for our own regressions). The comparison with ffmpeg's decoder, both
// as whole processes, is bench/run_peers.sh aacdec.
#include "aacdec/aacdec.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Times a fresh decoder per iteration over one in-memory ADTS stream, fed in fixed-size pieces,
// and turns the PCM bytes returned into seconds of audio. The stream is a synthetic tone that
// ffmpeg encodes on first use; later calls share the same bytes, and the temporary folder goes at
// normal exit.
extern char** environ;

namespace {

constexpr int kSeconds = 60;

// Looks the program up on PATH and discards its standard output; standard error stays visible. The
// && order matters: status is read only once the spawn and the wait have succeeded.
bool run(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    return rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Input {
    std::string dir;
    std::string path;
    std::vector<uint8_t> bytes;
    ~Input() {
        // The error_code overload keeps a failed removal from throwing out of a destructor.
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
};

const Input& input() {
    static Input in;
    static const bool made = [] {
        in.dir = (std::filesystem::temp_directory_path() / "aacdec-bench-XXXXXX").string();
        // mkdtemp replaces the trailing XXXXXX inside the string itself, so in.dir then names the
        // real folder.
        if (!mkdtemp(in.dir.data())) std::abort();
        in.path = in.dir + "/tone.aac";
        // The bar separates the channel expressions, which makes the stream stereo; the
        // byte-to-seconds sum in BM_Libaacdec relies on that and on 44100 Hz.
        const std::string src = "aevalsrc=0.4*sin(2*PI*440*t)+0.1*sin(2*PI*1300*t)|0.3*sin(2*PI*660*t):s=44100:d=" +
                                std::to_string(kSeconds);
        if (!run({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", src,
                  "-c:a", "aac", "-b:a", "128000", "-f", "adts", in.path}))
            std::abort();
        std::ifstream f(in.path, std::ios::binary);
        in.bytes.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        return true;
    }();
    (void)made;
    return in;
}

void BM_Libaacdec(benchmark::State& state) {
    const Input& in = input();
    const size_t piece = static_cast<size_t>(state.range(0));
    // Room for one 4096-byte output frame per 4 input bytes, counting input held over from earlier
    // calls: a 4096-byte piece alone adds 1024 frames, or 4 MiB.
    std::vector<uint8_t> pcm(((piece + AAC_DEC_INPUT_BUFFER_SIZE) / 4 + 1) * 4096);
    double audio = 0;
    for (auto _ : state) {
        void* h = nullptr;
        AAC_DEC_Init(&h);
        int64_t bytes = 0;
        for (size_t pos = 0; pos < in.bytes.size(); pos += piece) {
            AAC_DEC_OUTPUT out{pcm.data(), 0, 0, 0, 0, 0};
            const size_t n = std::min(piece, in.bytes.size() - pos);
            AAC_DEC_Decode(h, in.bytes.data() + pos, static_cast<int32_t>(n), &out);
            bytes += out.outputLength;
        }
        AAC_DEC_Cleanup(&h);
        // Stereo 16-bit PCM takes 4 bytes per sample pair, so 176400 bytes make one second.
        audio += static_cast<double>(bytes) / (44100.0 * 4);
    }
    state.counters["audio_s_per_s"] = benchmark::Counter(audio, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Libaacdec)->Arg(4096)->Arg(12288)->Unit(benchmark::kMillisecond)->UseRealTime();


}  // namespace

BENCHMARK_MAIN();
