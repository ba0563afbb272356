/*
 * Builds a message text piece by piece in one fixed heap array. Each piece goes behind the last
 * one and leaves a terminating zero. The first piece that does not fit sets an overflow flag,
 * later pieces are then ignored, and release() yields null instead of a cut text. On success
 * release() gives the array away, so it has to be the last call on an object.
 */
#include "RtspText.h"

#include "StreamApp/RtspLog.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace Orvex {
namespace StreamApp {

CRtspText::CRtspText() : m_buffer(new char[rtspTextSize]()), m_length(0), m_overflow(false) {}

CRtspText::~CRtspText() { delete[] m_buffer; }

void CRtspText::add(const char* format, ...) {
  if (m_overflow) return;
  const int room = rtspTextSize - m_length;
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(m_buffer + m_length, static_cast<size_t>(room), format, args);
  va_end(args);
  // vsnprintf returns the length without the terminating zero, so n equal to room already means a
  // cut text: with 10 bytes left, 9 characters fit and 10 do not.
  if (n < 0 || n >= room) {
    m_overflow = true;
    return;
  }
  m_length += n;
}

void CRtspText::addText(const std::string& text) {
  if (m_overflow) return;
  if (text.size() >= static_cast<size_t>(rtspTextSize - m_length)) {
    m_overflow = true;
    return;
  }
  std::memcpy(m_buffer + m_length, text.data(), text.size());
  m_length += static_cast<int>(text.size());
  m_buffer[m_length] = 0;
}

void CRtspText::addClockTime(const RtspClockTime& t) {
  add("%04d%02d%02dT%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
  if (t.hundredths > 0) add(".%02d", t.hundredths);
  add("Z");
}

void CRtspText::addBody(const std::string& type, const std::string& body) {
  if (body.empty()) {
    add("\r\n");
    return;
  }
  add("Content-Length: %d\r\n", static_cast<int>(body.size()));
  add("Content-Type: %s\r\n", type.empty() ? "text/parameters" : type.c_str());
  add("\r\n");
  addText(body);
}

void CRtspText::addRangeLine(const RtspRangeInfo& range, bool requestForm) {
  switch (range.kind) {
  case rtspRangeNpt:
    // A request treats a negative start as unset, a reply only -1.0. A request's end of 0 leaves
    // the range open, as in "npt=5.000000-".
    if (requestForm ? range.start >= 0 : range.start != -1.0) {
      add("Range: npt=%f-", range.start);
      if (requestForm ? range.end > 0 : range.end != -1.0) add("%f", range.end);
      add("\r\n");
    }
    break;
  case rtspRangeClock:
    if (requestForm ? range.clockBegin.hasDate() : range.clockBegin.year != 0) {
      add("Range: clock=");
      addClockTime(range.clockBegin);
      add("-");
      if (requestForm ? range.clockEnd.hasDate() : range.clockEnd.year != 0) addClockTime(range.clockEnd);
      add("\r\n");
    }
    break;
  case rtspRangeByte:
    if (range.byteStart != -1) {
      add("Range: byte=%llu-", static_cast<unsigned long long>(range.byteStart));
      // INT64_MAX marks an open end, so nothing follows the dash.
      if (range.byteEnd != INT64_MAX) add("%llu", static_cast<unsigned long long>(range.byteEnd));
      add("\r\n");
    }
    break;
  default:
    break;
  }
}

char* CRtspText::release(const void* identity, const char* what, int number) {
  if (m_overflow) {
    STREAMAPP_LOG_ID(identity, StreamSvr::CModuleLog::levelError, "%s %d does not fit in %d bytes\n", what, number,
                     static_cast<int>(rtspTextSize));
    return nullptr;
  }
  char* text = m_buffer;
  // Clearing the member keeps the destructor from freeing the array, which the caller now has to
  // free with delete[].
  m_buffer = nullptr;
  return text;
}

} // namespace StreamApp
} // namespace Orvex
