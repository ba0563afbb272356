// Frame packetisers: RTP headers, time stamps and extensions; transport and program stream output
// groups; and what outside tools make of the output: ffmpeg decodes the transport and program
// streams, tshark reads the RTP packets from a capture file.
#include "LogCapture.h"
#include "RtpTools.h"
#include "StreamSvr/Frame2Packet.h"
#include "StreamSvr/SdpHelper.h"

#include <gtest/gtest.h>

using namespace Orvex::StreamSvr;
using namespace StreamSvrTest;

namespace {

// One Annex B access unit holding a single IDR slice: a 4-byte start code, then nalSize bytes that
// include the 0x65 header. nalSize must be at least 1, since the header byte is written without a
// check. The 0x42 filler has no zeros, so no second start code can turn up inside the unit.
Bytes idrFrame(size_t nalSize) {
  Bytes f(4 + nalSize, 0x42);
  f[0] = f[1] = f[2] = 0;
  f[3] = 1;
  f[4] = 0x65;
  return f;
}

// Takes the current frame's packets out until GetPacketSize returns 0. GetPacketSize leaves the
// header extension out, so the caller passes its size and the first buffer gets that much more
// room; later packets carry none, hence the reset to 0. Each buffer is then cut to what GetPacket
// really wrote. The frame is used up afterwards, so counts and sizes have to be read before this
// call.
std::vector<Bytes> drain(IFrame2Packet& p, int extension = 0) {
  std::vector<Bytes> out;
  for (int size = p.GetPacketSize(); size > 0; size = p.GetPacketSize()) {
    Bytes b(static_cast<size_t>(size + extension));
    b.resize(static_cast<size_t>(p.GetPacket(b.data())));
    out.push_back(b);
    extension = 0;
    p.NextPacket();
  }
  return out;
}

// The big-endian time stamp in bytes 4 to 7 of an RTP header; the packet must hold at least 8
// bytes.
uint32_t stampOf(const Bytes& b) { return (uint32_t(b[4]) << 24) | (uint32_t(b[5]) << 16) | (uint32_t(b[6]) << 8) | b[7]; }
int sequenceOf(const Bytes& b) { return (b[2] << 8) | b[3]; }

} // namespace

TEST(Frame2Rtp, PacketsOfOneFrame) {
  CFrame2Rtp rtp;
  // SSRC, payload type, first sequence number, base time stamp and clock rate. Starting at 65534
  // makes the 16-bit sequence number wrap inside a three-packet frame.
  rtp.SetStreamParam(0x11223344, 96, 65534, 0, 90000);
  const Bytes frame = idrFrame(3100);
  ASSERT_EQ(0, rtp.PutFrame(frame.data(), static_cast<int>(frame.size()), encodeH264, 1000, 'I'));
  EXPECT_EQ(3, rtp.GetPacketCount());
  // Three 12-byte RTP headers, the unit without its own header byte, and two fragmentation bytes
  // per packet: 36 + 3099 + 6 = 3141. The start code is not sent, and the unit's header byte
  // travels inside the fragmentation bytes.
  EXPECT_EQ(3 * 12 + 3100 - 1 + 3 * 2, rtp.GetRemainSize());
  const std::vector<Bytes> packets = drain(rtp);
  ASSERT_EQ(3u, packets.size());
  const int sequences[] = {65534, 65535, 0};
  for (int i = 0; i < 3; ++i) {
    const Bytes& p = packets[static_cast<size_t>(i)];
    EXPECT_EQ(0x80, p[0]);
    // The marker bit is set on the last packet of the frame only.
    EXPECT_EQ((i == 2 ? 0x80 : 0) | 96, p[1]);
    EXPECT_EQ(sequences[i], sequenceOf(p));
    // The frame was put in at 1000 ms, yet its stamp is the base 0: the first frame after a
    // setting defines the origin.
    EXPECT_EQ(0u, stampOf(p));
    EXPECT_EQ(Bytes({0x11, 0x22, 0x33, 0x44}), Bytes(p.begin() + 8, p.begin() + 12));
  }
  EXPECT_EQ(0, rtp.GetPacketSize());
  EXPECT_EQ(0, rtp.GetRemainSize());
  EXPECT_EQ(-1, rtp.NextPacket());
  // The sequence number for the next packet, 1 after 65534, 65535 and 0. Null is accepted for the
  // values the caller does not want.
  uint16_t next = 0;
  rtp.GetStreamParam(nullptr, nullptr, &next, nullptr, nullptr);
  EXPECT_EQ(1, next);
}

// The first frame gets the base stamp whatever its millisecond time is; later ones get the base
// plus the elapsed milliseconds times clock / 1000. At 90 kHz, 40 ms after a base of 1000 gives
// 1000 + 3600 = 4600. The multiplication has to come before the division: 1000 ms at 44 ticks each
// would give 44000 and not 44100. In the last case the 32-bit sum wraps to 544.
TEST(Frame2Rtp, TimeStampsFromTheFirstFrameAfterASetting) {
  struct Case {
    uint32_t clock;
    uint32_t base;
    uint64_t firstStamp;
    uint64_t secondStamp;
    uint32_t first;
    uint32_t second;
  };
  const Case cases[] = {
      {90000, 1000, 5000, 5040, 1000, 4600},
      {44100, 0, 0, 1000, 0, 44100}, // a whole second of 44.1 kHz audio, no 44-per-millisecond drift
      {22050, 7, 0, 40, 7, 7 + 882},
      {8000, 0xFFFFFF00u, 100, 200, 0xFFFFFF00u, 0xFFFFFF00u + 800}, // wraps
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.clock);
    CFrame2Rtp rtp;
    rtp.SetStreamParam(1, 97, 0, k.base, k.clock);
    const Bytes audio(100, 1);
    ASSERT_EQ(0, rtp.PutFrame(audio.data(), 100, encodeAudio, k.firstStamp, 'A'));
    EXPECT_EQ(k.first, stampOf(drain(rtp).at(0)));
    ASSERT_EQ(0, rtp.PutFrame(audio.data(), 100, encodeAudio, k.secondStamp, 'A'));
    // Read before the packets are drained: the reported stamp is already that of the frame just
    // put in.
    uint32_t reported = 0;
    rtp.GetStreamParam(nullptr, nullptr, nullptr, &reported, nullptr);
    EXPECT_EQ(k.second, reported);
    EXPECT_EQ(k.second, stampOf(drain(rtp).at(0)));
  }
}

TEST(Frame2Rtp, HeaderExtensionOnTheFirstPacketOfEachFrame) {
  ScratchDir dir;
  ASSERT_NO_FATAL_FAILURE(ffmpeg(dir, "-f lavfi -i testsrc2=size=320x240:rate=1 -frames:v 1 -c:v mjpeg -huffman default "
                                      "-pix_fmt yuvj420p -f mjpeg '" + dir.path("p.jpg") + "'"));
  const Bytes jpeg = readBytes(dir.path("p.jpg"));
  // A 4-byte head, whose last two bytes count the 32-bit words that follow, and 3 words of data: 4
  // + 3 * 4 = 16 bytes.
  const uint8_t extension[16] = {0xAB, 0xAC, 0x00, 0x03, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  struct Case {
    int encodeType;
    Bytes frame;
    Bytes expected;
  };
  // For JPEG the packetiser adds one word of its own behind the caller's data, so the word count
  // goes from 3 to 4 and the extension from 16 to 20 bytes.
  Bytes jpegExtension(extension, extension + 16);
  jpegExtension[3] = 4;
  jpegExtension.insert(jpegExtension.end(), {0xFF, 0xD8, 0x00, 0x02});
  const Case cases[] = {
      {encodeH264, idrFrame(3000), Bytes(extension, extension + 16)},
      {encodeJpeg, jpeg, jpegExtension},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.encodeType);
    CFrame2Rtp rtp;
    rtp.SetExtension(1, extension);
    // The second round shows that the extension comes back on the next frame at the same size, so
    // the JPEG word is not added again to an already lengthened copy.
    for (int frame = 0; frame < 2; ++frame) {
      ASSERT_EQ(0, rtp.PutFrame(k.frame.data(), static_cast<int>(k.frame.size()), k.encodeType, 40 * frame, 'I'));
      EXPECT_EQ(static_cast<int>(k.expected.size()), rtp.GetExtensionSize());
      // The size without the extension, taken before draining because it belongs to the first
      // packet.
      const int plain = rtp.GetPacketSize();
      const std::vector<Bytes> packets = drain(rtp, rtp.GetExtensionSize());
      ASSERT_GT(packets.size(), 1u);
      EXPECT_EQ(plain + static_cast<int>(k.expected.size()), static_cast<int>(packets[0].size()));
      // 0x90 is RTP version 2 with the extension bit set; the later packets must have 0x80, the
      // same without that bit.
      EXPECT_EQ(0x90, packets[0][0]);
      EXPECT_EQ(k.expected, Bytes(packets[0].begin() + 12, packets[0].begin() + 12 + static_cast<long>(k.expected.size())));
      for (size_t i = 1; i < packets.size(); ++i) EXPECT_EQ(0x80, packets[i][0]);
    }
  }
}

TEST(Frame2Rtp, RefusedAndUnsupportedFrames) {
  LogCapture log;
  CFrame2Rtp rtp;
  const Bytes frame = idrFrame(100);
  // H.265 counts as accepted, with result 0, but yields no packets. Three such frames leave just
  // one log line, so a long stream does not flood the log.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(0, rtp.PutFrame(frame.data(), static_cast<int>(frame.size()), encodeH265, 40 * i, 'I'));
    EXPECT_EQ(0, rtp.GetPacketCount());
    EXPECT_EQ(0, rtp.GetPacketSize());
  }
  EXPECT_EQ(1, log.count("CFrame2Rtp::PutFrame do not support H265 for standard rtp packet\n"));
  for (int type : {4, 9, 0, 99}) {
    // A good frame goes in first and is left undrained, so that the refused one has something to
    // clear. Without this step the size check below would pass on an empty packetiser.
    ASSERT_EQ(0, rtp.PutFrame(frame.data(), static_cast<int>(frame.size()), encodeH264, 0, 'I'));
    EXPECT_EQ(-1, rtp.PutFrame(frame.data(), static_cast<int>(frame.size()), type, 0, 'I'));
    EXPECT_EQ(0, rtp.GetPacketSize()) << "nothing left of the frame before";
    uint8_t buf[2000];
    EXPECT_EQ(0, rtp.GetPacket(buf));
    EXPECT_EQ(1, log.count("CFrame2Rtp::PutFrame error for encType = " + std::to_string(type) + "\n"));
  }
  // An auxiliary frame carries its sub-type in the first byte of its prefix.
  const Bytes data(50, 9);
  // For this encode type the last argument is the sub-type, not a frame type letter. It lands in
  // the first of 8 prefix bytes behind the 12-byte RTP header, and the other seven are 0.
  ASSERT_EQ(0, rtp.PutFrame(data.data(), 50, encodeAssistFrame, 0, 0x0D));
  const std::vector<Bytes> packets = drain(rtp);
  ASSERT_EQ(1u, packets.size());
  EXPECT_EQ(Bytes({0x0D, 0, 0, 0, 0, 0, 0, 0}), Bytes(packets[0].begin() + 12, packets[0].begin() + 20));
}

TEST(Frame2Ts, OutputGroupsAndTables) {
  CFrame2Ts ts;
  // The last argument is the number of 188-byte transport packets in one output group: 7 * 188 =
  // 1316 bytes.
  ts.SetStreamParam(muxH264, muxAacAdts, 7);
  // 2 tables and 8 PES packets.
  const Bytes frame = idrFrame(1396);
  // The frame is 1400 bytes with its start code. With its tables it makes 10 transport packets, or
  // 1880 bytes: one full group of 7 and a rest of 3, which is 564 bytes.
  ASSERT_EQ(0, ts.PutFrame(frame.data(), static_cast<int>(frame.size()), encodeH264, 0, 'I'));
  EXPECT_EQ(2, ts.GetPacketCount());
  EXPECT_EQ(1880, ts.GetRemainSize());
  const std::vector<Bytes> groups = drain(ts);
  ASSERT_EQ(2u, groups.size());
  EXPECT_EQ(1316u, groups[0].size());
  EXPECT_EQ(564u, groups[1].size());
  // Drains the frame and tells whether it began with the two tables: the first transport packet on
  // PID 0 and the second, from byte 188 on, on PID 0x1001, both with the unit start bit (0x40). It
  // uses the frame up, so it can be called once per PutFrame.
  auto tablesFirst = [&]() {
    Bytes all;
    for (const Bytes& g : drain(ts)) all.insert(all.end(), g.begin(), g.end());
    return all.size() > 376 && all[1] == 0x40 && all[2] == 0x00 && all[189] == 0x50 && all[190] == 0x01;
  };
  // The frame above was number 1 and had tables, so the next ones are due on number 11, which is i
  // = 10. All of these are marked 'P', so the count alone brings the tables back.
  for (int i = 1; i <= 10; ++i) {
    ASSERT_EQ(0, ts.PutFrame(frame.data(), static_cast<int>(frame.size()), encodeH264, 40 * i, 'P'));
    EXPECT_EQ(i == 10, tablesFirst()) << "frame " << i + 1;
  }
  // AAC needs an MPEG-4 ADTS header.
  LogCapture log;
  Bytes aac(100, 0);
  aac[0] = 0xFF;
  // The ID bit (0x08) is set in 0xF9, which means MPEG-2, and clear in 0xF1, which means MPEG-4.
  // Only the second is accepted.
  aac[1] = 0xF9;
  EXPECT_EQ(-1, ts.PutFrame(aac.data(), 100, encodeAac, 0, 'A'));
  EXPECT_EQ(0, ts.GetPacketSize());
  EXPECT_EQ(1, log.count("no adts header found,when AAC, require adts header\n"));
  aac[1] = 0xF1;
  ASSERT_EQ(0, ts.PutFrame(aac.data(), 100, encodeAac, 0, 'A'));
  const Bytes audio = drain(ts).at(0);
  // The low byte of the PID in the first packet. It also shows that no table came first, as this
  // frame falls between two table positions.
  EXPECT_EQ(0x01, audio[2]) << "on the audio PID 0x101";
  EXPECT_EQ(-1, ts.PutFrame(nullptr, 100, encodeAac, 0, 'A'));
}

TEST(Frame2Ps, PiecesOfOneFrame) {
  CFrame2Ps ps;
  // At most 8000 frame bytes go into one PES packet, and the stream's rate is 2000000 bits per
  // second.
  ps.SetStreamParam(muxH264, muxAacAdts, 8000, 2000000);
  const Bytes frame = idrFrame(19996);
  ASSERT_EQ(0, ps.PutFrame(frame.data(), static_cast<int>(frame.size()), encodeH264, 1000, 'I'));
  EXPECT_EQ(6, ps.GetPacketCount());
  // Three header pieces of 14, 18 and 24 bytes, then the 20000-byte frame cut into 8000, 8000 and
  // 4000, each piece behind a 19-byte PES header.
  EXPECT_EQ(14 + 18 + 24 + 3 * 19 + 20000, ps.GetRemainSize());
  const std::vector<Bytes> pieces = drain(ps);
  std::vector<size_t> sizes;
  for (const Bytes& p : pieces) sizes.push_back(p.size());
  EXPECT_EQ(std::vector<size_t>({14, 18, 24, 8019, 8019, 4019}), sizes);
  // The 22-bit mux rate of the pack header, in units of 50 bytes per second; the two low bits of
  // byte 12 are marker bits and are shifted out. 2000000 / 8 / 50 is 5000, and the packetiser
  // writes one more.
  EXPECT_EQ(5001u, (uint32_t(pieces[0][10]) << 14) | (uint32_t(pieces[0][11]) << 6) | (pieces[0][12] >> 2)) << "mux rate";
  EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 8000), Bytes(pieces[3].begin() + 19, pieces[3].end()));
  EXPECT_EQ(0, ps.GetRemainSize());
  EXPECT_EQ(-1, ps.NextPacket());
}

namespace {

// Makes one second of H.264, AAC and MPEG audio with ffmpeg for each test, in a scratch directory
// of its own. A fatal failure in SetUp keeps the test body from running, so the bodies can rely on
// 25 video frames being there.
class OutsideTools : public ::testing::Test {
protected:
  void SetUp() override {
    // Without B-frames the decoding order is the display order, so a single time stamp per frame
    // is enough for the packetisers.
    ASSERT_NO_FATAL_FAILURE(ffmpeg(dir, "-f lavfi -i testsrc2=size=320x240:rate=25 -t 1 -pix_fmt yuv420p -c:v libx264 -bf 0 "
                                        "-g 12 -f h264 '" + dir.path("v.h264") + "'"));
    ASSERT_NO_FATAL_FAILURE(ffmpeg(dir, "-f lavfi -t 1 -i sine=sample_rate=48000:frequency=440 -ac 2 -c:a aac -f adts '" +
                                            dir.path("a.aac") + "'"));
    ASSERT_NO_FATAL_FAILURE(ffmpeg(dir, "-f lavfi -t 1 -i sine=sample_rate=48000:frequency=440 -ac 2 -c:a mp2 -f mp2 '" +
                                            dir.path("a.mp2") + "'"));
    video = accessUnits(readBytes(dir.path("v.h264")), false);
    ASSERT_EQ(25u, video.size());
  }

  // ADTS or MPEG audio frames of a file, by their own length fields.
  std::vector<Bytes> audioFrames(const std::string& file, bool adts) {
    const Bytes b = readBytes(file);
    std::vector<Bytes> out;
    // Stops at the first frame that is cut short or has length 0. The 7 bytes asked for are the
    // shortest ADTS header, and they keep the header reads below inside the buffer.
    for (size_t at = 0; at + 7 <= b.size();) {
      size_t length = 0;
      if (adts) {
        // The 13-bit ADTS frame length, header included, spread over three bytes: 2 bits, 8 bits
        // and 3 bits.
        length = ((b[at + 3] & 3u) << 11) | (b[at + 4] << 3) | (b[at + 5] >> 5);
      } else {
        static const int rates[] = {44100, 48000, 32000};
        static const int kbps[] = {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384};
        // MPEG-1 Layer II holds 1152 samples, so a frame takes 144 * bit rate / sample rate bytes
        // plus one if the padding bit is set. At 192 kbit/s and 48 kHz that is 144000 * 192 /
        // 48000 = 576. The tables follow the index bits of the header, so their order matters.
        length = 144000 * static_cast<size_t>(kbps[b[at + 2] >> 4]) / static_cast<size_t>(rates[(b[at + 2] >> 2) & 3]) + ((b[at + 2] >> 1) & 1);
      }
      if (length == 0 || at + length > b.size()) break;
      out.emplace_back(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + length));
      at += length;
    }
    return out;
  }

  // Video and audio frames interleaved by time (40 ms video, 1024 or 1152 samples at 48 kHz).
  template <class Put>
  void interleave(const std::vector<Bytes>& audio, int samplesPerFrame, Put put) {
    size_t a = 0;
    for (size_t v = 0; v < video.size(); ++v) {
      const uint64_t vt = 40 * v;
      for (; a < audio.size() && a * samplesPerFrame * 1000 / 48000 <= vt; ++a) put(audio[a], true, a * samplesPerFrame * 1000 / 48000);
      put(video[v], false, vt);
    }
  }

  // Decodes everything and throws the pictures and sound away. Error output is joined to the
  // normal output, so an empty string means ffmpeg had nothing to complain about.
  std::string decodeErrors(const std::string& args) {
    return runCommand("ffmpeg -hide_banner -v error -nostdin " + args + " -f null - 2>&1");
  }

  ScratchDir dir;
  std::vector<Bytes> video;
};

// An access unit with an access unit delimiter (NAL type 9) in front, as the transport stream
// packetiser sends each H.264 frame. The program stream test compares without it.
Bytes withDelimiter(const Bytes& au) { return concat({{0, 0, 0, 1, 9, 0xF0}, au}); }

} // namespace

// Video and AAC through the TS packetiser: ffmpeg decodes the file without a complaint and gives
// back every frame's bytes; tshark checks the tables' CRCs.
TEST_F(OutsideTools, TransportStreamDecodesCleanly) {
  const std::vector<Bytes> aac = audioFrames(dir.path("a.aac"), true);
  ASSERT_GT(aac.size(), 40u);
  CFrame2Ts ts;
  ts.SetStreamParam(muxH264, muxAacAdts, 7);
  Bytes out, sentAudio;
  int frames = 0;
  interleave(aac, 1024, [&](const Bytes& f, bool audio, uint64_t stamp) {
    // A failed assertion here leaves only this callback; interleave still goes on to the next
    // frame.
    ASSERT_EQ(0, ts.PutFrame(f.data(), static_cast<int>(f.size()), audio ? encodeAac : encodeH264, 1000 + stamp, audio ? 'A' : 'P'));
    for (const Bytes& g : drain(ts)) out.insert(out.end(), g.begin(), g.end());
    if (audio) sentAudio.insert(sentAudio.end(), f.begin(), f.end());
    // Audio and video are counted together, since the tables are spaced over the frames of both
    // kinds.
    ++frames;
  });
  const std::string file = dir.path("out.ts");
  writeBytes(file, out);
  EXPECT_EQ("", decodeErrors("-i '" + file + "'"));
  EXPECT_EQ("h264,video,320,240\naac,audio\n",
            runCommand("ffprobe -v error -show_entries stream=codec_type,codec_name,width,height -of csv=p=0 '" + file + "' | head -2"));
  // Both streams are copied, not encoded again, so the bytes can be compared with what went in.
  ASSERT_NO_FATAL_FAILURE(ffmpeg(dir, "-i '" + file + "' -map 0:v -c copy -f h264 '" + dir.path("back.h264") + "' -map 0:a -c copy -f adts '" +
                                          dir.path("back.aac") + "'"));
  const std::vector<Bytes> back = accessUnits(readBytes(dir.path("back.h264")), false);
  ASSERT_EQ(video.size(), back.size());
  for (size_t i = 0; i < video.size(); ++i) EXPECT_EQ(withDelimiter(video[i]), back[i]) << "frame " << i;
  EXPECT_EQ(sentAudio, readBytes(dir.path("back.aac")));
  // Tables go in front of every tenth frame; each one's CRC is good.
  const std::string crc = runCommand("tshark -o mpeg_sect.verify_crc:TRUE -r '" + file +
                                     "' -T fields -e mpeg_sect.tid -e mpeg_sect.crc.status 2>/dev/null | grep 0x | sort | uniq -c");
  // Rounded up, because the first frame has tables too: 71 frames give them on 1, 11, up to 71,
  // which is 8 times.
  const std::string count = std::to_string((frames + 9) / 10);
  // uniq -c pads its count to 7 columns, so the expected text is padded alike. Table id 0x00 is
  // the PAT and 0x02 the PMT; status 1 is a good CRC. A single bad CRC would add a row of its own
  // and break the match.
  EXPECT_EQ(std::string(7 - count.size(), ' ') + count + " 0x00\t1\n" + std::string(7 - count.size(), ' ') + count + " 0x02\t1\n", crc);
}

// Video and MPEG audio through the PS packetiser: ffmpeg decodes it and gives the frames back.
TEST_F(OutsideTools, ProgramStreamDecodesCleanly) {
  const std::vector<Bytes> mp2 = audioFrames(dir.path("a.mp2"), false);
  ASSERT_GT(mp2.size(), 35u);
  CFrame2Ps ps;
  ps.SetStreamParam(muxH264, muxMpegAudio, 4000, 1000000);
  Bytes out, sentAudio;
  // 1152 samples at 48 kHz last exactly 24 ms, so these audio stamps are not rounded.
  interleave(mp2, 1152, [&](const Bytes& f, bool audio, uint64_t stamp) {
    ASSERT_EQ(0, ps.PutFrame(f.data(), static_cast<int>(f.size()), audio ? encodeMpa : encodeH264, 1000 + stamp, audio ? 'A' : 'P'));
    for (const Bytes& p : drain(ps)) out.insert(out.end(), p.begin(), p.end());
    if (audio) sentAudio.insert(sentAudio.end(), f.begin(), f.end());
  });
  const std::string file = dir.path("out.ps");
  writeBytes(file, out);
  EXPECT_EQ("", decodeErrors("-f mpeg -i '" + file + "'"));
  ASSERT_NO_FATAL_FAILURE(ffmpeg(dir, "-f mpeg -i '" + file + "' -map 0:v -c copy -f h264 '" + dir.path("back.h264") +
                                          "' -map 0:a -c copy -f mp2 '" + dir.path("back.mp2") + "'"));
  const std::vector<Bytes> back = accessUnits(readBytes(dir.path("back.h264")), false);
  ASSERT_EQ(video.size(), back.size());
  for (size_t i = 0; i < video.size(); ++i) EXPECT_EQ(video[i], back[i]) << "frame " << i;
  EXPECT_EQ(sentAudio, readBytes(dir.path("back.mp2")));
}

namespace {

struct SharkRow {
  std::vector<std::string> fields;
};

// One row per captured packet and one string per field, in the order asked for. Port 5004 is
// forced to be read as RTP, and only the first occurrence of a field is printed, so columns keep
// their places. An empty field in the middle gives an empty string, but an empty last one gives no
// entry, so a row can be one shorter than the field list.
std::vector<std::vector<std::string>> sharkRows(const std::string& pcap, const std::string& fields) {
  std::istringstream in(runCommand("tshark -r '" + pcap + "' -d udp.port==5004,rtp -T fields -E separator=/t -E occurrence=f " +
                                   fields + " 2>/dev/null"));
  std::vector<std::vector<std::string>> rows;
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> row;
    std::istringstream ls(line);
    std::string f;
    while (std::getline(ls, f, '\t')) row.push_back(f);
    rows.push_back(row);
  }
  return rows;
}

} // namespace

// The RTP packetiser's packets read by tshark: header fields, the extension, the JPEG headers, and
// H.264 units rebuilt from the payloads tshark shows.
TEST_F(OutsideTools, RtpCaptureReadsRightInTshark) {
  CFrame2Rtp rtp;
  rtp.SetStreamParam(0xCAFE0001, 96, 100, 5000, 90000);
  const uint8_t extension[16] = {0xAB, 0xAC, 0x00, 0x03, 0xE5, 0x00, 0x00, 0x00, 1, 2, 3, 4, 5, 6, 7, 8};
  rtp.SetExtension(1, extension);
  std::vector<Bytes> packets;
  for (size_t i = 0; i < video.size(); ++i) {
    ASSERT_EQ(0, rtp.PutFrame(video[i].data(), static_cast<int>(video[i].size()), encodeH264, 40 * i, 'P'));
    for (const Bytes& p : drain(rtp, rtp.GetExtensionSize())) packets.push_back(p);
  }
  const std::vector<std::vector<std::string>> rows =
      sharkRows(toPcap(dir, packets, "h264"), "-e rtp.seq -e rtp.timestamp -e rtp.marker -e rtp.p_type -e rtp.ext -e rtp.ext.len -e rtp.payload");
  ASSERT_EQ(packets.size(), rows.size());
  // Units rebuilt from tshark's payloads, each behind a 4-byte start code, give back every frame.
  std::vector<Bytes> rebuilt(1);
  Bytes pending;
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::vector<std::string>& r = rows[i];
    ASSERT_EQ(7u, r.size()) << i;
    EXPECT_EQ(std::to_string(100 + i), r[0]);
    const uint32_t stamp = static_cast<uint32_t>(std::stoul(r[1]));
    EXPECT_EQ(5000u + 3600 * (rebuilt.size() - 1), stamp);
    // Frame borders are found from stamp changes between neighbouring rows, independently of the
    // marker and extension bits that are checked against them.
    const bool first = i == 0 || stamp != std::stoul(rows[i - 1][1]);
    const bool last = i + 1 == rows.size() || std::stoul(rows[i + 1][1]) != stamp;
    EXPECT_EQ(last ? "1" : "0", r[2]) << "marker on the last packet of a frame";
    EXPECT_EQ("96", r[3]);
    EXPECT_EQ(first ? "1" : "0", r[4]) << "extension on the first packet of a frame";
    if (first) {
      EXPECT_EQ("3", r[5]);
    }
    const Bytes p = fromHex(r[6]);
    ASSERT_FALSE(p.empty());
    // Type 28 is an FU-A fragment. On the start bit (0x80) the unit's header byte is put together
    // again from the top three bits of the first byte and the type in the second: 0x7C and 0x85
    // give 0x65. The end bit (0x40) closes the unit. Other payloads are taken as one whole unit.
    if ((p[0] & 0x1F) == 28) {
      if (p[1] & 0x80) pending.assign(1, static_cast<uint8_t>((p[0] & 0xE0) | (p[1] & 0x1F)));
      pending.insert(pending.end(), p.begin() + 2, p.end());
      if (p[1] & 0x40) rebuilt.back() = concat({rebuilt.back(), withStartCode(pending)});
    } else {
      rebuilt.back() = concat({rebuilt.back(), withStartCode(p)});
    }
    if (last) rebuilt.emplace_back();
  }
  // The last packet opened one more frame that stays empty.
  rebuilt.pop_back();
  // x264 puts 3-byte start codes before later units; each of them is a unit of its own.
  std::vector<Bytes> want;
  for (const Bytes& au : video) want.push_back(withLongStartCodes(au));
  EXPECT_EQ(want, rebuilt);

  // A 2048 x 1536 JPEG: size 0 in the main header and the SOF0 in an extension of every packet.
  ASSERT_NO_FATAL_FAILURE(ffmpeg(dir, "-f lavfi -i testsrc2=size=2048x1536:rate=1 -frames:v 1 -c:v mjpeg -huffman default "
                                      "-pix_fmt yuvj420p -f mjpeg '" + dir.path("big.jpg") + "'"));
  const Bytes jpeg = readBytes(dir.path("big.jpg"));
  CFrame2Rtp pictures;
  // 26 is the static RTP payload type for JPEG.
  pictures.SetStreamParam(7, 26, 0, 0, 90000);
  ASSERT_EQ(0, pictures.PutFrame(jpeg.data(), static_cast<int>(jpeg.size()), encodeJpeg, 0, 'J'));
  const std::vector<Bytes> jp = drain(pictures);
  const std::vector<std::vector<std::string>> jr = sharkRows(
      toPcap(dir, jp, "jpeg"), "-e rtp.ext -e rtp.ext.profile -e jpeg.main_hdr.type -e jpeg.main_hdr.q -e jpeg.main_hdr.width "
                               "-e jpeg.main_hdr.height -e jpeg.main_hdr.offset -e jpeg.qtable_hdr.length");
  ASSERT_EQ(jp.size(), jr.size());
  ASSERT_FALSE(jr.empty());
  ASSERT_EQ(8u, jr[0].size());
  // The length of the quantisation tables, which only the first packet carries. Later rows end in
  // an empty field there, so they are asked for just 7 entries.
  const uint32_t tables = static_cast<uint32_t>(std::stoul(jr[0][7]));
  uint32_t offset = 0;
  for (size_t i = 0; i < jr.size(); ++i) {
    ASSERT_GE(jr[i].size(), 7u);
    EXPECT_EQ("1", jr[i][0]);
    EXPECT_EQ(i == 0 ? "0xffd8" : "0xffff", jr[i][1]);
    EXPECT_EQ("1", jr[i][2]);
    // A Q value of 128 or more means that the quantisation tables are sent in the stream.
    EXPECT_EQ("128", jr[i][3]);
    // The main header holds each dimension in one byte, in units of 8 pixels, so 2040 is the most
    // it can say and 2048 does not fit.
    EXPECT_EQ("0", jr[i][4]);
    EXPECT_EQ("0", jr[i][5]);
    EXPECT_EQ(std::to_string(offset), jr[i][6]);
    // Adds the scan bytes of this packet: its size less the RTP header (12), the extension (24),
    // the JPEG main header (8) and, in the first packet, the table header (4) with its tables. A
    // 1400-byte first packet with 128 bytes of tables would carry 1224, which is then the offset
    // expected in the second.
    offset += static_cast<uint32_t>(jp[i].size() - 12 - 24 - 8 - (i == 0 ? 4 + tables : 0));
  }
}
