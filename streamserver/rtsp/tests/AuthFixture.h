// Accounts for the user manager in a temporary accounts file, and what an RTSP client computes for
// Digest, for the tests of the authentication modules.
#ifndef STREAMAPP_TESTS_AUTHFIXTURE_H
#define STREAMAPP_TESTS_AUTHFIXTURE_H

#include "Manager/UserManager.h"

#include "Utils/Md5.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace StreamAppTest {

inline std::string md5(const std::string& text) {
  Orvex::Utils::CMd5 m;
  m.update(reinterpret_cast<const unsigned char*>(text.data()), static_cast<unsigned int>(text.size()));
  char out[33] = {0};
  m.hex(out);
  return out;
}

// The realm of the default device identity.
constexpr char kRealm[] = "Login to Ferrin";

// An accounts file of its own, named by FERRIN_ACCOUNTS_FILE while the object lives.
class AccountsFile {
public:
  AccountsFile() {
    Orvex::Manager::registerUserManager();
    char tmpl[] = "/tmp/ferrinauthXXXXXX";
    m_dir = ::mkdtemp(tmpl) ? tmpl : "/tmp";
    m_path = m_dir + "/accounts";
    ::setenv("FERRIN_ACCOUNTS_FILE", m_path.c_str(), 1);
    ::unsetenv("FERRIN_DEVICE_ID");
  }
  ~AccountsFile() {
    ::unsetenv("FERRIN_ACCOUNTS_FILE");
    ::unlink(m_path.c_str());
    ::rmdir(m_dir.c_str());
  }
  // Lines as written, mode 0600 unless said otherwise.
  void write(const std::string& lines, mode_t mode = 0600) {
    std::ofstream(m_path) << lines;
    ::chmod(m_path.c_str(), mode);
  }
  static std::string line(const std::string& user, const std::string& password, const std::string& rights = "",
                          const std::string& realm = kRealm) {
    return user + ":" + realm + ":" + md5(user + ":" + realm + ":" + password) + (rights.empty() ? "" : ":" + rights) +
           "\n";
  }
  const std::string& path() const { return m_path; }
  const std::string& dir() const { return m_dir; }

private:
  std::string m_dir;
  std::string m_path;
};

// The value of a Digest parameter in a challenge.
inline std::string challengeParam(const std::string& challenge, const std::string& key) {
  const size_t at = challenge.find(key + "=\"");
  if (at == std::string::npos) return std::string();
  const size_t from = at + key.size() + 2;
  return challenge.substr(from, challenge.find('"', from) - from);
}

// An Authorization value as RFC 2617 clients write it without qop, with the method the session appends.
inline std::string digestAuthorization(const std::string& user, const std::string& password, const std::string& nonce,
                                       const std::string& method, const std::string& uri,
                                       const std::string& realm = kRealm) {
  const std::string ha1 = md5(user + ":" + realm + ":" + password);
  const std::string response = md5(ha1 + ":" + nonce + ":" + md5(method + ":" + uri));
  return "Digest username=\"" + user + "\", realm=\"" + realm + "\", nonce=\"" + nonce + "\", uri=\"" + uri +
         "\", response=\"" + response + "\"Method=\"" + method + "\"";
}

} // namespace StreamAppTest

#endif
