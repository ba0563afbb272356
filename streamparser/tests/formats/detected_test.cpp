// Streams pushed as a new user pushes them: the format left to detection, blocks of any size, one
// byte too. Each frame's bytes are held against the packets ffprobe reads from the same file, and
// every block size gives the same records.
#include "FormatHelpers.h"

#include "StreamParser/Utils.h"

#include <gtest/gtest.h>

using namespace ftest;

namespace {

const std::string kPicture = "-f lavfi -i testsrc=size=176x144:rate=25 ";
const std::string kSound = "-f lavfi -i sine=sample_rate=44100 ";
const Bytes kStartCode = {0, 0, 0, 1};

uint32_t crcOf(const Bytes& b) { return Orvex::StreamParser::crc32Iso(b.data(), b.size()); }

std::string ffmpegFile(const std::string& name, const std::string& args)
{
    const std::string path = ctest::tempDir() + "/det-" + name;
    EXPECT_EQ(0, ctest::run("ffmpeg -y -v error " + args + " '" + path + "'"));
    return path;
}

std::vector<Bytes> probed(const std::string& path, const std::string& kind)
{
    std::vector<Bytes> out;
    for (const ctest::ProbedData& p : ctest::probeData(path))
        if (p.kind == kind)
            out.push_back(p.data);
    return out;
}

// ffmpeg's HEVC parser leaves the zero byte of a four-byte start code with the unit before it; an
// access unit begins at that zero.
std::vector<Bytes> zeroByteToNextUnit(std::vector<Bytes> units)
{
    for (size_t k = 0; k + 1 < units.size(); ++k)
    {
        Bytes& a = units[k];
        Bytes& b = units[k + 1];
        if (a.size() > 1 && a.back() == 0 && b.size() > 3 && b[0] == 0 && b[1] == 0 && b[2] == 1)
        {
            a.pop_back();
            b.insert(b.begin(), 0);
        }
    }
    return units;
}

// What a stream holds by ffprobe's reading, in the form the parser hands frames out.
struct Expected
{
    int streamType = 0;
    std::vector<Bytes> video;  // each video frame's payload
    std::vector<Bytes> audio;  // each audio frame's payload, or
    bool audioJoined = false;  //   all of them joined when frames are cut elsewhere (whole PES payloads)
    size_t audioHeader = 0;    // bytes the parser puts in front of each audio payload
    int strayTails = 0;        // frame tails where a frame should begin
};

// A raw elementary stream made by ffmpeg: its access units are ffprobe's packets.
Bytes rawStream(Expected* e, const std::string& name, const std::string& args, int type)
{
    const std::string path = ffmpegFile(name, kPicture + "-t 1 " + args);
    e->streamType = type;
    e->video = probed(path, "video");
    if (type == 23)
        e->video = zeroByteToNextUnit(e->video);
    return ctest::readFile(path);
}

// ffmpeg's default for this source is High 4:4:4, whose parameter sets carry the chroma format.
Bytes rawH264(Expected* e) { return rawStream(e, "raw.h264", "-c:v libx264 -bf 2 -g 10 -f h264", 22); }
Bytes rawH265(Expected* e)
{
    return rawStream(e, "raw.hevc", "-c:v libx265 -x265-params log-level=none:keyint=10 -f hevc", 23);
}
Bytes rawMpeg4(Expected* e) { return rawStream(e, "raw.m4v", "-c:v mpeg4 -g 10 -f m4v", 21); }

Bytes transport(Expected* e)
{
    // One AAC frame per PES, so that audio frames can be held one by one against ffprobe's.
    const std::string path = ffmpegFile("av.ts", kPicture + kSound +
                                                     "-t 1 -pix_fmt yuv420p -c:v libx264 -g 10 -bf 0 -c:a aac "
                                                     "-pes_payload_size 0 -f mpegts");
    e->streamType = 12;
    e->video = probed(path, "video");
    e->audio = probed(path, "audio");
    return ctest::readFile(path);
}

Bytes program(Expected* e)
{
    const std::string made =
        ffmpegFile("av.vob", kPicture + kSound + "-t 1 -pix_fmt yuv420p -c:v libx264 -g 10 -bf 0 -c:a mp2 -f vob");
    Bytes d = ctest::readFile(made);
    // A stream map in front of the first packet: H.264 under id 0xE2, where the muxer puts it,
    // and MPEG audio under 0xC0.
    const Bytes map = {0, 0, 1, 0xBC, 0, 18, 0x80, 0x01, 0, 0, 0, 8, 0x1B, 0xE2, 0, 0, 0x03, 0xC0, 0, 0, 0, 0, 0, 0};
    size_t at = 0;
    while (at + 4 <= d.size() && !(d[at] == 0 && d[at + 1] == 0 && d[at + 2] == 1 && d[at + 3] >= 0xC0))
        ++at;
    d.insert(d.begin() + static_cast<long>(at), map.begin(), map.end());
    const std::string path = made + ".map.mpg";
    ctest::writeFile(path, d);
    e->streamType = 7;
    e->video = probed(path, "video");
    Bytes audio;
    for (const Bytes& a : probed(path, "audio"))
        audio.insert(audio.end(), a.begin(), a.end());
    e->audio = {audio};
    e->audioJoined = true;
    return d;
}

Bytes flash(Expected* e)
{
    const std::string path = ffmpegFile("av.flv", kPicture + kSound +
                                                      "-t 1 -pix_fmt yuv420p -c:v libx264 -g 10 -bf 0 -c:a aac -b:a 32k "
                                                      "-f flv");
    // Key frames come out behind the first sequence and picture parameter sets of the avcC record.
    const Bytes avcc = ctest::probeExtradata(path, 0);
    EXPECT_GT(avcc.size(), 8u);
    Bytes sets = kStartCode;
    const size_t spsLen = size_t(avcc[6]) << 8 | avcc[7];
    sets.insert(sets.end(), avcc.begin() + 8, avcc.begin() + 8 + static_cast<long>(spsLen));
    const size_t pps = 8 + spsLen + 1;
    const size_t ppsLen = size_t(avcc[pps]) << 8 | avcc[pps + 1];
    sets.insert(sets.end(), kStartCode.begin(), kStartCode.end());
    sets.insert(sets.end(), avcc.begin() + static_cast<long>(pps + 2), avcc.begin() + static_cast<long>(pps + 2 + ppsLen));
    for (const ctest::ProbedData& p : ctest::probeData(path))
    {
        if (p.kind == "audio")
        {
            e->audio.push_back(p.data);
            continue;
        }
        Bytes unit = p.key ? sets : Bytes();
        for (size_t at = 0; at + 4 <= p.data.size();)
        {
            const size_t len = Orvex::StreamParser::readBE32(&p.data[at]);
            unit.insert(unit.end(), kStartCode.begin(), kStartCode.end());
            unit.insert(unit.end(), p.data.begin() + static_cast<long>(at + 4),
                        p.data.begin() + static_cast<long>(at + 4 + len));
            at += 4 + len;
        }
        e->video.push_back(unit);
    }
    e->streamType = 18;
    e->audioHeader = 7; // ADTS
    return ctest::readFile(path);
}

Bytes qzav(Expected* e)
{
    const std::string raw =
        ffmpegFile("aud.h264", kPicture + "-t 1 -pix_fmt yuv420p -c:v libx264 -bf 0 -x264-params keyint=10:aud=1 -f h264");
    const std::string out = ctest::tempDir() + "/det-av.dav", manifest = out + ".json";
    EXPECT_EQ(0, ctest::run("python3 " QZAVGEN_PATH " '" + out + "' --h264 '" + raw + "' --audio-every 5 --manifest '" +
                            manifest + "'"));
    Bytes d = ctest::readFile(out);
    // A frame's tail once more behind it: a stray tail where a frame should begin, past the bytes
    // that detection reads in one go.
    size_t at = 0;
    while (at < 8192 && at + 16 <= d.size())
        at += Orvex::StreamParser::readLE32(&d[at + 12]);
    EXPECT_LE(at, d.size());
    const Bytes tail(d.begin() + static_cast<long>(at - 8), d.begin() + static_cast<long>(at));
    d.insert(d.begin() + static_cast<long>(at), tail.begin(), tail.end());
    e->strayTails = 1;
    e->streamType = 8;
    e->video = probed(raw, "video");
    // The generator's audio frames: 320 bytes of (k * 3) each.
    const Bytes m = ctest::readFile(manifest);
    const std::string list(m.begin(), m.end());
    Bytes sound;
    for (int k = 0; k < 320; ++k)
        sound.push_back(static_cast<uint8_t>(k * 3));
    for (size_t p = list.find("\"audio\""); p != std::string::npos; p = list.find("\"audio\"", p + 1))
        e->audio.push_back(sound);
    return d;
}

void expectProbed(const std::vector<Got>& got, const Expected& e)
{
    std::vector<uint32_t> video, audio, wantVideo, wantAudio;
    Bytes joined;
    int strays = 0;
    for (const Got& g : got)
    {
        const SP_FrameInfo& f = g.info;
        if (f.frameStatus == 5)
        {
            ++strays;
            continue;
        }
        if ((f.frameType != 1 && f.frameType != 2) || g.body.empty())
            continue; // FLV's configuration records carry no body
        EXPECT_EQ(e.streamType, f.streamType);
        EXPECT_EQ(0, f.frameStatus);
        if (f.frameType == 1)
            video.push_back(crcOf(g.body));
        else if (e.audioJoined)
            joined.insert(joined.end(), g.body.begin(), g.body.end());
        else if (g.body.size() >= e.audioHeader)
            audio.push_back(crcOf(Bytes(g.body.begin() + static_cast<long>(e.audioHeader), g.body.end())));
    }
    for (const Bytes& v : e.video)
        wantVideo.push_back(crcOf(v));
    for (const Bytes& a : e.audio)
        wantAudio.push_back(crcOf(a));
    if (e.audioJoined)
        audio = {crcOf(joined)};
    EXPECT_EQ(wantVideo, video);
    EXPECT_EQ(wantAudio, audio);
    EXPECT_EQ(e.strayTails, strays);
}

intptr_t headerLength(const SP_FrameInfo& f)
{
    return f.frameBody && f.frameData ? intptr_t(f.frameBody) - intptr_t(f.frameData) : 0;
}

// The fields that describe a frame, its bytes and where its payload lies in them.
void expectSameRecord(const Got& a, const Got& b)
{
    const SP_FrameInfo& x = a.info;
    const SP_FrameInfo& y = b.info;
    EXPECT_EQ(x.frameType, y.frameType);
    EXPECT_EQ(x.frameSubType, y.frameSubType);
    EXPECT_EQ(x.encodeType, y.encodeType);
    EXPECT_EQ(x.streamType, y.streamType);
    EXPECT_EQ(x.frameStatus, y.frameStatus);
    EXPECT_EQ(x.frameSeq, y.frameSeq);
    EXPECT_EQ(x.timeStamp, y.timeStamp);
    EXPECT_EQ(x.frameRate, y.frameRate);
    EXPECT_EQ(x.width, y.width);
    EXPECT_EQ(x.height, y.height);
    EXPECT_EQ(x.samplesPerSec, y.samplesPerSec);
    EXPECT_EQ(x.channels, y.channels);
    EXPECT_EQ(a.data, b.data);
    EXPECT_EQ(a.body, b.body);
    EXPECT_EQ(headerLength(x), headerLength(y));
}

// A record's payload lies inside its frame: frameBody minus frameData is the header length.
void expectBodyInsideFrame(const Got& g)
{
    const SP_FrameInfo& f = g.info;
    if (!f.frameData || !f.frameBody)
        return;
    const intptr_t header = headerLength(f);
    EXPECT_GE(header, 0);
    EXPECT_LE(header + f.frameBodyLen, f.frameDataLen);
}

struct Case
{
    const char* name;
    Bytes (*make)(Expected*);
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class DetectedStreams : public ::testing::TestWithParam<Case>
{
};

TEST_P(DetectedStreams, FramesAreTheProbedUnitsInBlocksOfAnySize)
{
    Expected e;
    const Bytes stream = GetParam().make(&e);
    ASSERT_FALSE(stream.empty());
    ASSERT_FALSE(e.video.empty());
    const std::vector<Got> whole = feedAll(stream, stream.size(), 0);
    expectProbed(whole, e);
    for (size_t block : {size_t(1), size_t(2), size_t(3), size_t(9973)})
    {
        SCOPED_TRACE(block);
        const std::vector<Got> got = feedAll(stream, block, 0);
        ASSERT_EQ(whole.size(), got.size());
        for (size_t n = 0; n < got.size(); ++n)
        {
            SCOPED_TRACE(n);
            expectSameRecord(whole[n], got[n]);
            expectBodyInsideFrame(got[n]);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Made, DetectedStreams,
                         ::testing::Values(Case{"h264", rawH264}, Case{"hevc", rawH265}, Case{"m4v", rawMpeg4},
                                           Case{"ts", transport},
                                           Case{"ps", program}, Case{"flv", flash}, Case{"qzav", qzav}),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// A file reader sees the end of the file: the last access unit is complete there and indexed.
TEST(DetectedFiles, RawStreamsIndexEveryAccessUnitUpToTheLast)
{
    struct Raw
    {
        const char* name;
        const char* args;
    } cases[] = {{"h264", "-c:v libx264 -bf 2 -g 10 -f h264"},
                 {"hevc", "-c:v libx265 -x265-params log-level=none:keyint=10 -f hevc"},
                 {"m4v", "-c:v mpeg4 -g 10 -f m4v"},
                 {"m2v", "-c:v mpeg2video -g 10 -f mpeg2video"}};
    for (const Raw& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string path = ffmpegFile(std::string("file.") + c.name, kPicture + "-t 1 " + c.args);
        std::vector<Bytes> want = probed(path, "video");
        if (std::string(c.name) == "hevc")
            want = zeroByteToNextUnit(want);
        Collector col;
        const int h = indexFile(path, &col, 0);
        ASSERT_GT(h, 0);
        ASSERT_TRUE(col.done);
        EXPECT_EQ(want.size(), col.stats.videoFrames);
        ASSERT_EQ(want.size(), col.frames.size());
        for (size_t n = 0; n < want.size(); ++n)
        {
            SP_IndexInfo index = col.frames[n].index;
            SP_FrameInfo f = col.frames[n].frame;
            ASSERT_EQ(0, SP_GetFrameByIndexInfo(h, &index, &f)) << n;
            EXPECT_EQ(crcOf(want[n]), crcOf(Bytes(f.frameData, f.frameData + f.frameDataLen))) << n;
        }
        SP_Destroy(h);
    }
}

} // namespace
