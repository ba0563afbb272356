// Result codes, buffering and the output record of the three exports.
#include "aac_test_util.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdio>
#include <set>

using namespace aactest;

namespace {

struct Frames {
    std::vector<AdtsFrame> mono;    // 16 kHz mono
    std::vector<AdtsFrame> stereo;  // 16 kHz stereo
};

// Encoded once, at the first call, and shared as const, so a test that changes headers works on a
// copy.
const Frames& frames() {
    static const Frames f = [] {
        Frames r;
        r.mono = splitAdts(readFile(makeAdts(16000, 1, 32000)));
        r.stereo = splitAdts(readFile(makeAdts(16000, 2, 48000)));
        return r;
    }();
    return f;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const auto& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}

// The end is capped at the size, so the default takes the rest of the bytes; from must not lie
// beyond the end.
Bytes slice(const Bytes& b, size_t from, size_t to = SIZE_MAX) {
    to = std::min(to, b.size());
    return Bytes(b.begin() + from, b.begin() + to);
}

Bytes F(size_t i) { return frameBytes(frames().mono.at(i)); }

// A header of a mono 16 kHz frame with one field changed, and `payload` zero bytes.
Bytes badFrame(void (*change)(AdtsFields&), size_t payload) {
    AdtsFields f = readAdtsFields(frames().mono.at(0).header);
    f.frameLength = static_cast<int>(7 + payload);
    // The change comes after the matching length is set, so that a case can falsify the length
    // too. The number of zero bytes added below follows payload alone: setLength0 with 20 still
    // gives 27 bytes, under a header that says 0.
    change(f);
    Bytes b = adtsHeader(f);
    b.resize(b.size() + payload, 0);
    return b;
}

// The same frame with protection on: a 16-bit CRC word follows the header.
Bytes withCrc(const Bytes& frame) {
    AdtsFields f = readAdtsFields(frame);
    f.crc = true;
    // The length counts the CRC word, and the raw data moves from offset 7 to 9; frame itself must
    // come without a CRC.
    f.frameLength += 2;
    Bytes b = adtsHeader(f);
    // A fixed pattern, not computed from the frame; the case that uses it still expects result 0
    // and normal PCM.
    b[7] = 0x5A;
    b[8] = 0xA5;
    b.insert(b.end(), frame.begin() + 7, frame.end());
    return b;
}

std::vector<int16_t> decodeOnce(const Bytes& b) {
    Decoder d;
    // Empty input makes no call at all and gives empty PCM, which is what cases without output
    // compare with.
    if (!b.empty()) d.feed(b);
    return d.pcm();
}

}  // namespace

TEST(AacDecApi, InitAndCleanupArguments) {
    EXPECT_EQ(AAC_DEC_Init(nullptr), 1);
    EXPECT_EQ(AAC_DEC_Cleanup(nullptr), 1);
    void* h = nullptr;
    EXPECT_EQ(AAC_DEC_Cleanup(&h), 1);
    ASSERT_EQ(AAC_DEC_Init(&h), 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(AAC_DEC_Cleanup(&h), 0);
    // Cleanup clears the caller's variable, and that null is what the second call below reports as
    // 1.
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(AAC_DEC_Cleanup(&h), 1);  // twice on the same variable
}

TEST(AacDecApi, DecodeArgumentChecksChangeNothing) {
    struct Case {
        const char* name;
        bool nullHandle, nullData, nullOut, nullPcm;
        int32_t length;
        int32_t expect;
    };
    const Case cases[] = {
        {"null handle", true, false, false, false, 10, 1},
        {"null data", false, true, false, false, 10, 1},
        {"null record", false, false, true, false, 10, 1},
        {"null PCM buffer", false, false, false, true, 10, 1},
        {"zero length", false, false, false, false, 0, 2},
        {"negative length", false, false, false, false, -3, 2},
    };
    const Bytes f0 = F(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Decoder d;
        std::vector<uint8_t> pcm(8192);
        // Distinct marker values show which field was touched. outputLength must stay 777 here,
        // whereas an accepted call that decodes nothing sets it to 0.
        AAC_DEC_OUTPUT out{pcm.data(), 11, 777, 13, 14, 15};
        if (c.nullPcm) out.pcm = nullptr;
        // Held bytes must not change either: keep a partial frame in the buffer.
        ASSERT_EQ(d.feed(f0.data(), 5), 0);
        EXPECT_EQ(AAC_DEC_Decode(c.nullHandle ? nullptr : d.handle(), c.nullData ? nullptr : f0.data(),
                                 c.length, c.nullOut ? nullptr : &out),
                  c.expect);
        EXPECT_EQ(out.outputLength, 777);
        EXPECT_EQ(out.sampleRate, 11);
        EXPECT_EQ(out.channels, 15);
        // The rest of the frame completes the five held bytes; the PCM matches only if the refused
        // call neither dropped them nor added its own.
        EXPECT_EQ(d.feed(f0.data() + 5, f0.size() - 5), 0);
        EXPECT_EQ(d.pcm(), decodeOnce(f0));
    }
}

// Each case is a sequence of calls; the PCM must equal a fresh decoder's output
// for `clean` in one call (nothing more, nothing less).
TEST(AacDecApi, ResultCodesAndConsumption) {
    auto setChannels0 = [](AdtsFields& f) { f.channelConfig = 0; };
    auto setLayer1 = [](AdtsFields& f) { f.layer = 1; };
    auto setLayer3 = [](AdtsFields& f) { f.layer = 3; };
    auto setMain = [](AdtsFields& f) { f.profile = 0; };
    auto setSsr = [](AdtsFields& f) { f.profile = 2; };
    auto setRate12 = [](AdtsFields& f) { f.sampleRateIndex = 12; };
    auto setRate15 = [](AdtsFields& f) { f.sampleRateIndex = 15; };
    auto setLength0 = [](AdtsFields& f) { f.frameLength = 0; };
    auto setTooLong = [](AdtsFields& f) { f.frameLength = 1025; };          // > 1024 x 1 channel
    auto setShort = [](AdtsFields& f) { f.frameLength = 7; };               // no room for a block
    auto setThreeChannels = [](AdtsFields& f) { f.channelConfig = 3; };
    auto setLength9 = [](AdtsFields& f) { f.frameLength = 9; };

    const Bytes junk = [] {
        Bytes j;
        // Values stay below 200, so no junk byte is 0xFF and none can start a sync word.
        for (int i = 0; i < 100; ++i) j.push_back(static_cast<uint8_t>(i * 7 % 200));
        return j;
    }();

    struct Case {
        std::string name;
        std::vector<Bytes> calls;
        std::vector<int32_t> results;
        Bytes clean;
    };
    // A nonzero code need not mean lost input. With the frame cut after 20 bytes the first call
    // gives 6, yet the next call completes that frame and the PCM is whole. After the
    // three-channel frame, 5 ends the call with F(0) still held, and the next call decodes F(0)
    // ahead of F(1).
    std::vector<Case> cases = {
        {"fewer than 8 bytes wait for the next call", {slice(F(0), 0, 7), cat({slice(F(0), 7), F(1)})},
         {0, 0}, cat({F(0), F(1)})},
        {"junk before the first sync word is dropped", {cat({junk, F(0), F(1)})}, {0}, cat({F(0), F(1)})},
        {"no sync word empties the buffer, a last 0xFF too",
         {cat({Bytes(50, 0), Bytes{0xFF}}), cat({F(0), F(1)})}, {6, 0}, cat({F(0), F(1)})},
        {"incomplete frame is kept for the next call", {cat({F(0), slice(F(1), 0, 20)}), slice(F(1), 20)},
         {6, 0}, cat({F(0), F(1)})},
        {"frame cut just after its header", {cat({F(0), slice(F(1), 0, 9)}), slice(F(1), 9)}, {6, 0},
         cat({F(0), F(1)})},
        {"a CRC word after the header", {cat({withCrc(F(0)), F(1)})}, {0}, cat({F(0), F(1)})},
        {"invalid frame skipped, next frame decoded", {cat({badFrame(setLength9, 2), F(0)})}, {0}, F(0)},
        {"invalid frame as the last attempt", {badFrame(setLength9, 2)}, {2}, {}},
        {"three channels: other error ends the pass, rest waits",
         {cat({badFrame(setThreeChannels, 20), F(0)}), F(1)}, {5, 0}, cat({F(0), F(1)})},
    };
    const std::pair<const char*, void (*)(AdtsFields&)> badHeaders[] = {
        {"channel configuration 0", setChannels0}, {"layer 1", setLayer1},
        {"layer 3", setLayer3},                    {"profile Main", setMain},
        {"profile SSR", setSsr},                   {"rate index 12", setRate12},
        {"rate index 15", setRate15},              {"frame length 0", setLength0},
        {"frame length over 1024 per channel", setTooLong},
        {"frame length within the header", setShort},
    };
    for (const auto& [name, change] : badHeaders) {
        // The result is 0 although the call met a bad header: the search goes on to the good
        // frame, and the last attempt decides the code.
        cases.push_back({std::string("bad header, ") + name + ", then a good frame",
                         {cat({badFrame(change, 20), F(0)})}, {0}, F(0)});
        // Seven header bytes and one payload byte make 8, enough not to be held back as the 7
        // bytes of the first case are. No good frame follows, so the bad header decides the
        // result.
        cases.push_back({std::string("bad header, ") + name + ", as the last attempt",
                         {badFrame(change, 1)}, {2}, {}});
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Decoder d;
        for (const Bytes& call : c.calls) d.feed(call);
        EXPECT_EQ(d.results, c.results);
        // AAC blocks overlap with the one before, so the comparison also fails if a skipped frame
        // left traces in the decoder's state.
        EXPECT_EQ(d.pcm(), decodeOnce(c.clean));
    }
}

TEST(AacDecApi, BlockWithMoreChannelsThanItsHeaderIsRefused) {
    // Stereo blocks under a mono header: refused rather than writing twice the PCM announced.
    std::vector<AdtsFrame> fr(frames().stereo.begin(), frames().stereo.begin() + 3);
    for (auto& f : fr) {
        AdtsFields h = readAdtsFields(f.header);
        h.channelConfig = 1;
        f.header = adtsHeader(h);
    }
    Decoder d;
    d.feed(joinFrames(fr));
    EXPECT_TRUE(d.pcm().empty());
    EXPECT_NE(d.results.back(), 0);
}

TEST(AacDecApi, RecordFieldsOnlyWrittenWhenAFrameDecodes) {
    const Bytes s = readFile(makeAdts(48000, 2, 128000));
    const auto fr = splitAdts(s);
    void* h = nullptr;
    ASSERT_EQ(AAC_DEC_Init(&h), 0);
    std::vector<uint8_t> pcm(3 * 4096);
    AAC_DEC_OUTPUT out{pcm.data(), -1, -1, -1, -1, -1};

    const Bytes first = frameBytes(fr[0]);
    // Five bytes are less than a header: the call succeeds and reports length 0 but leaves the
    // stream fields alone.
    EXPECT_EQ(AAC_DEC_Decode(h, first.data(), 5, &out), 0);
    EXPECT_EQ(out.outputLength, 0);
    EXPECT_EQ(out.sampleRate, -1);
    EXPECT_EQ(out.bitsPerSample, -1);
    EXPECT_EQ(out.blockAlign, -1);
    EXPECT_EQ(out.channels, -1);

    Bytes rest = slice(first, 5);
    const Bytes two = cat({frameBytes(fr[1]), frameBytes(fr[2])});
    rest.insert(rest.end(), two.begin(), two.end());
    EXPECT_EQ(AAC_DEC_Decode(h, rest.data(), static_cast<int32_t>(rest.size()), &out), 0);
    EXPECT_EQ(out.sampleRate, 48000);
    EXPECT_EQ(out.bitsPerSample, 16);
    EXPECT_EQ(out.blockAlign, 4);
    EXPECT_EQ(out.channels, 2);
    // The five held bytes and the rest make frame 0, and two more follow: 3 frames of 1024 samples
    // x 2 channels x 2 bytes are 12288 bytes, just what pcm holds.
    EXPECT_EQ(out.outputLength, 3 * 4096);
    EXPECT_EQ(AAC_DEC_Cleanup(&h), 0);
}

TEST(AacDecApi, MoreThanTheBufferInOneCallTakesSeveralPasses) {
    const Bytes s = readFile(makeAdts(48000, 2, 192000, 3.0));
    // The stream must exceed the buffer several times over, or the single call below would prove
    // nothing about refilling it.
    ASSERT_GT(s.size(), 3u * AAC_DEC_INPUT_BUFFER_SIZE);
    const auto fr = splitAdts(s);

    Decoder perFrame;
    for (const auto& f : fr) EXPECT_EQ(perFrame.feed(frameBytes(f)), 0);

    Decoder oneCall;
    EXPECT_EQ(oneCall.feed(s), 0);
    EXPECT_EQ(oneCall.out().outputLength, static_cast<int32_t>(fr.size() * 4096));
    EXPECT_EQ(oneCall.pcm(), perFrame.pcm());
}

TEST(AacDecApi, MultipleRawBlocksInOneAdtsFrame) {
    const auto& m = frames().mono;
    std::vector<AdtsFrame> joined;
    // Frames 0 to 8 are taken in threes, with i = 0, 3 and 6, matching the nine single frames
    // decoded for comparison.
    for (size_t i = 0; i + 3 <= 9; i += 3) {
        AdtsFrame f;
        for (size_t k = i; k < i + 3; ++k) f.payload.insert(f.payload.end(), m[k].payload.begin(), m[k].payload.end());
        AdtsFields h = readAdtsFields(m[i].header);
        h.rawBlocks = 3;
        h.frameLength = static_cast<int>(7 + f.payload.size());
        f.header = adtsHeader(h);
        joined.push_back(f);
    }
    const Bytes multi = joinFrames(joined);
    const std::vector<AdtsFrame> single(m.begin(), m.begin() + 9);
    const auto expected = decodeOnce(joinFrames(single));
    ASSERT_EQ(expected.size(), 9u * 1024);
    EXPECT_EQ(decodeOnce(multi), expected);
    // Steps of 7 put the cut at 1, 8, 15 and so on through the stream, so a frame can arrive with
    // some of its raw blocks still to come.
    for (size_t cut = 1; cut < multi.size(); cut += 7) {
        SCOPED_TRACE(cut);
        ASSERT_EQ(decodeCut(multi, {cut}), expected);
    }
}

TEST(AacDecLibrary, LoadsByPathAndExportsOnlyTheThreeFunctions) {
    // The functions are looked up by name in this handle, as in a program that loads the library
    // at run time; RTLD_LOCAL keeps its symbols out of the global scope.
    void* lib = dlopen(AACDEC_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto init = reinterpret_cast<AAC_DEC_InitFn>(dlsym(lib, "AAC_DEC_Init"));
    auto decode = reinterpret_cast<AAC_DEC_DecodeFn>(dlsym(lib, "AAC_DEC_Decode"));
    auto cleanup = reinterpret_cast<AAC_DEC_CleanupFn>(dlsym(lib, "AAC_DEC_Cleanup"));
    ASSERT_TRUE(init && decode && cleanup);
    void* h = nullptr;
    ASSERT_EQ(init(&h), 0);
    const Bytes f0 = F(0);
    std::vector<uint8_t> pcm(4096);
    AAC_DEC_OUTPUT out{pcm.data(), 0, 0, 0, 0, 0};
    EXPECT_EQ(decode(h, f0.data(), static_cast<int32_t>(f0.size()), &out), 0);
    EXPECT_EQ(out.outputLength, 2048);
    EXPECT_EQ(out.channels, 1);
    EXPECT_EQ(out.sampleRate, 16000);
    EXPECT_EQ(cleanup(&h), 0);
    dlclose(lib);

    const std::string list = tempDir() + "/exports.txt";
    // nm lists the defined dynamic symbols, one bare name per line, and the loop below splits the
    // text at line ends. Comparing whole sets then fails on an additional export as well as on a
    // missing one.
    ASSERT_TRUE(runTo({"nm", "-D", "--defined-only", "--format=just-symbols", AACDEC_LIBRARY_PATH}, list));
    const Bytes text = readFile(list);
    std::set<std::string> names;
    std::string cur;
    for (uint8_t c : text) {
        if (c == '\n') {
            if (!cur.empty()) names.insert(cur);
            cur.clear();
        } else {
            cur.push_back(static_cast<char>(c));
        }
    }
    EXPECT_EQ(names, (std::set<std::string>{"AAC_DEC_Cleanup", "AAC_DEC_Decode", "AAC_DEC_Init"}));
}
