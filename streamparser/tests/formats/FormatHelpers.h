// Helpers of the format tests: fixtures made by outside tools, frames collected with their bodies.
#ifndef ORVEX_STREAMPARSER_FORMAT_HELPERS_H
#define ORVEX_STREAMPARSER_FORMAT_HELPERS_H

#include "../containers/Helpers.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace ftest {

using ctest::Bytes;

struct Got
{
    SP_FrameInfo info;
    Bytes data;
    Bytes body;
    Bytes priv; // the record's pointers die with the parser
};

// Type 0 leaves the format to detection.
inline std::vector<Got> feedAll(const Bytes& data, size_t block, int type)
{
    std::vector<Got> out;
    int h = type ? SP_CreateStreamParserOfType(type, 1048576) : SP_CreateStreamParser(1048576);
    if (h == 0)
        return out;
    auto take = [&] {
        SP_FrameInfo f;
        while (SP_GetNextFrame(h, &f) == 0)
        {
            Got g{f, {}, {}, {}};
            if (f.frameData && f.frameDataLen > 0)
                g.data.assign(f.frameData, f.frameData + f.frameDataLen);
            if (f.frameBody && f.frameBodyLen > 0)
                g.body.assign(f.frameBody, f.frameBody + f.frameBodyLen);
            if (f.privData && f.privDataLen > 0)
                g.priv.assign(f.privData, f.privData + f.privDataLen);
            out.push_back(g);
        }
    };
    // Each block is the caller's only for its call: spoiled afterwards, as a freed block would be.
    Bytes piece;
    for (size_t at = 0; at < data.size(); at += block)
    {
        piece.assign(data.begin() + at, data.begin() + at + std::min(block, data.size() - at));
        SP_InputData(h, piece.data(), static_cast<int>(piece.size()));
        take();
        std::fill(piece.begin(), piece.end(), 0xEE);
    }
    SP_Flush(h);
    take();
    SP_Destroy(h);
    return out;
}

inline std::vector<Got> ofType(const std::vector<Got>& all, int frameType)
{
    std::vector<Got> out;
    for (const Got& g : all)
        if (g.info.frameType == frameType)
            out.push_back(g);
    return out;
}

// Access units of an Annex B stream written with access-unit delimiters.
inline std::vector<Bytes> accessUnits(const Bytes& es)
{
    static const uint8_t aud[5] = {0, 0, 0, 1, 9};
    std::vector<size_t> marks;
    auto it = es.begin();
    while ((it = std::search(it, es.end(), aud, aud + 5)) != es.end())
    {
        marks.push_back(static_cast<size_t>(it - es.begin()));
        it += 5;
    }
    marks.push_back(es.size());
    std::vector<Bytes> out;
    for (size_t k = 0; k + 1 < marks.size(); ++k)
        out.emplace_back(es.begin() + marks[k], es.begin() + marks[k + 1]);
    return out;
}

// Ten 176x144 H.264 pictures, a key picture every five.
inline std::string h264Fixture()
{
    static std::string path;
    if (path.empty())
    {
        path = ctest::tempDir() + "/es.h264";
        ctest::run("ffmpeg -y -v error -f lavfi -i testsrc=size=176x144:rate=25 -frames:v 10 -c:v libx264 -bf 0 "
                   "-x264-params keyint=5:min-keyint=5:scenecut=0:aud=1 -f h264 '" + path + "'");
    }
    return path;
}

// NAL units of an access unit (without start codes).
inline std::vector<Bytes> nalUnits(const Bytes& au)
{
    std::vector<Bytes> out;
    static const uint8_t sc[3] = {0, 0, 1};
    auto i = std::search(au.begin(), au.end(), sc, sc + 3);
    while (i != au.end())
    {
        auto j = std::search(i + 3, au.end(), sc, sc + 3);
        auto e = j;
        if (j != au.end())
            while (e > i + 3 && *(e - 1) == 0)
                --e;
        out.emplace_back(i + 3, e);
        i = j;
    }
    return out;
}

// The units of an access unit behind four-byte start codes; with the other maker's rules only
// slices and picture parameter sets whole, sequence parameter sets cut to 16 bytes.
inline Bytes withLongStartCodes(const Bytes& au, bool liyuanRules)
{
    Bytes out;
    for (const Bytes& u : nalUnits(au))
    {
        Bytes unit = {0, 0, 0, 1};
        unit.insert(unit.end(), u.begin(), u.end());
        const int type = u[0] & 0x1F;
        if (liyuanRules)
        {
            if (type == 7)
                unit.resize(16); // the maker's parameter sets are 16 bytes long
            else if (type != 1 && type != 5 && type != 8)
                continue;
        }
        out.insert(out.end(), unit.begin(), unit.end());
    }
    return out;
}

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
    c->done = true;
    return 0;
}

// Opens a file parser and waits (bounded) until indexing has finished; the handle or <= 0.
inline int indexFile(const std::string& path, Collector* c, int type)
{
    int h = SP_CreateFileParser(type, path.c_str(), onIndex, onEnd, c);
    if (h <= 0)
        return h;
    for (int i = 0; i < 60000 && !c->done; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return h;
}

// Every indexed frame of one type read back and joined, in index order.
inline Bytes readBack(int h, Collector* c, int frameType, int* failures)
{
    Bytes out;
    *failures = 0;
    for (Indexed& e : c->frames)
    {
        if (e.frame.frameType != frameType)
            continue;
        SP_FrameInfo f = e.frame;
        if (SP_GetFrameByIndexInfo(h, &e.index, &f) != 0)
        {
            ++*failures;
            continue;
        }
        if (f.frameBody && f.frameBodyLen > 0)
            out.insert(out.end(), f.frameBody, f.frameBody + f.frameBodyLen);
    }
    return out;
}

} // namespace ftest

#endif
