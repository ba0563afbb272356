// Helpers of the container tests: the shared test helpers, quiet outside tools and ffprobe readings.
#ifndef ORVEX_STREAMPARSER_CONTAINER_HELPERS_H
#define ORVEX_STREAMPARSER_CONTAINER_HELPERS_H

#include "../TestUtil.h"

#include "Infra/Log.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace ctest {

using sptest::Bytes;
using sptest::feed;
using sptest::readFile;
using sptest::Seen;
using sptest::tempDir;
using sptest::writeFile;

inline std::string output(const std::string& command) { return sptest::runOutput(command); }

// Outside tools run quietly here: their own messages would only clutter the test log.
inline int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// One packet line of ffprobe: stream index, size, position and key flag.
struct Probe
{
    int stream;
    long size;
    long long pos;
    bool key;
};

inline std::vector<Probe> probePackets(const std::string& path, const std::string& extra = "")
{
    std::vector<Probe> out;
    std::string text = output("ffprobe -v error " + extra + " -show_entries packet=stream_index,size,pos,flags -of csv=p=0 '" +
                              path + "'");
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
    {
        Probe p{0, 0, -1, false};
        char flags[16] = {0};
        char pos[32] = {0};
        // stream_index,size,pos,flags (pos may be N/A)
        if (std::sscanf(line.c_str(), "%d,%ld,%31[^,],%15s", &p.stream, &p.size, pos, flags) >= 2)
        {
            p.pos = std::atoll(pos);
            if (pos[0] == 'N')
                p.pos = -1;
            p.key = flags[0] == 'K';
            out.push_back(p);
        }
    }
    return out;
}

// A file parser's index of a file, with its statistics; indexFile waits (up to 30 s) for its end.
struct Indexed
{
    SP_IndexInfo index;
    SP_FrameInfo frame;
};

struct Collector
{
    std::mutex lock;
    std::vector<Indexed> frames;
    std::atomic<bool> done{false};
    SP_IndexStatistics stats{};
    bool statsSeen = false;
};

inline int onIndex(void*, SP_FrameInfo* frame, SP_IndexInfo* index, int, void* user)
{
    Collector* c = static_cast<Collector*>(user);
    if (!frame || !index)
    {
        c->done = true;
        return 0;
    }
    std::lock_guard<std::mutex> g(c->lock);
    c->frames.push_back(Indexed{*index, *frame});
    return 0;
}

inline int onEnd(void*, const void* stats, void* user)
{
    Collector* c = static_cast<Collector*>(user);
    c->stats = *static_cast<const SP_IndexStatistics*>(stats);
    c->statsSeen = true;
    return 0;
}

inline int indexFile(const std::string& path, Collector* c, int type = 0)
{
    int h = SP_CreateFileParser(type, path.c_str(), onIndex, onEnd, c);
    if (h <= 0)
        return h;
    for (int i = 0; i < 30000 && !c->done; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return h;
}

// Times ffprobe gives the packets of one stream ("pts_time" or "dts_time"), in milliseconds (-1
// where it gives none).
inline std::vector<long> probeTimes(const std::string& path, int stream, const std::string& field = "pts_time")
{
    std::vector<long> out;
    std::istringstream in(output("ffprobe -v error -show_entries packet=stream_index," + field + " -of csv=p=0 '" + path + "'"));
    std::string line;
    while (std::getline(in, line))
    {
        int s = -1;
        char t[32] = {0};
        if (std::sscanf(line.c_str(), "%d,%31s", &s, t) == 2 && s == stream)
            out.push_back(t[0] == 'N' ? -1 : std::lround(std::atof(t) * 1000));
    }
    return out;
}

// Bytes of one line of ffprobe's data dump: "00000010: 0002 50af ...  ascii".
inline bool dumpLine(const std::string& line, Bytes* out)
{
    if (line.size() < 11 || line[8] != ':' || line[9] != ' ')
        return false;
    int high = -1;
    for (char ch : line.substr(10, 39))
    {
        const int v = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : -1;
        if (v < 0)
            continue;
        if (high < 0)
            high = v;
        else
        {
            out->push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    return true;
}

// A packet as ffprobe reads it, bytes included.
struct ProbedData
{
    int stream = 0;
    std::string kind; // "video" or "audio"
    bool key = false;
    Bytes data;
};

inline std::vector<ProbedData> probeData(const std::string& path, const std::string& extra = "")
{
    std::vector<ProbedData> out;
    std::istringstream in(output("ffprobe -v error " + extra + " -show_packets -show_data '" + path + "'"));
    std::string line;
    bool inData = false;
    while (std::getline(in, line))
    {
        if (inData && dumpLine(line, &out.back().data))
            continue;
        inData = false;
        if (line == "[PACKET]")
            out.emplace_back();
        else if (out.empty())
            continue;
        else if (line.rfind("stream_index=", 0) == 0)
            out.back().stream = std::atoi(line.c_str() + 13);
        else if (line.rfind("codec_type=", 0) == 0)
            out.back().kind = line.substr(11);
        else if (line.rfind("flags=", 0) == 0)
            out.back().key = line.size() > 6 && line[6] == 'K';
        else if (line == "data=")
            inData = true;
    }
    return out;
}

// The codec configuration ffprobe reports for one stream (avcC, AudioSpecificConfig, ...).
inline Bytes probeExtradata(const std::string& path, int stream)
{
    std::istringstream in(output("ffprobe -v error -select_streams " + std::to_string(stream) +
                                 " -show_streams -show_data '" + path + "'"));
    std::string line;
    Bytes out;
    bool inData = false;
    while (std::getline(in, line))
    {
        if (inData && dumpLine(line, &out))
            continue;
        inData = line == "extradata=";
    }
    return out;
}

// The lines the library logs while this lives.
class LogLines
{
public:
    LogLines() { Orvex::Infra::attachPrint(Orvex::Infra::PrintProc(&LogLines::take, this)); }
    ~LogLines() { Orvex::Infra::detachPrint(Orvex::Infra::PrintProc(&LogLines::take, this)); }
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;
    std::string text() const
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_text;
    }
    bool contains(const std::string& part) const { return text().find(part) != std::string::npos; }

private:
    void take(const char* line)
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_text += line;
    }
    mutable std::mutex m_lock;
    std::string m_text;
};

// Frames a decoder makes of a file, -1 when it reports an error.
inline int decodedFrames(const std::string& path, const std::string& format)
{
    std::string err = output("ffmpeg -v error -f " + format + " -i '" + path + "' -f null - 2>&1");
    if (!err.empty())
        return -1;
    std::string n = output("ffprobe -v error -f " + format + " -count_frames -select_streams 0 -show_entries "
                           "stream=nb_read_frames -of csv=p=0 '" + path + "'");
    return std::atoi(n.c_str());
}

} // namespace ctest

#endif
