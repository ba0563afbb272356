/*
 * Compares the A-law and mu-law coders with Python's audioop over their entire input range, all
 * 256 bytes one way and all 65536 samples the other, and then pins the return codes for bad
 * arguments. The reference is computed in a child process that writes its result to a file, which
 * the test reads back.
 */
#include "ConvTestUtil.h"
#include "StreamConvertor/AudioTranscode.h"

#include <gtest/gtest.h>

using namespace Orvex::StreamConvertor;

namespace {

// python3's audioop serves as an independent G.711 reference.
std::vector<uint8_t> audioop(const std::string& expr)
{
    const std::string dir = convtest::tempDir();
    const std::string out = dir + "/ref.bin";
    // The expression ends up inside a double-quoted shell argument, so it may use single quotes
    // only. The -W ignore option silences Python's deprecation warning for audioop.
    convtest::run("python3 -W ignore -c \"import audioop,struct,sys; open('" + out + "','wb').write(" + expr + ")\"");
    return convtest::readFile(out);
}

} // namespace

TEST(G711, ExpansionMatchesReferenceForEveryByte)
{
    std::vector<uint8_t> all(256);
    for (int i = 0; i < 256; ++i)
        all[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
    struct Case { const char* fn; int (*decode)(const uint8_t*, int16_t*, int, int*); };
    for (const Case c : {Case{"alaw2lin", &alawDecode}, Case{"ulaw2lin", &ulawDecode}}) {
        auto ref = audioop(std::string("audioop.") + c.fn + "(bytes(range(256)),2)");
        ASSERT_EQ(ref.size(), 512u) << c.fn;
        std::vector<int16_t> ours(256);
        int len = 0;
        ASSERT_EQ(c.decode(all.data(), ours.data(), 256, &len), 1);
        // The length reported is in bytes, two for each decoded sample.
        EXPECT_EQ(len, 512);
        for (int i = 0; i < 256; ++i)
            ASSERT_EQ(ours[static_cast<size_t>(i)], int16_t(ref[2 * i] | (ref[2 * i + 1] << 8))) << c.fn << " byte " << i;
    }
}

TEST(G711, CompressionMatchesReferenceForEverySample)
{
    std::vector<int16_t> all(65536);
    for (int i = 0; i < 65536; ++i)
        all[static_cast<size_t>(i)] = static_cast<int16_t>(i - 32768);
    struct Case { const char* fn; int (*encode)(const int16_t*, uint8_t*, int, int*); };
    for (const Case c : {Case{"lin2alaw", &alawEncode}, Case{"lin2ulaw", &ulawEncode}}) {
        auto ref = audioop(std::string("audioop.") + c.fn + "(struct.pack('<65536h',*range(-32768,32768)),2)");
        ASSERT_EQ(ref.size(), 65536u) << c.fn;
        std::vector<uint8_t> ours(65536);
        int len = 0;
        // The input length is in bytes as well, 131072 for 65536 samples.
        ASSERT_EQ(c.encode(all.data(), ours.data(), 131072, &len), 1);
        EXPECT_EQ(len, 65536);
        int mismatches = 0;
        // All mismatches are counted, but only the first five are printed, so a broken coder does
        // not flood the log.
        for (size_t i = 0; i < ours.size(); ++i)
            if (ours[i] != ref[i] && mismatches++ < 5)
                ADD_FAILURE() << c.fn << " sample " << all[i] << ": ours " << int(ours[i]) << " ref " << int(ref[i]);
        EXPECT_EQ(mismatches, 0) << c.fn;
    }
}

TEST(G711, BadArguments)
{
    int16_t pcm[4] = {};
    uint8_t law[4] = {};
    int len = 0;
    EXPECT_EQ(alawDecode(nullptr, pcm, 4, &len), -1);
    EXPECT_EQ(ulawDecode(law, pcm, 0, &len), -2);
    // A-law refuses an odd byte count, unlike mu-law below.
    EXPECT_EQ(alawEncode(pcm, law, 3, &len), -2);
    EXPECT_EQ(alawEncode(pcm, law, 0, &len), -2);
    EXPECT_EQ(ulawEncode(pcm, nullptr, 4, &len), -1);
    // mu-law takes an odd length and ignores the last byte
    EXPECT_EQ(ulawEncode(pcm, law, 5, &len), 1);
    EXPECT_EQ(len, 2);
}
