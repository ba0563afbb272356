// Building a request or reply text: a zero-filled array of rtspTextSize characters that is handed to
// the caller, and the pieces both directions print alike.
#ifndef ORVEX_STREAMAPP_RTSPTEXT_H
#define ORVEX_STREAMAPP_RTSPTEXT_H

#include "StreamApp/RtspParser.h"

#include "NetFramework/StrParser.h"

#include <cstring>
#include <string>

namespace Orvex {
namespace StreamApp {

class CRtspText {
public:
  CRtspText();
  ~CRtspText();
  CRtspText(const CRtspText&) = delete;
  CRtspText& operator=(const CRtspText&) = delete;

  void add(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Texts of any length (bodies); the format's own limit does not apply.
  void addText(const std::string& text);
  // "yyyymmddThhmmss[.hh]Z".
  void addClockTime(const RtspClockTime& time);
  // Content-Length, Content-Type ("text/parameters" when type is empty), blank line and body; only
  // the blank line for an empty body.
  void addBody(const std::string& type, const std::string& body);
  // The Range line of range, in the server's reply form or the client's request form.
  void addRangeLine(const RtspRangeInfo& range, bool requestForm);

  char* data() { return m_buffer; }
  // Hands the array to the caller; null, with a log line naming what (a request or reply) and its
  // number (method or status), when the text did not fit.
  char* release(const void* identity, const char* what, int number);

private:
  char* m_buffer;
  int m_length;
  bool m_overflow;
};

inline const char* findNoCase(const char* text, const char* pattern) {
  return NetFramework::memMemCase(text, text + std::strlen(text), pattern);
}

inline const char* transportPrefix(const RtspTransportInfo& t) {
  return t.kind == rtspTransportQZ ? "QZ" : "RTP";
}

// The received header lines of a message replace those of the method's previous one, so the lists
// do not grow over a long connection.
inline void collectInto(RtspHeaderList& list, const char* message) {
  list.clear();
  CRtspParser::collectHeaders(message, list);
}

} // namespace StreamApp
} // namespace Orvex

#endif
