#include "CloudFixture.h"

#include "Kelm/KelmError.h"
#include "object/Utilities.h"

#include <chrono>
#include <thread>

using namespace Orvex::Kelm;

namespace {

const uint32_t kPiece = 4096;
const uint32_t kData = 4;
const uint32_t kStrip = kPiece * kData;
const uint32_t kObject = kStrip * 4;
const int kNodes = 6;

std::string content(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = (char)((i * 131 + seed * 7 + (i >> 13)) & 0xFF);
  return s;
}

// What data block b of object k holds: piece b of every strip of the object.
std::string expectedBlock(const std::string& file, uint32_t objectId, uint32_t block) {
  std::string out;
  const uint64_t start = (uint64_t)(objectId - 1) * kObject;
  for (uint64_t s = start; s < start + kObject && s < file.size(); s += kStrip) {
    const uint64_t p = s + (uint64_t)block * kPiece;
    if (p >= file.size()) break;
    out += file.substr(p, kPiece);
  }
  return out;
}

class CollectionWriteTest : public CloudFixture {
protected:
  void SetUp() override {
    startCloud(kNodes, kPiece, 4);
    ASSERT_TRUE(login(sys));
    bucket = sys.createObjectBucket();
    ASSERT_TRUE(bucket.isValid());
  }
  void TearDown() override { EXPECT_TRUE(sys.close()); }

  // Writes the whole text, offering the rest again while the buffer is full.
  void writeAll(CObjectCollection& col, const std::string& data, uint32_t chunk) {
    size_t done = 0;
    int idle = 0;
    while (done < data.size()) {
      const uint32_t n = (uint32_t)std::min<size_t>(chunk, data.size() - done);
      const int32_t r = col.write(data.data() + done, n);
      ASSERT_GE(r, 0) << getLastError();
      done += (size_t)r;
      if (r == 0) {
        ASSERT_LT(++idle, 20000) << "writer made no progress";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }
  // Every data block of every object as the nodes stored it.
  void expectStored(uint64_t fileId, const std::string& data) {
    const uint32_t objects = (uint32_t)((data.size() + kObject - 1) / kObject);
    for (uint32_t k = 1; k <= objects; ++k) {
      for (uint32_t b = 0; b < kData; ++b) {
        const std::string want = expectedBlock(data, k, b);
        const int node = (int)((k + b) % kNodes);
        const std::string key = "[" + std::to_string(fileId) + "," + std::to_string(k) + "," + std::to_string(b) + "]";
        ASSERT_TRUE(dn->command("\"node\":" + std::to_string(node) + ",\"dump\":" + key));
        auto lines = dn->lines("\"block\":" + key);
        ASSERT_FALSE(lines.empty());
        const std::string& l = lines.back();
        if (want.empty()) {
          EXPECT_TRUE(l.find("\"len\":-1") != std::string::npos || l.find("\"len\":0") != std::string::npos) << l;
          continue;
        }
        EXPECT_NE(std::string::npos, l.find("\"len\":" + std::to_string(want.size()))) << l;
        EXPECT_NE(std::string::npos, l.find("\"md5\":\"" + md5Hex(want) + "\"")) << l;
      }
    }
  }

  CKelmObjectSystem sys;
  CObjectBucket bucket;
};

struct SizeCase {
  const char* name;
  size_t size;
  uint32_t chunk;
};

TEST_F(CollectionWriteTest, FilesOfEverySizeAreStoredAndClosedWithTheirLength) {
  const SizeCase cases[] = {{"empty", 0, 1000},
                            {"one byte", 1, 1},
                            {"one piece", kPiece, 4096},
                            {"strip plus one", kStrip + 1, 777},
                            {"object boundary", kObject, 65536},
                            {"several objects", 3 * kObject + kStrip / 2 + 5, 10000}};
  int seed = 0;
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = content(c.size, ++seed);
    CObjectCollection col = bucket.createObjectCollection(kData, 2, SingleFileCollection);
    ASSERT_TRUE(col.isValid());
    const uint64_t id = col.getId();
    writeAll(col, data, c.chunk);
    EXPECT_EQ((int64_t)data.size(), col.tell());
    ASSERT_TRUE(col.flush());
    // A flush sends whole strips only; the partial one waits for close.
    EXPECT_EQ(data.size() / kStrip * kStrip, col.getLength());
    ASSERT_TRUE(col.close()) << getLastError();
    const uint64_t lastId = (data.size() + kObject - 1) / kObject;
    ASSERT_TRUE(mds->waitFor("\"ev\":\"closed-file\",\"fileId\":" + std::to_string(id) + ",\"lastObjectId\":" +
                             std::to_string(lastId) + ",\"length\":" + std::to_string(data.size())));
    expectStored(id, data);
  }
}

TEST_F(CollectionWriteTest, WriteArgumentsAndStatesAreChecked) {
  CObjectCollection col = bucket.createObjectCollection(kData, 2, SingleFileCollection);
  ASSERT_TRUE(col.isValid());
  EXPECT_EQ(0, col.write("x", 0));
  EXPECT_EQ(-1, col.write(nullptr, 3));
  EXPECT_EQ(kelmErrParameter, getLastError());
  EXPECT_TRUE(col.flush()); // nothing written yet
  char buf[8];
  EXPECT_EQ(-1, col.collection()->read(buf, 8, 0));
  EXPECT_EQ(kelmErrMode, getLastError());
  EXPECT_FALSE(col.collection()->seek(0, 0));
  EXPECT_EQ(kelmErrMode, getLastError());
  CObjectCollection second = col; // a second handle keeps the collection after the first closes
  ASSERT_TRUE(col.close());
  EXPECT_EQ(-1, second.write("abc", 3));
  EXPECT_EQ(kelmErrFileInvalid, getLastError());
}

TEST_F(CollectionWriteTest, FailedCloseAtTheServerReportsItsCode) {
  CObjectCollection col = bucket.createObjectCollection(kData, 2, SingleFileCollection);
  ASSERT_TRUE(col.isValid());
  const std::string data = content(kStrip + 3, 9);
  writeAll(col, data, 5000);
  ASSERT_TRUE(mds->command("\"answer\":1004,\"error\":-10015,\"times\":1"));
  EXPECT_FALSE(col.close());
  EXPECT_EQ(-10015, getLastError());
}

TEST_F(CollectionWriteTest, RefusedAllocationFailsTheNextWrite) {
  CObjectCollection col = bucket.createObjectCollection(kData, 2, SingleFileCollection);
  ASSERT_TRUE(col.isValid());
  ASSERT_TRUE(mds->command("\"answer\":1003,\"error\":-10002,\"times\":-1"));
  const std::string data = content(kStrip * 2, 3);
  int32_t r = col.write(data.data(), (uint32_t)data.size());
  EXPECT_GE(r, 0);
  // The failure comes back on a later call once the allocation answer is in.
  bool failed = false;
  for (int i = 0; i < 2000 && !failed; ++i) {
    failed = col.write("z", 1) == -1;
    if (!failed) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(failed);
  EXPECT_NE(0, getLastError());
  // The handle refuses a failed writer; the writer itself reports the state error.
  EXPECT_FALSE(col.flush());
  EXPECT_EQ(kelmErrFileInvalid, getLastError());
  EXPECT_FALSE(col.collection()->sync());
  EXPECT_EQ(kelmErrFailed, getLastError());
  EXPECT_FALSE(col.close());
  EXPECT_NE(0, getLastError());
}

} // namespace
