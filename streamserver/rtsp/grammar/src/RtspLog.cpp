#include "StreamApp/RtspLog.h"

#include <cstring>
#include <strings.h>

namespace Orvex {
namespace StreamApp {

namespace {

const char kMask[] = "***";

size_t findNoCase(const std::string& s, const char* pattern, size_t from) {
  const size_t n = std::strlen(pattern);
  for (size_t i = from; i + n <= s.size(); ++i) {
    if (strncasecmp(s.c_str() + i, pattern, n) == 0) return i;
  }
  return std::string::npos;
}

// Replaces s[from, first of stops) by the mask; returns the position behind the mask.
size_t maskUntil(std::string& s, size_t from, const char* stops) {
  size_t end = from;
  while (end < s.size() && !std::strchr(stops, s[end])) ++end;
  if (end == from) return from;
  s.replace(from, end - from, kMask);
  return from + sizeof kMask - 1;
}

} // namespace

std::string redactSecrets(const char* text) {
  if (!text) return "(null)";
  std::string s(text);
  // Header values: the whole rest of the line, scheme and all.
  for (size_t at = 0; (at = findNoCase(s, "Authorization:", at)) != std::string::npos;) {
    size_t from = at + 14;
    while (from < s.size() && (s[from] == ' ' || s[from] == '\t')) ++from;
    at = maskUntil(s, from, "\r\n");
  }
  for (size_t at = 0; (at = findNoCase(s, "authbasic=", at)) != std::string::npos;) {
    at = maskUntil(s, at + 10, "&; \t\r\n");
  }
  // "scheme://user:password@host": the password.
  for (size_t at = 0; (at = s.find("://", at)) != std::string::npos;) {
    const size_t from = at + 3;
    size_t end = from;
    while (end < s.size() && !std::strchr("/?# \t\r\n", s[end])) ++end;
    const size_t atSign = s.rfind('@', end == 0 ? 0 : end - 1);
    if (atSign != std::string::npos && atSign >= from) {
      const size_t colon = s.find(':', from);
      if (colon != std::string::npos && colon < atSign) {
        s.replace(colon + 1, atSign - colon - 1, kMask);
        end = colon + 1 + sizeof kMask - 1;
      }
    }
    at = end;
  }
  return s;
}

} // namespace StreamApp
} // namespace Orvex
