// Display settings, snapshots, picture algorithms, recordings and the decoding set-up, through the
// exports of a library whose decoders, renderers, recorders and algorithms are the doubles.
#include "ApiKit.h"
#include "ApiMedia.h"
#include "DoublesHook.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace ApiKit;

namespace {

// A number in place of a real window handle. The render double logs handles in decimal, so 0x1234
// shows up as 4660 in the expected region lines, such as "set 3 4660 1,2,30,40".
const uintptr_t kWindow = 0x1234;

// Gives the path of a file below the pictures folder, not just a folder. It makes nothing on disk.
std::string dirOf(const std::string& name) { return mediaDir() + "/pictures/" + name; }

// A file that cannot be opened reads as an empty vector, so callers check the size before they
// index the bytes.
std::vector<uint8_t> readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// True for folders as well as files; the recording test uses it to see that "records/new/deeper"
// was made.
bool exists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Collects the command's standard output until it ends. The exit status is dropped and errors go
// elsewhere, so a caller judges success by the file the command should have written.
std::string run(const std::string& command)
{
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p)
        return out;
    char buffer[256];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, p))
        out.append(buffer, n);
    ::pclose(p);
    return out;
}

// "codec width height pix_fmt" as ffprobe reads the image.
std::string probe(const std::string& path) { return probeImage(path, "codec_name,width,height,pix_fmt"); }

// Reads four bytes, lowest first, and gives 0 when fewer than four remain at the offset. The bytes
// B0 00 00 00 of a BMP's width field give 176.
uint32_t le32(const std::vector<uint8_t>& b, size_t at)
{
    return b.size() < at + 4 ? 0 : uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// A port that has shown the pictures of the four-second recording.
struct ShownPort
{
    // The end callback is set before the file is opened and played, so the end cannot slip by
    // unseen. When the constructor returns, the whole file has played and the last picture is
    // there to take. gtest's ASSERT macros cannot be used in a constructor, so a failed step is
    // reported and the test body still runs.
    explicit ShownPort(int p) : port(p)
    {
        EXPECT_EQ(PLAY_SetFileEndCallBack(port, &fileEnd, &calls), 1);
        EXPECT_EQ(PLAY_OpenFile(port, dav4().path.c_str()), 1);
        EXPECT_EQ(VidrelDoubles_Port(port, &doubles), 1);
        EXPECT_EQ(PLAY_Play(port, nullptr), 1);
        EXPECT_TRUE(eventually([&] { return calls.count("end") > 0; }));
    }
    // The body of a destructor runs before the members go, so the port is closed while the calls
    // object its callback points to still exists.
    ~ShownPort() { PLAY_CloseFile(port); }

    int port;
    Calls calls;
    // Filled once, in the constructor. A double that appears later, such as that of the second
    // fisheye window, needs another VidrelDoubles_Port call.
    PlayKit::PortDoubles doubles = {};
};

} // namespace

// ---------------------------------------------------------------------------------------------
// Display settings

TEST(Display, ColourValuesReadBackOnTheInterfaceScale)
{
    const int port = 130;
    int b = 0, c = 0, s = 0, h = 0;
    ASSERT_EQ(PLAY_GetColor(port, 0, &b, &c, &s, &h), 1);
    EXPECT_EQ(std::vector<int>({b, c, s, h}), std::vector<int>({64, 64, 64, 64})) << "a fresh port";
    struct Case
    {
        int in[4];
        int out[4];
    };
    const Case cases[] = {
        {{64, 64, 64, 64}, {64, 64, 64, 64}},
        {{0, 0, 0, 0}, {0, 0, 0, 0}},
        {{128, 100, 7, 128}, {128, 100, 7, 128}},
        // Whole steps of the stored hue scale: 1 and 2 fall on 0 and 1, 16 stays.
        {{10, 33, 90, 1}, {10, 33, 90, 0}},
        {{10, 33, 90, 2}, {10, 33, 90, 1}},
        {{10, 33, 90, 16}, {10, 33, 90, 16}},
    };
    // Each row is written through region 5 and read back through region 0, so the check also
    // covers the setting being shared.
    for (const Case& k : cases)
    {
        ASSERT_EQ(PLAY_SetColor(port, 5, k.in[0], k.in[1], k.in[2], k.in[3]), 1);
        // The region does not matter: one setting serves every region.
        ASSERT_EQ(PLAY_GetColor(port, 0, &b, &c, &s, &h), 1);
        EXPECT_EQ(std::vector<int>({b, c, s, h}), std::vector<int>(k.out, k.out + 4)) << k.in[0] << "," << k.in[3];
    }
    // One missing output pointer refuses the whole read, and so does port number 512.
    EXPECT_EQ(PLAY_GetColor(port, 0, &b, nullptr, &s, &h), 0);
    EXPECT_EQ(PLAY_GetColor(512, 0, &b, &c, &s, &h), 0);
    int quality = -1;
    EXPECT_EQ(PLAY_SetPicQuality(port, 1), 1);
    EXPECT_EQ(PLAY_GetPictureQuality(port, &quality), 1);
    EXPECT_EQ(quality, 1);
    EXPECT_EQ(PLAY_GetPictureQuality(port, nullptr), 0);
    // No file was opened here, so the port is given back by a release; ShownPort gives its port
    // back through PLAY_CloseFile.
    PLAY_ReleasePort(port);
}

TEST(Display, EnginesAndRenderersAreChosenTogether)
{
    const int port = 131;
    ASSERT_EQ(PLAY_GetDisplayBuf(port), 4u);
    PlayKit::PortDoubles d = {};
    ASSERT_EQ(VidrelDoubles_Port(port, &d), 1);
    // Makes the decoder double fail its test for engine 2, which the {2, 0} row needs.
    d.videoDecode->refusedEngine = 2;
    struct Case
    {
        int engine, render, result, engineAfter, renderAfter;
    };
    // The rows run in order on one port, and each starts from the state the row before it left; a
    // 0 leaves that part as it is. From 1,4 the pair {3, 5} is accepted, and the failed {2, 0} has
    // to leave 3,5 alone. The refused {1, 4} still moves the engine from 3 to 1, so the next row
    // begins at 1,5. Moving a row changes what the rows after it must expect.
    const Case cases[] = {
        {3, 0, 0, 1, 4},  // fast hardware decoding needs its renderer
        {0, 5, 0, 1, 4},  // and the renderer needs it
        {3, 5, 1, 3, 5},
        {2, 0, 0, 3, 5},  // the hardware test fails
        {1, 4, 0, 1, 5},  // the engine is taken before the renderer refuses the automatic choice
        {0, 2, 1, 1, 2},
        {0, 0, 1, 1, 2},  // nothing changes
    };
    for (const Case& k : cases)
    {
        EXPECT_EQ(PLAY_SetEngine(port, k.engine, k.render), k.result) << k.engine << "," << k.render;
        EXPECT_EQ(d.videoDecode->engine.load(), k.engineAfter) << k.engine << "," << k.render;
        EXPECT_EQ(d.videoRender->renderType.load(), k.renderAfter) << k.engine << "," << k.render;
    }
    // Mode 4 is refused here too, as in the {1, 4} row above, although it is the value the port
    // starts with.
    EXPECT_EQ(PLAY_SetRenderMode(port, 4), 0);
    EXPECT_EQ(PLAY_SetRenderMode(port, 3), 1);
    EXPECT_EQ(d.videoRender->renderType.load(), 3);
    PLAY_ReleasePort(port);
}

TEST(Display, RegionsWindowsAndOutsideDrawing)
{
    const int port = 132;
    LogTail log;
    PlayKit::PortDoubles d = {};
    ASSERT_EQ(PLAY_GetDisplayBuf(port), 4u);
    ASSERT_EQ(VidrelDoubles_Port(port, &d), 1);
    PlayRectangle rect = {1, 2, 30, 40};
    EXPECT_EQ(PLAY_SetDisplayRegion(port, 3, &rect, reinterpret_cast<PLAY_HWND>(kWindow), 1), 1);
    EXPECT_EQ(PLAY_SetDisplayRegion(port, 3, nullptr, reinterpret_cast<PLAY_HWND>(kWindow), 0), 1);
    // The double still writes down the call for region 4 before it fails, so "set 4 4660" belongs
    // in the expected list although the export answers 0.
    d.videoRender->failRegion = 4;
    EXPECT_EQ(PLAY_SetDisplayRegion(port, 4, nullptr, reinterpret_cast<PLAY_HWND>(kWindow), 1), 0);
    // Region 17 is refused in the log alone: the export answers 1, and no line for it reaches the
    // renderer.
    EXPECT_EQ(PLAY_OutsideRender(port, 17, 1, 2, 3, 4), 1);
    EXPECT_TRUE(log.contains("nRegionNum Wrong!"));
    EXPECT_EQ(PLAY_OutsideRender(port, 2, 5, 6, 70, 80), 1);
    // Five calls leave four lines, since the one for region 17 is dropped. A set without a
    // rectangle is written without numbers, and a region that is switched off becomes a close.
    const std::vector<std::string> expected = {"set 3 4660 1,2,30,40", "close 3", "set 4 4660",
                                               "outside 2 5,6,70,80"};
    EXPECT_EQ(d.videoRender->regionCalls(), expected);
    EXPECT_EQ(PLAY_VerticalSyncEnable(port, 1), 1);
    EXPECT_EQ(d.videoRender->verticalSync.load(), 1);
    EXPECT_EQ(PLAY_GetScale(port, 0), 0.0f);
    EXPECT_EQ(PLAY_SetDisplayScale(port, 2.0f, 0), 0);
    EXPECT_EQ(PLAY_CleanScreen(port, 0.1f, 0.2f, 0.3f, 1.0f, 0), 1);
    EXPECT_EQ(PLAY_CleanScreen(600, 0.1f, 0.2f, 0.3f, 1.0f, 0), 0);
    PLAY_ReleasePort(port);
}

TEST(Display, ExportsThatDoNothingAnswerTheirFixedValues)
{
    LogTail log;
    EXPECT_EQ(PLAY_InitDDraw(nullptr), 1);
    EXPECT_EQ(PLAY_RealeseDDraw(), 1);
    // The initialiser calls PLAY_GetCaps once, and the last check of this test counts exactly one
    // log line for it. Another call to it in this test would break that count.
    const int zeros[] = {PLAY_GetCaps(),         PLAY_GetLastError(1),         PLAY_EnableRecitfy(1, 1),
                         PLAY_GetFileHeadLength(), PLAY_SetOverlayMode(1, 2, 3), PLAY_CutFileSegment(1, 2, 3, 4, 5, 6),
                         PLAY_OldFisheyeEptzUpdate(1, 2, 3, 4, 5, 6, 7, 8, 9, 10)};
    for (int z : zeros)
        EXPECT_EQ(z, 0);
    EXPECT_EQ(log.count("Enter PLAY_GetCaps(no available)."), 1u);
}

// ---------------------------------------------------------------------------------------------
// Snapshots

TEST(Snapshot, NothingShownGivesNothing)
{
    const int port = 133;
    const std::string path = dirOf("none.bmp");
    unsigned char buffer[64];
    // Set to a value no image would have, so the check after the failed call shows that the size
    // was left alone.
    unsigned int written = 7;
    EXPECT_EQ(PLAY_CatchPicEx(port, path.c_str(), 0), 0);
    EXPECT_FALSE(exists(path));
    EXPECT_EQ(PLAY_GetPicJPEG(port, buffer, sizeof buffer, &written, 80), 0);
    EXPECT_EQ(written, 7u);
    int w = -1, h = -1;
    EXPECT_EQ(PLAY_GetPictureSize(port, &w, &h), 0);
    PLAY_ReleasePort(port);
}

TEST(Snapshot, FilesOfEveryFormatCodeAsAnImageReaderSeesThem)
{
    ShownPort p(134);
    int w = 0, h = 0;
    ASSERT_EQ(PLAY_GetPictureSize(p.port, &w, &h), 1);
    ASSERT_EQ(w, 176);
    ASSERT_EQ(h, 144);
    struct Case
    {
        int code;
        const char* name;
        const char* probed;
    };
    // The code alone picks the format: 0 and 9 give a BMP of 32 bits (ffprobe's bgr0), 6 one of 24
    // bits, 1 and 5 a JPEG, and 7 a TIFF.
    const Case cases[] = {
        {0, "c0.bmp", "bmp 176 144 bgr0"},  {9, "c9.bmp", "bmp 176 144 bgr0"},  {6, "c6.bmp", "bmp 176 144 bgr24"},
        {1, "c1.jpg", "mjpeg 176 144 yuvj420p"}, {5, "c5.jpg", "mjpeg 176 144 yuvj420p"},
        {7, "c7.tif", "tiff 176 144 rgb24"},
    };
    for (const Case& k : cases)
    {
        // The folders are made on the way.
        const std::string path = dirOf("catch/" + std::to_string(k.code) + "/" + k.name);
        ASSERT_EQ(PLAY_CatchPicEx(p.port, path.c_str(), k.code), 1) << k.code;
        EXPECT_EQ(probe(path), k.probed) << k.code;
    }
    const std::string plain = dirOf("catch/plain.bmp");
    ASSERT_EQ(PLAY_CatchPic(p.port, plain.c_str()), 1);
    EXPECT_EQ(probe(plain), "bmp 176 144 bgr0");
    // A lower quality is a smaller file of the same picture.
    EXPECT_LT(readFile(dirOf("catch/5/c5.jpg")).size(), readFile(dirOf("catch/1/c1.jpg")).size());
}

TEST(Snapshot, ResizedPicturesTakeTheTargetSizeOnlyWhenBothPartsAreGiven)
{
    ShownPort p(135);
    struct Case
    {
        int width, height, code;
        const char* probed;
    };
    // With 0 x 480 one part is missing and with -5 x -5 neither is usable, so both rows keep 176 x
    // 144. Code 7, a TIFF in PLAY_CatchPicEx, gives a 32-bit BMP here.
    const Case cases[] = {
        {0, 480, 0, "bmp 176 144 bgr0"},        {176, 144, 6, "bmp 176 144 bgr24"},
        {88, 72, 2, "mjpeg 88 72 yuvj420p"},    {352, 288, 7, "bmp 352 288 bgr0"}, // no TIFF here
        {-5, -5, 0, "bmp 176 144 bgr0"},
    };
    for (const Case& k : cases)
    {
        // The name has no extension, so the format has to come from the code. Each row has its own
        // size and so its own file.
        const std::string path = dirOf("resize" + std::to_string(k.width) + "x" + std::to_string(k.height));
        ASSERT_EQ(PLAY_CatchResizePic(p.port, path.c_str(), k.width, k.height, k.code), 1);
        EXPECT_EQ(probe(path), k.probed) << k.width << "x" << k.height;
    }
}

TEST(Snapshot, MemoryImagesFitTheBufferOrAreNotWritten)
{
    ShownPort p(136);
    // One MiB holds the largest image asked for below: 352 x 288 at 32 bits is 405,504 bytes plus
    // a header of 54.
    std::vector<unsigned char> buffer(1 << 20);
    unsigned int size = 0;
    ASSERT_EQ(PLAY_GetPicJPEG(p.port, buffer.data(), unsigned(buffer.size()), &size, 90), 1);
    // Kept as a copy of its own, since the later calls write over the buffer.
    const std::vector<uint8_t> jpeg(buffer.begin(), buffer.begin() + size);
    ASSERT_GE(jpeg.size(), 4u);
    EXPECT_EQ(jpeg[0], 0xFF);
    EXPECT_EQ(jpeg[1], 0xD8);
    unsigned int untouched = 12345;
    // One byte too short. The call has to fail as a whole: the size keeps its 12345 and the first
    // byte its 0xEE, so no cut-off JPEG is handed out.
    std::vector<unsigned char> small(size - 1, 0xEE);
    EXPECT_EQ(PLAY_GetPicJPEG(p.port, small.data(), size - 1, &untouched, 90), 0);
    EXPECT_EQ(untouched, 12345u);
    EXPECT_EQ(small[0], 0xEE);
    unsigned int again = 0;
    // The other side of the limit: a buffer of exactly the needed size is enough. This relies on
    // the same picture at the same quality, 90, encoding to the same length twice.
    std::vector<unsigned char> exact(size);
    EXPECT_EQ(PLAY_GetPicJPEG(p.port, exact.data(), size, &again, 90), 1);
    EXPECT_EQ(again, size);

    struct Case
    {
        int width, height, type;
        uint32_t w, h, bits;
    };
    // Type 0 gives 32 bits a pixel and type 1 gives 24. The pair -1 x 100 has one unusable part,
    // so it falls back to the picture's own size just as 0 x 0 does.
    const Case cases[] = {
        {0, 0, 0, 176, 144, 32}, {0, 0, 1, 176, 144, 24}, {-1, 100, 1, 176, 144, 24},
        // Beyond the picture's own size the picture is scaled, never read past.
        {352, 288, 0, 352, 288, 32}, {40, 30, 1, 40, 30, 24},
    };
    for (const Case& k : cases)
    {
        ASSERT_EQ(PLAY_GetPicBMPEx(p.port, buffer.data(), unsigned(buffer.size()), &size, k.width, k.height, k.type), 1);
        const std::vector<uint8_t> bmp(buffer.begin(), buffer.begin() + size);
        EXPECT_EQ(bmp[0], 'B');
        // In a BMP header the width is at byte 18, the height at 22 and the bits per pixel at 28.
        // The height is expected as a positive number, which in a BMP means the rows are stored
        // from the bottom up.
        EXPECT_EQ(le32(bmp, 18), k.w);
        EXPECT_EQ(le32(bmp, 22), k.h);
        EXPECT_EQ(bmp[28], k.bits);
        // BMP rows are padded to a multiple of four bytes. A row of 40 pixels at 24 bits is 120
        // bytes and needs no padding, so the 40 x 30 image is 54 + 120 * 30 = 3654 bytes; 41
        // pixels would take 123 bytes and be padded to 124.
        const uint32_t row = (k.w * k.bits / 8 + 3) & ~3u;
        EXPECT_EQ(size, 54 + row * k.h) << k.width << "x" << k.height;
    }
    ASSERT_EQ(PLAY_GetPicBMP(p.port, buffer.data(), unsigned(buffer.size()), &size), 1);
    EXPECT_EQ(size, 54u + 176 * 144 * 4);
    ASSERT_EQ(PLAY_GetPicTIFF(p.port, buffer.data(), unsigned(buffer.size()), &size), 1);
    // The length is given because the fourth byte is a zero, at which a plain C string would end.
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 4), std::string("II*\0", 4));

    PlayFrameData frame = {};
    ASSERT_EQ(PLAY_GetLastYUVFrame(p.port, &frame), 1);
    EXPECT_EQ(frame.widths[0], 176);
    EXPECT_EQ(frame.heights[1], 72);
    EXPECT_EQ(PLAY_GetLastYUVFrame(p.port, nullptr), 0);
}

TEST(Snapshot, CallerPicturesConvertAsFfmpegConvertsThem)
{
    // Bars of colour with a chroma edge inside, so each plane's position counts.
    const int w = 64, h = 32;
    // The 64 x 32 picture takes 3072 bytes: 2048 of luma, then 512 for each of the two chroma
    // planes.
    std::vector<unsigned char> yuv(w * h * 3 / 2);
    const int bars[4][3] = {{235, 128, 128}, {81, 90, 240}, {145, 54, 34}, {41, 240, 110}};
    // Each bar is 16 pixels wide, and the odd rows are 4 darker. A picture that is upside down or
    // off by one row then differs by more than the 3 allowed below, where plain bars would look
    // the same.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            yuv[y * w + x] = uint8_t(bars[x * 4 / w][0] - (y & 1) * 4);
    // The chroma planes have half the width and height, so a bar is 8 samples wide: x * 8 / 64
    // steps to the next bar at x = 8. The second plane starts at 2048 + 512 = 2560.
    for (int y = 0; y < h / 2; ++y)
        for (int x = 0; x < w / 2; ++x)
        {
            yuv[w * h + y * (w / 2) + x] = uint8_t(bars[x * 8 / w][1]);
            yuv[w * h + (w / 2) * (h / 2) + y * (w / 2) + x] = uint8_t(bars[x * 8 / w][2]);
        }
    const std::string raw = dirOf("bars.yuv"), ours = dirOf("bars_ours.bmp"), theirs = dirOf("bars_ffmpeg.bmp");
    ASSERT_EQ(PLAY_ConvertToBmpFile(yuv.data(), int(yuv.size()), w, h, 0, ours.c_str()), 1);
    {
        // The inner scope closes the stream, so all bytes are on disk before ffmpeg reads the
        // file. The stream makes no folders; the pictures folder has to exist by now.
        std::ofstream out(raw, std::ios::binary);
        out.write(reinterpret_cast<const char*>(yuv.data()), std::streamsize(yuv.size()));
    }
    // The neighbor scaler repeats each chroma sample instead of blending it with the next, so the
    // edges between the bars can be compared byte by byte. With -y a file left by an earlier run
    // is replaced without a question.
    run("ffmpeg -v error -y -f rawvideo -pix_fmt yuv420p -s " + std::to_string(w) + "x" + std::to_string(h) + " -i '" +
        raw + "' -sws_flags neighbor+accurate_rnd+full_chroma_inp -pix_fmt bgr24 '" + theirs + "'");
    const std::vector<uint8_t> a = readFile(ours), b = readFile(theirs);
    // These two checks guard the loop below. If ffmpeg fails, its file reads as empty and the test
    // stops here instead of reading past the end.
    ASSERT_EQ(a.size(), size_t(54 + w * h * 3));
    ASSERT_EQ(b.size(), a.size());
    int worst = 0;
    // Starts after the 54 bytes of header, so just the pixels are compared. The worst single
    // difference counts rather than the mean, since a mean could hide a few badly wrong pixels.
    for (size_t i = 54; i < a.size(); ++i)
        worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
    EXPECT_LE(worst, 3);

    const std::string jpeg = dirOf("bars.jpg");
    ASSERT_EQ(PLAY_ConvertToJpegFile(yuv.data(), w, h, 3, 70, jpeg.c_str()), 1);
    EXPECT_EQ(probe(jpeg), "mjpeg 64 32 yuvj420p");
    const std::string bmp32 = dirOf("bars32.bmp");
    ASSERT_EQ(PLAY_ConvertToBmpFileEx(yuv.data(), int(yuv.size()), w, h, 0, bmp32.c_str(), 2), 1);
    EXPECT_EQ(probe(bmp32), "bmp 64 32 bgr0");
    EXPECT_EQ(PLAY_ConvertToBmpFile(nullptr, 0, w, h, 0, ours.c_str()), 0);
}

namespace {

// What onTimePicture was told, one entry for each call. Writers and readers both take the lock, so
// the callback may come from another thread.
struct TimePictures
{
    std::mutex lock;
    std::vector<std::vector<int>> got; // port, size, width, height, type
};

// Keeps the numbers and leaves the pixels aside; the size and type are enough to recognise a whole
// 4:2:0 picture.
void onTimePicture(int port, unsigned char*, int size, PlayFrameInfo* info, void* user, int)
{
    TimePictures& t = *static_cast<TimePictures*>(user);
    std::lock_guard<std::mutex> g(t.lock);
    t.got.push_back({port, size, info->width, info->height, info->type});
}

} // namespace

TEST(Snapshot, PictureOfAFileAtACalendarSecond)
{
    TimePictures t;
    // 2016-03-03 12:34:58 UTC lies inside the recording (12:34:56 to 12:34:59).
    PlayPictureTime at = {58, 34, 12, 3, 3, 2016, 0, 0, 0};
    // The call is synchronous as far as the caller sees: the picture has been delivered when it
    // returns. It also changes the time passed in. In calendar form the month counts from 0 and
    // the year from 1900, so March 2016 becomes 2 and 116. The day of the year counts from 0 as
    // well: 31 + 29 + 3 is the 63rd day, stored as 62.
    ASSERT_EQ(PLAY_GetTimePicture(dav4().path.c_str(), &at, &onTimePicture, &t), 1);
    {
        std::lock_guard<std::mutex> g(t.lock);
        ASSERT_EQ(t.got.size(), 1u);
        // The caller named no port, and the callback is told 600. The size is 176 * 144 * 3 / 2 =
        // 38016 bytes.
        EXPECT_EQ(t.got[0], std::vector<int>({600, 176 * 144 * 3 / 2, 176, 144, 3}));
    }
    // Rewritten in place into calendar form: a Thursday, day 62 of the year.
    EXPECT_EQ(std::vector<int>({at.second, at.minute, at.hour, at.day, at.month, at.year, at.dayOfWeek, at.dayOfYear}),
              std::vector<int>({58, 34, 12, 3, 2, 116, 4, 62}));

    TimePictures none;
    // 12:40:00 is minutes after the recording's end, so the call fails and the callback stays
    // silent.
    PlayPictureTime outside = {0, 40, 12, 3, 3, 2016, 0, 0, 0};
    EXPECT_EQ(PLAY_GetTimePicture(dav4().path.c_str(), &outside, &onTimePicture, &none), 0);
    EXPECT_TRUE(none.got.empty());
    PlayPictureTime any = at;
    EXPECT_EQ(PLAY_GetTimePicture((mediaDir() + "/missing.dav").c_str(), &any, &onTimePicture, &none), 0);
}

// ---------------------------------------------------------------------------------------------
// Picture algorithms

TEST(Algorithms, FisheyeStartsKeepsItsTypesForTheSecondWindowAndStops)
{
    ShownPort p(137);
    PlayKit::FakeAlgorithms* a = p.doubles.algorithms;
    ASSERT_TRUE(a);
    int channel = 0;
    int32_t maxOut[2] = {640, 480};
    // Without a largest output size the start uses 1280 x 1024, as the first expected line shows;
    // the second start passes 640 x 480. Starting again while the fisheye runs is accepted and
    // reaches the algorithm each time.
    ASSERT_EQ(PLAY_StartFisheyeMPTZ(p.port, 2, 3, &channel, 4, nullptr), 1);
    ASSERT_EQ(PLAY_StartFisheyeMPTZ(p.port, 2, 3, &channel, 4, maxOut), 1);
    ASSERT_EQ(PLAY_StartFisheyeEx(p.port, 5, 6, &channel), 1);
    ASSERT_EQ(PLAY_StartFisheye(p.port), 1);
    std::vector<std::string> log = a->log();
    std::vector<std::string> fisheye;
    // The log also holds lines of the algorithms working on pictures, so the starts are picked out
    // by their first word.
    for (const std::string& line : log)
        if (line.rfind("fisheye", 0) == 0)
            fisheye.push_back(line);
    const std::vector<std::string> expected = {"fisheye 176x144 2 3 4 1280x1024", "fisheye 176x144 2 3 4 640x480",
                                               "fisheye 176x144 5 6 1 1280x1024", "fisheye 176x144 0 0 0 1280x1024"};
    EXPECT_EQ(fisheye, expected);

    int block = 0;
    // No second window yet.
    EXPECT_EQ(PLAY_FisheyeEptzUpdate(p.port, &block, 1), 0);
    EXPECT_EQ(PLAY_FisheyeEptzUpdate(p.port, &block, 0), 1);
    EXPECT_EQ(PLAY_OptFisheyeParams(p.port, 0, &block), 1);
    EXPECT_EQ(PLAY_OptFisheyeParams(p.port, 2, &block), 0);
    EXPECT_EQ(PLAY_OptFisheyeParams(p.port, 1, nullptr), 0);

    // Starts with types 7 and 8 and stops at once. If the stop did not clear them, the second
    // window below would begin with 7 and 8 instead of 0 and 0.
    ASSERT_EQ(PLAY_StartFisheyeEx(p.port, 7, 8, &channel), 1);
    ASSERT_EQ(PLAY_StopFisheye(p.port), 1);
    EXPECT_EQ(PLAY_StopFisheye(p.port), 0) << "nothing runs";
    // The kept types were cleared with the stop.
    ASSERT_EQ(PLAY_FisheyeSecondRegion(p.port, reinterpret_cast<PLAY_HWND>(kWindow), &block, 1), 1);
    // Asked for again, because the second window's algorithms did not exist when ShownPort fetched
    // its doubles.
    PlayKit::PortDoubles d = {};
    ASSERT_EQ(VidrelDoubles_Port(p.port, &d), 1);
    ASSERT_TRUE(d.secondAlgorithms);
    EXPECT_EQ(d.secondAlgorithms->fisheye.startType, 0);
    EXPECT_EQ(d.secondAlgorithms->fisheye.funcType, 0);
    // The second window is drawn as region 16 of the same renderer, with no rectangle of its own.
    EXPECT_EQ(d.videoRender->regionCalls().back(), "set 16 4660");
    EXPECT_EQ(PLAY_FisheyeEptzUpdate(p.port, &block, 1), 1);
    // A null block is refused and the second window's fisheye stopped.
    EXPECT_EQ(PLAY_FisheyeSecondRegion(p.port, reinterpret_cast<PLAY_HWND>(kWindow), nullptr, 1), 0);
    EXPECT_EQ(d.secondAlgorithms->started[Vidrel::ALGORITHM_FISHEYE].load(), 0);
    // Switching the window off needs no block, so the same null that was refused a moment ago is
    // accepted here.
    EXPECT_EQ(PLAY_FisheyeSecondRegion(p.port, reinterpret_cast<PLAY_HWND>(kWindow), nullptr, 0), 1);
    EXPECT_EQ(d.videoRender->regionCalls().back(), "close 16");
}

TEST(Algorithms, SlotsStartWithThePictureSizeAndStop)
{
    ShownPort p(138);
    PlayKit::FakeAlgorithms* a = p.doubles.algorithms;
    ASSERT_TRUE(a);
    int params = 0;
    EXPECT_EQ(PLAY_SetIVSEParams(p.port, &params, 1), 0) << "not started";
    EXPECT_EQ(PLAY_StopIVSE(p.port), 0);
    // Marks how long the log is now, so that whatever playing the file wrote is cut away before
    // the comparison.
    const size_t before = a->log().size();
    EXPECT_EQ(PLAY_StartDeHaze(p.port), 1);
    EXPECT_EQ(PLAY_SetDehazeParams(p.port, 9, 1, 0), 1);
    EXPECT_EQ(PLAY_StopDeHaze(p.port), 1);
    EXPECT_EQ(PLAY_StartIVSE(p.port), 1);
    EXPECT_EQ(PLAY_SetIVSEParams(p.port, &params, 1), 1);
    EXPECT_EQ(PLAY_StopIVSE(p.port), 1);
    EXPECT_EQ(PLAY_StartEdgeEnhance(p.port, 3, 1), 1);
    EXPECT_EQ(PLAY_StopEdgeEnhance(p.port), 1);
    EXPECT_EQ(PLAY_StartVideoStable(p.port), 1);
    EXPECT_EQ(PLAY_StopVideoStable(p.port), 1);
    // Split mode 0 with nothing running answers 1 but adds no line to the log. The same call after
    // mode 4 is what produces "stop 5".
    EXPECT_EQ(PLAY_SplitProc(p.port, 0), 1);
    EXPECT_EQ(PLAY_SplitProc(p.port, 4), 1);
    PlayRectangle area = {0, 0, 99, 99};
    EXPECT_EQ(PLAY_SplitProcUpdate(p.port, &area), 1);
    EXPECT_EQ(PLAY_SplitProc(p.port, 0), 1);
    std::vector<std::string> log = a->log();
    log.erase(log.begin(), log.begin() + long(before));
    std::vector<std::string> calls;
    // Lines about processing a picture can fall between the calls, depending on timing, so they
    // are left out.
    for (const std::string& line : log)
        if (line.rfind("process", 0) != 0)
            calls.push_back(line);
    const std::string stride = std::to_string(208); // the doubles' pictures have padded lines
    // The number after start and stop is the algorithm's slot. Slots 2 and 3 are given the line
    // length 208 with the 176 x 144 size, slot 0 gets 0 for it, and slots 1 and 5 are given their
    // own parameters in place of a size.
    const std::vector<std::string> expected = {
        "start 0 176 144 0", "dehaze 9 1 0 0", "stop 0", "start 2 176 144 " + stride, "ivse 1", "stop 2",
        "start 1 3 1 0",     "stop 1",         "start 3 176 144 " + stride, "stop 3", "start 5 4 0 0", "split 99",
        "stop 5"};
    EXPECT_EQ(calls, expected);
}

// ---------------------------------------------------------------------------------------------
// Recording and decoding set-up

TEST(Recording, OneRecordingPerPortAndWhatEachKindAccepts)
{
    const int port = 139;
    ASSERT_EQ(PLAY_GetDisplayBuf(port), 4u);
    PlayKit::PortDoubles d = {};
    ASSERT_EQ(VidrelDoubles_Port(port, &d), 1);
    PlayKit::FakeRecorder* r = d.recorder;
    ASSERT_TRUE(r);
    const std::string raw = dirOf("records/new/deeper/raw.dav");
    ASSERT_EQ(PLAY_StartDataRecord(port, raw.c_str(), 0), 1);
    EXPECT_TRUE(exists(dirOf("records/new/deeper"))) << "folders made for the file";
    unsigned char bytes[5] = {1, 2, 3, 4, 5};
    EXPECT_EQ(PLAY_WriteData(port, bytes, 5), 0) << "raw recordings take what the port receives";
    // A refused kind ends the recording before it.
    EXPECT_EQ(PLAY_StartDataRecord(port, raw.c_str(), 4), 0);
    // The earlier raw recording is stopped before the new kind is looked at, so a refused start
    // leaves the port with no recording at all. A caller cannot try a kind and count on keeping
    // the old file.
    EXPECT_EQ(r->kind.load(), Vidrel::RECORDER_NONE);
    EXPECT_EQ(r->stops.load(), 1);
    EXPECT_EQ(PLAY_WriteData(port, bytes, 5), 0);

    // Kind 3 is fed by the caller, so PLAY_WriteData is accepted here, where the raw recording
    // refused it.
    ASSERT_EQ(PLAY_StartDataRecord(port, dirOf("records/seg.dav").c_str(), 3), 1);
    EXPECT_EQ(PLAY_WriteData(port, bytes, 5), 1);
    EXPECT_EQ(r->lastInput, std::vector<uint8_t>(bytes, bytes + 5));
    EXPECT_EQ(PLAY_StopDataRecord(port), 1);
    EXPECT_EQ(PLAY_StopDataRecord(port), 0);

    ASSERT_EQ(PLAY_StartAVIResizeConvert(port, dirOf("records/small.avi").c_str(), 320, 240), 1);
    EXPECT_EQ(r->kind.load(), Vidrel::RECORDER_AVI);
    EXPECT_EQ(r->width.load(), 320);
    // A resized conversion reports nothing back, so the recorder has no listener.
    // PLAY_StartAVIConvert below sets one even though the caller passes a null callback.
    EXPECT_EQ(r->listener, nullptr);
    EXPECT_EQ(PLAY_StopAVIResizeConvert(port), 1);
    ASSERT_EQ(PLAY_StartAVIConvert(port, dirOf("records/conv.avi").c_str(), nullptr, nullptr), 1);
    EXPECT_NE(r->listener, nullptr) << "conversion events come back to the port";
    EXPECT_EQ(PLAY_StopAVIConvert(port), 1);
    // The recorder double refuses the file name "fail".
    EXPECT_EQ(PLAY_StartDataRecordEx(port, "fail", 2, nullptr, nullptr), 0);
    PLAY_ReleasePort(port);
}

TEST(Recording, ThePreRecordRingLivesFromItsSetUpToItsStop)
{
    const int port = 140;
    ASSERT_EQ(PLAY_GetDisplayBuf(port), 4u);
    EXPECT_EQ(PLAY_StopPrepareRecord(port), 0) << "no ring";
    ASSERT_EQ(PLAY_SetupPrepareTime(port, 10, "/tmp/ring"), 1);
    // Fetched after the set-up, since the ring's double does not exist before it.
    PlayKit::PortDoubles d = {};
    ASSERT_EQ(VidrelDoubles_Port(port, &d), 1);
    ASSERT_TRUE(d.preRecord);
    ASSERT_EQ(PLAY_StartPrepareRecord(port, "/tmp/ring/out.dav"), 1);
    // The counter is shared by every ring in the process, so the test compares it with its value
    // just before the stop. The ring's log is also read first, because the stop deletes the ring
    // that d.preRecord points to.
    const int deleted = PlayKit::FakePreRecord::deleted;
    EXPECT_EQ(d.preRecord->log(), std::vector<std::string>({"setup 10 /tmp/ring", "start /tmp/ring/out.dav"}));
    EXPECT_EQ(PLAY_StopPrepareRecord(port), 1);
    EXPECT_EQ(PlayKit::FakePreRecord::deleted.load(), deleted + 1);
    EXPECT_EQ(PLAY_StopPrepareRecord(port), 0);
    // This switch belongs to the whole process, not to the port, so it has to be set back to 0 or
    // later tests would get no ring either.
    VidrelDoubles_Media()->noPreRecord = 1;
    EXPECT_EQ(PLAY_StartPrepareRecord(port, "/tmp/ring/out.dav"), 0);
    VidrelDoubles_Media()->noPreRecord = 0;
    PLAY_ReleasePort(port);
}

TEST(DecodingSetUp, SecurityKeyLengths)
{
    const int port = 141;
    // 64 characters and the ending zero, so even the longest length tried below stays inside the
    // array.
    const char key[65] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    struct Case
    {
        unsigned length;
        int result;
    };
    // Of the lengths tried, 16 and 32 bytes are accepted. The 24 bytes of a middle-sized AES key
    // are refused, as are the short lengths and 64.
    const Case cases[] = {{16, 1}, {32, 1}, {0, 0}, {3, 0}, {24, 0}, {64, 0}, {1, 0}, {2, 0}, {4, 0}, {8, 0}};
    for (const Case& k : cases)
        EXPECT_EQ(PLAY_SetSecurityKey(port, key, k.length), k.result) << k.length;
    EXPECT_EQ(PLAY_SetSecurityKey(512, key, 16), 0);
    PlayKit::PortDoubles d = {};
    ASSERT_EQ(VidrelDoubles_Port(port, &d), 1);
    // Unlike the security key, the decode key may be empty, which leaves the decoder without one,
    // and 8 bytes are accepted as well.
    EXPECT_EQ(PLAY_SetDecodeKey(port, nullptr, 0), 1);
    EXPECT_TRUE(d.videoDecode->key.empty());
    EXPECT_EQ(PLAY_SetDecodeKey(port, reinterpret_cast<const unsigned char*>(key), 8), 1);
    EXPECT_EQ(d.videoDecode->key.size(), 8u);
    EXPECT_EQ(PLAY_SetDecodeThreadNum(port, 4), 1);
    EXPECT_EQ(d.videoDecode->threadNum.load(), 4);
    EXPECT_EQ(PLAY_SetDecodeStrategy(port, -1), 0);
    EXPECT_EQ(PLAY_SetDecodeStrategy(port, 2), 1);
    EXPECT_EQ(PLAY_Register3rdDecryptHook(nullptr), 0);
    PLAY_ReleasePort(port);
}

// ---------------------------------------------------------------------------------------------
// Motion search of a frame scan

namespace {

// The counterpart of le32: writes the lowest byte first. The vector must already hold four bytes
// at the offset, as nothing grows here.
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// A QZAV data frame of kind 0x81 carrying motion data: a 16-byte header for 4 rows of 32 cells,
// then one unit per (time, ends) pair.
std::vector<uint8_t> motionFrame(const std::vector<std::pair<uint32_t, bool>>& units)
{
    // The body starts with its own header, which carries the header's length, 16, and the grid of
    // 4 rows by 32 cells. With no units given, the body is this header alone.
    std::vector<uint8_t> body(16, 0);
    body[0] = 16;
    body[1] = 4;
    body[2] = 32;
    body[8] = 1;
    body[9] = 22;
    for (const auto& u : units)
    {
        // A unit has 8 bytes of head and one bit for each cell: 4 * 32 / 8 + 8 = 24 bytes. The
        // time goes in the first four, the top bit of byte 6 marks the end of an event, and the
        // 0xFF at byte 8 sets the first eight cells.
        std::vector<uint8_t> unit(4 * 32 / 8 + 8, 0);
        put32(unit, 0, u.first);
        unit[6] = u.second ? 0x80 : 0;
        unit[8] = 0xFF;
        body.insert(body.end(), unit.begin(), unit.end());
    }
    // The length covers the whole frame: the body plus 24 bytes of head and 8 of tail. Two units
    // give 16 + 48 + 32 = 96. The same number is written at byte 12 and again in the last four
    // bytes, so both must change together.
    const uint32_t n = uint32_t(body.size()) + 32;
    std::vector<uint8_t> f(24, 0);
    std::memcpy(f.data(), "QZAV", 4);
    f[4] = 0x55;
    f[5] = 0x81;
    put32(f, 12, n);
    // Byte 23 holds the sum of the 23 bytes before it, cut to eight bits. It has to be worked out
    // last, once the length is in place; a field of the head changed after this loop would no
    // longer match it.
    unsigned sum = 0;
    for (int i = 0; i < 23; ++i)
        sum += f[size_t(i)];
    f[23] = uint8_t(sum);
    f.insert(f.end(), body.begin(), body.end());
    f.insert(f.end(), {'q', 'z', 'a', 'v', 0, 0, 0, 0});
    put32(f, f.size() - 4, n);
    return f;
}

// The two lists grow together, so images[i] is the picture of events[i].
struct MotionPictures
{
    std::mutex lock;
    std::vector<std::vector<int>> events; // image type, start second, end second
    std::vector<std::vector<uint8_t>> images;
};

void onMotionPicture(int, PlayInfoFrameImage* image, MotionEventRecord* event, void* user)
{
    MotionPictures& m = *static_cast<MotionPictures*>(user);
    std::lock_guard<std::mutex> g(m.lock);
    // A missing start or end is kept as -1, which no real second can be.
    m.events.push_back({image->imageType, event->start ? event->start->second : -1, event->end ? event->end->second : -1});
    // The image is copied, so the test can look at its bytes after the callback has returned.
    m.images.emplace_back(image->data, image->data + image->size);
}

} // namespace

TEST(MotionSearch, EachEventFoundBringsThePictureOfItsStart)
{
    // The four-second recording with motion data after it: an event from 12:34:57 to 12:34:58.
    const MediaKit::Recording& r = dav4();
    std::vector<uint8_t> bytes(r.bytes.begin(), r.bytes.end());
    // Two units one second apart: the first opens the event at the recording's begin plus 1, which
    // is 12:34:57, and the second, with its end mark, closes it at 12:34:58.
    const std::vector<uint8_t> motion = motionFrame({{r.begin + 1, false}, {r.begin + 2, true}});
    bytes.insert(bytes.end(), motion.begin(), motion.end());
    const std::string path = mediaDir() + "/motion.dav";
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    const int port = 142;
    MotionPictures m;
    Calls indexed;
    // The 2 is the picture code wanted. It comes back as the image type in the first number of the
    // event checked below.
    ASSERT_EQ(PLAY_SetFileInfoFrameCallback(port, &onMotionPicture, 2, &m), 1);
    ASSERT_EQ(PLAY_SetFileRefCallBack(port, &fileRef, &indexed), 1);
    ASSERT_EQ(PLAY_OpenFile(port, path.c_str()), 1);
    // Waits for the index of the file to be finished before the search is started.
    ASSERT_TRUE(eventually([&] { return indexed.count("ref") == 1; }));
    // The pictures come from the pacer's buffers, which a playing port has once it shows
    // pictures: the port plays at the recording's pace through the scan.
    ASSERT_EQ(PLAY_Play(port, reinterpret_cast<PLAY_HWND>(~uintptr_t(0))), 1);
    // Used as a sign that pictures are being shown: the call fails on a port that has shown
    // nothing.
    int w = 0, h = 0;
    ASSERT_TRUE(eventually([&] { return PLAY_GetPictureSize(port, &w, &h) == 1; }));
    FileInfoFrameSearch search;
    std::memset(&search, 0, sizeof search);
    search.kinds = 1;
    // The range reaches from before the recording to after its end, so the event at 57 to 58
    // seconds lies well inside it.
    search.start = PlayAnalyzeTime{2016, 3, 3, 12, 34, 50, 0};
    search.end = PlayAnalyzeTime{2016, 3, 3, 12, 35, 30, 0};
    ASSERT_EQ(PLAY_StartFileFrameDetect(port, &search), 1);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> g(m.lock);
        return !m.events.empty();
    }));
    // Stopped before the lock is taken below. The callback takes the same lock, so a stop that
    // waited for a running callback while the test held it would hang.
    EXPECT_EQ(PLAY_StopFileFrameDetect(port), 1);
    std::lock_guard<std::mutex> g(m.lock);
    // One start and one end make a single event, so two units must not bring two pictures.
    ASSERT_EQ(m.events.size(), 1u);
    EXPECT_EQ(m.events[0], std::vector<int>({2, 57, 58}));
    ASSERT_GE(m.images[0].size(), 4u);
    EXPECT_EQ(m.images[0][0], 0xFF) << "a JPEG, as picture code 2 asks";
    EXPECT_EQ(m.images[0][1], 0xD8);
    EXPECT_EQ(PLAY_CloseFile(port), 1);
}
