// Files from real H.264 and AAC streams made by ffmpeg, checked by ffprobe, ffmpeg and the
// python walkers: every layout decodes to the source's frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "StreamPackage/StreamPackage.h"
#include "TestUtil.h"

using namespace Orvex::StreamPackage;
using Orvex::Component::createComponentObject;
using Orvex::Component::localClassID;
using Orvex::Component::localServerInfo;
using Orvex::Component::TComPtr;
typedef std::vector<uint8_t> Bytes;
typedef Orvex::Infra::flex_string<char> Name;

namespace {

struct Frame
{
    Bytes bytes;
    bool key;
    double time; // seconds
    bool video;
};

// Splits a raw stream at the packets ffprobe finds in it.
std::vector<Frame> splitByProbe(const std::string& path, bool video, double frameSeconds)
{
    const Bytes all = PackageTest::readFile(path);
    const auto r = PackageTest::run("ffprobe -v error -show_packets -show_entries packet=pos,size,flags -of compact=p=0 '" + path + "'");
    std::vector<Frame> frames;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        std::map<std::string, std::string> kv;
        std::istringstream ls(line);
        std::string field;
        while (std::getline(ls, field, '|')) {
            const size_t eq = field.find('=');
            if (eq != std::string::npos)
                kv[field.substr(0, eq)] = field.substr(eq + 1);
        }
        if (kv.count("pos") == 0 || kv["pos"] == "N/A")
            continue;
        const size_t pos = std::stoul(kv["pos"]), size = std::stoul(kv["size"]);
        if (pos + size > all.size())
            continue;
        Frame f;
        f.bytes.assign(all.begin() + long(pos), all.begin() + long(pos + size));
        f.key = kv["flags"].find('K') != std::string::npos;
        f.time = double(frames.size()) * frameSeconds;
        f.video = video;
        frames.push_back(std::move(f));
    }
    return frames;
}

// The per-frame checksums ffmpeg computes of one decoded stream.
std::vector<std::string> frameMd5(const std::string& path, const std::string& map, const std::string& decoder = "")
{
    const auto r = PackageTest::run("ffmpeg -v error " + decoder + " -i '" + path + "' -map " + map + " -f framemd5 - 2>/dev/null");
    std::vector<std::string> sums;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        const size_t comma = line.rfind(',');
        std::string s = line.substr(comma + 1);
        s.erase(0, s.find_first_not_of(' '));
        sums.push_back(s);
    }
    return sums;
}

std::map<std::string, std::string> probeStream(const std::string& path, const char* selector)
{
    const auto r = PackageTest::run(std::string("ffprobe -v error -count_frames -select_streams ") + selector +
                                    " -show_entries stream=codec_name,nb_read_frames,duration,sample_rate,channels,"
                                    "width,height -of compact=p=0 '" + path + "'");
    std::map<std::string, std::string> kv;
    std::istringstream ls(r.out.substr(0, r.out.find('\n')));
    std::string field;
    while (std::getline(ls, field, '|')) {
        const size_t eq = field.find('=');
        if (eq != std::string::npos)
            kv[field.substr(0, eq)] = field.substr(eq + 1);
    }
    return kv;
}

// Object type 0x69 reads back as "mp3"; one decoder for both sides keeps the sample format equal.
const char* const kMpegAudioDecoder = "-c:a mp3float";

class Mp4FromFfmpeg : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_dir = PackageTest::makeTempDir();
        const std::string d = s_dir;
        const auto a = PackageTest::run(
            "cd '" + d + "' && "
            "ffmpeg -v error -y -f lavfi -i testsrc2=size=352x288:rate=25 -t 6 -c:v libx264 -bf 0 -g 25 "
            "-pix_fmt yuv420p -f h264 v.h264 && "
            "ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=44100 -t 6 -ac 2 -c:a aac -b:a 96k "
            "-f adts a.aac && "
            "ffmpeg -v error -y -f lavfi -i sine=frequency=660:sample_rate=48000 -t 6 -ac 2 -c:a mp2 -b:a 128k "
            "-f mp2 a.mp2 && "
            "ffmpeg -v error -y -f lavfi -i sine=frequency=300:sample_rate=8000 -t 6 -c:a pcm_alaw -f alaw a.alaw; echo $?");
        s_ready = a.out.find('0') == 0;
        if (!s_ready)
            return;
        s_video = splitByProbe(d + "/v.h264", true, 0.04);
        s_aac = splitByProbe(d + "/a.aac", false, 1024.0 / 44100);
        s_mp2 = splitByProbe(d + "/a.mp2", false, 1152.0 / 48000);
        s_videoMd5 = frameMd5(d + "/v.h264", "0:v");
        s_aacMd5 = frameMd5(d + "/a.aac", "0:a");
        s_mp2Md5 = frameMd5(d + "/a.mp2", "0:a", kMpegAudioDecoder);
        registerFactories();
    }
    static void TearDownTestSuite() { PackageTest::removeTree(s_dir); }

    void SetUp() override
    {
        ASSERT_TRUE(s_ready) << "ffmpeg could not make the sources";
        ASSERT_EQ(s_video.size(), 150u);
        ASSERT_EQ(s_videoMd5.size(), 150u);
        ASSERT_GT(s_aac.size(), 250u);
        ASSERT_EQ(s_aacMd5.size(), s_aac.size());
        ASSERT_GT(s_mp2.size(), 240u);
    }

    // Writes video and one audio stream, interleaved by time, through "FilePackage".
    static std::string write(const char* format, const std::vector<Frame>& audio, int audioEncode, int rate,
                             const char* suffix)
    {
        std::vector<const Frame*> order;
        for (const Frame& f : s_video)
            order.push_back(&f);
        for (const Frame& f : audio)
            order.push_back(&f);
        std::stable_sort(order.begin(), order.end(), [](const Frame* a, const Frame* b) {
            return a->time < b->time || (a->time == b->time && a->video && !b->video);
        });
        TComPtr<IFilePackage> p = createComponentObject<IFilePackage>(Name(format), localClassID, localServerInfo);
        const std::string path = s_dir + "/out-" + format + suffix;
        EXPECT_TRUE(p->open(path.c_str()));
        for (const Frame* f : order) {
            FrameInfoMap m;
            if (f->video)
                m = PackageTest::makeMap({{"frametype", 86}, {"framesubtype", f->key ? 1 : 2}, {"encodetype", 2},
                                          {"width", 352}, {"height", 288}, {"rate", 25}});
            else
                m = PackageTest::makeMap({{"frametype", 65}, {"encodetype", audioEncode}, {"samplespersec", rate},
                                          {"channels", 2}, {"bitspersample", 16}});
            EXPECT_TRUE(p->inputFrame(f->bytes.data(), int(f->bytes.size()), m));
        }
        EXPECT_TRUE(p->close());
        return path;
    }

    static std::string s_dir;
    static bool s_ready;
    static std::vector<Frame> s_video, s_aac, s_mp2;
    static std::vector<std::string> s_videoMd5, s_aacMd5, s_mp2Md5;
};

std::string Mp4FromFfmpeg::s_dir;
bool Mp4FromFfmpeg::s_ready = false;
std::vector<Frame> Mp4FromFfmpeg::s_video, Mp4FromFfmpeg::s_aac, Mp4FromFfmpeg::s_mp2;
std::vector<std::string> Mp4FromFfmpeg::s_videoMd5, Mp4FromFfmpeg::s_aacMd5, Mp4FromFfmpeg::s_mp2Md5;

} // namespace

TEST_F(Mp4FromFfmpeg, EveryLayoutDecodesToTheSourceFrames)
{
    struct Layout
    {
        const char* format;
        const char* topBoxes;
        const char* offsets;
    };
    const Layout layouts[] = {{"MP4", "ftyp free mdat moov", "stco"},   {"mp4noseek", "ftyp free mdat", "stco"},
                              {"MP464", "ftyp free mdat moov", "co64"}, {"MOV", "ftyp free mdat moov", "stco"},
                              {"mov64", "ftyp free mdat moov", "co64"}, {"3GP", "ftyp free mdat moov", "stco"}};
    for (const Layout& l : layouts) {
        SCOPED_TRACE(l.format);
        const std::string path = write(l.format, s_aac, 33, 44100, ".mp4");

        const auto walk = PackageTest::run("python3 " + PackageTest::checkerDir() + "/mp4walk.py --lines '" + path + "'");
        EXPECT_EQ(walk.status, 0) << walk.out;
        std::string top;
        for (const auto& b : PackageTest::linesOf(walk.out, "box"))
            top += (top.empty() ? "" : " ") + b[1];
        EXPECT_EQ(top.substr(0, std::strlen(l.topBoxes)), l.topBoxes);
        const auto tracks = PackageTest::linesOf(walk.out, "track");
        ASSERT_EQ(tracks.size(), 2u);
        EXPECT_EQ(tracks[0][5], "150");
        EXPECT_EQ(tracks[0][10], l.offsets);
        EXPECT_EQ(tracks[1][5], std::to_string(s_aac.size()));

        auto v = probeStream(path, "v");
        EXPECT_EQ(v["codec_name"], "h264");
        EXPECT_EQ(v["nb_read_frames"], "150");
        EXPECT_EQ(v["width"], "352");
        EXPECT_EQ(v["height"], "288");
        EXPECT_EQ(v["duration"], "6.000000");
        auto a = probeStream(path, "a");
        EXPECT_EQ(a["codec_name"], "aac");
        EXPECT_EQ(a["sample_rate"], "44100");
        EXPECT_EQ(a["channels"], "2");
        EXPECT_EQ(a["nb_read_frames"], std::to_string(s_aac.size()));

        const auto errors = PackageTest::run("ffmpeg -v error -i '" + path + "' -f null - 2>&1");
        EXPECT_EQ(errors.out, "");
        EXPECT_EQ(frameMd5(path, "0:v"), s_videoMd5);
        EXPECT_EQ(frameMd5(path, "0:a"), s_aacMd5);
    }
}

TEST_F(Mp4FromFfmpeg, MpegAudioTrackAndAudioThatMp4DoesNotCarry)
{
    const std::string path = write("MP4", s_mp2, 38, 48000, "-mp2.mp4");
    auto a = probeStream(path, "a");
    EXPECT_EQ(a["codec_name"], "mp3");
    EXPECT_EQ(a["sample_rate"], "48000");
    EXPECT_EQ(a["nb_read_frames"], std::to_string(s_mp2.size()));
    EXPECT_EQ(frameMd5(path, "0:a", kMpegAudioDecoder), s_mp2Md5);
    EXPECT_EQ(frameMd5(path, "0:v"), s_videoMd5);
    const auto walk = PackageTest::run("python3 " + PackageTest::checkerDir() + "/mp4walk.py --lines '" + path + "'");
    EXPECT_EQ(walk.status, 0) << walk.out;
    EXPECT_EQ(PackageTest::linesOf(walk.out, "track")[1][11], "1152");

    // G.711 frames are accepted by the component and dropped by the MP4 writer: video only.
    std::vector<Frame> alaw;
    const Bytes pcm = PackageTest::readFile(s_dir + "/a.alaw");
    for (size_t pos = 0; pos + 320 <= pcm.size(); pos += 320)
        alaw.push_back({Bytes(pcm.begin() + long(pos), pcm.begin() + long(pos + 320)), true, double(alaw.size()) * 0.04, false});
    const std::string videoOnly = write("MP4", alaw, 28, 8000, "-alaw.mp4");
    EXPECT_EQ(probeStream(videoOnly, "a")["codec_name"], "");
    EXPECT_EQ(frameMd5(videoOnly, "0:v"), s_videoMd5);
}

TEST_F(Mp4FromFfmpeg, DavFileCarriesTheSameFramesWithTheirChecksums)
{
    std::vector<Frame> alaw;
    const Bytes pcm = PackageTest::readFile(s_dir + "/a.alaw");
    for (size_t pos = 0; pos + 320 <= pcm.size(); pos += 320)
        alaw.push_back({Bytes(pcm.begin() + long(pos), pcm.begin() + long(pos + 320)), true, double(alaw.size()) * 0.04, false});
    const std::string path = write("DAV", alaw, 28, 8000, ".dav");
    const auto r = PackageTest::run("python3 " + PackageTest::checkerDir() + "/davcheck.py --lines '" + path + "'");
    ASSERT_EQ(r.status, 0) << r.out.substr(0, 2000);
    const auto frames = PackageTest::linesOf(r.out, "frame");
    ASSERT_EQ(frames.size(), s_video.size() + alaw.size());
    size_t v = 0, a = 0;
    for (const auto& f : frames) {
        const int type = std::stoi(f[2]);
        if (type == 0xF0) {
            EXPECT_EQ(std::stoul(f[8]), alaw[a].bytes.size());
            ++a;
        } else {
            EXPECT_EQ(type, s_video[v].key ? 0xFD : 0xFC) << v;
            EXPECT_EQ(std::stoul(f[8]), s_video[v].bytes.size());
            EXPECT_EQ(std::stoul(f[6]), (v + 1) * 40 % 65536); // stamps derived from the rate
            ++v;
        }
    }
    EXPECT_EQ(v, s_video.size());
    EXPECT_EQ(a, alaw.size());
    // The bodies are the H.264 access units unchanged: ffmpeg decodes them back from the file.
    std::string raw;
    const Bytes file = PackageTest::readFile(path);
    Bytes es;
    for (const auto& f : frames) {
        if (std::stoi(f[2]) == 0xF0)
            continue;
        const size_t off = std::stoul(f[1]) + 24 + std::stoul(f[7]);
        es.insert(es.end(), file.begin() + long(off), file.begin() + long(off + std::stoul(f[8])));
    }
    PackageTest::writeFile(s_dir + "/back.h264", es);
    EXPECT_EQ(frameMd5(s_dir + "/back.h264", "0:v"), s_videoMd5);
}
