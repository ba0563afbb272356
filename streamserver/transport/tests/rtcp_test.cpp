// RTCP compounds byte for byte, the NTP time of the wall clock, the splitting of received
// compounds, and the session timer on the shared one-second tick.
#include "LogCapture.h"
#include "MediaTools.h"
#include "StreamSvr/RtcpParser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

using namespace Orvex::StreamSvr;

namespace {

typedef std::vector<uint8_t> Bytes;

Bytes bytes(const uint8_t* p, int n) { return Bytes(p, p + n); }

std::string hostName() {
  char name[256] = {0};
  gethostname(name, sizeof name - 1);
  return name;
}

// 2026-03-01 12:00:00 UTC plus 250 ms and some microseconds.
void fixedClock(int64_t& s, int64_t& ns) {
  // The 999999 ns beyond 250 ms must not show in the result: the NTP fraction is made from whole
  // milliseconds.
  s = 1772366400;
  ns = 250999999;
}

// The SDES the object writes: the machine's host name, then any further items.
Bytes expectedSdes(uint32_t ssrc, const std::vector<Bytes>& more = {}) {
  const std::string host = hostName();
  // 0x81 is version 2 with one chunk and 0xCA is packet type 202, SDES. The length stays 0 until
  // the size is known.
  Bytes b = {0x81, 0xCA, 0, 0, uint8_t(ssrc >> 24), uint8_t(ssrc >> 16), uint8_t(ssrc >> 8), uint8_t(ssrc)};
  // Item 1 is the CNAME: type, length, characters. An empty host name leaves the item out
  // altogether.
  if (!host.empty()) {
    b.push_back(1);
    b.push_back(static_cast<uint8_t>(host.size()));
    b.insert(b.end(), host.begin(), host.end());
  }
  for (const Bytes& item : more) b.insert(b.end(), item.begin(), item.end());
  // At least one zero ends the item list, and more fill up the 32-bit word. A six-character name
  // gives 8 + 8 + 1 = 17 bytes, padded to 20, and so a length field of 20 / 4 - 1 = 4.
  b.push_back(0);
  while (b.size() % 4) b.push_back(0);
  b[3] = static_cast<uint8_t>(b.size() / 4 - 1);
  return b;
}

} // namespace

TEST(RtcpParser, SenderReportAndSdes) {
  StreamSvrTest::LogCapture log;
  // The clock is a setting of the whole class, not of one object, so it is put back with nullptr
  // at the end; NtpTimeFollowsTheRealTimeClock depends on the real one.
  CRtcpParser::setWallClock(&fixedClock);
  CRtcpParser r(1);
  // The order here is packets, octets, RTP time, whereas the report carries the RTP time first:
  // 0x15F90 is 90000, 0x0A is 10 and 0x36B0 is 14000.
  CRtcpParser::SenderInfo s = {10, 14000, 90000};
  r.setSenderInfo(&s);
  uint8_t buf[1500];
  int len = sizeof buf;
  ASSERT_EQ(buf, r.buildSrSdes(buf, len));
  const Bytes sr = {0x80, 0xC8, 0x00, 0x06, 0x00, 0x00, 0x00, 0x01,
                    // NTP: 1772366400 + 2208988800 seconds; 250 ms as 2^32 * 250 / 1000
                    0xED, 0x4E, 0xA8, 0xC0, 0x40, 0x00, 0x00, 0x00,
                    0x00, 0x01, 0x5F, 0x90, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x36, 0xB0};
  Bytes want = sr;
  const Bytes sdes = expectedSdes(1);
  want.insert(want.end(), sdes.begin(), sdes.end());
  EXPECT_EQ(want, bytes(buf, len));
  EXPECT_EQ((uint64_t(3981355200u) << 32) | 0x40000000u, CRtcpParser::ntpTime());

  // Rooms too small leave nothing.
  for (int room : {0, 20, 31}) {
    // The sender report takes 28 bytes, so 31 would hold it but not an SDES behind it, and half a
    // compound is not handed out.
    int l = room;
    EXPECT_EQ(nullptr, r.buildSrSdes(buf, l)) << room;
  }
  CRtcpParser::setWallClock(nullptr);
}

TEST(RtcpParser, NtpTimeFollowsTheRealTimeClock) {
  timespec before, after;
  clock_gettime(CLOCK_REALTIME, &before);
  const uint64_t ntp = CRtcpParser::ntpTime();
  clock_gettime(CLOCK_REALTIME, &after);
  // The upper 32 bits are seconds since 1900, the lower 32 a fraction in units of 1 / 2^32;
  // 2208988800 is the distance from 1900 to 1970. The 2 ms allowed below cover the cut to whole
  // milliseconds.
  const double seconds = double(ntp >> 32) - 2208988800.0 + double(ntp & 0xFFFFFFFFu) / 4294967296.0;
  EXPECT_GE(seconds, before.tv_sec + before.tv_nsec / 1e9 - 0.002);
  EXPECT_LE(seconds, after.tv_sec + after.tv_nsec / 1e9 + 0.002);
}

TEST(RtcpParser, ReceiverReportFields) {
  CRtcpParser r(0xA1B2C3D4);
  // On the wire the fraction lost has one byte and the cumulative loss three: 300 is written as
  // its low byte 0x2C, 70000 as 01 11 70.
  CRtcpParser::ReceiverInfo info = {0x01020304, 300, 70000, 0x0001FFFF};
  r.setReceiverInfo(&info);
  uint8_t buf[64];
  int len = sizeof buf;
  ASSERT_NE(nullptr, r.buildRrSdes(buf, len));
  const Bytes rr = {0x81, 0xC9, 0x00, 0x07, 0xA1, 0xB2, 0xC3, 0xD4, 0x01, 0x02, 0x03, 0x04, 0x2C, 0x01, 0x11, 0x70,
                    0x00, 0x01, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(rr, bytes(buf, 32));
  const Bytes sdes = expectedSdes(0xA1B2C3D4);
  // The report leaves 32 of the 64 bytes. A host name too long for them is left out of the SDES,
  // so the comparison is made just where the full SDES fits.
  if (32 + static_cast<int>(sdes.size()) <= 64) {
    EXPECT_EQ(sdes, bytes(buf + 32, len - 32));
  }
  len = 35;
  EXPECT_EQ(nullptr, r.buildRrSdes(buf, len));
  // reset clears the report information.
  r.reset();
  len = sizeof buf;
  ASSERT_NE(nullptr, r.buildRrSdes(buf, len));
  // These 20 bytes start at the reported source's SSRC and take in the losses and the highest
  // sequence number, which were set above.
  EXPECT_EQ(Bytes(20, 0), Bytes(buf + 8, buf + 28));
}

TEST(RtcpParser, SdesItemsAndRoom) {
  CRtcpParser r(7);
  r.reset();
  EXPECT_EQ(-1, r.addSdesItem(2, 256, "x")); // a length whose low byte is 0
  EXPECT_EQ(-1, r.addSdesItem(2, 3, nullptr));
  // The host name, padded to whole words (20 bytes for a six-character name).
  CRtcpParser six(9);
  six.reset();
  uint8_t buf[256];
  int n = six.writeSdes(buf, sizeof buf);
  EXPECT_EQ(expectedSdes(9), bytes(buf, n));
  // Add a known item behind the host name and check both, then a room that only holds the name.
  ASSERT_EQ(0, six.addSdesItem(2, 6, "ferrin"));
  n = six.writeSdes(buf, sizeof buf);
  const Bytes withName = expectedSdes(9);
  EXPECT_EQ(expectedSdes(9, {{2, 6, 'f', 'e', 'r', 'r', 'i', 'n'}}), bytes(buf, n));
  // The first item that does not fit ends the list.
  n = six.writeSdes(buf, static_cast<int>(withName.size()));
  // The zeros behind the name take at most 4 bytes, while the second item needs 2 + 6 = 8, so it
  // cannot slip into the padding.
  EXPECT_EQ(withName, bytes(buf, n));
}

TEST(RtcpParser, ByeCompounds) {
  CRtcpParser r(0x01020304);
  uint8_t buf[128];
  const char reason[] = "End of Stream";
  int len = sizeof buf;
  ASSERT_NE(nullptr, r.buildBye(buf, len, reason, 13));
  EXPECT_EQ(56, len); // RR + BYE without packets sent
  EXPECT_EQ(0xC9, buf[1]);
  // 4 header bytes, 4 of SSRC, 1 length byte and 13 characters make 22, padded to 24, hence the
  // length field 5.
  const Bytes bye = {0x81, 0xCB, 0x00, 0x05, 0x01, 0x02, 0x03, 0x04, 0x0D, 'E', 'n', 'd', ' ', 'o',
                     'f',  ' ',  'S',  't',  'r',  'e',  'a',  'm',  0,    0};
  EXPECT_EQ(bye, bytes(buf + 32, 24));
  // One packet sent turns the report in front from an RR of 32 bytes into an SR of 28, and the BYE
  // moves up to offset 28.
  CRtcpParser::SenderInfo s = {1, 100, 0};
  r.setSenderInfo(&s);
  len = sizeof buf;
  ASSERT_NE(nullptr, r.buildBye(buf, len, reason, 13));
  EXPECT_EQ(52, len); // SR + BYE
  EXPECT_EQ(0xC8, buf[1]);
  EXPECT_EQ(bye, bytes(buf + 28, 24));
  // The SR leaves 3 bytes, less than the 8 of the shortest BYE, so the whole call fails. With 36
  // the reason is given up instead.
  len = 31;
  EXPECT_EQ(nullptr, r.buildBye(buf, len, reason, 13));
  // Without a reason, or without room for it, the BYE is 8 bytes.
  len = 36;
  ASSERT_NE(nullptr, r.buildBye(buf, len, reason, 13));
  EXPECT_EQ(36, len);
  EXPECT_EQ((Bytes{0x81, 0xCB, 0x00, 0x01, 0x01, 0x02, 0x03, 0x04}), bytes(buf + 28, 8));
}

TEST(RtcpParser, SplitsCompounds) {
  StreamSvrTest::LogCapture log;
  CRtcpParser sender(5);
  CRtcpParser::SenderInfo s = {3, 300, 9};
  sender.setSenderInfo(&s);
  uint8_t compound[256];
  int len = sizeof compound;
  ASSERT_NE(nullptr, sender.buildSrSdes(compound, len));
  int byeLen = 0;
  {
    uint8_t tmp[64];
    byeLen = sender.writeBye(tmp, sizeof tmp, "End of Stream", 13);
    std::memcpy(compound + len, tmp, static_cast<size_t>(byeLen));
  }
  const int sdesLen = len - 28;
  const int full = len + byeLen;

  Bytes srSdesBye(compound, compound + full);
  Bytes sdesFirst(compound + 28, compound + full);
  Bytes overlong = srSdesBye;
  overlong[28 + 3] = 0x40; // the SDES claims more words than there are
  Bytes badVersion = srSdesBye;
  // 0x41 keeps the count of 1 but has version 1 in its top two bits.
  badVersion[28] = 0x41;
  Bytes trailing = Bytes(compound, compound + 28);
  trailing.push_back(0x80); // a tail shorter than a header
  trailing.push_back(0xC8);

  // Packets split off before an error still count: a bad second packet leaves a count of 1, and
  // the BYE behind it is not reached.
  const struct {
    const char* name;
    Bytes data;
    bool check;
    int count;
    bool bye;
    const char* logged;
  } cases[] = {
      {"sr sdes bye", srSdesBye, true, 3, true, nullptr},
      {"sdes first, checked", sdesFirst, true, 0, false, "invalid compound rule!"},
      {"sdes first, unchecked", sdesFirst, false, 2, true, nullptr},
      {"second packet too long", overlong, true, 1, false, "rtcp packet length error, expect:"},
      {"bad version", badVersion, true, 1, false, "checkout rtcp header failed!"},
      {"short tail", trailing, true, 1, false, nullptr},
      {"too short", Bytes{0x80, 0xC8, 0}, true, 0, false, nullptr},
  };
  for (const auto& c : cases) {
    log.clear();
    CRtcpParser r(1);
    // Starts as true, so a false result has to be written by parseData.
    bool bye = true;
    EXPECT_EQ(c.count, r.parseData(c.data.data(), static_cast<int>(c.data.size()), bye, c.check)) << c.name;
    EXPECT_EQ(c.bye, bye) << c.name;
    if (c.logged) {
      EXPECT_EQ(1, log.count(c.logged)) << c.name;
      EXPECT_EQ(1, log.count("Orvex::StreamSvr::CRtcpParser::parseData")) << c.name;
    }
  }
  CRtcpParser r(1);
  bool bye = false;
  ASSERT_EQ(3, r.parseData(srSdesBye.data(), full, bye, true));
  const auto& p = r.receivedPackets();
  EXPECT_EQ(28, p[0].length);
  EXPECT_EQ(sdesLen, p[1].length);
  // Offsets count from the start of the compound: the SDES begins at 28 and its body follows the 4
  // header bytes.
  EXPECT_EQ(28 + 4, p[1].bodyOffset);
  EXPECT_EQ(0xCB, p[2].header[1]);
}

// The compounds as a packet analyser reads them from a capture: every field where it belongs and
// no length the analyser disputes.
TEST(RtcpParser, CompoundsReadRightInTshark) {
  CRtcpParser::setWallClock(&fixedClock);
  StreamSvrTest::ScratchDir dir;
  std::vector<Bytes> compounds;
  uint8_t buf[1500];
  CRtcpParser sender(0x0000ABCD);
  CRtcpParser::SenderInfo s = {10, 14000, 90000};
  sender.setSenderInfo(&s);
  int len = sizeof buf;
  ASSERT_NE(nullptr, sender.buildSrSdes(buf, len));
  compounds.push_back(bytes(buf, len));
  len = sizeof buf;
  ASSERT_NE(nullptr, sender.buildBye(buf, len, "End of Stream", 13));
  compounds.push_back(bytes(buf, len));
  CRtcpParser receiver(0x00001234);
  CRtcpParser::ReceiverInfo r = {0x0000ABCD, 3, 70000, 4660};
  receiver.setReceiverInfo(&r);
  len = sizeof buf;
  ASSERT_NE(nullptr, receiver.buildRrSdes(buf, len));
  compounds.push_back(bytes(buf, len));
  len = sizeof buf;
  ASSERT_NE(nullptr, receiver.buildBye(buf, len, "End of Stream", 13));
  compounds.push_back(bytes(buf, len));
  CRtcpParser::setWallClock(nullptr);

  Bytes units;
  for (const Bytes& c : compounds) {
    // Each compound gets a two-byte length in front, high byte first: the 52 bytes of SR and BYE
    // become 00 34.
    units.push_back(static_cast<uint8_t>(c.size() >> 8));
    units.push_back(static_cast<uint8_t>(c.size()));
    units.insert(units.end(), c.begin(), c.end());
  }
  StreamSvrTest::writeBytes(dir.path("rtcp.units"), units);
  int status = -1;
  // The fallback to an empty text is needed because a std::string must not be built from the null
  // that getenv returns for an unset variable.
  StreamSvrTest::runCommand("python3 '" + std::string(std::getenv("WRITERCHECK_DIR") ? std::getenv("WRITERCHECK_DIR") : "") +
                                "/rtp_to_pcap.py' '" + dir.path("rtcp.units") + "' 0 '" + dir.path("rtcp.pcap") + "' 5005",
                            &status);
  ASSERT_EQ(0, status);
  const std::string rows = StreamSvrTest::runCommand(
      "tshark -r '" + dir.path("rtcp.pcap") +
      "' -d udp.port==5005,rtcp -T fields -E separator=/s -E aggregator=, -e rtcp.pt -e rtcp.senderssrc "
      "-e rtcp.timestamp.ntp.msw -e rtcp.timestamp.rtp -e rtcp.sender.packetcount -e rtcp.sender.octetcount "
      "-e rtcp.ssrc.identifier -e rtcp.ssrc.fraction -e rtcp.ssrc.cum_nr -e rtcp.ssrc.ext_high -e rtcp.sdes.text "
      "-e rtcp.length_check -e _ws.expert.message 2>/dev/null");
  const std::string cname = hostName();
  // Fields: type, sender SSRC, NTP seconds, RTP time, packets, octets, the SSRCs of the report
  // block, SDES chunk and BYE, fraction lost, cumulative lost, highest sequence, SDES or BYE text,
  // length check, analyser complaints.
  const std::string want =
      "200,202 0x0000abcd 3981355200 90000 10 14000 0x0000abcd    " + cname + " 1 \n"
      "200,203 0x0000abcd 3981355200 90000 10 14000 0x0000abcd    End of Stream 1 \n"
      "201,202 0x00001234     0x0000abcd,0x00001234 3 70000 4660 " + cname + " 1 \n"
      "201,203 0x00001234     0x0000abcd,0x00001234 3 70000 4660 End of Stream 1 \n";
  // The complaint field at the end of each expected row is empty, so a single complaint breaks the
  // equality.
  EXPECT_EQ(want, rows);
}

TEST(SessionTimer, ReportsEveryPeriodOfTheSharedTick) {
  StreamSvrTest::LogCapture log;
  struct Counter {
    std::vector<int> at;
    int tick = 0;
    // The loops below count with tick itself, so the list holds the exact ticks on which a report
    // came.
    void onReport() { at.push_back(tick); }
  } counter;
  CSessionTimer* timer = CSessionTimer::create();
  ASSERT_NE(nullptr, timer);
  ASSERT_NE(nullptr, CSessionTimer::sharedTick());
  EXPECT_EQ(0, timer->start(5, CSessionTimer::Proc(&Counter::onReport, &counter)));
  EXPECT_EQ(1, log.count("start time, second(5)"));
  // The tick is driven by hand, so sixteen periods of one second pass without waiting. The
  // sixteenth falls into a new period and brings no report.
  for (counter.tick = 1; counter.tick <= 16; ++counter.tick) CSessionTimer::sharedTick()->handle_timeout(0);
  EXPECT_EQ((std::vector<int>{5, 10, 15}), counter.at);
  EXPECT_EQ(0, timer->stop());
  EXPECT_EQ(1, log.count("stop time, second(5)"));
  for (counter.tick = 17; counter.tick <= 30; ++counter.tick) CSessionTimer::sharedTick()->handle_timeout(0);
  // A timer still running would have reported at 20, 25 and 30 as well.
  EXPECT_EQ(3u, counter.at.size());
  timer->close();
  // One more tick with the timer closed: the shared tick has to go on without it.
  CSessionTimer::sharedTick()->handle_timeout(0);
}
