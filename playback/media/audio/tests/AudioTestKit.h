// Shared pieces of the audio tests: the component folder the loader uses, frame records, decoding
// a list of frames, media made and decoded by the ffmpeg tool.
#ifndef VIDREL_AUDIO_TESTS_AUDIOTESTKIT_H
#define VIDREL_AUDIO_TESTS_AUDIOTESTKIT_H

#include "AudioDecode.h"
#include "MediaKit.h"

#include <cstdint>
#include <string>
#include <vector>

namespace AudioKit {

using MediaKit::Bytes;

// Components load from the folder of this anchor library from now on.
void useComponentFolder(const char* anchorLibrary);

struct Frame
{
    Bytes body;
    Vidrel::SourceFrameInfo info;
    Frame(int encodeType, Bytes data, int rate = 8000, int bits = 16, int channels = 1);
    Vidrel::SourceFrameInfo* ready();
};

struct Decoded
{
    std::vector<int> results;
    Bytes pcm; // the blocks of the frames that produced one, in order
    int rate = 0, bits = 0, channels = 0;
};

Decoded decodeAll(Vidrel::Media::CAudioDecode& decode, std::vector<Frame>& frames);

// Bytes split at the given sizes, cycling through them.
std::vector<Bytes> cut(const Bytes& data, const std::vector<size_t>& sizes);

// The test signal (a sweep with some noise) of that many seconds at 8 kHz, run through ffmpeg with
// the output options into a file; its bytes.
Bytes ffmpegEncode(const std::string& dir, const std::string& outputOptions, const std::string& name,
                   double seconds = 2.0, int rate = 8000, int channels = 1);
// ffmpeg's decoding of a file (input options before it) as 16-bit samples.
Bytes ffmpegDecode(const std::string& inputOptions, const std::string& path);

Bytes le16(const std::vector<int16_t>& samples);
Bytes randomBytes(size_t n, uint32_t seed = 1);
// 16-bit samples start, start + step, ...
Bytes ramp16(size_t samples, int16_t start = 0, int16_t step = 3);
std::vector<int16_t> samples(const Bytes& pcm);

} // namespace AudioKit

#endif
