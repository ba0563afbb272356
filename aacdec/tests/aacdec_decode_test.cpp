// Decoding checked against ffmpeg's own decoder, stream cuts, ADIF and SBR.
#include "aac_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace aactest;

namespace {

// Ours rounds the decoder's samples to 16 bits itself (and may run the
// fixed-point decoder where the floating-point one is missing): at most about
// one step from ffmpeg's own conversion, far above this bound.
constexpr double kMinSnrDb = 60.0;

std::vector<int16_t> decodeWhole(const Bytes& b) {
    Decoder d;
    d.feed(b);
    return d.pcm();
}

}  // namespace

TEST(AacDecDecode, MatchesFfmpegAcrossRatesChannelsAndBitRates) {
    struct Case {
        int rate, channels, bitRate;
    };
    const Case cases[] = {
        {8000, 1, 16000},   {8000, 2, 24000},   {11025, 1, 24000}, {12000, 2, 32000},
        {16000, 1, 32000},  {16000, 2, 64000},  {22050, 1, 48000}, {24000, 2, 96000},
        {32000, 1, 64000},  {44100, 2, 128000}, {44100, 1, 96000}, {48000, 2, 192000},
        {48000, 1, 32000},
    };
    double worst = 1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " ch, " +
                     std::to_string(c.bitRate) + " bit/s");
        const std::string path = makeAdts(c.rate, c.channels, c.bitRate);
        const Bytes s = readFile(path);
        const auto ref = ffmpegDecode(path);
        Decoder d;
        EXPECT_EQ(d.feed(s), 0);
        EXPECT_EQ(d.out().sampleRate, c.rate);
        EXPECT_EQ(d.out().channels, c.channels);
        EXPECT_EQ(d.out().blockAlign, 2 * c.channels);
        EXPECT_EQ(d.out().bitsPerSample, 16);
        EXPECT_EQ(d.out().outputLength % (2048 * c.channels), 0);
        ASSERT_EQ(d.pcm().size(), ref.size());
        const double snr = snrDb(ref, d.pcm());
        EXPECT_GT(snr, kMinSnrDb);
        worst = std::min(worst, snr);
    }
    RecordProperty("lowest_snr_db", std::to_string(worst));
}

TEST(AacDecDecode, SameOutputWhateverTheCuts) {
    const struct {
        int rate, channels, bitRate;
    } streams[] = {{8000, 1, 16000}, {48000, 2, 128000}};
    for (const auto& st : streams) {
        const Bytes s = readFile(makeAdts(st.rate, st.channels, st.bitRate, kSanitizerBuild ? 0.06 : 0.15));
        SCOPED_TRACE(std::to_string(st.rate) + " Hz, " + std::to_string(s.size()) + " bytes");
        const auto whole = decodeWhole(s);
        ASSERT_FALSE(whole.empty());
        for (size_t cut = 1; cut < s.size(); ++cut) {
            SCOPED_TRACE(cut);
            ASSERT_EQ(decodeCut(s, {cut}), whole);
        }
        std::vector<size_t> everyByte;
        for (size_t i = 1; i < s.size(); ++i) everyByte.push_back(i);
        EXPECT_EQ(decodeCut(s, everyByte), whole);
    }
}

TEST(AacDecDecode, AdifCarriesTheSameBlocks) {
    for (const auto& c : kAdifCases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " ch");
        const std::string path = makeAdts(c.rate, c.channels, c.bitRate);
        // The encoder's last block is a few bytes of silence; an ADIF block of
        // fewer than 8 bytes waits for more input, so leave it out.
        auto frames = splitAdts(readFile(path));
        frames.pop_back();
        const Bytes adts = joinFrames(frames);
        const Bytes adif = adifFromAdts(adts, c.copyrightId, c.assocElement);
        const auto viaAdts = decodeWhole(adts);

        Decoder d;
        EXPECT_EQ(d.feed(adif), 0);
        EXPECT_EQ(d.out().sampleRate, c.rate);
        EXPECT_EQ(d.out().channels, c.channels);
        EXPECT_EQ(d.pcm(), viaAdts);
        EXPECT_GT(snrDb(ffmpegDecode(path), d.pcm()), kMinSnrDb);  // compares the common length

        // Cut anywhere, and one byte per call: blocks are decoded once whole.
        const Bytes part(adif.begin(), adif.begin() + std::min<size_t>(adif.size(), kSanitizerBuild ? 800 : 2500));
        const auto partWhole = decodeWhole(part);
        for (size_t cut = 1; cut < part.size(); cut += 3) {
            SCOPED_TRACE(cut);
            ASSERT_EQ(decodeCut(part, {cut}), partWhole);
        }
        std::vector<size_t> everyByte;
        for (size_t i = 1; i < part.size(); ++i) everyByte.push_back(i);
        EXPECT_EQ(decodeCut(part, everyByte), partWhole);
    }
}

TEST(AacDecDecode, SbrDataIsNotDecoded) {
    // Low-rate mono and stereo streams with SBR data added to every block: a
    // decoder that applied it would double the rate and turn mono into stereo.
    const struct {
        int rate, channels, bitRate;
    } cases[] = {{16000, 1, 24000}, {22050, 2, 48000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " ch");
        const Bytes plain = readFile(makeAdts(c.rate, c.channels, c.bitRate));
        const Bytes sbr = withSbrFill(plain);
        const std::string sbrPath = tempDir() + "/sbr_" + std::to_string(c.rate) + ".aac";
        writeFile(sbrPath, sbr);

        int ffRate = 0, ffChannels = 0;
        ffmpegDecode(sbrPath, &ffRate, &ffChannels);
        EXPECT_EQ(ffRate, 2 * c.rate) << "the added SBR data is not taken as SBR by ffmpeg";
        EXPECT_EQ(ffChannels, 2);

        Decoder d;
        EXPECT_EQ(d.feed(sbr), 0);
        EXPECT_EQ(d.out().sampleRate, c.rate);
        EXPECT_EQ(d.out().channels, c.channels);
        EXPECT_EQ(d.pcm(), decodeWhole(plain));
    }
}
