// The server side: requests read into the exchange record with their status, and the reply texts.
#include "LogCapture.h"
#include "OwnedText.h"
#include "StreamApp/RtspRspParser.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

using namespace Orvex::StreamApp;
using StreamAppTest::takeText;
using StreamSvrTest::LogCapture;

namespace {

// One parser and one info record live through a whole test, as they would through a connection, so
// later requests see what earlier ones stored. GoogleTest builds a new fixture for each test, so
// nothing carries over between tests.
class RtspServer : public ::testing::Test {
protected:
  // Frames text as a received request and parses it; the status.
  int request(const std::string& text) {
    // The order matters: preParse has to accept the text before getMessage can hand it out, and
    // parseRequest takes the CSeq and method found by the framing. Both are also remembered for
    // reply(). The check is an EXPECT because ASSERT cannot be used in a function that returns a
    // value.
    RtspMessageHead head;
    int length = static_cast<int>(text.size());
    EXPECT_EQ(rtspRequest, parser.preParse(text.data(), length, head)) << text;
    const char* held = nullptr;
    parser.getMessage(held);
    lastCseq = head.cseq;
    lastMethod = head.method;
    return parser.parseRequest(held, info, head.cseq, head.method);
  }
  // Answers the last request unless a test changes lastCseq first. A reply that could not be built
  // comes out as "(null)", the text that the refusal cases compare with.
  std::string reply(int status) { return takeText(parser.getReply(status, lastMethod, lastCseq, info)); }

  CRtspRspParser parser;
  RtspSessionInfo info;
  int lastCseq = 0;
  int lastMethod = 0;
};

const char kUrl[] = "rtsp://10.0.0.5:554/cam/realmonitor?channel=1&subtype=0";

// extra goes directly before the blank line, so every header in it must bring its own line end.
std::string setup(int cseq, const std::string& track, const std::string& transport, const std::string& extra = "") {
  return "SETUP " + std::string(kUrl) + "/" + track + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) +
         "\r\nTransport: " + transport + "\r\n" + extra + "\r\n";
}

} // namespace

TEST_F(RtspServer, OptionsReplyNamesAllMethodsAndTheStartTime) {
  ASSERT_EQ(200, request("OPTIONS rtsp://10.0.0.5/ RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: probe\r\n\r\n"));
  EXPECT_EQ(1, info.optionsRequest.cseq);
  // The start time and the agent are not set yet, so the reply has no Range line and only the
  // fixed Server line.
  EXPECT_EQ(
      "RTSP/1.0 200 OK\r\nCSeq: 1\r\nServer: Rtsp Server/3.0\r\n"
      "Public: OPTIONS, DESCRIBE, SETUP, PLAY, PAUSE, TEARDOWN, SET_PARAMETER, GET_PARAMETER, ANNOUNCE\r\n\r\n",
      reply(200));

  // The agent adds a Server line in front of the fixed one and does not replace it. The start time
  // is padded to two digits for each part, and its fraction is left out because the hundredths are
  // 0.
  info.agent = "Ferrin";
  info.optionsReply.startTime = {2024, 5, 6, 7, 8, 9, 0};
  info.optionsReply.headers = {{"X-Extra", "1", 'r'}};
  EXPECT_EQ("RTSP/1.0 200 OK\r\nCSeq: 1\r\nServer:  Ferrin\r\nServer: Rtsp Server/3.0\r\n"
            "Range: clock=20240506T070809Z-\r\n"
            "Public: OPTIONS, DESCRIBE, SETUP, PLAY, PAUSE, TEARDOWN, SET_PARAMETER, GET_PARAMETER, ANNOUNCE\r\n"
            "X-Extra: 1\r\n\r\n",
            reply(200));
}

TEST_F(RtspServer, DescribeStoresTheUrlAndRepliesWithItsBody) {
  ASSERT_EQ(200, request("DESCRIBE " + std::string(kUrl) + " RTSP/1.0\r\nCSeq: 2\r\nAccept: application/sdp\r\n\r\n"));
  EXPECT_EQ(kUrl, info.url);
  EXPECT_EQ(2, info.describeRequest.cseq);
  info.describeReply.body = "v=0\r\ns=-\r\n";
  // Content-Base is the stored request URL plus a slash. The length is 10 because both body lines
  // have 5 bytes with their line ends. With contentType empty the reply falls back to
  // text/parameters, and the next check sets it.
  EXPECT_EQ("RTSP/1.0 200 OK\r\nCSeq: 2\r\nx-Accept-Dynamic-Rate: 1\r\nContent-Base: " + std::string(kUrl) +
                "/\r\nCache-Control: must-revalidate\r\nContent-Length: 10\r\n"
                "Content-Type: text/parameters\r\n\r\nv=0\r\ns=-\r\n",
            reply(200));
  info.describeReply.contentType = "application/sdp";
  EXPECT_NE(std::string::npos, reply(200).find("Content-Type: application/sdp\r\n"));

  // A URL without a scheme gives 503 for DESCRIBE, while TEARDOWN answers the same mistake with
  // 404 in a later test.
  EXPECT_EQ(503, request("DESCRIBE /no/scheme RTSP/1.0\r\nCSeq: 3\r\n\r\n"));
}

// parseRequest adds one request track and one reply track per SETUP. The caller then fills in the
// server side of the reply track, and getReply looks the track up by CSeq.
TEST_F(RtspServer, SetupTracksSessionAndTransportReplies) {
  ASSERT_EQ(200, request(setup(3, "trackID=0", "RTP/AVP/TCP;unicast;interleaved=0-1")));
  ASSERT_EQ(1u, info.requestTracks.size());
  EXPECT_EQ(0, info.requestTracks.back().trackId);
  EXPECT_EQ(3, info.requestTracks.back().cseq);
  EXPECT_EQ(-1, info.requestTracks.back().keyMgmt);
  // Kept as a copy, because info.sessionId passes through the next requests and comparing it with
  // itself would prove nothing.
  const std::string id = info.sessionId;
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(std::string::npos, id.find_first_not_of("0123456789"));
  const ReplyTrackEntry& first = info.replyTracks.back();
  EXPECT_EQ(3, first.cseq);
  // A timeout of -1 means that none is sent: the reply to CSeq 9 below has no ";timeout" part,
  // while the one set to 60 does.
  EXPECT_EQ(-1, first.timeout);
  EXPECT_LE(first.transport.ssrc, 0x7FFFu);

  // The second SETUP carries the session; the id stays.
  ASSERT_EQ(200, request(setup(4, "trackID=1", "RTP/AVP;unicast;client_port=8000-8001", "Session: " + id + "\r\n")));
  EXPECT_EQ(id, info.sessionId);
  ASSERT_EQ(2u, info.requestTracks.size());
  ASSERT_EQ(2u, info.replyTracks.size());
  ReplyTrackEntry& udp = info.replyTracks.back();
  // The client ports come from the request, but the server ports are known only to the caller and
  // must be set before the reply is built. The ssrc is printed as eight hex digits, so 0xAB
  // becomes 000000AB.
  udp.transport.serverPair[0] = 20000;
  udp.transport.serverPair[1] = 20001;
  udp.transport.ssrc = 0xAB;
  udp.timeout = 60;
  EXPECT_EQ("RTSP/1.0 200 OK\r\nCSeq: 4\r\nSession: " + id +
                ";timeout=60\r\nTransport: RTP/AVP/UDP;unicast;client_port=8000-8001;server_port=20000-20001;"
                "ssrc=000000AB\r\nx-Dynamic-Rate: 1\r\n\r\n",
            reply(200));

  // A third SETUP's reply is found by its own CSeq.
  ASSERT_EQ(200, request(setup(9, "trackID=2", "QZ/AVP/TCP;unicast;interleaved=4-5", "Session: " + id + "\r\n")));
  info.replyTracks.back().transport.ssrc = 0x1234;
  EXPECT_EQ("RTSP/1.0 200 OK\r\nCSeq: 9\r\nSession: " + id +
                "\r\nTransport: QZ/AVP/TCP;unicast;interleaved=4-5;ssrc=00001234\r\nx-Dynamic-Rate: 1\r\n\r\n",
            reply(200));
  // Going back to CSeq 4 must bring the UDP track again, although a later SETUP was parsed since.
  lastCseq = 4;
  EXPECT_NE(std::string::npos, reply(200).find("server_port=20000-20001"));
  // No track has this CSeq, so no reply is built; falling back to the last track would describe
  // the wrong transport.
  lastCseq = 77;
  LogCapture cap;
  EXPECT_EQ("(null)", reply(200));
  EXPECT_EQ(1, cap.count("get setup reply fail, setup request parser fail!\n"));
}

TEST_F(RtspServer, SetupTransportLinesByType) {
  // Interleaved and QZTP lines print the server pair, 6-7, while multicast prints the client pair.
  // A second client port of 0 means a single port, so "port=5000" has no dash.
  const struct {
    int type;
    int clientSecond;
    const char* line;
  } cases[] = {
      {rtspTransInterleaved, 0, "Transport: RTP/AVP/TCP;unicast;interleaved=6-7;ssrc=0000000F\r\n"},
      {rtspTransQztp, 0, "Transport: RTP/AVP/QZTP;unicast;source=10.0.0.5;server_port=6-7;ssrc=0000000F\r\n"},
      {rtspTransMulticast, 5001, "Transport: RTP/AVP;multicast;destination=239.0.0.9;port=5000-5001;ttl=8;ssrc=0000000F\r\n"},
      {rtspTransMulticast, 0, "Transport: RTP/AVP;multicast;destination=239.0.0.9;port=5000;ttl=8;ssrc=0000000F\r\n"},
  };
  for (const auto& c : cases) {
    // The record is filled by hand, without a request. Its session id is empty, so the replies
    // have no Session line.
    RtspSessionInfo record;
    ReplyTrackEntry t;
    t.cseq = 5;
    t.transport.kind = rtspTransportRtp;
    t.transport.type = c.type;
    t.transport.serverPair[0] = 6;
    t.transport.serverPair[1] = 7;
    t.transport.clientPair[0] = 5000;
    t.transport.clientPair[1] = c.clientSecond;
    t.transport.source = "10.0.0.5";
    t.transport.destination = "239.0.0.9";
    t.transport.ttl = 8;
    t.transport.ssrc = 15;
    record.replyTracks.push_back(t);
    EXPECT_EQ("RTSP/1.0 200 OK\r\nCSeq: 5\r\n" + std::string(c.line) + "x-Dynamic-Rate: 1\r\n\r\n",
              takeText(parser.getReply(200, rtspSetup, 5, record)));
  }
  LogCapture cap;
  RtspSessionInfo record;
  // A new entry is found under CSeq 0, so the call gets past the lookup and fails on type 9, as
  // the logged text shows.
  record.replyTracks.push_back(ReplyTrackEntry());
  record.replyTracks.back().transport.type = 9;
  EXPECT_EQ("(null)", takeText(parser.getReply(200, rtspSetup, 0, record)));
  EXPECT_EQ(1, cap.count("Get setup reply fail, Unsupported transport \n"));
}

TEST_F(RtspServer, SetupRefusals) {
  LogCapture cap;
  // A missing Transport header and an unsupported protocol get the same status, and neither leaves
  // a track behind that a later reply could find.
  EXPECT_EQ(461, request("SETUP " + std::string(kUrl) + "/trackID=0 RTSP/1.0\r\nCSeq: 3\r\n\r\n"));
  EXPECT_EQ(461, request(setup(3, "trackID=0", "RAW/RAW/UDP")));
  EXPECT_TRUE(info.requestTracks.empty());

  // Key management without its protocol is refused; the credentials of the request stay out of the log.
  EXPECT_EQ(400, request(setup(4, "trackID=0", "RTP/AVP/TCP;interleaved=0-1",
                               "Authorization: Basic YWRtaW46c2VjcmV0\r\nkeymgmt: prot=sdes\r\n")));
  EXPECT_TRUE(info.requestTracks.empty());
  EXPECT_EQ(1, cap.count("can't find proto value,client invalid setup request:"));
  // The refused request is named in the log, so this makes sure that the value of its
  // Authorization header was not written along with it.
  EXPECT_EQ(std::string::npos, cap.all().find("YWRtaW46c2VjcmV0"));

  // The same header with a protocol that is accepted sets keyMgmt to 1; a SETUP without the header
  // leaves it at -1.
  EXPECT_EQ(200, request(setup(5, "trackID=1", "RTP/AVP/TCP;interleaved=2-3",
                               "KeyMgmt: prot=mikey; data=AQEFAAAAAA\r\n")));
  EXPECT_EQ(1, info.requestTracks.back().keyMgmt);
  EXPECT_EQ(1, info.requestTracks.back().trackId);

  // A URL without a track part is still accepted and is recorded as track -1.
  EXPECT_EQ(200, request("SETUP rtsp://10.0.0.5/stream RTSP/1.0\r\nCSeq: 6\r\nSession: " + info.sessionId +
                         "\r\nTransport: RTP/AVP/TCP;interleaved=4-5\r\n\r\n"));
  EXPECT_EQ(-1, info.requestTracks.back().trackId);
}

TEST_F(RtspServer, SessionIdsAreNotGuessable) {
  // Ids drawn for many sessions: distinct and spread over the whole range, not a clock reading.
  std::set<std::string> ids;
  int longIds = 0;
  for (int i = 0; i < 200; ++i) {
    // A new record and parser in each round, because a record that already has a session id would
    // keep it and the 200 ids would not be 200 draws.
    RtspSessionInfo record;
    CRtspRspParser p;
    const std::string text = setup(1, "trackID=0", "RTP/AVP/TCP;interleaved=0-1");
    ASSERT_EQ(200, p.parseRequest(text.c_str(), record, 1, rtspSetup));
    ids.insert(record.sessionId);
    // The comparison adds 1 for an id of at least 15 digits. Numbers spread evenly over a wide
    // range are mostly long, so more than 150 of 200 is expected, while a clock in seconds has
    // only ten digits.
    longIds += record.sessionId.size() >= 15;
  }
  EXPECT_EQ(200u, ids.size());
  EXPECT_GT(longIds, 150);
}

TEST_F(RtspServer, SessionMismatchIsRefusedOnlyWhereItMatters) {
  info.sessionId = "1234";
  // PLAY and PAUSE need the right session, and leaving the header out counts as a mismatch. The
  // whole id is compared, so "12345" does not pass for "1234", but a timeout parameter is cut off
  // first. TEARDOWN and GET_PARAMETER go through with a foreign id.
  const struct {
    const char* text;
    int status;
  } cases[] = {
      {"PLAY rtsp://h/s RTSP/1.0\r\nCSeq: 5\r\nSession: 9999\r\n\r\n", 454},
      {"PLAY rtsp://h/s RTSP/1.0\r\nCSeq: 5\r\n\r\n", 454},
      {"PAUSE rtsp://h/s RTSP/1.0\r\nCSeq: 5\r\nSession: 12345\r\n\r\n", 454},
      {"PAUSE rtsp://h/s RTSP/1.0\r\nCSeq: 5\r\nSession: 1234;timeout=60\r\n\r\n", 200},
      {"TEARDOWN rtsp://h/s RTSP/1.0\r\nCSeq: 6\r\nSession: 9999\r\n\r\n", 200},
      {"GET_PARAMETER rtsp://h/s RTSP/1.0\r\nCSeq: 7\r\nSession: 9999\r\n\r\n", 200},
      {"TEARDOWN /relative RTSP/1.0\r\nCSeq: 8\r\n\r\n", 404},
      {"ANNOUNCE rtsp://h/s RTSP/1.0\r\nCSeq: 9\r\n\r\n", 551},
  };
  for (const auto& c : cases) EXPECT_EQ(c.status, request(c.text)) << c.text;
  // A null text is answered with a status as well, not dereferenced.
  EXPECT_EQ(454, parser.parseRequest(nullptr, info, 1, rtspOptions));
  // This is the URL of the accepted TEARDOWN: the later one with "/relative" was refused and did
  // not replace it.
  EXPECT_EQ("rtsp://h/s", info.teardownRequest.url);
  EXPECT_EQ("(null)", takeText(parser.getReply(551, rtspAnnounce, 9, info)));
}

TEST_F(RtspServer, PlaySpeedScaleAndRange) {
  // "full" gives 0.0, and a Speed without a number gives -1.0. Speed leaves the flag at 0, and
  // only a recognized Scale sets it to 1. "Scale:2", with no space after the colon, counts as no
  // scale and yields the default 1.0.
  const struct {
    const char* headers;
    double scale;
    int flag;
  } cases[] = {
      {"Speed: full\r\n", 0.0, 0},
      {"Speed: 4.0\r\n", 4.0, 0},
      {"Speed: fast\r\n", -1.0, 0},
      {"Scale: 2\r\n", 2.0, 1},
      {"Scale:2\r\n", 1.0, 0},
      {"", 1.0, 0},
  };
  for (const auto& c : cases) {
    // Preset to a value no row expects, so a PLAY without either header must write the default 1.0
    // itself.
    info.playRequest.scale = 7;
    ASSERT_EQ(200, request("PLAY rtsp://h/s RTSP/1.0\r\nCSeq: 5\r\n" + std::string(c.headers) + "\r\n"));
    EXPECT_DOUBLE_EQ(c.scale, info.playRequest.scale) << c.headers;
    EXPECT_EQ(c.flag, info.playRequest.scaleFlag) << c.headers;
    EXPECT_EQ("rtsp://h/s", info.playRequest.url);
  }
  EXPECT_EQ(rtspRangeNone, info.playReply.range.kind);
  EXPECT_EQ("RTSP/1.0 200 OK\r\nCSeq: 5\r\n\r\n", reply(200));

  // The range of the request is copied into the reply record by parseRequest, which is why the
  // reply can show it without the test setting it.
  ASSERT_EQ(200, request("PLAY rtsp://h/s RTSP/1.0\r\nCSeq: 6\r\nRange: npt=0-10\r\n\r\n"));
  // The fields are track, RTP time and sequence number, while the text prints seq first. A track
  // of -1 has no control to name and leaves "url=" empty.
  info.playReply.rtpInfo = {{0, 1000, 7}, {-1, 2000, 8}};
  EXPECT_EQ("RTSP/1.0 200 OK\r\nCSeq: 6\r\nRange: npt=0.000000-10.000000\r\n"
            "RTP-Info: url=trackID=0;seq=7;rtptime=1000,url=;seq=8;rtptime=2000\r\n\r\n",
            reply(200));
  // A new PLAY empties the RTP-Info of the last reply.
  ASSERT_EQ(200, request("PLAY rtsp://h/s RTSP/1.0\r\nCSeq: 7\r\nRange: byte=100-\r\n\r\n"));
  EXPECT_TRUE(info.playReply.rtpInfo.empty());
  EXPECT_EQ("RTSP/1.0 200 OK\r\nCSeq: 7\r\nRange: byte=100-0\r\n\r\n", reply(200));
  // INT64_MAX is the end that prints as open. The 0 that parsing stores for "100-" prints as a
  // number, as the reply above shows.
  info.playReply.range.byteEnd = INT64_MAX;
  EXPECT_EQ("RTSP/1.0 200 OK\r\nCSeq: 7\r\nRange: byte=100-\r\n\r\n", reply(200));
  // Switches the kind first and then fills the begin time. The fraction appears because the
  // hundredths are not 0, and the unset end prints nothing after the dash.
  info.playReply.range.reset(rtspRangeClock);
  info.playReply.range.clockBegin = {2015, 7, 3, 10, 0, 0, 50};
  EXPECT_EQ("RTSP/1.0 200 OK\r\nCSeq: 7\r\nRange: clock=20150703T100000.50Z-\r\n\r\n", reply(200));
}

TEST_F(RtspServer, ParametersKeepTheirBodyAndHeaderListsDoNotGrow) {
  // The two methods take turns, so each must keep its own record: the last CSeq values are 10 + 2
  // and 20 + 2.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(200, request("SET_PARAMETER rtsp://h/s RTSP/1.0\r\nCSeq: " + std::to_string(10 + i) +
                           "\r\nContent-Type: text/parameters\r\nContent-Length: 9\r\n\r\nbitrate:1"));
    ASSERT_EQ(200, request("OPTIONS rtsp://h/ RTSP/1.0\r\nCSeq: " + std::to_string(20 + i) + "\r\nX: y\r\n\r\n"));
  }
  EXPECT_EQ(22, info.optionsRequest.cseq);
  EXPECT_EQ(12, info.paramRequest.cseq);
  EXPECT_EQ("bitrate:1", info.paramRequest.body);
  EXPECT_EQ("text/parameters", info.paramRequest.contentType);
  // Keep-alives on a long connection: only the last message's lines are kept.
  EXPECT_EQ(3u, info.paramRequest.headers.size());
  // CSeq and X make two lines. Three rounds that added up would give six.
  EXPECT_EQ(2u, info.optionsRequest.headers.size());

  ASSERT_EQ(200, request("GET_PARAMETER rtsp://h/s RTSP/1.0\r\nCSeq: 30\r\n\r\n"));
  // SET_PARAMETER and GET_PARAMETER share paramRequest, so a request without a body has to clear
  // the one stored before.
  EXPECT_EQ("", info.paramRequest.body);
  EXPECT_EQ("RTSP/1.0 200 OK\r\nCSeq: 30\r\n\r\n", reply(200));
  info.paramReply.body = "position: 12\r\n";
  EXPECT_EQ("RTSP/1.0 200 OK\r\nCSeq: 30\r\nContent-Length: 14\r\nContent-Type: text/parameters\r\n\r\n"
            "position: 12\r\n",
            reply(200));
}

TEST_F(RtspServer, GenericRepliesAndRefusedBuilds) {
  LogCapture cap;
  info.url = "rtsp://10.0.0.6/cam/realmonitor?channel=1&subtype=0";
  info.sessionId = "42";
  info.commonHeaders = {{"Server", "X", 'r'}, {"X-Reason", "moved", 'r'}};
  // The 302 reply takes its Location from the stored URL and puts the common headers last. The 455
  // reply below, built by packResponse, shows the session but neither of these.
  EXPECT_EQ("RTSP/1.0 302 Moved Temporarily\r\nCSeq: 8\r\nSession: 42\r\n"
            "Location:rtsp://10.0.0.6/cam/realmonitor?channel=1&subtype=0\r\nServer: X\r\nX-Reason: moved\r\n\r\n",
            takeText(parser.getGenericReply(8, 302, info)));
  EXPECT_EQ("RTSP/1.0 455 Method Not Valid in This State\r\nCSeq: 9\r\nSession: 42\r\n\r\n",
            takeText(parser.packResponse(nullptr, info, 455, 9)));

  // 999 and 299 have no reason phrase, so no status line can be formed, whichever of the two
  // builders is called.
  EXPECT_EQ("(null)", takeText(parser.getReply(999, rtspOptions, 1, info)));
  EXPECT_EQ("(null)", takeText(parser.packResponse(nullptr, info, 299, 1)));
  EXPECT_EQ(2, cap.count("status_code is no supported!\n"));
  EXPECT_EQ("(null)", takeText(parser.getReply(200, 10, 1, info)));
  EXPECT_EQ(1, cap.count("get reply fail! method is unsupported!\n"));

  // Adding the comparison counts 1 for each code that has a phrase, so this number must change
  // together with the phrase table.
  int phrases = 0;
  for (int code = 100; code < 600; ++code) phrases += CRtspRspParser::getReasonPhrase(code) != nullptr;
  EXPECT_EQ(44, phrases);
}

TEST_F(RtspServer, RepliesThatDoNotFitAreNotCut) {
  LogCapture cap;
  ASSERT_EQ(200, request("DESCRIBE " + std::string(kUrl) + " RTSP/1.0\r\nCSeq: 2\r\n\r\n"));
  // The 300 bytes left over are enough for the status line and headers, which take a little over
  // 200 here.
  info.describeReply.body = std::string(rtspTextSize - 300, 'a');
  const std::string fits = reply(200);
  // Stops the test if no reply was built, because the subtraction in the next line would wrap
  // around for a text shorter than the body.
  ASSERT_NE("(null)", fits);
  EXPECT_EQ(info.describeReply.body, fits.substr(fits.size() - info.describeReply.body.size()));
  // A cut body would disagree with its Content-Length and break the client's framing.
  info.describeReply.body = std::string(rtspTextSize, 'a');
  EXPECT_EQ("(null)", reply(200));
}
