#include "StreamApp/ServerSettings.h"

#include "StreamApp/RtspLog.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace Orvex {
namespace StreamApp {

using StreamSvr::CModuleLog;

namespace {

struct SettingEntry {
  const char* name;
  const char* defaultValue;
};

const SettingEntry kSettings[] = {
    {Setting::kRemoteUser, "admin"},
    {Setting::kRemotePassword, "pelth"},
    {Setting::kRemoteAddress, "192.168.1.110"},
    {Setting::kRemoteChannelDevice, "Remote"},
    {Setting::kDeviceId, "Ferrin"},
    {Setting::kAccountsFile, ""},
    {Setting::kRtspAuth, "digest"},
    {Setting::kRtspOverHttpAuth, "digest"},
    {Setting::kOnvifAuth, "digest"},
    {Setting::kMediaRoot, "."},
    {Setting::kMaxConnections, ""},
    {Setting::kRtspPort, ""},
    {Setting::kTalkback, "on"},
    {Setting::kEncryptKeyFile, ""},
};

} // namespace

std::string getServerSetting(const char* name) {
  if (!name) return std::string();
  for (const SettingEntry& s : kSettings) {
    if (std::strcmp(s.name, name) != 0) continue;
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string(s.defaultValue);
  }
  return std::string();
}

int getAuthTypeSetting(const char* name) {
  const std::string v = getServerSetting(name);
  if (strcasecmp(v.c_str(), "none") == 0 || v == "0") return 0;
  if (strcasecmp(v.c_str(), "basic") == 0 || v == "1") return 1;
  if (strcasecmp(v.c_str(), "digest") == 0 || v == "2") return 2;
  STREAMAPP_LOG(CModuleLog::levelWarn, "%s is neither none, basic nor digest; digest is used\n", name ? name : "");
  return 2;
}

std::string getAccountsFilePath() {
  const std::string set = getServerSetting(Setting::kAccountsFile);
  if (!set.empty()) return set;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) return std::string(xdg) + "/ferrin/accounts";
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.config/ferrin/accounts";
  return std::string();
}

int readEncryptKeyFile(const std::string& path, std::string& key) {
  key.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  struct stat st {};
  const char* why = nullptr;
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    why = "cannot be read";
  } else if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    why = "is not a file of this user";
  } else if ((st.st_mode & 077) != 0) {
    why = "is open to other users (make it mode 0600)";
  } else if (st.st_size > 1025) {
    why = "is longer than a key may be";
  }
  char buffer[1026];
  ssize_t n = 0;
  if (!why) {
    for (ssize_t r; n < static_cast<ssize_t>(sizeof buffer) && (r = ::read(fd, buffer + n, sizeof buffer - n)) > 0;) n += r;
    if (n > 0 && buffer[n - 1] == '\n') --n;
    if (n > 0 && buffer[n - 1] == '\r') --n;
    if (n <= 0) {
      why = "holds no key";
    } else if (n > 1023) {
      why = "is longer than a key may be";
    } else if (std::memchr(buffer, 0, static_cast<size_t>(n))) {
      why = "holds a zero byte";
    } else {
      key.assign(buffer, static_cast<size_t>(n));
    }
  }
  volatile char* wipe = buffer;
  for (size_t i = 0; i < sizeof buffer; ++i) wipe[i] = 0;
  if (fd >= 0) ::close(fd);
  if (why) {
    STREAMAPP_LOG(CModuleLog::levelError, "encryption key file %s %s: refused\n", path.c_str(), why);
    return -1;
  }
  return 0;
}

} // namespace StreamApp
} // namespace Orvex
