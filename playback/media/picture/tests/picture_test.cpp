/*
 * Checks the picture encoders and the scaler from outside. Synthetic pictures are converted, then
 * either decoded by the ffmpeg command and compared with a floating-point reference, or inspected
 * byte by byte for header fields, row order and levels. The scaler is tested on flat, smooth and
 * ramp pictures whose results are known. The decoding tests need ffmpeg on the path and a writable
 * /tmp.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "ImageConvert.h"
#include "MediaTestKit.h"

using namespace Vidrel;

namespace {

// A smooth colour picture in video range, packed 4:2:0.
std::vector<uint8_t> testPicture(int w, int h)
{
    // Chroma sizes round down, so 101x75 has planes of 50x37.
    std::vector<uint8_t> p(size_t(w) * h + 2 * size_t(w / 2) * (h / 2));
    // The ramp spans 40 to 190 and the waves add up to 20 either way, so luma stays inside 16..235
    // and no clipping disturbs the comparison.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            p[size_t(y) * w + x] = uint8_t(40 + 150 * (x + y) / (w + h) + 20 * std::sin(x / 9.0) * std::cos(y / 7.0));
    uint8_t* u = &p[size_t(w) * h];
    uint8_t* v = u + size_t(w / 2) * (h / 2);
    for (int y = 0; y < h / 2; ++y)
        for (int x = 0; x < w / 2; ++x)
        {
            u[size_t(y) * (w / 2) + x] = uint8_t(90 + 80 * x / (w / 2));
            v[size_t(y) * (w / 2) + x] = uint8_t(170 - 70 * y / (h / 2));
        }
    return p;
}

// Fills the planes by growing the vector, so they come out in the packed order Y, U, V.
std::vector<uint8_t> flat(int w, int h, uint8_t y, uint8_t u = 128, uint8_t v = 128)
{
    std::vector<uint8_t> p(size_t(w) * h, y);
    p.resize(p.size() + size_t(w / 2) * (h / 2), u);
    p.resize(p.size() + size_t(w / 2) * (h / 2), v);
    return p;
}

// Full-precision video-range conversion, the reference the encoders are measured against.
std::vector<uint8_t> referenceRgb(const std::vector<uint8_t>& p, int w, int h)
{
    std::vector<uint8_t> rgb(size_t(w) * h * 3);
    const uint8_t* u = &p[size_t(w) * h];
    const uint8_t* v = u + size_t(w / 2) * (h / 2);
    // Rounds to nearest, whereas the BMP encoder cuts fractions; the quality floors leave room for
    // that difference.
    auto c = [](double x) { return uint8_t(x < 0 ? 0 : (x > 255 ? 255 : std::lround(x))); };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
        {
            // An odd last column or row has no chroma sample of its own and takes the previous
            // one, the same rule the encoders follow.
            const int cx = std::min(x / 2, w / 2 - 1), cy = std::min(y / 2, h / 2 - 1);
            const double Y = 1.164 * (p[size_t(y) * w + x] - 16), U = u[size_t(cy) * (w / 2) + cx] - 128.0,
                         V = v[size_t(cy) * (w / 2) + cx] - 128.0;
            uint8_t* o = &rgb[(size_t(y) * w + x) * 3];
            o[0] = c(Y + 1.596 * V);
            o[1] = c(Y - 0.391 * U - 0.813 * V);
            o[2] = c(Y + 2.018 * U);
        }
    return rgb;
}

// Peak signal-to-noise ratio in dB. Buffers of different size give 0, which fails the floors used
// here; identical ones give 99 in place of infinity.
double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    if (a.size() != b.size() || a.empty())
        return 0;
    double se = 0;
    for (size_t i = 0; i < a.size(); ++i)
        se += double(a[i] - b[i]) * (a[i] - b[i]);
    return se == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * a.size() / se);
}

// ffmpeg reads the file with its format left to detection; its RGB output, empty on any error.
std::vector<uint8_t> decodeWithFfmpeg(const uint8_t* data, size_t n, const char* suffix)
{
    char dir[] = "/tmp/vidrel_picXXXXXX";
    if (!::mkdtemp(dir))
        return {};
    const std::string file = std::string(dir) + "/p" + suffix;
    // The temporary stream closes at the end of the statement, so the file is complete before
    // ffmpeg opens it.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data), std::streamsize(n));
    const std::string cmd = "ffmpeg -v error -i " + file + " -f rawvideo -pix_fmt rgb24 - 2>" + dir + "/err";
    std::vector<uint8_t> out;
    if (FILE* f = ::popen(cmd.c_str(), "r"))
    {
        uint8_t buf[65536];
        size_t r;
        while ((r = std::fread(buf, 1, sizeof buf, f)) > 0)
            out.insert(out.end(), buf, buf + r);
        // A failed exit status discards output that may have been partly read.
        if (::pclose(f) != 0)
            out.clear();
    }
    std::ifstream err(std::string(dir) + "/err");
    const std::string errText((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
    // ffmpeg can report a damaged file and still exit with 0, so any message counts as failure.
    if (!errText.empty())
        out.clear();
    std::remove((std::string(dir) + "/err").c_str());
    std::remove(file.c_str());
    ::rmdir(dir);
    return out;
}

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// Offset of the first marker m after the start of the file, or npos.
size_t findMarker(const uint8_t* p, size_t n, uint8_t m)
{
    // Starts behind the two-byte start-of-image marker and hops from segment to segment. The
    // length field includes itself, so the step is 2 for the marker plus that length.
    size_t i = 2;
    while (i + 4 <= n && p[i] == 0xFF && p[i + 1] != 0xDA)
    {
        if (p[i + 1] == m)
            return i;
        i += 2 + (size_t(p[i + 2]) << 8 | p[i + 3]);
    }
    // The loop stops at the scan header, since coded data without segment lengths follows it; this
    // line still lets the caller search for that marker.
    return (i + 1 < n && p[i + 1] == m) ? i : std::string::npos;
}

class PictureTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { MediaTestKit::useLibraryFolder(); }
};

} // namespace

// Every picture type decodes in ffmpeg close to the exact colours, odd sizes included.
TEST_F(PictureTest, OutsideDecoderReadsEveryTypeAboveFloor)
{
    // The JPEG floors are lower because quantisation loses detail. 101x75 exercises padding to
    // whole units, row padding and the shared chroma of odd sizes.
    struct Case
    {
        int type, quality, w, h;
        const char* suffix;
        double floorDb;
    } cases[] = {
        {kPictureJpeg, 90, 352, 288, ".jpg", 30}, {kPictureJpeg, 75, 101, 75, ".jpg", 28},
        {kPictureJpeg, 100, 64, 48, ".jpg", 34},  {kPictureBmp24, 0, 352, 288, ".bmp", 40},
        {kPictureBmp24, 0, 101, 75, ".bmp", 40},  {kPictureBmp32, 0, 350, 20, ".bmp", 40},
        {kPictureTiff, 0, 101, 75, ".tif", 38},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.type) + " " + std::to_string(c.w) + "x" + std::to_string(c.h));
        const std::vector<uint8_t> pic = testPicture(c.w, c.h);
        CImageConvert conv;
        ASSERT_EQ(1, conv.Convert(c.w, c.h, pic.data(), c.type, c.quality));
        const std::vector<uint8_t> rgb = decodeWithFfmpeg(conv.GetBuffer(), conv.GetLength(), c.suffix);
        // A failed decode returns an empty vector, so it is caught here before the comparison.
        ASSERT_EQ(size_t(c.w) * c.h * 3, rgb.size());
        EXPECT_GT(psnr(rgb, referenceRgb(pic, c.w, c.h)), c.floorDb);
    }
}

TEST_F(PictureTest, BmpLayoutAndLevels)
{
    struct Case
    {
        int type, w, h;
        size_t size;
    } cases[] = {
        {kPictureBmp24, 352, 288, 352 * 288 * 3 + 54},
        {kPictureBmp32, 352, 288, 352 * 288 * 4 + 54},
        // Rows padded to 4 bytes: 101 * 3 = 303 -> 304.
        {kPictureBmp24, 101, 75, 304 * 75 + 54},
    };
    for (const Case& c : cases)
    {
        CImageConvert conv;
        const std::vector<uint8_t> pic = flat(c.w, c.h, 100);
        ASSERT_EQ(1, conv.Convert(c.w, c.h, pic.data(), c.type, 0));
        ASSERT_EQ(c.size, conv.GetLength());
        const uint8_t* b = conv.GetBuffer();
        EXPECT_EQ('B', b[0]);
        // Offset 2 holds the file size, 10 the start of the pixels, 18 and 22 the width and
        // height.
        EXPECT_EQ(c.size, le32(b + 2));
        EXPECT_EQ(54u, le32(b + 10));
        EXPECT_EQ(uint32_t(c.w), le32(b + 18));
        EXPECT_EQ(uint32_t(c.h), le32(b + 22));
    }
    struct Level
    {
        // With neutral chroma all three colours are equal. 235 gives 254 rather than 255 because
        // the encoder cuts the fraction, and values outside the range are clamped.
        uint8_t y;
        uint8_t rgb;
    } levels[] = {{16, 0}, {235, 254}, {236, 255}, {255, 255}, {0, 0}};
    for (const Level& l : levels)
    {
        CImageConvert conv;
        // Three pixels take 9 bytes, padded to 12, which is the row step used below. The chroma
        // planes hold a single sample each.
        const std::vector<uint8_t> pic = flat(3, 3, l.y);
        ASSERT_EQ(1, conv.Convert(3, 3, pic.data(), kPictureBmp24, 0));
        // The odd last row and column are converted too.
        for (int row = 0; row < 3; ++row)
            for (int i = 0; i < 9; ++i)
                EXPECT_EQ(l.rgb, conv.GetBuffer()[54 + row * 12 + i]) << int(l.y);
    }
}

TEST_F(PictureTest, BmpBottomUpRowOrder)
{
    std::vector<uint8_t> pic = flat(4, 4, 16);
    for (int x = 0; x < 4; ++x)
        pic[x] = 235; // top row white
    CImageConvert conv;
    ASSERT_EQ(1, conv.Convert(4, 4, pic.data(), kPictureBmp24, 0));
    // Four pixels of 3 bytes need no padding, so file row 3 starts at 54 + 36.
    EXPECT_EQ(254, conv.GetBuffer()[54 + 3 * 12]); // last file row is the top
    EXPECT_EQ(0, conv.GetBuffer()[54]);
}

TEST_F(PictureTest, JpegHeaderTablesAndRestartInterval)
{
    // Quality 100 scales the tables to all ones, while 0 and 1 push these entries to 255. At 75
    // the entries 16 and 99 become 8 and 50. The restart interval is the width in units of 16,
    // rounded up: 360 gives 23.
    struct Case
    {
        int quality, w;
        uint8_t firstLuma, lastLuma; // zig-zag entries 0 and 63 of the luminance table
        unsigned restart;
    } cases[] = {
        {100, 64, 1, 1, 4}, {0, 64, 255, 255, 4}, {1, 64, 255, 255, 4}, {50, 360, 16, 99, 23}, {75, 360, 8, 50, 23},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.quality);
        const std::vector<uint8_t> pic = testPicture(c.w, 32);
        CImageConvert conv;
        ASSERT_EQ(1, conv.Convert(c.w, 32, pic.data(), kPictureJpeg, c.quality));
        const uint8_t* b = conv.GetBuffer();
        const size_t n = conv.GetLength();
        ASSERT_GT(n, 595u);
        EXPECT_EQ(0xFF, b[0]);
        EXPECT_EQ(0xD8, b[1]);
        EXPECT_EQ(0xFF, b[n - 2]);
        EXPECT_EQ(0xD9, b[n - 1]);
        const size_t dqt = findMarker(b, n, 0xDB);
        // The quantisation segment comes directly after the start-of-image marker. Its table id
        // sits 4 bytes in, behind marker and length, and the entries follow.
        ASSERT_EQ(2u, dqt);
        EXPECT_EQ(0, b[dqt + 4]);
        EXPECT_EQ(c.firstLuma, b[dqt + 5]);
        EXPECT_EQ(c.lastLuma, b[dqt + 5 + 63]);
        const size_t dri = findMarker(b, n, 0xDD);
        ASSERT_NE(std::string::npos, dri);
        EXPECT_EQ(c.restart, unsigned(b[dri + 4]) << 8 | b[dri + 5]);
        // The scan header ends the fixed 595-byte header.
        const size_t sos = findMarker(b, n, 0xDA);
        // The scan header takes 14 bytes with its marker, so it starts at 581. A change to any
        // header segment shifts this number.
        ASSERT_EQ(595u - 14u, sos);
    }
}

TEST_F(PictureTest, JpegExpandsVideoRangeLuma)
{
    // 126 becomes (255 * 126 - 4080) / 219 = 128. Flat pictures leave only DC levels, so the
    // result may differ by no more than 1.
    struct Case
    {
        uint8_t y, expected;
    } cases[] = {{16, 0}, {235, 255}, {126, 128}};
    for (const Case& c : cases)
    {
        const std::vector<uint8_t> pic = flat(32, 32, c.y);
        CImageConvert conv;
        ASSERT_EQ(1, conv.Convert(32, 32, pic.data(), kPictureJpeg, 100));
        // ffmpeg reads the file as full-range: grey levels come back as they were coded.
        const std::vector<uint8_t> rgb = decodeWithFfmpeg(conv.GetBuffer(), conv.GetLength(), ".jpg");
        ASSERT_EQ(32u * 32 * 3, rgb.size());
        // A step of 97 leaves remainder 1 when divided by 3, so the samples cycle through red,
        // green and blue.
        for (size_t i = 0; i < rgb.size(); i += 97)
            EXPECT_NEAR(c.expected, rgb[i], 1) << int(c.y);
    }
}

TEST_F(PictureTest, BadRequestsFail)
{
    const std::vector<uint8_t> pic = flat(16, 16, 80);
    CImageConvert conv;
    // 4 is the first number past the known types and -1 lies below them.
    EXPECT_EQ(0, conv.Convert(16, 16, pic.data(), 4, 80));
    EXPECT_EQ(0, conv.Convert(16, 16, pic.data(), -1, 80));
    EXPECT_EQ(0, conv.Convert(0, 16, pic.data(), kPictureBmp24, 80));
    EXPECT_EQ(0, conv.Convert(16, 16, nullptr, kPictureJpeg, 80));
    // No request on this object succeeded, so it must not offer a picture.
    EXPECT_EQ(0u, conv.GetLength());
}

TEST_F(PictureTest, ResizeKeepsPictureAndFlatPlanes)
{
    // Covers doubling, halving, different factors for width and height, and a step of one sample.
    // In the last case chroma keeps its 88x72 size while luma is resampled.
    struct Case
    {
        int sw, sh, dw, dh;
    } cases[] = {{352, 288, 704, 576}, {704, 576, 352, 288}, {352, 288, 640, 360}, {176, 144, 177, 145}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.dw) + "x" + std::to_string(c.dh));
        // A flat picture stays exactly flat: the taps sum to 256 in every phase.
        const std::vector<uint8_t> f = flat(c.sw, c.sh, 77, 33, 200);
        std::vector<uint8_t> out(size_t(c.dw) * c.dh + 2 * size_t(c.dw / 2) * (c.dh / 2), 0);
        ASSERT_TRUE(resizeYuv420(out.data(), c.sw, c.sh, f.data(), c.dw, c.dh));
        EXPECT_EQ(flat(c.dw, c.dh, 77, 33, 200), out);
        // A smooth picture scaled there and back stays close to itself.
        const std::vector<uint8_t> pic = testPicture(c.sw, c.sh);
        std::vector<uint8_t> back(pic.size());
        ASSERT_TRUE(resizeYuv420(out.data(), c.sw, c.sh, pic.data(), c.dw, c.dh));
        ASSERT_TRUE(resizeYuv420(back.data(), c.dw, c.dh, out.data(), c.sw, c.sh));
        EXPECT_GT(psnr(pic, back), 30);
    }
    std::vector<uint8_t> out(16);
    // 1x1 is below the minimum of 2, so the call returns before touching the buffer, which is why
    // passing it as both source and destination does no harm.
    EXPECT_FALSE(resizeYuv420(out.data(), 1, 1, out.data(), 4, 4));
}

// Doubling a picture puts every second output sample halfway, between two source samples.
TEST_F(PictureTest, ResizeDoublingInterpolatesHalfway)
{
    std::vector<uint8_t> pic = flat(8, 8, 0);
    // Rows are identical, so the vertical pass changes nothing and only the horizontal filter
    // shows in the result.
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            pic[size_t(y) * 8 + x] = uint8_t(100 + 10 * x);
    std::vector<uint8_t> out(16 * 16 + 2 * 64);
    ASSERT_TRUE(resizeYuv420(out.data(), 8, 8, pic.data(), 16, 16));
    // The step is 8 * 1024 / 16 = 512. Column 4 is at 2048, exactly on source column 2; column 5
    // is at 2560, halfway, where the symmetric taps give the mean of 120 and 130.
    EXPECT_EQ(120, out[5 * 16 + 4]); // phase 0 at source column 2
    EXPECT_EQ(125, out[5 * 16 + 5]); // phase 16 between columns 2 and 3
}
