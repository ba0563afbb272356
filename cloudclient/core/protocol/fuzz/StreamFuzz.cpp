// Bytes from a peer, cut by the connection's parser into messages that are then re-encoded.
#include "Protocol/DnMessages.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

using namespace Orvex::Kelm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool registered = false;
  if (!registered) {
    registerMdsResponses();
    registerDnResponses();
    registered = true;
  }
  CProtoParser parser;
  parser.setBufSize(8192);
  // The first byte picks the receive size, so messages straddle reads in many ways.
  size_t step = size > 0 ? 1 + data[0] % 64 : 1;
  size_t pos = 0;
  while (pos < size) {
    size_t n = size - pos < step ? size - pos : step;
    std::memcpy(parser.getBuffer(), data + pos, n);
    if (parser.parse(uint32_t(n)) < 0) {
      break;
    }
    pos += n;
    while (PacketPtr p = parser.popMessage()) {
      if (p->encode() == nullptr && p->getBodyLength() > 0x3FFFFF) {
        __builtin_trap();
      }
    }
  }
  return 0;
}
