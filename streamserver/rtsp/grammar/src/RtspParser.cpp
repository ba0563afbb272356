#include "StreamApp/RtspParser.h"

#include "RtspText.h"
#include "StreamApp/RtspLog.h"
#include "StreamApp/RtspSessionInfo.h"

#include "NetFramework/Sock.h"
#include "NetFramework/StrParser.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <strings.h>
#include <type_traits>
#include <vector>

namespace Orvex {
namespace StreamApp {

using NetFramework::CSockAddrStorage;
using NetFramework::CStrParser;
using NetFramework::memMemCase;

namespace {

const char* kReplyName = "RTSP/";

// Name of method id i of the framing table (0 to 8 the methods, 9 a reply).
const char* framingName(int i) { return i == rtspReply ? kReplyName : StreamSvr::getRtspMethodName(i); }

const char* skipSpace(const char* p) {
  while (*p && std::isspace(static_cast<unsigned char>(*p))) ++p;
  return p;
}

// The blank line that ends the head of text[0, length), or null.
const char* findBlankLine(const char* text, size_t length) {
  static const char kBlank[] = "\r\n\r\n";
  const void* p = ::memmem(text, length, kBlank, 4);
  return static_cast<const char*>(p);
}

} // namespace

CRtspParser::CRtspParser() : m_buffer(nullptr), m_length(0), m_capacity(0) {}

CRtspParser::~CRtspParser() { delete[] m_buffer; }

int CRtspParser::preParse(const char* data, int& length, RtspMessageHead& head) {
  if (!data || length < 0) {
    STREAMAPP_LOG_ID(this, StreamSvr::CModuleLog::levelError, "preParse fail, invalid parameter.");
    return rtspBadMessage;
  }
  if (length >= rtspMaxMessageLength + 1) {
    STREAMAPP_LOG_ID(this, StreamSvr::CModuleLog::levelError, "preParse fail, message is too long.");
    return rtspBadMessage;
  }
  // The buffer grows with the messages (most are small); data may be the held message itself.
  if (length + 1 > m_capacity) {
    const int capacity = std::min<int>(rtspMessageBufferSize, std::max({length + 1, 2 * m_capacity, 2048}));
    char* bigger = new char[static_cast<size_t>(capacity)];
    std::memcpy(bigger, data, static_cast<size_t>(length));
    delete[] m_buffer;
    m_buffer = bigger;
    m_capacity = capacity;
  } else {
    std::memmove(m_buffer, data, static_cast<size_t>(length));
  }
  m_buffer[length] = 0;
  m_length = length;

  const char* blank = findBlankLine(m_buffer, static_cast<size_t>(length));
  if (!blank) {
    length = 0;
    return rtspIncomplete;
  }
  const int headLength = static_cast<int>(blank - m_buffer) + 4;
  CStrParser cursor;
  cursor.Attach(m_buffer, headLength);

  // The body length is bounded by what the buffer can hold: a larger one could never complete and
  // would overflow the total.
  int64_t contentLength = 0;
  char value[1024];
  if (getHeaderValue("Content-Length:", cursor, value, sizeof value) >= 0) {
    parseValue(value, "\r\n", contentLength);
  }
  if (contentLength < 0) {
    STREAMAPP_LOG_ID(this, StreamSvr::CModuleLog::levelError, "preParse fail, invalid Content-Length.");
    return rtspBadMessage;
  }
  if (contentLength > rtspMaxMessageLength - headLength) {
    STREAMAPP_LOG_ID(this, StreamSvr::CModuleLog::levelError, "preParse fail, message is too long.");
    return rtspBadMessage;
  }
  const int total = headLength + static_cast<int>(contentLength);
  if (total > length) {
    length = total;
    return rtspIncomplete;
  }

  uint32_t cseq = 0;
  if (getHeaderUInt(cursor, "CSeq:", cseq) < 0) return rtspBadMessage;
  head.cseq = static_cast<int>(cseq);
  head.status = 0;

  int method = -1;
  for (int i = 0; i <= rtspReply; ++i) {
    const char* name = framingName(i);
    const size_t n = std::strlen(name);
    // A method is a whole word: "PLAYBACK" is a method of its own, not PLAY.
    if (static_cast<size_t>(headLength) > n && strncasecmp(m_buffer, name, n) == 0 &&
        (i == rtspReply || m_buffer[n] == ' ')) {
      method = i;
      break;
    }
  }
  if (method < 0) return rtspBadMessage;
  head.method = method;

  if (method == rtspReply) {
    const char* lineEnd = static_cast<const char*>(std::memchr(m_buffer, '\n', static_cast<size_t>(headLength)));
    const char* space = static_cast<const char*>(std::memchr(m_buffer, ' ', static_cast<size_t>(lineEnd - m_buffer)));
    if (!space) return rtspBadMessage;
    const char* p = skipSpace(space);
    if (!std::isdigit(static_cast<unsigned char>(*p))) return rtspBadMessage;
    head.status = static_cast<int>(std::strtoul(p, nullptr, 10));
  }
  length = total;
  return method == rtspReply ? rtspResponse : rtspRequest;
}

int CRtspParser::getMessage(const char*& text) const {
  if (m_length <= 0) {
    STREAMAPP_LOG_ID(this, StreamSvr::CModuleLog::levelError, "get buffer failed, buf len=0\n");
    return -1;
  }
  text = m_buffer;
  return 0;
}

int CRtspParser::getHeaderValue(const char* name, CStrParser& cursor, char* buffer, int capacity) {
  if (buffer && capacity > 0) buffer[0] = 0;
  if (!name || cursor.LocateStringNoCase(name) < 0) return -1;
  cursor.ConsumeLength(static_cast<int>(std::strlen(name)));
  cursor.ConsumeWhitespaceInLine();
  return cursor.ConsumeUntilAny("\r\n", buffer, capacity);
}

namespace {

template <class T>
int getTypedHeader(CStrParser& cursor, const char* name, T& value) {
  cursor.Reset();
  char text[1024];
  if (CRtspParser::getHeaderValue(name, cursor, text, sizeof text) < 0) return -1;
  CRtspParser::parseValue(text, "\r\n", value);
  return 0;
}

} // namespace

int CRtspParser::getHeaderUInt(CStrParser& cursor, const char* name, uint32_t& value) {
  return getTypedHeader(cursor, name, value);
}
int CRtspParser::getHeaderInt(CStrParser& cursor, const char* name, int& value) {
  return getTypedHeader(cursor, name, value);
}
int CRtspParser::getHeaderUShort(CStrParser& cursor, const char* name, uint16_t& value) {
  return getTypedHeader(cursor, name, value);
}
int CRtspParser::getHeaderDouble(CStrParser& cursor, const char* name, double& value) {
  return getTypedHeader(cursor, name, value);
}

template <class T>
int CRtspParser::parseValue(const char* text, const char* delimiters, T& value) {
  if (!text) return 0;
  const size_t n = std::strcspn(text, delimiters ? delimiters : "");
  if (n == 0) return 1;
  char token[32];
  const size_t kept = n < sizeof token - 1 ? n : sizeof token - 1;
  std::memcpy(token, text, kept);
  token[kept] = 0;
  const char* p = token;
  while (*p && !std::isdigit(static_cast<unsigned char>(*p))) ++p;
  if (!*p) {
    value = static_cast<T>(-1);
  } else if (std::is_floating_point<T>::value) {
    value = static_cast<T>(std::strtod(p, nullptr));
  } else if (std::is_signed<T>::value) {
    value = static_cast<T>(std::strtoll(p, nullptr, 10));
  } else {
    value = static_cast<T>(std::strtoull(p, nullptr, 10));
  }
  return static_cast<int>(n) + 1;
}

template int CRtspParser::parseValue<int64_t>(const char*, const char*, int64_t&);
template int CRtspParser::parseValue<uint64_t>(const char*, const char*, uint64_t&);
template int CRtspParser::parseValue<int>(const char*, const char*, int&);
template int CRtspParser::parseValue<uint32_t>(const char*, const char*, uint32_t&);
template int CRtspParser::parseValue<int16_t>(const char*, const char*, int16_t&);
template int CRtspParser::parseValue<uint16_t>(const char*, const char*, uint16_t&);
template int CRtspParser::parseValue<double>(const char*, const char*, double&);
template int CRtspParser::parseValue<float>(const char*, const char*, float&);

namespace {

template <class T>
int parsePair(const char* text, T& first, T& second) {
  first = second = 0;
  if (!text) return -1;
  const char* p = skipSpace(text);
  const int used = CRtspParser::parseValue(p, "-", first);
  if (p[used - 1] != '-') return -1;
  CRtspParser::parseValue(p + used, ";,:\r\n", second);
  return 0;
}

} // namespace

int CRtspParser::parseIntPair(const char* text, int& first, int& second) { return parsePair(text, first, second); }
int CRtspParser::parseDoublePair(const char* text, double& first, double& second) {
  return parsePair(text, first, second);
}
int CRtspParser::parseInt64Pair(const char* text, int64_t& first, int64_t& second) {
  return parsePair(text, first, second);
}

int CRtspParser::getContentLength(CStrParser& cursor) {
  int64_t length = 0;
  if (getTypedHeader(cursor, "Content-Length:", length) < 0) return 0;
  return length > INT_MAX ? INT_MAX : static_cast<int>(length);
}

int CRtspParser::getSession(char* buffer, CStrParser& cursor) {
  cursor.Reset();
  if (getHeaderValue("Session:", cursor, buffer, 1024) < 0) return -1;
  buffer[std::strcspn(buffer, " ;:,\r\n")] = 0;
  return 0;
}

int CRtspParser::getContent(CStrParser& cursor, RtspContent& content) {
  content.type.clear();
  content.body.clear();
  const int length = getContentLength(cursor);
  if (length <= 0) return -1;
  const char* text = cursor.GetBuffer();
  const char* blank = std::strstr(text, "\r\n\r\n");
  if (!blank) return -1;
  // The body is what the text holds of the announced length.
  const char* body = blank + 4;
  size_t n = std::strlen(body);
  const size_t wanted = static_cast<size_t>(length < rtspTextSize - 1 ? length : rtspTextSize - 1);
  if (n > wanted) n = wanted;
  content.body.assign(body, n);
  cursor.Reset();
  std::vector<char> type(rtspTextSize);
  if (getHeaderValue("Content-Type:", cursor, type.data(), rtspTextSize) >= 0) content.type = type.data();
  return 0;
}

int CRtspParser::getTransport(CStrParser& cursor, const void* identity, RtspTransportInfo& info,
                              const char* defaultSourceUrl) {
  info.clear();
  cursor.Reset();
  char value[4096];
  if (getHeaderValue("Transport:", cursor, value, sizeof value) < 0) {
    STREAMAPP_LOG_ID(identity, StreamSvr::CModuleLog::levelWarn, "Get transport fail, no Transport info!\n");
    return -1;
  }
  info.kind = findNoCase(cursor.GetBuffer(), "\r\nTransport: QZ") ? rtspTransportQZ : rtspTransportRtp;

  char address[128];
  const char* p;
  if (findNoCase(value, "AVP/TCP")) {
    info.type = rtspTransTcp;
    if ((p = findNoCase(value, "interleaved="))) parseIntPair(p + 12, info.serverPair[0], info.serverPair[1]);
    info.clientPair[0] = info.serverPair[0];
    info.clientPair[1] = info.serverPair[1];
  } else if (findNoCase(value, "multicast")) {
    info.type = rtspTransMulticast;
    info.multicast = 1;
    if ((p = findNoCase(value, "destination="))) {
      parseAddress(p + 12, address);
      info.destination = address;
    }
    if ((p = findNoCase(value, "port="))) {
      parseIntPair(p + 5, info.serverPair[0], info.serverPair[1]);
    } else if ((p = findNoCase(value, "client_port="))) {
      parseIntPair(p + 12, info.serverPair[0], info.serverPair[1]);
    }
    info.clientPair[0] = info.serverPair[0];
    info.clientPair[1] = info.serverPair[1];
    if ((p = findNoCase(value, "ttl="))) parseValue(p + 4, ";,\r\n", info.ttl);
  } else if (findNoCase(value, "AVP")) {
    info.type = findNoCase(value, "/QZTP") ? rtspTransQztp : rtspTransUdp;
    if ((p = findNoCase(value, "source="))) {
      parseAddress(p + 7, address);
      info.source = address;
    } else if (defaultSourceUrl && *defaultSourceUrl) {
      CSockAddrStorage source;
      if (parseUrl(identity, defaultSourceUrl, source) == 0 && source.GetHostName(address, sizeof address)) {
        info.source = address;
      }
    }
    if ((p = findNoCase(value, "server_port="))) parseIntPair(p + 12, info.serverPair[0], info.serverPair[1]);
    if ((p = findNoCase(value, "client_port="))) parseIntPair(p + 12, info.clientPair[0], info.clientPair[1]);
  } else {
    STREAMAPP_LOG_ID(identity, StreamSvr::CModuleLog::levelWarn, "Get transport fail, proto is unsupport!\n");
    return -1;
  }
  if ((p = findNoCase(value, "ssrc="))) {
    p += 5;
    while (*p && !std::isxdigit(static_cast<unsigned char>(*p))) ++p;
    uint32_t ssrc = 0;
    for (; std::isxdigit(static_cast<unsigned char>(*p)); ++p) {
      const int c = std::tolower(static_cast<unsigned char>(*p));
      ssrc = ssrc * 16 + static_cast<uint32_t>(std::isdigit(c) ? c - '0' : c - 'a' + 10);
    }
    info.ssrc = ssrc;
  }
  return 0;
}

int CRtspParser::parseAddress(const char* text, char* address) {
  address[0] = 0;
  if (!text) return 1;
  const size_t n = std::strcspn(text, "/\\,;");
  char token[32];
  const size_t kept = n < sizeof token - 1 ? n : sizeof token - 1;
  std::memcpy(token, text, kept);
  token[kept] = 0;
  if (kept > 0) {
    CStrParser host;
    host.Attach(token);
    if (host.ConsumeIPv4(address, 128) < 0) address[0] = 0;
  }
  return static_cast<int>(n) + 1;
}

int CRtspParser::parseUrl(const void* identity, const char* url, CSockAddrStorage& address) {
  const char* scheme = url ? findNoCase(url, "rtsp://") : nullptr;
  if (!scheme) {
    STREAMAPP_LOG_ID(identity, StreamSvr::CModuleLog::levelError, "only support rtsp protocol !\n");
    return -1;
  }
  CStrParser cursor;
  cursor.Attach(scheme + 7);
  char host[128];
  int family = -1;
  if (cursor.ConsumeIPv4(host, sizeof host, &family) < 0) {
    STREAMAPP_LOG_ID(identity, StreamSvr::CModuleLog::levelError, "parse ip failed\n");
    return -1;
  }
  if (family != 4 && family != 6) {
    STREAMAPP_LOG_ID(identity, StreamSvr::CModuleLog::levelError, "iptype = %d \n", family);
    return -1;
  }
  if (address.SetHost(host) < 0) {
    STREAMAPP_LOG_ID(identity, StreamSvr::CModuleLog::levelError, "parse ip failed\n");
    return -1;
  }
  unsigned long port = 554;
  if (cursor.ConsumeChar(':') >= 0) {
    const char* p = cursor.GetBuffer() + cursor.GetPosition();
    char* end = nullptr;
    port = std::isdigit(static_cast<unsigned char>(*p)) ? std::strtoul(p, &end, 10) : 0;
    if (!end || port > 65535) {
      STREAMAPP_LOG_ID(identity, StreamSvr::CModuleLog::levelError, "get ip port failed for iptype(%d)\n", family);
      return -1;
    }
  }
  address.SetPort(static_cast<unsigned short>(port));
  return 0;
}

int CRtspParser::getRange(CStrParser& cursor, RtspRangeInfo& range) {
  range.reset(rtspRangeNone);
  cursor.Reset();
  char value[4096];
  if (getHeaderValue("Range:", cursor, value, sizeof value) < 0) return -1;
  const char* p;
  if ((p = findNoCase(value, "npt="))) {
    range.kind = rtspRangeNpt;
    parseDoublePair(p + 4, range.start, range.end);
  } else if ((p = findNoCase(value, "clock="))) {
    range.kind = rtspRangeClock;
    parseClockRange(p + 6, range.clockBegin, range.clockEnd);
  } else if ((p = findNoCase(value, "byte="))) {
    range.kind = rtspRangeByte;
    parseInt64Pair(p + 5, range.byteStart, range.byteEnd);
  }
  return 0;
}

int CRtspParser::getRtpInfo(CStrParser& cursor, std::list<RtpInfoEntry>& entries, const std::list<TrackEntry>& tracks) {
  entries.clear();
  cursor.Reset();
  char value[4096];
  if (getHeaderValue("RTP-Info:", cursor, value, sizeof value) < 0) return -1;
  for (const char* p = value; *p;) {
    const size_t n = std::strcspn(p, ",\r\n");
    if (n > 0) {
      char item[1024];
      const size_t kept = n < sizeof item - 1 ? n : sizeof item - 1;
      std::memcpy(item, p, kept);
      item[kept] = 0;
      RtpInfoEntry entry;
      for (const TrackEntry& track : tracks) {
        if (std::strstr(item, track.control.c_str())) {
          entry.trackId = track.trackId;
          const char* q;
          if ((q = findNoCase(item, "seq="))) parseValue(q + 4, ";,\r\n", entry.seq);
          if ((q = findNoCase(item, "rtptime="))) parseValue(q + 8, ";,\r\n", entry.rtpTime);
          break;
        }
      }
      entries.push_back(entry);
    }
    p += n;
    if (*p) ++p;
  }
  return 0;
}

int CRtspParser::parseClockTime(const char* text, const char* delimiters, RtspClockTime& time) {
  time.clear();
  if (!text) return 0;
  const size_t n = std::strcspn(text, delimiters ? delimiters : "");
  char token[32];
  const size_t kept = n < sizeof token - 1 ? n : sizeof token - 1;
  std::memcpy(token, text, kept);
  token[kept] = 0;
  if (kept > 14) {
    std::sscanf(token, "%04d%02d%02dT%02d%02d%02d", &time.year, &time.month, &time.day, &time.hour, &time.minute,
                &time.second);
    if (token[15] == '.') std::sscanf(token + 15, ".%02d", &time.hundredths);
  }
  return static_cast<int>(n) + 1;
}

int CRtspParser::parseClockRange(const char* text, RtspClockTime& begin, RtspClockTime& end) {
  begin.clear();
  end.clear();
  if (!text) return -1;
  const char* p = skipSpace(text);
  const int used = parseClockTime(p, "-", begin);
  if (p[used - 1] != '-') return -1;
  parseClockTime(p + used, ";,:\r\n", end);
  return 0;
}

void CRtspParser::collectHeaders(const char* message, RtspHeaderList& list) {
  if (!message) return;
  const char* blank = std::strstr(message, "\r\n\r\n");
  if (!blank) return;
  RtspHeaderList lines;
  const char* line = std::strstr(message, "\r\n");
  // Each header line lies between the CR LF in front of it and the next one; the first line is the
  // request or status line.
  while (line && line < blank) {
    const char* start = line + 2;
    const char* next = std::strstr(start, "\r\n");
    const char* colon = static_cast<const char*>(std::memchr(start, ':', static_cast<size_t>(next - start)));
    if (colon) {
      RtspHeaderLine h;
      h.name.assign(start, colon);
      h.value.assign(colon + 1, next);
      lines.push_back(h);
    }
    line = next;
  }
  list.splice(list.begin(), lines);
}

char* CRtspParser::applyHeaderEdits(const RtspHeaderList& edits, char* message, const void* identity, int capacity) {
  if (!message || edits.empty()) return message;
  size_t length = std::strlen(message);
  for (const RtspHeaderLine& edit : edits) {
    const std::string key = edit.name + ":";
    const char* at = std::strstr(message, key.c_str());
    size_t pos = 0;
    size_t removed = 0;
    std::string insert;
    if (at) {
      const char* colon = at + edit.name.size();
      const char* lineEnd = std::strstr(colon, "\r\n");
      if (!lineEnd) break;
      switch (edit.op) {
      case 'r':
        pos = static_cast<size_t>(colon + 1 - message);
        removed = static_cast<size_t>(lineEnd - (colon + 1));
        insert = " " + edit.value;
        break;
      case 'p':
        pos = static_cast<size_t>(colon + 1 - message);
        insert = " " + edit.value;
        if (colon[1] != ' ') insert += ' ';
        break;
      case 'a':
        pos = static_cast<size_t>(lineEnd - message);
        insert = (lineEnd[-1] == ' ' ? "" : " ") + edit.value;
        break;
      default:
        continue;
      }
    } else {
      const char* blank = std::strstr(message, "\r\n\r\n");
      if (!blank) {
        STREAMAPP_LOG_ID(identity, StreamSvr::CModuleLog::levelError, "invalid head info \n");
        continue;
      }
      pos = static_cast<size_t>(blank + 2 - message);
      insert = edit.name + ": " + edit.value + "\r\n";
    }
    if (length - removed + insert.size() + 1 > static_cast<size_t>(capacity)) {
      STREAMAPP_LOG_ID(identity, StreamSvr::CModuleLog::levelError, "header edit %s does not fit, message len:%d\n",
                       edit.name.c_str(), static_cast<int>(length));
      continue;
    }
    std::memmove(message + pos + insert.size(), message + pos + removed, length - pos - removed + 1);
    std::memcpy(message + pos, insert.data(), insert.size());
    length = length - removed + insert.size();
  }
  return message;
}

} // namespace StreamApp
} // namespace Orvex
