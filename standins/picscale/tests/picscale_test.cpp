// The picture scaler library: sizes, line lengths and plane contents of scaled pictures.
#include "picscale/PicScale.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// A planar 4:2:0 picture with padded lines; the left half of each plane is dark, the right half light.
struct Picture
{
    int width, height, pitch;
    std::vector<unsigned char> y, u, v;
    // The pitch includes the padding: 1280 wide with 64 extra gives luma lines of 1344 bytes and
    // chroma lines of 672. The 0xEE fill (238) lies outside the tolerances checked below, so
    // leaked padding or unwritten output shows up. Sizes must be even because the halves are
    // truncated.
    Picture(int w, int h, int pad) : width(w), height(h), pitch(w + pad)
    {
        y.assign(size_t(pitch * h), 0xEE);
        u.assign(size_t(pitch / 2 * h / 2), 0xEE);
        v.assign(size_t(pitch / 2 * h / 2), 0xEE);
    }
    void fillHalves()
    {
        for (int r = 0; r < height; ++r)
            for (int c = 0; c < width; ++c)
                y[size_t(r * pitch + c)] = c < width / 2 ? 16 : 235;
        // Chroma is uniform, unlike luma, so the test can compare each output sample without an
        // edge blurring the middle.
        for (int r = 0; r < height / 2; ++r)
            for (int c = 0; c < width / 2; ++c) {
                u[size_t(r * (pitch / 2) + c)] = 90;
                v[size_t(r * (pitch / 2) + c)] = 160;
            }
    }
    // The record points into the vectors, so it must not outlive this Picture.
    SCALE_Picture record() { return {{y.data(), u.data(), v.data(), nullptr}, {pitch, pitch / 2, pitch / 2, 0}}; }
};

int openScaler(int inW, int inH, int inPitch, int outW, int outH, int outPitch, int format = SCALE_FORMAT_I420)
{
    const int param[SCALE_PARAM_COUNT] = {inW, inH, inPitch, outW, outH, outPitch, format, 0, 0, 0};
    return SCALE_open(param);
}

} // namespace

TEST(PicScale, ScalesDownAndKeepsTheContentInPlace)
{
    Picture in(1280, 720, 64), out(320, 240, 0);
    in.fillHalves();
    // Opened with 1280 although the input lines are 1344 bytes long: the value given here is just
    // checked against the width, and scaling has to follow the picture's own pitch.
    const int handle = openScaler(1280, 720, 1280, 320, 240, 320);
    ASSERT_GT(handle, 0);
    SCALE_Picture a = in.record(), b = out.record();
    ASSERT_EQ(SCALE_start(handle, &a, &b), SCALE_OK);
    // Columns 10 and 310 lie far from the edge at column 160, where bicubic filtering mixes the
    // two halves.
    for (int r : {0, 119, 239}) {
        EXPECT_NEAR(out.y[size_t(r * 320 + 10)], 16, 2) << "row " << r;
        EXPECT_NEAR(out.y[size_t(r * 320 + 310)], 235, 2) << "row " << r;
    }
    for (size_t i = 0; i < out.u.size(); ++i) {
        ASSERT_NEAR(out.u[i], 90, 2) << i;
        ASSERT_NEAR(out.v[i], 160, 2) << i;
    }
    EXPECT_EQ(SCALE_close(handle), SCALE_OK);
    EXPECT_EQ(SCALE_close(handle), SCALE_BAD_HANDLE);
}

TEST(PicScale, RefusesBadParametersAndPictures)
{
    // In the last row the pitch matches the width, so it is the 16384 size limit that refuses it.
    const struct { int inW, inH, inPitch, outW, outH, outPitch, format; } refused[] = {
        {0, 240, 320, 320, 240, 320, 8},     {320, 240, 100, 320, 240, 320, 8}, // line shorter than the width
        {320, 240, 320, 320, -1, 320, 8},    {320, 240, 320, 320, 240, 320, 3}, // another format
        {320, 240, 320, 99999, 240, 99999, 8},
    };
    for (const auto& c : refused)
        EXPECT_EQ(openScaler(c.inW, c.inH, c.inPitch, c.outW, c.outH, c.outPitch, c.format), 0)
            << c.inW << " " << c.inPitch << " " << c.outH << " " << c.format;
    EXPECT_EQ(SCALE_open(nullptr), 0);

    Picture in(64, 48, 0), out(32, 24, 0);
    const int handle = openScaler(64, 48, 64, 32, 24, 32);
    ASSERT_GT(handle, 0);
    SCALE_Picture a = in.record(), b = out.record();
    SCALE_Picture noPlane = a;
    noPlane.plane[2] = nullptr;
    SCALE_Picture shortLines = b;
    // 16 is below the output width of 32, while the chroma lines stay long enough, so luma alone
    // causes the refusal.
    shortLines.pitch[0] = 16;
    EXPECT_EQ(SCALE_start(handle, &noPlane, &b), SCALE_BAD_PICTURE);
    EXPECT_EQ(SCALE_start(handle, &a, &shortLines), SCALE_BAD_PICTURE);
    EXPECT_EQ(SCALE_start(handle, nullptr, &b), SCALE_BAD_PICTURE);
    // Handles count up by one, so a number 1000 further on has not been given out.
    EXPECT_EQ(SCALE_start(handle + 1000, &a, &b), SCALE_BAD_HANDLE);
    // The refused calls above must leave the handle usable.
    EXPECT_EQ(SCALE_start(handle, &a, &b), SCALE_OK);
    EXPECT_EQ(SCALE_close(handle), SCALE_OK);
}
