// The RTSP exchange of one connection, both directions: for every method what its last request
// carried and what its reply carries. A header list of a message this side sends is an edit list
// applied just before sending; of a message this side receives, the lines of the last such message.
#ifndef ORVEX_STREAMAPP_RTSPSESSIONINFO_H
#define ORVEX_STREAMAPP_RTSPSESSIONINFO_H

#include "StreamApp/RtspParser.h"

#include <list>
#include <string>

namespace Orvex {
namespace StreamApp {

// One SETUP request.
struct TrackEntry {
  int cseq = 0;
  int trackId = -1; // the number behind "/trackID=" of the SETUP URL
  std::string control; // control URL or its relative part (client)
  RtspTransportInfo transport;
  RtspHeaderList headers; // left to the sessions
  int reserved = 0; // left to the sessions
  int keyMgmt = -1; // 1: the request carried MIKEY key management
};

// One SETUP reply.
struct ReplyTrackEntry {
  int reserved = 0; // left to the sessions
  int cseq = 0; // of the SETUP request it answers
  RtspTransportInfo transport;
  int timeout = -1; // seconds; -1: the reply names none
  int trackId = 0;
  RtspHeaderList headers; // left to the sessions
};

struct RtspSessionInfo {
  struct Request {
    int cseq = 0;
    RtspHeaderList headers;
  };
  struct OptionsReply {
    int reserved = 0;
    int methodCount = 0;
    int methods[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
    RtspClockTime startTime;
    RtspHeaderList headers;
  };
  struct DescribeReply {
    int reserved = 0;
    std::string contentType;
    std::string body; // the SDP
    RtspHeaderList extra; // emptied by the client before each DESCRIBE reply
    RtspHeaderList headers;
  };
  struct PlayRequest {
    int cseq = 0;
    uint8_t scaleFlag = 0; // 1: scale came from "Scale", 0: from "Speed"
    double scale = 1.0; // 0.0: "full" speed
    RtspRangeInfo range;
    std::string url; // used instead of the session URL when not empty (client)
    RtspHeaderList headers;
  };
  struct PlayReply {
    RtspRangeInfo range;
    std::list<RtpInfoEntry> rtpInfo;
    RtspHeaderList headers;
  };
  struct TeardownRequest {
    int cseq = 0;
    std::string url;
    RtspHeaderList headers;
  };
  struct ParameterRequest {
    int cseq = 0;
    std::string contentType;
    std::string body;
    RtspHeaderList headers;
  };
  struct ParameterReply {
    int reserved = 0;
    std::string contentType;
    std::string body;
    RtspHeaderList headers;
  };

  RtspSessionInfo() { reset(); }
  // Back to the state of a new connection; edit lists and reply bodies are kept.
  void reset();

  std::string agent; // "Server:" of replies, "User-Agent:" of requests
  std::string url;
  std::string sessionId;
  RtspHeaderList commonHeaders; // edits of every request sent and every generic reply
  int sessionTimeout = 0; // client: "timeout=" of the first SETUP reply

  Request optionsRequest;
  OptionsReply optionsReply;
  Request describeRequest;
  DescribeReply describeReply;
  std::list<TrackEntry> requestTracks;
  std::list<ReplyTrackEntry> replyTracks;
  PlayRequest playRequest;
  PlayReply playReply;
  Request pauseRequest;
  TeardownRequest teardownRequest;
  ParameterRequest paramRequest; // GET_PARAMETER and SET_PARAMETER
  ParameterReply paramReply;
  int currentMethod = rtspReply; // request in progress (client)
  int nextTrackIndex = 0; // request track of the client's next SETUP
};

} // namespace StreamApp
} // namespace Orvex

#endif
