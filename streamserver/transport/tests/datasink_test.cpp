// The data sink: consumers attached before and after initialisation, the library's conversion of
// ffmpeg's RTP into QZ frames beside a pass-through consumer, and loss counting for the receiver
// reports.
#include "CodecTools.h"
#include "LogCapture.h"
#include "StreamSourceDoubles.h"
#include "StreamSvr/DataSink.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Orvex::StreamSvr;
using namespace StreamSvrTest;

namespace {

// Stores a copy of each frame's bytes, so they can be compared after the frame itself is gone.
struct Consumer {
  std::vector<Bytes> frames;
  void onFrame(int, CMediaFrame& f) { frames.push_back(bytesOf(f)); }
  CDataSink::DataProc proc() { return CDataSink::DataProc(&Consumer::onFrame, this); }
};

// Pairs create with destroy, also when a failed ASSERT leaves the test early.
struct Sink {
  CDataSink* s = CDataSink::create();
  ~Sink() { s->destroy(); }
  CDataSink* operator->() const { return s; }
};

CDataSink::InitInfo info(int src, bool rtcp, const std::string& sdp = "") {
  CDataSink::InitInfo i;
  i.srcPacketType = src;
  i.streamDesc.assign(1, sdp.c_str());
  i.rtcpStatistics = rtcp;
  return i;
}

const uint32_t kSsrc = 0x1A2B3C4D;

// Builds a 12-byte RTP header and filler payload: version 2, payload type 96, then sequence and
// SSRC in network byte order. Sequence 5000 (0x1388) becomes the bytes 0x13 0x88. The timestamp
// keeps the filler value.
Bytes rtpPacket(uint16_t seq, size_t payload = 20) {
  Bytes b(12 + payload, 0x11);
  b[0] = 0x80;
  b[1] = 96;
  b[2] = static_cast<uint8_t>(seq >> 8);
  b[3] = static_cast<uint8_t>(seq);
  for (int i = 0; i < 4; ++i) b[8 + i] = static_cast<uint8_t>(kSsrc >> (24 - 8 * i));
  return b;
}

// Puts several packets into one buffer, each behind the RTSP interleaving header of '$', channel
// and 16-bit length. A 32-byte packet gets the length bytes 0x00 0x20.
Bytes interleaved(std::initializer_list<uint16_t> seqs) {
  Bytes out;
  for (uint16_t s : seqs) {
    const Bytes p = rtpPacket(s);
    out.push_back('$');
    out.push_back(0);
    out.push_back(static_cast<uint8_t>(p.size() >> 8));
    out.push_back(static_cast<uint8_t>(p.size()));
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

} // namespace

TEST(DataSink, LossCountingForReceiverReports) {
  LogCapture log;
  struct Report {
    int lost;
    int cumulative;
  };
  // Loss is the gap between the highest sequence so far and the next newer one. 7, 9, 10, 14 lacks
  // 8 and 11 to 13, so 4; 65533 followed by 2 lacks 65534, 65535, 0 and 1, also 4. Duplicates and
  // older packets neither add to the loss nor reduce it.
  const struct {
    const char* name;
    std::vector<Bytes> frames; // delivered, then a report after each group separated by an empty frame
    std::vector<Report> reports;
  } cases[] = {
      {"interleaved gap", {interleaved({100}), interleaved({101}), interleaved({104}), {}, {}}, {{2, 2}, {0, 2}}},
      {"raw first packet counts nothing", {rtpPacket(5000), rtpPacket(5001), {}}, {{0, 0}}},
      {"several packets in one frame", {interleaved({7, 9, 10, 14}), {}}, {{4, 4}}},
      {"wrap around", {rtpPacket(65534), rtpPacket(65535), rtpPacket(0), rtpPacket(1), {}}, {{0, 0}}},
      {"wrap around with a gap", {rtpPacket(65533), rtpPacket(2), {}}, {{4, 4}}},
      {"duplicates and older packets", {rtpPacket(10), rtpPacket(11), rtpPacket(11), rtpPacket(9), rtpPacket(10), {}},
       {{0, 0}}},
      {"two intervals", {rtpPacket(1), rtpPacket(5), {}, rtpPacket(6), rtpPacket(9), {}}, {{3, 3}, {2, 5}}},
      {"short frames are not packets", {rtpPacket(1), Bytes{0x80, 0x60, 0x00}, rtpPacket(2), {}}, {{0, 0}}},
  };
  for (const auto& c : cases) {
    Sink sink;
    Consumer raw;
    ASSERT_EQ(0, sink->init(info(packetRtp, true)));
    ASSERT_EQ(0, sink->attach(packetRtp, raw.proc()));
    std::vector<Report> got;
    for (const Bytes& f : c.frames) {
      if (f.empty()) {
        CDataSink::RecvInfo r;
        // Reading a report closes the interval: the next one starts its recent loss at 0 and keeps
        // the cumulative figure, as in {3, 3} followed by {2, 5}.
        ASSERT_EQ(0, sink->getRecvInfo(2, r));
        EXPECT_EQ(kSsrc, r.ssrc) << c.name; // the reports name the source they are about
        got.push_back({r.lostSinceLastReport, r.cumulativeLost});
        continue;
      }
      CMediaFrame frame = mediaFrame(f);
      ASSERT_EQ(0, sink->putPacket(2, frame));
    }
    ASSERT_EQ(c.reports.size(), got.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(c.reports[i].lost, got[i].lost) << c.name << " report " << i;
      EXPECT_EQ(c.reports[i].cumulative, got[i].cumulative) << c.name << " report " << i;
    }
    // Other media indexes count apart.
    CDataSink::RecvInfo other;
    ASSERT_EQ(0, sink->getRecvInfo(0, other));
    EXPECT_EQ(0, other.cumulativeLost);
  }
}

TEST(DataSink, Refusals) {
  LogCapture log;
  Consumer a;
  {
    Sink sink;
    CMediaFrame f = mediaFrame(rtpPacket(1));
    EXPECT_EQ(-1, sink->putPacket(0, f));
    EXPECT_EQ(1, log.count("data sink has not been initilized!"));
    // Before init an attachment is just noted, since the source type is still unknown. A second
    // one for the same type is refused already, but detach does not find it yet.
    EXPECT_EQ(0, sink->attach(7, a.proc()));
    EXPECT_EQ(-1, sink->attach(7, a.proc()));
    EXPECT_EQ(-1, sink->detach(7)); // only pending
    EXPECT_EQ(1, log.count("data sink has no this type 7 transformat object!"));
    // No procedure makes 2 -> 7.
    EXPECT_EQ(-1, sink->init(info(packetRtp, false)));
    EXPECT_EQ(1, log.count("data sink get transformat failed!m_src_packet_type=2, dstPkttype=7"));
    EXPECT_EQ(-1, sink->putPacket(0, f));
  }
  {
    Sink sink;
    ASSERT_EQ(0, sink->init(info(packetRtp, false)));
    // A repeated init reports success but changes nothing: although it asks for statistics,
    // getRecvInfo below still fails under the first settings.
    EXPECT_EQ(0, sink->init(info(packetQz, true)));
    EXPECT_EQ(1, log.count("data sink has been initializated already."));
    EXPECT_EQ(0, sink->attach(packetRtp, a.proc()));
    EXPECT_EQ(-1, sink->attach(packetRtp, a.proc()));
    // Two, because the capture covers both blocks: the refused attachment to type 7 above and this
    // one.
    EXPECT_EQ(2, log.count("data sink has attached to this packettype:"));
    CDataSink::RecvInfo r;
    EXPECT_EQ(-1, sink->getRecvInfo(0, r));
    EXPECT_EQ(1, log.count("invalid use of data sink's get track info!"));
    EXPECT_EQ(0, sink->detach(packetRtp));
    EXPECT_EQ(0, sink->attach(packetRtp, a.proc()));
  }
}

TEST(DataSink, UserTransformatsServeOtherPairs) {
  LogCapture log;
  // Counts how often the sink asks for a user transformat; each one tags its frames with "u:",
  // which shows which path a frame took.
  struct Maker {
    int made = 0;
    ITransformat* make(int, int) {
      ++made;
      return new TaggingTransformat("u:");
    }
  } maker;
  Sink sink;
  Consumer tagged, raw;
  ASSERT_EQ(0, sink->attach(8, tagged.proc()));
  CDataSink::InitInfo i = info(packetRtp, false);
  i.createProc = TransformatCreateProc(&Maker::make, &maker);
  ASSERT_EQ(0, sink->init(i));
  ASSERT_EQ(0, sink->attach(packetRtp, raw.proc()));
  CMediaFrame f = mediaFrame(Bytes{'a', 'b'});
  ASSERT_EQ(0, sink->putPacket(0, f));
  EXPECT_EQ((std::vector<Bytes>{Bytes{'a', 'b'}}), raw.frames);
  EXPECT_EQ((std::vector<Bytes>{Bytes{'u', ':', 'a', 'b'}}), tagged.frames);
  // Type 8 needs one transformat. The raw consumer wants the source's own type and is served
  // without asking the maker.
  EXPECT_EQ(1, maker.made);
}

// ffmpeg's RTP of an x264 stream, received: one consumer wants QZ frames (converted by the
// library, attached before the sink knew its stream), another the packets as they came.
TEST(DataSink, FfmpegRtpIntoQzFramesAndUnchangedPackets) {
  ScratchDir dir;
  ASSERT_NO_FATAL_FAILURE(makeH264(dir, "320x240", "0.4", 5));
  RtpCatcher rtp;
  ASSERT_NO_FATAL_FAILURE(sendH264(dir, rtp));
  initStreamSvrParseCreaterComponent();
  LogCapture log;
  Sink sink;
  Consumer qz, raw;
  ASSERT_EQ(0, sink->attach(packetQz, qz.proc()));
  ASSERT_EQ(0, sink->init(info(packetRtp, true, readText(dir.path("v.sdp")))));
  // The conversion from type 2 (RTP) to type 0 (QZ) is set up during init, for the consumer that
  // was already waiting.
  EXPECT_EQ(1, log.count("createTransformat 2:0"));
  ASSERT_EQ(0, sink->attach(packetRtp, raw.proc()));
  std::vector<Bytes> sent;
  for (const RtpPacket& p : rtp.packets) {
    sent.push_back(rtpBytes(p));
    CMediaFrame f = mediaFrame(sent.back());
    ASSERT_EQ(0, sink->putPacket(0, f));
  }
  EXPECT_EQ(sent, raw.frames);
  // Joined into one stream before parsing, so the result does not depend on how the bytes were
  // divided among callbacks.
  Bytes stream;
  for (const Bytes& f : qz.frames) stream = concat({stream, f});
  // The encoder's file is the reference. Comparing NAL payloads leaves out the framing around
  // them, which may differ between the file and the QZ frames.
  const std::vector<Bytes> aus = accessUnits(readBytes(dir.path("v.h264")), false);
  const std::vector<ReadQz> read = readQzFrames(stream);
  ASSERT_EQ(aus.size(), read.size());
  for (size_t i = 0; i < read.size(); ++i) EXPECT_EQ(nalPayloads(aus[i]), nalPayloads(read[i].body)) << i;
  CDataSink::RecvInfo r;
  ASSERT_EQ(0, sink->getRecvInfo(0, r));
  EXPECT_EQ(0, r.cumulativeLost);
  EXPECT_EQ(rtp.packets.back().sequence, r.lastSequence);
}
