// The MIKEY session as the encrypting sources (initiator) and the receiving side (responder) use it,
// against itself and against an independent peer. CMikey reports through the infrastructure log.
#include "MikeyTestKit.h"
#include "TestSupport.h"
#include "StreamSvr/Mikey.h"
#include "Utils/Base64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

using namespace Orvex::StreamSvr;
using namespace MikeyTest;

namespace {

// Used by both ends, handed to the independent peer and searched for in the captured log, so it
// must stay a text that no ordinary log line would contain.
const std::string kPsk = "station-psk";

// A failed ASSERT inside a void helper leaves only the helper, so the calling test goes on with an
// unconfigured session and reports its own failures too.
void configure(CMikey& m, const std::string& psk = kPsk) {
  ASSERT_EQ(m.setMikeyConfig(CMikey::exchangePsk, psk.data(), static_cast<int>(psk.size())), 0);
}

// The Base64 initiator message, empty when it was refused.
std::string initiate(CMikey& m, std::initializer_list<int> ssrcs) {
  // Sessions add up on the object: a second call on the same CMikey keeps the senders of the
  // first. An empty list adds nobody, which lets a test add its senders beforehand.
  for (int s : ssrcs) m.addCryptoSession(s);
  char out[1024];
  // Goes in as the room in the buffer and comes back as the text length with its terminating zero.
  int capacity = sizeof out;
  if (m.createInitiatorMessage(out, &capacity) != 0) return std::string();
  EXPECT_EQ(capacity, static_cast<int>(std::strlen(out)) + 1);
  return out;
}

// Returns the key as 32 hex digits, or an empty string when generateTEK refuses, so comparing with
// "" is how the tests check for a refusal.
std::string tekOf(CMikey& m, int ssrc) {
  char tek[16];
  // Starts at 0, so the 16 expected below can only have been set by generateTEK.
  int length = 0;
  if (m.generateTEK(ssrc, tek, &length) != 0) return std::string();
  EXPECT_EQ(length, 16);
  return hex(reinterpret_cast<uint8_t*>(tek), 16);
}

Bytes decode(const std::string& text) {
  // The buffer is sized from the text first, then cut to the count that the decoder really
  // returned.
  Bytes b(Orvex::Utils::base64DecodedLength(text.c_str()));
  b.resize(Orvex::Utils::base64Decode(b.data(), text.c_str()));
  return b;
}

} // namespace

TEST(MikeySession, ConfigurationIsCheckedBeforeUse) {
  LogCapture log;
  // One character over the limit, so the case with length 1025 still reads inside the string, and
  // the same string serves the accepted length of 1024.
  const std::string key(1025, 'k');
  struct Case {
    int type;
    const char* key;
    int length;
    int result;
    const char* line;
  } cases[] = {
      {0, key.c_str(), 1024, 0, nullptr},
      {0, key.c_str(), 1025, -1, "SetMikeyConfig fail."},
      {0, nullptr, 4, -1, "SetMikeyConfig fail."},
      {0, key.c_str(), -1, -1, "SetMikeyConfig fail."},
      {1, key.c_str(), 16, -1, "Unsupport Key Exchange Type"},
  };
  for (const Case& c : cases) {
    CMikey m;
    EXPECT_EQ(m.setMikeyConfig(c.type, c.key, c.length), c.result) << c.length;
    // A null line marks the accepted case, which has no message to look for.
    if (c.line) {
      EXPECT_TRUE(log.has(c.line)) << c.line;
    }
  }

  // The refused type stays set, so no message can be made with it.
  CMikey refused;
  refused.setMikeyConfig(1, "key", 3);
  EXPECT_EQ(initiate(refused, {100}), "");
  EXPECT_TRUE(log.has("UNKOWN ExchageKeyType"));
  EXPECT_TRUE(log.has("InitiatorCreateMessage Fail."));
}

TEST(MikeySession, KeyIsTheTextUpToItsFirstZeroAndAllOf1024Bytes) {
  const std::string longKey(1024, 'k');
  // The 1024 and 1023 byte keys differ only in the last character, so their disagreement proves
  // that this character counts. The key with a zero inside is built with an explicit length of 7,
  // because a plain literal would already end at the zero.
  const struct {
    std::string initiatorKey;
    std::string responderKey;
    bool agree;
  } cases[] = {
      {longKey, longKey, true},
      {longKey, longKey.substr(0, 1023), false},
      {std::string("abc\0def", 7), "abc", true},
  };
  for (const auto& c : cases) {
    CMikey init, resp;
    configure(init, c.initiatorKey);
    configure(resp, c.responderKey);
    const std::string text = initiate(init, {7});
    ASSERT_FALSE(text.empty());
    // The responder can only authenticate the message when both sides derived the same keys, so
    // the result tells whether the two configured texts count as one key.
    EXPECT_EQ(resp.responderAuthenticate(text.c_str(), static_cast<int>(text.size())), c.agree)
        << c.responderKey.size();
  }
}

TEST(MikeySession, InitiatorAndResponderDeriveTheSameKeysAsAnIndependentPeer) {
  CMikey init, resp;
  configure(init);
  configure(resp);
  // The first sender has the higher number on purpose: added as 0x2000, 0x1000, they must come out
  // as 0x1000, 0x2000. The stranger is never added as a sender.
  const int first = 0x2000, second = 0x1000, stranger = 0x7777;
  // The repeated sender must not take a second place in the map.
  const std::string text = initiate(init, {first, second, first});
  ASSERT_FALSE(text.empty());

  // Senders ascending, each followed by the peer's place; one policy each.
  std::unique_ptr<CMikeyMessage> msg;
  {
    // The decoded bytes go away at the end of this block while the message is read further down,
    // so the parsed message must not depend on them.
    const Bytes raw = decode(text);
    msg.reset(CMikeyMessage::parse(raw.data(), static_cast<int>(raw.size())));
  }
  ASSERT_TRUE(msg);
  const auto* hdr = static_cast<const CMikeyPayloadHDR*>(msg->findPayload(CMikeyPayload::typeHdr));
  // Two distinct senders with two entries each, the sender's own and one with SSRC 0, make 4.
  EXPECT_EQ(hdr->csCount(), 4);
  ASSERT_EQ(hdr->csIdMap().entries().size(), 4u);
  std::vector<uint32_t> ssrcs;
  for (const auto& e : hdr->csIdMap().entries()) ssrcs.push_back(e.ssrc);
  EXPECT_EQ(ssrcs, (std::vector<uint32_t>{second, 0, first, 0}));
  std::vector<int> policies;
  for (const CMikeyPayload* p : msg->payloads()) {
    if (p->payloadType() == CMikeyPayload::typeSp) policies.push_back(static_cast<const CMikeyPayloadSP*>(p)->policyNo());
  }
  EXPECT_EQ(policies, (std::vector<int>{0, 1}));

  // Has to come before createResponderMessage, which answers the offer taken here and fails
  // without one.
  ASSERT_TRUE(resp.responderAuthenticate(text.c_str(), static_cast<int>(text.size())));
  char answer[1024];
  int capacity = sizeof answer;
  ASSERT_EQ(resp.createResponderMessage(answer, &capacity), 0);
  const Bytes v = decode(answer);
  std::unique_ptr<CMikeyMessage> vmsg(CMikeyMessage::parse(v.data(), static_cast<int>(v.size())));
  ASSERT_TRUE(vmsg);
  EXPECT_TRUE(vmsg->isResponderMessage());

  // The peer gets the key, the initiator's text and the three SSRCs, and works out the TEKs by
  // itself. Agreement with it rules out an error that initiator and responder share.
  const PeerReply peer = askPeer("open " + kPsk + " " + text + " " + std::to_string(first) + " " +
                                 std::to_string(second) + " " + std::to_string(stranger));
  ASSERT_EQ(peer.get("mac_ok"), "1");
  // The stranger has no entry in the map, yet all three parties must still produce a key for it,
  // and the same one.
  for (int ssrc : {first, second, stranger}) {
    const std::string tek = tekOf(init, ssrc);
    EXPECT_EQ(tek.size(), 32u);
    EXPECT_EQ(tekOf(resp, ssrc), tek) << ssrc;
    EXPECT_EQ(peer.tek(static_cast<uint32_t>(ssrc)), tek) << ssrc;
  }
  EXPECT_NE(tekOf(init, first), tekOf(init, second));
}

// The reverse direction: here the peer builds the offer and CMikey has only the responder's part.
TEST(MikeySession, ResponderTakesAnIndependentPeersOffer) {
  const PeerReply offer = askPeer("offer " + kPsk + " 4660 22136");
  const std::string text = offer.get("message");
  ASSERT_FALSE(text.empty());
  CMikey resp;
  configure(resp);
  ASSERT_TRUE(resp.responderAuthenticate(text.c_str(), static_cast<int>(text.size())));
  EXPECT_EQ(tekOf(resp, 4660), offer.tek(4660));
  EXPECT_EQ(tekOf(resp, 22136), offer.tek(22136));
  char answer[1024];
  int capacity = sizeof answer;
  EXPECT_EQ(resp.createResponderMessage(answer, &capacity), 0);

  // Opened after the successful exchange, so the lines searched below come from the session with
  // the wrong key.
  LogCapture log;
  CMikey wrong;
  configure(wrong, "not-the-psk");
  EXPECT_FALSE(wrong.responderAuthenticate(text.c_str(), static_cast<int>(text.size())));
  EXPECT_TRUE(log.has("ResponderAuthenticate fail."));
  EXPECT_EQ(tekOf(wrong, 4660), "") << "no TGK without authentication";
  // Neither the configured key nor the right one may show up, even though authentication failed
  // and was logged.
  EXPECT_EQ(log.text.find("not-the-psk"), std::string::npos) << "key material in the log";
  EXPECT_EQ(log.text.find(kPsk), std::string::npos);
}

// Each block uses a new session, because the state left by one failed call decides which error the
// next call gives.
TEST(MikeySession, OperationsOutOfOrderFail) {
  LogCapture log;
  CMikey fresh;
  configure(fresh);
  EXPECT_EQ(tekOf(fresh, 1), "");
  EXPECT_TRUE(log.has("state=0"));

  CMikey noSenders;
  configure(noSenders);
  // Fails for want of a sender, but still takes the session from state 0 to state 1, as the later
  // log line shows.
  EXPECT_EQ(initiate(noSenders, {}), "");
  EXPECT_TRUE(log.has("InitiatorCreateMessage Fail."));
  EXPECT_EQ(tekOf(noSenders, 1), "");
  EXPECT_TRUE(log.has("state=1")) << "the state moved although the message failed";

  CMikey unconfigured;
  // With a sender present, the missing configuration is what remains to stop the message.
  unconfigured.addCryptoSession(5);
  EXPECT_EQ(initiate(unconfigured, {}), "");

  char out[1024];
  int capacity = sizeof out;
  CMikey noOffer;
  configure(noOffer);
  EXPECT_EQ(noOffer.createResponderMessage(out, &capacity), -1);
  EXPECT_TRUE(log.has("ResponderCreateMessage Fail."));
  // The failed parse leaves no offer behind, so the next createResponderMessage is refused too,
  // this time with the line about missing initData.
  EXPECT_FALSE(noOffer.responderAuthenticate("not base64!", 11));
  EXPECT_TRUE(log.has("Responder Parse Initiator MIKEYMessage Fail."));
  EXPECT_EQ(noOffer.createResponderMessage(out, &capacity), -1);
  EXPECT_TRUE(log.has("Build ResponderMessage Fail .No initData"));
}

TEST(MikeySession, MessageMustFitAsBase64) {
  LogCapture log;
  // One sender: 321 bytes, 428 characters and the zero.
  for (int room : {429, 428, 322}) {
    CMikey m;
    configure(m);
    m.addCryptoSession(9);
    char out[1024];
    int capacity = room;
    const int result = m.createInitiatorMessage(out, &capacity);
    EXPECT_EQ(result, room == 429 ? 0 : -1) << room;
    if (result == 0) {
      // On success the capacity is the length used, counting the zero.
      EXPECT_EQ(capacity, 429);
    }
  }
  EXPECT_TRUE(log.has("Mikey Message length error."));
}

TEST(MikeySession, ResponderTextIsBoundedByItsLengthAndTheDecodeBuffer) {
  CMikey init;
  configure(init);
  const std::string text = initiate(init, {3});
  ASSERT_FALSE(text.empty());
  CMikey resp;
  configure(resp);
  // Half of the text decodes to a cut-off message. The same responder then accepts the whole text,
  // so a refusal does not spoil the session.
  EXPECT_FALSE(resp.responderAuthenticate(text.c_str(), static_cast<int>(text.size() / 2)));
  EXPECT_TRUE(resp.responderAuthenticate(text.c_str(), static_cast<int>(text.size() + 100)))
      << "decoding stops at the terminating zero";

  // 2048 decoded bytes do not fit beside the terminating zero.
  const Bytes big(2048, 0x41);
  // 2048 bytes need 683 groups of three, the last one padded, and each group gives four
  // characters; one more is for the zero.
  std::vector<char> b64(4 * 683 + 1);
  Orvex::Utils::base64Encode(b64.data(), big.data(), 2048);
  LogCapture log;
  EXPECT_FALSE(resp.responderAuthenticate(b64.data(), static_cast<int>(std::strlen(b64.data()))));
  EXPECT_TRUE(log.has("Responder Parse Initiator MIKEYMessage Fail."));
}

TEST(MikeySession, PeerThatWantsNoVerificationGetsNone) {
  std::unique_ptr<CKeyAgreementPSK> peer(
      new CKeyAgreementPSK(reinterpret_cast<const uint8_t*>(kPsk.data()), static_cast<int>(kPsk.size())));
  peer->setCsbId(0x01010101);
  const Bytes rand(16, 0x33), tgk(192, 0x44);
  peer->setRand(rand.data(), 16);
  const Bytes raw = foreignInitiator(*peer, 0, mikeyNtpNow(), tgk);
  // 4 * n / 3 is rounded down and ignores padding; the extra 8 cover both and the terminating
  // zero.
  std::vector<char> text(4 * raw.size() / 3 + 8);
  Orvex::Utils::base64Encode(text.data(), raw.data(), static_cast<int>(raw.size()));

  LogCapture log;
  CMikey resp;
  configure(resp);
  ASSERT_TRUE(resp.responderAuthenticate(text.data(), static_cast<int>(std::strlen(text.data()))));
  char out[1024];
  int capacity = sizeof out;
  EXPECT_EQ(resp.createResponderMessage(out, &capacity), -1);
  // The newline belongs to the searched text: it tells this line from the one that goes on with
  // "No initData".
  EXPECT_TRUE(log.has("Build ResponderMessage Fail\n"));
  EXPECT_EQ(tekOf(resp, 0x1234).size(), 32u) << "the offer was taken all the same";
}
