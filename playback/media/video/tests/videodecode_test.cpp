// The video decoding front and its decoders: which decoder each encode type and engine gets, the
// rules for thread counts, keys, sizes and failures, the engines' pictures against ffmpeg's, the
// raw-picture libraries, and pictures that do not fit their buffers.
#include "MediaKit.h"
#include "MediaTestKit.h"
#include "VideoDecode/VideoDecode.h"

#include "Common/PlayCommon.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <typeinfo>

#include <unistd.h>

using namespace Vidrel;
using namespace Vidrel::Media;
using namespace MediaTestKit;

namespace {

// The decoders live in libraries loaded at run time, so the library folder is set once before the
// first test of the suite.
class VideoDecodeTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { useLibraryFolder(); }
};

// A short stream of each kind, made once for the whole program.
const std::string& stream(const std::string& name)
{
    // Static like the map, so the folder outlives the single tests and the paths handed out stay
    // usable.
    static TempDir dir;
    static std::map<std::string, std::string> made;
    auto it = made.find(name);
    if (it != made.end())
        return it->second;
    // Two seconds at 25 pictures a second give the 50 frames that the decoding tests expect.
    const std::string src = "-f lavfi -i testsrc2=size=320x240:rate=25 -t 2 ";
    std::string path = dir.file(name);
    bool ok = false;
    if (name == "ip.h264")
        ok = ffmpeg(src + "-c:v libx264 -preset fast -bf 0 -g 10 -pix_fmt yuv420p -f h264 '" + path + "'");
    else if (name == "b.h264")
        ok = ffmpeg(src + "-c:v libx264 -preset fast -bf 2 -g 10 -pix_fmt yuv420p -f h264 '" + path + "'");
    else if (name == "wmv2.asf")
        ok = ffmpeg(src + "-c:v wmv2 -q:v 4 '" + path + "'");
    else if (name == "msmpeg4.avi")
        ok = ffmpeg(src + "-c:v msmpeg4 -q:v 4 '" + path + "'");
    else if (name == "wmv1.asf")
        ok = ffmpeg(src + "-c:v wmv1 -q:v 4 '" + path + "'");
    // A name that no branch knows leaves ok false and fails here. The path is stored even after a
    // failure, so ffmpeg is not run again for it.
    EXPECT_TRUE(ok) << name;
    // Callers may keep the reference, since later insertions into a std::map do not move its
    // elements.
    return made[name] = path;
}

// ---------------------------------------------------------------------------------------------
// Decoder choice

struct Choice
{
    int encodeType;
    int engine;
    // A reference is enough, because type_info objects live until the program ends.
    const std::type_info& decoder;
    const char* log; // the creation line, when there is one
};

TEST_F(VideoDecodeTest, EncodeTypeAndEngineChooseTheDecoder)
{
    // Types 2 and 4 both lead to the H.264 decoders, where the engine decides the class. Types 12
    // and 41 keep their decoder whatever engine is set here.
    const Choice cases[] = {
        {1, DECODE_SW, typeid(Mpeg4Decoder), nullptr},
        {2, DECODE_SW, typeid(H264VideoDecoder), "Create h264Decoder DECODE_SW"},
        {4, DECODE_SW, typeid(H264VideoDecoder), "Create h264Decoder DECODE_SW"},
        {2, DECODE_HW, typeid(CHWDecode), "Create h264Decoder DECODE_HW"},
        {4, DECODE_HW_FAST, typeid(CHWDecode), "Create h264Decoder DECODE_HW_FAST"},
        {2, DECODE_MSDK, typeid(H264IntelDecoder), "Create h264Decoder DECODE_MSDK"},
        {3, DECODE_SW, typeid(MjpegDecode), nullptr},
        {11, DECODE_SW, typeid(CQZSvacDecode), nullptr},
        {12, DECODE_SW, typeid(H265VideoDecoder), nullptr},
        {12, DECODE_HW, typeid(H265VideoDecoder), nullptr},
        {129, DECODE_SW, typeid(H26LDecoder), nullptr},
        {40, DECODE_SW, typeid(FFmpegDecoder), nullptr},
        {41, DECODE_MSDK, typeid(FFmpegDecoder), nullptr},
    };
    for (const Choice& c : cases)
    {
        // Capturing starts before the front exists, so the line logged when the decoder is created
        // is caught.
        MediaKit::LogCapture log;
        Media::CVideoDecode front;
        // The engine has to be set before PrepareDecoder, which picks the class from it.
        ASSERT_EQ(front.SetDecodeEngine(c.engine), 1);
        front.SetResolution(320, 240);
        ASSERT_EQ(front.PrepareDecoder(c.encodeType), 1) << c.encodeType << "/" << c.engine;
        ASSERT_NE(front.GetDecoder(), nullptr);
        // typeid of the dereferenced pointer gives the class of the object itself, not that of the
        // interface, and matches exactly: a derived class would not pass.
        EXPECT_EQ(typeid(*front.GetDecoder()), c.decoder) << c.encodeType << "/" << c.engine;
        EXPECT_EQ(front.GetCurrentEncodeType(), c.encodeType);
        if (c.log)
        {
            EXPECT_TRUE(log.contains(c.log)) << log.text();
        }
    }
}

TEST_F(VideoDecodeTest, EngineOutsideItsRangeOrWithoutHardwareIsRefused)
{
    Media::CVideoDecode front;
    // 0 and 5 are the values just outside the accepted range of 1 to 4.
    EXPECT_EQ(front.SetDecodeEngine(0), 0);
    EXPECT_EQ(front.SetDecodeEngine(5), 0);
    // Makes the hardware library's self-test report failure. The setting belongs to the library
    // and not to this front, so it is put back to 0 below; the checks in between are EXPECTs,
    // which let the test go on to that line after a failure.
    ASSERT_EQ(standinControl(VDEC_LIB_HWDEC, "test-result", -1), 1);
    {
        MediaKit::LogCapture log;
        EXPECT_EQ(front.SetDecodeEngine(DECODE_HW), 0);
        EXPECT_TRUE(log.contains("dxva2 TestOpenCL failed."));
    }
    // A refused engine leaves the one set before in place.
    EXPECT_EQ(front.GetDecodeEngine(), DECODE_SW);
    EXPECT_EQ(front.SetDecodeEngine(DECODE_HW_FAST), 1) << "the fast engine needs no test";
    standinControl(VDEC_LIB_HWDEC, "test-result", 0);
    EXPECT_EQ(front.SetDecodeEngine(DECODE_HW), 1);
    EXPECT_EQ(mediaFactory()->CheckHWDecEnv(), 1);
}

TEST_F(VideoDecodeTest, FfmpegRefusesTypesOutsideItsTable)
{
    // Types 39, 40 and 41 are decoded by FFmpeg in other tests here; 36 and 42 lie on either side
    // of them.
    for (int type : {36, 42})
    {
        MediaKit::LogCapture log;
        Media::CVideoDecode front;
        front.SetResolution(320, 240);
        EXPECT_EQ(front.PrepareDecoder(type), -1);
        EXPECT_TRUE(log.contains("avCodecId is null. nCodecType:" + std::to_string(type))) << log.text();
        EXPECT_EQ(front.GetCurrentEncodeType(), -1) << "the next frame tries again";
    }
}

// Libraries are bound once per process: each case runs in a process of its own.
TEST_F(VideoDecodeTest, AMissingLibraryIsTriedAgainExceptH265)
{
    // The threadsafe style starts the test program afresh for each death test, so no library bound
    // by an earlier test is present in the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Tries to open the decoder without the library folder and then with it, on the same front.
    // The result is a sum: 1 when the first try failed with the expected message, 2 when the
    // second succeeded. So 3 means that the library was tried again, and 1 that the failure stuck.
    const auto missingThenPresent = [](int encodeType, const char* message) {
        MediaKit::LogCapture log;
        Media::CVideoDecode front;
        front.SetResolution(320, 240);
        setLibraryModule(nullptr);
        const int missing = front.PrepareDecoder(encodeType);
        useLibraryFolder();
        const int present = front.PrepareDecoder(encodeType);
        return (missing == -1 && log.contains(message) ? 1 : 0) + (present == 1 ? 2 : 0);
    };
    // _exit hands the sum over as the exit code and ends the child at once, without running static
    // destructors or exit handlers.
    EXPECT_EXIT(_exit(missingThenPresent(2, "load h264 dll failed.")), ::testing::ExitedWithCode(3), "");
    EXPECT_EXIT(_exit(missingThenPresent(12, "load h265 dll failed.")), ::testing::ExitedWithCode(1), "");
}

// ---------------------------------------------------------------------------------------------
// Thread counts, keys, sizes

TEST_F(VideoDecodeTest, ThreadCountRules)
{
    Media::CVideoDecode front;
    front.SetResolution(320, 240);
    EXPECT_EQ(front.SetDecodeThreadNum(-1), -1);
    // A new front has a count of 0, so asking for 0 changes nothing and is answered like a
    // refusal.
    EXPECT_EQ(front.SetDecodeThreadNum(0), -1) << "the current count";
    // Without a decoder the count is just stored; PrepareDecoder uses it when it opens one.
    EXPECT_EQ(front.SetDecodeThreadNum(3), 1) << "no decoder yet";
    ASSERT_EQ(front.PrepareDecoder(2), 1);
    EXPECT_EQ(front.SetDecodeThreadNum(3), -1) << "the current count";
    // A changed count closes the open decoder. The caller has to prepare again, or let the next
    // frame do it, before using GetDecoder().
    EXPECT_EQ(front.SetDecodeThreadNum(4), 1);
    EXPECT_EQ(front.GetDecoder(), nullptr) << "the next frame opens with 4 threads";
    ASSERT_EQ(front.PrepareDecoder(2), 1);
    EXPECT_EQ(static_cast<H264VideoDecoder*>(front.GetDecoder())->GetThreadNum(), 4);
    front.SetKeyFrameSubType(18);
    // With subtype 18 the new count is accepted, but the running decoder stays.
    EXPECT_EQ(front.SetDecodeThreadNum(5), 1);
    EXPECT_NE(front.GetDecoder(), nullptr) << "subtype 18 keeps the decoder";
    front.Close();
    front.SetKeyFrameSubType(18);
    ASSERT_EQ(front.PrepareDecoder(2), 1);
    // The count asked for last was 5, so the subtype overrides it when the decoder is opened.
    EXPECT_EQ(static_cast<H264VideoDecoder*>(front.GetDecoder())->GetThreadNum(), 1) << "subtype 18 decodes on one thread";

    Media::CVideoDecode mpeg4;
    mpeg4.SetResolution(320, 240);
    // MPEG-4 takes no thread count once its decoder is open.
    ASSERT_EQ(mpeg4.PrepareDecoder(1), 1);
    EXPECT_EQ(mpeg4.SetDecodeThreadNum(2), -1);

    Media::CVideoDecode hardware;
    ASSERT_EQ(hardware.SetDecodeEngine(DECODE_MSDK), 1);
    // The engine alone is enough for the refusal here: no decoder has been opened yet.
    EXPECT_EQ(hardware.SetDecodeThreadNum(2), -1);
}

TEST_F(VideoDecodeTest, LargePicturesOpenWithMoreThreads)
{
    // The expected counts depend on the machine. With 2 processors the 3840x2160 case expects
    // min(2, 8) = 2 threads, with 8 or more it expects 8.
    const int cpus = limitToProcessorCount(16);
    struct
    {
        int encodeType, width, height, threads;
    } cases[] = {
        {2, 3840, 2160, std::min(cpus, 8)},
        {2, 1920, 1080, 1},
        {12, 2560, 1440, std::min(cpus, 4)},
        {12, 1920, 1080, 1},
    };
    // No count is set on the front, so what the decoder reports was chosen from the picture size.
    for (const auto& c : cases)
    {
        Media::CVideoDecode front;
        front.SetResolution(c.width, c.height);
        ASSERT_EQ(front.PrepareDecoder(c.encodeType), 1);
        IVideoDecode* d = front.GetDecoder();
        // The casts are unchecked. They hold because type 2 with the default engine opens an
        // H264VideoDecoder and type 12 an H265VideoDecoder.
        const int threads = c.encodeType == 2 ? static_cast<H264VideoDecoder*>(d)->GetThreadNum()
                                              : static_cast<H265VideoDecoder*>(d)->GetThreadNum();
        EXPECT_EQ(threads, c.threads) << c.width << "x" << c.height;
    }
    H265VideoDecoder h265;
    // A request above the limit is cut down rather than refused: 20 becomes 4 for H.265 and 8 for
    // H.264.
    h265.SetThreadNum(20);
    EXPECT_EQ(h265.GetThreadNum(), 4);
    H264VideoDecoder h264;
    h264.SetThreadNum(20);
    EXPECT_EQ(h264.GetThreadNum(), 8);
}

TEST_F(VideoDecodeTest, KeyStrategyAndSizeRules)
{
    Media::CVideoDecode front;
    const uint8_t key[4] = {1, 2, 3, 4};
    EXPECT_EQ(front.SetDecodeKey(4, key), 1);
    // Keys are compared by content and length, and setting the same one again reports 0, as an
    // empty or null key does.
    EXPECT_EQ(front.SetDecodeKey(4, key), 0) << "the same key again";
    EXPECT_EQ(front.SetDecodeKey(0, key), 0);
    EXPECT_EQ(front.SetDecodeKey(4, nullptr), 0);
    EXPECT_EQ(front.SetDecodeStrategy(3), 1);
    front.SetResolution(320, 240);
    ASSERT_EQ(front.PrepareDecoder(2), 1);
    // The strategy can be changed only until a decoder is open.
    EXPECT_EQ(front.SetDecodeStrategy(4), 0) << "a decoder exists";
    // A zero width is refused before anything is touched, so the decoder is still there
    // afterwards.
    EXPECT_EQ(front.SetResolution(0, 576), -1);
    EXPECT_NE(front.GetDecoder(), nullptr);
    // The size already in use counts as success and keeps the decoder, so a caller may set it for
    // each frame without losing reference pictures.
    EXPECT_EQ(front.SetResolution(320, 240), 1);
    EXPECT_NE(front.GetDecoder(), nullptr);
    EXPECT_EQ(front.SetResolution(640, 480), 1);
    EXPECT_EQ(front.GetDecoder(), nullptr) << "a new size opens a new decoder";
    EXPECT_EQ(front.GetCurrentEncodeType(), -1);
    // The size change has closed the decoder already, and Close reports that with -1.
    EXPECT_EQ(front.Close(), -1) << "nothing to close";
}

// ---------------------------------------------------------------------------------------------
// Decoding

TEST_F(VideoDecodeTest, EnginesDecodeAsFfmpegDoes)
{
    // A thread count of 0 means that none is set. The H.264 stream with B-frames also runs on 4
    // threads, where reordering and delayed output come together.
    struct
    {
        const char* file;
        int engine;
        int threads;
    } cases[] = {
        {"b.h264", DECODE_SW, 0}, {"b.h264", DECODE_SW, 4}, {"b.h264", DECODE_HW, 0}, {"ip.h264", DECODE_MSDK, 0},
    };
    for (const auto& c : cases)
    {
        const std::string& path = stream(c.file);
        const Packets packets = readPackets(path);
        ASSERT_EQ(packets.frames.size(), 50u);
        Media::CVideoDecode front;
        ASSERT_EQ(front.SetDecodeEngine(c.engine), 1);
        if (c.threads)
            front.SetDecodeThreadNum(c.threads);
        // The whole lists of checksums are compared, so a missing, additional or misplaced picture
        // fails just as a wrong pixel does. That includes pictures the decoder holds back until
        // the end of the stream.
        EXPECT_EQ(decodeAll(front, 4, packets), frameMd5(path)) << c.file << " engine " << c.engine;
    }
}

TEST_F(VideoDecodeTest, FfmpegDecodesTheOlderFormatsAsFfmpegDoes)
{
    const struct
    {
        const char* file;
        int encodeType;
    } cases[] = {{"wmv2.asf", 41}, {"wmv1.asf", 40}, {"msmpeg4.avi", 39}};
    for (const auto& c : cases)
    {
        const Packets packets = readPackets(stream(c.file));
        ASSERT_EQ(packets.frames.size(), 50u) << c.file;
        Media::CVideoDecode front;
        // These streams come in ASF and AVI containers, and readPackets supplies the frames
        // together with what the container says about the codec.
        EXPECT_EQ(decodeAll(front, c.encodeType, packets), frameMd5(stream(c.file))) << c.file;
    }
}

// The fast hardware engine leaves decoding to the surface renderer: its pictures carry the frame.
TEST_F(VideoDecodeTest, FastEngineHandsTheCompressedFrameOn)
{
    const Packets packets = readPackets(stream("ip.h264"));
    BufferPool buffers(packets.width, packets.height);
    Media::CVideoDecode front;
    ASSERT_EQ(front.SetDecodeEngine(DECODE_HW_FAST), 1);
    front.SetResolution(packets.width, packets.height);
    // The parentheses zero the structure, so the fields checked below were set by the call.
    VideoDecodeInfo* info = new VideoDecodeInfo();
    const Bytes& frame = packets.frames[0];
    RefFrameEntry* ref = buffers.next();
    DEC_INPUT_PARAM input{ref, frame.data(), int32_t(frame.size()), 1, 1, kDecodeNormalSpeed, 0};
    DecodedPicture picture{};
    // The result is the number of bytes taken, here the whole frame.
    EXPECT_EQ(front.DecodeEx(&input, 2, &picture, info), int(frame.size()));
    EXPECT_EQ(picture.isUseful, 1);
    EXPECT_EQ(picture.index, ref->index);
    EXPECT_EQ(picture.widths[0], packets.width);
    EXPECT_EQ(picture.widths[1], int(frame.size())) << "the frame's length travels as the U width";
    // The first plane holds the compressed bytes instead of pixels, so a consumer must not read it
    // as a picture of widths[0] by heights[0].
    EXPECT_EQ(std::memcmp(picture.planes[0], frame.data(), frame.size()), 0);
    EXPECT_EQ(info->encodeType, 2);
    delete info;
}

TEST_F(VideoDecodeTest, DecodePathWithoutAPictureReopensTheDecoder)
{
    // Four frame threads hold the first pictures back: the tile workers' path wants each at once.
    const Packets packets = readPackets(stream("ip.h264"));
    MediaKit::LogCapture log;
    BufferPool buffers(packets.width, packets.height);
    Media::CVideoDecode front;
    // Set before the first decoder is opened, so no decoder has to be closed for it.
    front.SetDecodeThreadNum(4);
    front.SetResolution(packets.width, packets.height);
    RefFrameEntry* ref = buffers.next();
    DEC_INPUT_PARAM input{ref, packets.frames[0].data(), int32_t(packets.frames[0].size()), 1, 1, kDecodeNormalSpeed, 0};
    DecodedPicture picture{};
    // Unlike DecodeEx, this path treats a frame without a picture as a failure, and it closes the
    // decoder so that the next call starts afresh.
    EXPECT_EQ(front.Decode(4, &input, &picture), -1);
    EXPECT_EQ(front.GetDecoder(), nullptr);
    EXPECT_TRUE(log.contains("nRet:")) << log.text();
    EXPECT_EQ(ref->state->load(), REF_FRAME_RELEASED) << "the buffer is not kept by a closed decoder";

    Media::CVideoDecode single;
    single.SetResolution(packets.width, packets.height);
    // One thread returns the picture with the same call. The input still names the buffer that the
    // failed attempt released, which shows that it can be used again.
    EXPECT_GT(single.Decode(4, &input, &picture), 0);
    EXPECT_EQ(picture.index, ref->index);
}

// A stream larger than the buffers the engine sized from the frame information is refused, not
// written past their end.
TEST_F(VideoDecodeTest, PicturesLargerThanTheirBuffersAreRefused)
{
    const struct
    {
        const char* file;
        int encodeType;
    } cases[] = {{"ip.h264", 4}, {"wmv2.asf", 41}};
    for (const auto& c : cases)
    {
        const Packets packets = readPackets(stream(c.file));
        // Buffers of 64x48 meet a stream of 320x240. The front is told the stream's true size, so
        // the refusal has to come from comparing the picture with its buffer.
        BufferPool small(64, 48);
        Media::CVideoDecode front;
        front.SetResolution(packets.width, packets.height);
        VideoDecodeInfo* info = new VideoDecodeInfo();
        // WMV2 keeps its setup data in the container rather than in the frames, so it has to be
        // passed along here.
        info->codecSetup = packets.codecSetup;
        RefFrameEntry* ref = small.next();
        const Bytes& frame = packets.frames[0];
        DEC_INPUT_PARAM input{ref, frame.data(), int32_t(frame.size()), 1, 1, kDecodeNormalSpeed, 0};
        DecodedPicture picture{};
        EXPECT_EQ(front.DecodeEx(&input, c.encodeType, &picture, info), -1) << c.file;
        // Besides the -1, the picture must not be marked useful, since callers test that flag
        // before they touch the planes.
        EXPECT_EQ(picture.isUseful, 0);
        delete info;
    }
}

// ---------------------------------------------------------------------------------------------
// The raw-picture libraries

Bytes rawFrame(const char* magic, int w, int h, uint8_t flags, const Bytes& side, const Bytes& key, Bytes* plain)
{
    // Builds a 12-byte header: four magic bytes, the flags, a zero, then width, height and side
    // data length as 16-bit little-endian values. Side data and the planar picture follow. A 64x48
    // frame with 5 side bytes is 12 + 5 + 4608 = 4625 bytes long.
    Bytes f(magic, magic + 4);
    f.push_back(flags);
    f.push_back(0);
    f.push_back(uint8_t(w));
    f.push_back(uint8_t(w >> 8));
    f.push_back(uint8_t(h));
    f.push_back(uint8_t(h >> 8));
    f.push_back(uint8_t(side.size()));
    f.push_back(uint8_t(side.size() >> 8));
    f.insert(f.end(), side.begin(), side.end());
    const size_t n = size_t(w) * size_t(h) * 3 / 2;
    plain->resize(n);
    // Multiplying by 7 alone would repeat after 256 bytes, and a shift by whole rows could go
    // unnoticed. The second term breaks this: byte 0 is 0, but byte 256 is 2.
    for (size_t i = 0; i < n; ++i)
        (*plain)[i] = uint8_t(i * 7 + i / 97);
    // Just the picture is scrambled, by XOR with the repeating key counted from the picture's
    // first byte. Header and side data stay readable, and plain keeps the picture as it should
    // come out.
    for (size_t i = 0; i < n; ++i)
        f.push_back(key.empty() ? (*plain)[i] : uint8_t((*plain)[i] ^ key[i % key.size()]));
    return f;
}

// Joins the visible part of the three planes without stride padding, in the layout that rawFrame
// writes to plain.
Bytes packed(const DecodedPicture& p)
{
    Bytes out;
    for (int k = 0; k < 3; ++k)
        for (int y = 0; y < p.heights[k]; ++y)
            out.insert(out.end(), p.planes[k] + size_t(y) * size_t(p.strides[k]),
                       p.planes[k] + size_t(y) * size_t(p.strides[k]) + p.widths[k]);
    return out;
}

TEST_F(VideoDecodeTest, SvacFramesUseTheStreamKeyAndCarrySideData)
{
    // Three bytes do not divide a 64-byte row, so the key's position shifts from row to row.
    // Starting the key anew at each row would give a wrong picture.
    const Bytes key{0x5A, 0x13, 0xC4};
    const Bytes side{9, 8, 7, 6, 5};
    Bytes plain;
    const Bytes frame = rawFrame("SVRP", 64, 48, 1 | 2, side, key, &plain);
    Media::CVideoDecode front;
    front.SetResolution(64, 48);
    // The buffers are larger than the picture, so the stride of 64 checked below shows that rows
    // are packed to the picture's width and not to the buffer's.
    BufferPool buffers(128, 96);
    VideoDecodeInfo* info = new VideoDecodeInfo();
    DecodedPicture picture{};
    RefFrameEntry* ref = buffers.next();
    DEC_INPUT_PARAM input{ref, frame.data(), int32_t(frame.size()), 1, 1, kDecodeNormalSpeed, 0};
    EXPECT_EQ(front.DecodeEx(&input, 11, &picture, info), -1) << "scrambled, and no key yet";
    // The key arrives after a decoder has been opened and has failed, and it must reach that
    // front's next frame without a Close.
    ASSERT_EQ(front.SetDecodeKey(int(key.size()), key.data()), 1);
    // Clears what the refused attempt may have written, so the side data checked below comes from
    // the second call.
    std::memset(info, 0, sizeof *info);
    // Success is reported as 1 here, not as the number of bytes taken, so callers should test for
    // a positive result.
    EXPECT_EQ(front.DecodeEx(&input, 11, &picture, info), 1);
    EXPECT_EQ(picture.isUseful, 1);
    EXPECT_EQ(picture.index, ref->index);
    EXPECT_EQ(picture.strides[0], 64);
    EXPECT_EQ(packed(picture), plain);
    EXPECT_EQ(info->sideDataFlag, 1);
    // The length is 4024 although the frame carries 5 bytes, so it does not tell how much was
    // sent. The bytes themselves start 4 into the buffer.
    EXPECT_EQ(info->sideDataLength, 4024);
    EXPECT_EQ(Bytes(info->sideData + 4, info->sideData + 4 + side.size()), side);
    EXPECT_EQ(info->encodeType, 11);
    DecodedPicture held{};
    EXPECT_EQ(front.GetLastFrame(&held), -1) << "nothing held back";
    delete info;
}

TEST_F(VideoDecodeTest, H26lFramesAndFieldsBecomeOneBlock)
{
    // Flag 0 sends a whole picture, flag 4 the same number of bytes as two fields.
    for (uint8_t flags : {uint8_t(0), uint8_t(4)})
    {
        Bytes plain;
        const Bytes frame = rawFrame("H2LP", 64, 48, flags, Bytes(), Bytes(), &plain);
        Media::CVideoDecode front;
        front.SetResolution(64, 48);
        BufferPool buffers(64, 48);
        VideoDecodeInfo* info = new VideoDecodeInfo();
        DecodedPicture picture{};
        RefFrameEntry* ref = buffers.next();
        DEC_INPUT_PARAM input{ref, frame.data(), int32_t(frame.size()), 1, 1, kDecodeNormalSpeed, 0};
        EXPECT_EQ(front.DecodeEx(&input, 129, &picture, info), int(frame.size()));
        EXPECT_EQ(picture.planes[0], ref->planes[0]);
        // The planes lie back to back from the buffer's first byte: U starts at 64 * 48 = 3072,
        // and V a quarter of that further on, at 3840. The buffer's own chroma pointers are not
        // consulted for this.
        EXPECT_EQ(picture.planes[1], ref->planes[0] + 64 * 48);
        EXPECT_EQ(picture.planes[2], ref->planes[0] + 64 * 48 * 5 / 4);
        // A field picture is sent field by field; in the block each plane holds the first
        // field's rows, then the second's.
        Bytes expected = plain;
        if (flags)
        {
            // One field is half a picture with its own three planes: 1536 luma bytes and twice 384
            // chroma bytes, 2304 in all. The second field starts at byte 2304 of the frame's
            // picture data.
            const size_t y = 64 * 24, c = 32 * 12, field = y + 2 * c;
            expected.clear();
            // Each pair is a plane's offset and length within a field: 0 and 1536, 1536 and 384,
            // 1920 and 384. Going through the planes outside and the fields inside puts luma bytes
            // 0 to 1535 and 2304 to 3839 next to each other, then does the same for U and V.
            for (const auto& part : {std::make_pair(size_t(0), y), std::make_pair(y, c), std::make_pair(y + c, c)})
                for (size_t f = 0; f < 2; ++f)
                    expected.insert(expected.end(), plain.begin() + long(f * field + part.first),
                                    plain.begin() + long(f * field + part.first + part.second));
        }
        // Reads the whole picture as one run from the first plane, so a gap between the planes
        // would fail as well.
        EXPECT_EQ(Bytes(ref->planes[0], ref->planes[0] + plain.size()), expected) << int(flags);
        delete info;
    }
}

} // namespace
