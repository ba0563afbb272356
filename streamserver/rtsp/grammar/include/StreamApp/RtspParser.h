// The RTSP grammar that both directions share: framing of a received message, header lookup, the
// number, pair and time forms of header values, the structured headers (Session, Content-Type with
// the body, Transport, Range, RTP-Info), the host and port of an "rtsp://" URL, and the collection
// and editing of header lines.
#ifndef ORVEX_STREAMAPP_RTSPPARSER_H
#define ORVEX_STREAMAPP_RTSPPARSER_H

#include "StreamSvr/NameTables.h"

#include <cstdint>
#include <list>
#include <string>

namespace Orvex {
namespace NetFramework {
class CStrParser;
class CSockAddrStorage;
} // namespace NetFramework

namespace StreamApp {

using StreamSvr::RtspMethod;
using StreamSvr::rtspOptions;
using StreamSvr::rtspDescribe;
using StreamSvr::rtspSetup;
using StreamSvr::rtspPlay;
using StreamSvr::rtspPause;
using StreamSvr::rtspTeardown;
using StreamSvr::rtspSetParameter;
using StreamSvr::rtspGetParameter;
using StreamSvr::rtspAnnounce;

// Method id of a reply, and of "no request in progress".
enum { rtspReply = 9 };

// Sizes of the text buffers of the RTSP layer.
enum {
  rtspMessageBufferSize = 65541, // a received message and its terminating zero, with room to spare
  rtspMaxMessageLength = 65539,
  rtspTextSize = 32768 // a built request or reply, terminating zero included
};

// Results of CRtspParser::preParse.
enum { rtspRequest = 0, rtspResponse = 1, rtspIncomplete = 2, rtspBadMessage = 3 };

// The head of a framed message.
struct RtspMessageHead {
  int method = rtspReply;
  int cseq = 0;
  int status = 0; // replies only
};

// Transport kinds: the maker's private packets, or standard RTP.
enum { rtspTransportQZ = 0, rtspTransportRtp = 2 };

// Transport types.
enum {
  rtspTransTcp = 0, // interleaved on the RTSP connection
  rtspTransUdp = 1,
  rtspTransQztp = 2, // the private UDP transport, profile "AVP/QZTP"
  rtspTransInterleaved = 3, // as 0; set only by the session
  rtspTransMulticast = 4
};

struct RtspTransportInfo {
  uint32_t ssrc = 0;
  int kind = 0;
  int type = 0;
  uint8_t multicast = 0;
  std::string destination; // at most 127 characters
  int serverPair[2] = {0, 0}; // server ports, interleaved channels or multicast ports
  int clientPair[2] = {0, 0};
  int ttl = 0;
  std::string source; // at most 127 characters

  void clear() { *this = RtspTransportInfo(); }
};

// A calendar time of the "clock" range form; a year of 0 means no time.
struct RtspClockTime {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int hundredths = 0;

  void clear() { *this = RtspClockTime(); }
  bool hasDate() const { return year > 0 && month > 0 && day > 0; }
};

enum { rtspRangeNpt = 0, rtspRangeClock = 1, rtspRangeByte = 2, rtspRangeNone = 4 };

// A Range header: only the values of its kind mean anything.
struct RtspRangeInfo {
  int kind = rtspRangeNone;
  double start = 0.0; // npt, seconds
  double end = -1.0;
  int64_t byteStart = 0;
  int64_t byteEnd = -1;
  RtspClockTime clockBegin;
  RtspClockTime clockEnd;

  // Kind as given, start 0.0 and end -1.0 (open).
  void reset(int rangeKind) {
    *this = RtspRangeInfo();
    kind = rangeKind;
  }
};

struct RtpInfoEntry {
  int trackId = -1; // -1: the item named no known track
  uint32_t rtpTime = 0;
  uint16_t seq = 0;
};

// One header line. op is used only by edit lists: 'a' append, 'p' prepend, 'r' replace.
struct RtspHeaderLine {
  std::string name;
  std::string value;
  char op = 'r';
};
typedef std::list<RtspHeaderLine> RtspHeaderList;

// Content type and body of a message.
struct RtspContent {
  std::string type;
  std::string body;
};

struct TrackEntry;

class CRtspParser {
public:
  CRtspParser();
  virtual ~CRtspParser();
  CRtspParser(const CRtspParser&) = delete;
  CRtspParser& operator=(const CRtspParser&) = delete;

  // Frames a received text: rtspRequest, rtspResponse, rtspIncomplete or rtspBadMessage. On a request
  // or reply length becomes the length of the whole message; when the blank line is still missing, 0;
  // when the body is still missing, the total needed. The text is kept until the next call.
  int preParse(const char* data, int& length, RtspMessageHead& head);
  // The text held by the last preParse; -1 when none is held.
  int getMessage(const char*& text) const;
  int getMessageLength() const { return m_length; }

  // Searches name (any case, anywhere) from the cursor on and copies the value behind it, up to the
  // line end, into buffer (at most capacity - 1 characters). Returns the full length of the value,
  // -1 when the name is absent. An empty value reads the next line.
  static int getHeaderValue(const char* name, NetFramework::CStrParser& cursor, char* buffer, int capacity);
  // Typed values of a header, searched from the start of the text: 0, or -1 when absent.
  static int getHeaderUInt(NetFramework::CStrParser& cursor, const char* name, uint32_t& value);
  static int getHeaderInt(NetFramework::CStrParser& cursor, const char* name, int& value);
  static int getHeaderUShort(NetFramework::CStrParser& cursor, const char* name, uint16_t& value);
  static int getHeaderDouble(NetFramework::CStrParser& cursor, const char* name, double& value);

  // Reads the token of text up to the first delimiter: from its first digit on as a number (so never
  // negative); an empty token leaves value alone; a token without a number gives -1 as T. Returns the
  // token's length plus one.
  template <class T>
  static int parseValue(const char* text, const char* delimiters, T& value);

  // "first-second": both 0 first; 0 when a second value was present, else -1 with only the first set.
  static int parseIntPair(const char* text, int& first, int& second);
  static int parseDoublePair(const char* text, double& first, double& second);
  static int parseInt64Pair(const char* text, int64_t& first, int64_t& second);

  // The value of "Content-Length:", 0 when absent, -1 when it holds no number.
  static int getContentLength(NetFramework::CStrParser& cursor);
  // The Session value cut before its parameters; buffer holds 1024 characters.
  static int getSession(char* buffer, NetFramework::CStrParser& cursor);
  // Content-Type and the body behind the blank line; -1 without a body.
  static int getContent(NetFramework::CStrParser& cursor, RtspContent& content);
  // The Transport header; defaultSourceUrl (may be null) names the source when the header does not.
  static int getTransport(NetFramework::CStrParser& cursor, const void* identity, RtspTransportInfo& info,
                          const char* defaultSourceUrl);
  static int getRange(NetFramework::CStrParser& cursor, RtspRangeInfo& range);
  // RTP-Info items matched against the control texts of tracks.
  static int getRtpInfo(NetFramework::CStrParser& cursor, std::list<RtpInfoEntry>& entries,
                        const std::list<TrackEntry>& tracks);
  // Host (dotted IPv4 only) and port (554 by default) of an "rtsp://" URL.
  static int parseUrl(const void* identity, const char* url, NetFramework::CSockAddrStorage& address);
  // A host up to '/', '\\', ',' or ';' into address (128 characters; empty when none can be read).
  // Returns the token's length plus one.
  static int parseAddress(const char* text, char* address);
  // A "yyyymmddThhmmss[.hh][Z]" time up to the first delimiter; returns the token's length plus one.
  static int parseClockTime(const char* text, const char* delimiters, RtspClockTime& time);
  // "begin-end": 0 when the end was present, else -1.
  static int parseClockRange(const char* text, RtspClockTime& begin, RtspClockTime& end);

  // Puts the header lines of message (name before the first ':', value behind it as it stands) in
  // front of the entries of list, in message order.
  static void collectHeaders(const char* message, RtspHeaderList& list);
  // Applies edits to message in place; message holds capacity characters. An edit that would not fit
  // is left out. Returns message.
  static char* applyHeaderEdits(const RtspHeaderList& edits, char* message, const void* identity,
                                int capacity = rtspTextSize);

protected:
  char* m_buffer; // m_capacity bytes, at most rtspMessageBufferSize
  int m_length;
  int m_capacity;
};

} // namespace StreamApp
} // namespace Orvex

#endif
