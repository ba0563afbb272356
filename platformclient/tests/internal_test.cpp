// The library's inner parts: code page 936 conversions, error-code reading, the merge waits
// (in virtual time) and what the shared library exports.
#include "support.h"

#include <cstdio>
#include <set>

#include "frame.h"
#include "text.h"
#include "upload.h"

using namespace qt;

namespace {

// Checks the text helpers directly with tables of inputs and results, then drives whole uploads
// against the fake platform with small chunks and a sleeper that returns at once. The upload tests
// count requests and recorded sleeps, so the merge retry rules are checked without real waiting.
// The last test reads the built library's symbol table instead of calling it.
TEST(Text, CodePage936BothWays) {
    // The last narrow literal is split in two because a hex escape swallows every hex digit after
    // it: written together, the final a would become part of the \xfe escape.
    struct Case {
        std::u16string wide;
        std::string narrow;
    } cases[] = {
        {u"", ""},
        {u"clip.mp4", "clip.mp4"},
        {u"中文", "\xd6\xd0\xce\xc4"},
        {u"案件a", "\xb0\xb8\xbc\xfe" "a"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(quillet::NarrowFromWide(c.wide), c.narrow);
        EXPECT_EQ(quillet::WideFromNarrow(c.narrow), c.wide);
    }
    // Failure is reported as an empty string, the same result as for empty input.
    EXPECT_EQ(quillet::NarrowFromWide(u"a\U0001F600"), "");  // not in the code page
    EXPECT_EQ(quillet::WideFromNarrow("ab\xff"), u"");        // not a code page 936 sequence
    EXPECT_EQ(quillet::WideFromNarrow("ab\xd6"), u"");        // cut in the middle of a character
}

// Blanks and a sign may lead, reading stops at the first non-digit, and text without digits gives
// 0. A value too large for int is held at the maximum: 99999999999 becomes 2147483647.
TEST(Text, ErrorCodeReadsLikeAtoi) {
    struct Case {
        const char* text;
        int value;
    } cases[] = {{"0", 0}, {"2001", 2001}, {"abc", 0}, {"", 0}, {"  42", 42}, {"+5x", 5},
                 {"-12", -12}, {"7 8", 7}, {"99999999999", 2147483647}};
    for (auto& c : cases) EXPECT_EQ(quillet::leadingInt(c.text), c.value) << c.text;
}

TEST(Text, LengthOfTheIdRequestHasNoFraction) {
    EXPECT_EQ(quillet::lengthText(1000), "1000");
    EXPECT_EQ(quillet::lengthText(0), "0");
    // 5 GiB does not fit in 32 bits, and it must not come out in exponent form either.
    EXPECT_EQ(quillet::lengthText(5368709120.0), "5368709120");
    EXPECT_EQ(quillet::lengthText(1.5), "1.5");
}

TEST(Text, CutOutputKeepsPairsWhole) {
    char16_t out[4];
    // The size of 4 includes the terminator, so three units are usable. Half of the pair would fit
    // as the third, but a lone surrogate is not valid text, so both halves are dropped.
    quillet::copyOut(out, 4, u"ab\U0001F600", "t");  // the pair would need units 2 and 3
    EXPECT_EQ(std::u16string(out), u"ab");
    quillet::copyOut(out, 4, u"abc", "t");
    EXPECT_EQ(std::u16string(out), u"abc");
}

// Merge waits run in virtual time: the sleeper records them and returns at once.
std::vector<long> g_sleeps;
// When set, the first recorded sleep clears this flag, which imitates a caller stopping the upload
// in the middle of a wait.
std::atomic<bool>* g_clearOnSleep = nullptr;
void recordSleep(std::chrono::milliseconds d) {
    g_sleeps.push_back(static_cast<long>(d.count()));
    if (g_clearOnSleep) *g_clearOnSleep = false;
}

// Uploads a 2500-byte file as chunks of 1000, 1000 and 500 bytes. The sleeper and the chunk size
// are set through free functions rather than on an object, so TearDown has to undo them for the
// tests that follow.
class Merge : public PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        quillet::setSleeper(recordSleep);
        quillet::setChunkSizeForTest(1000);  // 2500 bytes make three chunks
        g_sleeps.clear();
        g_clearOnSleep = nullptr;
        path = fake.dir() + "/clip.mp4";
        content = patternBytes(2500);
        writeFile(path, content);
    }
    void TearDown() override {
        quillet::setSleeper(nullptr);
        quillet::setChunkSizeForTest(0);
    }
    int upload(double size = 2500) {
        return VkMgrUploadFile(url.c_str(), u"clip.mp4", u16(path).c_str(), size, stored, running);
    }

    std::string path, content;
    char16_t stored[256] = {};
    std::atomic<bool> running{true};
};

// A waiting code costs four sleeps of 500 ms, two seconds in all, before the next request; a 503
// costs one. So 1105 twice gives 3 merge requests and 8 sleeps, and three 503s give 4 requests and
// 3 sleeps. A 1102 as the second answer ends in -1, but only after its own wait, hence 8 sleeps
// there too.
TEST_F(Merge, WaitingCodesAreAskedAgainAfterTwoSeconds) {
    struct Case {
        const char* name;
        std::string script;
        int expected;
        std::size_t merges;
        std::size_t sleeps;
    } cases[] = {
        {"1104 then merged", R"([{"code":"1104"}])", 0, 2, 4},
        {"1105 twice then merged", R"([{"code":"1105"},{"code":"1105"}])", 0, 3, 8},
        {"1102 twice", R"([{"code":"1102"},{"code":"1102"}])", -1, 2, 8},
        {"1104 then 1102", R"([{"code":"1104"},{"code":"1102"}])", -1, 2, 8},
        {"status 503 three times", R"([{"status":503},{"status":503},{"status":503}])", 0, 4, 3},
    };
    for (auto& c : cases) {
        fake.reset();
        g_sleeps.clear();
        fake.script("getFilePathAndMerge.do", parse(c.script));
        EXPECT_EQ(upload(), c.expected) << c.name;
        // Only the merge request is repeated; the three chunks are sent once whatever the merge
        // answers.
        EXPECT_EQ(fake.requests("/upload.do").size(), 3u) << c.name;
        EXPECT_EQ(fake.requests("/getFilePathAndMerge.do").size(), c.merges) << c.name;
        EXPECT_EQ(g_sleeps.size(), c.sleeps) << c.name;
        for (long ms : g_sleeps) EXPECT_EQ(ms, 500) << c.name;
    }
    // Looks at the last case, where the merge succeeded after three failures: the stored file must
    // still be whole.
    value merge = fake.requests("/getFilePathAndMerge.do").back();
    EXPECT_TRUE(readFile(merge.at("stored_file").as_string()) == content);
}

TEST_F(Merge, ClearedFlagEndsTheWait) {
    g_clearOnSleep = &running;
    fake.script("getFilePathAndMerge.do", parse(R"([{"code":"1104"}])"));
    EXPECT_EQ(upload(), -1);
    // The flag is looked at between the 500 ms slices, so one slice is slept instead of four and
    // no second merge request goes out.
    EXPECT_EQ(g_sleeps.size(), 1u);
    EXPECT_EQ(fake.requests("/getFilePathAndMerge.do").size(), 1u);

    // A store that keeps failing is asked again only while the flag stays set.
    fake.reset();
    g_sleeps.clear();
    // The first half left the flag cleared, and the sleeper is still set to clear it again during
    // the pause after the first 503.
    running = true;
    fake.script("getFilePathAndMerge.do", parse(R"([{"status":503},{"status":503}])"));
    EXPECT_EQ(upload(), -1);
    EXPECT_EQ(fake.requests("/getFilePathAndMerge.do").size(), 1u);
}

TEST_F(Merge, LastChunkMayBeShort) {
    ASSERT_EQ(upload(), 0);
    auto chunks = fake.requests("/upload.do");
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[2].at("parts").at("chunk").as_string(), "2");
    // Chunk numbers start at 0, so the last of 3 is 2. Both numbers stay one digit long, which
    // keeps the framing equal and leaves 1000 - 500 as the whole difference in body size.
    EXPECT_EQ(chunks[2].at("parts").at("chunks").as_string(), "3");
    // head + 500 bytes + tail: the multipart framing around the short chunk
    EXPECT_EQ(chunks[0].at("body_size").as_integer() - chunks[2].at("body_size").as_integer(), 500);
    EXPECT_TRUE(readFile(fake.requests("/getFilePathAndMerge.do").front().at("stored_file").as_string()) == content);
}

TEST(Library, ExportsOnlyTheTwentyOperations) {
    std::string cmd = std::string("nm -D --defined-only ") + QUILLET_LIBRARY;
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::set<std::string> names;
    char line[512];
    while (fgets(line, sizeof line, p)) {
        char type[8], name[400];
        // Each line of nm holds address, type and name. The address is skipped and not counted, so
        // a full line yields 2.
        if (std::sscanf(line, "%*s %7s %399s", type, name) == 2) names.insert(name);
    }
    pclose(p);
    std::set<std::string> expected = {
        "VkMgrlogin", "VkMgrKeepAlive", "VkMgrLogout", "VkMgrUploadFileinfo", "VkMgrUpdateFileinfo",
        "VkMgrDelFileinfo", "VkMgrUploadFile", "VkMgrUploadDiskInfo", "VkMgrUploadVersion", "VkMgrBindDev",
        "VkMgrUploadDevVersion", "VKMgrDevJoin", "VkMgrAlarm", "VkMgrGetTime", "VkMgrGetUserinfo",
        "VkMgrGetBindedUserinfo", "VkMgrGetPoliceID", "VkMgrGetLongDeviceId", "VkMgrGetVersionInfo",
        "VkMgrDownloadFile"};
    // Comparing whole sets catches a helper that leaks out as well as an operation that is no
    // longer exported.
    EXPECT_EQ(names, expected);
}

}  // namespace
