// MIKEY payloads on the wire: sizes, the next-payload chain, parsing back, and what the parser refuses.
#include "LogCapture.h"
#include "MikeyTestKit.h"
#include "StreamSvr/MikeyPayload.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace Orvex::StreamSvr;
using namespace MikeyTest;

namespace {

// Entries are appended in the given order with policy and ROC 0. The last argument of addStream is
// the number of an entry to overwrite; 0 means append.
CMikeyCsIdMap mapOf(std::initializer_list<uint32_t> ssrcs) {
  CMikeyCsIdMap map;
  for (uint32_t s : ssrcs) map.addStream(s, 0, 0, 0);
  return map;
}

// HDR (2 sessions), T, SP, RAND, KEMAC with a MAC, compiled.
Bytes sampleMessage(int dataType = 0) {
  // The refusal cases edit this message by offset: HDR takes bytes 0 to 27, T 28 to 37, SP 38 to
  // 49, RAND 50 to 67 and KEMAC 68 to 99. Changing a payload here moves those offsets.
  CMikeyPayloads chain;
  const CMikeyCsIdMap map = mapOf({0xAABBCCDD, 0});
  chain.addPayload(new CMikeyPayloadHDR(dataType, 1, 0, 0x01020304, 2, 0, &map));
  chain.addPayload(new CMikeyPayloadT(CMikeyPayloadT::tsNtpUtc, 0x0102030405060708ULL));
  CMikeyPayloadSP* sp = new CMikeyPayloadSP(3, 0);
  const uint8_t v16 = 16, v20[2] = {0, 20};
  // One parameter of one byte and one of two, so reading them back depends on each length byte
  // being followed. They take 3 and 4 bytes behind the 5-byte SP header.
  sp->addParameter(1, 1, &v16);
  sp->addParameter(3, 2, v20);
  chain.addPayload(sp);
  const Bytes rand = unhex("00112233445566778899aabbccddeeff");
  chain.addPayload(new CMikeyPayloadRAND(16, rand.data()));
  const Bytes data(7, 0x5A), mac(20, 0xC3);
  chain.addPayload(new CMikeyPayloadKEMAC(1, 7, data.data(), 1, mac.data()));
  // The pointer belongs to the chain, which ends with this function, so the bytes are copied.
  const uint8_t* raw = chain.rawMessageData();
  return Bytes(raw, raw + chain.rawMessageLength());
}

} // namespace

TEST(MikeyPayloadChain, EachNextByteNamesThePayloadBehindIt) {
  CMikeyPayloads chain;
  chain.addPayload(new CMikeyPayloadHDR(0, 1, 0, 0x01020304, 0, 0, nullptr));
  chain.addPayload(new CMikeyPayloadT(CMikeyPayloadT::tsNtpUtc, 1));
  CMikeyPayloadSP* sp = new CMikeyPayloadSP(0, 0);
  const uint8_t one = 1;
  sp->addParameter(0, 1, &one);
  chain.addPayload(sp);
  const Bytes rand(16, 7), data(8, 0);
  chain.addPayload(new CMikeyPayloadRAND(16, rand.data()));
  chain.addPayload(new CMikeyPayloadKEMAC(1, 8, data.data(), 0, nullptr));
  // HDR 10 at 0, T 10 at 10, SP 8 at 20, RAND 18 at 28, KEMAC 13 at 46.
  ASSERT_EQ(chain.rawMessageLength(), 59);
  // A copy, because the chain is extended and compiled again below.
  Bytes raw(chain.rawMessageData(), chain.rawMessageData() + 59);
  // In HDR the next-payload byte is the third; in the other payloads it is the first. So offset 2
  // names T (5), 10 names SP (10), 20 names RAND (11), 28 names KEMAC (1), and the 0 at 46 ends
  // the chain.
  EXPECT_EQ(raw[2], 5);
  EXPECT_EQ(raw[10], 10);
  EXPECT_EQ(raw[20], 11);
  EXPECT_EQ(raw[28], 1);
  EXPECT_EQ(raw[46], 0);

  // A payload added after compiling is in the next compiled bytes, and KEMAC now names it.
  chain.addPayload(new CMikeyPayloadV(0, nullptr));
  ASSERT_EQ(chain.rawMessageLength(), 61);
  // Data and length are fetched again after the addition: the 59 old bytes and 2 for a V payload
  // without MAC.
  raw.assign(chain.rawMessageData(), chain.rawMessageData() + 61);
  EXPECT_EQ(raw[46], 9);
  // V is now last, so its next byte is 0; the byte after it is the MAC algorithm, 0 for none.
  EXPECT_EQ(raw[59], 0);
  EXPECT_EQ(raw[60], 0);
}

TEST(MikeyPayloadChain, PayloadSizesOnTheWire) {
  const Bytes seven(7, 1), twenty(20, 2), tgk(192, 3), three(3, 4);
  // Four map entries of 9 bytes on top of the 10-byte header give the 46 expected below.
  const CMikeyCsIdMap four = mapOf({1, 0, 2, 0});
  struct Case {
    const char* name;
    // The KEMAC and V cases with algorithm 0 are given MAC bytes all the same; their shorter
    // lengths show that the algorithm decides, not the pointer.
    std::function<CMikeyPayload*()> make;
    int length;
  } cases[] = {
      {"HDR, empty map", [] { return new CMikeyPayloadHDR(0, 1, 0, 9, 0, 0, nullptr); }, 10},
      {"HDR, four entries", [&] { return new CMikeyPayloadHDR(0, 1, 0, 9, 4, 0, &four); }, 46},
      {"T, NTP-UTC", [] { return new CMikeyPayloadT(CMikeyPayloadT::tsNtpUtc, 1); }, 10},
      {"T, counter", [] { return new CMikeyPayloadT(CMikeyPayloadT::tsCounter, 1); }, 6},
      {"KEMAC, no MAC", [&] { return new CMikeyPayloadKEMAC(1, 7, seven.data(), 0, twenty.data()); }, 12},
      {"KEMAC, HMAC", [&] { return new CMikeyPayloadKEMAC(1, 7, seven.data(), 1, twenty.data()); }, 32},
      {"V, no MAC", [&] { return new CMikeyPayloadV(0, twenty.data()); }, 2},
      {"V, HMAC", [&] { return new CMikeyPayloadV(1, twenty.data()); }, 22},
      {"RAND", [] { return new CMikeyPayloadRAND(); }, 18},
      {"ERR", [] { return new CMikeyPayloadERR(5); }, 4},
      {"key data, TGK", [&] { return new CMikeyPayloadKeyData(0, tgk.data(), 192); }, 196},
      {"SP, two parameters", [&] {
         // 5 bytes of header, then type, length and value for each parameter: 3 bytes for the
         // first and 5 for the second, 13 in all.
         CMikeyPayloadSP* sp = new CMikeyPayloadSP(0, 0);
         sp->addParameter(0, 1, three.data());
         sp->addParameter(7, 3, three.data());
         return sp;
       }, 13},
  };
  for (const Case& c : cases) {
    std::unique_ptr<CMikeyPayload> p(c.make());
    EXPECT_EQ(p->length(), c.length) << c.name;
    // Four spare bytes filled with 0xEE lie behind the payload; the first of them must survive the
    // write.
    Bytes out(c.length + 4, 0xEE);
    p->writeData(out.data(), c.length);
    EXPECT_EQ(out[c.length], 0xEE) << c.name << ": wrote past its length";
  }
}

TEST(MikeyPayloadChain, CounterTimeStampKeepsItsLow32Bits) {
  CMikeyPayloadT t(CMikeyPayloadT::tsCounter, 0x1122334455667788ULL);
  uint8_t out[6];
  t.writeData(out, sizeof out);
  // Next payload 0, type 2 for the counter, then 55667788. The upper half 11223344 is dropped, as
  // a counter has just four bytes on the wire.
  EXPECT_EQ(hex(out, 6), "000255667788");
}

TEST(MikeyPayloadChain, TimeStampOfNowIsNtpUtc) {
  // 2001-09-09 01:46:40.5 UTC: seconds since 1900 above, half a second below.
  FakeClock clock(1000000000LL * 1000000 + 500000);
  CMikeyPayloadT t;
  EXPECT_EQ(t.tsType(), CMikeyPayloadT::tsNtpUtc);
  // 2208988800 is the number of seconds from 1900 to 1970, which turns Unix time into NTP time.
  EXPECT_EQ(t.tsValue() >> 32, 1000000000ULL + 2208988800ULL);
  // The fraction counts in units of 2^-32 s, so 0.5 s is 2^31, or 0x80000000.
  EXPECT_EQ(t.tsValue() & 0xFFFFFFFFu, 0x80000000u);
}

TEST(MikeyPayloadChain, SecurityPolicyParameterOfAKnownTypeIsReplaced) {
  CMikeyPayloadSP sp(0, 0);
  const uint8_t a[3] = {1, 2, 3}, b[1] = {9};
  sp.addParameter(4, 3, a);
  sp.addParameter(6, 1, b);
  // Type 4 shrinks from three value bytes to one. The lengths must follow: 8 bytes of parameters
  // before, (2 + 1) + (2 + 1) = 6 after, and 11 with the header.
  sp.addParameter(4, 1, b);
  ASSERT_EQ(sp.noOfParams(), 2);
  EXPECT_EQ(sp.getParameterType(4)->length, 1);
  EXPECT_EQ(sp.getParameterType(4)->value, Bytes{9});
  EXPECT_EQ(sp.paramLength(), 6);
  EXPECT_EQ(sp.length(), 11);
}

TEST(MikeyParse, MessageReadsBackPayloadByPayload) {
  const Bytes bytes = sampleMessage();
  std::unique_ptr<CMikeyMessage> msg(CMikeyMessage::parse(bytes.data(), static_cast<int>(bytes.size())));
  ASSERT_TRUE(msg);
  EXPECT_TRUE(msg->isInitiatorMessage());
  EXPECT_EQ(msg->keyAgreementType(), 1);
  // The parsed message offers the received bytes unchanged, which a MAC over the original message
  // depends on.
  EXPECT_EQ(msg->rawMessageLength(), static_cast<int>(bytes.size()));
  EXPECT_EQ(Bytes(msg->rawMessageData(), msg->rawMessageData() + bytes.size()), bytes);

  auto* hdr = static_cast<CMikeyPayloadHDR*>(msg->findPayload(CMikeyPayload::typeHdr));
  ASSERT_TRUE(hdr);
  EXPECT_EQ(hdr->version(), 1);
  EXPECT_EQ(hdr->vFlag(), 1);
  EXPECT_EQ(hdr->csbId(), 0x01020304u);
  EXPECT_EQ(hdr->csCount(), 2);
  ASSERT_EQ(hdr->csIdMap().entries().size(), 2u);
  EXPECT_EQ(hdr->csIdMap().entries()[0].ssrc, 0xAABBCCDDu);
  EXPECT_EQ(msg->csbId(), 0x01020304u);

  auto* t = static_cast<CMikeyPayloadT*>(msg->findPayload(CMikeyPayload::typeT));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->tsValue(), 0x0102030405060708ULL);
  auto* sp = static_cast<CMikeyPayloadSP*>(msg->findPayload(CMikeyPayload::typeSp));
  ASSERT_TRUE(sp);
  EXPECT_EQ(sp->policyNo(), 3);
  ASSERT_TRUE(sp->getParameterType(3));
  // A two-byte value comes back as raw bytes in wire order, not as a number.
  EXPECT_EQ(sp->getParameterType(3)->value, (Bytes{0, 20}));
  auto* rand = static_cast<CMikeyPayloadRAND*>(msg->findPayload(CMikeyPayload::typeRand));
  ASSERT_TRUE(rand);
  EXPECT_EQ(hex(rand->randData(), rand->randLength()), "00112233445566778899aabbccddeeff");
  auto* kemac = static_cast<CMikeyPayloadKEMAC*>(msg->findPayload(CMikeyPayload::typeKemac));
  ASSERT_TRUE(kemac);
  EXPECT_EQ(kemac->encrAlg(), 1);
  EXPECT_EQ(Bytes(kemac->encrData(), kemac->encrData() + kemac->encrDataLength()), Bytes(7, 0x5A));
  EXPECT_EQ(Bytes(kemac->macData(), kemac->macData() + 20), Bytes(20, 0xC3));
  EXPECT_TRUE(kemac->parsed());
  // The last payload ends exactly where the message does, and its end pointer points into the
  // message's own bytes.
  EXPECT_EQ(kemac->end(), msg->rawMessageData() + bytes.size());
}

TEST(MikeyParse, RefusedMessages) {
  StreamSvrTest::LogCapture log;
  struct Case {
    const char* name;
    // Each edit sets one byte of the valid sample. Offsets 1, 2 and 8 are the header's data type,
    // next payload and session count, 28 is T's next byte, 44 the first SP parameter's length, 51
    // the RAND length, and 21 from the end the MAC algorithm just before the 20-byte MAC.
    std::function<void(Bytes&)> edit;
    const char* line;
  } cases[] = {
      {"data type 2", [](Bytes& b) { b[1] = 2; }, "Unimplemented type of message in INVITE"},
      {"second payload ID (6)", [](Bytes& b) { b[2] = 6; }, "PlayType not support!!!"},
      {"second payload ERR (12)", [](Bytes& b) { b[2] = 12; }, "PlayType not support!!!"},
      {"T announces a last payload", [](Bytes& b) { b[28] = 0; }, nullptr},
      {"KEMAC with MAC algorithm 2", [](Bytes& b) { b[b.size() - 21] = 2; }, "unknown MAC algorithm 2"},
      {"map of more sessions than bytes", [](Bytes& b) { b[8] = 200; }, "refused"},
      {"SP parameter past its length", [](Bytes& b) { b[44] = 9; }, "refused"},
      {"RAND longer than the message", [](Bytes& b) { b[51] = 250; }, "refused"},
  };
  for (const Case& c : cases) {
    // A new sample for each case, so the edits do not add up.
    Bytes b = sampleMessage();
    c.edit(b);
    log.clear();
    std::unique_ptr<CMikeyMessage> msg(CMikeyMessage::parse(b.data(), static_cast<int>(b.size())));
    // The one case without a log line is the one that must parse.
    if (!c.line) {
      // T's next byte of 0 ends the chain: a header and T only, nothing refused.
      ASSERT_TRUE(msg) << c.name;
      // Bytes 38 to 99 are then left unread, and that alone is no reason to refuse the message.
      EXPECT_EQ(msg->payloads().size(), 2u);
      continue;
    }
    EXPECT_FALSE(msg) << c.name;
    EXPECT_GE(log.count(c.line), 1) << c.name << "\n" << log.all();
  }
}

TEST(MikeyParse, EveryTruncationIsRefused) {
  StreamSvrTest::LogCapture quiet;
  const Bytes b = sampleMessage();
  // From 0 to 99 of the 100 bytes. Any cut leaves a payload incomplete or an announced one absent,
  // because the chain ends only with the KEMAC at the very end.
  for (size_t n = 0; n < b.size(); ++n) {
    std::unique_ptr<CMikeyMessage> msg(CMikeyMessage::parse(b.data(), static_cast<int>(n)));
    EXPECT_FALSE(msg) << n << " of " << b.size() << " bytes";
  }
}

TEST(MikeyParse, ErrorMessageIsAPlainMessageThatRefusesEveryOperation) {
  StreamSvrTest::LogCapture log;
  // The same payloads as the sample, with only the data type changed to 6, so that type alone
  // decides which class the parser makes.
  const Bytes b = sampleMessage(6);
  std::unique_ptr<CMikeyMessage> msg(CMikeyMessage::parse(b.data(), static_cast<int>(b.size())));
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->dataType(), 6);
  EXPECT_EQ(dynamic_cast<CMikeyMessagePSK*>(msg.get()), nullptr);
  CKeyAgreementPSK ka(reinterpret_cast<const uint8_t*>("k"), 1);
  EXPECT_TRUE(msg->authenticate(&ka)) << "authenticate reports failure as true";
  EXPECT_EQ(msg->buildResponderMessage(&ka), nullptr);
  EXPECT_EQ(msg->keyAgreementType(), -1);
  EXPECT_FALSE(msg->isInitiatorMessage());
  // At least one line for each of authenticate, buildResponderMessage and keyAgreementType; a
  // plain message implements none of them.
  EXPECT_GE(log.count("param is unsupport!"), 3);
}

TEST(MikeyParse, KeyDataChainShorterThanItsHeader) {
  // One byte less than the 4 that precede the key in a key data payload.
  const Bytes three{0, 0, 0};
  // This message goes to standard output and not to the log, so LogCapture would miss it. The
  // capture covers just the constructor call.
  testing::internal::CaptureStdout();
  CMikeyPayloads keys(CMikeyPayload::typeKeyData, three.data(), 3);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(keys.parsedOk());
  EXPECT_TRUE(keys.payloads().empty());
  EXPECT_NE(out.find(",len =3"), std::string::npos) << out;
}

TEST(MikeyTimeStamp, OffsetCheckPassesOnlyNtpTypes) {
  StreamSvrTest::LogCapture log;
  struct Case {
    int type;
    bool pass;
    int counterLines;
    int unknownLines;
  } cases[] = {{0, true, 0, 0}, {1, true, 0, 0}, {2, false, 1, 1}, {7, false, 0, 1}};
  for (const Case& c : cases) {
    log.clear();
    EXPECT_EQ(CMikeyPayloadT(c.type, 1).checkOffset(), c.pass) << c.type;
    EXPECT_EQ(log.count("Cannot compute a time offset with a counter ts"), c.counterLines) << c.type;
    EXPECT_EQ(log.count("Unknown type of time stamp in T payload"), c.unknownLines) << c.type;
  }
}

TEST(MikeyCsIdMap, CryptoSessionNumbersArePositionsFromOne) {
  // The first SSRC occurs twice, and the lookup returns the lower number, 1 and not 3. A result of
  // 0 means not found, which is why numbering starts at 1.
  CMikeyCsIdMap map = mapOf({0x10, 0x20, 0x10});
  EXPECT_EQ(map.findCsId(0x10), 1);
  EXPECT_EQ(map.findCsId(0x20), 2);
  EXPECT_EQ(map.findCsId(0x99), 0);

  map.setSsrc(0x77, 0);
  map.setSsrc(0x77, 4);
  map.setRoc(5, 4);
  EXPECT_EQ(map.findCsId(0x77), 0) << "numbers 0 and past the count change nothing";
  // 3 is the last valid number. Entry 3 was the second 0x10, so the first one keeps its place.
  map.setSsrc(0x77, 3);
  map.setRoc(5, 3);
  EXPECT_EQ(map.findCsId(0x77), 3);

  // Number 2 exists and is overwritten with ROC 9 and policy 4, while number 9 on the next line is
  // past the count, so that stream is neither stored nor appended.
  map.addStream(0x30, 9, 4, 2);
  map.addStream(0x40, 0, 0, 9);
  ASSERT_EQ(map.entries().size(), 3u);
  EXPECT_EQ(map.entries()[1].ssrc, 0x30u);
  EXPECT_EQ(map.entries()[1].roc, 9u);
  EXPECT_EQ(map.entries()[1].policyNo, 4);

  Bytes bytes(map.byteLength());
  map.writeData(bytes.data());
  // Nine bytes for each entry: one of policy number, four of SSRC and four of ROC, high byte
  // first. Three entries make 27.
  EXPECT_EQ(hex(bytes), "000000001000000000" "040000003000000009" "000000007700000005");
  // Reading the bytes back must keep the order, because an entry's number is its position and is
  // not written out.
  const CMikeyCsIdMap back(bytes.data(), static_cast<int>(bytes.size()));
  EXPECT_EQ(back.findCsId(0x77), 3);
  EXPECT_EQ(back.entries()[2].roc, 5u);
}
