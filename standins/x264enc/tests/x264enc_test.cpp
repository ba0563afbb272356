// The H.264 encoder library: what it hands out is H.264 that ffmpeg decodes, frame for frame.
#include "x264enc/X264Enc.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct Picture
{
    int width, height;
    std::vector<unsigned char> y, u, v;
    // A diagonal brightness ramp that moves with shift, over flat chroma. U and V hold a quarter
    // of the samples each: 320x240 gives 76800 for Y and 19200 for U and for V.
    Picture(int w, int h, int shift) : width(w), height(h), y(size_t(w * h)), u(size_t(w * h / 4)), v(size_t(w * h / 4))
    {
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < w; ++c)
                y[size_t(r * w + c)] = static_cast<unsigned char>((r + c + shift) & 0xFF);
        for (size_t i = 0; i < u.size(); ++i) {
            u[i] = static_cast<unsigned char>(64 + shift);
            v[i] = static_cast<unsigned char>(192 - shift);
        }
    }
    // The pointers lead into this Picture, which must outlive their use.
    std::vector<unsigned char*> planes() { return {y.data(), u.data(), v.data()}; }
};

int openEncoder(int width, int height, int rate)
{
    const int param[X264_ENC_PARAM_COUNT] = {width, height, 0, rate, 0, 0, 0, 0};
    return X264_Enc_Open(param);
}

// Collects standard output only, so a command whose error text matters has to redirect it with
// 2>&1. The result is also empty when the command can't be started.
std::string capture(const std::string& command)
{
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[256];
        while (fgets(buf, sizeof buf, p))
            out += buf;
        pclose(p);
    }
    return out;
}

} // namespace

TEST(X264Enc, PicturesBecomeAStreamFfmpegDecodesFrameForFrame)
{
    const int handle = openEncoder(320, 240, 25);
    ASSERT_GT(handle, 0);
    std::vector<unsigned char> room(320 * 240);
    std::string stream;
    int frames = 0, keys = 0;
    for (int i = 0; i < 60; ++i) {
        // The shift runs from 0 to 177, so luma wraps at 256 while U (64 to 241) and V (192 down
        // to 15) stay within a byte.
        Picture p(320, 240, i * 3);
        X264_Enc_Output out{0, room.data(), int(room.size())};
        // The vector that planes() returns lives until the end of this statement, which covers the
        // call.
        const int n = X264_Enc_Start(handle, p.planes().data(), &out);
        ASSERT_GT(n, 0) << "picture " << i; // no delay: every picture gives its frame
        ASSERT_EQ(out.length, n);
        ASSERT_TRUE(out.kind == 'I' || out.kind == 'P') << int(out.kind);
        keys += out.kind == 'I';
        if (i == 0) {
            EXPECT_EQ(out.kind, 'I');
        }
        stream.append(reinterpret_cast<const char*>(room.data()), size_t(n));
        ++frames;
    }
    X264_Enc_Output out{0, room.data(), int(room.size())};
    // Each picture has already given its frame, so nothing is left to drain.
    EXPECT_EQ(X264_Enc_Start(handle, nullptr, &out), X264_ENC_DRAINED);
    EXPECT_EQ(X264_Enc_Close(handle), 0);
    // At rate 25 a key frame is due within 50 pictures, so 60 pictures hold the first and at least
    // one more.
    EXPECT_GE(keys, 2); // a key frame every two seconds

    // The process id keeps test runs going on side by side from sharing a file.
    const std::string path = testing::TempDir() + "x264enc_" + std::to_string(getpid()) + ".h264";
    // The unnamed stream is closed at the end of this statement, so the file is complete before
    // ffmpeg opens it.
    std::ofstream(path, std::ios::binary) << stream;
    // At this log level ffmpeg prints only errors, so empty output means that the stream decoded
    // without complaint.
    EXPECT_EQ(capture("ffmpeg -v error -f h264 -i " + path + " -f null - 2>&1"), "");
    EXPECT_EQ(capture("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                      "stream=codec_name,width,height,nb_read_frames -of csv=p=0 " + path),
              "h264,320,240," + std::to_string(frames) + "\n");
    std::remove(path.c_str());
}

TEST(X264Enc, RefusesWhatItCannotEncode)
{
    // Zero, negative and odd sizes, then a width above the limit of 16384.
    const struct { int width, height; } cases[] = {{0, 240}, {320, 0}, {-320, 240}, {321, 240}, {320, 241}, {20000, 240}};
    for (const auto& c : cases)
        EXPECT_EQ(openEncoder(c.width, c.height, 25), 0) << c.width << "x" << c.height;
    EXPECT_EQ(X264_Enc_Open(nullptr), 0);

    std::vector<unsigned char> room(100);
    X264_Enc_Output out{0, room.data(), int(room.size())};
    Picture p(64, 48, 0);
    EXPECT_EQ(X264_Enc_Start(12345678, p.planes().data(), &out), X264_ENC_BAD_HANDLE);
    EXPECT_EQ(X264_Enc_Close(12345678), X264_ENC_BAD_HANDLE);
}

TEST(X264Enc, AFrameLargerThanTheRoomIsDroppedNotOverrun)
{
    const int handle = openEncoder(64, 48, 0); // rate 0: the default
    ASSERT_GT(handle, 0);
    Picture p(64, 48, 7);
    // The filler byte shows stray writes: the encoder is told of 8 bytes, though the buffer really
    // has 3088.
    std::vector<unsigned char> room(64 * 48 + 16, 0xAB);
    X264_Enc_Output tight{0, room.data(), 8};
    EXPECT_EQ(X264_Enc_Start(handle, p.planes().data(), &tight), X264_ENC_NO_ROOM);
    for (size_t i = 8; i < room.size(); ++i)
        ASSERT_EQ(room[i], 0xAB) << "byte " << i << " written past the room";
    // Plenty of length but no buffer: refused before anything is encoded.
    X264_Enc_Output none{0, nullptr, 100};
    EXPECT_EQ(X264_Enc_Start(handle, p.planes().data(), &none), X264_ENC_NO_ROOM);
    // The encoder goes on with the next picture.
    X264_Enc_Output out{0, room.data(), int(room.size())};
    // The first picture was encoded although its frame was dropped, so this is the encoder's
    // second and may come out as a P frame; only its length is checked.
    EXPECT_GT(X264_Enc_Start(handle, p.planes().data(), &out), 0);
    EXPECT_EQ(X264_Enc_Close(handle), 0);
    // The first close took the handle out of the table, so a second one no longer finds it.
    EXPECT_EQ(X264_Enc_Close(handle), X264_ENC_BAD_HANDLE);
}
