// An accounts file as an administrator may have written it, read at a Basic login. The input's
// first line is the request's URL (its channel picks the right asked for), the second "name:password",
// the rest the file; "HA1" in the file stands for the right digest of that name and password in
// the server's realm, so that lines can also match and grant rights.
#include "FuzzQuiet.h"
#include "Manager/UserManager.h"
#include "StreamApp/AuthModule.h"
#include "Utils/Base64.h"
#include "../auth/src/Md5Text.h"
#include "ProgramTempDir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

using namespace Orvex::StreamApp;

namespace {

// A folder of the process's own, removed at its end.
struct AccountsDir {
  AccountsDir() : dir("ferrinaccountsfuzz") {
    if (dir.path().empty()) std::abort();
    path = dir.path() + "/accounts";
    ::setenv("FERRIN_ACCOUNTS_FILE", path.c_str(), 1);
    ::unsetenv("FERRIN_DEVICE_ID");
    Orvex::Manager::registerUserManager();
  }
  testkit::ProgramTempDir dir;
  std::string path;
};

std::string line(std::string& text) {
  const size_t at = text.find('\n');
  std::string first = text.substr(0, at);
  text = at == std::string::npos ? std::string() : text.substr(at + 1);
  return first;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quietLogs();
  static AccountsDir accounts;
  std::string text(reinterpret_cast<const char*>(data), size);
  const std::string request = line(text);
  const std::string credentials = line(text);
  const std::string name = credentials.substr(0, credentials.find(':'));
  const std::string password = credentials.find(':') == std::string::npos ? "" : credentials.substr(credentials.find(':') + 1);
  const std::string ha1 = md5Hex(name + ":Login to Ferrin:" + password);
  for (size_t p; (p = text.find("HA1")) != std::string::npos;) text.replace(p, 3, ha1);
  std::ofstream(accounts.path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(accounts.path.c_str(), 0600);

  std::string encoded(4 * (credentials.size() / 3 + 1) + 1, '\0');
  Orvex::Utils::base64Encode(&encoded[0], reinterpret_cast<const unsigned char*>(credentials.data()),
                             static_cast<int>(credentials.size()));
  const std::string authorization = "Basic " + std::string(encoded.c_str());
  CAuthModule* m = createAuthModule(authAccountRtsp, authTypeBasic);
  if (!m) std::abort();
  CRtspUrlParser url;
  url.parseUrl(request.c_str());
  m->setRequest(request, AuthChannelInfo::of(url));
  const int result = m->verify(&authorization, "192.0.2.1");
  m->release();
  // Without a line of that name, digest and realm no login may pass.
  if (result == 0 && text.find(name + ":Login to Ferrin:") == std::string::npos) std::abort();
  return 0;
}
