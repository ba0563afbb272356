// JPEG pictures in RTP: baseline JPEG files cut into payloads with main, restart-marker and
// quantisation-table headers, and payloads rebuilt into a JPEG file with the standard tables.
#include "PayloadList.h"

#include <cstdio>
#include <cstring>

namespace Orvex {
namespace StreamSvr {

namespace {

int be16(const uint8_t* p) { return (p[0] << 8) | p[1]; }

// What parseJpeg found in one picture. The pointers lead into the caller's frame and hold only as
// long as it does. restartInterval stays -1 when no DRI segment came, which is distinct from an
// explicit 0.
struct JpegInfo {
  int width = 0;
  int height = 0;
  const uint8_t* tables[2] = {nullptr, nullptr};
  int restartInterval = -1;
  const uint8_t* sof = nullptr; // the SOF0 marker
  int sofLength = 0;            // marker and segment
  const uint8_t* scan = nullptr;
  int scanLength = 0;
};

void dumpStart(const uint8_t* frame, int length) {
  const int n = length < 128 ? length : 128;
  std::printf("%s;%d, parse jpeg failed.\n error stream(first %d bytes):\r\n", __FILE__, __LINE__, n);
  for (int i = 0; i < n; ++i) std::printf("%02X %s", frame[i], (i % 16 == 15) ? "\r\n" : "");
  std::printf("\r\n");
}

// Walks the marker segments up to SOS and succeeds only if a SOF0 with a nonzero size and
// quantisation table 0 came before it. Other segments are stepped over by their length, so a
// progressive file, whose frame marker is not C0, fails at SOS because sof is still null.
bool parseJpeg(const uint8_t* frame, int length, JpegInfo* info) {
  int pos = 0;
  while (pos < length) {
    if (frame[pos] != 0xFF) {
      std::printf("%s;%d, jpeg[%d] != 0xFF.\n", __FILE__, __LINE__, pos);
      return false;
    }
    if (pos + 2 > length) return false;
    const int marker = frame[pos + 1];
    // SOI has no length field, so it must be passed over before one is read.
    if (marker == 0xD8) {
      pos += 2;
      continue;
    }
    // The length counts its own two bytes but not the marker, so a segment ends at pos + 2 +
    // segment. -1 stands for a length field cut off by the end of the frame.
    const int segment = pos + 4 <= length ? be16(frame + pos + 2) : -1;
    if (segment < 2 || segment > length - pos - 2) {
      std::printf("%s;%d, seg_len:%d, len:%d, offset:%d.\n", __FILE__, __LINE__, segment, length, pos);
      return false;
    }
    const uint8_t* body = frame + pos + 2; // the length field
    switch (marker) {
    case 0xC0:
      if (segment < 8) return false;
      info->height = be16(body + 3);
      info->width = be16(body + 5);
      info->sof = frame + pos;
      info->sofLength = segment + 2;
      break;
    case 0xDB:
      // Only 8-bit tables can travel in the quantisation table header.
      if (segment < 68) {
        // One table takes 67 bytes: 2 of length, 1 of precision and identifier, 64 values. Tables
        // with an identifier above 1 are passed over.
        if (segment < 67 || (body[2] >> 4) != 0) return false;
        if ((body[2] & 0x0F) < 2) info->tables[body[2] & 0x0F] = body + 3;
      } else {
        // Two tables take 2 + 2 * 65 = 132 bytes. The second identifier byte is at 2 + 65 = 67 and
        // its values start at 68. The tables are taken in the order they come, whatever their
        // identifiers.
        if (segment < 132 || (body[2] >> 4) != 0 || (body[67] >> 4) != 0) return false;
        info->tables[0] = body + 3;
        info->tables[1] = body + 68;
      }
      break;
    case 0xDD:
      if (segment < 4) return false;
      info->restartInterval = be16(body + 2);
      break;
    case 0xDA:
      // The coded data starts right behind the SOS segment and is taken to run to the end of the
      // frame, so a closing EOI marker travels with it.
      info->scan = body + segment;
      info->scanLength = length - (pos + 2 + segment);
      return info->sof && info->tables[0] && info->width > 0 && info->height > 0;
    default:
      break;
    }
    pos += 2 + segment;
  }
  return false;
}

} // namespace

// Returns the number of nodes filled, 0 for missing input and -1 on failure. Scan data and tables
// are referenced inside frame, not copied, so frame must outlive the use of the nodes.
int payJpeg(PayloadNode* first, const uint8_t* frame, int length) {
  if (!first || !frame || length <= 0) return 0;
  JpegInfo j;
  // The fragment offset in the main header has 24 bits, so a longer scan could not be addressed.
  if (!parseJpeg(frame, length, &j) || j.scanLength > 0xFFFFFF) {
    dumpStart(frame, length);
    return -1;
  }
  // Width and height travel as one byte each in units of 8 pixels, so 255 * 8 = 2040 is the
  // largest size that fits. For a larger picture both bytes are 0 and the SOF0 segment goes along
  // in a header extension.
  const bool large = j.width > 2040 || j.height > 2040;
  uint8_t extension[payloadPrefixSize];
  int extensionLength = 0;
  if (large) {
    // The extension's length field counts 32-bit words behind its first four bytes. A
    // three-component SOF0 takes 19 bytes, which gives 5 words, one byte of FF padding and 24
    // bytes in total.
    const int words = (j.sofLength + 3) / 4;
    if (4 + 4 * words > payloadPrefixSize) return -1;
    extension[0] = 0xFF;
    extension[1] = 0xD8;
    extension[2] = static_cast<uint8_t>(words >> 8);
    extension[3] = static_cast<uint8_t>(words);
    std::memcpy(extension + 4, j.sof, static_cast<size_t>(j.sofLength));
    std::memset(extension + 4 + j.sofLength, 0xFF, static_cast<size_t>(4 * words - j.sofLength));
    extensionLength = 4 + 4 * words;
  }
  const bool restart = j.restartInterval >= 0;
  NodeCursor c(first);
  int offset = 0;
  // The test comes last so that a picture with an empty scan still yields one packet with its
  // headers.
  do {
    PayloadNode* n = c.next();
    if (!n) return -1;
    const bool firstPacket = offset == 0;
    uint8_t* h = n->header;
    h[0] = 0;
    h[1] = static_cast<uint8_t>(offset >> 16);
    h[2] = static_cast<uint8_t>(offset >> 8);
    h[3] = static_cast<uint8_t>(offset);
    // Type 1, plus 64 when a restart-marker header follows.
    h[4] = restart ? 65 : 1;
    // Quantiser values from 128 up announce that the tables are carried in the packet with offset
    // 0.
    h[5] = 128;
    h[6] = static_cast<uint8_t>(large ? 0 : j.width / 8);
    h[7] = static_cast<uint8_t>(large ? 0 : j.height / 8);
    int at = 8;
    if (restart) {
      h[8] = static_cast<uint8_t>(j.restartInterval >> 8);
      h[9] = static_cast<uint8_t>(j.restartInterval);
      // First and last bits set with a count of 0x3FFF tell the receiver to put the whole frame
      // together before decoding, so packets need not be cut at restart intervals.
      h[10] = 0xFF;
      h[11] = 0xFF;
      at = 12;
    }
    int room = rtpPayloadMax - at;
    if (firstPacket) {
      // A picture with one table for all components sends that table alone.
      const int tables = j.tables[1] ? 2 : 1;
      // The table header is a reserved byte, precision 0 for 8-bit values and a 16-bit length,
      // whose high byte stays 0 for 64 or 128. The tables follow as segments, which
      // payloadCopyNode places between header and payload.
      h[at] = 0;
      h[at + 1] = 0;
      h[at + 2] = 0;
      h[at + 3] = static_cast<uint8_t>(64 * tables);
      at += 4;
      if (!addSegment(n, j.tables[0], 64) || (tables == 2 && !addSegment(n, j.tables[1], 64))) return -1;
      // Only the first packet gives up room for tables. With a restart header and two tables, 12 +
      // 4 + 128 = 144 bytes of rtpPayloadMax are gone before scan data starts.
      room -= 4 + 64 * tables;
    }
    n->headerLength = at;
    if (large) {
      std::memcpy(n->prefix, extension, static_cast<size_t>(extensionLength));
      // FF D8 opens the extension of the first packet, FF FF those of the others.
      if (!firstPacket) n->prefix[1] = 0xFF;
      n->prefixLength = extensionLength;
    }
    const int chunk = j.scanLength - offset < room ? j.scanLength - offset : room;
    n->payload = j.scan + offset;
    n->payloadLength = chunk;
    offset += chunk;
  } while (offset < j.scanLength);
  return c.used();
}

namespace {

// Quantisation tables of RFC 2435 in zigzag order.
const uint8_t kLumaBase[64] = {
    16, 11, 12, 14, 12,  10,  16,  14,  13,  14,  18,  17,  16,  19,  24,  40,  26,  24,  22,  22, 24, 49,
    35, 37, 29, 40, 58,  51,  61,  60,  57,  51,  56,  55,  64,  72,  92,  78,  64,  68,  87,  69, 55, 56,
    80, 109, 81, 87, 95, 98,  103, 104, 103, 62,  77,  113, 121, 112, 100, 120, 92,  101, 103, 99};
const uint8_t kChromaBase[64] = {
    17, 18, 18, 24, 21, 24, 47, 26, 26, 47, 99, 66, 56, 66, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// Huffman tables of ITU-T T.81 Annex K.3: 16 code counts, then the values.
const uint8_t kDcLumaBits[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
const uint8_t kDcChromaBits[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
const uint8_t kDcValues[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
const uint8_t kAcLumaBits[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7D};
const uint8_t kAcLumaValues[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71,
    0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72,
    0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37,
    0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,
    0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3,
    0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
    0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2,
    0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
const uint8_t kAcChromaBits[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
const uint8_t kAcChromaValues[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13, 0x22,
    0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1,
    0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36,
    0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
    0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a,
    0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba,
    0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda,
    0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

// Scales a base table by quality q. At q = 50 the scale is 100 and the table stays as it is; at q
// = 25 it is 200 and 16 becomes 32. Results are held to 1..255: at q = 99 the scale is 2, and 16
// would round to 0 but becomes 1.
void makeTable(uint8_t* out, const uint8_t* base, int q) {
  if (q < 1) q = 1;
  if (q > 99) q = 99;
  const int scale = q < 50 ? 5000 / q : 200 - 2 * q;
  for (int i = 0; i < 64; ++i) {
    int v = (base[i] * scale + 50) / 100;
    out[i] = static_cast<uint8_t>(v < 1 ? 1 : (v > 255 ? 255 : v));
  }
}

// Appends big-endian fields to a caller's buffer without knowing its size, so the caller must
// provide enough room; buildHeader needs 611 bytes with a DRI segment and 605 without.
class HeaderWriter {
public:
  explicit HeaderWriter(uint8_t* out) : m_p(out) {}
  void bytes(const uint8_t* d, int n) {
    std::memcpy(m_p + m_n, d, static_cast<size_t>(n));
    m_n += n;
  }
  void u8(int v) { m_p[m_n++] = static_cast<uint8_t>(v); }
  void u16(int v) {
    u8(v >> 8);
    u8(v);
  }
  int length() const { return m_n; }

private:
  uint8_t* m_p;
  int m_n = 0;
};

void huffman(HeaderWriter& w, int classId, const uint8_t* bits, const uint8_t* values, int count) {
  w.u16(0xFFC4);
  // The length covers itself, the class byte, the 16 code counts and the values, but not the
  // marker: 31 for a DC table with 12 values.
  w.u16(2 + 1 + 16 + count);
  w.u8(classId);
  w.bytes(bits, 16);
  w.bytes(values, count);
}

// SOI, DQT, SOF0, DHT, DRI and SOS of a 3-component baseline picture; bytes written (under 700).
int buildHeader(uint8_t* out, int type, int width, int height, const uint8_t* luma, const uint8_t* chroma,
                int restartInterval) {
  HeaderWriter w(out);
  w.u16(0xFFD8);
  const uint8_t* tables[2] = {luma, chroma};
  for (int t = 0; t < 2; ++t) {
    w.u16(0xFFDB);
    w.u16(67);
    w.u8(t);
    w.bytes(tables[t], 64);
  }
  w.u16(0xFFC0);
  w.u16(17);
  w.u8(8);
  w.u16(height);
  w.u16(width);
  w.u8(3);
  // Odd types sample luma 2x2 (4:2:0), even ones 2x1 (4:2:2); the restart flag 0x40 does not
  // disturb the test of bit 0. Luma uses quantisation table 0, both chroma components table 1.
  const uint8_t sof[9] = {1, static_cast<uint8_t>((type & 1) ? 0x22 : 0x21), 0, 2, 0x11, 1, 3, 0x11, 1};
  w.bytes(sof, 9);
  huffman(w, 0x00, kDcLumaBits, kDcValues, 12);
  huffman(w, 0x10, kAcLumaBits, kAcLumaValues, 162);
  huffman(w, 0x01, kDcChromaBits, kDcValues, 12);
  huffman(w, 0x11, kAcChromaBits, kAcChromaValues, 162);
  if (restartInterval >= 0) {
    w.u16(0xFFDD);
    w.u16(4);
    w.u16(restartInterval);
  }
  const uint8_t sos[14] = {0xFF, 0xDA, 0x00, 0x0C, 3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0};
  w.bytes(sos, 14);
  return w.length();
}

// The SOF0 height and width carried in a packet's header extension, kept in the node's prefix.
bool sizeFromExtension(const PayloadNode* n, int* width, int* height) {
  // Height lies 5 bytes and width 7 bytes behind the start of the marker, so nine bytes must be
  // present for a match.
  for (int i = 0; i + 9 <= n->prefixLength; ++i) {
    if (n->prefix[i] == 0xFF && n->prefix[i + 1] == 0xC0) {
      *height = be16(n->prefix + i + 5);
      *width = be16(n->prefix + i + 7);
      return true;
    }
  }
  return false;
}

// Offsets of the two tables in a header this unit built.
const int kTable0At = 2 + 5;
// A DQT segment is 69 bytes long: marker 2, length 2, identifier 1, values 64. The second table's
// values therefore start at 76.
const int kTable1At = 2 + 69 + 5;

} // namespace

// Takes the nodes in sending order without comparing their offsets. Type, quantiser, size, tables
// and restart interval come from the first node alone; the others contribute scan data.
int depayJpeg(PayloadNode* first, int count, CodecRecord* codec) {
  if (!first || !codec || count < 1) return -1;
  int type = 0, q = 0, width = 0, height = 0, restart = -1;
  const uint8_t* tables = nullptr;
  int tablesLength = 0;
  int i = 0;
  for (PayloadNode* n = first; i < count; n = n->next, ++i) {
    if (!n) return -1;
    const uint8_t* p = n->received;
    const int len = n->receivedLength;
    if (!p || len < 8) return -1;
    const int offset = (p[1] << 16) | (p[2] << 8) | p[3];
    if (p[0] != 0 || (p[4] & ~0x40) > 1) return -1;
    int at = 8;
    if (p[4] & 0x40) {
      if (len < at + 4) return -1;
      if (i == 0) restart = be16(p + 8);
      at += 4;
    }
    // A length of 0 is accepted here and leads to the tables kept in codec->config further down.
    if (offset == 0 && p[5] >= 128) {
      if (len < at + 4) return -1;
      const int length = be16(p + at + 2);
      at += 4;
      if (length > len - at) return -1;
      if (i == 0) {
        tables = p + at;
        tablesLength = length;
      }
      at += length;
    }
    if (i == 0) {
      type = p[4];
      q = p[5];
      width = p[6] * 8;
      height = p[7] * 8;
      // Both size bytes at 0 stand for a picture too large for them, so the size must come from
      // the extension.
      if (width == 0 && height == 0 && !sizeFromExtension(n, &width, &height)) return -1;
    }
    // The extension kept in the prefix has been read; only the rebuilt header goes in front.
    payloadResetNode(n);
    n->payload = p + at;
    n->payloadLength = len - at;
  }

  uint8_t luma[64], chroma[64];
  if (q < 128) {
    makeTable(luma, kLumaBase, q);
    makeTable(chroma, kChromaBase, q);
  } else if (tablesLength >= 64) {
    std::memcpy(luma, tables, 64);
    // A single table serves luma and chroma alike, the counterpart of payJpeg sending one table
    // alone.
    std::memcpy(chroma, tablesLength >= 128 ? tables + 64 : tables, 64);
  } else if (codec->configLength > kTable1At + 64) {
    // Tables announced but not sent again: the last ones stay in force.
    std::memcpy(luma, codec->config + kTable0At, 64);
    std::memcpy(chroma, codec->config + kTable1At, 64);
  } else {
    return -1;
  }
  // luma and chroma are local copies because this call overwrites config, from which they may just
  // have been read. The stored header in turn supplies the tables for later pictures that arrive
  // without them.
  codec->configLength = buildHeader(codec->config, type, width, height, luma, chroma, restart);
  std::memcpy(first->prefix, codec->config, static_cast<size_t>(codec->configLength));
  first->prefixLength = codec->configLength;
  codec->width = static_cast<uint16_t>(width);
  codec->height = static_cast<uint16_t>(height);
  codec->keyFrame = 1;
  codec->progressive = 1;
  return depayFrameDone;
}

} // namespace StreamSvr
} // namespace Orvex
