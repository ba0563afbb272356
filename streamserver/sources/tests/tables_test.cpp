// Audio codec tables and the QZAV frame information parser.
#include "LogCapture.h"
#include "QzavFixture.h"
#include "StreamApp/AudioCodecTables.h"
#include "StreamApp/FrameInfoParser.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace Orvex::StreamApp;
using namespace SourcesTest;

// A row matches on type and rate together: type 9 yields payload 6 at 16000 but 5 at 44100. Types
// 26 and 34 share payload 97, so the name is needed to tell them apart.
TEST(AudioCodecTables, PayloadByTypeAndRate) {
  struct Case {
    int type;
    int rate;
    int payload; // -1: no row
    const char* name;
  } cases[] = {
      {9, 16000, 6, "DVI4"},  {9, 44100, 5, "DVI4"}, {26, 48000, 97, "MPEG4-GENERIC"}, {33, 8000, -1, nullptr},
      {14, 8000, 8, "PCMA"},  {10, 8000, 0, "PCMU"}, {12, 8000, 0, "PCM8_VWIS"},       {31, 44100, 14, "MPA"},
      {34, 16000, 97, "G7221"},
  };
  for (const Case& c : cases) {
    // Seeded with -1 because 0 is a real payload (PCMU). A lookup without a row must return null
    // and leave -1 here.
    int payload = -1;
    const char* name = getAudioPayloadInfo(c.type, c.rate, payload);
    EXPECT_EQ(c.payload, payload) << c.type << "/" << c.rate;
    if (c.name) {
      ASSERT_NE(nullptr, name) << c.type;
      EXPECT_STREQ(c.name, name);
    } else {
      EXPECT_EQ(nullptr, name);
    }
  }
}

// A name that fails returns -1 but still writes type 7, the same type a valid "G711" gets with 0,
// so callers have to look at the result and not the type. Matching is case sensitive ("g711"
// fails), and the dot matters: "G711" is 7 while "G.711" is 10.
TEST(AudioCodecTables, EncodeTypeFromName) {
  struct Case {
    const char* name;
    int result;
    int type;
  } cases[] = {{"G711", 0, 7},   {"G.711", 0, 10},  {"G.711Mu", 0, 10}, {"g711", -1, 7}, {"PCMA", 0, 14},
               {"AAC", 0, 26},   {"G.726", 0, 30},  {"MP2L2", 0, 31},   {"G722.1", 0, 34}, {nullptr, -1, 7},
               {"PCM", 0, 16},   {"", -1, 7}};
  for (const Case& c : cases) {
    // No row expects 99, so a call that returns without writing the type shows up, including the
    // failing ones that must set 7.
    int type = 99;
    EXPECT_EQ(c.result, audioEncodeTypeFromName(type, c.name)) << (c.name ? c.name : "(null)");
    EXPECT_EQ(c.type, type) << (c.name ? c.name : "(null)");
  }
}

// The hex text is the two-byte AAC AudioSpecificConfig: five bits of object type, four of rate
// index, four of channel count, three zero bits. For 44100 Hz stereo that is 00010 0100 0010 000,
// which reads 1210.
TEST(AudioCodecTables, AacConfigAndEncryptDefault) {
  struct Case {
    int rate;
    int channels;
    const char* hex;
  } cases[] = {{44100, 2, "1210"}, {8000, 1, "1588"}, {24000, 1, "1588"}, {16000, 1, "1408"}, {48000, 2, "1190"}};
  for (const Case& c : cases) {
    // Four hex digits and the terminator need five bytes; the function gets no buffer size, so the
    // caller must provide the room.
    char out[16];
    EXPECT_EQ(0, makeAacConfigHex(c.rate, out, c.channels));
    EXPECT_STREQ(c.hex, out) << c.rate;
  }
  RtspSvrConfigKTRBEncrypt config;
  // Filled with a non-zero pattern first, so each zero checked below must have been written by the
  // init call and not left over from the stack.
  std::memset(&config, 0x5A, sizeof config);
  initKtrbEncryptConfig(config);
  // Pins the layout: adding a member or changing the padding of this struct fails here.
  EXPECT_EQ(1044u, sizeof config);
  EXPECT_EQ(3, config.Level);
  EXPECT_EQ(3, config.Alg);
  EXPECT_EQ(3, config.keyType);
  EXPECT_EQ(0, config.psklen);
  EXPECT_EQ(0, config.dataUnvarnished);
  for (char c : config.psk) ASSERT_EQ(0, c);
}

namespace {
// The header (24 + E bytes) of a frame with that type and extension.
Bytes header(uint8_t type, const Bytes& ext) { return qzavFrame(type, 0, 0, 0, ext, Bytes()); }
} // namespace

// Tag 0x80 holds the size in units of eight, so 44 and 36 mean 352x288. Tag 0x82 holds it in
// pixels as little-endian pairs: 0x56 0x01 is 342 and 0xF0 0x00 is 240. Tag 0x81 carries a codec
// code, which is mapped (4 becomes 2, 3 becomes 1), and then the frame rate. Size and codec must
// both be present, otherwise the parser reports the count it reached.
TEST(FrameInfoParser, VideoTags) {
  struct Case {
    const char* what;
    uint8_t type;
    Bytes ext;
    int result;
    int width, height, encodeType, rate;
    bool scalable;
    // Text that must be logged once; null skips the log check for that row.
    const char* log;
  } cases[] = {
      {"0x80 and 0x81 (type 4)", 0xFD, {0x80, 0, 44, 36, 0x81, 0, 4, 25}, 0, 352, 288, 2, 25, false, nullptr},
      {"0x82 after 0x80 replaces the size", 0xFC, {0x80, 0, 44, 36, 0x82, 0, 0, 0, 0x56, 0x01, 0xF0, 0x00, 0x81, 0, 12, 30},
       0, 342, 240, 12, 30, false, nullptr},
      {"only 0x81", 0xFD, {0x81, 0, 2, 25}, -1, 0, 0, 0, 0, false, "invalid count:1"},
      {"0x94 sets SVC without counting", 0xFD, {0x94, 0, 0, 0, 0x80, 0, 2, 2, 0x81, 0, 8, 25}, 0, 16, 16, 2, 25, true, nullptr},
      {"MPEG-4 type 3 and skipped tags", 0xFE, {0x88, 1, 2, 3, 4, 5, 6, 7, 0x84, 0, 0, 6, 9, 9, 0x80, 0, 1, 1, 0x81, 0, 3, 10},
       0, 8, 8, 1, 10, false, nullptr},
      {"audio frame type", 0xF0, {0x80, 0, 1, 1, 0x81, 0, 2, 25}, -1, 0, 0, 0, 0, false, "not supported frame type:240"},
      {"unknown tag", 0xFD, {0x80, 0, 1, 1, 0x77, 0, 0, 0}, -1, 0, 0, 0, 0, false, "ext_type:0x77"},
      {"tag 0x84 of length 0 never advances", 0xFD, {0x80, 0, 1, 1, 0x84, 0, 0, 0, 0x81, 0, 2, 25}, -1, 0, 0, 0, 0, false,
       "ext_type:0x84"},
      {"empty extension", 0xFD, {}, -1, 0, 0, 0, 0, false, "invalid count:0"},
  };
  for (const Case& c : cases) {
    StreamSvrTest::LogCapture log;
    const Bytes h = header(c.type, c.ext);
    // Built anew for each row, so the scalable flag set by the 0x94 row cannot carry over into the
    // next one.
    VideoDescription info;
    EXPECT_EQ(c.result, parseVideoInfo(h.data(), info, nullptr, static_cast<int>(24 + c.ext.size()))) << c.what;
    // Rows that fail hold zeros only as fillers; what the parser leaves in the description after
    // an error is not tested.
    if (c.result == 0) {
      EXPECT_EQ(c.width, info.width) << c.what;
      EXPECT_EQ(c.height, info.height) << c.what;
      EXPECT_EQ(c.encodeType, info.encodeType) << c.what;
      EXPECT_EQ(c.rate, static_cast<int>(info.frameRate)) << c.what;
      EXPECT_EQ(c.scalable, info.scalable) << c.what;
    }
    if (c.log) {
      EXPECT_EQ(1, log.count(c.log)) << c.what << "\n" << log.all();
    }
  }
}

// One log serves all the calls, so each count of 1 also shows that the other calls did not produce
// that message. Every call has a single fault.
TEST(FrameInfoParser, HeaderChecks) {
  StreamSvrTest::LogCapture log;
  Bytes h = header(0xFD, {0x80, 0, 1, 1, 0x81, 0, 2, 25});
  VideoDescription info;
  EXPECT_EQ(-1, parseVideoInfo(h.data(), info, nullptr, 31)); // one byte short of 24 + E
  EXPECT_EQ(1, log.count("len is to short!,len=31, frame_head->ext_data_len=8"));
  // The length is now the full 32 bytes (24 + 8), which leaves the damaged tag as the only reason
  // to refuse.
  h[0] = 'X';
  EXPECT_EQ(-1, parseVideoInfo(h.data(), info, nullptr, 32));
  EXPECT_EQ(1, log.count("invalid qzav tag"));
  EXPECT_EQ(-1, checkFrameHeader(nullptr, 100));
  EXPECT_EQ(1, log.count("invalid param!"));
}

// Tag 0x83 carries channels, codec and a rate code: 2 is 8000, 4 is 16000, 9 is 48000, and 10 is
// refused. Tag 0x96 carries the track count and then the track index, and decides which entry the
// description lands in. With a count of 0 the index is ignored: {0x96, 0, 3, 0} gives one track,
// at entry 0.
TEST(FrameInfoParser, AudioTags) {
  struct Case {
    const char* what;
    Bytes ext;
    int result;
    int count;
    int track; // the entry that must be filled
    int channels, encodeType, rate;
    const char* log;
  } cases[] = {
      {"one 0x83, no 0x96", {0x83, 1, 14, 2}, 0, 1, 0, 1, 14, 8000, nullptr},
      {"0x96 names track 2 of 3", {0x80, 0, 1, 1, 0x83, 2, 26, 9, 0x96, 3, 2, 0}, 0, 3, 2, 2, 26, 48000, nullptr},
      {"0x96 with count 0 is track 0", {0x83, 1, 10, 4, 0x96, 0, 3, 0}, 0, 1, 0, 1, 10, 16000, nullptr},
      {"0x96 names track 5", {0x83, 1, 14, 2, 0x96, 6, 5, 0}, -1, 0, 0, 0, 0, 0, "parseAudioInfo error channel:5"},
      {"rate code 10", {0x83, 1, 14, 10}, -1, 0, 0, 0, 0, 0, "invalid audio frequency!"},
      {"no 0x83 fails silently", {0x80, 0, 1, 1}, -1, 0, 0, 0, 0, 0, nullptr},
      {"second 0x83 overwrites", {0x83, 1, 14, 2, 0x83, 2, 26, 4}, 0, 1, 0, 2, 26, 16000, nullptr},
      {"unknown tag", {0x99, 0, 0, 0}, -1, 0, 0, 0, 0, 0, "parseAudioInfo error ext_type:0x99"},
  };
  for (const Case& c : cases) {
    StreamSvrTest::LogCapture log;
    const Bytes h = header(0xF0, c.ext);
    AudioDescription info;
    // Subtracting the eight-byte trailer leaves 24 + E, the part that holds the header and its
    // tags.
    EXPECT_EQ(c.result, parseAudioInfo(nullptr, h.data(), static_cast<int>(h.size() - 8), info)) << c.what;
    if (c.result == 0) {
      EXPECT_EQ(c.count, info.count) << c.what;
      const AudioSlot& s = info.entries[c.track];
      // The slot repeats its own index, so track 2 of 3 has to be found at entries[2] with channel
      // 2.
      EXPECT_EQ(c.track, s.channel) << c.what;
      EXPECT_TRUE(s.valid) << c.what;
      EXPECT_EQ(c.channels, s.channels) << c.what;
      EXPECT_EQ(c.encodeType, s.encodeType) << c.what;
      EXPECT_EQ(c.rate, s.sampleRate) << c.what;
    }
    if (c.log) {
      EXPECT_EQ(1, log.count(c.log)) << c.what << "\n" << log.all();
    }
  }
  StreamSvrTest::LogCapture log;
  // The extension is one that succeeds in the first row above, so only the video frame type can
  // cause the refusal. The length 28 is 24 + 4.
  const Bytes v = header(0xFD, {0x83, 1, 14, 2});
  AudioDescription info;
  EXPECT_EQ(-1, parseAudioInfo(nullptr, v.data(), 28, info));
  EXPECT_EQ(1, log.count("frame type:253 is not equal 0xF0(AUDIO)"));
}

// The low five bits of a unit's first byte give its type: 0x67 is 7 (SPS), 0x6F is 15 (subset
// SPS), 0x68 is 8 (PPS) and 0x65 is 5 (IDR slice). A subset SPS counts only when the stream is
// already marked scalable, and a plain SPS wins over it and clears the mark.
TEST(FrameInfoParser, H264ParameterSets) {
  const Bytes sps{0x67, 0x4D, 0x40, 0x1E, 0x95};
  const Bytes subset{0x6F, 0x53, 0x00, 0x1F, 0x11};
  const Bytes pps{0x68, 0xEE, 0x3C, 0x80};
  const Bytes pps2{0x68, 0xEB, 0xC3, 0xC4, 0x48, 0x44}; // as x264 writes it, a slice behind 00 00 01
  const Bytes slice{0x65, 0x88, 0x84, 0x00, 0x33, 0x10};
  const Bytes sc{0, 0, 0, 1};
  const Bytes sc80{0x80, 0, 0, 1};
  struct Case {
    const char* what;
    Bytes data;
    bool scalableIn;
    int result;
    Bytes sps, pps;
    bool scalableOut;
  } cases[] = {
      {"SPS, PPS, slice", cat({sc, sps, sc, pps, sc, slice}), false, 0, sps, pps, false},
      {"0x80 start codes", cat({sc80, sps, sc80, pps, sc80, slice}), false, 0, sps, pps, false},
      {"subset SPS on an SVC stream", cat({sc, subset, sc, pps, sc, slice}), true, 0, subset, pps, true},
      {"subset SPS on a plain stream", cat({sc, subset, sc, pps, sc, slice}), false, -1, {}, {}, false},
      {"plain SPS clears SVC", cat({sc, sps, sc, subset, sc, pps, sc, slice}), true, 0, sps, pps, false},
      {"no PPS", cat({sc, sps, sc, slice}), false, -1, {}, {}, false},
      {"three-byte codes end a unit", cat({sc, sps, sc, pps2, Bytes{0, 0, 1}, slice}), false, 0, sps, pps2, false},
  };
  for (const Case& c : cases) {
    StreamSvrTest::LogCapture log;
    H264ParamSets out;
    // Passed in and out: it goes in as what is known of the stream and comes back corrected by the
    // SPS found.
    bool scalable = c.scalableIn;
    EXPECT_EQ(c.result, findH264ParamSets(c.data.data(), static_cast<int>(c.data.size()), out, scalable)) << c.what;
    if (c.result == 0) {
      EXPECT_EQ(c.sps, Bytes(out.sps.data, out.sps.data + out.sps.length)) << c.what;
      EXPECT_EQ(c.pps, Bytes(out.pps.data, out.pps.data + out.pps.length)) << c.what;
      EXPECT_EQ(c.scalableOut, scalable) << c.what;
    } else {
      // A missing SPS and a missing PPS end in the same message, logged once.
      EXPECT_EQ(1, log.count("in IDR frame!")) << c.what;
    }
  }
}

// In H.265 the unit type sits in bits 1 to 6 of the first byte, so 0x40, 0x42 and 0x44 are types
// 32, 33 and 34: VPS, SPS and PPS.
TEST(FrameInfoParser, H265AndMpeg4) {
  const Bytes sc{0, 0, 0, 1};
  const Bytes vps{0x40, 0x01, 0x0C, 0x01, 0xFF};
  const Bytes sps{0x42, 0x01, 0x01, 0x01, 0x60, 0x00};
  const Bytes pps{0x44, 0x01, 0xC1, 0x72, 0xB4, 0x62};
  // VPS, SPS and PPS with the PPS last: it runs to the end of the data.
  const Bytes h265 = cat({sc, vps, sc, sps, sc, pps});
  H265ParamSets out;
  ASSERT_EQ(0, findH265ParamSets(h265.data(), static_cast<int>(h265.size()), out));
  EXPECT_EQ(vps, Bytes(out.vps.data, out.vps.data + out.vps.length));
  EXPECT_EQ(sps, Bytes(out.sps.data, out.sps.data + out.sps.length));
  EXPECT_EQ(pps, Bytes(out.pps.data, out.pps.data + out.pps.length));
  {
    StreamSvrTest::LogCapture log;
    EXPECT_EQ(-1, findH265ParamSets(h265.data(), 0, out));
    EXPECT_EQ(1, log.count("invalid input para"));
  }

  // The sequence starts at 00 00 01 B0 and runs up to the picture start code 00 00 01 B6. Behind
  // two stray bytes that gives position 2 and length 19.
  const Bytes vos{0, 0, 1, 0xB0, 0x01, 0, 0, 1, 0xB5, 0x09, 0, 0, 1, 0, 0, 0, 1, 0x20, 0x08};
  const Bytes vop{0, 0, 1, 0xB6, 0x10, 0x20, 0x30};
  const Bytes withVop = cat({Bytes{0x11, 0x22}, vos, vop});
  int position = -1;
  int length = -1;
  ASSERT_EQ(0, findMpeg4Vos(position, withVop.data(), static_cast<int>(withVop.size()), length));
  EXPECT_EQ(2, position);
  EXPECT_EQ(static_cast<int>(vos.size()), length);
  const Bytes noVop = cat({vos, Bytes{1, 2, 3, 4, 5}});
  // Without a picture code the sequence extends to the end of the data, 19 + 5 = 24 bytes. Both
  // outputs still hold 2 and 19 from the call before, so they must be rewritten.
  ASSERT_EQ(0, findMpeg4Vos(position, noVop.data(), static_cast<int>(noVop.size()), length));
  EXPECT_EQ(0, position);
  EXPECT_EQ(static_cast<int>(noVop.size()), length);
  StreamSvrTest::LogCapture log;
  // At 19 + 1100 bytes with no picture code to end it, the sequence exceeds the accepted length
  // and is refused instead of being cut.
  Bytes big = cat({vos, Bytes(1100, 0x55)});
  EXPECT_EQ(-1, findMpeg4Vos(position, big.data(), static_cast<int>(big.size()), length));
  EXPECT_EQ(1, log.count("voslen is too large!"));
  EXPECT_EQ(-1, findMpeg4Vos(position, vop.data(), static_cast<int>(vop.size()), length));
  EXPECT_EQ(1, log.count("cannot find vos!"));
}
