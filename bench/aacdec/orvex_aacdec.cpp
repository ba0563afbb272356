// Whole-process Sonlet driver, the counterpart of `ffmpeg -i IN.aac -f s16le OUT`:
//   orvex_aacdec IN.aac OUT.raw      (OUT "-" for standard output)
// Feeds the ADTS or ADIF file to AAC_DEC_Decode in blocks, as the playback library does, and writes
// the 16-bit PCM at the stream's own rate and channel count.
#include "aacdec/aacdec.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

bool writeAll(int fd, const unsigned char* p, size_t n)
{
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s IN.aac OUT.raw\n", argv[0]);
        return 2;
    }
    const int in = ::open(argv[1], O_RDONLY);
    const int out = std::strcmp(argv[2], "-") == 0 ? 1 : ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    void* h = nullptr;
    if (in < 0 || out < 0 || AAC_DEC_Init(&h) != AAC_DEC_OK) {
        std::fprintf(stderr, "%s: cannot decode %s into %s\n", argv[0], argv[1], argv[2]);
        return 1;
    }
    const size_t block = 4096;
    std::vector<unsigned char> data(block);
    // Every frame one call can complete: the smallest ADTS frame is 8 bytes, a frame at most 4096 PCM bytes.
    // Left uninitialised: only the pages the decoder writes take memory.
    const size_t pcmBytes = (block + AAC_DEC_INPUT_BUFFER_SIZE) / 8 * 4096 + 4096;
    std::unique_ptr<unsigned char[]> pcm(new unsigned char[pcmBytes]);
    AAC_DEC_OUTPUT o{pcm.get(), 0, 0, 0, 0, 0};
    ssize_t n;
    bool ok = true;
    while (ok && (n = ::read(in, data.data(), block)) > 0) {
        AAC_DEC_Decode(h, data.data(), static_cast<int32_t>(n), &o);
        ok = writeAll(out, pcm.get(), static_cast<size_t>(o.outputLength));
    }
    AAC_DEC_Cleanup(&h);
    ::close(in);
    if (out != 1 && ::close(out) != 0)
        ok = false;
    return ok ? 0 : 1;
}
