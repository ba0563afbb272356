#include "StreamApp/ServerSettings.h"

#include "StreamApp/RtspLog.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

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

} // namespace StreamApp
} // namespace Orvex
