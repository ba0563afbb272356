// Log lines of the RTSP layer: the streaming server's module log under the module name "StreamApp",
// and the masking of credentials in texts that a line repeats from the network.
#ifndef ORVEX_STREAMAPP_RTSPLOG_H
#define ORVEX_STREAMAPP_RTSPLOG_H

#include "StreamSvr/ModuleLog.h"

#include <string>

namespace Orvex {
namespace StreamApp {

// A copy of a request, URL or header text fit for a log line: the values of "Authorization:" and
// "Proxy-Authorization:" headers, of "authbasic=" URL parameters and the password of a URL's
// "user:password@" part are replaced by "***". A null text gives "(null)".
std::string redactSecrets(const char* text);

} // namespace StreamApp
} // namespace Orvex

#define STREAMAPP_LOG(level, ...)                                                                          \
  ::Orvex::StreamSvr::CModuleLog::instance()->print(__FILE__, __LINE__, "StreamApp", (level), __VA_ARGS__)
// With the identity of the object the line is about (any pointer; null prints none).
#define STREAMAPP_LOG_ID(identity, level, ...)                                                             \
  ::Orvex::StreamSvr::CModuleLog::instance()->printWithObject(                                             \
      (identity), ::Orvex::StreamSvr::CModuleLog::currentThreadId(), __FILE__, __LINE__, "StreamApp",       \
      (level), __VA_ARGS__)

#endif
