// Calendar, paths, byte order, check values and AES.
#include "StreamParser/SPAes.h"
#include "StreamParser/Utils.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

using namespace Orvex::StreamParser;
using namespace sptest;

TEST(ParserUtils, PackedDateAndCalendars)
{
    Calendar c = unpackDateTime(0x40C6C7AD);
    EXPECT_EQ(c.year, 2016);
    EXPECT_EQ(c.month, 3);
    EXPECT_EQ(c.day, 3);
    EXPECT_EQ(c.hour, 12);
    EXPECT_EQ(c.minute, 30);
    EXPECT_EQ(c.second, 45);
    EXPECT_EQ(c.millisecond, 0);
    setenv("TZ", "UTC", 1);
    tzset();
    // MP4 times: seconds since 1904 land on the right day, also across leap years.
    struct
    {
        int64_t unix;
        int y, m, d;
    } cases[] = {{1457008245, 2016, 3, 3}, {1735689599, 2024, 12, 31}, {951782400, 2000, 2, 29}};
    for (auto& k : cases)
    {
        Calendar m = secondsToCalendar1904(k.unix + 2082844800LL);
        EXPECT_EQ(m.year, k.y);
        EXPECT_EQ(m.month, k.m);
        EXPECT_EQ(m.day, k.d);
        EXPECT_EQ(calendarToSeconds(secondsToCalendar(k.unix)), k.unix);
    }
}

TEST(ParserUtils, CloudPathsSplitAndRedact)
{
    KelmPathParts p;
    ASSERT_TRUE(splitKelmPath("kelm://user:pa@ss@host.example:81/a/b", &p));
    EXPECT_EQ(p.user, "user");
    EXPECT_EQ(p.password, "pa@ss");
    EXPECT_EQ(p.host, "host.example");
    EXPECT_EQ(p.port, 81);
    EXPECT_EQ(p.path, "a/b");
    EXPECT_EQ(redactKelmPath("kelm://user:pa@ss@host.example:81/a/b"), "kelm://user:***@host.example:81/a/b");
    KelmPathParts one;
    ASSERT_TRUE(splitKelmPath("kelm://u:p@h:1/o", &one));
    EXPECT_EQ(std::vector<std::string>({"u", "p", "h", "o"}), std::vector<std::string>({one.user, one.password, one.host, one.path}));
    EXPECT_EQ(one.port, 1);
    KelmPathParts untouched;
    untouched.port = 5;
    for (const char* bad : {"kelm://user:pw@host/a", "kelm://:pw@host:81/a", "http://u:p@h:1/a", "kelm://u:@h:1/a"})
    {
        EXPECT_FALSE(splitKelmPath(bad, &untouched)) << bad;
        EXPECT_EQ(untouched.port, 5);
    }
    EXPECT_FALSE(splitKelmPath(nullptr, &untouched));
}

TEST(ParserUtils, BytesAndTags)
{
    uint8_t text[] = "ab1Z-y";
    toUpperAscii(text, 6);
    EXPECT_STREQ(reinterpret_cast<char*>(text), "AB1Z-Y");
    toUpperAscii(nullptr, 3);
    EXPECT_EQ(swap16(0x1234), 0x3412);
    EXPECT_EQ(swap32(0x12345678u), 0x78563412u);
    EXPECT_EQ(swap64(0x0102030405060708ull), 0x0807060504030201ull);
    EXPECT_EQ(waveFormatToEncodeType(7), 10);
    EXPECT_EQ(waveFormatToEncodeType(0x180), 26);
    EXPECT_EQ(waveFormatToEncodeType(3), 0);
    OwnedFrameBuffers list;
    EXPECT_EQ(list.copyIn(nullptr, 3), nullptr);
    EXPECT_EQ(list.copyIn(text, 0), nullptr);
    uint8_t* c = list.copyIn(text, 2);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c[1], 'B');
    EXPECT_EQ(list.size(), 1u);
}

TEST(ParserUtils, CheckValuesMatchTheirDefinitions)
{
    Bytes data(1001);
    for (size_t k = 0; k < data.size(); ++k)
        data[k] = static_cast<uint8_t>(k * 31 + 7);
    // Python's binascii.crc32 is the reference.
    for (size_t n : {0, 1, 7, 8, 9, 1000, 1001})
    {
        std::string out = runOutput("python3 -c \"import binascii;print(binascii.crc32(bytes((k*31+7)&255 for k in range(" +
                                    std::to_string(n) + "))))\"");
        EXPECT_EQ(crc32Iso(data.data(), n), static_cast<uint32_t>(std::stoul(out))) << n;
    }
    // The word sum, a short last word padded with zeros (the definition the recording writer
    // uses), at every length around the steps the sum is taken in, from an odd address too.
    const std::vector<size_t> lengths = {0, 1, 3, 4, 5, 15, 16, 17, 19, 31, 32, 33, 47, 63, 64, 65, 999, 1000};
    std::string list;
    for (size_t n : lengths)
        list += std::to_string(n) + ",";
    std::istringstream sums(runOutput(
        "python3 -c \"d=bytes((k*31+7)&255 for k in range(1004))\nfor f in (0,1):\n for n in (" + list +
        "):\n  b=d[f:f+n]+bytes(3);print(sum(int.from_bytes(b[i:i+4],'little') for i in range(0,n,4))&0xFFFFFFFF)\""));
    for (size_t from : {0, 1})
        for (size_t n : lengths)
        {
            uint32_t expected = 0;
            sums >> expected;
            EXPECT_EQ(sum32Le(data.data() + from, n), expected) << from << " " << n;
        }
    const uint8_t five[] = {1, 0, 0, 0, 2};
    EXPECT_EQ(sum32Le(five, 5), 3u);
    EXPECT_EQ(xor8(five, 1), 0);
    EXPECT_EQ(xor8(five, 5), 3);
    EXPECT_EQ(sum8(five, 5), 3);
}

namespace {
Bytes hex(const char* h)
{
    Bytes b;
    for (size_t i = 0; h[i] && h[i + 1]; i += 2)
        b.push_back(static_cast<uint8_t>(std::stoi(std::string(h + i, 2), nullptr, 16)));
    return b;
}
} // namespace

TEST(FrameDecryption, PublishedVectorsForEveryKeyLength)
{
    const Bytes plain = hex("00112233445566778899aabbccddeeff");
    struct
    {
        const char* key;
        const char* cipher;
    } vectors[] = {
        {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "8ea2b7ca516745bfeafc49904b496089"},
    };
    for (auto& v : vectors)
    {
        CSPAes aes;
        Bytes key = hex(v.key);
        ASSERT_TRUE(aes.SetKey(key.data(), static_cast<int>(key.size())));
        Bytes out(16);
        int cap = 16;
        ASSERT_TRUE(aes.Encrypt(plain.data(), 16, out.data(), &cap));
        EXPECT_EQ(out, hex(v.cipher));
        Bytes back(16);
        cap = 16;
        ASSERT_TRUE(aes.Decrypt(out.data(), 16, back.data(), &cap));
        EXPECT_EQ(back, plain);
    }
}

TEST(FrameDecryption, PartialBlocksAndKeyRules)
{
    CSPAes aes;
    Bytes key = hex("000102030405060708090a0b0c0d0e0f");
    Bytes src(20, 0x11);
    Bytes dst(20, 0xEE);
    int cap = 20;
    EXPECT_FALSE(aes.Encrypt(src.data(), 20, dst.data(), &cap)); // no key yet
    ASSERT_TRUE(aes.SetKey(key.data(), 16));
    ASSERT_TRUE(aes.Encrypt(src.data(), 20, dst.data(), &cap));
    EXPECT_EQ(cap, 16);
    EXPECT_EQ(dst[16], 0xEE);
    EXPECT_EQ(dst[19], 0xEE);
    cap = 15;
    EXPECT_FALSE(aes.Encrypt(src.data(), 20, dst.data(), &cap));
    cap = 20;
    EXPECT_TRUE(aes.Decrypt(src.data(), 10, dst.data(), &cap));
    EXPECT_EQ(cap, 0);
    Bytes long17(17, 1);
    EXPECT_FALSE(aes.SetKey(long17.data(), 17)); // odd: the key stays
    EXPECT_TRUE(aes.IsKeySet());
    EXPECT_FALSE(aes.SetKey(long17.data(), 0));
    EXPECT_TRUE(aes.IsKeySet());
    EXPECT_FALSE(aes.SetKey(long17.data(), 8)); // even but no AES length: no key
    EXPECT_FALSE(aes.IsKeySet());
}
