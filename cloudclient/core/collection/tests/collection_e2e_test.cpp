#include "CloudFixture.h"

#include "Kelm/KelmError.h"
#include "collection/ObjColRead.h"
#include "object/Utilities.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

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
    ASSERT_NO_FATAL_FAILURE(startCloud(kNodes, kPiece, 4));
    ASSERT_TRUE(login(sys)) << cloudRecord();
    bucket = sys.createObjectBucket();
    ASSERT_TRUE(bucket.isValid()) << cloudRecord();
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

  // Reads to the end with the blocking read; "" and a failure when a read fails.
  std::string readAll(CObjectCollection& col, uint32_t chunk) {
    std::string out;
    std::vector<char> buf(chunk);
    for (;;) {
      const int32_t r = col.readEx(buf.data(), chunk);
      if (r == -2) return out;
      if (r < 0) {
        ADD_FAILURE() << "read failed at " << out.size() << " with " << getLastError();
        return out;
      }
      out.append(buf.data(), (size_t)r);
    }
  }
  uint64_t writeFile(const std::string& data) {
    CObjectCollection col = bucket.createObjectCollection(kData, 2, SingleFileCollection);
    EXPECT_TRUE(col.isValid());
    const uint64_t id = col.getId();
    writeAll(col, data, 50000);
    EXPECT_TRUE(col.close()) << getLastError();
    return id;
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

    CObjectCollection rd = bucket.openObjectCollection(id, ObjectCollectionRead);
    ASSERT_TRUE(rd.isValid()) << getLastError();
    EXPECT_EQ(data.size(), rd.getLength());
    const std::string back = readAll(rd, 3000);
    EXPECT_EQ(data.size(), back.size());
    EXPECT_TRUE(back == data);
    char one;
    EXPECT_EQ(-2, rd.readEx(&one, 1)); // stays at the end
    EXPECT_TRUE(rd.close());
  }
}

TEST_F(CollectionWriteTest, SeeksLandOnTheExactByteAndRefusedSeeksLeaveTheReaderUsable) {
  const std::string data = content(3 * kObject + 1234, 5);
  const uint64_t id = writeFile(data);
  CObjectCollection rd = bucket.openObjectCollection(id, ObjectCollectionRead);
  ASSERT_TRUE(rd.isValid());
  struct SeekCase {
    int64_t offset;
    int whence;
    uint64_t expected;
  };
  const SeekCase cases[] = {{kStrip + 17, 0, kStrip + 17},     {2 * kObject + 5, 0, 2 * kObject + 5},
                            {-100, 2, data.size() - 100},     {7, 0, 7},
                            {kObject, 1, kObject + 7 + 64},   {0, 0, 0}};
  char buf[64];
  for (const SeekCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "/" + std::to_string(c.whence));
    ASSERT_TRUE(rd.seek(c.offset, c.whence)) << getLastError();
    EXPECT_EQ((int64_t)c.expected, rd.tell());
    const int32_t r = rd.readEx(buf, sizeof buf);
    const size_t want = std::min<size_t>(sizeof buf, data.size() - c.expected);
    ASSERT_EQ((int32_t)want, r);
    EXPECT_TRUE(std::string(buf, want) == data.substr(c.expected, want));
  }
  // Refused seeks: beyond the end, after the end, before the start. The reader keeps its place.
  ASSERT_TRUE(rd.seek(100, 0));
  EXPECT_FALSE(rd.seek((int64_t)data.size() + 1, 0));
  EXPECT_EQ(kelmErrOffsetInvalid, getLastError());
  EXPECT_FALSE(rd.seek(1, 2));
  EXPECT_EQ(kelmErrOffsetInvalid, getLastError());
  EXPECT_FALSE(rd.seek(-1000, 1));
  EXPECT_EQ(kelmErrOffsetInvalid, getLastError());
  ASSERT_EQ(64, rd.readEx(buf, 64));
  EXPECT_TRUE(std::string(buf, 64) == data.substr(100, 64));
  // The end itself is a valid place: the next read reports the end.
  ASSERT_TRUE(rd.seek(0, 2));
  EXPECT_EQ(-2, rd.readEx(buf, 8));
  EXPECT_TRUE(rd.close());
}

// A reader that has read ahead into the next object keeps the strips of the first one in its buffer;
// seeking back has to take the first object again and read on from the sought byte, not stall
// until the read budget runs out.
TEST_F(CollectionWriteTest, SeekingBackAfterTheReadAheadMovedOnKeepsReading) {
  const std::string data = content(300 * 1024, 9);
  const uint64_t id = writeFile(data);
  const std::string secondObjectRead =
      "\"fileId\":" + std::to_string(id) + ",\"objectId\":2},\"readLength\"";
  struct SeekCase {
    const char* name;
    int64_t offset;
    int whence;
    uint64_t expected;
  };
  const SeekCase cases[] = {{"to the start", 0, 0, 0},
                            {"into a strip of the first object", 5000, 0, 5000},
                            {"forward inside the first object", 3000, 1, 3100},
                            {"into the object read ahead", kObject + 4500, 0, kObject + 4500}};
  for (const SeekCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = dn->count(secondObjectRead);
    CObjectCollection rd = bucket.openObjectCollection(id, ObjectCollectionRead);
    ASSERT_TRUE(rd.isValid()) << getLastError();
    // A stall shows as a short read once this budget has passed.
    static_cast<CObjColRead*>(rd.collection())->setSyncReadBudgetForTest(2000);
    std::vector<char> buf(140000);
    ASSERT_EQ(100, rd.readEx(buf.data(), 100));
    // The read-ahead goes on by itself until the buffer is full; wait until it asks for the second object.
    ASSERT_TRUE(dn->waitFor(secondObjectRead, before + 1));
    ASSERT_TRUE(rd.seek(c.offset, c.whence)) << getLastError();
    EXPECT_EQ((int64_t)c.expected, rd.tell());
    const size_t want = std::min<size_t>(buf.size(), data.size() - c.expected);
    const int32_t r = rd.readEx(buf.data(), (uint32_t)buf.size());
    EXPECT_EQ((int32_t)want, r);
    if (r == (int32_t)want) {
      EXPECT_TRUE(std::string(buf.data(), want) == data.substr(c.expected, want));
      EXPECT_TRUE(readAll(rd, 50000) == data.substr(c.expected + want));
    }
    EXPECT_TRUE(rd.close());
  }
}

TEST_F(CollectionWriteTest, ReadsSurviveAStoppedNodeAndBadPieces) {
  const std::string data = content(2 * kObject + kStrip + 99, 11);
  const uint64_t id = writeFile(data);
  // A node that is gone, pieces cut short or padded, and a node that refuses the read offset (which
  // is reported to the metadata server as a bad block of a complete object).
  struct Fault {
    const char* command;
    bool badBlockReport;
  };
  const Fault faults[] = {{"\"stop\":true", false},
                          {"\"short\":100", false},
                          {"\"oversize\":64", false},
                          {"\"answer\":2003,\"error\":-70006", true}};
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.command);
    const int reportsBefore = mds->count("COc2mdsReportBadBlockNofity");
    // Node 2 holds a data block of every object (blocks are spread from object id + block index).
    ASSERT_TRUE(dn->command(std::string("\"node\":2,") + f.command));
    CObjectCollection rd = bucket.openObjectCollection(id, ObjectCollectionRead);
    ASSERT_TRUE(rd.isValid());
    const std::string back = readAll(rd, 10000);
    EXPECT_EQ(data.size(), back.size());
    EXPECT_TRUE(back == data);
    EXPECT_TRUE(rd.close());
    if (f.badBlockReport) {
      EXPECT_TRUE(mds->waitFor("COc2mdsReportBadBlockNofity", reportsBefore + 1));
    }
    ASSERT_TRUE(dn->command("\"reset\":true"));
    ASSERT_TRUE(dn->command("\"node\":2,\"start\":true"));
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

TEST_F(CollectionWriteTest, AReaderThatFailedReadsAgainAfterASeek) {
  const std::string data = content(kObject + kStrip, 12);
  const uint64_t id = writeFile(data);
  for (int n = 0; n < 3; ++n) ASSERT_TRUE(dn->command("\"node\":" + std::to_string(n) + ",\"stop\":true"));
  CObjectCollection rd = bucket.openObjectCollection(id, ObjectCollectionRead);
  ASSERT_TRUE(rd.isValid());
  char buf[100];
  // Three of six blocks gone is one more than the parity covers; the retry after a re-seek fails too.
  EXPECT_EQ(-1, rd.readEx(buf, sizeof buf));
  EXPECT_NE(0, getLastError());
  EXPECT_EQ(-1, rd.readEx(buf, sizeof buf));
  for (int n = 0; n < 3; ++n) ASSERT_TRUE(dn->command("\"node\":" + std::to_string(n) + ",\"start\":true"));
  ASSERT_TRUE(rd.seek(0, 0));
  EXPECT_TRUE(readAll(rd, 7000) == data);
  EXPECT_TRUE(rd.close());
}

TEST_F(CollectionWriteTest, DataAttributesTravelWithTheNextWrite) {
  CObjectCollection col = bucket.createObjectCollection(kData, 2, SingleFileCollection);
  ASSERT_TRUE(col.isValid());
  CObjColBase* w = col.collection();
  ASSERT_TRUE(w->setDataAttr("camera", 6, "V-17", 4));
  EXPECT_FALSE(w->setDataAttr("camera", 6, "V-99", 4)); // the first value stays
  const std::string data = content(kStrip, 4);
  writeAll(col, data, kStrip);
  FileStat st = {};
  ASSERT_TRUE(col.flush());
  ASSERT_TRUE(col.stat(st));
  EXPECT_EQ(ObjectCollectionWrite, st.mode);
  EXPECT_EQ(kStrip, st.length);
  ASSERT_TRUE(col.close());
  const std::string key = "\"key\":{\"len\":6,\"md5\":\"" + md5Hex("camera") + "\"}";
  const std::string value = "\"value\":{\"len\":4,\"md5\":\"" + md5Hex("V-17") + "\"}";
  EXPECT_TRUE(dn->waitFor([&](const std::string& l) {
    return l.find("COc2dnWriteBlockMessage") != std::string::npos && l.find(key) != std::string::npos &&
           l.find(value) != std::string::npos;
  }));
}

TEST_F(CollectionWriteTest, AFirstObjectThatDoesNotContinueTheFileIsRefused) {
  CObjectCollection col = bucket.createObjectCollection(kData, 2, SingleFileCollection);
  ASSERT_TRUE(col.isValid());
  // The server claims the new file's first object already holds bytes.
  ASSERT_TRUE(mds->command("\"answer\":1003,\"values\":{\"object\":{\"objectSize\":4096}},\"times\":1"));
  const std::string data = content(kStrip, 2);
  EXPECT_GE(col.write(data.data(), (uint32_t)data.size()), 0);
  EXPECT_FALSE(col.collection()->sync());
  EXPECT_FALSE(col.close());
  EXPECT_EQ(kelmErrMetadata, getLastError());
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

namespace {

TEST_F(CollectionWriteTest, SmallFilesOfAContainerAreReadAtTheirOffsets) {
  CObjectCollection col = bucket.createObjectCollection(kData, 2, ContainerCollection);
  ASSERT_TRUE(col.isValid()) << getLastError();
  const std::string files[] = {content(5000, 1), content(kStrip + 3, 2), content(1, 3), content(777, 4)};
  std::string all;
  for (const std::string& f : files) all += f;
  writeAll(col, all, 4000);
  const uint64_t id = col.getId();
  ASSERT_TRUE(col.close());

  CObjectCollection rd = bucket.openObjectCollection(id, ObjectCollectionRead);
  ASSERT_TRUE(rd.isValid()) << getLastError();
  EXPECT_EQ(all.size(), rd.getLength());
  // Read in a different order than written, each at its own offset.
  const int order[] = {2, 0, 3, 1};
  for (int i : order) {
    SCOPED_TRACE(i);
    size_t at = 0;
    for (int k = 0; k < i; ++k) at += files[k].size();
    ASSERT_TRUE(rd.seek((int64_t)at, 0));
    std::vector<char> buf(files[i].size());
    ASSERT_EQ((int32_t)buf.size(), rd.readEx(buf.data(), (uint32_t)buf.size()));
    EXPECT_TRUE(std::string(buf.data(), buf.size()) == files[i]);
  }
  // Beyond the container: refused, and the reader still serves the next small file.
  EXPECT_FALSE(rd.seek((int64_t)all.size() + 1, 0));
  EXPECT_EQ(kelmErrOffsetInvalid, getLastError());
  ASSERT_TRUE(rd.seek(0, 0));
  std::vector<char> first(files[0].size());
  ASSERT_EQ((int32_t)first.size(), rd.readEx(first.data(), (uint32_t)first.size()));
  EXPECT_TRUE(std::string(first.data(), first.size()) == files[0]);
  EXPECT_TRUE(rd.close());
}

TEST_F(CollectionWriteTest, AFullContainerRefusesMoreData) {
  CObjectCollection col = bucket.createObjectCollection(kData, 2, ContainerCollection);
  ASSERT_TRUE(col.isValid());
  const std::string data = content(kObject + kStrip, 6);
  size_t done = 0;
  int32_t r = 0;
  for (int i = 0; i < 20000 && done < data.size(); ++i) {
    r = col.write(data.data() + done, (uint32_t)(data.size() - done));
    if (r < 0) break;
    done += (size_t)r;
    if (r == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Either refused while writing or at the flush: the container holds one object only.
  if (r >= 0) {
    EXPECT_FALSE(col.collection()->sync());
  } else {
    EXPECT_EQ(kelmErrContainerLimit, getLastError());
  }
  EXPECT_FALSE(col.close());
}

} // namespace

namespace {

// A large file through the whole client: several objects of 4 MiB, 4 strips in flight.
class LargeFileTest : public CloudFixture {
protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(startCloud(6, 65536, 16));
    ASSERT_TRUE(login(sys)) << cloudRecord();
    const uint32_t concurrency = 4;
    ASSERT_TRUE(sys.setOption(kelmOptConcurrency, &concurrency, 4));
    bucket = sys.createObjectBucket();
    ASSERT_TRUE(bucket.isValid()) << cloudRecord();
  }
  void TearDown() override { EXPECT_TRUE(sys.close()); }
  CKelmObjectSystem sys;
  CObjectBucket bucket;
};

TEST_F(LargeFileTest, HundredMebibytesWrittenAndReadBackAlsoWithoutANode) {
  const size_t size = 100u << 20;
  std::string data(size, '\0');
  for (size_t i = 0; i < size; i += 8) {
    const uint64_t v = (i * 0x9E3779B97F4A7C15ull) ^ (i >> 7);
    memcpy(&data[i], &v, 8);
  }
  CObjectCollection col = bucket.createObjectCollection(4, 2, SingleFileCollection);
  ASSERT_TRUE(col.isValid());
  const uint64_t id = col.getId();
  size_t done = 0;
  while (done < size) {
    const int32_t r = col.write(data.data() + done, (uint32_t)std::min<size_t>(1 << 20, size - done));
    ASSERT_GE(r, 0) << getLastError();
    done += (size_t)r;
    if (r == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(col.close()) << getLastError();

  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "all nodes" : "node 1 stopped");
    if (pass == 1) {
      ASSERT_TRUE(dn->command("\"node\":1,\"stop\":true"));
    }
    CObjectCollection rd = bucket.openObjectCollection(id, ObjectCollectionRead);
    ASSERT_TRUE(rd.isValid());
    ASSERT_EQ(size, rd.getLength());
    std::string back;
    back.reserve(size);
    std::vector<char> buf(1 << 20);
    for (;;) {
      const int32_t r = rd.readEx(buf.data(), (uint32_t)buf.size());
      if (r == -2) break;
      ASSERT_GT(r, 0) << getLastError();
      back.append(buf.data(), (size_t)r);
    }
    EXPECT_EQ(size, back.size());
    EXPECT_TRUE(back == data);
    EXPECT_TRUE(rd.close());
  }
}

} // namespace

namespace {

TEST_F(CollectionWriteTest, AFileIsReadWhileItIsStillWritten) {
  CObjectCollection wr = bucket.createObjectCollection(kData, 2, SingleFileCollection);
  ASSERT_TRUE(wr.isValid());
  const std::string data = content(2 * kStrip + 500, 8);
  writeAll(wr, data, 5000);
  ASSERT_TRUE(wr.flush()); // the two whole strips are on the nodes, the rest waits for close

  CObjectCollection rd = bucket.openObjectCollection(wr.getId(), ObjectCollectionRead);
  ASSERT_TRUE(rd.isValid()) << getLastError();
  static_cast<CObjColRead*>(rd.collection())->setSyncReadBudgetForTest(3000);
  std::vector<char> buf(2 * kStrip);
  ASSERT_EQ((int32_t)buf.size(), rd.readEx(buf.data(), (uint32_t)buf.size()));
  EXPECT_TRUE(std::string(buf.data(), buf.size()) == data.substr(0, buf.size()));
  EXPECT_TRUE(rd.close());
  EXPECT_TRUE(wr.close());
}

// The quick status is the reader's own knowledge and costs no request; an empty request text asks
// the metadata server, and what it says is taken over by the reader.
TEST_F(CollectionWriteTest, QuickStatusIsAnsweredByTheReaderItself) {
  const std::string statusRequest = "COc2mdsGetObjectCollectionInfoMessage";
  auto quick = [](CObjectCollection& col) {
    FileStat st = {};
    strcpy(st.requestText, kelmQuickStatusName);
    EXPECT_TRUE(col.stat(st)) << getLastError();
    return std::make_pair((int)st.unclosed, st.length);
  };
  CObjectCollection wr = bucket.createObjectCollection(kData, 2, SingleFileCollection);
  ASSERT_TRUE(wr.isValid());
  const std::string data = content(2 * kStrip + 500, 9);
  writeAll(wr, data, 5000);
  ASSERT_TRUE(wr.flush());
  const uint64_t id = wr.getId();
  CObjectCollection rd = bucket.openObjectCollection(id, ObjectCollectionRead);
  ASSERT_TRUE(rd.isValid()) << getLastError();
  const int asked = mds->count(statusRequest);
  EXPECT_EQ(std::make_pair(1, (uint64_t)0), quick(rd)) << "still written, length as the open learnt it";
  ASSERT_TRUE(wr.close()) << getLastError();
  EXPECT_EQ(std::make_pair(1, (uint64_t)0), quick(rd)) << "the reader has not heard of the close";
  EXPECT_EQ(asked, mds->count(statusRequest));

  FileStat full = {};
  ASSERT_TRUE(rd.stat(full)) << getLastError();
  EXPECT_EQ(0, full.unclosed);
  EXPECT_EQ(data.size(), full.length);
  EXPECT_EQ(asked + 1, mds->count(statusRequest));
  EXPECT_EQ(std::make_pair(0, (uint64_t)data.size()), quick(rd));
  EXPECT_TRUE(readAll(rd, 3000) == data);
  EXPECT_TRUE(rd.close());

  CObjectCollection closed = bucket.openObjectCollection(id, ObjectCollectionRead);
  ASSERT_TRUE(closed.isValid()) << getLastError();
  EXPECT_EQ(std::make_pair(0, (uint64_t)data.size()), quick(closed));
  EXPECT_EQ(asked + 1, mds->count(statusRequest));
  EXPECT_TRUE(closed.close());
}

} // namespace

namespace {

// Several threads write one file at once, in writes of many sizes: most only copy into the piece
// being filled, some fill pieces and strips, some find the buffer full and are taken in part.
// Each 8-byte word of a thread's stream names the thread and its place there: in the stored file
// every thread's words come once each and in order, and a thread's run of words is broken only
// where one of its writes ended, so no write's bytes were split by another's or lost.
TEST_F(CollectionWriteTest, WritesFromSeveralThreadsKeepTheirBytesInOrderAndWhole) {
  CObjectCollection col = bucket.createObjectCollection(kData, 2, SingleFileCollection);
  ASSERT_TRUE(col.isValid());
  const uint64_t id = col.getId();
  const int kThreads = 3;
  const uint64_t kWords = 48 * 1024; // 384 KiB a thread
  const uint32_t sizes[] = {8, 1000, 1024, 24, 4096, 6000, 1016, 40};
  std::vector<std::vector<uint64_t>> ends(kThreads); // per thread, the word index after each write
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      std::vector<uint64_t> words(kWords);
      for (uint64_t i = 0; i < kWords; ++i) words[i] = (uint64_t)(t + 1) << 56 | i;
      const char* bytes = reinterpret_cast<const char*>(words.data());
      uint64_t at = 0; // bytes written
      for (size_t k = (size_t)t; at < kWords * 8; ++k) {
        const uint32_t n = (uint32_t)std::min<uint64_t>(sizes[k % 8], kWords * 8 - at);
        const int32_t r = col.write(bytes + at, n);
        if (r < 0) return;
        at += (uint64_t)r;
        if (r > 0) ends[t].push_back(at / 8);
        if (r == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    });
  }
  for (auto& w : writers) w.join();
  for (int t = 0; t < kThreads; ++t) ASSERT_FALSE(ends[t].empty() || ends[t].back() != kWords) << "thread " << t;
  ASSERT_TRUE(col.close()) << getLastError();

  CObjectCollection rd = bucket.openObjectCollection(id, ObjectCollectionRead);
  ASSERT_TRUE(rd.isValid()) << getLastError();
  const std::string back = readAll(rd, 1 << 16);
  EXPECT_TRUE(rd.close());
  ASSERT_EQ(kThreads * kWords * 8, back.size());
  std::vector<uint64_t> next(kThreads, 0); // per thread, the next word expected
  int runOf = -1;
  for (size_t at = 0; at < back.size(); at += 8) {
    uint64_t w;
    std::memcpy(&w, back.data() + at, 8);
    const int t = (int)(w >> 56) - 1;
    ASSERT_TRUE(t >= 0 && t < kThreads) << "word at " << at;
    ASSERT_EQ(next[t], w & ((uint64_t(1) << 56) - 1)) << "thread " << t << " at byte " << at;
    // The run of the thread before ends here: one of its writes must have ended there too.
    if (t != runOf && runOf >= 0) {
      ASSERT_TRUE(std::binary_search(ends[runOf].begin(), ends[runOf].end(), next[runOf]))
          << "a write of thread " << runOf << " was split at byte " << at;
    }
    runOf = t;
    ++next[t];
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(kWords, next[t]);
}

} // namespace
