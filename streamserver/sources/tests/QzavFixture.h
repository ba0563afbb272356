// QZAV frames and recordings written byte by byte for the source tests, and the thread pool the
// reader's pacing needs.
#ifndef STREAMSVR_SOURCES_TESTS_QZAVFIXTURE_H
#define STREAMSVR_SOURCES_TESTS_QZAVFIXTURE_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "NetFramework/NetHandler.h"

namespace SourcesTest {

typedef std::vector<uint8_t> Bytes;

inline uint32_t packTime(int year, int month, int day, int hour, int minute, int second) {
  return (static_cast<uint32_t>(year - 2000) << 26) | (static_cast<uint32_t>(month) << 22) |
         (static_cast<uint32_t>(day) << 17) | (static_cast<uint32_t>(hour) << 12) | (static_cast<uint32_t>(minute) << 6) |
         static_cast<uint32_t>(second);
}

inline void put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A whole frame: header, extension, body and the "qzav" trailer.
inline Bytes qzavFrame(uint8_t type, uint32_t packed, uint16_t millis, uint32_t seq, const Bytes& ext,
                       const Bytes& body, uint8_t channel = 0) {
  const uint32_t length = static_cast<uint32_t>(24 + ext.size() + body.size() + 8);
  Bytes f(24, 0);
  f[0] = 'Q';
  f[1] = 'Z';
  f[2] = 'A';
  f[3] = 'V';
  f[4] = type;
  f[6] = channel;
  put32(f, 8, seq);
  put32(f, 12, length);
  put32(f, 16, packed);
  f[20] = static_cast<uint8_t>(millis);
  f[21] = static_cast<uint8_t>(millis >> 8);
  f[22] = static_cast<uint8_t>(ext.size());
  uint8_t sum = 0;
  for (int i = 0; i < 23; ++i) sum = static_cast<uint8_t>(sum + f[i]);
  f[23] = sum;
  f.insert(f.end(), ext.begin(), ext.end());
  f.insert(f.end(), body.begin(), body.end());
  const uint8_t tail[4] = {'q', 'z', 'a', 'v'};
  f.insert(f.end(), tail, tail + 4);
  f.resize(f.size() + 4);
  put32(f, f.size() - 4, length);
  return f;
}

// Tags 0x82 (exact size) and 0x81 (kept byte, encode type, frame rate).
inline Bytes videoExt(int width, int height, int encodeType, int rate, int kept = 0) {
  return Bytes{0x82, 0, 0, 0, static_cast<uint8_t>(width), static_cast<uint8_t>(width >> 8),
               static_cast<uint8_t>(height), static_cast<uint8_t>(height >> 8), 0x81, static_cast<uint8_t>(kept),
               static_cast<uint8_t>(encodeType), static_cast<uint8_t>(rate)};
}

inline Bytes audioExt(int channels, int encodeType, int rateCode) {
  return Bytes{0x83, static_cast<uint8_t>(channels), static_cast<uint8_t>(encodeType), static_cast<uint8_t>(rateCode)};
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A small H.264 key frame body: SPS (profile 4D 40 1E), PPS and a slice.
inline Bytes h264KeyBody() {
  return Bytes{0, 0, 0, 1, 0x67, 0x4D, 0x40, 0x1E, 0x95, 0xA0, 0, 0, 0, 1, 0x68, 0xEE, 0x3C, 0x80,
               0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x33};
}

inline bool writeFile(const std::string& path, const Bytes& data) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  // An empty vector's data() may be null, which fwrite must not get.
  const bool ok = data.empty() || std::fwrite(data.data(), 1, data.size(), f) == data.size();
  return std::fclose(f) == 0 && ok;
}

struct RecordingSpec {
  int videoFrames = 30;
  int fps = 100;
  int audioEvery = 0; // an audio frame after every n-th video frame (0: none)
  int keyEvery = 10;
  int startHour = 9;
  int startMinute = 0;
  int startSecond = 0;
  int pad = 150; // bytes added to each P frame (the parser needs 4 KiB before it knows the format)
};

// Video (H.264, 352x288) and optional G.711 A-law audio; the clock moves a second per fps frames.
inline Bytes makeRecording(const RecordingSpec& s) {
  Bytes out;
  uint32_t seq = 0;
  for (int i = 0; i < s.videoFrames; ++i) {
    const int t = s.startHour * 3600 + s.startMinute * 60 + s.startSecond + i / s.fps;
    const uint32_t packed = packTime(2026, 3, 14, t / 3600, (t / 60) % 60, t % 60);
    const uint16_t ms = static_cast<uint16_t>((i * 1000 / s.fps) & 0xFFFF);
    const bool key = i % s.keyEvery == 0;
    Bytes body = key ? h264KeyBody() : Bytes{0, 0, 0, 1, 0x41, 0x9A, static_cast<uint8_t>(i)};
    if (!key) body.resize(body.size() + static_cast<size_t>(s.pad), 0x5A);
    const Bytes f = qzavFrame(key ? 0xFD : 0xFC, packed, ms, seq++, videoExt(352, 288, 2, s.fps), body);
    out.insert(out.end(), f.begin(), f.end());
    if (s.audioEvery && i % s.audioEvery == 0) {
      const Bytes a = qzavFrame(0xF0, packed, ms, seq++, audioExt(1, 14, 2), Bytes(160, 0xD5));
      out.insert(out.end(), a.begin(), a.end());
    }
  }
  return out;
}

// A new folder under /tmp whose name begins with prefix; empty when none can be made.
inline std::string makeTempDir(const char* prefix) {
  std::string name = std::string("/tmp/") + prefix + "XXXXXX";
  std::vector<char> buf(name.begin(), name.end());
  buf.push_back(0);
  return mkdtemp(buf.data()) ? std::string(buf.data()) : std::string();
}

// The network framework's pool, made once for the whole test program and ended after the last
// test (see PoolEnvironment in reader_test.cpp).
inline bool& threadPoolMade() {
  static bool made = false;
  return made;
}

inline void ensureThreadPool() {
  if (!threadPoolMade()) threadPoolMade() = Orvex::NetFramework::CNetThread::CreateThreadPool() == 0;
}

inline std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The checksums of a framemd5 listing, one a frame.
inline std::vector<std::string> frameChecksums(const std::string& listing) {
  std::vector<std::string> out;
  std::istringstream in(listing);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    out.push_back(line.substr(line.rfind(',') + 1));
  }
  return out;
}

// ffmpeg makes 50 pictures of H.264 (320x240, 25/s, v.h264 in dir) and 2 s of G.711 A-law (a.alaw);
// they are wrapped into a QZAV recording at path: one access unit a video frame (cut at the access
// unit delimiters), 40 ms of audio after each. The number of pictures written, -1 on failure.
inline int writeAvRecording(const std::string& dir, const std::string& path) {
  const std::string quiet = "ffmpeg -hide_banner -loglevel error -nostdin -y ";
  if (std::system((quiet + "-f lavfi -i testsrc=size=320x240:rate=25 -frames:v 50 -c:v libx264 -g 25 -bf 0 "
                   "-x264-params aud=1 -f h264 " + dir + "/v.h264").c_str()) != 0 ||
      std::system((quiet + "-f lavfi -i sine=frequency=1000:sample_rate=8000 -t 2 -c:a pcm_alaw -f alaw " + dir +
                   "/a.alaw").c_str()) != 0) {
    return -1;
  }
  const std::string h264 = readAll(dir + "/v.h264");
  const std::string alaw = readAll(dir + "/a.alaw");
  const std::string aud("\x00\x00\x00\x01\x09", 5);
  std::vector<size_t> cuts;
  for (size_t at = h264.find(aud); at != std::string::npos; at = h264.find(aud, at + 1)) cuts.push_back(at);
  cuts.push_back(h264.size());
  Bytes file;
  uint32_t seq = 0;
  int pictures = 0;
  for (size_t i = 0; i + 1 < cuts.size(); ++i) {
    const Bytes body(h264.begin() + static_cast<long>(cuts[i]), h264.begin() + static_cast<long>(cuts[i + 1]));
    bool idr = false;
    for (size_t k = 0; k + 4 < body.size(); ++k) {
      if (body[k] == 0 && body[k + 1] == 0 && body[k + 2] == 1 && (body[k + 3] & 0x1F) == 5) idr = true;
    }
    const uint32_t packed = packTime(2026, 3, 14, 9, 0, static_cast<int>(i / 25));
    const uint16_t ms = static_cast<uint16_t>(i * 40);
    const Bytes v = qzavFrame(idr ? 0xFD : 0xFC, packed, ms, seq++, videoExt(320, 240, 2, 25), body);
    file.insert(file.end(), v.begin(), v.end());
    const size_t audioAt = i * 320;
    if (audioAt + 320 <= alaw.size()) {
      const Bytes samples(alaw.begin() + static_cast<long>(audioAt), alaw.begin() + static_cast<long>(audioAt + 320));
      const Bytes a = qzavFrame(0xF0, packed, ms, seq++, audioExt(1, 14, 2), samples);
      file.insert(file.end(), a.begin(), a.end());
    }
    ++pictures;
  }
  return writeFile(path, file) ? pictures : -1;
}

} // namespace SourcesTest

#endif
