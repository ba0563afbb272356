// The H.265 parameter-set and slice-segment-header parser against x265 streams read independently
// by ffmpeg's trace_headers filter and ffprobe, and against damaged units.
#include "MediaTools.h"
#include "StreamSvr/QzpsParser.h"

#include <gtest/gtest.h>

#include <memory>

using namespace StreamSvrTest;

namespace {

// Lets a context be closed through the parser's own function when an assertion leaves the test
// early.
struct ContextDeleter {
  void operator()(QZPS_Context* c) const { QZPS_Close(c); }
};
typedef std::unique_ptr<QZPS_Context, ContextDeleter> Context;

// One encoded stream together with two readings that do not depend on the parser: the header
// fields traced by ffmpeg and the picture size from ffprobe.
struct Stream {
  Bytes bytes;
  std::vector<TracedUnit> trace;
  std::string probe;
};

// The type is the six bits below the top bit of the first header byte: 0x44 gives 34, a picture
// parameter set. The index must point behind the start code.
int nalType(const Bytes& b, size_t begin) { return (b[begin] >> 1) & 0x3F; }

class X265Streams : public SuiteStreams<Stream> {
protected:
  // Encoding is slow, so it runs once for the suite, and the tests look the results up by name.
  static void SetUpTestSuite() {
    dir() = new ScratchDir;
    auto make = [&](const std::string& name, const std::string& size, const std::string& seconds, const std::string& params) {
      const std::string file = dir()->path(name + ".h265");
      ffmpeg(*dir(), "-f lavfi -i testsrc2=size=" + size + ":rate=25 -t " + seconds +
                       " -pix_fmt yuv420p -c:v libx265 -x265-params log-level=error:" + params + " -f hevc '" + file + "'");
      Stream s;
      s.bytes = readBytes(file);
      s.trace = traceHeaders(*dir(), file);
      s.probe = runCommand("ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 '" + file + "'");
      streams()[name] = s;
    };
    // B pyramid, weighted prediction, slices, wavefront entry points, scaling lists, open GOPs with
    // leading pictures, temporal layers and HRD timing.
    make("tools", "416x240", "0.8",
         "bframes=4:b-pyramid=1:weightb=1:weightp=1:slices=2:scaling-list=default:open-gop=1:keyint=8:"
         "min-keyint=8:signhide=1:vbv-maxrate=500:vbv-bufsize=500:hrd=1:aud=1:repeat-headers=1:amp=1:sao=1:"
         "wpp=1:temporal-layers=1");
    // 16-pixel coding blocks pad 1080 lines to 1088 behind a conformance window.
    make("hd", "1920x1080", "0.12", "preset=ultrafast:min-cu-size=16");
  }
};

// Feeds a stream NAL unit by NAL unit, calling back after each.
template <class F>
void eachNal(QZPS_Context* c, const Bytes& s, F after) {
  // The parser is given the unit with its start code, from n.start, while callbacks use n.begin to
  // reach the header byte. A failed assertion ends only this loop, not the calling test.
  for (const Nal& n : nalUnits(s)) {
    QZPS_Result r = {};
    ASSERT_EQ(1, QZPS_Parse(c, static_cast<int>(n.end - n.start), s.data() + n.start, &r));
    after(n, r);
  }
}

} // namespace

// Every slice segment header reads as ffmpeg reads it: type, order count, QP and the entry points,
// which sit at the end of the header.
TEST_F(X265Streams, EverySliceReadsAsFfmpegReadsIt) {
  for (const char* name : {"tools", "hd"}) {
    SCOPED_TRACE(name);
    const Stream& s = streams()[name];
    const std::vector<TracedUnit> slices = tracedOf(s.trace, "Slice Segment Header");
    const std::vector<TracedUnit> pps = tracedOf(s.trace, "Picture Parameter Set");
    ASSERT_FALSE(slices.empty());
    ASSERT_FALSE(pps.empty());
    // A slice codes its QP as a difference from the PPS value, so the expected QP is this sum plus
    // slice_qp_delta. The first PPS stands for the whole stream.
    const long long initQp = 26 + pps[0].get("init_qp_minus26");
    Context c(QZPS_Open());
    ASSERT_TRUE(c);
    size_t k = 0;
    eachNal(c.get(), s.bytes, [&](const Nal& n, const QZPS_Result& r) {
      const int type = nalType(s.bytes, n.begin);
      EXPECT_EQ(0, c->lastError) << "NAL type " << type;
      // Types above 21 are not slices here but parameter sets, delimiters and messages, which have
      // no entry in the traced list.
      if (type > 21) return;
      ASSERT_LT(k, slices.size());
      const TracedUnit& t = slices[k++];
      EXPECT_EQ(t.get("slice_type"), r.sliceType);
      // The trace has no such field when the header leaves it out, for example in an IDR picture;
      // the parser must then report 0. The same holds for the address of a picture's first slice.
      EXPECT_EQ(t.get("slice_pic_order_cnt_lsb", 0), c->slice.pocLsb);
      EXPECT_EQ(initQp + t.get("slice_qp_delta"), c->slice.qp);
      EXPECT_EQ(t.get("num_entry_point_offsets", 0), c->slice.numEntryPoints);
      EXPECT_EQ(t.get("slice_segment_address", 0), c->slice.address);
      if (t.has("five_minus_max_num_merge_cand")) {
        EXPECT_EQ(5 - t.get("five_minus_max_num_merge_cand"), c->slice.maxNumMergeCand);
      }
    });
    // All traced slices must have been used up, or a slice the parser was not given would go
    // unnoticed.
    EXPECT_EQ(slices.size(), k);
    int w = 0, h = 0;
    ASSERT_EQ(2, std::sscanf(s.probe.c_str(), "%d,%d", &w, &h)) << s.probe;
    EXPECT_EQ(w, c->width);
    EXPECT_EQ(h, c->height);
  }
}

// Order counts run on across the open GOP's leading pictures and temporal layers.
TEST_F(X265Streams, PictureOrderCountsFollowTheLsbWrap) {
  const Stream& s = streams()["tools"];
  Context c(QZPS_Open());
  std::vector<int> pocs;
  eachNal(c.get(), s.bytes, [&](const Nal& n, const QZPS_Result&) {
    // The stream has two slices per picture, so only the first one is counted.
    if (nalType(s.bytes, n.begin) <= 21 && c->slice.firstSliceInPic) pocs.push_back(c->slice.poc);
  });
  ASSERT_EQ(20u, pocs.size());
  // Pictures arrive in decoding order. Sorted, the 20 counts of 0.8 seconds must be exactly 0 to
  // 19; a wrong wrap would leave a gap or a duplicate.
  std::vector<int> sorted = pocs;
  std::sort(sorted.begin(), sorted.end());
  for (size_t i = 0; i < sorted.size(); ++i) EXPECT_EQ(static_cast<int>(i), sorted[i]) << "display order";
}

TEST_F(X265Streams, ConformanceWindowCropsTheCodedPicture) {
  const Stream& s = streams()["hd"];
  const TracedUnit sps = tracedOf(s.trace, "Sequence Parameter Set").at(0);
  EXPECT_EQ(1088, sps.get("pic_height_in_luma_samples"));
  // The offset counts two lines each in 4:2:0 video, so 4 removes 8 lines from 1088.
  EXPECT_EQ(4, sps.get("conf_win_bottom_offset"));
  Context c(QZPS_Open());
  QZPS_Result r = {};
  // Here the whole stream goes in with one call, and the result carries the cropped size.
  EXPECT_EQ(1, QZPS_Parse(c.get(), static_cast<int>(s.bytes.size()), s.bytes.data(), &r));
  EXPECT_EQ(1920, r.width);
  EXPECT_EQ(1080, r.height);
  EXPECT_EQ(0, r.reserved);
}

namespace {

// Returns the first unit of the type without its start code, or an empty buffer when the stream
// has none.
Bytes unitOf(const Bytes& s, int type) {
  for (const Nal& n : nalUnits(s))
    if (nalType(s, n.begin) == type) return Bytes(s.begin() + static_cast<long>(n.begin), s.begin() + static_cast<long>(n.end));
  return Bytes();
}

// Writes a minimal PPS with both ids 0 in which only the initial QP varies. For 8-bit video the
// allowed offsets run from -26 to 25, so 30 breaks the limit.
Bytes handPps(int initQpMinus26) {
  BitWriter w;
  w.ue(0);
  w.ue(0);
  w.u(7, 0);
  w.ue(0);
  w.ue(0);
  w.se(initQpMinus26);
  w.u(3, 0);
  w.se(0);
  w.se(0);
  w.u(6, 0);
  w.u(1, 1);
  w.u(1, 0);
  w.u(1, 0);
  w.u(1, 0);
  w.ue(0);
  w.u(2, 0);
  Bytes nal = w.rbspToNal(0x44);
  // The writer puts one header byte in front, but H.265 headers have two; the second, 0x01, means
  // layer 0 and the lowest temporal layer.
  nal.insert(nal.begin() + 1, 0x01);
  return nal;
}

} // namespace

// A unit that breaks a limit leaves its code behind and does not stop the units after it.
TEST_F(X265Streams, LimitsRefuseTheUnitWithItsCode) {
  const Bytes& s = streams()["hd"].bytes;
  Bytes vps = unitOf(s, 32), sps = unitOf(s, 33), pps = unitOf(s, 34);
  const Bytes idr = unitOf(s, 19).empty() ? unitOf(s, 20) : unitOf(s, 19);
  ASSERT_FALSE(vps.empty());
  ASSERT_FALSE(idr.empty());
  Bytes spaceOne = sps;
  // Two header bytes and one byte of SPS fields come first, so the profile space is the top two
  // bits of byte 3.
  spaceOne[3] = static_cast<uint8_t>((spaceOne[3] & 0x3F) | 0x40); // general_profile_space 1
  Bytes badReserved = vps;
  // Byte 4 is the first of the two reserved bytes, so flipping a bit turns 0xFF into 0xFE.
  badReserved[4] ^= 0x01; // inside vps_reserved_0xffff_16bits

  struct Case {
    const char* what;
    Bytes unit;
    int code;
    const char* message;
  };
  const Case cases[] = {
      {"profile space 1", spaceOne, -18, "QZPS_parseProfileTier error!\n"},
      {"VPS reserved bits", badReserved, -10, ""},
      {"initial QP out of range", handPps(30), -12, ""},
      {"a slice of a PPS never sent", idr, -13, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Each case needs a new context; otherwise the slice would find the PPS left by the case
    // before it.
    Context c(QZPS_Open());
    const Bytes buffer = withStartCode(k.unit);
    QZPS_Result r = {};
    ::testing::internal::CaptureStdout();
    // The call returns 1 even for a refused unit, so lastError is what shows the refusal. An empty
    // message in the table matches any output.
    EXPECT_EQ(1, QZPS_Parse(c.get(), static_cast<int>(buffer.size()), buffer.data(), &r));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(k.code, c->lastError);
    EXPECT_NE(std::string::npos, out.find(k.message)) << out;
    // The good units that follow are still read.
    const Bytes good = concat({withStartCode(vps), withStartCode(sps), withStartCode(pps), withStartCode(idr)});
    EXPECT_EQ(1, QZPS_Parse(c.get(), static_cast<int>(good.size()), good.data(), &r));
    // Good units reset the code, so it describes the latest parsing and not the whole history.
    EXPECT_EQ(0, c->lastError);
    EXPECT_EQ(1080, r.height);
    EXPECT_EQ(2, r.sliceType);
  }
}

TEST(QzpsApi, BufferWithoutStartCodeAndNullContext) {
  Context c(QZPS_Open());
  // The 0, 0, 2 at the end comes close to a start code without being one.
  const uint8_t junk[] = {1, 2, 3, 4, 5, 0, 0, 2};
  QZPS_Result r = {};
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(1, QZPS_Parse(c.get(), sizeof junk, junk, &r));
  const std::string out = ::testing::internal::GetCapturedStdout();
  // Two messages printed one after the other, with no line break between them.
  EXPECT_EQ("do not find any start prefix with 0x000001, check the stream fileThe Stream is error!\n", out);
  EXPECT_EQ(-2, QZPS_Close(nullptr));
}
