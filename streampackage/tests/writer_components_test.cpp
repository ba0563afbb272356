/*
 * Checks the layer above the single writers: the lookup from format name to writer, and the two
 * components that take frames with a map of named properties. CFilePackage writes to a path and is
 * finished by close, while CStreamPackage hands finished packets out through getPacket. The
 * property numbers for frame and encode type used here are not those of the writers' own records.
 */
#include <gtest/gtest.h>

#include "StreamPackage/StreamPackage.h"
#include "WriterTestKit.h"

using namespace Orvex::StreamPackage;
using namespace WriterTest;

TEST(WriterComponents, EveryFormatNameHasItsWriter)
{
    const struct
    {
        const char* name;
        bool file;
        // The same name can lead to different writers: "ASF" and "FLV" each occur once as a file
        // and once as a stream, so the flag decides which lookup is asked. The mixed case of the
        // names shows that both lookups ignore it.
        int type;
    } cases[] = {
        {"ASF", true, packageAsfFile},     {"avi", true, packageAvi},        {"FLV", true, packageFlvFile},
        {"mkv", true, packageMkv},         {"WAV", true, packageWav},        {"asf", false, packageAsfStream},
        {"FLV", false, packageFlvStream},  {"rtp", false, packageRtp},       {"TS", false, packageTs},
        {"ps", false, packagePs},          {"QZPS", false, packageQzps},     {"zoviri", false, packageZoviri},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int type = c.file ? filePackageType(c.name) : streamPackageType(c.name);
        EXPECT_EQ(type, c.type);
        std::unique_ptr<CPackage> w(makeWriter(type, nullptr));
        ASSERT_TRUE(w);
        EXPECT_EQ(w->getType(), c.type);
    }
}

TEST(WriterComponents, FilePackageWritesAWavFile)
{
    const Sources& src = Sources::get();
    const std::string path = src.dir() + "/component.wav";
    CFilePackage package("WAV");
    ASSERT_TRUE(package.open(path.c_str()));
    for (const Frame& f : src.pcm8k()) {
        FrameInfoMap info;
        info["frametype"] = 65;
        info["encodetype"] = 30; // 16-bit PCM
        ASSERT_TRUE(package.inputFrame(f.data.data(), int(f.data.size()), info));
    }
    // The size fields are checked only after close.
    ASSERT_TRUE(package.close());
    const std::vector<uint8_t> b = readFile(path);
    EXPECT_EQ(b.size(), 44 + src.pcm8k().size() * 320);
    EXPECT_EQ(le32(&b[40]), b.size() - 44);
}

TEST(WriterComponents, StreamPackageRtpOptions)
{
    CStreamPackage package("rtp");
    int64_t v = 0;
    ASSERT_TRUE(package.getOption("max_rtp_packet_length", &v));
    EXPECT_EQ(v, 1000);
    ASSERT_TRUE(package.setOption("rtp_sequence_number", 100));
    ASSERT_TRUE(package.getOption("rtp_sequence_number", &v));
    // As with the writer itself, the option names the next number but reads back as the last one
    // used, so 100 gives 99 here and 100 in the packet below.
    EXPECT_EQ(v, 99);
    FrameInfoMap info;
    info["frametype"] = 65;
    info["encodetype"] = 30;
    const std::vector<uint8_t> pcm(100, 3);
    ASSERT_TRUE(package.inputFrame(pcm.data(), int(pcm.size()), info));
    PackageDataPtr packet;
    ASSERT_TRUE(package.getPacket(packet));
    // Two length bytes, the 12-byte RTP header and 100 bytes of sound: small enough for one packet
    // under the default limit of 1000.
    ASSERT_EQ(packet->getLength(), 2 + 12 + 100);
    EXPECT_EQ(be16(packet->getBuffer() + 4), 100u);
}
