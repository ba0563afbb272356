// The SDP parser and builder: parsing line by line, printing in letter-table order, the builder's
// checks and the per-media queries.
#include "LogCapture.h"
#include "StreamSvr/SdpParser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace Orvex::StreamSvr;
using StreamSvrTest::LogCapture;

namespace {

// A camera's media lines, the same in its description and in our print of it.
const std::string kCameraMedia =
    "m=video 0 RTP/AVP 96\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "b=AS:5000\r\n"
    "a=recvonly\r\n"
    "a=x-dimensions:1920,1080\r\n"
    "a=control:rtsp://192.168.1.64/live/trackID=1\r\n"
    "a=rtpmap:96 H264/90000\r\n"
    "a=fmtp:96 profile-level-id=420029; packetization-mode=1; sprop-parameter-sets=Z00AKp2oHgCJ+WbgICAgQA==,aO48gA==\r\n"
    "m=audio 0 RTP/AVP 8\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "b=AS:50\r\n"
    "a=recvonly\r\n"
    "a=control:rtsp://192.168.1.64/live/trackID=2\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=appversion:1.0\r\n";

// Its session lines in the order cameras send them.
const std::string kCamera = "v=0\r\n"
                            "o=- 1109162014219182 1109162014219192 IN IP4 192.168.1.64\r\n"
                            "s=Media Presentation\r\n"
                            "e=NONE\r\n"
                            "b=AS:5100\r\n"
                            "t=0 0\r\n"
                            "a=control:rtsp://192.168.1.64/live/\r\n" +
                            kCameraMedia + "t=3 4\r\n"; // session-level wherever it stands

// Session lines in letter order, the default connection added.
const std::string kCameraPrinted = "v=0\r\n"
                                   "o=- 1109162014219182 1109162014219192 IN IP4 192.168.1.64\r\n"
                                   "s=Media Presentation\r\n"
                                   "e=NONE\r\n"
                                   "c=IN IP4 0.0.0.0\r\n"
                                   "b=AS:5100\r\n"
                                   "t=0 0\r\n"
                                   "t=3 4\r\n"
                                   "a=control:rtsp://192.168.1.64/live/\r\n" +
                                   kCameraMedia + "\r\n";

// Parses and prints in one step. The text is copied into the returned string before the parser
// goes away. EXPECT_EQ is used because the ASSERT macros need a function returning void.
std::string printed(const char* text) {
  CSdpParser p;
  EXPECT_EQ(0, p.attach(text));
  return p.getSdp();
}

} // namespace

// A parser that was never attached and one attached to null print the same defaults. Attaching
// null counts as success.
TEST(SdpParser, EmptyDescriptionPrintsTheDefaults) {
  CSdpParser p;
  EXPECT_STREQ("v=0\r\no=RTSP Session 0 0 IN IP4 0.0.0.0\r\ns=-\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n\r\n", p.getSdp());
  EXPECT_EQ(0, p.attach(nullptr));
  EXPECT_STREQ("v=0\r\no=RTSP Session 0 0 IN IP4 0.0.0.0\r\ns=-\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n\r\n", p.getSdp());
}

TEST(SdpParser, CameraDescriptionPrintsInLetterOrderAndParsesBackTheSame) {
  CSdpParser p;
  ASSERT_EQ(0, p.attach(kCamera.c_str()));
  EXPECT_EQ(kCameraPrinted, std::string(p.getSdp()));
  // Printing is stable: parsing the printed text and printing it again changes nothing, and the
  // blank line at the end is accepted.
  EXPECT_EQ(kCameraPrinted, printed(kCameraPrinted.c_str()));

  ASSERT_EQ(2, p.getMediaTotal());
  EXPECT_EQ(1, p.getMediaType(0));
  EXPECT_EQ(0, p.getMediaType(1));
  EXPECT_EQ(96, p.getPayloadType(0));
  EXPECT_EQ(8, p.getPayloadType(1));
  // A media is named by the value of its control attribute.
  EXPECT_STREQ("rtsp://192.168.1.64/live/trackID=2", p.getMediaByIndex(1));
  // The answer is the number after trackID and not the position: this media stands at index 1 but
  // yields 2.
  EXPECT_EQ(2, p.getMediaIndex("rtsp://192.168.1.64/live/trackID=2"));
  EXPECT_EQ(-1, p.getMediaIndex("rtsp://192.168.1.64/live/trackID=3"));
  EXPECT_STREQ("1920,1080", p.getMediaAttr(0, "x-dimensions"));
  // An attribute without a value gives an empty string, one that is absent gives null. Callers
  // that test for a flag must compare with null.
  EXPECT_STREQ("", p.getMediaAttr(0, "recvonly"));
  EXPECT_EQ(nullptr, p.getMediaAttr(0, "sendonly"));
  EXPECT_EQ(2, p.getMediaDirection(0));
  const SdpSession& s = p.session();
  // The id needs 64 bits; it is far above what 32 bits can hold.
  EXPECT_EQ(1109162014219182ull, s.sessionId);
  EXPECT_STREQ("192.168.1.64", s.address);
  ASSERT_EQ(1u, s.media[0].bandwidths.size());
  EXPECT_EQ(5000u, s.media[0].bandwidths[0].value);
}

// After an IPv4 address the first number is the TTL and the second the address count, which
// becomes 1 when only a TTL is given. An address without numbers has 0 for both.
TEST(SdpParser, ConnectionLinesKeepTtlAndCount) {
  struct Case {
    const char* line;
    int ttl;
    int count;
  } cases[] = {
      {"c=IN IP4 224.2.1.1/127/3", 127, 3},
      {"c=IN IP4 224.2.1.1/127", 127, 1},
      {"c=IN IP4 10.0.0.1", 0, 0},
      {"c=IN IP6 ff15::101/3", 0, 3}, // IPv6 carries a count only
      {"c=IN IP6 ff15::101", 0, 0},
  };
  for (const Case& c : cases) {
    CSdpParser p;
    ASSERT_EQ(0, p.attach((std::string("v=0\r\n") + c.line + "\r\n").c_str()));
    std::vector<SdpConnection> list;
    ASSERT_EQ(0, p.getConnections(list)) << c.line;
    ASSERT_EQ(1u, list.size());
    EXPECT_EQ(c.ttl, list[0].ttl) << c.line;
    EXPECT_EQ(c.count, list[0].addrCount) << c.line;
    EXPECT_NE(std::string::npos, std::string(p.getSdp()).find(std::string(c.line) + "\r\n")) << c.line;
  }
}

// Seven media lines go in and four media come out, so three of the last four lines are dropped. A
// dropped line does not make attach fail.
TEST(SdpParser, MediaLinesAndTheirFaults) {
  CSdpParser p;
  ASSERT_EQ(0, p.attach("m=video 0 RTP/AVP 96 97\r\n"
                        "m=audio 5004/2 RTP/AVP 0\r\n"
                        "m=application 9 TCP/RTSP stream\r\n"
                        "m=video\r\n"
                        "m=video 0 RTP/AVP\r\n"
                        "m=video x RTP/AVP 96\r\n"
                        "m=audio 0/-4 RTP/AVP 8\r\n"));
  ASSERT_EQ(4, p.getMediaTotal());
  const SdpSession& s = p.session();
  // With several formats listed, the last one is taken as the payload type, while formats keeps
  // them all in order.
  EXPECT_EQ(97, p.getPayloadType(0));
  EXPECT_EQ((std::vector<std::string>{"96", "97"}), s.media[0].formats);
  EXPECT_EQ(2, s.media[1].numPorts);
  EXPECT_EQ(5004, p.getMediaPort(1));
  // The format here is the word stream, which is no payload number.
  EXPECT_EQ(-1, p.getPayloadType(2));
  EXPECT_EQ(3, p.getMediaType(2));
  // The -4 written as a port count is not kept; this media has one port.
  EXPECT_EQ(1, s.media[3].numPorts);
  EXPECT_EQ(-1, p.getPayloadType(9));
  // An index out of range gives type 5, not -1 as the payload type does.
  EXPECT_EQ(5, p.getMediaType(9));
  const std::string text = p.getSdp();
  EXPECT_NE(std::string::npos, text.find("m=video 0 RTP/AVP 96 97\r\n"));
  // The port count is printed only where it is more than one: the video line above has no /1.
  EXPECT_NE(std::string::npos, text.find("m=audio 5004/2 RTP/AVP 0\r\n"));
}

TEST(SdpParser, LinesThatDoNotFitAreDroppedWholeOrInPart) {
  LogCapture cap;
  CSdpParser p;
  // Lines after an m= line belong to that media, so i=, k= and a= occur here at both levels.
  // attach returns 0 whatever becomes of the single lines.
  ASSERT_EQ(0, p.attach("v=x\r\n"
                        "no equals sign\r\n"
                        "r=7d 1h 0 25h\r\n"
                        "  s=Indented\r\n"
                        "i=session info\r\n"
                        "z=2882844526 -1h 2898848070 0\r\n"
                        "z=1 2h\r\n"
                        "k=clear:abc\r\n"
                        "k=prompt\r\n"
                        "a=\r\n"
                        "b=AS\r\n"
                        "o=alice 1 x\r\n"
                        "m=video 0 RTP/AVP 96\r\n"
                        "i=first\r\n"
                        "i=second\r\n"
                        "k=base64:Zm9v\r\n"
                        "a=control:trackid=5"));
  const SdpSession& s = p.session();
  // A version that is not a number leaves the default 0.
  EXPECT_EQ(0, s.version);
  // Blanks before the letter are skipped.
  EXPECT_STREQ("Indented", s.sessionName);
  EXPECT_EQ("session info", s.information);
  // The first z= line gives two pairs of time and offset. The second z= line adds nothing.
  ASSERT_EQ(2u, s.zones.size());
  EXPECT_EQ(2898848070ull, s.zones[1].time);
  // Offsets are kept as text, so units such as -1h survive printing.
  EXPECT_STREQ("0", s.zones[1].offset);
  // The first k= line holds; the later k=prompt does not replace it. The media's i= lines follow
  // the same rule.
  EXPECT_STREQ("clear", s.key.method);
  EXPECT_EQ("abc", s.key.value);
  // An a= line without a name is dropped, and so is a b= line without a value.
  EXPECT_TRUE(s.attributes.empty());
  EXPECT_TRUE(s.bandwidths.empty());
  // The origin line is taken as far as it can be read: the name and the session id are stored,
  // then x is not a number and the remaining fields keep their defaults.
  EXPECT_STREQ("alice", s.userName);
  EXPECT_EQ(1u, s.sessionId);
  EXPECT_STREQ("IN", s.netType);
  EXPECT_EQ("first", s.media[0].information);
  EXPECT_STREQ("base64", s.media[0].key.method);
  // The last line had no line end and still counts; trackID is found in any case.
  EXPECT_EQ(5, s.media[0].trackId);
  // The track number 5 is returned, although this is the only media and stands at index 0.
  EXPECT_EQ(5, p.getMediaIndex("trackid=5"));
  const std::string text = p.getSdp();
  EXPECT_NE(std::string::npos, text.find("z=2882844526 -1h 2898848070 0 \r\n"));
  // Within a media the key is printed after the attributes, although it was read before them.
  EXPECT_NE(std::string::npos, text.find("i=first\r\na=control:trackid=5\r\nk=base64:Zm9v\r\n"));
}

// The printed line is cut to 2049 characters before its line end. The prefix a=long: takes 7 of
// them, so 2042 of the 3000 characters remain, and the line end itself is still written.
TEST(SdpParser, LongLinesAreCutWhenPrinted) {
  CSdpParser p;
  const std::string value(3000, 'v');
  ASSERT_EQ(0, p.addSessionAttr("long", value.c_str()));
  const std::string text = p.getSdp();
  const size_t at = text.find("a=long:");
  ASSERT_NE(std::string::npos, at);
  EXPECT_EQ(2049u, text.find("\r\n", at) - at);
}

// Refused calls come first and must leave the parser empty. Then a description is built, printed,
// copied and changed, to show that the copy stands on its own.
TEST(SdpParser, BuilderChecksItsArguments) {
  LogCapture cap;
  CSdpParser p;
  struct Case {
    const char* media;
    // At least one port is required. The port number itself may be 0, as in the accepted calls
    // further down.
    int ports;
    const char* proto;
    const char* format;
    // 8 and -1 are refused, and 8 is also logged with its value.
    int track;
  } refused[] = {
      {nullptr, 1, "RTP/AVP", "96", 0}, {"", 1, "RTP/AVP", "96", 0}, {"video", 0, "RTP/AVP", "96", 0},
      {"video", 1, "", "96", 0},        {"video", 1, "RTP/AVP", nullptr, 0}, {"video", 1, "RTP/AVP", "96", 8},
      {"video", 1, "RTP/AVP", "96", -1},
  };
  for (const Case& c : refused) EXPECT_EQ(-1, p.addMedia(c.media, 0, c.ports, c.proto, c.format, c.track));
  EXPECT_EQ(1, cap.count("CSdpParser::addMedia error, track id=8 \n"));
  EXPECT_EQ(0, p.getMediaTotal());

  ASSERT_EQ(0, p.setSessionName("Ferrin"));
  ASSERT_EQ(0, p.addMedia("video", 0, 1, "RTP/AVP", "96", 0));
  ASSERT_EQ(0, p.addMedia("audio", 0, 1, "RTP/AVP", "8", 1));
  // The control attribute is set by addMedia from the track number, trackID=0 for this media, and
  // cannot be given by hand.
  EXPECT_EQ(-1, p.addMediaAttr(0, "control", "x"));
  EXPECT_EQ(-1, p.addMediaAttr(5, "rtpmap", "x"));
  EXPECT_EQ(-1, p.addMediaAttr(0, "", "x"));
  EXPECT_EQ(-1, p.addSessionAttr(nullptr, "x"));
  ASSERT_EQ(0, p.addMediaAttr(0, "rtpmap", "96 H264/90000"));
  // An empty value prints as a bare flag without a colon, whereas a null value means removal.
  ASSERT_EQ(0, p.addMediaAttr(0, "sendonly", ""));
  ASSERT_EQ(0, p.addMediaAttr(1, "rtpmap", "8 PCMA/8000"));
  ASSERT_EQ(0, p.addSessionAttr("range", "npt=0-"));
  ASSERT_EQ(0, p.addSessionAttr("tool", "ferrin"));
  ASSERT_EQ(0, p.addSessionAttr("range", "npt=now-")); // replaced in place
  ASSERT_EQ(0, p.addSessionAttr("tool", nullptr));     // removed
  // Removing an attribute that is not there is no error.
  ASSERT_EQ(0, p.addSessionAttr("absent", nullptr));
  // The TTL 16 is printed after the address, but the count of 1 is not.
  ASSERT_EQ(0, p.setConnection("239.1.1.1", 16, 1));
  ASSERT_EQ(0, p.setMediaPort(1, 6000));
  EXPECT_EQ(-1, p.setMediaPort(2, 1));
  EXPECT_EQ(-1, p.setConnection(nullptr, 1, 1));
  // Attributes print in the order they were added, after the control line that addMedia made. The
  // tool attribute is gone and range has its second value.
  EXPECT_STREQ("v=0\r\n"
               "o=RTSP Session 0 0 IN IP4 0.0.0.0\r\n"
               "s=Ferrin\r\n"
               "c=IN IP4 239.1.1.1/16\r\n"
               "t=0 0\r\n"
               "a=range:npt=now-\r\n"
               "m=video 0 RTP/AVP 96\r\n"
               "a=control:trackID=0\r\n"
               "a=rtpmap:96 H264/90000\r\n"
               "a=sendonly\r\n"
               "m=audio 6000 RTP/AVP 8\r\n"
               "a=control:trackID=1\r\n"
               "a=rtpmap:8 PCMA/8000\r\n"
               "\r\n",
               p.getSdp());
  EXPECT_EQ(1, p.getMediaIndex("trackID=1"));
  EXPECT_EQ(1, p.getMediaDirection(0));

  // A copy goes through the text; the default origin user name holds a space, so only its first
  // word comes back.
  CSdpParser copy;
  copy = p;
  const std::string original = p.getSdp();
  const std::string copied = copy.getSdp();
  // Offset 5 skips the version line, which is five characters with its line end. The second word
  // of the user name is no number, so reading stops there and the ids are the default zeros.
  EXPECT_EQ("o=RTSP 0 0 IN IP4 0.0.0.0\r\n", copied.substr(5, copied.find("s=") - 5));
  EXPECT_EQ(original.substr(original.find("s=")), copied.substr(copied.find("s=")));
  EXPECT_EQ(0, copy.removeMedia(0));
  // After the first removal the audio track has moved to index 0, so index 1 no longer exists.
  EXPECT_EQ(-1, copy.removeMedia(1));
  EXPECT_EQ(1, copy.getMediaTotal());
  EXPECT_STREQ("trackID=1", copy.getMediaByIndex(0));
  copy.clearConnections();
  std::vector<SdpConnection> list;
  // An empty list of connections is reported as -1.
  EXPECT_EQ(-1, copy.getConnections(list));
  // The original still has its connection, so clearing the copy did not reach it.
  EXPECT_EQ(0, p.getConnections(list));
  EXPECT_STREQ("239.1.1.1", list.at(0).address);
}

TEST(SdpParser, RtpmapQueries) {
  CSdpParser p;
  ASSERT_EQ(0, p.attach("m=video 0 RTP/AVP 96\r\n"
                        "a=rtpmap:96 H264/90000\r\n"
                        "m=audio 0 RTP/AVP 97\r\n"
                        "a=rtpmap:97 MPEG4-GENERIC/48000/2\r\n"
                        "m=audio 0 RTP/AVP 0\r\n"
                        "m=audio 0 RTP/AVP 98\r\n"
                        "a=rtpmap:98 L16/44100\r\n"));
  char name[16];
  // The return value is the length of the name without its terminator.
  EXPECT_EQ(4, p.getEncodeName(0, name, sizeof name));
  EXPECT_STREQ("H264", name);
  EXPECT_EQ(13, p.getEncodeName(1, name, sizeof name));
  EXPECT_STREQ("MPEG4-GENERIC", name);
  // A buffer that is too small cuts the name and does not fail: size 4 leaves three characters and
  // the terminator.
  EXPECT_EQ(3, p.getEncodeName(1, name, 4));
  EXPECT_STREQ("MPE", name);
  // The parser reads the rtpmap line only and does not consult the static table, so type 0 has
  // neither name nor clock rate here. CSdpHelper is the one that falls back to the table.
  EXPECT_EQ(-1, p.getEncodeName(2, name, sizeof name));
  EXPECT_EQ(90000, p.getClockRate(0));
  EXPECT_EQ(48000, p.getClockRate(1));
  EXPECT_EQ(-1, p.getClockRate(2));
  // Video has no channel count.
  EXPECT_EQ(-1, p.getChannelCount(0));
  EXPECT_EQ(2, p.getChannelCount(1));
  // Audio counts as mono when the rtpmap is absent or names no channels, as for media 3.
  EXPECT_EQ(1, p.getChannelCount(2));
  EXPECT_EQ(1, p.getChannelCount(3));
  EXPECT_EQ(-1, p.getChannelCount(4));
}

// The value 3 for video and 4 for audio mean that no known type was found. Names match in any case
// here, such as h265 and pcma, unlike the video names in CSdpHelper.
TEST(SdpParser, EncodeTypeOfTheFirstMediaWithAnRtpmap) {
  struct Case {
    const char* sdp;
    int video;
    int audio;
    // Index of the media that gave the type, or -1 when there is none. In the second case the
    // audio track comes first, so the video is found at 1.
    int position;
  } cases[] = {
      {"m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n", 0, 4, 0},
      {"m=audio 0 RTP/AVP 0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 MP4V-ES/90000\r\n", 1, 4, 1},
      {"m=video 0 RTP/AVP 96\r\na=rtpmap:96 h265/90000\r\n", 2, 4, 0},
      {"m=video 0 RTP/AVP 26\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 JPEG/90000\r\n", 3, 4, -1},
      {"m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n", 3, 0, 0},
      {"m=audio 0 RTP/AVP 8\r\na=rtpmap:8 pcma/8000\r\n", 3, 1, 0},
      {"m=video 0 RTP/AVP 96\r\nm=audio 0 RTP/AVP 97\r\na=rtpmap:97 mpeg4-generic/16000\r\n", 3, 2, 1},
      {"m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MP4A-LATM/16000\r\n", 3, 2, 0},
      {"m=audio 0 RTP/AVP 14\r\na=rtpmap:14 MPA/90000\r\n", 3, 3, 0},
      {"m=audio 0 RTP/AVP 9\r\na=rtpmap:9 G722/8000\r\n", 3, 4, -1},
  };
  for (const Case& c : cases) {
    CSdpParser p;
    ASSERT_EQ(0, p.attach(c.sdp));
    int vpos = -1, apos = -1;
    EXPECT_EQ(c.video, p.getVideoEncodeType(&vpos)) << c.sdp;
    EXPECT_EQ(c.audio, p.getAudioEncodeType(&apos)) << c.sdp;
    // Checks the position on the side that expects a match. When neither does, as with JPEG or
    // G722, the audio position is compared and must be -1.
    EXPECT_EQ(c.position, c.video < 3 ? vpos : apos) << c.sdp;
  }
}

// When a media lists several direction attributes the first one counts: recvonly before sendonly
// gives 2, and sendrecv before sendonly gives 0. inactive also gives 0, so a caller cannot tell it
// from sendrecv. An index out of range gives 3.
TEST(SdpParser, DirectionIsTheFirstListed) {
  CSdpParser p;
  ASSERT_EQ(0, p.attach("m=video 0 RTP/AVP 96\r\na=recvonly\r\na=sendonly\r\n"
                        "m=audio 0 RTP/AVP 0\r\na=inactive\r\n"
                        "m=audio 0 RTP/AVP 0\r\na=sendrecv\r\na=sendonly\r\n"));
  EXPECT_EQ(2, p.getMediaDirection(0));
  EXPECT_EQ(0, p.getMediaDirection(1));
  EXPECT_EQ(0, p.getMediaDirection(2));
  EXPECT_EQ(3, p.getMediaDirection(3));
}

// Without the attributes the answers are 2 and 0, the same as for RTP. Each attach starts afresh,
// so the QZ values do not carry over into the last description.
TEST(SdpParser, PacketizationAndPayloadSupport) {
  CSdpParser p;
  EXPECT_EQ(2, p.getPacketizationSupported());
  EXPECT_EQ(0, p.getRtpPayloadSupported());
  ASSERT_EQ(0, p.attach("a=packetization-supported:QZ\r\na=rtppayload-supported:QZAV\r\n"));
  EXPECT_EQ(0, p.getPacketizationSupported());
  EXPECT_EQ(1, p.getRtpPayloadSupported());
  ASSERT_EQ(0, p.attach("a=packetization-supported:RTP\r\na=rtppayload-supported:rtp\r\n"));
  EXPECT_EQ(2, p.getPacketizationSupported());
  EXPECT_EQ(0, p.getRtpPayloadSupported());
}

TEST(SdpParser, KeyManagementMessage) {
  LogCapture cap;
  CSdpParser p;
  ASSERT_EQ(0, p.attach("k=clear:topsecret\r\na=key-mgmt:mikey AQAFgM0XAQAAAAAAAAAAAAsA\r\n"));
  char buf[64];
  // Goes in as the capacity of the buffer and comes back as the length of the message, so it has
  // to be set again before each call.
  int size = sizeof buf;
  ASSERT_EQ(0, p.getKeyMgmt(buf, &size));
  EXPECT_STREQ("AQAFgM0XAQAAAAAAAAAAAAsA", buf);
  // The mikey prefix and its blank are taken off and the terminator is not counted: 30 characters
  // of value less 6 leave 24.
  EXPECT_EQ(24, size);

  // The capacity is measured against the whole value with its prefix, 6 + 24 characters and a
  // terminator, so 31 is needed although only 25 bytes hold the message.
  size = 30; // the value is 30 characters: one short
  EXPECT_EQ(-1, p.getKeyMgmt(buf, &size));
  EXPECT_EQ(1, cap.count("lower buffer length, actual:30 need:31\n"));
  size = 31;
  EXPECT_EQ(0, p.getKeyMgmt(buf, &size));

  EXPECT_EQ(-1, p.getKeyMgmt(nullptr, &size));
  EXPECT_EQ(1, cap.count("invalid param, message is null!\n"));

  // A value without the protocol prefix is no message, however short.
  for (const char* sdp : {"a=key-mgmt:mik\r\n", "a=key-mgmt:other AAAA\r\n", "k=clear:topsecret\r\n"}) {
    // Attaching again on the same parser must also forget the message found before.
    ASSERT_EQ(0, p.attach(sdp));
    // The fill shows that a failed call writes nothing to the buffer.
    std::memset(buf, 'x', sizeof buf);
    size = sizeof buf;
    // Cleared for each case, so that the count of one below belongs to this call alone.
    cap.clear();
    EXPECT_EQ(-1, p.getKeyMgmt(buf, &size)) << sdp;
    EXPECT_EQ('x', buf[0]);
    EXPECT_EQ(1, cap.count("can't find mikey message,sdp:v=0\r\n")) << sdp;
    // The logged description never carries key material.
    EXPECT_EQ(std::string::npos, cap.all().find("topsecret"));
    EXPECT_EQ(std::string::npos, cap.all().find("AAAA"));
  }
}

TEST(SdpRates, SampleRateTable) {
  const int rates[] = {4000, 8000, 11025, 16000, 20000, 22050, 32000, 44100, 48000};
  // Indexes run from 1 to 9, one above the array position, and the two functions are the inverse
  // of each other over this range.
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(rates[i], getSampleRateByIndex(i + 1));
    EXPECT_EQ(i + 1, getSampleRateIndex(rates[i]));
  }
  // 0 and 10 lie just outside the table on either side.
  EXPECT_EQ(-1, getSampleRateByIndex(0));
  EXPECT_EQ(-1, getSampleRateByIndex(10));
  // An unknown rate gives 255 and not -1, so the two lookups need different checks for failure.
  EXPECT_EQ(255, getSampleRateIndex(96000));
}
