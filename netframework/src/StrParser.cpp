/*
 * Parses text with a cursor, m_pos, that moves over a private copy of m_size bytes. Attach loads
 * the text. The Locate methods then move the cursor to a match and leave it alone if there is
 * none, while the Consume and Skip methods advance it past what they read. Number readers also
 * record success in m_numberStatus, since their failure values can be real numbers. memMemCase is
 * a separate search over any byte range.
 */
#include "NetFramework/StrParser.h"
#include "NetFramework/WINPipe.h"

#include "Infra/Assert.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <strings.h>

namespace Orvex {
namespace NetFramework {

namespace {
// The cast matters: passing a negative char to isxdigit is undefined.
bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
// Printable ASCII without the space. Control bytes and bytes from 0x80 up end a word.
bool isWordByte(char c) { return static_cast<unsigned char>(c) >= 0x21 && static_cast<unsigned char>(c) <= 0x7E; }
} // namespace

CStrParser::CStrParser() {}

CStrParser::~CStrParser() {
  std::free(m_data);
  m_data = nullptr;
  m_size = m_pos = m_numberStatus = 0;
}

int CStrParser::Attach(const char* text) {
  ORVEX_ASSERT_MSG(text != nullptr, "text");
  return Attach(text, static_cast<int>(std::strlen(text)));
}

int CStrParser::Attach(const char* data, int length) {
  ORVEX_ASSERT_MSG(data != nullptr && length >= 0, "data");
  // The zeroed extra bytes terminate the text for sscanf and allow a read at m_data[m_size].
  char* copy = static_cast<char*>(std::calloc(static_cast<size_t>(length) + 10, 1));
  if (!copy) {
    m_numberStatus = -1;
    return -1;
  }
  std::memcpy(copy, data, static_cast<size_t>(length));
  // The old text is freed only after the copy, so data may point into the current buffer, and a
  // failed allocation leaves the old text in place.
  std::free(m_data);
  m_data = copy;
  m_size = length;
  m_pos = 0;
  m_numberStatus = 0;
  return 0;
}

const char* CStrParser::GetBuffer() const { return m_data; }
int CStrParser::GetPosition() const { return m_pos; }

int CStrParser::SetPosition(int pos) {
  // The order of the two checks matters. With 5 bytes, position 9 becomes 4; with empty text the
  // first check gives -1 and the second lifts it to 0.
  if (pos > m_size - 1) pos = m_size - 1;
  if (pos < 0) pos = 0;
  m_pos = pos;
  return m_pos;
}

void CStrParser::Reset() { m_pos = m_numberStatus = 0; }
// Gives a status, not a length: 0 after a number was read, -1 after a failed read. ConsumeHex does
// not set it.
int CStrParser::GetLastNumberLength() const { return m_numberStatus; }

int CStrParser::CountLines() const {
  int n = 0;
  for (int i = 0; i < m_size; ++i) n += m_data[i] == '\n';
  return n;
}

char CStrParser::GetCurChar() const { return (m_data && m_pos < m_size) ? m_data[m_pos] : 0; }
char CStrParser::GetPrevChar() const { return (m_data && m_pos > 0) ? m_data[m_pos - 1] : 0; }

// The match must lie wholly within from and to, with to exclusive. In "abcabc" from 1, "abc" is
// found at 3 if to is 6, but not if it is 5. The cursor may move backwards when from lies before
// it.
int CStrParser::LocateStringInRange(int from, int to, const char* s) {
  if (!m_data || !s) return -1;
  if (from < 0) from = 0;
  if (to > m_size) to = m_size;
  const int n = static_cast<int>(std::strlen(s));
  for (int i = from; i + n <= to; ++i) {
    if (std::memcmp(m_data + i, s, static_cast<size_t>(n)) == 0) {
      m_pos = i;
      return m_pos;
    }
  }
  return -1;
}

int CStrParser::LocateString(const char* s) { return LocateStringInRange(m_pos, m_size, s); }

int CStrParser::LocateStringNoCase(const char* s) {
  if (!m_data || !s) return -1;
  const int n = static_cast<int>(std::strlen(s));
  for (int i = m_pos; i + n <= m_size; ++i) {
    if (strncasecmp(m_data + i, s, static_cast<size_t>(n)) == 0) {
      m_pos = i;
      return m_pos;
    }
  }
  return -1;
}

int CStrParser::LocateStringInLine(const char* s) {
  if (!m_data) return -1;
  int end = m_pos;
  while (end < m_size && m_data[end] != '\n') ++end;
  if (end < m_size) ++end; // the line feed itself belongs to the line
  return LocateStringInRange(m_pos, end, s);
}

int CStrParser::LocateRtspUrl() {
  if (!m_data) return -1;
  // Searches the current line only, so a URL on a later line is not picked up.
  int end = m_pos;
  while (end < m_size && m_data[end] != '\n') ++end;
  static const char scheme[] = "rtsp://";
  const int n = 7;
  for (int i = m_pos; i + n <= end; ++i) {
    if (strncasecmp(m_data + i, scheme, n) == 0) {
      m_pos = i;
      return m_pos;
    }
  }
  return -1;
}

// Follows strcmp: 0 is a match and any other value is not. Too little text left gives -1, and the
// cursor stays put.
int CStrParser::MatchNoCase(const char* s) const {
  if (!m_data || !s) return -1;
  const int n = static_cast<int>(std::strlen(s));
  if (m_size - m_pos < n) return -1;
  return strncasecmp(m_data + m_pos, s, static_cast<size_t>(n));
}

// Success returns the new position, which is at least 1, and not a count.
int CStrParser::ConsumeChar(char c) {
  if (m_data && m_pos < m_size && m_data[m_pos] == c) {
    ++m_pos;
    return m_pos;
  }
  return -1;
}

// End of the number at from: optional "-", digits, at most one "." after a digit and followed by one.
int CStrParser::numberEnd(int from) const {
  int i = from;
  if (i < m_size && m_data[i] == '-') ++i;
  int digits = 0;
  while (i < m_size && std::isdigit(static_cast<unsigned char>(m_data[i]))) ++i, ++digits;
  if (digits == 0) return -1;
  // The point counts only with a digit after it: "12." ends after 12, and "1.5.2" ends after 1.5.
  if (i + 1 < m_size && m_data[i] == '.' && std::isdigit(static_cast<unsigned char>(m_data[i + 1]))) {
    ++i;
    while (i < m_size && std::isdigit(static_cast<unsigned char>(m_data[i]))) ++i;
  }
  return i;
}

// The integer part is returned but a fraction is skipped too: "3.75x" gives 3 and leaves the
// cursor on x. As -1 can be a real value, check GetLastNumberLength to detect failure.
int64_t CStrParser::ConsumeInt64() {
  m_numberStatus = -1;
  if (!m_data) return -1;
  // Also rejects leading blanks, which sscanf would skip and the cursor would then not account
  // for.
  int end = numberEnd(m_pos);
  if (end < 0) return -1;
  long long v = 0;
  if (sscanf(m_data + m_pos, "%lld", &v) != 1) return -1;
  m_pos = end;
  m_numberStatus = 0;
  return v;
}

int CStrParser::ConsumeInt() { return static_cast<int>(ConsumeInt64()); }

uint64_t CStrParser::ConsumeUInt64() {
  m_numberStatus = -1;
  if (!m_data) return 0;
  int end = numberEnd(m_pos);
  if (end < 0) return 0;
  unsigned long long v = 0;
  if (sscanf(m_data + m_pos, "%llu", &v) != 1) return 0;
  m_pos = end;
  m_numberStatus = 0;
  return v;
}

unsigned int CStrParser::ConsumeUInt() { return static_cast<unsigned int>(ConsumeUInt64()); }

double CStrParser::ConsumeDouble() {
  m_numberStatus = -1;
  if (!m_data) return -1.0;
  int end = numberEnd(m_pos);
  if (end < 0) return -1.0;
  // Only the slice found by numberEnd is converted, so value and cursor agree: "1.5e3" gives 1.5
  // and stops at e.
  std::istringstream in(std::string(m_data + m_pos, static_cast<size_t>(end - m_pos)));
  double v = 0;
  if (!(in >> v)) return -1.0;
  m_pos = end;
  m_numberStatus = 0;
  return v;
}

// Reads digits without a prefix: "1F" gives 1 * 16 + 15 = 31, while "0x1F" gives 0 and stops at x.
// No digits also gives 0, so compare positions to tell them apart.
int CStrParser::ConsumeHex() {
  if (!m_data || m_pos >= m_size) return 0;
  unsigned int v = 0;
  while (m_pos < m_size && isHex(m_data[m_pos])) {
    char c = m_data[m_pos++];
    v = v * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10));
  }
  return static_cast<int>(v);
}

// Returns n even when less was copied, so callers can spot a cut. With n 5 and len 4, three bytes
// and a terminator are written. A null buf copies nothing.
int CStrParser::copyOut(int from, int n, char* buf, int len) const {
  if (!buf || len <= 0) return n;
  int c = n < len - 1 ? n : len - 1;
  std::memcpy(buf, m_data + from, static_cast<size_t>(c));
  buf[c] = 0;
  return n;
}

// Reads a dotted quad, an IPv6 literal or a host name into buf and returns its length, or -1 with
// the cursor unmoved. family becomes 4 for a quad or a name that resolves to IPv4, and otherwise
// stays -1, also for IPv6.
int CStrParser::ConsumeIPv4(char* buf, int bufLen, int* family, bool resolveNames) {
  if (family) *family = -1;
  if (!m_data || !buf || bufLen <= 6) return -1;
  std::memset(buf, 0, static_cast<size_t>(bufLen));
  int start = m_pos;
  // 1. Dotted quad: rewritten without leading zeros.
  int a, b, c, d, used = 0;
  if (sscanf(m_data + start, "%d.%d.%d.%d%n", &a, &b, &c, &d, &used) == 4 && used > 0 &&
      std::isdigit(static_cast<unsigned char>(m_data[start]))) {
    char tmp[64];
    int n = snprintf(tmp, sizeof tmp, "%d.%d.%d.%d", a, b, c, d);
    if (n >= bufLen) return -1;
    std::memcpy(buf, tmp, static_cast<size_t>(n) + 1);
    m_pos = start + used;
    if (family) *family = 4;
    return n;
  }
  auto v6Byte = [](char ch) { return isHex(ch) || ch == '%' || ch == '.' || ch == ':'; };
  int from, to, next;
  bool isName = false;
  // In brackets, the closing one is required; the cursor ends after it and buf gets neither
  // bracket.
  if (m_data[start] == '[') {
    from = start + 1;
    to = from;
    while (to < m_size && v6Byte(m_data[to])) ++to;
    if (to >= m_size || m_data[to] != ']') return -1;
    next = to + 1;
  } else {
    from = start;
    to = from;
    bool colon = false;
    while (to < m_size && v6Byte(m_data[to])) colon |= m_data[to++] == ':';
    // Hex letters can also begin a name, so the colon decides. "cafe.net" has none in its leading
    // run and is read again as a name, which stops before a colon to leave a port such as ":554"
    // unread.
    if (colon) {
      next = to;
    } else {
      isName = true;
      to = from;
      while (to < m_size && isWordByte(m_data[to]) && m_data[to] != ':') ++to;
      next = to;
    }
  }
  const int n = to - from;
  if (n <= 0 || n >= bufLen) return -1; // empty, or longer than the caller's buffer
  std::memcpy(buf, m_data + from, static_cast<size_t>(n));
  buf[n] = 0;
  m_pos = next;
  if (family && isName && resolveNames) {
    // A failed lookup does not fail the parse; only family stays -1.
    unsigned int addr;
    if (resolveIPv4(buf, addr)) *family = 4;
  }
  return n;
}

// The cursor passes the whole word and its full length is returned, even if buf held less.
int CStrParser::ConsumeWord(char* buf, int len) {
  if (!m_data) return 0;
  int start = m_pos;
  while (m_pos < m_size && isWordByte(m_data[m_pos])) ++m_pos;
  copyOut(start, m_pos - start, buf, len);
  return m_pos - start;
}

int CStrParser::ConsumeWhitespace() {
  if (!m_data) return 0;
  int start = m_pos;
  while (m_pos < m_size && std::isspace(static_cast<unsigned char>(m_data[m_pos]))) ++m_pos;
  return m_pos - start;
}

int CStrParser::ConsumeWhitespaceInLine() {
  if (!m_data) return 0;
  int start = m_pos;
  while (m_pos < m_size && std::isspace(static_cast<unsigned char>(m_data[m_pos]))) {
    // The line feed is taken and ends the run, so blanks that start the next line stay unread.
    if (m_data[m_pos++] == '\n') break;
  }
  return m_pos - start;
}

int CStrParser::ConsumeLength(int n, char* buf, int len) {
  if (!m_data || n < 0) return 0;
  if (n > m_size - m_pos) n = m_size - m_pos;
  copyOut(m_pos, n, buf, len);
  m_pos += n;
  return n;
}

// The delimiter is skipped but neither copied nor counted: "key=val" with "=" gives "key", returns
// 3 and leaves the cursor at 4. strchr also finds its terminator, so a zero byte in the text stops
// the scan too.
int CStrParser::ConsumeUntilAny(const char* set, char* buf, int len) {
  if (!m_data || !set) return 0;
  int start = m_pos;
  int i = start;
  while (i < m_size && !std::strchr(set, m_data[i])) ++i;
  copyOut(start, i - start, buf, len);
  m_pos = i < m_size ? i + 1 : m_size;
  return i - start;
}

// Stops on c without consuming it, unlike ConsumeUntilAny.
int CStrParser::ConsumeUntil(char c) {
  if (!m_data) return 0;
  int start = m_pos;
  while (m_pos < m_size && m_data[m_pos] != c) ++m_pos;
  return m_pos - start;
}

int CStrParser::SkipToDigit() {
  if (!m_data) return 0;
  int start = m_pos;
  while (m_pos < m_size && !std::isdigit(static_cast<unsigned char>(m_data[m_pos]))) ++m_pos;
  return m_pos - start;
}

int CStrParser::SkipToHexDigit() {
  if (!m_data) return 0;
  int start = m_pos;
  while (m_pos < m_size && !isHex(m_data[m_pos])) ++m_pos;
  return m_pos - start;
}

int CStrParser::SkipLine() {
  if (!m_data) return 0;
  int start = m_pos;
  int i = m_pos;
  while (i < m_size && m_data[i] != '\n') ++i;
  if (i >= m_size) {
    m_pos = m_size;
    return m_pos - start;
  }
  if (i == m_size - 1) {
    m_pos = i;
    return m_pos;
  }
  // Lands on the first byte of the next line; the count includes the line feed.
  m_pos = i + 1;
  return m_pos - start;
}

// Looks for a space within the current line. If a line feed or the end comes first, it returns -1
// and the cursor stays; 0 means it was already on a space.
int CStrParser::SkipToSpace() {
  if (!m_data) return -1;
  int i = m_pos;
  while (i < m_size && m_data[i] != ' ' && m_data[i] != '\n') ++i;
  if (i >= m_size || m_data[i] != ' ') return -1;
  int d = i - m_pos;
  m_pos = i;
  return d;
}

const char* memMemCase(const char* begin, const char* end, const char* pattern) {
  if (!begin || !end || !pattern || end < begin) return nullptr;
  const size_t n = std::strlen(pattern);
  // Checked first so that p + n below never points beyond end. The range needs no terminator, and
  // an empty pattern matches at begin.
  if (static_cast<size_t>(end - begin) < n) return nullptr;
  for (const char* p = begin; p + n <= end; ++p) {
    if (strncasecmp(p, pattern, n) == 0) return p;
  }
  return nullptr;
}

} // namespace NetFramework
} // namespace Orvex
