// Request URLs from clients: the stream URL grammar as a whole URL and as content, and the filter.
#include "FuzzQuiet.h"
#include "StreamApp/RtspUrlParser.h"
#include "StreamApp/UrlFilter.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace Orvex::StreamApp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quietLogs();
  const std::string text(reinterpret_cast<const char*>(data), size);
  const char* url = text.c_str();
  UrlKeyInfo info;
  std::string filtered;

  CRtspUrlParser whole;
  whole.parseUrl(url);
  whole.getUrlInfo(info);
  whole.getFilteredContent(filtered);
  if (filtered.size() >= CRtspUrlParser::contentSize) std::abort();
  if (info.fileName.size() >= CRtspUrlParser::filePathSize) std::abort();
  if (std::strlen(info.token) >= CRtspUrlParser::tokenSize) std::abort();

  CRtspUrlParser content;
  content.parse(url);
  content.getUrlInfo(info);

  static CUrlFilter filter;
  static bool mapped = filter.addUrlMap("/stream/front", 3, 1) == 0;
  (void)mapped;
  char out[64];
  if (char* r = filter.filter(nullptr, url, out, sizeof out)) {
    if (r != out || std::strlen(out) >= sizeof out) std::abort();
  }
  char wide[1024];
  filter.filter(nullptr, url, wide, sizeof wide);
  return 0;
}
