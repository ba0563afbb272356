// Session descriptions written by ffmpeg's RTP muxer for streams it encoded: every track's encode
// type, clock rate and channels, and the codec configuration compared with the stream's own bytes.
#include "StreamSvr/SdpHelper.h"
#include "StreamSvr/SdpParser.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

using namespace Orvex::StreamSvr;

namespace {

// A file that cannot be opened reads as an empty string, so a missing output shows up in the
// caller's assertions and not here.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// NAL units of an Annex B stream, without their start codes.
std::vector<std::string> nalUnits(const std::string& s) {
  std::vector<size_t> starts;
  // The bound is written as a sum because size() is unsigned: size() - 3 would wrap round for a
  // string shorter than three bytes.
  for (size_t i = 0; i + 3 <= s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      starts.push_back(i + 3);
      i += 2;
    }
  }
  std::vector<std::string> units;
  for (size_t k = 0; k < starts.size(); ++k) {
    // A unit ends where the next start code begins. In 00 00 00 01 67 42 00 00 00 01 68 the starts
    // are 4 and 10, so the first end is 7; the loop then steps back over the zero at 6 and leaves
    // 67 42.
    size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : s.size();
    while (end > starts[k] && s[end - 1] == 0) --end; // the zero of a four-byte start code
    units.push_back(s.substr(starts[k], end - starts[k]));
  }
  return units;
}

// The low five bits of the first byte are the H.264 unit type: 0x67 & 0x1F is 7 and 0x68 & 0x1F is
// 8. H.265 units have another header, so this does not fit them. An empty string means no such
// unit.
std::string firstUnit(const std::vector<std::string>& units, int type) {
  for (const std::string& u : units) {
    if (!u.empty() && (u[0] & 0x1F) == type) return u;
  }
  return std::string();
}

// Gives each test its own directory under /tmp. describe() has to run before sdp or helper is
// queried, since it attaches the description they answer from.
class FfmpegSdp : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/sdpffXXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(tmpl));
    dir = tmpl;
  }
  void TearDown() override { std::system(("rm -rf " + dir).c_str()); }

  // A failed ASSERT_EQ only leaves this function, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE to end the test as well. Arguments pass through the shell unquoted.
  void ffmpeg(const std::string& args) {
    const std::string cmd = "ffmpeg -hide_banner -loglevel error -nostdin -y " + args + " 2>" + dir + "/err.txt";
    ASSERT_EQ(0, std::system(cmd.c_str())) << cmd << "\n" << readFile(dir + "/err.txt");
  }
  // Parses the SDP ffmpeg writes while sending the given inputs as RTP (packets go nowhere).
  void describe(const std::string& inputsAndStreams) {
    ffmpeg(inputsAndStreams + " -sdp_file " + dir + "/out.sdp");
    sdpText = readFile(dir + "/out.sdp");
    ASSERT_EQ(0, sdp.attach(sdpText.c_str()));
  }
  std::string path(const char* name) const { return dir + "/" + name; }

  std::string dir;
  std::string sdpText;
  CSdpParser sdp;
  // Bound to sdp by address, so it answers for whatever describe() attached last.
  CSdpHelper helper{&sdp};
};

} // namespace

TEST_F(FfmpegSdp, H264AndAacTracks) {
  // Encoded to a file first, so that the parameter sets in the description can be compared with
  // known bytes.
  ASSERT_NO_FATAL_FAILURE(ffmpeg("-f lavfi -i testsrc=size=320x240:rate=25 -t 0.4 -c:v libx264 -pix_fmt yuv420p -f h264 " + path("v.h264")));
  // Two RTP outputs in one run put both tracks into a single description. The video is copied, not
  // encoded again, and -ac 2 turns the mono sine into stereo.
  ASSERT_NO_FATAL_FAILURE(describe("-i " + path("v.h264") + " -f lavfi -t 0.3 -i sine=sample_rate=48000 " +
                                     "-map 0:v -c copy -f rtp /dev/null -map 1:a -ac 2 -c:a aac -f rtp /dev/null"));
  ASSERT_EQ(2, sdp.getMediaTotal()) << sdpText;

  int kind = -1, code = -1;
  EXPECT_EQ(encodeH264, helper.getTrackInfo(0, &kind, &code));
  EXPECT_EQ(trackVideo, kind);
  EXPECT_EQ(2, code);
  EXPECT_EQ(90000, helper.getClockRate(0));
  EXPECT_EQ(96, helper.getPayloadType(0));
  EXPECT_EQ(encodeAac, helper.getTrackInfo(1, &kind, &code));
  EXPECT_EQ(trackAudio, kind);
  EXPECT_EQ(26, code);
  EXPECT_EQ(48000, helper.getClockRate(1));
  EXPECT_EQ(48000, helper.getSampleRate(1));
  EXPECT_EQ(2, helper.getChannels(1));
  int rate = 0, channels = 0;
  // No track index is passed: the helper finds the AAC track itself, here the second one.
  EXPECT_EQ(0, helper.getAacConfig(&rate, &channels));
  EXPECT_EQ(48000, rate);
  EXPECT_EQ(2, channels);
  int pos = -1;
  // The parser numbers encode types differently from the helper: H.264 is 0 here. The position it
  // reports is the media index.
  EXPECT_EQ(0, sdp.getVideoEncodeType(&pos));
  EXPECT_EQ(0, pos);
  EXPECT_EQ(2, sdp.getAudioEncodeType(&pos));
  EXPECT_EQ(1, pos);

  // The parameter sets decode to the stream's own SPS and PPS.
  const std::vector<std::string> units = nalUnits(readFile(path("v.h264")));
  const std::string sps = firstUnit(units, 7), pps = firstUnit(units, 8);
  ASSERT_FALSE(sps.empty());
  ASSERT_FALSE(pps.empty());
  uint8_t buf[1024];
  H264ParameterSets sets;
  const int n = helper.getH264ParameterSets(buf, sizeof buf, &sets);
  // The 8 is two four-byte start codes, one before each parameter set.
  ASSERT_EQ(static_cast<int>(8 + sps.size() + pps.size()), n);
  ASSERT_NE(nullptr, sets.sps);
  ASSERT_NE(nullptr, sets.pps);
  EXPECT_EQ(sps, std::string(reinterpret_cast<const char*>(sets.sps), static_cast<size_t>(sets.spsLength)));
  EXPECT_EQ(pps, std::string(reinterpret_cast<const char*>(sets.pps), static_cast<size_t>(sets.ppsLength)));
  // The explicit length 4 is needed because a string built from the bare literal would end at its
  // first zero byte.
  EXPECT_EQ(std::string("\0\0\0\1", 4) + sps + std::string("\0\0\0\1", 4) + pps,
            std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n)));

  // Printed back, the description still answers the same.
  CSdpParser again;
  ASSERT_EQ(0, again.attach(sdp.getSdp()));
  CSdpHelper h2(&again);
  uint8_t buf2[1024];
  EXPECT_EQ(n, h2.getH264ParameterSets(buf2, sizeof buf2, &sets));
  EXPECT_EQ(2, h2.getChannels(1));
}

TEST_F(FfmpegSdp, StaticPcmaTrack) {
  // 8000 Hz mono A-law has the static payload type 8, so its name and rate are known even without
  // an rtpmap line.
  ASSERT_NO_FATAL_FAILURE(describe("-f lavfi -t 0.3 -i sine=sample_rate=8000 -c:a pcm_alaw -f rtp /dev/null"));
  ASSERT_EQ(1, sdp.getMediaTotal()) << sdpText;
  EXPECT_EQ(8, helper.getPayloadType(0));
  int kind = -1, code = -1;
  EXPECT_EQ(encodeAudio, helper.getTrackInfo(0, &kind, &code));
  EXPECT_EQ(trackAudio, kind);
  EXPECT_EQ(14, code);
  EXPECT_EQ(8000, helper.getClockRate(0));
  EXPECT_EQ(1, helper.getChannels(0));
}

TEST_F(FfmpegSdp, Mpeg4ConfigIsTheStreamHeader) {
  ASSERT_NO_FATAL_FAILURE(ffmpeg("-f lavfi -i testsrc=size=176x144:rate=25 -t 0.2 -c:v mpeg4 -f m4v " + path("v.m4v")));
  ASSERT_NO_FATAL_FAILURE(describe("-i " + path("v.m4v") + " -c copy -f rtp /dev/null"));
  int kind = -1, code = -1;
  EXPECT_EQ(encodeMpeg4, helper.getTrackInfo(0, &kind, &code)) << sdpText;
  EXPECT_EQ(1, code);
  uint8_t buf[1024];
  Mpeg4Config cfg;
  const int n = helper.getMpeg4Config(buf, sizeof buf, &cfg);
  // More than a lone four-byte start code must come back before the comparison with the stream
  // means anything.
  ASSERT_GT(n, 4);
  // The configuration is the stream's headers up to its first group or picture.
  const std::string stream = readFile(path("v.m4v"));
  EXPECT_EQ(stream.substr(0, static_cast<size_t>(n)), std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n)));
  // Makes sure the four bytes read after the configuration lie inside the stream.
  ASSERT_GT(stream.size(), static_cast<size_t>(n) + 4);
  EXPECT_EQ(std::string("\0\0\1", 3), stream.substr(static_cast<size_t>(n), 3));
  // 0xB3 starts a group and 0xB6 a picture. Converting to unsigned char matters: as a signed char
  // either value would be negative and match neither constant.
  const unsigned char next = static_cast<unsigned char>(stream[static_cast<size_t>(n) + 3]);
  EXPECT_TRUE(next == 0xB3 || next == 0xB6) << int(next);
}

TEST_F(FfmpegSdp, H265Track) {
  ASSERT_NO_FATAL_FAILURE(ffmpeg("-f lavfi -i testsrc=size=176x144:rate=25 -t 0.2 -c:v libx265 -x265-params log-level=error -f hevc " +
         path("v.h265")));
  ASSERT_NO_FATAL_FAILURE(describe("-i " + path("v.h265") + " -c copy -f rtp /dev/null"));
  int kind = -1, code = -1;
  EXPECT_EQ(encodeH265, helper.getTrackInfo(0, &kind, &code)) << sdpText;
  EXPECT_EQ(12, code);
  EXPECT_EQ(90000, helper.getClockRate(0));
  int pos = -1;
  EXPECT_EQ(2, sdp.getVideoEncodeType(&pos));
  // Only the presence of fmtp is checked; its parameter sets are not compared with the stream.
  EXPECT_NE(nullptr, sdp.getMediaAttr(0, "fmtp"));
}
