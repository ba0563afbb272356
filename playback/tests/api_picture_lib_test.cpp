// Snapshots of what the library's own decoders decoded, and the process-wide decryption hooks,
// through libvidrel.so as callers load it.
#include "AlgorithmLibs.h"
#include "ApiKit.h"
#include "ApiMedia.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

using namespace ApiKit;

namespace {

std::string probe(const std::string& path) { return probeImage(path, "codec_name,width,height"); }

int hookInit() { return 0; }
int hookDeinit() { return 0; }
void* hookOpen() { return nullptr; }
int hookDecrypt(void*, const unsigned char*, int, unsigned char*, int*) { return 0; }
int hookClose(void*) { return 0; }

} // namespace

TEST(LibrarySnapshot, TheLastDecodedPictureAsImages)
{
    const int port = 190;
    Calls calls;
    ASSERT_EQ(PLAY_SetFileEndCallBack(port, &fileEnd, &calls), 1);
    ASSERT_EQ(PLAY_OpenFile(port, dav4().path.c_str()), 1);
    ASSERT_EQ(PLAY_Play(port, nullptr), 1);
    ASSERT_TRUE(eventually([&] { return calls.count("end") > 0; }));
    int w = 0, h = 0;
    ASSERT_EQ(PLAY_GetPictureSize(port, &w, &h), 1);
    EXPECT_EQ(w, 176);
    EXPECT_EQ(h, 144);
    const std::string jpeg = mediaDir() + "/lib/last.jpg", bmp = mediaDir() + "/lib/last.bmp";
    ASSERT_EQ(PLAY_CatchPicEx(port, jpeg.c_str(), 3), 1);
    EXPECT_EQ(probe(jpeg), "mjpeg 176 144");
    ASSERT_EQ(PLAY_CatchPicEx(port, bmp.c_str(), 6), 1);
    EXPECT_EQ(probe(bmp), "bmp 176 144");
    // The decoded picture, not an empty buffer: its pixels differ.
    std::vector<unsigned char> buffer(1 << 18);
    unsigned int size = 0;
    ASSERT_EQ(PLAY_GetPicBMPEx(port, buffer.data(), unsigned(buffer.size()), &size, 0, 0, 1), 1);
    ASSERT_EQ(size, 54u + 176 * 144 * 3);
    size_t differing = 0;
    for (size_t i = 54 + 3; i < size; i += 3)
        differing += buffer[i] != buffer[54] ? 1 : 0;
    EXPECT_GT(differing, size_t(176 * 144 / 10));
    EXPECT_EQ(PLAY_CloseFile(port), 1);
}

namespace {

std::string shell(const std::string& command)
{
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r"))
    {
        char buffer[4096];
        while (size_t n = std::fread(buffer, 1, sizeof buffer, p))
            out.append(buffer, n);
        ::pclose(p);
    }
    return out;
}

// An image file as ffmpeg decodes it, scaled to the size, as RGB rows; empty on any error.
std::string ffmpegRgb(const std::string& input, int width, int height)
{
    return shell("ffmpeg -v error " + input + " -vf scale=" + std::to_string(width) + ":" + std::to_string(height) +
                 ":flags=bicubic -f rawvideo -pix_fmt rgb24 - 2>/dev/null");
}

double psnr(const std::string& a, const std::string& b)
{
    if (a.size() != b.size() || a.empty())
        return 0;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i)
    {
        const double d = double(uint8_t(a[i])) - double(uint8_t(b[i]));
        sum += d * d;
    }
    return sum == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * double(a.size()) / sum);
}

} // namespace

// The last shown picture as every image kind, at its own size and scaled: what an outside decoder
// reads from each file is the picture as ffmpeg itself converts and scales it, above a floor.
TEST(LibrarySnapshot, ImagesOfEveryKindAndSizeMatchTheShownPicture)
{
    const int port = 194;
    Calls calls;
    ASSERT_EQ(PLAY_SetFileEndCallBack(port, &fileEnd, &calls), 1);
    ASSERT_EQ(PLAY_OpenFile(port, dav4().path.c_str()), 1);
    ASSERT_EQ(PLAY_Play(port, nullptr), 1);
    ASSERT_TRUE(eventually([&] { return calls.count("end") > 0; }));
    PlayFrameData frame = {};
    ASSERT_EQ(PLAY_GetLastYUVFrame(port, &frame), 1);
    ASSERT_EQ(frame.widths[0], 176);
    ASSERT_EQ(frame.heights[0], 144);
    const std::string raw = mediaDir() + "/shown.yuv";
    {
        FILE* f = std::fopen(raw.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        for (int p = 0; p < 3; ++p)
            for (int y = 0; y < frame.heights[p]; ++y)
                std::fwrite(frame.planes[p] + size_t(y) * size_t(frame.pitches[p]), 1, size_t(frame.widths[p]), f);
        std::fclose(f);
    }
    struct Case
    {
        int code, width, height; // a size of 0 keeps the picture's own
        const char* name;
        const char* probed;
        double floorDb;
    } cases[] = {
        // The resize samples from the top-left corner, so it does not match ffmpeg's own closely
        // (about 25 dB on the colour bars); the JPEG's own size reaches about 31 dB (24 dB while it
        // kept the chroma's video range); a wrong plane or a picture shifted by 4 pixels scores
        // below 11 dB.
        {6, 0, 0, "own.bmp", "bmp 176 144", 40},        {2, 0, 0, "own.jpg", "mjpeg 176 144", 28},
        {7, 0, 0, "own.tif", "tiff 176 144", 40},       {6, 352, 288, "up.bmp", "bmp 352 288", 22},
        {1, 352, 288, "up.jpg", "mjpeg 352 288", 23},   {0, 120, 96, "down.bmp", "bmp 120 96", 22},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string file = mediaDir() + "/lib/snap/" + c.name;
        if (c.width)
            ASSERT_EQ(PLAY_CatchResizePic(port, file.c_str(), c.width, c.height, c.code), 1);
        else
            ASSERT_EQ(PLAY_CatchPicEx(port, file.c_str(), c.code), 1);
        EXPECT_EQ(probe(file), c.probed);
        const int w = c.width ? c.width : 176, h = c.height ? c.height : 144;
        const std::string ours = ffmpegRgb("-i '" + file + "'", w, h);
        const std::string theirs = ffmpegRgb("-f rawvideo -pix_fmt yuv420p -s 176x144 -i '" + raw + "'", w, h);
        ASSERT_EQ(ours.size(), size_t(w) * size_t(h) * 3);
        EXPECT_GT(psnr(ours, theirs), c.floorDb);
    }
    EXPECT_EQ(PLAY_CloseFile(port), 1);
}

TEST(LibraryDecryptHooks, OneHookPerTypeAndNoNullRecord)
{
    EXPECT_EQ(PLAY_Register3rdDecryptHook(nullptr), 0);
    Play3rdDecryptHookRecord hook = {9, &hookInit, &hookDeinit, &hookOpen, &hookDecrypt, &hookClose};
    EXPECT_EQ(PLAY_Register3rdDecryptHook(&hook), 1);
    EXPECT_EQ(PLAY_Register3rdDecryptHook(&hook), 0) << "the type has its hook";
}

namespace {

// The decoded pictures of the file by frame number, packed 4:2:0, played with the given rotation.
struct Pictures
{
    std::mutex lock;
    std::map<int, std::vector<unsigned char>> yuv;
    std::map<int, std::pair<int, int>> size;
};

void onDecoded(int, unsigned char* buffer, int size, PlayFrameInfo* info, void* user, int frameSeq)
{
    Pictures& p = *static_cast<Pictures*>(user);
    std::lock_guard<std::mutex> g(p.lock);
    if (info->type == 3 && size == info->width * info->height * 3 / 2)
    {
        p.yuv[frameSeq].assign(buffer, buffer + size);
        p.size[frameSeq] = {info->width, info->height};
    }
}

void playTurned(int port, int rotation, Pictures* pictures)
{
    Calls calls;
    ASSERT_EQ(PLAY_SetFileEndCallBack(port, &fileEnd, &calls), 1);
    ASSERT_EQ(PLAY_OpenFile(port, dav4().path.c_str()), 1);
    ASSERT_EQ(PLAY_SetDecCallBackEx(port, &onDecoded, pictures), 1);
    ASSERT_EQ(PLAY_SetRotateAngle(port, rotation), 1);
    ASSERT_EQ(PLAY_Play(port, nullptr), 1);
    ASSERT_TRUE(eventually([&] { return calls.count("end") > 0; }));
    EXPECT_EQ(PLAY_CloseFile(port), 1);
}

} // namespace

TEST(LibraryPostProcessing, TurnedPicturesAreTheDecodedOnesTurned)
{
    Pictures upright;
    playTurned(191, 0, &upright);
    ASSERT_GT(upright.yuv.size(), 50u);
    struct Case
    {
        int rotation, width, height;
    } cases[] = {{1, 144, 176}, {2, 176, 144}, {3, 144, 176}};
    for (const Case& c : cases)
    {
        Pictures turned;
        playTurned(191, c.rotation, &turned);
        size_t compared = 0;
        for (const auto& entry : turned.yuv)
        {
            const auto source = upright.yuv.find(entry.first);
            if (source == upright.yuv.end())
                continue;
            ASSERT_EQ(turned.size[entry.first], std::make_pair(c.width, c.height)) << c.rotation << " picture " << entry.first;
            // Each plane turned on its own: where each output sample came from.
            size_t differing = 0, at = 0;
            for (int p = 0; p < 3; ++p)
            {
                const int sw = p ? 88 : 176, sh = p ? 72 : 144, tw = p ? c.width / 2 : c.width, th = p ? c.height / 2 : c.height;
                const size_t base = p == 0 ? 0 : (p == 1 ? 176 * 144 : 176 * 144 * 5 / 4);
                for (int y = 0; y < th; ++y)
                    for (int x = 0; x < tw; ++x, ++at)
                    {
                        const int sx = c.rotation == 1 ? y : (c.rotation == 2 ? sw - 1 - x : sw - 1 - y);
                        const int sy = c.rotation == 1 ? sh - 1 - x : (c.rotation == 2 ? sh - 1 - y : x);
                        differing += entry.second[at] != source->second[base + size_t(sy) * sw + sx];
                    }
            }
            EXPECT_EQ(differing, 0u) << c.rotation << " picture " << entry.first;
            ++compared;
        }
        // The pictures the decoder held back to the end included.
        EXPECT_EQ(compared, upright.yuv.size()) << c.rotation;
    }
}

namespace {

// Pictures by frame number as decoded and as shown.
struct DecodedAndShown
{
    Pictures decoded, shown;
};

void onShown(int port, unsigned char* buffer, int size, PlayFrameInfo* info, void* user, int frameSeq)
{
    onDecoded(port, buffer, size, info, &static_cast<DecodedAndShown*>(user)->shown, frameSeq);
}

void onDecodedToo(int port, unsigned char* buffer, int size, PlayFrameInfo* info, void* user, int frameSeq)
{
    onDecoded(port, buffer, size, info, &static_cast<DecodedAndShown*>(user)->decoded, frameSeq);
}

// Whether v lies within the values of the luma block around (x, y) of a 176 x 144 picture.
bool withinBlock(const std::vector<unsigned char>& yuv, double x, double y, int v)
{
    int lo = 255, hi = 0;
    for (int j = int(y) - 1; j <= int(y) + 2; ++j)
        for (int i = int(x) - 1; i <= int(x) + 2; ++i)
        {
            const int s = yuv[size_t(std::min(143, std::max(0, j))) * 176 + size_t(std::min(175, std::max(0, i)))];
            lo = std::min(lo, s);
            hi = std::max(hi, s);
        }
    return v >= lo && v <= hi;
}

} // namespace

TEST(LibraryPostProcessing, FisheyePanoramaIsWhatTheWindowShows)
{
    const int port = 192;
    DecodedAndShown pictures;
    Calls calls;
    ASSERT_EQ(PLAY_SetFileEndCallBack(port, &fileEnd, &calls), 1);
    ASSERT_EQ(PLAY_OpenFile(port, dav4().path.c_str()), 1);
    ASSERT_EQ(PLAY_SetDecCallBackEx(port, &onDecodedToo, &pictures), 1);
    ASSERT_EQ(PLAY_SetVisibleDecCallBack(port, &onShown, &pictures), 1);
    // Started before the first picture: made for a default size, then for the stream's.
    ASSERT_EQ(PLAY_StartFisheye(port), 1);
    FISHEYE_PARAM panorama = {};
    panorama.mode = FISHEYE_MODE_PANORAMA;
    panorama.outWidth = 176;
    panorama.outHeight = 72;
    ASSERT_EQ(PLAY_OptFisheyeParams(port, 0, &panorama), 1);
    ASSERT_EQ(PLAY_Play(port, nullptr), 1);
    ASSERT_TRUE(eventually([&] { return calls.count("end") > 0; }));
    int w = 0, h = 0;
    ASSERT_EQ(PLAY_GetPictureSize(port, &w, &h), 1);
    EXPECT_EQ(w, 176);
    EXPECT_EQ(h, 72);
    EXPECT_EQ(PLAY_StopFisheye(port), 1);
    EXPECT_EQ(PLAY_CloseFile(port), 1);

    size_t compared = 0;
    for (const auto& entry : pictures.shown.yuv)
    {
        const auto source = pictures.decoded.yuv.find(entry.first);
        if (source == pictures.decoded.yuv.end())
            continue;
        ASSERT_EQ(pictures.shown.size[entry.first], std::make_pair(176, 72)) << entry.first;
        const std::vector<unsigned char>& out = entry.second;
        // The lens circle inscribed in the picture: radius 72 around (88, 72). The bottom row is
        // its centre, the top row its rim going round from the right, clockwise on the screen.
        struct Probe
        {
            int u, v;
            double x, y;
        } probes[] = {
            {0, 71, 87.5, 71.5}, {100, 71, 87.5, 71.5},  {0, 0, 159.0, 72.8},
            {44, 0, 87.0, 143.0}, {88, 0, 16.0, 70.7},   {132, 0, 88.5, 0.0},
        };
        for (const Probe& p : probes)
            EXPECT_TRUE(withinBlock(source->second, p.x, p.y, out[size_t(p.v) * 176 + size_t(p.u)]))
                << entry.first << ": " << p.u << "," << p.v;
        ++compared;
    }
    // Without a window the file plays as fast as it decodes: only some pictures are shown.
    EXPECT_GT(compared, 0u);
}

namespace {

std::string output(const std::string& command)
{
    std::string out;
    if (FILE* p = ::popen((command + " 2>&1").c_str(), "r"))
    {
        char buffer[256];
        while (size_t n = std::fread(buffer, 1, sizeof buffer, p))
            out.append(buffer, n);
        ::pclose(p);
    }
    return out;
}

} // namespace

// A file recorded while a port plays it: AVI (through the packager) and ASF (of our own writer)
// of the frames as received, with the sound as PCM, and AVI of the played pictures re-encoded at
// another size; each read by ffprobe and decoded cleanly by ffmpeg, one picture per frame played.
TEST(LibraryRecording, WhatAPortPlaysBecomesAviAndAsf)
{
    struct Case
    {
        const char* name;
        int kind;          // of PLAY_StartDataRecord; -1 for a sized AVI
        int width, height; // of a sized AVI
        const char* video;
        const char* audio;
    } cases[] = {
        {"played.avi", 1, 0, 0, "h264 176 144", "pcm_s16le\n"},
        {"played.asf", 2, 0, 0, "h264 176 144", "pcm_s16le\n"},
        {"sized.avi", -1, 320, 240, "mpeg4 320 240", ""},
    };
    const int port = 193;
    const size_t pictures = dav4().videoCount();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string file = mediaDir() + "/lib/rec/" + c.name;
        Calls calls;
        ASSERT_EQ(PLAY_SetFileEndCallBack(port, &fileEnd, &calls), 1);
        ASSERT_EQ(PLAY_OpenFile(port, dav4().path.c_str()), 1);
        if (c.kind < 0)
            ASSERT_EQ(PLAY_StartAVIResizeConvert(port, file.c_str(), c.width, c.height), 1);
        else
            ASSERT_EQ(PLAY_StartDataRecord(port, file.c_str(), c.kind), 1);
        ASSERT_EQ(PLAY_Play(port, nullptr), 1);
        ASSERT_TRUE(eventually([&] { return calls.count("end") > 0 && PLAY_GetPlayPos(port) >= 0.999f; }));
        EXPECT_EQ(c.kind < 0 ? PLAY_StopAVIResizeConvert(port) : PLAY_StopDataRecord(port), 1);
        EXPECT_EQ(PLAY_CloseFile(port), 1);
        EXPECT_EQ(probeImage(file, "codec_name,width,height"), c.video);
        EXPECT_EQ(output("ffprobe -v error -select_streams a -show_entries stream=codec_name -of csv=p=0 '" + file + "'"),
                  c.audio);
        EXPECT_EQ(output("ffmpeg -v error -i '" + file + "' -f null -"), "");
        const std::string counted = output("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                           "stream=nb_read_frames -of csv=p=0 '" + file + "'");
        EXPECT_EQ(size_t(std::atol(counted.c_str())), pictures) << counted;
    }
}
