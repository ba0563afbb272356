// Transformats: made by the component, configured from SDP, QZ frames into RTP, QZ in RTP and TS
// track by track with their RTP bookkeeping, and RTP back into QZ frames; round trips keep every
// body, and ffmpeg's RTP session comes out as the frames it sent.
#include "CodecTools.h"
#include "LogCapture.h"
#include "RtpTools.h"
#include "StreamSvr/SdpHelper.h"
#include "StreamSvr/Transformat.h"

#include <gtest/gtest.h>

using namespace Orvex;
using namespace Orvex::StreamSvr;
using namespace StreamSvrTest;

namespace {

const char kSdp[] =
    "v=0\r\n"
    "o=- 0 0 IN IP4 127.0.0.1\r\n"
    "s=Session\r\n"
    "t=0 0\r\n"
    "m=video 0 RTP/AVP 96\r\n"
    "a=rtpmap:96 H264/90000\r\n"
    "a=control:trackID=0\r\n"
    "a=sendonly\r\n"
    "m=audio 0 RTP/AVP 8\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=control:trackID=1\r\n"
    "a=sendonly\r\n";

struct Transformat {
  ITransformat* t;
  explicit Transformat(ITransformat* p) : t(p) {}
  ~Transformat() {
    if (t) t->destroy();
  }
  ITransformat* operator->() const { return t; }
};

ITransformat* make(int src, int dst) {
  initStreamSvrParseCreaterComponent();
  Component::TComPtr<IStreamParseCreater> creater =
      Component::createComponentObject<IStreamParseCreater>(Component::localClassID, Component::localServerInfo);
  return creater ? creater->create(src, dst) : nullptr;
}

int configure(ITransformat* t, int direction, const char* sdp) {
  t->setTrack(0, 0);
  t->setTrack(1, 2);
  const std::vector<uint8_t> block = makeTransformatParameter(direction, sdp);
  return t->setParameter(block.data());
}

const int anyResult = -2;

// Every packet the transformat hands out for a frame.
std::vector<CMediaFrame> put(ITransformat* t, int index, CMediaFrame frame, int expected = 1) {
  const int r = t->putFrame(index, frame);
  if (expected != anyResult) {
    EXPECT_EQ(expected, r);
  }
  std::vector<CMediaFrame> out;
  CMediaFrame p;
  while (t->getPacket(index, p) == 0) out.push_back(p);
  return out;
}

// The RTP packets behind the interleave headers of a whole-frame output.
std::vector<RtpPacket> interleaved(const Bytes& b, int channel) {
  std::vector<RtpPacket> out;
  for (size_t at = 0; at + 4 <= b.size();) {
    EXPECT_EQ('$', b[at]);
    EXPECT_EQ(channel, b[at + 1]);
    const size_t n = (b[at + 2] << 8) | b[at + 3];
    RtpPacket r;
    EXPECT_TRUE(readRtp(Bytes(b.begin() + static_cast<long>(at + 4), b.begin() + static_cast<long>(at + 4 + n)), &r));
    out.push_back(r);
    at += 4 + n;
  }
  return out;
}

struct Source {
  std::vector<Bytes> video;    // access units
  std::vector<Bytes> videoQz;  // the same in QZ frames
  std::vector<Bytes> audioQz;  // G.711 frames of 320 bytes
};

const Source& source() {
  static Source s;
  if (!s.video.empty()) return s;
  ScratchDir dir;
  makeH264(dir, "320x240", "0.4", 5);
  // Cameras write 4-byte start codes, the only ones the RTP packing cuts at.
  for (const Bytes& au : accessUnits(readBytes(dir.path("v.h264")), false)) s.video.push_back(withLongStartCodes(au));
  QzSource writer;
  for (size_t i = 0; i < s.video.size(); ++i)
    s.videoQz.push_back(writer.make(s.video[i], 1, i % 5 == 0 ? 0 : 1, 2, static_cast<uint32_t>(40 * i)));
  for (int i = 0; i < 10; ++i) {
    Bytes pcm(320);
    for (size_t k = 0; k < pcm.size(); ++k) pcm[k] = static_cast<uint8_t>(i * 31 + k);
    s.audioQz.push_back(writer.make(pcm, 2, 0, 14, static_cast<uint32_t>(40 * i)));
  }
  return s;
}

} // namespace

TEST(TransformatComponent, MakesTheLibrarysTransformats) {
  LogCapture log;
  struct Case {
    int src;
    bool made;
  };
  for (const Case k : {Case{0, true}, Case{1, true}, Case{2, true}, Case{5, true}, Case{7, false}, Case{3, false}}) {
    SCOPED_TRACE(k.src);
    log.clear();
    Transformat t(make(k.src, 2));
    EXPECT_EQ(k.made, t.t != nullptr);
    EXPECT_EQ(k.made ? 0 : 1, log.count("undefined src type: " + std::to_string(k.src) + "\n"));
  }
  Transformat qz(make(0, 2)), interleave(make(1, 2)), raw(make(2, 0));
  EXPECT_NE(nullptr, dynamic_cast<CTransformatQZ*>(qz.t));
  EXPECT_NE(nullptr, dynamic_cast<CTransformatQZInterleave*>(interleave.t));
  EXPECT_NE(nullptr, dynamic_cast<CTransformatRtpRaw*>(raw.t));
  CStreamParseCreater creater;
  EXPECT_STREQ("IStreamSvrStreamParseCreater", creater.getVersion().name);
}

// Each track packs its frames into RTP behind interleave headers on its channel, counting bytes and
// packet-size units; its sequence number and time stamp are read back live, and a track reset
// goes back to what was last read.
TEST(TransformatQZ, TracksIntoRtp) {
  const Source& s = source();
  Transformat t(make(packetQz, packetRtp));
  const int32_t size = 1000;
  ASSERT_EQ(0, t->setOption("PKTSIZE", &size, 4));
  ASSERT_EQ(0, configure(t.t, 1, kSdp));
  TrackInfo before = {};
  ASSERT_EQ(0, t->getTrackInfo(0, &before));
  EXPECT_EQ(0, before.trackId);

  std::vector<CMediaFrame> out = put(t.t, 0, mediaFrame(s.videoQz[0], 'I', 0));
  ASSERT_EQ(1u, out.size());
  const std::vector<RtpPacket> packets = interleaved(bytesOf(out[0]), 0);
  ASSERT_GT(packets.size(), 2u);
  EXPECT_EQ(96, packets[0].payloadType);
  EXPECT_EQ(before.sequence, packets[0].sequence);
  EXPECT_EQ(before.rtpTimestamp, packets[0].timestamp);
  EXPECT_TRUE(packets.back().marker);
  TrackInfo after = {};
  ASSERT_EQ(0, t->getTrackInfo(0, &after));
  EXPECT_EQ(static_cast<uint16_t>(before.sequence + packets.size()), after.sequence);
  EXPECT_EQ(out[0].size(), after.byteCount);
  EXPECT_EQ((out[0].size() + 999) / 1000, after.packetCount);
  EXPECT_EQ(before.ssrc, after.ssrc);

  // Audio on its own track and channel, with its own clock.
  out = put(t.t, 1, mediaFrame(s.audioQz[0], 'A', 0));
  ASSERT_EQ(1u, out.size());
  const std::vector<RtpPacket> audio = interleaved(bytesOf(out[0]), 2);
  ASSERT_EQ(1u, audio.size());
  EXPECT_EQ(8, audio[0].payloadType);
  EXPECT_EQ(qzBody(s.audioQz[0]), audio[0].payload);

  // A reset track goes back to the values last read.
  put(t.t, 0, mediaFrame(s.videoQz[1], 'P', 40));
  ASSERT_EQ(0, t->resetTrack(0));
  out = put(t.t, 0, mediaFrame(s.videoQz[2], 'P', 80));
  EXPECT_EQ(after.sequence, interleaved(bytesOf(out.at(0)), 0).at(0).sequence);

  // Configuring again keeps the codecs: the sequence runs on.
  TrackInfo now = {};
  t->getTrackInfo(0, &now);
  const size_t codecs = CStreamParser::liveCount();
  ASSERT_EQ(0, configure(t.t, 1, kSdp));
  EXPECT_EQ(codecs, CStreamParser::liveCount());
  out = put(t.t, 0, mediaFrame(s.videoQz[3], 'P', 120));
  EXPECT_EQ(now.sequence, interleaved(bytesOf(out.at(0)), 0).at(0).sequence);
}

// A track packs under the SSRC it is given, before its codec is made or while it runs; a running
// track goes on with its sequence.
TEST(TransformatQZ, PacksUnderTheSsrcItIsGiven) {
  const Source& s = source();
  Transformat t(make(packetQz, packetRtp));
  EXPECT_EQ(-1, t->setSsrc(transformatTracks, 1));
  ASSERT_EQ(0, t->setSsrc(1, 0x84CFB42Bu));
  ASSERT_EQ(0, configure(t.t, 1, kSdp));
  std::vector<RtpPacket> first = interleaved(bytesOf(put(t.t, 1, mediaFrame(s.audioQz[0], 'A', 0)).at(0)), 2);
  ASSERT_EQ(1u, first.size());
  EXPECT_EQ(0x84CFB42Bu, first[0].ssrc);
  TrackInfo info = {};
  ASSERT_EQ(0, t->getTrackInfo(1, &info));
  EXPECT_EQ(0x84CFB42Bu, info.ssrc);

  ASSERT_EQ(0, t->setSsrc(1, 0x191EA2CBu));
  std::vector<RtpPacket> next = interleaved(bytesOf(put(t.t, 1, mediaFrame(s.audioQz[1], 'A', 40)).at(0)), 2);
  ASSERT_EQ(1u, next.size());
  EXPECT_EQ(0x191EA2CBu, next[0].ssrc);
  EXPECT_EQ(static_cast<uint16_t>(first[0].sequence + 1), next[0].sequence);
  ASSERT_EQ(0, t->getTrackInfo(1, &info));
  EXPECT_EQ(0x191EA2CBu, info.ssrc);
  // A track reset keeps it.
  ASSERT_EQ(0, t->resetTrack(1));
  EXPECT_EQ(0x191EA2CBu, interleaved(bytesOf(put(t.t, 1, mediaFrame(s.audioQz[2], 'A', 80)).at(0)), 2).at(0).ssrc);
}

TEST(TransformatQZ, RefusalsAndOptions) {
  LogCapture log;
  const Source& s = source();
  Transformat t(make(packetQz, packetRtp));
  // No media in the SDP, a track out of range, a destination the QZ transformat lacks.
  const char noMedia[] = "v=0\r\no=- 0 0 IN IP4 0.0.0.0\r\ns=x\r\nt=0 0\r\n";
  EXPECT_EQ(-1, configure(t.t, 1, noMedia));
  EXPECT_EQ(1, log.count("CTransformatQZ getMediaTotal is 0 \n"));
  std::string far = kSdp;
  far.replace(far.find("trackID=1"), 9, "trackID=9");
  far.replace(far.find("a=sendonly"), 10, "a=recvonly");
  far.replace(far.rfind("a=sendonly"), 10, "a=recvonly");
  EXPECT_EQ(-1, configure(t.t, 0, far.c_str()));
  EXPECT_EQ(1, log.count("track id error! trackid=9 \n"));
  Transformat ps(make(packetQz, 3));
  EXPECT_EQ(-1, configure(ps.t, 1, kSdp));
  EXPECT_EQ(1, log.count("QZ transformat do not support type: 3\n"));

  // Options: the packet size only for a positive value.
  const int32_t zero = 0;
  EXPECT_EQ(0, t->setOption("PKTSIZE", &zero, 4));
  EXPECT_EQ(defaultPacketSize, static_cast<CTransformat*>(t.t)->packetSize());
  EXPECT_EQ(1, log.count("unrecognized option, type=PKTSIZE\n"));
  EXPECT_EQ(-1, t->setOption(nullptr, &zero, 4));
  EXPECT_EQ(-1, t->setOption("PKTSIZE", nullptr, 4));

  // A track is set once.
  Transformat u(make(packetQz, packetRtp));
  EXPECT_EQ(0, u->setTrack(3, 6));
  EXPECT_EQ(0, u->setTrack(3, 8));
  TrackInfo info = {};
  u->getTrackInfo(3, &info);
  EXPECT_EQ(6, info.interleaveChannel);
  EXPECT_EQ(-1, u->setTrack(8, 1));
  EXPECT_EQ(-1, u->getTrackInfo(-1, &info));

  // Frames: invalid, out of range, of a track without codec, refused by the codec.
  ASSERT_EQ(0, configure(u.t, 1, kSdp));
  log.clear();
  CMediaFrame none;
  EXPECT_EQ(-1, u->putFrame(0, none));
  EXPECT_EQ(1, log.count("Mediaframe is NULL, igored\n"));
  CMediaFrame f = mediaFrame(s.videoQz[0], 'I');
  EXPECT_EQ(-1, u->putFrame(8, f));
  EXPECT_EQ(1, log.count("media index [8] out of range\n"));
  EXPECT_EQ(0, u->putFrame(5, f));
  EXPECT_EQ(1, log.count("media index 5 no stream parser create. \n"));
  CMediaFrame cut = mediaFrame(Bytes(s.videoQz[0].begin(), s.videoQz[0].begin() + 30), 'I');
  EXPECT_EQ(-1, u->putFrame(0, cut));
  EXPECT_EQ(1, log.count("MediaFrame Input fail, ret:4, frame_type = I .\n"));

  // The interleaved transport's 6-byte frames carry no media.
  Transformat il(make(packetQzInterleave, packetRtp));
  ASSERT_EQ(0, configure(il.t, 1, kSdp));
  EXPECT_TRUE(put(il.t, 0, mediaFrame(Bytes(6, 1)), 0).empty());
  EXPECT_EQ(-1, il->putFrame(0, none));
}

// Into TS every media index goes to the one multiplexer of track 0.
TEST(TransformatQZ, EveryTrackIntoOneTransportStream) {
  const Source& s = source();
  Transformat t(make(packetQz, packetTs));
  ASSERT_EQ(0, configure(t.t, 1, kSdp));
  const std::vector<CMediaFrame> video = put(t.t, 0, mediaFrame(s.videoQz[0], 'I', 0));
  const std::vector<CMediaFrame> audio = put(t.t, 1, mediaFrame(s.audioQz[0], 'A', 0));
  ASSERT_EQ(1u, video.size());
  ASSERT_EQ(1u, audio.size());
  const Bytes v = bytesOf(video[0]), a = bytesOf(audio[0]);
  ASSERT_EQ(0u, v.size() % 188);
  EXPECT_EQ(0x47, v[0]);
  EXPECT_EQ(0x00, v[2]) << "PAT first";
  EXPECT_EQ(0x01, a[2]) << "on the audio PID";
  CMediaFrame p;
  EXPECT_EQ(-1, t->getPacket(1, p));
}

// RTP of a relayed device: a track's codec reports its SSRC and loss; numbers not known yet stand
// in from the track id; the description is taken once.
TEST(TransformatRtpRaw, TrackInformationAndOneConfiguration) {
  LogCapture log;
  Transformat t(make(packetRtp, packetQz));
  t->setTrack(3, 6);
  std::string sdp = kSdp;
  sdp.replace(sdp.find("trackID=1"), 9, "trackID=3");
  ASSERT_EQ(0, configure(t.t, 0, sdp.c_str()));
  TrackInfo info = {};
  ASSERT_EQ(0, t->getTrackInfo(3, &info));
  EXPECT_EQ(4660u + (3 & 0x7C3), info.ssrc);
  EXPECT_EQ(4660 + (3 & 0x7C3), info.sequence);
  const size_t codecs = CStreamParser::liveCount();
  EXPECT_EQ(0, configure(t.t, 0, "garbage"));
  EXPECT_EQ(codecs, CStreamParser::liveCount());

  Transformat wrong(make(packetRtp, packetRtp));
  EXPECT_EQ(-1, configure(wrong.t, 0, kSdp));
  EXPECT_EQ(1, log.count("RtpRaw transformat do not support type: 2\n"));
}

// QZ frames -> RTP -> QZ frames: every body comes back; QZ frames carried whole come back whole.
TEST(TransformatRoundTrip, QzThroughRtpAndBack) {
  const Source& s = source();
  struct Case {
    int rtpType;
  };
  for (const Case k : {Case{packetRtp}, Case{packetQzInRtp}}) {
    SCOPED_TRACE(k.rtpType);
    Transformat out(make(packetQz, k.rtpType));
    Transformat in(make(k.rtpType, packetQz));
    ASSERT_EQ(0, configure(out.t, 1, kSdp));
    ASSERT_EQ(0, configure(in.t, 0, kSdp));
    std::vector<Bytes> sent, received;
    std::vector<char> types;
    for (size_t i = 0; i < s.videoQz.size(); ++i) {
      for (int track : {0, 1}) {
        if (track == 1 && i >= s.audioQz.size()) continue;
        const Bytes& qz = track == 0 ? s.videoQz[i] : s.audioQz[i];
        sent.push_back(qz);
        for (CMediaFrame& packet : put(out.t, track, mediaFrame(qz, track == 0 ? (i % 5 ? 'P' : 'I') : 'A', 40 * i))) {
          for (const CMediaFrame& f : put(in.t, track, packet, anyResult)) {
            received.push_back(bytesOf(f));
            types.push_back(f.getType());
          }
        }
      }
    }
    ASSERT_EQ(sent.size(), received.size());
    for (size_t i = 0; i < sent.size(); ++i) {
      SCOPED_TRACE(i);
      if (k.rtpType == packetQzInRtp) {
        EXPECT_EQ(sent[i], received[i]);
        continue;
      }
      const std::vector<ReadQz> read = readQzFrames(received[i]);
      ASSERT_EQ(1u, read.size());
      EXPECT_EQ(0, read[0].status);
      EXPECT_EQ(qzBody(sent[i]), read[0].body);
      EXPECT_EQ(sent[i][4], received[i][4]) << "frame type";
    }
  }
}

// ffmpeg's SDP and RTP session, taken as a relayed device's: the QZ frames hold its access units.
TEST(TransformatRtpRaw, FfmpegSessionIntoQzFrames) {
  ScratchDir dir;
  ASSERT_NO_FATAL_FAILURE(makeH264(dir, "320x240", "0.4", 5));
  RtpCatcher rtp;
  ASSERT_NO_FATAL_FAILURE(sendH264(dir, rtp));
  const std::vector<Bytes> aus = accessUnits(readBytes(dir.path("v.h264")), false);
  Transformat t(make(packetRtp, packetQz));
  ASSERT_EQ(0, configure(t.t, 1, readText(dir.path("v.sdp")).c_str()));
  Bytes stream;
  for (const RtpPacket& p : rtp.packets) {
    for (const CMediaFrame& f : put(t.t, 0, mediaFrame(rtpBytes(p)), anyResult)) stream = concat({stream, bytesOf(f)});
  }
  const std::vector<ReadQz> read = readQzFrames(stream);
  ASSERT_EQ(aus.size(), read.size());
  for (size_t i = 0; i < read.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(0, read[i].status);
    EXPECT_EQ(nalPayloads(aus[i]), nalPayloads(read[i].body));
    EXPECT_EQ(i % 5 == 0 ? 0 : 1, read[i].subType);
  }
  EXPECT_EQ(320, read[0].width);
  TrackInfo info = {};
  ASSERT_EQ(0, t->getTrackInfo(0, &info));
  EXPECT_EQ(rtp.packets.back().sequence, info.sequence);
  EXPECT_EQ(0u, info.lostTotal);
}
