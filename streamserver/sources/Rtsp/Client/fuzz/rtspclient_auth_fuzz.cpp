// A device's "WWW-Authenticate" value through the client's answer for every method: a value is
// either refused (empty) or one of the two scheme forms, and never carries the password.
#include "StreamApp/RtspClientAuth.h"
#include "StreamSvr/ModuleLog.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

using namespace Orvex::StreamApp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string challenge(reinterpret_cast<const char*>(data), size);
  CRtspClientAuth auth;
  auth.setUserInfo("fuzzuser", "Pw0rd!zz");
  auth.setChallenge(challenge);
  auth.setUri("rtsp://192.0.2.1/live");
  for (int method = 0; method < 9; ++method) {
    auth.setMethodName(method);
    std::string out;
    const bool made = auth.makeAuthorization(out);
    if (made != !out.empty()) std::abort();
    if (!made) continue;
    if (out.compare(0, 6, "Basic ") != 0 && out.compare(0, 16, "Digest username=") != 0) std::abort();
    // The device may echo any text of its own; the password itself never appears in a value.
    if (challenge.find("Pw0rd!zz") == std::string::npos && out.find("Pw0rd!zz") != std::string::npos) std::abort();
  }
  return 0;
}
