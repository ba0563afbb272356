#ifndef ORVEX_NETFRAMEWORK_STRPARSER_H
#define ORVEX_NETFRAMEWORK_STRPARSER_H

#include <cstdint>

namespace Orvex {
namespace NetFramework {

// A cursor over a private copy of a text. Failing operations leave the cursor and return -1
// unless said otherwise.
class CStrParser {
public:
  CStrParser();
  ~CStrParser();
  CStrParser(const CStrParser&) = delete;
  CStrParser& operator=(const CStrParser&) = delete;

  int Attach(const char* text);
  int Attach(const char* data, int length);
  const char* GetBuffer() const;
  int GetPosition() const;
  int SetPosition(int pos);
  void Reset();
  int GetLastNumberLength() const;
  int CountLines() const;
  char GetCurChar() const;
  char GetPrevChar() const;

  int LocateString(const char* s);
  int LocateStringNoCase(const char* s);
  int LocateStringInLine(const char* s);
  int LocateStringInRange(int from, int to, const char* s);
  int LocateRtspUrl();
  int MatchNoCase(const char* s) const;

  int ConsumeChar(char c);
  int ConsumeInt();
  int64_t ConsumeInt64();
  unsigned int ConsumeUInt();
  uint64_t ConsumeUInt64();
  double ConsumeDouble();
  int ConsumeHex();
  // Reads a host (dotted IPv4, bracketed or bare IPv6, or a name) into buf, at most bufLen - 1
  // characters; -1 when it does not fit. family gets 4 for an IPv4 address, else -1. Names are
  // resolved (blocking) only when resolveNames is set, never while a request is parsed.
  int ConsumeIPv4(char* buf, int bufLen, int* family = nullptr, bool resolveNames = false);
  int ConsumeWord(char* buf = nullptr, int len = 0);
  int ConsumeWhitespace();
  int ConsumeWhitespaceInLine();
  int ConsumeLength(int n, char* buf = nullptr, int len = 0);
  int ConsumeUntilAny(const char* set, char* buf = nullptr, int len = 0);
  int ConsumeUntil(char c);
  int SkipToDigit();
  int SkipToHexDigit();
  int SkipLine();
  int SkipToSpace();

private:
  int numberEnd(int from) const;
  int copyOut(int from, int n, char* buf, int len) const;
  char* m_data = nullptr;
  int m_size = 0;
  int m_pos = 0;
  int m_numberStatus = 0;
};

// The first occurrence of pattern in [begin, end), ignoring case; null when absent. An empty pattern
// is found at begin.
const char* memMemCase(const char* begin, const char* end, const char* pattern);

} // namespace NetFramework
} // namespace Orvex

#endif
