/*
 * Handles the server's half of an RTSP exchange: parseRequest reads a client message into
 * RtspSessionInfo and returns a status code, and getReply turns status and record into the answer.
 * The two are tied by the CSeq, above all for SETUP, where parseRequest leaves a reply track that
 * getReply must find. Bodies, ranges and RTP-Info are taken from the reply fields of the record,
 * so these have to be filled in between the two calls. packResponse and getGenericReply build
 * short answers that depend on no method.
 */
#include "StreamApp/RtspRspParser.h"

#include "RtspText.h"
#include "StreamApp/RtspLog.h"

#include "NetFramework/StrParser.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <strings.h>

namespace Orvex {
namespace StreamApp {

using NetFramework::CStrParser;
using NetFramework::memMemCase;
using StreamSvr::CModuleLog;

namespace {

struct StatusEntry {
  int code;
  const char* phrase;
};

// Besides supplying phrases, this is the list of statuses that can be sent: getReply and
// packResponse return null for a code without an entry. A new status returned by parseRequest
// therefore needs a line here.
const StatusEntry kStatusTable[] = {
    {100, "Continue"},
    {200, "OK"},
    {201, "Created"},
    {250, "Low on Storage Space"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Moved Temporarily"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Time-out"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request-URI Too Large"},
    {415, "Unsupported Media Type"},
    {451, "Parameter Not Understood"},
    {452, "Conference Not Found"},
    {453, "Not Enough Bandwidth"},
    {454, "Session Not Found"},
    {455, "Method Not Valid in This State"},
    {456, "Header Field Not Valid for Resource"},
    {457, "Invalid Range"},
    {458, "Parameter Is Read-Only"},
    {459, "Aggregate operation not allowed"},
    {460, "Only aggregate operation allowed"},
    {461, "Unsupported transport"},
    {462, "Destination unreachable"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Time-out"},
    {505, "RTSP Version not supported"},
    {551, "Option not supported"},
};

// A session id nobody can guess from the server's clock: a random positive 63-bit number.
std::string makeSessionId() {
  unsigned long long id = 0;
  // std::random_device may throw when it cannot deliver numbers; the generator in the catch block
  // then supplies the id.
  try {
    std::random_device random;
    // Each draw gives 32 bits: the first is shifted into the upper half and the second fills the
    // lower half.
    id = (static_cast<unsigned long long>(random()) << 32) ^ random();
  } catch (...) {
    std::seed_seq seed{static_cast<unsigned>(std::time(nullptr)), static_cast<unsigned>(std::clock())};
    std::mt19937_64 fallback(seed);
    id = fallback();
  }
  // Clearing the top bit keeps the signed conversion below from printing a minus sign, and zero is
  // moved to 1 so that the id stays positive. The largest value has 19 digits, which fit the
  // buffer with the terminator.
  id &= 0x7fffffffffffffffULL;
  if (id == 0) id = 1;
  char text[24];
  std::snprintf(text, sizeof text, "%lld", static_cast<long long>(id));
  return text;
}

uint32_t makeSsrc() {
  std::srand(static_cast<unsigned>(std::time(nullptr)) & 0xff);
  return static_cast<uint32_t>(std::rand() & 0x7fff);
}

// Status line, CSeq, Server and Session; timeout (seconds) goes into the Session line when not negative.
void addReplyHead(CRtspText& text, int status, const char* reason, int cseq, const RtspSessionInfo& info,
                  int timeout) {
  // The header block stays open after this, so each caller has to add the blank line or a body
  // itself.
  text.add("RTSP/1.0 %d %s\r\nCSeq: %d\r\n", status, reason, cseq);
  if (!info.agent.empty()) text.add("Server:  %s\r\n", info.agent.c_str());
  if (!info.sessionId.empty()) {
    text.add("Session: %s", info.sessionId.c_str());
    // Joined to the id on the same line, as in "Session: 42;timeout=60", which is why the line end
    // is written separately.
    if (timeout >= 0) text.add(";timeout=%d", timeout);
    text.add("\r\n");
  }
}

} // namespace

CRtspRspParser::CRtspRspParser() : m_internal(new Internal) {}

CRtspRspParser::~CRtspRspParser() { delete m_internal; }

// Copies from the first RTSP URL up to a line end, space, comma or semicolon, so the protocol
// version behind the URL is not included. A null message or one without a URL gives an empty
// string, which parseRequest turns into an error status.
std::string CRtspRspParser::requestUrl(const char* message) {
  if (!message) return std::string();
  CStrParser cursor;
  cursor.Attach(message);
  if (cursor.LocateRtspUrl() < 0) return std::string();
  char url[256];
  cursor.ConsumeUntilAny("\r\n;, ", url, sizeof url);
  return url;
}

// Returns null for a status outside the table; callers use that as their validity test.
const char* CRtspRspParser::getReasonPhrase(int status) {
  for (const StatusEntry& e : kStatusTable) {
    if (e.code == status) return e.phrase;
  }
  return nullptr;
}

// Returns the RTSP status to answer with and writes no reply text itself. Some fields, such as the
// collected headers, are stored before the later checks, so an error status does not mean the
// record is unchanged.
int CRtspRspParser::parseRequest(const char* message, RtspSessionInfo& info, int cseq, int method) {
  if (!message) return 454;
  CStrParser cursor;
  cursor.Attach(message);
  // Once the session has an id, these methods must repeat it exactly or get 454. Before the first
  // SETUP the id is empty and nothing is compared. The range test depends on the order of the
  // method constants, so reordering them changes which methods are checked.
  if (method >= rtspDescribe && method <= rtspPause && !info.sessionId.empty()) {
    char session[1024];
    if (getSession(session, cursor) < 0 || info.sessionId != session) return 454;
  }

  switch (method) {
  case rtspOptions:
    info.optionsRequest.cseq = cseq;
    collectInto(info.optionsRequest.headers, message);
    return 200;

  case rtspDescribe: {
    collectInto(info.describeRequest.headers, message);
    const std::string url = requestUrl(message);
    // Checked before the session URL is assigned, so a request without a URL cannot wipe the one
    // already stored.
    if (url.empty()) return 503;
    info.url = url;
    info.describeRequest.cseq = cseq;
    return 200;
  }

  case rtspSetup: {
    TrackEntry track;
    if (getTransport(cursor, m_internal, track.transport, "") < 0) return 461;
    const std::string url = requestUrl(message);
    if (url.empty()) return 503;
    // The 9 skips "/trackID=", so a URL ending in "/trackID=2" gives track 2. A slash, ampersand
    // or question mark ends the number, and without the marker the id keeps its initial value.
    if (const char* id = memMemCase(url.c_str(), url.c_str() + url.size(), "/trackID=")) {
      parseValue(id + 9, "/&?", track.trackId);
    }
    track.cseq = cseq;
    // Key management is optional, but a header that is present must name mikey with data, or the
    // request is refused with 400. The message goes through redactSecrets before it is logged
    // because it can carry that key data.
    if (const char* keyMgmt = memMemCase(message, message + std::strlen(message), "keymgmt: ")) {
      keyMgmt += 9;
      const char* proto = memMemCase(keyMgmt, keyMgmt + std::strlen(keyMgmt), "prot=mikey; data=");
      if (!proto) {
        STREAMAPP_LOG_ID(m_internal, CModuleLog::levelError,
                         "can't find proto value,client invalid setup request:%s\n", redactSecrets(message).c_str());
        return 400;
      }
      track.keyMgmt = 1;
    }
    // Added only after the checks above, so a refused SETUP leaves neither a request track nor a
    // reply track.
    info.requestTracks.push_back(track);

    // Prepares the answer under the same CSeq, starting from the transport the client asked for.
    // The timeout of -1 makes getReply omit the timeout part unless it is changed before then.
    ReplyTrackEntry reply;
    reply.cseq = cseq;
    reply.transport = track.transport;
    reply.timeout = -1;
    reply.trackId = 0;
    reply.transport.ssrc = makeSsrc();
    info.replyTracks.push_back(reply);
    // Created with the first track and kept for later ones, so all tracks of the presentation
    // share one session.
    if (info.sessionId.empty()) info.sessionId = makeSessionId();
    return 200;
  }

  case rtspPlay: {
    collectInto(info.playRequest.headers, message);
    getRange(cursor, info.playRequest.range);
    const std::string url = requestUrl(message);
    if (url.empty()) return 404;
    info.playRequest.url = url;
    info.playRequest.scaleFlag = 0;
    char speed[256];
    // getRange has already worked on this cursor, so it is reset before the search for Speed.
    cursor.Reset();
    // Speed takes precedence over Scale, and the flag records which was used. "Speed: full" is
    // stored as 0.0 with flag 0, "Scale: 2" as 2.0 with flag 1, and neither header as 1.0 with
    // flag 0. The client's getRequest writes its header from the same coding.
    if (getHeaderValue("\r\nSpeed: ", cursor, speed, sizeof speed) >= 0 && speed[0]) {
      if (strcasecmp(speed, "full") == 0) {
        info.playRequest.scale = 0.0;
      } else {
        getHeaderDouble(cursor, "\r\nSpeed: ", info.playRequest.scale);
      }
    } else {
      double scale = 1.0;
      if (getHeaderDouble(cursor, "\r\nScale: ", scale) < 0) {
        info.playRequest.scale = 1.0;
      } else {
        info.playRequest.scale = scale;
        info.playRequest.scaleFlag = 1;
      }
    }
    info.playRequest.cseq = cseq;
    // The requested range is the default answer, which may be overwritten before getReply.
    // Clearing the RTP-Info keeps entries of an earlier PLAY out of this reply.
    info.playReply.range = info.playRequest.range;
    info.playReply.rtpInfo.clear();
    return 200;
  }

  case rtspPause:
    info.pauseRequest.cseq = cseq;
    return 200;

  case rtspTeardown: {
    const std::string url = requestUrl(message);
    if (url.empty()) return 404;
    info.teardownRequest.url = url;
    info.teardownRequest.cseq = cseq;
    return 200;
  }

  case rtspSetParameter:
  case rtspGetParameter: {
    info.paramRequest.cseq = cseq;
    RtspContent content;
    // The result is not examined, so a parameter request without a body is still accepted with
    // 200.
    getContent(cursor, content);
    info.paramRequest.contentType = content.type;
    info.paramRequest.body = content.body;
    collectInto(info.paramRequest.headers, message);
    return 200;
  }

  default:
    return 551;
  }
}

// Returns null when the method or status is not supported, or when a SETUP has no matching reply
// track. Only the method's own header edits are applied here, not the common ones.
char* CRtspRspParser::getReply(int status, int method, int cseq, RtspSessionInfo& info) {
  if (method == rtspAnnounce) return nullptr;
  if (method < 0 || method > rtspAnnounce) {
    STREAMAPP_LOG_ID(m_internal, CModuleLog::levelWarn, "get reply fail! method is unsupported!\n");
    return nullptr;
  }
  const char* reason = getReasonPhrase(status);
  if (!reason) {
    STREAMAPP_LOG_ID(m_internal, CModuleLog::levelWarn, "status_code is no supported!\n");
    return nullptr;
  }

  const ReplyTrackEntry* track = nullptr;
  if (method == rtspSetup) {
    // A SETUP that parseRequest refused has added no entry under its CSeq, so this finds nothing
    // and gives null; getGenericReply can send the error since it needs no track.
    for (const ReplyTrackEntry& t : info.replyTracks) {
      if (t.cseq == cseq) {
        track = &t;
        break;
      }
    }
    if (!track) {
      STREAMAPP_LOG_ID(m_internal, CModuleLog::levelWarn, "get setup reply fail, setup request parser fail!\n");
      return nullptr;
    }
    if (track->transport.type < rtspTransTcp || track->transport.type > rtspTransMulticast) {
      STREAMAPP_LOG_ID(m_internal, CModuleLog::levelWarn, "Get setup reply fail, Unsupported transport \n");
      return nullptr;
    }
  }

  CRtspText text;
  // The pointer is set only for SETUP, so only a SETUP reply can carry a session timeout.
  addReplyHead(text, status, reason, cseq, info, track ? track->timeout : -1);

  const RtspHeaderList* edits = nullptr;
  switch (method) {
  case rtspOptions:
    text.add("Server: %s\r\n", "Rtsp Server/3.0");
    // Announces the start of the recording as an open range, with nothing behind the dash, and
    // only when a date is known.
    if (info.optionsReply.startTime.hasDate()) {
      text.add("Range: clock=");
      text.addClockTime(info.optionsReply.startTime);
      text.add("-\r\n");
    }
    text.add("Public:");
    // The loop puts a comma behind each name, so the last method is written on its own without
    // one.
    for (int m = rtspOptions; m <= rtspGetParameter; ++m) text.add(" %s,", StreamSvr::getRtspMethodName(m));
    text.add(" %s\r\n", StreamSvr::getRtspMethodName(rtspAnnounce));
    text.add("\r\n");
    edits = &info.optionsReply.headers;
    break;

  case rtspDescribe:
    text.add("x-Accept-Dynamic-Rate: 1\r\n");
    // The trailing slash makes relative track URLs resolve below the stream: "trackID=1" against
    // "live/" gives "live/trackID=1", while against "live" it would replace that last part.
    text.add("Content-Base: %s/\r\n", info.url.c_str());
    text.add("Cache-Control: must-revalidate\r\n");
    text.addBody(info.describeReply.contentType, info.describeReply.body);
    edits = &info.describeReply.headers;
    break;

  case rtspSetup: {
    const RtspTransportInfo& t = track->transport;
    const char* prefix = transportPrefix(t);
    switch (t.type) {
    case rtspTransTcp:
    case rtspTransInterleaved:
      // The channels come from serverPair, not from the client's pair, so serverPair must hold the
      // agreed numbers by now.
      text.add("Transport: %s/AVP/TCP;unicast;interleaved=%d-%d;ssrc=%08X\r\n", prefix, t.serverPair[0],
               t.serverPair[1], t.ssrc);
      break;
    case rtspTransUdp:
      text.add("Transport: %s/AVP/UDP;unicast;client_port=%d-%d;server_port=%d-%d;ssrc=%08X\r\n", prefix,
               t.clientPair[0], t.clientPair[1], t.serverPair[0], t.serverPair[1], t.ssrc);
      break;
    case rtspTransQztp:
      text.add("Transport: %s/AVP/QZTP;unicast;source=%s;server_port=%d-%d;ssrc=%08X\r\n", prefix, t.source.c_str(),
               t.serverPair[0], t.serverPair[1], t.ssrc);
      break;
    default: // multicast
      text.add("Transport: %s/AVP;multicast", prefix);
      // A second port above zero gives a pair such as "port=5000-5001"; otherwise only the single
      // port is named.
      if (t.clientPair[1] > 0) {
        text.add(";destination=%s;port=%d-%d;ttl=%d", t.destination.c_str(), t.clientPair[0], t.clientPair[1], t.ttl);
      } else {
        text.add(";destination=%s;port=%d;ttl=%d", t.destination.c_str(), t.clientPair[0], t.ttl);
      }
      text.add(";ssrc=%08X\r\n", t.ssrc);
      break;
    }
    text.add("x-Dynamic-Rate: 1\r\n");
    text.add("\r\n");
    break;
  }

  case rtspPlay:
    text.addRangeLine(info.playReply.range, false);
    // The header is left out altogether when there are no entries. Several tracks share one line,
    // separated by commas, and an entry with a negative track id is reported under the session
    // URL.
    if (!info.playReply.rtpInfo.empty()) {
      text.add("RTP-Info: ");
      bool first = true;
      for (const RtpInfoEntry& e : info.playReply.rtpInfo) {
        if (!first) text.add(",");
        first = false;
        if (e.trackId >= 0) {
          text.add("url=trackID=%d;seq=%u;rtptime=%u", e.trackId, static_cast<unsigned>(e.seq), e.rtpTime);
        } else {
          text.add("url=%s;seq=%u;rtptime=%u", info.url.c_str(), static_cast<unsigned>(e.seq), e.rtpTime);
        }
      }
      text.add("\r\n");
    }
    text.add("\r\n");
    edits = &info.playReply.headers;
    break;

  case rtspPause:
  case rtspTeardown:
    text.add("\r\n");
    break;

  default: // the parameter methods
    text.addBody(info.paramReply.contentType, info.paramReply.body);
    edits = &info.paramReply.headers;
    break;
  }

  char* reply = text.release(m_internal, "reply of method", method);
  if (reply && edits) applyHeaderEdits(*edits, reply, m_internal);
  return reply;
}

// The log identity is passed in, and no method or track is needed. For 301 and 302 info.url is
// sent as the new location, so the caller must put the target there first.
char* CRtspRspParser::packResponse(const void* identity, RtspSessionInfo& info, int status, int cseq) {
  const char* reason = getReasonPhrase(status);
  if (!reason) {
    STREAMAPP_LOG_ID(identity, CModuleLog::levelWarn, "status_code is no supported!\n");
    return nullptr;
  }
  CRtspText text;
  addReplyHead(text, status, reason, cseq, info, -1);
  if (status == 301 || status == 302) text.add("Location:%s\r\n", info.url.c_str());
  text.add("\r\n");
  return text.release(identity, "reply of status", status);
}

// Adds the common header edits that packResponse leaves out, and passes on its null for an unknown
// status.
char* CRtspRspParser::getGenericReply(int cseq, int status, RtspSessionInfo& info) {
  char* reply = packResponse(m_internal, info, status, cseq);
  if (reply) applyHeaderEdits(info.commonHeaders, reply, m_internal);
  return reply;
}

} // namespace StreamApp
} // namespace Orvex
