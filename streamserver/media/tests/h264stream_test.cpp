// The H.264 parameter-set and slice-header parser against x264 streams, whose headers ffmpeg's
// trace_headers filter and ffprobe read independently, and against damaged or hand-made units.
#include "MediaTools.h"
#include "StreamSvr/H264Stream.h"

#include <gtest/gtest.h>

#include <memory>

using namespace StreamSvrTest;

namespace {

// Runs the parser over x264 streams and compares its results with what ffmpeg's tools report for
// the same bytes, then checks that damaged input gives the expected code and message. The fixture
// encodes the streams and splits them into access units; hand-built units cover the cases that
// x264 does not produce. A context remembers parameter sets and the previous picture from call to
// call, so the order of units matters and a test that needs a clean state opens a new one. The
// parser reports faults on stdout, which is why those tests capture it.
struct ContextDeleter {
  void operator()(H264StreamContext* c) const { H264_Stream_Close(c); }
};
typedef std::unique_ptr<H264StreamContext, ContextDeleter> Context;

// The returned pointer owns the context, so it is closed even when an ASSERT leaves the test
// early.
Context open() { return Context(H264_Stream_Open()); }

// One encoded stream with what is needed to judge it: its access units for the parser, and the
// trace and probe output as the independent reading.
struct Stream {
  std::string name;
  std::string ffmpegArgs;
  Bytes bytes;
  std::vector<Bytes> units;
  std::vector<TracedUnit> trace;
  std::string probe; // ffprobe: width,height,r_frame_rate
};

class X264Streams : public SuiteStreams<Stream> {
protected:
  // Encoding and tracing run external programs, so this is done once for the suite and the tests
  // share the results, which they must not change.
  static void SetUpTestSuite() {
    dir() = new ScratchDir;
    const std::string src = "-f lavfi -i testsrc2=size=%s:rate=25 -t %s -pix_fmt %s -c:v libx264 -preset veryfast ";
    auto make = [&](const std::string& name, const std::string& size, const std::string& seconds,
                    const std::string& pix, const std::string& extra) {
      char head[256];
      // Only the head is formatted; the extra options are appended afterwards, so a percent sign
      // in them would do no harm.
      std::snprintf(head, sizeof head, src.c_str(), size.c_str(), seconds.c_str(), pix.c_str());
      Stream s;
      s.name = name;
      const std::string file = dir()->path(name + ".h264");
      ffmpeg(*dir(), head + extra + " -f h264 '" + file + "'");
      s.bytes = readBytes(file);
      s.units = accessUnits(s.bytes, false);
      s.trace = traceHeaders(*dir(), file);
      s.probe = runCommand("ffprobe -v error -select_streams v:0 -show_entries stream=width,height,r_frame_rate "
                           "-of csv=p=0 '" + file + "'");
      streams()[name] = s;
    };
    // Slices, B pyramid and weighted prediction in a 1080-line picture (coded as 1088).
    make("high", "1920x1080", "0.6", "yuv420p",
         "-bf 3 -x264-params slices=4:b-pyramid=normal:weightb=1:weightp=2:deblock=-2,1");
    // Without B-frames the pictures arrive in coding order with frame_num rising, which the fault
    // cases below rely on when they leave one out.
    make("baseline", "352x288", "0.6", "yuv420p", "-profile:v baseline -bf 0");
    make("mbaff", "352x288", "0.4", "yuv420p", "-flags +ilme+ildct -x264-params interlaced=1:tff=1");
    make("cqm", "320x240", "0.3", "yuv420p", "-x264-params cqm=jvt");
    // Used just for the refusal test, since the parser takes 4:2:0 only.
    make("yuv444", "320x240", "0.2", "yuv444p", "");
  }
  static const Stream& stream(const std::string& name) { return streams()[name]; }
};

int traceSliceCode(long long rawType) {
  switch (rawType % 5) {
  case 0: return 2;
  case 1: return 3;
  case 2: return 1;
  case 3: return 6;
  default: return 5;
  }
}

// The type is the low five bits of the NAL header, so begin must point behind the start code.
int nalType(const Bytes& unit, size_t begin) { return unit[begin] & 0x1F; }

} // namespace

// Every access unit parses; the last slice of each matches ffmpeg's reading of the same slice
// (its type, frame number, QP and deblocking come at the end of the header, so a field misread
// before them shows); sizes and rate match ffprobe.
TEST_F(X264Streams, EveryAccessUnitReadsAsFfmpegReadsIt) {
  for (const char* name : {"high", "baseline", "mbaff", "cqm"}) {
    SCOPED_TRACE(name);
    const Stream& s = stream(name);
    ASSERT_GT(s.units.size(), 5u);
    const std::vector<TracedUnit> slices = tracedOf(s.trace, "Slice Header");
    const std::vector<TracedUnit> ppsTrace = tracedOf(s.trace, "Picture Parameter Set");
    const std::vector<TracedUnit> spsTrace = tracedOf(s.trace, "Sequence Parameter Set");
    ASSERT_FALSE(ppsTrace.empty());
    ASSERT_FALSE(spsTrace.empty());
    // The header carries the QP only as a difference; the base is 26 plus the value in the picture
    // parameter set.
    const long long initQp = 26 + ppsTrace[0].get("pic_init_qp_minus26");
    Context c = open();
    ASSERT_TRUE(c);
    // Runs through the whole stream, not one unit, because the trace lists all slices in a row.
    size_t sliceIndex = 0;
    for (size_t i = 0; i < s.units.size(); ++i) {
      const Bytes& au = s.units[i];
      H264StreamResult r;
      ASSERT_EQ(0, H264_Stream_Parse(c.get(), au.data(), static_cast<int>(au.size()), &r)) << "unit " << i;
      EXPECT_EQ(static_cast<int>(au.size()), r.consumed);
      size_t slicesHere = 0;
      // Types 1 and 5 are the non-IDR and IDR slices. The context keeps the last header parsed, so
      // the index moves past all slices of the unit and the one before it is compared: with four
      // slices in the first unit, that is slices[3].
      for (const Nal& n : nalUnits(au)) slicesHere += (nalType(au, n.begin) == 1 || nalType(au, n.begin) == 5);
      // Must stop the test on failure, since the index is used on the trace right after.
      ASSERT_LE(sliceIndex + slicesHere, slices.size());
      sliceIndex += slicesHere;
      const TracedUnit& t = slices[sliceIndex - 1];
      EXPECT_EQ(traceSliceCode(t.get("slice_type")), c->slice.sliceType) << "unit " << i;
      EXPECT_EQ(t.get("frame_num"), c->slice.frameNum) << "unit " << i;
      EXPECT_EQ(initQp + t.get("slice_qp_delta"), c->slice.qp) << "unit " << i;
      // A header may leave out the deblocking fields; the standard then takes them as 0, and so
      // does the fallback here.
      EXPECT_EQ(t.get("disable_deblocking_filter_idc", 0), c->slice.disableDeblockingFilter);
      // The stream holds half the offset, so -1 in the trace stands for -2 in the parser.
      EXPECT_EQ(2 * t.get("slice_alpha_c0_offset_div2", 0), c->slice.alphaOffset);
      EXPECT_EQ(2 * t.get("slice_beta_offset_div2", 0), c->slice.betaOffset);
      // 1 is a top field, 2 a bottom field and 3 a whole frame.
      EXPECT_EQ(t.get("field_pic_flag", 0) ? 1 + t.get("bottom_field_flag", 0) : 3, r.pictureStructure);
      bool hasSps = false;
      for (const Nal& n : nalUnits(au)) hasSps = hasSps || nalType(au, n.begin) == 7;
      // noSps speaks of this call alone: it is 1 for a unit without its own SPS, even though the
      // context still knows an earlier one.
      EXPECT_EQ(hasSps ? 0 : 1, r.noSps);

      int w = 0, h = 0, num = 0, den = 1;
      ASSERT_EQ(4, std::sscanf(s.probe.c_str(), "%d,%d,%d/%d", &w, &h, &num, &den)) << s.probe;
      EXPECT_EQ(w, r.croppedWidth);
      EXPECT_EQ(h, r.croppedHeight);
      EXPECT_EQ(16 * (spsTrace[0].get("pic_width_in_mbs_minus1") + 1), r.width);
      // When frame_mbs_only_flag is 0, a map unit covers two macroblock rows. The mbaff stream has
      // 9 map units: 16 * 9 * 2 = 288. The high stream has 68 with the flag set: 16 * 68 = 1088.
      EXPECT_EQ(16 * (spsTrace[0].get("pic_height_in_map_units_minus1") + 1) * (2 - spsTrace[0].get("frame_mbs_only_flag")),
                r.height);
      EXPECT_EQ(num / den, r.frameRate);
      EXPECT_EQ(spsTrace[0].get("max_num_ref_frames"), r.maxNumRefFrames);
    }
    // All traced slices were met, so the two readings stayed in step to the end.
    EXPECT_EQ(slices.size(), sliceIndex);

    // The raw parameter sets are handed back as they stood in the stream.
    H264StreamResult r;
    const Bytes& first = s.units[0];
    // The first unit is parsed again in the used context: it starts with an IDR picture, which may
    // follow any other.
    ASSERT_EQ(0, H264_Stream_Parse(c.get(), first.data(), static_cast<int>(first.size()), &r));
    EXPECT_EQ(0, r.noSps);
    for (const Nal& n : nalUnits(first)) {
      const int type = nalType(first, n.begin);
      if (type != 7 && type != 8) continue;
      const uint8_t* copy = type == 7 ? r.sps : r.pps;
      const int size = type == 7 ? r.spsSize : r.ppsSize;
      ASSERT_NE(nullptr, copy);
      // Compares the bytes from the NAL header to the end of the unit, without the start code.
      EXPECT_EQ(Bytes(first.begin() + static_cast<long>(n.begin), first.begin() + static_cast<long>(n.end)),
                Bytes(copy, copy + size));
    }
  }
}

TEST_F(X264Streams, SizesOfTheCroppedAndTheCodedPicture) {
  Context c = open();
  const Bytes& au = stream("high").units[0];
  H264StreamResult r;
  ASSERT_EQ(0, H264_Stream_Parse(c.get(), au.data(), static_cast<int>(au.size()), &r));
  EXPECT_EQ(1920, r.croppedWidth);
  EXPECT_EQ(1080, r.croppedHeight);
  EXPECT_EQ(1920, r.width);
  EXPECT_EQ(1088, r.height);
  EXPECT_EQ(25, r.frameRate); // time_scale 50, num_units_in_tick 1
  int32_t side = 0;
  // The side area is read as raw bytes; its first four hold the frame rate. A frame lasts two
  // ticks, so 50 / (2 * 1) gives 25.
  std::memcpy(&side, c->side, sizeof side);
  EXPECT_EQ(25, side);
  EXPECT_EQ(3, r.pictureStructure);
}

TEST_F(X264Streams, MbaffStreamsAreFrameCodedWithFieldMacroblocks) {
  Context c = open();
  const Bytes& au = stream("mbaff").units[0];
  H264StreamResult r;
  ASSERT_EQ(0, H264_Stream_Parse(c.get(), au.data(), static_cast<int>(au.size()), &r));
  EXPECT_EQ(0, c->activeSps.frameMbsOnly);
  EXPECT_EQ(1, c->activeSps.mbAdaptiveFrameField);
  EXPECT_EQ(288, r.height);
  // Still 3: with MBAFF the choice between frame and field is made per macroblock pair, while the
  // picture itself is coded as a frame.
  EXPECT_EQ(3, r.pictureStructure);
}

// A 4:4:4 stream is outside what the consumers take: its SPS is cleared, so the PPS that names it
// ends the call.
TEST_F(X264Streams, FourFourFourStreamsAreRefused) {
  Context c = open();
  const Bytes& au = stream("yuv444").units[0];
  H264StreamResult r;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(-8, H264_Stream_Parse(c.get(), au.data(), static_cast<int>(au.size()), &r));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, out.find("Only support 8-bit 4:2:0 format\n")) << out;
  // The refused SPS must not stay usable, or later slices would be read with it.
  EXPECT_EQ(0, c->sps[0].valid);
}

namespace {

// The defaults describe a plain Baseline picture of 22 * 16 = 352 by 18 * 16 = 288; a test changes
// just the field it wants to break.
struct SpsShape {
  int spsId = 0;
  int profile = 66;
  int frameMbsOnly = 1;
  int widthMbs = 22, heightMaps = 18;
  bool timing = false;
  uint32_t units = 1, scale = 50;
};

Bytes handSps(const SpsShape& p) {
  BitWriter w;
  w.u(8, p.profile);
  w.u(8, 0xC0);
  w.u(8, 30);
  w.ue(p.spsId);
  w.ue(0); // log2_max_frame_num_minus4
  // Type 2 has no further order-count fields, so the next value is already the number of reference
  // frames.
  w.ue(2); // pic_order_cnt_type
  w.ue(1);
  w.u(1, 0);
  w.ue(p.widthMbs - 1);
  w.ue(p.heightMaps - 1);
  w.u(1, p.frameMbsOnly);
  // This flag exists only when field coding is allowed. Writing it in the other case would shift
  // all that follows by one bit.
  if (!p.frameMbsOnly) w.u(1, 0);
  w.u(1, 1);
  w.u(1, 0); // no cropping
  w.u(1, p.timing);
  if (p.timing) {
    w.u(4, 0); // no aspect ratio, overscan, video signal or chroma location
    // Timing is present; the two 32-bit numbers are the units per tick and the time scale.
    w.u(1, 1);
    w.u(32, p.units);
    w.u(32, p.scale);
    w.u(1, 1);
    w.u(4, 0); // no HRD, pic_struct or bitstream restriction
  }
  // Header 0x67 is type 7, the SPS, with the highest reference priority.
  return w.rbspToNal(0x67);
}

// The baseline stream's PPS with another initial QP.
Bytes handPps(int initQpMinus26) {
  BitWriter w;
  w.ue(0);
  w.ue(0);
  w.u(1, 0);
  w.u(1, 0);
  w.ue(0);
  w.ue(2);
  w.ue(0);
  w.u(1, 0);
  w.u(2, 0);
  // The one value that varies. The fields around it must stay as in the stream, because they
  // decide how the slice headers that follow are read.
  w.se(initQpMinus26);
  w.se(0);
  w.se(-2);
  w.u(1, 1);
  w.u(1, 0);
  w.u(1, 0);
  return w.rbspToNal(0x68);
}

// Writes only the beginning of a slice header. That is enough for faults in the slice type or the
// PPS id, which end the call before the rest is needed.
Bytes handSlice(uint8_t header, int firstMb, int sliceType, int ppsId) {
  BitWriter w;
  w.ue(firstMb);
  w.ue(sliceType);
  w.ue(ppsId);
  w.u(4, 0);
  return w.rbspToNal(header);
}

// The units of the first access unit by type.
Bytes unitOf(const Bytes& au, int type, int nth = 0) {
  // nth counts down on matching types only, since the type is tested first: 0 gives the first
  // match, 1 the second. Without a match the result is empty.
  for (const Nal& n : nalUnits(au))
    if (nalType(au, n.begin) == type && nth-- == 0) return Bytes(au.begin() + static_cast<long>(n.begin), au.begin() + static_cast<long>(n.end));
  return Bytes();
}

} // namespace

// Each damaged or disallowed input ends the call with its own code; the message names the fault.
TEST_F(X264Streams, FaultsEndTheCallWithTheirCodes) {
  const std::vector<Bytes>& high = stream("high").units;
  const std::vector<Bytes>& base = stream("baseline").units;
  const Bytes sps = withStartCode(unitOf(base[0], 7)), pps = withStartCode(unitOf(base[0], 8));
  const Bytes idr = withStartCode(unitOf(base[0], 5));
  Bytes idrNoRef = unitOf(base[0], 5);
  // Clears the two nal_ref_idc bits and keeps the type, so 0x65 becomes 0x05.
  idrNoRef[0] &= 0x9F;
  SpsShape baselineFields;
  baselineFields.frameMbsOnly = 0;
  SpsShape id32;
  id32.spsId = 32;
  SpsShape noTick;
  noTick.timing = true;
  // Zero units per tick would leave the frame rate a division by zero.
  noTick.units = 0;
  // A PPS whose initial QP puts the first slice's QP at 52.
  const long long delta = tracedOf(stream("baseline").trace, "Slice Header")[0].get("slice_qp_delta");
  // The slice QP is 26 + (26 - delta) + delta = 52, one above the limit, whatever delta the
  // encoder chose.
  const Bytes qp52 = withStartCode(handPps(static_cast<int>(26 - delta)));

  struct Case {
    const char* what;
    std::vector<Bytes> before; // earlier calls, each expected to pass
    Bytes buffer;
    int code;
    const char* message;
  };
  // A unit is often spoilt by what came before it: leaving out base[2] makes frame_num jump from 1
  // to 3. The interlaced Baseline SPS is dropped with its message, but the code -7 comes from the
  // slice after it, which then has no SPS. The slice inside a picture is the third of its unit, so
  // its first macroblock is not 0.
  const Case cases[] = {
      {"SPS after a slice", {}, concat({sps, pps, idr, sps}), -16, "nal_unit_type (7) should precede the VCL NAL\n"},
      {"two pictures in one buffer", {base[0]}, concat({base[1], base[2]}), -15, "Unexpected more data in current frame\n"},
      {"a reference frame missing", {base[0], base[1]}, base[3], -1, "ERROR: frame_num start from 3, prev_frame_num(1)\n"},
      {"a slice before any SPS", {}, base[1], -7, "Parse slice header fail\n"},
      {"a PPS naming a missing SPS", {}, pps, -8, "Sps referenced in pps is invalid\n"},
      {"an interlaced Baseline SPS", {}, concat({withStartCode(handSps(baselineFields)), idr}), -7,
       "Interlace is not support for BASELINE\n"},
      {"SPS id 32", {}, withStartCode(handSps(id32)), -12, "Invalid sps id: 32\n"},
      {"VUI timing without ticks", {}, withStartCode(handSps(noTick)), -11, "decode_vui_parameters fail\n"},
      {"an IDR that is not a reference", {}, concat({sps, pps, withStartCode(idrNoRef)}), -14, "IDR nal with nal_ref_idc(0)\n"},
      {"QP above 51", {}, concat({sps, qp52, idr}), -2, "QP out of range\n"},
      {"slice type 10", {base[0]}, withStartCode(handSlice(0x41, 0, 10, 0)), -6, "slice type too large\n"},
      {"an SP slice", {base[0]}, withStartCode(handSlice(0x41, 0, 3, 0)), -4, "slice_type(3) not supported\n"},
      {"an IDR with a P slice", {}, concat({sps, pps, withStartCode(handSlice(0x65, 0, 5, 0))}), -5,
       "IDR Nal containing Non-IDR slice\n"},
      {"a PPS never sent", {base[0]}, withStartCode(handSlice(0x41, 0, 5, 5)), -3,
       "PPS referenced in slice header is invalid\n"},
      {"PPS id 300", {base[0]}, withStartCode(handSlice(0x41, 0, 5, 300)), -9, "INvalid pps_id\n"},
      {"a frame starting inside a picture", {high[0]}, withStartCode(unitOf(high[1], 1, 2)), -1,
       "ERROR: new frame start with ["},
      {"IDR and non-IDR slices in one frame", {high[0]},
       concat({withStartCode(unitOf(high[0], 5, 0)), withStartCode(unitOf(high[1], 1, 1))}), -13,
       "Frame containing both idr and non-idr\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // A new context for each case, so no parameter set or frame number carries over.
    Context c = open();
    H264StreamResult r;
    for (const Bytes& b : k.before) ASSERT_EQ(0, H264_Stream_Parse(c.get(), b.data(), static_cast<int>(b.size()), &r));
    ::testing::internal::CaptureStdout();
    const int code = H264_Stream_Parse(c.get(), k.buffer.data(), static_cast<int>(k.buffer.size()), &r);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(k.code, code);
    EXPECT_NE(std::string::npos, out.find(k.message)) << out;
  }
}

// After an error the next call starts afresh; a cleared SPS stays cleared until a good one comes.
TEST_F(X264Streams, ParsingGoesOnAfterAnError) {
  const std::vector<Bytes>& base = stream("baseline").units;
  Context c = open();
  H264StreamResult r;
  SpsShape fields;
  fields.frameMbsOnly = 0;
  const Bytes bad = withStartCode(handSps(fields));
  ::testing::internal::CaptureStdout();
  // Dropping the SPS alone is not an error of the call; the slice in the next call fails because
  // no SPS is there.
  EXPECT_EQ(0, H264_Stream_Parse(c.get(), bad.data(), static_cast<int>(bad.size()), &r));
  EXPECT_EQ(-7, H264_Stream_Parse(c.get(), base[1].data(), static_cast<int>(base[1].size()), &r));
  ::testing::internal::GetCapturedStdout();
  // The first unit brings a good SPS, PPS and IDR, so the same context recovers and the whole
  // stream passes.
  for (const Bytes& au : base) EXPECT_EQ(0, H264_Stream_Parse(c.get(), au.data(), static_cast<int>(au.size()), &r));
  EXPECT_EQ(352, r.croppedWidth);
  EXPECT_EQ(288, r.croppedHeight);
}

TEST(H264StreamApi, NullArgumentsAreRefused) {
  H264StreamResult r;
  ::testing::internal::CaptureStdout();
  // The buffer is a valid start code, so the null context is the one bad argument.
  EXPECT_EQ(-7, H264_Stream_Parse(nullptr, reinterpret_cast<const uint8_t*>("\0\0\1"), 3, &r));
  H264_Stream_Close(nullptr);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, out.find("..\\..\\src\\h264:")) << out;
  EXPECT_NE(std::string::npos, out.find(": Error: NULL Pointer\n")) << out;
}
