/*
 * Turns the last challenge and the stored credentials into one header value. Each call works out
 * the scheme again from the challenge text, then takes the Basic path, which only encodes user and
 * password, or the Digest path, which parses the challenge, hashes a response and assembles the
 * parameters. The Digest steps share one parsed record, so they must run in that order: parsing
 * resets it, hashing may add a client nonce and count, and assembly writes out what it then holds.
 */
#include "StreamApp/RtspClientAuth.h"

#include "Infra/Log.h"
#include "Utils/Base64.h"
#include "Utils/Md5.h"

#include <sys/random.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace Orvex {
namespace StreamApp {

namespace {

std::string md5Hex(const std::string& text) {
  Utils::CMd5 md5;
  md5.update(reinterpret_cast<const unsigned char*>(text.data()), static_cast<unsigned int>(text.size()));
  // Room for 32 hexadecimal digits and a terminator.
  char out[33] = {0};
  md5.hex(out);
  return std::string(out, 32);
}

// A predictable client nonce would let an observer precompute responses, so it comes from the
// kernel's random source rather than the clock.
std::string randomCnonce() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    // A failed or interrupted call is tried again and a short read is added to, so the digits are
    // made only once all 16 bytes are filled.
    if (n <= 0) continue;
    got += static_cast<size_t>(n);
  }
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    // High half first: byte 0x3f gives "3f", so 16 bytes make 32 digits.
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// Shared by the clients of all sessions, hence atomic.
std::atomic<CRtspClientAuth::CnonceSource> g_cnonceSource{&randomCnonce};

bool equalsNoCase(const std::string& a, const char* b) {
  const size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The value behind name + opener anywhere in text, up to closer (or the end of the text).
std::unique_ptr<std::string> findValue(const std::string& text, const std::string& key, char closer) {
  const size_t at = text.find(key);
  if (at == std::string::npos) return nullptr;
  const size_t begin = at + key.size();
  const size_t end = text.find(closer, begin);
  return std::unique_ptr<std::string>(
      new std::string(text.substr(begin, end == std::string::npos ? std::string::npos : end - begin)));
}

} // namespace

struct CRtspClientAuth::Parsed {
  // A null pointer marks a parameter the challenge did not carry.
  std::unique_ptr<std::string> realm, domain, nonce, opaque, stale, algorithm, qop;
  // Stays 0 until a client nonce is made; makeDigest writes "nc" only when it is not 0.
  unsigned nonceCount = 0;
  std::unique_ptr<std::string> cnonce;
  std::unique_ptr<std::string> sessionKey;
};

CRtspClientAuth::CRtspClientAuth() : m_parsed(new Parsed) {}

CRtspClientAuth::~CRtspClientAuth() { delete m_parsed; }

// Null puts the kernel's random source back.
void CRtspClientAuth::setCnonceSource(CnonceSource source) { g_cnonceSource.store(source ? source : &randomCnonce); }

void CRtspClientAuth::setUserInfo(const std::string& user, const std::string& password) {
  m_user = user;
  m_password = password;
}

void CRtspClientAuth::setChallenge(const std::string& challenge) {
  m_challenge = challenge;
  m_scheme = parseAuthScheme(challenge.c_str());
}

void CRtspClientAuth::setMethodName(int method) {
  static const char* const names[] = {"OPTIONS", "DESCRIBE", "SETUP", "PLAY", "PAUSE", "TEARDOWN", "SET_PARAMETER",
                                      "GET_PARAMETER"};
  m_method = (method >= 0 && method < 8) ? names[method] : names[0];
}

int CRtspClientAuth::parseAuthScheme(const char* challenge) {
  if (!challenge) return schemeNone;
  const char* p = challenge;
  while (*p == ' ' || *p == '\t') ++p;
  // The word ends at a space or control character, so "Digest realm=..." is compared as "Digest"
  // alone.
  std::string word;
  while (*p && *p != ' ' && !std::iscntrl(static_cast<unsigned char>(*p)) && word.size() < 127) word.push_back(*p++);
  if (equalsNoCase(word, "BASIC")) return schemeBasic;
  if (equalsNoCase(word, "DIGEST")) return schemeDigest;
  return schemeNone;
}

bool CRtspClientAuth::makeAuthorization(std::string& out) {
  if (m_user.empty()) {
    Infra::logWarn("%s:%d user info not set, error.\n", __FILE__, __LINE__);
    return false;
  }
  out.clear();
  m_scheme = parseAuthScheme(m_challenge.c_str());
  bool ok = false;
  if (m_scheme == schemeBasic) {
    ok = makeBasic(out);
  } else if (m_scheme == schemeDigest) {
    ok = makeDigest(out);
  } else {
    Infra::logWarn("%s:%d WWWAuthenticate info error:%s\n", __FILE__, __LINE__, m_challenge.c_str());
  }
  if (!ok) out.clear();
  return ok;
}

bool CRtspClientAuth::makeBasic(std::string& out) {
  std::string joined = m_user + ":" + m_password;
  if (joined.size() > 1023) joined.resize(1023);
  // Base64 makes 4 characters from every 3 bytes begun, plus the terminator: the longest input,
  // 1023 bytes, needs 4 * 341 + 1 = 1365.
  std::vector<char> encoded(4 * ((joined.size() + 2) / 3) + 1);
  Utils::base64Encode(encoded.data(), reinterpret_cast<const unsigned char*>(joined.data()),
                      static_cast<int>(joined.size()));
  out = "Basic ";
  out += encoded.data();
  return true;
}

bool CRtspClientAuth::parseChallenge() {
  Parsed& p = *m_parsed;
  // Drops the values of an earlier challenge along with its client nonce and count, so an answer
  // that needs a client nonce gets a new one, counted from 1.
  p = Parsed();
  p.realm = findValue(m_challenge, "realm=\"", '"');
  p.domain = findValue(m_challenge, "domain=\"", '"');
  p.nonce = findValue(m_challenge, "nonce=\"", '"');
  p.opaque = findValue(m_challenge, "opaque=\"", '"');
  p.qop = findValue(m_challenge, "qop=\"", '"');
  // Read up to a comma, not a quote, since these two values are expected without quotes.
  p.stale = findValue(m_challenge, "stale=", ',');
  p.algorithm = findValue(m_challenge, "algorithm=", ',');
  if (!p.realm || !p.nonce) {
    Infra::logWarn("%s:%d invalid auth from svr:%s\n", __FILE__, __LINE__, m_challenge.c_str());
    return false;
  }
  if (p.algorithm && !equalsNoCase(*p.algorithm, "MD5") && *p.algorithm != "MD5-sess") {
    Infra::logWarn("%s:%d invalid auth from algorithm svr:%s\n", __FILE__, __LINE__, m_challenge.c_str());
    return false;
  }
  return true;
}

void CRtspClientAuth::newCnonce() {
  m_parsed->cnonce.reset(new std::string(g_cnonceSource.load()()));
  if (m_parsed->nonceCount == 0) m_parsed->nonceCount = 1;
}

bool CRtspClientAuth::digestResponse(std::string& response) {
  Parsed& p = *m_parsed;
  if (!p.realm) {
    Infra::logWarn("%s:%d Digest Authentication: Mandatory 'realm' value not available", __FILE__, __LINE__);
    return false;
  }
  const std::string nonce = p.nonce ? *p.nonce : std::string();
  std::string ha1 = md5Hex(m_user + ":" + *p.realm + ":" + m_password);
  if (p.algorithm && equalsNoCase(*p.algorithm, "MD5-sess")) {
    // Made here at the latest, because the session key depends on it; the qop branch below then
    // reuses the same one, so both hashes agree with the single cnonce sent in the header.
    if (!p.cnonce) newCnonce();
    ha1 = md5Hex(ha1 + ":" + nonce + ":" + *p.cnonce);
    p.sessionKey.reset(new std::string(ha1));
  }
  // The same fallback as in makeDigest: the hashed URI has to equal the one the header shows, or
  // the server computes a different response.
  const std::string uri = m_uri.empty() ? "/" : m_uri;
  std::string ha2 = md5Hex(m_method + ":" + uri);
  const bool authInt = p.qop && equalsNoCase(*p.qop, "auth-int");
  if (authInt) ha2 = md5Hex(m_method + ":" + uri + ":" + md5Hex(std::string()));
  if (p.qop && (equalsNoCase(*p.qop, "auth") || authInt)) {
    if (!p.cnonce) newCnonce();
    char nc[9];
    // Eight digits, so the first use is hashed as 00000001, the same text makeDigest sends.
    std::snprintf(nc, sizeof nc, "%08x", p.nonceCount);
    response = md5Hex(ha1 + ":" + nonce + ":" + nc + ":" + *p.cnonce + ":" + *p.qop + ":" + ha2);
  } else {
    // Without a matching qop the response takes the older form, with no client nonce or count in
    // it.
    response = md5Hex(ha1 + ":" + nonce + ":" + ha2);
  }
  return true;
}

bool CRtspClientAuth::makeDigest(std::string& out) {
  std::string response;
  // Success of the parse guarantees the realm and nonce dereferenced below.
  if (!parseChallenge() || !digestResponse(response)) return false;
  const Parsed& p = *m_parsed;
  std::string main = "Digest username=\"" + m_user + "\", realm=\"" + *p.realm + "\", nonce=\"" + *p.nonce +
                     "\", uri=\"" + (m_uri.empty() ? std::string("/") : m_uri) + "\", response=\"" + response + "\"";
  if (main.size() > 2047) main.resize(2047);
  std::string tail;
  const struct {
    const char* name;
    const std::string* value;
  } items[] = {{"algorithm", p.algorithm.get()}, {"cnonce", p.cnonce.get()}, {"opaque", p.opaque.get()},
               {"qop", p.qop.get()}};
  // Absent parameters are skipped; each one written ends in a separator, which the nc item or the
  // trimming below takes care of.
  for (const auto& item : items)
    if (item.value) tail += std::string(item.name) + "=\"" + *item.value + "\", ";
  if (p.nonceCount != 0) {
    char nc[9];
    std::snprintf(nc, sizeof nc, "%08x", p.nonceCount);
    tail += std::string("nc=\"") + nc + "\"";
  } else if (!tail.empty()) {
    // Without a nonce count the list would end in a dangling separator.
    tail.resize(tail.size() - 2);
  }
  out = tail.empty() ? main : main + ", " + tail;
  return true;
}

} // namespace StreamApp
} // namespace Orvex
