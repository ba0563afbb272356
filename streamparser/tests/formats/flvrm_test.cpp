// FLV and RealMedia made by ffmpeg, H3c blocks made by the python fixture generator.
#include "FormatHelpers.h"

#include <gtest/gtest.h>

using namespace ftest;

namespace {

// ffmpeg's exit code is only expected, not asserted, since a function with a return value cannot
// use ASSERT. The path comes back even when ffmpeg fails, and the caller then stumbles over a
// missing or partial file.
std::string makeFile(const std::string& name, const std::string& args)
{
    const std::string path = ctest::tempDir() + "/" + name;
    EXPECT_EQ(0, ctest::run("ffmpeg -y -v error " + args + " '" + path + "'"));
    return path;
}

std::string flvFile()
{
    // The static keeps the path after the first call, so both tests that use this file share one
    // encoding per process. They must leave the file as it is.
    static std::string p;
    if (p.empty())
        p = makeFile("av.flv", "-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 "
                               "-t 2 -c:v libx264 -g 12 -bf 0 -c:a aac -b:a 64k");
    return p;
}

TEST(FlvStream, FramesMatchFfprobeAndAvcKeyFramesCarryTheParameterSets)
{
    const std::string path = flvFile();
    const std::vector<ctest::Probe> packets = ctest::probePackets(path);
    ASSERT_FALSE(packets.empty());
    // Blocks of 1500 bytes take no notice of tag boundaries, so tags have to be put together
    // across calls. 18 names the format outright instead of leaving it to detection.
    const std::vector<Got> all = feedAll(ctest::readFile(path), 1500, 18);
    std::vector<Got> video = ofType(all, 1), audio = ofType(all, 2);
    // The AVC sequence header (and end of sequence) are delivered as records without body.
    ASSERT_FALSE(video.empty());
    EXPECT_TRUE(video[0].body.empty());
    // ffprobe lists no packet for a record without body. With those records gone, index n means
    // the same picture in both lists.
    video.erase(std::remove_if(video.begin(), video.end(), [](const Got& g) { return g.body.empty(); }), video.end());
    std::vector<ctest::Probe> pv, pa;
    // The picture source is ffmpeg's first input and so becomes stream 0; the rest is sound.
    for (const ctest::Probe& p : packets)
        (p.stream == 0 ? pv : pa).push_back(p);
    ASSERT_EQ(pv.size(), video.size());
    ASSERT_EQ(pa.size(), audio.size());
    for (size_t n = 0; n < video.size(); ++n)
    {
        // A frameSubType of 0 is a key frame and 1 is any other picture.
        EXPECT_EQ(pv[n].key ? 0 : 1, video[n].info.frameSubType) << n;
        EXPECT_EQ(4, video[n].info.encodeType);
        EXPECT_EQ(320, video[n].info.width);
        EXPECT_EQ(240, video[n].info.height);
        EXPECT_EQ(0, video[n].info.frameStatus);
        // The checks below read a four-byte start code and the byte after it, so a shorter body
        // has to end the test here.
        ASSERT_GE(video[n].body.size(), 5u);
        EXPECT_EQ(Bytes({0, 0, 0, 1}), Bytes(video[n].body.begin(), video[n].body.begin() + 4));
        if (pv[n].key)
        {
            // body[4] is the NAL header right behind the start code. Its low five bits are the
            // unit type: 0x67 & 0x1F gives 7, a sequence parameter set.
            EXPECT_EQ(7, video[n].body[4] & 0x1F) << "key frame starts with the SPS";
        }
    }
    for (size_t n = 0; n < audio.size(); ++n)
    {
        EXPECT_EQ(26, audio[n].info.encodeType);
        // ADTS header + raw AAC; ffprobe reports the raw size.
        EXPECT_EQ(size_t(pa[n].size) + 7, audio[n].body.size()) << n;
        EXPECT_EQ(0xFF, audio[n].body[0]);
    }
}

// Indexes the file, reads the frames back through the same handle and lets ffmpeg decode the
// result. Wrong offsets or lengths in the index would show up as missing pictures or decoder
// errors.
TEST(FlvFile, IndexedFramesReadBackDecodeCleanly)
{
    const std::string path = flvFile();
    const std::vector<ctest::Probe> packets = ctest::probePackets(path);
    size_t videoPackets = 0, keys = 0;
    for (const ctest::Probe& p : packets)
        if (p.stream == 0)
            ++videoPackets, keys += p.key;
    Collector c;
    const int h = indexFile(path, &c, 18);
    ASSERT_GT(h, 0);
    ASSERT_TRUE(c.done);
    size_t indexedKeys = 0;
    // The comparison yields 0 or 1, so the sum counts the entries with encodeType 4 that are key
    // frames.
    for (const Indexed& e : c.frames)
        indexedKeys += e.frame.encodeType == 4 && e.frame.frameSubType == 0;
    EXPECT_EQ(keys, indexedKeys);
    int failures = 0;
    const Bytes es = readBack(h, &c, 1, &failures);
    EXPECT_EQ(0, failures);
    const Bytes aac = readBack(h, &c, 2, &failures);
    EXPECT_EQ(0, failures);
    // The handle is released only after both read-backs, which fetch their frames through it.
    SP_Destroy(h);
    const std::string esPath = ctest::tempDir() + "/flv-back.h264", aacPath = ctest::tempDir() + "/flv-back.aac";
    ctest::writeFile(esPath, es);
    ctest::writeFile(aacPath, aac);
    // Each video packet holds one picture, so the decoder must give back as many pictures as
    // ffprobe counted packets.
    EXPECT_EQ(int(videoPackets), ctest::decodedFrames(esPath, "h264"));
    // With -v error ffmpeg prints nothing but errors, and 2>&1 brings them into the captured
    // output. An empty string therefore means that the whole sound track was decoded without
    // complaint.
    EXPECT_EQ("", ctest::output("ffmpeg -v error -f aac -i '" + aacPath + "' -f null - 2>&1"));
}

// A file whose tags of pictures and sound are of no codec the reader reads (Flash screen video and
// Nellymoser) is refused at the open, the log saying why; one of them read (Sorenson H.263 beside
// the Nellymoser) leaves the file open.
TEST(FlvFile, AFileWithNothingToPlayIsRefusedAtTheOpen)
{
    // The trailing space matters, as the codec options are appended directly.
    const std::string source = "-f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i sine=sample_rate=8000 -t 1 ";
    const std::string unread = makeFile("flashsv.flv", source + "-c:v flashsv -c:a nellymoser");
    {
        // The inner block ends the log capture before the second file is indexed.
        ctest::LogLines log;
        Collector c;
        // A refused file gives 0 instead of a handle, so there is nothing to destroy on this path.
        EXPECT_EQ(indexFile(unread, &c, 0), 0);
        EXPECT_TRUE(log.contains("nothing in the file can be played: none of its tags of pictures or sound is of a codec "
                                 "that is read"))
            << log.text();
    }
    const std::string sorenson = makeFile("flv1.flv", source + "-c:v flv1 -c:a nellymoser");
    Collector c;
    const int h = indexFile(sorenson, &c, 0);
    ASSERT_GT(h, 0);
    EXPECT_TRUE(c.done);
    size_t pictures = 0;
    for (const Indexed& e : c.frames)
        pictures += e.frame.frameType == 1 && e.frame.encodeType == 46;
    // One second at 25 pictures per second.
    EXPECT_EQ(pictures, 25u);
    SP_Destroy(h);
}

// The stream begins directly with a tag, without an FLV file header. Flags 0x72 split into 7 for
// A-law, rate code 0 for 5.5 kHz, a set bit for 16-bit samples and a clear bit for mono. The tag
// size is 11 header bytes plus 5 of data, which makes 16.
TEST(FlvStream, TagFieldsFromHandMadeTags)
{
    // G.711 A-law audio tag with flags 0x72 and a time stamp with its extension byte.
    Bytes tag = {8, 0, 0, 5, 0xFF, 0xFF, 0xFF, 0x01, 0, 0, 0, 0x72, 1, 2, 3, 4, 0, 0, 0, 16};
    Bytes s = tag;
    s.insert(s.end(), tag.begin(), tag.end());
    s[s.size() - 1] = 15; // a wrong PreviousTagSize marks the second tag
    // Blocks of 7 bytes cut through the 11-byte tag header as well as the data.
    const std::vector<Got> all = feedAll(s, 7, 18);
    ASSERT_EQ(2u, all.size());
    EXPECT_EQ(14, all[0].info.encodeType);
    EXPECT_EQ(5500, all[0].info.samplesPerSec);
    EXPECT_EQ(16, all[0].info.bitsPerSample);
    EXPECT_EQ(1, all[0].info.channels);
    // The extension byte is the top byte of the time stamp: 0x01 above 0xFFFFFF gives 0x01FFFFFF,
    // or 33554431.
    EXPECT_EQ(33554431, all[0].info.timeStamp);
    EXPECT_EQ(Bytes({1, 2, 3, 4}), all[0].body);
    EXPECT_EQ(0, all[0].info.frameStatus);
    // Status 2 marks the damaged tag, which is still delivered rather than dropped.
    EXPECT_EQ(2, all[1].info.frameStatus);
}

TEST(RMStream, RealVideoFramesMatchFfprobe)
{
    // -an leaves the sound out, so every packet ffprobe lists is a picture and no sorting by
    // stream is needed.
    const std::string path = makeFile("v.rm", "-f lavfi -i testsrc=size=176x144:rate=25 -t 2 -c:v rv20 -g 10 -b:v 200k -an");
    const std::vector<ctest::Probe> packets = ctest::probePackets(path);
    ASSERT_FALSE(packets.empty());
    const std::vector<Got> video = ofType(feedAll(ctest::readFile(path), 2000, 30), 1);
    ASSERT_EQ(packets.size(), video.size());
    for (size_t n = 0; n < video.size(); ++n)
    {
        EXPECT_EQ(packets[n].key ? 0 : 1, video[n].info.frameSubType) << n;
        // ffmpeg hands out a one-slice table (9 bytes) in front of the slice data.
        EXPECT_EQ(size_t(packets[n].size), video[n].body.size() + 9) << n;
        EXPECT_EQ(0, video[n].info.frameStatus);
        EXPECT_EQ(43, video[n].info.encodeType);
        EXPECT_EQ(176, video[n].info.width);
        EXPECT_EQ(144, video[n].info.height);
    }
}

// Appends the low n bytes of v, highest first: 0x1234 with n = 2 gives 12 34. Higher bytes are
// dropped silently, and n must not exceed 4, or the shift would be wider than the value.
void putBE(Bytes* b, uint32_t v, int n)
{
    for (int k = n - 1; k >= 0; --k)
        b->push_back(static_cast<uint8_t>(v >> (8 * k)));
}

// The first field holds the header's own length, 34. The resize calls pad with zeros up to fixed
// offsets: width lies at 12, height at 14 and the frame rate at 22, so an added field must not
// move the ones behind it.
Bytes realVideoHeader()
{
    Bytes ts;
    putBE(&ts, 34, 4);
    ts.insert(ts.end(), {'V', 'I', 'D', 'O', 'R', 'V', '2', '0'});
    putBE(&ts, 176, 2);
    putBE(&ts, 144, 2);
    ts.resize(22, 0);
    putBE(&ts, 25, 2);
    ts.resize(34, 0);
    return ts;
}

// A RealMedia header with one stream (number 0) of the given type-specific data, then the
// given data packets.
Bytes realMedia(const std::vector<std::pair<bool, Bytes>>& packets, const Bytes& ts = realVideoHeader(),
                const std::string& mime = "video/x-pn-realvideo")
{
    Bytes b = {'.', 'R', 'M', 'F', 0, 0, 0, 18, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // Bytes 4 to 7 are the chunk size, left at zero until the chunk is complete. The zeros at 10
    // and 11 are the stream number.
    Bytes m = {'M', 'D', 'P', 'R', 0, 0, 0, 0, 0, 0, 0, 0};
    m.resize(40, 0);
    // An empty stream name, written as its length alone. The MIME type follows with a one-byte
    // length, so it can have at most 255 characters.
    m.push_back(0);
    m.push_back(static_cast<uint8_t>(mime.size()));
    m.insert(m.end(), mime.begin(), mime.end());
    putBE(&m, static_cast<uint32_t>(ts.size()), 4);
    m.insert(m.end(), ts.begin(), ts.end());
    // Only the lowest size byte is filled in, so the whole chunk must stay below 256 bytes. The
    // default video header gives 40 + 2 + 20 + 4 + 34 = 100.
    m[7] = static_cast<uint8_t>(m.size());
    b.insert(b.end(), m.begin(), m.end());
    b.insert(b.end(), {'D', 'A', 'T', 'A', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    uint32_t time = 0;
    for (const auto& p : packets)
    {
        putBE(&b, 0, 2);
        // The length counts the 12 header bytes too: version, length and stream number of 2 bytes
        // each, a 4-byte time, one zero byte and the flags.
        putBE(&b, static_cast<uint32_t>(12 + p.second.size()), 2);
        putBE(&b, 0, 2);
        // The time advances before it is written, so the first packet is stamped 40, the next 80.
        putBE(&b, time += 40, 4);
        b.push_back(0);
        // Flag 2 marks a key frame packet.
        b.push_back(p.first ? 2 : 0);
        b.insert(b.end(), p.second.begin(), p.second.end());
    }
    return b;
}

// A whole-frame packet (kind 01) is a frame of its own; slices (00) wait for their last
// packet (10), and a slice run cut short by a whole frame is delivered marked as damaged.
TEST(RMStream, WholeFramePacketsAreFramesOfTheirOwn)
{
    const Bytes a = {'A', 'A', 'A', 'A'}, bb = {'B', 'B'}, cc = {'C', 'C'}, d = {'D', 'D', 'D'}, e = {'E', 'E'},
                ff = {'F', 'F'};
    auto whole = [](const Bytes& x) {
        // The top two bits of the first byte are the packet kind, here 01.
        Bytes p = {0x40, 1};
        p.insert(p.end(), x.begin(), x.end());
        return p;
    };
    auto slice = [](uint8_t kind, int total, int offset, const Bytes& x) {
        // Total and offset are two-byte numbers whose leading 0x40 marks the short form, leaving
        // 14 bits for the value. One byte is filled in here, so both must stay below 256.
        Bytes p = {kind, 1, 0x40, static_cast<uint8_t>(total), 0x40, static_cast<uint8_t>(offset), 7};
        p.insert(p.end(), x.begin(), x.end());
        return p;
    };
    const Bytes s = realMedia({{true, whole(a)}, {false, slice(0x00, 4, 0, bb)}, {false, slice(0x80, 4, 2, cc)},
                               {false, whole(d)}, {false, slice(0x00, 4, 0, e)}, {true, whole(ff)}});
    const std::vector<Got> video = ofType(feedAll(s, 37, 30), 1);
    ASSERT_EQ(5u, video.size());
    const Bytes bbcc = {'B', 'B', 'C', 'C'};
    const std::vector<Bytes> bodies = {a, bbcc, d, e, ff};
    // Six packets make five frames, because BB and CC join. E announces 4 bytes but gets 2 before
    // the whole frame F arrives, hence status 2. The subtypes follow the packets' key flags.
    const int status[] = {0, 0, 0, 2, 0}, sub[] = {0, 1, 1, 1, 0};
    for (size_t n = 0; n < bodies.size(); ++n)
    {
        EXPECT_EQ(bodies[n], video[n].body) << n;
        EXPECT_EQ(status[n], video[n].info.frameStatus) << n;
        EXPECT_EQ(sub[n], video[n].info.frameSubType) << n;
        EXPECT_EQ(43, video[n].info.encodeType) << n;
        EXPECT_EQ(176, video[n].info.width) << n;
    }
}

// A version 5 RealAudio header names its codec four bytes behind where version 4 does and
// carries codec data of its own.
TEST(RMStream, Version5AudioHeaderGivesCodecRateAndCodecData)
{
    Bytes ts = {'.', 'r', 'a', 0xFD, 0, 5};
    ts.resize(54, 0);
    // The sample rate sits at offset 54, the sample size at 58 and the channel count at 60. The
    // codec name "raac" comes at 66, behind another four-letter code.
    putBE(&ts, 22050, 2);
    ts.resize(58, 0);
    putBE(&ts, 16, 2);
    putBE(&ts, 2, 2);
    ts.insert(ts.end(), {'g', 'e', 'n', 'r', 'r', 'a', 'a', 'c', 0, 0, 0, 0});
    putBE(&ts, 2, 4);
    // An AAC configuration that agrees with the fields above: object type 2, rate index 7 for
    // 22050 Hz and two channels.
    ts.insert(ts.end(), {0x13, 0x90});
    const Bytes s = realMedia({{true, {1, 2, 3}}, {true, {4, 5}}}, ts, "audio/x-pn-realaudio");
    const std::vector<Got> audio = ofType(feedAll(s, 1000, 30), 2);
    ASSERT_EQ(2u, audio.size());
    // The body is the bare packet payload, without the ADTS header that AAC from FLV gets.
    EXPECT_EQ(Bytes({1, 2, 3}), audio[0].body);
    EXPECT_EQ(26, audio[0].info.encodeType);
    EXPECT_EQ(22050, audio[0].info.samplesPerSec);
    EXPECT_EQ(16, audio[0].info.bitsPerSample);
    EXPECT_EQ(2, audio[0].info.channels);
    EXPECT_EQ(Bytes({0x13, 0x90}), audio[1].priv);
}

// RealAudio as ffmpeg muxes it: alone in stream 0, or in front of the video. Every audio packet
// is one frame whose body is the packet payload ffprobe reports (same bytes at the same place).
TEST(RMStream, RealAudioFramesMatchFfprobe)
{
    struct Case
    {
        const char* name;
        const char* args;
        int encodeType, rate, channels, videoFrames;
    } cases[] = {
        {"ac3.rm", "-f lavfi -i sine=frequency=440:sample_rate=44100 -t 2 -c:a ac3 -b:a 96k", 49, 44100, 1, 0},
        {"ra144.rm", "-f lavfi -i sine=frequency=440:sample_rate=8000 -t 2 -c:a real_144", 0, 8000, 1, 0},
        {"audio-first.rm", "-f lavfi -i testsrc=size=176x144:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 "
                           "-t 2 -map 1:a -map 0:v -c:v rv20 -g 10 -b:v 200k -c:a ac3 -ac 2", 49, 44100, 2, 50},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string path = makeFile(c.name, c.args);
        const Bytes file = ctest::readFile(path);
        std::vector<ctest::Probe> pa;
        size_t pv = 0;
        // Streams are selected by kind, not by number, since sound is stream 0 even in the file
        // that also has video.
        for (const ctest::Probe& p : ctest::probePackets(path, "-select_streams a"))
            pa.push_back(p);
        pv = ctest::probePackets(path, "-select_streams v").size();
        ASSERT_FALSE(pa.empty());
        ASSERT_EQ(size_t(c.videoFrames), pv);
        const std::vector<Got> all = feedAll(file, 1000, 30);
        const std::vector<Got> audio = ofType(all, 2);
        EXPECT_EQ(pv, ofType(all, 1).size());
        ASSERT_EQ(pa.size(), audio.size());
        for (size_t n = 0; n < audio.size(); ++n)
        {
            const SP_FrameInfo& f = audio[n].info;
            ASSERT_EQ(size_t(pa[n].size), audio[n].body.size()) << n;
            // ffprobe may not know a packet's position. A negative one would put the comparison
            // below in front of the file's first byte.
            ASSERT_GE(pa[n].pos, 0);
            EXPECT_TRUE(std::equal(audio[n].body.begin(), audio[n].body.end(), file.begin() + pa[n].pos)) << n;
            EXPECT_EQ(c.encodeType, f.encodeType);
            EXPECT_EQ(c.rate, f.samplesPerSec);
            EXPECT_EQ(16, f.bitsPerSample);
            EXPECT_EQ(c.channels, f.channels);
            // Numbering starts at 1 here, while the H3c frames below count from 0.
            EXPECT_EQ(int(n) + 1, f.frameSeq);
            EXPECT_EQ(30, f.streamType);
        }
    }
}

TEST(H3cStream, BlocksAreJoinedUpToTheEndOfFrameMark)
{
    const std::string out = ctest::tempDir() + "/h3c.bin";
    ASSERT_EQ(0, ctest::run(std::string("python3 ") + MAKERSTREAMS_PATH + " h3c '" + h264Fixture() + "' '" + out + "'"));
    // The generator wraps this same fixture, so its access units are what the joined blocks must
    // give back byte for byte.
    const std::vector<Bytes> aus = accessUnits(ctest::readFile(h264Fixture()));
    const std::vector<Got> all = feedAll(ctest::readFile(out), 333, 135);
    const std::vector<Got> video = ofType(all, 1);
    ASSERT_EQ(aus.size(), video.size());
    for (size_t n = 0; n < video.size(); ++n)
    {
        EXPECT_EQ(aus[n], video[n].body) << n;
        // Pictures 0, 5, 10 and so on must be key frames, which ties the test to a fixture with a
        // key frame every five pictures.
        EXPECT_EQ(n % 5 == 0 ? 0 : 1, video[n].info.frameSubType) << n;
        // The sound blocks between the pictures take none of their numbers.
        EXPECT_EQ(int(n), video[n].info.frameSeq) << n;
    }
    const std::vector<Got> audio = ofType(all, 2);
    // One sound frame is expected for each picture, and sound is numbered from 0 on its own.
    EXPECT_EQ(aus.size(), audio.size());
    for (size_t n = 0; n < audio.size(); ++n)
        EXPECT_EQ(int(n), audio[n].info.frameSeq) << n;
}

} // namespace
