// The client side: request texts from the exchange record, replies read back into it, and a whole
// exchange between our client and our server grammar.
#include "LogCapture.h"
#include "OwnedText.h"
#include "StreamApp/RtspReqParser.h"
#include "StreamApp/RtspRspParser.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace Orvex::StreamApp;
using StreamAppTest::OwnedText;
using StreamAppTest::takeText;
using StreamSvrTest::LogCapture;

namespace {

// Builds an RTP track whose number pair is read according to type: 0 and 1 come out as
// interleaved=0-1 under TCP, 8000 and 8001 as client_port=8000-8001 under UDP. Tests that need
// another kind, a destination or a ttl change the entry after it is stored.
TrackEntry track(int id, const std::string& control, int type, int first, int second) {
  TrackEntry t;
  t.trackId = id;
  t.control = control;
  t.transport.kind = rtspTransportRtp;
  t.transport.type = type;
  t.transport.clientPair[0] = first;
  t.transport.clientPair[1] = second;
  return t;
}

// Holds one client and one session record per test. Within a test the record is carried from step
// to step, so a field set for one request still shapes the later ones until it is cleared.
class RtspClient : public ::testing::Test {
protected:
  void SetUp() override { info.url = "rtsp://10.0.0.5:554/live"; }
  // Frames a reply and reads it for method; the result of parseResponse.
  int response(int method, const std::string& text) {
    RtspMessageHead head;
    int length = static_cast<int>(text.size());
    // EXPECT is needed here because the ASSERT macros return without a value and this method
    // returns an int. The sequence number passed on below is the one preParse read from the reply
    // itself.
    EXPECT_EQ(rtspResponse, client.preParse(text.data(), length, head)) << text;
    return client.parseResponse(method, text.c_str(), head.cseq, &info);
  }

  CRtspReqParser client;
  RtspSessionInfo info;
};

} // namespace

TEST_F(RtspClient, RequestForms) {
  info.agent = "Relay";
  EXPECT_EQ("OPTIONS rtsp://10.0.0.5:554/live RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: Relay\r\n\r\n",
            takeText(client.getRequest(rtspOptions, 1, &info)));
  // The record now holds two sources for User-Agent: agent still says Relay, the common header
  // says Other. The expected text has the line once, with the common header's value. The method's
  // own headers follow after Accept.
  info.describeRequest.headers = {{"Authorization", "Basic eDp5", 'r'}};
  info.commonHeaders = {{"User-Agent", "Other", 'r'}};
  EXPECT_EQ("DESCRIBE rtsp://10.0.0.5:554/live RTSP/1.0\r\nCSeq: 2\r\nUser-Agent: Other\r\n"
            "Accept: application/sdp\r\nAuthorization: Basic eDp5\r\n\r\n",
            takeText(client.getRequest(rtspDescribe, 2, &info)));
  // Building a request also stamps its sequence number into the record of that method, which is
  // what a later reply is compared with.
  EXPECT_EQ(2, info.describeRequest.cseq);
  // With agent and common headers empty the User-Agent line disappears altogether, while a filled
  // sessionId adds the Session line to the requests that follow.
  info.agent.clear();
  info.commonHeaders.clear();
  info.sessionId = "77";
  EXPECT_EQ("PAUSE rtsp://10.0.0.5:554/live RTSP/1.0\r\nCSeq: 5\r\nSession: 77\r\n\r\n",
            takeText(client.getRequest(rtspPause, 5, &info)));
  // A URL in the method's own record takes precedence over info.url, which stays as it is for the
  // other methods.
  info.teardownRequest.url = "rtsp://10.0.0.5:554/live/trackID=1";
  EXPECT_EQ("TEARDOWN rtsp://10.0.0.5:554/live/trackID=1 RTSP/1.0\r\nCSeq: 6\r\nSession: 77\r\n\r\n",
            takeText(client.getRequest(rtspTeardown, 6, &info)));
  // The body is 8 letters plus CR LF, hence the Content-Length of 10 in both parameter requests.
  info.paramRequest.body = "position\r\n";
  EXPECT_EQ("GET_PARAMETER rtsp://10.0.0.5:554/live RTSP/1.0\r\nCSeq: 7\r\nSession: 77\r\nContent-Length: 10\r\n"
            "Content-Type: text/parameters\r\n\r\nposition\r\n",
            takeText(client.getRequest(rtspGetParameter, 7, &info)));
  // packParameter takes no sequence number: it repeats CSeq 7, which the GET_PARAMETER call above
  // left in paramRequest. The X-Edit header put into the record does not appear in the expected
  // text.
  info.paramRequest.headers = {{"X-Edit", "1", 'r'}};
  EXPECT_EQ("SET_PARAMETER rtsp://10.0.0.5:554/live RTSP/1.0\r\nCSeq: 7\r\nSession: 77\r\nContent-Length: 10\r\n"
            "Content-Type: text/parameters\r\n\r\nposition\r\n",
            takeText(client.packParameter(rtspSetParameter, info)));

  // Four refused calls follow and each must give a null text. The log counts are exact, so a
  // message added to or lost from one of these paths fails the test as well.
  LogCapture cap;
  EXPECT_EQ(nullptr, client.getRequest(rtspAnnounce, 8, &info));
  EXPECT_EQ(nullptr, client.getRequest(9, 8, &info));
  EXPECT_EQ(nullptr, client.getRequest(rtspOptions, 8, nullptr));
  EXPECT_EQ(nullptr, client.packParameter(rtspPlay, info));
  EXPECT_EQ(2, cap.count("get request fail! method is unsupported!\n"));
  EXPECT_EQ(1, cap.count("RtspInfo is null \n"));
}

TEST_F(RtspClient, PlayAfterResetAndItsSpeedAndRangeLines) {
  // The URL is assigned after reset(), so the expected texts do not depend on what the reset does
  // to the value from SetUp. A freshly reset record asks for play from npt 0 with an open end and
  // no Scale or Speed line.
  info.reset();
  info.url = "rtsp://h/s";
  EXPECT_EQ("PLAY rtsp://h/s RTSP/1.0\r\nCSeq: 4\r\nRange: npt=0.000000-\r\n\r\n",
            takeText(client.getRequest(rtspPlay, 4, &info)));
  // scaleFlag picks the header name, 1 for Scale and 0 for Speed. The value decides the rest: 0.0
  // is written as full, 1.0 is normal speed and gives no line, and other values get three
  // decimals.
  const struct {
    double scale;
    int flag;
    const char* line;
  } speeds[] = {{2.0, 1, "Scale: 2.000\r\n"}, {0.5, 0, "Speed: 0.500\r\n"}, {0.0, 0, "Speed: full\r\n"},
                {0.0, 1, "Scale: full\r\n"}, {1.0, 1, ""}};
  for (const auto& s : speeds) {
    info.playRequest.scale = s.scale;
    info.playRequest.scaleFlag = static_cast<uint8_t>(s.flag);
    EXPECT_EQ("PLAY rtsp://h/s RTSP/1.0\r\nCSeq: 4\r\n" + std::string(s.line) + "Range: npt=0.000000-\r\n\r\n",
              takeText(client.getRequest(rtspPlay, 4, &info)));
  }
  info.playRequest.scale = 1.0;
  info.playRequest.url = "rtsp://h/s/";
  RtspRangeInfo& r = info.playRequest.range;
  // A bound without a value drops out of the line: an untouched npt end or a byteEnd of INT64_MAX
  // leaves the part after the dash empty. A start of -1, an unset clock or the kind none removes
  // the whole line. Clock hundredths are written when they are not zero, so 25 gives .25Z and 0
  // gives plain Z.
  const struct {
    RtspRangeInfo range;
    const char* line;
  } ranges[] = {
      {[] { RtspRangeInfo x; x.reset(rtspRangeNpt); x.start = 5; x.end = 9.5; return x; }(),
       "Range: npt=5.000000-9.500000\r\n"},
      {[] { RtspRangeInfo x; x.reset(rtspRangeNpt); x.start = -1; return x; }(), ""},
      {[] { RtspRangeInfo x; x.reset(rtspRangeClock); x.clockBegin = {2015, 7, 3, 10, 0, 0, 0};
            x.clockEnd = {2015, 7, 3, 11, 0, 0, 25}; return x; }(),
       "Range: clock=20150703T100000Z-20150703T110000.25Z\r\n"},
      {[] { RtspRangeInfo x; x.reset(rtspRangeClock); return x; }(), ""},
      {[] { RtspRangeInfo x; x.reset(rtspRangeByte); x.byteStart = 10; x.byteEnd = INT64_MAX; return x; }(),
       "Range: byte=10-\r\n"},
      {[] { RtspRangeInfo x; x.reset(rtspRangeNone); return x; }(), ""},
  };
  for (const auto& c : ranges) {
    // r refers to the range inside info.playRequest, so this assignment is what puts the case into
    // the next request.
    r = c.range;
    EXPECT_EQ("PLAY rtsp://h/s/ RTSP/1.0\r\nCSeq: 4\r\n" + std::string(c.line) + "\r\n",
              takeText(client.getRequest(rtspPlay, 4, &info)));
  }
}

TEST_F(RtspClient, SetupUrlsAndTransportsOneTrackPerRequest) {
  // The five tracks cover the URL and transport forms. A relative control is appended to the
  // session URL, an absolute one replaces it, and trackId -1 ignores the control and uses the
  // session URL itself. With a multicast destination the pair is written as port=, without one as
  // client_port=.
  info.requestTracks.push_back(track(0, "trackID=0", rtspTransTcp, 0, 1));
  info.requestTracks.push_back(track(1, "rtsp://10.0.0.5:554/live/audio", rtspTransUdp, 8000, 8001));
  info.requestTracks.push_back(track(-1, "ignored", rtspTransQztp, 0, 0));
  info.requestTracks.push_back(track(3, "trackID=3", rtspTransMulticast, 5000, 5001));
  info.requestTracks.back().transport.kind = rtspTransportQZ;
  info.requestTracks.back().transport.destination = "239.1.1.1";
  info.requestTracks.back().transport.ttl = 4;
  info.requestTracks.push_back(track(4, "trackID=4", rtspTransMulticast, 6000, 6001));
  // The trailing slash must not be doubled when a control is appended: live/ and trackID=0 give
  // live/trackID=0.
  info.url = "rtsp://10.0.0.5:554/live/";
  const char* expected[] = {
      "SETUP rtsp://10.0.0.5:554/live/trackID=0 RTSP/1.0\r\nCSeq: 3\r\n"
      "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n",
      "SETUP rtsp://10.0.0.5:554/live/audio RTSP/1.0\r\nCSeq: 4\r\nTransport: RTP/AVP/UDP;unicast;client_port=8000-8001\r\n\r\n",
      "SETUP rtsp://10.0.0.5:554/live/ RTSP/1.0\r\nCSeq: 5\r\nTransport: RTP/AVP/QZTP;unicast\r\n\r\n",
      "SETUP rtsp://10.0.0.5:554/live/trackID=3 RTSP/1.0\r\nCSeq: 6\r\n"
      "Transport: QZ/AVP;multicast;destination=239.1.1.1;port=5000-5001;ttl=4\r\n\r\n",
      "SETUP rtsp://10.0.0.5:554/live/trackID=4 RTSP/1.0\r\nCSeq: 7\r\n"
      "Transport: RTP/AVP;multicast;client_port=6000-6001\r\n\r\n",
  };
  int cseq = 3;
  // The loop passes no track: each SETUP call takes the one at info.nextTrackIndex and moves the
  // index on, so five calls with CSeq 3 to 7 use up the five tracks in order.
  for (const char* e : expected) EXPECT_EQ(e, takeText(client.getRequest(rtspSetup, cseq++, &info)));
  EXPECT_EQ(5, info.nextTrackIndex);
  // The track keeps the number its request was sent with (3 + 4 = 7 for the fifth), since a SETUP
  // reply finds its track by CSeq.
  EXPECT_EQ(7, info.requestTracks.back().cseq);

  LogCapture cap;
  EXPECT_EQ(nullptr, client.getRequest(rtspSetup, 8, &info)); // no track left
  // Transport type 7 is none of the types used above. The call fails with a log line and leaves
  // nextTrackIndex at 5, so a track that cannot be requested is not counted as done.
  info.requestTracks.push_back(track(5, "trackID=5", 7, 0, 0));
  EXPECT_EQ(nullptr, client.getRequest(rtspSetup, 8, &info));
  EXPECT_EQ(1, cap.count("get setup request fail! proto is unsupported!\n"));
  EXPECT_EQ(5, info.nextTrackIndex);
}

TEST_F(RtspClient, DescribeRepliesMoveTheUrl) {
  const struct {
    const char* url;
    const char* reply;
    int result;
    const char* newUrl;
  } cases[] = {
      {"rtsp://10.0.0.5:554/live", "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Base: /other/\r\nContent-Length: 4\r\n\r\nv=0\n",
       0, "rtsp://10.0.0.5:554/other/"},
      {"rtsp://10.0.0.5:554/live", "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Base: sub/\r\nContent-Length: 4\r\n\r\nv=0\n",
       0, "rtsp://10.0.0.5:554/sub/"},
      {"rtsp://10.0.0.5", "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Base: /x/\r\nContent-Length: 4\r\n\r\nv=0\n", 0,
       "rtsp://10.0.0.5"},
      {"rtsp://10.0.0.5:554/live",
       "RTSP/1.0 200 OK\r\nCSeq: 2\r\ncontent-base: rtsp://10.9.9.9/abs/\r\nContent-Length: 4\r\n\r\nv=0\n", 0,
       "rtsp://10.9.9.9/abs/"},
      {"rtsp://10.0.0.5:554/live", "RTSP/1.0 302 Moved Temporarily\r\nCSeq: 2\r\nLocation: rtsp://10.0.0.7/live\r\n\r\n",
       0, "rtsp://10.0.0.7/live"},
      {"rtsp://10.0.0.5:554/live", "RTSP/1.0 200 OK\r\nCSeq: 2\r\n\r\n", -1, "rtsp://10.0.0.5:554/live"},
      // A reply to an older DESCRIBE is ignored.
      {"rtsp://10.0.0.5:554/live", "RTSP/1.0 302 Moved\r\nCSeq: 1\r\nLocation: rtsp://10.0.0.8/\r\n\r\n", 0,
       "rtsp://10.0.0.5:554/live"},
  };
  for (const auto& c : cases) {
    info.url = c.url;
    // The record is shared by the cases, so number, method, body and headers are put back before
    // each. With 2 as the expected number, the row that answers CSeq 1 counts as out of date and
    // returns 0 without moving the URL.
    info.describeRequest.cseq = 2;
    info.currentMethod = rtspDescribe;
    info.describeReply.body.clear();
    info.describeReply.headers.clear();
    EXPECT_EQ(c.result, response(rtspDescribe, c.reply)) << c.reply;
    EXPECT_EQ(c.newUrl, info.url) << c.reply;
    // A rejected reply must not leave half its data behind: the headers already read from it have
    // to be gone as well.
    if (c.result < 0) {
      EXPECT_TRUE(info.describeReply.headers.empty());
    }
  }
  info.describeRequest.cseq = 2;
  // The body is two lines of 5 bytes each, v=0 and s=- with their CR LF, which makes the
  // Content-Length of 10.
  EXPECT_EQ(0, response(rtspDescribe, "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Type: application/sdp\r\n"
                                      "Content-Length: 10\r\n\r\nv=0\r\ns=-\r\n"));
  EXPECT_EQ("v=0\r\ns=-\r\n", info.describeReply.body);
  EXPECT_EQ("application/sdp", info.describeReply.contentType);
  // CSeq, Content-Type and Content-Length make three, so the stored headers include those that are
  // also read into fields.
  EXPECT_EQ(3u, info.describeReply.headers.size());
}

TEST_F(RtspClient, SetupRepliesGiveSessionTimeoutAndChannels) {
  info.requestTracks.push_back(track(0, "trackID=0", rtspTransTcp, 0, 1));
  info.requestTracks.push_back(track(1, "trackID=1", rtspTransTcp, 2, 3));
  // No request is built in this test, so the sequence numbers that getRequest would have stamped
  // on the tracks are set by hand. Without them the replies below would match no track.
  info.requestTracks.front().cseq = 3;
  info.requestTracks.back().cseq = 4;
  LogCapture cap;
  // The Session value is split at the semicolon into id 88AB and timeout 60. The ssrc has no
  // prefix but is read as hexadecimal, so 1F means 31. Track id and CSeq of the new reply entry
  // come from the matching request track.
  EXPECT_EQ(0, response(rtspSetup, "RTSP/1.0 200 OK\r\nCSeq: 3\r\nSession: 88AB;timeout=60\r\n"
                                   "Transport: RTP/AVP/TCP;unicast;interleaved=6-7;ssrc=1F\r\n\r\n"));
  EXPECT_EQ("88AB", info.sessionId);
  EXPECT_EQ(60, info.sessionTimeout);
  ASSERT_EQ(1u, info.replyTracks.size());
  EXPECT_EQ(0x1Fu, info.replyTracks.back().transport.ssrc);
  EXPECT_EQ(0, info.replyTracks.back().trackId);
  EXPECT_EQ(3, info.replyTracks.back().cseq);
  // The reply's channels win, with a warning.
  EXPECT_EQ(6, info.requestTracks.front().transport.clientPair[0]);
  EXPECT_EQ(7, info.requestTracks.front().transport.clientPair[1]);
  EXPECT_EQ(1, cap.count("cli_rtp_channel or cli_rtcp_channel is not same as expected!\n"));

  // The second reply names another session and timeout. The first values stay, so one client
  // session keeps a single id, while the track itself is still added.
  EXPECT_EQ(0, response(rtspSetup, "RTSP/1.0 200 OK\r\nCSeq: 4\r\nSession: 99;timeout=30\r\n"
                                   "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n\r\n"));
  EXPECT_EQ("88AB", info.sessionId);
  EXPECT_EQ(60, info.sessionTimeout);
  EXPECT_EQ(2u, info.replyTracks.size());
  EXPECT_EQ(1, info.replyTracks.back().trackId);
  // A reply to no request, or an error status, adds nothing.
  EXPECT_EQ(0, response(rtspSetup, "RTSP/1.0 200 OK\r\nCSeq: 9\r\nTransport: RTP/AVP/TCP;interleaved=0-1\r\n\r\n"));
  EXPECT_EQ(0, response(rtspSetup, "RTSP/1.0 302 Moved\r\nCSeq: 4\r\nLocation: rtsp://x/\r\n\r\n"));
  EXPECT_EQ(2u, info.replyTracks.size());
}

TEST_F(RtspClient, OptionsAndPlayReplies) {
  LogCapture cap;
  info.optionsRequest.cseq = 1;
  // A 200 to OPTIONS is useless without a Public line and is refused, and the Server header read
  // on the way is dropped again.
  EXPECT_EQ(-1, response(rtspOptions, "RTSP/1.0 200 OK\r\nCSeq: 1\r\nServer: x\r\n\r\n"));
  EXPECT_EQ(1, cap.count("parse option reply fail! no public info!\n"));
  EXPECT_TRUE(info.optionsReply.headers.empty());
  // Every reply counts afresh: the method table never overflows.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(0, response(rtspOptions, "RTSP/1.0 200 OK\r\nCSeq: 1\r\nPublic: OPTIONS, DESCRIBE, SETUP, PLAY, PAUSE, "
                                       "TEARDOWN, SET_PARAMETER, GET_PARAMETER, ANNOUNCE\r\n"
                                       "Range: clock=20240102T030405.06Z-\r\n\r\n"));
  }
  // Three replies of nine names each leave 9, not 27. The order of the Public line is kept, so the
  // last name, ANNOUNCE, sits at index 8.
  EXPECT_EQ(9, info.optionsReply.methodCount);
  EXPECT_EQ(rtspAnnounce, info.optionsReply.methods[8]);
  EXPECT_EQ(2024, info.optionsReply.startTime.year);
  // The fraction .06 in the clock time is stored as 6 hundredths.
  EXPECT_EQ(6, info.optionsReply.startTime.hundredths);
  EXPECT_EQ(3u, info.optionsReply.headers.size());

  info.requestTracks.push_back(track(0, "trackID=0", rtspTransTcp, 0, 1));
  info.playRequest.cseq = 5;
  // npt=3.5- has a start and an open end; the RTP-Info line with one url yields one entry.
  EXPECT_EQ(0, response(rtspPlay, "RTSP/1.0 200 OK\r\nCSeq: 5\r\nRange: npt=3.5-\r\n"
                                  "RTP-Info: url=rtsp://h/trackID=0;seq=9;rtptime=100\r\n\r\n"));
  EXPECT_EQ(rtspRangeNpt, info.playReply.range.kind);
  EXPECT_DOUBLE_EQ(3.5, info.playReply.range.start);
  ASSERT_EQ(1u, info.playReply.rtpInfo.size());
  EXPECT_EQ(9, info.playReply.rtpInfo.front().seq);
  // TEARDOWN has nothing to read beyond the status and succeeds. ANNOUNCE is known by name but has
  // no reply handling, and 12 is no method; both fail, and the text with the number appears for
  // 12.
  EXPECT_EQ(0, response(rtspTeardown, "RTSP/1.0 200 OK\r\nCSeq: 6\r\n\r\n"));
  EXPECT_EQ(-1, response(rtspAnnounce, "RTSP/1.0 200 OK\r\nCSeq: 6\r\n\r\n"));
  EXPECT_EQ(-1, response(12, "RTSP/1.0 200 OK\r\nCSeq: 6\r\n\r\n"));
  EXPECT_EQ(1, cap.count("unsupport method: 12\n"));
  EXPECT_EQ(-1, client.parseResponse(rtspPlay, "RTSP/1.0 200 OK\r\nCSeq: 6\r\n\r\n", 6, nullptr));
  EXPECT_EQ(1, cap.count("RtspInfo is null !\n"));
}

// Our client against our server grammar: every request framed, parsed and answered, and every reply
// read back.
TEST(RtspExchange, ClientAndServerAgreeOnEveryMethod) {
  // Client and server have separate session records, so a value that ends up equal on both sides
  // must have travelled through the request or reply text.
  CRtspReqParser client;
  CRtspRspParser server;
  RtspSessionInfo c, s;
  c.url = "rtsp://127.0.0.1:8554/cam/realmonitor?channel=1&subtype=0";
  c.agent = "RelayClient";
  s.agent = "Ferrin";
  c.requestTracks.push_back(track(0, "trackID=0", rtspTransTcp, 0, 1));
  c.requestTracks.push_back(track(1, "trackID=1", rtspTransUdp, 7000, 7001));

  int cseq = 0;
  // Runs one method through the whole path: build the request, frame and parse it on the server,
  // fill in what the reply needs, build the reply, frame and parse it on the client. The ASSERTs
  // leave just this lambda, so the caller has to look for a fatal failure itself.
  auto exchange = [&](int method) {
    c.currentMethod = method;
    OwnedText request(client.getRequest(method, ++cseq, &c));
    ASSERT_NE(nullptr, request);
    RtspMessageHead head;
    int length = static_cast<int>(std::strlen(request.get()));
    ASSERT_EQ(rtspRequest, server.preParse(request.get(), length, head)) << request.get();
    ASSERT_EQ(method, head.method);
    ASSERT_EQ(cseq, head.cseq);
    // The server keeps the message it framed, and parseRequest works on that held text rather than
    // on the client's buffer. preParse must therefore come first.
    const char* held = nullptr;
    server.getMessage(held);
    ASSERT_EQ(200, server.parseRequest(held, s, head.cseq, head.method)) << held;
    // This and the next two blocks stand in for the media side. They have to run after
    // parseRequest, which adds the reply track that back() refers to, and before getReply, which
    // turns the record into text.
    if (method == rtspDescribe) s.describeReply.body = "v=0\r\no=- 0 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
    if (method == rtspSetup) {
      ReplyTrackEntry& t = s.replyTracks.back();
      // Server ports make sense for the UDP track alone; the TCP track stays on its interleaved
      // channels.
      if (t.transport.type == rtspTransUdp) {
        t.transport.serverPair[0] = 20000;
        t.transport.serverPair[1] = 20001;
      }
      t.timeout = 60;
    }
    // The second entry is checked at the end: it must come back as track 1 with RTP time 5678.
    if (method == rtspPlay) s.playReply.rtpInfo = {{0, 1234, 1}, {1, 5678, 2}};
    OwnedText reply(server.getReply(200, head.method, head.cseq, s));
    ASSERT_NE(nullptr, reply);
    length = static_cast<int>(std::strlen(reply.get()));
    ASSERT_EQ(rtspResponse, client.preParse(reply.get(), length, head)) << reply.get();
    ASSERT_EQ(200, head.status);
    ASSERT_EQ(cseq, head.cseq);
    ASSERT_EQ(0, client.parseResponse(method, reply.get(), head.cseq, &c)) << reply.get();
  };
  // The order matters: DESCRIBE moves the client's URL to the server's Content-Base before the
  // tracks are set up below it, and SETUP appears twice because one request carries one track.
  for (int method : {rtspOptions, rtspDescribe, rtspSetup, rtspSetup, rtspPlay, rtspGetParameter, rtspPause,
                     rtspTeardown}) {
    exchange(method);
    // Stops at the first broken step, since later methods build on the session and tracks of the
    // earlier ones.
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(9, c.optionsReply.methodCount);
  EXPECT_EQ("v=0\r\no=- 0 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n", c.describeReply.body);
  // The server's Content-Base ends in '/', the client sets up tracks below it.
  EXPECT_EQ("rtsp://127.0.0.1:8554/cam/realmonitor?channel=1&subtype=0/", c.url);
  ASSERT_EQ(2u, s.requestTracks.size());
  // The ids 0 and 1 are sent nowhere but in the trackID= part of the SETUP URLs, from which the
  // server has to recover them.
  EXPECT_EQ(0, s.requestTracks.front().trackId);
  EXPECT_EQ(1, s.requestTracks.back().trackId);
  EXPECT_EQ(7000, s.requestTracks.back().transport.clientPair[0]);
  EXPECT_EQ(s.sessionId, c.sessionId);
  EXPECT_EQ(60, c.sessionTimeout);
  ASSERT_EQ(2u, c.replyTracks.size());
  EXPECT_EQ(20000, c.replyTracks.back().transport.serverPair[0]);
  // The test sets no source address on either side; the expected one equals the host in the URL.
  EXPECT_EQ("127.0.0.1", c.replyTracks.back().transport.source);
  ASSERT_EQ(2u, c.playReply.rtpInfo.size());
  EXPECT_EQ(1, c.playReply.rtpInfo.back().trackId);
  EXPECT_EQ(5678u, c.playReply.rtpInfo.back().rtpTime);
  // The extra slash is the one the client took over from Content-Base, so TEARDOWN goes to the
  // moved URL, not to the one c started with.
  EXPECT_EQ(s.url + "/", s.teardownRequest.url);
}
