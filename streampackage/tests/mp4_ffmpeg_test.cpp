// Files from real H.264 and AAC streams made by ffmpeg, checked by ffprobe, ffmpeg and the
// python walkers: every layout decodes to the source's frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "StreamPackage/StreamPackage.h"
#include "StreamParser/StreamParser.h"
#include "TestUtil.h"

#include <condition_variable>
#include <mutex>

using namespace Orvex::StreamPackage;
using Orvex::Component::createComponentObject;
using Orvex::Component::localClassID;
using Orvex::Component::localServerInfo;
using Orvex::Component::TComPtr;
// Has ffmpeg make short H.264, AAC, MP2 and A-law sources, packs them with the component or the
// plain entry points, and checks the results with outside tools. The sources are made once and
// shared by the fixture's tests through static members, along with the checksums of their decoded
// frames. A test orders the frames by time, writes a file, and then compares ffprobe's and
// ffmpeg's view of it with those checksums. DAV files are also read back through the stream
// parser, as blocks and by index. Equal checksums mean that the media data survived, whatever the
// layout around it.
typedef std::vector<uint8_t> Bytes;
typedef Orvex::Infra::flex_string<char> Name;

namespace {

// time is worked out from the frame's place in its stream, not read from the source, and serves to
// interleave video with audio.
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
    // The compact format without section names prints one packet a line as key=value fields
    // divided by '|', which the loop below takes apart.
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
        // A packet without a byte position cannot be cut out of the file and is left out.
        if (kv.count("pos") == 0 || kv["pos"] == "N/A")
            continue;
        const size_t pos = std::stoul(kv["pos"]), size = std::stoul(kv["size"]);
        if (pos + size > all.size())
            continue;
        Frame f;
        f.bytes.assign(all.begin() + long(pos), all.begin() + long(pos + size));
        f.key = kv["flags"].find('K') != std::string::npos;
        // frames.size() is still the index of this frame, as it is added further down. Video frame
        // 25 at 0.04 s gets the time 1.0. A skipped packet leaves no gap.
        f.time = double(frames.size()) * frameSeconds;
        f.video = video;
        frames.push_back(std::move(f));
    }
    return frames;
}

// The per-frame checksums ffmpeg computes of one decoded stream.
std::vector<std::string> frameMd5(const std::string& path, const std::string& map, const std::string& decoder = "")
{
    // The decoder option stands before -i and so applies to the input. If ffmpeg fails, the list
    // comes back short or empty and the comparison with the source's list fails.
    const auto r = PackageTest::run("ffmpeg -v error " + decoder + " -i '" + path + "' -map " + map + " -f framemd5 - 2>/dev/null");
    std::vector<std::string> sums;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        // Only the last column, the checksum, is kept. Time stamps and sizes stand in the columns
        // before it and do not take part in the comparison.
        const size_t comma = line.rfind(',');
        std::string s = line.substr(comma + 1);
        s.erase(0, s.find_first_not_of(' '));
        sums.push_back(s);
    }
    return sums;
}

// Reads the first line of ffprobe's answer into a map. -count_frames makes it decode the stream,
// so nb_read_frames is a real count and not a header value. A missing stream gives an empty map,
// and looking up a key in it then gives an empty string.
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

// Holds the sources and their reference checksums for the suite. They are static because ffmpeg is
// slow to run, and the tests only read them.
class Mp4FromFfmpeg : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_dir = PackageTest::makeTempDir();
        const std::string d = s_dir;
        // 25 frames a second for 6 seconds give 150 pictures. -bf 0 leaves out B frames, so
        // decoding order is display order, and -g 25 makes every 25th picture a key frame, six in
        // all. The commands are chained, and the final echo prints the status of the one that
        // failed, or 0.
        const auto a = PackageTest::run(
            "cd '" + d + "' && "
            "ffmpeg -v error -y -f lavfi -i testsrc2=size=352x288:rate=25 -t 6 -c:v libx264 -bf 0 -g 25 "
            "-pix_fmt yuv420p -f h264 v.h264 && "
            "ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=44100 -t 6 -ac 2 -c:a aac -b:a 96k "
            "-f adts a.aac && "
            "ffmpeg -v error -y -f lavfi -i sine=frequency=660:sample_rate=48000 -t 6 -ac 2 -c:a mp2 -b:a 128k "
            "-f mp2 a.mp2 && "
            "ffmpeg -v error -y -f lavfi -i sine=frequency=300:sample_rate=8000 -t 6 -c:a pcm_alaw -f alaw a.alaw; echo $?");
        // The status must be the first character printed. If it is not 0 the lists stay empty, and
        // SetUp stops each test with a message.
        s_ready = a.out.find('0') == 0;
        if (!s_ready)
            return;
        // The last argument is the length of one frame in seconds: 1 / 25 for video, 1024 samples
        // at 44100 Hz for AAC and 1152 at 48000 Hz for MP2.
        s_video = splitByProbe(d + "/v.h264", true, 0.04);
        s_aac = splitByProbe(d + "/a.aac", false, 1024.0 / 44100);
        s_mp2 = splitByProbe(d + "/a.mp2", false, 1152.0 / 48000);
        // The references are decoded from the raw streams, before any packing.
        s_videoMd5 = frameMd5(d + "/v.h264", "0:v");
        s_aacMd5 = frameMd5(d + "/a.aac", "0:a");
        s_mp2Md5 = frameMd5(d + "/a.mp2", "0:a", kMpegAudioDecoder);
        // This comes before the tests ask for writers by format name.
        registerFactories();
    }
    // The packed files are written to the same directory and go with it.
    static void TearDownTestSuite() { PackageTest::removeTree(s_dir); }

    // A fatal failure here keeps the test body from running, so the tests can rely on these
    // counts.
    void SetUp() override
    {
        ASSERT_TRUE(s_ready) << "ffmpeg could not make the sources";
        ASSERT_EQ(s_video.size(), 150u);
        ASSERT_EQ(s_videoMd5.size(), 150u);
        // Six seconds hold 6 * 44100 / 1024, about 258 AAC frames, and 6 * 48000 / 1152 = 250 MP2
        // frames. The limits leave some room.
        ASSERT_GT(s_aac.size(), 250u);
        ASSERT_EQ(s_aacMd5.size(), s_aac.size());
        ASSERT_GT(s_mp2.size(), 240u);
    }

    // Writes video and one audio stream, interleaved by time, through "FilePackage".
    // skip/play >= 0: the audio edit asked for before close.
    static std::string write(const char* format, const std::vector<Frame>& audio, int audioEncode, int rate,
                             const char* suffix, int64_t skip = -1, int64_t play = -1)
    {
        // The list points into s_video and audio, so neither may change until the frames have been
        // fed.
        std::vector<const Frame*> order;
        for (const Frame& f : s_video)
            order.push_back(&f);
        for (const Frame& f : audio)
            order.push_back(&f);
        // At equal times video goes first. Otherwise the audio frame at time 0 would come before
        // the first key frame, and the MP4 writer would drop it. The stable sort keeps the order
        // within each stream.
        std::stable_sort(order.begin(), order.end(), [](const Frame* a, const Frame* b) {
            return a->time < b->time || (a->time == b->time && a->video && !b->video);
        });
        TComPtr<IFilePackage> p = createComponentObject<IFilePackage>(Name(format), localClassID, localServerInfo);
        const std::string path = s_dir + "/out-" + format + suffix;
        // EXPECT is used because ASSERT needs a function that returns nothing, and this one
        // returns the path.
        EXPECT_TRUE(p->open(path.c_str()));
        for (const Frame* f : order) {
            FrameInfoMap m;
            // The component has numbers of its own: key frames are 1 and others 2, where the
            // writer's records use 0 and 1. AAC is 33 here and 26 there.
            if (f->video)
                m = PackageTest::makeMap({{"frametype", 86}, {"framesubtype", f->key ? 1 : 2}, {"encodetype", 2},
                                          {"width", 352}, {"height", 288}, {"rate", 25}});
            else
                m = PackageTest::makeMap({{"frametype", 65}, {"encodetype", audioEncode}, {"samplespersec", rate},
                                          {"channels", 2}, {"bitspersample", 16}});
            EXPECT_TRUE(p->inputFrame(f->bytes.data(), int(f->bytes.size()), m));
        }
        // The default of -1 leaves the option unset, while 0 is passed on as a real value. Both
        // options are set after the frames and before close.
        if (skip >= 0) {
            EXPECT_TRUE(p->setOption("package_audio_skip", skip));
        }
        if (play >= 0) {
            EXPECT_TRUE(p->setOption("package_audio_play", play));
        }
        EXPECT_TRUE(p->close());
        return path;
    }

    static std::string s_dir;
    static bool s_ready;
    static std::vector<Frame> s_video, s_aac, s_mp2;
    static std::vector<std::string> s_videoMd5, s_aacMd5, s_mp2Md5;
};

// Static members declared in the class still need one definition outside it.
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
    // The offsets column tells the 64-bit formats, with co64, from the others. For mp4noseek only
    // the start is listed, because an 'mdat' follows for each sample before 'moov' comes.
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
        // Only as many characters as the expected text has are compared, so further boxes may
        // follow.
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
        // 150 frames at 25 a second last exactly 6 seconds.
        EXPECT_EQ(v["duration"], "6.000000");
        auto a = probeStream(path, "a");
        EXPECT_EQ(a["codec_name"], "aac");
        EXPECT_EQ(a["sample_rate"], "44100");
        EXPECT_EQ(a["channels"], "2");
        EXPECT_EQ(a["nb_read_frames"], std::to_string(s_aac.size()));

        // A full decode with the error output joined in: an empty string means that ffmpeg found
        // nothing to complain about.
        const auto errors = PackageTest::run("ffmpeg -v error -i '" + path + "' -f null - 2>&1");
        EXPECT_EQ(errors.out, "");
        EXPECT_EQ(frameMd5(path, "0:v"), s_videoMd5);
        EXPECT_EQ(frameMd5(path, "0:a"), s_aacMd5);
    }
}

// An encoder's priming and padding asked to be skipped: players start at the first real sample and
// stop after the last; without both values the track plays whole.
TEST_F(Mp4FromFfmpeg, TheAudioEditAskedForIsWhatPlayersPlay)
{
    // The length of the whole track, counted at 1024 samples a frame.
    const int64_t total = int64_t(s_aac.size()) * 1024;
    // Values are in samples at 44100 Hz: 264600 is 6 seconds and 220500 is 5. The last two rows
    // give only one of the two values, expect the whole track, and have no fixed duration text.
    const struct {
        const char* format;
        int64_t skip, play;
        int64_t decoded;
        const char* duration;
    } cases[] = {
        {"MP4", 1024, 264600, 264600, "6.000000"},
        {"MOV", 1024, 264600, 264600, "6.000000"},
        {"MP4", 0, 220500, 220500, "5.000000"},
        {"MP4", 1024, -1, total, nullptr},
        {"MP4", -1, 264600, total, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " " + std::to_string(c.skip) + " " + std::to_string(c.play));
        // The MP4 cases share one path, so each file has to be examined before the next one is
        // written.
        const std::string path = write(c.format, s_aac, 33, 44100, "-edit.mp4", c.skip, c.play);
        // The audio is written out as 16-bit stereo, 4 bytes for each sample time, so the byte
        // count divided by 4 is the number decoded.
        const std::string samples = PackageTest::run("ffmpeg -v error -i '" + path + "' -map 0:a -f s16le - | wc -c").out;
        // ffmpeg skips the priming to the sample and ends with the frame the edit ends in.
        const long long decoded = std::atoll(samples.c_str()) / 4;
        EXPECT_GE(decoded, c.decoded);
        // The surplus must stay below one AAC frame of 1024 samples.
        EXPECT_LT(decoded, c.decoded + 1024);
        const std::string duration = probeStream(path, "a")["duration"];
        if (c.duration)
            EXPECT_EQ(duration, c.duration);
        else
            EXPECT_NEAR(std::atof(duration.c_str()), double(total) / 44100, 0.001);
        // The audio edit must not touch the video, which still decodes to all its frames.
        EXPECT_EQ(frameMd5(path, "0:v"), s_videoMd5);
    }
    // Writers without an edit take the option and ignore it.
    TComPtr<IFilePackage> dav = createComponentObject<IFilePackage>(Name("DAV"), localClassID, localServerInfo);
    EXPECT_TRUE(dav->setOption("package_audio_skip", 1024));
}

TEST_F(Mp4FromFfmpeg, MpegAudioTrackAndAudioThatMp4DoesNotCarry)
{
    const std::string path = write("MP4", s_mp2, 38, 48000, "-mp2.mp4");
    auto a = probeStream(path, "a");
    EXPECT_EQ(a["codec_name"], "mp3");
    EXPECT_EQ(a["sample_rate"], "48000");
    EXPECT_EQ(a["nb_read_frames"], std::to_string(s_mp2.size()));
    // Both sides use the same decoder, since checksums are equal only if the sample format is too.
    EXPECT_EQ(frameMd5(path, "0:a", kMpegAudioDecoder), s_mp2Md5);
    EXPECT_EQ(frameMd5(path, "0:v"), s_videoMd5);
    const auto walk = PackageTest::run("python3 " + PackageTest::checkerDir() + "/mp4walk.py --lines '" + path + "'");
    EXPECT_EQ(walk.status, 0) << walk.out;
    // The sample duration follows the codec: 1152 for MPEG audio, where an AAC track has 1024.
    EXPECT_EQ(PackageTest::linesOf(walk.out, "track")[1][11], "1152");

    // G.711 frames are accepted by the component and dropped by the MP4 writer: video only.
    std::vector<Frame> alaw;
    const Bytes pcm = PackageTest::readFile(s_dir + "/a.alaw");
    // A-law has one byte a sample, so 320 bytes at 8000 Hz are 0.04 s, the length of one video
    // frame. A shorter rest at the end is left out.
    for (size_t pos = 0; pos + 320 <= pcm.size(); pos += 320)
        alaw.push_back({Bytes(pcm.begin() + long(pos), pcm.begin() + long(pos + 320)), true, double(alaw.size()) * 0.04, false});
    const std::string videoOnly = write("MP4", alaw, 28, 8000, "-alaw.mp4");
    // The lookup in an empty map gives "", which here means that the file has no audio stream.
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
    // Two counters follow the streams separately, so the sizes are checked in each stream's own
    // order, however the two are interleaved.
    size_t v = 0, a = 0;
    for (const auto& f : frames) {
        const int type = std::stoi(f[2]);
        if (type == 0xF0) {
            EXPECT_EQ(std::stoul(f[8]), alaw[a].bytes.size());
            ++a;
        } else {
            // In the file's type column 0xFD stands for a key frame, 0xFC for another video frame
            // and 0xF0 for audio.
            EXPECT_EQ(type, s_video[v].key ? 0xFD : 0xFC) << v;
            EXPECT_EQ(std::stoul(f[8]), s_video[v].bytes.size());
            // A frame lasts 1000 / 25 = 40 ms and the first stamp is 40. The field wraps at 65536,
            // which 150 frames do not reach, as the last stamp is 6000.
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
        // The body starts after the frame's 24-byte header and its extension, whose length is in
        // column 7.
        const size_t off = std::stoul(f[1]) + 24 + std::stoul(f[7]);
        es.insert(es.end(), file.begin() + long(off), file.begin() + long(off + std::stoul(f[8])));
    }
    PackageTest::writeFile(s_dir + "/back.h264", es);
    EXPECT_EQ(frameMd5(s_dir + "/back.h264", "0:v"), s_videoMd5);
}

namespace {

// Collects what the file parser reports. The callbacks fill it while the test waits, so lock
// guards the members and changed wakes the test.
struct Indexed
{
    std::mutex lock;
    std::condition_variable changed;
    std::vector<SP_IndexInfo> entries;
    std::vector<SP_FrameInfo> frames;
    bool ended = false;
    SP_IndexStatistics stats{};
};

// Called once for each frame and then with a null frame, which marks the end. index is read only
// when there is a frame. The lock is released before the notification, so the woken test need not
// wait for it.
int onIndex(void*, SP_FrameInfo* frame, SP_IndexInfo* index, int, void* user)
{
    Indexed* ix = static_cast<Indexed*>(user);
    {
        std::lock_guard<std::mutex> g(ix->lock);
        if (!frame) {
            ix->ended = true;
        } else {
            ix->entries.push_back(*index);
            ix->frames.push_back(*frame);
        }
    }
    ix->changed.notify_all();
    return 0;
}

// Copies the totals but does not set ended or wake the test, which is left to the null frame in
// onIndex.
int onEnd(void*, const void* stats, void* user)
{
    Indexed* ix = static_cast<Indexed*>(user);
    std::lock_guard<std::mutex> g(ix->lock);
    std::memcpy(&ix->stats, stats, sizeof ix->stats);
    return 0;
}

} // namespace

TEST_F(Mp4FromFfmpeg, DavFileReadsBackThroughTheStreamParser)
{
    // H.264 with calendar keys, A-law audio and one extension frame, as a recording is exported.
    std::vector<Frame> alaw;
    const Bytes pcm = PackageTest::readFile(s_dir + "/a.alaw");
    for (size_t pos = 0; pos + 320 <= pcm.size(); pos += 320)
        alaw.push_back({Bytes(pcm.begin() + long(pos), pcm.begin() + long(pos + 320)), true, double(alaw.size()) * 0.04, false});
    std::vector<const Frame*> order;
    // Pairs each picture with the A-law frame of the same number. Both streams have 150: 6 s *
    // 8000 / 320.
    for (size_t i = 0; i < s_video.size(); ++i) {
        order.push_back(&s_video[i]);
        order.push_back(&alaw[i]);
    }
    const Bytes extension = {'n', 'o', 't', 'e'};
    const std::string path = s_dir + "/readback.dav";
    TComPtr<IFilePackage> p = createComponentObject<IFilePackage>(Name("DAV"), localClassID, localServerInfo);
    ASSERT_TRUE(p->open(path.c_str()));
    for (size_t k = 0; k < order.size(); ++k) {
        const Frame* f = order[k];
        FrameInfoMap m;
        // Pictures are at even places k = 2 * i, so k / 50 goes up once every 25 pictures: picture
        // 25 is at place 50 and gets second 1.
        if (f->video)
            m = PackageTest::makeMap({{"frametype", 86}, {"framesubtype", f->key ? 1 : 2}, {"encodetype", 2}, {"width", 352},
                                      {"height", 288}, {"rate", 25}, {"year", 2024}, {"month", 11}, {"day", 5},
                                      {"hour", 14}, {"minute", 3}, {"second", int64_t(k / 50)}});
        else
            m = PackageTest::makeMap({{"frametype", 65}, {"encodetype", 28}, {"samplespersec", 8000}, {"channels", 1},
                                      {"bitspersample", 8}});
        ASSERT_TRUE(p->inputFrame(f->bytes.data(), int(f->bytes.size()), m));
        // The extension frame follows the eleventh frame, so it is number 11, counted from 0, when
        // the file is read back.
        if (k == 10) {
            FrameInfoMap x = PackageTest::makeMap({{"frametype", 88}});
            ASSERT_TRUE(p->inputFrame(extension.data(), int(extension.size()), x));
        }
    }
    ASSERT_TRUE(p->close());
    const Bytes file = PackageTest::readFile(path);

    // Pushed in odd-sized blocks through a stream parser.
    const int h = SP_CreateStreamParser(4 << 20);
    ASSERT_GT(h, 0);
    std::vector<SP_FrameInfo> frames;
    std::vector<Bytes> bodies;
    // Takes all frames that are ready. A frame record holds only a pointer to its body, so the
    // bytes are copied before the parser gets more input.
    auto drain = [&] {
        SP_FrameInfo f;
        while (SP_GetNextFrame(h, &f) == 0) {
            frames.push_back(f);
            bodies.emplace_back(f.frameBody, f.frameBody + f.frameBodyLen);
        }
    };
    // 997 does not line up with the frames, so headers and bodies are split across calls. The last
    // block takes what is left.
    for (size_t pos = 0; pos < file.size(); pos += 997) {
        const int rc = SP_InputData(h, file.data() + pos, int(std::min<size_t>(997, file.size() - pos)));
        // 15: the format is not recognised yet; the bytes are kept for the next block.
        ASSERT_TRUE(rc == 0 || (rc == 15 && frames.empty())) << rc << " at " << pos;
        drain();
    }
    // The end of input is announced here, and a second drain collects frames the parser was still
    // holding.
    SP_Flush(h);
    drain();
    EXPECT_EQ(SP_Destroy(h), 0);

    // One more than was put in order, for the extension frame.
    ASSERT_EQ(frames.size(), order.size() + 1);
    size_t video = 0, audio = 0, data = 0;
    for (size_t k = 0; k < frames.size(); ++k) {
        const SP_FrameInfo& f = frames[k];
        SCOPED_TRACE(k);
        EXPECT_EQ(f.frameStatus, 0);
        EXPECT_EQ(f.streamType, 8);
        if (f.frameType == 1) {
            const Frame& src = s_video[video];
            // The writer was given 1 and 2 here; the parser reports 0 for a key frame and 1 for
            // the others.
            EXPECT_EQ(f.frameSubType, src.key ? 0 : 1);
            EXPECT_EQ(f.encodeType, 2);
            EXPECT_EQ(f.width, 352);
            EXPECT_EQ(f.height, 288);
            EXPECT_EQ(f.frameRate, 25);
            // The sequence number counts video frames only, from 1, and the time stamp is 40 ms
            // for each of them.
            EXPECT_EQ(f.frameSeq, int(video + 1));
            EXPECT_EQ(f.timeStamp, int((video + 1) * 40));
            EXPECT_EQ(f.year, 2024);
            EXPECT_EQ(f.month, 11);
            EXPECT_EQ(f.day, 5);
            EXPECT_EQ(f.hour, 14);
            EXPECT_EQ(f.minute, 3);
            EXPECT_EQ(f.second, int(2 * video / 50)); // "second" was the frame's place in the export / 50
            EXPECT_EQ(bodies[k], src.bytes);
            ++video;
        } else if (f.frameType == 2) {
            // The same A-law audio was handed to the component as 28; the parser uses its own
            // number for it.
            EXPECT_EQ(f.encodeType, 14);
            EXPECT_EQ(f.samplesPerSec, 8000);
            EXPECT_EQ(f.channels, 1);
            EXPECT_EQ(bodies[k], alaw[audio].bytes);
            ++audio;
        } else {
            EXPECT_EQ(f.frameType, 3);
            EXPECT_EQ(bodies[k], extension);
            ++data;
        }
    }
    EXPECT_EQ(video, s_video.size());
    EXPECT_EQ(audio, s_video.size());
    EXPECT_EQ(data, 1u);

    // Indexed by a file parser and read back by offset.
    Indexed ix;
    const int fh = SP_CreateFileParser(0, path.c_str(), onIndex, onEnd, &ix);
    ASSERT_GT(fh, 0);
    {
        std::unique_lock<std::mutex> g(ix.lock);
        // The condition is tested before the first wait and after each wake-up, so it does not
        // matter if the parser has already finished or the thread wakes early.
        ix.changed.wait(g, [&] { return ix.ended; });
    }
    EXPECT_EQ(ix.entries.size(), frames.size());
    EXPECT_EQ(ix.stats.fileLength, uint32_t(file.size()));
    EXPECT_EQ(ix.stats.videoFrames, uint32_t(s_video.size()));
    EXPECT_EQ(ix.stats.audioFrames, uint32_t(s_video.size()));
    // 150 pictures with a key frame every 25 give 6.
    EXPECT_EQ(ix.stats.keyFrames, 6u);
    // A sample is enough: eleven of the 301 frames, from 0 to 290, with video and audio among
    // them.
    for (size_t k = 0; k < ix.entries.size(); k += 29) {
        SP_IndexInfo idx{};
        // Only the offset is filled in, and the rest of the record stays zero, so a frame must be
        // found by its offset alone.
        idx.frameOffset = ix.entries[k].frameOffset;
        SP_FrameInfo f;
        ASSERT_EQ(SP_GetFrameByIndexInfo(fh, &idx, &f), 0);
        EXPECT_EQ(Bytes(f.frameBody, f.frameBody + f.frameBodyLen), bodies[k]) << k;
    }
    EXPECT_EQ(SP_Destroy(fh), 0);
}

TEST_F(Mp4FromFfmpeg, ReservedHeadThroughTheEntryPointsPlaysWithTheMovieBoxInFront)
{
    // The converter's road: a writer by type, a start record with a reserve, records of 256 bytes.
    PackageTest::MemoryFile out;
    PackageCreateParam param{20, &out, nullptr, nullptr, &PackageTest::MemoryFile::proc};
    CPackage* w = createPackage(packageMp464, &param);
    ASSERT_NE(w, nullptr);
    // The reserve is 64 KiB, enough for the tables of this stream, as the order of the boxes
    // checked below shows.
    Mp4StartParam start;
    std::memset(&start, 0, sizeof start);
    start.size = 384;
    start.reservedHeadLength = 64 * 1024;
    ASSERT_EQ(startPackage(w, &start), 0);
    std::vector<const Frame*> order;
    for (const Frame& f : s_video)
        order.push_back(&f);
    for (const Frame& f : s_aac)
        order.push_back(&f);
    // Video goes before audio of the same time, so the first key frame opens the file.
    std::stable_sort(order.begin(), order.end(), [](const Frame* a, const Frame* b) {
        return a->time < b->time || (a->time == b->time && a->video && !b->video);
    });
    for (const Frame* f : order) {
        PackageFrameInfo r;
        std::memset(&r, 0, sizeof r);
        r.size = kFrameInfoTag;
        r.data = f->bytes.data();
        r.length = int(f->bytes.size());
        if (f->video) {
            r.frameKind = frameVideo;
            // At this level a key frame is 0 and any other picture 1.
            r.subType = f->key ? 0 : 1;
            r.encodeType = 2;
            r.width = 352;
            r.height = 288;
            r.frameRate = 25;
        } else {
            r.frameKind = frameAudio;
            r.encodeType = 26;
            r.samplesPerSecond = 44100;
            r.channels = 2;
            r.bitsPerSample = 16;
        }
        ASSERT_EQ(inputPackageFrame(w, &r), 0);
    }
    PackageIndexInfo index;
    // Asked for before stop, while the movie box is not yet in the file. The frame bytes decoded
    // below show that the request did no harm.
    ASSERT_GT(getPackageIndexInfo(w, &index), 0);
    EXPECT_EQ(index.seekPosition, uint32_t(out.bytes.size()));
    // Stop puts the movie box into the reserve, so the bytes are saved to disk only after this.
    ASSERT_EQ(stopPackage(w), 0);
    ASSERT_EQ(destroyPackage(w), 0);

    const std::string path = s_dir + "/reserved.mp4";
    PackageTest::writeFile(path, out.bytes);
    const auto walk = PackageTest::run("python3 " + PackageTest::checkerDir() + "/mp4walk.py --lines '" + path + "'");
    EXPECT_EQ(walk.status, 0) << walk.out;
    std::string top;
    for (const auto& b : PackageTest::linesOf(walk.out, "box"))
        top += (top.empty() ? "" : " ") + b[1];
    // The whole text is compared here, so there is exactly one 'mdat' and nothing behind it.
    EXPECT_EQ(top, "ftyp free moov mdat");
    auto v = probeStream(path, "v");
    EXPECT_EQ(v["nb_read_frames"], "150");
    EXPECT_EQ(frameMd5(path, "0:v"), s_videoMd5);
    EXPECT_EQ(frameMd5(path, "0:a"), s_aacMd5);
    EXPECT_EQ(PackageTest::run("ffmpeg -v error -i '" + path + "' -f null - 2>&1").out, "");
}
