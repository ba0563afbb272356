// Turns request URLs of other forms into the live form of the stream URL grammar: paths registered
// for a channel and subtype, "media/<channel>/<subtype>", "PSIA/Streaming/channels/<n>" and a bare host.
#ifndef ORVEX_STREAMAPP_URLFILTER_H
#define ORVEX_STREAMAPP_URLFILTER_H

#include "Infra/Mutex.h"

#include <map>
#include <string>
#include <utility>

namespace Orvex {
namespace StreamApp {

class CUrlFilter {
public:
  CUrlFilter() = default;
  CUrlFilter(const CUrlFilter&) = delete;
  CUrlFilter& operator=(const CUrlFilter&) = delete;

  // Maps a path (the text behind the host, from its '/') to a live channel and subtype; 0, or -1 for
  // a missing path or a negative number.
  int addUrlMap(const char* path, int channel, int subtype);
  // The URL to use for reqUrl, written into output (at most capacity - 1 characters); null when the
  // URL cannot be converted. Playback URLs and forms it does not know pass unchanged.
  char* filter(const void* identity, const char* reqUrl, char* output, int capacity);

private:
  bool preFilter(const void* identity, const char* reqUrl, char* output, int capacity);
  // slash: the position of the first '/' behind the host, npos when there is none.
  bool rewrite(const void* identity, const std::string& url, size_t slash, char* output, int capacity);

  Infra::CMutex m_mutex;
  std::map<std::string, std::pair<int, int>> m_urlMap;
};

} // namespace StreamApp
} // namespace Orvex

#endif
