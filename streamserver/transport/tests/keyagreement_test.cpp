// Key agreement: HMAC-SHA-1 against RFC 2202, the PRF and the key derivations against an
// independent peer, default policies and crypto sessions.
#include "LogCapture.h"
#include "MikeyTestKit.h"
#include "StreamSvr/KeyAgreement.h"

#include <gtest/gtest.h>

#include <functional>

using namespace Orvex::StreamSvr;
using namespace MikeyTest;

namespace {

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Steps of 7 modulo 256 repeat only after 256 bytes, so no byte occurs twice in a 192-byte key and
// swapped or reused key blocks change the input.
Bytes pattern(int n, int seed) {
  Bytes b(n);
  for (int i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + seed);
  return b;
}

} // namespace

// The 80-byte keys are longer than the 64-byte block of SHA-1, so HMAC has to hash them first; the
// other keys are used as they are.
TEST(MikeyHmac, Rfc2202TestCases) {
  Bytes key4;
  for (int i = 1; i <= 25; ++i) key4.push_back(static_cast<uint8_t>(i));
  struct Case {
    Bytes key;
    Bytes data;
    const char* digest;
  } cases[] = {
      {Bytes(20, 0x0b), text("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
      {text("Jefe"), text("what do ya want for nothing?"), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {Bytes(20, 0xaa), Bytes(50, 0xdd), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {key4, Bytes(50, 0xcd), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
      {Bytes(20, 0x0c), text("Test With Truncation"), "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
      {Bytes(80, 0xaa), text("Test Using Larger Than Block-Size Key - Hash Key First"),
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {Bytes(80, 0xaa), text("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
       "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
  };
  for (const Case& c : cases) {
    uint8_t out[20];
    ASSERT_TRUE(hmacSha1(c.key.data(), static_cast<int>(c.key.size()), c.data.data(), static_cast<int>(c.data.size()),
                         out));
    EXPECT_EQ(hex(out, 20), c.digest);
  }
}

// Key lengths around the 32-byte block split of the key, outputs around the 20-byte HMAC blocks.
TEST(MikeyPrf, AgreesWithAnIndependentPeer) {
  const Bytes label = pattern(25, 3);
  // A 33-byte key leaves one byte for a second key block, and 192 bytes make six full ones. 21
  // bytes of output need a second HMAC block, and 41 need one byte of a third.
  const struct {
    int keyLength;
    int outLength;
  } cases[] = {{1, 16}, {20, 14}, {32, 16}, {33, 20}, {40, 21}, {64, 20}, {192, 16}, {192, 41}};
  for (const auto& c : cases) {
    const Bytes key = pattern(c.keyLength, c.keyLength);
    Bytes out(c.outLength);
    ASSERT_TRUE(CKeyAgreement::prf(key.data(), c.keyLength, label.data(), 25, out.data(), c.outLength));
    EXPECT_EQ(hex(out), askPeer("prf " + hex(key) + " " + hex(label) + " " + std::to_string(c.outLength)).get("prf"))
        << c.keyLength << "-byte key, " << c.outLength << " bytes out";
  }
}

// Each label is 25 bytes: a 4-byte constant, the crypto session number, the 4-byte CSB id and the
// 16 random bytes. The TEK labels carry the session asked for, 01 or 03, and derive from the TGK;
// the transport keys use ff and derive from the pre-shared key.
TEST(MikeyPrf, DerivedKeysUseTheirConstantSessionAndLabel) {
  const Bytes psk = text("pre-shared"), tgk = pattern(192, 5), rand = pattern(16, 9);
  CKeyAgreementPSK ka(psk.data(), static_cast<int>(psk.size()));
  ka.setTgk(tgk.data(), 192);
  ka.setRand(rand.data(), 16);
  ka.setCsbId(0x01020304);
  struct Case {
    const char* labelHead;
    const Bytes& key;
    int length;
    std::function<bool(uint8_t*)> derive;
  } cases[] = {
      {"2ad01c640101020304", tgk, 16, [&](uint8_t* o) { return ka.deriveTek(1, o, 16); }},
      {"2ad01c640301020304", tgk, 16, [&](uint8_t* o) { return ka.deriveTek(3, o, 16); }},
      {"150533e1ff01020304", psk, 16, [&](uint8_t* o) { return ka.deriveTransportEncrKey(o, 16); }},
      {"29b88916ff01020304", psk, 14, [&](uint8_t* o) { return ka.deriveTransportSaltKey(o, 14); }},
      {"2d8fa7da94f65f702b", psk, 20, [&](uint8_t* o) { return ka.deriveTransportAuthKey(o, 20); }},
  };
  for (const Case& c : cases) {
    Bytes out(c.length);
    ASSERT_TRUE(c.derive(out.data())) << c.labelHead;
    const std::string label = std::string(c.labelHead) + hex(rand);
    EXPECT_EQ(hex(out), askPeer("prf " + hex(c.key) + " " + label + " " + std::to_string(c.length)).get("prf"))
        << c.labelHead;
  }
}

TEST(MikeyPrf, NothingIsDerivedFromAnEmptyKey) {
  StreamSvrTest::LogCapture log;
  CKeyAgreementPSK ka(nullptr, 0);
  uint8_t out[16];
  std::fill(out, out + 16, 0xEE);
  EXPECT_FALSE(ka.deriveTransportEncrKey(out, 16));
  EXPECT_FALSE(ka.deriveTek(1, out, 16)) << "no TGK yet";
  // The buffer was filled with 0xEE, so 32 times the digit e shows that the refused calls wrote
  // nothing.
  EXPECT_EQ(hex(out, 16), std::string(32, 'e'));
  EXPECT_EQ(log.count("no input key to derive from"), 2);
  // The key is not empty here; it is the output length of zero that is refused.
  EXPECT_FALSE(CKeyAgreement::prf(out, 16, out, 1, out, 0));
}

TEST(MikeyPolicy, DefaultPoliciesTakeTheLowestFreeNumber) {
  StreamSvrTest::LogCapture log;
  CKeyAgreementPSK ka(nullptr, 0);
  EXPECT_EQ(ka.addDefaultPolicy(0), 0);
  ASSERT_EQ(ka.policyParams().size(), 13u);
  Bytes values;
  for (const auto& e : ka.policyParams()) {
    // values grows by one byte per entry, so its size is the expected type: 0 to 12, in order and
    // without gaps.
    EXPECT_EQ(e.type, values.size());
    EXPECT_EQ(e.length, 1);
    values.push_back(e.value.at(0));
  }
  EXPECT_EQ(hex(values), "011001140e0000010100010a00");
  EXPECT_EQ(ka.addDefaultPolicy(0), 1);
  EXPECT_EQ(ka.policyParams().size(), 26u);

  // An unsupported protocol still returns the next free number. Only the log line and the
  // unchanged count of 26 show that no entries were added.
  EXPECT_EQ(ka.addDefaultPolicy(1), 2);
  EXPECT_EQ(log.count("not support proto type : 1"), 1);
  EXPECT_EQ(ka.policyParams().size(), 26u);

  // Numbers in use in the order 1, 0: the search starts over after each hit.
  CKeyAgreementPSK gaps(nullptr, 0);
  const uint8_t v = 1;
  gaps.setPolicyParam(1, 0, 0, 1, &v);
  gaps.setPolicyParam(0, 0, 0, 1, &v);
  // A single pass would try 0, pass the entry for 1, hit the entry for 0 and end with 1, which is
  // taken. Starting over finds 1 in use and arrives at 2.
  EXPECT_EQ(gaps.addDefaultPolicy(0), 2);
}

TEST(MikeyPolicy, OneEntryPerPolicyProtocolAndType) {
  CKeyAgreementPSK ka(nullptr, 0);
  ka.addDefaultPolicy(0);
  const uint8_t v32 = 32;
  // Setting a type that already exists replaces its value, so the count stays at 13.
  ka.setPolicyParam(0, 0, 1, 1, &v32);
  ASSERT_EQ(ka.policyParams().size(), 13u);
  ASSERT_TRUE(ka.findPolicyParam(0, 0, 1));
  EXPECT_EQ(ka.findPolicyParam(0, 0, 1)->value, Bytes{32});
  // Same policy and type under another protocol: the protocol is part of the lookup key.
  EXPECT_EQ(ka.findPolicyParam(0, 1, 1), nullptr);
}

// Before a session is added there is no map, and a lookup returns 255; once the map exists, an
// unknown SSRC gives 0.
TEST(MikeyCryptoSessions, NewSessionsAreCountedAndNumbered) {
  StreamSvrTest::LogCapture log;
  CKeyAgreementPSK ka(nullptr, 0);
  EXPECT_EQ(ka.findCsId(0x55), 255);
  ka.setSessionSsrc(0x55, 1);
  EXPECT_EQ(log.count("m_csId_map is NULL"), 2);

  // A last argument of 0 asks for a new session, which takes the next number, starting at 1.
  ka.addSrtpSession(0x55, 0, 0, 0);
  ka.addSrtpSession(0x66, 0, 0, 0);
  EXPECT_EQ(ka.csCount(), 2);
  EXPECT_EQ(ka.findCsId(0x55), 1);
  EXPECT_EQ(ka.findCsId(0x66), 2);
  // Naming session 2 reuses it: 0x77 takes the place of 0x66, and the count stays at 2.
  ka.addSrtpSession(0x77, 0, 0, 2);
  EXPECT_EQ(ka.csCount(), 2);
  EXPECT_EQ(ka.findCsId(0x77), 2);
  EXPECT_EQ(ka.findCsId(0x66), 0);
}
