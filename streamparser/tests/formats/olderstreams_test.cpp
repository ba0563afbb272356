// The maker's older framings (new, QZPT, HB) built by the python fixture generator.
#include "FormatHelpers.h"

#include <gtest/gtest.h>

using namespace ftest;

namespace {

std::string m4vFixture()
{
    static std::string path;
    if (path.empty())
    {
        path = ctest::tempDir() + "/es.m4v";
        ctest::run("ffmpeg -y -v error -f lavfi -i testsrc=size=176x144:rate=25 -frames:v 20 -c:v mpeg4 -bf 0 -g 5 "
                   "-f m4v '" + path + "'");
    }
    return path;
}

Bytes generate(const std::string& format, const std::string& es)
{
    const std::string out = ctest::tempDir() + "/" + format + ".old";
    EXPECT_EQ(0, ctest::run(std::string("python3 ") + MAKERSTREAMS_PATH + " " + format + " '" + es + "' '" + out + "'"));
    return ctest::readFile(out);
}

TEST(OlderStreams, NewFormatFramesCarryTheirHeaders)
{
    const std::vector<Bytes> aus = accessUnits(ctest::readFile(h264Fixture()));
    const std::vector<Got> all = feedAll(generate("new", h264Fixture()), 700, 4);
    const std::vector<Got> v = ofType(all, 1);
    ASSERT_EQ(aus.size(), v.size());
    for (size_t n = 0; n < v.size(); ++n)
    {
        EXPECT_EQ(aus[n], v[n].body) << n;
        EXPECT_EQ(n % 5 == 0 ? 0 : 1, v[n].info.frameSubType);
        EXPECT_EQ(4, v[n].info.encodeType);
        EXPECT_EQ(176, v[n].info.width);
        EXPECT_EQ(144, v[n].info.height);
        EXPECT_EQ(int(n + 1), v[n].info.frameSeq);
        // Year 2036 through the 16-byte header path: above 2019, so 16 years less.
        EXPECT_EQ(2020, v[n].info.year);
        EXPECT_EQ(9, v[n].info.second);
    }
    ASSERT_EQ(aus.size(), ofType(all, 2).size());
    EXPECT_EQ(8000, ofType(all, 2)[0].info.samplesPerSec);
}

TEST(OlderStreams, QzptPicturesAndAudio)
{
    const std::vector<Got> all = feedAll(generate("qzpt", m4vFixture()), 500, 3);
    const std::vector<Got> v = ofType(all, 1);
    ASSERT_EQ(20u, v.size());
    for (size_t n = 0; n < v.size(); ++n)
    {
        EXPECT_EQ(n % 5 == 0 ? 0 : 1, v[n].info.frameSubType) << n;
        EXPECT_EQ(1, v[n].info.encodeType);
        EXPECT_EQ(176, v[n].info.width);
        EXPECT_EQ(0, v[n].info.frameStatus);
    }
    EXPECT_EQ(20u, ofType(all, 2).size());
}

TEST(OlderStreams, HbChunksMakePicturesAndAGapWithholdsVideoUntilTheNextKey)
{
    const std::vector<Got> whole = ofType(feedAll(generate("hb", m4vFixture()), 1500, 5), 1);
    ASSERT_GE(whole.size(), 18u);
    EXPECT_EQ(0, whole[0].info.frameSubType);
    EXPECT_EQ(25, whole[0].info.frameRate);
    for (const Got& g : whole)
        EXPECT_EQ(5, g.info.streamType);

    const std::vector<Got> gap = ofType(feedAll(generate("hb-gap", m4vFixture()), 1500, 5), 1);
    ASSERT_FALSE(gap.empty());
    // The lost chunk lies in the first key picture: video comes back with the next key picture and
    // everything from there on.
    ASSERT_EQ(whole.size() - 5, gap.size());
    EXPECT_EQ(0, gap[0].info.frameSubType);
    EXPECT_EQ(whole[5].body, gap[0].body);
}

} // namespace

namespace {

TEST(OlderStreams, SsavDeliversTheFramesOfTheWrappedStream)
{
    const std::vector<Got> direct = feedAll(generate("hik", h264Fixture()), 1 << 20, 144);
    const std::vector<Got> wrapped = feedAll(generate("ssav", h264Fixture()), 700, 149);
    ASSERT_FALSE(direct.empty());
    // The inner frames come out with their own bytes and kinds; the SSAV blocks themselves are
    // not delivered.
    ASSERT_EQ(ofType(direct, 1).size(), ofType(wrapped, 1).size());
    for (size_t n = 0; n < ofType(direct, 1).size(); ++n)
    {
        EXPECT_EQ(ofType(direct, 1)[n].body, ofType(wrapped, 1)[n].body) << n;
        EXPECT_EQ(144, ofType(wrapped, 1)[n].info.streamType);
    }
    EXPECT_EQ(ofType(direct, 2).size(), ofType(wrapped, 2).size());
}

} // namespace
