/*
 * Reads H.264 byte streams far enough to learn picture size, frame rate and slice type, and checks
 * that a call holds one consistent picture. H264_Stream_Parse splits the buffer at start codes and
 * gives the units to parseNal, which removes the escaping into a shared work buffer and calls the
 * SPS, PPS or slice reader. Parameter sets are kept in the context by id and must arrive before
 * the units that refer to them: SPS, then PPS, then slices. The context lives across calls,
 * whereas CallState covers a single one.
 */
#include "StreamSvr/H264Stream.h"

#include "NalBits.h"
#include "StreamParser/ESParser.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

using Orvex::StreamParser::BitReader;
using Orvex::StreamSvr::findStartCode3;
using Orvex::StreamSvr::unescapeNal;

namespace {

const char kSource[] = "..\\..\\src\\h264";
const int kInitialWork = 1048576;
const int kCopyInitial = 1024;
const int kSyntax = -14; // unreadable syntax: the NAL unit cannot be taken

// Bits of one RBSP; reads past its end are seen by overrun().
class Rbsp {
public:
  // Finds the stop bit, the lowest set bit of the last non-zero byte, since trailing zero bytes
  // are padding. If byte 2 is the last one and holds 0x68, its lowest set bit is 3, so m_end is 2
  // * 8 + 4 = 20 and bits 0 to 19 are payload. Data without a set bit leaves m_end at 0, so any
  // bit read counts as an overrun.
  Rbsp(const uint8_t* data, int length) : m_bits(data, static_cast<uint32_t>(length)), m_end(0) {
    for (int i = length - 1; i >= 0; --i) {
      if (data[i] == 0) continue;
      int bit = 0;
      while (!((data[i] >> bit) & 1)) ++bit;
      m_end = uint64_t(i) * 8 + uint64_t(7 - bit); // the stop bit
      break;
    }
  }
  uint32_t u(int n) { return m_bits.Read(n); }
  uint32_t ue() { return m_bits.ReadUE(); }
  int32_t se() { return m_bits.ReadSE(); }
  bool flag() { return m_bits.Read(1) != 0; }
  bool overrun() const { return m_bits.Position() > m_end; }
  // True while syntax remains before the stop bit. readPps uses it to detect the optional tail,
  // which no flag announces.
  bool moreData() const { return m_bits.Position() < m_end; }

private:
  BitReader m_bits;
  uint64_t m_end;
};

// Profiles whose SPS carries the chroma format, bit depth and scaling fields. The list is wider
// than what readSps accepts; the extra profiles are parsed with the right layout and then refused
// as invalid.
bool isHighProfile(int p) {
  switch (p) {
  case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138: case 139:
  case 134: case 135:
    return true;
  default:
    return false;
  }
}

// Walks over one list only to keep the bit position right; the values are dropped. Once next
// becomes 0, the remaining entries have no bits: from 8, a delta of -8 gives (8 - 8 + 256) % 256 =
// 0 and reading stops.
bool scalingList(Rbsp& b, int size) {
  int last = 8, next = 8;
  for (int j = 0; j < size; ++j) {
    if (next != 0) {
      const int32_t delta = b.se();
      if (delta < -128 || delta > 127) return false;
      next = (last + delta + 256) % 256;
    }
    last = next == 0 ? last : next;
  }
  return !b.overrun();
}

// Each list has its own presence flag. The first six are 4x4 lists with 16 entries, the later ones
// 8x8 lists with 64.
bool scalingMatrix(Rbsp& b, int lists) {
  for (int i = 0; i < lists; ++i)
    if (b.flag() && !scalingList(b, i < 6 ? 16 : 64)) return false;
  return true;
}

bool hrdParameters(Rbsp& b) {
  const uint32_t count = b.ue() + 1;
  if (count > 32) return false;
  // Skips the two 4-bit scales; after the loop, 20 bits cover three 5-bit delay lengths and the
  // 5-bit time offset length.
  b.u(8);
  for (uint32_t i = 0; i < count; ++i) {
    b.ue();
    b.ue();
    b.u(1);
  }
  b.u(20);
  return !b.overrun();
}

// 0, -11 for a VUI whose timing has no tick, kSyntax for bad syntax.
int vuiParameters(Rbsp& b, H264StreamSps& s) {
  if (b.flag()) {
    s.aspectRatioIdc = static_cast<int32_t>(b.u(8));
    // The value 255 means that width and height of the sample follow explicitly; other values
    // refer to a fixed table and have no further bits.
    if (s.aspectRatioIdc == 255) {
      s.sarWidth = static_cast<int32_t>(b.u(16));
      s.sarHeight = static_cast<int32_t>(b.u(16));
    }
  }
  if (b.flag()) b.u(1);
  if (b.flag()) {
    b.u(4);
    if (b.flag()) b.u(24);
  }
  if (b.flag()) {
    b.ue();
    b.ue();
  }
  s.timingPresent = b.flag();
  if (s.timingPresent) {
    s.numUnitsInTick = b.u(32);
    s.timeScale = b.u(32);
    s.fixedFrameRate = b.flag();
    // Checked before the division below, which would otherwise divide by zero.
    if (s.numUnitsInTick == 0) {
      std::printf("sps->num_units_in_tick: %d\n", 0);
      std::printf("decode_vui_parameters fail\n");
      return -11;
    }
    // A tick stands for a field, hence the factor 2. A scale of 50 with 1 unit gives 25; 60000
    // with 1001 gives 29, as the fraction is dropped. The 64-bit product keeps the doubling from
    // overflowing.
    s.frameRate = static_cast<int32_t>(uint64_t(s.timeScale) / (2 * uint64_t(s.numUnitsInTick)));
  }
  s.nalHrd = b.flag();
  if (s.nalHrd && !hrdParameters(b)) return kSyntax;
  s.vclHrd = b.flag();
  if (s.vclHrd && !hrdParameters(b)) return kSyntax;
  // The low delay flag is present only if at least one of the two HRD blocks was.
  if (s.nalHrd || s.vclHrd) b.u(1);
  s.picStructPresent = b.flag();
  if (b.flag()) {
    b.u(1);
    for (int i = 0; i < 4; ++i) b.ue();
    s.numReorderFrames = static_cast<int32_t>(b.ue());
    b.ue();
  }
  return b.overrun() ? kSyntax : 0;
}

bool anyValidSps(const H264StreamContext* c) {
  for (const H264StreamSps& s : c->sps)
    if (s.valid) return true;
  return false;
}

// Coded size in macroblocks and the cropped size in pixels.
void pictureSize(const H264StreamSps& s, int* widthMbs, int* heightMbs, int* croppedWidth, int* croppedHeight) {
  *widthMbs = s.widthMbs;
  *heightMbs = s.heightMapUnits * (2 - s.frameMbsOnly);
  // Crop offsets count in chroma units, and in pairs of rows when fields are allowed. For 4:2:0
  // frames with 68 map units and a bottom crop of 4, the height is 68 * 16 - 2 * 4 = 1080.
  // Separately coded colour planes are treated like monochrome, with a unit of 1.
  const int arrayType = s.separateColourPlane ? 0 : s.chromaFormatIdc;
  const int unitX = arrayType == 1 || arrayType == 2 ? 2 : 1;
  const int unitY = (arrayType == 1 ? 2 : 1) * (2 - s.frameMbsOnly);
  *croppedWidth = *widthMbs * 16 - unitX * (s.cropLeft + s.cropRight);
  *croppedHeight = *heightMbs * 16 - unitY * (s.cropTop + s.cropBottom);
}

// Copies the SPS and derives the sizes from it together, so the two always match. Both a kept SPS
// and a good slice come through here.
void activate(H264StreamContext* c, const H264StreamSps& s) {
  c->activeSps = s;
  pictureSize(s, &c->widthMbs, &c->heightMbs, &c->croppedWidth, &c->croppedHeight);
}

// 1 when the SPS is kept; a failing one is cleared (0); -12 and -11 end the call.
int readSps(H264StreamContext* c, Rbsp& b) {
  // Built up locally and stored only after the last check, so a half-read SPS never becomes
  // visible in the context.
  H264StreamSps s;
  std::memset(&s, 0, sizeof s);
  s.profileIdc = static_cast<int32_t>(b.u(8));
  b.u(8);
  s.levelIdc = static_cast<int32_t>(b.u(8));
  const uint32_t id = b.ue();
  if (id >= 32) {
    std::printf("Invalid sps id: %d\n", static_cast<int>(id));
    return -12;
  }
  s.spsId = static_cast<int32_t>(id);
  // The old entry is dropped before the rest is read. If the new SPS fails, slices naming this id
  // are refused rather than read with outdated parameters.
  c->sps[id].valid = 0;
  bool ok = true;
  // 4:2:0 is implied for the profiles that do not send a chroma format.
  s.chromaFormatIdc = 1;
  if (isHighProfile(s.profileIdc)) {
    const uint32_t chroma = b.ue();
    ok = chroma <= 3;
    s.chromaFormatIdc = static_cast<int32_t>(chroma);
    if (chroma == 3) s.separateColourPlane = b.flag();
    const uint32_t luma = b.ue(), chromaDepth = b.ue();
    ok = ok && luma <= 6 && chromaDepth <= 6;
    s.bitDepthLumaMinus8 = static_cast<int32_t>(luma);
    s.bitDepthChromaMinus8 = static_cast<int32_t>(chromaDepth);
    b.u(1);
    s.scalingMatrixPresent = b.flag();
    if (ok && s.scalingMatrixPresent) ok = scalingMatrix(b, chroma != 3 ? 8 : 12);
  }
  const uint32_t log2FrameNum = b.ue() + 4;
  // The value is later used as a bit count for frameNum and as a shift, so it is limited to 16.
  ok = ok && log2FrameNum <= 16;
  s.log2MaxFrameNum = static_cast<int32_t>(log2FrameNum);
  const uint32_t poc = b.ue();
  s.pocType = static_cast<int32_t>(poc);
  if (poc == 0) {
    const uint32_t lsb = b.ue() + 4;
    ok = ok && lsb <= 16;
    s.log2MaxPocLsb = static_cast<int32_t>(lsb);
  } else if (poc == 1) {
    s.deltaPicOrderAlwaysZero = b.flag();
    b.se();
    b.se();
    const uint32_t cycle = b.ue();
    // The limit bounds the loop below, which only moves past the offsets.
    ok = ok && cycle <= 255;
    for (uint32_t i = 0; ok && i < cycle; ++i) b.se();
  } else if (poc >= 3) {
    std::printf("Invalid poc type(%d)\n", static_cast<int>(poc));
    ok = false;
  }
  if (ok) {
    s.maxNumRefFrames = static_cast<int32_t>(b.ue());
    s.gapsInFrameNumAllowed = b.flag();
    const uint32_t w = b.ue() + 1, h = b.ue() + 1;
    // Clamping to 4096 keeps the value within int32 and still above 511, so the dimension check
    // further down refuses it.
    s.widthMbs = w > 4096 ? 4096 : static_cast<int32_t>(w);
    s.heightMapUnits = h > 4096 ? 4096 : static_cast<int32_t>(h);
    s.frameMbsOnly = b.flag();
    if (!s.frameMbsOnly) s.mbAdaptiveFrameField = b.flag();
    s.direct8x8Inference = b.flag();
    if (b.flag()) {
      const uint32_t l = b.ue(), r = b.ue(), t = b.ue(), bo = b.ue();
      // Bounds the offsets before pictureSize multiplies them, so that arithmetic stays within
      // int.
      ok = l < 8192 && r < 8192 && t < 8192 && bo < 8192;
      s.cropLeft = static_cast<int32_t>(l);
      s.cropRight = static_cast<int32_t>(r);
      s.cropTop = static_cast<int32_t>(t);
      s.cropBottom = static_cast<int32_t>(bo);
    }
    s.vuiPresent = b.flag();
    if (ok && s.vuiPresent) {
      const int vui = vuiParameters(b, s);
      // Missing tick units end the whole call, unlike other faults, which only clear this SPS and
      // let the next units be read. The entry is already invalid at this point.
      if (vui == -11) return -11;
      ok = vui == 0;
    }
    ok = ok && !b.overrun();
  }
  if (ok) {
    switch (s.profileIdc) {
    case 44: case 66: case 77: case 88:
      break;
    case 100: case 110: case 122: case 244:
      // Monochrome (0) and 4:2:0 (1) pass here; for these profiles, other chroma formats, deeper
      // samples and separate planes are refused.
      if (s.chromaFormatIdc >= 2 || s.bitDepthLumaMinus8 != 0 || s.bitDepthChromaMinus8 != 0 || s.separateColourPlane) {
        std::printf("Only support 8-bit 4:2:0 format\n");
        ok = false;
      }
      break;
    default:
      std::printf("Invalid profile: %d\n", s.profileIdc);
      ok = false;
      break;
    }
  }
  if (ok && (s.widthMbs < 1 || s.widthMbs > 511 || s.heightMapUnits < 1 || s.heightMapUnits > 511)) {
    std::printf("Invalid Dimension(%dx%d)\n", s.widthMbs, s.heightMapUnits);
    ok = false;
  }
  if (ok && s.profileIdc == 66 && !s.frameMbsOnly) {
    std::printf("Interlace is not support for BASELINE\n");
    ok = false;
  }
  if (ok) {
    // Example: one macroblock is 16 pixels wide, and left and right crops of 4 with a unit of 2
    // remove 2 * 8 = 16, leaving nothing, so the SPS is refused.
    int wMbs, hMbs, w, h;
    pictureSize(s, &wMbs, &hMbs, &w, &h);
    ok = w > 0 && h > 0; // the crop must leave a picture
  }
  if (!ok) {
    std::printf("Parse sps fail\n");
    return 0;
  }
  s.valid = 1;
  c->sps[id] = s;
  // Activated at once, so size and frame rate are known before the first slice arrives.
  activate(c, s);
  // Stays 0 when the SPS carries no timing. memcpy places the four bytes without asking for int
  // alignment at the target.
  int32_t rate = s.frameRate;
  std::memcpy(c->side, &rate, sizeof rate);
  return 1;
}

// 1 when the PPS is kept; a failing one is cleared (0); -9, -12 and -8 end the call.
int readPps(H264StreamContext* c, Rbsp& b) {
  H264StreamPps p;
  std::memset(&p, 0, sizeof p);
  const uint32_t id = b.ue();
  if (id > 255) {
    std::printf("pps_id out of range");
    return -9;
  }
  const uint32_t spsId = b.ue();
  if (spsId > 31) {
    std::printf("Invalid sps_id(%d) referenced in pps\n", static_cast<int>(spsId));
    return -12;
  }
  // The SPS must already be stored, because its chroma format decides how many scaling lists
  // follow and its profile which tools are allowed.
  const H264StreamSps& sps = c->sps[spsId];
  if (!sps.valid) {
    std::printf("Sps referenced in pps is invalid\n");
    return -8;
  }
  // Dropped only after the SPS check, so a PPS that names an unusable SPS leaves the earlier entry
  // with its id in place.
  c->pps[id].valid = 0;
  p.ppsId = static_cast<int32_t>(id);
  p.spsId = static_cast<int32_t>(spsId);
  p.entropyCodingMode = b.flag();
  p.bottomFieldPicOrderInFramePresent = b.flag();
  const uint32_t groups = b.ue() + 1;
  bool ok = groups <= 8;
  p.numSliceGroups = static_cast<int32_t>(groups);
  if (ok && groups > 1) {
    const uint32_t type = b.ue();
    p.sliceGroupMapType = static_cast<int32_t>(type);
    if (type == 0) {
      for (uint32_t i = 0; i < groups; ++i) b.ue();
    } else if (type == 2) {
      // One group fewer than the total: the last group is the background and has no rectangle.
      for (uint32_t i = 0; i + 1 < groups; ++i) {
        b.ue();
        b.ue();
      }
    } else if (type >= 3 && type <= 5) {
      b.u(1);
      p.sliceGroupChangeRate = static_cast<int32_t>(b.ue() + 1);
    } else if (type == 6) {
      const uint32_t units = b.ue() + 1;
      // Finds the bits needed for one group id: 3 groups need 2, since 1 << 1 is 2 and still too
      // small, while 1 << 2 is 4.
      int bits = 0;
      while ((1u << bits) < groups) ++bits;
      // Matches the largest picture readSps takes, 511 by 511 units, and so bounds the loop;
      // running out of data ends it earlier.
      ok = units <= 511u * 511u;
      for (uint32_t i = 0; ok && i < units && !b.overrun(); ++i) b.u(bits);
    } else if (type > 6) {
      ok = false;
    }
  }
  if (ok) {
    const uint32_t l0 = b.ue() + 1, l1 = b.ue() + 1;
    // Cut to 33, one above the limit, so that a huge count fits in int32 and is still refused by
    // the check against 32 below.
    p.numRefIdxDefault[0] = l0 > 33 ? 33 : static_cast<int32_t>(l0);
    p.numRefIdxDefault[1] = l1 > 33 ? 33 : static_cast<int32_t>(l1);
    p.weightedPred = b.flag();
    p.weightedBipredIdc = static_cast<int32_t>(b.u(2));
    // Only 8-bit streams are taken, so the initial QPs lie in 0..51.
    const int32_t qp = b.se(), qs = b.se();
    // The coded values are offsets from 26: -26 gives QP 0 and 25 gives QP 51.
    ok = qp >= -26 && qp <= 25 && qs >= -26 && qs <= 25;
    p.picInitQp = 26 + qp;
    p.picInitQs = 26 + qs;
    p.chromaQpIndexOffset = b.se();
    p.deblockingFilterControlPresent = b.flag();
    p.constrainedIntraPred = b.flag();
    p.redundantPicCntPresent = b.flag();
    // The second chroma offset equals the first unless the optional tail below supplies its own.
    p.secondChromaQpIndexOffset = p.chromaQpIndexOffset;
  }
  bool extension = false;
  if (ok && b.moreData()) {
    extension = true;
    p.transform8x8Mode = b.flag();
    p.picScalingMatrixPresent = b.flag();
    // Without the 8x8 transform there are just the six 4x4 lists. With it, two 8x8 lists are
    // added, or six for 4:4:4, giving 8 or 12.
    if (p.picScalingMatrixPresent)
      ok = scalingMatrix(b, 6 + (sps.chromaFormatIdc != 3 ? 2 : 6) * p.transform8x8Mode);
    p.secondChromaQpIndexOffset = b.se();
  }
  ok = ok && !b.overrun();
  if (ok && (p.numRefIdxDefault[0] > 32 || p.numRefIdxDefault[1] > 32)) {
    std::printf("Invalid reference count(%d, %d)\n", p.numRefIdxDefault[0], p.numRefIdxDefault[1]);
    ok = false;
  }
  // The checks from here on concern tools that the profile forbids although the syntax was
  // readable. For baseline and main, the optional tail alone is enough for refusal.
  if (ok && sps.profileIdc == 66) {
    if (p.entropyCodingMode) {
      std::printf("CABAC is not valid for BASELINE\n");
      ok = false;
    } else if (p.weightedPred || p.weightedBipredIdc) {
      std::printf("Weighted predition is invalid for BASELINE\n");
      ok = false;
    } else if (extension) {
      std::printf("Invalid syntax for BASELINE\n");
      ok = false;
    }
  } else if (ok && sps.profileIdc == 77) {
    if (p.numSliceGroups > 1) {
      std::printf("Invalid num_slice_groups_minus1(%d) for MAIN\n", p.numSliceGroups - 1);
      ok = false;
    } else if (p.redundantPicCntPresent) {
      std::printf("Invalid redundant_pic_cnt_present(%d) for MAIN\n", p.redundantPicCntPresent);
      ok = false;
    } else if (extension) {
      std::printf("Invalid syntax for MAIN\n");
      ok = false;
    }
  } else if (ok && sps.profileIdc == 100) {
    if (p.numSliceGroups > 1) {
      std::printf("Invalid num_slice_groups_minus1(%d) for HP\n", p.numSliceGroups - 1);
      ok = false;
    } else if (p.redundantPicCntPresent) {
      std::printf("Invalid redundant_pic_cnt_present(%d) for HP\n", p.redundantPicCntPresent);
      ok = false;
    }
  }
  if (!ok) {
    std::printf("Parse pps fail\n");
    return 0;
  }
  // Only stored here; it becomes the active PPS when a good slice refers to it.
  p.valid = 1;
  c->pps[id] = p;
  return 1;
}

bool refListModification(Rbsp& b) {
  if (!b.flag()) return true;
  // Code 3 ends the list, and other accepted codes carry one value. The bound of 66 stops a list
  // that never ends, which then counts as bad syntax.
  for (int i = 0; i < 66; ++i) {
    const uint32_t idc = b.ue();
    if (idc == 3) return true;
    if (idc > 5 || b.overrun()) return false;
    b.ue();
  }
  return false;
}

bool predWeightTable(Rbsp& b, int chromaArrayType, const int32_t* refs, bool bSlice) {
  b.ue();
  if (chromaArrayType != 0) b.ue();
  for (int list = 0; list < (bSlice ? 2 : 1); ++list) {
    for (int i = 0; i < refs[list]; ++i) {
      if (b.flag()) {
        b.se();
        b.se();
      }
      // Two chroma components with a weight and an offset each make four values; they are absent
      // without chroma.
      if (chromaArrayType != 0 && b.flag()) {
        for (int k = 0; k < 4; ++k) b.se();
      }
      if (b.overrun()) return false;
    }
  }
  return true;
}

// Skips the marking commands so that the fields after them are read from the right position. An
// IDR slice has just two flags here.
bool decRefPicMarking(Rbsp& b, bool idr) {
  if (idr) {
    b.u(2);
    return true;
  }
  if (!b.flag()) return true;
  for (int i = 0; i < 66; ++i) {
    const uint32_t op = b.ue();
    if (op == 0) return true;
    if (op > 6 || b.overrun()) return false;
    // The commands differ in their number of values: 1, 2, 4 and 6 take one, 3 takes two and 5
    // takes none.
    if (op == 1 || op == 3) b.ue();
    if (op == 2) b.ue();
    if (op == 3 || op == 6) b.ue();
    if (op == 4) b.ue();
  }
  return false;
}

// Slice type code of a good slice header, or a negative error.
int readSlice(H264StreamContext* c, Rbsp& b, int nalType, int refIdc) {
  // Filled locally, so a failing header leaves the last good slice in the context untouched.
  H264StreamSlice s;
  std::memset(&s, 0, sizeof s);
  s.nalUnitType = nalType;
  s.nalRefIdc = refIdc;
  s.firstMb = static_cast<int32_t>(b.ue());
  const uint32_t raw = b.ue();
  if (raw > 9) {
    std::printf("slice type too large\n");
    return -6;
  }
  s.rawSliceType = static_cast<int32_t>(raw);
  const uint32_t ppsId = b.ue();
  if (ppsId > 255) {
    std::printf("INvalid pps_id\n");
    return -9;
  }
  const H264StreamPps& pps = c->pps[ppsId];
  if (!pps.valid) {
    std::printf("PPS referenced in slice header is invalid\n");
    return -3;
  }
  const H264StreamSps& sps = c->sps[pps.spsId];
  if (!sps.valid) {
    std::printf("non existing SPS referenced\n\n");
    return -8;
  }
  const int type = static_cast<int>(raw % 5);
  if (type == 3 || type == 4) {
    std::printf("slice_type(%d) not supported\n", static_cast<int>(raw));
    return -4;
  }
  if (nalType == 5 && type != 2) {
    std::printf("IDR Nal containing Non-IDR slice\n");
    return -5;
  }
  const bool isB = type == 1, isP = type == 0;
  s.ppsId = static_cast<int32_t>(ppsId);
  if (sps.separateColourPlane) b.u(2);
  // The field width comes from the SPS, which is why a slice cannot be read without its parameter
  // sets.
  s.frameNum = static_cast<int32_t>(b.u(sps.log2MaxFrameNum));
  if (!sps.frameMbsOnly) {
    s.fieldPic = b.flag();
    if (s.fieldPic) s.bottomField = b.flag();
  }
  // 1 is a top field, 2 a bottom field and 3 a whole frame; parseNal tests for 3 to allow a second
  // field in the same call.
  s.pictureStructure = s.fieldPic ? (s.bottomField ? 2 : 1) : 3;
  if (nalType == 5) s.idrPicId = static_cast<int32_t>(b.ue());
  if (sps.pocType == 0) {
    s.pocLsb = static_cast<int32_t>(b.u(sps.log2MaxPocLsb));
    if (pps.bottomFieldPicOrderInFramePresent && !s.fieldPic) b.se();
  }
  if (sps.pocType == 1 && !sps.deltaPicOrderAlwaysZero) {
    b.se();
    if (pps.bottomFieldPicOrderInFramePresent && !s.fieldPic) b.se();
  }
  if (pps.redundantPicCntPresent) s.redundantPicCnt = static_cast<int32_t>(b.ue());
  if (isB) b.u(1);
  // The PPS defaults hold unless the slice overrides them. The counts also set how many entries
  // predWeightTable reads.
  s.numRefIdxActive[0] = pps.numRefIdxDefault[0];
  s.numRefIdxActive[1] = pps.numRefIdxDefault[1];
  if (isP || isB) {
    if (b.flag()) {
      const uint32_t l0 = b.ue(), l1 = isB ? b.ue() : 0;
      if (l0 >= 32 || l1 >= 32) return kSyntax;
      s.numRefIdxActive[0] = static_cast<int32_t>(l0 + 1);
      if (isB) s.numRefIdxActive[1] = static_cast<int32_t>(l1 + 1);
    }
    if (s.numRefIdxActive[0] > 32 || s.numRefIdxActive[1] > 32) return kSyntax;
  }
  if (type != 2) {
    if (!refListModification(b)) return kSyntax;
    if (isB && !refListModification(b)) return kSyntax;
  }
  const int chromaArrayType = sps.separateColourPlane ? 0 : sps.chromaFormatIdc;
  if ((pps.weightedPred && isP) || (pps.weightedBipredIdc == 1 && isB)) {
    if (!predWeightTable(b, chromaArrayType, s.numRefIdxActive, isB)) return kSyntax;
  }
  if (refIdc != 0 && !decRefPicMarking(b, nalType == 5)) return kSyntax;
  if (pps.entropyCodingMode && type != 2 && b.ue() > 2) return kSyntax;
  // Summed in 64 bits because the delta is unbounded at this point, then cut to just outside
  // 0..51. With 26 and a delta of -30 the sum is -4, stored as -1 and refused.
  const int64_t qp = pps.picInitQp + int64_t(b.se());
  if (b.overrun()) return kSyntax;
  s.qp = qp < -1 ? -1 : (qp > 52 ? 52 : static_cast<int32_t>(qp));
  if (s.qp < 0 || s.qp > 51) {
    std::printf("QP out of range\n");
    return -2;
  }
  if (pps.deblockingFilterControlPresent) {
    const uint32_t disable = b.ue();
    if (disable > 2) return kSyntax;
    s.disableDeblockingFilter = static_cast<int32_t>(disable);
    if (disable != 1) {
      // The offsets are coded at half their size, so the allowed coded range of -6 to 6 becomes
      // -12 to 12.
      const int64_t alpha = int64_t(b.se()) * 2, beta = int64_t(b.se()) * 2;
      if (alpha < -12 || alpha > 12 || beta < -12 || beta > 12) {
        std::printf("Invalid slice_alpha_c0_offset(%lld), slice_beta_offset(%lld)\n", static_cast<long long>(alpha),
                    static_cast<long long>(beta));
        return -1;
      }
      s.alphaOffset = static_cast<int32_t>(alpha);
      s.betaOffset = static_cast<int32_t>(beta);
    }
  }
  if (b.overrun()) return kSyntax;
  s.sliceType = type == 0 ? 2 : (type == 1 ? 3 : 1);
  // The header is complete and checked here, so slice, SPS and PPS are switched together. The
  // copies stay as they are if a later unit replaces the stored sets.
  c->slice = s;
  activate(c, sps);
  c->activePps = pps;
  return s.sliceType;
}

// The raw unit kept for the caller; -10 when its buffer cannot be had.
int keepCopy(H264StreamContext* c, int index, const uint8_t* nal, int length) {
  if (length > c->psCopyCapacity[index]) {
    if (length > kCopyInitial) std::printf("WARNING: ps(%d) length is greater than %d bytes\n", index, length);
    const int capacity = length > kCopyInitial ? length : kCopyInitial;
    // The result goes to a separate pointer because a failed realloc leaves the old block
    // allocated, and the context must still own it.
    uint8_t* grown = static_cast<uint8_t*>(std::realloc(c->psCopy[index], static_cast<size_t>(capacity)));
    if (!grown) {
      std::printf("ERROR: get ps(%d) fail\n", index);
      return -10;
    }
    c->psCopy[index] = grown;
    c->psCopyCapacity[index] = capacity;
  }
  // Keeps the unit as it came, with header byte and escaping but without the start code.
  std::memcpy(c->psCopy[index], nal, static_cast<size_t>(length));
  c->psCopySize[index] = length;
  return 0;
}

struct CallState {
  bool sliceSeen = false;
  bool idrSeen = false;
  bool nonIdrSeen = false;
  bool spsSeen = false;
};

// Handles one unit without its start code. 0 lets the call go on, even when a parameter set was
// read and refused; a negative value ends it.
int parseNal(H264StreamContext* c, CallState& st, const uint8_t* nal, int length) {
  if (length < 1) return 0;
  const int forbidden = nal[0] >> 7;
  const int refIdc = (nal[0] >> 5) & 3;
  const int type = nal[0] & 0x1F;
  const bool slice = type == 1 || type == 2 || type == 5;
  // A first macroblock of 0 is coded as a single 1 bit, so a set top bit after the header marks
  // the start of another picture. After a field this is allowed, as the second field may follow.
  if (slice && st.sliceSeen && length > 1 && (nal[1] & 0x80) && c->slice.pictureStructure == 3) {
    std::printf("Unexpected more data in current frame\n");
    return -15;
  }
  if ((type == 7 || type == 8 || type == 9) && st.sliceSeen) {
    std::printf("nal_unit_type (%d) should precede the VCL NAL\n", type);
    return -16;
  }
  if (forbidden && !(type == 1 || (type >= 5 && type <= 13) || type == 19)) {
    std::printf("forbidden_zero_bit (0) and  nal_unit_type(%d)\n\n", type);
    std::printf("Parse Nal fail\n");
    return -14;
  }
  if (type == 5 && refIdc == 0) {
    std::printf("IDR nal with nal_ref_idc(0)\n");
    std::printf("Parse Nal fail\n");
    return -14;
  }
  // Other units need no parsing. Type 2 still marks that slice data has begun, so parameter sets
  // after it are refused.
  if (type != 1 && type != 5 && type != 7 && type != 8) {
    if (slice) st.sliceSeen = true;
    return 0;
  }
  // The header byte is left out, so bit 0 of the reader is the first syntax bit. H264_Stream_Parse
  // has already made the work buffer at least as large as the input.
  const int n = unescapeNal(nal + 1, length - 1, c->work, c->workSize);
  Rbsp b(c->work, n);
  if (type == 7) {
    st.spsSeen = true;
    const int r = readSps(c, b);
    if (r < 0) {
      std::printf("Parse sps fail\n");
      return r;
    }
    // A refused SPS is not copied, so the raw copy of the last good one stays available to the
    // caller.
    return r == 1 ? keepCopy(c, 0, nal, length) : 0;
  }
  if (type == 8) {
    const int r = readPps(c, b);
    if (r < 0) {
      std::printf("Parse pps fail\n");
      return r;
    }
    return r == 1 ? keepCopy(c, 1, nal, length) : 0;
  }
  if (!anyValidSps(c)) {
    std::printf("Parse slice header fail\n");
    return -7;
  }
  // Taken before sliceSeen is set below, otherwise the first slice could no longer be recognised.
  const bool firstOfCall = !st.sliceSeen;
  const int r = readSlice(c, b, type, refIdc);
  if (r < 0) {
    std::printf("Parse slice header fail\n");
    return r;
  }
  st.sliceSeen = true;
  const H264StreamSlice& s = c->slice;
  // The first slice read must begin at macroblock 0. The width falls back to 1 only to avoid
  // dividing by zero in the message.
  if (firstOfCall && s.firstMb != 0) {
    const int w = c->widthMbs > 0 ? c->widthMbs : 1;
    std::printf("ERROR: new frame start with [%dx%d]\n", s.firstMb % w, s.firstMb / w);
    return -1;
  }
  (type == 5 ? st.idrSeen : st.nonIdrSeen) = true;
  // Applies to whole frames only: an IDR first field may be followed by a non-IDR second field.
  if (st.idrSeen && st.nonIdrSeen && s.pictureStructure == 3) {
    std::printf("Frame containing both idr and non-idr\n");
    return -13;
  }
  // The first slice of a picture carries the frame number on from the last reference picture.
  if (s.firstMb == 0) {
    // Frame numbers wrap at this power of two. With 4 bits max is 16, so after 15 the expected
    // number is (15 + 1) % 16 = 0. Repeating the previous number is accepted too.
    const int max = 1 << c->activeSps.log2MaxFrameNum;
    if (type != 5 && c->havePrevRefFrameNum && !c->activeSps.gapsInFrameNumAllowed &&
        s.frameNum != c->prevRefFrameNum && s.frameNum != (c->prevRefFrameNum + 1) % max) {
      std::printf("ERROR: frame_num start from %d, prev_frame_num(%d)\n", s.frameNum, c->prevRefFrameNum);
      // Takes over the new number before failing, so one jump does not make the following pictures
      // fail as well.
      c->prevRefFrameNum = s.frameNum;
      return -1;
    }
    if (refIdc != 0) {
      c->havePrevRefFrameNum = 1;
      c->prevRefFrameNum = s.frameNum;
    }
  }
  return 0;
}

// Reports the context's state, so sizes, rate and parameter sets may stem from earlier calls.
// noSps, in contrast, concerns this call and turns 0 as soon as an SPS unit was met, even a
// refused one.
void fillResult(const H264StreamContext* c, const CallState& st, int consumed, H264StreamResult* r) {
  r->croppedWidth = c->croppedWidth;
  r->croppedHeight = c->croppedHeight;
  r->noSps = st.spsSeen ? 0 : 1;
  r->consumed = consumed;
  r->frameRate = c->activeSps.frameRate;
  r->maxNumRefFrames = c->activeSps.maxNumRefFrames;
  r->pictureStructure = c->slice.pictureStructure;
  r->width = c->widthMbs * 16;
  r->height = c->heightMbs * 16;
  // Points into the context's own buffer: the caller must not free it, and it may be moved by a
  // later parse and is gone after close.
  r->sps = c->psCopySize[0] > 0 ? c->psCopy[0] : nullptr;
  r->pps = c->psCopySize[1] > 0 ? c->psCopy[1] : nullptr;
  r->spsSize = c->psCopySize[0];
  r->ppsSize = c->psCopySize[1];
}

} // namespace

extern "C" {

H264StreamContext* H264_Stream_Open(void) {
  // Zeroed memory matters: the parameter sets start out invalid, and the null copy pointers can go
  // straight to realloc and free.
  H264StreamContext* c = static_cast<H264StreamContext*>(std::calloc(1, sizeof(H264StreamContext)));
  if (c) c->work = static_cast<uint8_t*>(std::malloc(kInitialWork));
  if (!c || !c->work) {
    std::free(c);
    std::printf("H264_Stream_Open: malloc fail\n");
    return nullptr;
  }
  c->workSize = kInitialWork;
  return c;
}

void H264_Stream_Close(H264StreamContext* c) {
  if (!c) {
    std::printf("%s:%d: Error: NULL Pointer\n", kSource, __LINE__);
    return;
  }
  std::free(c->work);
  std::free(c->psCopy[0]);
  std::free(c->psCopy[1]);
  std::free(c);
}

// Expects a buffer with start codes. Bytes before the first one are skipped, and without any start
// code the call returns 0 with nothing consumed.
int H264_Stream_Parse(H264StreamContext* c, const uint8_t* buffer, int length, H264StreamResult* result) {
  if (!c || !buffer || !result || length < 0) {
    std::printf("%s:%d: Error: NULL Pointer\n", kSource, __LINE__);
    return -7;
  }
  CallState st;
  // Unescaping only removes bytes, so a work buffer as long as the whole input holds any unit in
  // it. It grows but does not shrink.
  if (c->workSize < length) {
    uint8_t* grown = static_cast<uint8_t*>(std::realloc(c->work, static_cast<size_t>(length)));
    if (!grown) {
      std::printf("%s:%d: realloc fail\n", kSource, __LINE__);
      fillResult(c, st, 0, result);
      return -14;
    }
    c->work = grown;
    c->workSize = length;
  }
  int ret = 0, consumed = 0;
  for (int at = findStartCode3(buffer, length, 0); at >= 0;) {
    const int begin = at + 3;
    const int next = findStartCode3(buffer, length, begin);
    // A unit reaches to the next start code or to the end of the buffer. Zeros are trimmed only
    // before a start code, not from the last unit.
    int end = next < 0 ? length : next;
    while (next >= 0 && end > begin && buffer[end - 1] == 0) --end; // zero byte of a 4-byte start code
    ret = parseNal(c, st, buffer + begin, end - begin);
    // Set before the error check, so the failing unit counts as consumed. Zeros trimmed before the
    // next start code do not.
    consumed = end;
    if (ret < 0) break;
    at = next;
  }
  // Filled after an error too, so the caller still receives the sizes and the number of bytes
  // used.
  fillResult(c, st, consumed, result);
  return ret;
}

} // extern "C"
