// Server authentication: the three modules, Basic and Digest logins through the user manager with
// accounts from the accounts file, channel rights, nonces, the authentication hook, and that no
// credential reaches a log line.
#include "AuthFixture.h"
#include "LogCapture.h"
#include "TestSupport.h"

#include "StreamApp/AuthModule.h"

#include "Utils/Base64.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>

using namespace Orvex::StreamApp;
using StreamAppTest::AccountsFile;
using StreamAppTest::challengeParam;
using StreamAppTest::digestAuthorization;
using StreamAppTest::md5;
typedef StreamSvrTest::LogCapture ModuleLog;

namespace {

// A module is given back through release(), so the smart pointer needs this in place of delete.
struct Releaser {
  void operator()(CAuthModule* m) const {
    if (m) m->release();
  }
};
typedef std::unique_ptr<CAuthModule, Releaser> Module;

Module module(int account, int type) { return Module(createAuthModule(account, type)); }

std::string base64(const std::string& s) {
  // Base64 writes four characters for every three bytes begun, plus the closing zero: 4 bytes need
  // 8 + 1 = 9, which is what this gives. For multiples of three it is larger than needed, and the
  // return cuts the text at the zero.
  std::string out(4 * (s.size() / 3 + 1) + 1, '\0');
  Orvex::Utils::base64Encode(&out[0], reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  return out.c_str();
}

const char kUri[] = "rtsp://10.0.0.5:554/cam/realmonitor?channel=1&subtype=0";

int verify(CAuthModule& m, const std::string& authorization, const std::string& client = "192.0.2.9") {
  return m.verify(&authorization, client);
}

// What the session tells a module of a request for url.
void requestOf(CAuthModule& m, const std::string& url) {
  // The result of parsing is not checked on purpose of the cases below: a URL that does not parse
  // must still reach the module, as one that names no channel.
  CRtspUrlParser parsed;
  parsed.parseUrl(url.c_str());
  m.setRequest(url, AuthChannelInfo::of(parsed));
}

// Time for the nonce tests, moved by hand so that a lifetime passes without waiting. It is atomic
// and global because the clock is handed over as a plain function.
std::atomic<uint64_t> g_now{1000};
uint64_t fakeClock() { return g_now.load(); }

} // namespace

TEST(AuthModule, CreationChecksBothTypes) {
  ModuleLog log;
  // A type or account outside the known values gives null and a log line naming the value, not a
  // module with some default.
  EXPECT_EQ(nullptr, createAuthModule(1, 3));
  EXPECT_EQ(1, log.count("invalid authType:3\n"));
  EXPECT_EQ(nullptr, createAuthModule(2, 1));
  EXPECT_EQ(1, log.count("invalid accountType:2\n"));
  EXPECT_EQ(nullptr, createAuthModule(1, -1));

  Module none = module(authAccountRtsp, authTypeNone);
  ASSERT_TRUE(none);
  // Starts with old text to show that a module without authentication empties the challenge
  // instead of leaving it alone.
  std::string text = "old";
  EXPECT_EQ(0, none->challenge(text));
  EXPECT_EQ("", text);
  EXPECT_EQ(0, verify(*none, "Basic bm9ib2R5Og=="));
  EXPECT_EQ(0, none->setChannelAuth(0));

  Module basic = module(authAccountOnvif, authTypeBasic);
  EXPECT_EQ(1, log.count("create Basic Auth Module\n"));
  EXPECT_EQ(1, basic->challenge(text));
  EXPECT_EQ("Basic realm=\"MediaServer3.0\"", text);
  EXPECT_EQ(-1, basic->verify(nullptr, ""));
  EXPECT_EQ(-1, verify(*basic, ""));
  // Two lines for two calls: a null authorization and an empty one are both refused with -1,
  // unlike a failed login, which gives 1.
  EXPECT_EQ(2, log.count("invalid param!\n"));
}

TEST(AuthModule, BasicCredentialsAreSplitAtTheFirstColon) {
  // Only the first colon separates, so a password may contain colons or be empty, but a text with
  // no colon is refused. Credentials may also stand in a URL as authbasic, where the value ends at
  // the next & or space.
  const struct {
    std::string text;
    bool ok;
    const char* user;
    const char* password;
  } cases[] = {
      {"Basic " + base64("alice:pa:ss"), true, "alice", "pa:ss"},
      {"Basic " + base64("alice:") + "\r\n", true, "alice", ""},
      {"Basic " + base64("alice"), false, "", ""},
      {"Basic ", false, "", ""},
      {"rtsp://h/cam/realmonitor?channel=1&authbasic=" + base64("bob:pw") + "&subtype=0", true, "bob", "pw"},
      {"authbasic=" + base64("bob:pw") + " RTSP/1.0", true, "bob", "pw"},
      {"Digest username=\"alice\"", false, "", ""},
  };
  for (const auto& c : cases) {
    std::string user, password;
    EXPECT_EQ(c.ok, CBasicAuth::get_auth_info(c.text, user, password)) << c.text;
    // After a refusal the two output strings are not checked, so callers should not count on their
    // content.
    if (c.ok) {
      EXPECT_EQ(c.user, user);
      EXPECT_EQ(c.password, password);
    }
  }
}

TEST(AuthModule, ChannelOfAParsedUrl) {
  // The right's name is built from the kind of stream and the channel in two digits: live channel
  // 2 gives Monitor_02, playback of channel 12 gives Replay_12. A channel number alone is not
  // enough: live needs a subtype and playback a start time, or the result is -1 with an empty
  // name.
  const struct {
    const char* url;
    int channel;
    const char* authority;
  } cases[] = {
      {"rtsp://h/cam/realmonitor?channel=1&subtype=0", 1, "Monitor_01"},
      {"rtsp://h/cam/realmonitor?channel=2&subtype=1&unicast=false", 2, "Monitor_02"},
      {"rtsp://h/cam/playback?channel=12&starttime=2015_07_24_02_00_00", 12, "Replay_12"},
      {"rtsp://h/cam/playback?channel=3&subtype=1&starttime=2015_07_24_02_00_00&endtime=2015_07_24_03_00_00", 3,
       "Replay_03"},
      // Forms that name no channel, and URLs that do not parse.
      {"rtsp://h/cam/playback?token=abc", -1, ""},
      {"rtsp://h/rec/e2e.dav", -1, ""},
      {"rtsp://h/", -1, ""},
      {"rtsp://h/cam/realmonitor?channel=1", -1, ""},
      {"rtsp://h/cam/realmonitor?channel=-2&subtype=0", -1, ""},
      {"rtsp://h/x?channel=4&", -1, ""},
      {"rtsp://h/cam/playback?channel=1", -1, ""},
  };
  for (const auto& c : cases) {
    CRtspUrlParser url;
    url.parseUrl(c.url);
    const AuthChannelInfo info = AuthChannelInfo::of(url);
    EXPECT_EQ(c.channel, info.channel) << c.url;
    EXPECT_EQ(c.authority, info.authorityText()) << c.url;
  }
}

// Gives each login test its own accounts file. Alice has no rights field and is not limited to
// channels, carol holds two named rights, and dave holds them all through the star. The last line
// is malformed and must not spoil the accounts before it.
class Logins : public ::testing::Test {
protected:
  void SetUp() override {
    accounts.write("# station accounts\n" + AccountsFile::line("alice", "wonder") +
                   AccountsFile::line("carol", "secret", "Monitor_02,Replay_01") + AccountsFile::line("dave", "x", "*") +
                   "broken line\n");
  }
  std::string digestFor(CAuthModule& m, const std::string& user, const std::string& password,
                        const std::string& method = "DESCRIBE") {
    // The answer must go back to the same module that gave this challenge, since a nonce is
    // accepted only by its issuer.
    std::string challenge;
    EXPECT_EQ(1, m.challenge(challenge));
    return digestAuthorization(user, password, challengeParam(challenge, "nonce"), method, kUri);
  }

  AccountsFile accounts;
  ModuleLog log;
};

TEST_F(Logins, BasicAndDigestAcceptTheAccountAndItsChannels) {
  // Result 0 accepts and 1 refuses. The requested URL is live channel 1, which carol's rights,
  // Monitor_02 and Replay_01, do not cover; she gets in only where the channel check is off.
  const struct {
    int type;
    int account;
    const char* user;
    const char* password;
    bool channelCheck;
    int result;
  } cases[] = {
      {authTypeBasic, authAccountRtsp, "alice", "wonder", true, 0},
      {authTypeBasic, authAccountOnvif, "alice", "wonder", true, 0},
      {authTypeBasic, authAccountRtsp, "alice", "Wonder", true, 1},
      {authTypeBasic, authAccountRtsp, "mallory", "wonder", true, 1},
      {authTypeBasic, authAccountRtsp, "carol", "secret", true, 1}, // no right on channel 1
      {authTypeBasic, authAccountRtsp, "carol", "secret", false, 0},
      {authTypeDigest, authAccountRtsp, "alice", "wonder", true, 0},
      {authTypeDigest, authAccountOnvif, "alice", "wonder", true, 0},
      {authTypeDigest, authAccountRtsp, "alice", "wonderx", true, 1},
      {authTypeDigest, authAccountRtsp, "carol", "secret", true, 1},
      {authTypeDigest, authAccountRtsp, "carol", "secret", false, 0},
      {authTypeDigest, authAccountRtsp, "dave", "x", true, 0},
  };
  for (const auto& c : cases) {
    Module m = module(c.account, c.type);
    // The request comes before the login, because both the channel right and the Digest uri are
    // checked against it.
    requestOf(*m, kUri);
    if (!c.channelCheck) m->setChannelAuth(0);
    const std::string auth = c.type == authTypeBasic ? "Basic " + base64(std::string(c.user) + ":" + c.password)
                                                     : digestFor(*m, c.user, c.password);
    EXPECT_EQ(c.result, verify(*m, auth)) << c.type << " " << c.user << " " << c.password;
  }
  // Carol is refused for the channel once by Basic and once by Digest, hence at least two lines.
  EXPECT_GE(log.count("checkAuthorityString failed! user:carol, m_channel:Monitor_01\n"), 2);
  EXPECT_GE(log.count("checkAuthorityString success ! user:alice, m_channel:Monitor_01\n"), 2);
  EXPECT_GE(log.count("get IUserManager failed! username:mallory"), 1);
  EXPECT_GE(log.count("accounts file line 5 is not name:realm:HA1[:rights]\n"), 1);
}

// A stream that names no channel of its own (a recording by token or file, a URL of no known form)
// is an account's only when it holds every right.
TEST_F(Logins, ChannelRightIsAskedForEveryRequest) {
  // Rights are separate for live and playback: with Monitor_02 and Replay_01, carol may watch
  // channel 2 live but not play it back, and the reverse holds for channel 1.
  const struct {
    const char* user;
    const char* password;
    const char* url;
    int result;
  } cases[] = {
      {"carol", "secret", "rtsp://h/cam/realmonitor?channel=2&subtype=0", 0},
      {"carol", "secret", "rtsp://h/cam/realmonitor?channel=3&subtype=0", 1},
      {"carol", "secret", "rtsp://h/cam/playback?channel=1&starttime=2015_07_24_02_00_00", 0},
      {"carol", "secret", "rtsp://h/cam/playback?channel=2&starttime=2015_07_24_02_00_00", 1},
      {"carol", "secret", "rtsp://h/cam/realmonitor?channel=2", 1},
      {"carol", "secret", "rtsp://h/rec/e2e.dav", 1},
      {"carol", "secret", "rtsp://h/cam/playback?token=abc", 1},
      {"carol", "secret", "rtsp://h/", 1},
      {"dave", "x", "rtsp://h/rec/e2e.dav", 0},
      {"alice", "wonder", "rtsp://h/cam/playback?token=abc", 0},
  };
  for (const auto& c : cases) {
    Module m = module(authAccountRtsp, authTypeBasic);
    requestOf(*m, c.url);
    EXPECT_EQ(c.result, verify(*m, "Basic " + base64(std::string(c.user) + ":" + c.password))) << c.user << " " << c.url;
  }
  // Four of carol's requests name no channel, so the right asked for is empty: live without a
  // subtype, the recording file, the token and the bare host.
  EXPECT_GE(log.count("checkAuthorityString failed! user:carol, m_channel:\n"), 4);
}

// A response is made over its uri value: it answers for that URL alone (the URL or its path).
TEST_F(Logins, DigestResponseAnswersOnlyForTheUrlItNames) {
  const std::string other = "rtsp://10.0.0.5:554/cam/realmonitor?channel=1&subtype=1";
  const struct {
    const char* name;
    std::string requested;
    std::string uri;
    int result;
  } cases[] = {
      {"the URL", kUri, kUri, 0},
      {"its path", kUri, "/cam/realmonitor?channel=1&subtype=0", 0},
      {"another URL", kUri, other, 1},
      {"another path", kUri, "/cam/realmonitor?channel=1&subtype=1", 1},
      {"a part of it", kUri, "/cam", 1},
      {"no uri", kUri, "", 1},
  };
  for (const auto& c : cases) {
    Module m = module(authAccountRtsp, authTypeDigest);
    requestOf(*m, c.requested);
    std::string challenge;
    m->challenge(challenge);
    // The response is computed correctly for the uri it states, so in the refused cases only the
    // comparison with the requested URL can be the reason.
    const std::string auth = digestAuthorization("alice", "wonder", challengeParam(challenge, "nonce"), "DESCRIBE", c.uri);
    EXPECT_EQ(c.result, verify(*m, auth)) << c.name;
  }
  // One line for each refused case: another URL, another path, a part of the path, and an empty
  // uri.
  EXPECT_EQ(4, log.count("digest uri does not name the requested URL, username:alice \n"));
}

TEST_F(Logins, DigestAcceptsOnlyNoncesItIssued) {
  // The clock belongs to the class, not to one module, so it affects both modules here and has to
  // be taken off again at the end.
  Orvex::StreamApp::CDigestAuth::setClock(&fakeClock);
  Module first = module(authAccountRtsp, authTypeDigest);
  Module second = module(authAccountRtsp, authTypeDigest);
  requestOf(*first, kUri);
  requestOf(*second, kUri);
  std::string c1, c2;
  ASSERT_EQ(1, first->challenge(c1));
  ASSERT_EQ(1, second->challenge(c2));
  // A first challenge carries no stale mark, and the nonce is 32 lower-case hex digits.
  const std::regex form("Digest realm=\"Login to Ferrin\", nonce=\"[0-9a-f]{32}\", ");
  EXPECT_TRUE(std::regex_match(c1, form)) << c1;
  EXPECT_NE(challengeParam(c1, "nonce"), challengeParam(c2, "nonce"));

  // A response made for another session's nonce is refused: no replay across sessions.
  const std::string forFirst = digestAuthorization("alice", "wonder", challengeParam(c1, "nonce"), "OPTIONS", kUri);
  EXPECT_EQ(1, verify(*second, forFirst));
  EXPECT_EQ(1, log.count("nonce not issued to this session, username:alice \n"));
  // An invented nonce of the right length and alphabet is refused as well, so form alone is not
  // enough.
  EXPECT_EQ(1, verify(*second, digestAuthorization("alice", "wonder", std::string(32, 'a'), "OPTIONS", kUri)));
  // A nonce past its lifetime is refused and the next challenge says so.
  g_now += CDigestAuth::nonceLifetimeMs + 1;
  EXPECT_EQ(1, verify(*first, forFirst));
  EXPECT_EQ(1, log.count("stale nonce, username:alice \n"));
  std::string c3;
  first->challenge(c3);
  EXPECT_NE(std::string::npos, c3.find(", stale=\"true\", ")) << c3;
  EXPECT_EQ(0, verify(*first, digestAuthorization("alice", "wonder", challengeParam(c3, "nonce"), "OPTIONS", kUri)));
  std::string c4;
  first->challenge(c4);
  // The stale mark does not stick: after the login with the new nonce, the next challenge is a
  // plain one.
  EXPECT_EQ(std::string::npos, c4.find("stale"));
  CDigestAuth::setClock(nullptr);
}

TEST_F(Logins, DigestDataFollowsQopAndReadsNamesAtTheirStart) {
  // Uses the class directly, because digestData() is read after each call. The response value is a
  // dummy and the logins fail; only the hash the module derives from the parameters matters, so
  // the results of verify() are ignored.
  CDigestAuth m(authAccountRtsp);
  requestOf(m, kUri);
  std::string challenge;
  m.challenge(challenge);
  const std::string nonce = challengeParam(challenge, "nonce");
  const std::string h2 = md5("PLAY:" + std::string(kUri));
  // cnonce before nonce: "nonce" is not read from the end of "cnonce".
  const std::string head = "Digest username=\"alice\", cnonce=\"0a4f113b\", nonce=\"" + nonce + "\", uri=\"" + kUri +
                           "\", response=\"0123\", ";
  // Method follows the last value without a space or comma, just as the session appends it.
  verify(m, head + "qop=auth, nc=00000001Method=\"PLAY\"");
  EXPECT_EQ(h2, m.digestData()); // unquoted qop is not read
  verify(m, head + "qop=\"auth\", nc=\"0000000123\"Method=\"PLAY\"");
  // With qop the data is nc:cnonce:qop:hash. The ten-digit nc is cut to eight, so 0000000123
  // counts as 00000001.
  EXPECT_EQ(md5("00000001:0a4f113b:auth:" + h2), m.digestData());
  verify(m, head + "qop=\"auth-int\", nc=\"1\"Method=\"PLAY\"");
  // For auth-int the inner hash also covers the body, here the hash of an empty one. A shorter nc
  // is used as it is, without padding.
  EXPECT_EQ(md5("1:0a4f113b:auth-int:" + md5("PLAY:" + std::string(kUri) + ":" + md5(""))), m.digestData());
  EXPECT_EQ(0, log.count("nonce not issued")); // the nonce was found behind the cnonce

  // A value without its closing quote keeps the earlier one.
  log.clear();
  verify(m, "Digest qop=\"auth");
  EXPECT_EQ(1, log.count("get_auth_param error no end flag, pAuthkey=qop !\n"));
  // The nc, cnonce, qop and uri of the earlier call are still in use, but the method is not: it is
  // empty here because this call brought none.
  EXPECT_EQ(md5("1:0a4f113b:auth-int:" + md5(":" + std::string(kUri) + ":" + md5(""))), m.digestData());

  // Without method and uri.
  log.clear();
  // A new module, since the previous one would still hold its uri. With nothing given, the method
  // is empty and the uri counts as a single slash, which makes the hashed text \":/\".
  CDigestAuth bare(authAccountRtsp);
  verify(bare, "Digest username=\"alice\"");
  EXPECT_EQ(md5(":/"), bare.digestData());
  EXPECT_EQ(1, log.count("method is null, auth=*** !\n"));
  EXPECT_EQ(1, log.count("m_url is null !\n"));

  // The method the session appends counts, behind any the client wrote itself, and after any value.
  verify(bare, "Digest uri=\"/a\", Method=\"GET\", algorithm=MD5Method=\"SETUP\"");
  // Method appears twice and the last one wins, so SETUP is hashed and not the client's GET, even
  // though it directly follows an unquoted value.
  EXPECT_EQ(md5("SETUP:/a"), bare.digestData());
}

TEST_F(Logins, DigestModuleTakesAuthbasicCredentials) {
  CDigestAuth m(authAccountRtsp);
  requestOf(m, kUri);
  // The user name and password come from the URL in Base64, so no challenge or nonce is needed,
  // yet the channel right is still checked.
  EXPECT_EQ(0, verify(m, "rtsp://h/cam/realmonitor?channel=1&authbasic=" + base64("alice:wonder") + "&subtype=0"));
  EXPECT_EQ(1, verify(m, "authbasic=" + base64("alice:nope") + " "));
  EXPECT_EQ(1, log.count("checkAuthorityString success ! m_channel:Monitor_01\n"));
}

TEST_F(Logins, UnsafeOrMissingAccountsFileRefusesEveryone) {
  // The account and password are right; the file mode alone must cause the refusal.
  accounts.write(AccountsFile::line("alice", "wonder"), 0644);
  Module m = module(authAccountRtsp, authTypeBasic);
  EXPECT_EQ(1, verify(*m, "Basic " + base64("alice:wonder")));
  EXPECT_EQ(1, log.count("is open to other users (make it mode 0600): refused\n"));

  ::unlink(accounts.path().c_str());
  EXPECT_EQ(1, verify(*m, "Basic " + base64("alice:wonder")));
  EXPECT_EQ(1, log.count("no accounts file"));
  // The count includes the refusal before the file was removed: both failures end in the same line
  // for the user.
  EXPECT_EQ(2, log.count("get IUserManager failed! username:alice"));

  // Digest logins also need the account's realm.
  accounts.write(AccountsFile::line("alice", "wonder", "", "Login to elsewhere"));
  Module d = module(authAccountRtsp, authTypeDigest);
  requestOf(*d, kUri);
  EXPECT_EQ(1, verify(*d, digestFor(*d, "alice", "wonder")));
  // The same account passes with Basic, which shows that the realm was the reason for the Digest
  // refusal. This module also recovers from its earlier refusals, because the file is read anew.
  EXPECT_EQ(0, verify(*m, "Basic " + base64("alice:wonder")));
}

// The file is read at every login: one that another user could have written, or put in its place, is
// refused then too, whatever accounts it holds.
TEST_F(Logins, AnAccountsFileOthersCouldHaveMadeRefusesEveryone) {
  const std::string good = AccountsFile::line("alice", "wonder");
  const std::string real = accounts.dir() + "/real";
  const struct {
    const char* name;
    std::function<void()> make;
    const char* why; // null: accepted
  } cases[] = {
      {"this user's, mode 0600", [&] { accounts.write(good); }, nullptr},
      {"open to its group", [&] { accounts.write(good, 0640); }, "is open to other users (make it mode 0600)"},
      {"a link to a good file",
       [&] {
         ::unlink(accounts.path().c_str());
         // The target has the right content, owner and mode, so the link itself is the only thing
         // left to refuse.
         std::ofstream(real) << good;
         ::chmod(real.c_str(), 0600);
         ASSERT_EQ(0, ::symlink(real.c_str(), accounts.path().c_str()));
       },
       "is a symbolic link"},
      {"another user's",
       [&] {
         accounts.write(good);
         ASSERT_EQ(0, ::chown(accounts.path().c_str(), 65534, 65534));
       },
       "is not a file of this user"},
      {"in a folder anyone may write", [&] { accounts.write(good); ::chmod(accounts.dir().c_str(), 0777); },
       "is in a folder other users can write to"},
      {"in a sticky folder anyone may write", [&] { accounts.write(good); ::chmod(accounts.dir().c_str(), 01777); },
       "is in a folder other users can write to"},
      {"in a folder its group may write", [&] { accounts.write(good); ::chmod(accounts.dir().c_str(), 0770); },
       "is in a folder other users can write to"},
  };
  // Each case starts with both files gone and the folder back at 0700. A link left by an earlier
  // case would make the next write go through to its target, and an open folder would hide the
  // reason being tested.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "another user's" && ::geteuid() != 0) continue; // needs the right to give files away
    ::unlink(accounts.path().c_str());
    ::unlink(real.c_str());
    ::chmod(accounts.dir().c_str(), 0700);
    log.clear();
    c.make();
    Module m = module(authAccountRtsp, authTypeBasic);
    EXPECT_EQ(c.why ? 1 : 0, verify(*m, "Basic " + base64("alice:wonder")));
    if (c.why) {
      EXPECT_EQ(1, log.count("accounts file " + accounts.path() + " " + c.why + ": refused\n")) << log.all();
    }
    // The separate usability check must agree with the login in every case, so that both apply the
    // same rules to the file.
    EXPECT_TRUE(Orvex::Manager::accountsFileUsable() == !c.why);
  }
  ::unlink(real.c_str());
  ::chmod(accounts.dir().c_str(), 0700);
}

TEST_F(Logins, NoCredentialReachesTheLog) {
  ::LogCapture infra;
  const std::string password = "Tr0ub4dor";
  accounts.write(AccountsFile::line("erin", password));
  std::vector<std::string> secrets;
  for (int account : {authAccountOnvif, authAccountRtsp}) {
    // Right and wrong passwords are both tried, since success and failure write different log
    // lines.
    for (const std::string& pw : {password, std::string("wrong-pass")}) {
      Module basic = module(account, authTypeBasic);
      requestOf(*basic, kUri);
      const std::string encoded = base64("erin:" + pw);
      verify(*basic, "Basic " + encoded);
      verify(*basic, "authbasic=" + encoded + "&");
      Module digest = module(account, authTypeDigest);
      requestOf(*digest, kUri);
      const std::string auth = digestFor(*digest, "erin", pw);
      verify(*digest, auth);
      // Cuts off the appended Method=\"DESCRIBE\": 6 letters, the equals sign, two quotes and 8
      // letters make 17. This reaches the path that logs a missing method.
      verify(*digest, auth.substr(0, auth.size() - 17)); // without the method
      secrets.push_back(pw);
      secrets.push_back(encoded);
      secrets.push_back(challengeParam(auth, "response"));
    }
  }
  const std::string all = log.all() + infra.all();
  // Shows that the logs were really captured; with empty logs the search for secrets below would
  // pass without proving anything.
  EXPECT_NE(std::string::npos, all.find("erin"));
  for (const std::string& s : secrets) EXPECT_EQ(std::string::npos, all.find(s)) << s;
}

TEST(AuthHook, ItsVerdictIsHonoured) {
  // The hook's return value comes first: 1 leaves the decision to the server whatever the verdict
  // says, 0 makes the verdict count, and another value such as 7 refuses. With 0, only verdict 1
  // allows.
  struct Hook {
    static uint8_t defer(int* verdict, const char*, const char*, const char*) {
      *verdict = 1; // ignored: the server decides
      return 1;
    }
    static uint8_t allow(int* verdict, const char* request, const char* client, const char* reserved) {
      *verdict = std::strstr(request, "DESCRIBE") && std::string(client) == "192.0.2.1" && !*reserved ? 1 : 0;
      return 0;
    }
    // Returns 0 without touching the verdict and must be refused, so the verdict has to start out
    // as something other than 1.
    static uint8_t silent(int*, const char*, const char*, const char*) { return 0; }
    static uint8_t refuse(int* verdict, const char*, const char*, const char*) {
      *verdict = 2;
      return 7;
    }
  };
  const struct {
    AuthHookProc hook;
    const char* client;
    AuthHookResult result;
  } cases[] = {
      {nullptr, "192.0.2.1", authHookServerDecides}, {&Hook::defer, "192.0.2.1", authHookServerDecides},
      {&Hook::allow, "192.0.2.1", authHookAllowed},  {&Hook::allow, "192.0.2.2", authHookRefused},
      {&Hook::silent, "192.0.2.1", authHookRefused}, {&Hook::refuse, "192.0.2.1", authHookRefused},
  };
  const char describe[] = "DESCRIBE rtsp://10.0.0.5:554/cam/realmonitor?channel=1&subtype=0 RTSP/1.0\r\nCSeq: 2\r\n\r\n";
  for (const auto& c : cases) EXPECT_EQ(c.result, runAuthHook(c.hook, describe, c.client)) << c.client;
  // The allowing hook searches the request and builds a string from the client, so null arguments
  // must reach it as valid texts; it then finds no match and refuses.
  EXPECT_EQ(authHookRefused, runAuthHook(&Hook::allow, nullptr, nullptr));
}
