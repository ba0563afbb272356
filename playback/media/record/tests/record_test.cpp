/*
 * Feeds the recorders made-up frames and compares the files they leave with the bytes that went
 * in. Plain frames carry a pattern derived from their sequence number; the container tests mostly
 * use real MPEG-4 pictures made by ffmpeg and read the results back with ffprobe and ffmpeg. The
 * segment test takes its stream from a Python generator named by the QZAVGEN environment variable.
 * A recording is closed before its file is read, since only then is the content final.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "MediaTestKit.h"
#include "Recorders.h"
#include "StreamParser/StreamParser.h"

using namespace Vidrel;
using MediaTestKit::Bytes;
using MediaTestKit::TempDir;

namespace {

// A file that cannot be opened reads as empty, so a missing recording shows up as a failed
// comparison.
Bytes readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool exists(const std::string& path) { return std::ifstream(path).good(); }

// Returns what the command prints to standard output; error output is included only if the command
// redirects it. A non-zero exit status adds a marker, so a caller that expects an empty string
// also fails when a tool dies silently.
std::string run(const std::string& cmd)
{
    std::string out;
    if (FILE* f = ::popen(cmd.c_str(), "r"))
    {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            out.append(buf, n);
        if (::pclose(f) != 0)
            out += "\nEXIT-FAILED";
    }
    return out;
}

// A frame record over bytes the test owns.
struct Frame
{
    Bytes bytes;
    SourceFrameInfo info;
    Frame(uint8_t type, uint8_t subtype, uint32_t seq, size_t length = 100)
    {
        std::memset(&info, 0, sizeof info);
        bytes.resize(length);
        // The pattern starts at seq * 7, modulo 256: frame 1 begins with 7, frame 2 with 14.
        // Swapped, missing or repeated frames therefore change the recorded bytes.
        for (size_t i = 0; i < length; ++i)
            bytes[i] = uint8_t(seq * 7 + i);
        info.frameType = type;
        info.frameSubType = subtype;
        info.frameSeq = seq;
        info.frameData = bytes.data();
        info.frameLength = uint32_t(length);
        info.frameBody = bytes.data();
        info.bodyLength = uint32_t(length);
        info.frameRate = 25;
        info.width = 352;
        info.height = 288;
        info.encodeType = 1;
    }
    // The info record points into this object's own bytes, so a copy has to point at its own
    // buffer. Declaring this constructor also suppresses the implicit move, so a growing vector
    // copies frames through here instead of leaving pointers to freed storage.
    Frame(const Frame& o) : bytes(o.bytes), info(o.info)
    {
        info.frameData = info.frameBody = bytes.data();
    }
};

// Type 1 is video, where subtype 0 is a key frame and subtype 1 depends on the frame before it;
// type 2 is audio. The lengths differ, 100 and 40 bytes, so a returned length tells the two apart.
Frame video(uint8_t subtype, uint32_t seq) { return Frame(1, subtype, seq); }
Frame audioFrame(uint32_t seq) { return Frame(2, 0, seq, 40); }

} // namespace

TEST(FrameContinuityTest, DropsUntilKeyFrameAndAfterGaps)
{
    struct Step
    {
        uint8_t type, subtype;
        uint32_t seq;
        uint32_t validity;
        int expected;
    };
    const Step steps[] = {
        {2, 0, 1, 0, -1},   // audio before any key frame
        {1, 1, 5, 0, -1},   // mid group of pictures
        {1, 0, 10, 0, 1},   // key frame
        {1, 1, 11, 0, 1},
        {2, 0, 2, 0, 1},    // audio once a key frame was seen
        {1, 1, 13, 0, -1},  // gap: 12 is missing
        {2, 0, 3, 0, 1},    // audio goes on
        {1, 1, 14, 0, -1},  // still waiting for a key frame
        {1, 8, 20, 0, 1},   // a JPEG picture is a key frame
        {1, 1, 21, 2, -1},  // damaged
        {1, 1, 21, 0, 1},
        {1, 19, 22, 0, -1}, // names no key frame (reference 0)
    };
    // One checker runs through all rows, so each result depends on the rows above it. The damaged
    // frame 21 is dropped without being counted: the intact 21 that follows is still the direct
    // successor of 20 and passes.
    FrameContinuity c;
    int i = 0;
    for (const Step& s : steps)
    {
        Frame f(s.type, s.subtype, s.seq);
        f.info.validity = s.validity;
        EXPECT_EQ(s.expected, c.Check(f.info)) << "step " << i;
        ++i;
    }
    // Subtype 19 is judged by the key frame it names. Frame 23 passes although 22 was dropped,
    // because it names 20, the latest key frame; frame 24 names 10, which 20 has replaced, and is
    // dropped.
    Frame special(1, 19, 23);
    special.info.refFrameSeq = 20;
    EXPECT_EQ(1, c.Check(special.info));
    special.info.frameSeq = 24;
    special.info.refFrameSeq = 10;
    EXPECT_EQ(-1, c.Check(special.info));
}

TEST(FrameContinuityTest, TemporalLayers)
{
    // Two layers: the base layer steps by 2, the upper layer fills in; a base frame further
    // than two ahead of the last frame means a lost frame.
    struct Step
    {
        uint8_t subtype;
        uint32_t seq;
        uint8_t upper;
        int expected;
    } steps[] = {{1, 0, 0, -1}, {0, 0, 0, 1}, {1, 1, 1, 1}, {1, 2, 0, 1}, {1, 3, 1, 1}, {1, 6, 0, -1}, {1, 7, 1, -1}, {0, 8, 0, 1}};
    // After frame 3 a base frame may be at most number 5, so 6 is dropped, and upper frame 7 is
    // dropped with it. Key frame 8 starts afresh.
    FrameContinuity c;
    for (const Step& s : steps)
    {
        Frame f(1, s.subtype, s.seq);
        f.info.streamType = 13;
        f.info.svcAllLevels = 2;
        f.info.svcLevelOrder = s.upper;
        EXPECT_EQ(s.expected, c.Check(f.info)) << s.seq;
    }
}

TEST(RecorderFrontTest, KindsAndRawRecording)
{
    TempDir dir;
    CRecorderFront front;
    EXPECT_EQ(RECORDER_NONE, front.GetKind());
    // An unknown kind is refused, and the front then behaves as if nothing had been started: no
    // kind is reported and frames return -1.
    EXPECT_EQ(0, front.StartRecord(5, dir.file("x").c_str(), 0, 0, nullptr));
    EXPECT_EQ(RECORDER_NONE, front.GetKind());
    Frame first = video(0, 1);
    EXPECT_EQ(-1, front.InputData(&first.info, nullptr, nullptr));

    struct KindCase
    {
        int kind, width, height, reported;
    } kinds[] = {{RECORDER_AVI, 0, 0, RECORDER_AVI}, {RECORDER_AVI, 640, 480, RECORDER_PICTURES},
                 {RECORDER_ASF, 0, 0, RECORDER_ASF}, {RECORDER_SEGMENT, 0, 0, RECORDER_SEGMENT}};
    // The rounds reuse one file name with no StopRecord between them; StartRecord itself closes
    // the previous recorder before it opens the next.
    for (const KindCase& k : kinds)
    {
        EXPECT_EQ(1, front.StartRecord(k.kind, dir.file("k").c_str(), k.width, k.height, nullptr));
        EXPECT_EQ(k.reported, front.GetKind());
    }
    EXPECT_EQ(1, front.StopRecord());
    EXPECT_EQ(RECORDER_NONE, front.GetKind());

    // A recording started mid group of pictures begins at the next key frame; a gap stops video
    // until the next key frame while audio goes on.
    const std::string file = dir.file("raw.dav");
    ASSERT_EQ(1, front.StartRecord(RECORDER_RAW, file.c_str(), 0, 0, nullptr));
    std::vector<Frame> frames = {video(1, 4), audioFrame(1), video(0, 5), video(1, 6), audioFrame(2),
                                 video(1, 8), audioFrame(3),  video(0, 9), video(1, 10)};
    // One flag per frame above. Video 4 and audio 1 come before the first key frame, and video 8
    // follows 6 with 7 missing, so these three are dropped.
    const bool written[] = {false, false, true, true, true, false, true, true, true};
    Bytes expected;
    for (size_t i = 0; i < frames.size(); ++i)
    {
        // A written frame returns its length, 100 for video and 40 for audio; a dropped one
        // returns -1.
        const int r = front.InputData(&frames[i].info, nullptr, nullptr);
        if (written[i])
        {
            EXPECT_EQ(int(frames[i].bytes.size()), r) << i;
            expected.insert(expected.end(), frames[i].bytes.begin(), frames[i].bytes.end());
        }
        else
            EXPECT_EQ(-1, r) << i;
    }
    // Raw bytes bypass the continuity check and land right behind the last frame. The file then
    // holds four video frames, two audio frames and this tail: 400 + 80 + 4 = 484 bytes.
    front.WriteData(reinterpret_cast<const uint8_t*>("tail"), 4);
    expected.insert(expected.end(), {'t', 'a', 'i', 'l'});
    front.StopRecord();
    EXPECT_EQ(expected, readFile(file));
}

namespace {

// Counts the recorder's callbacks. With a name in next it also tells the recorder to go on in that
// file; with an empty next it leaves both output arguments as the caller set them.
struct FailListener : IRecordEventListener
{
    int failures = 0;
    int resolution = 0, rate = 0;
    std::string next;
    int OnFrameRateChange(int, uint32_t, int* go, char* name) override
    {
        ++rate;
        return answer(go, name);
    }
    int OnResolutionChange(int, int, uint32_t, int* go, char* name) override
    {
        ++resolution;
        return answer(go, name);
    }
    int OnWriteFail() override { return ++failures; }
    int answer(int* go, char* name)
    {
        if (!next.empty())
        {
            *go = 1;
            // The caller must supply a name buffer of at least 512 bytes; a longer name is cut and
            // still ends in a null character.
            std::snprintf(name, 512, "%s", next.c_str());
        }
        return 0;
    }
};

} // namespace

TEST(RecorderFrontTest, ShortWriteReachesListener)
{
    // On Linux this device opens normally but fails each write as if the disk were full, which
    // gives a write error without filling a real disk.
    if (!exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    CDataRecorder r;
    FailListener l;
    ASSERT_EQ(1, r.Open("/dev/full", 0, 0, &l));
    // It has to be a key frame: a P frame would be dropped by the continuity check and no write
    // would be attempted. The failed write returns 0, unlike the -1 of a dropped frame.
    Frame key = video(0, 1);
    EXPECT_EQ(0, r.InputFrame(&key.info, nullptr, nullptr));
    EXPECT_EQ(1, l.failures);
    EXPECT_EQ(0, r.Open("/nonexistent-dir/x.dav", 0, 0, &l));
}

TEST(PreRecordTest, RingSizesAndCopyOldestFirst)
{
    TempDir dir;
    struct Case
    {
        // Seconds asked for and ring files expected. The 200-second case is capped at kMaxRing, 60
        // files.
        int seconds, files;
    } cases[] = {{0, 0}, {3, 2}, {200, 60}};
    for (const Case& c : cases)
    {
        CPreRecordRing ring(7);
        const std::string folder = dir.file("ring" + std::to_string(c.seconds)) + "/deep";
        EXPECT_EQ(1, ring.SetupPrepareTime(c.seconds, folder.c_str()));
        // The ring files exist as soon as the ring is set up, before any frame arrives, and are
        // named after the port and their index. The loop goes up to index 60 so that a sixty-first
        // file would be noticed.
        for (int i = 0; i < 61; ++i)
            EXPECT_EQ(i < c.files, exists(folder + "/7_" + std::to_string(i) + ".dav")) << c.seconds << " " << i;
        Frame key = video(0, 1);
        if (c.files == 0)
        {
            EXPECT_EQ(0, ring.InputPrepareFrame(&key.info));
        }
    }

    // Three groups of pictures into a ring of two: the recording starts with the second group and
    // goes on without a gap with the live frames, the next P frame included.
    CPreRecordRing ring(1);
    // Key frames are 0, 3 and 6. The group 6 to 8 takes the ring file of 0 to 2, so the oldest
    // group left is 3 to 5 and has to be copied first.
    ASSERT_EQ(1, ring.SetupPrepareTime(4, dir.file("pre").c_str()));
    std::vector<Frame> frames;
    for (uint32_t seq = 0; seq < 9; ++seq)
        frames.push_back(video(seq % 3 == 0 ? 0 : 1, seq));
    for (Frame& f : frames)
        ring.InputPrepareFrame(&f.info);
    const std::string file = dir.file("pre.dav");
    ASSERT_EQ(1, ring.StartPrepareRecord(file.c_str()));
    Frame live = video(1, 9);
    // Frame 9 is no key frame, yet it is accepted because the recording takes over the continuity
    // state of the ring. Six copied frames and this one make 700 bytes.
    EXPECT_EQ(100, ring.InputPrepareFrame(&live.info));
    ring.StopPrepareRecord();
    Bytes expected;
    for (uint32_t seq = 3; seq < 9; ++seq)
        expected.insert(expected.end(), frames[seq].bytes.begin(), frames[seq].bytes.end());
    expected.insert(expected.end(), live.bytes.begin(), live.bytes.end());
    EXPECT_EQ(expected, readFile(file));
}

namespace {

// A QZAV stream from the test generator and the offsets of its key frames.
struct QzavStream
{
    Bytes bytes;
    std::vector<size_t> keyOffsets;
};

// Without QZAVGEN, or when the generator fails, the stream comes back empty and the calling test
// fails at its first assertion.
QzavStream makeQzav(const TempDir& dir, int frames, int gop)
{
    QzavStream s;
    const char* gen = std::getenv("QZAVGEN");
    if (!gen)
        return s;
    const std::string out = dir.file("gen.dav"), manifest = dir.file("gen.json");
    const std::string cmd = std::string("python3 ") + gen + " " + out + " --frames " + std::to_string(frames) +
                            " --gop " + std::to_string(gop) + " --audio-every 4 --manifest " + manifest;
    if (std::system(cmd.c_str()) != 0)
        return s;
    s.bytes = readFile(out);
    const Bytes mb = readFile(manifest);
    const std::string m(mb.begin(), mb.end());
    // Each frame entry: "offset": N, ... "key": true|false
    size_t p = 0;
    // A plain text search stands in for a JSON parser and relies on "offset" coming before "key"
    // in each entry. The numbers 10 and 7 are the lengths of the two search strings; going on from
    // the key position leads to the next entry.
    while ((p = m.find("\"offset\": ", p)) != std::string::npos)
    {
        const size_t offset = std::stoul(m.substr(p + 10));
        const size_t k = m.find("\"key\": ", p);
        if (m.compare(k + 7, 4, "true") == 0)
            s.keyOffsets.push_back(offset);
        p = k;
    }
    return s;
}

} // namespace

TEST(SegmentRecorderTest, PartsBeginAtKeyFramesAndJoinToTheStream)
{
    TempDir dir;
    const QzavStream stream = makeQzav(dir, 60, 10);
    ASSERT_FALSE(stream.bytes.empty());
    ASSERT_GE(stream.keyOffsets.size(), 5u);
    struct Case
    {
        const char* name;
        const char* part2;
    } cases[] = {{"rec.dav", "rec.part_2.dav"}, {"rec.mp4", "rec.mp4.part_2"}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string file = dir.file(c.name);
        {
            // Parts split once a file holds more than 12000 bytes.
            CSegmentRecorder r(12000);
            // The tiny split size makes a short generated stream yield several parts; the default
            // kSplitSize is close to 2 GB.
            ASSERT_EQ(1, r.Open(file.c_str(), 0, 0, nullptr));
            size_t at = 0, step = 1;
            while (at < stream.bytes.size())
            {
                const size_t n = std::min(step, stream.bytes.size() - at);
                // Only the data pointer and length are filled in, since this recorder takes raw
                // stream pieces and finds the frame limits itself. It returns 0 for each piece,
                // whether or not a frame was completed.
                SourceFrameInfo info;
                std::memset(&info, 0, sizeof info);
                info.frameData = stream.bytes.data() + at;
                info.frameLength = uint32_t(n);
                EXPECT_EQ(0, r.InputFrame(&info, nullptr, nullptr));
                at += n;
                // Pieces cycle through 1, 2 and 3 bytes for about the first 2000 bytes, which
                // splits frame headers at many places, and then through 998 to 1000 bytes, which
                // speeds up the rest.
                step = step % 3 + 1 + (at > 2000 ? 997 : 0);
            }
            r.Close();
        }
        std::vector<std::string> names = {file};
        // For a .dav name the part number goes before the extension, as in rec.part_1.dav; for
        // other names it goes at the end, as in rec.mp4.part_1.
        const std::string base = std::string(c.name) == "rec.dav" ? dir.file("rec") : file;
        for (int i = 1;; ++i)
        {
            const std::string part = std::string(c.name) == "rec.dav" ? base + ".part_" + std::to_string(i) + ".dav"
                                                                       : base + ".part_" + std::to_string(i);
            if (!exists(part))
                break;
            names.push_back(part);
        }
        // The first file and at least two parts, so the change of file has happened more than
        // once.
        ASSERT_GE(names.size(), 3u);
        EXPECT_TRUE(exists(dir.file(c.part2)));
        Bytes joined;
        for (const std::string& n : names)
        {
            const Bytes part = readFile(n);
            ASSERT_FALSE(part.empty());
            if (n != file)
            {
                // Every part starts at a key frame of the stream.
                const size_t offset = joined.size();
                // Parts follow each other without loss or overlap, so the bytes joined so far are
                // also the offset of this part in the stream.
                EXPECT_NE(stream.keyOffsets.end(),
                          std::find(stream.keyOffsets.begin(), stream.keyOffsets.end(), offset)) << n;
            }
            joined.insert(joined.end(), part.begin(), part.end());
        }
        // The last frame stays in the parser until more input arrives; everything before it is
        // written exactly.
        ASSERT_LE(joined.size(), stream.bytes.size());
        // The allowance of 1100 bytes covers the one frame still held in the parser; a larger
        // shortfall means frames were lost.
        EXPECT_GT(joined.size(), stream.bytes.size() - 1100);
        EXPECT_TRUE(std::equal(joined.begin(), joined.end(), stream.bytes.begin()));
    }
}

namespace {

// MPEG-4 part 2 frames made by ffmpeg, with ffmpeg's checksums of their pictures.
struct Mpeg4Clip
{
    MediaTestKit::Packets packets;
    std::vector<std::string> md5;
    std::vector<bool> key;
};

// Encodes a test picture sequence with a key frame at least every ten frames and no B frames, so
// that frames are stored in display order. If ffmpeg fails, the clip stays empty.
Mpeg4Clip makeClip(const TempDir& dir, const std::string& size, int frames)
{
    Mpeg4Clip c;
    const std::string file = dir.file("clip" + size + ".m4v");
    if (!MediaTestKit::ffmpeg("-f lavfi -i testsrc=size=" + size + ":rate=25 -frames:v " + std::to_string(frames) +
                              " -c:v mpeg4 -g 10 -bf 0 -q:v 4 " + file))
        return c;
    c.packets = MediaTestKit::readPackets(file);
    c.md5 = MediaTestKit::frameMd5(file);
    for (const Bytes& f : c.packets.frames)
    {
        // The coding type follows the first picture start code: 0 is an intra picture.
        bool isKey = false;
        // The bound leaves room for the byte behind the start code, whose top two bits hold the
        // coding type: 0x10 >> 6 is 0, an intra picture, and 0x50 >> 6 is 1, a predicted one. A
        // frame without a picture start code counts as no key frame.
        for (size_t i = 0; i + 4 < f.size(); ++i)
            if (f[i] == 0 && f[i + 1] == 0 && f[i + 2] == 1 && f[i + 3] == 0xB6)
            {
                isKey = (f[i + 4] >> 6) == 0;
                break;
            }
        c.key.push_back(isKey);
    }
    return c;
}

// Feeds the clip as frames (with 40 ms of PCM after every video frame when asked).
void feedClip(IDataRecorder& r, const Mpeg4Clip& clip, bool withAudio, uint32_t firstSeq = 0, int width = 352,
              int height = 288)
{
    // 640 bytes are 320 samples of 16 bits, which is 40 ms at 8000 Hz and matches one video frame
    // at 25 per second.
    Bytes pcm(640);
    for (size_t i = 0; i < pcm.size(); i += 2)
    {
        // A square wave of 20 samples high and 20 low, 200 Hz at this rate, stored low byte first.
        const int16_t s = int16_t(3000 * ((i / 2) % 40 < 20 ? 1 : -1));
        pcm[i] = uint8_t(s);
        pcm[i + 1] = uint8_t(s >> 8);
    }
    for (size_t i = 0; i < clip.packets.frames.size(); ++i)
    {
        Frame f(1, clip.key[i] ? 0 : 1, uint32_t(firstSeq + i));
        // Replacing the bytes can move the buffer, so the pointers and lengths in the info record
        // are set again afterwards.
        f.bytes = clip.packets.frames[i];
        f.info.frameData = f.info.frameBody = f.bytes.data();
        f.info.frameLength = f.info.bodyLength = uint32_t(f.bytes.size());
        f.info.width = uint16_t(width);
        f.info.height = uint16_t(height);
        f.info.timeStamp = uint32_t(i * 40);
        r.InputFrame(&f.info, nullptr, nullptr);
        if (withAudio)
        {
            Frame a = audioFrame(uint32_t(firstSeq + i));
            a.info.samplesPerSec = 8000;
            a.info.bitsPerSample = 16;
            a.info.channels = 1;
            DecodedAudio audio;
            std::memset(&audio, 0, sizeof audio);
            audio.data = pcm.data();
            audio.length = int32_t(pcm.size());
            audio.capacity = audio.length;
            audio.sampleRate = 8000;
            audio.bitsPerSample = 16;
            audio.channels = 1;
            // The audio frame's own 40 bytes are only a dummy; the sound the container tests look
            // for is the decoded PCM passed beside it.
            r.InputFrame(&a.info, nullptr, &audio);
        }
    }
}

std::string probe(const std::string& file)
{
    return run("ffprobe -v error -show_entries stream=codec_name,width,height,sample_rate -of compact " + file +
               " 2>&1");
}

// Decodes the whole file and discards the pictures. An empty result means that ffmpeg reported no
// error and exited normally.
std::string decodeErrors(const std::string& file) { return run("ffmpeg -v error -i " + file + " -f null - 2>&1"); }

} // namespace

TEST(ContainerRecorderTest, AviAndAsfReadBackByFfmpeg)
{
    TempDir dir;
    const Mpeg4Clip clip = makeClip(dir, "352x288", 30);
    ASSERT_EQ(30u, clip.packets.frames.size());
    // Recorders drop frames until the first key frame, so a clip starting with any other picture
    // would lose frames and fail the byte comparison below.
    ASSERT_TRUE(clip.key[0]);
    struct Case
    {
        const char* name;
        bool asf;
        bool audio;
    } cases[] = {{"a.avi", false, true}, {"v.avi", false, false}, {"a.asf", true, true}, {"v.asf", true, false}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string file = dir.file(c.name);
        std::unique_ptr<IDataRecorder> r(c.asf ? static_cast<IDataRecorder*>(new CASFRecorder)
                                               : static_cast<IDataRecorder*>(new CAVIRecorder));
        ASSERT_EQ(1, r->Open(file.c_str(), 0, 0, nullptr));
        feedClip(*r, clip, c.audio);
        r->Close();
        const std::string streams = probe(file);
        EXPECT_NE(std::string::npos, streams.find("codec_name=mpeg4|width=352|height=288")) << streams;
        // Checked both ways: the PCM stream must be there when audio was fed, and must be missing
        // when it was not.
        EXPECT_EQ(c.audio, streams.find("pcm_s16le") != std::string::npos) << streams;
        EXPECT_EQ(c.audio, streams.find("sample_rate=8000") != std::string::npos) << streams;
        EXPECT_EQ("", decodeErrors(file));
        // Every frame comes back byte for byte.
        EXPECT_EQ(clip.packets.frames, MediaTestKit::readPackets(file).frames);
    }
}

TEST(ContainerRecorderTest, AviSizeChangeAsksListenerAndContinuesInNamedFile)
{
    TempDir dir;
    const Mpeg4Clip small = makeClip(dir, "352x288", 10);
    const Mpeg4Clip large = makeClip(dir, "640x480", 10);
    ASSERT_EQ(10u, large.packets.frames.size());
    FailListener listener;
    listener.next = dir.file("second.avi");
    CAVIRecorder r;
    ASSERT_EQ(1, r.Open(dir.file("first.avi").c_str(), 0, 0, &listener));
    feedClip(r, small, false, 0);
    // Sequence numbers go on from 10, and the larger clip starts with a key frame, so only the
    // picture size changes at this point. The listener must be asked once about the resolution and
    // not at all about the rate.
    feedClip(r, large, false, 10, 640, 480);
    r.Close();
    EXPECT_EQ(1, listener.resolution);
    EXPECT_EQ(0, listener.rate);
    EXPECT_EQ(small.packets.frames, MediaTestKit::readPackets(dir.file("first.avi")).frames);
    EXPECT_EQ(large.packets.frames, MediaTestKit::readPackets(dir.file("second.avi")).frames);
    EXPECT_NE(std::string::npos, probe(dir.file("second.avi")).find("width=640|height=480"));
}

namespace {

// Reads little-endian numbers without a bounds check. Each byte is widened before the shift, as a
// byte of 0x80 or more shifted by 24 would not fit a signed int.
uint32_t le32At(const Bytes& b, size_t at) { return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24; }
uint16_t le16At(const Bytes& b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }

} // namespace

TEST(ContainerRecorderTest, AsfLayout)
{
    TempDir dir;
    // A 5000-byte key frame, then a key frame three sequence numbers later.
    struct Case
    {
        bool audio;
        // The extra audio stream takes 402 - 286 = 116 bytes from the padding, which keeps the
        // header at 768 bytes with or without audio.
        uint32_t objects, padding;
    } cases[] = {{false, 3, 402}, {true, 4, 286}};
    for (const Case& c : cases)
    {
        const std::string file = dir.file(c.audio ? "a.asf" : "v.asf");
        CASFRecorder r;
        ASSERT_EQ(1, r.Open(file.c_str(), 0, 0, nullptr));
        Frame key(1, 0, 0, 5000);
        Frame later(1, 0, 3, 100);
        // Picture start codes, so that ffmpeg's parser keeps the two frames apart.
        for (Frame* f : {&key, &later})
            std::memcpy(f->bytes.data(), "\x00\x00\x01\xB6", 4);
        ASSERT_EQ(1, r.InputFrame(&key.info, nullptr, nullptr));
        ASSERT_EQ(1, r.InputFrame(&later.info, nullptr, nullptr));
        if (c.audio)
        {
            Frame a = audioFrame(1);
            Bytes pcm(320, 1);
            DecodedAudio audio;
            std::memset(&audio, 0, sizeof audio);
            audio.data = pcm.data();
            audio.length = 320;
            audio.sampleRate = 8000;
            audio.bitsPerSample = 16;
            audio.channels = 1;
            ASSERT_EQ(1, r.InputFrame(&a.info, nullptr, &audio));
        }
        r.Close();
        const Bytes b = readFile(file);
        // The 5000-byte key frame needs three packets and the later frame one; audio adds a fifth.
        const uint32_t packets = c.audio ? 5 : 4;
        // The 768-byte header and the 50-byte start of the data object make 818. The index adds 56
        // bytes and one 6-byte entry, so the video-only file has 818 + 8304 + 62 = 9184 bytes.
        // Checking the size first keeps the fixed offsets below within the buffer.
        ASSERT_EQ(818u + 2076 * packets + 56 + 6 * 1, b.size());
        EXPECT_EQ(768u, le32At(b, 16));
        EXPECT_EQ(c.objects, le32At(b, 24));
        EXPECT_EQ(uint32_t(b.size()), le32At(b, 30 + 40)); // file size
        EXPECT_EQ(packets, le32At(b, 30 + 56));            // data packets
        // ASF counts this in units of 100 ns. Both frames leave their time stamp at zero, so the
        // time follows from the sequence numbers: 3 frames of 40 ms at 25 per second.
        EXPECT_EQ(1200000u, le32At(b, 30 + 64));           // play duration: 120 ms
        // Padding object inside the header extension.
        EXPECT_EQ(c.padding, le32At(b, 134 + 46 + 39 + 16));
        // The key frame's three packets.
        const uint32_t offsets[] = {0, 2048, 4096};
        for (int i = 0; i < 3; ++i)
        {
            const size_t p = 818 + 2076 * size_t(i);
            EXPECT_EQ(0x82, b[p]);
            // The top bit marks a key frame and the rest is stream number 2.
            EXPECT_EQ(0x82, b[p + 13]); // video, key
            EXPECT_EQ(1, b[p + 14]);
            EXPECT_EQ(offsets[i], le32At(b, p + 15));
            EXPECT_EQ(5000u, le32At(b, p + 20));
            // The packets carry 2048 + 2048 + 904 bytes of the frame, and the last one is padded
            // by 2048 - 904 = 1144 to keep the fixed packet size.
            EXPECT_EQ(i == 2 ? 1144 : 0, le16At(b, p + 5));
        }
        EXPECT_EQ(120u, le32At(b, 818 + 2076 * 3 + 7)); // the later key frame's time
        // The index: one 2-s interval, naming the first key frame's three packets.
        const size_t index = 818 + 2076 * size_t(packets);
        EXPECT_EQ(0u, le32At(b, index + 56));
        EXPECT_EQ(3u, le16At(b, index + 60));
        // ffprobe finds every frame, whole (the payloads are not real pictures).
        const std::string counted = run("ffprobe -v error -count_packets -show_entries stream=nb_read_packets -of csv=p=0 " + file);
        // One line per stream: two video packets, then one audio packet. The three ASF packets of
        // the key frame count as a single frame again.
        EXPECT_EQ(c.audio ? "2\n1\n" : "2\n", counted);
        const std::string sizes = run("ffprobe -v error -select_streams v -show_entries packet=size -of csv=p=0 " + file);
        EXPECT_EQ("5000\n100\n", sizes);
    }
}

TEST(ContainerRecorderTest, AviReencodedToTargetSize)
{
    // The encoder library is loaded from the playback library's folder, so this has to be set
    // before the recording starts.
    MediaTestKit::useLibraryFolder();
    TempDir dir;
    const std::string file = dir.file("small.avi");
    CRecorderFront front;
    ASSERT_EQ(1, front.StartRecord(RECORDER_AVI, file.c_str(), 176, 144, nullptr));
    ASSERT_EQ(RECORDER_PICTURES, front.GetKind());
    const int frames = 25;
    for (int i = 0; i < frames; ++i)
    {
        // The third argument rises from 40 to 136 and a bright row moves down by 7 lines per
        // picture, so no two pictures are alike.
        MediaTestKit::OwnPicture picture(352, 288, uint8_t(40 + 4 * i), 100, 150);
        for (int x = 0; x < 352; ++x)
            picture.set(x, (i * 7) % 288, 235);
        Frame f = video(i % 10 == 0 ? 0 : 1, uint32_t(i));
        // The result is the length of the incoming frame, not of the encoded picture. The frame's
        // bytes are only a pattern, so a decodable file can come only from the picture passed
        // beside it.
        EXPECT_EQ(100, front.InputData(&f.info, &picture.picture, nullptr)) << i;
    }
    front.StopRecord();
    const std::string streams = probe(file);
    EXPECT_NE(std::string::npos, streams.find("codec_name=mpeg4|width=176|height=144")) << streams;
    EXPECT_EQ("", decodeErrors(file));
    // All 25 pictures must come back, including those fed last before the stop.
    EXPECT_EQ(size_t(frames), MediaTestKit::frameMd5(file).size());
}
