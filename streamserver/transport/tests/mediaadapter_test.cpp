// The replay adapter: recorded frames become interleaved RTP packets whose header extension carries
// the frame's UTC time as NTP seconds, the clean-point, end and discontinuity flags and the CSeq.
// tshark reads the packets back from a capture file.
#include "LogCapture.h"
#include "MediaTools.h"
#include "StreamSvr/MediaAdapter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

using namespace Orvex::StreamSvr;
using namespace StreamSvrTest;

namespace {

// The trackID values are the media indexes the tests hand to adapt: 0 is the H264 track on a 90000
// Hz clock, 1 the PCMA track on an 8000 Hz clock. An index without a section here, such as 3, has
// no parser and is refused.
const char kSdp[] =
    "v=0\r\no=- 0 0 IN IP4 0.0.0.0\r\ns=replay\r\nt=0 0\r\n"
    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackID=0\r\n"
    "m=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\na=control:trackID=1\r\n";

// 2015-07-03 08:00:00 as seconds since 1970.
const double kJuly3Eight = 1435910400.0;

// Builds one H264 access unit: a four-byte start code, a NAL header (0x65 for a key slice, 0x41
// for any other type) and the payload, so the frame is payload + 5 bytes long. Neighbouring
// payload bytes differ by 7, so two zeros never meet and no false start code can split the unit.
CMediaFrame videoFrame(char type, double time, size_t payload = 200) {
  std::vector<uint8_t> b = {0, 0, 0, 1, static_cast<uint8_t>(type == 'I' ? 0x65 : 0x41)};
  for (size_t i = 0; i < payload; ++i) b.push_back(static_cast<uint8_t>(i * 7 + 1));
  CMediaFrame f(static_cast<int>(b.size()), 0);
  std::memcpy(f.getBuffer(), b.data(), b.size());
  f.setType(type);
  f.setFrameTime(time);
  // The stamp is the same time in milliseconds, with any fraction cut off by the cast.
  f.setStamp(static_cast<uint64_t>(time * 1000), 0);
  return f;
}

// 160 bytes are 20 ms of PCMA at 8000 Hz, which matches the 20 ms step between the audio frames
// below; 0xD5 is A-law silence.
CMediaFrame audioFrame(double time) {
  CMediaFrame f(160, 0);
  std::memset(f.getBuffer(), 0xD5, 160);
  f.setType('A');
  f.setFrameTime(time);
  f.setStamp(static_cast<uint64_t>(time * 1000), 0);
  return f;
}

// The token in the URL makes checkUrl return the replay adapter, which the downcast relies on. The
// caller has to end it with destroy(). The default zone 13 means that frame times are given in
// GMT+08:00.
COnvifFilePlaybackMediaAdapter* makeAdapter(int cseq = 5, int end = -1, int zone = 13) {
  IMediaAdapter* a = CMediaAdapter::checkUrl("rtsp://10.0.0.1/cam/playback?token=abc123");
  COnvifFilePlaybackMediaAdapterParameter p(StreamEventData(0, kSdp), cseq, end, zone);
  EXPECT_EQ(0, a->setParameter(&p));
  return static_cast<COnvifFilePlaybackMediaAdapter*>(a);
}

// The interleaved packets of one output frame.
std::vector<std::vector<uint8_t>> packetsOf(const CMediaFrame& f, int channel) {
  std::vector<std::vector<uint8_t>> out;
  const uint8_t* p = f.getBuffer();
  size_t at = 0;
  while (at + 4 <= f.size()) {
    EXPECT_EQ('$', p[at]);
    EXPECT_EQ(channel, p[at + 1]);
    // The length is big-endian and excludes the four header bytes: 24 00 00 1C announces 28 bytes
    // of RTP, and the next unit starts 32 bytes further on.
    const size_t n = size_t(p[at + 2]) << 8 | p[at + 3];
    EXPECT_LE(at + 4 + n, f.size());
    out.emplace_back(p + at + 4, p + at + 4 + n);
    at += 4 + n;
  }
  // One to three stray bytes at the end would stop the loop without being read, so the walk must
  // finish exactly on the frame's size.
  EXPECT_EQ(f.size(), at);
  return out;
}

// Requires that one adapt call yields exactly one output frame. The second getOutput must return
// -1, so nothing is left over to be mistaken for the result of the next call.
std::vector<std::vector<uint8_t>> adaptOne(IMediaAdapter* a, int index, CMediaFrame f) {
  EXPECT_EQ(1, a->adapt(index, f));
  CMediaFrame out;
  EXPECT_EQ(1, a->getOutput(index, out));
  CMediaFrame none;
  EXPECT_EQ(-1, a->getOutput(index, none));
  EXPECT_EQ(f.getType(), out.getType());
  // RTP of a track travels on the even channel, so index 1 is expected on channel 2.
  return packetsOf(out, 2 * index);
}

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

} // namespace

TEST(ReplayAdapter, OnlyTokenUrlsGetAnAdapter) {
  LogCapture log;
  IMediaAdapter* a = CMediaAdapter::checkUrl("rtsp://10.0.0.1:554/cam/playback?token=7f3a");
  ASSERT_NE(nullptr, a);
  a->destroy();
  // The destructor's log line is how the test sees that destroy() really deletes the object.
  EXPECT_EQ(1, log.count("~COnvifFilePlaybackMediaAdapter"));
  EXPECT_EQ(nullptr, CMediaAdapter::checkUrl("rtsp://10.0.0.1:554/cam/realmonitor?channel=1&subtype=0"));
  EXPECT_EQ(1, log.count("this url [rtsp://10.0.0.1:554/cam/realmonitor?channel=1&subtype=0] is not support."));
}

TEST(ReplayAdapter, ExtensionCarriesUtcTimeFlagsAndCSeq) {
  LogCapture log;
  // The CSeq is wider than one byte on purpose: only its low byte, 0x34, is expected in the
  // extension.
  COnvifFilePlaybackMediaAdapter* a = makeAdapter(0x1234);
  // Midnight, not eight o'clock, because zone 13 makes the frame time local and 28800 seconds come
  // off to reach UTC. 2208988800 is the distance from the NTP epoch of 1900 to 1970.
  const uint32_t ntpOfJuly3Midnight = 1435881600u + 2208988800u;
  // The steps share one adapter and their order matters, since the discontinuity flag depends on
  // the previous frame of the same index. The first frame of an index has no predecessor and is
  // flagged, which is why audio is flagged at 1.60 although video came just before.
  const struct {
    const char* name;
    int index;
    char type;
    double time;
    bool clean, discontinuity;
  } steps[] = {
      {"first video frame after nothing", 0, 'I', kJuly3Eight, true, true},
      {"next frame 40 ms later", 0, 'P', kJuly3Eight + 0.04, false, false},
      {"a gap of 1.5 s", 0, 'P', kJuly3Eight + 1.54, false, true},
      {"key frame in sequence", 0, 'I', kJuly3Eight + 1.58, true, false},
      {"audio keeps its own clock", 1, 'A', kJuly3Eight + 1.60, false, true},
      {"audio 20 ms later", 1, 'A', kJuly3Eight + 1.62, false, false},
  };
  for (const auto& s : steps) {
    const CMediaFrame f = s.type == 'A' ? audioFrame(s.time) : videoFrame(s.type, s.time);
    const auto packets = adaptOne(a, s.index, f);
    ASSERT_FALSE(packets.empty()) << s.name;
    const std::vector<uint8_t>& rtp = packets[0];
    // 28 bytes are the 12-byte RTP header, the 4-byte extension header and three 32-bit words of
    // extension, the 3 checked below.
    ASSERT_GE(rtp.size(), 28u) << s.name;
    EXPECT_EQ(0x90, rtp[0]) << s.name; // version 2 with the extension bit
    const uint8_t* ext = rtp.data() + 12;
    EXPECT_EQ(0xABACu, uint32_t(ext[0]) << 8 | ext[1]) << s.name;
    EXPECT_EQ(3, ext[2] << 8 | ext[3]) << s.name;
    // The cast drops the fraction, so the frame at +1.54 s is expected at one second past
    // midnight, and the word after it, the NTP fraction, stays zero.
    EXPECT_EQ(ntpOfJuly3Midnight + static_cast<uint32_t>(s.time - kJuly3Eight), be32(ext + 4)) << s.name;
    EXPECT_EQ(0u, be32(ext + 8)) << s.name;
    // The first video frame is both clean and discontinuous and gives 0xA0; the P frame after the
    // gap gives 0x20.
    EXPECT_EQ((s.clean ? 0x80 : 0) | (s.discontinuity ? 0x20 : 0), ext[12]) << s.name;
    EXPECT_EQ(0x34, ext[13]) << s.name;
    EXPECT_EQ(0, ext[14] | ext[15]) << s.name;
    // Only the first packet of a frame carries the extension.
    for (size_t i = 1; i < packets.size(); ++i) EXPECT_EQ(0x80, packets[i][0]) << s.name;
  }
  a->destroy();
}

TEST(ReplayAdapter, EndFlagAndTimeZones) {
  LogCapture log;
  // An end value of 1 sets the bit and 0 clears it, while 7 and -1 leave it as it was, here unset.
  const struct {
    const char* name;
    int end;
    int zone;
    int endBit;
    int64_t offset; // seconds east of UTC the frame time is given in
    const char* warned;
  } cases[] = {
      {"end set", 1, 0, 0x40, 0, nullptr},
      {"end cleared", 0, 28, 0, -28800, nullptr},
      {"end left alone", 7, 13, 0, 28800, nullptr},
      {"zone unset uses GMT+08:00", -1, -1, 0, 28800, "m_time_zone frame config is [-1] ."},
      {"zone past the table uses GMT+08:00", -1, 40, 0, 28800, "m_time_zone frame config is [40] ."},
  };
  for (const auto& c : cases) {
    log.clear();
    COnvifFilePlaybackMediaAdapter* a = makeAdapter(1, c.end, c.zone);
    const auto packets = adaptOne(a, 0, videoFrame('P', kJuly3Eight));
    ASSERT_FALSE(packets.empty()) << c.name;
    const uint8_t* ext = packets[0].data() + 12;
    EXPECT_EQ(c.endBit, ext[12] & 0x40) << c.name;
    // Subtracting the offset turns local time into UTC. For zone 28 the offset is -28800, so the
    // result is eight hours later: 1435910400 + 28800 + 2208988800 = 3644928000.
    EXPECT_EQ(static_cast<uint32_t>(int64_t(kJuly3Eight) - c.offset + 2208988800LL), be32(ext + 4)) << c.name;
    if (c.warned) {
      EXPECT_EQ(1, log.count(c.warned)) << c.name;
    }
    a->destroy();
  }
  // A later parameter only changes CSeq, end flag and zone.
  COnvifFilePlaybackMediaAdapter* a = makeAdapter(1, -1, 13);
  // This frame uses up the discontinuity flag of a first frame, so the P frame 40 ms later can be
  // compared with exactly 0x40, the end bit alone.
  adaptOne(a, 0, videoFrame('I', kJuly3Eight));
  // The stream description is empty, yet the call succeeds because the tracks were already set up
  // by the first one.
  COnvifFilePlaybackMediaAdapterParameter last(StreamEventData(), 9, 1, 13);
  EXPECT_EQ(0, a->setParameter(&last));
  const auto packets = adaptOne(a, 0, videoFrame('P', kJuly3Eight + 0.04));
  EXPECT_EQ(0x40, packets[0][12 + 12]);
  EXPECT_EQ(9, packets[0][12 + 13]);
  a->destroy();
}

TEST(ReplayAdapter, RefusalsAndPassThrough) {
  LogCapture log;
  COnvifFilePlaybackMediaAdapter* a = makeAdapter();
  CMediaFrame f = videoFrame('P', kJuly3Eight);
  // Index 3 is within the limit of eight but has no track in the SDP; index 8 is past the limit.
  // The two are refused with different messages.
  EXPECT_EQ(-1, a->adapt(3, f));
  EXPECT_EQ(1, log.count("this mediaIndex:[3] stream parser is not create"));
  EXPECT_EQ(-1, a->adapt(8, f));
  EXPECT_EQ(1, log.count("media index[8] out of range[8]"));
  CMediaFrame empty;
  EXPECT_EQ(-1, a->adapt(0, empty));
  EXPECT_EQ(1, log.count("inData frame is not valid."));

  // Not audio, not video and not a QZ frame: handed on as it is.
  const std::string rtcp = "\x80\xc8\x00\x06rtcp-bytes-here-as-they-came";
  CMediaFrame other(static_cast<int>(rtcp.size()), 0);
  std::memcpy(other.getBuffer(), rtcp.data(), rtcp.size());
  other.setType('X');
  ASSERT_EQ(1, a->adapt(0, other));
  CMediaFrame out;
  ASSERT_EQ(1, a->getOutput(0, out));
  EXPECT_EQ(rtcp, std::string(reinterpret_cast<const char*>(out.getBuffer()), out.size()));
  EXPECT_EQ(1, log.count("not audio or video frame, may be rtcp data."));
  a->destroy();

  // An SDP without media, or with a track id past 7, leaves the adapter unconfigured.
  const struct {
    const char* sdp;
    const char* logged;
  } bad[] = {
      {"v=0\r\no=- 0 0 IN IP4 0.0.0.0\r\ns=x\r\nt=0 0\r\n", "get total medianum is 0."},
      {"v=0\r\no=- 0 0 IN IP4 0.0.0.0\r\ns=x\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
       "a=control:trackID=9\r\n",
       "track id error! trackid=9"},
  };
  for (const auto& b : bad) {
    // No scheme or host is needed for a URL to get an adapter. Even after a failed setParameter
    // the adapter still has to be destroyed.
    IMediaAdapter* x = CMediaAdapter::checkUrl("cam/playback?token=1");
    COnvifFilePlaybackMediaAdapterParameter p(StreamEventData(0, b.sdp), 1, -1, 13);
    EXPECT_EQ(-1, x->setParameter(&p)) << b.logged;
    EXPECT_EQ(1, log.count(b.logged)) << b.logged;
    x->destroy();
  }
}

TEST(ReplayAdapter, RtpInfoImposedBeforeAndReportedAfterOutput) {
  LogCapture log;
  COnvifFilePlaybackMediaAdapter* a = makeAdapter();
  uint16_t seq = 1000;
  uint32_t ts = 5000;
  // The same call works in both directions: before any output the values passed in are adopted,
  // and after output the variables are filled with the stream's position.
  a->setRtpInfo(0, &seq, &ts, 0x11223344);
  std::vector<std::vector<uint8_t>> all;
  for (int i = 0; i < 3; ++i) {
    // 3000 bytes of payload force a split into several packets, which the check for more than
    // three packets from three frames confirms.
    const auto p = adaptOne(a, 0, videoFrame(i == 0 ? 'I' : 'P', kJuly3Eight + 0.04 * i, 3000));
    all.insert(all.end(), p.begin(), p.end());
  }
  ASSERT_GT(all.size(), 3u);
  EXPECT_EQ(1000, all[0][2] << 8 | all[0][3]);
  EXPECT_EQ(5000u, be32(all[0].data() + 4));
  EXPECT_EQ(0x11223344u, be32(all[0].data() + 8));
  // Where the stream stands now: the next sequence number.
  uint16_t now = 0;
  uint32_t nowTs = 0;
  a->setRtpInfo(0, &now, &nowTs, 0);
  // Were the three frames to make nine packets numbered 1000 to 1008, the call would report 1009.
  EXPECT_EQ(1000 + all.size(), now);

  // tshark reads the packets as RTP with the replay extension.
  ScratchDir dir;
  const std::string pcap = toPcap(dir, all, "replay");
  // The -d rule has tshark decode UDP port 5004 as RTP, and stderr is dropped so that warnings
  // cannot turn into extra rows.
  std::istringstream in(runCommand("tshark -r '" + pcap +
                                   "' -d udp.port==5004,rtp -T fields -E separator=, -e rtp.seq -e rtp.ext.profile "
                                   "-e rtp.ext.len -e rtp.ssrc 2>/dev/null"));
  std::string line;
  std::vector<std::string> rows;
  while (std::getline(in, line)) rows.push_back(line);
  ASSERT_EQ(all.size(), rows.size());
  EXPECT_EQ("1000,0xabac,3,0x11223344", rows[0]);
  // The second packet continues the first frame and has no extension, hence the two empty columns.
  EXPECT_EQ("1001,,,0x11223344", rows[1]);
  a->destroy();
}
