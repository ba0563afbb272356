// Pre-shared-key MIKEY messages: the initiator message checked by an independent peer, the
// responder's checks and offer, the verification message, AES-CM and the freshness check.
#include "LogCapture.h"
#include "MikeyTestKit.h"
#include "StreamSvr/KeyAgreement.h"
#include "StreamSvr/MikeyMessagePSK.h"
#include "Utils/Base64.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace Orvex::StreamSvr;
using namespace MikeyTest;

namespace {

const std::string kPsk = "psk-text";
const uint32_t kSender = 0x11111111;

// The key length is passed explicitly, and an empty text gives an agreement without key bytes,
// which the test for a missing key relies on.
std::unique_ptr<CKeyAgreementPSK> pskAgreement(const std::string& psk = kPsk) {
  return std::unique_ptr<CKeyAgreementPSK>(
      new CKeyAgreementPSK(reinterpret_cast<const uint8_t*>(psk.data()), static_cast<int>(psk.size())));
}

// The initiator's side: a 192-byte TGK, one policy, the sender's session and the peer's place.
std::unique_ptr<CKeyAgreementPSK> initiatorAgreement() {
  std::unique_ptr<CKeyAgreementPSK> ka = pskAgreement();
  ka->generateTgk(192);
  ka->setCsIdMapType(0);
  const uint8_t policy = ka->addDefaultPolicy(0);
  // The order of the two calls fixes the crypto session numbers: the sender becomes 1 and the
  // place for the peer, with SSRC 0, becomes 2. Tests that derive the TEK of session 1 depend on
  // it.
  ka->addSrtpSession(kSender, 0, policy, 0);
  ka->addSrtpSession(0, 0, policy, 0);
  return ka;
}

// Copies the bytes, so they can be changed or kept after the message is gone.
Bytes compiled(CMikeyMessage& m) { return Bytes(m.rawMessageData(), m.rawMessageData() + m.rawMessageLength()); }

// Holds null when the parser refuses the bytes.
std::unique_ptr<CMikeyMessage> parsed(const Bytes& b) {
  return std::unique_ptr<CMikeyMessage>(CMikeyMessage::parse(b.data(), static_cast<int>(b.size())));
}

// A responder with the pre-shared key accepts the initiator message.
bool accepted(const Bytes& message, const std::string& psk = kPsk) {
  // Parser and authentication both count as refusal. authenticate returns true on failure, hence
  // the negation. The agreement is new on each call, so what one call can leave for the next is in
  // the replay cache.
  std::unique_ptr<CMikeyMessage> m = parsed(message);
  std::unique_ptr<CKeyAgreementPSK> ka = pskAgreement(psk);
  return m && !m->authenticate(ka.get());
}

// The replay window and its cache are shared by the whole process. They are cleared around each
// test, and the window is set back to 0, so that a test which turns it on cannot make later ones
// refuse their messages.
class MikeyPskMessage : public ::testing::Test {
protected:
  void SetUp() override { clearMikeyReplayCache(); }
  void TearDown() override {
    setMikeyReplayWindow(0);
    clearMikeyReplayCache();
  }
};

} // namespace

TEST_F(MikeyPskMessage, InitiatorMessageOpensWithAnIndependentPeer) {
  std::unique_ptr<CKeyAgreementPSK> ka = initiatorAgreement();
  std::unique_ptr<CMikeyMessage> msg(ka->createMessage());
  ASSERT_TRUE(msg);
  const Bytes bytes = compiled(*msg);
  // Fixed by the TGK length, the default policy and the two sessions: 28 + 10 + 44 + 18 + 221. The
  // CMikey test of the text buffer counts on the same size.
  ASSERT_EQ(bytes.size(), 321u);

  std::unique_ptr<CMikeyMessage> back = parsed(bytes);
  ASSERT_TRUE(back);
  std::vector<int> sizes;
  for (const CMikeyPayload* p : back->payloads()) sizes.push_back(p->length());
  // HDR is 10 bytes and two map entries of 9. SP is 5 bytes and 13 parameters of 3. KEMAC is 5
  // bytes, 196 of encrypted key data (4 and the 192-byte TGK) and a 20-byte MAC.
  EXPECT_EQ(sizes, (std::vector<int>{28, 10, 44, 18, 221}));

  std::string policy;
  // Joins type, length and value of each parameter in hex, in the order of the agreement, to match
  // the peer's policy line.
  for (const auto& e : ka->policyParams()) policy += hex(&e.type, 1) + hex(&e.length, 1) + hex(e.value);
  // Room for the 428 characters of 321 bytes and the zero.
  char b64[512];
  Orvex::Utils::base64Encode(b64, bytes.data(), static_cast<int>(bytes.size()));
  const PeerReply opened = askPeer("open " + kPsk + " " + b64 + " " + std::to_string(kSender));
  EXPECT_EQ(opened.get("mac_ok"), "1");
  EXPECT_EQ(opened.get("data_type"), "0");
  EXPECT_EQ(opened.get("v"), "1");
  EXPECT_EQ(opened.get("prf"), "0");
  EXPECT_EQ(opened.get("csb_id"), std::to_string(ka->csbId()));
  EXPECT_EQ(opened.get("t"), std::to_string(ka->tSent()));
  EXPECT_EQ(opened.get("rand"), hex(ka->rand(), ka->randLength()));
  EXPECT_EQ(opened.get("key_type"), "0");
  EXPECT_EQ(opened.get("tgk"), hex(ka->tgk(), ka->tgkLength()));
  // Two entries in the order they were added: the sender first, then the place with SSRC 0.
  EXPECT_EQ(opened.all("map"), (std::vector<std::string>{"0 " + std::to_string(kSender) + " 0", "0 0 0"}));
  EXPECT_EQ(opened.all("policy"), std::vector<std::string>{"0 0 " + policy});
  uint8_t tek[16];
  // Session 1 is the sender, which the peer looked up by SSRC instead.
  ASSERT_TRUE(ka->deriveTek(1, tek, 16));
  EXPECT_EQ(opened.tek(kSender), hex(tek, 16));
}

TEST_F(MikeyPskMessage, ResponderTakesTheOffer) {
  std::unique_ptr<CKeyAgreementPSK> init = initiatorAgreement();
  std::unique_ptr<CMikeyMessage> built(init->createMessage());
  ASSERT_TRUE(built);
  // The offer travels as bytes and is parsed again, so the responder knows nothing but the message
  // and its own pre-shared key.
  std::unique_ptr<CMikeyMessage> msg = parsed(compiled(*built));
  ASSERT_TRUE(msg);
  std::unique_ptr<CKeyAgreementPSK> resp = pskAgreement();
  // Must succeed, which means false, before setOffer hands the TGK and the session data over to
  // the agreement.
  ASSERT_FALSE(msg->authenticate(resp.get()));
  msg->setOffer(resp.get());

  EXPECT_EQ(hex(resp->tgk(), resp->tgkLength()), hex(init->tgk(), init->tgkLength()));
  EXPECT_EQ(resp->csbId(), init->csbId());
  EXPECT_EQ(hex(resp->rand(), resp->randLength()), hex(init->rand(), init->randLength()));
  // The responder keeps the initiator's time stamp as the received one; it is not a local arrival
  // time.
  EXPECT_EQ(resp->tReceived(), init->tSent());
  EXPECT_EQ(resp->vFlag(), 1);
  EXPECT_EQ(resp->csCount(), 2);
  EXPECT_EQ(resp->csIdMapType(), 0);
  ASSERT_TRUE(resp->csIdMap());
  EXPECT_EQ(resp->findCsId(kSender), 1);
  // The 13 parameters of the default policy; comparing the count as well shows that nothing was
  // added beside those matched one by one below.
  EXPECT_EQ(resp->policyParams().size(), 13u);
  for (const auto& e : init->policyParams()) {
    const CKeyAgreement::PolicyParamEntry* r = resp->findPolicyParam(e.policyNo, e.protType, e.type);
    ASSERT_TRUE(r) << int(e.type);
    EXPECT_EQ(r->value, e.value);
  }
  // Algorithm and key stay in the agreement after authentication because the verification message
  // needs them for its own MAC.
  EXPECT_EQ(resp->macAlg(), 1);
  EXPECT_EQ(resp->authKeyLength(), 20);
  uint8_t a[16], b[16];
  ASSERT_TRUE(init->deriveTek(1, a, 16));
  ASSERT_TRUE(resp->deriveTek(1, b, 16));
  EXPECT_EQ(hex(a, 16), hex(b, 16));
}

TEST_F(MikeyPskMessage, AnyChangedByteFailsTheMessage) {
  StreamSvrTest::LogCapture quiet;
  std::unique_ptr<CKeyAgreementPSK> ka = initiatorAgreement();
  std::unique_ptr<CMikeyMessage> msg(ka->createMessage());
  ASSERT_TRUE(msg);
  const Bytes good = compiled(*msg);
  // The untouched message has to pass first, or the refusals in the loop would prove nothing.
  ASSERT_TRUE(accepted(good));
  for (size_t i = 0; i < good.size(); ++i) {
    Bytes bad = good;
    // Flips the lowest bit of one byte at a time, from the header to the last byte of the MAC. It
    // does not matter whether the parser or the MAC check refuses the result.
    bad[i] ^= 0x01;
    EXPECT_FALSE(accepted(bad)) << "byte " << i;
  }
}

TEST_F(MikeyPskMessage, RefusedInitiatorMessages) {
  StreamSvrTest::LogCapture log;
  auto built = [](int encrAlg, int macAlg) {
    std::unique_ptr<CKeyAgreementPSK> ka = initiatorAgreement();
    // Built directly from the message class, because createMessage takes no algorithms. The bytes
    // are copied out before the message and its agreement end.
    CMikeyMessagePSK m(ka.get(), encrAlg, macAlg);
    return compiled(m);
  };
  struct Case {
    const char* name;
    std::function<Bytes()> make;
    std::string responderKey;
    std::vector<const char*> lines;
  } cases[] = {
      {"other pre-shared key", [&] { return built(1, 1); }, "other",
       {"CMikeyPayloads::verify_mac error \n", "VerifyKemac error !"}},
      {"no MAC", [&] { return built(1, 0); }, kPsk,
       {"CMikeyPayloads::verify_mac error, mac_alg=0", "VerifyKemac error !"}},
      {"key data in clear", [&] { return built(0, 1); }, kPsk, {"KEMAC without encryption refused"}},
      {"no RAND",
       [] {
         // Put together by hand without a RAND payload. The key data and MAC are filler: the
         // missing RAND is reported, not a wrong MAC.
         CMikeyMessagePSK m;
         m.addPayload(new CMikeyPayloadHDR(0, 1, 0, 7, 0, 0, nullptr));
         m.addPayload(new CMikeyPayloadT());
         const Bytes data(8, 1), mac(20, 2);
         m.addPayload(new CMikeyPayloadKEMAC(1, 8, data.data(), 1, mac.data()));
         return compiled(m);
       },
       kPsk, {"mikey message no find rand payload!"}},
  };
  for (const Case& c : cases) {
    // Cleared for each case, since every expected line must appear exactly once.
    log.clear();
    EXPECT_FALSE(accepted(c.make(), c.responderKey)) << c.name;
    for (const char* line : c.lines) EXPECT_EQ(log.count(line), 1) << c.name << ": " << line << "\n" << log.all();
  }
}

TEST_F(MikeyPskMessage, UnknownAlgorithmsOrNoKeyBuildNoMessage) {
  std::unique_ptr<CKeyAgreementPSK> ka = initiatorAgreement();
  // Algorithm 2 is tried once for the encryption and once for the MAC. The last line, with 1 for
  // both, shows that the agreement itself was fit for use.
  EXPECT_FALSE(CMikeyMessagePSK(ka.get(), 2, 1).built());
  EXPECT_FALSE(CMikeyMessagePSK(ka.get(), 1, 2).built());
  EXPECT_TRUE(CMikeyMessagePSK(ka.get(), 1, 1).built());
  std::unique_ptr<CKeyAgreementPSK> keyless = pskAgreement("");
  // A TGK is present, so it is not the lack of one that stops the message.
  keyless->generateTgk(192);
  EXPECT_EQ(keyless->createMessage(), nullptr);
}

TEST_F(MikeyPskMessage, CsbIdIsDrawnOnlyWhenUnset) {
  CountingRandom random;
  std::unique_ptr<CKeyAgreementPSK> fresh = initiatorAgreement();
  std::unique_ptr<CMikeyMessage> a(fresh->createMessage());
  ASSERT_TRUE(a);
  // createMessage writes the drawn ID back into the agreement, where the check of the later answer
  // finds it.
  EXPECT_NE(fresh->csbId(), 0u);
  EXPECT_EQ(a->csbId(), fresh->csbId());

  std::unique_ptr<CKeyAgreementPSK> preset = initiatorAgreement();
  preset->setCsbId(0xCAFE0001);
  std::unique_ptr<CMikeyMessage> b(preset->createMessage());
  ASSERT_TRUE(b);
  EXPECT_EQ(preset->csbId(), 0xCAFE0001u);
  EXPECT_EQ(b->csbId(), 0xCAFE0001u);
}

TEST_F(MikeyPskMessage, VerificationMessageIsCheckedByTheInitiator) {
  StreamSvrTest::LogCapture log;
  std::unique_ptr<CKeyAgreementPSK> init = initiatorAgreement();
  std::unique_ptr<CMikeyMessage> offer(init->createMessage());
  ASSERT_TRUE(offer);
  std::unique_ptr<CMikeyMessage> received = parsed(compiled(*offer));
  std::unique_ptr<CKeyAgreementPSK> resp = pskAgreement();
  // Authentication and then setOffer prepare the agreement; buildResponderMessage uses the
  // authentication key they leave there.
  ASSERT_FALSE(received->authenticate(resp.get()));
  received->setOffer(resp.get());
  std::unique_ptr<CMikeyMessage> answer(received->buildResponderMessage(resp.get()));
  ASSERT_TRUE(answer);
  // One offer allows one answer: the key is dropped once its MAC is made, and the second attempt
  // below finds none.
  EXPECT_EQ(resp->authKeyLength(), 0) << "the authentication key is used up";
  EXPECT_EQ(received->buildResponderMessage(resp.get()), nullptr) << "no key left for a second MAC";
  EXPECT_EQ(log.count("no authentication key for the verification message"), 1);

  const Bytes bytes = compiled(*answer);
  std::unique_ptr<CMikeyMessage> v = parsed(bytes);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->isResponderMessage());
  EXPECT_EQ(static_cast<CMikeyPayloadHDR*>(v->findPayload(CMikeyPayload::typeHdr))->vFlag(), 0);
  ASSERT_EQ(v->lastPayload()->payloadType(), CMikeyPayload::typeV);
  // Two bytes of payload header and a 20-byte MAC.
  EXPECT_EQ(v->lastPayload()->length(), 22);
  // False is success. The initiator checks against the values it kept from its own offer.
  EXPECT_FALSE(v->authenticate(init.get()));

  struct Case {
    const char* name;
    // An edit may change the received bytes or what the initiator remembers; both must make the
    // answer fail.
    std::function<void(Bytes&, CKeyAgreementPSK&)> edit;
    const char* line;
  } cases[] = {
      {"changed byte", [](Bytes& b, CKeyAgreementPSK&) { b[30] ^= 1; }, "VerifyV error !"},
      {"other CSB ID", [](Bytes&, CKeyAgreementPSK& ka) { ka.setCsbId(ka.csbId() + 1); }, "CSB ID is not macth!"},
      {"other T sent", [](Bytes&, CKeyAgreementPSK& ka) { ka.setTSent(ka.tSent() + 1); }, "VerifyV error !"},
  };
  for (const Case& c : cases) {
    // A new agreement is given just the CSB ID, RAND and T of the offer. No TGK is set, and each
    // case starts from unchanged values.
    std::unique_ptr<CKeyAgreementPSK> ka = pskAgreement();
    ka->setCsbId(init->csbId());
    ka->setRand(init->rand(), init->randLength());
    ka->setTSent(init->tSent());
    Bytes b = bytes;
    c.edit(b, *ka);
    log.clear();
    std::unique_ptr<CMikeyMessage> m = parsed(b);
    ASSERT_TRUE(m) << c.name;
    EXPECT_TRUE(m->authenticate(ka.get())) << c.name;
    // A wrong CSB ID has a line of its own. A T that is off by one ends in the same VerifyV error
    // as a changed byte.
    EXPECT_EQ(log.count(c.line), 1) << c.name << "\n" << log.all();
  }
}

TEST_F(MikeyPskMessage, InitiatorWithoutVerificationWantedGetsNoAnswer) {
  std::unique_ptr<CKeyAgreementPSK> peer = pskAgreement();
  peer->setCsbId(0x0A0B0C0D);
  // A fixed TGK instead of a drawn one, so the value the responder recovers can be compared
  // directly.
  const Bytes rand = unhex("000102030405060708090a0b0c0d0e0f"), tgk(192, 0x42);
  peer->setRand(rand.data(), 16);
  const Bytes message = foreignInitiator(*peer, 0, mikeyNtpNow(), tgk);

  std::unique_ptr<CMikeyMessage> m = parsed(message);
  ASSERT_TRUE(m);
  std::unique_ptr<CKeyAgreementPSK> resp = pskAgreement();
  ASSERT_FALSE(m->authenticate(resp.get()));
  m->setOffer(resp.get());
  EXPECT_EQ(hex(resp->tgk(), resp->tgkLength()), hex(tgk));
  // Null is the regular result here, not a failed exchange: the TGK has already been taken over
  // above.
  EXPECT_EQ(m->buildResponderMessage(resp.get()), nullptr);
  // The authentication key does not stay behind, even though no answer used it.
  EXPECT_EQ(resp->authKeyLength(), 0);
}

TEST(MikeyAesCm, KeyStreamOfRfc3711) {
  const Bytes key = unhex("2b7e151628aed2a6abf7158809cf4f3c");
  const Bytes iv = unhex("f0f1f2f3f4f5f6f7f8f9fafbfcfd0000");
  // Three blocks of 16 bytes, for the counter in the last two bytes of the IV running 0, 1, 2.
  const std::string stream = "e03ead0935c95e80e166b16dd92b4eb4"
                             "d23513162b02d0f72a43a2fe4a5f97ab"
                             "41e95b3bb0a2e8dd477901e4fca894c0";
  // Three whole blocks, one block and four bytes, and a single byte: a partial last block must use
  // just the start of its key stream.
  for (int n : {48, 20, 1}) {
    // Encrypting zeros yields the key stream itself, since the cipher only XORs it in. The output
    // starts as 0xEE so that bytes left unwritten would show.
    Bytes zeros(n, 0), out(n, 0xEE);
    ASSERT_TRUE(mikeyAesCm(key.data(), iv.data(), zeros.data(), out.data(), n));
    EXPECT_EQ(hex(out), stream.substr(0, 2 * n)) << n << " bytes";
  }
  // 21 bytes, so the way back also crosses a block border and ends in a partial block.
  const Bytes plain = unhex("00112233445566778899aabbccddeeff0011223344");
  Bytes cipher(plain.size()), back(plain.size());
  mikeyAesCm(key.data(), iv.data(), plain.data(), cipher.data(), static_cast<int>(plain.size()));
  // The same call decrypts: XOR with the same stream a second time restores the text.
  mikeyAesCm(key.data(), iv.data(), cipher.data(), back.data(), static_cast<int>(plain.size()));
  EXPECT_EQ(back, plain);
}

TEST(MikeyAesCm, KemacIvMixesCsbIdAndTimeStampIntoTheSalt) {
  Bytes salt(14);
  // Salt bytes A0 to AD, each different, so a byte mixed in at the wrong place changes the result.
  for (int i = 0; i < 14; ++i) salt[i] = static_cast<uint8_t>(0xA0 + i);
  uint8_t iv[16];
  // Worked through for the ends of both fields: A2 ^ 01 = A3 and A5 ^ 04 = A1 for the CSB ID, A6 ^
  // 01 = A7 and AD ^ 08 = A5 for T.
  mikeyKemacIv(salt.data(), 0x01020304, 0x0102030405060708ULL, iv);
  // Bytes 0-1 salt, 2-5 salt ^ CSB ID, 6-13 salt ^ T, 14-15 zero.
  EXPECT_EQ(hex(iv, 16), "a0a1"
                         "a3a1a7a1"
                         "a7a5abadafadaba5"
                         "0000");
}

TEST_F(MikeyPskMessage, FreshnessWindowRefusesOldFutureAndRepeatedMessages) {
  StreamSvrTest::LogCapture log;
  const int64_t start = 1700000000LL * 1000000;
  FakeClock clock(start);
  std::unique_ptr<CKeyAgreementPSK> ka = initiatorAgreement();
  // Moves the fake clock and leaves it there, since the message takes its time stamp from it. The
  // clock has to be set back before the messages are judged.
  auto messageAt = [&](int64_t offsetSeconds) {
    fakeMicros() = start + offsetSeconds * 1000000;
    std::unique_ptr<CMikeyMessage> m(ka->createMessage());
    return compiled(*m);
  };
  // One second beyond the window on either side, and one second inside it. All four come from one
  // agreement and differ in their time stamps.
  const Bytes now = messageAt(0), old = messageAt(-301), future = messageAt(301), edge = messageAt(-299);
  fakeMicros() = start;

  // Off: a source hands one message to every client, so the same message passes again.
  EXPECT_TRUE(accepted(now));
  EXPECT_TRUE(accepted(now));
  EXPECT_TRUE(accepted(old));

  setMikeyReplayWindow(300);
  // Passes although it was accepted twice before: with the window off nothing was remembered.
  EXPECT_TRUE(accepted(now));
  EXPECT_FALSE(accepted(now));
  EXPECT_EQ(log.count("replayed message refused"), 1);
  // 299 seconds old and not seen since the window was turned on, so neither the age check nor the
  // replay check stops it.
  EXPECT_TRUE(accepted(edge));
  EXPECT_FALSE(accepted(old));
  EXPECT_FALSE(accepted(future));
  // One line each for the old and the future message: the window reaches both ways from the
  // present.
  EXPECT_EQ(log.count("outside the 300-s window"), 2);
  EXPECT_FALSE(accepted(now, "other")) << "the MAC is checked before anything is remembered";
}
