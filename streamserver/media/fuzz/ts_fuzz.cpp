// Transport stream packets from a peer through the demultiplexer, the PES collector and the
// elementary-stream probes of the collected frames.
#include "StreamSvr/MpegSystems.h"

#include "QuietStdout.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

using namespace Orvex::StreamSvr;

namespace {

// Cuts the input into transport packets and gathers their payload in one buffer through the
// collector. When a frame ends, its bytes go through the H.264, MPEG-4 and MPEG-2 probes alike,
// whatever the stream type, and collecting restarts from size zero.
void probe(const std::vector<uint8_t>& frame, int size) {
  int w = 0, h = 0, p = 0;
  h264FrameType(frame.data(), size);
  h264PictureSize(frame.data(), size, &w, &h, &p);
  mpeg4FrameType(frame.data(), size);
  mpeg4PictureSize(frame.data(), size, &w, &h);
  mpeg2Probe(frame.data(), size, &w, &h);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quietStdout();
  TsDemuxState st;
  std::memset(&st, 0, sizeof st);
  std::vector<uint8_t> buffer(4096);
  PesCollector c = {buffer.data(), static_cast<int32_t>(buffer.size()), 0, 0, 0};
  for (size_t at = 0; at < size; at += tsPacketSize) {
    uint8_t packet[tsPacketSize];
    // A short last packet is filled up with 0xFF: 200 input bytes give one full 188-byte packet
    // and one holding 12 input bytes.
    std::memset(packet, 0xFF, sizeof packet);
    const size_t take = size - at < size_t(tsPacketSize) ? size - at : size_t(tsPacketSize);
    std::memcpy(packet, data + at, take);
    if (tsDemux(&st, packet) != 0 || !st.payload) continue;
    if (st.frameComplete && c.size > 0) {
      probe(buffer, c.size);
      c.size = 0;
    }
    if (pesCollect(&c, packet, tsPacketSize) == -2) {
      probe(buffer, c.size);
      c.size = 0;
    }
  }
  // Probes what was still being gathered when the input ran out, possibly nothing.
  probe(buffer, c.size);
  return 0;
}
