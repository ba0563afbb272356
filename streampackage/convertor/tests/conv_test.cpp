/*
 * Exercises the conversion manager directly: a context is opened on a file or a callback, fed a
 * recording in small pieces, finished and destroyed, and the result is read back by ffprobe,
 * ffmpeg or the stream parser. The feed helper covers the middle of that path, so the tests that
 * use it vary the target type, the mode and what they probe. A fixture keeps one 50-frame
 * recording in memory and a temporary directory for outputs. Other checks go below the manager and
 * hand single frames or parser records to a converter or a static helper, where exact return codes
 * and bytes can be compared.
 */
#include "ConvTestUtil.h"
#include "StreamConvertor/ConvManager.h"
#include "StreamConvertor/ConvToTs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace Orvex::StreamConvertor;

namespace {

std::string g_dir;

// A QZAV recording: H.264 from an outside encoder, one G.711 A-law frame after every video frame.
std::string makeRecording(const std::string& name, int width, int height, int frames)
{
    // The name becomes part of both paths, so every recording made in one run needs its own name.
    // g_dir must already be set.
    const std::string h264 = g_dir + "/" + name + ".h264";
    const std::string dav = g_dir + "/" + name + ".dav";
    // A key frame comes at least every 10 frames, and there are no B frames.
    convtest::run("ffmpeg -v error -y -f lavfi -i testsrc=size=" + std::to_string(width) + "x" + std::to_string(height)
                  + ":rate=25 -frames:v " + std::to_string(frames)
                  + " -c:v libx264 -preset ultrafast -bf 0 -g 10 -x264-params aud=1 -pix_fmt yuv420p -f h264 '" + h264 + "'");
    convtest::run("python3 '" QZAVGEN "' '" + dav + "' --h264 '" + h264 + "' --audio-every 1 --width "
                  + std::to_string(width) + " --height " + std::to_string(height));
    return dav;
}

// Pushes all the bytes and then finishes the context. The first non-zero code from inputData is
// returned at once, without finish; otherwise the result is that of finish. The context stays open
// either way, and the caller destroys it.
int feed(ConvContext* ctx, const std::vector<uint8_t>& bytes)
{
    auto* m = CStreamConvManager::instance();
    // 4093 is odd, so the cuts drift against any power-of-two block size and fall at changing
    // places within frames. 10000 bytes go in as 4093, 4093 and 1814.
    for (size_t pos = 0; pos < bytes.size(); pos += 4093) {
        const int rc = m->inputData(ctx, bytes.data() + pos, int(std::min<size_t>(4093, bytes.size() - pos)));
        if (rc != 0)
            return rc;
    }
    return m->finish(ctx);
}

struct Conversion : ::testing::Test
{
    // Tests that need a longer input append to a copy, so this one stays the same for whichever
    // test runs next.
    static std::vector<uint8_t> recording;
    static void SetUpTestSuite()
    {
        g_dir = convtest::tempDir();
        recording = convtest::readFile(makeRecording("rec", 352, 288, 50));
    }
    static void TearDownTestSuite() { convtest::run("rm -rf '" + g_dir + "'"); }
};
std::vector<uint8_t> Conversion::recording;

} // namespace

// The export road: H.264 + G.711 recording to MP4 with H.264 and AAC.
TEST_F(Conversion, RecordingBecomesMp4WithAac)
{
    ASSERT_GT(recording.size(), 10000u);
    auto* m = CStreamConvManager::instance();
    const std::string out = g_dir + "/export.mp4";
    ConvContext* ctx = nullptr;
    ASSERT_EQ(m->openToFile(3, out.c_str(), &ctx, 0), 0);
    ASSERT_EQ(feed(ctx, recording), 0);
    // Options are read through the context, so this has to come after feed has finished it and
    // before it is destroyed.
    EXPECT_EQ(m->getOption(ctx, "filecount"), 1);
    EXPECT_EQ(m->destroyContext(ctx), 0);

    const std::string probe = convtest::run("ffprobe -v error -count_frames -show_streams '" + out + "'");
    EXPECT_NE(probe.find("codec_name=h264"), std::string::npos) << probe;
    EXPECT_NE(probe.find("codec_name=aac"), std::string::npos) << probe;
    EXPECT_NE(probe.find("nb_read_frames=50"), std::string::npos) << probe;
    // The AAC track keeps the 8000 Hz of the source; the sound is not resampled on the way.
    EXPECT_NE(probe.find("sample_rate=8000"), std::string::npos) << probe;
    int status = -1;
    const std::string errors = convtest::run("ffmpeg -v error -i '" + out + "' -f null - 2>&1", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(errors, "");
}

// Every file container the manager reaches reads back in an outside reader (the QZAV copy in our parser).
TEST_F(Conversion, EveryFileContainer)
{
    struct Case { int type; const char* ext; const char* video; const char* audio; };
    // The recording's sound is A-law in every row. AVI carries it unchanged, ASF, FLV and WAV get
    // it expanded to 16-bit PCM, the MP4 and MOV types get AAC, and the MPEG program stream gets
    // Layer II. A null video codec means the output must have no picture track at all.
    const Case cases[] = {
        {13, "avi", "h264", "pcm_alaw"}, {7, "asf", "h264", "pcm_s16le"}, {6, "flv", "h264", "pcm_s16le"},
        {20, "wav", nullptr, "pcm_s16le"}, {17, "mov", "h264", "aac"}, {10, "mp4", "h264", "aac"},
        {21, "mpg", "h264", "mp2"}, {18, "mp4", "h264", "aac"}, {19, "mov", "h264", "aac"},
    };
    auto* m = CStreamConvManager::instance();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        const std::string out = g_dir + "/t" + std::to_string(c.type) + "." + c.ext;
        ConvContext* ctx = nullptr;
        const int rc = m->openToFile(c.type, out.c_str(), &ctx, 0);
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(feed(ctx, recording), 0);
        // The context is destroyed before the probe, so that the reader sees the file in its final
        // state.
        m->destroyContext(ctx);
        const std::string probe = convtest::run("ffprobe -v error -show_streams '" + out + "'");
        if (c.video)
            EXPECT_NE(probe.find(std::string("codec_name=") + c.video), std::string::npos) << probe;
        else
            EXPECT_EQ(probe.find("codec_type=video"), std::string::npos) << probe;
        EXPECT_NE(probe.find(std::string("codec_name=") + c.audio), std::string::npos) << probe;
    }

    // QZAV to QZAV: our parser reads the copy back frame for frame.
    const std::string out = g_dir + "/copy.dav";
    ConvContext* ctx = nullptr;
    ASSERT_EQ(m->openToFile(11, out.c_str(), &ctx, 0), 0);
    EXPECT_EQ(feed(ctx, recording), 0);
    m->destroyContext(ctx);
    auto copy = convtest::readFile(out);
    const int h = SP_CreateStreamParser(1 << 20);
    ASSERT_EQ(SP_InputData(h, copy.data(), int(copy.size())), 0);
    // The last frame has no successor to mark its end, so the parser is flushed before the frames
    // are counted.
    SP_Flush(h);
    SP_FrameInfo f;
    int video = 0, audio = 0;
    while (SP_GetNextFrame(h, &f) == 0) {
        video += f.frameType == 1;
        audio += f.frameType == 2;
    }
    SP_Destroy(h);
    // Both counts must be exact, since the generator put one audio frame after each of the 50
    // pictures.
    EXPECT_EQ(video, 50);
    EXPECT_EQ(audio, 50);
}

TEST_F(Conversion, Mp4SplitsWhenTheKeyFrameSizeChanges)
{
    const auto second = convtest::readFile(makeRecording("big", 640, 360, 20));
    // Two complete recordings joined end to end look to the converter like one stream whose
    // picture size changes from 352x288 to 640x360 at a key frame.
    std::vector<uint8_t> both = recording;
    both.insert(both.end(), second.begin(), second.end());
    auto* m = CStreamConvManager::instance();
    struct Case { int64_t mode; int files; };
    // Mode 1 starts a second file at the size change, giving clip1.mp4 and clip1_1.mp4. Mode 0
    // keeps everything in clip0.mp4.
    for (const Case c : {Case{1, 2}, Case{0, 1}}) {
        const std::string base = g_dir + "/clip" + std::to_string(c.mode);
        ConvContext* ctx = nullptr;
        ASSERT_EQ(m->openToFile(3, (base + ".mp4").c_str(), &ctx, 0), 0);
        // The mode is set between opening and feeding, so it already applies when the first frame
        // arrives.
        m->setConvertMode(ctx, c.mode);
        ASSERT_EQ(feed(ctx, both), 0);
        EXPECT_EQ(m->getOption(ctx, "filecount"), c.files);
        m->destroyContext(ctx);
        const std::string first = convtest::run("ffprobe -v error -show_streams '" + base + ".mp4'");
        EXPECT_NE(first.find("width=352"), std::string::npos) << first;
        if (c.files == 2) {
            const std::string next = convtest::run("ffprobe -v error -show_streams '" + base + "_1.mp4'");
            EXPECT_NE(next.find("width=640"), std::string::npos) << next;
        }
    }
}

namespace {
// Samples of a file's audio track as its container times them.
long audioSamples(const std::string& path)
{
    const std::string probe = convtest::run("ffprobe -v error -select_streams a -show_entries stream=duration_ts -of "
                                            "default=noprint_wrappers=1:nokey=1 '" + path + "'");
    // No output gives -1, which fails the caller's lower bound. The trailing newline is ignored by
    // stol, but text that does not start with a number makes it throw.
    return probe.empty() ? -1 : std::stol(probe);
}
} // namespace

// G.711 transcoded to AAC keeps all of its samples, in every file of a split export too. The AAC
// encoder's priming frame and the silence that completes the last partial frame are edited out:
// each file's audio, as its container times it, is its source audio, within one frame.
TEST_F(Conversion, Mp4AudioLastsAsLongAsItsSource)
{
    const auto second = convtest::readFile(makeRecording("tail", 640, 360, 20));
    std::vector<uint8_t> both = recording;
    both.insert(both.end(), second.begin(), second.end());
    // 320 samples at 8000 Hz last 40 ms, exactly one picture at 25 fps.
    constexpr long kFrame = 1024, kPerAudioFrame = 320; // A-law bytes (= samples) per source frame
    struct Case { int64_t mode; std::vector<long> sourceSamples; };
    // Unsplit, the 70 source frames make 22400 samples in one file. Split, the first file has 50
    // frames, 16000 samples, and the second 20 frames, 6400 samples.
    const Case cases[] = {{0, {70 * kPerAudioFrame}}, {1, {50 * kPerAudioFrame, 20 * kPerAudioFrame}}};
    auto* m = CStreamConvManager::instance();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        const std::string base = g_dir + "/length" + std::to_string(c.mode);
        ConvContext* ctx = nullptr;
        ASSERT_EQ(m->openToFile(3, (base + ".mp4").c_str(), &ctx, 0), 0);
        m->setConvertMode(ctx, c.mode);
        ASSERT_EQ(feed(ctx, both), 0);
        m->destroyContext(ctx);
        for (size_t i = 0; i < c.sourceSamples.size(); ++i) {
            // The first file has no suffix and later ones count from _1, matching the names the
            // converter gives the parts.
            const std::string file = base + (i ? "_" + std::to_string(i) : std::string()) + ".mp4";
            const long got = audioSamples(file);
            EXPECT_GE(got, c.sourceSamples[i]) << file;
            // For the 6400-sample part the limit is 7424. Seven whole AAC frames, 7168 samples,
            // would still pass, but one more frame of encoder priming makes 8192 and fails.
            EXPECT_LT(got, c.sourceSamples[i] + kFrame) << file;
        }
    }
}

namespace {
// Stream output callback. The owner pointer comes back as it was passed to openToStream, so the
// cast is valid only if a vector of bytes went in there.
void collect(const void* data, int length, void* owner)
{
    auto* out = static_cast<std::vector<uint8_t>*>(owner);
    out->insert(out->end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
}
} // namespace

// The converter's own transport stream: tables first, H.264 and the audio as Layer II, read by ffmpeg.
TEST_F(Conversion, TransportStreamOfItsOwn)
{
    auto* m = CStreamConvManager::instance();
    std::vector<uint8_t> ts;
    ConvContext* ctx = nullptr;
    ASSERT_EQ(m->openToStream(0, 0, &collect, &ts, &ctx), 0);
    ASSERT_EQ(feed(ctx, recording), 0);
    m->destroyContext(ctx);
    // The minimum size also makes the fixed indexes into the first two packets below valid.
    ASSERT_GT(ts.size(), 188u * 10);
    ASSERT_EQ(ts.size() % 188, 0u);
    for (size_t i = 0; i < ts.size(); i += 188)
        ASSERT_EQ(ts[i], 0x47) << i;
    // The packet identifier has 13 bits: the low five of the second byte and all of the third. The
    // second packet starts at byte 188, so its identifier is read from bytes 189 and 190.
    EXPECT_EQ(((ts[1] & 0x1F) << 8) | ts[2], 0);            // PAT
    EXPECT_EQ(((ts[189] & 0x1F) << 8) | ts[190], 0x10);     // PMT
    const std::string out = g_dir + "/own.ts";
    convtest::writeFile(out, ts.data(), ts.size());
    const std::string probe = convtest::run("ffprobe -v error -count_frames -show_streams '" + out + "'");
    EXPECT_NE(probe.find("codec_name=h264"), std::string::npos) << probe;
    EXPECT_NE(probe.find("codec_name=mp2"), std::string::npos) << probe;
    EXPECT_NE(probe.find("nb_read_frames=50"), std::string::npos) << probe;
    int status = -1;
    EXPECT_EQ(convtest::run("ffmpeg -v error -i '" + out + "' -f null - 2>&1", &status), "");
    EXPECT_EQ(status, 0);

    // Nothing before the first key frame; B frames are refused with -2; PTS step 2970 at 30 fps.
    CConvToTS conv;
    std::vector<uint8_t> buf(1 << 20);
    // The same 16 bytes go in as an ordinary, a B and a key frame. The differing results therefore
    // come from info.kind and the converter's state, not from the data.
    const uint8_t body[16] = {0, 0, 0, 1, 0x41, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    ConvFrameInfo info{};
    info.kind = convVideo;
    info.encodeType = 2;
    info.frameRate = 30;
    int n = int(buf.size());
    EXPECT_EQ(conv.convert(buf.data(), &n, body, 16, info), -1);
    info.kind = convVideoB;
    EXPECT_EQ(conv.convert(buf.data(), &n, body, 16, info), -2);
    info.kind = convVideoKey;
    // On entry n is the room in the buffer and on return the bytes written, so it is set afresh
    // before the call that has to succeed.
    n = int(buf.size());
    ASSERT_EQ(conv.convert(buf.data(), &n, body, 16, info), 0);
    // One packet each for the PAT and the PMT, and one that is enough for this small frame.
    EXPECT_EQ(n, 3 * 188);
    // In the second packet, 4 header bytes and 1 pointer byte come before the section, and 12
    // section bytes come before the first stream type when there are no program descriptors.
    EXPECT_EQ(buf[188 + 5 + 12], 0x1B); // H.264 stream type in the PMT
    // The last 41 bytes of the 564 written are taken as the PES packet, so it starts at 523 and
    // its final 16 bytes are the body.
    const uint8_t* pes = buf.data() + 3 * 188 - (19 + 6 + 16); // payload sits at the end of the packet
    // The 33-bit PTS is spread over five bytes as 3, 8, 7, 8 and 7 bits, and the shifts drop the
    // marker bits between them. For 2970 the last two groups are 23 and 26: 23 * 128 + 26.
    const uint64_t pts = (uint64_t((pes[9] >> 1) & 7) << 30) | (uint64_t(pes[10]) << 22) | (uint64_t(pes[11] >> 1) << 15)
        | (uint64_t(pes[12]) << 7) | (pes[13] >> 1);
    // Exactly one step, so the two refused frames before it did not advance the clock. A full
    // frame at 30 fps would be 3000 ticks of the 90 kHz clock; the smaller value is what this
    // converter is held to.
    EXPECT_EQ(pts, 2970u);
    // Output room below one frame's packets is refused, never overrun.
    n = 100;
    // 100 bytes cannot hold even one 188-byte packet.
    EXPECT_EQ(conv.convert(buf.data(), &n, body, 16, info), -1);
}

namespace {
// Global because onError ignores its owner argument; the test clears it right before the call
// whose errors it wants to see.
std::vector<int> g_errors;
void onError(int code, void*) { g_errors.push_back(code); }
} // namespace

TEST_F(Conversion, RefusedOpensAndFrames)
{
    auto* m = CStreamConvManager::instance();
    ConvContext* ctx = nullptr;
    EXPECT_EQ(m->openToFile(3, nullptr, &ctx, 0), 4);
    EXPECT_EQ(m->openToFile(3, "/nonexistent-dir/x.mp4", &ctx, 0), 4);
    // The same unknown type gives 2 here but 4 from openToStream below, so the two calls do not
    // share their error codes.
    EXPECT_EQ(m->openToFile(23, (g_dir + "/x.bin").c_str(), &ctx, 0), 2); // no converter for the type
    EXPECT_EQ(m->openToFile(2, (g_dir + "/x.rtp").c_str(), &ctx, 0), 4); // a stream-only target
    EXPECT_EQ(m->openToFile(0, (g_dir + "/x.ts").c_str(), &ctx, 0), 4); // a stream-only target
    EXPECT_EQ(m->openToStream(0, -1, [](const void*, int, void*) {}, nullptr, &ctx), 4);
    EXPECT_EQ(m->openToStream(0, 23, [](const void*, int, void*) {}, nullptr, &ctx), 4);
    // A refused open must not leave a context behind, as callers would have no reason to destroy
    // it.
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(m->inputData(nullptr, "x", 1), 4);
    // A null context gives 1 from finish and destroyContext but 4 from inputData.
    EXPECT_EQ(m->finish(nullptr), 1);
    EXPECT_EQ(m->destroyContext(nullptr), 1);

    // Key frames of an encoding MP4 cannot carry here are dropped with error 2.
    ASSERT_EQ(m->openToFile(3, (g_dir + "/h265.mp4").c_str(), &ctx, 0), 0);
    m->setErrorProc(&onError, nullptr, ctx);
    // The frame is handed straight to the converter inside the context, bypassing the parser. The
    // cast also proves that type 3 is served by CMP4StreamConv.
    auto* conv = dynamic_cast<CMP4StreamConv*>(ctx->converter.get());
    ASSERT_NE(conv, nullptr);
    ConvFrameInfo key{};
    key.kind = convVideoKey;
    key.encodeType = 12;
    const uint8_t body[8] = {0, 0, 0, 1, 0x40, 1, 2, 3};
    g_errors.clear();
    int n = 0;
    EXPECT_EQ(conv->convert(nullptr, &n, body, 8, key), -1);
    // Comparing the whole vector means that exactly one report is accepted; a repeated one would
    // fail as well.
    EXPECT_EQ(g_errors, std::vector<int>{2});
    m->destroyContext(ctx);
}

TEST(ConvDescribe, ParserRecordsBecomeDescriptors)
{
    struct Case { int type, subType, status; bool used; int kind; int width; };
    // Picture subtypes 0, 8 and 18 count as key frames, 2 as a B frame, and 1, 19 and 20 as
    // ordinary ones. Status 0 and 2 are accepted while status 1 is not, and records of type 3 are
    // passed over.
    const Case cases[] = {
        {1, 0, 0, true, convVideoKey, 352}, {1, 8, 2, true, convVideoKey, 352}, {1, 18, 0, true, convVideoKey, 352},
        {1, 1, 0, true, convVideo, 0}, {1, 19, 0, true, convVideo, 0}, {1, 2, 0, true, convVideoB, 0},
        {1, 20, 0, true, convVideo, 0}, {2, 0, 0, true, convAudio, 0}, {1, 0, 1, false, 0, 0}, {3, 0, 0, false, 0, 0},
    };
    for (const Case& c : cases) {
        SP_FrameInfo f{};
        f.frameType = c.type;
        f.frameSubType = c.subType;
        f.frameStatus = c.status;
        // Every record gets a width and a sample rate whatever its type, so the zeros expected
        // below show that describe keeps the width for key frames only and the rate for audio
        // only.
        f.width = 352;
        f.samplesPerSec = 8000;
        ConvFrameInfo info;
        ASSERT_EQ(CStreamConvManager::describe(f, info), c.used) << c.type << "/" << c.subType;
        // When describe returns false the descriptor is not to be relied on, so its fields are
        // left unchecked.
        if (c.used) {
            EXPECT_EQ(info.kind, c.kind);
            EXPECT_EQ(info.width, c.width);
            EXPECT_EQ(info.sampleRate, c.type == 2 ? 8000 : 0);
        }
    }
}

TEST(DavAbsoluteTime, YearTwoThousandWithoutDateIsUnknown)
{
    ConvFrameInfo info{};
    // With only the year set the time counts as unknown and gives 0. Filling the next two fields
    // with 1 is enough to make it a real time.
    info.dateTime[0] = 2000;
    EXPECT_EQ(CDAVStreamConv::absoluteTime(info), 0u);
    info.dateTime[1] = 1;
    info.dateTime[2] = 1;
    EXPECT_NE(CDAVStreamConv::absoluteTime(info), 0u);
    // Rates go up to the next FLV rate rather than to the nearest: 8000 becomes 11025 although
    // 5512 is closer. Exact rates stay as they are, and anything beyond the top one is capped at
    // 44100.
    EXPECT_EQ(CFLVStreamConv::flvRate(8000), 11025);
    EXPECT_EQ(CFLVStreamConv::flvRate(5500), 5512);
    EXPECT_EQ(CFLVStreamConv::flvRate(11025), 11025);
    EXPECT_EQ(CFLVStreamConv::flvRate(22050), 22050);
    EXPECT_EQ(CFLVStreamConv::flvRate(48000), 44100);
}

namespace {
void collectStream(const void* data, int length, void* owner)
{
    auto* out = static_cast<std::vector<uint8_t>*>(owner);
    out->insert(out->end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
}
} // namespace

// The sound of every output plays with the pictures it was recorded with, as ffmpeg's own conversion
// of the same A-law bytes does, and no encoder delay or padding makes an AAC track or file longer than
// the recording (by more than one AAC frame).
TEST_F(Conversion, SoundLinesUpWithThePicturesAndLastsAsTheRecording)
{
    struct Case { int type; const char* ext; bool stream; bool aac; };
    // Program stream, FLV and ASF appear twice, once as a file type and once as a stream type,
    // because the two are opened through different calls.
    const Case cases[] = {
        {3, "mp4", false, true}, {10, "mp4", false, true}, {17, "mov", false, true}, {18, "mp4", false, true},
        {19, "mov", false, true}, {0, "ts", true, false}, {1, "mpg", true, false}, {21, "mpg", false, false},
        {22, "mpg", true, false}, {6, "flv", false, false}, {9, "flv", true, false},
        {7, "asf", false, false}, {8, "asf", true, false}, {13, "avi", false, false},
    };
    auto* m = CStreamConvManager::instance();
    for (const int rate : {8000, 16000}) {
        SCOPED_TRACE(rate);
        const convtest::TimedRecording rec = convtest::timedRecording(g_dir, rate, QZAVGEN);
        // 24 / 10 stands for 2.4 seconds, and multiplying first keeps the integer arithmetic
        // exact: 19200 samples at 8000 Hz, 38400 at 16000 Hz.
        ASSERT_EQ(rec.source.size(), size_t(rate * 24 / 10));
        const double ffmpegOffset = convtest::ffmpegAacOffsetMs(g_dir, rec);
        ASSERT_NEAR(ffmpegOffset, 0, 1);
        const double frame = 1024.0 / rate;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.type);
            const std::string out = g_dir + "/sync" + std::to_string(rate) + "_" + std::to_string(c.type) + "." + c.ext;
            ConvContext* ctx = nullptr;
            // The stream callback appends to this vector through its address, so it has to live
            // until the context is destroyed.
            std::vector<uint8_t> bytes;
            if (c.stream)
                ASSERT_EQ(m->openToStream(0, c.type, &collectStream, &bytes, &ctx), 0);
            else
                ASSERT_EQ(m->openToFile(c.type, out.c_str(), &ctx, 0), 0);
            ASSERT_EQ(feed(ctx, rec.bytes), 0);
            m->destroyContext(ctx);
            // A file target has already written to out; a stream's collected bytes are saved under
            // the same name, so that one measurement serves both.
            if (c.stream)
                convtest::writeFile(out, bytes.data(), bytes.size());
            const convtest::SoundTiming t = convtest::soundTiming(out, rec);
            EXPECT_NEAR(t.offsetMs, 0, 1) << out;
            EXPECT_NEAR(t.offsetMs, ffmpegOffset, 1) << out;
            if (c.aac) {
                EXPECT_NEAR(t.audioSeconds, rec.seconds(), frame) << out;
                EXPECT_NEAR(t.fileSeconds, rec.seconds(), frame) << out;
            }
        }
    }
}
