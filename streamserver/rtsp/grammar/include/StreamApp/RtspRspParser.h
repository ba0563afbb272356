// The server side of the RTSP grammar: requests read into the exchange record with the status to
// answer, and the reply text of every method.
#ifndef ORVEX_STREAMAPP_RTSPRSPPARSER_H
#define ORVEX_STREAMAPP_RTSPRSPPARSER_H

#include "StreamApp/RtspParser.h"
#include "StreamApp/RtspSessionInfo.h"

namespace Orvex {
namespace StreamApp {

class CRtspRspParser : public CRtspParser {
public:
  CRtspRspParser();
  ~CRtspRspParser() override;

  // Reads a framed request of method into info; returns the status to answer with: 200, 400, 404,
  // 454, 461, 503 or 551.
  int parseRequest(const char* message, RtspSessionInfo& info, int cseq, int method);

  // Reply texts are new arrays of rtspTextSize characters that the caller sends and frees with
  // delete[]; null when no reply can be built (unknown status or method, a SETUP reply without its
  // parsed request, an unknown transport type).
  char* getReply(int status, int method, int cseq, RtspSessionInfo& info);
  // The generic reply (errors, redirects); identity is what the log lines name.
  char* packResponse(const void* identity, RtspSessionInfo& info, int status, int cseq);
  // packResponse with the record's common edits applied.
  char* getGenericReply(int cseq, int status, RtspSessionInfo& info);

  // The reason phrase of a status, null when the status is not an RTSP status.
  static const char* getReasonPhrase(int status);
  // The URL of a request's request line as the requests are read (up to 255 characters, ending
  // before ';', ',' or a blank); empty when the line names none.
  static std::string requestUrl(const char* message);

  // The log identity of this parser's lines.
  class Internal : public CRtspParser {};

private:
  Internal* m_internal;
};

} // namespace StreamApp
} // namespace Orvex

#endif
