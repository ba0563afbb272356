// Authorization values and request URLs from clients through the authentication modules: the channel
// of a parsed URL (the input's first line), Basic credentials and the Digest parameters. "NONCE" in
// the input stands for the nonce the module issued, so Digest texts also reach the login.
#include "FuzzQuiet.h"
#include "StreamApp/AuthModule.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

using namespace Orvex::StreamApp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quietLogs();
  std::string text(reinterpret_cast<const char*>(data), size);

  // The first line stands for the request's URL.
  const std::string requestUrl = text.substr(0, text.find('\n'));
  CRtspUrlParser url;
  url.parseUrl(requestUrl.c_str());
  const AuthChannelInfo channel = AuthChannelInfo::of(url);
  if (channel.channel < -1 || (channel.channel == -1) != channel.authorityText().empty()) std::abort();
  if (channel.authorityText().size() > 19) std::abort();

  std::string user, password;
  CBasicAuth::get_auth_info(text, user, password);

  for (int type : {authTypeBasic, authTypeDigest}) {
    CAuthModule* m = createAuthModule(authAccountRtsp, type);
    m->setRequest(requestUrl, channel);
    std::string challenge;
    m->challenge(challenge);
    std::string authorization = text;
    const size_t at = challenge.find("nonce=\"");
    for (size_t p; at != std::string::npos && (p = authorization.find("NONCE")) != std::string::npos;) {
      authorization.replace(p, 5, challenge.substr(at + 7, 32));
    }
    m->verify(&authorization, "192.0.2.1");
    m->verify(&authorization, "");
    m->release();
  }
  return 0;
}
