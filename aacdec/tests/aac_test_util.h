// Helpers shared by the decoder tests: stream makers (through the ffmpeg
// command line), ADTS/ADIF builders and a decoding driver.
#ifndef AACDEC_TESTS_AAC_TEST_UTIL_H
#define AACDEC_TESTS_AAC_TEST_UTIL_H

#include "aacdec/aacdec.h"

#include <cstdint>
#include <string>
#include <vector>

namespace aactest {

using Bytes = std::vector<uint8_t>;

// Sanitizer builds decode many times slower; tests that decode an input once per cut take
// shorter inputs there, so that they stay within the time limit of one test.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitizerBuild = true;
#else
constexpr bool kSanitizerBuild = false;
#endif
#else
constexpr bool kSanitizerBuild = false;
#endif

// Runs a program with an argument vector (no shell); true on exit status 0.
bool run(const std::vector<std::string>& argv);
// The same with standard output written to a file.
bool runTo(const std::vector<std::string>& argv, const std::string& stdoutPath);

// A folder that lives as long as the test program.
const std::string& tempDir();

Bytes readFile(const std::string& path);
void writeFile(const std::string& path, const Bytes& data);

// ADTS file encoded by ffmpeg from test tones; cached per parameter set.
std::string makeAdts(int rate, int channels, int bitRate, double seconds = 1.0);
// ffmpeg's own decode of a file to native s16.
std::vector<int16_t> ffmpegDecode(const std::string& path, int* rate = nullptr,
                                  int* channels = nullptr);

struct AdtsFrame {
    Bytes header;  // 7 bytes (9 with CRC)
    Bytes payload;
};
std::vector<AdtsFrame> splitAdts(const Bytes& stream);

struct AdtsFields {
    int id = 0, layer = 0, profile = 1, sampleRateIndex = 4, channelConfig = 2;
    int frameLength = 0, rawBlocks = 1;
    bool crc = false;
};
AdtsFields readAdtsFields(const Bytes& header);
Bytes adtsHeader(const AdtsFields& f);
Bytes joinFrames(const std::vector<AdtsFrame>& frames);
Bytes frameBytes(const AdtsFrame& f);

// ADIF stream carrying the raw blocks of an ADTS stream. With assocElement the
// program config also lists a data element, so it is no plain channel layout.
Bytes adifFromAdts(const Bytes& adts, bool copyrightId = false, bool assocElement = false);

// The streams both our decoder and the outside one read as ADIF.
struct AdifCase {
    int rate, channels, bitRate;
    bool copyrightId, assocElement;
};
inline const AdifCase kAdifCases[] = {{22050, 1, 48000, false, false},
                                      {44100, 2, 128000, true, false},
                                      {16000, 2, 64000, false, true}};

// Adds a fill element with SBR extension data before the END element of every block.
Bytes withSbrFill(const Bytes& adts);

double snrDb(const std::vector<int16_t>& ref, const std::vector<int16_t>& got);

// RAII decoder handle.
class Decoder {
public:
    Decoder();
    ~Decoder();
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
    void* handle() { return h_; }

    // One AAC_DEC_Decode call; PCM appended to pcm(). Returns the result code.
    int32_t feed(const uint8_t* data, size_t n);
    int32_t feed(const Bytes& b) { return feed(b.data(), b.size()); }

    const std::vector<int16_t>& pcm() const { return pcm_; }
    const AAC_DEC_OUTPUT& out() const { return out_; }
    std::vector<int32_t> results;

private:
    void* h_ = nullptr;
    AAC_DEC_OUTPUT out_{};
    std::vector<uint8_t> buf_;
    std::vector<int16_t> pcm_;
};

// Decodes a stream cut before each given offset (ascending).
std::vector<int16_t> decodeCut(const Bytes& stream, const std::vector<size_t>& cuts);

}  // namespace aactest

#endif
