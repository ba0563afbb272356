// Component libraries that are missing, lack a function or fail: each feature fails with its own
// message, the frame or call fails and everything else goes on. Nothing in this program ever binds a
// library successfully, so every case sees the failure whatever ran before it.
#include "AudioRender.h"
#include "AudioTestKit.h"
#include "ThirdDecrypt.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace AudioKit;
using namespace Vidrel::Media;

namespace {

// The test framework builds a new fixture for each test, so log holds the messages of one test
// alone. SetUp picks the empty component folder each time; a test that wants another folder
// switches it in its own body.
class MissingComponents : public ::testing::Test
{
protected:
    void SetUp() override
    {
        useComponentFolder(EMPTY_ANCHOR_LIB);
        WaveAudio::NullDevice::reset();
    }
    // The frame and the zeroed block live only for this call, so a test gets the status alone, 0
    // or -1, and has to look in the log for the reason of a failure.
    int decodeFrame(CAudioDecode& decode, int encodeType, const Bytes& body)
    {
        Frame f(encodeType, body);
        Vidrel::DecodedAudio block;
        std::memset(&block, 0, sizeof block);
        return decode.Decode(f.ready(), &block);
    }
    MediaKit::LogCapture log;
};

} // namespace

TEST_F(MissingComponents, AnAacFrameFailsWithTheLoadMessagesEveryTime)
{
    CAudioDecode decode;
    for (int i = 0; i < 2; ++i)
    {
        EXPECT_EQ(decodeFrame(decode, 26, Bytes(64, 0xFF)), -1);
        const std::string text = log.text();
        // Each search starts where the one before it matched, which checks the order of the three
        // messages. A miss gives npos, and a search from npos misses too, so checking the last
        // result covers all three.
        const size_t load = text.find("load aacdec dll failed.");
        const size_t open = text.find("m_pDecode->Open() fail", load);
        const size_t create = text.find("Create AudioDecode Failed. nEncodeType:26", open);
        EXPECT_NE(create, std::string::npos) << text;
    }
    // The library's own codecs need nothing.
    EXPECT_EQ(decodeFrame(decode, 14, Bytes(80, 0xD5)), 0);
}

TEST_F(MissingComponents, EachLibraryCodecNamesItsLibrary)
{
    const struct
    {
        int encodeType;
        const char* message;
    } cases[] = {
        {15, "load amr dll failed."},     {34, "load G7221 dll failed."}, {9, "load adpcm dll failed.\n"},
        {8, "load g729dec dll failed."},  {31, "load mp2dec dll failed."}, {33, "load mp3dec dll failed."},
        {32, "load oggdec dll failed."},
    };
    for (const auto& c : cases)
    {
        // A new decoder for each case keeps one codec's failure from carrying over into the next.
        CAudioDecode decode;
        EXPECT_EQ(decodeFrame(decode, c.encodeType, Bytes(64, 1)), -1);
        EXPECT_TRUE(log.contains(c.message)) << c.message;
    }
}

TEST_F(MissingComponents, ALibraryWithoutOneOfItsFunctionsIsNotBound)
{
    // Replaces the folder chosen by SetUp, before the decoder first asks for a library.
    useComponentFolder(BROKEN_ANCHOR_LIB);
    CAudioDecode decode;
    EXPECT_EQ(decodeFrame(decode, 33, Bytes(64, 1)), -1);
    EXPECT_TRUE(log.contains("load mp3dec dll failed."));
}

TEST_F(MissingComponents, BlocksPlayUnenhancedWithoutTheEnhancer)
{
    CAudioRender front;
    ASSERT_EQ(front.Open(), 0);
    // Setting the mode succeeds even though the enhancer cannot be loaded; the block is still
    // accepted and played as well.
    ASSERT_EQ(front.SetSEnhanceMode(2), 1);
    const Bytes quiet = le16({10, -10, 20, -20});
    // The block points at a copy, so quiet stays a true reference even if the samples are altered
    // in place.
    Bytes copy = quiet;
    Vidrel::DecodedAudio block;
    std::memset(&block, 0, sizeof block);
    block.data = copy.data();
    block.capacity = block.length = int32_t(copy.size());
    block.sampleRate = 8000;
    block.bitsPerSample = 16;
    block.channels = 1;
    ASSERT_EQ(front.OpenChannel(&block), 0);
    EXPECT_TRUE(log.contains("load SpeechEnhance dll failed."));
    EXPECT_TRUE(WaveAudio::NullDevice::written().back().bytes == quiet);
}

TEST_F(MissingComponents, TheKeyManagementHookNeedsItsLibrary)
{
    EXPECT_EQ(DIrARURizeduda::Initial("10.1.2.3", 9000, "00:11:22:33:44:55"), 0);
    EXPECT_TRUE(log.contains("LoadKMCLibrary Failed."));
    C3rdDecryptBase d;
    Bytes body(64, 1);
    uint32_t length = 64;
    // Here 0 means failure, unlike Decode, which reports it as -1.
    EXPECT_EQ(d.Decrypt(4, body.data(), &length, 0, 32), 0);
    EXPECT_TRUE(log.contains("3rd Decrypt get type failed."));
}
