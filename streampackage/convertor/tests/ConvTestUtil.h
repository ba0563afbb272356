#ifndef ORVEX_CONVTESTUTIL_H
#define ORVEX_CONVTESTUTIL_H

#include <cmath>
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

} // namespace convtest

#endif
