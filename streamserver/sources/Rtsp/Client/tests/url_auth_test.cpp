// URLs of remote devices and the Authorization values the client answers challenges with.
#include "StreamApp/RtspClientAuth.h"
#include "StreamApp/RtspUrl.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

using namespace Orvex::StreamApp;
using Orvex::Component::ServerInfo;

namespace {

// Port 0 stands for a port that is not set: the live, playback and file URLs below expect 554 in
// its place.
ServerInfo device(const char* ip, int port, const char* user = "admin", const char* password = "pw") {
  ServerInfo s;
  s.ip = ip;
  s.rtspPort = port;
  s.userName = user;
  s.password = password;
  return s;
}

std::string fixedCnonce() { return "0123456789abcdef0123456789abcdef"; }

// The cnonce source is static, shared by every CRtspClientAuth, so the fixed one has to be taken
// back when the scope ends, even if an ASSERT leaves the test early. Otherwise a later test such
// as FreshUnpredictableCnonces would collect one value instead of 64.
struct FixedCnonce {
  FixedCnonce() { CRtspClientAuth::setCnonceSource(&fixedCnonce); }
  ~FixedCnonce() { CRtspClientAuth::setCnonceSource(nullptr); }
};

} // namespace

// Channels count from 0 in the call and from 1 in the URL, so channel 3 becomes channel=4, while
// subtype is passed through as it is. The Sony form carries only subtype + 1, so subtype 2 gives
// video3, and the AXIS form ignores port, channel and subtype. "xOrvex3x" shows that text around
// the name is tolerated; "sony" and "axis" show that case matters.
TEST(RtspUrl, LiveFormsPerDeviceFamily) {
  const struct {
    const char* protocol;
    int port;
    int channel;
    int subtype;
    const char* url;
  } cases[] = {
      {"Orvex", 0, 0, 1, "rtsp://10.0.0.5:554/cam/realmonitor?channel=1&subtype=1&proto=Orvex3"},
      {"Private2", 8554, 3, 0, "rtsp://10.0.0.5:8554/cam/realmonitor?channel=4&subtype=0&proto=Orvex3"},
      {"xOrvex3x", 0, 1, 2, "rtsp://10.0.0.5:554/cam/realmonitor?channel=2&subtype=2&proto=Orvex3"},
      {"Sony", 0, 5, 0, "rtsp://10.0.0.5/media/video1"},
      {"Sony", 0, 0, 2, "rtsp://10.0.0.5/media/video3"},
      {"AXIS", 9000, 4, 3, "rtsp://10.0.0.5/axis-media/media.amp?streamprofile=Quality"},
      {"sony", 0, 0, 0, ""},
      {"axis", 0, 0, 0, ""},
      {"", 0, 0, 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.url, RtspUrl::makeRealUrl(c.protocol, device("10.0.0.5", c.port), c.channel, c.subtype)) << c.protocol;
  }
  // A null protocol is answered like an unknown one, with an empty URL.
  EXPECT_EQ("", RtspUrl::makeRealUrl(nullptr, device("10.0.0.5", 0), 0, 0));
}

TEST(RtspUrl, PlaybackAndNamedRecordings) {
  const ServerInfo d = device("10.0.0.5", 0);
  // The start time is the first argument and the end time the last. Unlike the live URL, plain
  // "Orvex" gets no proto suffix here; of these cases only "Orvex3" does.
  EXPECT_EQ("rtsp://10.0.0.5:554/cam/playback?channel=2&subtype=0&starttime=2015_07_03_10_00_00&endtime=2015_07_03_11_00_00",
            RtspUrl::makePlaybackUrl("2015_07_03_10_00_00", "Orvex", d, 1, 0, "2015_07_03_11_00_00"));
  EXPECT_EQ("rtsp://10.0.0.5:554/cam/playback?channel=1&subtype=1&starttime=a&endtime=b&proto=Orvex3",
            RtspUrl::makePlaybackUrl("a", "Orvex3", d, 0, 1, "b"));
  // Null times keep their keys in the query, with empty values.
  EXPECT_EQ("rtsp://10.0.0.5:554/cam/playback?channel=1&subtype=0&starttime=&endtime=",
            RtspUrl::makePlaybackUrl(nullptr, "Private", d, 0, 0, nullptr));
  EXPECT_EQ("", RtspUrl::makePlaybackUrl("a", "Sony", d, 0, 0, "b"));

  // File URLs carry the user and password, which the live and playback forms leave out. With both
  // empty the ":@" still stays, and here "Sony" is accepted as well.
  EXPECT_EQ("rtsp://admin:pw@10.0.0.5:554/rec/1.dav&proto=Orvex3", RtspUrl::makeFileUrl("rec/1.dav", d, "Orvex3"));
  EXPECT_EQ("rtsp://admin:pw@10.0.0.5:37777/x.dav", RtspUrl::makeFileUrl("x.dav", device("10.0.0.5", 37777), "Orvex"));
  EXPECT_EQ("rtsp://:@10.0.0.5:554/x.dav", RtspUrl::makeFileUrl("x.dav", device("10.0.0.5", 0, "", ""), "Sony"));
  // Longer results are cut at the buffer.
  const std::string name(700, 'n');
  EXPECT_EQ(511u, RtspUrl::makeFileUrl(name.c_str(), d, "Orvex").size());
}

// Names match exactly, and whatever is unknown, empty or null falls back to 0, so a caller cannot
// tell a misspelt name from "Main".
TEST(RtspUrl, StreamNames) {
  const struct {
    const char* name;
    int index;
  } cases[] = {{"Main", 0}, {"main", 0}, {"Extra1", 1}, {"Extra2", 2}, {"Extra3", 3}, {"extra3", 0}, {"Extra4", 0},
               {"", 0}, {nullptr, 0}};
  for (const auto& c : cases) EXPECT_EQ(c.index, RtspUrl::streamIndexOf(c.name)) << (c.name ? c.name : "null");
}

// 1 is Basic, 2 is Digest and 0 is everything else. Leading blanks are skipped, and the word has
// to end where the scheme does, or "Digestive" would pass as Digest.
TEST(RtspClientAuth, SchemeWordInAnyCase) {
  const struct {
    const char* challenge;
    int scheme;
  } cases[] = {{"Basic realm=\"x\"", 1}, {"basic realm=\"x\"", 1}, {"  DIGEST realm=\"x\"", 2}, {"Digestive x", 0},
               {"Bearer x", 0}, {"", 0}, {nullptr, 0}};
  for (const auto& c : cases) EXPECT_EQ(c.scheme, CRtspClientAuth::parseAuthScheme(c.challenge));
}

TEST(RtspClientAuth, BasicValue) {
  CRtspClientAuth auth;
  std::string out = "stale";
  EXPECT_FALSE(auth.makeAuthorization(out)); // no user yet
  auth.setUserInfo("Aladdin", "open sesame");
  auth.setChallenge("basic realm=\"WallyWorld\"");
  ASSERT_TRUE(auth.makeAuthorization(out));
  // The base64 text of "Aladdin:open sesame"; the realm has no part in it.
  EXPECT_EQ("Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==", out);
  // The new challenge replaces the Basic one in the same object, and the failing call must clear
  // out so the earlier credentials are not sent by mistake.
  auth.setChallenge("Negotiate");
  EXPECT_FALSE(auth.makeAuthorization(out));
  EXPECT_EQ("", out);
}

// Responses checked against RFC 2617's own example and values computed apart from this code.
TEST(RtspClientAuth, DigestValues) {
  FixedCnonce fixed;
  const std::string c = "0123456789abcdef0123456789abcdef";
  // The first two cases share one response because opaque and a plain MD5 algorithm are only
  // echoed, not hashed. cnonce and nc appear just for a qop of exactly "auth" or "auth-int". In
  // the last case the empty URI is written as "/".
  const struct {
    const char* challenge;
    const char* method;
    const char* uri;
    const char* value;
  } cases[] = {
      {"Digest realm=\"Login to dev\", nonce=\"abc123\"", "DESCRIBE", "rtsp://10.0.0.5:554/live",
       "Digest username=\"admin\", realm=\"Login to dev\", nonce=\"abc123\", uri=\"rtsp://10.0.0.5:554/live\", "
       "response=\"ad393867e8a670a6805d88ccf99d360f\""},
      {"Digest realm=\"Login to dev\", nonce=\"abc123\", opaque=\"op\", algorithm=MD5", "DESCRIBE",
       "rtsp://10.0.0.5:554/live",
       "Digest username=\"admin\", realm=\"Login to dev\", nonce=\"abc123\", uri=\"rtsp://10.0.0.5:554/live\", "
       "response=\"ad393867e8a670a6805d88ccf99d360f\", algorithm=\"MD5\", opaque=\"op\""},
      {"Digest realm=\"Login to dev\", nonce=\"abc123\", qop=\"auth\", algorithm=MD5-sess", "DESCRIBE",
       "rtsp://10.0.0.5:554/live",
       "Digest username=\"admin\", realm=\"Login to dev\", nonce=\"abc123\", uri=\"rtsp://10.0.0.5:554/live\", "
       "response=\"e0cc756e413b05f8c0b351775db7561f\", algorithm=\"MD5-sess\", cnonce=\"0123456789abcdef0123456789abcdef\", "
       "qop=\"auth\", nc=\"00000001\""},
      {"Digest realm=\"Login to dev\", nonce=\"abc123\", qop=\"auth-int\"", "DESCRIBE", "rtsp://10.0.0.5:554/live",
       "Digest username=\"admin\", realm=\"Login to dev\", nonce=\"abc123\", uri=\"rtsp://10.0.0.5:554/live\", "
       "response=\"479071abbcd06fa5765aaa941d1f6b5e\", cnonce=\"0123456789abcdef0123456789abcdef\", qop=\"auth-int\", "
       "nc=\"00000001\""},
      // A qop list is neither "auth" nor "auth-int": answered like no qop, the qop echoed.
      {"Digest realm=\"Login to dev\", nonce=\"abc123\", qop=\"auth,auth-int\"", "DESCRIBE", "",
       "Digest username=\"admin\", realm=\"Login to dev\", nonce=\"abc123\", uri=\"/\", "
       "response=\"2e916d06aff104d7e84c7aabec1ec8f3\", qop=\"auth,auth-int\""},
  };
  // A new object for each case keeps fields of one challenge, such as opaque or qop, from reaching
  // the next value.
  for (const auto& k : cases) {
    CRtspClientAuth auth;
    auth.setUserInfo("admin", "secret");
    auth.setChallenge(k.challenge);
    auth.setMethodText(k.method);
    auth.setUri(k.uri);
    std::string out;
    ASSERT_TRUE(auth.makeAuthorization(out)) << k.challenge;
    EXPECT_EQ(k.value, out) << k.challenge;
  }

  CRtspClientAuth rfc;
  rfc.setUserInfo("Mufasa", "Circle Of Life");
  rfc.setChallenge("Digest realm=\"testrealm@host.com\", qop=\"auth\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
                   "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"");
  rfc.setMethodText("GET");
  rfc.setUri("/dir/index.html");
  // Replaces the source set by the guard above, since the expected response is hashed with this
  // cnonce; the guard's destructor still resets it at the end.
  CRtspClientAuth::setCnonceSource([] { return std::string("0a4f113b"); });
  std::string out;
  ASSERT_TRUE(rfc.makeAuthorization(out));
  EXPECT_NE(std::string::npos, out.find("response=\"6629fae49393a05397450978507c4ef1\"")) << out;
}

TEST(RtspClientAuth, RefusedChallenges) {
  // The algorithm is compared as written: lower-case "md5-sess" and a quoted "MD5" are refused,
  // though the loop below accepts "md5". Realm and nonce must both be present.
  const char* refused[] = {
      "Digest realm=\"r\", nonce=\"n\", algorithm=md5-sess",
      "Digest realm=\"r\", nonce=\"n\", algorithm=\"MD5\"",
      "Digest realm=\"r\", nonce=\"n\", algorithm=SHA-256",
      "Digest realm=\"r\"",
      "Digest nonce=\"n\"",
  };
  for (const char* challenge : refused) {
    CRtspClientAuth auth;
    auth.setUserInfo("admin", "secret");
    auth.setChallenge(challenge);
    auth.setMethodName(1);
    // Starts non-empty so that the check for "" proves a refusal clears it.
    std::string out = "x";
    EXPECT_FALSE(auth.makeAuthorization(out)) << challenge;
    EXPECT_EQ("", out) << challenge;
  }
  for (const char* accepted : {"Digest realm=\"r\", nonce=\"n\", algorithm=md5", "Digest realm=\"r\", nonce=\"n\", algorithm=MD5-sess"}) {
    CRtspClientAuth auth;
    auth.setUserInfo("admin", "secret");
    auth.setChallenge(accepted);
    std::string out;
    EXPECT_TRUE(auth.makeAuthorization(out)) << accepted;
  }
}

// Each value gets a fresh client nonce from the random source (never the clock), the count stays 1.
TEST(RtspClientAuth, FreshUnpredictableCnonces) {
  // One object and one challenge serve all 64 rounds, so the cnonce has to be made per value and
  // not per challenge.
  CRtspClientAuth auth;
  auth.setUserInfo("admin", "secret");
  auth.setChallenge("Digest realm=\"r\", nonce=\"n\", qop=\"auth\"");
  // The closing $ requires nc to be the last field of the value.
  const std::regex form("cnonce=\"([0-9a-f]{32})\", qop=\"auth\", nc=\"00000001\"$");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auth.setMethodName(i % 8);
    std::string out;
    ASSERT_TRUE(auth.makeAuthorization(out));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, form)) << out;
    // The match points into out, which ends with this round, so the set keeps its own copy of the
    // text.
    seen.insert(m[1]);
  }
  EXPECT_EQ(64u, seen.size());
}

TEST(RtspClientAuth, MethodNames) {
  const char* names[] = {"OPTIONS", "DESCRIBE", "SETUP", "PLAY", "PAUSE", "TEARDOWN", "SET_PARAMETER", "GET_PARAMETER"};
  CRtspClientAuth auth;
  for (int i = 0; i < 8; ++i) {
    auth.setMethodName(i);
    EXPECT_EQ(names[i], auth.methodName());
  }
  // 8 is the first index past the table; it and negative numbers fall back to "OPTIONS", the name
  // of index 0.
  for (int other : {-1, 8, 99}) {
    auth.setMethodName(other);
    EXPECT_EQ("OPTIONS", auth.methodName());
  }
}
