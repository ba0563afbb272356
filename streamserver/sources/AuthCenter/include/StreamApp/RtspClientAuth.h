// The "Authorization" value of an RTSP client's requests: Basic, or Digest (RFC 2617) for the
// challenge the device sent last. One object per client session, used on that session's thread.
#ifndef ORVEX_STREAMAPP_RTSPCLIENTAUTH_H
#define ORVEX_STREAMAPP_RTSPCLIENTAUTH_H

#include <string>

namespace Orvex {
namespace StreamApp {

class CRtspClientAuth {
public:
  enum Scheme { schemeNone = 0, schemeBasic = 1, schemeDigest = 2 };

  CRtspClientAuth();
  ~CRtspClientAuth();
  CRtspClientAuth(const CRtspClientAuth&) = delete;
  CRtspClientAuth& operator=(const CRtspClientAuth&) = delete;

  void setUserInfo(const std::string& user, const std::string& password);
  void setUri(const std::string& uri) { m_uri = uri; }
  // Stores the "WWW-Authenticate" value and records its scheme.
  void setChallenge(const std::string& challenge);
  // 0 OPTIONS .. 7 GET_PARAMETER; any other number gives OPTIONS.
  void setMethodName(int method);
  void setMethodText(const std::string& method) { m_method = method; }

  // The header value for the stored challenge; false (out empty) when it cannot be made.
  bool makeAuthorization(std::string& out);

  int scheme() const { return m_scheme; }
  const std::string& user() const { return m_user; }
  const std::string& methodName() const { return m_method; }
  const std::string& challenge() const { return m_challenge; }

  // 1 for a first word "Basic", 2 for "Digest" (any case), else 0.
  static int parseAuthScheme(const char* challenge);

  // Where client nonces come from: 32 lowercase hexadecimal digits of a random source (tests fix it).
  typedef std::string (*CnonceSource)();
  static void setCnonceSource(CnonceSource source);

private:
  struct Parsed;
  bool makeBasic(std::string& out);
  bool makeDigest(std::string& out);
  bool parseChallenge();
  bool digestResponse(std::string& response);
  void newCnonce();

  std::string m_user;
  std::string m_password;
  std::string m_uri;
  std::string m_challenge;
  std::string m_method;
  int m_scheme = schemeNone;
  Parsed* m_parsed;
};

} // namespace StreamApp
} // namespace Orvex

#endif
