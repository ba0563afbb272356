// The pieces a writer sends, as the data nodes received them: every piece once, in block order,
// with the bytes it had when it was handed over, although the write buffer reuses its pieces as
// soon as strips are acknowledged and the pieces go to the wire from that buffer.
#include "CloudFixture.h"

#include "Kelm/KelmError.h"
#include "object/Utilities.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

extern "C" {
#include <galois.h>
#include <jerasure.h>
#include <reed_sol.h>
}

using namespace Orvex::Kelm;

namespace {

const uint32_t kPiece = 65536; // large enough that a send worker sends it, not the caller
const uint32_t kData = 4;
const uint32_t kParity = 2;
const uint32_t kStrip = kPiece * kData;
const uint32_t kObject = kStrip * 4;
const int kNodes = 6;

// Every 8 bytes of the file differ from every other 8 bytes, in this file and the others.
std::string uniqueContent(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    const uint64_t v = (uint64_t(seed) << 48 | i / 8) * 0x9E3779B97F4A7C15ull;
    std::memcpy(&s[i], &v, std::min<size_t>(8, n - i));
  }
  return s;
}

// One write request as a node logged it.
struct Seen {
  uint32_t offset = 0;
  int last = 0;
  bool hasData = false;
  uint32_t length = 0;
  std::string md5;
};

long long numberAfter(const std::string& line, const std::string& key, size_t from = 0) {
  const size_t at = line.find("\"" + key + "\":", from);
  return at == std::string::npos ? -1 : std::atoll(line.c_str() + at + key.size() + 3);
}

// The md5 of every piece a block should have received, from the file's bytes: data block b holds
// piece b of each strip of its object, parity block j the Reed-Solomon parity of those strips
// (the data zero-filled to whole pieces), as Jerasure computes it.
std::map<uint32_t, std::vector<std::string>> expectedPieces(const std::string& file, uint32_t objectId, int* matrix) {
  std::map<uint32_t, std::vector<std::string>> out;
  const uint64_t start = (uint64_t)(objectId - 1) * kObject;
  for (uint64_t s = start; s < start + kObject && s < file.size(); s += kStrip) {
    std::vector<std::string> data(kData, std::string(kPiece, '\0')), parity(kParity, std::string(kPiece, '\0'));
    // The last strip carries what is left, and empty pieces for the blocks past the end.
    for (uint32_t b = 0; b < kData; ++b) {
      const uint64_t p = s + (uint64_t)b * kPiece;
      const std::string piece = p < file.size() ? file.substr(p, kPiece) : std::string();
      data[b].replace(0, piece.size(), piece);
      out[b].push_back(md5Hex(piece));
    }
    std::vector<char*> d, c;
    for (auto& x : data) d.push_back(&x[0]);
    for (auto& x : parity) c.push_back(&x[0]);
    jerasure_matrix_encode(kData, kParity, 8, matrix, d.data(), c.data(), kPiece);
    for (uint32_t j = 0; j < kParity; ++j) out[kData + j].push_back(md5Hex(parity[j]));
  }
  return out;
}

class WritePiecesTest : public CloudFixture {
protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(startCloud(kNodes, kPiece, 4));
    ASSERT_TRUE(login(sys)) << cloudRecord();
    // Many strips in flight, and the smallest write buffer: its pieces are reused all the time.
    const uint32_t concurrency = 10, cache = 1;
    ASSERT_TRUE(sys.setOption(kelmOptConcurrency, &concurrency, 4));
    ASSERT_TRUE(sys.setOption(kelmOptCacheSize, &cache, 4));
    bucket = sys.createObjectBucket();
    ASSERT_TRUE(bucket.isValid()) << cloudRecord();
    ASSERT_EQ(0, galois_init_default_field(8));
    matrix = reed_sol_vandermonde_coding_matrix(kData, kParity, 8);
    ASSERT_NE(nullptr, matrix);
  }
  void TearDown() override {
    free(matrix);
    EXPECT_TRUE(sys.close());
  }

  // The write requests every block of the file received, in the order each node read them.
  std::map<std::tuple<uint32_t, uint32_t>, std::vector<Seen>> received(uint64_t fileId) {
    std::map<std::tuple<uint32_t, uint32_t>, std::vector<Seen>> blocks;
    for (const std::string& l : dn->lines("\"name\":\"COc2dnWriteBlockMessage\"")) {
      const size_t block = l.find("\"block\":{");
      if (block == std::string::npos || numberAfter(l, "fileId", block) != (long long)fileId) continue;
      Seen s;
      s.offset = (uint32_t)numberAfter(l, "offsetInBlock");
      s.last = (int)numberAfter(l, "isLastPacket");
      const size_t data = l.find("\"data\":{");
      if (data != std::string::npos) {
        s.hasData = true;
        s.length = (uint32_t)numberAfter(l, "len", data);
        const size_t m = l.find("\"md5\":\"", data) + 7;
        s.md5 = l.substr(m, 32);
      }
      blocks[std::make_tuple((uint32_t)numberAfter(l, "objectId", block), (uint32_t)numberAfter(l, "blockId", block))]
          .push_back(s);
    }
    return blocks;
  }

  // Every block of the file got each of its pieces once, in order, with its own bytes (and
  // parity), then its commit; and the file reads back as written.
  void expectStored(uint64_t fileId, const std::string& data) {
    const uint32_t objects = (uint32_t)((data.size() + kObject - 1) / kObject);
    // An object's blocks commit as the object closes, after the file's close has returned.
    const std::string file = "\"fileId\":" + std::to_string(fileId) + ",";
    ASSERT_TRUE(dn->waitFor(
        [&](const std::string& l) {
          return l.find("\"name\":\"COc2dnWriteBlockMessage\"") != std::string::npos &&
                 l.find(file) != std::string::npos && l.find("\"isLastPacket\":1") != std::string::npos;
        },
        (int)objects * (int)(kData + kParity)));
    const auto blocks = received(fileId);
    ASSERT_EQ((size_t)objects * (kData + kParity), blocks.size());
    for (uint32_t k = 1; k <= objects; ++k) {
      const auto want = expectedPieces(data, k, matrix);
      for (uint32_t b = 0; b < kData + kParity; ++b) {
        SCOPED_TRACE("object " + std::to_string(k) + " block " + std::to_string(b));
        const auto it = blocks.find(std::make_tuple(k, b));
        ASSERT_NE(blocks.end(), it);
        const std::vector<Seen>& seen = it->second;
        const std::vector<std::string>& pieces = want.at(b);
        // The pieces at offsets 0, P, 2P ..., each once, then the closing commit.
        ASSERT_EQ(pieces.size() + 1, seen.size());
        for (size_t i = 0; i < pieces.size(); ++i) {
          EXPECT_EQ(i * kPiece, seen[i].offset) << "write " << i;
          EXPECT_EQ(0, seen[i].last);
          EXPECT_EQ(pieces[i], seen[i].md5) << "piece " << i;
        }
        EXPECT_EQ(1, seen.back().last);
        EXPECT_FALSE(seen.back().hasData);
      }
    }
    CObjectCollection rd = bucket.openObjectCollection(fileId, ObjectCollectionRead);
    ASSERT_TRUE(rd.isValid());
    std::string back;
    std::vector<char> buf(65536);
    for (int32_t r; (r = rd.readEx(buf.data(), (uint32_t)buf.size())) != -2;) {
      ASSERT_GT(r, 0) << getLastError();
      back.append(buf.data(), (size_t)r);
    }
    EXPECT_TRUE(back == data);
    EXPECT_TRUE(rd.close());
  }

  // A file written on a thread of its own in writes of `chunk` bytes, then closed.
  struct File {
    std::string data;
    uint32_t chunk;
    CObjectCollection col;
    uint64_t id = 0;
    bool ok = true;
  };
  // Writes the files at once (a writer that finds the buffer full waits `pause`), each closed
  // right after its last write, and checks what every block of each received.
  void writeTogetherAndCheck(std::vector<File>& files, std::chrono::microseconds pause) {
    for (File& file : files) {
      file.col = bucket.createObjectCollection(kData, kParity, SingleFileCollection);
      ASSERT_TRUE(file.col.isValid());
      file.id = file.col.getId();
    }
    std::vector<std::thread> writers;
    for (File& file : files) {
      writers.emplace_back([&file, pause] {
        size_t done = 0;
        int idle = 0;
        while (done < file.data.size() && file.ok) {
          const uint32_t n = (uint32_t)std::min<size_t>(file.chunk, file.data.size() - done);
          const int32_t r = file.col.write(file.data.data() + done, n);
          file.ok = r >= 0 && idle < 20000;
          done += r > 0 ? (size_t)r : 0;
          if (r == 0) {
            ++idle;
            std::this_thread::sleep_for(pause);
          }
        }
        file.ok = file.col.close() && file.ok;
      });
    }
    for (auto& w : writers) w.join();
    for (size_t f = 0; f < files.size(); ++f) {
      SCOPED_TRACE("file " + std::to_string(f));
      ASSERT_TRUE(files[f].ok) << getLastError();
      expectStored(files[f].id, files[f].data);
    }
  }

  CKelmObjectSystem sys;
  CObjectBucket bucket;
  int* matrix = nullptr;
};

TEST_F(WritePiecesTest, EveryPieceReachesItsNodeOnceInOrderWithItsOwnBytes) {
  // Slow answers on some nodes, so that strips are acknowledged out of step with each other
  // and the buffer's pieces wait, and are reused, at different times on different blocks.
  ASSERT_TRUE(dn->command("\"node\":1,\"delay\":20"));
  ASSERT_TRUE(dn->command("\"node\":4,\"delay\":5"));
  // Three files written at once, each of several objects and a short last strip.
  std::vector<File> files(3);
  const uint32_t chunks[] = {1000, kPiece, 77777};
  for (size_t f = 0; f < files.size(); ++f) {
    files[f].data = uniqueContent(5 * kObject + kStrip / 2 + 7, (int)f + 1);
    files[f].chunk = chunks[f];
  }
  writeTogetherAndCheck(files, std::chrono::milliseconds(1));
}

// Writes that fill several strips at once, and closes right after the last writes, with strips
// still out, while the other files are still written: every piece, data and parity, still reaches
// its block once, in order, with its bytes.
TEST_F(WritePiecesTest, StripsWrittenSeveralAtOnceGoOutOnceInOrderAlsoWhenTheCloseFollowsAtOnce) {
  const uint32_t cache = 6 * kStrip;
  ASSERT_TRUE(sys.setOption(kelmOptCacheSize, &cache, 4));
  bucket = sys.createObjectBucket();
  ASSERT_TRUE(bucket.isValid());
  ASSERT_TRUE(dn->command("\"node\":2,\"delay\":10"));
  ASSERT_TRUE(dn->command("\"node\":5,\"delay\":3"));
  // A write of the whole buffer, one of two strips and a bit, one of a piece, small ones.
  const uint32_t chunks[] = {6 * kStrip, 2 * kStrip + 12345, kPiece, 3000};
  std::vector<File> files(sizeof chunks / sizeof chunks[0]);
  for (size_t f = 0; f < files.size(); ++f) {
    files[f].data = uniqueContent(3 * kObject + kStrip / 2 + 7 + f * kStrip, (int)f + 40);
    files[f].chunk = chunks[f];
  }
  writeTogetherAndCheck(files, std::chrono::microseconds(200));
}

// Nodes that refuse every piece from some point on, while whole strips are coded and others are
// out: the write fails, the close reports the failure, and the writer goes away with strips
// unanswered or never handed out, without touching what it freed.
TEST_F(WritePiecesTest, NodesRefusingPiecesWhileStripsAreCodedAndOutFailTheWriteAndItsClose) {
  const uint32_t cache = 6 * kStrip;
  ASSERT_TRUE(sys.setOption(kelmOptCacheSize, &cache, 4));
  bucket = sys.createObjectBucket();
  ASSERT_TRUE(bucket.isValid());
  const std::string data = uniqueContent(2 * kObject, 50);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(dn->command("\"reset\":true"));
    CObjectCollection col = bucket.createObjectCollection(kData, kParity, SingleFileCollection);
    ASSERT_TRUE(col.isValid());
    // The first object's blocks are open; then three of its six nodes refuse, one more than
    // parity covers.
    ASSERT_EQ((int32_t)kStrip, col.write(data.data(), kStrip)) << getLastError();
    for (int n = 0; n < 3; ++n)
      ASSERT_TRUE(dn->command("\"node\":" + std::to_string(n) + ",\"answer\":2002,\"error\":-70001"));
    // Writes until the failure reaches the writer: single bytes once all of the data was taken.
    size_t done = kStrip;
    int32_t r = 0;
    for (int tries = 0; r >= 0 && tries < 20000; ++tries) {
      const bool more = done < data.size();
      r = col.write(data.data() + (more ? done : 0), more ? (uint32_t)(data.size() - done) : 1);
      if (r > 0 && more) done += (size_t)r;
      if (r == 0 || !more) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    EXPECT_EQ(-1, r);
    EXPECT_FALSE(col.close());
    // The nodes' own code, or the channel's when the refusals closed it first.
    const int code = getLastError();
    EXPECT_TRUE(code == -70001 || code == kelmErrDnNetwork) << code;
  }
}

// Nodes that go away while pieces are on the wire to them (one more than parity covers): their
// connections end under the send workers and the event threads at once, and the blocks are closed
// and destroyed while their channels still report. Whatever the writer makes of it, a close that
// succeeds leaves the file readable as written; and nothing is touched after it was freed, nor a
// socket closed while another thread still reads it.
TEST_F(WritePiecesTest, NodesGoingAwayWhilePiecesAreOutLeaveNoWriteHalfDone) {
  const uint32_t cache = 6 * kStrip;
  ASSERT_TRUE(sys.setOption(kelmOptCacheSize, &cache, 4));
  bucket = sys.createObjectBucket();
  ASSERT_TRUE(bucket.isValid());
  const std::string data = uniqueContent(2 * kObject, 60);
  // "stop": connections reset and connects refused; "close": connections dropped, the node listens.
  for (const char* away : {"\"stop\":true", "\"close\":true"}) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(std::string(away) + " round " + std::to_string(round));
      CObjectCollection col = bucket.createObjectCollection(kData, kParity, SingleFileCollection);
      ASSERT_TRUE(col.isValid());
      const uint64_t id = col.getId();
      // Slow nodes read late: pieces wait in the send workers' sends and in the queues.
      ASSERT_TRUE(dn->command("\"delay\":20"));
      ASSERT_EQ((int32_t)kStrip, col.write(data.data(), kStrip)) << getLastError();
      size_t done = kStrip;
      for (int idle = 0; done < 3 * kStrip && idle < 20000;) {
        const int32_t r = col.write(data.data() + done, kStrip);
        ASSERT_GE(r, 0) << getLastError();
        done += (size_t)r;
        if (r == 0) {
          ++idle;
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      }
      for (int n = 0; n < 3; ++n) ASSERT_TRUE(dn->command("\"node\":" + std::to_string(n) + "," + away));
      ASSERT_TRUE(dn->command("\"reset\":true"));
      int32_t r = 0;
      for (int idle = 0; r >= 0 && done < data.size() && idle < 20000;) {
        r = col.write(data.data() + done, (uint32_t)(data.size() - done));
        if (r > 0) done += (size_t)r;
        if (r == 0) {
          ++idle;
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      }
      const bool closed = col.close();
      for (int n = 0; n < 3; ++n) ASSERT_TRUE(dn->command("\"node\":" + std::to_string(n) + ",\"start\":true"));
      if (!closed || r < 0) continue;
      ASSERT_EQ(data.size(), done);
      CObjectCollection rd = bucket.openObjectCollection(id, ObjectCollectionRead);
      ASSERT_TRUE(rd.isValid());
      std::string back;
      std::vector<char> buf(kPiece);
      for (int32_t n; (n = rd.readEx(buf.data(), (uint32_t)buf.size())) != -2;) {
        ASSERT_GT(n, 0) << getLastError();
        back.append(buf.data(), (size_t)n);
      }
      EXPECT_TRUE(back == data);
      EXPECT_TRUE(rd.close());
    }
  }
}

// Nodes that refuse each piece as soon as its header is in, while the rest of its bytes is still
// on the way (they read on only later): the refusal must not hand the piece's buffer back while
// the send still reads it. Every write a node received whole carries the file's bytes for its
// place, refused or not.
TEST_F(WritePiecesTest, PiecesRefusedBeforeTheyAreSentWholeGoOutWithTheirOwnBytes) {
  const uint32_t cache = 6 * kStrip;
  ASSERT_TRUE(sys.setOption(kelmOptCacheSize, &cache, 4));
  bucket = sys.createObjectBucket();
  ASSERT_TRUE(bucket.isValid());
  const std::string data = uniqueContent(3 * kObject, 70);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(dn->command("\"reset\":true"));
    CObjectCollection col = bucket.createObjectCollection(kData, kParity, SingleFileCollection);
    ASSERT_TRUE(col.isValid());
    const uint64_t id = col.getId();
    ASSERT_EQ((int32_t)kStrip, col.write(data.data(), kStrip)) << getLastError();
    // One node, which parity covers: the strips complete, and their pieces are reused at once.
    ASSERT_TRUE(dn->command("\"node\":1,\"refuseEarly\":-70001,\"pause\":30"));
    size_t done = kStrip;
    for (int idle = 0; done < data.size() && idle < 20000;) {
      const int32_t r = col.write(data.data() + done, (uint32_t)(data.size() - done));
      if (r < 0) break;
      done += (size_t)r;
      if (r == 0) {
        ++idle;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
    col.close();
    ASSERT_TRUE(dn->command("\"reset\":true"));
    for (const auto& block : received(id)) {
      const uint32_t object = std::get<0>(block.first), b = std::get<1>(block.first);
      const std::vector<std::string> want = expectedPieces(data, object, matrix).at(b);
      for (const Seen& s : block.second) {
        if (!s.hasData || s.length == 0) continue;
        ASSERT_LT(s.offset / kPiece, want.size());
        EXPECT_EQ(want[s.offset / kPiece], s.md5) << "object " << object << " block " << b << " offset " << s.offset;
      }
    }
  }
}

// A full object whose last strips are not yet answered does not hold the next object back: its
// strips go out meanwhile, and each piece still reaches its block once, in order, with its bytes.
TEST_F(WritePiecesTest, TheNextObjectTakesStripsWhileTheFullOneWaitsForAnswers) {
  const uint32_t cache = 6 * kStrip;
  ASSERT_TRUE(sys.setOption(kelmOptCacheSize, &cache, 4));
  bucket = sys.createObjectBucket();
  ASSERT_TRUE(bucket.isValid());
  // Node 1 keeps its write answers back: no strip of the first object completes.
  ASSERT_TRUE(dn->command("\"node\":1,\"hold\":2002"));
  const std::string data = uniqueContent(kObject + kStrip + kStrip / 2, 11);
  CObjectCollection col = bucket.createObjectCollection(kData, kParity, SingleFileCollection);
  ASSERT_TRUE(col.isValid());
  const uint64_t id = col.getId();
  // One whole object and a strip and a half more: the buffer takes all of it.
  ASSERT_EQ((int32_t)data.size(), col.write(data.data(), (uint32_t)data.size())) << getLastError();
  const std::string file = "\"fileId\":" + std::to_string(id) + ",";
  EXPECT_TRUE(dn->waitFor([&](const std::string& l) {
    return l.find("\"name\":\"COc2dnWriteBlockMessage\"") != std::string::npos && l.find(file) != std::string::npos &&
           l.find("\"objectId\":2") != std::string::npos && l.find("\"blockId\":0") != std::string::npos;
  })) << "the second object's first strip did not go out";
  // ... while the first object still waited for its answers: none of its blocks has committed.
  for (const std::string& l : dn->lines(file))
    EXPECT_TRUE(l.find("\"objectId\":1") == std::string::npos || l.find("\"isLastPacket\":1") == std::string::npos)
        << l;
  ASSERT_TRUE(dn->command("\"node\":1,\"hold\":0"));
  ASSERT_TRUE(col.close()) << getLastError();
  expectStored(id, data);
}

// The smallest write buffer holds two strips: one can be filled while the other is on the wire.
TEST_F(WritePiecesTest, TheSmallestBufferHoldsTwoStrips) {
  ASSERT_TRUE(dn->command("\"delay\":1500"));
  const std::string data = uniqueContent(4 * kStrip, 9);
  CObjectCollection col = bucket.createObjectCollection(kData, kParity, SingleFileCollection);
  ASSERT_TRUE(col.isValid());
  size_t taken = 0;
  for (int32_t r = 1; r > 0 && taken < data.size();) {
    r = col.write(data.data() + taken, (uint32_t)std::min<size_t>(1000, data.size() - taken));
    ASSERT_GE(r, 0) << getLastError();
    taken += (size_t)r;
  }
  // Nothing is acknowledged within the nodes' delay: what was taken is all the buffer holds.
  EXPECT_EQ(2 * kStrip, taken);
  ASSERT_TRUE(dn->command("\"delay\":0"));
  for (int idle = 0; taken < data.size(); ++idle) {
    ASSERT_LT(idle, 20000);
    const int32_t r = col.write(data.data() + taken, (uint32_t)(data.size() - taken));
    ASSERT_GE(r, 0) << getLastError();
    taken += (size_t)r;
    if (r == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(col.close()) << getLastError();
}

} // namespace

namespace {

// A node refuses one piece of a block, after the next piece of that block went out on the same
// connection: the node keeps the later piece, and its block holds zeros where the refused piece
// was. The file still closes (parity covers the block), and must read back as written: the
// block that failed is rebuilt from the others, never read as data.
TEST_F(WritePiecesTest, ABlockWhoseWriteFailedIsRebuiltNotReadAsData) {
  const std::string data = uniqueContent(kObject + kStrip / 2, 21);
  // Node 2 holds block 1 of the first object; its answers come late, so that its second piece
  // is sent before the refusal of its first one arrives.
  ASSERT_TRUE(dn->command("\"node\":2,\"delay\":300"));
  ASSERT_TRUE(dn->command("\"node\":2,\"answer\":2002,\"error\":-70001,\"times\":1"));
  CObjectCollection col = bucket.createObjectCollection(kData, kParity, SingleFileCollection);
  ASSERT_TRUE(col.isValid());
  const uint64_t id = col.getId();
  size_t done = 0;
  for (int idle = 0; done < data.size();) {
    ASSERT_LT(idle, 20000);
    const int32_t r = col.write(data.data() + done, (uint32_t)std::min<size_t>(kPiece, data.size() - done));
    ASSERT_GE(r, 0) << getLastError();
    done += (size_t)r;
    if (r == 0) {
      ++idle;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ASSERT_TRUE(col.close()) << getLastError();
  ASSERT_TRUE(dn->command("\"node\":2,\"delay\":0"));
  // The node took the second piece of the block it refused the first of.
  const std::string file = "\"fileId\":" + std::to_string(id) + ",";
  ASSERT_TRUE(dn->waitFor([&](const std::string& l) {
    return l.find("\"node\":2,") != std::string::npos && l.find("COc2dnWriteBlockMessage") != std::string::npos &&
           l.find(file) != std::string::npos && l.find("\"offsetInBlock\":65536") != std::string::npos;
  }));

  CObjectCollection rd = bucket.openObjectCollection(id, ObjectCollectionRead);
  ASSERT_TRUE(rd.isValid());
  std::string back;
  std::vector<char> buf(kPiece);
  for (int32_t r; (r = rd.readEx(buf.data(), (uint32_t)buf.size())) != -2;) {
    ASSERT_GT(r, 0) << getLastError();
    back.append(buf.data(), (size_t)r);
  }
  ASSERT_EQ(data.size(), back.size());
  for (size_t at = 0; at < data.size(); at += kPiece)
    EXPECT_TRUE(data.compare(at, kPiece, back, at, kPiece) == 0) << "file bytes at " << at;
  EXPECT_TRUE(rd.close());
  // The failed block was not asked for its bytes at all.
  const std::string failed = "\"block\":{\"blockId\":1,\"fileId\":" + std::to_string(id) + ",\"objectId\":1}";
  for (const std::string& l : dn->lines("\"name\":\"COc2dnReadBlockMessage\""))
    EXPECT_EQ(std::string::npos, l.find(failed)) << l;
}

// Flushes on another thread while the caller writes pieces and strips and small bits: a write
// takes all its bytes, or fails while a flush runs and is written again, and never leaves part
// of them behind; every piece and its parity reach their blocks once, in order, with their bytes.
TEST_F(WritePiecesTest, WritesBesideFlushesOnAnotherThreadTakeTheirBytesWholeOrFail) {
  const uint32_t cache = 6 * kStrip;
  ASSERT_TRUE(sys.setOption(kelmOptCacheSize, &cache, 4));
  bucket = sys.createObjectBucket();
  ASSERT_TRUE(bucket.isValid());
  ASSERT_TRUE(dn->command("\"node\":3,\"delay\":2"));
  const std::string data = uniqueContent(4 * kObject + kStrip / 2 + 7, 70);
  CObjectCollection col = bucket.createObjectCollection(kData, kParity, SingleFileCollection);
  ASSERT_TRUE(col.isValid());
  const uint64_t id = col.getId();
  std::atomic<bool> written{false}, flushed{true};
  std::atomic<int> flushes{0};
  std::thread flusher([&] {
    while (!written) {
      if (!col.flush()) flushed = false;
      ++flushes;
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  const uint32_t chunks[] = {kPiece, 3 * kPiece + 5, kStrip, 1000, 2 * kStrip + 1};
  size_t done = 0;
  int idle = 0;
  for (size_t i = 0; done < data.size() && idle < 20000; ++i) {
    const uint32_t n = (uint32_t)std::min<size_t>(chunks[i % 5], data.size() - done);
    const int32_t r = col.write(data.data() + done, n);
    if (r < 0) {
      // Refused as a whole while the flush runs.
      ASSERT_EQ(kelmErrUnsupported, getLastError());
    } else {
      ASSERT_LE((uint32_t)r, n);
      done += (size_t)r;
    }
    if (r <= 0) {
      ++idle;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
  written = true;
  flusher.join();
  EXPECT_TRUE(flushed);
  EXPECT_GT(flushes.load(), 1);
  ASSERT_EQ(data.size(), done);
  ASSERT_TRUE(col.close()) << getLastError();
  expectStored(id, data);
}

} // namespace
