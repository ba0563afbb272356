#ifndef ORVEX_CONVTESTUTIL_H
#define ORVEX_CONVTESTUTIL_H

#include <cmath>
#include <cstring>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include "ProgramTempDir.h"

namespace convtest {

inline std::string run(const std::string& command, int* status = nullptr)
{
    std::string out;
    FILE* p = popen((command + " 2>/dev/null").c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int rc = pclose(p);
    if (status)
        *status = rc;
    return out;
}

// A fresh folder inside the program's own, which goes when the program ends.
inline std::string tempDir()
{
    static testkit::ProgramTempDir dir("convtest.");
    const std::string d = dir.fresh("t");
    return d.empty() ? std::string("/tmp") : d;
}

inline std::vector<uint8_t> readFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

inline void writeFile(const std::string& path, const void* data, size_t n)
{
    std::ofstream f(path, std::ios::binary);
    f.write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
}

inline std::vector<int16_t> sine(double freq, int rate, int count, double amplitude = 12000.0)
{
    std::vector<int16_t> s(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
        s[static_cast<size_t>(i)] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * freq * i / rate)));
    return s;
}

// Frequency from rising zero crossings.
inline double frequencyOf(const std::vector<int16_t>& s, int rate)
{
    int first = -1, last = -1, crossings = 0;
    for (size_t i = 1; i < s.size(); ++i)
        if (s[i - 1] < 0 && s[i] >= 0) {
            if (first < 0)
                first = static_cast<int>(i);
            else
                ++crossings;
            last = static_cast<int>(i);
        }
    if (crossings == 0)
        return 0;
    return crossings * double(rate) / (last - first);
}

// Signal-to-noise ratio in dB against the best-fitting sine of the given frequency.
inline double snrDb(const std::vector<int16_t>& s, double freq, int rate)
{
    double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        const double a = std::sin(2 * M_PI * freq * double(i) / rate), b = std::cos(2 * M_PI * freq * double(i) / rate);
        ss += a * a;
        cc += b * b;
        sc += a * b;
        ys += s[i] * a;
        yc += s[i] * b;
    }
    const double det = ss * cc - sc * sc;
    const double A = (ys * cc - yc * sc) / det, B = (yc * ss - ys * sc) / det;
    double sig = 0, noise = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        const double fit = A * std::sin(2 * M_PI * freq * double(i) / rate) + B * std::cos(2 * M_PI * freq * double(i) / rate);
        sig += fit * fit;
        noise += (s[i] - fit) * (s[i] - fit);
    }
    return 10 * std::log10(sig / (noise > 1e-9 ? noise : 1e-9));
}

// Decodes a file with ffmpeg to mono 16-bit samples at its own rate.
inline std::vector<int16_t> ffmpegDecode(const std::string& path, int* status = nullptr)
{
    const std::string raw = path + ".raw";
    int rc = 0;
    run("ffmpeg -v error -y -i '" + path + "' -f s16le -ac 1 '" + raw + "'", &rc);
    if (status)
        *status = rc;
    auto bytes = readFile(raw);
    std::vector<int16_t> s(bytes.size() / 2);
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    return s;
}

// A recording whose sound can be found again: H.264 pictures at 25 per second and pink noise as
// G.711 A-law at `rate`, one audio frame (40 ms) after every picture, 2.4 s of each.
struct TimedRecording
{
    std::vector<uint8_t> bytes; // the QZAV stream
    std::vector<int16_t> source; // the A-law bytes decoded, the sound of the first picture first
    std::string alaw;            // the A-law bytes alone, for ffmpeg's own conversion
    int rate = 0;
    double seconds() const { return double(source.size()) / rate; }
};

inline TimedRecording timedRecording(const std::string& dir, int rate, const char* qzavgen)
{
    TimedRecording r;
    r.rate = rate;
    const std::string tag = dir + "/timed" + std::to_string(rate);
    r.alaw = tag + ".alaw";
    run("ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=25 -frames:v 60 -c:v libx264 -preset ultrafast "
        "-bf 0 -g 25 -x264-params aud=1 -pix_fmt yuv420p -f h264 '" + tag + ".h264'");
    run("ffmpeg -v error -y -f lavfi -i anoisesrc=d=2.4:c=pink:r=" + std::to_string(rate) + ":a=0.4:s=7 -f alaw -ar "
        + std::to_string(rate) + " '" + r.alaw + "'");
    run("python3 '" + std::string(qzavgen) + "' '" + tag + ".dav' --h264 '" + tag + ".h264' --audio-every 1 --width 160 "
        "--height 120 --audio-file '" + r.alaw + "' --audio-rate " + std::to_string(rate));
    run("ffmpeg -v error -y -f alaw -ar " + std::to_string(rate) + " -ac 1 -i '" + r.alaw + "' -f s16le '" + tag + ".pcm'");
    r.bytes = readFile(tag + ".dav");
    const auto pcm = readFile(tag + ".pcm");
    r.source.resize(pcm.size() / 2);
    for (size_t i = 0; i < r.source.size(); ++i)
        r.source[i] = static_cast<int16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8));
    return r;
}

// How a file plays its audio, as ffmpeg decodes it and ffprobe times it.
struct SoundTiming
{
    double offsetMs = NAN; // where the recording's first audio sample sounds, after the first picture
    double audioSeconds = NAN; // ffprobe's duration of the audio stream
    double fileSeconds = NAN;  // and of the file
};

// The decoded audio (at the source rate) is cross-correlated with the source; a file without
// pictures counts from its start.
inline SoundTiming soundTiming(const std::string& path, const TimedRecording& r)
{
    SoundTiming t;
    const std::string raw = path + ".dec";
    run("ffmpeg -v error -y -i '" + path + "' -map 0:a:0 -ac 1 -ar " + std::to_string(r.rate) + " -f s16le '" + raw + "'");
    const auto bytes = readFile(raw);
    std::vector<double> d(bytes.size() / 2);
    for (size_t i = 0; i < d.size(); ++i)
        d[i] = static_cast<int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    const long at = r.rate / 2, window = r.rate / 4, reach = r.rate / 5;
    if (long(r.source.size()) < at + window || d.empty())
        return t;
    long best = 0;
    double bestScore = -1e300;
    for (long lag = -reach; lag <= reach; ++lag) {
        if (at + lag < 0 || at + lag + window > long(d.size()))
            continue;
        double dot = 0, energy = 1e-9;
        for (long j = 0; j < window; ++j) {
            const double v = d[size_t(at + lag + j)];
            dot += v * r.source[size_t(at + j)];
            energy += v * v;
        }
        const double score = dot / std::sqrt(energy);
        if (score > bestScore) {
            bestScore = score;
            best = lag;
        }
    }
    // First picture and first decoded audio frame, durations of the audio stream and the file.
    const std::string probe = run("ffprobe -v error -read_intervals %+#30 -show_entries "
                                  "frame=media_type,pts_time:stream=codec_type,duration:format=duration,start_time -of compact '"
                                  + path + "'");
    double picture = NAN, audio = NAN, start = 0;
    size_t pos = 0;
    while (pos < probe.size()) {
        size_t end = probe.find('\n', pos);
        if (end == std::string::npos)
            end = probe.size();
        const std::string line = probe.substr(pos, end - pos);
        pos = end + 1;
        auto field = [&](const char* key) {
            const size_t k = line.find(key);
            return k == std::string::npos || line.compare(k + std::strlen(key), 3, "N/A") == 0
                ? NAN : std::atof(line.c_str() + k + std::strlen(key));
        };
        if (line.rfind("frame|media_type=video", 0) == 0 && std::isnan(picture))
            picture = field("pts_time=");
        else if (line.rfind("frame|media_type=audio", 0) == 0 && std::isnan(audio))
            audio = field("pts_time=");
        else if (line.rfind("stream|codec_type=audio", 0) == 0)
            t.audioSeconds = field("duration=");
        else if (line.rfind("format|", 0) == 0) {
            t.fileSeconds = field("duration=");
            start = field("start_time=");
        }
    }
    if (std::isnan(picture))
        picture = start;
    t.offsetMs = (audio + double(best) / r.rate - picture) * 1000.0;
    return t;
}

// Where ffmpeg's own AAC conversion (in MP4, whose edit list places the sound) of the recording's
// A-law bytes sounds, as soundTiming measures it: the reference every output is held against.
inline double ffmpegAacOffsetMs(const std::string& dir, const TimedRecording& r)
{
    const std::string ref = dir + "/ffmpeg" + std::to_string(r.rate) + ".mp4";
    run("ffmpeg -v error -y -f alaw -ar " + std::to_string(r.rate) + " -ac 1 -i '" + r.alaw + "' -c:a aac -b:a "
        + std::to_string(2 * r.rate) + " '" + ref + "'");
    return soundTiming(ref, r).offsetMs;
}

} // namespace convtest

#endif
