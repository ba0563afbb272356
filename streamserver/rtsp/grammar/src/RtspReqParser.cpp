/*
 * Builds the client's RTSP requests and reads the server's replies, with RtspSessionInfo as the
 * state shared by both directions. getRequest writes the CSeq of a request into the session
 * record, and parseResponse uses that number to decide whether a reply belongs to it. What a reply
 * teaches, such as a new base URL, the session id or the negotiated channels, goes back into the
 * record and shapes the requests that follow. SETUP is sent once per track, so requestTracks has
 * to be filled before the first one is asked for.
 */
#include "StreamApp/RtspReqParser.h"

#include "RtspText.h"
#include "StreamApp/RtspLog.h"

#include "NetFramework/StrParser.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace Orvex {
namespace StreamApp {

using NetFramework::CStrParser;
using StreamSvr::CModuleLog;

namespace {

// Leaves the header block open, so the caller adds its own headers and then the blank line. The
// Session line appears only once an id is known, which for a client is after the first SETUP reply
// has been parsed.
void addRequestHead(CRtspText& text, int method, const std::string& url, int cseq, const RtspSessionInfo& info) {
  text.add("%s %s RTSP/1.0\r\nCSeq: %u\r\n", StreamSvr::getRtspMethodName(method), url.c_str(),
           static_cast<unsigned>(cseq));
  if (!info.agent.empty()) text.add("User-Agent: %s\r\n", info.agent.c_str());
  if (!info.sessionId.empty()) text.add("Session: %s\r\n", info.sessionId.c_str());
}

// The URL of a track's SETUP: its control URL when absolute, else the session URL with the control
// text behind it.
std::string setupUrl(const TrackEntry& track, const std::string& base) {
  // The scheme may stand anywhere in the control text for it to count as absolute. Both kinds of
  // result are cut to 1023 characters.
  if (track.control.find("rtsp://") != std::string::npos) return track.control.substr(0, 1023);
  std::string url = base;
  // A track with a negative id is set up on the session URL itself. Otherwise exactly one slash is
  // ensured: a base ending in "live" or in "live/" and the control "trackID=1" both end in
  // "live/trackID=1".
  if (track.trackId >= 0) {
    if (url.empty() || url.back() != '/') url += '/';
    url += track.control;
  }
  return url.substr(0, 1023);
}

} // namespace

CRtspReqParser::CRtspReqParser() : m_internal(new Internal) {}

CRtspReqParser::~CRtspReqParser() { delete m_internal; }

// Returns the finished message, or null for a null record, an unsupported method, a SETUP with no
// usable track, or when release yields nothing. The CSeq is stored before the text is released, so
// a null from release still leaves the new number in the record.
char* CRtspReqParser::getRequest(int method, int cseq, RtspSessionInfo* info) {
  if (!info) {
    STREAMAPP_LOG_ID(m_internal, CModuleLog::levelWarn, "RtspInfo is null \n");
    return nullptr;
  }
  if (method < 0 || method > rtspAnnounce) {
    STREAMAPP_LOG_ID(m_internal, CModuleLog::levelWarn, "get request fail! method is unsupported!\n");
    return nullptr;
  }
  if (method == rtspAnnounce) return nullptr;

  CRtspText text;
  // Stays null for SETUP and PAUSE, which therefore receive only the common header edits at the
  // end.
  const RtspHeaderList* edits = nullptr;
  switch (method) {
  case rtspOptions:
    info->optionsRequest.cseq = cseq;
    addRequestHead(text, method, info->url, cseq, *info);
    edits = &info->optionsRequest.headers;
    break;

  case rtspDescribe:
    info->describeRequest.cseq = cseq;
    addRequestHead(text, method, info->url, cseq, *info);
    text.add("Accept: application/sdp\r\n");
    edits = &info->describeRequest.headers;
    break;

  case rtspSetup: {
    // Each successful SETUP call uses up one track. With two tracks, indexes 0 and 1 give requests
    // and a third call, at index 2, gives null.
    if (info->nextTrackIndex < 0 || info->nextTrackIndex >= static_cast<int>(info->requestTracks.size())) {
      STREAMAPP_LOG_ID(m_internal, CModuleLog::levelWarn, "get setup request fail! no track left, index:%d\n",
                       info->nextTrackIndex);
      return nullptr;
    }
    TrackEntry& track = *std::next(info->requestTracks.begin(), info->nextTrackIndex);
    const RtspTransportInfo& t = track.transport;
    if (t.type < rtspTransTcp || t.type > rtspTransMulticast) {
      STREAMAPP_LOG_ID(m_internal, CModuleLog::levelWarn, "get setup request fail! proto is unsupported!\n");
      return nullptr;
    }
    // Written through the reference into the stored track, because parseResponse finds the track
    // again by this number. Both updates come after the transport check, so a rejected track stays
    // the next one in line.
    track.cseq = cseq;
    ++info->nextTrackIndex;
    addRequestHead(text, method, setupUrl(track, info->url), cseq, *info);
    const char* prefix = transportPrefix(t);
    const unsigned first = static_cast<unsigned>(t.clientPair[0]);
    const unsigned second = static_cast<unsigned>(t.clientPair[1]);
    // The pair means interleaved channel numbers for the TCP types and ports for UDP. The range
    // check above is what lets the default branch stand for multicast alone.
    switch (t.type) {
    case rtspTransTcp:
    case rtspTransInterleaved:
      text.add("Transport: %s/AVP/TCP;unicast;interleaved=%u-%u\r\n", prefix, first, second);
      break;
    case rtspTransUdp:
      text.add("Transport: %s/AVP/UDP;unicast;client_port=%u-%u\r\n", prefix, first, second);
      break;
    case rtspTransQztp:
      text.add("Transport: %s/AVP/QZTP;unicast\r\n", prefix);
      break;
    default: // multicast
      text.add("Transport: %s/AVP;multicast", prefix);
      // With a known group address the client names address, ports and ttl itself; otherwise it
      // offers only its port pair.
      if (!t.destination.empty()) {
        text.add(";destination=%s;port=%u-%u;ttl=%d", t.destination.c_str(), first, second, t.ttl);
      } else {
        text.add(";client_port=%u-%u", first, second);
      }
      text.add("\r\n");
      break;
    }
    break;
  }

  case rtspPlay: {
    RtspSessionInfo::PlayRequest& play = info->playRequest;
    play.cseq = cseq;
    addRequestHead(text, method, play.url.empty() ? info->url : play.url, cseq, *info);
    // Normal speed, 1.0, is left out. The flag picks the header name and 0.0 is the code for
    // "full": 2.0 with the flag set gives "Scale: 2.000", and 0.0 with it clear gives "Speed:
    // full".
    if (play.scale != 1.0) {
      text.add("%s", play.scaleFlag ? "Scale: " : "Speed: ");
      if (play.scale == 0.0) {
        text.add("full\r\n");
      } else {
        text.add("%.3f\r\n", play.scale);
      }
    }
    text.addRangeLine(play.range, true);
    edits = &play.headers;
    break;
  }

  case rtspPause:
    info->pauseRequest.cseq = cseq;
    addRequestHead(text, method, info->url, cseq, *info);
    break;

  case rtspTeardown:
    info->teardownRequest.cseq = cseq;
    addRequestHead(text, method, info->teardownRequest.url.empty() ? info->url : info->teardownRequest.url, cseq,
                   *info);
    edits = &info->teardownRequest.headers;
    break;

  default: // the parameter methods carry their body
    info->paramRequest.cseq = cseq;
    addRequestHead(text, method, info->url, cseq, *info);
    text.addBody(info->paramRequest.contentType, info->paramRequest.body);
    edits = &info->paramRequest.headers;
    break;
  }
  // Ends the header block of the methods without a body. After a parameter body these two bytes
  // would trail behind the message content.
  if (method != rtspSetParameter && method != rtspGetParameter) text.add("\r\n");

  char* request = text.release(m_internal, "request of method", method);
  if (!request) return nullptr;
  // Edits work on the finished message, so they have to follow release. The method's own list is
  // applied first and the common list runs over its result.
  if (edits) applyHeaderEdits(*edits, request, m_internal);
  applyHeaderEdits(info->commonHeaders, request, m_internal);
  return request;
}

// Unlike getRequest, this takes the CSeq already stored in paramRequest and applies no header
// edits, so the caller must set the number beforehand.
char* CRtspReqParser::packParameter(int method, RtspSessionInfo& info) {
  if (method != rtspSetParameter && method != rtspGetParameter) {
    STREAMAPP_LOG_ID(m_internal, CModuleLog::levelWarn, "get request fail! method is unsupported!\n");
    return nullptr;
  }
  CRtspText text;
  addRequestHead(text, method, info.url, info.paramRequest.cseq, info);
  text.addBody(info.paramRequest.contentType, info.paramRequest.body);
  return text.release(m_internal, "request of method", method);
}

// Returns 0 when the caller may go on reading the reply and -1 for an unreadable status line or a
// redirect. Zero does not mean success: a 404 also gives 0.
int CRtspReqParser::parseStatusLine(const char* reply, RtspSessionInfo& info) {
  const char* lineEnd = std::strchr(reply, '\n');
  // The search stops at the first line end, so a space in a later header cannot be taken for the
  // one before the status code.
  const char* space = static_cast<const char*>(
      std::memchr(reply, ' ', lineEnd ? static_cast<size_t>(lineEnd - reply) : std::strlen(reply)));
  if (!space) return -1;
  while (*space && std::isspace(static_cast<unsigned char>(*space))) ++space;
  if (!std::isdigit(static_cast<unsigned char>(*space))) return -1;
  const unsigned long status = std::strtoul(space, nullptr, 10);

  // Only a DESCRIBE reply may move the session URL this way, and the test uses info.currentMethod,
  // which must be set by the time the reply is parsed.
  if (info.currentMethod == rtspDescribe) {
    if (const char* base = findNoCase(reply, "Content-Base: ")) {
      base += 14;
      const char* end = std::strstr(base, "\r\n");
      std::string value(base, end ? static_cast<size_t>(end - base) : std::strlen(base));
      if (value.size() > 1022) value.resize(1022);
      if (value.find("rtsp://") != std::string::npos) {
        info.url = value;
      } else {
        const size_t scheme = info.url.find("rtsp://");
        const size_t slash = scheme == std::string::npos ? std::string::npos : info.url.find('/', scheme + 7);
        if (slash != std::string::npos) {
          info.url = info.url.substr(0, slash) + (value.empty() || value[0] != '/' ? "/" : "") + value;
        }
      }
    }
  }
  // The new location becomes the session URL for later requests, and -1 keeps the caller from
  // reading this reply any further.
  if (status == 301 || status == 302) {
    CStrParser cursor;
    cursor.Attach(reply);
    char location[1024];
    if (getHeaderValue("Location:", cursor, location, sizeof location) >= 0) info.url = location;
    return -1;
  }
  return 0;
}

// A reply whose CSeq does not match the stored request is ignored and still returns 0, so 0 alone
// does not show that the record was updated.
int CRtspReqParser::parseResponse(int method, const char* reply, int cseq, RtspSessionInfo* info) {
  if (!reply || !info) {
    STREAMAPP_LOG_ID(m_internal, CModuleLog::levelWarn, "RtspInfo is null !\n");
    return -1;
  }
  CStrParser cursor;
  cursor.Attach(reply);
  switch (method) {
  case rtspOptions: {
    if (cseq != info->optionsRequest.cseq) return 0;
    RtspSessionInfo::OptionsReply& options = info->optionsReply;
    const char* publicAt = findNoCase(reply, "\r\nPublic:");
    if (!publicAt) {
      STREAMAPP_LOG_ID(m_internal, CModuleLog::levelWarn, "parse option reply fail! no public info!\n");
      return -1;
    }
    // The count starts afresh for each reply: the table has room for each method once.
    options.methodCount = 0;
    // Methods are stored in the order of their constants, not in the order the server listed them.
    for (int m = rtspOptions; m <= rtspAnnounce; ++m) {
      if (findNoCase(publicAt, StreamSvr::getRtspMethodName(m))) options.methods[options.methodCount++] = m;
    }
    if (const char* clock = findNoCase(reply, "Range: clock=")) {
      RtspClockTime end;
      // Only the start of the clock range is kept; the end is read into a local and dropped.
      parseClockRange(clock + 13, options.startTime, end);
    }
    collectInto(options.headers, reply);
    return 0;
  }

  case rtspDescribe: {
    if (cseq != info->describeRequest.cseq) return 0;
    info->describeReply.extra.clear();
    // Stays 0 when parseStatusLine refuses the reply, so a redirect returns 0 with the previous
    // content type and body untouched.
    int result = 0;
    if (parseStatusLine(reply, *info) == 0) {
      RtspContent content;
      result = getContent(cursor, content);
      info->describeReply.contentType = content.type;
      info->describeReply.body = content.body;
    }
    if (result == 0) collectInto(info->describeReply.headers, reply);
    return result;
  }

  case rtspSetup: {
    TrackEntry* request = nullptr;
    for (TrackEntry& t : info->requestTracks) {
      if (t.cseq == cseq) {
        request = &t;
        break;
      }
    }
    if (!request || parseStatusLine(reply, *info) < 0) return 0;
    ReplyTrackEntry track;
    track.cseq = cseq;
    getTransport(cursor, m_internal, track.transport, info->url.c_str());
    track.timeout = 0;
    track.trackId = request->trackId;
    // Outside multicast the server's choice wins: if 0-1 was requested and the reply says 2-3, the
    // request track is changed to 2-3 as well.
    if (track.transport.type != rtspTransMulticast &&
        (track.transport.clientPair[0] != request->transport.clientPair[0] ||
         track.transport.clientPair[1] != request->transport.clientPair[1])) {
      STREAMAPP_LOG_ID(m_internal, CModuleLog::levelWarn,
                       "cli_rtp_channel or cli_rtcp_channel is not same as expected!\n");
      request->transport.clientPair[0] = track.transport.clientPair[0];
      request->transport.clientPair[1] = track.transport.clientPair[1];
    }
    info->replyTracks.push_back(track);
    // The first SETUP reply that carries an id fixes the session; replies for further tracks leave
    // id and timeout alone. A missing or non-numeric timeout is stored as 0, while "timeout=60"
    // gives 60.
    if (info->sessionId.empty()) {
      char session[1024];
      if (getSession(session, cursor) == 0) info->sessionId = session;
      info->sessionTimeout = 0;
      if (const char* timeout = findNoCase(reply, "timeout=")) {
        timeout += 8;
        if (std::isdigit(static_cast<unsigned char>(*timeout))) {
          info->sessionTimeout = static_cast<int>(std::strtoul(timeout, nullptr, 10));
        }
      }
    }
    return 0;
  }

  case rtspPlay:
    if (cseq != info->playRequest.cseq) return 0;
    getRange(cursor, info->playReply.range);
    getRtpInfo(cursor, info->playReply.rtpInfo, info->requestTracks);
    collectInto(info->playReply.headers, reply);
    return 0;

  case rtspPause:
  case rtspTeardown:
    return 0;

  case rtspSetParameter:
  case rtspGetParameter: {
    if (cseq != info->paramRequest.cseq) return 0;
    RtspContent content;
    // The result is not looked at, so unlike DESCRIBE a parameter reply returns 0 whatever
    // getContent reports.
    getContent(cursor, content);
    info->paramReply.contentType = content.type;
    info->paramReply.body = content.body;
    collectInto(info->paramReply.headers, reply);
    return 0;
  }

  case rtspAnnounce:
    return -1;

  default:
    STREAMAPP_LOG_ID(m_internal, CModuleLog::levelError, "unsupport method: %d\n", method);
    return -1;
  }
}

} // namespace StreamApp
} // namespace Orvex
