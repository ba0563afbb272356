// Test media for the sources: ".dav" recordings written by our packager from ffmpeg's H.264 with
// G.711 sound between the pictures (each frame's offset, length and kind known from the writer),
// ffmpeg files, recorder disk images, and the engine's log captured in memory.
#ifndef VIDREL_TESTS_MEDIAKIT_H
#define VIDREL_TESTS_MEDIAKIT_H

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace MediaKit {

typedef std::vector<uint8_t> Bytes;

std::string tempDir();
Bytes readFile(const std::string& path);
void writeFile(const std::string& path, const Bytes& data);
int run(const std::string& command);
// Blocks of 1, 2, 3, ... up to 997 bytes and round again, as callers push them.
std::vector<size_t> unevenBlocks(size_t total);

struct Frame
{
    uint64_t offset;
    uint32_t length;
    int type;    // 1 video, 2 audio
    int subtype; // video: 0 key, 1 predicted
    uint32_t time; // seconds since 1970
    uint32_t videoNumber; // video frames before it (video: its own number)
};

struct Recording
{
    std::string path;
    Bytes bytes;
    std::vector<Frame> frames;
    uint32_t rate = 25;
    uint32_t begin = 0; // time of the first frame
    size_t videoCount() const;
    Bytes frameBytes(size_t i) const { return Bytes(bytes.begin() + long(frames[i].offset), bytes.begin() + long(frames[i].offset + frames[i].length)); }
};

struct DavOptions
{
    int seconds = 4;
    int rate = 25;
    int gop = 25;
    bool audio = true;        // one G.711 frame of 40 ms after each picture
    bool videoOnly = false;
    bool audioOnly = false;   // only sound, 40-ms frames
    int trailingAudio = 0;    // sound frames after the last picture
    uint32_t begin = 1457008496; // 2016-03-03 12:34:56 UTC
};

// H.264 from ffmpeg (one reference per size and key-frame distance is made once per process),
// cut into pictures by the stream parser and written as QZAV frames by the packager.
Recording makeDav(const std::string& dir, const std::string& name, const DavOptions& options);
// ffmpeg's raw H.264 elementary stream.
std::string makeH264(int seconds, int rate, int gop);

// A recorder disk image of a recording: a 64-byte head "QZII" whose second section descriptor is
// the index (one 84-byte record per key frame: offset, packed time), the index and then the data.
// Frame offsets of the returned recording are those inside the image.
Recording makeDiskImage(const Recording& dav, const std::string& imagePath, uint32_t dataOffset);

// The engine's log lines while a capture lives.
class LogCapture
{
public:
    LogCapture();
    ~LogCapture();
    std::string text();
    bool contains(const std::string& part);
};

} // namespace MediaKit

#endif
