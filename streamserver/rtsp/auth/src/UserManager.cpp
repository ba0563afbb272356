/*
 * Checks login records against the accounts file and answers channel right questions for the
 * accounts that passed. registerUserManager sets up the factories; the client factory runs
 * checkLogin, which reads the file afresh through accountsOf, and makes a client when the secret
 * fits. The client holds a copy of its account, so an edited file counts for later logins but not
 * for clients already made. The user manager objects carry no account data.
 */
#include "Manager/UserManager.h"

#include "Md5Text.h"
#include "StreamApp/RtspLog.h"
#include "StreamApp/ServerSettings.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <sstream>
#include <string>
#include <vector>

namespace Orvex {
namespace Manager {

using StreamApp::md5Hex;
using StreamSvr::CModuleLog;

namespace {

struct Account {
  std::string name;
  std::string realm;
  std::string ha1; // lowercase
  std::vector<std::string> rights;
  // Stays true for a line of three fields; accountsOf clears it when a fourth field other than "*"
  // is there.
  bool allRights = true;
};

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool isHex32(const std::string& s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Compares without stopping at the first difference.
bool sameSecret(const std::string& a, const std::string& b) {
  // A different length returns at once; for equal lengths diff gathers the differing bits of all
  // pairs, so the time does not show where the first difference lies.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Keeps empty parts, which the field count in accountsOf relies on: "a::b" gives three parts, and
// an empty text gives one empty part.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t from = 0;
  for (;;) {
    const size_t at = s.find(sep, from);
    parts.push_back(s.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) return parts;
    from = at + 1;
  }
}

std::string trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  // Nothing but white space: substr would throw with this position.
  if (b == std::string::npos) return std::string();
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// The accounts file's text; false (logged) when it is missing or others could have made it what it is.
bool readAccounts(const std::string& path, std::string& text) {
  const StreamApp::PrivateFile file = StreamApp::openPrivateFile(path, true);
  // Asked first, so that a missing file is logged as a warning and a refused one as an error with
  // its reason.
  if (file.missing) {
    STREAMAPP_LOG(CModuleLog::levelWarn, "no accounts file %s: every login is refused\n", path.c_str());
    return false;
  }
  if (file.fd < 0) {
    STREAMAPP_LOG(CModuleLog::levelError, "accounts file %s %s: refused\n", path.c_str(), file.why.c_str());
    return false;
  }
  char buf[4096];
  for (ssize_t n; (n = ::read(file.fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(file.fd);
  return true;
}

// The accounts of one name; none when the file is missing, unsafe or holds no such line.
std::vector<Account> accountsOf(const std::string& name) {
  std::vector<Account> found;
  const std::string path = StreamApp::getAccountsFilePath();
  std::string text;
  // Without a path or a name the file is not even opened.
  if (path.empty() || name.empty() || !readAccounts(path, text)) return found;
  std::istringstream in(text);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    // Counts blank and comment lines too, so the logged number is the one an editor shows.
    ++number;
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    const std::vector<std::string> f = split(line, ':');
    // A colon inside the realm shifts the fields: "bob:a:b:HA1" has "b" where the HA1 belongs and
    // is skipped. The log names the line number and not the text, which may hold an HA1.
    if ((f.size() != 3 && f.size() != 4) || f[0].empty() || !isHex32(f[2])) {
      STREAMAPP_LOG(CModuleLog::levelWarn, "accounts file line %d is not name:realm:HA1[:rights]\n", number);
      continue;
    }
    if (f[0] != name) continue;
    Account a;
    a.name = f[0];
    a.realm = f[1];
    // The HA1 enters the Digest hash as text and is compared with md5Hex output, both of which
    // need lowercase digits.
    a.ha1 = lower(f[2]);
    // A fourth field that is present but empty grants nothing: "bob:r:HA1:" ends with allRights
    // false and no rights.
    if (f.size() == 4 && trim(f[3]) != "*") {
      a.allRights = false;
      for (const std::string& r : split(f[3], ',')) {
        // Empty entries are dropped, so a list such as "Monitor_01,," cannot grant the empty
        // authority.
        if (!trim(r).empty()) a.rights.push_back(trim(r));
      }
    }
    // A name may have several lines, for instance one for each realm; checkLogin tries them in
    // file order.
    found.push_back(a);
  }
  return found;
}

// The account a login record names when its secret is right.
bool checkLogin(const Component::ServerInfo& si, Account& matched) {
  const std::string name = si.userName ? si.userName : "";
  const std::string method = si.loginMethod ? si.loginMethod : "";
  const std::string secret = si.password ? si.password : "";
  // The first line whose secret fits wins, and its rights count even if a later line would fit as
  // well. A login method other than the two below matches nothing.
  for (const Account& a : accountsOf(name)) {
    bool ok = false;
    if (method == "Plain") {
      ok = sameSecret(md5Hex(name + ":" + a.realm + ":" + secret), a.ha1);
    } else if (method == "HttpDigest") {
      const std::string expected =
          md5Hex(a.ha1 + ":" + (si.nonce ? si.nonce : "") + ":" + (si.digestData ? si.digestData : ""));
      // The response is lowered because a client may write its hexadecimal digits in capitals.
      ok = sameSecret(expected, lower(secret));
    }
    if (ok) {
      matched = a;
      return true;
    }
  }
  return false;
}

// A logged-in account. Only a record whose secret is right makes one, so a refused login leaves no
// client (with its secret) behind in the registry's client list.
class CUserClient : public Component::IClient {
public:
  // The counter is atomic, so clients made at the same time in several threads still get different
  // ids.
  explicit CUserClient(const Account& account) : m_id(s_nextId.fetch_add(1)), m_account(account) {}

  void destroy() override { delete this; }
  Infra::CBuildVersion getVersion() override {
    return Infra::CBuildVersion("Local.UserManager", 1, 0, 0, "$Rev: 0 $", __DATE__);
  }
  bool checkBroken() override { return false; }
  bool disconnect() override { return true; }
  bool getClientId(int& id) override {
    id = m_id;
    return true;
  }
  // The secret was checked before the object was made, so nothing is left to do.
  bool login() override { return true; }

  bool checkAuthorityString(const char* authority) override {
    if (m_account.allRights) return true;
    const std::string want = authority ? authority : "";
    // Whole texts are compared, case included: a right written "Monitor_1" does not cover
    // "Monitor_01".
    for (const std::string& r : m_account.rights) {
      if (r == want) return true;
    }
    return false;
  }

private:
  static std::atomic<int> s_nextId;
  int m_id;
  Account m_account;
};

std::atomic<int> CUserClient::s_nextId{1};

class CUserClientFactory : public Component::IClient::IFactory {
public:
  CUserClientFactory() { registerFactory(Component::IClient::interfaceName()); }
  ~CUserClientFactory() override { unregisterFactory(Component::IClient::interfaceName()); }
  const char* getClassID() override { return "Local"; }
  Component::IClient* create(const Component::ServerInfo& si) override {
    Account account;
    // Null stands for a refused login; loginUser reports it as a missing client.
    return checkLogin(si, account) ? new CUserClient(account) : nullptr;
  }
};

// Has no login logic of its own: loginUser needs its factory to be found, while the client answers
// the questions.
class CUserManager : public IUserManager {
public:
  void destroy() override { delete this; }
  Infra::CBuildVersion getVersion() override {
    return Infra::CBuildVersion("Local.UserManager", 1, 0, 0, "$Rev: 0 $", __DATE__);
  }
};

class CUserManagerFactory : public IUserManager::IFactory {
public:
  explicit CUserManagerFactory(const char* classId) : m_classId(classId) {
    registerFactory(IUserManager::interfaceName());
  }
  ~CUserManagerFactory() override { unregisterFactory(IUserManager::interfaceName()); }
  const char* getClassID() override { return m_classId; }
  IUserManager* create() override { return new CUserManager; }

private:
  // The pointer is kept, not the text, so it must outlive the factory; registerUserManager passes
  // literals.
  const char* m_classId;
};

} // namespace

bool accountsFileUsable() {
  const std::string path = StreamApp::getAccountsFilePath();
  // No path counts as usable, because accountsOf then finds no account and logins are refused one
  // by one.
  if (path.empty()) return true;
  const StreamApp::PrivateFile file = StreamApp::openPrivateFile(path, true);
  // Opened just to have the file judged, so the descriptor is closed again; the account lines are
  // not read here.
  if (file.fd >= 0) ::close(file.fd);
  if (file.fd >= 0 || file.missing) return true;
  STREAMAPP_LOG(CModuleLog::levelError, "accounts file %s %s: not started\n", path.c_str(), file.why.c_str());
  return false;
}

void registerUserManager() {
  // Function statics are built at the first call, even with several threads calling, and later
  // calls do nothing. Their constructors register them and their destructors take them out again
  // at exit.
  static CUserClientFactory clients;
  static CUserManagerFactory rtsp("Local");
  static CUserManagerFactory onvif("Local.SHA-1");
}

} // namespace Manager
} // namespace Orvex
