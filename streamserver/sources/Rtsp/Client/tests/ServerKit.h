// What the tests against real servers share: our server session set up to send the private
// packets, and whether the GStreamer RTSP server can run here.
#ifndef STREAMSVR_RTSPCLIENT_TESTS_SERVERKIT_H
#define STREAMSVR_RTSPCLIENT_TESTS_SERVERKIT_H

#include "StreamApp/QZTransformat.h"
#include "StreamApp/SvrSession.h"
#include "StreamSvr/Transformat.h"

#include <cstdlib>

namespace ClientTest {

using namespace Orvex;
using namespace Orvex::StreamApp;

// The server's conversion to the private interleaved packets.
inline StreamSvr::ITransformat* makePrivate(int srcType, int dstType) {
  if (srcType == StreamSvr::packetQz && dstType == StreamSvr::packetQzInterleave)
    return new CQZTransformat(srcType, dstType);
  return nullptr;
}

inline SvrSessionConfig privateTransformats(int authType = authTypeNone) {
  SvrSessionConfig config;
  config.transformatProc = StreamSvr::TransformatCreateProc(&makePrivate);
  config.rtspAuthType = authType;
  config.channelCheck = false;
  return config;
}

inline bool haveGstServer() {
  return std::system("/usr/bin/python3 -c 'import gi; gi.require_version(\"GstRtspServer\", \"1.0\"); "
                     "from gi.repository import GstRtspServer' > /dev/null 2>&1") == 0;
}

} // namespace ClientTest

#endif
