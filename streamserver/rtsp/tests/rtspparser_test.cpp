// The shared RTSP grammar: framing of received text, header values, the structured headers, URL
// hosts, and the collection and editing of header lines.
#include "LogCapture.h"
#include "StreamApp/RtspParser.h"
#include "StreamApp/RtspSessionInfo.h"

#include "NetFramework/Sock.h"
#include "NetFramework/StrParser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace Orvex::StreamApp;
using Orvex::NetFramework::CSockAddrStorage;
using Orvex::NetFramework::CStrParser;
using StreamSvrTest::LogCapture;

namespace {

// length goes in as the number of bytes available and comes back as preParse's verdict on the
// message size, so callers check it after the call as well as the returned result.
int frame(CRtspParser& p, const std::string& text, int& length, RtspMessageHead& head) {
  length = static_cast<int>(text.size());
  return p.preParse(text.data(), length, head);
}

// A request padded with a body to exactly total bytes.
std::string requestOfSize(int total) {
  // The five zeros hold the place of the body length. Writing exactly five digits over them leaves
  // the head at 68 bytes, so the size worked out before the replacement still holds. total must be
  // at least 68, and the body may not need more than five digits.
  std::string head = "SET_PARAMETER rtsp://h/ RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 00000\r\n\r\n";
  const int body = total - static_cast<int>(head.size());
  char digits[16];
  std::snprintf(digits, sizeof digits, "%05d", body);
  head.replace(head.find("00000"), 5, digits);
  return head + std::string(static_cast<size_t>(body), 'x');
}

} // namespace

TEST(RtspFraming, RequestsRepliesAndIncompleteText) {
  LogCapture cap;
  // The two incomplete rows differ in length. Without the blank line the size is unknown and
  // length becomes 0; with the head complete, length is the size to wait for: 65 bytes of head
  // plus the announced 10 give 75, although only 3 body bytes are there. A method of -1 marks rows
  // whose head fields are not compared.
  const struct {
    const char* text;
    int result;
    int length; // length after the call; -1: the text's own length
    int method;
    int cseq;
    int status;
  } cases[] = {
      {"OPTIONS rtsp://h/ RTSP/1.0\r\nCSeq: 2\r\n\r\n", rtspRequest, -1, rtspOptions, 2, 0},
      {"OPTIONS rtsp://h/ RTSP/1.0\r\nCSeq: 2\r\n", rtspIncomplete, 0, -1, 0, 0},
      {"SET_PARAMETER rtsp://h/ RTSP/1.0\r\nCSeq: 4\r\nContent-Length: 10\r\n\r\nabc", rtspIncomplete, 75, -1, 0, 0},
      {"RTSP/1.0 454 Session Not Found\r\nCSeq: 7\r\n\r\n", rtspResponse, -1, rtspReply, 7, 454},
      {"rtsp/1.0   200 OK\r\ncseq: 1\r\n\r\n", rtspResponse, -1, rtspReply, 1, 200},
      {"play rtsp://h/ RTSP/1.0\r\nCSeq: 9\r\n\r\n", rtspRequest, -1, rtspPlay, 9, 0},
      // Numbers are read from their first digit.
      {"PAUSE rtsp://h/ RTSP/1.0\r\nCSeq: -5\r\n\r\n", rtspRequest, -1, rtspPause, 5, 0},
      // An empty value reads the next line.
      {"TEARDOWN rtsp://h/ RTSP/1.0\r\nCSeq:\r\nSession: 12\r\n\r\n", rtspRequest, -1, rtspTeardown, 12, 0},
      {"OPTIONS rtsp://h/ RTSP/1.0\r\nSession: 1\r\n\r\n", rtspBadMessage, -1, -1, 0, 0},
      {"FETCH rtsp://h/ RTSP/1.0\r\nCSeq: 1\r\n\r\n", rtspBadMessage, -1, -1, 0, 0},
      {"RTSP/1.0\r\nCSeq: 1\r\n\r\n", rtspBadMessage, -1, -1, 0, 0},
      {"RTSP/1.0 OK\r\nCSeq: 1\r\n\r\n", rtspBadMessage, -1, -1, 0, 0},
  };
  for (const auto& c : cases) {
    // Each row gets its own parser and head, so a value left by the row before cannot make a
    // comparison pass.
    CRtspParser p;
    RtspMessageHead head;
    int length = 0;
    EXPECT_EQ(c.result, frame(p, c.text, length, head)) << c.text;
    EXPECT_EQ(c.length < 0 ? static_cast<int>(std::strlen(c.text)) : c.length, length) << c.text;
    if (c.method >= 0) {
      EXPECT_EQ(c.method, head.method) << c.text;
      EXPECT_EQ(c.cseq, head.cseq) << c.text;
      EXPECT_EQ(c.status, head.status) << c.text;
    }
  }
}

// Stands in for a receive loop: bytes are collected in held, and each framed message is cut off
// the front by the length that preParse reports.
TEST(RtspFraming, MessageFedInPiecesCompletesOnceAndLengthCutsTheNextOne) {
  const std::string first = "DESCRIBE rtsp://10.0.0.1/cam/realmonitor?channel=1&subtype=0 RTSP/1.0\r\n"
                            "CSeq: 3\r\nContent-Length: 5\r\n\r\nhello";
  const std::string second = "OPTIONS rtsp://10.0.0.1/ RTSP/1.0\r\nCSeq: 4\r\n\r\n";
  const std::string stream = first + second;
  // Steps of one to three bytes make the pieces end inside line ends, header names and the body.
  // The first message has 106 bytes, so with step 3 the piece that brings its last byte also
  // brings the "OP" of the next request.
  for (size_t step : {1u, 2u, 3u}) {
    CRtspParser p;
    std::string held;
    std::vector<std::string> framed;
    for (size_t at = 0; at < stream.size(); at += step) {
      held += stream.substr(at, step);
      // One piece can finish a message and start another, so framing repeats until nothing
      // complete is left. Right after a cut held may be empty, and preParse must answer
      // rtspIncomplete for zero bytes too, or the loop would stop at the assertion below.
      for (;;) {
        RtspMessageHead head;
        // Set again in every round, because preParse overwrites length, with 0 while the blank
        // line is still missing.
        int length = static_cast<int>(held.size());
        const int r = p.preParse(held.data(), length, head);
        if (r == rtspIncomplete) break;
        ASSERT_EQ(rtspRequest, r);
        // length covers head and body together. If it left out the 5 bytes of "hello", they would
        // stay in held and be taken for the start of the next request.
        framed.push_back(held.substr(0, static_cast<size_t>(length)));
        held.erase(0, static_cast<size_t>(length));
      }
    }
    // Stops here on a wrong count, since the lines below index both elements.
    ASSERT_EQ(2u, framed.size()) << "step " << step;
    EXPECT_EQ(first, framed[0]);
    EXPECT_EQ(second, framed[1]);
    EXPECT_TRUE(held.empty());
  }
}

TEST(RtspFraming, LengthsAreBoundedByTheMessageBuffer) {
  LogCapture cap;
  CRtspParser p;
  RtspMessageHead head;
  int length = 0;
  // The limit is inclusive: a message of exactly rtspMaxMessageLength bytes is accepted, and one
  // byte more is refused further down.
  const std::string largest = requestOfSize(rtspMaxMessageLength);
  EXPECT_EQ(rtspRequest, frame(p, largest, length, head));
  EXPECT_EQ(rtspMaxMessageLength, length);
  const char* held = nullptr;
  ASSERT_EQ(0, p.getMessage(held));
  // The held text is compared over getMessageLength bytes, not as a terminated string, so the
  // check does not depend on what follows the last byte.
  EXPECT_EQ(largest, std::string(held, static_cast<size_t>(p.getMessageLength())));
  // The held text itself can be framed again.
  length = p.getMessageLength();
  EXPECT_EQ(rtspRequest, p.preParse(held, length, head));
  EXPECT_EQ(rtspMaxMessageLength, length);

  EXPECT_EQ(rtspBadMessage, frame(p, requestOfSize(rtspMaxMessageLength + 1), length, head));
  EXPECT_EQ(1, cap.count("preParse fail, message is too long."));

  // A body that could never fit is refused at once instead of waiting, and never overflows the total.
  const char* const huge[] = {
      "SET_PARAMETER rtsp://h/ RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 65536\r\n\r\n",
      "SET_PARAMETER rtsp://h/ RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 4294967290\r\n\r\n",
      "SET_PARAMETER rtsp://h/ RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 99999999999999999999\r\n\r\n",
      "SET_PARAMETER rtsp://h/ RTSP/1.0\r\nCSeq: 1\r\nContent-Length: many\r\n\r\n",
  };
  // The second text shows the overflow: its head has 73 bytes, and 73 + 4294967290 would wrap to
  // 67 in 32 bits, which looks like a message that has already arrived. A value with no digits at
  // all is refused in the same way, not read as an empty body.
  for (const char* text : huge) EXPECT_EQ(rtspBadMessage, frame(p, text, length, head)) << text;

  // A positive length with a null text must be turned down before any byte is read.
  length = 10;
  EXPECT_EQ(rtspBadMessage, p.preParse(nullptr, length, head));
  EXPECT_EQ(1, cap.count("preParse fail, invalid parameter."));
}

// Asking for the message before anything was framed gives -1 and a log line, so callers have to
// check the result before they use the pointer.
TEST(RtspFraming, NoMessageHeldIsAnError) {
  LogCapture cap;
  CRtspParser p;
  const char* text = nullptr;
  EXPECT_EQ(-1, p.getMessage(text));
  EXPECT_EQ(1, cap.count("get buffer failed, buf len=0\n"));
}

TEST(RtspHeaderValues, LookupTypedValuesAndPairs) {
  CStrParser cursor;
  cursor.Attach("PLAY rtsp://h/ RTSP/1.0\r\nCSeq: 12\r\nscale:   -2.5\r\nX-Port: 5000-5001\r\n"
                "X-Word: abc\r\n\r\n");
  char buffer[8];
  cursor.Reset();
  // "5000-5001" has 9 characters and the buffer takes 7 plus the terminator. A result that is not
  // smaller than the buffer size therefore tells the caller that the value was cut.
  EXPECT_EQ(9, CRtspParser::getHeaderValue("X-Port:", cursor, buffer, sizeof buffer));
  EXPECT_STREQ("5000-50", buffer); // cut to the buffer, full length reported
  cursor.Reset();
  EXPECT_EQ(-1, CRtspParser::getHeaderValue("Range:", cursor, buffer, sizeof buffer));

  uint32_t u = 0;
  int i = 7;
  uint16_t s = 0;
  double d = 0;
  // The typed getters run one after another with no Reset between them, and X-Word is even looked
  // up twice, so they must not depend on where the last lookup left the cursor. Names match in
  // either case: "cseq:" finds CSeq and "Scale:" finds scale.
  EXPECT_EQ(0, CRtspParser::getHeaderUInt(cursor, "cseq:", u));
  EXPECT_EQ(12u, u);
  EXPECT_EQ(0, CRtspParser::getHeaderDouble(cursor, "Scale:", d));
  EXPECT_DOUBLE_EQ(2.5, d); // a sign is skipped like any other leading character
  // A header that is present but has no digits still counts as found: the result is 0 and the
  // value is -1, which becomes 65535 in the unsigned short. Only a missing header makes the result
  // -1, so callers must check both.
  EXPECT_EQ(0, CRtspParser::getHeaderInt(cursor, "X-Word:", i));
  EXPECT_EQ(-1, i); // no number in the value
  EXPECT_EQ(0, CRtspParser::getHeaderUShort(cursor, "X-Word:", s));
  EXPECT_EQ(0xFFFF, s);
  EXPECT_EQ(-1, CRtspParser::getHeaderInt(cursor, "Missing:", i));

  // The result depends on the dash alone. "8000" fails for lack of one but still stores its first
  // number. After the dash, nothing at all gives 0, while text without digits gives -1, as in
  // "5-x".
  const struct {
    const char* text;
    int result;
    int first;
    int second;
  } pairs[] = {
      {"8000-8001", 0, 8000, 8001}, {"8000", -1, 8000, 0},    {"0-", 0, 0, 0},
      {"  2-3;unicast", 0, 2, 3},   {"5-x", 0, 5, -1},         {"", -1, 0, 0},
  };
  for (const auto& c : pairs) {
    // Both start at 99, a value no row expects, so a failed parse that left an output unwritten
    // would show up.
    int a = 99, b = 99;
    EXPECT_EQ(c.result, CRtspParser::parseIntPair(c.text, a, b)) << c.text;
    EXPECT_EQ(c.first, a) << c.text;
    EXPECT_EQ(c.second, b) << c.text;
  }
  double a = 0, b = 0;
  EXPECT_EQ(0, CRtspParser::parseDoublePair("10.5-20.25", a, b));
  EXPECT_DOUBLE_EQ(10.5, a);
  EXPECT_DOUBLE_EQ(20.25, b);
  int64_t x = 0, y = 0;
  // The first number is one more than 32 bits can hold and the second is the largest signed 64-bit
  // value, so a narrower step anywhere in the parse would change them.
  EXPECT_EQ(0, CRtspParser::parseInt64Pair("4294967296-9223372036854775807", x, y));
  EXPECT_EQ(4294967296LL, x);
  EXPECT_EQ(INT64_MAX, y);
}

TEST(RtspHeaderValues, SessionAndContent) {
  CStrParser cursor;
  cursor.Attach("RTSP/1.0 200 OK\r\nCSeq: 3\r\nSession: 4711;timeout=60\r\nContent-Type: application/sdp\r\n"
                "Content-Length: 5\r\n\r\nv=0\r\nxx");
  char session[1024];
  EXPECT_EQ(0, CRtspParser::getSession(session, cursor));
  // The value ends at the semicolon, so the timeout parameter does not become part of the id that
  // is compared later.
  EXPECT_STREQ("4711", session);
  RtspContent content;
  EXPECT_EQ(0, CRtspParser::getContent(cursor, content));
  EXPECT_EQ("application/sdp", content.type);
  // The body is cut to the announced 5 bytes, which are "v=0" and its line end. The "xx" behind it
  // belongs to whatever follows.
  EXPECT_EQ("v=0\r\n", content.body);

  // The announced length is never read past the text's end.
  cursor.Attach("RTSP/1.0 200 OK\r\nCSeq: 3\r\nContent-Length: 5000\r\n\r\nshort");
  // 5000 bytes are announced but 5 are there. The call still succeeds with those 5, so the body
  // size can be smaller than the header says.
  EXPECT_EQ(0, CRtspParser::getContent(cursor, content));
  EXPECT_EQ("short", content.body);
  // The same object held "application/sdp" from the call above, so getContent must clear a type
  // that the new text does not carry.
  EXPECT_EQ("", content.type);

  cursor.Attach("RTSP/1.0 200 OK\r\nCSeq: 3\r\n\r\n");
  EXPECT_EQ(-1, CRtspParser::getSession(session, cursor));
  // A missing Content-Length makes getContent fail, whereas getContentLength reports plain 0 for
  // the same text.
  EXPECT_EQ(-1, CRtspParser::getContent(cursor, content));
  EXPECT_EQ(0, CRtspParser::getContentLength(cursor));
}

TEST(RtspHeaderValues, TransportForms) {
  LogCapture cap;
  // Interleaved channels and multicast ports are stored in both pairs, while client_port on
  // unicast leaves the server pair at 0. Unicast UDP without a source parameter takes the host of
  // the URL passed to getTransport, here 10.1.2.3. ssrc is read as hexadecimal, so "1A2B" is
  // 0x1A2B. The other columns of the two -1 rows are not compared.
  const struct {
    const char* header;
    int result;
    int kind;
    int type;
    int server0, server1, client0, client1;
    const char* destination;
    const char* source;
    int ttl;
    uint32_t ssrc;
  } cases[] = {
      {"Transport: RTP/AVP/TCP;unicast;interleaved=2-3", 0, 2, 0, 2, 3, 2, 3, "", "", 0, 0},
      {"Transport: RTP/AVP;unicast;client_port=8000-8001", 0, 2, 1, 0, 0, 8000, 8001, "", "10.1.2.3", 0, 0},
      {"Transport: RTP/AVP;multicast;destination=239.1.2.3;port=5000-5001;ttl=16", 0, 2, 4, 5000, 5001, 5000,
       5001, "239.1.2.3", "", 16, 0},
      {"Transport: RTP/AVP;multicast;client_port=6000-6001", 0, 2, 4, 6000, 6001, 6000, 6001, "", "", 0, 0},
      {"Transport: QZ/AVP/QZTP;unicast;source=192.168.0.9;server_port=20000-20001;ssrc=1A2B", 0, 0, 2, 20000,
       20001, 0, 0, "", "192.168.0.9", 0, 0x1A2B},
      {"transport: rtp/avp/udp;unicast;client_port=4588-4589;server_port=6256-6257;ssrc=00ABCDEF", 0, 2, 1,
       6256, 6257, 4588, 4589, "", "10.1.2.3", 0, 0xABCDEF},
      {"Transport: RAW/RAW/UDP;unicast", -1, 2, 0, 0, 0, 0, 0, "", "", 0, 0},
      {"X-Nothing: 1", -1, 0, 0, 0, 0, 0, 0, "", "", 0, 0},
  };
  for (const auto& c : cases) {
    const std::string text = std::string("SETUP rtsp://h/x RTSP/1.0\r\nCSeq: 3\r\n") + c.header + "\r\n\r\n";
    CStrParser cursor;
    cursor.Attach(text.c_str());
    RtspTransportInfo t;
    // Preset to a value that no row expects, so that a header without ttl has to bring it back to
    // 0.
    t.ttl = 99;
    EXPECT_EQ(c.result, CRtspParser::getTransport(cursor, nullptr, t, "rtsp://10.1.2.3:554/cam")) << c.header;
    // A failed call promises nothing about the fields, so only its result is checked.
    if (c.result < 0) continue;
    EXPECT_EQ(c.kind, t.kind) << c.header;
    EXPECT_EQ(c.type, t.type) << c.header;
    EXPECT_EQ(c.type == rtspTransMulticast ? 1 : 0, t.multicast) << c.header;
    EXPECT_EQ(c.server0, t.serverPair[0]) << c.header;
    EXPECT_EQ(c.server1, t.serverPair[1]) << c.header;
    EXPECT_EQ(c.client0, t.clientPair[0]) << c.header;
    EXPECT_EQ(c.client1, t.clientPair[1]) << c.header;
    EXPECT_EQ(c.destination, t.destination) << c.header;
    EXPECT_EQ(c.source, t.source) << c.header;
    EXPECT_EQ(c.ttl, t.ttl) << c.header;
    EXPECT_EQ(c.ssrc, t.ssrc) << c.header;
  }
  // The two failing rows must log different causes, one for a protocol that is not supported and
  // one for a missing header. A count of 1 also shows that the good rows log neither.
  EXPECT_EQ(1, cap.count("Get transport fail, proto is unsupport!\n"));
  EXPECT_EQ(1, cap.count("Get transport fail, no Transport info!\n"));
}

TEST(RtspHeaderValues, RangesAndClockTimes) {
  // An open end is stored as 0 for npt and byte, while -1 is the value left when no range of that
  // kind was read. An unknown unit such as smpte is not an error: the call succeeds with kind
  // rtspRangeNone and the defaults, and only a missing header gives -1.
  const struct {
    const char* header;
    int result;
    int kind;
    double start, end;
    int64_t byteStart, byteEnd;
  } cases[] = {
      {"Range: npt=10-", 0, rtspRangeNpt, 10.0, 0.0, 0, -1},
      {"Range: npt=0.000-10.5", 0, rtspRangeNpt, 0.0, 10.5, 0, -1},
      {"Range: byte=100-", 0, rtspRangeByte, 0.0, -1.0, 100, 0},
      {"Range: smpte=0:10:00-", 0, rtspRangeNone, 0.0, -1.0, 0, -1},
      {"X: 1", -1, rtspRangeNone, 0.0, -1.0, 0, -1},
  };
  for (const auto& c : cases) {
    const std::string text = std::string("PLAY rtsp://h/ RTSP/1.0\r\nCSeq: 3\r\n") + c.header + "\r\n\r\n";
    CStrParser cursor;
    cursor.Attach(text.c_str());
    RtspRangeInfo r;
    EXPECT_EQ(c.result, CRtspParser::getRange(cursor, r)) << c.header;
    EXPECT_EQ(c.kind, r.kind) << c.header;
    // Only the fields that belong to the kind are compared, so the byte columns of the npt rows
    // and the time columns of the byte row are fillers.
    if (c.kind == rtspRangeByte) {
      EXPECT_EQ(c.byteStart, r.byteStart) << c.header;
      EXPECT_EQ(c.byteEnd, r.byteEnd) << c.header;
    } else {
      EXPECT_DOUBLE_EQ(c.start, r.start) << c.header;
      EXPECT_DOUBLE_EQ(c.end, r.end) << c.header;
    }
  }

  CStrParser cursor;
  // The fraction is optional on either side: the begin time has none and gets 0 hundredths, and
  // 100130.50 splits into 10 hours, 1 minute, 30 seconds and 50 hundredths.
  cursor.Attach("PLAY rtsp://h/ RTSP/1.0\r\nCSeq: 3\r\nRange: clock=20150703T100000Z-20150703T100130.50Z\r\n\r\n");
  RtspRangeInfo r;
  ASSERT_EQ(0, CRtspParser::getRange(cursor, r));
  EXPECT_EQ(rtspRangeClock, r.kind);
  const RtspClockTime& b = r.clockBegin;
  const RtspClockTime& e = r.clockEnd;
  EXPECT_EQ(2015, b.year);
  EXPECT_EQ(7, b.month);
  EXPECT_EQ(3, b.day);
  EXPECT_EQ(10, b.hour);
  EXPECT_EQ(0, b.hundredths);
  EXPECT_EQ(1, e.minute);
  EXPECT_EQ(30, e.second);
  EXPECT_EQ(50, e.hundredths);

  RtspClockTime begin, end;
  // Without a dash the call fails, yet the begin time has already been stored, so the output is
  // not a sign of success.
  EXPECT_EQ(-1, CRtspParser::parseClockRange("20150703T100000Z", begin, end));
  EXPECT_EQ(2015, begin.year);
  // With a dash the call succeeds even though the begin text is unusable. begin still held 2015
  // from the call above, so year 0 shows that it is cleared and not left over.
  EXPECT_EQ(0, CRtspParser::parseClockRange("2015-", begin, end));
  EXPECT_EQ(0, begin.year); // too short for a time
}

TEST(RtspHeaderValues, RtpInfoItemsMatchTracksByControl) {
  // The tracks are listed as 0 and 1 but the header names 1 first, so matching by position would
  // swap the ids.
  std::list<TrackEntry> tracks(2);
  tracks.front().trackId = 0;
  tracks.front().control = "trackID=0";
  tracks.back().trackId = 1;
  tracks.back().control = "trackID=1";
  CStrParser cursor;
  cursor.Attach("RTSP/1.0 200 OK\r\nCSeq: 5\r\nRTP-Info: url=rtsp://h/s/trackID=1;seq=65535;rtptime=4294967295,"
                "url=rtsp://h/s/trackID=0;seq=17;rtptime=99,url=rtsp://h/s/audio;seq=5\r\n\r\n");
  // The list starts with one entry; ending with three shows that getRtpInfo replaces the old
  // content and does not add to it.
  std::list<RtpInfoEntry> entries(1);
  ASSERT_EQ(0, CRtspParser::getRtpInfo(cursor, entries, tracks));
  ASSERT_EQ(3u, entries.size());
  auto it = entries.begin();
  EXPECT_EQ(1, it->trackId);
  // These are the largest 16-bit sequence number and 32-bit timestamp, which a signed conversion
  // on the way would spoil.
  EXPECT_EQ(65535, it->seq);
  EXPECT_EQ(4294967295u, it->rtpTime);
  ++it;
  EXPECT_EQ(0, it->trackId);
  EXPECT_EQ(17, it->seq);
  EXPECT_EQ(99u, it->rtpTime);
  ++it;
  // "audio" is the control of no track and its item has no rtptime. It still gets an entry, so the
  // list keeps the header's order, but with track -1 and a seq of 0, not the 5 in the text.
  EXPECT_EQ(-1, it->trackId);
  EXPECT_EQ(0, it->seq);

  cursor.Attach("RTSP/1.0 200 OK\r\nCSeq: 5\r\n\r\n");
  EXPECT_EQ(-1, CRtspParser::getRtpInfo(cursor, entries, tracks));
  // A missing header also empties the list, so entries of an earlier reply cannot be taken for new
  // ones.
  EXPECT_TRUE(entries.empty());
}

TEST(RtspHeaderValues, UrlHostsAndPorts) {
  LogCapture cap;
  const struct {
    const char* url;
    int result;
    const char* host;
    int port;
    const char* log;
  } cases[] = {
      {"rtsp://192.168.1.108/cam/realmonitor?channel=1", 0, "192.168.1.108", 554, nullptr},
      {"RTSP://10.0.0.2:8554/x", 0, "10.0.0.2", 8554, nullptr},
      {"http://10.0.0.2/x", -1, "", 0, "only support rtsp protocol !\n"},
      {"rtsp://camera.local/x", -1, "", 0, "iptype = -1 \n"},
      {"rtsp://[::1]:554/x", -1, "", 0, "iptype = -1 \n"},
      {"rtsp://10.0.0.2:/x", -1, "", 0, "get ip port failed for iptype(4)\n"},
      {"rtsp://10.0.0.2:99999/x", -1, "", 0, "get ip port failed for iptype(4)\n"},
      {"rtsp://", -1, "", 0, "parse ip failed\n"},
  };
  for (const auto& c : cases) {
    // Cleared for each row, because several rows expect the same log text and each must find it
    // exactly once.
    cap.clear();
    CSockAddrStorage a;
    EXPECT_EQ(c.result, CRtspParser::parseUrl(nullptr, c.url, a)) << c.url;
    if (c.result == 0) {
      char host[64];
      ASSERT_NE(nullptr, a.GetHostName(host, sizeof host));
      EXPECT_STREQ(c.host, host);
      EXPECT_EQ(c.port, a.GetPort());
    } else {
      EXPECT_EQ(1, cap.count(c.log)) << c.url;
    }
  }
  char address[128];
  // The address ends at the slash, and the result is one more than its 8 characters.
  EXPECT_EQ(9, CRtspParser::parseAddress("10.9.8.7/24;x", address));
  EXPECT_STREQ("10.9.8.7", address);
  // With a delimiter in first place the output becomes an empty string, which also wipes the
  // address from the call above.
  CRtspParser::parseAddress(";", address);
  EXPECT_STREQ("", address);
}

// The second message goes in front of the first, while the lines of one message keep their own
// order. From the first text only CSeq and User-Agent are taken: a line without a colon is
// skipped, and "Body: x" lies behind the blank line. The third text has no blank line and adds
// nothing, which leaves three entries.
TEST(RtspHeaderLines, CollectedNewestMessageFirst) {
  RtspHeaderList list;
  CRtspParser::collectHeaders("OPTIONS rtsp://h/ RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: a:b\r\nnocolon\r\n\r\nBody: x", list);
  CRtspParser::collectHeaders("OPTIONS rtsp://h/ RTSP/1.0\r\nCSeq: 2\r\n\r\n", list);
  CRtspParser::collectHeaders("OPTIONS rtsp://h/ RTSP/1.0\r\nCSeq: 3\r\n", list); // no blank line
  ASSERT_EQ(3u, list.size());
  auto it = list.begin();
  EXPECT_EQ("CSeq", it->name);
  // Values keep the space after the colon, and a line is split at its first colon, so "a:b" stays
  // whole further down.
  EXPECT_EQ(" 2", it->value);
  ++it;
  EXPECT_EQ(" 1", it->value);
  ++it;
  EXPECT_EQ("User-Agent", it->name);
  EXPECT_EQ(" a:b", it->value);
}

TEST(RtspHeaderLines, EditsReplacePrependAppendAndAdd) {
  LogCapture cap;
  // The ops are 'r' replace, 'p' prepend and 'a' append; 'x' changes nothing. A name that is not
  // found becomes a new last header. Names are compared with case here, so "server" does not match
  // Server and adds a second line. Append puts in a space only if the value does not end with one:
  // "a " becomes "a z", "old one" becomes "old one tail".
  const struct {
    const char* name;
    const char* value;
    char op;
    const char* expected;
  } cases[] = {
      {"Server", "Mine", 'r', "RTSP/1.0 200 OK\r\nCSeq: 1\r\nServer: Mine\r\nX-List:a \r\n\r\nbody"},
      {"X-List", "first", 'p', "RTSP/1.0 200 OK\r\nCSeq: 1\r\nServer:  old one\r\nX-List: first a \r\n\r\nbody"},
      {"X-List", "z", 'a', "RTSP/1.0 200 OK\r\nCSeq: 1\r\nServer:  old one\r\nX-List:a z\r\n\r\nbody"},
      {"Server", "tail", 'a', "RTSP/1.0 200 OK\r\nCSeq: 1\r\nServer:  old one tail\r\nX-List:a \r\n\r\nbody"},
      {"Cache-Control", "no-cache", 'r',
       "RTSP/1.0 200 OK\r\nCSeq: 1\r\nServer:  old one\r\nX-List:a \r\nCache-Control: no-cache\r\n\r\nbody"},
      {"Server", "ignored", 'x', "RTSP/1.0 200 OK\r\nCSeq: 1\r\nServer:  old one\r\nX-List:a \r\n\r\nbody"},
      {"server", "case", 'r',
       "RTSP/1.0 200 OK\r\nCSeq: 1\r\nServer:  old one\r\nX-List:a \r\nserver: case\r\n\r\nbody"},
  };
  for (const auto& c : cases) {
    char message[rtspTextSize] = "RTSP/1.0 200 OK\r\nCSeq: 1\r\nServer:  old one\r\nX-List:a \r\n\r\nbody";
    RtspHeaderList edits{{c.name, c.value, c.op}};
    // The text is edited in place and the same pointer is returned, so the array needs room for
    // the longer headers, and the body has to move along with them.
    EXPECT_EQ(message, CRtspParser::applyHeaderEdits(edits, message, nullptr));
    EXPECT_STREQ(c.expected, message) << c.name << " " << c.op;
  }

  // Without the blank line there is no known end of the headers to insert at, so the text stays as
  // it is and the problem is logged.
  char noHead[64] = "RTSP/1.0 200 OK\r\nCSeq: 1\r\n";
  CRtspParser::applyHeaderEdits({{"X", "1", 'r'}}, noHead, nullptr);
  EXPECT_STREQ("RTSP/1.0 200 OK\r\nCSeq: 1\r\n", noHead);
  EXPECT_EQ(1, cap.count("invalid head info \n"));

  // An edit that does not fit is left out whole; the next one still applies.
  char small[48] = "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n";
  // The text has 28 bytes. The X-Big line would add 49 and pass the 48 available, while "Y: 2"
  // with its line end adds 6 and fits.
  CRtspParser::applyHeaderEdits({{"X-Big", std::string(40, 'b'), 'r'}, {"Y", "2", 'r'}}, small, nullptr, sizeof small);
  EXPECT_STREQ("RTSP/1.0 200 OK\r\nCSeq: 1\r\nY: 2\r\n\r\n", small);
}
