/*
 * Drives the converter components the way a caller does: an object is created from a source and a
 * target name, fed a generated recording, and its output checked with ffprobe, ffmpeg or the
 * stream parser. The suite fixture makes that recording once and shares its path through
 * file-level globals, so the fixture's tests read the same input and write their outputs beside
 * it. File targets go open, inputData, close; stream targets alternate inputData with draining
 * getPacket; the file-to-file target is opened, started, polled and stopped. Name lookup and the
 * refusal of one target are tested outside the fixture and need no recording.
 */
#include "ConvTestUtil.h"
#include "Infra/Error.h"
#include "StreamConvertor/Components.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

using namespace Orvex::StreamConvertor;
using Orvex::Component::createComponentObject;
using Orvex::Component::localClassID;
using Orvex::Component::localServerInfo;
using Orvex::Component::TComPtr;
typedef Orvex::Infra::flex_string<char> Name;

namespace {

// Both globals stay empty until SetUpTestSuite has run, so only tests of the Components fixture
// may build paths from them.
std::string g_dir;
std::string g_recording;

template <class I>
TComPtr<I> make(const char* source, const char* target)
{
    // Registering on each call lets a test run alone or in any order; registerFactories therefore
    // has to tolerate being called many times in one process.
    registerFactories();
    return createComponentObject<I>(Name(source), Name(target), localClassID, localServerInfo);
}

struct Components : ::testing::Test
{
    static void SetUpTestSuite()
    {
        g_dir = convtest::tempDir();
        const std::string h264 = g_dir + "/a.h264";
        g_recording = g_dir + "/rec.dav";
        // 75 frames at 25 fps give three seconds of video without B frames, with key frames at
        // most 25 frames apart. The counts of 75 and 74 in the tests below depend on this number.
        convtest::run("ffmpeg -v error -y -f lavfi -i testsrc=size=352x288:rate=25 -frames:v 75 -c:v libx264 -preset "
                      "ultrafast -bf 0 -g 25 -x264-params aud=1 -pix_fmt yuv420p -f h264 '" + h264 + "'");
        // The H.264 file must exist before the generator wraps it. QZAVGEN is joined to the
        // neighbouring literals by the preprocessor, so the build has to define it as a string
        // literal.
        convtest::run("python3 '" QZAVGEN "' '" + g_recording + "' --h264 '" + h264
                      + "' --audio-every 1 --width 352 --height 288");
    }
    static void TearDownTestSuite() { convtest::run("rm -rf '" + g_dir + "'"); }
};

} // namespace

// The main program's export: "StreamToFile" ("UNKNOW", "MP4"), bytes pushed as they arrive, close.
TEST_F(Components, StreamToFileExportsMp4)
{
    const auto bytes = convtest::readFile(g_recording);
    ASSERT_FALSE(bytes.empty());
    for (const char* target : {"MP4", "mp4"}) {
        auto c = make<IStreamToFile>("UNKNOW", target);
        ASSERT_TRUE(c);
        const std::string out = g_dir + "/export_" + target + ".mp4";
        ASSERT_TRUE(c->open(out.c_str()));
        EXPECT_FALSE(c->open(out.c_str())); // one context at a time
        // Pieces of 8192 bytes cut frames at arbitrary places, so the component must reassemble
        // them. The last piece is shorter: 20000 bytes would go in as 8192, 8192 and 3616.
        for (size_t pos = 0; pos < bytes.size(); pos += 8192)
            ASSERT_TRUE(c->inputData(bytes.data() + pos, int(std::min<size_t>(8192, bytes.size() - pos))));
        ASSERT_TRUE(c->close());
        // The count is read after close, so it has to outlive the open context. Starting from -1
        // exposes a call that returns true without storing a value.
        int64_t files = -1;
        ASSERT_TRUE(c->getOption("filecount", files));
        EXPECT_EQ(files, 1);
        const std::string probe = convtest::run("ffprobe -v error -show_streams '" + out + "'");
        EXPECT_NE(probe.find("codec_name=h264"), std::string::npos) << probe;
        EXPECT_NE(probe.find("codec_name=aac"), std::string::npos) << probe;
        int status = -1;
        // With stderr folded into the captured output, an empty string means ffmpeg decoded the
        // whole file without one complaint.
        EXPECT_EQ(convtest::run("ffmpeg -v error -i '" + out + "' -f null - 2>&1", &status), "");
        EXPECT_EQ(status, 0);
    }

    // An unknown spelling is not refused at creation: the object exists, open and inputData return
    // false, and close still returns true with nothing open.
    auto bad = make<IStreamToFile>("UNKNOW", "Mp4");
    ASSERT_TRUE(bad);
    EXPECT_FALSE(bad->open((g_dir + "/bad.mp4").c_str()));
    EXPECT_FALSE(bad->inputData(bytes.data(), 100));
    EXPECT_TRUE(bad->close());
}

TEST_F(Components, StreamToFileDelegateGetsEveryPieceAtItsOffset)
{
    std::vector<uint8_t> file;
    // Rebuilds the file from pieces that may come in any order or rewrite earlier bytes. With 100
    // bytes held, a 20-byte piece at offset 90 grows the buffer to 110; a later 4-byte piece at
    // offset 4 overwrites in place and leaves the size alone.
    struct Sink
    {
        std::vector<uint8_t>* file;
        void put(ConvOptionMap& info, ConvDataPtr& data)
        {
            const size_t off = size_t(info[Name("fileoffset")]);
            EXPECT_EQ(info[Name("offsettype")], 0);
            if (file->size() < off + size_t(data->getLength()))
                file->resize(off + size_t(data->getLength()));
            std::memcpy(file->data() + off, data->getBuffer(), size_t(data->getLength()));
        }
    } sink{&file};
    auto c = make<IStreamToFile>("UNKNOW", "avi");
    // The delegate holds the address of sink, which in turn points at file. Both are declared
    // before c and so are destroyed after it; keep that order.
    ASSERT_TRUE(c->openWithProc(ConvDataProc(&Sink::put, &sink)));
    const auto bytes = convtest::readFile(g_recording);
    ASSERT_TRUE(c->inputData(bytes.data(), int(bytes.size())));
    ConvDataPtr index;
    ConvOptionMap info;
    EXPECT_FALSE(c->getIndexInfo(index, info)); // AVI has no index data to hand out
    // The buffer is written to disk only after close, because pieces can still reach the sink
    // until then.
    ASSERT_TRUE(c->close());
    const std::string out = g_dir + "/delegate.avi";
    convtest::writeFile(out, file.data(), file.size());
    // With -count_frames ffprobe reads the frames and counts them, so the check does not rest on a
    // number stored in the header.
    const std::string probe = convtest::run("ffprobe -v error -count_frames -show_streams '" + out + "'");
    EXPECT_NE(probe.find("nb_read_frames=75"), std::string::npos) << probe;
}

TEST_F(Components, FileToFileRunsOnItsThreadToOneHundred)
{
    auto c = make<IFileToFile>("UNKNOW", "MP4");
    ASSERT_TRUE(c);
    int percent = -1;
    // Progress can be asked for before any open and reports 0, replacing the -1 set above.
    ASSERT_TRUE(c->getProgress(percent));
    EXPECT_EQ(percent, 0);
    EXPECT_FALSE(c->stop()); // no context yet
    const std::string out = g_dir + "/f2f.mp4";
    // A failed open must leave the object usable, since the next line opens the same one with a
    // source that exists.
    EXPECT_FALSE(c->open((g_dir + "/missing.dav").c_str(), out.c_str()));
    ASSERT_TRUE(c->open(g_recording.c_str(), out.c_str()));
    std::vector<int> seen;
    std::vector<int> errors;
    struct Errors
    {
        std::vector<int>* codes;
        void on(int code) { codes->push_back(code); }
    } e{&errors};
    // The vector behind the delegate has no lock, so the test looks at it only after stop has
    // returned.
    ASSERT_TRUE(c->start(ConvErrorDelegate(&Errors::on, &e)));
    // Poll as the caller does; the conversion of a few hundred kilobytes ends quickly.
    for (int i = 0; i < 3000 && percent != 100; ++i) {
        c->getProgress(percent);
        seen.push_back(percent);
        Orvex::Infra::CThread::sleep(5);
    }
    ASSERT_EQ(percent, 100);
    // A reported value above 100 fails here. The order of the values is not checked.
    for (int p : seen)
        EXPECT_TRUE(p <= 99 || p == 100);
    ASSERT_TRUE(c->stop());
    EXPECT_TRUE(errors.empty());
    int64_t files = 0;
    c->getOption("filecount", files);
    EXPECT_EQ(files, 1);
    const std::string probe = convtest::run("ffprobe -v error -count_frames -show_streams '" + out + "'");
    EXPECT_NE(probe.find("nb_read_frames=75"), std::string::npos) << probe;
    EXPECT_NE(probe.find("codec_name=aac"), std::string::npos) << probe;
}

TEST_F(Components, StreamToStreamHandsOutEverythingSinceTheLastCall)
{
    auto c = make<IStreamToStream>("UNKNOW", "dav");
    ASSERT_TRUE(c);
    const auto bytes = convtest::readFile(g_recording);
    std::vector<uint8_t> copy;
    ConvDataPtr packet;
    for (size_t pos = 0; pos < bytes.size(); pos += 30000) {
        // The queue is drained after every piece, and the packets appended in the order they come
        // out form the complete copy.
        ASSERT_TRUE(c->inputData(bytes.data() + pos, int(std::min<size_t>(30000, bytes.size() - pos))));
        while (c->getPacket(packet))
            copy.insert(copy.end(), packet->getBuffer(), packet->getBuffer() + packet->getLength());
    }
    EXPECT_FALSE(c->getPacket(packet));
    Orvex::Memory::CPacket p;
    // This target takes its input through inputData; putData is refused even though the object is
    // in working use.
    EXPECT_FALSE(c->putData(bytes.data(), 10));
    // The QZAV copy parses back to the frames of the source, the last one still held by the parser.
    const int h = SP_CreateStreamParser(1 << 20);
    ASSERT_EQ(SP_InputData(h, copy.data(), int(copy.size())), 0);
    // Without the flush the parser could keep back frames it is still waiting to complete.
    SP_Flush(h);
    SP_FrameInfo f;
    int video = 0;
    while (SP_GetNextFrame(h, &f) == 0)
        video += f.frameType == 1;
    SP_Destroy(h);
    EXPECT_GE(video, 74);

    // As with files, a wrong spelling yields an object, and the refusal comes with the first
    // input.
    auto none = make<IStreamToStream>("UNKNOW", "Dav");
    EXPECT_FALSE(none->inputData(bytes.data(), 10));
}

TEST(ConvComponentNames, TargetNamesMatchInOneCaseOnly)
{
    // The numbers are the target types the conversion manager takes, such as 3 for MP4, and -1
    // means no match. File and stream names are looked up separately, which is why "ts" is unknown
    // as a file target.
    EXPECT_EQ(fileTargetType("MP4"), 3);
    EXPECT_EQ(fileTargetType("mov64"), 19);
    EXPECT_EQ(fileTargetType("Mp4"), -1);
    EXPECT_EQ(fileTargetType("ts"), -1);
    EXPECT_EQ(streamTargetType("TS_NEW"), 15);
    EXPECT_EQ(streamTargetType("qzps"), 22);
    registerFactories();
    EXPECT_STREQ(Orvex::Infra::getErrorMessage(4), "Input Param Error, normal");
    // The comparison is byte for byte and two bytes lie outside ASCII, so they are written as
    // escapes. The second escape ends before the t only because t is not a hex digit; a letter
    // from a to f there would be absorbed into it.
    EXPECT_STREQ(Orvex::Infra::getErrorMessage(12), "Can\xA1\xAFt Get Packet, skip");
}

// RTP: one packet per getPacket in order, false once the queue is empty; writer parameters round-trip.
TEST_F(Components, StreamToStreamRtpQueue)
{
    auto c = make<IStreamToStream>("UNKNOW", "rtp");
    ASSERT_TRUE(c);
    // The writer's parameters are set before the first input, so every packet checked below has to
    // carry them.
    ASSERT_TRUE(c->setOption("package_rtp_ssrc", 0x12345678));
    ASSERT_TRUE(c->setOption("package_rtp_payload_type", 96));
    int64_t v = 0;
    ASSERT_TRUE(c->getOption("package_rtp_ssrc", v));
    EXPECT_EQ(v, 0x12345678);
    // The -5 is a marker: the first call returns true yet leaves it untouched, while the second,
    // under the other name, overwrites it with 0.
    int64_t flag = -5;
    ASSERT_TRUE(c->getOption("package_rtp_all_output_flag", flag));
    EXPECT_EQ(flag, -5); // read only under its "packet_" name
    ASSERT_TRUE(c->getOption("packet_rtp_all_output_flag", flag));
    EXPECT_EQ(flag, 0);

    const auto bytes = convtest::readFile(g_recording);
    // All input goes in before the first getPacket, so the queue must hold every packet made from
    // it without dropping or reordering any.
    ASSERT_TRUE(c->inputData(bytes.data(), int(bytes.size())));
    ConvDataPtr packet;
    int packets = 0;
    int lastSeq = -1;
    bool ordered = true;
    while (c->getPacket(packet)) {
        // Each unit: a 16-bit length, then the RTP packet.
        const uint8_t* p = packet->getBuffer() + 2;
        // 14 is the 2-byte length plus the 12-byte fixed RTP header. The check has to come before
        // the reads below, which go up to p[11], byte 13 of the unit.
        ASSERT_GE(packet->getLength(), 14);
        // The length is big-endian and does not count itself: a 1402-byte unit starts with 05 78,
        // which is 1400.
        EXPECT_EQ((packet->getBuffer()[0] << 8) | packet->getBuffer()[1], packet->getLength() - 2);
        EXPECT_EQ(p[0] >> 6, 2);
        // The mask removes the marker bit, which shares this byte with the payload type.
        EXPECT_EQ(p[1] & 0x7F, 96);
        EXPECT_EQ((uint32_t(p[8]) << 24) | (uint32_t(p[9]) << 16) | (uint32_t(p[10]) << 8) | p[11], 0x12345678u);
        const int seq = (p[2] << 8) | p[3];
        // The first packet has no predecessor to compare with. Sequence numbers are 16 bits wide,
        // so 65535 is followed by 0.
        if (lastSeq >= 0 && seq != ((lastSeq + 1) & 0xFFFF))
            ordered = false;
        lastSeq = seq;
        ++packets;
    }
    EXPECT_TRUE(ordered);
    // Each of the 75 pictures needs at least one packet, so fewer than 75 would mean lost frames.
    EXPECT_GT(packets, 74);
    EXPECT_FALSE(c->getPacket(packet));
}

// Creation succeeds for this target as well; the refusal shows only when data is put in or asked
// for.
TEST(ConvComponentPath, ComponentTargetsAreRefusedWithoutTheParserComponent)
{
    registerFactories();
    auto c = createComponentObject<IStreamToStream>(Name("UNKNOW"), Name("ts_new"), localClassID, localServerInfo);
    ASSERT_TRUE(c);
    const uint8_t b[4] = {1, 2, 3, 4};
    ConvDataPtr packet;
    EXPECT_FALSE(c->inputData(b, 4));
    EXPECT_FALSE(c->getPacket(packet));
    EXPECT_FALSE(c->putData(b, 4));
}

// Through the components as the main program drives them: the sound of every export plays with its
// pictures as in ffmpeg's own conversion, and AAC tracks and files last as long as the recording.
TEST_F(Components, SoundLinesUpWithThePicturesAndLastsAsTheRecording)
{
    // The stream flag selects the component interface, ext names the output file, and aac adds the
    // two length checks, which are made only for targets with AAC sound.
    struct Case { const char* target; const char* ext; bool stream; bool aac; };
    const Case cases[] = {
        {"MP4", "mp4", false, true}, {"mov", "mov", false, true}, {"MP4NOSEEK", "mp4", false, true},
        {"mov64", "mov", false, true}, {"ts", "ts", true, false}, {"PS", "mpg", true, false},
        {"QZPS", "mpg", false, false}, {"qzps", "mpg", true, false}, {"flv", "flv", false, false},
        {"FLV", "flv", true, false}, {"asf", "asf", false, false},
    };
    for (const int rate : {8000, 16000}) {
        SCOPED_TRACE(rate);
        const convtest::TimedRecording rec = convtest::timedRecording(g_dir, rate, QZAVGEN);
        const double ffmpegOffset = convtest::ffmpegAacOffsetMs(g_dir, rec);
        // The reference must itself lie within 1 ms of zero, otherwise the two offset checks below
        // would contradict each other.
        ASSERT_NEAR(ffmpegOffset, 0, 1);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.target);
            const std::string out = g_dir + "/sync" + std::to_string(rate) + "_" + c.target + "." + c.ext;
            if (c.stream) {
                auto s = make<IStreamToStream>("UNKNOW", c.target);
                ASSERT_TRUE(s);
                std::vector<uint8_t> bytes;
                ConvDataPtr packet;
                // The stream interface is not closed here, so what the last drain returns has to
                // complete the output.
                for (size_t pos = 0; pos < rec.bytes.size(); pos += 8192) {
                    ASSERT_TRUE(s->inputData(rec.bytes.data() + pos, int(std::min<size_t>(8192, rec.bytes.size() - pos))));
                    while (s->getPacket(packet))
                        bytes.insert(bytes.end(), packet->getBuffer(), packet->getBuffer() + packet->getLength());
                }
                convtest::writeFile(out, bytes.data(), bytes.size());
            } else {
                auto f = make<IStreamToFile>("UNKNOW", c.target);
                ASSERT_TRUE(f);
                ASSERT_TRUE(f->open(out.c_str()));
                for (size_t pos = 0; pos < rec.bytes.size(); pos += 8192)
                    ASSERT_TRUE(f->inputData(rec.bytes.data() + pos, int(std::min<size_t>(8192, rec.bytes.size() - pos))));
                ASSERT_TRUE(f->close());
            }
            const convtest::SoundTiming t = convtest::soundTiming(out, rec);
            EXPECT_NEAR(t.offsetMs, 0, 1) << out;
            EXPECT_NEAR(t.offsetMs, ffmpegOffset, 1) << out;
            if (c.aac) {
                // The tolerance is one AAC frame of 1024 samples: 0.128 s at 8000 Hz and 0.064 s
                // at 16000 Hz.
                EXPECT_NEAR(t.audioSeconds, rec.seconds(), 1024.0 / rate) << out;
                EXPECT_NEAR(t.fileSeconds, rec.seconds(), 1024.0 / rate) << out;
            }
        }
    }
}
