/*
 * Makes the media files that tests play, and notes where each frame lies in them. ffmpeg encodes a
 * test pattern, the stream parser cuts it into pictures, and the packagers wrap these as a
 * recording or an MP4. A finished recording can then be placed behind an index as a disk image,
 * with its frame offsets moved to match. In the other direction, the file parser can be asked
 * which frames it finds in a file. Encoded streams and their pictures are kept for the whole run
 * without a lock, so build files from one thread.
 */
#include "MediaKit.h"

#include "StreamPackage/DavPacket.h"
#include "StreamPackage/StreamPackage.h"
#include "StreamParser/StreamParser.h"

#include "ProgramTempDir.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>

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

// A file that cannot be opened gives empty Bytes and no error.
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

// Gives the status of std::system, which is 0 when the command succeeded; on POSIX an exit code of
// 1 shows up as 256. The text goes through the shell, so paths in it need quotes.
int run(const std::string& command) { return std::system(command.c_str()); }

// Splits total into blocks of 1, 2, 3 and so on up to 997, then from 1 again, with the last one
// cut to fit. A total of 8 gives 1, 2, 3, 2, and a total of 0 gives no blocks.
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

// Frame types are those makeDav stores: 1 for a picture, 2 for sound, 3 for data.
size_t Recording::videoCount() const
{
    size_t n = 0;
    for (const Frame& f : frames)
        n += f.type == 1;
    return n;
}

std::string makeH264(int seconds, int rate, int gop, const std::string& filter)
{
    // One reference per kind for the whole run.
    static const std::string dir = tempDir();
    // The filter becomes part of the file name, with anything but letters and digits replaced:
    // hue=s=0 gives _hue_s_0.
    std::string kind = filter.empty() ? std::string() : "_" + filter;
    for (char& c : kind)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    const std::string path = dir + "/v" + std::to_string(seconds) + "_" + std::to_string(rate) + "_" +
                             std::to_string(gop) + kind + ".h264";
    if (::access(path.c_str(), F_OK) == 0)
        return path;
    // Key frames must fall at fixed places: equal -g and -keyint_min with scene cuts off put one
    // at every gop-th picture, so 2 seconds at rate 25 and gop 25 have them at pictures 0 and 25.
    // Without B-frames, decoding order is also display order, so time stamps can be counted up
    // picture by picture.
    const std::string cmd = "ffmpeg -y -v error -f lavfi -i testsrc=size=176x144:rate=" + std::to_string(rate) +
                            (filter.empty() ? std::string() : "," + filter) +
                            " -t " + std::to_string(seconds) + " -c:v libx264 -preset ultrafast -bf 0 -g " +
                            std::to_string(gop) + " -keyint_min " + std::to_string(gop) +
                            " -sc_threshold 0 -f h264 '" + path + "'";
    EXPECT_EQ(run(cmd), 0) << cmd;
    return path;
}

namespace {

// Collects the packager's output and notes each piece as start and length: pieces of 100 and 40
// bytes give (0, 100) and (100, 40).
struct Output
{
    Bytes bytes;
    std::vector<std::pair<uint64_t, uint32_t>> pieces;
    static void proc(PackageOutput* out, void* context)
    {
        Output* o = static_cast<Output*>(context);
        // Must come before the insert, while the size is still the start of the new piece.
        o->pieces.emplace_back(o->bytes.size(), out->length);
        o->bytes.insert(o->bytes.end(), out->data, out->data + out->length);
    }
};

// Pictures of an H.264 file in decoding order: bytes and whether each is a key frame.
std::vector<std::pair<Bytes, bool>> pictures(const std::string& h264)
{
    // Keyed by path, so a file is parsed once and later changes to it are not seen.
    static std::map<std::string, std::vector<std::pair<Bytes, bool>>> made;
    auto known = made.find(h264);
    if (known != made.end())
        return known->second;
    const Bytes data = readFile(h264);
    std::vector<std::pair<Bytes, bool>> out;
    const int h = SP_CreateStreamParser(0);
    SP_InputData(h, data.data(), int(data.size()));
    // In a raw stream a picture ends where the next begins, so the last one needs the flush to
    // come out.
    SP_Flush(h);
    SP_FrameInfo f;
    while (SP_GetNextFrame(h, &f) == 0)
        if (f.frameType == 1 && f.frameStatus == 0)
            out.emplace_back(Bytes(f.frameData, f.frameData + f.frameDataLen), f.frameSubType == 0);
    SP_Destroy(h);
    made[h264] = out;
    return out;
}

// The packager's record of picture number `video` of a 176x144 stream.
PackageFrameInfo pictureFrame(const std::pair<Bytes, bool>& pic, int encodeType, int rate, uint32_t video)
{
    PackageFrameInfo f;
    std::memset(&f, 0, sizeof f);
    f.size = 256;
    // Points into pic, which must therefore outlive the use of the returned record.
    f.data = pic.first.data();
    f.length = int32_t(pic.first.size());
    f.frameKind = 1;
    f.subType = pic.second ? 0 : 1;
    f.encodeType = encodeType;
    // Milliseconds. Multiplying before dividing keeps rounding from adding up: at rate 30, picture
    // 1 is at 33 and picture 30 at exactly 1000.
    f.timeStamp = video * 1000 / uint32_t(rate);
    f.width = 176;
    f.height = 144;
    f.frameRate = rate;
    return f;
}

// Writes the lowest byte first whatever the host's byte order: 0x01020304 becomes 04 03 02 01.
void put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

// Packs a UTC time into one word: seconds and minutes take 6 bits each, hours and days 5, the
// month 4, and the years since 2000 the top 6, which reaches 2063. An hour of 3, minute 4 and
// second 5 give 12288 + 256 + 5 = 12549 in the low 17 bits.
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
    // The writer keeps the address of out, which is declared first and so is destroyed after it.
    writer.setCallback(&Output::proc, &out);
    if (!o.key.empty())
    {
        EXPECT_EQ(writer.setEncrypt(0, o.key.data(), int(o.key.size())), 0);
    }
    // At 8 bits, one channel and 64000 bits a second, 320 bytes last 40 ms, the step used for
    // sound without pictures.
    const Bytes sound(320, 0xD5);
    uint32_t video = 0;
    auto addAudio = [&](uint32_t ms, uint32_t when) {
        PackageFrameInfo f;
        std::memset(&f, 0, sizeof f);
        f.size = 256;
        f.data = sound.data();
        f.length = int32_t(sound.size());
        f.frameKind = 2;
        f.encodeType = o.audioEncode;
        f.timeStamp = ms;
        f.absoluteTime = when;
        f.samplesPerSecond = o.audioRate;
        f.bitsPerSample = 8;
        f.channels = 1;
        f.bitRate = 64000;
        EXPECT_EQ(writer.inputFrame(&f, nullptr), 0);
        // The last piece put out is taken as this frame's place. The final value is the picture
        // the sound follows; video already counts that picture, hence the minus 1, and the test
        // for 0 keeps the unsigned value from wrapping.
        r.frames.push_back({out.pieces.back().first, out.pieces.back().second, 2, 0, when, video ? video - 1 : 0});
    };
    if (o.audioOnly)
    {
        for (int i = 0; i < o.seconds * 25; ++i)
            addAudio(uint32_t(i * 40), o.begin + uint32_t(i / 25));
    }
    else
    {
        const auto pics = pictures(makeH264(o.seconds, o.rate, o.gop, o.videoFilter));
        for (const auto& pic : pics)
        {
            PackageFrameInfo f = pictureFrame(pic, o.videoEncode, o.rate, video);
            // Whole seconds: at rate 25, pictures 0 to 24 share o.begin and picture 25 is one
            // second later.
            f.absoluteTime = o.begin + video / uint32_t(o.rate);
            f.encryptLen = o.key.empty() ? 0 : o.encryptLength;
            EXPECT_EQ(writer.inputFrame(&f, nullptr), 0);
            r.frames.push_back({out.pieces.back().first, out.pieces.back().second, 1, pic.second ? 0 : 1,
                                f.absoluteTime, video});
            // Counted up before the sound and data of this picture are added, which is why they
            // refer to video - 1.
            ++video;
            if (o.audio && !o.videoOnly)
                addAudio(f.timeStamp, f.absoluteTime);
            // The first test also keeps the remainder from dividing by 0. With dataEvery at 10,
            // data follows pictures 0, 10, 20 and so on.
            if (o.dataEvery > 0 && (video - 1) % uint32_t(o.dataEvery) == 0)
            {
                const std::string text = o.dataPayload.empty() ? "data " + std::to_string(video - 1) : o.dataPayload;
                PackageFrameInfo d;
                std::memset(&d, 0, sizeof d);
                d.size = 256;
                d.data = reinterpret_cast<const uint8_t*>(text.data());
                d.length = int32_t(text.size());
                d.frameKind = 3;
                d.subType = o.dataCode;
                d.timeStamp = f.timeStamp;
                d.absoluteTime = f.absoluteTime;
                EXPECT_EQ(writer.inputFrame(&d, nullptr), 0);
                r.frames.push_back({out.pieces.back().first, out.pieces.back().second, 3, o.dataCode, d.absoluteTime,
                                    video - 1});
            }
        }
        // Carries on where the pictures stop: after 50 pictures at rate 25 the stamps are 2000,
        // 2040 and so on, all within the same absolute second.
        for (int i = 0; i < o.trailingAudio; ++i)
            addAudio(video * 1000 / uint32_t(o.rate) + uint32_t(i * 40), o.begin + video / uint32_t(o.rate));
    }
    r.bytes = out.bytes;
    writeFile(r.path, r.bytes);
    return r;
}

std::string makePackagedMp4(const std::string& dir, const std::string& name, int seconds, int rate, int gop)
{
    // Places each piece at its own offset, so a packager that returns to an earlier position
    // overwrites it there. Ten bytes at offset 20 of an empty file make it 30 long, with zeros in
    // front.
    struct File
    {
        Bytes bytes;
        static void proc(PackageOutput* out, void* context)
        {
            File* f = static_cast<File*>(context);
            const size_t at = size_t(out->offset);
            if (at + out->length > f->bytes.size())
                f->bytes.resize(at + out->length);
            if (out->length)
                std::memcpy(f->bytes.data() + at, out->data, out->length);
        }
    } file;
    Orvex::StreamPackage::PackageCreateParam param;
    std::memset(&param, 0, sizeof param);
    param.size = 20;
    param.context = &file;
    param.output = &File::proc;
    std::unique_ptr<Orvex::StreamPackage::CPackage> writer(
        Orvex::StreamPackage::makeWriter(Orvex::StreamPackage::packageMp4, &param));
    EXPECT_TRUE(writer);
    // EXPECT_TRUE records the failure but does not leave the function, so the null writer is
    // caught here.
    if (!writer)
        return std::string();
    writer->init();
    writer->start(nullptr, nullptr);
    uint32_t video = 0;
    for (const auto& pic : pictures(makeH264(seconds, rate, gop)))
    {
        PackageFrameInfo f = pictureFrame(pic, 2, rate, video);
        EXPECT_EQ(writer->inputFrame(&f, nullptr), 0);
        ++video;
    }
    writer->stop(nullptr, nullptr);
    writer->deinit();
    const std::string path = dir + "/" + name;
    // Written only after stop and deinit, so that whatever they put out is in the file too.
    writeFile(path, file.bytes);
    return path;
}

std::string makeFfmpegMp4(const std::string& dir, const std::string& name, int seconds)
{
    const std::string path = dir + "/" + name;
    // Both sources are endless, so -t sets the length.
    const std::string cmd = "ffmpeg -y -v error -f lavfi -i testsrc=size=176x144:rate=25 -f lavfi -i sine=sample_rate=44100 -t " +
                            std::to_string(seconds) + " -c:v libx264 -preset ultrafast -g 25 -bf 0 -c:a aac '" + path + "'";
    EXPECT_EQ(run(cmd), 0) << cmd;
    return path;
}

Recording makeDiskImage(const Recording& dav, const std::string& imagePath, uint32_t dataOffset)
{
    std::vector<size_t> keys;
    for (size_t i = 0; i < dav.frames.size(); ++i)
        if (dav.frames[i].type == 1 && dav.frames[i].subtype == 0)
            keys.push_back(i);
    const uint32_t indexOffset = 64;
    const uint32_t indexSize = uint32_t(keys.size()) * 84;
    // The index is written inside the first dataOffset bytes, so these must have room for it: two
    // key pictures need 64 + 2 * 84 = 232.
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
        // Offsets count from the start of the image: a key picture at 1000 with dataOffset 4096 is
        // entered as 5096.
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

std::vector<std::pair<int64_t, uint32_t>> indexFrames(const std::string& path)
{
    struct Seen
    {
        std::vector<std::pair<int64_t, uint32_t>> frames;
        std::mutex lock;
        bool done = false;
    } seen;
    // A lambda without captures can be passed as a plain function pointer, so its state comes in
    // through user. A call without frame or index marks the end.
    auto onIndex = [](void*, SP_FrameInfo* f, SP_IndexInfo* idx, int, void* user) -> int {
        Seen* s = static_cast<Seen*>(user);
        std::lock_guard<std::mutex> g(s->lock);
        if (!f || !idx)
            s->done = true;
        else
            s->frames.emplace_back(idx->frameOffset, idx->frameLength);
        return 0;
    };
    const int h = SP_CreateFileParser(0, path.c_str(), onIndex, nullptr, &seen);
    if (h <= 0)
        return {};
    // Waits at most about 10 seconds. If the end has not come by then, the frames seen so far are
    // returned.
    for (int i = 0; i < 1000; ++i)
    {
        {
            // Released before the sleep, so the callback can get the lock in the meantime.
            std::lock_guard<std::mutex> g(seen.lock);
            if (seen.done)
                break;
        }
        ::usleep(10000);
    }
    // The parser holds the address of seen, a local, so it must be gone before this function
    // returns.
    SP_Destroy(h);
    std::lock_guard<std::mutex> g(seen.lock);
    return seen.frames;
}

} // namespace MediaKit
