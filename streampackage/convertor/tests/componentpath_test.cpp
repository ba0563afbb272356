// "StreamToStream" to "ts_new" and "ps_new": bytes put in pieces of any size, frames cut by the
// "StreamParser" component and packaged by the "StreamPackage" component into the caller's
// packets. A program of its own: the parser's factories are registered here, which the other
// converter tests must not see.
#include "ConvTestUtil.h"
#include "StreamConvertor/Components.h"
#include "StreamPackage/StreamPackage.h"
#include "StreamParser/ParserComponents.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Orvex::StreamConvertor;
using Orvex::Component::createComponentObject;
using Orvex::Component::localClassID;
using Orvex::Component::localServerInfo;
using Orvex::Component::TComPtr;
typedef Orvex::Infra::flex_string<char> Name;
typedef std::vector<uint8_t> Bytes;

namespace {

std::string g_dir;
std::string g_h264;
Bytes g_recording;

TComPtr<IStreamToStream> make(const char* target)
{
    Orvex::StreamParser::registerFactories();
    Orvex::StreamPackage::registerFactories();
    registerFactories();
    return createComponentObject<IStreamToStream>(Name("UNKNOW"), Name(target), localClassID, localServerInfo);
}

// Puts the recording in pieces of the given sizes (repeated), filling packets of the given
// capacity after each piece and at the end until nothing more comes.
Bytes convert(IStreamToStream& c, const std::vector<size_t>& pieces, size_t capacity, const Bytes& recording = g_recording)
{
    Bytes out;
    Orvex::Memory::CPacket packet(capacity, 0);
    auto drainPackets = [&] {
        for (;;) {
            EXPECT_TRUE(c.fillPacket(packet));
            if (packet.size() == 0)
                return;
            out.insert(out.end(), packet.getBuffer(), packet.getBuffer() + packet.size());
        }
    };
    size_t at = 0, i = 0;
    while (at < recording.size()) {
        const size_t n = std::min(pieces[i++ % pieces.size()], recording.size() - at);
        EXPECT_TRUE(c.putData(recording.data() + at, int(n)));
        at += n;
        if (i % 97 == 0)
            drainPackets();
    }
    drainPackets();
    return out;
}

std::string framesOf(const std::string& path, const char* stream)
{
    return convtest::run("ffmpeg -v error -i '" + path + "' -map 0:" + stream + " -f framemd5 - | grep -v '^#'");
}

struct ComponentPath : ::testing::Test
{
    static void SetUpTestSuite()
    {
        g_dir = convtest::tempDir();
        g_h264 = g_dir + "/a.h264";
        const std::string dav = g_dir + "/rec.dav";
        convtest::run("ffmpeg -v error -y -f lavfi -i testsrc=size=352x288:rate=25 -frames:v 50 -c:v libx264 -preset "
                      "ultrafast -bf 0 -g 25 -x264-params aud=1 -pix_fmt yuv420p -f h264 '" + g_h264 + "'");
        // A-law audio behind every picture, which the path carries as MPEG audio.
        convtest::run("python3 '" QZAVGEN "' '" + dav + "' --h264 '" + g_h264 +
                      "' --audio-every 1 --width 352 --height 288");
        g_recording = convtest::readFile(dav);
    }
    static void TearDownTestSuite() { convtest::run("rm -rf '" + g_dir + "'"); }
};

} // namespace

TEST_F(ComponentPath, TransportAndProgramStreamsCarryEveryPicture)
{
    ASSERT_FALSE(g_recording.empty());
    const std::string source = framesOf(g_h264, "v");
    ASSERT_FALSE(source.empty());
    struct Case
    {
        const char* target;
        const char* file;
    };
    for (const Case& k : {Case{"ts_new", "out.ts"}, Case{"PS_NEW", "out.mpg"}}) {
        auto c = make(k.target);
        ASSERT_TRUE(c) << k.target;
        const Bytes out = convert(*c.get(), {1, 2, 3, 4096}, 1 << 20);
        ASSERT_FALSE(out.empty()) << k.target;
        const std::string path = g_dir + "/" + k.file;
        convtest::writeFile(path, out.data(), out.size());
        // Every decoded picture equals the source's, in order.
        EXPECT_EQ(source, framesOf(path, "v")) << k.target;
        const std::string codecs = convtest::run("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" +
                                                 path + "' | grep . | sort -u | tr '\\n' ' '");
        EXPECT_EQ("h264 mp2 ", codecs) << k.target;

        // Inputs and outputs of the parser-interface path are refused here.
        ConvDataPtr packet;
        EXPECT_FALSE(c->inputData(g_recording.data(), 100));
        EXPECT_FALSE(c->getPacket(packet));
    }
}

TEST_F(ComponentPath, SmallPacketsLoseNothing)
{
    auto whole = make("ts_new");
    auto small = make("ts_new");
    ASSERT_TRUE(whole && small);
    const Bytes expected = convert(*whole.get(), {65536}, 1 << 20);
    // Packets far smaller than a picture: the rest of each comes with the following calls.
    const Bytes pieces = convert(*small.get(), {65536}, 1000);
    EXPECT_EQ(expected.size(), pieces.size());
    EXPECT_TRUE(expected == pieces);

    // Other targets have no component path.
    auto ts = make("ts");
    Orvex::Memory::CPacket packet(1000, 0);
    EXPECT_FALSE(ts->putData(g_recording.data(), 10));
    EXPECT_FALSE(ts->fillPacket(packet));
}

// The A-law sound, carried as MPEG audio, plays with its pictures as in ffmpeg's own conversion of the
// same bytes: the first audio stamp is its picture's, less the transcoder's delay.
TEST_F(ComponentPath, SoundLinesUpWithThePictures)
{
    for (const int rate : {8000, 16000}) {
        SCOPED_TRACE(rate);
        const convtest::TimedRecording rec = convtest::timedRecording(g_dir, rate, QZAVGEN);
        // ffmpeg's AAC in MP4, whose edit list places the sound exactly (its MPEG audio in TS has no
        // picture to line up with and keeps its encoder's delay).
        const double ffmpegOffset = convtest::ffmpegAacOffsetMs(g_dir, rec);
        ASSERT_NEAR(ffmpegOffset, 0, 1);
        for (const char* target : {"ts_new", "PS_NEW"}) {
            SCOPED_TRACE(target);
            auto c = make(target);
            ASSERT_TRUE(c);
            const Bytes out = convert(*c.get(), {4096}, 1 << 20, rec.bytes);
            const std::string path = g_dir + "/sync" + std::to_string(rate) + "_" + target + ".mpg";
            convtest::writeFile(path, out.data(), out.size());
            const double offset = convtest::soundTiming(path, rec).offsetMs;
            EXPECT_NEAR(offset, 0, 1) << path;
            EXPECT_NEAR(offset, ffmpegOffset, 1) << path;
        }
    }
}
