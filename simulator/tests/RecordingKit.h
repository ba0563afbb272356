// Recordings for the simulator's recording tests: QZAV frames written by hand (times of our
// choosing), QZAV streams cut back into frames, playback-data packets joined again, and
// files and outside tools.
#pragma once

#include "ProtocolTestUtil.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace reckit {

inline uint32_t Packed(int year, int month, int day, int hour, int minute, int second)
{
    return uint32_t(year - 2000) << 26 | uint32_t(month) << 22 | uint32_t(day) << 17 | uint32_t(hour) << 12 |
           uint32_t(minute) << 6 | uint32_t(second);
}

inline void PutLE32(Bytes &b, uint32_t v)
{
    for (int k = 0; k < 4; ++k)
        b.push_back(uint8_t(v >> (8 * k)));
}

inline uint32_t LE32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// One frame of a recording as written.
struct Frame {
    uint8_t type; // 0xFD key, 0xFC P, 0xF0 audio
    uint32_t when; // packed date and time
    Bytes body;
};

// A QZAV frame: header, extension items (picture size, codec and rate for key frames, audio
// format for audio), body and tail.
inline Bytes QzavFrame(const Frame &f, uint32_t seq, int rate = 25)
{
    Bytes ext;
    if (f.type == 0xFD)
        ext = {0x80, 2, 1280 / 8, 720 / 8, 0x81, 0, 2, uint8_t(rate)};
    else if (f.type == 0xF0)
        ext = {0x83, 1, 14, 0};
    const uint32_t total = uint32_t(24 + ext.size() + f.body.size() + 8);
    Bytes b = {'Q', 'Z', 'A', 'V', f.type, 0, 0, 0};
    PutLE32(b, seq);
    PutLE32(b, total);
    PutLE32(b, f.when);
    b.push_back(0);
    b.push_back(0);
    b.push_back(uint8_t(ext.size()));
    uint32_t sum = 0;
    for (uint8_t x : b)
        sum += x;
    b.push_back(uint8_t(sum));
    b.insert(b.end(), ext.begin(), ext.end());
    b.insert(b.end(), f.body.begin(), f.body.end());
    b.insert(b.end(), {'q', 'z', 'a', 'v'});
    PutLE32(b, total);
    return b;
}

inline Bytes Recording(const std::vector<Frame> &frames, int rate = 25)
{
    Bytes out;
    uint32_t video = 0, audio = 0;
    for (const Frame &f : frames) {
        const Bytes b = QzavFrame(f, f.type == 0xF0 ? audio++ : video++, rate);
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

inline Bytes Body(size_t n, uint32_t seed)
{
    Bytes b(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto &v : b) {
        x = x * 1103515245u + 12345u;
        v = uint8_t(x >> 16);
    }
    return b;
}

// A QZAV packet cut out of a stream.
struct Packet {
    uint8_t type;
    uint32_t when;
    Bytes body;
};

// Cuts a stream of whole QZAV packets; false when it is not one (bad magic, length or tail).
inline bool SplitQzav(const Bytes &stream, std::vector<Packet> &out)
{
    size_t at = 0;
    while (at < stream.size()) {
        if (stream.size() - at < 32 || std::string(stream.begin() + long(at), stream.begin() + long(at) + 4) != "QZAV")
            return false;
        const uint8_t *p = stream.data() + at;
        const uint32_t total = LE32(p + 12);
        const uint32_t ext = p[22];
        if (total < 32 + ext || total > stream.size() - at || std::string(p + total - 8, p + total - 4) != "qzav" ||
            LE32(p + total - 4) != total)
            return false;
        out.push_back(Packet{p[4], LE32(p + 16), Bytes(p + 24 + ext, p + total - 8)});
        at += total;
    }
    return true;
}

inline Bytes ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string &path, const Bytes &data)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(data.data()), std::streamsize(data.size()));
}

inline std::string Shell(const std::string &command)
{
    int status = 0;
    return RunCommand(command + " 2>/dev/null", status);
}

} // namespace reckit
