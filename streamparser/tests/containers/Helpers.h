// Helpers of the container tests: the shared test helpers, quiet outside tools and ffprobe readings.
#ifndef ORVEX_STREAMPARSER_CONTAINER_HELPERS_H
#define ORVEX_STREAMPARSER_CONTAINER_HELPERS_H

#include "../TestUtil.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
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
