// Bytes of a talk connection, as any peer may send them, through the talkback separator in reads
// of changing sizes: every item it hands on must lie within what was read, and a packet's item
// must hold exactly the length its header announced.
#include "FuzzQuiet.h"
#include "StreamApp/HttpTalkback.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

using namespace Orvex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quietLogs();
  StreamApp::CHttpTalkbackStreamSeparator separator;
  size_t at = 0;
  size_t handedOn = 0;
  for (int round = 0; at < size; ++round) {
    // The first byte of each round picks the read size: 1 to 256 bytes.
    const size_t want = 1 + data[at] % 256;
    int room = 0;
    char* buffer = separator.GetBuffer(room);
    const size_t n = std::min({want, size - at, static_cast<size_t>(room)});
    if (!buffer || n == 0) break;
    std::memcpy(buffer, data + at, n);
    at += n;
    const int items = separator.separate(static_cast<int>(n));
    if (items < 0) break;
    int count = 0;
    StreamSvr::IStreamSeparator::OutputItem* out = separator.getOutput(count);
    if (count != items || count > StreamSvr::IStreamSeparator::maxOutput) std::abort();
    for (int i = 0; i < count; ++i) {
      const size_t length = out[i].frame.valid() ? out[i].frame.size() : 0;
      if (out[i].channel != -1 && static_cast<int>(length) != out[i].length) std::abort();
      handedOn += length;
    }
    if (handedOn > at + static_cast<size_t>(round + 1) * 150) std::abort();
  }
  return 0;
}
