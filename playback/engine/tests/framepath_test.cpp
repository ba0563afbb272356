// The path of single frames through the play graph: hooks, key check and decryption, the frame
// checks, decoding, post-processing, picture algorithms, recorders and the pacer.
#include "GraphKit.h"
#include "MediaKit.h"
#include "StreamParser/Utils.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstdio>
#include <cstring>

using namespace Vidrel;
using namespace PlayKit;

TEST_F(Graph, FramesAreDecodedShownAndSounded)
{
    TestFrame k = key(0);
    TestFrame a = TestFrame(FRAME_TYPE_AUDIO, 0, 100, 320);
    TestFrame p = pframe(1);
    send(k);
    send(a);
    send(p);
    EXPECT_EQ(decoded(), (Seqs{0, 1}));
    EXPECT_EQ(shown(), (Seqs{0, 1}));
    ASSERT_EQ(media.audioRender->blocks().size(), 1u);
    EXPECT_EQ(media.audioRender->blocks()[0], a.body);
    const std::vector<DecodeCall> calls = media.videoDecode->calls();
    EXPECT_EQ(calls[0].body, k.body);
    EXPECT_EQ(calls[0].speedFlag, kDecodeNormalSpeed);
    EXPECT_EQ(calls[0].subType, 0);
    // At another speed the decoder is told, and a file's sound is not played.
    graph->SetPlaySpeed(2.0f);
    TestFrame a2 = TestFrame(FRAME_TYPE_AUDIO, 0, 101, 320);
    TestFrame p2 = pframe(2);
    send(a2);
    send(p2);
    EXPECT_EQ(media.videoDecode->calls().back().speedFlag, 0);
    EXPECT_EQ(media.audioRender->blocks().size(), 1u);
}

TEST_F(Graph, AFrameAfterAGapWaitsForTheNextKeyFrame)
{
    MediaKit::LogCapture log;
    for (uint32_t seq : {0u, 1u, 3u, 4u})
    {
        TestFrame f = seq ? pframe(seq) : key(seq);
        send(f);
    }
    TestFrame k = key(5);
    send(k);
    EXPECT_EQ(decoded(), (Seqs{0, 1, 5}));
    EXPECT_EQ(shown(), (Seqs{0, 1, 5}));
    EXPECT_TRUE(log.contains("CheckFrame Failed. nFrameID:3, nLastFrameSeq:1"));
    TestFrame bad = key(6);
    bad.record.info.validity = 5;
    send(bad);
    EXPECT_TRUE(log.contains("CheckFrame Failed. nFrameID:6, nFrameValid:5"));
}

TEST_F(Graph, KeyFramesOnlyAtHighSpeedOnLargePictures)
{
    struct Case
    {
        int mode;
        float speed;
        uint16_t width, height;
        size_t decodedCount; // of 26 frames: key, 24 predicted, key
    } cases[] = {
        {1, 4.0f, 1920, 1080, 2},
        {1, 2.0f, 1920, 1080, 26},
        {1, 8.0f, 704, 576, 26},
        {1, 16.0f, 704, 576, 2},
        {2, 1.0f, 352, 288, 2},
        {0, 16.0f, 1920, 1080, 26},
    };
    for (const Case& c : cases)
    {
        PlayingPort port;
        port.graph.SetLargePicMode(c.mode);
        port.graph.SetPlaySpeed(c.speed);
        for (uint32_t seq = 0; seq <= 25; ++seq)
        {
            TestFrame f = seq % 25 ? pframe(seq) : key(seq);
            f.record.info.width = c.width;
            f.record.info.height = c.height;
            port.graph.OnFrame(0, f.ready(), 0);
            port.drain();
        }
        EXPECT_EQ(port.media.videoDecode->calls().size(), c.decodedCount) << c.mode << " " << c.speed << " " << c.width;
    }
}

TEST_F(Graph, ReferenceOnlyFramesAreDecodedButNotShown)
{
    TestFrame k = key(0);
    TestFrame ref = TestFrame(FRAME_TYPE_VIDEO, 20, 1);
    send(k);
    send(ref);
    EXPECT_EQ(decoded(), (Seqs{0, 1}));
    EXPECT_EQ(shown(), (Seqs{0}));
    // 20 counts as a key frame of the 18 kind: a decoder set up for the other kind starts anew.
    EXPECT_EQ(media.videoDecode->GetKeyFrameSubType(), 18);
    EXPECT_GE(media.videoDecode->closes.load(), 1);
}

TEST_F(Graph, TwoPictureFramesShowTheChosenOne)
{
    media.videoDecode->useBytes = 32;
    for (int choose : {0, 1})
    {
        graph->SetChooseFrame(choose);
        TestFrame f = key(uint32_t(10 + choose));
        f.record.info.encodeType = 11;
        f.record.info.extDataLen = 8;
        std::memset(f.record.info.extData, 0xAB, 8);
        const size_t before = media.videoDecode->calls().size();
        const size_t shownBefore = media.videoRender->rendered().size();
        send(f);
        const std::vector<DecodeCall> calls = media.videoDecode->calls();
        ASSERT_EQ(calls.size(), before + 2);
        // The second picture is decoded from where the first ended.
        EXPECT_EQ(calls[before + 1].body, Bytes(f.body.begin() + 32, f.body.end()));
        const std::vector<Rendered> r = media.videoRender->rendered();
        ASSERT_EQ(r.size(), shownBefore + 1);
        EXPECT_EQ(r.back().stamp, before + size_t(choose));
    }
    EXPECT_EQ(media.videoDecode->key, Bytes(8, 0xAB));
    // The pictures are twice the frame's size.
    EXPECT_EQ(graph->GetPlayMethod().GetRefFramePool()->GetWidth(), 128);
}

TEST_F(Graph, SeekFlagsDecodeWithoutShowingAndResetAtTheTarget)
{
    TestFrame k = key(0);
    graph->OnFrame(0, k.ready(), SEEK_FLAG_BEFORE_TARGET);
    EXPECT_EQ(decoded(), (Seqs{0}));
    EXPECT_EQ(graph->GetPlayMethod().GetVideoCount(), 0);
    TestFrame p = pframe(1);
    graph->OnFrame(0, p.ready(), 0);
    EXPECT_EQ(graph->GetPlayMethod().GetVideoCount(), 1);
    // The target: what was queued goes, and the target is shown even while paused.
    graph->Pause(1);
    TestFrame target = pframe(2);
    graph->OnFrame(0, target.ready(), SEEK_FLAG_TARGET);
    drain();
    EXPECT_EQ(shown(), (Seqs{2}));
}

TEST_F(Graph, HeldPicturesKeepTheirFramesAndComeOutAtTheEnd)
{
    media.videoDecode->holdBack = 1;
    for (uint32_t seq = 0; seq < 3; ++seq)
    {
        TestFrame f = seq ? pframe(seq) : key(seq);
        f.record.fileOffset = 1000 + seq;
        graph->OnFrame(0, f.ready(), 0);
    }
    PlayFrameRecord end;
    std::memset(&end, 0, sizeof end);
    end.fileOffset = 99999;
    graph->OnFlush(0, &end);
    // One picture came out late, one at the end; each with its own frame's record.
    PlayEntry shownEntry;
    std::vector<uint64_t> offsets;
    // A late picture does not make the next frame a gap: all three are shown.
    int32_t interval;
    while (graph->GetPlayMethod().OnTimer(0, &interval) > 0)
    {
        if (graph->GetPlayMethod().GetLastShownEntry(&shownEntry))
            offsets.push_back(shownEntry.record.fileOffset);
    }
    EXPECT_EQ(shown(), (Seqs{0, 1, 2}));
    EXPECT_EQ(offsets, (std::vector<uint64_t>{1000, 1001, 1002}));
}

TEST_F(Graph, RecorderKindsTakeWhatTheyWrite)
{
    struct Case
    {
        int kind;
        int frames, pictures, audios; // handed to the recorder
        size_t decodes;
        int queuedVideo, queuedAudio;
    } cases[] = {
        {RECORDER_AVI, 4, 0, 1, 0, 0, 0},       // compressed video, decoded sound
        {RECORDER_ASF, 4, 0, 1, 0, 0, 0},
        {RECORDER_PICTURES, 3, 3, 0, 3, 3, 1},  // every decoded picture, and still shown
        {RECORDER_RAW, 0, 0, 0, 3, 3, 1},       // raw bytes only
        {RECORDER_NONE, 0, 0, 0, 3, 3, 1},
    };
    for (const Case& c : cases)
    {
        PlayingPort port;
        CPlayGraph& g = port.graph;
        FakeMedia& media = port.media;
        media.recorder->kind = c.kind;
        TestFrame v = key(0);
        TestFrame a = TestFrame(FRAME_TYPE_AUDIO, 0, 1, 320);
        g.OnRawData(v.body.data(), 64);
        g.OnFrame(0, v.ready(), 0);
        g.OnFrame(0, a.ready(), 0);
        // The frames after the key frame follow it without a gap.
        for (uint32_t seq : {1u, 2u})
        {
            TestFrame p = pframe(seq);
            g.OnFrame(0, p.ready(), 0);
        }
        EXPECT_EQ(media.recorder->frames.load(), c.frames) << c.kind;
        EXPECT_EQ(media.recorder->pictures.load(), c.pictures) << c.kind;
        EXPECT_EQ(media.recorder->audios.load(), c.audios) << c.kind;
        EXPECT_EQ(media.recorder->rawBytes.load(), c.kind == RECORDER_RAW ? 64u : 0u) << c.kind;
        EXPECT_EQ(media.videoDecode->calls().size(), c.decodes) << c.kind;
        EXPECT_EQ(g.GetPlayMethod().GetVideoCount(), c.queuedVideo) << c.kind;
        EXPECT_EQ(g.GetPlayMethod().GetAudioCount(), c.queuedAudio) << c.kind;
    }
}

TEST_F(Graph, LiveFramesGoToARawRecorderUnlessTheyAreContainerStreams)
{
    media.recorder->kind = RECORDER_RAW;
    for (uint8_t streamType : {0, 7, 12, 144, 145, 3})
    {
        TestFrame f = key(0);
        f.record.info.streamType = streamType;
        graph->OnNetFrame(0, &f.ready()->info, graph->GetNetSource().GetResetCount());
    }
    EXPECT_EQ(media.recorder->frames.load(), 2);
    graph->OnNetRawData(reinterpret_cast<const uint8_t*>("abcd"), 4, 0);
    graph->OnNetRawData(reinterpret_cast<const uint8_t*>("abcd"), 4, 1);
    EXPECT_EQ(media.recorder->rawBytes.load(), 4u);
}

TEST_F(Graph, PicturesArePostProcessedAsTheFrameAndThePortAsk)
{
    struct Case
    {
        const char* name;
        std::function<void(CPlayGraph&, TestFrame&, FakeVideoDecode&)> setUp;
        std::vector<std::string> steps;
        int width, height; // of the shown picture
        size_t decodes;
        int buffer;        // the pool buffer of the shown picture; every step writes a free one
    } cases[] = {
        {"plain", [](CPlayGraph&, TestFrame&, FakeVideoDecode&) {}, {}, 64, 48, 1, 0},
        {"rotation of the frame", [](CPlayGraph&, TestFrame& f, FakeVideoDecode&) { f.record.info.rotationAngle = 1; },
         {"rotate 1"}, 48, 64, 1, 1},
        {"rotation of the port wins", [](CPlayGraph& g, TestFrame& f, FakeVideoDecode&) {
             f.record.info.rotationAngle = 1;
             g.SetRotateAngle(2);
         }, {"rotate 2"}, 64, 48, 1, 1},
        {"no rotation", [](CPlayGraph& g, TestFrame& f, FakeVideoDecode&) {
             f.record.info.rotationAngle = 3;
             g.SetRotateAngle(0);
         }, {}, 64, 48, 1, 0},
        {"quality and colour", [](CPlayGraph& g, TestFrame&, FakeVideoDecode&) {
             g.SetPicQuality(1);
             g.SetColour(10, 128, 64, 0);
         }, {"stretch", "colour 10 128 64 0"}, 64, 48, 1, 0},
        {"fields in one picture", [](CPlayGraph&, TestFrame& f, FakeVideoDecode&) { f.record.info.deinterlace = 0; },
         {"fields 24 24"}, 64, 48, 1, 1},
        {"second field combined", [](CPlayGraph&, TestFrame& f, FakeVideoDecode& d) {
             f.record.info.deinterlace = 0;
             d.useBytes = 32;
             d.fieldHeight = 24;
         }, {"fields 24 24"}, 64, 48, 2, 2},
        {"second field instead", [](CPlayGraph&, TestFrame& f, FakeVideoDecode& d) {
             f.record.info.deinterlace = 1;
             d.useBytes = 32;
             d.fieldHeight = 24;
         }, {}, 64, 24, 2, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        PlayingPort port;
        CPlayGraph& g = port.graph;
        FakeMedia& media = port.media;
        TestFrame f = key(0);
        c.setUp(g, f, *media.videoDecode);
        g.OnFrame(0, f.ready(), 0);
        port.drain();
        EXPECT_EQ(media.postProcess->log(), c.steps);
        const std::vector<Rendered> r = media.videoRender->rendered();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].width, c.width);
        EXPECT_EQ(r[0].height, c.height);
        EXPECT_EQ(media.videoDecode->calls().size(), c.decodes);
        EXPECT_EQ(g.GetPlayMethod().GetRefFramePool()->GetCurrent(), c.buffer);
    }
}

// What a decode left of a frame's body is that frame's second field, never one of a picture that
// a reordering decoder hands out late: that frame was decoded whole before.
TEST_F(Graph, TheRestOfABodyIsOnlyTheSecondFieldOfItsOwnFrame)
{
    FakeVideoDecode& decoder = *media.videoDecode;
    decoder.holdBack = 1;
    decoder.fieldHeight = 24;
    TestFrame k = TestFrame(FRAME_TYPE_VIDEO, 0, 0, 200);
    k.record.info.deinterlace = 1;
    TestFrame p = pframe(1);
    p.record.info.deinterlace = 1;
    send(k);
    send(p);
    // Frame 0's picture came with frame 1's decode, which took frame 1 whole.
    EXPECT_EQ(decoded(), (Seqs{0, 1}));
    EXPECT_EQ(shown(), (Seqs{0}));
}

TEST_F(Graph, AFailingPostProcessingStepDropsThePicture)
{
    MediaKit::LogCapture log;
    graph->SetRotateAngle(7);
    TestFrame f = key(0);
    send(f);
    EXPECT_TRUE(shown().empty());
    EXPECT_TRUE(log.contains("process yuv failed. FrameID:0"));
    EXPECT_TRUE(log.contains("video decode failed. ret:-2, FrameID:0"));
}

TEST_F(Graph, PictureAlgorithmsRunInSlotOrderBeforeShowing)
{
    MediaKit::LogCapture log;
    FakeAlgorithms& algorithms = *media.algorithms;
    algorithms.started[ALGORITHM_EDGE_ENHANCE] = 1;
    algorithms.started[ALGORITHM_FISHEYE] = 1;
    algorithms.fisheyeWidth = 100;
    TestFrame f = key(0);
    send(f);
    // Each algorithm's output is the next one's input.
    EXPECT_EQ(media.videoRender->rendered().back().stamp, 2000u);
    algorithms.failSlot = ALGORITHM_EDGE_ENHANCE;
    TestFrame p = pframe(1);
    send(p);
    EXPECT_EQ(media.videoRender->rendered().back().stamp, 1001u);
    EXPECT_TRUE(log.contains("Process VideoAlgorithm failed. type:1"));
    algorithms.noBuffer = 1;
    TestFrame p2 = pframe(2);
    send(p2);
    EXPECT_EQ(media.videoRender->rendered().back().stamp, 2u);
    EXPECT_TRUE(log.contains("Process VideoAlgorithm failed, GetFreeBuffer failed."));
}

TEST_F(Graph, KeyFramesSetUpTheAlgorithms)
{
    FakeAlgorithms& algorithms = *media.algorithms;
    // What the key frames did, without the pictures the algorithms processed.
    const auto setUps = [&] {
        std::vector<std::string> out;
        for (const std::string& line : algorithms.log())
            if (line.compare(0, 7, "process") != 0)
                out.push_back(line);
        return out;
    };
    TestFrame k = key(0);
    k.record.info.fogValid = 1;
    k.record.info.fogThMode = 0;
    k.record.info.fogThIntension = 7;
    send(k);
    std::vector<std::string> log = setUps();
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[0].substr(0, 10), "size 64x48");
    EXPECT_EQ(log[1], "start 0 64 48 0");
    EXPECT_EQ(log[2], "dehaze 0 7 0 0");
    // A new size while dehazing runs: the queued pictures of the old size go.
    TestFrame p = pframe(1);
    graph->OnFrame(0, p.ready(), 0);
    EXPECT_EQ(graph->GetPlayMethod().GetVideoCount(), 1);
    TestFrame big = key(2);
    big.record.info.width = 128;
    big.record.info.height = 96;
    big.record.info.fogValid = 1;
    big.record.info.fogThMode = 2;
    graph->OnFrame(0, big.ready(), 0);
    EXPECT_EQ(graph->GetPlayMethod().GetVideoCount(), 1);
    log = setUps();
    EXPECT_EQ(log[3].substr(0, 11), "size 128x96");
    EXPECT_EQ(log[4], "stop 0");
}

TEST_F(Graph, TiledFramesComeBackJoined)
{
    TestFrame f = key(0);
    f.record.info.mSlice = 1;
    f.record.info.nSlice = 4;
    send(f);
    ASSERT_NE(media.tiles, nullptr);
    EXPECT_TRUE(media.videoDecode->calls().empty());
    ASSERT_EQ(media.videoRender->rendered().size(), 1u);
    EXPECT_EQ(media.videoRender->rendered()[0].stamp, 0u);
    // Out of the tile layout's limits the ordinary decoder takes it.
    TestFrame wide = key(1);
    wide.record.info.mSlice = 2;
    wide.record.info.nSlice = 4;
    send(wide);
    EXPECT_EQ(media.videoDecode->calls().size(), 1u);
}

TEST_F(Graph, SoundNeedsValidFramesWithTheirParameters)
{
    MediaKit::LogCapture log;
    TestFrame bad = TestFrame(FRAME_TYPE_AUDIO, 0, 1, 320);
    bad.record.info.validity = 3;
    send(bad);
    TestFrame silent = TestFrame(FRAME_TYPE_AUDIO, 0, 2, 320);
    silent.record.info.samplesPerSec = 0;
    send(silent);
    EXPECT_EQ(media.audioDecode->count.load(), 0);
    EXPECT_TRUE(log.contains("DecodeAudio failed. Error nFrameValid:3"));
    EXPECT_TRUE(log.contains("DecodeAudio failed. encode param is invalid."));
    // A live stream with pictures asks the output for a short latency.
    graph->Stop();
    graph->SetStreamMode(STREAM_MODE_REALTIME);
    graph->Play(kWindow);
    TestFrame k = key(0);
    TestFrame a = TestFrame(FRAME_TYPE_AUDIO, 0, 3, 320);
    send(k);
    send(a);
    EXPECT_EQ(media.audioRender->catchUps(), std::vector<int>{1});
}

TEST_F(Graph, LayeredStreamsKeepTheirLayerOrder)
{
    struct F
    {
        uint32_t seq;
        uint8_t subtype, layer;
    } frames[] = {{0, 0, 0}, {1, 1, 1}, {2, 1, 0}, {5, 1, 1}, {6, 1, 0}, {8, 0, 0}, {9, 1, 1}};
    for (const F& x : frames)
    {
        TestFrame f = TestFrame(FRAME_TYPE_VIDEO, x.subtype, x.seq);
        f.record.info.streamType = 13;
        f.record.info.svcAllLevels = 2;
        f.record.info.svcLevelOrder = x.layer;
        send(f);
    }
    // 5 is too far from its base frame; 6 then waits for the next key frame.
    EXPECT_EQ(decoded(), (Seqs{0, 1, 2, 8, 9}));
}

// ---------------------------------------------------------------------------------------------
// Key check and decryption

namespace {

Bytes aesEcb(const Bytes& key, const uint8_t* data, size_t length)
{
    Bytes out(length);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb();
    EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    int n = 0;
    EVP_EncryptUpdate(ctx, out.data(), &n, data, int(length));
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

// The key check of a frame: CRC-32 of the key's digest in upper-case hex, the tag and the salt.
uint32_t keyCheck(const Bytes& key, uint8_t salt0, uint8_t salt1)
{
    unsigned char digest[16];
    unsigned int n = 0;
    EVP_Digest(key.data(), key.size(), digest, &n, EVP_md5(), nullptr);
    uint8_t text[38];
    for (int i = 0; i < 16; ++i)
        std::snprintf(reinterpret_cast<char*>(text) + 2 * i, 3, "%02X", digest[i]);
    std::memcpy(text + 32, "KCHK", 4);
    text[36] = salt0;
    text[37] = salt1;
    return Orvex::StreamParser::crc32Iso(text, 38);
}

} // namespace

TEST_F(Graph, SecurityKeyLengths)
{
    const uint8_t k[64] = {1};
    const std::pair<int, int> cases[] = {{16, 1}, {32, 1}, {24, 0}, {8, 0}, {1, 0}, {3, 0}, {0, 0}, {64, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(graph->SetSecurityKey(k, c.first), c.second) << c.first;
    EXPECT_EQ(graph->SetSecurityKey(nullptr, 16), 0);
}

TEST_F(Graph, EncryptedFramesAreCheckedAndDecryptedInPlace)
{
    const Bytes key16(16, 0x11);
    const Bytes key32(32, 0x22);
    struct Case
    {
        const char* name;
        Bytes key;            // set on the port (empty: none)
        uint16_t offset;
        uint32_t length;      // as the frame names it
        uint32_t encrypted;   // bytes the encryptor really encrypted from the offset
        int check;            // 1 right, 0 none, -1 wrong
        bool decoded;
    } cases[] = {
        {"two blocks, eight bytes left clear", key16, 0, 40, 32, 1, true},
        {"from an offset", key16, 8, 16, 16, 1, true},
        {"AES-256 without a key check", key32, 0, 64, 64, 0, true},
        {"a region past the body stays inside it", key16, 16, 1000, 48, 1, true},
        {"an offset past the body decrypts nothing", key16, 200, 16, 0, 1, true},
        {"wrong key check", key16, 0, 32, 32, -1, false},
        {"no key", Bytes(), 0, 32, 32, 1, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        PlayingPort port;
        CPlayGraph& g = port.graph;
        FakeMedia& media = port.media;
        const Bytes& cipherKey = c.key.empty() ? key16 : c.key;
        if (!c.key.empty())
        {
            ASSERT_EQ(g.SetSecurityKey(c.key.data(), int(c.key.size())), 1);
        }
        TestFrame f = key(0);
        Bytes plain = f.body;
        for (size_t i = 4; i < plain.size(); ++i)
            plain[i] = uint8_t(i * 7);
        f.body = plain;
        if (c.encrypted)
        {
            const Bytes enc = aesEcb(cipherKey, plain.data() + c.offset, c.encrypted);
            std::copy(enc.begin(), enc.end(), f.body.begin() + c.offset);
        }
        SourceFrameInfo& i = f.record.info;
        i.encryptType = 1;
        i.encryptOffset = c.offset;
        i.encryptLen = c.length;
        i.keySalt[0] = 0x5A;
        i.keySalt[1] = 0xA5;
        i.keyCheck = c.check == 0 ? 0 : keyCheck(cipherKey, 0x5A, 0xA5) + (c.check < 0 ? 1 : 0);
        g.OnFrame(0, f.ready(), 0);
        const std::vector<DecodeCall> calls = media.videoDecode->calls();
        ASSERT_EQ(calls.size(), c.decoded ? 1u : 0u);
        if (c.decoded)
        {
            EXPECT_EQ(calls[0].body, plain);
        }
    }
}

TEST_F(Graph, OutsideDecryptionStaysInsideTheBody)
{
    TestFrame f = key(0);
    const Bytes original = f.body;
    f.record.info.encryptType = 4;
    f.record.info.encryptOffset = 8;
    f.record.info.encryptLen = 1000;
    send(f);
    ASSERT_NE(media.decrypt, nullptr);
    EXPECT_EQ(media.decrypt->lastOffset.load(), 8u);
    EXPECT_EQ(media.decrypt->lastLength.load(), 56u);
    ASSERT_EQ(media.videoDecode->calls().size(), 1u);
    EXPECT_EQ(media.videoDecode->calls()[0].body[8], uint8_t(original[8] ^ 0x5A));
    // A hook that claims more body than there is loses the frame.
    media.decrypt->lengthen = 1;
    TestFrame g = key(1);
    g.record.info.encryptType = 5;
    send(g);
    EXPECT_EQ(media.videoDecode->calls().size(), 1u);
}
