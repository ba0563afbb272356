// Shared pieces of the writer tests: sources made with ffmpeg, frame records, collected
// output and outside commands.
#ifndef STREAMPACKAGE_TESTS_WRITERTESTKIT_H
#define STREAMPACKAGE_TESTS_WRITERTESTKIT_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "StreamPackage/Package.h"

namespace WriterTest {

using Orvex::StreamPackage::PackageFrameInfo;
using Orvex::StreamPackage::PackageOutput;

struct CommandResult
{
    int status;
    std::string out;
};

// Runs a shell command line; standard error is kept apart unless the line redirects it.
CommandResult run(const std::string& command);
std::string makeTempDir();
void removeTree(const std::string& dir);
std::vector<uint8_t> readFile(const std::string& path);
void writeFile(const std::string& path, const std::vector<uint8_t>& bytes);
std::string checkerDir();

// One frame of a source with what the writers need to know about it.
struct Frame
{
    std::vector<uint8_t> data;
    int kind = 0;      // 1 video, 2 audio
    int subType = 0;   // video: 0 key, 1 P
    int encodeType = 0;
    uint32_t timeStamp = 0; // ms
    int width = 0;
    int height = 0;
    int frameRate = 0;
    int samplesPerSecond = 0;
    int bitsPerSample = 0;
    int channels = 0;
};

PackageFrameInfo record(const Frame& f);
PackageFrameInfo record(const uint8_t* data, int length, int kind, int subType, int encodeType);

// Sources made once per test program under a temporary folder (removed at exit).
class Sources
{
public:
    static Sources& get();
    // H.264, 320x240, 25 frames per second, 4 s, key frame every 25 frames, no B frames.
    const std::vector<Frame>& video() const { return m_video; }
    const std::vector<Frame>& mp2() const { return m_mp2; }   // 48 kHz mono
    const std::vector<Frame>& aac() const { return m_aac; }   // 48 kHz mono, ADTS
    const std::vector<Frame>& pcm() const { return m_pcm; }   // 16 kHz mono s16le, 40 ms frames
    const std::vector<Frame>& pcm8k() const { return m_pcm8k; } // 8 kHz mono s16le, 20 ms
    const std::vector<Frame>& pcm22k() const { return m_pcm22k; } // 22,050 Hz mono s16le, 40 ms
    const std::vector<Frame>& alaw() const { return m_alaw; } // 8 kHz mono A-law, 20 ms
    // MPEG-4 Part 2 with its configuration in the first frame, 320x240, 25 frames per second, 4 s.
    const std::vector<Frame>& mpeg4() const;
    // H.264, 64x48, 5 frames per second, 70 s.
    const std::vector<Frame>& longVideo() const;
    const std::string& dir() const { return m_dir; }
    ~Sources();

private:
    Sources();
    std::string m_dir;
    std::vector<Frame> m_video, m_mp2, m_aac, m_pcm, m_pcm8k, m_pcm22k, m_alaw;
    mutable std::vector<Frame> m_long;
    mutable std::vector<Frame> m_mpeg4;
};

// Video and audio merged in time order (audio of a time before the video frame of that time).
std::vector<Frame> interleave(const std::vector<Frame>& video, const std::vector<Frame>& audio);

// Output pieces collected into memory at their offsets.
struct MemoryFile
{
    std::vector<uint8_t> bytes;
    int64_t position = 0;
    std::vector<std::vector<uint8_t>> pieces;
    bool keepPieces = false;
    static void proc(PackageOutput* out, void* context);
};

// Output pieces written into a file at their offsets.
struct DiskFile
{
    explicit DiskFile(const std::string& path);
    ~DiskFile();
    int fd;
    int64_t position = 0;
    static void proc(PackageOutput* out, void* context);
};

// A writer of the type made with the collecting output procedure.
std::unique_ptr<Orvex::StreamPackage::CPackage> makeWriter(int type, MemoryFile& file);

// Feeds all frames, start and stop around them; returns the file.
std::vector<uint8_t> writeAll(int type, const std::vector<Frame>& frames, const void* startParam = nullptr);

// ffprobe of a file: "codec_type codec_name nb_read_packets" per stream, sorted by index.
std::vector<std::string> probeStreams(const std::string& path);
// Packet times (seconds, as printed) of one stream type ("v" or "a").
std::vector<double> probePacketTimes(const std::string& path, const char* stream);
// ffmpeg decodes the file completely without a message at level error.
bool decodesCleanly(const std::string& path, std::string* messages = nullptr);

inline uint32_t be16(const uint8_t* p)
{
    return uint32_t(p[0]) << 8 | p[1];
}
inline uint32_t be32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline uint32_t le16(const uint8_t* p)
{
    return uint32_t(p[1]) << 8 | p[0];
}
inline uint32_t le32(const uint8_t* p)
{
    return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}
inline uint64_t le64(const uint8_t* p)
{
    return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32;
}
// Offset of the first occurrence of a byte pattern at or after from; npos when none.
size_t findBytes(const std::vector<uint8_t>& hay, const std::vector<uint8_t>& needle, size_t from = 0);
size_t countBytes(const std::vector<uint8_t>& hay, const std::vector<uint8_t>& needle);

} // namespace WriterTest

#endif
