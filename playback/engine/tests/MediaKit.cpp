#include "MediaKit.h"

#include "Common/PlayCommon.h"
#include "StreamPackage/DavPacket.h"
#include "StreamParser/StreamParser.h"

#include "ProgramTempDir.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>

#include <unistd.h>

namespace MediaKit {

using Orvex::StreamPackage::CDavPacket;
using Orvex::StreamPackage::PackageFrameInfo;
using Orvex::StreamPackage::PackageOutput;

std::string tempDir()
{
    // A fresh folder inside the program's own, which goes when the program ends.
    static testkit::ProgramTempDir program("vidrel_src_");
    return program.fresh("t");
}

Bytes readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const Bytes& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

int run(const std::string& command) { return std::system(command.c_str()); }

std::vector<size_t> unevenBlocks(size_t total)
{
    std::vector<size_t> blocks;
    size_t step = 1;
    for (size_t done = 0; done < total;)
    {
        const size_t n = std::min(step, total - done);
        blocks.push_back(n);
        done += n;
        step = step % 997 + 1;
    }
    return blocks;
}

size_t Recording::videoCount() const
{
    size_t n = 0;
    for (const Frame& f : frames)
        n += f.type == 1;
    return n;
}

std::string makeH264(int seconds, int rate, int gop)
{
    // One reference per kind for the whole run.
    static const std::string dir = tempDir();
    const std::string path = dir + "/v" + std::to_string(seconds) + "_" + std::to_string(rate) + "_" +
                             std::to_string(gop) + ".h264";
    if (::access(path.c_str(), F_OK) == 0)
        return path;
    const std::string cmd = "ffmpeg -y -v error -f lavfi -i testsrc=size=176x144:rate=" + std::to_string(rate) +
                            " -t " + std::to_string(seconds) + " -c:v libx264 -preset ultrafast -bf 0 -g " +
                            std::to_string(gop) + " -keyint_min " + std::to_string(gop) +
                            " -sc_threshold 0 -f h264 '" + path + "'";
    EXPECT_EQ(run(cmd), 0) << cmd;
    return path;
}

namespace {

struct Output
{
    Bytes bytes;
    std::vector<std::pair<uint64_t, uint32_t>> pieces;
    static void proc(PackageOutput* out, void* context)
    {
        Output* o = static_cast<Output*>(context);
        o->pieces.emplace_back(o->bytes.size(), out->length);
        o->bytes.insert(o->bytes.end(), out->data, out->data + out->length);
    }
};

// Pictures of an H.264 file in decoding order: bytes and whether each is a key frame.
std::vector<std::pair<Bytes, bool>> pictures(const std::string& h264)
{
    static std::map<std::string, std::vector<std::pair<Bytes, bool>>> made;
    auto known = made.find(h264);
    if (known != made.end())
        return known->second;
    const Bytes data = readFile(h264);
    std::vector<std::pair<Bytes, bool>> out;
    const int h = SP_CreateStreamParser(0);
    SP_InputData(h, data.data(), int(data.size()));
    SP_Flush(h);
    SP_FrameInfo f;
    while (SP_GetNextFrame(h, &f) == 0)
        if (f.frameType == 1 && f.frameStatus == 0)
            out.emplace_back(Bytes(f.frameData, f.frameData + f.frameDataLen), f.frameSubType == 0);
    SP_Destroy(h);
    made[h264] = out;
    return out;
}

void put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

uint32_t packedTime(uint32_t t)
{
    time_t v = time_t(t);
    struct tm tm;
    ::gmtime_r(&v, &tm);
    return uint32_t(tm.tm_year + 1900 - 2000) << 26 | uint32_t(tm.tm_mon + 1) << 22 | uint32_t(tm.tm_mday) << 17 |
           uint32_t(tm.tm_hour) << 12 | uint32_t(tm.tm_min) << 6 | uint32_t(tm.tm_sec);
}

} // namespace

Recording makeDav(const std::string& dir, const std::string& name, const DavOptions& o)
{
    Recording r;
    r.path = dir + "/" + name;
    r.rate = uint32_t(o.rate);
    r.begin = o.begin;
    Output out;
    CDavPacket writer;
    writer.setCallback(&Output::proc, &out);
    const Bytes sound(320, 0xD5);
    uint32_t video = 0;
    auto addAudio = [&](uint32_t ms, uint32_t when) {
        PackageFrameInfo f;
        std::memset(&f, 0, sizeof f);
        f.size = 256;
        f.data = sound.data();
        f.length = int32_t(sound.size());
        f.frameKind = 2;
        f.encodeType = 14;
        f.timeStamp = ms;
        f.absoluteTime = when;
        f.samplesPerSecond = 8000;
        f.bitsPerSample = 8;
        f.channels = 1;
        f.bitRate = 64000;
        EXPECT_EQ(writer.inputFrame(&f, nullptr), 0);
        r.frames.push_back({out.pieces.back().first, out.pieces.back().second, 2, 0, when, video ? video - 1 : 0});
    };
    if (o.audioOnly)
    {
        for (int i = 0; i < o.seconds * 25; ++i)
            addAudio(uint32_t(i * 40), o.begin + uint32_t(i / 25));
    }
    else
    {
        const auto pics = pictures(makeH264(o.seconds, o.rate, o.gop));
        for (const auto& pic : pics)
        {
            PackageFrameInfo f;
            std::memset(&f, 0, sizeof f);
            f.size = 256;
            f.data = pic.first.data();
            f.length = int32_t(pic.first.size());
            f.frameKind = 1;
            f.subType = pic.second ? 0 : 1;
            f.encodeType = 2;
            f.timeStamp = video * 1000 / uint32_t(o.rate);
            f.absoluteTime = o.begin + video / uint32_t(o.rate);
            f.width = 176;
            f.height = 144;
            f.frameRate = o.rate;
            EXPECT_EQ(writer.inputFrame(&f, nullptr), 0);
            r.frames.push_back({out.pieces.back().first, out.pieces.back().second, 1, pic.second ? 0 : 1,
                                f.absoluteTime, video});
            ++video;
            if (o.audio && !o.videoOnly)
                addAudio(f.timeStamp, f.absoluteTime);
        }
        for (int i = 0; i < o.trailingAudio; ++i)
            addAudio(video * 1000 / uint32_t(o.rate) + uint32_t(i * 40), o.begin + video / uint32_t(o.rate));
    }
    r.bytes = out.bytes;
    writeFile(r.path, r.bytes);
    return r;
}

Recording makeDiskImage(const Recording& dav, const std::string& imagePath, uint32_t dataOffset)
{
    std::vector<size_t> keys;
    for (size_t i = 0; i < dav.frames.size(); ++i)
        if (dav.frames[i].type == 1 && dav.frames[i].subtype == 0)
            keys.push_back(i);
    const uint32_t indexOffset = 64;
    const uint32_t indexSize = uint32_t(keys.size()) * 84;
    EXPECT_GE(dataOffset, indexOffset + indexSize);
    Bytes image(dataOffset, 0);
    std::memcpy(image.data(), "QZII", 4);
    put32(&image[4], dataOffset);
    put32(&image[12], 2); // a section of another kind comes first
    put32(&image[24], 1);
    put32(&image[28], indexOffset);
    put32(&image[32], indexSize);
    for (size_t k = 0; k < keys.size(); ++k)
    {
        uint8_t* rec = &image[indexOffset + k * 84];
        put32(rec, uint32_t(dav.frames[keys[k]].offset) + dataOffset);
        put32(rec + 8, packedTime(dav.frames[keys[k]].time));
    }
    image.insert(image.end(), dav.bytes.begin(), dav.bytes.end());
    writeFile(imagePath, image);
    Recording r = dav;
    r.path = imagePath;
    r.bytes = image;
    for (Frame& f : r.frames)
        f.offset += dataOffset;
    return r;
}

// ---------------------------------------------------------------------------------------------

namespace {

std::mutex g_logLock;
std::string g_log;

void append(int level, const char* file, int line, const char* format, va_list args)
{
    char text[4096];
    std::vsnprintf(text, sizeof text, format, args);
    std::lock_guard<std::mutex> g(g_logLock);
    g_log += std::to_string(level) + " " + (file ? file : "") + ":" + std::to_string(line) + " " + text + "\n";
}

int logValist(const char*, int level, const char* file, int line, const char*, const char* format, va_list args)
{
    append(level, file, line, format, args);
    return 0;
}

int logPlain(const char*, int level, const char* file, int line, const char*, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    append(level, file, line, format, args);
    va_end(args);
    return 0;
}

} // namespace

LogCapture::LogCapture()
{
    {
        std::lock_guard<std::mutex> g(g_logLock);
        g_log.clear();
    }
    Vidrel::setLogEntryPoints(&logPlain, &logValist);
}

LogCapture::~LogCapture() { Vidrel::setLogEntryPoints(nullptr, nullptr); }

std::string LogCapture::text()
{
    std::lock_guard<std::mutex> g(g_logLock);
    return g_log;
}

bool LogCapture::contains(const std::string& part) { return text().find(part) != std::string::npos; }

} // namespace MediaKit
