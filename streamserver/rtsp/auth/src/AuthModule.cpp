/*
 * Turns the authorization text of a request into a login record, has the account behind it looked
 * up and then asks that account's client for the channel right. The caller makes a module with
 * createAuthModule, calls setRequest before verify because verify relies on what it stored, and
 * ends the module with release. Plain credentials go through plainLogin, a Digest answer is first
 * reduced to its digest data, and both paths meet in loginUser. A Digest module also keeps state
 * between requests: the nonces it issued and whether the next challenge must report an expired
 * one. runAuthHook stands apart and translates the embedding program's answer.
 */
#include "StreamApp/AuthModule.h"

#include "Manager/DeviceComponents.h"
#include "Manager/UserManager.h"
#include "Md5Text.h"
#include "StreamApp/RtspLog.h"
#include "StreamApp/ServerSettings.h"

#include "Component/Component.h"
#include "Infra/Error.h"
#include "Infra/Time.h"
#include "Utils/Base64.h"

#include <strings.h>
#include <sys/random.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

namespace Orvex {
namespace StreamApp {

using StreamSvr::CModuleLog;

namespace {

// Longest run of base64 characters read from a request; scanning stops there and the rest is left
// out. 511 characters carry at most 383 bytes.
const size_t kMaxEncoded = 511;

uint64_t defaultClock() { return Infra::CTime::getCurrentMilliSecond(); }
// Shared by the Digest modules of the process and atomic, so setClock can swap it while sessions
// read it. Nonces keep the time of the clock they were issued by, so a swap changes the age
// computed for those already out.
std::atomic<CDigestAuth::Clock> s_clock{&defaultClock};

// The value behind marker, up to the first character of stops (or the end), at most kMaxEncoded
// characters; false when marker is absent.
bool valueAfter(const std::string& text, const char* marker, const char* stops, std::string& value) {
  const size_t at = text.find(marker);
  if (at == std::string::npos) return false;
  const size_t from = at + std::strlen(marker);
  size_t end = from;
  while (end < text.size() && end - from < kMaxEncoded && !std::strchr(stops, text[end]) && text[end] != 0) ++end;
  // An empty value still counts as found: "authbasic=&a=1" gives true and "".
  value = text.substr(from, end - from);
  return true;
}

// Decodes "user:password" credentials; limit is the largest decoded length taken.
bool decodeCredentials(const std::string& encoded, int limit, std::string& userName, std::string& password) {
  // The size is checked before anything is allocated or decoded. One is taken off because the
  // reported length is treated as counting a terminator.
  const int size = Utils::base64DecodedLength(encoded.c_str());
  if (size - 1 >= limit) {
    STREAMAPP_LOG(CModuleLog::levelWarn, "no support so much(%d BYTES) auth info!", size - 1);
    return false;
  }
  // Zero filled and at least two bytes long, so buf.data() is usable even when the reported length
  // is 0 or less.
  std::vector<unsigned char> buf(static_cast<size_t>(size > 0 ? size : 1) + 1, 0);
  const int n = Utils::base64Decode(buf.data(), encoded.c_str());
  // Built with an explicit length; a failed decoding gives an empty text, which then fails for
  // want of a colon.
  const std::string decoded(reinterpret_cast<const char*>(buf.data()), n > 0 ? static_cast<size_t>(n) : 0);
  // The first colon divides, so a password may hold colons but a user name may not: "bob:a:b"
  // gives "bob" and "a:b".
  const size_t colon = decoded.find(':');
  if (colon == std::string::npos) return false;
  userName = decoded.substr(0, colon);
  password = decoded.substr(colon + 1);
  return true;
}

// "authbasic=" credentials of a URL parameter.
bool authBasicValue(const std::string& text, std::string& value) {
  return valueAfter(text, "authbasic=", "& \r\n", value);
}

// The record holds bare pointers into strings of the caller, which must stay alive and unchanged
// until loginUser returns.
struct LoginRequest {
  const char* classKind;          // "Local" or "Local.SHA-1"
  Component::ServerInfo record;   // what the user manager checks
  // Picks the log text of a failed lookup; how the secret is checked follows from
  // record.loginMethod instead.
  bool digest;                    // the Digest module's message forms
  bool userInRightLines;          // "checkAuthorityString ... user:%s" or without the user
};

// Logs the account in through the user manager and checks the channel right.
bool loginUser(LoginRequest& r, const AuthChannelInfo& channel, bool channelCheck) {
  Component::IClient* client = nullptr;
  // The record travels with the lookup, and client comes back through the last argument. The
  // client factory in UserManager.cpp makes a client when the secret is right and returns null
  // otherwise, so the login itself is decided here and not further down.
  Component::IFactoryUnknown* found = Component::getComponentFactory(
      Manager::IUserManager::interfaceName(), Component::ClassID(r.classKind), r.record, client);
  // A null result and a factory of another type both end as null here and share the branch below.
  Manager::IUserManager::IFactory* factory = dynamic_cast<Manager::IUserManager::IFactory*>(found);
  const char* user = r.record.userName ? r.record.userName : "";
  if (!factory) {
    // A client can have been handed out even though the factory is unusable; it has to be given
    // back on this path too.
    if (client) Component::releaseObject(client);
    if (r.digest) {
      STREAMAPP_LOG(CModuleLog::levelError, "get IUserManager failed! username:%s, authorityInfo=%s \n", user,
                    r.record.digestData ? r.record.digestData : "");
    } else {
      STREAMAPP_LOG(CModuleLog::levelError, "get IUserManager failed! username:%s, errno=%#x \n", user,
                    static_cast<unsigned>(Infra::getLastError()));
    }
    return false;
  }
  if (!client) {
    STREAMAPP_LOG(CModuleLog::levelError, "get client failed! username:%s \n", user);
    return false;
  }
  // With the channel check switched off, the login alone decides.
  bool ok = true;
  if (channelCheck) {
    // Also asked when the request names no channel: only an account with every right holds that.
    const std::string authority = channel.authorityText();
    ok = client->checkAuthorityString(authority.c_str());
    if (r.userInRightLines) {
      STREAMAPP_LOG(ok ? CModuleLog::levelInfo : CModuleLog::levelError,
                    ok ? "checkAuthorityString success ! user:%s, m_channel:%s\n"
                       : "checkAuthorityString failed! user:%s, m_channel:%s\n",
                    user, authority.c_str());
    } else {
      STREAMAPP_LOG(ok ? CModuleLog::levelInfo : CModuleLog::levelError,
                    ok ? "checkAuthorityString success ! m_channel:%s\n" : "checkAuthorityString failed! m_channel:%s\n",
                    authority.c_str());
    }
  }
  // Released after the right check, which still calls the client; from here on client must not be
  // used.
  Component::releaseObject(client);
  return ok;
}

bool plainLogin(const std::string& userName, const std::string& password, const std::string& clientAddress,
                bool onvif, bool digestModule, const AuthChannelInfo& channel, bool channelCheck) {
  LoginRequest r{};
  r.classKind = onvif ? "Local.SHA-1" : "Local";
  r.record.userName = userName.c_str();
  r.record.password = password.c_str();
  r.record.clientKind = "RtspClient";
  r.record.clientAddress = clientAddress.c_str();
  r.record.accountKind = onvif ? "Onvif" : nullptr;
  r.record.loginMethod = "Plain";
  r.digest = false;
  // Affects logging alone: a Basic login of an RTSP account names the user in the right lines,
  // while an Onvif account or an "authbasic=" login through the Digest module does not.
  r.userInRightLines = !(digestModule || onvif);
  return loginUser(r, channel, channelCheck);
}

// 128 bits from the system's strong random source, as 32 lowercase hexadecimal digits.
bool randomNonce(std::string& nonce) {
  unsigned char bytes[16];
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked for, so the loop goes on until all 16 are there.
  // An error or a result of 0 gives up, and challenge then sends a nonce that it does not record.
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  static const char hex[] = "0123456789abcdef";
  nonce.clear();
  for (unsigned char b : bytes) {
    // High half first: the byte 0x3f becomes "3f".
    nonce += hex[b >> 4];
    nonce += hex[b & 15];
  }
  return true;
}

// A realm goes between double quotes in a header line.
std::string headerSafe(const std::string& s) {
  // Characters that would end the quoted value or the header line are dropped, not escaped: A"B
  // becomes AB.
  std::string out;
  for (char c : s) {
    if (c != '"' && c != '\\' && c != '\r' && c != '\n' && c != 0) out += c;
  }
  return out;
}

// Whether a Digest uri value names the request's URL: the URL itself, or its path behind the host.
bool uriNamesRequest(const std::string& uri, const std::string& requestUrl) {
  // Without a URL from setRequest nothing can match, so a Digest verify before the first
  // setRequest is refused.
  if (uri.empty() || requestUrl.empty()) return false;
  if (uri == requestUrl) return true;
  if (requestUrl.size() < 7 || strncasecmp(requestUrl.c_str(), "rtsp://", 7) != 0) return false;
  const size_t path = requestUrl.find('/', 7);
  return path != std::string::npos && requestUrl.compare(path, std::string::npos, uri) == 0;
}

// The configured identity stands in when there is no device component or it cannot tell its own.
// The result ends up in the Digest realm, and the stored HA1 values are made over the realm, so a
// changed identity makes Digest logins fail until the accounts file is rewritten for it.
std::string deviceIdentity() {
  std::string identity;
  Component::TComPtr<Manager::IMagicBox> box = Manager::getMagicBox();
  if (!box || !box->getDeviceIdentity(identity)) identity = getServerSetting(Setting::kDeviceId);
  return headerSafe(identity);
}

} // namespace

// --- channel right ----------------------------------------------------------------------------

AuthChannelInfo AuthChannelInfo::of(const CRtspUrlParser& url) {
  AuthChannelInfo info;
  if (!url.isParsed()) return info;
  if (url.getUrlType() == urlTypeLive) {
    info.liveView = 1;
    info.channel = url.getLiveChannel();
  } else if (url.getUrlType() == urlTypeVod) {
    // A recording is tied to a channel when its key is a time; with another key, or when the key
    // cannot be read, info stays as it started.
    UrlKeyInfo key;
    if (url.getUrlInfo(key) == 0 && key.keyType == urlKeyTime) {
      info.playback = 1;
      info.channel = key.channel;
    }
  }
  // Resets the whole record, so that no liveView or playback flag remains set beside a missing
  // channel.
  if (info.channel < 0) info = AuthChannelInfo();
  return info;
}

std::string AuthChannelInfo::authorityText() const {
  // The longest text, "Monitor_2147483647", takes 18 characters and the terminator, so it fits.
  // Two digits are a minimum width: channel 1 gives "Monitor_01", channel 100 gives "Monitor_100".
  char text[20] = {0};
  if (channel >= 0 && liveView) {
    std::snprintf(text, sizeof text, "Monitor_%02d", channel);
  } else if (channel >= 0 && playback) {
    std::snprintf(text, sizeof text, "Replay_%02d", channel);
  }
  return text;
}

// --- no authentication ------------------------------------------------------------------------

CAuthModule::CAuthModule(int accountType) : m_accountType(accountType) {}

CAuthModule::~CAuthModule() {}

int CAuthModule::challenge(std::string& text) {
  text.clear();
  return 0;
}

// The base class serves authTypeNone as it stands, so even a null authorization is accepted here.
int CAuthModule::verify(const std::string*, const std::string&) { return 0; }

void CAuthModule::setRequest(const std::string&, const AuthChannelInfo&) {}

// The destructor is protected, so callers end a module through this call. The module must have
// come from new and must not be touched afterwards.
void CAuthModule::release() { delete this; }

// Takes effect at the next verify and stays until changed. With 0 the user name and secret are
// still checked.
int CAuthModule::setChannelAuth(uint8_t on) {
  m_channelAuth = on;
  return 0;
}

// --- Basic ------------------------------------------------------------------------------------

CBasicAuth::CBasicAuth(int accountType) : CAuthModule(accountType) {
  STREAMAPP_LOG(CModuleLog::levelInfo, "create Basic Auth Module\n");
}

// This realm is for the client's eyes: checkLogin hashes a plain password with the realm of the
// account line, so the two need not agree.
int CBasicAuth::challenge(std::string& text) {
  text = "Basic realm=\"MediaServer3.0\"";
  return 1;
}

// The URL is not kept, since Basic credentials are not computed over it.
void CBasicAuth::setRequest(const std::string&, const AuthChannelInfo& channel) { m_channel = channel; }

// The "Basic " form wins when both forms are present. Its value ends at the first space, line
// break or other character that is not printable; the cast to unsigned char keeps isgraph defined
// for bytes above 127.
bool CBasicAuth::get_auth_info(const std::string& text, std::string& userName, std::string& password) {
  std::string value;
  const size_t basic = text.find("Basic ");
  if (basic != std::string::npos) {
    size_t from = basic + 6;
    size_t end = from;
    while (end < text.size() && end - from < kMaxEncoded && std::isgraph(static_cast<unsigned char>(text[end]))) ++end;
    value = text.substr(from, end - from);
  } else if (!authBasicValue(text, value)) {
    return false;
  }
  if (value.empty()) return false;
  return decodeCredentials(value, 1024, userName, password);
}

int CBasicAuth::verify(const std::string* authorization, const std::string& clientAddress) {
  if (!authorization || authorization->empty()) {
    STREAMAPP_LOG(CModuleLog::levelError, "invalid param!\n");
    return -1;
  }
  // An empty address leaves the one from an earlier call in place.
  if (!clientAddress.empty()) m_clientAddress = clientAddress;
  std::string userName, password;
  if (!get_auth_info(*authorization, userName, password)) {
    STREAMAPP_LOG(CModuleLog::levelInfo, "get basic auth info failed\n");
    return 1;
  }
  const bool onvif = m_accountType == authAccountOnvif;
  return plainLogin(userName, password, m_clientAddress, onvif, false, m_channel, m_channelAuth != 0) ? 0 : 1;
}

// --- Digest -----------------------------------------------------------------------------------

CDigestAuth::CDigestAuth(int accountType) : CAuthModule(accountType) {}

CDigestAuth::Clock CDigestAuth::setClock(Clock clock) { return s_clock.exchange(clock ? clock : &defaultClock); }

// Needed before each verify of a new request: an old URL would make the uri check refuse, and an
// old channel would be the one whose right is asked.
void CDigestAuth::setRequest(const std::string& url, const AuthChannelInfo& channel) {
  m_requestUrl = url;
  m_channel = channel;
}

int CDigestAuth::challenge(std::string& text) {
  const std::string realm = "Login to " + deviceIdentity();
  std::string nonce;
  // Each challenge adds a nonce and leaves earlier ones usable, so a client may still answer an
  // older 401. The ninth pushes out the first.
  if (randomNonce(nonce)) {
    // Only nonces handed out here are accepted.
    m_issued.push_back({nonce, s_clock.load()()});
    while (m_issued.size() > maxNonces) m_issued.pop_front();
  } else {
    STREAMAPP_LOG(CModuleLog::levelError, "no random source for a nonce\n");
    nonce = std::string(32, '0'); // never issued, so never accepted
  }
  char buf[512];
  std::snprintf(buf, sizeof buf, "Digest realm=\"%s\", nonce=\"%s\", %s", realm.c_str(), nonce.c_str(),
                m_staleNonce ? "stale=\"true\", " : "");
  // Reported once. By the Digest standard, stale tells the client to retry with the new nonce
  // without asking its user for the password again.
  m_staleNonce = false;
  text = buf;
  return 1;
}

bool CDigestAuth::get_auth_param(const std::string& text, const char* key, std::string& field) {
  const std::string search = std::string(key) + "=\"";
  size_t at = 0;
  if (std::strcmp(key, "Method") == 0) {
    // The session appends it right behind the client's text, so the last one is the session's.
    at = text.rfind(search);
    if (at == std::string::npos) return false;
  } else {
    // A parameter name starts the text or follows a separator: "nonce" is not the end of "cnonce".
    for (;; ++at) {
      // The ++at of the loop steps past a rejected hit; without it find would return the same
      // place forever. In cnonce="a", nonce="b" the hit inside "cnonce" follows a "c" and is
      // passed over.
      at = text.find(search, at);
      if (at == std::string::npos) return false;
      if (at == 0 || std::strchr(" \t,\"", text[at - 1])) break;
    }
  }
  const size_t from = at + search.size();
  const size_t end = text.find('"', from);
  if (end == std::string::npos) {
    STREAMAPP_LOG(CModuleLog::levelError, "get_auth_param error no end flag, pAuthkey=%s !\n", key);
    return false;
  }
  field = text.substr(from, end - from);
  return true;
}

// An age of exactly 300000 ms is still fresh, 300001 is expired. A match is not removed, so one
// nonce serves several requests, and an expired one stays listed until pushed out, which lets
// verify tell it from an unknown nonce.
int CDigestAuth::checkNonce(const std::string& nonce) const {
  for (const Issued& i : m_issued) {
    if (i.nonce == nonce) return s_clock.load()() - i.at > nonceLifetimeMs ? 2 : 0;
  }
  return 1;
}

int CDigestAuth::verify(const std::string* authorization, const std::string& clientAddress) {
  if (!clientAddress.empty()) m_clientAddress = clientAddress;
  if (!authorization) return 1;
  const std::string& text = *authorization;
  const bool onvif = m_accountType == authAccountOnvif;

  std::string encoded;
  // Credentials in a URL parameter come before the Digest values. Once they decode, their result
  // is final; when they do not, the text is read as a Digest answer. This login uses the "Local"
  // class kind whatever the account type.
  if (authBasicValue(text, encoded)) {
    std::string userName, password;
    if (decodeCredentials(encoded, 512, userName, password)) {
      return plainLogin(userName, password, m_clientAddress, false, true, m_channel, m_channelAuth != 0) ? 0 : 1;
    }
  }

  const struct {
    const char* key;
    std::string* field;
  } params[] = {{"username", &m_userName}, {"realm", &m_realm},         {"nonce", &m_nonce},
                {"opaque", &m_opaque},     {"stale", &m_stale},         {"algorithm", &m_algorithm},
                {"qop", &m_qop},           {"nc", &m_nc},               {"cnonce", &m_cnonce},
                {"uri", &m_uri},           {"response", &m_response}};
  for (const auto& p : params) get_auth_param(text, p.key, *p.field);
  std::string method;
  if (!get_auth_param(text, "Method", method)) {
    // The authorization text carries the response: never logged.
    STREAMAPP_LOG(CModuleLog::levelWarn, "method is null, auth=%s !\n", "***");
  }
  // The "/" goes into the digest alone. m_uri itself stays empty, so uriNamesRequest refuses such
  // a request further down.
  std::string uri = m_uri;
  if (uri.empty()) {
    STREAMAPP_LOG(CModuleLog::levelError, "m_url is null !\n");
    uri = "/";
  }
  std::string a2 = method + ":" + uri;
  // The body part is the MD5 of an empty text, so a request is treated as having no body.
  if (m_qop.find("auth-int") != std::string::npos) a2 += ":" + md5Hex("");
  const std::string h2 = md5Hex(a2);
  if (m_qop.find("auth") != std::string::npos) {
    m_digestData = md5Hex(m_nc.substr(0, 8) + ":" + m_cnonce + ":" + m_qop + ":" + h2);
  } else {
    // Here checkLogin ends up with MD5(HA1:nonce:MD5(method:uri)), the Digest form without qop.
    // challenge offers no qop, so answers that follow it take this branch.
    m_digestData = h2;
  }

  // The response is made over the uri value, so it answers for that URL only (RFC 7616 3.4.6).
  if (!uriNamesRequest(m_uri, m_requestUrl)) {
    STREAMAPP_LOG(CModuleLog::levelError, "digest uri does not name the requested URL, username:%s \n",
                  m_userName.c_str());
    return 1;
  }
  // Checked ahead of the login, so an answer to an unknown or expired nonce does not reach the
  // user manager.
  const int nonceState = checkNonce(m_nonce);
  if (nonceState != 0) {
    STREAMAPP_LOG(CModuleLog::levelError, nonceState == 2 ? "stale nonce, username:%s \n"
                                                          : "nonce not issued to this session, username:%s \n",
                  m_userName.c_str());
    // An unknown nonce also clears the flag, so the next challenge then carries no stale mark.
    m_staleNonce = nonceState == 2;
    return 1;
  }

  LoginRequest r{};
  r.classKind = onvif ? "Local.SHA-1" : "Local";
  r.record.userName = m_userName.c_str();
  // The password field carries the client's response here; loginMethod "HttpDigest" makes
  // checkLogin read it that way.
  r.record.password = m_response.c_str();
  r.record.nonce = m_nonce.c_str();
  r.record.clientKind = "RtspClient";
  r.record.accountKind = onvif ? "Onvif" : nullptr;
  r.record.digestData = m_digestData.c_str();
  r.record.loginMethod = "HttpDigest";
  r.digest = true;
  r.userInRightLines = true;
  return loginUser(r, m_channel, m_channelAuth != 0) ? 0 : 1;
}

// --- creation and the hook --------------------------------------------------------------------

CAuthModule* createAuthModule(int accountType, int authType) {
  if (authType < authTypeNone || authType > authTypeDigest) {
    STREAMAPP_LOG(CModuleLog::levelError, "invalid authType:%d\n", authType);
    return nullptr;
  }
  if (accountType != authAccountOnvif && accountType != authAccountRtsp) {
    STREAMAPP_LOG(CModuleLog::levelError, "invalid accountType:%d\n", accountType);
    return nullptr;
  }
  // Both arguments are in range by now, so default stands for authTypeNone.
  switch (authType) {
  case authTypeBasic:
    return new CBasicAuth(accountType);
  case authTypeDigest:
    return new CDigestAuth(accountType);
  default:
    return new CAuthModule(accountType);
  }
}

AuthHookResult runAuthHook(AuthHookProc hook, const char* request, const char* clientAddress) {
  if (!hook) return authHookServerDecides;
  // Starts as refused: a hook that returns 0 without touching the verdict refuses the request, and
  // one that returns 0 with the verdict at 1 allows it. When it returns 1, the verdict is ignored.
  int verdict = 0;
  if (hook(&verdict, request ? request : "", clientAddress ? clientAddress : "", "") == 1) return authHookServerDecides;
  return verdict == 1 ? authHookAllowed : authHookRefused;
}

} // namespace StreamApp
} // namespace Orvex
