// Test media for the sources: ".dav" recordings written by our packager from ffmpeg's H.264 with
// G.711 sound between the pictures (each frame's offset, length and kind known from the writer),
// MP4 files from the packager and from ffmpeg, recorder disk images, and the engine's log captured
// in memory (LogCapture needs the engine linked in).
#ifndef VIDREL_TESTS_MEDIAKIT_H
#define VIDREL_TESTS_MEDIAKIT_H

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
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
    int type;    // 1 video, 2 audio, 3 data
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
    int videoEncode = 2;      // the encode type the pictures are stored as (their bytes stay H.264)
    std::string videoFilter;  // an ffmpeg filter applied to the pictures' test pattern
    bool audio = true;        // one G.711 frame of 40 ms after each picture
    int audioEncode = 14;     // the encode type its sound frames are stored as (their bytes stay G.711)
    int audioRate = 8000;
    bool videoOnly = false;
    bool audioOnly = false;   // only sound, 40-ms frames
    int trailingAudio = 0;    // sound frames after the last picture
    int dataEvery = 0;        // a data frame after every n-th picture (payload "data <picture>")
    uint8_t dataCode = 10;    // its kind as stored in the frame header
    std::string dataPayload;  // when set, what every data frame carries instead
    std::string key;          // 16 bytes: pictures are encrypted (AES) over their first encryptLength bytes
    uint32_t encryptLength = 0;
    uint32_t begin = 1457008496; // 2016-03-03 12:34:56 UTC
};

// H.264 from ffmpeg (one reference per size and key-frame distance is made once per process),
// cut into pictures by the stream parser and written as QZAV frames by the packager.
Recording makeDav(const std::string& dir, const std::string& name, const DavOptions& options);
// ffmpeg's raw H.264 elementary stream.
// `filter`, when given, is applied to ffmpeg's test pattern (for instance "hue=s=0").
std::string makeH264(int seconds, int rate, int gop, const std::string& filter = std::string());

// An MP4 file of the same H.264 pictures written by the packager's MP4 writer, video only.
std::string makePackagedMp4(const std::string& dir, const std::string& name, int seconds, int rate, int gop);
// An MP4 file written by ffmpeg: 176x144 H.264 at 25 frames per second with a key frame every 25,
// AAC sound at 44.1 kHz.
std::string makeFfmpegMp4(const std::string& dir, const std::string& name, int seconds);

// A recorder disk image of a recording: a 64-byte head "QZII" whose second section descriptor is
// the index (one 84-byte record per key frame: offset, packed time), the index and then the data.
// Frame offsets of the returned recording are those inside the image.
Recording makeDiskImage(const Recording& dav, const std::string& imagePath, uint32_t dataOffset);

// The frames the stream parser's file parser indexes in the file at `path` (offset, length), in
// order, once it has read all of it; nothing when no parser could be made.
std::vector<std::pair<int64_t, uint32_t>> indexFrames(const std::string& path);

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
