// Stream codecs: creation by packet-type pair, the encoder's reading of QZ frames, its packet and
// whole-frame output with interleave headers, its statistics, and what ffprobe makes of its
// transport and program streams.
#include "CodecTools.h"
#include "LogCapture.h"
#include "RtpTools.h"
#include "StreamSvr/SdpHelper.h"
#include "StreamSvr/StreamCodec.h"

#include <gtest/gtest.h>

#include <memory>

using namespace Orvex::StreamSvr;
using namespace StreamSvrTest;

namespace {

typedef std::unique_ptr<CStreamParser> Codec;

// A QZ frame of the given total size with an extension of extLength bytes; the body counts up.
Bytes qzFrame(size_t total, int extLength, uint8_t typeCode = 0xFD, uint8_t subType = 0) {
  Bytes f(total, 0);
  std::memcpy(f.data(), "QZAV", 4);
  f[4] = typeCode;
  f[5] = subType;
  f[22] = static_cast<uint8_t>(extLength);
  for (size_t i = 24 + extLength; i + 8 < total; ++i) f[i] = static_cast<uint8_t>(i);
  std::memcpy(f.data() + total - 8, "qzav", 4);
  return f;
}

Codec rtpEncoder(int encodeType, uint32_t flags = 0, const uint8_t* extension = nullptr) {
  Codec c(CStreamParser::Create(codecFrameAuto, codecRtp));
  RtpPackParam p = {};
  p.encodeType = encodeType;
  p.payloadType = 96;
  p.sequence = 100;
  p.ssrc = 0x01020304;
  p.clockRate = 90000;
  p.flags = flags;
  p.extension = extension;
  c->SetParam(&p);
  return c;
}

// The payloads of RTP packets without an extension, joined.
Bytes joinedPayloads(const std::vector<CMediaFrame>& packets, size_t skipFirst = 0) {
  Bytes out;
  for (size_t i = 0; i < packets.size(); ++i) {
    RtpPacket r;
    EXPECT_TRUE(readRtp(bytesOf(packets[i]), &r));
    out.insert(out.end(), r.payload.begin() + static_cast<long>(i == 0 ? skipFirst : 0), r.payload.end());
  }
  return out;
}

} // namespace

TEST(StreamCodec, CreatedByPacketTypePair) {
  LogCapture log;
  struct Case {
    int src;
    int dst;
    bool made;
    const char* line;
  };
  const Case cases[] = {
      {7, 1, true, "CStreamEnc::Create [Frame Auto] -> [RTP]\n"},
      {7, 2, true, "CStreamEnc::Create [Frame Auto] -> [TS]\n"},
      {7, 3, true, "CStreamEnc::Create [Frame Auto] -> [PS]\n"},
      {7, 4, false, "CStreamEnc::Create dst_type[Private] unsupported!\n"},
      {7, 5, false, "CStreamEnc::Create dst_type[Raw Frame] unsupported!\n"},
      {3, 5, false, "CStreamParser::Create dst_type[5] unsupported!\n"},
      {0, 1, false, "CStreamParser::Create dst_type[1] unsupported!\n"},
      {1, 1, true, "CStreamDec::Create [RTP] -> [RTP]\n"},
      {1, 5, true, "CStreamDec::Create [RTP] -> [Raw Frame]\n"},
      {1, 6, true, "CStreamDec::Create [RTP] -> [Private Frame]\n"},
      {2, 6, true, "CStreamDec::Create [TS] -> [Private Frame]\n"},
      {2, 1, true, "CStreamDec::Create [TS] -> [RTP]\n"},
      {1, 2, false, "CStreamDec::Create dst_type[TS] unsupported!\n"},
      {1, 9, false, "CStreamDec::Create dst_type[Unknown] unsupported!\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.src) + "->" + std::to_string(k.dst));
    log.clear();
    const size_t before = CStreamParser::liveCount();
    {
      Codec c(CStreamParser::Create(k.src, k.dst));
      EXPECT_EQ(k.made, c != nullptr);
      EXPECT_EQ(before + (k.made ? 1 : 0), CStreamParser::liveCount());
    }
    EXPECT_EQ(before, CStreamParser::liveCount());
    EXPECT_EQ(1, log.count(k.line)) << log.all();
  }
  // What a codec does not provide logs and fails.
  Codec ts(CStreamParser::Create(2, 5));
  log.clear();
  RtpPackParam p = {};
  EXPECT_EQ(1, ts->GetParam(&p));
  EXPECT_EQ(1, ts->SetParam(&p));
  EXPECT_EQ(1, log.count("GetParam Unsup!\n"));
  EXPECT_EQ(1, log.count("SetParam Unsup!\n"));
}

// The packetiser sees a QZ frame's body only; any other buffer whole; a QZ frame whose header
// and trailer do not fit is refused.
TEST(StreamEncoder, TakesTheBodyOfQzFrames) {
  struct Case {
    const char* name;
    Bytes frame;
    int result;
    size_t from;
    size_t to;
  };
  const Bytes qz = qzFrame(1000, 16);
  Bytes plain(500);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 7);
  Bytes lying = qzFrame(40, 0);
  lying[22] = 20; // 24 + 20 + 8 > 40
  const Case cases[] = {
      {"QZ frame", qz, codecReady, 40, 992},
      {"raw frame", plain, codecReady, 0, 500},
      {"QZ header past the end", lying, codecRefused, 0, 0},
      {"magic only", Bytes{'Q', 'Z', 'A', 'V', 1, 2}, codecRefused, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Codec c = rtpEncoder(encodeAudio);
    {
      // The packets are read from the frame after the caller let go of it.
      CMediaFrame f = mediaFrame(k.frame, 'A');
      ASSERT_EQ(k.result, c->InputFrame(f));
    }
    const std::vector<CMediaFrame> packets = outputs(*c);
    if (k.result != codecReady) {
      EXPECT_TRUE(packets.empty());
      continue;
    }
    EXPECT_EQ(1u, packets.size());
    EXPECT_EQ(Bytes(k.frame.begin() + static_cast<long>(k.from), k.frame.begin() + static_cast<long>(k.to)),
              joinedPayloads(packets));
  }
  Codec c = rtpEncoder(encodeAudio);
  CMediaFrame empty;
  EXPECT_EQ(codecNoData, c->InputFrame(empty));
}

TEST(StreamEncoder, AuxiliaryFramesCarryTheirSubType) {
  LogCapture log;
  Codec c = rtpEncoder(encodeAssistFrame);
  CMediaFrame aux = mediaFrame(qzFrame(200, 0, 0xF1, 6), 'W');
  ASSERT_EQ(codecReady, c->InputFrame(aux));
  std::vector<CMediaFrame> packets = outputs(*c);
  ASSERT_EQ(1u, packets.size());
  RtpPacket r;
  ASSERT_TRUE(readRtp(bytesOf(packets[0]), &r));
  EXPECT_EQ(Bytes({6, 0, 0, 0, 0, 0, 0, 0}), Bytes(r.payload.begin(), r.payload.begin() + 8));

  // A video QZ frame, and no QZ frame at all, are not auxiliary frames.
  CMediaFrame video = mediaFrame(qzFrame(200, 0, 0xFD), 'I');
  ASSERT_EQ(codecReady, c->InputFrame(video));
  CMediaFrame raw = mediaFrame(Bytes(100, 'x'), 'W');
  ASSERT_EQ(codecReady, c->InputFrame(raw));
  EXPECT_EQ(1, log.count("this is not assist frame!\n"));
  EXPECT_EQ(1, log.count("this is not QZAV frame! hdr: x, x, x, x\n"));
}

// With the private flag the whole QZ frame, header and trailer included, is the payload, for RTP
// and for the multiplexers.
TEST(StreamEncoder, PrivateFlagSendsWholeQzFrames) {
  const Bytes qz = qzFrame(600, 8);
  Codec rtp = rtpEncoder(encodeH264, RtpPackParam::flagPrivate);
  CMediaFrame f = mediaFrame(qz, 'I');
  ASSERT_EQ(codecReady, rtp->InputFrame(f));
  EXPECT_EQ(qz, joinedPayloads(outputs(*rtp)));

  Codec ts(CStreamParser::Create(codecFrameAuto, codecTs));
  RtpPackParam p = {};
  p.flags = RtpPackParam::flagPrivate;
  ts->SetParam(&p);
  const TsPackParam tp = {encodeH264, -1, 7};
  ts->SetParam(&tp);
  ASSERT_EQ(codecReady, ts->InputFrame(f));
  Bytes stream;
  for (const CMediaFrame& o : outputs(*ts)) stream = concat({stream, bytesOf(o)});
  // Behind PAT, PMT, the first packet's header, adaptation field and PES header.
  const auto at = std::search(stream.begin(), stream.end(), qz.begin(), qz.begin() + 24);
  EXPECT_NE(stream.end(), at);
}

TEST(StreamEncoder, InterleavedPacketsAndWholeFrames) {
  const uint8_t extension[16] = {0xAB, 0xAC, 0, 3, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // 1000 bytes of payload make a 1012-byte RTP packet.
  {
    Codec c = rtpEncoder(encodeAudio);
    const InterleaveParam il = {1, '$', 2, 0, 0, 0};
    c->SetParam(&il);
    CMediaFrame f = mediaFrame(Bytes(1000, 5), 'A');
    ASSERT_EQ(codecReady, c->InputFrame(f));
    const std::vector<CMediaFrame> packets = outputs(*c);
    ASSERT_EQ(1u, packets.size());
    const Bytes b = bytesOf(packets[0]);
    ASSERT_EQ(1016u, b.size());
    EXPECT_EQ(Bytes({0x24, 0x02, 0x03, 0xF4}), Bytes(b.begin(), b.begin() + 4));
  }
  // All packets of a frame in one output, each behind its header; the first carries the
  // extension, counted in its length.
  struct Case {
    bool interleave;
    bool extension;
  };
  for (const Case k : {Case{true, true}, Case{true, false}, Case{false, true}}) {
    SCOPED_TRACE(std::to_string(k.interleave) + std::to_string(k.extension));
    Codec c = rtpEncoder(encodeH264);
    if (k.extension) {
      // The whole record goes again; with the extension flag only the extension is taken up.
      RtpPackParam p = {};
      ASSERT_EQ(0, c->GetParam(&p));
      p.flags = RtpPackParam::flagExtension;
      p.extension = extension;
      c->SetParam(&p);
    }
    const InterleaveParam il = {k.interleave ? 1 : 0, '$', 4, 1, 0, 0};
    c->SetParam(&il);
    Bytes idr(4000, 0x42);
    idr[0] = idr[1] = idr[2] = 0;
    idr[3] = 1;
    idr[4] = 0x65;
    CMediaFrame f = mediaFrame(idr, 'I');
    ASSERT_EQ(codecReady, c->InputFrame(f));
    const std::vector<CMediaFrame> out = outputs(*c);
    ASSERT_EQ(1u, out.size());
    const Bytes b = bytesOf(out[0]);
    const size_t headers = k.interleave ? 3 * 4 : 0;
    const size_t fu = 3 * 2 - 1; // FU indicator and header in place of the NAL header
    EXPECT_EQ(headers + 3 * 12 + (k.extension ? 16 : 0) + idr.size() - 4 + fu, b.size());
    if (!k.interleave) continue;
    size_t at = 0;
    int packets = 0;
    while (at + 4 <= b.size()) {
      ASSERT_EQ('$', b[at]);
      EXPECT_EQ(4, b[at + 1]);
      const size_t length = (b[at + 2] << 8) | b[at + 3];
      RtpPacket r;
      ASSERT_TRUE(readRtp(Bytes(b.begin() + static_cast<long>(at + 4), b.begin() + static_cast<long>(at + 4 + length)), &r));
      EXPECT_EQ(packets == 0 && k.extension, !r.extension.empty());
      EXPECT_EQ(packets == 2, r.marker);
      at += 4 + length;
      ++packets;
    }
    EXPECT_EQ(b.size(), at);
    EXPECT_EQ(3, packets);
  }
}

TEST(StreamEncoder, ParametersReadBackLive) {
  Codec c = rtpEncoder(encodeAudio);
  for (int i = 0; i < 3; ++i) {
    CMediaFrame f = mediaFrame(Bytes(100, 1), 'A', 1000 + 40 * i);
    ASSERT_EQ(codecReady, c->InputFrame(f));
    outputs(*c);
  }
  RtpPackParam p = {};
  ASSERT_EQ(0, c->GetParam(&p));
  EXPECT_EQ(encodeAudio, p.encodeType);
  EXPECT_EQ(103, p.sequence);
  EXPECT_EQ(80u * 90, p.timestamp);
  EXPECT_EQ(0x01020304u, p.ssrc);
  EXPECT_EQ(96, p.payloadType);
}

TEST(StreamStatistics, RatesOverWindowsOfOneSecond) {
  struct Step {
    uint64_t stamp;
    uint32_t sequence;
    int size;
    float frameRate;
    float bitRate;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  std::vector<Step> steady;
  for (int i = 0; i <= 25; ++i)
    steady.push_back(Step{1000 + 40u * i, 1u + i, 1000, i == 25 ? 25.0f : 0.0f, i == 25 ? 208000.0f : 0.0f});
  std::vector<Step> jump = steady;
  // A sequence jump restarts the window; the reported rates stay.
  jump.push_back(Step{2040, 40, 1000, 25.0f, 208000.0f});
  for (int i = 1; i <= 25; ++i) jump.push_back(Step{2040 + 40u * i, 40u + i, 500, 25.0f, i == 25 ? 100000.0f : 208000.0f});
  const Case cases[] = {
      {"steady", steady},
      {"jump", jump},
      // A first stamp of 0 opens no window: the next frame opens it again.
      {"zero start", {{0, 1, 1000, 0, 0}, {500, 2, 1000, 0, 0}, {1500, 3, 1000, 1.0f, 24000.0f}}},
      // Under one frame a second still reads 1.
      {"slow", {{1000, 1, 100, 0, 0}, {3000, 2, 100, 1.5f, 800.0f}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    StreamStatRecord r;
    for (size_t i = 0; i < k.steps.size(); ++i) {
      const Step& s = k.steps[i];
      r.update(s.stamp, s.sequence, s.size);
      EXPECT_FLOAT_EQ(s.frameRate, r.frameRate) << "step " << i;
      EXPECT_FLOAT_EQ(s.bitRate, r.bitRate) << "step " << i;
    }
  }
}

// MPEG audio goes into transport and program streams as an audio stream of its own type; a frame
// of a stream the multiplex lacks is refused.
TEST(StreamEncoder, TransportAndProgramStreamsReadByFfprobe) {
  ScratchDir dir;
  ASSERT_NO_FATAL_FAILURE(makeH264(dir, "320x240", "1", 25));
  ASSERT_NO_FATAL_FAILURE(makeMp2(dir));
  const std::vector<Bytes> video = accessUnits(readBytes(dir.path("v.h264")), false);
  // MPEG-1 layer II frames of 128 kbit/s at 48 kHz are 384 bytes.
  const Bytes audio = readBytes(dir.path("a.mp2"));
  ASSERT_EQ(0u, audio.size() % 384);
  for (int dst : {codecTs, codecPs}) {
    SCOPED_TRACE(dst);
    Codec c(CStreamParser::Create(codecFrameAuto, dst));
    const TsPackParam tp = {encodeH264, encodeMpa, 7};
    const PsPackParam pp = {encodeH264, encodeMpa, 8000, 2000000};
    if (dst == codecTs) c->SetParam(&tp);
    else c->SetParam(&pp);
    Bytes stream;
    size_t a = 0;
    for (size_t i = 0; i < video.size(); ++i) {
      CMediaFrame v = mediaFrame(video[i], i % 25 == 0 ? 'I' : 'P', 40 * i);
      ASSERT_EQ(codecReady, c->InputFrame(v));
      for (const CMediaFrame& o : outputs(*c)) stream = concat({stream, bytesOf(o)});
      for (; a + 384 <= audio.size() && a / 384 * 24 <= 40 * i; a += 384) {
        CMediaFrame f = mediaFrame(Bytes(audio.begin() + static_cast<long>(a), audio.begin() + static_cast<long>(a + 384)), 'A',
                                   a / 384 * 24);
        ASSERT_EQ(codecReady, c->InputFrame(f));
        for (const CMediaFrame& o : outputs(*c)) stream = concat({stream, bytesOf(o)});
      }
    }
    const std::string file = dir.path(dst == codecTs ? "out.ts" : "out.ps");
    writeBytes(file, stream);
    // ffprobe finds MPEG audio by its content whatever the headers say; what a receiver that does
    // not probe relies on is the stream type (TS) and the stream id (PS).
    const std::string probe =
        runCommand("ffprobe -v error -show_entries stream=codec_type,codec_name,codec_tag,id -of csv=p=0 '" + file + "'");
    if (dst == codecTs) {
      EXPECT_NE(std::string::npos, probe.find("h264,video,0x001b,0x100")) << probe;
      EXPECT_NE(std::string::npos, probe.find("mp2,audio,0x0003,0x101")) << probe;
    } else {
      EXPECT_NE(std::string::npos, probe.find("h264,video,0x0000,0x1e0")) << probe;
      EXPECT_NE(std::string::npos, probe.find("mp2,audio,0x0000,0x1c1")) << probe;
    }
  }
  // Without an audio stream in the multiplex audio frames are refused, not mixed into the video.
  Codec c(CStreamParser::Create(codecFrameAuto, codecTs));
  const TsPackParam videoOnly = {encodeH264, -1, 7};
  c->SetParam(&videoOnly);
  CMediaFrame f = mediaFrame(Bytes(audio.begin(), audio.begin() + 384), 'A');
  EXPECT_EQ(codecRefused, c->InputFrame(f));
  EXPECT_FALSE(c->OutputFrame().valid());
}
