// MD5 of 1 GiB and Base64 of 256 MiB in process, for our own regressions (the comparisons with
// openssl and coreutils, both as whole processes, are bench/run_peers.sh md5 and base64).
#include "Utils/Base64.h"
#include "Utils/Md5.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {
const char* kDir = "/tmp/nf_bench";
const std::string kData1G = std::string(kDir) + "/data1g.bin";
const std::string kData256 = std::string(kDir) + "/data256m.bin";
const std::string kText256 = std::string(kDir) + "/data256m.b64";

// A path that cannot be examined yields -1, which fails each size test in ensureData and so leads
// to the file being made.
long long fileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Makes the data files once (random bytes; the Base64 text by coreutils).
bool ensureData() {
  // Testing the exact size, not mere existence, replaces a file cut short by an interrupted run.
  // This step also creates the directory and the bytes that the next step takes its data from, so
  // it has to come first.
  if (fileSize(kData1G) != 1073741824LL) {
    std::string cmd = std::string("mkdir -p ") + kDir + " && head -c 1073741824 /dev/urandom > " + kData1G;
    if (system(cmd.c_str()) != 0) return false;
  }
  // 268435455 is 2^28 - 1 and divides by 3 (3 * 89478485), so its Base64 text needs no padding.
  if (fileSize(kData256) != 268435455LL) {
    if (system(("head -c 268435455 " + kData1G + " > " + kData256).c_str()) != 0) return false;
  }
  if (fileSize(kText256) <= 0) {
    // -w0 turns off line wrapping; newlines in the text would shift the groups of four that the
    // decode benchmark cuts its pieces on.
    if (system(("base64 -w0 " + kData256 + " > " + kText256).c_str()) != 0) return false;
  }
  return true;
}

// Reads the file in 1 MiB pieces and hands each to f.
template <class F>
void readFile(const std::string& path, size_t piece, F f) {
  int fd = ::open(path.c_str(), O_RDONLY);
  std::vector<unsigned char> buf(piece);
  ssize_t n;
  while ((n = ::read(fd, buf.data(), buf.size())) > 0) f(buf.data(), static_cast<size_t>(n));
  ::close(fd);
}

} // namespace

static void BM_Md5_1GiB(benchmark::State& state) {
  if (!ensureData()) {
    state.SkipWithError("no data");
    return;
  }
  // Holds 32 hex digits and a terminator, and sits outside the loop so that the last digest is
  // still there for the label.
  char hex[33] = {0};
  for (auto _ : state) {
    Orvex::Utils::CMd5 md5;
    // A piece is at most 1 MiB, so narrowing its size to unsigned loses nothing. File reading is
    // timed along with the hashing.
    readFile(kData1G, 1 << 20, [&](const unsigned char* p, size_t n) { md5.update(p, static_cast<unsigned>(n)); });
    md5.hex(hex);
    benchmark::DoNotOptimize(hex);
  }
  state.SetBytesProcessed(state.iterations() * 1073741824LL);
  state.SetLabel(hex);
}
BENCHMARK(BM_Md5_1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);


static void BM_Base64Encode_256MiB(benchmark::State& state) {
  if (!ensureData()) {
    state.SkipWithError("no data");
    return;
  }
  // Pieces of a multiple of 3 bytes so that the pieces' texts join into one text.
  const size_t piece = 3 * (1 << 18);
  // 786432 input bytes become 1048576 characters, plus one for the terminator.
  std::vector<char> out(piece / 3 * 4 + 1);
  for (auto _ : state) {
    int fd = ::open("/dev/null", O_WRONLY);
    readFile(kData256, piece, [&](const unsigned char* p, size_t n) {
      // The count returned is used as including the terminator, hence the w - 1 in the write. The
      // last piece is shorter, 262143 bytes, but still a multiple of 3.
      int w = Orvex::Utils::base64Encode(out.data(), p, static_cast<int>(n));
      (void)!::write(fd, out.data(), static_cast<size_t>(w - 1));
    });
    ::close(fd);
  }
  state.SetBytesProcessed(state.iterations() * 268435455LL);
}
BENCHMARK(BM_Base64Encode_256MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);


static void BM_Base64Decode_256MiB(benchmark::State& state) {
  if (!ensureData()) {
    state.SkipWithError("no data");
    return;
  }
  // Four characters decode to three bytes, so a piece of 1048576 characters stands on its own and
  // gives 786432 bytes.
  const size_t piece = 4 * (1 << 18);
  std::vector<unsigned char> out(piece / 4 * 3 + 1);
  std::vector<char> text(piece + 1);
  for (auto _ : state) {
    int fd = ::open("/dev/null", O_WRONLY);
    readFile(kText256, piece, [&](const unsigned char* p, size_t n) {
      // The decoder receives no length, so the text must end in a zero byte. readFile's buffer has
      // no room for one when a piece is full, hence the copy into a buffer one byte longer.
      std::copy(p, p + n, text.begin());
      text[n] = 0;
      int w = Orvex::Utils::base64Decode(out.data(), text.data());
      (void)!::write(fd, out.data(), static_cast<size_t>(w));
    });
    ::close(fd);
  }
  // Counts decoded bytes rather than text characters, so the rate compares directly with the
  // encoder's.
  state.SetBytesProcessed(state.iterations() * 268435455LL);
}
BENCHMARK(BM_Base64Decode_256MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

