// Our encoders against the independent python3 codec, both ways, for every message class.
#include "samples.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

using namespace Orvex::Kelm;

namespace {

std::string toHex(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

std::vector<uint8_t> fromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string run(const std::string& command, int& status) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) {
    out.append(buf, n);
  }
  status = pclose(pipe);
  return out;
}

const std::string codec = std::string("python3 ") + CLOUDPROTO_PY;

} // namespace

TEST(WireCrossCheck, PythonBytesEqualOursAndDecodeHere) {
  int status = 0;
  std::string listing = run(codec + " samples", status);
  ASSERT_EQ(0, status) << listing;
  std::map<std::string, PacketPtr> ours = buildSamples();
  std::istringstream lines(listing);
  std::string name, hex;
  size_t seen = 0;
  while (lines >> name >> hex) {
    ++seen;
    SCOPED_TRACE(name);
    auto it = ours.find(name);
    ASSERT_NE(ours.end(), it);
    const uint8_t* mine = it->second->encode();
    ASSERT_NE(nullptr, mine);
    EXPECT_EQ(hex, toHex(mine, it->second->encodedSize()));

    // Decode the python bytes, header first and then the body in two pieces.
    std::vector<uint8_t> bytes = fromHex(hex);
    PacketPtr fresh = emptyMessage(name);
    ASSERT_TRUE(fresh);
    ASSERT_TRUE(fresh->feed(bytes.data(), 16));
    size_t body = bytes.size() - 16;
    if (body > 0) {
      size_t half = body / 2;
      if (half > 0) {
        ASSERT_TRUE(fresh->feed(bytes.data() + 16, uint32_t(half)));
      }
      ASSERT_TRUE(fresh->feed(bytes.data() + 16 + half, uint32_t(body - half)));
    }
    // Every field travels, so equal re-encodings mean equal fields.
    const uint8_t* again = fresh->encode();
    ASSERT_NE(nullptr, again);
    EXPECT_EQ(hex, toHex(again, fresh->encodedSize()));
  }
  EXPECT_EQ(ours.size(), seen);
}

TEST(WireCrossCheck, OurBytesDecodeInPython) {
  char path[] = "/tmp/cloudproto_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  {
    std::ofstream out(path);
    for (auto& entry : buildSamples()) {
      const uint8_t* bytes = entry.second->encode();
      ASSERT_NE(nullptr, bytes);
      out << entry.first << ' ' << toHex(bytes, entry.second->encodedSize()) << '\n';
    }
  }
  int status = 0;
  std::string report = run(codec + " check " + path + " 2>&1", status);
  unlink(path);
  EXPECT_EQ(0, status) << report;
}
