// What the tests of the playback interface share: the library's log as this process wrote it,
// waits in real time, and recorders that callbacks write into through their user value.
#ifndef VIDREL_TESTS_APIKIT_H
#define VIDREL_TESTS_APIKIT_H

#include "vidrel/PlayApi.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ApiKit {

// The lines the library logged from the construction on (QZLOG_FILE holds "%p").
class LogTail
{
public:
    LogTail();
    std::string text() const;
    bool contains(const std::string& part) const { return text().find(part) != std::string::npos; }
    size_t count(const std::string& part) const;
    std::vector<std::string> lines() const;

private:
    std::string m_path;
    size_t m_start;
};

// What ffprobe reads of an image file: the stream fields asked for ("codec_name,width,height"),
// space-separated in ffprobe's order.
std::string probeImage(const std::string& path, const std::string& fields);

// What the command writes on its standard output.
std::string commandOutput(const std::string& command);
// ffmpeg's checksum of each picture of the file's video, in display order, as 8-bit 4:2:0 (other
// layouts converted as the decoder libraries convert them); `inputOptions` go before the input.
std::vector<std::string> ffmpegPictures(const std::string& path, const std::string& inputOptions = "");
std::string md5Hex(const unsigned char* data, size_t size);
// Where each picture of `got` stands in the reference ("first: i j k", -1 for none), for messages.
std::string span(const std::vector<std::string>& got, const std::vector<std::string>& reference);

// Waits in real time (up to 20 s) for the condition.
bool eventually(const std::function<bool()>& condition);

// Events of callbacks, each a text, with the threads they came on.
struct Calls
{
    void add(const std::string& event);
    std::vector<std::string> events() const;
    size_t count(const std::string& prefix) const;
    std::vector<std::thread::id> threads() const;

    mutable std::mutex lock;
    std::vector<std::string> m_events;
    std::vector<std::thread::id> m_threads;
};

// Callbacks that note "name port user-tag" into the Calls their user value points at.
void fileEnd(int port, void* user);
void fileRef(int port, void* user);
void fileRefEx(int port, int result, void* user);
void indexProgress(int port, float progress, void* user);
void fileTimeDone(int port, uint32_t begin, uint32_t end, void* user);
void percent(int port, int value, void* user);

// A frame as the demux callback saw it.
struct DemuxedFrame
{
    int port;
    PlayDemuxInfo info;
    std::vector<uint8_t> frame;
    std::vector<uint8_t> body;
};

struct Demuxed
{
    std::vector<DemuxedFrame> frames() const;
    size_t size() const;
    int dropType = 0; // frames of this type are dropped
    mutable std::mutex lock;
    std::vector<DemuxedFrame> m_frames;
};

void demux(int port, unsigned char* frame, int length, PlayDemuxInfo* info, PlayDemuxData* data, void* user);

} // namespace ApiKit

#endif
