/*
 * Returns a session's record to its starting values: texts, tracks, ranges, sequence numbers and
 * the current method.
 */
#include "StreamApp/RtspSessionInfo.h"

namespace Orvex {
namespace StreamApp {

void RtspSessionInfo::reset() {
  agent.clear();
  url.clear();
  sessionId.clear();
  playRequest.scale = 1.0;
  playRequest.scaleFlag = 0;
  // A request starts as an npt range; a reply starts with rtspRangeNone, for which addRangeLine
  // prints nothing.
  playRequest.range.reset(rtspRangeNpt);
  playReply.range.reset(rtspRangeNone);
  playReply.rtpInfo.clear();
  requestTracks.clear();
  replyTracks.clear();
  describeReply.extra.clear();
  optionsRequest.cseq = 0;
  describeRequest.cseq = 0;
  playRequest.cseq = 0;
  pauseRequest.cseq = 0;
  teardownRequest.cseq = 0;
  currentMethod = rtspReply;
  nextTrackIndex = 0;
}

} // namespace StreamApp
} // namespace Orvex
