// Authentication of the server sessions: a module per session decides whether a request's
// credentials are accepted, writes the challenge of a 401 reply and checks the requested channel
// against the account's rights. The modules hold no accounts: the user manager component logs the
// account in (see Manager/UserManager.h).
#ifndef ORVEX_STREAMAPP_AUTHMODULE_H
#define ORVEX_STREAMAPP_AUTHMODULE_H

#include "StreamApp/RtspUrlParser.h"

#include <cstdint>
#include <deque>
#include <string>

namespace Orvex {
namespace StreamApp {

enum AuthType { authTypeNone = 0, authTypeBasic = 1, authTypeDigest = 2 };
// Onvif: the session chose it because the request holds "proto=Onvif".
enum AuthAccountType { authAccountOnvif = 0, authAccountRtsp = 1 };

// The channel right a request asks for.
struct AuthChannelInfo {
  int32_t channel = -1; // -1: none named
  uint8_t liveView = 0;
  uint8_t playback = 0;

  // The right of the stream a parsed (and mapped) stream URL names: a live channel, or a recording by
  // channel and time. A recording by token or by file, a URL of no known form or one that did not
  // parse names no channel.
  static AuthChannelInfo of(const CRtspUrlParser& url);
  // "Monitor_%02d", "Replay_%02d", or empty when no channel is named: an empty authority is held only
  // by an account with every right.
  std::string authorityText() const;
};

class CAuthModule {
public:
  explicit CAuthModule(int accountType);
  CAuthModule(const CAuthModule&) = delete;
  CAuthModule& operator=(const CAuthModule&) = delete;

  // Above 0: text is the challenge of the 401 reply. 0 or less: no authentication wanted.
  virtual int challenge(std::string& text);
  // 0 accepted, 1 refused (Basic: -1 for an empty text).
  virtual int verify(const std::string* authorization, const std::string& clientAddress);
  // The request the next verify is for: its URL as its request line names it, and the channel its
  // stream is (see AuthChannelInfo::of).
  virtual void setRequest(const std::string& url, const AuthChannelInfo& channel);
  // Ends the module.
  virtual void release();
  // 0 switches the channel check off; returns 0.
  virtual int setChannelAuth(uint8_t on);

protected:
  virtual ~CAuthModule();

  int32_t m_accountType;
  std::string m_clientAddress;
  uint8_t m_channelAuth = 1;
};

class CBasicAuth : public CAuthModule {
public:
  explicit CBasicAuth(int accountType);
  int challenge(std::string& text) override;
  int verify(const std::string* authorization, const std::string& clientAddress) override;
  void setRequest(const std::string& url, const AuthChannelInfo& channel) override;

  // User name and password of "Basic <base64>" or "authbasic=<base64>"; false when there is none.
  static bool get_auth_info(const std::string& text, std::string& userName, std::string& password);

private:
  AuthChannelInfo m_channel;
};

class CDigestAuth : public CAuthModule {
public:
  // Milliseconds of a monotonic clock; nonces expire by it.
  typedef uint64_t (*Clock)();
  enum { maxNonces = 8, nonceLifetimeMs = 300000 };

  explicit CDigestAuth(int accountType);
  int challenge(std::string& text) override;
  // Refused also when the uri value names another URL than the one setRequest gave (the URL itself
  // or its path behind the host).
  int verify(const std::string* authorization, const std::string& clientAddress) override;
  void setRequest(const std::string& url, const AuthChannelInfo& channel) override;

  // The digest of the request as handed to the user manager (32 lowercase hexadecimal digits).
  const std::string& digestData() const { return m_digestData; }

  // Null restores the default clock; returns the previous one.
  static Clock setClock(Clock clock);

private:
  // Reads key="value" into field; the field keeps its value when the key is absent.
  bool get_auth_param(const std::string& text, const char* key, std::string& field);
  // 0 issued and fresh, 1 never issued here, 2 expired.
  int checkNonce(const std::string& nonce) const;

  std::string m_realm, m_nonce, m_opaque, m_stale, m_algorithm, m_qop, m_nc, m_cnonce, m_userName, m_uri,
      m_response;
  std::string m_digestData;
  std::string m_requestUrl; // what the uri value must name
  AuthChannelInfo m_channel;
  struct Issued {
    std::string nonce;
    uint64_t at;
  };
  std::deque<Issued> m_issued;
  bool m_staleNonce = false; // the next challenge says stale="true"
};

// Null, logged, for a type out of range. The caller ends the module with release().
CAuthModule* createAuthModule(int accountType, int authType);

// The embedding program's authentication hook, called with (verdict, request, client address, an
// empty text). Returning 1 leaves the decision to the server; any other result takes the decision,
// and the request is then accepted only when the hook set the verdict to 1.
typedef uint8_t (*AuthHookProc)(int* verdict, const char* request, const char* clientAddress, const char* reserved);

enum AuthHookResult {
  authHookServerDecides = 0, // no hook, or the hook left the decision to the server
  authHookAllowed = 1,
  authHookRefused = 2
};
AuthHookResult runAuthHook(AuthHookProc hook, const char* request, const char* clientAddress);

} // namespace StreamApp
} // namespace Orvex

#endif
