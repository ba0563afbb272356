/*
 * Turns a requested URL into the live form "cam/realmonitor?channel=C&subtype=S". filter() parses
 * the URL first: a recording is copied as it stands, anything else goes to preFilter(), which
 * looks the path up in m_urlMap and, without an entry, lets rewrite() translate the other path
 * styles it knows. What rewrite() cannot translate is copied unchanged. addUrlMap() and
 * preFilter() share m_urlMap under m_mutex.
 */
#include "StreamApp/UrlFilter.h"

#include "StreamApp/RtspLog.h"
#include "StreamApp/RtspUrlParser.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Orvex {
namespace StreamApp {

using StreamSvr::CModuleLog;

namespace {

// Bounded copy; output always terminated.
void copyOut(const std::string& text, char* output, int capacity) {
  // capacity must be at least 1, which the callers check: with 0, the -1 would turn into a huge
  // size_t.
  const size_t n = std::min<size_t>(text.size(), static_cast<size_t>(capacity - 1));
  std::memcpy(output, text.data(), n);
  output[n] = 0;
}

// An unsigned decimal number at text; false when there is none.
bool readUnsigned(const char* text, unsigned long& value, const char*& end) {
  // The digit test comes first because strtoul itself accepts blanks and a sign and would turn
  // "-1" into a huge number.
  if (!std::isdigit(static_cast<unsigned char>(*text))) return false;
  char* stop = nullptr;
  value = std::strtoul(text, &stop, 10);
  end = stop;
  return true;
}

std::string liveForm(const std::string& head, int channel, int subtype) {
  char tail[96];
  std::snprintf(tail, sizeof tail, "cam/realmonitor?channel=%d&subtype=%d", channel, subtype);
  return head + tail;
}

} // namespace

int CUrlFilter::addUrlMap(const char* path, int channel, int subtype) {
  if (!path || channel < 0 || subtype < 0) {
    STREAMAPP_LOG_ID(this, CModuleLog::levelError, "Invalid paramter\n");
    return -1;
  }
  Infra::CMutexGuard guard(m_mutex);
  // A second call with the same path replaces the entry. preFilter() looks up the text from the
  // slash on, parameters included, so path has to begin with '/' and match it exactly.
  m_urlMap[path] = std::make_pair(channel, subtype);
  return 0;
}

char* CUrlFilter::filter(const void* identity, const char* reqUrl, char* output, int capacity) {
  CRtspUrlParser parser;
  // A failed parse is only logged, because paths such as "media/1/0", unknown to the parser, are
  // translated further down.
  if (!parser.parse(reqUrl)) {
    STREAMAPP_LOG_ID(identity, CModuleLog::levelError, "parser reqUrl %s failed.", redactSecrets(reqUrl).c_str());
  }
  if (parser.getUrlType() == urlTypeVod && output && capacity > 0) {
    copyOut(reqUrl, output, capacity);
    return output;
  }
  if (!preFilter(identity, reqUrl, output, capacity)) {
    STREAMAPP_LOG_ID(identity, CModuleLog::levelError, "pre filter failed, reqUrl=%s\n",
                     redactSecrets(reqUrl).c_str());
    return nullptr;
  }
  return output;
}

bool CUrlFilter::preFilter(const void* identity, const char* reqUrl, char* output, int capacity) {
  if (!reqUrl || !output || capacity <= 0) {
    STREAMAPP_LOG_ID(identity, CModuleLog::levelError, " invalid parameter, reqUrl=%p, realUrl=%p\n",
                     static_cast<const void*>(reqUrl), static_cast<void*>(output));
    return false;
  }
  const std::string url(reqUrl);
  // Starting at index 8 passes over the slashes of the scheme, so the hit is the one that ends the
  // host.
  const size_t slash = url.size() > 8 ? url.find('/', 8) : std::string::npos;
  if (slash != std::string::npos) {
    const std::string host = url.substr(0, slash);
    Infra::CMutexGuard guard(m_mutex);
    auto it = m_urlMap.find(url.substr(slash));
    if (it != m_urlMap.end()) {
      // With "/door" mapped to channel 2 and subtype 1, the text behind the host becomes
      // "/cam/realmonitor?channel=2&subtype=1".
      copyOut(liveForm(host + "/", it->second.first, it->second.second), output, capacity);
      return true;
    }
  }
  // A URL that cannot be translated still counts as success, with the received text as output.
  if (!rewrite(identity, url, slash, output, capacity)) copyOut(url, output, capacity);
  return true;
}

bool CUrlFilter::rewrite(const void* identity, const std::string& url, size_t slash, char* output, int capacity) {
  const char* reqUrl = url.c_str();
  // A host without a path gets channel 1, subtype 0.
  if (slash == std::string::npos) {
    if (url.size() <= 7) return false; // no host
    copyOut(url + "/cam/realmonitor?channel=1&subtype=0", output, capacity);
    return true;
  }
  const std::string head = url.substr(0, slash + 1);
  STREAMAPP_LOG_ID(identity, CModuleLog::levelInfo, "URL HEAD: %s.\n", redactSecrets(head.c_str()).c_str());
  const char* rest = reqUrl + slash + 1;
  const char* p;
  unsigned long channel = 0;
  unsigned long subtype = 0;
  const char* end = nullptr;
  if ((p = std::strstr(rest, "media/"))) {
    if (!readUnsigned(p + 6, channel, end)) {
      STREAMAPP_LOG_ID(identity, CModuleLog::levelError, "parser failed, status=%d.\n", -1);
      return false;
    }
    if (*end != '/') {
      STREAMAPP_LOG_ID(identity, CModuleLog::levelError, "req_url=%s.\n", redactSecrets(reqUrl).c_str());
      return false;
    }
    if (!readUnsigned(end + 1, subtype, end)) {
      STREAMAPP_LOG_ID(identity, CModuleLog::levelError, "parser failed, status=%d.\n", -1);
      return false;
    }
    // The remainder keeps both numbers within 0 to 65535, so the cast to int cannot make them
    // negative. "media/3/1" gives channel 3, subtype 1.
    copyOut(liveForm(head, static_cast<int>(channel % 65536), static_cast<int>(subtype % 65536)), output, capacity);
    return true;
  }
  if ((p = std::strstr(rest, "PSIA/Streaming/channels/"))) {
    unsigned long n = 0;
    if (!readUnsigned(p + 24, n, end)) {
      STREAMAPP_LOG_ID(identity, CModuleLog::levelError, "parser failed, status=%d.\n", -1);
      return false;
    }
    n %= 65536;
    // One number carries both values: 302 gives channel 3 (302 / 100) and subtype 2 (302 % 100).
    copyOut(liveForm(head, static_cast<int>(n / 100), static_cast<int>(n % 100)), output, capacity);
    return true;
  }
  // Already in live form, so it is copied with its further parameters and does not reach the error
  // line below.
  if (std::strstr(rest, "cam/realmonitor?channel=")) {
    copyOut(url, output, capacity);
    return true;
  }
  STREAMAPP_LOG_ID(identity, CModuleLog::levelError, "unknown req url, %s\n", redactSecrets(reqUrl).c_str());
  return false;
}

} // namespace StreamApp
} // namespace Orvex
