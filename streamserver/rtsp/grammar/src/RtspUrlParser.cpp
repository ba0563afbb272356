/*
 * Takes an RTSP URL apart into what it plays: a live channel, or a recording chosen by token, by
 * time or by .dav path. parseUrl() cuts off scheme and host and hands the rest to parse(), which
 * runs in a fixed order: check the parameter names, take out proto, authbasic and unicast,
 * classify the remaining text, read its values. The last two steps read m_filteredContent, so they
 * depend on the filtering before them. Success sets m_parsed, and getUrlInfo() returns -1 before
 * that.
 */
#include "StreamApp/RtspUrlParser.h"

#include "RtspText.h"
#include "StreamApp/RtspLog.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace Orvex {
namespace StreamApp {

using StreamSvr::CModuleLog;

namespace {

// Names accepted behind an '&', compared with case, hence the capital in "Count". The first
// parameter, behind the '?', is not checked, and channel is missing here, so
// "x?subtype=0&channel=1" is refused.
const char* const kExpandKeys[] = {"subtype", "proto", "encrypt", "unicast", "authbasic",
                                   "starttime", "endtime", "token", "Count"};

// A signed decimal number at text; -1 with end at text when there is none.
int readInt(const char* text, const char*& end) {
  // Left at text until a digit is seen, so that callers can tell a missing number from a real -1.
  end = text;
  const char* p = text;
  if (*p == '-' || *p == '+') ++p;
  if (!std::isdigit(static_cast<unsigned char>(*p))) return -1;
  char* stop = nullptr;
  // Base 10 is fixed so that "08", usual in times, reads as 8 and is not taken as octal.
  const long v = std::strtol(text, &stop, 10);
  end = stop;
  return static_cast<int>(v);
}

// Takes one parameter segment out of text: the key at pos, its value and the '&' behind it (a last
// segment takes the character in front of it instead).
bool removeSegment(const void* identity, std::string& text, long pos) {
  if (pos < 0) {
    STREAMAPP_LOG_ID(identity, CModuleLog::levelError, "invalid expand info offset:%d!\n", static_cast<int>(pos));
    return false;
  }
  if (pos >= CRtspUrlParser::contentSize - 1) {
    STREAMAPP_LOG_ID(identity, CModuleLog::levelError, " dest buffer length is to short, need %d, actual:%d\n",
                     static_cast<int>(pos) + 1, CRtspUrlParser::contentSize - 1);
    return false;
  }
  const size_t at = static_cast<size_t>(pos);
  const size_t amp = text.find('&', at);
  // A segment at the very start leaves its '&' in place: "proto=A&b=1" becomes "&b=1". Without an
  // '&' nothing would remain, and that is refused.
  if (at == 0) {
    if (amp == std::string::npos) {
      STREAMAPP_LOG_ID(identity, CModuleLog::levelError, "invalid remove expand info process! content:%s\n",
                       redactSecrets(text.c_str()).c_str());
      return false;
    }
    text.erase(0, amp);
  } else if (amp != std::string::npos) {
    // In the middle one separator has to go with the segment: "a=1&proto=A&b=2" becomes "a=1&b=2".
    // At the end it is the one in front, so "a=1&proto=A" becomes "a=1".
    text.erase(at, amp + 1 - at);
  } else {
    text.erase(at - 1);
  }
  return true;
}

} // namespace

UrlKeyInfo::UrlKeyInfo() : startTime(static_cast<int64_t>(0)), endTime(static_cast<int64_t>(0)) { token[0] = 0; }

// Channel and subtype stay -1 until a live URL has been read.
CRtspUrlParser::CRtspUrlParser()
    : m_parsed(false), m_expand(urlExpandNone), m_multicast(false), m_urlType(urlTypeUnknown), m_liveChannel(-1),
      m_liveSubtype(-1) {}

const char* CRtspUrlParser::getUrlTypeName(int type) {
  switch (type) {
  case urlTypeLive:
    return "Live";
  case urlTypeVod:
    return "Vod";
  default:
    return "Unknown";
  }
}

bool CRtspUrlParser::parseUrl(const char* url) {
  if (!url || !*url) {
    STREAMAPP_LOG_ID(this, CModuleLog::levelError, "parseUrl, invalid param!\n");
    return false;
  }
  if (!findNoCase(url, "rtsp://")) {
    STREAMAPP_LOG_ID(this, CModuleLog::levelError, "illegal rtsp format!url:%s\n", redactSecrets(url).c_str());
    return false;
  }
  const size_t length = std::strlen(url);
  // The first 7 characters count as the scheme, so its own slashes are not found. With a 4-letter
  // host the slash is at index 11, and parse() gets the text from index 12 on.
  const char* slash = length > 7 ? std::strchr(url + 7, '/') : nullptr;
  if (!slash) {
    // A bare scheme is accepted with no content, while a host without a slash behind it fails.
    if (length == 7) {
      m_parsed = true;
      return true;
    }
    STREAMAPP_LOG_ID(this, CModuleLog::levelError, "strparser expect slash(/) is not found!\n");
    return false;
  }
  // parse() refuses empty text, so a URL that ends at the slash skips it and succeeds without a
  // URL type being looked for.
  if (slash[1] && !parse(slash + 1)) {
    STREAMAPP_LOG_ID(this, CModuleLog::levelError, "parse content failed!\n");
    return false;
  }
  m_parsed = true;
  return true;
}

bool CRtspUrlParser::parse(const char* content) {
  if (!content || !*content) {
    STREAMAPP_LOG_ID(this, CModuleLog::levelError, "invalid param!\n");
    return false;
  }
  // The names are checked on the whole text, before the cut below could shorten one of them.
  if (!checkExpandKeys(content)) {
    STREAMAPP_LOG_ID(this, CModuleLog::levelError, "invalid contain format:%s\n", redactSecrets(content).c_str());
    return false;
  }
  // Longer content is cut to contentSize - 1 characters, not refused.
  m_content.assign(content, std::min<size_t>(std::strlen(content), contentSize - 1));
  if (!buildFilteredContent()) return false;
  if (!findUrlType()) {
    STREAMAPP_LOG_ID(this, CModuleLog::levelError, "parser url type failed!\n");
    return false;
  }
  if (!parseKeyInfo()) {
    STREAMAPP_LOG_ID(this, CModuleLog::levelError, "parser key info failed!\n");
    return false;
  }
  m_parsed = true;
  return true;
}

bool CRtspUrlParser::checkExpandKeys(const std::string& content) const {
  // Text starting with '&' passes without a look at its names.
  if (content[0] == '&') return true;
  for (size_t amp = content.find('&'); amp != std::string::npos; amp = content.find('&', amp + 1)) {
    const size_t eq = content.find('=', amp);
    if (eq == std::string::npos) {
      STREAMAPP_LOG_ID(this, CModuleLog::levelError, "invalid expand info!\n");
      return false;
    }
    // The key runs up to the next '=', so a parameter without one swallows its neighbour:
    // "x&a&proto=1" gives the key "a&proto" and is refused. The limit of 15 is above the longest
    // listed name (9 characters), so a long name cannot match by being cut.
    const std::string key = content.substr(amp + 1, std::min<size_t>(eq - amp - 1, 15));
    bool known = false;
    for (const char* allowed : kExpandKeys) known = known || key == allowed;
    if (!known) {
      STREAMAPP_LOG_ID(this, CModuleLog::levelError, "undefined expand: [%s] ,please check legal url!\n",
                       key.c_str());
      return false;
    }
  }
  return true;
}

// Works on a copy that reaches m_filteredContent only at the end. A failure therefore keeps the
// previous filtered text, though m_expand and m_multicast may already have changed.
bool CRtspUrlParser::buildFilteredContent() {
  std::string text = m_content;
  if (text.find("proxy=") != std::string::npos) {
    STREAMAPP_LOG_ID(this, CModuleLog::levelError, "Rtsp url parser don't support this format:%s\n",
                     redactSecrets(text.c_str()).c_str());
    return false;
  }
  size_t pos = text.find("proto=");
  if (pos != std::string::npos) {
    const char* value = text.c_str() + pos;
    if (findNoCase(value, "Didudad3") || findNoCase(value, "Orvex3")) {
      m_expand = urlExpandPrivate;
      STREAMAPP_LOG_ID(this, CModuleLog::levelInfo, "rtsp url contain private expand flag!\n");
    }
    // Tested last, so onvif wins when both kinds of name occur.
    if (findNoCase(value, "Onvif")) {
      m_expand = urlExpandOnvif;
      STREAMAPP_LOG_ID(this, CModuleLog::levelInfo, "rtsp url contain onvif expand flag!\n");
    }
    if (!removeSegment(this, text, static_cast<long>(pos))) {
      STREAMAPP_LOG_ID(this, CModuleLog::levelError, "remove proto info failed!\n");
      return false;
    }
  }
  pos = text.find("authbasic=");
  if (pos != std::string::npos && !removeSegment(this, text, static_cast<long>(pos))) {
    STREAMAPP_LOG_ID(this, CModuleLog::levelError, "remove authbasic info failed!\n");
    return false;
  }
  pos = text.find("unicast=");
  if (pos != std::string::npos) {
    const char* value = text.c_str() + pos;
    // The flag is stored inverted: unicast=false means multicast. It must be read before the
    // segment is removed, and a value with neither word refuses the URL.
    if (findNoCase(value, "true")) {
      m_multicast = false;
    } else if (findNoCase(value, "false")) {
      m_multicast = true;
    } else {
      STREAMAPP_LOG_ID(this, CModuleLog::levelInfo, "invalid unicast value! content:%s\n",
                       redactSecrets(text.c_str()).c_str());
      return false;
    }
    if (!removeSegment(this, text, static_cast<long>(pos))) {
      STREAMAPP_LOG_ID(this, CModuleLog::levelError, "remove proto info failed!\n");
      return false;
    }
  }
  m_filteredContent = text;
  return true;
}

// The first match decides, so "token=" outranks a live path in the same text. A .dav name needs at
// least one character in front of it.
bool CRtspUrlParser::findUrlType() {
  const std::string& f = m_filteredContent;
  const size_t dav = f.find(".dav");
  if (f.find("token=") != std::string::npos || f.find("cam/playback?channel=") != std::string::npos) {
    m_urlType = urlTypeVod;
  } else if (f.find("cam/realmonitor?channel=") != std::string::npos) {
    m_urlType = urlTypeLive;
  } else if (dav != std::string::npos && dav > 0) {
    m_urlType = urlTypeVod;
  } else {
    STREAMAPP_LOG_ID(this, CModuleLog::levelError, "cann't find url type!\n");
    return false;
  }
  STREAMAPP_LOG_ID(this, CModuleLog::levelInfo, "url type:%s\n", getUrlTypeName(m_urlType));
  return true;
}

// Six numbers, year to second, each of the first five followed by '_' (anything up to the '_' is
// skipped, within the parameter).
bool CRtspUrlParser::parseTime(const char* text, Infra::CTime& time) const {
  int v[6];
  const char* p = text;
  for (int i = 0; i < 6; ++i) {
    const char* end;
    v[i] = readInt(p, end);
    if (end == p) return false;
    if (i < 5) {
      // Stopping at '&' too keeps the search inside this parameter: "7xx_8" reads 7, skips "xx"
      // and goes on at 8, while "7&b_8" fails.
      const size_t span = std::strcspn(end, "_&");
      if (end[span] != '_') return false;
      p = end + span + 1;
    }
  }
  // Written only after six numbers were found, so a failure leaves the caller's time alone. The
  // numbers are not range-checked here.
  time = Infra::CTime(v[0], v[1], v[2], v[3], v[4], v[5]);
  return true;
}

bool CRtspUrlParser::parseKeyInfo() {
  const char* f = m_filteredContent.c_str();
  // Used for the log lines only; the values are read from f.
  const std::string shown = redactSecrets(f);
  const char* p;
  const char* end;
  if ((p = std::strstr(f, "cam/realmonitor?"))) {
    const char* channel = std::strstr(p, "channel=");
    if (!channel) {
      STREAMAPP_LOG_ID(this, CModuleLog::levelError, "cann't find channel param, content:%s\n", shown.c_str());
      return false;
    }
    m_liveChannel = readInt(channel + 8, end);
    const char* subtype = std::strstr(p, "subtype=");
    if (!subtype) {
      STREAMAPP_LOG_ID(this, CModuleLog::levelError, "cann't find subtype param, content:%s\n", shown.c_str());
      return false;
    }
    m_liveSubtype = readInt(subtype + 8, end);
    // The number must end the text or be followed by another parameter: "subtype=0&x" passes,
    // "subtype=0/x" does not.
    if (*end != '&' && *end != 0) {
      STREAMAPP_LOG_ID(this, CModuleLog::levelError, " url content contain unRemoved expand info:%s !\n",
                       shown.c_str());
      return false;
    }
    return true;
  }
  if ((p = std::strstr(f, "cam/playback?token="))) {
    const char* token = p + 19;
    // The text from here to the end is taken as the token, so no parameter may follow it. A token
    // longer than tokenSize - 1 is cut.
    if (std::strchr(token, '&')) {
      STREAMAPP_LOG_ID(this, CModuleLog::levelError, "invalid url:%s\n", shown.c_str());
      return false;
    }
    m_keyInfo.keyType = urlKeyToken;
    const size_t n = std::min<size_t>(std::strlen(token), tokenSize - 1);
    std::memcpy(m_keyInfo.token, token, n);
    m_keyInfo.token[n] = 0;
    return true;
  }
  if ((p = std::strstr(f, "cam/playback?"))) {
    const char* channel = std::strstr(p, "channel=");
    if (!channel) {
      STREAMAPP_LOG_ID(this, CModuleLog::levelError, "cann't find channel:%s\n", shown.c_str());
      return false;
    }
    m_keyInfo.channel = readInt(channel + 8, end);
    const char* subtype = std::strstr(p, "subtype=");
    // A missing subtype means 0 here, whereas the live form refuses it.
    m_keyInfo.subtype = subtype ? readInt(subtype + 8, end) : 0;
    const char* start = std::strstr(p, "starttime=");
    if (!start) {
      STREAMAPP_LOG_ID(this, CModuleLog::levelError, "cann't find starttime:%s\n", shown.c_str());
      return false;
    }
    if (!parseTime(start + 10, m_keyInfo.startTime)) {
      STREAMAPP_LOG_ID(this, CModuleLog::levelError, "invalid starttime:%s\n", shown.c_str());
      return false;
    }
    // The end is optional: endtime is looked for first, then Count=1, and with neither the end
    // time is set to 0. An endtime that is present but unreadable fails the URL.
    if (const char* stop = std::strstr(p, "endtime=")) {
      if (!parseTime(stop + 8, m_keyInfo.endTime)) {
        STREAMAPP_LOG_ID(this, CModuleLog::levelError, "invalid endtime:%s\n", shown.c_str());
        return false;
      }
    } else if (std::strstr(p, "Count=1")) {
      m_keyInfo.countFlag = 1;
    } else {
      m_keyInfo.endTime = Infra::CTime(static_cast<int64_t>(0));
    }
    m_keyInfo.keyType = urlKeyTime;
    return true;
  }
  if ((p = std::strstr(f, ".dav"))) {
    // A path cut short would name another file.
    const size_t n = static_cast<size_t>(p - f) + 4;
    if (n > filePathSize - 1) {
      STREAMAPP_LOG_ID(this, CModuleLog::levelError, "invalid url:%s\n", shown.c_str());
      return false;
    }
    // n counts the text up to and including ".dav": in "a/b.dav?x" the match is at 3, n is 7 and
    // the path becomes "a/b.dav".
    m_filePath.assign(f, n);
    m_keyInfo.fileName = m_filePath;
    m_keyInfo.keyType = urlKeyFile;
    return true;
  }
  STREAMAPP_LOG_ID(this, CModuleLog::levelError, "invalid url:%s\n", shown.c_str());
  return false;
}

int CRtspUrlParser::getUrlInfo(UrlKeyInfo& info) const {
  // On failure info is left untouched.
  if (!m_parsed) return onParseFailed(this);
  info = m_keyInfo;
  return 0;
}

int CRtspUrlParser::onParseFailed(const void* identity) const {
  STREAMAPP_LOG_ID(identity, CModuleLog::levelError, "parser url failed!\n");
  return -1;
}

} // namespace StreamApp
} // namespace Orvex
