// Shared by the MIKEY and frame-encryption tests: a repeatable random source and wall clock, hex
// helpers and the independent MIKEY peer (mikey_peer.py).
#ifndef STREAMSVR_TESTS_MIKEYTESTKIT_H
#define STREAMSVR_TESTS_MIKEYTESTKIT_H

#include "StreamSvr/KeyAgreement.h"
#include "StreamSvr/MikeyMessagePSK.h"
#include "StreamSvr/MikeyPayload.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace MikeyTest {

using Bytes = std::vector<uint8_t>;

inline std::string hex(const uint8_t* p, int n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}
inline std::string hex(const Bytes& b) { return hex(b.data(), static_cast<int>(b.size())); }

inline Bytes unhex(const std::string& s) {
  Bytes b;
  for (size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return b;
}

// A counting byte stream in place of the generator, so keys and messages repeat run to run.
inline uint8_t& nextRandomByte() {
  static uint8_t next = 1;
  return next;
}
inline int countingRandom(unsigned char* out, int length) {
  for (int i = 0; i < length; ++i) out[i] = nextRandomByte()++;
  return 1;
}
struct CountingRandom {
  CountingRandom() {
    nextRandomByte() = 1;
    Orvex::StreamSvr::setMikeyRandomSource(&countingRandom);
  }
  ~CountingRandom() { Orvex::StreamSvr::setMikeyRandomSource(nullptr); }
};

inline int64_t& fakeMicros() {
  static int64_t now = 0;
  return now;
}
inline int64_t fakeClock() { return fakeMicros(); }
// The wall clock stands at the given Unix time until the scope ends.
struct FakeClock {
  explicit FakeClock(int64_t micros) {
    fakeMicros() = micros;
    Orvex::StreamSvr::setMikeyWallClock(&fakeClock);
  }
  ~FakeClock() { Orvex::StreamSvr::setMikeyWallClock(nullptr); }
};

inline std::string runCommand(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// The peer's "name value..." lines.
struct PeerReply {
  std::multimap<std::string, std::string> fields;
  std::string get(const std::string& name) const {
    auto it = fields.find(name);
    return it == fields.end() ? std::string() : it->second;
  }
  std::vector<std::string> all(const std::string& name) const {
    std::vector<std::string> v;
    for (auto range = fields.equal_range(name); range.first != range.second; ++range.first) {
      v.push_back(range.first->second);
    }
    return v;
  }
  // "tek SSRC HEX" → HEX.
  std::string tek(uint32_t ssrc) const {
    const std::string prefix = std::to_string(ssrc) + " ";
    for (const std::string& v : all("tek")) {
      if (v.compare(0, prefix.size(), prefix) == 0) return v.substr(prefix.size());
    }
    return std::string();
  }
};

inline PeerReply askPeer(const std::string& args) {
  PeerReply reply;
  std::istringstream lines(runCommand(std::string(PYTHON3) + " " + MIKEY_PEER + " " + args));
  std::string line;
  while (std::getline(lines, line)) {
    const size_t space = line.find(' ');
    if (space != std::string::npos) reply.fields.emplace(line.substr(0, space), line.substr(space + 1));
  }
  return reply;
}

// An initiator message assembled from its parts, as a foreign peer may send it: the V flag and the
// algorithms as given; keys from the pre-shared key, CSB ID and RAND of ka.
inline Bytes foreignInitiator(Orvex::StreamSvr::CKeyAgreementPSK& ka, int vFlag, uint64_t t, const Bytes& tgk) {
  using namespace Orvex::StreamSvr;
  CMikeyMessagePSK msg;
  CMikeyCsIdMap map;
  map.addStream(0x1234, 0, 0, 0);
  map.addStream(0, 0, 0, 0);
  msg.addPayload(new CMikeyPayloadHDR(0, vFlag, 0, ka.csbId(), 2, 0, &map));
  msg.addPayload(new CMikeyPayloadT(CMikeyPayloadT::tsNtpUtc, t));
  msg.addPayload(new CMikeyPayloadRAND(ka.randLength(), ka.rand()));
  uint8_t encr[16], salt[14], auth[20], iv[16];
  ka.deriveTransportEncrKey(encr, 16);
  ka.deriveTransportSaltKey(salt, 14);
  ka.deriveTransportAuthKey(auth, 20);
  mikeyKemacIv(salt, ka.csbId(), t, iv);
  CMikeyPayloadKeyData keyData(CMikeyPayloadKeyData::keyTypeTgk, tgk.data(), static_cast<int>(tgk.size()));
  Bytes plain(keyData.length());
  keyData.writeData(plain.data(), static_cast<int>(plain.size()));
  msg.addKemacPayload(plain.data(), static_cast<int>(plain.size()), encr, iv, auth, 1, 1);
  const uint8_t* raw = msg.rawMessageData();
  return Bytes(raw, raw + msg.rawMessageLength());
}

} // namespace MikeyTest

#endif
