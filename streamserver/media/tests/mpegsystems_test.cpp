// MPEG-2 systems: the byte layout of transport and program streams, the demultiplexer and PES
// collector over our own and ffmpeg's transport streams, and the elementary-stream probes.
#include "MediaTools.h"
#include "StreamSvr/MpegSystems.h"

#include <gtest/gtest.h>

using namespace Orvex::StreamSvr;
using namespace StreamSvrTest;

namespace {

// The PID has 13 bits: five from byte 1 and eight from byte 2. Bytes 0x50 0x01 give 0x1001, with
// the unit start bit masked off.
int pidOf(const uint8_t* p) { return ((p[1] & 0x1F) << 8) | p[2]; }
bool unitStart(const uint8_t* p) { return (p[1] & 0x40) != 0; }
int continuityOf(const uint8_t* p) { return p[3] & 0x0F; }
// Offset of the payload in the packet.
int payloadAt(const uint8_t* p) { return (p[3] & 0x20) ? 5 + p[4] : 4; }

// One program with video as stream 0, which also carries the PCR, and audio as stream 1. Zero
// initialisation starts the continuity counters at 0.
TsMuxDesc tsDesc(int video, int audio) {
  TsMuxDesc d = {};
  d.programCount = 1;
  d.programs[0].streamCount = 2;
  d.programs[0].pcrStream = 0;
  d.programs[0].streams[0].muxCode = video;
  d.programs[0].streams[1].muxCode = audio;
  return d;
}

// A four-byte start code, one NAL header byte and filler that cannot form another start code. The
// default 0x65 is an IDR slice. The size must be at least 5.
Bytes h264Frame(size_t size, uint8_t nalHeader = 0x65) {
  Bytes f(size, 0x5A);
  f[0] = 0;
  f[1] = 0;
  f[2] = 0;
  f[3] = 1;
  f[4] = nalHeader;
  return f;
}

// The descriptor is taken by reference because the muxer advances its continuity counters, so
// successive calls must share it to form one stream. A refused frame comes back as an empty
// buffer.
Bytes tsMuxFrame(TsMuxDesc& d, const Bytes& frame, int stream, bool tables, uint64_t pts) {
  Bytes out(1 << 20);
  MuxFrame f = {0, stream, frame.data(), static_cast<int32_t>(frame.size()), tables ? 1 : 0, pts, 0, nullptr, nullptr};
  const int n = tsMux(&f, out.data(), static_cast<int>(out.size()), &d);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// Joins the 33 timestamp bits, which are split 3, 8, 7, 8 and 7 with marker bits between them. For
// 90000 the last three parts are 2, 191 and 16: 2 * 32768 + 191 * 128 + 16.
uint64_t pesTime(const uint8_t* p) {
  return (uint64_t(p[0] & 0x0E) << 29) | (uint64_t(p[1]) << 22) | (uint64_t(p[2] & 0xFE) << 14) | (uint64_t(p[3]) << 7) |
         (p[4] >> 1);
}

} // namespace

TEST(TsMux, SmallFrameWithTablesMakesPatPmtAndOnePesPacket) {
  TsMuxDesc d = tsDesc(muxH264, muxAacAdts);
  const Bytes frame = h264Frame(100);
  const Bytes ts = tsMuxFrame(d, frame, 0, true, 90000);
  // Three packets of 188 bytes: PAT, PMT and a single one for the frame, which takes 125 bytes
  // with its headers.
  ASSERT_EQ(564u, ts.size());
  const uint8_t* pat = ts.data();
  const uint8_t* pmt = pat + 188;
  const uint8_t* pes = pmt + 188;
  EXPECT_EQ(0, pidOf(pat));
  EXPECT_EQ(0x1001, pidOf(pmt));
  EXPECT_EQ(0x100, pidOf(pes));
  for (const uint8_t* p : {pat, pmt, pes}) EXPECT_TRUE(unitStart(p));

  // PAT: the section ends with the packet; one program on PMT PID 0x1001.
  const uint8_t* s = pat + payloadAt(pat) + 1;
  // Three bytes up to the length field, then 13: five of table header, four for the one program
  // and four of CRC.
  EXPECT_EQ(pat + 188, s + 3 + 13);
  EXPECT_EQ(0x00, s[0]);
  EXPECT_EQ(13, ((s[1] & 0x0F) << 8) | s[2]);
  EXPECT_EQ(16, (s[3] << 8) | s[4]);
  EXPECT_EQ(1, (s[8] << 8) | s[9]);
  EXPECT_EQ(0x1001, ((s[10] & 0x1F) << 8) | s[11]);

  // PMT: video 0x1B on 0x100, audio 0x0F on 0x101, PCR on the video PID.
  s = pmt + payloadAt(pmt) + 1;
  // The same 13 bytes of fixed fields as in the PAT, plus five for each of the two streams.
  EXPECT_EQ(pmt + 188, s + 3 + 13 + 10);
  EXPECT_EQ(0x02, s[0]);
  EXPECT_EQ(0x100, ((s[8] & 0x1F) << 8) | s[9]);
  // The top three bits of each PID field are reserved and set, so PID 0x100 reads as 0xE1 0x00.
  // The 0xF0 0x00 behind it is an empty descriptor length.
  EXPECT_EQ(Bytes({0x1B, 0xE1, 0x00, 0xF0, 0x00, 0x0F, 0xE1, 0x01, 0xF0, 0x00}), Bytes(s + 12, s + 22));

  // PES: 19-byte header, the access unit delimiter, then the frame, right-aligned behind the PCR.
  const int at = payloadAt(pes);
  // 125 is 19 + 6 + 100. The remaining space in front is taken up by the adaptation field, so the
  // payload ends exactly with the packet.
  EXPECT_EQ(188 - 125, at);
  EXPECT_EQ(0x10, pes[5]);
  const uint8_t* h = pes + at;
  // The PES length 119 leaves out the first six of the 125 bytes. 0xC0 announces both PTS and DTS,
  // which fill the 10 header bytes that follow.
  EXPECT_EQ(Bytes({0, 0, 1, 0xE0, 0, 119, 0x80, 0xC0, 10}), Bytes(h, h + 9));
  EXPECT_EQ(90000u, pesTime(h + 9));
  EXPECT_EQ(90000u, pesTime(h + 14));
  // The upper four bits tell the two stamps apart: 3 for a PTS that is followed by a DTS, 1 for
  // the DTS itself.
  EXPECT_EQ(0x30, h[9] & 0xF0);
  EXPECT_EQ(0x10, h[14] & 0xF0);
  EXPECT_EQ(Bytes({0, 0, 0, 1, 9, 0xF0}), Bytes(h + 19, h + 25));
  EXPECT_EQ(frame, Bytes(h + 25, pes + 188));
  // The PCR base is 33 bits without markers: four whole bytes and the top bit of the fifth.
  const uint64_t pcr = (uint64_t(pes[6]) << 25) | (uint64_t(pes[7]) << 17) | (uint64_t(pes[8]) << 9) | (uint64_t(pes[9]) << 1) |
                       (pes[10] >> 7);
  EXPECT_EQ(90000u, pcr);
}

TEST(TsMux, LargeFrameCutIntoContinuationPackets) {
  TsMuxDesc d = tsDesc(muxH264, muxAacAdts);
  Bytes frame = h264Frame(1000);
  // Counting bytes make a swapped, repeated or missing chunk visible, since packet payloads of 182
  // bytes do not line up with the pattern's period of 256.
  for (size_t i = 5; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i);
  const Bytes ts = tsMuxFrame(d, frame, 0, false, 0);
  ASSERT_EQ(6u * 188, ts.size()); // 1 + ceil((1025 - 176) / 182)
  Bytes pes;
  for (int i = 0; i < 6; ++i) {
    const uint8_t* p = ts.data() + 188 * i;
    EXPECT_EQ(i == 0, unitStart(p));
    EXPECT_EQ(i, continuityOf(p));
    // Byte 5 is the adaptation field's flags. Continuation packets also have such a field, two
    // bytes long, which is why they carry 182 bytes and not 184.
    EXPECT_EQ(i == 0 ? 0x10 : 0x00, p[5]) << "PCR only in the first packet";
    pes.insert(pes.end(), p + payloadAt(p), p + 188);
  }
  EXPECT_EQ(frame, Bytes(pes.begin() + 25, pes.end()));
  // The counter holds the value for the next packet: six packets used 0 to 5.
  EXPECT_EQ(6, d.programs[0].streams[0].continuity);
  // The audio stream counts on its own.
  const Bytes audio = tsMuxFrame(d, Bytes(50, 0xFF), 1, false, 0);
  ASSERT_EQ(188u, audio.size());
  EXPECT_EQ(0x101, pidOf(audio.data()));
  // The PES stream id of the audio is 0xC0 plus its stream index 1.
  EXPECT_EQ(0xC1, audio[payloadAt(audio.data()) + 3]);
  EXPECT_EQ(0, continuityOf(audio.data()));
}

TEST(TsMux, DelimiterOnlyInFrontOfFourByteStartCodes) {
  struct Case {
    const char* what;
    Bytes frame;
    int mux;
    bool delimiter;
  };
  Bytes threeByte(40, 0x11);
  threeByte[0] = 0;
  threeByte[1] = 0;
  threeByte[2] = 1;
  threeByte[3] = 0x65;
  const Case cases[] = {
      {"slice", h264Frame(40), muxH264, true},
      {"own delimiter", h264Frame(40, 0x09), muxH264, false},
      {"three-byte start code", threeByte, muxH264, false},
      {"MPEG-4 video", h264Frame(40), muxMpeg4, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TsMuxDesc d = tsDesc(k.mux, muxAacAdts);
    const Bytes ts = tsMuxFrame(d, k.frame, 0, false, 0);
    ASSERT_EQ(188u, ts.size());
    const uint8_t* h = ts.data() + payloadAt(ts.data());
    // The payload is right-aligned, so its length is the distance to the packet's end: 65 bytes
    // with a delimiter, 59 without.
    EXPECT_EQ(k.delimiter ? 19u + 6 + 40 : 19u + 40, static_cast<size_t>(ts.data() + 188 - h));
  }
}

TEST(TsMux, RefusedFramesLeaveTheCountersAlone) {
  TsMuxDesc d = tsDesc(muxH264, muxAacAdts);
  const Bytes frame = h264Frame(1000);
  // The frame needs six packets and the tables two more, so room for five is too little. The
  // counters must stay at 0, or the next frame accepted would look like one after packet loss.
  Bytes out(5 * 188);
  MuxFrame f = {0, 0, frame.data(), 1000, 1, 0, 0, nullptr, nullptr};
  EXPECT_EQ(-1, tsMux(&f, out.data(), static_cast<int>(out.size()), &d));
  EXPECT_EQ(0, d.programs[0].streams[0].continuity);
  EXPECT_EQ(0, d.tableContinuity);
  // The descriptor has streams 0 and 1 only. The buffer is enlarged as well, so that the index is
  // the reason for the refusal and not the space.
  f.stream = 2;
  out.resize(1 << 16);
  EXPECT_EQ(-1, tsMux(&f, out.data(), static_cast<int>(out.size()), &d));
  f.stream = 0;
  f.length = 0;
  EXPECT_EQ(-1, tsMux(&f, out.data(), static_cast<int>(out.size()), &d));
  EXPECT_EQ(-1, tsMux(nullptr, out.data(), static_cast<int>(out.size()), &d));
}

namespace {

// Receives the muxer's output callbacks. The static function gets its object back through the user
// pointer and copies the bytes, so the pieces stay valid whatever happens to the output buffer.
struct Pieces {
  std::vector<Bytes> list;
  static void add(const uint8_t* p, int n, void* user) { static_cast<Pieces*>(user)->list.emplace_back(p, p + n); }
};

} // namespace

TEST(PsMux, PackSystemHeaderStreamMapAndPesPieces) {
  PsMuxDesc d = {1, 2, 12345, {muxH264, muxAacAdts}};
  Bytes frame(20000);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 7);
  Pieces pieces;
  MuxFrame f = {0, 0, frame.data(), 20000, 0, 3600, 8000, &Pieces::add, &pieces};
  Bytes out(1 << 16);
  const int n = psMux(&f, out.data(), static_cast<int>(out.size()), &d);
  // Three headers of 14, 18 and 24 bytes, then 20000 bytes cut at 8000 into three PES packets,
  // each with a 19-byte header.
  ASSERT_EQ(14 + 18 + 24 + 3 * 19 + 20000, n);
  std::vector<size_t> sizes;
  Bytes joined;
  for (const Bytes& p : pieces.list) {
    sizes.push_back(p.size());
    joined.insert(joined.end(), p.begin(), p.end());
  }
  EXPECT_EQ(std::vector<size_t>({14, 18, 24, 8019, 8019, 4019}), sizes);
  // The callbacks deliver the same bytes in the same order as the output buffer, so a caller can
  // use either.
  EXPECT_EQ(Bytes(out.begin(), out.begin() + n), joined);

  const Bytes& pack = pieces.list[0];
  EXPECT_EQ(Bytes({0, 0, 1, 0xBA}), Bytes(pack.begin(), pack.begin() + 4));
  // The mask keeps the fixed bits of the byte, the leading 01 and one marker, and leaves out the
  // clock bits between them.
  EXPECT_EQ(0x44, pack[4] & 0xC4);
  // The mux rate is 22 bits wide, spread over three bytes, with two marker bits below it.
  EXPECT_EQ(12345u, (uint32_t(pack[10]) << 14) | (uint32_t(pack[11]) << 6) | (pack[12] >> 2));
  const Bytes& system = pieces.list[1];
  EXPECT_EQ(12, (system[4] << 8) | system[5]);
  EXPECT_EQ(1, system[9] >> 2) << "audio bound";
  EXPECT_EQ(1, system[10] & 0x1F) << "video bound";
  // Buffer bounds for all audio and all video streams. The audio bound is 64 units of 128 bytes,
  // 8192 in all; the video entry has the scale bit set, so its 0x200 counts units of 1024.
  EXPECT_EQ(Bytes({0xB8, 0xC0, 64, 0xB9, 0xE2, 0x00}), Bytes(system.begin() + 12, system.end()));
  const Bytes& map = pieces.list[2];
  EXPECT_EQ(14, (map[4] << 8) | map[5]);
  // Two entries of four bytes each, without descriptors.
  EXPECT_EQ(8, (map[10] << 8) | map[11]);
  EXPECT_EQ(Bytes({0x1B, 0xE0, 0, 0, 0x00, 0xC1, 0, 0, 0, 0, 0, 0}), Bytes(map.begin() + 12, map.end()));
  const Bytes& last = pieces.list[5];
  EXPECT_EQ(Bytes({0, 0, 1, 0xE0}), Bytes(last.begin(), last.begin() + 4));
  // The last piece holds the 4000 bytes left over: 13 more of header after the length field make
  // 4013.
  EXPECT_EQ(4013, (last[4] << 8) | last[5]);
  EXPECT_EQ(3600u, pesTime(last.data() + 9));
  EXPECT_EQ(Bytes(frame.begin() + 16000, frame.end()), Bytes(last.begin() + 19, last.end()));
}

TEST(PsMux, PayloadLimitsAndRefusals) {
  PsMuxDesc d = {1, 2, 0, {muxMpeg4, muxFirstAudio}};
  const Bytes frame(2500, 1);
  Pieces pieces;
  // The requested piece size of 10 is raised to 1000, so 2500 bytes go out as 1000, 1000 and 500,
  // which accounts for the three PES headers in the total.
  MuxFrame f = {0, 0, frame.data(), 2500, 0, 0, 10, &Pieces::add, &pieces};
  Bytes out(1 << 16);
  EXPECT_EQ(14 + 18 + 24 + 3 * 19 + 2500, psMux(&f, out.data(), static_cast<int>(out.size()), &d)) << "clamped to 1000";
  d.required = 0;
  EXPECT_EQ(-1, psMux(&f, out.data(), static_cast<int>(out.size()), &d));
  d.required = 1;
  EXPECT_EQ(-1, psMux(&f, out.data(), 100, &d));
}

namespace {

// Feeds a transport stream through the demultiplexer and collects stream 0 into frames, cut
// where the demultiplexer reports the next access unit (H.264) or at every new PES otherwise.
std::vector<Bytes> demuxFrames(const Bytes& ts, TsDemuxState* st = nullptr) {
  TsDemuxState local = {};
  if (!st) st = &local;
  Bytes buffer(1 << 20);
  PesCollector c = {buffer.data(), static_cast<int32_t>(buffer.size()), 0, 0, 0};
  std::vector<Bytes> frames;
  for (size_t at = 0; at + 188 <= ts.size(); at += 188) {
    const uint8_t* p = ts.data() + at;
    const int r = tsDemux(st, p);
    EXPECT_GE(r, -2);
    // A packet on a PID outside the tables gives a nonzero result and is passed over; table
    // packets return 0 but leave payload at 0.
    if (r != 0 || !st->payload || st->currentStream != 0) continue;
    const bool h264 = st->programs[0].streams[0].type == demuxH264;
    const bool cut = h264 ? st->frameComplete != 0 : unitStart(p);
    // The cut comes before the collect because this packet already belongs to the next frame.
    if (cut && c.size > 0) {
      frames.emplace_back(buffer.begin(), buffer.begin() + c.size);
      c.size = 0;
    }
    EXPECT_EQ(0, pesCollect(&c, p, 188));
  }
  // No later packet arrives to cut off the last frame, so it is taken here.
  if (c.size > 0) frames.emplace_back(buffer.begin(), buffer.begin() + c.size);
  return frames;
}

class FfmpegStreams : public ::testing::Test {
protected:
  ScratchDir dir;
};

} // namespace

// Our own transport stream read back: every frame as it went in, its delimiter taken out again.
TEST_F(FfmpegStreams, OwnTransportStreamReadsBackFrameByFrame) {
  // A fatal failure inside the helper would only leave the helper; this wrapper ends the test too.
  // Two slices per picture check that a second slice does not start a new frame.
  ASSERT_NO_FATAL_FAILURE(ffmpeg(dir, "-f lavfi -i testsrc2=size=320x240:rate=25 -t 1 -pix_fmt yuv420p -c:v libx264 "
                                      "-bf 2 -x264-params slices=2 -f h264 '" + dir.path("v.h264") + "'"));
  const std::vector<Bytes> aus = accessUnits(readBytes(dir.path("v.h264")), false);
  ASSERT_EQ(25u, aus.size());
  TsMuxDesc d = tsDesc(muxH264, muxAacAdts);
  Bytes ts;
  for (size_t i = 0; i < aus.size(); ++i) {
    // 3600 ticks of the 90 kHz clock are one frame at 25 per second. Tables come with every tenth
    // frame, so they also appear in the middle of the stream.
    const Bytes part = tsMuxFrame(d, aus[i], 0, i % 10 == 0, 3600 * i);
    ASSERT_FALSE(part.empty());
    ts.insert(ts.end(), part.begin(), part.end());
  }
  TsDemuxState st = {};
  const std::vector<Bytes> frames = demuxFrames(ts, &st);
  ASSERT_EQ(aus.size(), frames.size());
  for (size_t i = 0; i < aus.size(); ++i) EXPECT_EQ(aus[i], frames[i]) << "frame " << i;
  EXPECT_EQ(0x1001, st.programs[0].pmtPid);
  EXPECT_EQ(2, st.programs[0].streamCount);
  // The last of the 25 frames is number 24, at 40 ms each: 960 ms.
  EXPECT_EQ(24 * 40, st.lastPcrMs);
}

// A continuation packet whose payload happens to begin with a start code is data, not a new PES.
TEST(TsDemux, StartCodeAtAContinuationPacketIsKept) {
  Bytes frame = h264Frame(600);
  // The second packet carries the frame from byte 176 - 25 = 151 on.
  frame[151] = 0;
  frame[152] = 0;
  frame[153] = 1;
  frame[154] = 0x41;
  TsMuxDesc d = tsDesc(muxH264, muxAacAdts);
  const Bytes ts = tsMuxFrame(d, frame, 0, true, 0);
  const std::vector<Bytes> frames = demuxFrames(ts);
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ(frame, frames[0]);
}

TEST(TsDemux, PacketsItRefusesOrPassesOver) {
  TsMuxDesc d = tsDesc(muxH264, muxAacAdts);
  const Bytes ts = tsMuxFrame(d, h264Frame(100), 0, true, 0);
  TsDemuxState st = {};
  // Offset 376 is the third packet, the frame itself, behind PAT and PMT.
  Bytes bad(ts.begin() + 376, ts.end());
  bad[0] = 0x48;
  EXPECT_EQ(-1, tsDemux(&st, bad.data())) << "no sync byte";
  EXPECT_EQ(-2, tsDemux(&st, ts.data() + 376)) << "stream PID before any table";
  EXPECT_EQ(0, tsDemux(&st, ts.data()));
  EXPECT_EQ(0, st.payload);
  // Only once the PMT is read is the stream's PID known; the same packet that gave -2 above is
  // then accepted as payload.
  EXPECT_EQ(0, tsDemux(&st, ts.data() + 188));
  EXPECT_EQ(0, tsDemux(&st, ts.data() + 376));
  EXPECT_EQ(1, st.payload);

  Bytes noPes(ts.begin() + 376, ts.end());
  // Changes the last byte of the 00 00 01 prefix at the start of the PES header.
  noPes[payloadAt(noPes.data()) + 2] = 0x02;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(-1, tsDemux(&st, noPes.data()));
  EXPECT_NE(std::string::npos, ::testing::internal::GetCapturedStdout().find(", invalid pes header.\n"));

  Bytes sit(188, 0xFF);
  sit[0] = 0x47;
  sit[1] = 0x40;
  sit[2] = 0x11;
  sit[3] = 0x10;
  // PID 0x11 is in neither table. The collector reports 0 for this packet too, but stores nothing
  // and does not count it.
  EXPECT_EQ(-2, tsDemux(&st, sit.data()));
  Bytes buffer(1000);
  PesCollector c = {buffer.data(), 1000, 0, 0, 0};
  EXPECT_EQ(0, pesCollect(&c, sit.data(), 188));
  EXPECT_EQ(0, c.size);
  EXPECT_EQ(0, c.packets);
  EXPECT_EQ(-1, pesCollect(&c, sit.data(), 187));
  // The frame of 100 bytes does not fit into 50, which has its own code, unlike a wrong packet
  // length.
  PesCollector tiny = {buffer.data(), 50, 0, 0, 0};
  EXPECT_EQ(-2, pesCollect(&tiny, ts.data() + 376, 188));
}

// The network PID entry of a PAT names no program map.
TEST(TsDemux, NetworkEntryOfThePatIsSkipped) {
  Bytes pat(188, 0xFF);
  // Two entries: program 0 with PID 0x10, then program 1 with PID 0x100. If the first were stored,
  // the check below would find 0x10. The section length 0x11 is 5 + 2 * 4 + 4.
  const uint8_t bytes[] = {0x47, 0x40, 0x00, 0x10, 0x00, 0x00, 0xB0, 0x11, 0x00, 0x01, 0xC1, 0x00, 0x00,
                           0x00, 0x00, 0xE0, 0x10, 0x00, 0x01, 0xE1, 0x00, 0, 0, 0, 0};
  std::memcpy(pat.data(), bytes, sizeof bytes);
  TsDemuxState st = {};
  EXPECT_EQ(0, tsDemux(&st, pat.data()));
  EXPECT_EQ(0x100, st.programs[0].pmtPid);
}

// Program descriptors in front of the stream loop are skipped, not taken for streams.
TEST(TsDemux, ProgramDescriptorsAreSkipped) {
  Bytes pmt(188, 0xFF);
  const uint8_t head[] = {0x47, 0x50, 0x01, 0x10, 0x00};
  std::memcpy(pmt.data(), head, sizeof head);
  // The program descriptors are 6 bytes long, as 0xF0 0x06 says; reading streams right after that
  // field would take 0x05 for a stream type. The second stream has three descriptor bytes of its
  // own.
  const uint8_t section[] = {0x02, 0xB0, 0x20, 0x00, 0x01, 0xC1, 0x00, 0x00, 0xE1, 0x00, 0xF0, 0x06,
                             0x05, 0x04, 0x48, 0x44, 0x4D, 0x56, // registration descriptor
                             0x1B, 0xE1, 0x00, 0xF0, 0x00, 0x0F, 0xE1, 0x01, 0xF0, 0x03, 0x0A, 0x01, 0x00,
                             0x00, 0x00, 0x00, 0x00};
  std::memcpy(pmt.data() + 5, section, sizeof section);
  TsDemuxState st = {};
  // Set by hand so that the PMT is recognised without a PAT before it.
  st.programs[0].pmtPid = 0x1001;
  EXPECT_EQ(0, tsDemux(&st, pmt.data()));
  ASSERT_EQ(2, st.programs[0].streamCount);
  EXPECT_EQ(0x100, st.programs[0].streams[0].pid);
  EXPECT_EQ(demuxH264, st.programs[0].streams[0].type);
  EXPECT_EQ(0x101, st.programs[0].streams[1].pid);
  EXPECT_EQ(demuxOther, st.programs[0].streams[1].type);
}

// ffmpeg's transport streams: H.264 access units come out as ffmpeg wrote them (its delimiters
// taken out), MPEG-2 pictures keep their sequence and picture headers, and the probes agree with
// ffprobe.
TEST_F(FfmpegStreams, FfmpegTransportStreamsDemultiplex) {
  // Without B-frames the second picture in the stream is a P picture, which the type check below
  // relies on.
  ASSERT_NO_FATAL_FAILURE(ffmpeg(dir, "-f lavfi -i testsrc2=size=320x240:rate=25 -t 0.8 -pix_fmt yuv420p -c:v libx264 "
                                      "-bf 0 -x264-params slices=3 -f h264 '" + dir.path("v.h264") + "'"));
  ASSERT_NO_FATAL_FAILURE(ffmpeg(dir, "-fflags +genpts -r 25 -i '" + dir.path("v.h264") + "' -c copy -f mpegts '" + dir.path("v.ts") + "'"));
  const std::vector<Bytes> aus = accessUnits(readBytes(dir.path("v.h264")), false);
  const std::vector<Bytes> frames = demuxFrames(readBytes(dir.path("v.ts")));
  ASSERT_EQ(aus.size(), frames.size());
  for (size_t i = 0; i < aus.size(); ++i) EXPECT_EQ(aus[i], frames[i]) << "frame " << i;
  int w = 0, h = 0, progressive = -1;
  EXPECT_GE(h264PictureSize(frames[0].data(), static_cast<int>(frames[0].size()), &w, &h, &progressive), 4);
  EXPECT_EQ(320, w);
  EXPECT_EQ(240, h);
  EXPECT_EQ(1, progressive);
  EXPECT_EQ('I', h264FrameType(frames[0].data(), static_cast<int>(frames[0].size())));
  EXPECT_EQ('P', h264FrameType(frames[1].data(), static_cast<int>(frames[1].size())));

  ASSERT_NO_FATAL_FAILURE(ffmpeg(dir, "-f lavfi -i testsrc2=size=352x288:rate=25 -t 0.4 -c:v mpeg2video -bf 2 -g 6 -f mpegts '" +
                                          dir.path("m2.ts") + "'"));
  // Copying the elementary stream out of the same file gives the reference bytes: the collected
  // pictures joined together must equal it.
  ASSERT_NO_FATAL_FAILURE(ffmpeg(dir, "-i '" + dir.path("m2.ts") + "' -c copy -f mpeg2video '" + dir.path("m2.m2v") + "'"));
  const std::vector<Bytes> pictures = demuxFrames(readBytes(dir.path("m2.ts")));
  Bytes joined;
  for (const Bytes& p : pictures) joined.insert(joined.end(), p.begin(), p.end());
  EXPECT_EQ(readBytes(dir.path("m2.m2v")), joined);
  const std::string types = runCommand("ffprobe -v error -select_streams v:0 -show_entries frame=pict_type -of csv=p=0 '" +
                                       dir.path("m2.m2v") + "' | tr -cd 'IPB'");
  ASSERT_EQ(10u, types.size());
  std::string ours;
  for (const Bytes& p : pictures) {
    ours += mpeg2Probe(p.data(), static_cast<int>(p.size()), &w, &h);
    // Both variables still hold 320 and 240 from the H.264 part, so the check shows that the first
    // picture alone sets the new size.
    if (ours.size() == 1) {
      EXPECT_EQ(352, w);
      EXPECT_EQ(288, h);
    }
  }
  // ffprobe lists pictures in display order; compare the multisets of types and the first.
  std::string a = types, b = ours;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  EXPECT_EQ(a, b);
  EXPECT_EQ('I', ours[0]);
}

// SPS bits are read after emulation prevention is taken out: here a 30-zero Exp-Golomb code
// before the picture size needs an escape byte.
TEST(Probes, H264SpsWithEscapedBytes) {
  BitWriter w;
  // Profile 66 has no chroma format or bit depth fields, so the next codes follow directly.
  w.u(8, 66);
  w.u(8, 0xC0);
  w.u(8, 30);
  w.ue(0);
  w.ue(0);
  w.ue(1); // pic_order_cnt_type 1
  w.u(1, 0);
  // A value of -2^29 maps to the code number 2^30, written with 30 leading zeros.
  w.se(-(int64_t(1) << 29)); // offset_for_non_ref_pic
  w.se(0);
  w.ue(0);
  w.ue(1);
  w.u(1, 0);
  // Sizes are coded in macroblocks minus one: 22 * 16 = 352 across, and 18 * 16 = 288 down with
  // the next code.
  w.ue(21);
  w.ue(17);
  w.u(1, 1);
  w.u(1, 1);
  w.u(1, 1); // cropping
  w.ue(0);
  // Crop offsets count two pixels each in 4:2:0 video: 2 on the right takes off 4 columns, 4 at
  // the bottom takes off 8 rows.
  w.ue(2);
  w.ue(0);
  w.ue(4);
  w.u(1, 0);
  const Bytes nal = w.rbspToNal(0x67);
  bool escaped = false;
  for (size_t i = 2; i < nal.size(); ++i) escaped = escaped || (nal[i - 2] == 0 && nal[i - 1] == 0 && nal[i] == 3);
  // Without an escape byte in the unit, the test would pass without exercising its removal.
  ASSERT_TRUE(escaped);
  const Bytes frame = concat({withStartCode(nal), h264Frame(20)});
  int width = 0, height = 0, progressive = 0;
  EXPECT_EQ(4, h264PictureSize(frame.data(), static_cast<int>(frame.size()), &width, &height, &progressive));
  EXPECT_EQ(352 - 4, width);
  EXPECT_EQ(288 - 8, height);
  EXPECT_EQ(1, progressive);
}

TEST_F(FfmpegStreams, Mpeg4Probes) {
  ASSERT_NO_FATAL_FAILURE(ffmpeg(dir, "-f lavfi -i testsrc2=size=176x144:rate=25 -t 0.2 -c:v mpeg4 -g 3 -f m4v '" +
                                          dir.path("v.m4v") + "'"));
  const Bytes s = readBytes(dir.path("v.m4v"));
  int width = 0, height = 0;
  EXPECT_EQ(0, mpeg4PictureSize(s.data(), static_cast<int>(s.size()), &width, &height));
  EXPECT_EQ(176, width);
  EXPECT_EQ(144, height);
  // The stream header alone, as a session description carries it, is enough.
  size_t vop = 0;
  // Finds the first picture start code, 00 00 01 B6. Zero doubles as "not found", which works
  // because the stream headers come first and is checked below.
  for (size_t i = 0; i + 4 < s.size() && !vop; ++i) vop = (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1 && s[i + 3] == 0xB6) ? i : 0;
  ASSERT_GT(vop, 0u);
  ASSERT_LT(vop, 64u);
  // Cleared so that the values of the first call cannot satisfy the checks of the second.
  width = height = 0;
  EXPECT_EQ(0, mpeg4PictureSize(s.data(), static_cast<int>(vop), &width, &height));
  EXPECT_EQ(176, width);
  EXPECT_EQ('I', mpeg4FrameType(s.data(), static_cast<int>(s.size())));
  // Starting four bytes behind the first picture's start code makes the second picture the first
  // one found.
  EXPECT_EQ('P', mpeg4FrameType(s.data() + vop + 4, static_cast<int>(s.size() - vop - 4)));
  EXPECT_EQ(-1, mpeg4PictureSize(s.data() + vop, 40, &width, &height)) << "no sequence start";
}
