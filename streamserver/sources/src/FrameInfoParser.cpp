/*
 * Reads codec and format details out of raw frames. The two parse functions pass the frame through
 * checkFrameHeader() first, then walk the tagged extension between the fixed header and the
 * payload, adding each tag's size to reach the next. The find functions work on the payload itself
 * and look for parameter sets between start codes. Nothing is kept between calls: results go to
 * the caller's structures, and failures are logged and returned as -1.
 */
#include "StreamApp/FrameInfoParser.h"

#include "StreamApp/RtspLog.h"
#include "StreamSvr/SdpParser.h"

#include <cstring>

namespace Orvex {
namespace StreamApp {

using StreamSvr::CModuleLog;

namespace {

#define FIP_ERROR(ctx, ...) STREAMAPP_LOG_ID((ctx), CModuleLog::levelError, __VA_ARGS__)

// The length of the start code at i: 4 for 00 00 00 01 or 80 00 00 01 (with at least five more
// bytes behind it), 3 for 00 00 01, which encoders commonly put before the units after the first;
// 0 for none. A unit ends where the next code begins, so a parameter set never takes in the slice
// behind a three-byte code.
int startCodeAt(const unsigned char* d, int length, int i) {
  // Without the four-byte form the walk would match 00 00 01 one byte later and leave the leading
  // byte at the end of the unit before.
  if (i < length - 5 && (d[i] == 0x00 || d[i] == 0x80) && d[i + 1] == 0 && d[i + 2] == 0 && d[i + 3] == 1) return 4;
  if (i < length - 4 && d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) return 3;
  return 0;
}

// Bytes a tag occupies in the walk; 0 when its length field is bad or missing.
int tagSize(const unsigned char* ext, int j, int extLength) {
  // An unknown tag gives -1, since its size cannot be known and the walk would lose its place. Tag
  // 0x84 carries its size high byte first: 01 10 gives 272.
  switch (ext[j]) {
  case 0x80:
  case 0x81:
  case 0x83:
  case 0x94:
    return 4;
  case 0x82:
  case 0x88:
  case 0x91:
  case 0x9A:
  case 0x9B:
    return 8;
  case 0x84: {
    if (j + 4 > extLength) return 0;
    return (ext[j + 2] << 8) | ext[j + 3];
  }
  default:
    return -1;
  }
}

} // namespace

// The length has to cover the fixed header before byte 22, the extension's size, may be read, and
// then the extension too. Callers rely on this to read the type byte and the extension without
// testing again.
int checkFrameHeader(const unsigned char* frame, int length) {
  if (!frame) {
    FIP_ERROR(nullptr, "invalid param!\n");
    return -1;
  }
  if (length < qzavHeaderSize) {
    FIP_ERROR(nullptr, "len is to short!,len=%d, frame_head->ext_data_len=%d \n", length, 0);
    return -1;
  }
  const int ext = frame[22];
  if (length < qzavHeaderSize + ext) {
    FIP_ERROR(nullptr, "len is to short!,len=%d, frame_head->ext_data_len=%d \n", length, ext);
    return -1;
  }
  if (std::memcmp(frame, "QZAV", 4) != 0) {
    FIP_ERROR(nullptr, "invalid qzav tag \n");
    return -1;
  }
  return 0;
}

// Fills info as the tags are met, so after a failure it may hold values from the tags before the
// bad one. The scalable flag is set here but not cleared; the caller decides its starting value.
int parseVideoInfo(const unsigned char* frame, VideoDescription& info, const void* ctx, int length) {
  if (checkFrameHeader(frame, length) < 0) return -1;
  const int type = frame[4];
  if (type != 0xFD && type != 0xFC && type != 0xFE && type != 0xFB) {
    FIP_ERROR(ctx, "parseVideoInfo not supported frame type:%d \n", type);
    return -1;
  }
  const int e = frame[22];
  const unsigned char* ext = frame + qzavHeaderSize;
  int counted = 0;
  int j = 0;
  while (j < e) {
    const int tag = ext[j];
    // j counts from the start of the extension but length from the start of the frame, so this
    // margin is larger than the 4 or 8 bytes a tag reads.
    const int need = tag == 0x82 ? 32 : 28;
    if ((tag == 0x80 || tag == 0x81 || tag == 0x84 || tag == 0x82) && j + need > length) {
      FIP_ERROR(ctx, "parseVideoInfo error len:%d\n", length);
      return -1;
    }
    const int size = tag == 0x83 ? 4 : tagSize(ext, j, length - qzavHeaderSize);
    if (size < 0) {
      FIP_ERROR(ctx, "parseVideoInfo error ext_type:0x%x\n", tag);
      return -1;
    }
    if (size == 0) {
      // A zero length would never move on: the extension is malformed.
      FIP_ERROR(ctx, "parseVideoInfo error ext_type:0x%x\n", tag);
      return -1;
    }
    switch (tag) {
    case 0x80:
      // Tag 0x80 gives the size in steps of 8, so 240 means 1920 and 2040 is the largest it can
      // express. Tag 0x82 holds 16-bit values, low byte first: 80 07 is 1920. When both are
      // present the later one wins.
      info.width = ext[j + 2] * 8;
      info.height = ext[j + 3] * 8;
      ++counted;
      break;
    case 0x81:
      info.keptByte = ext[j + 1];
      info.encodeType = ext[j + 2];
      info.frameRate = ext[j + 3];
      ++counted;
      break;
    case 0x82:
      info.width = ext[j + 4] | (ext[j + 5] << 8);
      info.height = ext[j + 6] | (ext[j + 7] << 8);
      ++counted;
      break;
    case 0x94:
      info.scalable = true;
      break;
    default:
      break;
    }
    j += size;
  }
  // A size tag and tag 0x81 together make two; a frame with just one of them is refused.
  if (counted < 2) {
    FIP_ERROR(ctx, "invalid count:%d\n", counted);
    return -1;
  }
  // Several raw codes share one codec, so they are mapped to the common constants here. Other
  // codes stay as they were read.
  if (info.encodeType == 3) info.encodeType = videoEncodeMpeg4;
  else if (info.encodeType == 4 || info.encodeType == 8) info.encodeType = videoEncodeH264;
  return 0;
}

namespace {

// A tag the audio walks read must lie inside the given length (as the format's readers check it).
bool audioTagFits(const void* ctx, int j, int length) {
  if (j + 28 <= length) return true;
  FIP_ERROR(ctx, "parseAudioInfo error len:%d\n", length);
  return false;
}

// Bytes of a tag the audio walks pass over (0x83 and 0x96 are read by the walks); -1, logged, for
// an unknown tag or one that would not move the walk on.
int audioSkip(const void* ctx, const unsigned char* ext, int j, int length) {
  switch (ext[j]) {
  case 0x80:
  case 0x81:
    return 4;
  case 0x82:
  case 0x88:
    return 8;
  case 0x84: {
    if (!audioTagFits(ctx, j, length)) return -1;
    const int size = (ext[j + 2] << 8) | ext[j + 3];
    if (size > 0) return size;
    break;
  }
  default:
    break;
  }
  FIP_ERROR(ctx, "parseAudioInfo error ext_type:0x%x\n", ext[j]);
  return -1;
}

} // namespace

// Takes two walks because the tag naming the track, 0x96, may stand behind the 0x83 tag with the
// format. The first walk finds the track, the second stores the format in that track's entry.
// Without a 0x96 tag among those walked, track 0 is used.
int parseAudioInfo(const void* ctx, const unsigned char* frame, int length, AudioDescription& info) {
  if (checkFrameHeader(frame, length) < 0) return -1;
  if (frame[4] != 0xF0) {
    FIP_ERROR(ctx, "frame type:%d is not equal 0xF0(AUDIO)\n", frame[4]);
    return -1;
  }
  info.count = 0;
  const int e = frame[22];
  const unsigned char* ext = frame + qzavHeaderSize;
  int track = -1;
  int passed = 0;
  // First walk: the track this frame belongs to.
  for (int j = 0; j < e && passed < 2;) {
    const int tag = ext[j];
    if (tag == 0x83) {
      if (!audioTagFits(ctx, j, length)) return -1;
      ++passed;
      j += 4;
      continue;
    }
    if (tag == 0x96) {
      if (!audioTagFits(ctx, j, length)) return -1;
      info.count = ext[j + 1];
      track = ext[j + 2];
      // The track is a byte from the frame and indexes entries, so it is checked before the first
      // write.
      if (track >= audioSlotCount) {
        FIP_ERROR(ctx, "parseAudioInfo error channel:%d\n", track);
        return -1;
      }
      info.entries[track].channel = track;
      info.entries[track].valid = true;
      if (info.count == 0) {
        info.count = 1;
        track = 0;
        info.entries[0].channel = 0;
        info.entries[0].valid = true;
      }
      break;
    }
    const int size = audioSkip(ctx, ext, j, length);
    if (size < 0) return -1;
    j += size;
  }
  if (track < 0) {
    info.count = 1;
    track = 0;
    info.entries[0].channel = 0;
    info.entries[0].valid = true;
  }
  // Second walk: the format of that track.
  int read = 0;
  for (int j = 0; j < e && read < 2;) {
    const int tag = ext[j];
    // Format tags count when they stand before 0x96. If none was read by then, read stays 0 and
    // the frame is refused.
    if (tag == 0x96) break;
    if (tag == 0x83) {
      if (!audioTagFits(ctx, j, length)) return -1;
      const int rate = StreamSvr::getSampleRateByIndex(ext[j + 3]);
      if (rate < 0) {
        FIP_ERROR(ctx, "invalid audio frequency!\n");
        return -1;
      }
      AudioSlot& slot = info.entries[track];
      slot.channels = ext[j + 1];
      slot.encodeType = ext[j + 2];
      slot.sampleRate = rate;
      ++read;
      j += 4;
      continue;
    }
    const int size = audioSkip(ctx, ext, j, length);
    if (size < 0) return -1;
    j += size;
  }
  return read > 0 ? 0 : -1;
}

namespace {

// Calls take(unit) for each unit between start codes (the last one ends with the data) until it
// returns true.
template <class Take>
void walkUnits(const unsigned char* data, int length, Take take) {
  int unitStart = -1;
  for (int i = 0; i <= length; ++i) {
    const int code = i < length ? startCodeAt(data, length, i) : 0;
    if (!code && i != length) continue;
    // The unitStart < i test drops empty units between adjacent codes, so take() can read the
    // first byte of its unit without a check.
    if (unitStart >= 0 && unitStart < i && take(ByteView{data + unitStart, i - unitStart})) return;
    if (code) {
      unitStart = i + code;
      i += code - 1;
    }
  }
}

} // namespace

// The views in out point into data, which must outlive them. The type is the low five bits of the
// first byte: 0x67 gives 7 (SPS) and 0x68 gives 8 (PPS). A type 7 unit clears scalable, after
// which a type 15 unit no longer replaces it.
int findH264ParamSets(const unsigned char* data, int length, H264ParamSets& out, bool& scalable) {
  out = H264ParamSets();
  if (data && length > 0) {
    walkUnits(data, length, [&](const ByteView& unit) {
      const int type = unit.data[0] & 0x1F;
      if (type == 7) {
        out.sps = unit;
        scalable = false;
      } else if (type == 15 && scalable) {
        out.sps = unit;
      } else if (type == 8) {
        out.pps = unit;
      }
      return out.sps.data && out.pps.data;
    });
  }
  if (!out.sps.data || !out.pps.data) {
    FIP_ERROR(nullptr, "cannot find sps(%p) pps(%p) in IDR frame!\n", static_cast<const void*>(out.sps.data),
              static_cast<const void*>(out.pps.data));
    return -1;
  }
  return 0;
}

int findH265ParamSets(const unsigned char* data, int length, H265ParamSets& out) {
  out = H265ParamSets();
  if (!data || length <= 0) {
    FIP_ERROR(nullptr, "invalid input para P(%p), len(%d)\n", static_cast<const void*>(data), length);
    return -1;
  }
  walkUnits(data, length, [&](const ByteView& unit) {
    // H.265 keeps the type in the six bits below the top one: 0x40 gives 32 (VPS), 0x42 gives 33
    // (SPS) and 0x44 gives 34 (PPS).
    const int type = (unit.data[0] >> 1) & 0x3F;
    if (type == 33) out.sps = unit;
    else if (type == 34) out.pps = unit;
    else if (type == 32) out.vps = unit;
    return out.sps.data && out.pps.data && out.vps.data;
  });
  if (!out.sps.data || !out.pps.data || !out.vps.data) {
    FIP_ERROR(nullptr, "cannot find sps pps in IDR frame!\n");
    return -1;
  }
  return 0;
}

// The range runs from the B0 start code, included, up to the first B6 code, or to the end of the
// data without one. With B0 at 0 and B6 at 46, position is 0 and vosLength 46. Both outputs stay
// untouched on failure.
int findMpeg4Vos(int& position, const unsigned char* data, int length, int& vosLength) {
  auto find = [&](int from, unsigned char code) {
    for (int i = from; i < length - 4; ++i) {
      if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && data[i + 3] == code) return i;
    }
    return -1;
  };
  const int vos = data ? find(0, 0xB0) : -1;
  if (vos < 0) {
    FIP_ERROR(nullptr, "cannot find vos!\n");
    return -1;
  }
  const int vop = find(vos, 0xB6);
  const int len = (vop < 0 ? length : vop) - vos;
  if (len >= 1024) {
    FIP_ERROR(nullptr, "voslen is too large! len: %d\n", len);
    return -1;
  }
  position = vos;
  vosLength = len;
  return 0;
}

} // namespace StreamApp
} // namespace Orvex
