// Request text from RTSP clients through the parser's cursor operations.
#include "NetFramework/StrParser.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using Orvex::NetFramework::CStrParser;
  CStrParser p;
  // data may be null when size is 0, so an empty literal stands in.
  p.Attach(size ? reinterpret_cast<const char*>(data) : "", static_cast<int>(size));
  char buf[32];
  int family;
  for (int round = 0; round < 64 && p.GetCurChar(); ++round) {
    int before = p.GetPosition();
    p.LocateRtspUrl();
    p.ConsumeUntilAny(" \r\n", buf, sizeof buf);
    p.ConsumeIPv4(buf, sizeof buf, &family);
    p.ConsumeWhitespaceInLine();
    p.ConsumeInt64();
    p.ConsumeDouble();
    p.ConsumeHex();
    p.ConsumeWord(buf, sizeof buf);
    p.SkipToSpace();
    p.LocateStringNoCase("cseq");
    // The cursor is where the round began: skip a line, and stop if that fails too, as on a final
    // line. The 64 rounds bound inputs that keep moving.
    if (p.GetPosition() == before) {
      p.SkipLine();
      if (p.GetPosition() == before) {
        break;
      }
    }
  }
  return 0;
}
