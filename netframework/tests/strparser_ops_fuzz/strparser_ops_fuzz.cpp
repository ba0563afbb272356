// Request text through every cursor operation, in an order and with arguments the input picks:
// the first byte counts the steps, two bytes per step (operation, argument), then the text.
#include "NetFramework/StrParser.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

const char* const kNeedles[] = {"rtsp://", "CSeq", "\r\n", ":", ";", "=", " ", "Transport", "", "-"};
const char* const kSets[] = {" \r\n", ";", "/:", "", "\n"};

// Every operation must leave the cursor inside the text (or at its end).
void checkCursor(const Orvex::NetFramework::CStrParser& p, int size) {
  // A trap makes the fuzzer report a crash. size itself is allowed, as the end of the text.
  if (p.GetPosition() < 0 || p.GetPosition() > size) __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using Orvex::NetFramework::CStrParser;
  if (size < 1) return 0;
  size_t steps = data[0] % 48;
  // Short input gets fewer steps. With 10 bytes and a first byte of 20, 41 would be needed, so
  // steps becomes 4 and the text is the single byte at index 9.
  if (size < 1 + 2 * steps) steps = (size - 1) / 2;
  const uint8_t* ops = data + 1;
  const char* text = reinterpret_cast<const char*>(data + 1 + 2 * steps);
  const int length = static_cast<int>(size - 1 - 2 * steps);

  CStrParser p;
  p.Attach(length ? text : "", length);
  // The top bit of the first operation byte picks the form. With no steps that byte is the first
  // of the text; a non-zero length keeps the read in bounds.
  if (length && (ops[0] & 0x80)) {
    // The text form stops at the first zero byte.
    const std::string asText(text, static_cast<size_t>(length));
    p.Attach(asText.c_str());
  }
  char buf[24];
  // volatile keeps the results in use, so the calls can't be optimised away; unsigned arithmetic
  // may wrap.
  volatile unsigned long long sink = 0;
  auto use = [&sink](long long v) { sink = sink * 31 + static_cast<unsigned long long>(v); };
  for (size_t i = 0; i < steps; ++i) {
    const uint8_t op = ops[2 * i];
    const uint8_t arg = ops[2 * i + 1];
    const char* needle = kNeedles[arg % (sizeof kNeedles / sizeof *kNeedles)];
    switch (op % 30) {
    // Targets run from -512 to 508, so both ends can be overshot.
    case 0: use(p.SetPosition(static_cast<int8_t>(arg) * 4)); break;
    case 1: p.Reset(); break;
    case 2: use(p.GetLastNumberLength() + p.CountLines()); break;
    case 3: use(p.GetPrevChar() + p.GetCurChar()); break;
    case 4: use(p.LocateString(needle)); break;
    case 5: use(p.LocateStringNoCase(needle)); break;
    case 6: use(p.LocateStringInLine(needle)); break;
    // The range may start before the text and end past it.
    case 7: use(p.LocateStringInRange(p.GetPosition() - (arg & 7), p.GetPosition() + arg, needle)); break;
    case 8: use(p.LocateRtspUrl()); break;
    case 9: use(p.MatchNoCase(needle)); break;
    case 10: use(p.ConsumeChar(static_cast<char>(arg))); break;
    case 11: use(p.ConsumeInt()); break;
    case 12: use(p.ConsumeInt64()); break;
    case 13: use(p.ConsumeUInt()); break;
    case 14: use(static_cast<long long>(p.ConsumeUInt64() & 0xFFFF)); break;
    // Compared, not cast, because converting an out-of-range double to an integer is undefined.
    case 15: use(static_cast<long long>(p.ConsumeDouble() > 0)); break;
    case 16: use(p.ConsumeHex()); break;
    case 17: {
      int family = 0;
      // Sizes run from 7 to 24, the whole of buf; 6 would be refused before parsing.
      use(p.ConsumeIPv4(buf, 7 + arg % (sizeof buf - 6), &family));
      if (std::strlen(buf) >= sizeof buf) __builtin_trap();
      break;
    }
    // An odd arg copies into 2 to 24 bytes, an even one passes null with length 0.
    case 18: use(p.ConsumeWord(arg & 1 ? buf : nullptr, arg & 1 ? 1 + arg % sizeof buf : 0)); break;
    case 19: use(p.ConsumeWhitespace()); break;
    case 20: use(p.ConsumeWhitespaceInLine()); break;
    // The count can be negative; the buffer size runs from 1 to 24.
    case 21: use(p.ConsumeLength(static_cast<int8_t>(arg), buf, 1 + arg % sizeof buf)); break;
    case 22: use(p.ConsumeUntilAny(kSets[arg % (sizeof kSets / sizeof *kSets)], buf, 1 + arg % sizeof buf)); break;
    case 23: use(p.ConsumeUntil(static_cast<char>(arg))); break;
    case 24: use(p.SkipToDigit()); break;
    case 25: use(p.SkipToHexDigit()); break;
    case 26: use(p.SkipLine()); break;
    case 27: use(p.SkipToSpace()); break;
    case 28: use(p.ConsumeWord(buf, sizeof buf)); break;
    default: use(p.GetPosition()); break;
    }
    checkCursor(p, length);
  }
  return 0;
}
