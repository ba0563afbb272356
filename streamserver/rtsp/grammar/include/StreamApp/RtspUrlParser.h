// The stream URLs of this server: a live channel ("cam/realmonitor?channel=&subtype="), a recording by
// channel and time or by token ("cam/playback?"), or a recorded file by its path (".dav"). The expand
// parameters "proto=", "authbasic=" and "unicast=" steer the transport only and are taken out.
#ifndef ORVEX_STREAMAPP_RTSPURLPARSER_H
#define ORVEX_STREAMAPP_RTSPURLPARSER_H

#include "Infra/Time.h"

#include <string>

namespace Orvex {
namespace StreamApp {

enum { urlTypeLive = 0, urlTypeVod = 1, urlTypeUnknown = 2 };

// Key types of a playback URL.
enum { urlKeyFile = 0, urlKeyToken = 1, urlKeyTime = 2 };

// Expand flag: what the "proto=" parameter named.
enum { urlExpandNone = 0, urlExpandOnvif = 1, urlExpandPrivate = 2 };

// The key information of a playback URL.
struct UrlKeyInfo {
  UrlKeyInfo();
  int keyType = urlKeyFile;
  int channel = 0;
  int subtype = 0;
  Infra::CTime startTime;
  Infra::CTime endTime;
  int countFlag = 0; // 1: "Count=1" in place of an end time
  char token[256];
  std::string fileName;
};

class CRtspUrlParser {
public:
  enum { contentSize = 512, filePathSize = 128, tokenSize = 255 };

  CRtspUrlParser();

  // A whole URL: "rtsp://" opens it; the content is what follows the first '/' behind the host.
  bool parseUrl(const char* url);
  // The part behind the host (whole URLs are read the same way).
  bool parse(const char* content);

  void getFilteredContent(std::string& text) const { text = m_filteredContent; }
  // 0, or -1 when no URL was parsed.
  int getUrlInfo(UrlKeyInfo& info) const;
  // Logs that nothing was parsed; -1.
  int onParseFailed(const void* identity) const;

  bool isParsed() const { return m_parsed; }
  int getExpandFlag() const { return m_expand; }
  bool isMulticast() const { return m_multicast; }
  int getUrlType() const { return m_urlType; }
  int getLiveChannel() const { return m_liveChannel; }
  int getLiveSubtype() const { return m_liveSubtype; }

  // "Live", "Vod" or "Unknown".
  static const char* getUrlTypeName(int type);

private:
  bool checkExpandKeys(const std::string& content) const;
  bool buildFilteredContent();
  bool findUrlType();
  bool parseKeyInfo();
  bool parseTime(const char* text, Infra::CTime& time) const;

  std::string m_content;
  std::string m_filteredContent;
  UrlKeyInfo m_keyInfo;
  std::string m_filePath;
  bool m_parsed;
  int m_expand;
  bool m_multicast;
  int m_urlType;
  int m_liveChannel;
  int m_liveSubtype;
};

} // namespace StreamApp
} // namespace Orvex

#endif
