// RTSP URLs of remote devices: live viewing, playback by channel and time, and named recordings,
// in the fixed forms each device family expects.
#ifndef ORVEX_STREAMAPP_RTSPURL_H
#define ORVEX_STREAMAPP_RTSPURL_H

#include "Component/ServerInfo.h"

#include <string>

namespace Orvex {
namespace StreamApp {

class RtspUrl {
public:
  enum { bufferSize = 512 };
  // Empty for a device family without a live form.
  static std::string makeRealUrl(const char* protocol, const Component::ServerInfo& server, int channel, int subtype);
  // Empty unless the family is the maker's own.
  static std::string makePlaybackUrl(const char* startTime, const char* protocol, const Component::ServerInfo& server,
                                     int channel, int subtype, const char* endTime);
  // Carries the credentials in its authority part: never log it as it stands.
  static std::string makeFileUrl(const char* fileName, const Component::ServerInfo& server, const char* protocol);
  // "Main" 0, "Extra1".."Extra3" 1..3, anything else 0.
  static int streamIndexOf(const char* name);
};

} // namespace StreamApp
} // namespace Orvex

#endif
