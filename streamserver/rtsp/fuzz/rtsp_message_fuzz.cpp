// Received RTSP text: framed, then read as a server reads requests and as a client reads replies,
// with every header parser asked and the replies and requests built from what was read.
#include "FuzzQuiet.h"
#include "NetFramework/Sock.h"
#include "NetFramework/StrParser.h"
#include "StreamApp/RtspReqParser.h"
#include "StreamApp/RtspRspParser.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace Orvex::StreamApp;
using Orvex::NetFramework::CStrParser;

namespace {

void check(char* text) {
  if (text && std::strlen(text) >= static_cast<size_t>(rtspTextSize)) std::abort();
  delete[] text;
}

void headers(const char* text) {
  CStrParser cursor;
  cursor.Attach(text);
  char session[1024];
  CRtspParser::getSession(session, cursor);
  RtspContent content;
  CRtspParser::getContent(cursor, content);
  RtspTransportInfo transport;
  CRtspParser::getTransport(cursor, nullptr, transport, text);
  RtspRangeInfo range;
  CRtspParser::getRange(cursor, range);
  std::list<TrackEntry> tracks(2);
  tracks.front().control = "trackID=0";
  tracks.back().control = "";
  std::list<RtpInfoEntry> entries;
  CRtspParser::getRtpInfo(cursor, entries, tracks);
  Orvex::NetFramework::CSockAddrStorage address;
  CRtspParser::parseUrl(nullptr, text, address);
  RtspHeaderList list;
  CRtspParser::collectHeaders(text, list);
  char* edited = new char[rtspTextSize]();
  std::strncpy(edited, text, rtspTextSize / 2);
  RtspHeaderList edits{{"CSeq", "1", 'r'}, {"Session", "2", 'p'}, {"Range", "3", 'a'}, {"X-New", "4", 'r'}};
  for (const RtspHeaderLine& h : list) {
    if (edits.size() > 16) break;
    edits.push_back({h.name, h.value, 'a'});
  }
  CRtspParser::applyHeaderEdits(edits, edited, nullptr);
  check(edited);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quietLogs();
  if (size > 70000) return 0;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string text(input.c_str()); // the grammar reads zero-terminated text
  headers(text.c_str());

  CRtspRspParser server;
  CRtspReqParser client;
  RtspSessionInfo s, c;
  RtspMessageHead head;
  int length = static_cast<int>(input.size());
  const int kind = server.preParse(input.data(), length, head);
  if (kind == rtspRequest || kind == rtspResponse) {
    if (length < 0 || length > static_cast<int>(input.size())) std::abort();
    const char* held = nullptr;
    if (server.getMessage(held) != 0) std::abort();
    const std::string message(held, static_cast<size_t>(length));
    if (kind == rtspRequest) {
      const int status = server.parseRequest(message.c_str(), s, head.cseq, head.method);
      check(server.getReply(status, head.method, head.cseq, s));
      check(server.getReply(200, head.method, head.cseq, s));
      check(server.getGenericReply(head.cseq, 302, s));
    } else {
      for (int method = rtspOptions; method <= rtspReply; ++method) {
        c.currentMethod = method;
        c.optionsRequest.cseq = c.describeRequest.cseq = c.playRequest.cseq = c.paramRequest.cseq = head.cseq;
        if (c.requestTracks.empty()) {
          c.requestTracks.push_back(TrackEntry());
          c.requestTracks.back().cseq = head.cseq;
          c.requestTracks.back().control = "trackID=0";
        }
        client.parseResponse(method, message.c_str(), head.cseq, &c);
      }
      c.nextTrackIndex = 0;
      for (int method = rtspOptions; method <= rtspReply; ++method) check(client.getRequest(method, 9, &c));
    }
  }
  return 0;
}
