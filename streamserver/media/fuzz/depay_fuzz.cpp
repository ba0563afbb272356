// RTP payloads from a peer through every depayloader, and frames from a source through the
// payloaders. Input: a selector byte, then payloads each behind a 16-bit big-endian length.
#include "StreamSvr/RtpPayload.h"

#include "FuzzChunks.h"
#include "QuietStdout.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace Orvex::StreamSvr;

namespace {

struct List {
  PayloadNode first;
  List() { std::memset(&first, 0, sizeof first); }
  ~List() { payloadTable().freeList(&first); }
};

// Copies every node as the reassembler would, into a buffer of exactly the announced size.
void copyOut(PayloadNode* first, int count) {
  const PayloadTable& t = payloadTable();
  int total = 0, i = 0;
  for (PayloadNode* n = first; n && i < count; n = n->next, ++i) total += t.nodeSize(n);
  std::vector<uint8_t> out(static_cast<size_t>(total) + 1);
  int at = 0;
  i = 0;
  for (PayloadNode* n = first; n && i < count; n = n->next, ++i) {
    int prefix = 0;
    const int w = t.copyNode(n, out.data() + at, total - at, &prefix);
    if (w < 0) std::abort();
    at += w;
  }
  if (at != total) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quietStdout();
  if (size < 1) return 0;
  const PayloadTable& t = payloadTable();
  const int selector = data[0];
  const std::vector<std::vector<uint8_t>> payloads = lengthPrefixedChunks(data, size, 1, 64);
  if (payloads.empty()) return 0;

  List list;
  PayloadNode* n = &list.first;
  for (size_t i = 0; i < payloads.size(); ++i) {
    if (i > 0) {
      if (!n->next && t.grow(n) != 0) return 0;
      n = n->next;
    }
    n->received = payloads[i].data();
    n->receivedLength = static_cast<int32_t>(payloads[i].size());
    // JPEG packets keep their header extension in the prefix; odd selectors give one.
    if ((selector & 0x80) && payloads[i].size() >= 4) {
      const size_t e = payloads[i].size() < sizeof n->prefix ? payloads[i].size() : sizeof n->prefix;
      std::memcpy(n->prefix, payloads[i].data(), e);
      n->prefixLength = static_cast<int32_t>(e);
    }
  }
  const int count = static_cast<int>(payloads.size());
  CodecRecord codec;
  std::memset(&codec, 0, sizeof codec);
  if (selector & 0x40) {
    // A configuration from a session description, as the decoder's parameters give it.
    const std::vector<uint8_t>& c = payloads.back();
    codec.configLength = static_cast<int32_t>(c.size() < sizeof codec.config ? c.size() : sizeof codec.config);
    if (codec.configLength > 0) std::memcpy(codec.config, c.data(), static_cast<size_t>(codec.configLength));
  }
  int status = -1, sub = 0;
  switch (selector & 0x0F) {
  case 0: status = t.depayRaw(&list.first, count); break;
  case 1: status = t.depayH264(&list.first, count, &codec, 0); break;
  case 2: status = t.depayH264(&list.first, count, &codec, 1); break;
  case 3: status = t.depayMpeg4(&list.first, count, &codec); break;
  case 4: status = t.depayJpeg(&list.first, count, &codec); break;
  case 5: status = t.depayMpegAudio(&list.first, count); break;
  case 6: status = t.depayAuxiliary(&list.first, count, &sub); break;
  case 7: status = t.depayAac(&list.first, count, 44100, 2); break;
  default: {
    // The frame from a source through the payloaders.
    const std::vector<uint8_t>& f = payloads[0];
    const int len = static_cast<int>(f.size());
    int made = 0;
    switch (selector & 0x0F) {
    case 8: made = t.payH264(&list.first, f.data(), len, selector & 0x10); break;
    case 9: made = t.payJpeg(&list.first, f.data(), len); break;
    case 10: made = t.payAac(&list.first, f.data(), len); break;
    case 11: made = t.payMpegAudio(&list.first, f.data(), len, 8); break;
    case 12: made = t.payL16(&list.first, f.data(), len, 'A'); break;
    default: made = t.payDefault(&list.first, f.data(), len); break;
    }
    if (made > 0) copyOut(&list.first, made);
    return 0;
  }
  }
  if (status >= 0) copyOut(&list.first, count);
  return 0;
}
