/*
 * Checks the Base64 encoder and decoder against fixed vectors, round trips and a slow encoder
 * built inside the last test. The encode and decode helpers own the buffers and check the returned
 * count and the terminating zero on each call, so the tests can compare plain strings. Decoding
 * takes its buffer size from base64DecodedLength, which ties the two functions together.
 */
#include "Utils/Base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Orvex::Utils;

namespace {
std::string encode(const std::string& in) {
  // Each started group of three bytes takes four characters: one byte gives 4 * ((1 + 2) / 3) = 4.
  // Eight more cells follow.
  std::vector<char> out(4 * ((in.size() + 2) / 3) + 8, '#');
  int n = base64Encode(out.data(), reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  // The returned count includes the terminating zero, so "foo" gives 5 for four characters.
  EXPECT_EQ(static_cast<int>(4 * ((in.size() + 2) / 3) + 1), n);
  EXPECT_EQ('\0', out[n - 1]);
  return std::string(out.data(), n - 1);
}
std::string decode(const std::string& text) {
  // The nonzero fill shows that the zero checked at out[n] was written by the decoder.
  std::vector<unsigned char> out(base64DecodedLength(text.c_str()), 0xAA);
  int n = base64Decode(out.data(), text.c_str());
  EXPECT_LT(n, static_cast<int>(out.size()));
  EXPECT_EQ(0, out[n]);
  return std::string(reinterpret_cast<char*>(out.data()), n);
}
} // namespace

TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& v : vectors) {
    EXPECT_EQ(v.second, encode(v.first)) << v.first;
    EXPECT_EQ(v.first, decode(v.second)) << v.second;
  }
}

TEST(Base64, AllByteValuesRoundTrip) {
  std::string all;
  for (int i = 0; i < 256; ++i) {
    all.push_back(static_cast<char>(i));
  }
  for (size_t len : {size_t(1), size_t(2), size_t(255), size_t(256)}) {
    EXPECT_EQ(all.substr(0, len), decode(encode(all.substr(0, len))));
  }
  // The bits 111110 111111 1111 are zero-filled to 111100, so the values 62, 63 and 60 give '+',
  // '/' and '8', then one pad.
  EXPECT_EQ("+/8=", encode("\xfb\xff"));
}

TEST(Base64, DecodingStopsAtTheFirstCharacterOutsideTheAlphabet) {
  EXPECT_EQ("foo", decode("Zm9v YmFy"));
  EXPECT_EQ("foo", decode("Zm9v\r\n"));
  EXPECT_EQ("fo", decode("Zm8=Zm9v")); // padding ends the run
  EXPECT_EQ("", decode("Z"));          // a single leftover character yields nothing
  EXPECT_EQ(7, base64DecodedLength("Zm9vYmFy"));
  // The length is an upper bound that does not subtract padding: 3 + 1 = 4, though this text holds
  // only two bytes.
  EXPECT_EQ(4, base64DecodedLength("Zm8="));
  EXPECT_EQ(1, base64DecodedLength(""));
}

// Every length and start offset against a bit-by-bit encoder, so the wide steps and the byte-wise
// tail agree; the input ends where its allocation ends, so a read past it shows under ASan.
TEST(Base64, EveryLengthAndOffsetMatchesBitByBitEncoding) {
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  auto reference = [&](const unsigned char* p, size_t n) {
    std::string text;
    for (size_t bit = 0; bit < 8 * n; bit += 6) {
      int v = 0;
      // Bits past the input count as zero. Bit 9, for example, comes from p[1] shifted right by 6.
      for (size_t b = bit; b < bit + 6; ++b) v = v << 1 | (b < 8 * n ? (p[b / 8] >> (7 - b % 8)) & 1 : 0);
      text.push_back(alphabet[v]);
    }
    while (text.size() % 4) text.push_back('=');
    return text;
  };
  for (size_t offset = 0; offset < 8; ++offset)
    for (size_t len = 0; len <= 70; ++len) {
      std::vector<unsigned char> buf(offset + len);
      for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<unsigned char>(i * 151 + len * 7 + 3);
      const unsigned char* in = buf.data() + offset;
      // There are no spare cells here, so a write past the terminator leaves the allocation.
      std::vector<char> out(4 * ((len + 2) / 3) + 1, '#');
      ASSERT_EQ(static_cast<int>(out.size()), base64Encode(out.data(), in, static_cast<int>(len)));
      ASSERT_EQ(reference(in, len), std::string(out.data())) << "length " << len << ", offset " << offset;
      ASSERT_EQ(std::string(in, in + len), decode(out.data()));
    }
}
