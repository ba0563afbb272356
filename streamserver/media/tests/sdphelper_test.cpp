// SDP media queries: encode type and codec code per track, clock rate, channels and the codec
// configuration carried in fmtp.
#include "LogCapture.h"
#include "StreamSvr/SdpHelper.h"
#include "StreamSvr/SdpParser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace Orvex::StreamSvr;
using StreamSvrTest::LogCapture;

namespace {

// Owns a parser and a helper bound to it. The check is EXPECT_EQ because the ASSERT macros return
// from the function and cannot be used in a constructor.
struct Described {
  explicit Described(const std::string& sdp) : helper(&parser) { EXPECT_EQ(0, parser.attach(sdp.c_str())); }
  CSdpParser parser;
  CSdpHelper helper;
};

} // namespace

// Each case is a description of one media with no session lines. In the results kind is 1 for
// video, 0 for audio and 3 for application media. Several audio codecs share encode type 7 and are
// told apart by code, though opus gets the same code 10 as PCMU.
TEST(SdpHelper, TrackInfoByMediaAndEncodingName) {
  struct Case {
    const char* media; // m= line without the "m="
    // Null leaves the rtpmap line out, so the name has to come from the payload type.
    const char* rtpmap;
    int encodeType;
    int kind;
    // Is 0 both for an unsupported video name and for application media, so it needs encodeType
    // beside it to be understood.
    int code;
  } cases[] = {
      {"video 0 RTP/AVP 96", "96 H264/90000", 1, 1, 2},
      {"video 0 RTP/AVP 96", "96 H264-SVC/90000", 12, 1, 2},
      {"video 0 RTP/AVP 96", "96 MPEG4/90000", 2, 1, 1},
      {"video 0 RTP/AVP 96", "96 MP4V-ES/90000", 2, 1, 1},
      {"video 0 RTP/AVP 26", "26 JPEG/90000", 3, 1, 5},
      {"video 0 RTP/AVP 33", "33 MP2T/90000", 4, 1, 9},
      {"video 0 RTP/AVP 98", "98 H265/90000", 11, 1, 12},
      {"video 0 RTP/AVP 96", "96 h264/90000", 0, 1, 0}, // video names are case-sensitive
      {"audio 0 RTP/AVP 8", "8 PCMA/8000", 7, 0, 14},
      {"audio 0 RTP/AVP 0", "0 PCMU/8000", 7, 0, 10},
      {"audio 0 RTP/AVP 97", "97 L16/16000", 14, 0, 16},
      {"audio 0 RTP/AVP 97", "97 mpeg4-generic/16000/1", 10, 0, 26},
      {"audio 0 RTP/AVP 14", "14 MPA/90000", 8, 0, 31},
      {"audio 0 RTP/AVP 97", "97 G726-32/8000", 7, 0, 28},
      {"audio 0 RTP/AVP 97", "97 G7221/16000", 7, 0, 34},
      {"audio 0 RTP/AVP 97", "97 opus/48000/2", 7, 0, 10},
      {"application 0 RTP/AVP 107", "107 STREAM-ASSIST-FRAME/90000", 5, 3, 0},
      {"application 0 RTP/AVP 107", "107 vnd.onvif.metadata/90000", 6, 3, 0},
      // No rtpmap: the static payload type names it.
      {"audio 0 RTP/AVP 8", nullptr, 7, 0, 14},
      {"audio 0 RTP/AVP 10", nullptr, 14, 0, 16},
      {"video 0 RTP/AVP 26", nullptr, 3, 1, 5},
      {"video 0 RTP/AVP 98", nullptr, 11, 1, 12},
  };
  for (const Case& c : cases) {
    std::string sdp = std::string("m=") + c.media + "\r\n";
    if (c.rtpmap) sdp += std::string("a=rtpmap:") + c.rtpmap + "\r\n";
    Described d(sdp);
    // No case expects -1, so a result the call failed to write would be noticed.
    int kind = -1, code = -1;
    EXPECT_EQ(c.encodeType, d.helper.getTrackInfo(0, &kind, &code)) << sdp;
    EXPECT_EQ(c.kind, kind) << sdp;
    EXPECT_EQ(c.code, code) << sdp;
    // Both result pointers are optional, and leaving them out must not change the encode type.
    EXPECT_EQ(c.encodeType, d.helper.getTrackInfo(0, nullptr, nullptr)) << sdp;
  }
}

// Separates two outcomes: 0 for a name that was read but is not supported, and -1 when the track's
// name or payload type cannot be had or the media itself does not qualify.
TEST(SdpHelper, TrackInfoFailures) {
  LogCapture cap;
  Described d("m=video 0 RTP/AVP 96\r\na=rtpmap:96 h264/90000\r\n"
              "m=audio 0 RTP/AVP 96\r\n"
              "m=text 0 RTP/AVP 8\r\n"
              "m=video 0 RTP/AVP dynamic\r\n");
  int kind = 42;
  EXPECT_EQ(0, d.helper.getTrackInfo(0, &kind, nullptr));
  EXPECT_EQ(1, cap.count(":Not Support Video ForMat:h264\n"));
  // Type 96 has no rtpmap here and no entry in the static table, so there is no name to look up.
  EXPECT_EQ(-1, d.helper.getTrackInfo(1, &kind, nullptr));
  EXPECT_EQ(1, cap.count("get payload name  failed, index=1\n"));
  // Set again because the earlier calls may have written it; the check below needs a known value.
  kind = 42;
  // A text media fails even though payload type 8 is a known one, and kind is left untouched.
  EXPECT_EQ(-1, d.helper.getTrackInfo(2, &kind, nullptr));
  EXPECT_EQ(42, kind);
  EXPECT_EQ(-1, d.helper.getTrackInfo(3, &kind, nullptr));
  EXPECT_EQ(1, cap.count("get payload type  failed, index=3\n"));
  EXPECT_EQ(-1, d.helper.getTrackInfo(9, &kind, nullptr));
  // A helper without a parser answers with failure values and does not crash: direction 3 is also
  // what the parser gives for an index out of range.
  CSdpHelper none;
  EXPECT_EQ(-1, none.getTrackInfo(0, &kind, nullptr));
  EXPECT_EQ(3, none.getMediaDirection(0));
  EXPECT_EQ(0, none.getMediaTotal());
}

// Shows where each answer comes from: the rtpmap line, the static table, the AAC config or a
// default.
TEST(SdpHelper, ClockRateSampleRateAndChannels) {
  LogCapture cap;
  Described d("m=audio 0 RTP/AVP 8\r\n"                                // 0: static PCMA
              "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 PCMA/16000/2\r\n"    // 1
              "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC\r\n"   // 2: AAC, rate only in config
              "a=fmtp:97 streamtype=5; mode=AAC-hbr; config=1190\r\n"
              "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"      // 3
              "m=audio 0 RTP/AVP 96\r\n");                              // 4: nothing known
  EXPECT_EQ(5, d.helper.getMediaTotal());
  EXPECT_EQ(4, d.helper.countMediaOfType(sdpAudio));
  EXPECT_EQ(1, d.helper.countMediaOfType(sdpVideo));
  EXPECT_EQ(8, d.helper.getPayloadType(0));

  EXPECT_EQ(8000, d.helper.getClockRate(0));
  EXPECT_EQ(16000, d.helper.getClockRate(1));
  EXPECT_EQ(90000, d.helper.getClockRate(3));
  // Type 96 is in neither an rtpmap line nor the static table, so the rate is unknown.
  EXPECT_EQ(-1, d.helper.getClockRate(4));
  // The rtpmap has no rate, so it is read from config=1190: after five bits of object type come
  // the frequency index 0011, which is 48000, and the channel count 0010, which is 2.
  EXPECT_EQ(48000, d.helper.getSampleRate(2));
  cap.clear();
  // Where getClockRate reports -1, getSampleRate falls back to 8000 and logs it.
  EXPECT_EQ(8000, d.helper.getSampleRate(4));
  EXPECT_EQ(1, cap.count("getSample error \n"));

  EXPECT_EQ(1, d.helper.getChannels(0));
  EXPECT_EQ(2, d.helper.getChannels(1));
  EXPECT_EQ(2, d.helper.getChannels(2));
  cap.clear();
  // A video track has no channel count; the answer is 1 with a log line, not an error value.
  EXPECT_EQ(1, d.helper.getChannels(3));
  EXPECT_EQ(1, cap.count("getAudioToneNum error \n"));
}

TEST(SdpHelper, AacConfiguration) {
  struct Case {
    // Hex of the AAC configuration: five bits of object type, four of frequency index, four of
    // channels. 1210 is 00010 0100 0010 000, so index 4, 44100 Hz, and two channels. 1790 holds
    // index 15 and is answered with 8000.
    const char* config;
    int rate;
    int channels;
  } cases[] = {
      {"1210", 44100, 2}, {"1190", 48000, 2}, {"1408", 16000, 1}, {"1508", 11025, 1},
      {"1188", 48000, 1}, {"1310", 24000, 2}, // frequency index 6
      {"121056E500", 44100, 2},              // with the SBR signalling ffmpeg writes
      {"1610", 7350, 2},  {"1790", 8000, 2},  // reserved index
  };
  for (const Case& c : cases) {
    // config stands between two other parameters, so its value has to end at the semicolon.
    Described d(std::string("m=audio 0 RTP/AVP 97\r\na=rtpmap:97 mpeg4-generic/") + std::to_string(c.rate) +
                "\r\na=fmtp:97 mode=AAC-hbr;config=" + c.config + ";sizelength=13\r\n");
    int rate = 0, channels = 0;
    ASSERT_EQ(0, d.helper.getAacConfig(&rate, &channels)) << c.config;
    EXPECT_EQ(c.rate, rate) << c.config;
    EXPECT_EQ(c.channels, channels) << c.config;
  }
  LogCapture cap;
  // Odd lengths, a character that is not a hex digit and an empty value are refused. The valid
  // 44100 in the rtpmap does not stand in for a bad config.
  for (const char* bad : {"121", "12G0", "", "12105"}) {
    Described d(std::string("m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/44100\r\na=fmtp:97 config=") + bad +
                "\r\n");
    int rate = 0, channels = 0;
    EXPECT_EQ(-1, d.helper.getAacConfig(&rate, &channels)) << bad;
  }
  EXPECT_EQ(4, cap.count("parseAACSdp error,config="));
  // The config is well formed, but the track is L16 and not AAC, so it is not used.
  Described noAac("m=audio 0 RTP/AVP 97\r\na=rtpmap:97 L16/44100\r\na=fmtp:97 config=1210\r\n");
  int rate, channels;
  EXPECT_EQ(-1, noAac.helper.getAacConfig(&rate, &channels));
}

// The audio track comes first and carries a sprop-parameter-sets of its own, which must be passed
// over. The trailing comma in the video track's list must not yield a third unit.
TEST(SdpHelper, H264ParameterSetsFromSprop) {
  const uint8_t sps[] = {0x67, 0x42, 0x00, 0x1e, 0x95, 0xa8, 0x28, 0x0f, 0x64};
  const uint8_t pps[] = {0x68, 0xce, 0x3c, 0x80};
  Described d("m=audio 0 RTP/AVP 97\r\na=fmtp:97 sprop-parameter-sets=aM48gA==\r\n"
              "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
              "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=Z0IAHpWoKA9k,aM48gA==,;profile-level-id=42001e\r\n");
  std::vector<uint8_t> expect = {0, 0, 0, 1};
  expect.insert(expect.end(), sps, sps + sizeof sps);
  expect.insert(expect.end(), {0, 0, 0, 1});
  expect.insert(expect.end(), pps, pps + sizeof pps);

  uint8_t buf[64];
  H264ParameterSets sets;
  const int n = d.helper.getH264ParameterSets(buf, sizeof buf, &sets);
  ASSERT_EQ(static_cast<int>(expect.size()), n);
  EXPECT_EQ(expect, std::vector<uint8_t>(buf, buf + n));
  EXPECT_EQ(buf + 4, sets.sps);
  EXPECT_EQ(9, sets.spsLength);
  // The second unit begins after 4 + 9 + 4 bytes: a start code, the nine bytes of the SPS and
  // another start code.
  EXPECT_EQ(buf + 17, sets.pps);
  EXPECT_EQ(4, sets.ppsLength);

  // One byte short of the second unit: nothing usable.
  EXPECT_EQ(0, d.helper.getH264ParameterSets(buf, n - 1, &sets));
  // A unit longer than the work buffer ends the operation.
  Described huge("m=video 0 RTP/AVP 96\r\na=fmtp:96 sprop-parameter-sets=Z0IAHpWoKA9k," + std::string(2732, 'A') +
                 "\r\n");
  // The 2732 base64 characters decode to 2049 bytes. With 8192 bytes of output there is room for
  // both units, so the failure comes from the unit's own length and not from this buffer.
  std::vector<uint8_t> big(8192);
  EXPECT_EQ(0, huge.helper.getH264ParameterSets(big.data(), static_cast<int>(big.size()), &sets));
}

TEST(SdpHelper, Mpeg4Configuration) {
  LogCapture cap;
  Described d("m=video 0 RTP/AVP 96\r\na=rtpmap:96 MP4V-ES/90000\r\n"
              "a=fmtp:96 profile-level-id=1;config=000001B001000001b58913;foo=1\r\n");
  uint8_t buf[16];
  Mpeg4Config cfg;
  const uint8_t expect[] = {0x00, 0x00, 0x01, 0xB0, 0x01, 0x00, 0x00, 0x01, 0xB5, 0x89, 0x13};
  // The 22 hex digits, in mixed case, make 11 bytes.
  ASSERT_EQ(11, d.helper.getMpeg4Config(buf, sizeof buf, &cfg));
  EXPECT_EQ(0, std::memcmp(expect, buf, sizeof expect));
  // The result points into the caller's buffer, so it is valid only as long as that buffer is.
  EXPECT_EQ(buf, cfg.config);
  EXPECT_EQ(11, cfg.length);

  // One byte too few gives no partial result: the call returns 0 and logs the size it needs.
  EXPECT_EQ(0, d.helper.getMpeg4Config(buf, 10, &cfg));
  EXPECT_EQ(1, cap.count("mpeg4 config attr size is short, need size:11, actual: 10\n"));
  EXPECT_EQ(0, d.helper.getMpeg4Config(nullptr, 16, &cfg));
  EXPECT_EQ(1, cap.count("invlaid param! size: 16 buf is NULL sdpParser is Valid Param\n"));
  CSdpHelper none;
  // Size and parser are both wrong here, and one log line tells the state of every argument.
  EXPECT_EQ(0, none.getMpeg4Config(buf, 0, &cfg));
  EXPECT_EQ(1, cap.count("invlaid param! size: 0 buf is Valid Param sdpParser is NULL\n"));

  // A single hex digit does not make a whole byte, so the configuration counts as empty.
  Described empty("m=video 0 RTP/AVP 96\r\na=fmtp:96 config=0\r\n");
  EXPECT_EQ(0, empty.helper.getMpeg4Config(buf, sizeof buf, &cfg));
  EXPECT_EQ(1, cap.count("mpeg4 config size is zero!\n"));
}

// An unknown type has a null name and a rate of -1. 98 is in the table as H265, while 96 is not in
// it and depends on an rtpmap line.
TEST(SdpHelper, StaticPayloadTable) {
  struct Case {
    int type;
    const char* name;
    int rate;
  } cases[] = {{0, "PCMU", 8000},  {1, "1016", 8000},  {6, "DVI4", 16000},   {10, "L16", 44100},
               {14, "MPA", 90000}, {33, "MP2T", 90000}, {98, "H265", 90000}, {4, nullptr, -1},
               {96, nullptr, -1},  {-1, nullptr, -1}};
  for (const Case& c : cases) {
    if (c.name) {
      EXPECT_STREQ(c.name, getStaticPayloadName(c.type));
    } else {
      EXPECT_EQ(nullptr, getStaticPayloadName(c.type)) << c.type;
    }
    EXPECT_EQ(c.rate, getStaticPayloadClockRate(c.type)) << c.type;
  }
}
