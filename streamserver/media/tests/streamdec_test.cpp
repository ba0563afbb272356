// Stream decoders: RTP packets grouped into frames by time stamp and marker, with loss, SSRC and
// other payload types; QZ frames written around the rebuilt frames and read back by the stream
// parser; RTP from ffmpeg's muxer and transport streams from ffmpeg rebuilt byte for byte.
#include "CodecTools.h"
#include "LogCapture.h"
#include "RtpTools.h"
#include "StreamSvr/SdpHelper.h"
#include "StreamSvr/StreamDec.h"

#include <gtest/gtest.h>

#include <memory>

using namespace Orvex::StreamSvr;
using namespace StreamSvrTest;

namespace {

typedef std::unique_ptr<CStreamParser> Codec;

struct Rtp {
  uint16_t sequence;
  uint32_t timestamp;
  bool marker;
  Bytes payload;
  int payloadType = 96;
  uint32_t ssrc = 0x11111111;
  Bytes extension = Bytes(); // whole, its 4-byte head included
};

Bytes rtpBytes(const Rtp& r) {
  Bytes b(12, 0);
  b[0] = static_cast<uint8_t>(0x80 | (r.extension.empty() ? 0 : 0x10));
  b[1] = static_cast<uint8_t>((r.marker ? 0x80 : 0) | r.payloadType);
  b[2] = static_cast<uint8_t>(r.sequence >> 8);
  b[3] = static_cast<uint8_t>(r.sequence);
  for (int i = 0; i < 4; ++i) {
    b[4 + i] = static_cast<uint8_t>(r.timestamp >> (24 - 8 * i));
    b[8 + i] = static_cast<uint8_t>(r.ssrc >> (24 - 8 * i));
  }
  return concat({b, r.extension, r.payload});
}

uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }

Codec rtpDecoder(int dst, int encodeType, bool drop = false, int rateIndex = 0, int channels = 0, int payloadType = 96) {
  Codec c(CStreamParser::Create(codecRtp, dst));
  RtpDecodeParam p = {};
  p.encodeType = encodeType;
  p.payloadType = static_cast<uint8_t>(payloadType);
  p.mediaIndex = 2;
  p.qzEncodeType = 2;
  p.frameRate = 25;
  p.audioChannels = static_cast<uint8_t>(channels);
  p.audioRateIndex = static_cast<uint8_t>(rateIndex);
  p.dropDamaged = drop ? 1 : 0;
  c->SetParam(&p);
  return c;
}

int feed(CStreamParser& c, const Rtp& r) {
  CMediaFrame f = mediaFrame(rtpBytes(r));
  return c.InputFrame(f);
}

// NAL units by hand: an IDR slice, a P slice (first_mb 0, slice_type 0), SPS-like and PPS-like
// units the depayloader only keeps.
const Bytes kIdr = {0x65, 0x88, 0x84, 0x21, 0xA0};
const Bytes kSlice = {0x41, 0xC0, 0x12, 0x34};
const Bytes kSps = {0x67, 0x42, 0xC0, 0x1E, 0xD9};
const Bytes kPps = {0x68, 0xCE, 0x3C, 0x80};

Bytes annexB(std::initializer_list<Bytes> nals) {
  Bytes out;
  for (const Bytes& n : nals) out = concat({out, withStartCode(n)});
  return out;
}

// FU-A fragments of one NAL unit, size bytes of its body each.
std::vector<Bytes> fuA(const Bytes& nal, size_t size) {
  std::vector<Bytes> out;
  for (size_t at = 1; at < nal.size(); at += size) {
    const size_t end = std::min(nal.size(), at + size);
    Bytes p = {static_cast<uint8_t>((nal[0] & 0xE0) | 28),
               static_cast<uint8_t>((at == 1 ? 0x80 : 0) | (end == nal.size() ? 0x40 : 0) | (nal[0] & 0x1F))};
    p.insert(p.end(), nal.begin() + static_cast<long>(at), nal.begin() + static_cast<long>(end));
    out.push_back(p);
  }
  return out;
}

} // namespace

// Packets are joined by time stamp up to the marker; a new time stamp completes a frame whose
// marker was lost, and that packet begins the next frame without being given again; parameter
// sets sent under their own time stamp go with the picture after them.
TEST(RtpDecoder, FramesByTimeStampAndMarker) {
  Codec c = rtpDecoder(codecRawFrame, encodeH264);
  Bytes idr(3000, 0x5A);
  idr[0] = 0x65;
  const std::vector<Bytes> parts = fuA(idr, 1200);
  ASSERT_EQ(3u, parts.size());
  EXPECT_EQ(codecNeedMore, feed(*c, {1, 3000, false, parts[0]}));
  EXPECT_EQ(codecNeedMore, feed(*c, {2, 3000, false, parts[1]}));
  EXPECT_EQ(codecReady, feed(*c, {3, 3000, true, parts[2]}));
  std::vector<CMediaFrame> frames = outputs(*c);
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ(withStartCode(idr), bytesOf(frames[0]));
  EXPECT_EQ('I', frames[0].getType());
  EXPECT_EQ(2, frames[0].getInfo());

  // The marker of the next picture is lost: the one after it completes it.
  EXPECT_EQ(codecNeedMore, feed(*c, {4, 6600, false, kSlice}));
  EXPECT_EQ(codecReady, feed(*c, {5, 10200, false, kSlice}));
  frames = outputs(*c);
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ(annexB({kSlice}), bytesOf(frames[0]));
  EXPECT_EQ('P', frames[0].getType());
  EXPECT_EQ(40u, frames[0].getStamp(0));
  EXPECT_EQ(codecReady, feed(*c, {6, 10200, true, kSlice}));
  frames = outputs(*c);
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ(annexB({kSlice, kSlice}), bytesOf(frames[0]));
  EXPECT_EQ(80u, frames[0].getStamp(0));

  // SPS and PPS under their own time stamp join the IDR picture.
  EXPECT_EQ(codecNeedMore, feed(*c, {7, 13000, true, kSps}));
  EXPECT_EQ(codecNeedMore, feed(*c, {8, 13000, true, kPps}));
  EXPECT_EQ(codecReady, feed(*c, {9, 13800, true, kIdr}));
  frames = outputs(*c);
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ(annexB({kSps, kPps, kIdr}), bytesOf(frames[0]));
  EXPECT_EQ('I', frames[0].getType());
  // Frame sequences count frames.
  EXPECT_EQ(3, frames[0].getFrameParam());
}

// A gap inside a picture damages it: dropped with the drop flag, else handed out; either way the
// next frame's sequence number jumps, and the loss is counted.
TEST(RtpDecoder, LossDamagesTheFrame) {
  for (bool drop : {true, false}) {
    SCOPED_TRACE(drop);
    Codec c = rtpDecoder(codecRawFrame, encodeH264, drop);
    ASSERT_EQ(codecReady, feed(*c, {10, 0, true, kIdr}));
    EXPECT_EQ(0, outputs(*c).at(0).getFrameParam());
    const std::vector<Bytes> parts = fuA(concat({kSlice, Bytes(2000, 0x41)}), 700);
    EXPECT_EQ(codecNeedMore, feed(*c, {11, 3600, false, parts[0]}));
    // 12 and 13 are lost.
    const int r = feed(*c, {14, 3600, true, parts[2]});
    const std::vector<CMediaFrame> damaged = outputs(*c);
    EXPECT_EQ(drop ? codecNeedMore : codecReady, r);
    EXPECT_EQ(drop ? 0u : 1u, damaged.size());
    if (!drop) {
      EXPECT_EQ(2, damaged.at(0).getFrameParam()) << "one above the frame before, plus the loss";
    }
    // The next picture is whole again.
    ASSERT_EQ(codecReady, feed(*c, {15, 7200, true, kSlice}));
    EXPECT_EQ(drop ? 2 : 3, outputs(*c).at(0).getFrameParam());
    StreamStatis s = {};
    ASSERT_EQ(0, c->GetStatis(&s));
    EXPECT_EQ(2, s.lostSinceQuery);
    EXPECT_EQ(2, s.lostTotal);
    EXPECT_EQ(15, s.lastSequence);
    EXPECT_EQ(0x11111111u, s.ssrc);
    ASSERT_EQ(0, c->GetStatis(&s));
    EXPECT_EQ(0, s.lostSinceQuery);
    EXPECT_EQ(2, s.lostTotal);
  }
}

TEST(RtpDecoder, RepeatsSsrcChangesAndOtherPayloadTypes) {
  LogCapture log;
  Codec c = rtpDecoder(codecRawFrame, encodeAudio);
  ASSERT_EQ(codecReady, feed(*c, {100, 0, true, Bytes(160, 1)}));
  ASSERT_EQ(1u, outputs(*c).size());
  // A repeated packet is dropped.
  EXPECT_EQ(codecNeedMore, feed(*c, {100, 0, true, Bytes(160, 1)}));
  // A new SSRC is logged, and its packets are assembled.
  Rtp other = {500, 160, true, Bytes(160, 2)};
  other.ssrc = 0x22222222;
  ASSERT_EQ(codecReady, feed(*c, other));
  EXPECT_EQ(Bytes(160, 2), bytesOf(outputs(*c).at(0)));
  EXPECT_EQ(1, log.count(">>> RTP SSRC CHANGES from [11111111] to [22222222]\n"));
  // Packets of another payload type sharing the sequence space: theirs are no gap.
  Rtp fec = {501, 320, false, Bytes(20, 9)};
  fec.payloadType = 127;
  fec.ssrc = other.ssrc;
  EXPECT_EQ(codecNeedMore, feed(*c, fec));
  Rtp next = {502, 320, true, Bytes(160, 3)};
  next.ssrc = other.ssrc;
  ASSERT_EQ(codecReady, feed(*c, next));
  EXPECT_EQ(Bytes(160, 3), bytesOf(outputs(*c).at(0)));
  fec.sequence = 503;
  EXPECT_EQ(codecNeedMore, feed(*c, fec));
  next.sequence = 504;
  next.timestamp = 480;
  ASSERT_EQ(codecReady, feed(*c, next));
  EXPECT_EQ(3, outputs(*c).at(0).getFrameParam()) << "no loss counted";
  StreamStatis s = {};
  c->GetStatis(&s);
  EXPECT_EQ(0, s.lostTotal);
}

// One input holding several packets behind interleave headers may complete several frames; each
// is handed out in turn.
TEST(RtpDecoder, InterleavedInputOfSeveralFrames) {
  Codec c = rtpDecoder(codecRawFrame, encodeAudio);
  Bytes input;
  for (int i = 0; i < 3; ++i) {
    const Bytes packet = rtpBytes({static_cast<uint16_t>(i), 160u * i, true, Bytes(160, static_cast<uint8_t>(i))});
    input = concat({input, Bytes{'$', 4, 0, static_cast<uint8_t>(packet.size())}, packet});
  }
  CMediaFrame f = mediaFrame(input);
  ASSERT_EQ(codecReady, c->InputFrame(f));
  const std::vector<CMediaFrame> frames = outputs(*c);
  ASSERT_EQ(3u, frames.size());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Bytes(160, static_cast<uint8_t>(i)), bytesOf(frames[static_cast<size_t>(i)]));
    EXPECT_EQ(20u * i, frames[static_cast<size_t>(i)].getStamp(0)) << "8 kHz audio";
    EXPECT_EQ('A', frames[static_cast<size_t>(i)].getType());
  }
  // A length beyond the input is refused; the next input starts afresh.
  CMediaFrame bad = mediaFrame(concat({Bytes{'$', 4, 0, 200}, Bytes(50, 0x80)}));
  EXPECT_EQ(codecRefused, c->InputFrame(bad));
  EXPECT_EQ(codecRefused, feed(*c, {9, 0, true, {}})) << "a bare header";
  ASSERT_EQ(codecReady, feed(*c, {10, 1600, true, Bytes(160, 7)}));
  EXPECT_EQ(Bytes(160, 7), bytesOf(outputs(*c).at(0)));
}

TEST(RtpDecoder, PacketsPerFrameAreBounded) {
  LogCapture log;
  Codec c = rtpDecoder(codecRawFrame, encodeAudio);
  for (int i = 0; i < 1030; ++i) ASSERT_EQ(codecNeedMore, feed(*c, {static_cast<uint16_t>(i), 0, false, Bytes(10, 1)}));
  EXPECT_EQ(1, log.count("frame packet count exceed 1024! clean to go ahead.\n"));
  ASSERT_EQ(codecReady, feed(*c, {1030, 0, true, Bytes(10, 1)}));
  EXPECT_EQ(70u, outputs(*c).at(0).size()) << "the packets after the reset";
}

// Audio whose RTP clock is its sample rate gets its stamps from that clock, video and MPEG audio
// from 90 kHz.
TEST(RtpDecoder, StampsFromTheTrackClock) {
  struct Case {
    int encodeType;
    int rateIndex;
    uint32_t step;
    uint64_t stampOfThird;
  };
  const Case cases[] = {
      {encodeAudio, 2, 160, 40},   // G.711 at 8 kHz
      {encodeAudio, 0, 160, 40},   // no rate: 8 kHz
      {encodeAac, 8, 1024, 46},    // 44.1 kHz: 2048 samples are 46 ms
      {encodeAac, 9, 1024, 42},    // 48 kHz
      {encodeMpa, 9, 2160, 48},    // 90 kHz whatever the sample rate
      {encodeH264, 0, 3600, 80},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.encodeType);
    Codec c = rtpDecoder(codecRawFrame, k.encodeType, false, k.rateIndex, 2);
    Bytes payload = k.encodeType == encodeH264 ? kIdr : Bytes(100, 1);
    if (k.encodeType == encodeAac) payload = concat({Bytes{0x00, 0x10, 0x03, 0x20}, Bytes(100, 1)});
    if (k.encodeType == encodeMpa) payload = concat({Bytes{0, 0, 0, 0}, Bytes(100, 1)});
    uint64_t stamp = 0;
    for (uint32_t i = 0; i < 3; ++i) {
      ASSERT_EQ(codecReady, feed(*c, {static_cast<uint16_t>(i), 5000 + k.step * i, true, payload}));
      stamp = outputs(*c).at(0).getStamp(0);
    }
    EXPECT_EQ(k.stampOfThird, stamp);
  }
}

// With destination RTP the packets go out as they came, with the frame's attributes.
TEST(RtpDecoder, RtpDestinationHandsOutThePackets) {
  Codec c = rtpDecoder(codecRtp, encodeH264);
  const std::vector<Bytes> parts = fuA(kIdr, 2);
  std::vector<Bytes> sent;
  for (size_t i = 0; i < parts.size(); ++i) {
    const Rtp r = {static_cast<uint16_t>(i), 900, i + 1 == parts.size(), parts[i]};
    sent.push_back(rtpBytes(r));
    EXPECT_EQ(i + 1 == parts.size() ? codecReady : codecNeedMore, feed(*c, r));
  }
  const std::vector<CMediaFrame> out = outputs(*c);
  ASSERT_EQ(sent.size(), out.size());
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(sent[i], bytesOf(out[i]));
    EXPECT_EQ('I', out[i].getType());
    EXPECT_EQ(0, out[i].getFrameParam());
  }
}

// QZ frames around rebuilt frames, as the stream parser's reader takes them: type codes, picture
// and audio items, body checksum; QZ frames carried whole come out as they went in.
TEST(RtpDecoder, QzFramesReadByTheStreamParser) {
  ScratchDir dir;
  ASSERT_NO_FATAL_FAILURE(makeH264(dir, "352x288", "0.2", 5));
  const std::vector<Bytes> aus = accessUnits(readBytes(dir.path("v.h264")), false);
  ASSERT_EQ(5u, aus.size());
  Codec c = rtpDecoder(codecPrivateFrame, encodeH264);
  Bytes stream;
  uint16_t sequence = 0;
  for (size_t i = 0; i < aus.size(); ++i) {
    std::vector<Bytes> nals = nalPayloads(aus[i]);
    for (size_t k = 0; k < nals.size(); ++k) {
      const std::vector<Bytes> parts = nals[k].size() > 1400 ? fuA(nals[k], 1400) : std::vector<Bytes>{nals[k]};
      for (size_t j = 0; j < parts.size(); ++j) {
        const bool last = k + 1 == nals.size() && j + 1 == parts.size();
        feed(*c, {sequence++, static_cast<uint32_t>(3600 * i), last, parts[j]});
      }
    }
    for (const CMediaFrame& f : outputs(*c)) stream = concat({stream, bytesOf(f)});
  }
  const std::vector<ReadQz> read = readQzFrames(stream);
  ASSERT_EQ(aus.size(), read.size());
  for (size_t i = 0; i < read.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(0, read[i].status) << "header sum and body checksum";
    EXPECT_EQ(1, read[i].frameType);
    EXPECT_EQ(i == 0 ? 0 : 1, read[i].subType) << "I, then P";
    EXPECT_EQ(static_cast<int>(i), read[i].sequence);
    EXPECT_EQ(withLongStartCodes(aus[i]), read[i].body);
  }
  EXPECT_EQ(352, read[0].width);
  EXPECT_EQ(288, read[0].height);

  // Audio frames carry the audio item; QZ frames carried whole keep header and sequence.
  Codec audio = rtpDecoder(codecPrivateFrame, encodeAudio, false, 2, 1);
  ASSERT_EQ(codecReady, feed(*audio, {1, 0, true, Bytes(320, 0x55)}));
  const std::vector<ReadQz> a = readQzFrames(bytesOf(outputs(*audio).at(0)));
  ASSERT_EQ(1u, a.size());
  EXPECT_EQ(0, a[0].status);
  EXPECT_EQ(2, a[0].frameType);
  EXPECT_EQ(Bytes(320, 0x55), a[0].body);

  QzSource source;
  const Bytes qz = source.make(aus[0], 1, 0, 2, 1234);
  ASSERT_FALSE(qz.empty());
  Codec whole = rtpDecoder(codecPrivateFrame, encodeQzFrame);
  std::vector<Bytes> pieces;
  for (size_t at = 0; at < qz.size(); at += 1400)
    pieces.emplace_back(qz.begin() + static_cast<long>(at), qz.begin() + static_cast<long>(std::min(qz.size(), at + 1400)));
  for (size_t j = 0; j < pieces.size(); ++j) feed(*whole, {static_cast<uint16_t>(j), 7, j + 1 == pieces.size(), pieces[j]});
  const CMediaFrame out = outputs(*whole).at(0);
  EXPECT_EQ(qz, bytesOf(out));
  EXPECT_EQ('I', out.getType());
  EXPECT_EQ(1, out.getFrameParam()) << "the carried frame's own sequence";
  EXPECT_EQ(1234u, out.getStamp(0) & 0xFFFF);
}

// ffmpeg's RTP muxer (single NAL units, FU-A; MPEG audio fragments) decodes to frames whose
// checksums equal those of the frames ffmpeg sent.
TEST(RtpDecoder, FromFfmpegChecksumsEqualTheSource) {
  ScratchDir dir;
  ASSERT_NO_FATAL_FAILURE(makeH264(dir, "640x360", "0.6", 10));
  RtpCatcher video;
  ASSERT_NO_FATAL_FAILURE(sendH264(dir, video));
  const std::vector<Bytes> aus = accessUnits(readBytes(dir.path("v.h264")), false);
  Codec raw = rtpDecoder(codecRawFrame, encodeH264);
  Codec qz = rtpDecoder(codecPrivateFrame, encodeH264);
  std::vector<uint32_t> rawCrc, qzSum;
  for (const RtpPacket& p : video.packets) {
    Rtp r = {p.sequence, p.timestamp, p.marker, p.payload};
    r.payloadType = 96;
    for (Codec* c : {&raw, &qz}) {
      if (feed(**c, r) != codecReady) continue;
      for (const CMediaFrame& f : outputs(**c)) {
        const Bytes b = bytesOf(f);
        if (c == &raw) {
          rawCrc.push_back(checksumTable().crc32(b.data(), b.size()));
        } else {
          ASSERT_EQ(0x88, b[24 + b[22] - 8]);
          qzSum.push_back(le32(b.data() + 24 + b[22] - 7));
        }
      }
    }
  }
  ASSERT_EQ(aus.size(), rawCrc.size());
  ASSERT_EQ(aus.size(), qzSum.size());
  for (size_t i = 0; i < aus.size(); ++i) {
    const Bytes au = withLongStartCodes(aus[i]);
    EXPECT_EQ(checksumTable().crc32(au.data(), au.size()), rawCrc[i]) << "frame " << i;
    EXPECT_EQ(checksumTable().wordSum(au.data(), au.size()), qzSum[i]) << "frame " << i;
  }

  ASSERT_NO_FATAL_FAILURE(makeMp2(dir));
  RtpCatcher audio;
  ASSERT_NO_FATAL_FAILURE(audio.capture(dir, "-i '" + dir.path("a.mp2") + "' -c copy -f rtp", dir.path("a.sdp")));
  const Bytes mp2 = readBytes(dir.path("a.mp2"));
  ASSERT_FALSE(audio.packets.empty());
  Codec mpa = rtpDecoder(codecRawFrame, encodeMpa, false, 9, 1, audio.packets[0].payloadType);
  size_t at = 0;
  for (const RtpPacket& p : audio.packets) {
    Rtp r = {p.sequence, p.timestamp, p.marker, p.payload};
    r.payloadType = p.payloadType;
    if (feed(*mpa, r) != codecReady) continue;
    for (const CMediaFrame& f : outputs(*mpa)) {
      const Bytes b = bytesOf(f);
      ASSERT_LE(at + b.size(), mp2.size());
      EXPECT_EQ(checksumTable().crc32(mp2.data() + at, b.size()), checksumTable().crc32(b.data(), b.size()));
      at += b.size();
    }
  }
  EXPECT_GE(at, mp2.size() * 4 / 5);
}

// A transport stream of H.264 from ffmpeg: one frame per access unit, ready when the next one
// begins, each equal to the source's.
TEST(TsDecoder, FramesOfAnFfmpegTransportStream) {
  ScratchDir dir;
  ASSERT_NO_FATAL_FAILURE(makeH264(dir, "320x240", "0.8", 10));
  ASSERT_NO_FATAL_FAILURE(ffmpeg(dir, "-fflags +genpts -r 25 -i '" + dir.path("v.h264") + "' -c copy -f mpegts '" +
                                          dir.path("v.ts") + "'"));
  const std::vector<Bytes> aus = accessUnits(readBytes(dir.path("v.h264")), false);
  const Bytes ts = readBytes(dir.path("v.ts"));
  for (int dst : {codecRawFrame, codecPrivateFrame}) {
    SCOPED_TRACE(dst);
    Codec c(CStreamParser::Create(codecTs, dst));
    std::vector<CMediaFrame> frames;
    for (size_t at = 0; at + 188 <= ts.size(); at += 188) {
      CMediaFrame packet = mediaFrame(Bytes(ts.begin() + static_cast<long>(at), ts.begin() + static_cast<long>(at + 188)));
      const int r = c->InputFrame(packet);
      ASSERT_TRUE(r == codecNeedMore || r == codecReady) << r;
      if (r == codecReady)
        for (const CMediaFrame& f : outputs(*c)) frames.push_back(f);
    }
    ASSERT_EQ(aus.size() - 1, frames.size()) << "the last one waits for a next access unit";
    for (size_t i = 0; i < frames.size(); ++i) {
      SCOPED_TRACE(i);
      const Bytes b = bytesOf(frames[i]);
      EXPECT_EQ(i % 10 == 0 ? 'I' : 'P', frames[i].getType());
      if (dst == codecRawFrame) {
        EXPECT_EQ(nalPayloads(aus[i]), nalPayloads(b));
      } else {
        const std::vector<ReadQz> read = readQzFrames(b);
        ASSERT_EQ(1u, read.size());
        EXPECT_EQ(0, read[0].status);
        EXPECT_EQ(nalPayloads(aus[i]), nalPayloads(read[0].body));
        if (i == 0) {
          EXPECT_EQ(320, read[0].width);
          EXPECT_EQ(240, read[0].height);
        }
      }
    }
  }
  // MPEG-4 Visual has no access-unit marks: each PES is one picture, cut when the next begins.
  ASSERT_NO_FATAL_FAILURE(ffmpeg(dir, "-f lavfi -i testsrc2=size=320x240:rate=25 -t 0.4 -c:v mpeg4 -g 5 -bf 0 "
                                      "-f m4v '" + dir.path("v.m4v") + "'"));
  ASSERT_NO_FATAL_FAILURE(ffmpeg(dir, "-fflags +genpts -r 25 -i '" + dir.path("v.m4v") + "' -c copy -f mpegts '" +
                                          dir.path("m4.ts") + "'"));
  const Bytes m4v = readBytes(dir.path("v.m4v"));
  std::vector<size_t> starts; // a sequence header, or a picture right after a picture
  int previous = -1;
  for (const Nal& n : nalUnits(m4v)) {
    const int code = m4v[n.begin];
    if (code == 0xB0 || (code == 0xB6 && previous == 0xB6)) starts.push_back(n.start);
    previous = code;
  }
  starts.push_back(m4v.size());
  const Bytes m4ts = readBytes(dir.path("m4.ts"));
  Codec m4(CStreamParser::Create(codecTs, codecRawFrame));
  std::vector<Bytes> pictures;
  for (size_t at = 0; at + 188 <= m4ts.size(); at += 188) {
    CMediaFrame packet = mediaFrame(Bytes(m4ts.begin() + static_cast<long>(at), m4ts.begin() + static_cast<long>(at + 188)));
    if (m4->InputFrame(packet) == codecReady)
      for (const CMediaFrame& f : outputs(*m4)) pictures.push_back(bytesOf(f));
  }
  ASSERT_EQ(starts.size() - 2, pictures.size());
  for (size_t i = 0; i < pictures.size(); ++i)
    EXPECT_EQ(Bytes(m4v.begin() + static_cast<long>(starts[i]), m4v.begin() + static_cast<long>(starts[i + 1])), pictures[i])
        << "picture " << i;

  // A packet that is not one TS packet is refused.
  Codec c(CStreamParser::Create(codecTs, codecRawFrame));
  CMediaFrame shortPacket = mediaFrame(Bytes(ts.begin(), ts.begin() + 100));
  EXPECT_EQ(codecRefused, c->InputFrame(shortPacket));
  CMediaFrame lost = mediaFrame(Bytes(188, 0x00));
  EXPECT_EQ(codecRefused, c->InputFrame(lost));
  EXPECT_FALSE(c->OutputFrame().valid());
}
