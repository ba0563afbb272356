// Helpers of the container tests: temporary files, outside tools and collected frames.
#ifndef ORVEX_STREAMPARSER_CONTAINER_HELPERS_H
#define ORVEX_STREAMPARSER_CONTAINER_HELPERS_H

#include "StreamParser/StreamParser.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace ctest {

typedef std::vector<uint8_t> Bytes;

inline std::string tempDir()
{
    static std::string dir;
    if (dir.empty())
    {
        char tmpl[] = "/tmp/spcontXXXXXX";
        char* d = mkdtemp(tmpl);
        dir = d ? d : "/tmp";
    }
    return dir;
}

inline std::string output(const std::string& command)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

inline int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

inline Bytes readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string& path, const Bytes& data)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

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

struct Seen
{
    SP_FrameInfo info;
    Bytes bytes;
};

// All frames of data pushed in blocks into a stream parser (detected or preset), flushed at the end.
inline std::vector<Seen> feed(const Bytes& data, size_t block, int presetType = 0)
{
    int h = presetType ? SP_CreateStreamParserOfType(presetType, 1048576) : SP_CreateStreamParser(1048576);
    std::vector<Seen> out;
    if (h == 0)
        return out;
    auto take = [&] {
        SP_FrameInfo f;
        while (SP_GetNextFrame(h, &f) == 0)
        {
            Seen s{f, {}};
            if (f.frameData && f.frameDataLen > 0)
                s.bytes.assign(f.frameData, f.frameData + f.frameDataLen);
            out.push_back(s);
        }
    };
    for (size_t at = 0; at < data.size(); at += block)
    {
        size_t n = std::min(block, data.size() - at);
        SP_InputData(h, data.data() + at, static_cast<int>(n));
        take();
    }
    SP_Flush(h);
    take();
    SP_Destroy(h);
    return out;
}

} // namespace ctest

#endif
