// The client side of the RTSP grammar: request texts built from the exchange record, and replies
// read back into it.
#ifndef ORVEX_STREAMAPP_RTSPREQPARSER_H
#define ORVEX_STREAMAPP_RTSPREQPARSER_H

#include "StreamApp/RtspParser.h"
#include "StreamApp/RtspSessionInfo.h"

namespace Orvex {
namespace StreamApp {

class CRtspReqParser : public CRtspParser {
public:
  CRtspReqParser();
  ~CRtspReqParser() override;

  // A new array of rtspTextSize characters holding the request (the caller sends it and frees it
  // with delete[]), or null. The CSeq is stored in the method's request half. A SETUP sets up the
  // request track at info's next track index and advances it; past the last track it builds nothing.
  char* getRequest(int method, int cseq, RtspSessionInfo* info);
  // Reads a reply to a request of method; 0 when it was taken (a reply to an older request is
  // ignored with 0), -1 otherwise.
  int parseResponse(int method, const char* reply, int cseq, RtspSessionInfo* info);
  // A SET_PARAMETER (6) or GET_PARAMETER (7) request from the parameter request alone, without edits.
  char* packParameter(int method, RtspSessionInfo& info);

  class Internal : public CRtspParser {};

private:
  // Status line of a DESCRIBE or SETUP reply: -1 when unreadable or a redirect (whose Location
  // becomes the URL), else 0. A DESCRIBE's Content-Base becomes the URL.
  int parseStatusLine(const char* reply, RtspSessionInfo& info);

  Internal* m_internal;
};

} // namespace StreamApp
} // namespace Orvex

#endif
