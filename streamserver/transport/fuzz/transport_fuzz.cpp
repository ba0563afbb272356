// Bytes from a peer through what reads them first: both stream separators (cut at the sizes the
// input's first byte picks), the RTCP compound splitter, and the data sink's loss counting.
#include "StreamSvr/DataSink.h"
#include "StreamSvr/ModuleLog.h"
#include "StreamSvr/RtcpParser.h"
#include "StreamSvr/StreamSeparator.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

using namespace Orvex::StreamSvr;

namespace {

// Feeds the input in pieces of at most piece bytes, so a message may arrive split at any point,
// and drains the finished items after each piece. A null buffer or a negative result ends the run.
void separateAll(IStreamSeparator& s, const uint8_t* data, size_t size, size_t piece) {
  size_t pos = 0;
  while (pos < size) {
    int room = 0;
    char* buf = s.GetBuffer(room);
    if (!buf) return;
    const size_t n = std::min({piece, size - pos, static_cast<size_t>(room)});
    std::memcpy(buf, data + pos, n);
    pos += n;
    int r = s.separate(static_cast<int>(n));
    while (r >= 0) {
      int count = 0;
      IStreamSeparator::OutputItem* out = s.getOutput(count);
      if (count != r) std::abort();
      for (int i = 0; i < count; ++i) {
        if (!out[i].frame.valid() || out[i].length < 0) std::abort();
        // On channel -1 the frame must hold one byte beyond the stated length: length 10 needs
        // size 11.
        if (out[i].channel == -1 && static_cast<int>(out[i].frame.size()) != out[i].length + 1) std::abort();
      }
      // A full batch may have left items behind, so separate(0) asks for more without adding
      // bytes; a shorter batch ends the draining.
      if (r < IStreamSeparator::maxOutput) break;
      r = s.separate(0);
    }
    if (r < 0) return;
  }
}

void noFrames(int, CMediaFrame&) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    CModuleLog::instance()->setConsoleOutput(false);
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  // % and * bind equally, left to right, giving 1 to 2332: a first byte of 65 gives 1 + 1 * 37 =
  // 38. It is never 0, which would stall the loop in separateAll.
  const size_t piece = 1 + data[0] % 64 * 37;
  {
    CRtspSeparator rtsp;
    separateAll(rtsp, data + 1, size - 1, piece);
    CQZSeparator qz;
    separateAll(qz, data + 1, size - 1, piece);
  }
  {
    CRtcpParser rtcp(1);
    bool bye = false;
    // The first byte is parsed too, and its low bit also sets the last argument: 0x80 passes
    // false, 0x81 true.
    const int n = rtcp.parseData(data, static_cast<int>(size), bye, (data[0] & 1) != 0);
    int total = 0;
    for (const CRtcpParser::ReceivedPacket& p : rtcp.receivedPackets()) total += p.length;
    if (n != static_cast<int>(rtcp.receivedPackets().size()) || total > static_cast<int>(size)) std::abort();
  }
  {
    CDataSink* sink = CDataSink::create();
    CDataSink::InitInfo info;
    info.srcPacketType = packetRtp;
    info.rtcpStatistics = true;
    sink->init(info);
    sink->attach(packetRtp, CDataSink::DataProc(&noFrames));
    CMediaFrame frame(static_cast<int>(size), 0);
    std::memcpy(frame.getBuffer(), data, size);
    sink->putPacket(0, frame);
    sink->destroy();
  }
  return 0;
}
