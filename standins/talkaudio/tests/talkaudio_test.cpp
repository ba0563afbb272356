// The talk audio frames as the decode devices read them from a peer: G.711 of either law decoded,
// anything else (or anything cut short or overlong) refused without reading past the bytes given.
#include "Standin/TalkAudio.h"
#include "audiocodecs/G711.h"

#include <gtest/gtest.h>

#include <cstring>

using Orvex::Standin::decodeQzavG711;
using Orvex::Standin::qzavAlawFrame;

namespace {

typedef std::vector<uint8_t> Bytes;

// The frame with its extension replaced (lengths and header sum kept right).
Bytes withExtension(const Bytes& frame, const Bytes& ext) {
  const size_t oldExt = frame[22];
  Bytes f(frame.begin(), frame.begin() + 24);
  f.insert(f.end(), ext.begin(), ext.end());
  f.insert(f.end(), frame.begin() + 24 + long(oldExt), frame.end());
  const uint32_t length = static_cast<uint32_t>(f.size());
  for (int i = 0; i < 4; ++i) {
    f[12 + i] = static_cast<uint8_t>(length >> (8 * i));
    f[f.size() - 4 + i] = static_cast<uint8_t>(length >> (8 * i));
  }
  f[22] = static_cast<uint8_t>(ext.size());
  uint8_t sum = 0;
  for (int i = 0; i < 23; ++i) sum = static_cast<uint8_t>(sum + f[i]);
  f[23] = sum;
  return f;
}

} // namespace

TEST(TalkAudio, FramesDecodeByTheirLawAndOthersAreRefused) {
  Bytes codes;
  for (int c = 0; c < 256; ++c) codes.push_back(static_cast<uint8_t>(c));
  const Bytes alaw = qzavAlawFrame(codes, 7);
  std::vector<int16_t> expectA, expectU;
  for (uint8_t c : codes) {
    expectA.push_back(audiocodecs::alawToLinear(c));
    expectU.push_back(audiocodecs::ulawToLinear(c));
  }
  Bytes shortLength = alaw;
  shortLength[12] = 40; // claims fewer bytes than header, extension and tail
  Bytes video = alaw;
  video[4] = 0xFD;
  const struct {
    const char* name;
    Bytes frame;
    int length; // bytes given; -1 all
    bool decoded;
    const std::vector<int16_t>* samples;
  } cases[] = {
      {"A-law", alaw, -1, true, &expectA},
      {"mu-law", withExtension(alaw, {0x83, 1, 22, 2}), -1, true, &expectU},
      {"mu-law, old number", withExtension(alaw, {0x83, 1, 10, 2}), -1, true, &expectU},
      {"mu-law, wide item after a size item", withExtension(alaw, {0x82, 0, 0, 0, 0, 0, 0, 0, 0x8C, 0, 1, 22, 2, 0, 0, 0}),
       -1, true, &expectU},
      {"16-bit PCM", withExtension(alaw, {0x83, 1, 16, 2}), -1, false, nullptr},
      {"no audio item", withExtension(alaw, {}), -1, false, nullptr},
      {"item running past the extension", withExtension(alaw, {0x81, 0, 0, 0, 0x8C, 0, 1}), -1, false, nullptr},
      {"cut short", alaw, static_cast<int>(alaw.size()) - 1, false, nullptr},
      {"length below its parts", shortLength, -1, false, nullptr},
      {"a picture", video, -1, false, nullptr},
      {"header only", alaw, 24, false, nullptr},
  };
  for (const auto& c : cases) {
    // A copy of exactly the bytes given, so reading past them is caught by sanitizers.
    const size_t n = c.length < 0 ? c.frame.size() : static_cast<size_t>(c.length);
    std::vector<uint8_t> given(c.frame.begin(), c.frame.begin() + long(n));
    std::vector<int16_t> samples;
    EXPECT_EQ(c.decoded, decodeQzavG711(given.data(), static_cast<int>(given.size()), samples)) << c.name;
    if (c.samples) {
      EXPECT_EQ(*c.samples, samples) << c.name;
    }
  }
}
