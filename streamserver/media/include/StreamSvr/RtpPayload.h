// RTP payload formats: payloaders cut a frame into RTP payloads and depayloaders join the payloads
// of one frame's packets back into a frame, both over a linked list of payload nodes whose byte
// runs point into the frame or the received packets. Callers reach everything through the
// process-wide payload table.
#ifndef ORVEX_STREAMSVR_RTPPAYLOAD_H
#define ORVEX_STREAMSVR_RTPPAYLOAD_H

#include <cstddef>
#include <cstdint>

#include "StreamSvr/MpegSystems.h"

namespace Orvex {
namespace StreamSvr {

enum {
  payloadPrefixSize = 1024,
  payloadHeaderSize = 16,
  rtpPayloadMax = 1440,
  payloadBlockNodes = 16,
  codecConfigSize = 1024,
  mpegAudioFragmentMax = 1436
};

struct PayloadSegment {
  const uint8_t* data;
  int32_t length;
};

// One RTP payload: prefix, payload header, segments and payload, written in that order.
struct PayloadNode {
  uint8_t prefix[payloadPrefixSize]; // RTP header extension of a JPEG packet; start of a rebuilt frame
  int32_t prefixLength;
  uint8_t header[payloadHeaderSize];
  int32_t headerLength;
  PayloadSegment* segments;
  int32_t segmentCapacity;
  int32_t segmentCount;
  const uint8_t* payload;
  int32_t payloadLength;
  const uint8_t* received; // depayloading: the payload of a received RTP packet
  int32_t receivedLength;
  PayloadNode* next;
  void* block;            // on the last node of an allocated block: the block
  int32_t swapSamples;    // the payload goes out with every 16-bit sample byte-swapped
};

// What the depayloaders remember across frames.
struct CodecRecord {
  uint8_t config[codecConfigSize]; // parameter sets, MPEG-4 configuration or JPEG header
  int32_t configLength;
  int32_t keyFrame;
  uint16_t width;
  uint16_t height;
  int32_t progressive; // 1 frame pictures, 0 field pictures
};

// Depayloader statuses besides errors (negative).
enum DepayStatus { depayNoFrameType = 0, depayFrameDone = 1, depaySeiOnly = 2, depayParameterSetsOnly = 3 };

struct PayloadTable {
  int (*mpeg4Size)(const uint8_t* frame, int length, int* width, int* height);
  int (*h264Size)(const uint8_t* frame, int length, int* width, int* height, int* progressive);
  // Both over slice bytes after the NAL header: 0 or -1; the field flag (0 or 1) or -1.
  int (*h264SliceType)(const uint8_t* slice, int length, int* firstMb, int* sliceType);
  int (*h264FieldFlag)(const uint8_t* slice, int length, int log2MaxFrameNum);
  int (*tsPack)(const MuxFrame* frame, uint8_t* out, int capacity, TsMuxDesc* desc);
  int (*tsDemux)(TsDemuxState* state, const uint8_t* packet);
  int (*pesCollect)(PesCollector* collector, const uint8_t* packet, int length);
  int (*psPack)(const MuxFrame* frame, uint8_t* out, int capacity, const PsMuxDesc* desc);

  // Payloaders: number of payloads, or 0 or -1 when the frame is refused.
  int (*payDefault)(PayloadNode* first, const uint8_t* frame, int length);
  int (*payJpeg)(PayloadNode* first, const uint8_t* frame, int length);
  int (*payAac)(PayloadNode* first, const uint8_t* frame, int length);
  int (*payH264)(PayloadNode* first, const uint8_t* frame, int length, int scalable);
  int (*payMpegAudio)(PayloadNode* first, const uint8_t* frame, int length, int maxPayloads);
  // prefix: the 8-byte auxiliary prefix put in front of the first payload.
  int (*payAuxiliary)(PayloadNode* first, const uint8_t* frame, int length, const uint8_t* prefix);
  // Only audio ('A') of even length; samples go out in network order, the frame is left as it is.
  int (*payL16)(PayloadNode* first, const uint8_t* frame, int length, int frameType);

  // Depayloaders over the first count nodes' received payloads: a DepayStatus or negative.
  int (*depayRaw)(PayloadNode* first, int count);
  int (*depayJpeg)(PayloadNode* first, int count, CodecRecord* codec);
  int (*depayMpeg4)(PayloadNode* first, int count, CodecRecord* codec);
  int (*depayH264)(PayloadNode* first, int count, CodecRecord* codec, int scalable);
  int (*depayMpegAudio)(PayloadNode* first, int count);
  int (*depayAuxiliary)(PayloadNode* first, int count, int* subType);
  int (*depayAac)(PayloadNode* first, int count, int clockRate, int channels);

  // List operations.
  int (*nodeSize)(const PayloadNode* node);
  // Bytes written, -1 when they do not fit; *prefixWritten set to 1 when a prefix went out.
  int (*copyNode)(const PayloadNode* node, uint8_t* out, int capacity, int* prefixWritten);
  int (*grow)(PayloadNode* after);
  void (*freeList)(PayloadNode* first);
  void (*resetAll)(PayloadNode* first);
  void (*resetNode)(PayloadNode* node);
  int (*ensureSegments)(PayloadNode* node, int count);
};

const PayloadTable& payloadTable();

// Check values of the QZ frame writer.
struct ChecksumTable {
  uint32_t (*crc32)(const uint8_t* data, size_t length);   // IEEE 802.3, reflected
  uint8_t (*byteSum)(const uint8_t* data, size_t length);  // low 8 bits of the byte sum
  uint32_t (*wordSum)(const uint8_t* data, size_t length); // little-endian 32-bit words
};

const ChecksumTable& checksumTable();

} // namespace StreamSvr
} // namespace Orvex

#endif
