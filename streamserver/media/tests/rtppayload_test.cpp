// RTP payload formats: how frames are cut into payloads, and payloads that ffmpeg's RTP muxer
// sent joined back into the frames ffmpeg started from.
#include "RtpTools.h"
#include "StreamSvr/SdpHelper.h"
#include "StreamSvr/SdpParser.h"

#include <gtest/gtest.h>

using namespace Orvex::StreamSvr;
using namespace StreamSvrTest;

namespace {

const PayloadTable& T() { return payloadTable(); }

Bytes nal(uint8_t header, size_t size, uint8_t fill = 0x33) {
  Bytes b(size, fill);
  b[0] = header;
  return b;
}

Bytes withCode(const Bytes& n) { return withStartCode(n); }

// The NAL units a receiver takes from H.264 payloads as units, without looking for start codes
// inside them: single NAL unit packets whole, FU-A fragments joined behind the rebuilt header.
std::vector<Bytes> unitsOfPayloads(const std::vector<Bytes>& payloads) {
  std::vector<Bytes> units;
  for (const Bytes& p : payloads) {
    if (p.empty()) {
      ADD_FAILURE() << "empty payload";
      continue;
    }
    if ((p[0] & 0x1F) != 28) {
      units.push_back(p);
      continue;
    }
    if (p[1] & 0x80) units.push_back(Bytes{static_cast<uint8_t>((p[0] & 0xE0) | (p[1] & 0x1F))});
    if (units.empty()) {
      ADD_FAILURE() << "FU-A fragment without a start";
      continue;
    }
    units.back().insert(units.back().end(), p.begin() + 2, p.end());
  }
  return units;
}

std::vector<Bytes> payloadsOfList(NodeList& list, int count) {
  std::vector<Bytes> out;
  for (int i = 0; i < count; ++i) out.push_back(list.bytesOf(i));
  return out;
}

} // namespace

TEST(Payloaders, H264LongUnitGoesOutAsFuA) {
  NodeList list;
  Bytes idr = nal(0x65, 3100);
  for (size_t i = 1; i < idr.size(); ++i) idr[i] = static_cast<uint8_t>(i);
  const Bytes frame = withCode(idr);
  ASSERT_EQ(3, T().payH264(list.first(), frame.data(), static_cast<int>(frame.size()), 0));
  const size_t carried[] = {1438, 1438, 223};
  Bytes body;
  for (int i = 0; i < 3; ++i) {
    const Bytes p = list.bytesOf(i);
    ASSERT_EQ(carried[i] + 2, p.size());
    EXPECT_EQ(0x7C, p[0]) << "F and NRI of the unit, type 28";
    EXPECT_EQ((i == 0 ? 0x80 : 0) | (i == 2 ? 0x40 : 0) | 5, p[1]);
    body.insert(body.end(), p.begin() + 2, p.end());
  }
  EXPECT_EQ(Bytes(idr.begin() + 1, idr.end()), body);
}

TEST(Payloaders, H264UnitsUpToTheFirstSlice) {
  const Bytes sps = nal(0x67, 20), pps = nal(0x68, 5), sei = nal(0x06, 30);
  // The slice takes everything after it, 3-byte start codes included.
  const Bytes slice = concat({nal(0x65, 1500), {0, 0, 1}, nal(0x65, 40)});
  const Bytes frame = concat({withCode(sps), withCode(pps), withCode(sei), withCode(slice)});
  NodeList list;
  ASSERT_EQ(5, T().payH264(list.first(), frame.data(), static_cast<int>(frame.size()), 0));
  EXPECT_EQ(sps, list.bytesOf(0));
  EXPECT_EQ(pps, list.bytesOf(1));
  EXPECT_EQ(sei, list.bytesOf(2));
  EXPECT_EQ(1440u, list.bytesOf(3).size());
  EXPECT_EQ(slice.size() - 1 + 4, list.bytesOf(3).size() + list.bytesOf(4).size());
  // Scalable streams cut at their own slices (type 20); a frame without a start code is refused.
  const Bytes svc = concat({withCode(nal(0x0E, 8)), withCode(nal(0x74, 30)), withCode(nal(0x74, 10))});
  EXPECT_EQ(3, T().payH264(list.first(), svc.data(), static_cast<int>(svc.size()), 0));
  EXPECT_EQ(2, T().payH264(list.first(), svc.data(), static_cast<int>(svc.size()), 1));
  const Bytes bare = nal(0x65, 10);
  EXPECT_EQ(0, T().payH264(list.first(), bare.data(), static_cast<int>(bare.size()), 0));
}

TEST(Payloaders, AudioFormats) {
  NodeList list;
  // AAC: the ADTS header is dropped; AU-headers-length 16, AU size 193, index 0.
  Bytes adts(200, 0x21);
  const uint8_t header[7] = {0xFF, 0xF1, 0x50, 0x80, 0x19, 0x1F, 0xFC};
  std::memcpy(adts.data(), header, 7);
  ASSERT_EQ(1, T().payAac(list.first(), adts.data(), 200));
  const Bytes p = list.bytesOf(0);
  ASSERT_EQ(197u, p.size());
  EXPECT_EQ(Bytes({0x00, 0x10, 0x06, 0x08}), Bytes(p.begin(), p.begin() + 4));
  EXPECT_EQ(Bytes(adts.begin() + 7, adts.end()), Bytes(p.begin() + 4, p.end()));
  EXPECT_EQ(-1, T().payAac(list.first(), adts.data() + 1, 199)) << "no ADTS header";
  // A header with its CRC is 9 bytes long; the CRC is not audio.
  adts[1] = 0xF0;
  ASSERT_EQ(1, T().payAac(list.first(), adts.data(), 200));
  const Bytes withCrc = list.bytesOf(0);
  ASSERT_EQ(195u, withCrc.size());
  EXPECT_EQ(Bytes({0x00, 0x10, 0x05, 0xF8}), Bytes(withCrc.begin(), withCrc.begin() + 4));

  // MPEG audio: 4-byte header with the fragment offset.
  const Bytes mpa(3000, 0x44);
  ASSERT_EQ(3, T().payMpegAudio(list.first(), mpa.data(), 3000, 8));
  const int offsets[] = {0, 1436, 2872};
  for (int i = 0; i < 3; ++i) {
    const Bytes q = list.bytesOf(i);
    EXPECT_EQ(Bytes({0, 0, static_cast<uint8_t>(offsets[i] >> 8), static_cast<uint8_t>(offsets[i])}), Bytes(q.begin(), q.begin() + 4));
  }
  const Bytes big(8 * 1436 + 1, 0x44);
  EXPECT_EQ(-1, T().payMpegAudio(list.first(), big.data(), static_cast<int>(big.size()), 8));

  // L16: samples go out in network order and the frame is left as it was for other consumers.
  Bytes pcm(3000);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<uint8_t>(i);
  const Bytes before = pcm;
  ASSERT_EQ(3, T().payL16(list.first(), pcm.data(), 3000, 'A'));
  EXPECT_EQ(before, pcm);
  Bytes wire;
  for (int i = 0; i < 3; ++i) {
    const Bytes q = list.bytesOf(i);
    wire.insert(wire.end(), q.begin(), q.end());
  }
  for (size_t i = 0; i < pcm.size(); i += 2) {
    EXPECT_EQ(pcm[i + 1], wire[i]);
    EXPECT_EQ(pcm[i], wire[i + 1]);
  }
  EXPECT_EQ(-1, T().payL16(list.first(), pcm.data(), 2999, 'A'));
  EXPECT_EQ(-1, T().payL16(list.first(), pcm.data(), 3000, 'P'));
}

TEST(Payloaders, AuxiliaryFrameCarriesItsPrefixFirst) {
  NodeList list;
  const Bytes frame(3000, 0x77);
  const uint8_t prefix[8] = {0x0D, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(3, T().payAuxiliary(list.first(), frame.data(), 3000, prefix));
  const Bytes first = list.bytesOf(0);
  ASSERT_EQ(1440u, first.size());
  EXPECT_EQ(Bytes(prefix, prefix + 8), Bytes(first.begin(), first.begin() + 8));
  EXPECT_EQ(1440u, list.bytesOf(1).size());
  EXPECT_EQ(3000u + 8 - 2880, list.bytesOf(2).size());
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(-1, T().payAuxiliary(list.first(), frame.data(), 3000, nullptr));
  EXPECT_EQ("invalid head. \n", ::testing::internal::GetCapturedStdout());
}

TEST(Payloaders, ListGrowsInBlocksAndIsReused) {
  NodeList list;
  const Bytes frame(40 * 1440, 1);
  ASSERT_EQ(40, T().payDefault(list.first(), frame.data(), static_cast<int>(frame.size())));
  int nodes = 0, blocks = 0;
  for (PayloadNode* n = list.first(); n; n = n->next) {
    ++nodes;
    blocks += n->block != nullptr;
  }
  EXPECT_EQ(1 + 3 * 16, nodes);
  EXPECT_EQ(3, blocks);
  ASSERT_EQ(2, T().payDefault(list.first(), frame.data(), 1441));
  EXPECT_EQ(1u, list.bytesOf(1).size());
  nodes = 0;
  for (PayloadNode* n = list.first(); n; n = n->next) ++nodes;
  EXPECT_EQ(1 + 3 * 16, nodes);
}

TEST(Checksums, KnownValues) {
  const uint8_t text[] = "123456789";
  EXPECT_EQ(0xCBF43926u, checksumTable().crc32(text, 9));
  EXPECT_EQ(static_cast<uint8_t>(0x31 + 0x32 + 0x33 + 0x34 + 0x35 + 0x36 + 0x37 + 0x38 + 0x39), checksumTable().byteSum(text, 9));
  // Two whole words and a trailing byte counted as a number of its own.
  EXPECT_EQ(0x34333231u + 0x38373635u + 0x39u, checksumTable().wordSum(text, 9));
}

namespace {

// A depayloader run over one frame's packets: status and the rebuilt frame.
struct Rebuilt {
  int status;
  Bytes frame;
};

Rebuilt depay(NodeList& list, const std::vector<RtpPacket>& packets,
              const std::function<int(PayloadNode*, int)>& f, bool extensionsToPrefix = false) {
  std::vector<Bytes> ext;
  if (extensionsToPrefix)
    for (const RtpPacket& p : packets) ext.push_back(p.extension);
  list.receive(payloadsOf(packets), ext);
  const int count = static_cast<int>(packets.size());
  const int status = f(list.first(), count);
  return Rebuilt{status, status >= 0 ? list.frame(count) : Bytes()};
}

// ffmpeg drops the audio frames it still holds for aggregation when it ends, so what was sent is
// the stream's beginning.
void expectAudioSent(const Bytes& stream, const Bytes& sent) {
  ASSERT_GE(sent.size(), stream.size() * 4 / 5);
  EXPECT_EQ(Bytes(stream.begin(), stream.begin() + static_cast<long>(sent.size())), sent);
}

class FromFfmpeg : public ::testing::Test {
protected:
  ScratchDir dir;
  RtpCatcher rtp;
  std::string sdp() const { return dir.path("out.sdp"); }
};

} // namespace

// ffmpeg's H.264 payloads (single units and FU-A) rebuild every access unit with 4-byte start
// codes; key frames are recognised and the picture size read from their SPS.
TEST_F(FromFfmpeg, H264) {
  ASSERT_NO_FATAL_FAILURE(ffmpeg(dir, "-f lavfi -i testsrc2=size=640x360:rate=25 -t 0.6 -pix_fmt yuv420p -c:v libx264 "
                                      "-g 10 -bf 0 -f h264 '" + dir.path("v.h264") + "'"));
  ASSERT_NO_FATAL_FAILURE(rtp.capture(dir, "-fflags +genpts -r 25 -i '" + dir.path("v.h264") + "' -c copy -f rtp", sdp()));
  const std::vector<Bytes> aus = accessUnits(readBytes(dir.path("v.h264")), false);
  const auto frames = rtp.frames();
  ASSERT_EQ(aus.size(), frames.size());
  NodeList list;
  CodecRecord codec = {};
  int fragmented = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    for (const RtpPacket& p : frames[i]) fragmented += (p.payload[0] & 0x1F) == 28;
    const Rebuilt r = depay(list, frames[i], [&](PayloadNode* n, int c) { return T().depayH264(n, c, &codec, 0); });
    ASSERT_EQ(depayFrameDone, r.status) << "frame " << i;
    EXPECT_EQ(nalPayloads(aus[i]), nalPayloads(r.frame)) << "frame " << i;
    EXPECT_EQ(i % 10 == 0 ? 1 : 0, codec.keyFrame) << "frame " << i;
  }
  EXPECT_GT(fragmented, 0);
  EXPECT_EQ(640, codec.width);
  EXPECT_EQ(360, codec.height);
  EXPECT_EQ(1, codec.progressive);
}

// ffmpeg's AAC (several AUs to a packet) comes back as the ADTS stream ffmpeg writes itself.
TEST_F(FromFfmpeg, AacBecomesAdts) {
  // The encoder gives the same frames to both outputs.
  const std::string src = "-f lavfi -t 0.5 -i sine=sample_rate=44100:frequency=500 -ac 2 -c:a aac";
  ASSERT_NO_FATAL_FAILURE(ffmpeg(dir, src + " -f adts '" + dir.path("a.aac") + "'"));
  ASSERT_NO_FATAL_FAILURE(rtp.capture(dir, src + " -f rtp", sdp()));
  NodeList list;
  Bytes joined;
  bool multiple = false;
  for (const auto& frame : rtp.frames()) {
    multiple = multiple || ((frame[0].payload[0] << 8) | frame[0].payload[1]) > 16;
    const Rebuilt r = depay(list, frame, [&](PayloadNode* n, int c) { return T().depayAac(n, c, 44100, 2); });
    ASSERT_EQ(depayFrameDone, r.status);
    joined.insert(joined.end(), r.frame.begin(), r.frame.end());
  }
  EXPECT_TRUE(multiple);
  expectAudioSent(readBytes(dir.path("a.aac")), joined);
}

TEST_F(FromFfmpeg, MpegAudioL16AndG711) {
  struct Case {
    const char* codec;
    const char* rawFormat;
    std::function<int(PayloadNode*, int)> depayloader;
  };
  const Case cases[] = {
      {"mp2", "mp2", [](PayloadNode* n, int c) { return T().depayMpegAudio(n, c); }},
      {"pcm_s16be", "s16be", [](PayloadNode* n, int c) { return T().depayRaw(n, c); }},
      {"pcm_alaw", "alaw", [](PayloadNode* n, int c) { return T().depayRaw(n, c); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.codec);
    RtpCatcher catcher;
    const std::string src = "-f lavfi -t 0.4 -i sine=sample_rate=8000:frequency=300 -c:a " + std::string(k.codec);
    ASSERT_NO_FATAL_FAILURE(ffmpeg(dir, src + " -f " + k.rawFormat + " '" + dir.path("a.raw") + "'"));
    ASSERT_NO_FATAL_FAILURE(catcher.capture(dir, src + " -f rtp", sdp()));
    NodeList list;
    Bytes joined;
    for (const auto& frame : catcher.frames()) {
      const Rebuilt r = depay(list, frame, k.depayloader);
      ASSERT_EQ(depayFrameDone, r.status);
      joined.insert(joined.end(), r.frame.begin(), r.frame.end());
    }
    expectAudioSent(readBytes(dir.path("a.raw")), joined);
  }
}

namespace {

// The pictures of a JPEG (or other) stream decoded by ffmpeg to raw pixels.
Bytes decodePictures(const ScratchDir& dir, const std::string& file, const std::string& format = "mjpeg") {
  const std::string out = dir.path("pixels.raw");
  std::system(("ffmpeg -hide_banner -loglevel error -nostdin -y -f " + format + " -i '" + file + "' -f rawvideo -pix_fmt yuv420p '" + out +
               "' 2>/dev/null")
                  .c_str());
  return readBytes(out);
}

} // namespace

// ffmpeg's JPEG payloads (in-band tables) rebuild into pictures that decode to the same pixels as
// the pictures ffmpeg started from: the rebuilt tables and headers are right.
TEST_F(FromFfmpeg, JpegPicturesDecodeAsTheOriginals) {
  const std::string src = "-f lavfi -i testsrc2=size=320x240:rate=10 -t 0.4 -c:v mjpeg -huffman default -pix_fmt yuvj420p -q:v 5";
  ASSERT_NO_FATAL_FAILURE(ffmpeg(dir, src + " -f mjpeg '" + dir.path("v.mjpeg") + "'"));
  ASSERT_NO_FATAL_FAILURE(rtp.capture(dir, src + " -f rtp", sdp()));
  NodeList list;
  CodecRecord codec = {};
  Bytes rebuilt;
  const auto frames = rtp.frames();
  ASSERT_EQ(4u, frames.size());
  for (const auto& frame : frames) {
    EXPECT_EQ(26, frame[0].payloadType);
    const Rebuilt r = depay(list, frame, [&](PayloadNode* n, int c) { return T().depayJpeg(n, c, &codec); });
    ASSERT_EQ(depayFrameDone, r.status);
    rebuilt.insert(rebuilt.end(), r.frame.begin(), r.frame.end());
  }
  EXPECT_EQ(320, codec.width);
  EXPECT_EQ(240, codec.height);
  EXPECT_EQ(1, codec.keyFrame);
  writeBytes(dir.path("rebuilt.mjpeg"), rebuilt);
  const Bytes want = decodePictures(dir, dir.path("v.mjpeg"));
  ASSERT_EQ(320u * 240 * 3 / 2 * 4, want.size());
  EXPECT_TRUE(want == decodePictures(dir, dir.path("rebuilt.mjpeg")));
}

// MPEG-4 from ffmpeg carries its configuration only in the session description; key frames get it
// in front, and the picture size is read from it.
TEST_F(FromFfmpeg, Mpeg4KeyFramesGetTheConfiguration) {
  const std::string src = "-f lavfi -i testsrc2=size=176x144:rate=25 -t 0.4 -c:v mpeg4 -g 5 -flags +global_header";
  ASSERT_NO_FATAL_FAILURE(rtp.capture(dir, src + " -f rtp", sdp()));
  const std::string text = readText(sdp());
  CSdpParser parser;
  ASSERT_EQ(0, parser.attach(text.c_str()));
  CSdpHelper helper(&parser);
  uint8_t config[1024];
  Mpeg4Config cfg;
  const int n = helper.getMpeg4Config(config, sizeof config, &cfg);
  ASSERT_GT(n, 0);
  CodecRecord codec = {};
  std::memcpy(codec.config, config, static_cast<size_t>(n));
  codec.configLength = n;
  NodeList list;
  const auto frames = rtp.frames();
  ASSERT_EQ(10u, frames.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    const Rebuilt r = depay(list, frames[i], [&](PayloadNode* nd, int c) { return T().depayMpeg4(nd, c, &codec); });
    ASSERT_EQ(depayFrameDone, r.status);
    Bytes sent;
    for (const RtpPacket& p : frames[i]) sent.insert(sent.end(), p.payload.begin(), p.payload.end());
    const bool key = i % 5 == 0;
    EXPECT_EQ(key ? 1 : 0, codec.keyFrame);
    EXPECT_EQ(key ? concat({Bytes(config, config + n), sent}) : sent, r.frame) << "frame " << i;
  }
  EXPECT_EQ(176, codec.width);
  EXPECT_EQ(144, codec.height);
}

namespace {

Bytes stapA(std::initializer_list<Bytes> units) {
  Bytes out{0x78};
  for (const Bytes& u : units) {
    out.push_back(static_cast<uint8_t>(u.size() >> 8));
    out.push_back(static_cast<uint8_t>(u.size()));
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

RtpPacket packetOf(const Bytes& payload) {
  RtpPacket p;
  p.payload = payload;
  return p;
}

} // namespace

// Encoders put 3-byte start codes before the NAL units after the first; each unit still goes out
// as itself, and the zero bytes in front of a start code are not part of the unit before it.
TEST(Payloaders, H264ThreeByteStartCodesCutUnits) {
  const Bytes code3{0, 0, 1}, code4{0, 0, 0, 1};
  const Bytes aud{0x09, 0xF0}, sps = nal(0x67, 20, 0x42), pps = nal(0x68, 5, 0x44), sei = nal(0x06, 30, 0x66);
  Bytes bigIdr = nal(0x65, 3100), bigP = nal(0x41, 1441);
  for (size_t i = 1; i < bigIdr.size(); ++i) bigIdr[i] = static_cast<uint8_t>(i * 7 + 1);
  for (size_t i = 1; i < bigP.size(); ++i) bigP[i] = static_cast<uint8_t>(i * 5 + 3);
  bigP[1] = 0xE0; // first_mb_in_slice 0, slice_type 0 (P)
  const Bytes idr = nal(0x65, 200, 0x55), p = nal(0x21, 90, 0x77);
  const struct {
    const char* name;
    Bytes frame;
    std::vector<Bytes> units;
  } cases[] = {
      {"AUD then small IDR", concat({code4, aud, code3, idr}), {aud, idr}},
      {"AUD then IDR in FU-A", concat({code4, aud, code3, bigIdr}), {aud, bigIdr}},
      {"AUD then P slice in FU-A", concat({code4, aud, code3, bigP}), {aud, bigP}},
      {"AUD then small P slice", concat({code4, aud, code3, p}), {aud, p}},
      {"parameter sets and SEI", concat({code4, sps, code3, pps, code3, sei, code3, idr}), {sps, pps, sei, idr}},
      {"first code short", concat({code3, aud, code3, sps, code3, idr}), {aud, sps, idr}},
      {"zero bytes before a code", concat({code4, aud, {0}, code3, sei, {0, 0, 0}, code3, idr}), {aud, sei, idr}},
      {"adjacent codes", concat({code4, aud, code4, code3, idr}), {aud, idr}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NodeList list, in;
    const int n = T().payH264(list.first(), c.frame.data(), static_cast<int>(c.frame.size()), 0);
    EXPECT_GT(n, 0);
    if (n <= 0) continue;
    const std::vector<Bytes> payloads = payloadsOfList(list, n);
    for (const Bytes& pl : payloads) EXPECT_LE(pl.size(), 1440u);
    EXPECT_EQ(c.units, unitsOfPayloads(payloads));
    // The depayloader rebuilds the frame with every unit behind a 4-byte start code.
    std::vector<RtpPacket> packets;
    for (const Bytes& pl : payloads) packets.push_back(packetOf(pl));
    CodecRecord codec = {};
    const Rebuilt r = depay(in, packets, [&](PayloadNode* nd, int k) { return T().depayH264(nd, k, &codec, 0); });
    EXPECT_EQ(depayFrameDone, r.status);
    Bytes want;
    for (const Bytes& u : c.units) want = concat({want, withCode(u)});
    EXPECT_EQ(want, r.frame);
  }
}

// Parameter sets met in one frame are kept and put in front of later key frames that lack them.
TEST(Depayloaders, H264ParameterSetsAcrossFrames) {
  ScratchDir dir;
  ASSERT_NO_FATAL_FAILURE(ffmpeg(dir, "-f lavfi -i testsrc2=size=320x240:rate=25 -t 0.2 -pix_fmt yuv420p -c:v libx264 "
                                      "-g 2 -bf 0 -f h264 '" + dir.path("v.h264") + "'"));
  const std::vector<Bytes> aus = accessUnits(readBytes(dir.path("v.h264")), false);
  const std::vector<Bytes> first = nalPayloads(aus[0]);
  Bytes sps, pps, idr;
  for (const Bytes& u : first) {
    if ((u[0] & 0x1F) == 7) sps = u;
    if ((u[0] & 0x1F) == 8) pps = u;
    if ((u[0] & 0x1F) == 5) idr = u;
  }
  ASSERT_FALSE(sps.empty());
  NodeList list;
  CodecRecord codec = {};
  auto h264 = [&](PayloadNode* n, int c) { return T().depayH264(n, c, &codec, 0); };

  // A STAP-A of SPS and PPS, then the IDR: a key frame not prefixed with the stored sets.
  Rebuilt r = depay(list, {packetOf(stapA({sps, pps})), packetOf(idr)}, h264);
  EXPECT_EQ(depayFrameDone, r.status);
  EXPECT_EQ(concat({withCode(sps), withCode(pps), withCode(idr)}), r.frame);
  EXPECT_EQ(concat({withCode(sps), withCode(pps)}), Bytes(codec.config, codec.config + codec.configLength));
  EXPECT_EQ(320, codec.width);

  // Parameter sets alone, then an SEI alone, say what they are.
  EXPECT_EQ(depayParameterSetsOnly, depay(list, {packetOf(sps), packetOf(pps)}, h264).status);
  EXPECT_EQ(depaySeiOnly, depay(list, {packetOf(nal(0x06, 10))}, h264).status);

  // A later IDR without them gets the stored ones in front.
  r = depay(list, {packetOf(idr)}, h264);
  EXPECT_EQ(1, codec.keyFrame);
  EXPECT_EQ(concat({withCode(sps), withCode(pps), withCode(idr)}), r.frame);
  // A P frame does not.
  const Bytes p = nalPayloads(aus[1]).back();
  r = depay(list, {packetOf(p)}, h264);
  EXPECT_EQ(0, codec.keyFrame);
  EXPECT_EQ(withCode(p), r.frame);

  // Unknown aggregation types and truncated aggregates are errors.
  EXPECT_EQ(-2, depay(list, {packetOf(nal(0x79, 10))}, h264).status);
  Bytes cut = stapA({sps});
  cut[2] = 0x7F;
  EXPECT_EQ(-1, depay(list, {packetOf(cut)}, h264).status);
  EXPECT_EQ(-1, depay(list, {packetOf(Bytes{0x65})}, h264).status);
}

// Annex B data carried in one payload is cut at 3-byte start codes too: the parameter sets are
// kept exactly and the slice behind them makes the frame a key frame.
TEST(Depayloaders, H264AnnexBDataWithThreeByteStartCodes) {
  const Bytes code3{0, 0, 1}, code4{0, 0, 0, 1};
  const Bytes sps = nal(0x67, 12, 0x42), pps = nal(0x68, 4, 0x44), idr = nal(0x65, 60, 0x55);
  const Bytes body = concat({sps, code3, pps, {0, 0}, code3, idr});
  const struct {
    const char* name;
    Bytes payload;
  } cases[] = {
      {"raw data, short first code", concat({code3, body})},
      {"raw data, long first code", concat({code4, body})},
      {"FU-A carrying raw data", concat({{0x7C, 0x80}, code3, body})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NodeList list;
    CodecRecord codec = {};
    EXPECT_EQ(depayFrameDone, depay(list, {packetOf(c.payload)}, [&](PayloadNode* n, int k) { return T().depayH264(n, k, &codec, 0); }).status);
    EXPECT_EQ(1, codec.keyFrame);
    const Bytes config = concat({code4, sps, code4, pps});
    EXPECT_EQ(config, Bytes(codec.config, codec.config + codec.configLength));
  }
}

// Field-coded streams: the SPS gives the frame height once; the first slice of a key frame says
// whether the pictures are fields.
TEST(Depayloaders, H264FieldPicturesKeepTheFrameHeight) {
  BitWriter w;
  w.u(8, 77);
  w.u(8, 0);
  w.u(8, 30);
  w.ue(0);
  w.ue(0); // log2_max_frame_num 4
  w.ue(2);
  w.ue(1);
  w.u(1, 0);
  w.ue(21);
  w.ue(8); // 9 map units: 288 lines in two fields
  w.u(1, 0);
  w.u(1, 0);
  w.u(1, 1);
  w.u(1, 0);
  w.u(1, 0);
  const Bytes sps = w.rbspToNal(0x67);
  const Bytes pps = {0x68, 0xCE, 0x38, 0x80};
  BitWriter s;
  s.ue(0);
  s.ue(7);
  s.ue(0);
  s.u(4, 0);
  s.u(1, 1); // field_pic_flag
  s.u(1, 0);
  const Bytes slice = s.rbspToNal(0x65);
  NodeList list;
  CodecRecord codec = {};
  const Rebuilt r = depay(list, {packetOf(sps), packetOf(pps), packetOf(slice)},
                          [&](PayloadNode* n, int c) { return T().depayH264(n, c, &codec, 0); });
  EXPECT_EQ(depayFrameDone, r.status);
  EXPECT_EQ(352, codec.width);
  EXPECT_EQ(288, codec.height);
  EXPECT_EQ(0, codec.progressive);
}

// A real x264 stream with access unit delimiters: each payload carries one of the stream's NAL
// units (the delimiter alone, type 9, then the slice as type 5 or 1), and the rebuilt stream
// decodes to the same pictures.
TEST(RoundTrip, X264UnitsGoOutOneByOne) {
  ScratchDir dir;
  ASSERT_NO_FATAL_FAILURE(ffmpeg(dir, "-f lavfi -i testsrc2=size=320x240:rate=25 -t 2 -c:v libx264 -x264-params aud=1 "
                                      "-bf 0 -f h264 '" + dir.path("v.h264") + "'"));
  const std::vector<Bytes> aus = accessUnits(readBytes(dir.path("v.h264")), false);
  ASSERT_EQ(50u, aus.size());
  CodecRecord codec = {};
  Bytes rebuilt;
  for (size_t k = 0; k < aus.size(); ++k) {
    SCOPED_TRACE(k);
    NodeList out, in;
    const int n = T().payH264(out.first(), aus[k].data(), static_cast<int>(aus[k].size()), 0);
    ASSERT_GT(n, 1);
    const std::vector<Bytes> payloads = payloadsOfList(out, n);
    const std::vector<Bytes> units = unitsOfPayloads(payloads);
    EXPECT_EQ(nalPayloads(aus[k]), units);
    ASSERT_FALSE(units.empty());
    EXPECT_EQ(9, units.front()[0] & 0x1F);
    const int sliceType = units.back()[0] & 0x1F;
    EXPECT_TRUE(sliceType == (k == 0 ? 5 : 1)) << sliceType;
    std::vector<RtpPacket> packets;
    for (const Bytes& p : payloads) packets.push_back(packetOf(p));
    const Rebuilt r = depay(in, packets, [&](PayloadNode* nd, int c) { return T().depayH264(nd, c, &codec, 0); });
    EXPECT_EQ(depayFrameDone, r.status);
    rebuilt = concat({rebuilt, r.frame});
  }
  writeBytes(dir.path("rebuilt.h264"), rebuilt);
  const Bytes want = decodePictures(dir, dir.path("v.h264"), "h264");
  ASSERT_EQ(320u * 240 * 3 / 2 * 50, want.size());
  EXPECT_TRUE(want == decodePictures(dir, dir.path("rebuilt.h264"), "h264"));
}

// Every payloader's payloads go through the matching depayloader back to the frame.
TEST(RoundTrip, PayloadersAndDepayloadersAgree) {
  ScratchDir dir;
  ASSERT_NO_FATAL_FAILURE(ffmpeg(dir, "-f lavfi -i testsrc2=size=2048x1536:rate=1 -frames:v 1 -c:v mjpeg -huffman default "
                                      "-pix_fmt yuvj420p -q:v 3 -f mjpeg '" + dir.path("big.jpg") + "'"));
  ASSERT_NO_FATAL_FAILURE(ffmpeg(dir, "-f lavfi -i testsrc2=size=640x480:rate=1 -frames:v 1 -c:v mjpeg -huffman default "
                                      "-pix_fmt yuvj420p -q:v 3 -f mjpeg '" + dir.path("small.jpg") + "'"));
  ASSERT_NO_FATAL_FAILURE(ffmpeg(dir, "-f lavfi -i testsrc2=size=640x360:rate=25 -t 0.2 -pix_fmt yuv420p -c:v libx264 "
                                      "-f h264 '" + dir.path("v.h264") + "'"));
  for (const char* name : {"big.jpg", "small.jpg"}) {
    SCOPED_TRACE(name);
    const Bytes jpeg = readBytes(dir.path(name));
    NodeList out, in;
    const int n = T().payJpeg(out.first(), jpeg.data(), static_cast<int>(jpeg.size()));
    ASSERT_GT(n, 1);
    const bool big = std::string(name) == "big.jpg";
    std::vector<RtpPacket> packets;
    for (int i = 0; i < n; ++i) {
      PayloadNode* node = out.at(i);
      RtpPacket p;
      p.extension.assign(node->prefix, node->prefix + node->prefixLength);
      EXPECT_EQ(big, !p.extension.empty());
      if (big) {
        EXPECT_EQ(i == 0 ? 0xD8 : 0xFF, p.extension[1]);
      }
      const Bytes all = out.bytesOf(i);
      ASSERT_LE(all.size() - p.extension.size(), 1440u);
      p.payload.assign(all.begin() + static_cast<long>(p.extension.size()), all.end());
      EXPECT_EQ(big ? 0 : 80, p.payload[6]);
      packets.push_back(p);
    }
    CodecRecord codec = {};
    const Rebuilt r = depay(in, packets, [&](PayloadNode* nd, int c) { return T().depayJpeg(nd, c, &codec); }, true);
    ASSERT_EQ(depayFrameDone, r.status);
    EXPECT_EQ(big ? 2048 : 640, codec.width);
    writeBytes(dir.path("rebuilt.jpg"), r.frame);
    EXPECT_TRUE(decodePictures(dir, dir.path(name)) == decodePictures(dir, dir.path("rebuilt.jpg")));
  }
  for (const Bytes& au : accessUnits(readBytes(dir.path("v.h264")), false)) {
    NodeList out, in;
    const int n = T().payH264(out.first(), au.data(), static_cast<int>(au.size()), 0);
    ASSERT_GT(n, 0);
    std::vector<RtpPacket> packets;
    for (int i = 0; i < n; ++i) packets.push_back(packetOf(out.bytesOf(i)));
    CodecRecord codec = {};
    // x264 puts 3-byte start codes before later units; the rebuilt frame has 4-byte ones.
    EXPECT_EQ(withLongStartCodes(au), depay(in, packets, [&](PayloadNode* nd, int c) { return T().depayH264(nd, c, &codec, 0); }).frame);
  }
  // AAC at the rates of the ADTS table, 2 channels, 700 bytes.
  const std::pair<int, uint8_t> rates[] = {{48000, 3}, {44100, 4}, {24000, 6}, {12000, 9}, {8000, 11}};
  for (const auto& rate : rates) {
    SCOPED_TRACE(rate.first);
    Bytes adts(700, 0x5C);
    const uint8_t header[7] = {0xFF, 0xF1, static_cast<uint8_t>(0x40 | (rate.second << 2)), 0x80, 0x57, 0x9F, 0xFC};
    std::memcpy(adts.data(), header, 7);
    NodeList out, in;
    ASSERT_EQ(1, T().payAac(out.first(), adts.data(), 700));
    const int clock = rate.first;
    EXPECT_EQ(adts, depay(in, {packetOf(out.bytesOf(0))}, [clock](PayloadNode* nd, int c) { return T().depayAac(nd, c, clock, 2); }).frame);
  }
}

TEST(Depayloaders, MalformedPayloadsAreRefused) {
  NodeList list;
  CodecRecord codec = {};
  struct Case {
    const char* what;
    Bytes payload;
    std::function<int(PayloadNode*, int)> f;
  };
  const Case cases[] = {
      {"AAC shorter than its headers", {0x00, 0x20, 0x06, 0x08}, [](PayloadNode* n, int c) { return T().depayAac(n, c, 8000, 1); }},
      {"AAC sizes beyond the data", {0x00, 0x20, 0x00, 0x50, 0x00, 0x50, 1, 2}, [](PayloadNode* n, int c) { return T().depayAac(n, c, 8000, 1); }},
      {"MPEG audio without its header", {0, 0}, [](PayloadNode* n, int c) { return T().depayMpegAudio(n, c); }},
      {"auxiliary without its prefix", {5, 0, 0}, [](PayloadNode* n, int c) {
         int sub = 0;
         return T().depayAuxiliary(n, c, &sub);
       }},
      {"JPEG type 3", {0, 0, 0, 0, 3, 50, 40, 30, 1, 2}, [&](PayloadNode* n, int c) { return T().depayJpeg(n, c, &codec); }},
      {"JPEG tables beyond the data", {0, 0, 0, 0, 1, 255, 40, 30, 0, 0, 0, 128, 1}, [&](PayloadNode* n, int c) { return T().depayJpeg(n, c, &codec); }},
      {"JPEG in-band tables never sent", {0, 0, 0, 0, 1, 255, 40, 30, 0, 0, 0, 0, 1}, [&](PayloadNode* n, int c) { return T().depayJpeg(n, c, &codec); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_LT(depay(list, {packetOf(k.payload)}, k.f).status, 0);
  }
}
