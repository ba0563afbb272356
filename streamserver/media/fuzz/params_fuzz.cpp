// Elementary-stream buffers from sources through the H.264 and H.265 parameter-set parsers. The
// first byte picks the parser and where the buffer is cut into two calls.
#include "StreamSvr/H264Stream.h"
#include "StreamSvr/QzpsParser.h"

#include "QuietStdout.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quietStdout();
  if (size < 1) return 0;
  const uint8_t* body = data + 1;
  const int length = static_cast<int>(size - 1);
  const int cut = length * (data[0] & 0x7F) / 127;
  if (data[0] & 0x80) {
    QZPS_Context* c = QZPS_Open();
    if (!c) return 0;
    QZPS_Result r;
    QZPS_Parse(c, cut, body, &r);
    QZPS_Parse(c, length - cut, body + cut, &r);
    QZPS_Close(c);
  } else {
    H264StreamContext* c = H264_Stream_Open();
    if (!c) return 0;
    H264StreamResult r;
    H264_Stream_Parse(c, body, cut, &r);
    H264_Stream_Parse(c, body + cut, length - cut, &r);
    if (r.spsSize < 0 || r.ppsSize < 0 || (r.spsSize > 0 && !r.sps)) std::abort();
    H264_Stream_Close(c);
  }
  return 0;
}
