// Bytes of a talk connection, as any peer may send them, through the talkback separator in reads
// of changing sizes: every item must hold exactly the length it announces, a packet's item must
// come from bytes read, and a talk message becomes its fixed text however short its head was, so
// only its shortest recognisable head counts against what was read.
#include "FuzzQuiet.h"
#include "StreamApp/HttpTalkback.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

using namespace Orvex;

namespace {
const size_t kRequestLength = std::strlen(StreamApp::kTalkRequest);
const size_t kReplyLength = std::strlen(StreamApp::kTalkReply);
// "/videotalk HTTP/1.1" and the blank line: the least a peer sends for a talk message.
const size_t kShortestHead = 23;
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quietLogs();
  StreamApp::CHttpTalkbackStreamSeparator separator;
  size_t at = 0;
  size_t cut = 0;
  while (at < size) {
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
      if (static_cast<int>(length) != out[i].length) std::abort();
      const char* bytes = length ? reinterpret_cast<const char*>(out[i].frame.getBuffer()) : "";
      const bool request = length == kRequestLength && std::memcmp(bytes, StreamApp::kTalkRequest, length) == 0;
      const bool reply = length == kReplyLength && std::memcmp(bytes, StreamApp::kTalkReply, length) == 0;
      const bool text = out[i].channel == -1 && (request || reply);
      cut += text ? kShortestHead : length + 6;
    }
    if (cut > at) std::abort();
  }
  return 0;
}
