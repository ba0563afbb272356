// The streaming server's fixed vocabulary: configuration sections, RTSP methods, stream names,
// RTSP-over-HTTP texts and the console commands its libraries register.
#ifndef ORVEX_STREAMSVR_NAMETABLES_H
#define ORVEX_STREAMSVR_NAMETABLES_H

#include <cstddef>

namespace Orvex {
namespace StreamSvr {

// Sections of the compiled-in configuration (each including unit has its own copies).
constexpr char kSectionQos[] = "Qos";
constexpr char kSectionRtsp[] = "RTSP";
constexpr char kSectionEncode[] = "Encode";
constexpr char kSectionUserGlobal[] = "UserGlobal";
constexpr char kSectionMulticast[] = "Multicast";
constexpr char kSectionRemoteChannel[] = "RemoteChannel";
constexpr char kSectionRemoteDevice[] = "RemoteDevice";
constexpr char kSectionNtp[] = "NTP";

// The sections the RTSP service observes, in the order it registers them.
constexpr const char* kRtspObservedSections[] = {kSectionRtsp, kSectionUserGlobal, kSectionEncode,
                                                 kSectionMulticast, kSectionNtp, kSectionRemoteChannel};

enum RtspMethod {
  rtspOptions = 0,
  rtspDescribe = 1,
  rtspSetup = 2,
  rtspPlay = 3,
  rtspPause = 4,
  rtspTeardown = 5,
  rtspSetParameter = 6,
  rtspGetParameter = 7,
  rtspAnnounce = 8,
  rtspUnknown = 9,
  rtspMethodCount = 10
};

struct RtspMethodEntry {
  const char* name;
  int method;
};

extern const RtspMethodEntry g_rtspMethods[rtspMethodCount];

// The method number of a request name (exact, case-sensitive); rtspUnknown when not in the table.
int getRtspMethod(const char* name, size_t length);
int getRtspMethod(const char* name);
// Null outside the table.
const char* getRtspMethodName(int method);

// Stream names of a channel by stream index 0 to 4; null for any other index.
const char* getStreamName(int index);
enum { streamNameCount = 5 };

// The two connections of an RTSP-over-HTTP tunnel and the header that pairs them.
constexpr char kHttpTunnelGet[] = "GET";
constexpr char kHttpTunnelPost[] = "POST";
constexpr char kHttpSessionCookie[] = "x-sessioncookie: ";

// Console commands registered at start-up.
constexpr char kCommandQuickMulticastDebug[] = "QuickMulticastDebug";
constexpr char kCommandThreadPool[] = "threadpool";
extern const char* const kHelpQuickMulticastDebug;
extern const char* const kHelpThreadPool;

// The switch "QuickMulticastDebug" sets (0 off, anything else on), read by the multicast service.
bool getQuickMulticastDebug();

} // namespace StreamSvr
} // namespace Orvex

#endif
