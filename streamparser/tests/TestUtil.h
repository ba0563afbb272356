// Shared helpers of the stream parser tests.
#ifndef ORVEX_STREAMPARSER_TESTUTIL_H
#define ORVEX_STREAMPARSER_TESTUTIL_H

#include "StreamParser/StreamParser.h"

#include "ProgramTempDir.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace sptest {

typedef std::vector<uint8_t> Bytes;

inline std::string tempDir()
{
    static testkit::ProgramTempDir dir("sptest");
    return dir.path().empty() ? std::string("/tmp") : dir.path();
}

inline std::string runOutput(const std::string& command)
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

inline int run(const std::string& command) { return std::system(command.c_str()); }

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

#ifdef QZAVGEN_PATH
inline std::string generator() { return QZAVGEN_PATH; }
#endif

// A QZAV frame written by hand: the header, the given extension items, the body and the tail.
inline Bytes qzavFrame(uint8_t type, uint8_t sub, uint32_t seq, const Bytes& ext, const Bytes& body,
                       uint32_t when = 0x40C6C7AD, uint16_t stamp = 0)
{
    const uint32_t total = static_cast<uint32_t>(24 + ext.size() + body.size() + 8);
    Bytes f = {'Q', 'Z', 'A', 'V', type, sub, 0, 0};
    auto le32 = [&](uint32_t v) {
        for (int k = 0; k < 4; ++k)
            f.push_back(static_cast<uint8_t>(v >> (8 * k)));
    };
    le32(seq);
    le32(total);
    le32(when);
    f.push_back(static_cast<uint8_t>(stamp));
    f.push_back(static_cast<uint8_t>(stamp >> 8));
    f.push_back(static_cast<uint8_t>(ext.size()));
    uint32_t sum = 0;
    for (uint8_t b : f)
        sum += b;
    f.push_back(static_cast<uint8_t>(sum));
    f.insert(f.end(), ext.begin(), ext.end());
    f.insert(f.end(), body.begin(), body.end());
    f.insert(f.end(), {'q', 'z', 'a', 'v'});
    le32(total);
    return f;
}

// Every frame of a stream parser after one input block.
inline std::vector<SP_FrameInfo> drain(int handle)
{
    std::vector<SP_FrameInfo> frames;
    SP_FrameInfo f;
    while (SP_GetNextFrame(handle, &f) == 0)
        frames.push_back(f);
    return frames;
}

// Frames of a whole buffer pushed in blocks of the given size; the bytes of each frame are copied
// into `bytes` because the record pointers die with the next input.
struct Seen
{
    SP_FrameInfo info;
    Bytes bytes;
};

inline std::vector<Seen> feed(const Bytes& data, size_t block, int presetType = 0, const Bytes* key = nullptr)
{
    int h = presetType ? SP_CreateStreamParserOfType(presetType, 1048576) : SP_CreateStreamParser(1048576);
    std::vector<Seen> out;
    if (h == 0)
        return out;
    if (key)
        SP_SetDecryptKey(h, 1, key->data(), static_cast<int>(key->size()));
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
    // Each block is the caller's only for its call: spoiled afterwards, as a freed block would be.
    Bytes piece;
    for (size_t at = 0; at < data.size(); at += block)
    {
        size_t n = std::min(block, data.size() - at);
        piece.assign(data.begin() + at, data.begin() + at + n);
        SP_InputData(h, piece.data(), static_cast<int>(n));
        take();
        std::fill(piece.begin(), piece.end(), 0xEE);
    }
    SP_Flush(h);
    take();
    SP_Destroy(h);
    return out;
}

} // namespace sptest

#endif
