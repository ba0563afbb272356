// Our encoders against the independent python3 codec, both ways, for every message class.
#include "samples.h"
#include "CodecPipe.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

using namespace Orvex::Kelm;

namespace {

using cloudproto::fromHex;
using cloudproto::run;
using cloudproto::toHex;

// CLOUDPROTO_PY must be a string literal defined by the build, since it is joined into the command
// line.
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
  // Each line holds a class name and the hex of its message. A name we lack fails at the find, and
  // a class python lacks fails at the final count.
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
    // The header is 16 bytes and is fed on its own.
    ASSERT_TRUE(fresh->feed(bytes.data(), 16));
    size_t body = bytes.size() - 16;
    if (body > 0) {
      // A body of 5 bytes goes in as 2 and 3. With 1 byte half is 0, so the first piece is skipped
      // and the second carries it all.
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
  // mkstemp is needed only for a unique name; the stream below opens the file itself.
  close(fd);
  {
    // The block closes the stream, so the lines are on file before python reads them.
    std::ofstream out(path);
    for (auto& entry : buildSamples()) {
      const uint8_t* bytes = entry.second->encode();
      ASSERT_NE(nullptr, bytes);
      out << entry.first << ' ' << toHex(bytes, entry.second->encodedSize()) << '\n';
    }
  }
  int status = 0;
  // Error output is joined in, so a python traceback appears in the failure message.
  std::string report = run(codec + " check " + path + " 2>&1", status);
  unlink(path);
  EXPECT_EQ(0, status) << report;
}
