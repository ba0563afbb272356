// Wraps an H.264 elementary stream (access unit delimiters before each picture) into a recording the
// server plays: one frame per picture, key frames marked, the clock moving with the frame rate.
//
//   make_recording IN.h264 OUT.dav WIDTH HEIGHT FPS
#include "QzavFixture.h"

#include <cstdio>
#include <cstdlib>
#include <string>

using namespace SourcesTest;

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: make_recording IN.h264 OUT.dav WIDTH HEIGHT FPS\n");
    return 2;
  }
  const std::string h264 = readAll(argv[1]);
  const int width = std::atoi(argv[3]), height = std::atoi(argv[4]), fps = std::atoi(argv[5]);
  const std::string aud("\x00\x00\x00\x01\x09", 5);
  std::vector<size_t> cuts;
  for (size_t at = h264.find(aud); at != std::string::npos; at = h264.find(aud, at + 1)) cuts.push_back(at);
  cuts.push_back(h264.size());
  Bytes file;
  uint32_t seq = 0;
  for (size_t i = 0; i + 1 < cuts.size(); ++i) {
    const Bytes body(h264.begin() + static_cast<long>(cuts[i]), h264.begin() + static_cast<long>(cuts[i + 1]));
    bool idr = false;
    for (size_t k = 0; k + 4 < body.size() && !idr; ++k) {
      idr = body[k] == 0 && body[k + 1] == 0 && body[k + 2] == 1 && (body[k + 3] & 0x1F) == 5;
    }
    const int second = static_cast<int>(i) / fps;
    const uint32_t packed = packTime(2026, 3, 14, 9 + second / 3600, (second / 60) % 60, second % 60);
    const uint16_t ms = static_cast<uint16_t>((i % static_cast<size_t>(fps)) * 1000 / static_cast<size_t>(fps));
    const Bytes v = qzavFrame(idr ? 0xFD : 0xFC, packed, ms, seq++, videoExt(width, height, 2, fps), body);
    file.insert(file.end(), v.begin(), v.end());
  }
  if (!writeFile(argv[2], file)) return 1;
  std::printf("%zu pictures\n", cuts.size() - 1);
  return 0;
}
