#include "StreamApp/ServerSettings.h"

#include "StreamApp/RtspLog.h"

#include <fcntl.h>
#include <cerrno>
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

PrivateFile openPrivateFile(const std::string& path, bool withFolder) {
  PrivateFile f;
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // The file is opened inside the folder that was checked, so neither can be swapped in between.
  const int dir = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  struct stat st {};
  if (dir < 0 || name.empty()) {
    f.missing = dir < 0 && errno == ENOENT;
    f.why = f.missing ? "does not exist" : "cannot be read";
  } else if (withFolder && (::fstat(dir, &st) != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
                            (st.st_uid != ::geteuid() && st.st_uid != 0))) {
    f.why = "is in a folder other users can write to";
  } else if ((f.fd = ::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)) < 0) {
    f.missing = errno == ENOENT;
    f.why = errno == ELOOP ? "is a symbolic link" : f.missing ? "does not exist" : "cannot be read";
  } else if (::fstat(f.fd, &st) != 0) {
    f.why = "cannot be read";
  } else if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    f.why = "is not a file of this user";
  } else if ((st.st_mode & 077) != 0) {
    f.why = "is open to other users (make it mode 0600)";
  }
  if (dir >= 0) ::close(dir);
  if (!f.why.empty() && f.fd >= 0) {
    ::close(f.fd);
    f.fd = -1;
  }
  return f;
}

int readEncryptKeyFile(const std::string& path, std::string& key) {
  key.clear();
  const PrivateFile file = openPrivateFile(path, false);
  const int fd = file.fd;
  const char* why = file.why.empty() ? nullptr : file.why.c_str();
  struct stat st {};
  if (!why && (::fstat(fd, &st) != 0 || st.st_size > 1025)) why = "is longer than a key may be";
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
