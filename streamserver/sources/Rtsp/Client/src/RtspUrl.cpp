/*
 * Builds RTSP addresses for live view, playback by time and a recorded file from a server's host,
 * port and login, and maps a stream name to its index. Live and playback choose the address form
 * by the protocol name and give an empty string, after a line on standard output, for a name they
 * don't support; the file form takes any name. Channels come in counted from 0 and are written
 * from 1, so channel 0 becomes channel=1.
 */
#include "StreamApp/RtspUrl.h"

#include <cstdio>
#include <cstring>

namespace Orvex {
namespace StreamApp {

namespace {

// Null would be undefined behaviour in strstr, strcmp and %s, so the builders pass their C strings
// through here first.
const char* text(const char* s) { return s ? s : ""; }
// Port 0 counts as not set and becomes 554, the standard RTSP port.
int rtspPort(const Component::ServerInfo& server) { return server.rtspPort == 0 ? 554 : server.rtspPort; }
// Matches anywhere in the name and minds case, whereas beginsOrvex3 looks only at the first six
// characters.
bool makersOwn(const char* protocol) {
  return std::strstr(protocol, "Orvex") != nullptr || std::strstr(protocol, "Private") != nullptr;
}
bool beginsOrvex3(const char* protocol) { return std::strncmp(protocol, "Orvex3", 6) == 0; }

template <class... A>
std::string format(const char* form, A... args) {
  char buffer[RtspUrl::bufferSize];
  // snprintf ends the text within the buffer, so a longer address comes back cut to bufferSize - 1
  // characters.
  int n = std::snprintf(buffer, sizeof buffer, form, args...);
  if (n < 0) return std::string();
  return std::string(buffer);
}

} // namespace

std::string RtspUrl::makeRealUrl(const char* protocol, const Component::ServerInfo& server, int channel, int subtype) {
  protocol = text(protocol);
  const char* host = text(server.ip);
  if (makersOwn(protocol))
    return format("rtsp://%s:%d/cam/realmonitor?channel=%d&subtype=%d&proto=Orvex3", host, rtspPort(server),
                  channel + 1, subtype);
  // Subtype 0 gives video1; neither port nor channel goes into this form.
  if (std::strcmp(protocol, "Sony") == 0) return format("rtsp://%s/media/video%d", host, subtype + 1);
  if (std::strcmp(protocol, "AXIS") == 0) return format("rtsp://%s/axis-media/media.amp?streamprofile=Quality", host);
  std::printf("%s:%d ,unsupport protocol, protocol is %s.\n\n", __FILE__, __LINE__, protocol);
  return std::string();
}

std::string RtspUrl::makePlaybackUrl(const char* startTime, const char* protocol, const Component::ServerInfo& server,
                                     int channel, int subtype, const char* endTime) {
  protocol = text(protocol);
  if (!makersOwn(protocol)) {
    std::printf("%s:%d , unsupport protocol, protocol=%s.\n\n", __FILE__, __LINE__, protocol);
    return std::string();
  }
  const char* host = text(server.ip);
  if (beginsOrvex3(protocol))
    return format("rtsp://%s:%d/cam/playback?channel=%d&subtype=%d&starttime=%s&endtime=%s&proto=%s", host,
                  rtspPort(server), channel + 1, subtype, text(startTime), text(endTime), protocol);
  return format("rtsp://%s:%d/cam/playback?channel=%d&subtype=%d&starttime=%s&endtime=%s", host, rtspPort(server),
                channel + 1, subtype, text(startTime), text(endTime));
}

std::string RtspUrl::makeFileUrl(const char* fileName, const Component::ServerInfo& server, const char* protocol) {
  protocol = text(protocol);
  if (beginsOrvex3(protocol))
    return format("rtsp://%s:%s@%s:%d/%s&proto=%s", text(server.userName), text(server.password), text(server.ip),
                  rtspPort(server), text(fileName), protocol);
  return format("rtsp://%s:%s@%s:%d/%s", text(server.userName), text(server.password), text(server.ip),
                rtspPort(server), text(fileName));
}

// Null and unknown names give 0, the same as "Main", so a caller can't tell them apart. The array
// order is the result: "Extra2" gives 2.
int RtspUrl::streamIndexOf(const char* name) {
  if (!name) return 0;
  static const char* const names[] = {"Main", "Extra1", "Extra2", "Extra3"};
  for (int i = 0; i < 4; ++i)
    if (std::strcmp(name, names[i]) == 0) return i;
  return 0;
}

} // namespace StreamApp
} // namespace Orvex
