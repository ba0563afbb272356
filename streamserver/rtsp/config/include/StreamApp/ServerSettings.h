// Settings of the streaming server. The server reads no configuration file and no command line; what
// an installation may change without a rebuild comes from the environment:
//
//   FERRIN_REMOTE_USER          account of the relayed remote device "fds"        default "admin"
//   FERRIN_REMOTE_PASSWORD      its password                                      default "pelth"
//   FERRIN_REMOTE_ADDRESS       its address; the relay dials its RTSP port 554    default
//                               "192.168.1.110"
//   FERRIN_REMOTE_CHANNEL_DEVICE  the device remote channel 1 relays            default "Remote",
//                               which names no device ("fds" names the one above). Remote channels
//                               are numbered after the local video inputs (channel 2 when
//                               FERRIN_LIVE_LOOP serves channel 1; see StreamApp.h)
//   FERRIN_DEVICE_ID            identity in the Digest realm "Login to <id>"      default "Ferrin"
//   FERRIN_ACCOUNTS_FILE        accounts of the user manager (see UserManager.h)  default
//                               $XDG_CONFIG_HOME/ferrin/accounts, else ~/.config/ferrin/accounts
//   FERRIN_RTSP_AUTH            none | basic | digest, RTSP clients                default digest
//   FERRIN_RTSP_OVER_HTTP_AUTH  the same, RTSP over HTTP                           default digest
//   FERRIN_ONVIF_AUTH           the same, ONVIF clients                            default digest
//   FERRIN_MEDIA_ROOT           folder holding the recordings a URL may name       default "." (the
//                               working folder)
//   FERRIN_MAX_CONNECTIONS      RTSP sessions and tunnels served at once          default: the "RTSP"
//                               section's MaxConnections, 50 when it has none
//   FERRIN_RTSP_PORT            RTSP port                                         default: the "RTSP"
//                               section's port (14988)
//   FERRIN_TALKBACK             on | off, the HTTP talk server; its requests      default on
//                               carry no credentials, so it answers any peer
//   FERRIN_ENCRYPT_KEY_FILE     file holding the pre-shared key of encrypted      default none:
//                               playback ("&encrypt=1"); owner-only (mode 0600),  "&encrypt=1"
//                               the key is its text without the line end          is refused
//
// A variable that is set, even to an empty text, is the value (an empty FERRIN_ACCOUNTS_FILE names
// the default file); an unset one takes the default. Values are read at each use and never logged.
// A process's environment is readable only by its own user, as the accounts file must be.
#ifndef ORVEX_STREAMAPP_SERVERSETTINGS_H
#define ORVEX_STREAMAPP_SERVERSETTINGS_H

#include <string>

namespace Orvex {
namespace StreamApp {

namespace Setting {
constexpr char kRemoteUser[] = "FERRIN_REMOTE_USER";
constexpr char kRemotePassword[] = "FERRIN_REMOTE_PASSWORD";
constexpr char kRemoteAddress[] = "FERRIN_REMOTE_ADDRESS";
constexpr char kRemoteChannelDevice[] = "FERRIN_REMOTE_CHANNEL_DEVICE";
constexpr char kDeviceId[] = "FERRIN_DEVICE_ID";
constexpr char kAccountsFile[] = "FERRIN_ACCOUNTS_FILE";
constexpr char kRtspAuth[] = "FERRIN_RTSP_AUTH";
constexpr char kRtspOverHttpAuth[] = "FERRIN_RTSP_OVER_HTTP_AUTH";
constexpr char kOnvifAuth[] = "FERRIN_ONVIF_AUTH";
constexpr char kMediaRoot[] = "FERRIN_MEDIA_ROOT";
constexpr char kMaxConnections[] = "FERRIN_MAX_CONNECTIONS";
constexpr char kRtspPort[] = "FERRIN_RTSP_PORT";
constexpr char kTalkback[] = "FERRIN_TALKBACK";
constexpr char kEncryptKeyFile[] = "FERRIN_ENCRYPT_KEY_FILE";
} // namespace Setting

// The value of a setting above; an unknown name gives the empty text.
std::string getServerSetting(const char* name);

// An authentication type setting as 0 none, 1 Basic, 2 Digest. A value that names none of the three
// is logged and counts as Digest: authentication is switched off only by saying so.
int getAuthTypeSetting(const char* name);

// Where the user manager's accounts are read from; empty when no folder can be named.
std::string getAccountsFilePath();

// A file of secrets opened for reading so that only this user can have made it what it is: not a
// symbolic link, a regular file of this user with no rights for group or others, and (withFolder)
// in a folder that belongs to this user or to root and that neither group nor others may write. On
// refusal fd is -1 and why says the reason as the log lines put it behind the path; missing is set
// when the file (or its folder) does not exist.
struct PrivateFile {
  int fd = -1;
  bool missing = false;
  std::string why;
};
PrivateFile openPrivateFile(const std::string& path, bool withFolder);

// The pre-shared key in the file at path: 0, or -1 (logged with the path, never the key) when the
// file is missing, not a regular file of this user, open to other users, empty, longer than 1023
// bytes or holds a zero byte. One closing line end is not part of the key.
int readEncryptKeyFile(const std::string& path, std::string& key);

} // namespace StreamApp
} // namespace Orvex

#endif
