/*
 * Checks the MD5 class against known digests and against itself, by feeding the same bytes whole
 * and in pieces. The tests put text in through add and read the digest back through hexOf, which
 * also checks how far hex writes. Reading the digest closes it: another read repeats the text,
 * while the next non-empty update begins a new message.
 */
#include "Utils/Md5.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using Orvex::Utils::CMd5;

namespace {
std::string hexOf(CMd5& md5) {
  char out[33];
  // The filler makes a write past the 32 digits visible, since out[32] must still hold it. The
  // terminator that the returned string needs is added here afterwards.
  std::memset(out, 'Z', sizeof out);
  md5.hex(out);
  EXPECT_EQ('Z', out[32]) << "hex must not write a terminator";
  out[32] = 0;
  return out;
}
void add(CMd5& md5, const std::string& s) {
  md5.update(reinterpret_cast<const unsigned char*>(s.data()), static_cast<unsigned>(s.size()));
}
} // namespace

TEST(Md5, Rfc1321TestSuite) {
  const struct {
    const char* input;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    CMd5 whole;
    add(whole, c.input);
    EXPECT_EQ(c.digest, hexOf(whole)) << c.input;
    // Fed one byte at a time the buffering path must give the same digest.
    CMd5 bytes;
    for (const char* p = c.input; *p; ++p) {
      bytes.update(reinterpret_cast<const unsigned char*>(p), 1);
    }
    EXPECT_EQ(c.digest, hexOf(bytes)) << c.input;
  }
}

TEST(Md5, LengthsAroundThePaddingBoundary) {
  // 55, 56, 63, 64 and 65 bytes cross the one-or-two-block padding cases; oracle: the same bytes
  // fed in uneven pieces must match, and known digests for 56 and 64 'a's.
  CMd5 a56;
  add(a56, std::string(56, 'a'));
  EXPECT_EQ("3b0c8ac703f828b04c6c197006d17218", hexOf(a56));
  CMd5 a64;
  add(a64, std::string(64, 'a'));
  EXPECT_EQ("014842d480b571495a4a0363793f7367", hexOf(a64));
  for (int n : {55, 57, 63, 65, 127, 129, 1000}) {
    std::string s(n, 'q');
    CMd5 one, pieces;
    add(one, s);
    // Steps of 7 never line up with 64-byte blocks, so pieces straddle block ends. For n = 55 the
    // last piece starts at 49 and substr cuts it to 6 bytes.
    for (int i = 0; i < n; i += 7) {
      add(pieces, s.substr(i, 7));
    }
    EXPECT_EQ(hexOf(one), hexOf(pieces)) << n;
  }
}

TEST(Md5, ReuseAfterHexAndIgnoredUpdates) {
  CMd5 md5;
  add(md5, "a");
  EXPECT_EQ("0cc175b9c0f1b6a831c399e269772661", hexOf(md5));
  EXPECT_EQ("0cc175b9c0f1b6a831c399e269772661", hexOf(md5)); // same text twice
  add(md5, "b"); // starts a new digest
  EXPECT_EQ("92eb5ffee6ae2fec3ad71c777531578f", hexOf(md5));

  CMd5 ignored;
  // A null pointer with a length and a real pointer with length zero both add nothing, so the
  // digest stays that of the empty message.
  ignored.update(nullptr, 5);
  ignored.update(reinterpret_cast<const unsigned char*>("x"), 0);
  EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", hexOf(ignored));

  add(ignored, "abc");
  // init drops the pending "abc", which is why the empty digest comes back.
  ignored.init();
  EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", hexOf(ignored));
}

TEST(Md5DeathTest, NullOutputFailsTheCheck) {
  CMd5 md5;
  EXPECT_DEATH(md5.hex(nullptr), "hash != NULL");
}
