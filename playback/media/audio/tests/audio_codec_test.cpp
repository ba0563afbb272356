// The audio decoding front and its codecs against ffmpeg's decoders of the same bytes: the codecs
// of the library's own code, the component libraries, Sonlet, and the compiled-in kits.
#include "AudioCodecs.h"
#include "AudioTestKit.h"
#include "MpegAudio.h"

#include "aacdec/aacdec.h"
#include "hivoice/HiVoice.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>

using namespace AudioKit;
using Vidrel::Media::CAudioDecode;

namespace {

// Gives each case its own temporary folder for coded files and a log capture that lives as long as
// the case, so messages can be looked up after the decoder that wrote them is gone.
class AudioCodecs : public ::testing::Test
{
protected:
    void SetUp() override
    {
        useComponentFolder(ANCHOR_LIB);
        dir = MediaKit::tempDir();
    }
    void TearDown() override { MediaKit::run("rm -rf " + dir); }

    // Decodes every chunk as a frame of the encode type and expects exactly ffmpeg's samples.
    void expectDecodesAsFfmpeg(int encodeType, const std::vector<Bytes>& chunks, const Bytes& reference,
                               int rate = 8000, int channels = 1)
    {
        std::vector<Frame> frames;
        for (const Bytes& c : chunks)
            frames.emplace_back(encodeType, c, rate, 16, channels);
        // One decoder takes the whole list, so the history a codec carries from frame to frame is
        // part of what is compared.
        CAudioDecode decode;
        const Decoded d = decodeAll(decode, frames);
        // Without this check, an ffmpeg run that produced nothing would match a decoder that
        // produced nothing.
        ASSERT_FALSE(reference.empty());
        ASSERT_EQ(d.pcm.size(), reference.size()) << "encode type " << encodeType;
        EXPECT_TRUE(d.pcm == reference) << "encode type " << encodeType;
    }

    std::string dir;
    MediaKit::LogCapture log;
};

// The WAV file's block alignment and the blocks of its data chunk.
std::vector<Bytes> wavBlocks(const Bytes& wav, int* channels)
{
    std::vector<Bytes> blocks;
    // The first 12 bytes are the RIFF tag, the file size and the WAVE tag. Chunks follow, each
    // with a 4-byte name and a 4-byte little-endian size before its body.
    size_t at = 12;
    uint16_t align = 0;
    while (at + 8 <= wav.size())
    {
        // The top byte is widened to unsigned before its shift, because a value of 0x80 or more
        // shifted by 24 would not fit an int.
        const uint32_t size = uint32_t(wav[at + 4] | wav[at + 5] << 8 | wav[at + 6] << 16 | uint32_t(wav[at + 7]) << 24);
        if (std::memcmp(&wav[at], "fmt ", 4) == 0)
        {
            *channels = wav[at + 10];
            // The chunk's body starts 8 bytes in. The channel count is at body offset 2 and the
            // block alignment at offset 12, hence at + 10 and at + 20. Until the alignment is
            // known, a data chunk is passed over.
            align = uint16_t(wav[at + 20] | wav[at + 21] << 8);
        }
        else if (std::memcmp(&wav[at], "data", 4) == 0 && align)
        {
            // A size field that points past the file's end is cut to the bytes that are there.
            Bytes data(wav.begin() + long(at + 8), wav.begin() + long(std::min(wav.size(), at + 8 + size)));
            return cut(data, {align});
        }
        // Chunk bodies of odd length are followed by a pad byte that their size does not count.
        at += 8 + size + (size & 1);
    }
    return blocks;
}

std::vector<Bytes> adtsFrames(const Bytes& aac)
{
    std::vector<Bytes> frames;
    for (size_t at = 0; at + 7 <= aac.size();)
    {
        // The 13-bit frame length is spread over three bytes: the low 2 bits of byte 3, all of
        // byte 4 and the top 3 bits of byte 5. With 0, 0x20 and 0x1F there it is 0x20 << 3 = 256.
        const size_t n = size_t((aac[at + 3] & 3) << 11 | aac[at + 4] << 3 | aac[at + 5] >> 5);
        // The length includes the 7 header bytes, so a smaller one is no frame, and a length of 0
        // would keep the loop on the same spot. A frame cut off by the end of the data is left
        // out.
        if (n < 7 || at + n > aac.size())
            break;
        frames.emplace_back(aac.begin() + long(at), aac.begin() + long(at + n));
        at += n;
    }
    return frames;
}

std::vector<Bytes> mpegFrames(const Bytes& mpeg)
{
    std::vector<Bytes> frames;
    for (size_t at = 0; at + 4 <= mpeg.size();)
    {
        // The length comes from the 4 header bytes, which is why the loop needs that many left.
        // The walk starts at byte 0 and stops at the first thing that is not a frame; it does not
        // search for a later one.
        const int n = audiocodecs::mpegFrameLength(&mpeg[at]);
        if (n <= 0 || at + size_t(n) > mpeg.size())
            break;
        frames.emplace_back(mpeg.begin() + long(at), mpeg.begin() + long(at) + n);
        at += size_t(n);
    }
    return frames;
}

// The packets of an Ogg stream, joined across pages.
std::vector<Bytes> oggPackets(const Bytes& ogg)
{
    std::vector<Bytes> packets;
    // Declared outside the page loop so that a packet begun on one page goes on growing on the
    // next.
    Bytes current;
    for (size_t at = 0; at + 27 <= ogg.size();)
    {
        // A page header is 27 bytes with the segment count in the last one. The table of segment
        // lengths follows, and the data starts after that table.
        const size_t segments = ogg[at + 26];
        size_t data = at + 27 + segments;
        for (size_t s = 0; s < segments; ++s)
        {
            const size_t lace = ogg[at + 27 + s];
            current.insert(current.end(), ogg.begin() + long(data), ogg.begin() + long(data + lace));
            data += lace;
            // A length of 255 means the packet goes on in the next segment; a shorter one ends it.
            // A packet of 300 bytes is stored as 255 and 45, one of 255 bytes as 255 and 0.
            if (lace < 255)
            {
                packets.push_back(current);
                current.clear();
            }
        }
        at = data;
    }
    return packets;
}

int decodeOne(CAudioDecode& decode, Frame& frame, Vidrel::DecodedAudio* block)
{
    // Clearing the block first means a length seen after a failed decode cannot be left over from
    // an earlier frame.
    std::memset(block, 0, sizeof *block);
    return decode.Decode(frame.ready(), block);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The library's own codecs

TEST_F(AudioCodecs, G711ExpandsEveryCodeAsFfmpeg)
{
    // One frame with each of the 256 code values covers the whole expansion table of a law.
    Bytes codes(256);
    for (int i = 0; i < 256; ++i)
        codes[size_t(i)] = uint8_t(i);
    MediaKit::writeFile(dir + "/codes", codes);
    // Encode types 10 and 22 are both checked against the same mu-law reference.
    const struct
    {
        int encodeType;
        const char* law;
    } laws[] = {{14, "alaw"}, {10, "mulaw"}, {22, "mulaw"}};
    for (const auto& law : laws)
        expectDecodesAsFfmpeg(law.encodeType, {codes},
                              ffmpegDecode(std::string("-f ") + law.law + " -ar 8000 -ac 1", dir + "/codes"));
    EXPECT_EQ(Vidrel::Media::g711aExpand(nullptr, nullptr, 1, nullptr), -1);
}

TEST_F(AudioCodecs, G726DecodesAsFfmpegAtEveryRateWhateverTheFrameCuts)
{
    // At 8000 samples a second the bit rate is 8 kbit/s per bit of code word, so 3 bits make 24k
    // and 5 bits make 40k. Types 11 and 27 share the 5-bit form.
    const struct
    {
        int encodeType;
        int bits;
    } rates[] = {{30, 2}, {29, 3}, {28, 4}, {11, 5}, {27, 5}};
    for (const auto& r : rates)
    {
        const std::string name = "g726_" + std::to_string(r.encodeType);
        const Bytes coded = ffmpegEncode(dir, "-ar 8000 -c:a g726 -b:a " + std::to_string(8 * r.bits) + "k -f g726", name);
        const Bytes reference = ffmpegDecode("-f g726 -code_size " + std::to_string(r.bits) + " -sample_rate 8000",
                                             dir + "/" + name);
        // Code words run across frame ends: 24 kbit/s words of 3 bits never meet a 4-byte frame's end.
        expectDecodesAsFfmpeg(r.encodeType, cut(coded, {4, 1, 2, 3, 7, 40, 13, 160, 333}), reference);
    }
}

TEST_F(AudioCodecs, MsAdpcmDecodesEachBlockAsFfmpeg)
{
    for (int blockSize : {256, 1024, 2048})
    {
        const std::string name = "ms" + std::to_string(blockSize) + ".wav";
        const Bytes wav = ffmpegEncode(dir, "-c:a adpcm_ms -block_size " + std::to_string(blockSize), name);
        int channels = 0;
        const std::vector<Bytes> blocks = wavBlocks(wav, &channels);
        // The comparison below runs with its default of one channel, so the file must really be
        // mono.
        ASSERT_EQ(channels, 1);
        expectDecodesAsFfmpeg(13, blocks, ffmpegDecode("", dir + "/" + name));
    }
}

TEST_F(AudioCodecs, RefusesFramesWhoseSamplesWouldNotFitAndKeepsTheEdges)
{
    // The output limit is 65536 bytes, but not every type may reach it: G.711 stops at 32767
    // codes, or 65534 bytes. An ADPCM block gives 4 bytes for its 7-byte header and 4 for each
    // further byte, so 16390 bytes give 4 + 16383 * 4 = 65536. For G.726, 20480 bytes are 163840
    // bits, or 32768 words of 5 bits and as many 2-byte samples.
    const struct
    {
        int encodeType;
        size_t length;
        uint8_t fill;
        int result;
        int32_t decodedBytes;
    } cases[] = {
        {14, 32768, 0xD5, -2, 0},    // G.711 output twice the frame
        {14, 32767, 0xD5, 0, 65534},
        {12, 65536, 0, -2, 0},       // 16-bit PCM
        {16, 65535, 0, 0, 65535},
        {7, 65536, 0, 0, 65536},     // 8-bit PCM takes a whole buffer
        {48, 65536, 0, -2, 0},       // talk audio
        {13, 7, 0, 0, 4},            // Microsoft ADPCM header only: two samples
        {13, 6, 0, -2, 0},           // no whole header
        {13, 16390, 0, 0, 65536},    // the largest block that fits
        {13, 16391, 0, -2, 0},       // its samples would not
        {11, 20480, 0, 0, 65536},    // G.726 40 kbit/s: 32768 samples
        {11, 20481, 0, -2, 0},       // one word more
    };
    for (const auto& c : cases)
    {
        // Each case opens its codec afresh, so a refused frame cannot influence the next row.
        CAudioDecode decode;
        Frame f(c.encodeType, Bytes(c.length, c.fill));
        Vidrel::DecodedAudio block;
        EXPECT_EQ(decodeOne(decode, f, &block), c.result) << c.encodeType << " " << c.length;
        if (c.result == 0)
        {
            EXPECT_EQ(block.length, c.decodedBytes) << c.encodeType << " " << c.length;
        }
    }

    CAudioDecode decode;
    Vidrel::DecodedAudio block;
    // 0xD5 is the A-law code of the smallest positive step, which expands to 8; in mu-law the code
    // 0xFF stands for 0.
    Frame alaw(14, {0xD5});
    ASSERT_EQ(decodeOne(decode, alaw, &block), 0);
    EXPECT_EQ(samples(Bytes(block.data, block.data + block.length)), std::vector<int16_t>{8});
    Frame ulaw(10, {0xFF});
    ASSERT_EQ(decodeOne(decode, ulaw, &block), 0);
    EXPECT_EQ(samples(Bytes(block.data, block.data + block.length)), std::vector<int16_t>{0});
    // Unsigned 8-bit samples change sides by their top bit: 0x00 becomes 0x80 and 0x7F becomes
    // 0xFF.
    Frame pcm8(7, {0x00, 0x7F, 0x80, 0xFF}, 8000, 8);
    ASSERT_EQ(decodeOne(decode, pcm8, &block), 0);
    EXPECT_EQ(Bytes(block.data, block.data + block.length), (Bytes{0x80, 0xFF, 0x00, 0x7F}));
    // Sample 2 comes before sample 1.
    Frame adpcm(13, {0, 16, 0, 0x34, 0x12, 0x78, 0x56});
    ASSERT_EQ(decodeOne(decode, adpcm, &block), 0);
    // The header is one predictor byte, a 16-bit step of 16, then sample 1 (0x1234) and sample 2
    // (0x5678), low byte first. The older sample is stored second and has to be played first.
    EXPECT_EQ(samples(Bytes(block.data, block.data + block.length)), (std::vector<int16_t>{0x5678, 0x1234}));
    // Predictors run from 0 to 6. The block is 8 bytes, longer than its header, so the refusal
    // comes from the predictor and not from the length.
    Frame badPredictor(13, {7, 16, 0, 0, 0, 0, 0, 0x11});
    EXPECT_EQ(decodeOne(decode, badPredictor, &block), -2);
    EXPECT_TRUE(log.contains("4 AudioCodecs.cpp")) << log.text();
    EXPECT_TRUE(log.contains("ERROR: block_predictor[0] = 7")) << log.text();
}

// ---------------------------------------------------------------------------------------------
// The decoding front

TEST_F(AudioCodecs, AStreamSwitchingCodecsGetsTheRightCodecEachTime)
{
    const Bytes aac = ffmpegEncode(dir, "-ar 16000 -c:a aac -b:a 32k -f adts", "a.aac", 1.0, 16000);
    const std::vector<Bytes> aacFrames = adtsFrames(aac);
    ASSERT_GE(aacFrames.size(), 10u);
    std::vector<Frame> frames;
    frames.emplace_back(14, Bytes(160, 0xD5));
    for (size_t i = 0; i < 3; ++i)
        frames.emplace_back(26, aacFrames[i], 16000);
    frames.emplace_back(14, Bytes(160, 0x55));
    CAudioDecode decode;
    Vidrel::DecodedAudio block;
    std::vector<int32_t> lengths;
    for (Frame& f : frames)
    {
        EXPECT_EQ(decodeOne(decode, f, &block), 0);
        lengths.push_back(block.length);
    }
    // A G.711 frame of 160 codes gives 320 bytes and an AAC frame of 1024 mono samples gives 2048.
    // The last entry shows that G.711 is opened again after the AAC frames.
    EXPECT_EQ(lengths, (std::vector<int32_t>{320, 2048, 2048, 2048, 320}));

    // No codec can be created for these types. That fails with -1, whereas an open codec that
    // refuses a frame gives -2.
    for (int type : {0, 21, 35})
    {
        Frame f(type, Bytes(100, 1));
        EXPECT_EQ(decodeOne(decode, f, &block), -1);
        EXPECT_EQ(decodeOne(decode, f, &block), -1) << "every such frame fails";
        EXPECT_TRUE(log.contains("Create AudioDecode Failed. nEncodeType:" + std::to_string(type))) << type;
    }
    // The type is forgotten after a failure: the next good frame opens its codec again.
    EXPECT_EQ(decodeOne(decode, frames[0], &block), 0);
}

TEST_F(AudioCodecs, SonletFedInSmallPiecesDecodesAsWholeFramesDo)
{
    const Bytes aac = ffmpegEncode(dir, "-ar 44100 -c:a aac -b:a 96k -f adts", "s.aac", 2.0, 44100, 2);
    std::vector<Frame> frames;
    for (const Bytes& f : adtsFrames(aac))
        frames.emplace_back(26, f, 44100, 16, 2);
    CAudioDecode decode;
    const Decoded d = decodeAll(decode, frames);

    // The reference comes from the same component library, called directly with one whole frame
    // per call and without the decoding front, so any difference would come from how the front
    // feeds it.
    void* lib = dlopen(AACDEC_LIB, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr);
    auto init = reinterpret_cast<AAC_DEC_InitFn>(dlsym(lib, "AAC_DEC_Init"));
    auto dec = reinterpret_cast<AAC_DEC_DecodeFn>(dlsym(lib, "AAC_DEC_Decode"));
    auto cleanup = reinterpret_cast<AAC_DEC_CleanupFn>(dlsym(lib, "AAC_DEC_Cleanup"));
    void* h = nullptr;
    ASSERT_EQ(init(&h), 0);
    Bytes whole;
    // A stereo frame of 1024 samples takes 1024 * 2 * 2 = 4096 bytes, half of this buffer.
    std::vector<uint8_t> out(8192);
    for (const Frame& f : frames)
    {
        // The output record is set up anew for each frame, so a call that yields nothing adds 0
        // bytes instead of the previous frame's length.
        AAC_DEC_OUTPUT o = {out.data(), 0, 0, 0, 0, 0};
        dec(h, f.body.data(), int32_t(f.body.size()), &o);
        whole.insert(whole.end(), out.begin(), out.begin() + o.outputLength);
    }
    cleanup(&h);
    // Two results that are both empty or nearly so would compare equal, so a real amount of sound
    // is required first.
    ASSERT_GT(whole.size(), 100000u);
    EXPECT_TRUE(d.pcm == whole);
}

// The first row tells skipping from multiplying: 20001 * 0.9999995 is about 20000.99, which would
// be truncated to 20000 if the factor were applied. The 8-bit rows are scaled after the top bit is
// flipped: 0x40 becomes 0xC0, 64 above the middle, and doubling that passes 0xFF and clamps.
TEST_F(AudioCodecs, ScalingSaturatesAndCloseForgetsIt)
{
    const struct
    {
        float factor;
        int encodeType;
        int bits;
        int16_t in;
        int16_t out;
    } cases[] = {
        {0.9999995f, 12, 16, 20001, 20001}, // too close to 1 to touch
        {0.5f, 12, 16, -3, -1},             // truncated toward zero
        {0.5f, 12, 16, 20001, 10000},
        {2.0f, 12, 16, 20000, 32767},       // saturated, not wrapped
        {2.0f, 12, 16, -20000, -32768},
        {2.0f, 7, 8, 0x40, 0xFF},           // 8-bit samples around their middle: 0xC0 doubles to the top
        {2.0f, 7, 8, 0xC0, 0x00},           // 0x40 to the bottom
        {0.5f, 7, 8, 0x00, 0x80},           // the middle stays
        {0.5f, 7, 8, 0x7F, 0xBF},           // 0xFF halves toward the middle
    };
    for (const auto& c : cases)
    {
        CAudioDecode decode;
        EXPECT_EQ(decode.SetAudioScaling(c.factor), 0);
        Frame f(c.encodeType, c.bits == 16 ? le16({c.in}) : Bytes{uint8_t(c.in)}, 8000, c.bits);
        Vidrel::DecodedAudio block;
        ASSERT_EQ(decodeOne(decode, f, &block), 0);
        // An 8-bit result is read as an unsigned byte, so 0xFF compares as 255 and not as -1.
        const int16_t got = c.bits == 16 ? samples(Bytes(block.data, block.data + 2))[0] : int16_t(block.data[0]);
        EXPECT_EQ(got, c.out) << c.factor << " " << c.in;
    }
    CAudioDecode decode;
    decode.SetAudioScaling(3.0f);
    float factor = 0;
    // Close puts the factor back to 1, unlike the recorder's factor, which is still there after
    // Stop.
    decode.Close();
    EXPECT_EQ(decode.GetAudioScaling(&factor), 0);
    EXPECT_EQ(factor, 1.0f);
}

TEST_F(AudioCodecs, AFaultInsideACodecFailsThatFrameOnly)
{
    const Bytes mp2 = ffmpegEncode(dir, "-ar 32000 -c:a mp2 -b:a 64k -f mp2", "f.mp2", 0.5, 32000);
    const std::vector<Bytes> mpeg = mpegFrames(mp2);
    ASSERT_GE(mpeg.size(), 3u);
    CAudioDecode decode;
    Frame first(31, mpeg[0], 32000), second(31, mpeg[1], 32000);
    Vidrel::DecodedAudio block;
    // The variable makes the mp2dec component throw while it handles the first frame. It is
    // removed before the second frame, which goes through the same decoder object and must give
    // its full 1152 samples.
    setenv("VIDREL_STANDIN_FAIL", "mp2dec:throw", 1);
    EXPECT_EQ(decodeOne(decode, first, &block), -1);
    unsetenv("VIDREL_STANDIN_FAIL");
    EXPECT_TRUE(log.contains("Audio decode occur exception. nEncodeType:31"));
    EXPECT_EQ(decodeOne(decode, second, &block), 0);
    EXPECT_EQ(block.length, 1152 * 2);
}

// Both codecs predict or filter from earlier frames. If the two channels shared one history, the
// output would differ from that of the streams decoded alone.
TEST_F(AudioCodecs, TheSecondAudioChannelKeepsItsOwnDecoderHistory)
{
    // Two different streams interleaved as the channels of one decode each as they do alone.
    const struct
    {
        int encodeType;
        std::string options;
        int rate;
        std::function<std::vector<Bytes>(const Bytes&)> frames;
    } codecs[] = {
        {28, "-ar 8000 -c:a g726 -b:a 32k -f g726", 8000, [](const Bytes& b) { return cut(b, {80}); }},
        {31, "-ar 32000 -c:a mp2 -b:a 64k -f mp2", 32000, mpegFrames},
    };
    for (const auto& c : codecs)
    {
        const std::vector<Bytes> a = c.frames(ffmpegEncode(dir, c.options, "a", 1.0, c.rate));
        // The quieter, slower copy makes the second stream differ from the first. Slowing it also
        // changes its length, so the pairs stop at the shorter of the two.
        const std::vector<Bytes> b = c.frames(ffmpegEncode(dir, "-af volume=0.3,atempo=0.8 " + c.options, "b", 1.0, c.rate));
        const size_t n = std::min(a.size(), b.size());
        std::vector<Frame> mixed, aloneA, aloneB;
        for (size_t i = 0; i < n; ++i)
        {
            mixed.emplace_back(c.encodeType, a[i], c.rate);
            // The frames of both channels announce two channels, because the codec is set up from
            // whichever frame opens it.
            mixed.back().info.maTotalChannels = 2;
            mixed.emplace_back(c.encodeType, b[i], c.rate);
            mixed.back().info.maTotalChannels = 2;
            mixed.back().info.maCurChannel = 1;
            aloneA.emplace_back(c.encodeType, a[i], c.rate);
            aloneB.emplace_back(c.encodeType, b[i], c.rate);
        }
        CAudioDecode both, one, other;
        Bytes channel0, channel1;
        // Even positions hold channel 0 and odd ones channel 1, in the order the pairs were put
        // in.
        for (size_t i = 0; i < mixed.size(); ++i)
        {
            Vidrel::DecodedAudio block;
            ASSERT_EQ(decodeOne(both, mixed[i], &block), 0) << c.encodeType << " frame " << i;
            (i % 2 ? channel1 : channel0).insert((i % 2 ? channel1 : channel0).end(), block.data, block.data + block.length);
        }
        EXPECT_TRUE(channel0 == decodeAll(one, aloneA).pcm) << c.encodeType;
        EXPECT_TRUE(channel1 == decodeAll(other, aloneB).pcm) << c.encodeType;
    }

    // A G.726 stream that announced one channel when its codec opened has no second state.
    CAudioDecode decode;
    Frame mono(28, Bytes(80, 0x5A)), second(28, Bytes(80, 0x5A));
    second.info.maTotalChannels = 2;
    second.info.maCurChannel = 1;
    Vidrel::DecodedAudio block;
    EXPECT_EQ(decodeOne(decode, mono, &block), 0);
    // The codec is already open with one state, so the frame is refused with -2 and is not decoded
    // with channel 0's history.
    EXPECT_EQ(decodeOne(decode, second, &block), -2);
}

// ---------------------------------------------------------------------------------------------
// Component libraries and kits

TEST_F(AudioCodecs, ComponentLibrariesDecodeAsFfmpeg)
{
    const std::vector<Bytes> amrFrames = [] {
        std::vector<Bytes> f;
        for (uint32_t i = 0; i < 50; ++i)
        {
            // An AMR frame at 12.2 kbit/s is one header byte and 31 bytes of speech. In 0x3C, bits
            // 3 to 6 hold the mode, 7, and bit 2 is the quality flag.
            Bytes frame = randomBytes(32, i);
            frame[0] = 0x3C; // 12.2 kbit/s, good quality
            f.push_back(frame);
        }
        return f;
    }();
    // ffmpeg needs the AMR file signature in front of the frames; the library's decoder gets the
    // frames without it.
    Bytes amrFile = {'#', '!', 'A', 'M', 'R', '\n'};
    for (const Bytes& f : amrFrames)
        amrFile.insert(amrFile.end(), f.begin(), f.end());
    MediaKit::writeFile(dir + "/r.amr", amrFile);
    const Bytes g729 = randomBytes(10 * 60, 7);
    MediaKit::writeFile(dir + "/r.g729", g729);

    const Bytes mp2 = ffmpegEncode(dir, "-ar 32000 -c:a mp2 -b:a 64k -f mp2", "c.mp2", 2.0, 32000);
    expectDecodesAsFfmpeg(31, mpegFrames(mp2), ffmpegDecode("-c:a mp2", dir + "/c.mp2"), 32000);
    // The Xing frame and the ID3 tag are switched off because mpegFrames expects a frame at byte
    // 0, and an information frame would add one that holds no sound.
    const Bytes mp3 = ffmpegEncode(dir, "-ar 16000 -c:a libmp3lame -b:a 32k -write_xing 0 -id3v2_version 0 -f mp3",
                                   "c.mp3", 2.0, 16000);
    expectDecodesAsFfmpeg(33, mpegFrames(mp3), ffmpegDecode("-c:a mp3", dir + "/c.mp3"), 16000);
    const Bytes g723 = ffmpegEncode(dir, "-ar 8000 -c:a g723_1 -b:a 6300 -f g723_1", "c.tco");
    // The cuts are whole multiples of the 24-byte frame: 1, 2 and 10 frames in a call. The G.729
    // cuts below hold 1, 3 and 2 frames of 10 bytes.
    expectDecodesAsFfmpeg(25, cut(g723, {24, 48, 240}), ffmpegDecode("-f g723_1", dir + "/c.tco"));
    expectDecodesAsFfmpeg(15, amrFrames, ffmpegDecode("", dir + "/r.amr"));
    expectDecodesAsFfmpeg(8, cut(g729, {10, 30, 20}), ffmpegDecode("-f g729", dir + "/r.g729"));
    for (int channels : {1, 2})
    {
        const std::string name = "ima" + std::to_string(channels) + ".wav";
        const Bytes wav = ffmpegEncode(dir, "-c:a adpcm_ima_wav -block_size 512", name, 2.0, 8000, channels);
        int ch = 0;
        expectDecodesAsFfmpeg(9, wavBlocks(wav, &ch), ffmpegDecode("", dir + "/" + name), 8000, channels);
    }

    // Vorbis: the header packets produce nothing; ffmpeg trims the last packet to the stream's end.
    const Bytes ogg = ffmpegEncode(dir, "-ar 16000 -c:a libvorbis -f ogg", "c.ogg", 2.0, 16000);
    std::vector<Frame> frames;
    for (const Bytes& p : oggPackets(ogg))
        frames.emplace_back(32, p, 16000);
    CAudioDecode decode;
    const Decoded d = decodeAll(decode, frames);
    // A Vorbis stream starts with three header packets: identification, comment and setup. The
    // decoder needs them in this order before any sound, and each reports -2.
    EXPECT_EQ(std::vector<int>(d.results.begin(), d.results.begin() + 3), (std::vector<int>{-2, -2, -2}));
    const Bytes reference = ffmpegDecode("", dir + "/c.ogg");
    ASSERT_GE(d.pcm.size(), reference.size());
    // The surplus must stay under 2048 bytes, or 1024 mono samples, so an extra stretch of sound
    // elsewhere would be noticed.
    EXPECT_LT(d.pcm.size() - reference.size(), 2048u);
    EXPECT_TRUE(std::equal(reference.begin(), reference.end(), d.pcm.begin()));
}

TEST_F(AudioCodecs, FramesTheLibrariesCouldOverrunAreRefused)
{
    CAudioDecode decode;
    Vidrel::DecodedAudio block;
    // G.729 is fed ten bytes at a time: 25 bytes are two frames and a cut one.
    Frame g729(8, randomBytes(25, 3)), firstTwo(8, Bytes(g729.body.begin(), g729.body.begin() + 20));
    ASSERT_EQ(decodeOne(decode, g729, &block), 0);
    const Bytes got(block.data, block.data + block.length);
    CAudioDecode again;
    ASSERT_EQ(decodeOne(again, firstTwo, &block), 0);
    EXPECT_TRUE(got == Bytes(block.data, block.data + block.length));
    // Two frames of 80 samples at 2 bytes each; the 5 bytes left over add nothing.
    EXPECT_EQ(got.size(), 320u);

    // The sizes are just past each limit or clearly beyond it: 410 * 160 is 65600, over the 65536
    // of the output. An IMA mono frame of 2564 bytes has 2560 after its 4-byte header, which alone
    // give 5120 samples or 10240 bytes, and the header's own sample comes on top.
    const struct
    {
        int encodeType;
        size_t length;
        int channels;
    } refused[] = {
        {8, 10 * 410, 1},   // G.729: 410 frames of 160 bytes would pass the buffer
        {15, 220 * 32, 1},  // AMR: 220 frames of 320 bytes
        {9, 2564, 1},       // IMA mono: more than its 10240-byte decode buffer
        {9, 7, 2},          // IMA stereo shorter than both headers
        {9, 2 * 2564, 2},
        {25, 32768, 1},     // G.723.1 at half the buffer
    };
    for (const auto& r : refused)
    {
        CAudioDecode d;
        Bytes body = randomBytes(r.length, 11);
        // Each AMR frame gets a valid header, so the refusal is due to the amount of output and
        // not to a random mode.
        if (r.encodeType == 15)
            for (size_t i = 0; i < body.size(); i += 32)
                body[i] = 0x3C;
        Frame f(r.encodeType, body, 8000, 16, r.channels);
        EXPECT_EQ(decodeOne(d, f, &block), -2) << r.encodeType << " " << r.length;
    }
    // A stereo IMA frame whose right half cannot be decoded.
    Bytes ima(16, 0);
    // Each channel has a 4-byte header whose third byte is the step index, so byte 6 belongs to
    // the right channel. Indexes run from 0 to 88. The left half is fine, yet the whole frame is
    // refused.
    ima[6] = 89;
    Frame stereo(9, ima, 8000, 16, 2);
    EXPECT_EQ(decodeOne(decode, stereo, &block), -2);
}

TEST_F(AudioCodecs, G7221IsRefusedRatherThanPlayedAsNoise)
{
    // No G.722.1 decoder is packaged: our library refuses to open one, so no frame gives sound.
    CAudioDecode decode;
    Vidrel::DecodedAudio block;
    Frame wide(34, randomBytes(2000, 5), 16000), superWide(34, randomBytes(2000, 6), 32000);
    wide.info.audioBitRate = superWide.info.audioBitRate = 32000;
    for (Frame* f : {&wide, &superWide})
    {
        EXPECT_EQ(decodeOne(decode, *f, &block), -1);
        // The block was cleared before the call, so a length of 0 shows that the failed open wrote
        // no sound.
        EXPECT_EQ(block.length, 0);
    }
    EXPECT_TRUE(log.contains("m_pDecode->Open() fail")) << log.text();
    EXPECT_TRUE(log.contains("Create AudioDecode Failed. nEncodeType:34")) << log.text();
}

TEST_F(AudioCodecs, VoiceKitFramesRoundTripThroughTheLibrarysExports)
{
    void* lib = dlopen(VIDREL_SO, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto encReset = reinterpret_cast<int (*)(HI_VOICE_STATE*, int)>(dlsym(lib, "HI_VOICE_EncReset"));
    auto encode = reinterpret_cast<int (*)(HI_VOICE_STATE*, const int16_t*, uint8_t*, int16_t*)>(
        dlsym(lib, "HI_VOICE_EncodeFrame"));
    ASSERT_TRUE(encReset && encode && dlsym(lib, "HI_VOICE_DecReset") && dlsym(lib, "HI_VOICE_DecodeFrame"));

    std::vector<int16_t> signal(2401);
    for (size_t i = 0; i < signal.size(); ++i)
        signal[i] = int16_t(12000 * std::sin(double(i) * 0.05) + 3000 * std::sin(double(i) * 0.31));
    for (int encodeType : {17, 18, 19})
    {
        HI_VOICE_STATE state;
        // The encoder's mode is the encode type less 15, so types 17, 18 and 19 use modes 2, 3 and
        // 4. The state is reset for each type.
        ASSERT_EQ(encReset(&state, encodeType - 15), 0);
        std::vector<Frame> frames;
        // ADPCM frames carry an odd number of samples exactly.
        const size_t per = encodeType == 19 ? 161 : 160;
        // Samples that do not fill a last frame are left out: 2401 samples give 15 frames of 160
        // or 14 of 161. The sizes compared below are therefore counted from the frames.
        for (size_t at = 0; at + per <= signal.size(); at += per)
        {
            uint8_t frame[HI_VOICE_HEADER_BYTES + 2 * HI_VOICE_MAX_FRAME_SAMPLES];
            // The length goes in as a number of samples and comes back as the number of bytes
            // written.
            int16_t length = int16_t(per);
            ASSERT_EQ(encode(&state, &signal[at], frame, &length), 0);
            frames.emplace_back(encodeType, Bytes(frame, frame + length));
        }
        CAudioDecode decode;
        const std::vector<int16_t> got = samples(decodeAll(decode, frames).pcm);
        ASSERT_EQ(got.size(), frames.size() * per) << encodeType;
        double error = 0, power = 0;
        for (size_t i = 0; i < got.size(); ++i)
        {
            error += std::pow(double(got[i]) - signal[i], 2);
            power += std::pow(double(signal[i]), 2);
        }
        // The coding loses detail, so the result is judged by its error and not sample by sample:
        // 20 dB means the error's power is below a hundredth of the signal's.
        EXPECT_GT(10 * std::log10(power / error), 20.0) << "signal to noise, type " << encodeType;

        // A frame that holds less than its header claims is refused, not read past.
        Frame cutShort(encodeType, Bytes(frames[0].body.begin(), frames[0].body.end() - 2));
        Vidrel::DecodedAudio block;
        EXPECT_EQ(decodeOne(decode, cutShort, &block), -2);
    }
}

TEST_F(AudioCodecs, ACodecWhoseLibraryCannotOpenFailsItsFrames)
{
    // A component can refuse to open or can throw while it opens. Either way the frame fails with
    // -1 and the front logs the encode type; the codec's own message tells the two apart for AMR.
    const struct
    {
        const char* fail;
        int encodeType;
        const char* message;
    } cases[] = {
        {"amrdec:open", 15, "m_pDecode->Open() fail"},
        {"amrdec:throw", 15, "amr decode init failed."},
        {"mp3dec:throw", 33, "mp3 decode init failed."},
        {"g729dec:open", 8, "m_pDecode->Open() fail"},
        {"imadec:open", 9, "m_pDecode->Open() fail"},
        {"mp2dec:open", 31, "m_pDecode->Open() fail"},
    };
    for (const auto& c : cases)
    {
        setenv("VIDREL_STANDIN_FAIL", c.fail, 1);
        CAudioDecode decode;
        Frame f(c.encodeType, Bytes(40, 1));
        Vidrel::DecodedAudio block;
        EXPECT_EQ(decodeOne(decode, f, &block), -1) << c.fail;
        EXPECT_TRUE(log.contains(c.message)) << c.fail;
        EXPECT_TRUE(log.contains("Create AudioDecode Failed. nEncodeType:" + std::to_string(c.encodeType))) << c.fail;
        unsetenv("VIDREL_STANDIN_FAIL");
    }
}
