/*
 * Cuts media frames into chains of PayloadNode packets and turns received packets back into
 * frames, mostly by pointing at the caller's bytes instead of copying them. Payloaders draw nodes
 * from a NodeCursor, which resets each node and lengthens the chain when it ends; payloadCopyNode
 * then flattens a node as prefix, header, segments, payload. Depayloaders read the received fields
 * of the first count nodes and fill the same output fields, while CodecRecord carries parameter
 * sets and picture size from frame to frame. Frame and received buffers must therefore stay alive
 * until the nodes have been copied out. The two tables at the end hand these functions to callers.
 */
#include "StreamSvr/RtpPayload.h"

#include "NalBits.h"
#include "PayloadList.h"
#include "StreamParser/ESParser.h"
#include "StreamParser/Utils.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Orvex {
namespace StreamSvr {

using StreamParser::BitReader;

namespace {

const uint8_t kStartCode[4] = {0x00, 0x00, 0x00, 0x01};

int be16(const uint8_t* p) { return (p[0] << 8) | p[1]; }

} // namespace

// ---- list operations ----

int payloadNodeSize(const PayloadNode* n) {
  if (!n) return 0;
  int64_t size = int64_t(n->prefixLength) + n->headerLength + n->payloadLength;
  // A segment of length 0 ends the list, here and in payloadCopyNode, so that size and copy agree.
  // This is why depayAac adds no segment for an empty AU: those behind it would be lost.
  for (int i = 0; i < n->segmentCount && n->segments[i].length > 0; ++i) size += n->segments[i].length;
  return static_cast<int>(size);
}

// Returns the bytes written, or -1 without writing when the node does not fit. prefixWritten is
// set to 1 if there was a prefix but is not cleared otherwise, so the caller must initialise it.
int payloadCopyNode(const PayloadNode* n, uint8_t* out, int capacity, int* prefixWritten) {
  if (!n || !out) return -1;
  if (payloadNodeSize(n) > capacity) return -1;
  uint8_t* p = out;
  if (n->prefixLength > 0) {
    std::memcpy(p, n->prefix, static_cast<size_t>(n->prefixLength));
    p += n->prefixLength;
    if (prefixWritten) *prefixWritten = 1;
  }
  if (n->headerLength > 0) {
    std::memcpy(p, n->header, static_cast<size_t>(n->headerLength));
    p += n->headerLength;
  }
  for (int i = 0; i < n->segmentCount && n->segments[i].length > 0; ++i) {
    std::memcpy(p, n->segments[i].data, static_cast<size_t>(n->segments[i].length));
    p += n->segments[i].length;
  }
  if (n->payloadLength > 0) {
    // Samples are swapped during the copy because payload points into the caller's const frame:
    // bytes 12 34 leave as 34 12.
    if (n->swapSamples) {
      for (int i = 0; i + 1 < n->payloadLength; i += 2) {
        p[i] = n->payload[i + 1];
        p[i + 1] = n->payload[i];
      }
    } else {
      std::memcpy(p, n->payload, static_cast<size_t>(n->payloadLength));
    }
    p += n->payloadLength;
  }
  return static_cast<int>(p - out);
}

// Inserts a block of zeroed nodes behind after and keeps what followed it. Only the block's last
// node records the allocation, which payloadFree relies on.
int payloadGrow(PayloadNode* after) {
  if (!after) return -1;
  PayloadNode* block = static_cast<PayloadNode*>(std::calloc(payloadBlockNodes, sizeof(PayloadNode)));
  if (!block) return -1;
  for (int i = 0; i + 1 < payloadBlockNodes; ++i) block[i].next = &block[i + 1];
  block[payloadBlockNodes - 1].next = after->next;
  block[payloadBlockNodes - 1].block = block;
  after->next = block;
  return 0;
}

// Releases the segment arrays and the grown blocks. The first node belongs to the caller and is
// not freed; it remains as a chain of one.
void payloadFree(PayloadNode* first) {
  if (!first) return;
  for (PayloadNode* n = first; n;) {
    // Read before anything is freed, since n itself lies in the block that may be released below.
    PayloadNode* next = n->next;
    std::free(n->segments);
    n->segments = nullptr;
    n->segmentCapacity = 0;
    n->segmentCount = 0;
    // The block pointer sits on the block's last node, so all its nodes were visited.
    if (n != first && n->block) std::free(n->block);
    n = next;
  }
  first->next = nullptr;
}

// Clears the output side of a node only. received and receivedLength stay, which lets depayloaders
// reset first and read the packet afterwards, and the segment array keeps its capacity for the
// next frame.
void payloadResetNode(PayloadNode* n) {
  if (!n) return;
  n->prefixLength = 0;
  n->headerLength = 0;
  for (int i = 0; i < n->segmentCount; ++i) n->segments[i] = PayloadSegment{nullptr, 0};
  n->segmentCount = 0;
  n->payload = nullptr;
  n->payloadLength = 0;
  n->swapSamples = 0;
}

void payloadResetAll(PayloadNode* first) {
  for (PayloadNode* n = first; n; n = n->next) payloadResetNode(n);
}

// Makes room for count segments, with four spare to save allocations: a first request for 1 gives
// 5 slots, and a request for 6 then gives 10. The array may move, so pointers into it do not
// survive the call. On failure the old array is untouched.
int payloadEnsureSegments(PayloadNode* n, int count) {
  if (!n || count < 0) return -1;
  if (n->segmentCapacity >= count) return 0;
  PayloadSegment* fresh = static_cast<PayloadSegment*>(std::calloc(static_cast<size_t>(count) + 4, sizeof(PayloadSegment)));
  if (!fresh) return -1;
  if (n->segments && n->segmentCount > 0)
    std::memcpy(fresh, n->segments, sizeof(PayloadSegment) * static_cast<size_t>(n->segmentCount));
  std::free(n->segments);
  n->segments = fresh;
  n->segmentCapacity = count + 4;
  return 0;
}

// Stores the pointer, not the bytes, so data must outlive the node's use. n must not be null, as
// its count is read before the check in payloadEnsureSegments.
bool addSegment(PayloadNode* n, const uint8_t* data, int length) {
  if (payloadEnsureSegments(n, n->segmentCount + 1) != 0) return false;
  n->segments[n->segmentCount++] = PayloadSegment{data, length};
  return true;
}

// Hands out the first node, then its successors, so a chain left from an earlier frame is reused
// and grows only when it ends. Returns null if the chain has no first node or memory runs out.
PayloadNode* NodeCursor::next() {
  PayloadNode* n = m_last ? m_last->next : m_first;
  if (!n) {
    if (!m_last || payloadGrow(m_last) != 0) return nullptr;
    n = m_last->next;
  }
  payloadResetNode(n);
  m_last = n;
  ++m_used;
  return n;
}

namespace {

// ---- payloaders ----

// Cuts [data, data + length) into payloads of at most size bytes behind no header.
int splitPlain(NodeCursor& c, const uint8_t* data, int length, int size) {
  // The result counts the nodes the cursor had already handed out too, which payAuxiliary uses for
  // its total.
  for (int off = 0; off < length; off += size) {
    PayloadNode* n = c.next();
    if (!n) return -1;
    n->payload = data + off;
    n->payloadLength = length - off < size ? length - off : size;
  }
  return c.used();
}

int payDefault(PayloadNode* first, const uint8_t* frame, int length) {
  if (!first || !frame || length <= 0) return 0;
  NodeCursor c(first);
  return splitPlain(c, frame, length, rtpPayloadMax);
}

int payL16(PayloadNode* first, const uint8_t* frame, int length, int frameType) {
  if (frameType != 'A' || length % 2 != 0) return -1;
  const int count = payDefault(first, frame, length);
  int i = 0;
  // The flag is set after the split because the cursor resets it on each node it hands out. A
  // failed split returns -1 and the loop does nothing.
  for (PayloadNode* n = first; n && i < count; n = n->next, ++i) n->swapSamples = 1;
  return count;
}

int payMpegAudio(PayloadNode* first, const uint8_t* frame, int length, int maxPayloads) {
  if (!first || !frame || length <= 0) return 0;
  // Rounds up, so one byte beyond a full fragment makes a second payload. The limit is checked
  // before a node is touched.
  const int count = (length + mpegAudioFragmentMax - 1) / mpegAudioFragmentMax;
  if (count > maxPayloads) return -1;
  NodeCursor c(first);
  for (int off = 0; off < length; off += mpegAudioFragmentMax) {
    PayloadNode* n = c.next();
    if (!n) return -1;
    n->header[0] = 0;
    n->header[1] = 0;
    // Two zero bytes are followed by the fragment's 16-bit byte offset within the frame.
    n->header[2] = static_cast<uint8_t>(off >> 8);
    n->header[3] = static_cast<uint8_t>(off);
    n->headerLength = 4;
    n->payload = frame + off;
    n->payloadLength = length - off < mpegAudioFragmentMax ? length - off : mpegAudioFragmentMax;
  }
  return c.used();
}

// Returns the length of the ADTS header, or -1 if the 12-bit sync word or the minimum of 7 bytes
// is missing.
int adtsHeaderLength(const uint8_t* frame, int length) {
  if (length < 7 || frame[0] != 0xFF || (frame[1] & 0xF0) != 0xF0) return -1;
  return (frame[1] & 0x01) ? 7 : 9; // protection_absent 0: a CRC follows the header
}

int payAac(PayloadNode* first, const uint8_t* frame, int length) {
  if (!first || !frame) return 0;
  const int header = adtsHeaderLength(frame, length);
  if (header < 0 || length <= header) return -1;
  const int au = length - header;
  // The AU header has 13 bits for the size, so 8191 bytes is the limit.
  if (au > 0x1FFF) return -1;
  NodeCursor c(first);
  for (int off = 0; off < au; off += rtpPayloadMax) {
    PayloadNode* n = c.next();
    if (!n) return -1;
    n->header[0] = 0x00;
    // 0x0010 is the length of the AU headers in bits: one header of 16.
    n->header[1] = 0x10;
    // The header holds the size of the whole AU, also in each fragment, above a 3-bit index of 0.
    // An AU of 300 bytes gives 09 60, and 0x0960 >> 3 is 300 again.
    n->header[2] = static_cast<uint8_t>(au >> 5);
    n->header[3] = static_cast<uint8_t>((au & 0x1F) << 3);
    n->headerLength = 4;
    n->payload = frame + header + off;
    n->payloadLength = au - off < rtpPayloadMax ? au - off : rtpPayloadMax;
  }
  return c.used();
}

int payAuxiliary(PayloadNode* first, const uint8_t* frame, int length, const uint8_t* prefix) {
  if (!first || !frame || length <= 0 || !prefix) {
    std::printf("invalid head. \n");
    return -1;
  }
  NodeCursor c(first);
  // Cannot fail: the first call returns first itself, checked above.
  PayloadNode* n = c.next();
  std::memcpy(n->header, prefix, 8);
  n->headerLength = 8;
  // Only the first payload carries the 8 prefix bytes, so the others may use the full size.
  // depayAuxiliary skips 8 and 0 bytes to match.
  const int head = rtpPayloadMax - 8;
  n->payload = frame;
  n->payloadLength = length < head ? length : head;
  if (length > head && splitPlain(c, frame + head, length - head, rtpPayloadMax) < 0) {
    std::printf("alloc memory failed. \n");
    return -1;
  }
  return c.used();
}

bool emitNal(NodeCursor& c, const uint8_t* nal, int size) {
  if (size <= rtpPayloadMax) {
    PayloadNode* n = c.next();
    if (!n) return false;
    n->payload = nal;
    n->payloadLength = size;
    return true;
  }
  // Each fragment begins with an indicator and a fragment header, which together hold the bits of
  // the NAL header byte; that byte is therefore left out of the body. For a unit starting with 65
  // the indicator is 7C, and the fragment header is 85 on the first, 05 in between and 45 on the
  // last. A unit that gets here needs at least two fragments, so the start and end bits are not
  // set together.
  const int fragment = rtpPayloadMax - 2;
  const int body = size - 1;
  for (int off = 0; off < body; off += fragment) {
    PayloadNode* n = c.next();
    if (!n) return false;
    n->header[0] = static_cast<uint8_t>((nal[0] & 0xE0) | 28);
    n->header[1] = static_cast<uint8_t>((off == 0 ? 0x80 : 0) | (off + fragment >= body ? 0x40 : 0) | (nal[0] & 0x1F));
    n->headerLength = 2;
    n->payload = nal + 1 + off;
    n->payloadLength = body - off < fragment ? body - off : fragment;
  }
  return true;
}

bool isSliceType(int type, int scalable) { return type == 1 || type == 5 || (scalable && type == 20); }

int payH264(PayloadNode* first, const uint8_t* frame, int length, int scalable) {
  if (!first || !frame || length <= 0) return 0;
  int begin = 0;
  // Bytes before the first start code are dropped, and a frame without one yields 0 payloads, not
  // an error.
  if (findNalBoundary(frame, length, 0, &begin) < 0) return 0;
  NodeCursor c(first);
  while (begin < length) {
    // Both default to the end of the frame, so a slice, or a unit with no boundary behind it, ends
    // the loop.
    int end = length, next = length;
    // The first slice takes the rest of the frame with it.
    if (!isSliceType(frame[begin] & 0x1F, scalable)) {
      const int boundary = findNalBoundary(frame, length, begin, &next);
      if (boundary >= 0) end = boundary;
    }
    // Adjacent start codes enclose nothing to send.
    if (end > begin && !emitNal(c, frame + begin, end - begin)) return -1;
    begin = next;
  }
  return c.used();
}

// ---- depayloaders ----

void resetCount(PayloadNode* first, int count) {
  int i = 0;
  for (PayloadNode* n = first; n && i < count; n = n->next, ++i) payloadResetNode(n);
}

// Depayloaders call this before looping on i < count alone; without it a chain shorter than count
// would lead them to a null node.
bool enoughNodes(PayloadNode* first, int count) {
  if (!first || count < 1) return false;
  int i = 0;
  for (PayloadNode* n = first; n && i < count; n = n->next) ++i;
  return i == count;
}

int depayRaw(PayloadNode* first, int count) {
  if (!enoughNodes(first, count)) return -1;
  resetCount(first, count);
  int i = 0;
  for (PayloadNode* n = first; i < count; n = n->next, ++i) {
    n->payload = n->received;
    n->payloadLength = n->receivedLength;
  }
  return depayFrameDone;
}

int depaySkipping(PayloadNode* first, int count, int skipFirst, int skipOthers) {
  if (!enoughNodes(first, count)) return -1;
  resetCount(first, count);
  int i = 0;
  for (PayloadNode* n = first; i < count; n = n->next, ++i) {
    const int skip = i == 0 ? skipFirst : skipOthers;
    // Checked per node, so a failure can leave earlier nodes filled in; their contents are of no
    // use after -1.
    if (!n->received || n->receivedLength < skip) return -1;
    n->payload = n->received + skip;
    n->payloadLength = n->receivedLength - skip;
  }
  return depayFrameDone;
}

// Skips the 4-byte header written by payMpegAudio. The offsets in it are not read, so the nodes
// must already be in order.
int depayMpegAudio(PayloadNode* first, int count) { return depaySkipping(first, count, 4, 4); }

int depayAuxiliary(PayloadNode* first, int count, int* subType) {
  const int r = depaySkipping(first, count, 8, 0);
  // Success guarantees that the first packet holds at least 8 bytes, so the byte can be read.
  if (r >= 0 && subType) *subType = first->received[0];
  return r;
}

// The position in the list is the ADTS frequency index, for example 4 for 44100. An unlisted rate
// falls back to 11, which is 8000.
int adtsRateIndex(int rate) {
  static const int rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
  for (int i = 0; i < static_cast<int>(sizeof rates / sizeof rates[0]); ++i)
    if (rates[i] == rate) return i;
  return 11;
}

// Writes a 7-byte header without CRC for one AAC LC frame. The 13-bit length includes the header,
// so an AU may have at most 8184 bytes. For 300 bytes the length is 307, which gives 26 in h[4]
// and 7F in h[5].
bool adtsHeader(uint8_t* h, int auSize, int clockRate, int channels) {
  const int frameLength = auSize + 7;
  if (auSize < 0 || frameLength > 0x1FFF) return false;
  const int rate = adtsRateIndex(clockRate);
  const int ch = channels & 7;
  h[0] = 0xFF;
  h[1] = 0xF1;
  // The channel count straddles two bytes: 44100 Hz with 2 channels gives 50 here and 80 in the
  // top bits of h[3].
  h[2] = static_cast<uint8_t>((1 << 6) | (rate << 2) | (ch >> 2));
  h[3] = static_cast<uint8_t>(((ch & 3) << 6) | ((frameLength >> 11) & 3));
  h[4] = static_cast<uint8_t>(frameLength >> 3);
  h[5] = static_cast<uint8_t>(((frameLength & 7) << 5) | 0x1F);
  h[6] = 0xFC;
  return true;
}

// Each packet: AU-headers-length in bits, 16-bit AU headers (13-bit size, 3-bit index), the AUs.
// One AU may be fragmented over the packets of a frame; a single packet may also carry several
// whole AUs, each of which then gets its own ADTS header.
int depayAac(PayloadNode* first, int count, int clockRate, int channels) {
  if (!enoughNodes(first, count)) return -1;
  resetCount(first, count);
  int i = 0;
  for (PayloadNode* n = first; i < count; n = n->next, ++i) {
    const uint8_t* p = n->received;
    const int len = n->receivedLength;
    if (!p || len < 4) return -1;
    const int bits = be16(p);
    if (bits == 0 || bits % 16 != 0 || 2 + bits / 8 > len) return -1;
    const int aus = bits / 16;
    const uint8_t* data = p + 2 + bits / 8;
    const int dataLength = len - 2 - bits / 8;
    if (aus == 1) {
      // The size announced by the first packet is that of the complete AU, so one ADTS header in
      // front covers the fragments in the later nodes.
      if (i == 0) {
        if (!adtsHeader(n->prefix, be16(p + 2) >> 3, clockRate, channels)) return -1;
        n->prefixLength = 7;
      }
      n->payload = data;
      n->payloadLength = dataLength;
      continue;
    }
    // Several AUs are accepted only in a frame of one packet, and only as many as have room for
    // their 7-byte headers in the prefix buffer.
    if (count != 1 || aus * 7 > payloadPrefixSize) return -1;
    // The headers of the later AUs are kept in the unused part of the prefix buffer.
    int off = 0;
    for (int k = 0; k < aus; ++k) {
      const int size = be16(p + 2 + 2 * k) >> 3;
      if (size > dataLength - off) return -1;
      uint8_t* h = n->prefix + 7 * k;
      if (!adtsHeader(h, size, clockRate, channels)) return -1;
      // Only the first header counts as prefix; the later ones are segments between the AUs,
      // giving header, AU, header, AU. These segments point into the node itself, so it must not
      // be moved before it is copied out.
      if (k == 0) {
        n->prefixLength = 7;
      } else if (!addSegment(n, h, 7)) {
        return -1;
      }
      if (size > 0 && !addSegment(n, data + off, size)) return -1;
      off += size;
    }
    // The announced sizes must account for the data exactly; leftover bytes reject the packet.
    if (off != dataLength) return -1;
  }
  return depayFrameDone;
}

// MPEG-4 Visual.

int findCode(const uint8_t* d, int n, int from, uint8_t code) {
  // Looks for 00 00 01 followed by code, moving past each start code that does not match.
  for (int at = from; (at = findStartCode3(d, n, at)) >= 0; at += 3)
    if (at + 3 < n && d[at + 3] == code) return at;
  return -1;
}

int depayMpeg4(PayloadNode* first, int count, CodecRecord* codec) {
  if (!codec || depayRaw(first, count) < 0) return -1;
  bool inBand = false;
  const int vos = findCode(first->received, first->receivedLength, 0, 0xB0);
  if (vos >= 0) {
    const int vop = findCode(first->received, first->receivedLength, vos, 0xB6);
    // The configuration runs from the visual object sequence header (B0) to the first picture
    // (B6), or to the end of the packet if no picture begins there.
    const int length = (vop < 0 ? first->receivedLength : vop) - vos;
    // Set even when the headers are too long to store, since the frame still contains them and
    // needs no stored copy in front.
    inBand = true;
    if (length < codecConfigSize) {
      std::memcpy(codec->config, first->received + vos, static_cast<size_t>(length));
      codec->configLength = length;
    }
  }
  int coding = -1;
  int i = 0;
  for (PayloadNode* n = first; i < count && coding < 0; n = n->next, ++i) {
    const int vop = findCode(n->received, n->receivedLength, 0, 0xB6);
    // The top two bits behind the picture start code give its coding type; 0 is an intra picture.
    if (vop >= 0 && vop + 4 < n->receivedLength) coding = n->received[vop + 4] >> 6;
  }
  if (coding < 0) {
    codec->keyFrame = 0;
    return depayNoFrameType;
  }
  const bool key = coding == 0;
  // A key frame sent without its headers gets the stored ones in front, so that decoding can start
  // there.
  if (key && !inBand && codec->configLength > 0) {
    std::memcpy(first->prefix, codec->config, static_cast<size_t>(codec->configLength));
    first->prefixLength = codec->configLength;
  }
  // The size is parsed only while the record has none. If parsing fails, width stays 0 and the
  // next frame tries again.
  if (codec->configLength > 0 && codec->width == 0) {
    int w = 0, h = 0;
    if (payloadTable().mpeg4Size(codec->config, codec->configLength, &w, &h) == 0) {
      codec->width = static_cast<uint16_t>(w);
      codec->height = static_cast<uint16_t>(h);
    }
  }
  codec->progressive = 1;
  codec->keyFrame = key;
  return depayFrameDone;
}

// H.264.

struct NalRef {
  const uint8_t* data = nullptr;
  int length = 0;
};

// What is gathered over the packets of one frame. frameType stays 0 until a slice reveals it, and
// lastType then decides which result depayH264 returns for a frame without one.
struct H264Scan {
  int scalable = 0;
  NalRef sps, pps;
  NalRef firstSlice; // slice bytes after the NAL header
  char frameType = 0;
  int lastType = -1;
};

char frameTypeOfSlice(const uint8_t* body, int length) {
  int firstMb = 0, sliceType = -1;
  if (payloadTable().h264SliceType(body, length, &firstMb, &sliceType) != 0) return 0;
  switch (sliceType) {
  case 2: case 4: case 7: case 9: return 'I';
  case 0: case 3: case 5: case 8: return 'P';
  case 1: case 6: return 'B';
  default: return 0;
  }
}

// One whole NAL unit (header byte first).
void noteNal(H264Scan& s, const uint8_t* nal, int length) {
  if (length < 1) return;
  const int type = nal[0] & 0x1F;
  s.lastType = type;
  // The latest parameter sets win, while for slices and the frame type the first one found is
  // kept.
  if (type == 7 || (s.scalable && type == 15)) s.sps = NalRef{nal, length};
  if (type == 8) s.pps = NalRef{nal, length};
  const bool slice = type == 1 || type == 5;
  if (slice && !s.firstSlice.data) s.firstSlice = NalRef{nal + 1, length - 1};
  if (s.frameType) return;
  if (type == 5) s.frameType = 'I';
  else if (type == 1) s.frameType = frameTypeOfSlice(nal + 1, length - 1);
  else if (s.scalable && type == 20 && length >= 2 && (nal[1] & 0x80)) s.frameType = (nal[1] & 0x40) ? 'I' : 'P';
}

// Annex B data inside a payload; 00 00 01 (with the zero bytes before it) and 80 00 00 01 open
// a NAL unit.
void noteAnnexB(H264Scan& s, const uint8_t* d, int n) {
  int begin = -1, body = 0;
  for (int from = 0, at; (at = findNalBoundary(d, n, from, &body)) >= 0; from = body) {
    // The 80 before a three-byte start code is a fragment header that belongs to the transport, so
    // it is taken off the preceding unit.
    if (at == body - 3 && at > from && d[at - 1] == 0x80) --at;
    if (begin >= 0) noteNal(s, d + begin, at - begin);
    begin = body;
  }
  // The last unit has no boundary behind it and runs to the end of the data; bytes before the
  // first start code are ignored.
  if (begin >= 0) noteNal(s, d + begin, n - begin);
}

bool beginsWithStartCode(const uint8_t* d, int n) { return n >= 4 && std::memcmp(d, kStartCode, 4) == 0; }

int depayH264(PayloadNode* first, int count, CodecRecord* codec, int scalable) {
  if (!codec || !enoughNodes(first, count)) return -1;
  resetCount(first, count);
  H264Scan s;
  s.scalable = scalable;
  int i = 0;
  for (PayloadNode* n = first; i < count; n = n->next, ++i) {
    const uint8_t* p = n->received;
    const int len = n->receivedLength;
    if (!p || len < 2) return -1;
    const int type = p[0] & 0x1F;
    // NAL type 0 is treated as raw Annex B data, whose first byte is the zero of a start code. It
    // passes through whole, with a start code added only if the four-byte form is missing.
    if (type == 0) {
      if (!beginsWithStartCode(p, len)) {
        std::memcpy(n->header, kStartCode, 4);
        n->headerLength = 4;
      }
      n->payload = p;
      n->payloadLength = len;
      noteAnnexB(s, p, len);
    } else if (type <= 23) {
      std::memcpy(n->header, kStartCode, 4);
      n->headerLength = 4;
      n->payload = p;
      n->payloadLength = len;
      noteNal(s, p, len);
    } else if (type == 24) {
      // An aggregation packet holds units that are each preceded by a 16-bit size. Every unit
      // becomes two segments, the shared start code and its bytes; an empty or overlong unit
      // rejects the frame.
      for (int off = 1; off < len;) {
        if (off + 2 > len) return -1;
        const int size = be16(p + off);
        off += 2;
        if (size == 0 || size > len - off) return -1;
        if (!addSegment(n, kStartCode, 4) || !addSegment(n, p + off, size)) return -1;
        noteNal(s, p + off, size);
        off += size;
      }
    } else if (type == 28) {
      const uint8_t fu = p[1];
      // A start fragment whose contents open with 00 00 01 carries Annex B data, not one NAL unit.
      // Its own three-byte start code is replaced by the four-byte one, so 7C 80 00 00 01 67
      // becomes 00 00 00 01 67.
      if (fu == 0x80 && len >= 5 && p[2] == 0 && p[3] == 0 && p[4] == 1) {
        std::memcpy(n->header, kStartCode, 4);
        n->headerLength = 4;
        n->payload = p + 5;
        n->payloadLength = len - 5;
        noteAnnexB(s, p + 1, len - 1);
      } else {
        const int inner = fu & 0x1F;
        n->payload = p + 2;
        n->payloadLength = len - 2;
        s.lastType = inner;
        // Only the start fragment gets a start code and the rebuilt NAL header: 7C 85 gives 65.
        // Later fragments add just their bytes.
        if (fu & 0x80) {
          std::memcpy(n->header, kStartCode, 4);
          n->header[4] = static_cast<uint8_t>((p[0] & 0xE0) | inner);
          n->headerLength = 5;
          if ((inner == 1 || inner == 5) && !s.firstSlice.data) s.firstSlice = NalRef{p + 2, len - 2};
          if (!s.frameType && inner == 5) s.frameType = 'I';
          if (!s.frameType && inner == 1) s.frameType = frameTypeOfSlice(p + 2, len - 2);
        }
      }
    } else {
      // An unsupported packet type is reported apart from malformed input, which gives -1.
      return -2;
    }
  }

  const bool key = s.frameType == 'I';
  // Either the stored parameter sets go out with a key frame that lacks one of them, or the block
  // below renews the store from a frame that has both; the two exclude each other.
  if (key && (!s.sps.data || !s.pps.data) && codec->configLength > 0) {
    std::memcpy(first->prefix, codec->config, static_cast<size_t>(codec->configLength));
    first->prefixLength = codec->configLength;
  }
  if (s.sps.data && s.pps.data && s.sps.length + s.pps.length + 8 < codecConfigSize) {
    uint8_t* c = codec->config;
    std::memcpy(c, kStartCode, 4);
    std::memcpy(c + 4, s.sps.data, static_cast<size_t>(s.sps.length));
    std::memcpy(c + 4 + s.sps.length, kStartCode, 4);
    std::memcpy(c + 8 + s.sps.length, s.pps.data, static_cast<size_t>(s.pps.length));
    codec->configLength = s.sps.length + s.pps.length + 8;
  }
  codec->keyFrame = key;

  // The SPS is parsed again whenever one arrives, so a change of size is noticed; the stored copy
  // is used only while the size is unknown.
  if (codec->configLength > 0 && (codec->width == 0 || s.sps.data)) {
    NalRef sps = s.sps;
    if (!sps.data && beginsWithStartCode(codec->config, codec->configLength)) {
      // The search starts behind the first start code, so it finds the one before the PPS. With an
      // SPS of 20 bytes that is at 24, and 24 - 4 gives its length.
      const int next = findStartCode4(codec->config, codec->configLength, 4);
      sps = NalRef{codec->config + 4, (next < 0 ? codec->configLength : next) - 4};
    }
    H264SpsInfo info;
    if (sps.data && readH264Sps(sps.data, sps.length, &info) == 0) {
      codec->width = static_cast<uint16_t>(info.width);
      // The SPS already gives the frame height of field-coded streams; it is not doubled again.
      codec->height = static_cast<uint16_t>(info.height);
      if (info.frameMbsOnly) {
        codec->progressive = 1;
      } else if (key && s.firstSlice.data) {
        // Without frameMbsOnly a picture may be a frame or a field, which only its slice header
        // tells. A result of -1 leaves the earlier progressive value in force.
        const int field = payloadTable().h264FieldFlag(s.firstSlice.data, s.firstSlice.length, info.log2MaxFrameNum);
        if (field >= 0) codec->progressive = field ? 0 : 1;
      }
    }
  }

  // The codec record has been updated by now, so parameter sets arriving without a picture are
  // still kept for later frames.
  if (s.frameType) return depayFrameDone;
  if (s.lastType == 6) return depaySeiOnly;
  if (s.lastType == 7 || s.lastType == 8) return depayParameterSetsOnly;
  return depayNoFrameType;
}

// Slice header fields read through unescaped bytes; the fields needed lie near the start.
int sliceBits(const uint8_t* slice, int length, uint8_t* buf, int capacity) {
  return unescapeNal(slice, length < capacity ? length : capacity, buf, capacity);
}

int h264SliceType(const uint8_t* slice, int length, int* firstMb, int* sliceType) {
  if (!slice || length < 1) return -1;
  uint8_t buf[64];
  const int n = sliceBits(slice, length, buf, sizeof buf);
  BitReader b(buf, static_cast<uint32_t>(n));
  const uint32_t mb = b.ReadUE();
  const uint32_t type = b.ReadUE();
  // Checked after reading: a position beyond the available bits means that the values came from a
  // truncated header.
  if (b.Position() > uint64_t(n) * 8) return -1;
  if (firstMb) *firstMb = static_cast<int>(mb);
  if (sliceType) *sliceType = static_cast<int>(type);
  return 0;
}

int h264FieldFlag(const uint8_t* slice, int length, int log2MaxFrameNum) {
  if (!slice || length < 1 || log2MaxFrameNum < 4 || log2MaxFrameNum > 16) return -1;
  uint8_t buf[64];
  const int n = sliceBits(slice, length, buf, sizeof buf);
  BitReader b(buf, static_cast<uint32_t>(n));
  b.ReadUE();
  b.ReadUE();
  b.ReadUE();
  // Behind the first macroblock, slice type and PPS number comes the frame number, whose width is
  // set by the SPS. The next bit is the field flag, present only if the SPS allows fields, so the
  // caller tests frameMbsOnly first.
  b.Skip(log2MaxFrameNum);
  const int flag = static_cast<int>(b.Read(1));
  if (b.Position() > uint64_t(n) * 8) return -1;
  return flag;
}

uint32_t crc32(const uint8_t* d, size_t n) { return StreamParser::crc32Iso(d, n); }
uint8_t byteSum(const uint8_t* d, size_t n) { return StreamParser::sum8(d, n); }
uint32_t wordSum(const uint8_t* d, size_t n) { return StreamParser::sum32Le(d, n); }

} // namespace

// The initialisers are positional, so their order must match the members of PayloadTable. The
// table is built once, on the first call.
const PayloadTable& payloadTable() {
  static const PayloadTable table = {
      mpeg4PictureSize, h264PictureSize, h264SliceType, h264FieldFlag, tsMux, tsDemux, pesCollect, psMux,
      payDefault, payJpeg, payAac, payH264, payMpegAudio, payAuxiliary, payL16,
      depayRaw, depayJpeg, depayMpeg4, depayH264, depayMpegAudio, depayAuxiliary, depayAac,
      payloadNodeSize, payloadCopyNode, payloadGrow, payloadFree, payloadResetAll, payloadResetNode,
      payloadEnsureSegments,
  };
  return table;
}

const ChecksumTable& checksumTable() {
  static const ChecksumTable table = {crc32, byteSum, wordSum};
  return table;
}

} // namespace StreamSvr
} // namespace Orvex
