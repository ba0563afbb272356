/*
 * Parses HEVC parameter sets and slice headers from a byte stream with start codes. QZPS_Parse
 * splits the buffer into NAL units, unescapes each supported one into the context's work buffer
 * and hands it to a reader by type. The readers keep their results in the context, where later
 * units find them: a slice needs its PPS, and that PPS needs its SPS, to have been parsed before.
 * Each reader builds its result aside and stores it after its checks pass, so a rejected unit
 * leaves the previous entry in place. Picture order count also carries over from slice to slice
 * through prevPocTid0.
 */
#include "StreamSvr/QzpsParser.h"

#include "NalBits.h"
#include "StreamParser/ESParser.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using Orvex::StreamParser::BitReader;
using Orvex::StreamSvr::findStartCode3;
using Orvex::StreamSvr::unescapeNal;

namespace {

enum { errVps = -10, errSps = -11, errPps = -12, errSlice = -13, errProfileSpace = -18 };

// Pairs the bit reader with the payload size in bits. The reads themselves report no failure here,
// so a parser must test overrun() before it trusts or stores what it has read.
class Bits {
public:
  Bits(const uint8_t* d, int n) : m_b(d, static_cast<uint32_t>(n)), m_bits(uint64_t(n) * 8) {}
  uint32_t u(int n) { return m_b.Read(n); }
  bool flag() { return m_b.Read(1) != 0; }
  uint32_t ue() { return m_b.ReadUE(); }
  int32_t se() { return m_b.ReadSE(); }
  void skip(int n) { m_b.Skip(n); }
  bool overrun() const { return m_b.Position() > m_bits; }
  uint64_t position() const { return m_b.Position(); }

private:
  BitReader m_b;
  uint64_t m_bits;
};

// Smallest n with 2^n >= v, which is the width of a field holding values 0 to v - 1: 5 gives 3,
// while 0 and 1 give 0. The 64-bit shift lets n reach 32.
int ceilLog2(uint32_t v) {
  int n = 0;
  while (n < 32 && (uint64_t(1) << n) < v) ++n;
  return n;
}

// Reads the general profile and level, then walks past the sub-layer entries to leave the reader
// at the next field. *code is written only for a non-zero profile space; on an overrun the
// caller's preset code stands.
bool profileTierLevel(Bits& b, int maxSubLayersMinus1, int* profile, int* level, int* code) {
  if (b.u(2) != 0) {
    std::printf("QZPS_parseProfileTier error!\n");
    *code = errProfileSpace;
    return false;
  }
  b.u(1);
  *profile = static_cast<int>(b.u(5));
  // These 80 bits are compatibility and constraint flags. With the 8 bits before and the 8-bit
  // level after, the general part takes 96 bits.
  b.skip(32 + 4 + 43 + 1);
  *level = static_cast<int>(b.u(8));
  bool profilePresent[8] = {}, levelPresent[8] = {};
  // All presence flags come before any sub-layer data, so they are kept for the second loop. If
  // there are any sub-layers here, the flags are padded to eight pairs: a value of 2 means two
  // real pairs and six padding pairs.
  for (int i = 0; i < maxSubLayersMinus1; ++i) {
    profilePresent[i] = b.flag();
    levelPresent[i] = b.flag();
  }
  if (maxSubLayersMinus1 > 0)
    for (int i = maxSubLayersMinus1; i < 8; ++i) b.u(2);
  for (int i = 0; i < maxSubLayersMinus1; ++i) {
    if (profilePresent[i]) {
      if (b.u(2) != 0) {
        std::printf("QZPS_parseProfileTier error!\n");
        *code = errProfileSpace;
        return false;
      }
      // Together with the 2 bits just read this makes the 88-bit sub-layer profile.
      b.skip(1 + 5 + 32 + 4 + 43 + 1);
    }
    if (levelPresent[i]) b.u(8);
  }
  if (b.overrun()) {
    std::printf("QZPS_parseProfileTier error!\n");
    return false;
  }
  return true;
}

// Consumes one sub-layer's HRD entries: two values per CPB, two more when sub-picture parameters
// are present, and a closing flag. Nothing is kept.
bool subLayerHrd(Bits& b, uint32_t cpbCount, bool subPic) {
  for (uint32_t i = 0; i < cpbCount; ++i) {
    b.ue();
    b.ue();
    if (subPic) {
      b.ue();
      b.ue();
    }
    b.u(1);
  }
  return !b.overrun();
}

// Walks over HRD parameters so that the fields after them can be read. The nal and vcl flags from
// the common part decide how many sub-layer tables follow in each round.
bool hrdParameters(Bits& b, bool common, int maxSubLayersMinus1) {
  bool nal = false, vcl = false, subPic = false;
  if (common) {
    nal = b.flag();
    vcl = b.flag();
    if (nal || vcl) {
      subPic = b.flag();
      if (subPic) b.skip(8 + 5 + 1 + 5);
      b.skip(8);
      if (subPic) b.skip(4);
      b.skip(15);
    }
  }
  for (int i = 0; i <= maxSubLayersMinus1; ++i) {
    const bool general = b.flag();
    // A fixed rate in general implies a fixed rate within the sequence, so that flag is coded only
    // when general is clear.
    bool withinCvs = true;
    if (!general) withinCvs = b.flag();
    bool lowDelay = false;
    if (withinCvs) b.ue();
    else lowDelay = b.flag();
    uint32_t cpb = 1;
    if (!lowDelay) cpb = b.ue() + 1;
    // Bounds the loops in subLayerHrd, whose count comes straight from the stream.
    if (cpb > 32) return false;
    if (nal && !subLayerHrd(b, cpb, subPic)) return false;
    if (vcl && !subLayerHrd(b, cpb, subPic)) return false;
  }
  return !b.overrun();
}

// Checks a VPS and keeps its timing and sub-layer count. The other fields are still decoded,
// because their variable lengths decide where the timing fields start.
int readVps(QZPS_Context* c, Bits& b) {
  const uint32_t id = b.u(4);
  QZPS_Vps v;
  std::memset(&v, 0, sizeof v);
  if (!b.flag() || !b.flag()) return errVps; // base layer internal and available
  if (b.u(6) != 0) return errVps;
  const uint32_t subLayersMinus1 = b.u(3);
  if (subLayersMinus1 > 6) return errVps;
  const bool nesting = b.flag();
  // With a single temporal sub-layer the nesting flag has to be set.
  if (subLayersMinus1 == 0 && !nesting) return errVps;
  if (b.u(16) != 0xFFFF) return errVps;
  int profile, level, code = errVps;
  if (!profileTierLevel(b, static_cast<int>(subLayersMinus1), &profile, &level, &code)) return code;
  const bool ordering = b.flag();
  // With the flag clear, one entry stands for all sub-layers. For subLayersMinus1 = 2 the loop
  // runs three times with the flag set and once without.
  for (uint32_t i = ordering ? 0 : subLayersMinus1; i <= subLayersMinus1; ++i) {
    b.ue();
    b.ue();
    b.ue();
  }
  const uint32_t maxLayerId = b.u(6);
  const uint32_t layerSets = b.ue() + 1;
  if (layerSets > 1024) return errVps;
  // Layer set 0 is implied and not coded, so the loop starts at 1. Each set has one flag per layer
  // id from 0 to maxLayerId, and the overrun test ends the loop early on truncated data.
  for (uint32_t i = 1; i < layerSets && !b.overrun(); ++i) b.skip(static_cast<int>(maxLayerId) + 1);
  v.timingPresent = b.flag();
  if (v.timingPresent) {
    v.numUnitsInTick = b.u(32);
    v.timeScale = b.u(32);
    if (b.flag()) b.ue();
    const uint32_t hrds = b.ue();
    if (hrds > layerSets) return errVps;
    for (uint32_t i = 0; i < hrds; ++i) {
      b.ue();
      // The first HRD has no flag of its own and must carry the common part.
      const bool common = i > 0 ? b.flag() : true;
      if (!hrdParameters(b, common, static_cast<int>(subLayersMinus1))) return errVps;
    }
  }
  if (b.overrun()) return errVps;
  v.present = 1;
  v.maxSubLayers = static_cast<int32_t>(subLayersMinus1 + 1);
  c->vps[id] = v;
  return 0;
}

// Range-checks the scaling lists and discards them; the point is to reach the syntax that follows.
// A clear flag means the list is predicted from an earlier one, otherwise its coefficients are
// coded.
bool scalingListData(Bits& b) {
  for (int size = 0; size < 4; ++size) {
    // The largest size codes just matrices 0 and 3. The reference distance is counted in those
    // steps, so for matrix 3 it may be at most 3 / 3 = 1.
    for (int matrix = 0; matrix < 6; matrix += size == 3 ? 3 : 1) {
      if (!b.flag()) {
        if (b.ue() > static_cast<uint32_t>(matrix / (size == 3 ? 3 : 1))) return false;
      } else {
        const int coefs = size == 0 ? 16 : 64;
        // The two larger sizes carry a separate DC value before their 64 coefficients.
        if (size > 1) {
          const int32_t dc = b.se();
          if (dc < -7 || dc > 247) return false;
        }
        for (int i = 0; i < coefs; ++i) {
          const int32_t delta = b.se();
          if (delta < -128 || delta > 127) return false;
        }
      }
      if (b.overrun()) return false;
    }
  }
  return true;
}

// st_ref_pic_set(idx) into sets[idx]; earlier sets serve inter prediction.
bool shortTermRps(Bits& b, QZPS_ShortTermRps* sets, int idx, int numSets) {
  QZPS_ShortTermRps& rps = sets[idx];
  std::memset(&rps, 0, sizeof rps);
  // Set 0 has no earlier set to predict from, so its flag is not coded and must not be read.
  const bool inter = idx != 0 && b.flag();
  if (inter) {
    uint32_t deltaIdx = 1;
    // idx equals numSets only for a set coded in a slice header, which may choose how far back its
    // reference lies. Sets inside the SPS use the one just before them.
    if (idx == numSets) deltaIdx = b.ue() + 1;
    if (deltaIdx > static_cast<uint32_t>(idx)) return false;
    const bool sign = b.flag();
    const uint32_t abs = b.ue() + 1;
    if (abs > 32768) return false;
    const int deltaRps = sign ? -static_cast<int>(abs) : static_cast<int>(abs);
    const QZPS_ShortTermRps& ref = sets[idx - static_cast<int>(deltaIdx)];
    const int refCount = ref.numNegative + ref.numPositive;
    bool used[QZPS_MAX_DELTA_POCS + 1], useDelta[QZPS_MAX_DELTA_POCS + 1];
    // There is one more entry than the reference has pictures: index refCount stands for the
    // reference picture set's own picture, whose distance is deltaRps. useDelta is coded only when
    // used is clear.
    for (int j = 0; j <= refCount; ++j) {
      used[j] = b.flag();
      useDelta[j] = used[j] ? true : b.flag();
    }
    int n = 0;
    // Appends one picture to the new set and refuses when the array is full, which makes the whole
    // set fail.
    auto add = [&](int dPoc, bool u) {
      if (n >= QZPS_MAX_DELTA_POCS) return false;
      rps.deltaPoc[n] = dPoc;
      rps.used[n] = u ? 1 : 0;
      ++n;
      return true;
    };
    const int* refNeg = ref.deltaPoc;
    const int* refPos = ref.deltaPoc + ref.numNegative;
    // Negative distances must come out nearest first, so the positive entries are walked from the
    // far end, then deltaRps, then the negative entries. With reference {-1, -3, 2}, deltaRps = -1
    // and all useDelta set, this gives -1, -2, -4.
    for (int j = ref.numPositive - 1; j >= 0; --j) {
      const int d = refPos[j] + deltaRps;
      if (d < 0 && useDelta[ref.numNegative + j] && !add(d, used[ref.numNegative + j])) return false;
    }
    if (deltaRps < 0 && useDelta[refCount] && !add(deltaRps, used[refCount])) return false;
    for (int j = 0; j < ref.numNegative; ++j) {
      const int d = refNeg[j] + deltaRps;
      if (d < 0 && useDelta[j] && !add(d, used[j])) return false;
    }
    rps.numNegative = n;
    // The mirrored walk collects the positive distances, again nearest first. In the same example
    // only 2 - 1 = 1 qualifies, so numNegative is 3 and numPositive is 1. A distance of 0 is the
    // current picture and is dropped.
    for (int j = ref.numNegative - 1; j >= 0; --j) {
      const int d = refNeg[j] + deltaRps;
      if (d > 0 && useDelta[j] && !add(d, used[j])) return false;
    }
    if (deltaRps > 0 && useDelta[refCount] && !add(deltaRps, used[refCount])) return false;
    for (int j = 0; j < ref.numPositive; ++j) {
      const int d = refPos[j] + deltaRps;
      if (d > 0 && useDelta[ref.numNegative + j] && !add(d, used[ref.numNegative + j])) return false;
    }
    rps.numPositive = n - rps.numNegative;
    if (rps.numNegative > 16 || rps.numPositive > 16) return false;
  } else {
    // Explicit sets code each distance as a step from the one before, less one. Coded values 0 and
    // 1 on the negative side give -1 and then -3. Negative entries are stored first, and positive
    // ones follow from index neg.
    const uint32_t neg = b.ue(), pos = b.ue();
    if (neg > 16 || pos > 16) return false;
    int poc = 0;
    for (uint32_t i = 0; i < neg; ++i) {
      const uint32_t delta = b.ue() + 1;
      if (delta > 32768) return false;
      poc -= static_cast<int>(delta);
      rps.deltaPoc[i] = poc;
      rps.used[i] = b.flag() ? 1 : 0;
    }
    poc = 0;
    for (uint32_t i = 0; i < pos; ++i) {
      const uint32_t delta = b.ue() + 1;
      if (delta > 32768) return false;
      poc += static_cast<int>(delta);
      rps.deltaPoc[neg + i] = poc;
      rps.used[neg + i] = b.flag() ? 1 : 0;
    }
    rps.numNegative = static_cast<int32_t>(neg);
    rps.numPositive = static_cast<int32_t>(pos);
  }
  return !b.overrun();
}

// Keeps the timing fields and steps over the rest. s.maxSubLayers must already be set, since it
// sizes the HRD walk.
bool vuiParameters(Bits& b, QZPS_Sps& s) {
  // An aspect ratio code of 255 announces an explicit width and height of 16 bits each.
  if (b.flag() && b.u(8) == 255) b.skip(32);
  if (b.flag()) b.u(1);
  if (b.flag()) {
    b.skip(4);
    if (b.flag()) b.skip(24);
  }
  if (b.flag()) {
    b.ue();
    b.ue();
  }
  b.skip(3); // neutral chroma, field sequence, frame field info
  if (b.flag()) {
    for (int i = 0; i < 4; ++i) b.ue();
  }
  s.timingPresent = b.flag();
  if (s.timingPresent) {
    s.numUnitsInTick = b.u(32);
    s.timeScale = b.u(32);
    if (b.flag()) b.ue();
    if (b.flag() && !hrdParameters(b, true, s.maxSubLayers - 1)) return false;
  }
  if (b.flag()) {
    b.skip(3);
    for (int i = 0; i < 5; ++i) b.ue();
  }
  return !b.overrun();
}

// Parses an SPS into a zeroed heap copy and stores it in the context once all checks have passed.
// Every exit after the allocation has to free that copy, which the error paths do through fail.
int readSps(QZPS_Context* c, Bits& b) {
  QZPS_Sps* s = static_cast<QZPS_Sps*>(std::calloc(1, sizeof(QZPS_Sps)));
  if (!s) return errSps;
  int code = errSps;
  auto fail = [&](int r) {
    std::free(s);
    return r;
  };
  s->vpsId = static_cast<int32_t>(b.u(4));
  const uint32_t subLayersMinus1 = b.u(3);
  if (subLayersMinus1 > 6) return fail(errSps);
  s->maxSubLayers = static_cast<int32_t>(subLayersMinus1 + 1);
  b.u(1);
  int profile, level;
  if (!profileTierLevel(b, static_cast<int>(subLayersMinus1), &profile, &level, &code)) return fail(code);
  s->profileIdc = profile;
  s->levelIdc = level;
  const uint32_t id = b.ue();
  if (id > 15) return fail(errSps);
  const uint32_t chroma = b.ue();
  if (chroma > 3) return fail(errSps);
  s->chromaFormatIdc = static_cast<int32_t>(chroma);
  if (chroma == 3) s->separateColourPlane = b.flag();
  const uint32_t w = b.ue(), h = b.ue();
  if (w == 0 || h == 0 || w > 16888 || h > 16888) return fail(errSps);
  s->picWidth = static_cast<int32_t>(w);
  s->picHeight = static_cast<int32_t>(h);
  if (b.flag()) {
    const uint32_t l = b.ue(), r = b.ue(), t = b.ue(), bo = b.ue();
    if (l > w || r > w || t > h || bo > h) return fail(errSps);
    s->confLeft = static_cast<int32_t>(l);
    s->confRight = static_cast<int32_t>(r);
    s->confTop = static_cast<int32_t>(t);
    s->confBottom = static_cast<int32_t>(bo);
  }
  const uint32_t depthLuma = b.ue(), depthChroma = b.ue();
  if (depthLuma > 6 || depthChroma > 6) return fail(errSps);
  s->bitDepthLuma = static_cast<int32_t>(depthLuma + 8);
  s->bitDepthChroma = static_cast<int32_t>(depthChroma + 8);
  // The field is coded less 4. The range of 4 to 16 also bounds the shifts and bit reads that use
  // it later.
  const uint32_t pocLsb = b.ue() + 4;
  if (pocLsb > 16) return fail(errSps);
  s->log2MaxPocLsb = static_cast<int32_t>(pocLsb);
  const bool ordering = b.flag();
  for (uint32_t i = ordering ? 0 : subLayersMinus1; i <= subLayersMinus1; ++i) {
    b.ue();
    b.ue();
    b.ue();
  }
  const uint32_t minCb = b.ue() + 3, diffCb = b.ue();
  const uint32_t minTb = b.ue() + 2, diffTb = b.ue();
  b.ue();
  b.ue();
  // Coding tree blocks may be at most 64 samples wide, so the minimum size and the difference are
  // limited together as well as singly.
  if (minCb > 6 || diffCb > 3 || minCb + diffCb > 6 || minTb > 5 || diffTb > 3) return fail(errSps);
  s->log2MinCbSize = static_cast<int32_t>(minCb);
  s->log2DiffMaxMinCbSize = static_cast<int32_t>(diffCb);
  s->log2CtbSize = static_cast<int32_t>(minCb + diffCb);
  const int ctb = 1 << s->log2CtbSize;
  // Rounds up in both directions so that partial blocks at the right and bottom edges count.
  // 1920x1080 with 64-sample blocks gives 30 * 17 = 510.
  s->picSizeInCtbs = ((s->picWidth + ctb - 1) / ctb) * ((s->picHeight + ctb - 1) / ctb);
  // The second flag exists only if the first is set, and the list data only if both are; the
  // short-circuit order follows the bitstream.
  if (b.flag() && b.flag() && !scalingListData(b)) return fail(errSps);
  s->ampEnabled = b.flag();
  s->saoEnabled = b.flag();
  s->pcmEnabled = b.flag();
  if (s->pcmEnabled) {
    b.skip(8);
    b.ue();
    b.ue();
    b.u(1);
  }
  const uint32_t sets = b.ue();
  if (sets > 64) return fail(errSps);
  s->numShortTermRps = static_cast<int32_t>(sets);
  // The sets must be parsed in ascending order, because each may predict from one already filled
  // in.
  for (uint32_t i = 0; i < sets; ++i)
    if (!shortTermRps(b, s->stRps, static_cast<int>(i), static_cast<int>(sets))) return fail(errSps);
  s->longTermRefPicsPresent = b.flag();
  if (s->longTermRefPicsPresent) {
    const uint32_t lt = b.ue();
    if (lt > 32) return fail(errSps);
    s->numLongTermRefPicsSps = static_cast<int32_t>(lt);
    // Each long-term entry is a POC LSB value of pocLsb bits and one used flag.
    for (uint32_t i = 0; i < lt; ++i) b.skip(static_cast<int>(pocLsb) + 1);
  }
  s->temporalMvpEnabled = b.flag();
  s->strongIntraSmoothing = b.flag();
  s->vuiPresent = b.flag();
  if (s->vuiPresent && !vuiParameters(b, *s)) return fail(errSps);
  if (b.overrun()) return fail(errSps);
  // Cropping is coded in chroma units, so it is scaled by the subsampling of the format. With
  // 4:2:0, a coded height of 1088 and confBottom = 4, the height is 1088 - 2 * 4 = 1080. Separate
  // colour planes are treated as monochrome, with a scale of 1.
  static const int subWidth[4] = {1, 2, 2, 1}, subHeight[4] = {1, 2, 1, 1};
  const int arrayType = s->separateColourPlane ? 0 : s->chromaFormatIdc;
  s->width = s->picWidth - subWidth[arrayType] * (s->confLeft + s->confRight);
  s->height = s->picHeight - subHeight[arrayType] * (s->confTop + s->confBottom);
  if (s->width <= 0 || s->height <= 0) return fail(errSps);
  s->present = 1;
  c->sps[id] = *s;
  // The context size follows the SPS parsed last, whatever its id.
  c->width = s->width;
  c->height = s->height;
  std::free(s);
  return 0;
}

// Parses a PPS into a local copy and stores it by id at the end. The SPS it names need not have
// arrived yet; readSlice checks for it when the PPS is used.
int readPps(QZPS_Context* c, Bits& b) {
  QZPS_Pps p;
  std::memset(&p, 0, sizeof p);
  const uint32_t id = b.ue();
  const uint32_t spsId = b.ue();
  if (id >= 64 || spsId >= 16) return errPps;
  p.spsId = static_cast<int32_t>(spsId);
  p.dependentSliceSegmentsEnabled = b.flag();
  p.outputFlagPresent = b.flag();
  p.numExtraSliceHeaderBits = static_cast<int32_t>(b.u(3));
  p.signDataHiding = b.flag();
  p.cabacInitPresent = b.flag();
  const uint32_t l0 = b.ue() + 1, l1 = b.ue() + 1;
  if (l0 > 15 || l1 > 15) return errPps;
  p.numRefIdxDefault[0] = static_cast<int32_t>(l0);
  p.numRefIdxDefault[1] = static_cast<int32_t>(l1);
  const int32_t initQp = b.se();
  if (initQp < -26 || initQp > 25) return errPps;
  // The value is coded relative to 26, so the accepted range of -26 to 25 is stored as 0 to 51.
  p.initQp = 26 + initQp;
  p.constrainedIntraPred = b.flag();
  p.transformSkipEnabled = b.flag();
  p.cuQpDeltaEnabled = b.flag();
  if (p.cuQpDeltaEnabled) {
    const uint32_t depth = b.ue();
    const QZPS_Sps& sps = c->sps[spsId];
    // The SPS limit applies only if that SPS is already known; the fixed limit of 3 applies either
    // way.
    if (depth > 3 || (sps.present && depth > static_cast<uint32_t>(sps.log2DiffMaxMinCbSize))) return errPps;
    p.diffCuQpDeltaDepth = static_cast<int32_t>(depth);
  }
  p.cbQpOffset = b.se();
  p.crQpOffset = b.se();
  if (p.cbQpOffset < -12 || p.cbQpOffset > 12 || p.crQpOffset < -12 || p.crQpOffset > 12) return errPps;
  p.sliceChromaQpOffsetsPresent = b.flag();
  p.weightedPred = b.flag();
  p.weightedBipred = b.flag();
  p.transquantBypass = b.flag();
  p.tilesEnabled = b.flag();
  p.entropyCodingSync = b.flag();
  if (p.tilesEnabled) {
    const uint32_t cols = b.ue() + 1, rows = b.ue() + 1;
    if (cols > 20 || rows > 22) return errPps;
    // Without uniform spacing, sizes are coded for all tile columns and rows but the last, which
    // takes what remains. Three columns mean two values.
    if (!b.flag()) {
      for (uint32_t i = 0; i + 1 < cols; ++i) b.ue();
      for (uint32_t i = 0; i + 1 < rows; ++i) b.ue();
    }
    b.u(1);
  }
  p.loopFilterAcrossSlices = b.flag();
  p.deblockingControlPresent = b.flag();
  if (p.deblockingControlPresent) {
    p.deblockingOverrideEnabled = b.flag();
    p.deblockingDisabled = b.flag();
    if (!p.deblockingDisabled) {
      p.betaOffset = b.se();
      p.tcOffset = b.se();
      if (p.betaOffset < -6 || p.betaOffset > 6 || p.tcOffset < -6 || p.tcOffset > 6) return errPps;
    }
  }
  if (b.flag() && !scalingListData(b)) return errPps;
  p.listsModificationPresent = b.flag();
  p.log2ParallelMergeLevel = static_cast<int32_t>(b.ue() + 2);
  p.sliceHeaderExtensionPresent = b.flag();
  if (b.flag()) {
    const bool range = b.flag();
    b.skip(7); // multilayer, 3D, screen content and the reserved bits
    if (range) {
      if (p.transformSkipEnabled) b.ue();
      b.u(1);
      p.chromaQpOffsetListEnabled = b.flag();
      if (p.chromaQpOffsetListEnabled) {
        b.ue();
        const uint32_t n = b.ue() + 1;
        if (n > 6) return errPps;
        // Each entry holds a Cb and a Cr offset. They are read only to keep the reader in step.
        for (uint32_t i = 0; i < n; ++i) {
          b.se();
          b.se();
        }
      }
      b.ue();
      b.ue();
    }
  }
  // This check has to come before the store, since a truncated PPS could otherwise replace a good
  // one.
  if (b.overrun()) return errPps;
  p.present = 1;
  c->pps[id] = p;
  return 0;
}

// Steps over the weighted prediction table. All luma flags of a list come first, then its chroma
// flags, then the values for the entries that were flagged, so the flags are buffered. The caller
// limits refs to 15, which fits the arrays of 16.
bool predWeightTable(Bits& b, int chromaArrayType, const int32_t* refs, bool bSlice) {
  if (b.ue() > 7) return false;
  if (chromaArrayType != 0) b.se();
  for (int list = 0; list < (bSlice ? 2 : 1); ++list) {
    bool luma[16] = {}, chroma[16] = {};
    for (int i = 0; i < refs[list]; ++i) luma[i] = b.flag();
    if (chromaArrayType != 0)
      for (int i = 0; i < refs[list]; ++i) chroma[i] = b.flag();
    for (int i = 0; i < refs[list]; ++i) {
      if (luma[i]) {
        b.se();
        b.se();
      }
      // Two components with a weight and an offset each make four values.
      if (chroma[i])
        for (int k = 0; k < 4; ++k) b.se();
    }
  }
  return !b.overrun();
}

bool isIrap(int type) { return type >= 16 && type <= 23; }
bool isIdr(int type) { return type == 19 || type == 20; }

// Parses a slice header against the stored PPS and SPS, whose flags decide which fields exist.
// Many values are read and dropped just to reach the later ones. c->slice and prevPocTid0 change
// only after the whole header is accepted.
int readSlice(QZPS_Context* c, Bits& b) {
  const int nalType = c->nal.type;
  QZPS_SliceHeader h;
  std::memset(&h, 0, sizeof h);
  h.firstSliceInPic = b.flag();
  if (isIrap(nalType)) b.u(1);
  const uint32_t ppsId = b.ue();
  if (ppsId >= 64 || !c->pps[ppsId].present) return errSlice;
  const QZPS_Pps& pps = c->pps[ppsId];
  const QZPS_Sps& sps = c->sps[pps.spsId];
  if (!sps.present) return errSlice;
  h.ppsId = static_cast<int32_t>(ppsId);
  if (!h.firstSliceInPic) {
    if (pps.dependentSliceSegmentsEnabled) h.dependent = b.flag();
    // The address is as wide as the picture's block count needs. 510 blocks take 9 bits, which can
    // also express 510 and 511, hence the range check after it.
    h.address = static_cast<int32_t>(b.u(ceilLog2(static_cast<uint32_t>(sps.picSizeInCtbs))));
    if (h.address >= sps.picSizeInCtbs) return errSlice;
  }
  if (h.dependent) {
    // A dependent segment takes its fields from the slice it continues.
    const QZPS_SliceHeader prev = c->slice;
    // c->slice is replaced by each accepted segment, dependent ones included, so these values pass
    // along a chain of dependent segments.
    h.sliceType = prev.sliceType;
    h.pocLsb = prev.pocLsb;
    h.poc = prev.poc;
    h.qp = prev.qp;
  } else {
    b.skip(pps.numExtraSliceHeaderBits);
    const uint32_t type = b.ue();
    if (type > 2) return errSlice;
    h.sliceType = static_cast<int32_t>(type);
    if (pps.outputFlagPresent) b.u(1);
    if (sps.separateColourPlane) b.u(2);
    QZPS_ShortTermRps own;
    const QZPS_ShortTermRps* rps = nullptr;
    int usedLongTerm = 0;
    if (!isIdr(nalType)) {
      h.pocLsb = static_cast<int32_t>(b.u(sps.log2MaxPocLsb));
      if (!b.flag()) {
        // The slice's own set may predict from the SPS sets; copy them around it.
        QZPS_ShortTermRps* sets = static_cast<QZPS_ShortTermRps*>(std::malloc(sizeof(QZPS_ShortTermRps) * QZPS_MAX_ST_RPS));
        if (!sets) return errSlice;
        std::memcpy(sets, sps.stRps, sizeof(QZPS_ShortTermRps) * static_cast<size_t>(sps.numShortTermRps));
        const bool ok = shortTermRps(b, sets, sps.numShortTermRps, sps.numShortTermRps);
        // The copy must be taken before the buffer is freed. The entry is initialised even on
        // failure, because shortTermRps clears it first.
        own = sets[sps.numShortTermRps];
        std::free(sets);
        if (!ok) return errSlice;
        rps = &own;
      } else {
        if (sps.numShortTermRps == 0) return errSlice;
        uint32_t idx = 0;
        // With a single set there is nothing to choose and no index is coded. Five sets take 3
        // bits, which can express up to 7, so the index is checked afterwards.
        if (sps.numShortTermRps > 1) idx = b.u(ceilLog2(static_cast<uint32_t>(sps.numShortTermRps)));
        if (idx >= static_cast<uint32_t>(sps.numShortTermRps)) return errSlice;
        rps = &sps.stRps[idx];
      }
      if (sps.longTermRefPicsPresent) {
        uint32_t fromSps = 0;
        if (sps.numLongTermRefPicsSps > 0) fromSps = b.ue();
        const uint32_t pics = b.ue();
        if (fromSps > static_cast<uint32_t>(sps.numLongTermRefPicsSps) || fromSps + pics > 32) return errSlice;
        // The first fromSps entries refer to the SPS list by index, and the rest carry their own
        // LSB bits and used flag. Either kind may be followed by an MSB value.
        for (uint32_t i = 0; i < fromSps + pics; ++i) {
          if (i < fromSps) {
            if (sps.numLongTermRefPicsSps > 1) b.u(ceilLog2(static_cast<uint32_t>(sps.numLongTermRefPicsSps)));
          } else {
            b.u(sps.log2MaxPocLsb);
            usedLongTerm += b.flag() ? 1 : 0;
          }
          if (b.flag()) b.ue();
        }
      }
      if (sps.temporalMvpEnabled) h.temporalMvpEnabled = b.flag();
    }
    if (rps) {
      // This count decides below whether list modification is coded and how wide its entries are.
      for (int i = 0; i < rps->numNegative + rps->numPositive; ++i) h.numPicTotalCurr += rps->used[i];
    }
    h.numPicTotalCurr += usedLongTerm;
    if (sps.saoEnabled) {
      h.saoLuma = b.flag();
      if (sps.chromaFormatIdc != 0 && !sps.separateColourPlane) h.saoChroma = b.flag();
    }
    const bool isB = type == 0, isP = type == 1;
    if (isP || isB) {
      h.numRefIdxActive[0] = pps.numRefIdxDefault[0];
      h.numRefIdxActive[1] = isB ? pps.numRefIdxDefault[1] : 0;
      if (b.flag()) {
        const uint32_t l0 = b.ue(), l1 = isB ? b.ue() : 0;
        // Tested before adding one, so a huge coded value cannot wrap round to a small count.
        if (l0 >= 15 || l1 >= 15) return errSlice;
        h.numRefIdxActive[0] = static_cast<int32_t>(l0 + 1);
        if (isB) h.numRefIdxActive[1] = static_cast<int32_t>(l1 + 1);
      }
      if (h.numRefIdxActive[0] > 15 || h.numRefIdxActive[1] > 15) return errSlice;
      if (pps.listsModificationPresent && h.numPicTotalCurr > 1) {
        const int bits = ceilLog2(static_cast<uint32_t>(h.numPicTotalCurr));
        // Each list has its own flag, followed by one entry per active reference. With three
        // usable pictures and two active references that is 2 * 2 = 4 bits.
        for (int list = 0; list < (isB ? 2 : 1); ++list)
          if (b.flag()) b.skip(bits * h.numRefIdxActive[list]);
      }
      if (isB) b.u(1);
      if (pps.cabacInitPresent) b.u(1);
      if (h.temporalMvpEnabled) {
        bool fromL0 = true;
        if (isB) fromL0 = b.flag();
        // The collocated index is coded only when the chosen list has more than one reference to
        // pick from.
        if ((fromL0 && h.numRefIdxActive[0] > 1) || (!fromL0 && h.numRefIdxActive[1] > 1)) {
          if (b.ue() >= static_cast<uint32_t>(h.numRefIdxActive[fromL0 ? 0 : 1])) return errSlice;
        }
      }
      if ((pps.weightedPred && isP) || (pps.weightedBipred && isB)) {
        const int arrayType = sps.separateColourPlane ? 0 : sps.chromaFormatIdc;
        if (!predWeightTable(b, arrayType, h.numRefIdxActive, isB)) return errSlice;
      }
      const uint32_t fiveMinus = b.ue();
      if (fiveMinus > 4) return errSlice;
      h.maxNumMergeCand = static_cast<int32_t>(5 - fiveMinus);
    }
    h.qpDelta = b.se();
    // The 64-bit sum keeps an extreme coded delta from overflowing. The lower limit drops by 6 per
    // extra bit of depth, so 10-bit luma allows down to -12.
    const int64_t qp = pps.initQp + int64_t(h.qpDelta);
    if (qp < -6 * (sps.bitDepthLuma - 8) || qp > 51) return errSlice;
    h.qp = static_cast<int32_t>(qp);
    if (pps.sliceChromaQpOffsetsPresent) {
      h.cbQpOffset = b.se();
      h.crQpOffset = b.se();
      if (h.cbQpOffset < -12 || h.cbQpOffset > 12 || h.crQpOffset < -12 || h.crQpOffset > 12) return errSlice;
      // The PPS and slice offsets act together, so their sum has to stay within the range that
      // each must meet alone.
      const int cb = pps.cbQpOffset + h.cbQpOffset, cr = pps.crQpOffset + h.crQpOffset;
      if (cb < -12 || cb > 12 || cr < -12 || cr > 12) return errSlice;
    }
    if (pps.chromaQpOffsetListEnabled) b.u(1);
    bool override = false;
    if (pps.deblockingOverrideEnabled) override = b.flag();
    // The PPS values are the defaults, replaced only if the slice overrides them.
    h.deblockingDisabled = pps.deblockingDisabled;
    h.betaOffset = pps.betaOffset;
    h.tcOffset = pps.tcOffset;
    if (override) {
      h.deblockingDisabled = b.flag();
      if (!h.deblockingDisabled) {
        h.betaOffset = b.se();
        h.tcOffset = b.se();
        if (h.betaOffset < -13 || h.betaOffset > 13 || h.tcOffset < -13 || h.tcOffset > 13) return errSlice;
      }
    }
    // The flag is coded only when at least one in-loop filter is active for this slice.
    if (pps.loopFilterAcrossSlices && (h.saoLuma || h.saoChroma || !h.deblockingDisabled)) b.u(1);
  }
  if (pps.tilesEnabled || pps.entropyCodingSync) {
    // The entry point offsets are not kept, but they must be consumed to reach the header
    // extension.
    const uint32_t points = b.ue();
    if (points > 50) return errSlice;
    h.numEntryPoints = static_cast<int32_t>(points);
    if (points > 0) {
      const uint32_t bits = b.ue() + 1;
      if (bits > 32) return errSlice;
      for (uint32_t i = 0; i < points; ++i) b.u(static_cast<int>(bits));
    }
  }
  if (pps.sliceHeaderExtensionPresent) {
    const uint32_t bytes = b.ue();
    if (bytes > 256) return errSlice;
    b.skip(static_cast<int>(bytes) * 8);
  }
  // Nothing below reads more bits, so a header that passes here can update the context.
  if (b.overrun()) return errSlice;

  if (!h.dependent) {
    // Picture order count against the previous picture of temporal layer 0.
    if (isIdr(nalType)) {
      h.poc = 0;
    } else {
      const int maxLsb = 1 << sps.log2MaxPocLsb;
      // The double modulo keeps the result non-negative for a negative count. With maxLsb = 16 and
      // a previous count of -3, prevLsb is 13 and prevMsb is -16.
      const int prevLsb = ((c->prevPocTid0 % maxLsb) + maxLsb) % maxLsb;
      const int prevMsb = c->prevPocTid0 - prevLsb;
      // A jump of about half the LSB range or more is taken as a wrap. With maxLsb = 16 and a
      // previous count of 30, prevLsb is 14 and prevMsb is 16; a new LSB of 1 lies 13 below, so
      // msb becomes 32 and the count 33.
      int msb = prevMsb;
      if (isIrap(nalType) && nalType < 19) msb = 0; // broken links start afresh
      else if (h.pocLsb < prevLsb && prevLsb - h.pocLsb >= maxLsb / 2) msb = prevMsb + maxLsb;
      else if (h.pocLsb > prevLsb && h.pocLsb - prevLsb > maxLsb / 2) msb = prevMsb - maxLsb;
      h.poc = msb + h.pocLsb;
    }
    const bool subLayerNonRef = nalType <= 14 && nalType % 2 == 0;
    const bool rasl = nalType == 8 || nalType == 9, radl = nalType == 6 || nalType == 7;
    // Pictures that a decoder may drop must not become the anchor for later counts, so sub-layer
    // non-reference, RASL and RADL pictures and higher temporal layers are left out.
    if (c->nal.temporalId == 0 && !subLayerNonRef && !rasl && !radl) c->prevPocTid0 = h.poc;
  }
  c->slice = h;
  return 0;
}

} // namespace

extern "C" {

// Creates a zeroed context, so that every present flag starts clear and slices are refused until
// their parameter sets arrive. The caller releases it with QZPS_Close.
QZPS_Context* QZPS_Open(void) {
  QZPS_Context* c = static_cast<QZPS_Context*>(std::calloc(1, sizeof(QZPS_Context)));
  if (!c) {
    std::printf("failed to allocate memory! \n");
    std::printf("Memory Malloc Error!\n");
    return nullptr;
  }
  c->allocate = std::malloc;
  c->release = std::free;
  const uintptr_t at = reinterpret_cast<uintptr_t>(c->workArea);
  // Moves work up to the next 16-byte boundary: an address ending in 5 moves by 11 bytes, an
  // aligned one by 0.
  c->work = c->workArea + ((16 - (at & 15)) & 15);
  return c;
}

// Frees the context through its own release pointer, which QZPS_Open set to match calloc. A null
// context gives -2.
int QZPS_Close(QZPS_Context* c) {
  if (!c) return -2;
  c->release(c);
  return 0;
}

// Handles every NAL unit in the buffer, going on to the next when one is rejected. The return
// value is 1 on every path, so failures show in c->lastError, which holds the code of the last
// unit given to a reader. result may be null.
int QZPS_Parse(QZPS_Context* c, int length, const uint8_t* buffer, QZPS_Result* result) {
  if (!c || !buffer || length < 0) return 1;
  bool any = false;
  for (int at = findStartCode3(buffer, length, 0); at >= 0;) {
    any = true;
    const int begin = at + 3;
    const int next = findStartCode3(buffer, length, begin);
    // Zero bytes just before the next start code belong to that code or are padding, so they are
    // trimmed. The last unit runs to the end of the buffer untrimmed.
    int end = next < 0 ? length : next;
    while (next >= 0 && end > begin && buffer[end - 1] == 0) --end;
    at = next;
    const int size = end - begin;
    if (size < 2) {
      std::printf("the input parameter of EBSP to RBSP is ERROR!");
      continue;
    }
    const uint8_t* nal = buffer + begin;
    // The two header bytes hold a 6-bit type, a 6-bit layer id and a 3-bit temporal id coded plus
    // one. Bytes 0x42 0x01 give type 33, layer 0 and temporal id 0.
    c->nal.type = (nal[0] >> 1) & 0x3F;
    c->nal.layerId = ((nal[0] & 1) << 5) | (nal[1] >> 3);
    c->nal.temporalId = (nal[1] & 7) - 1;
    const int type = c->nal.type;
    const bool slice = type <= 9 || (type >= 16 && type <= 21);
    // Other unit types are passed over without touching lastError, though c->nal already describes
    // them.
    if (!slice && type != 32 && type != 33 && type != 34) continue;
    // The header is left out, so the readers start at the first payload bit. The work buffer is
    // reused for each unit, and a payload beyond its capacity is cut short.
    const int n = unescapeNal(nal + 2, size - 2, c->work, QZPS_WORK_SIZE);
    Bits b(c->work, n);
    int r = 0;
    if (slice) r = readSlice(c, b);
    else if (type == 32) r = readVps(c, b);
    else if (type == 33) r = readSps(c, b);
    else r = readPps(c, b);
    c->lastError = r;
    if (result) {
      // result is filled only from units that parsed, so earlier values survive a later failure.
      if (slice && r == 0) result->sliceType = c->slice.sliceType;
      if (type == 33 && r == 0) {
        result->width = c->width;
        result->height = c->height;
      }
      result->reserved = 0;
    }
  }
  if (!any) {
    std::printf("do not find any start prefix with 0x000001, check the stream file");
    std::printf("The Stream is error!\n");
  }
  return 1;
}

} // extern "C"
