// The file system end to end on loopback while its servers fail: the catalog goes away in the
// middle of a big file's write, the metadata server restarts. What was written must not be lost,
// failures must be reported as such, and the store's state must reach the listener.
#include "CatalogClient.h"
#include "FakeCatalog.h"
#include "FakeCloudProcess.h"
#include "FakeDnProcess.h"
#include "Kelm/Kelm.h"
#include "Kelm/KelmError.h"
#include "KelmFileSystemInternal.h"
#include "store_states.h"

#include "Infra/Error.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace Orvex::Kelm;

namespace {

const std::string statusRequest = "COc2mdsGetObjectCollectionInfoMessage";

std::string content(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 131 + seed + (i >> 9)) & 0xFF);
  return s;
}

// Catalog, metadata server and six data nodes; file systems logged in with short periods, so that
// a lost link shows within a fraction of a second.
class FsFaultTest : public ::testing::Test {
protected:
  void SetUp() override {
    CKelmFileSystemInternal startup; // the library start-up, once per process
    nodes.reset(new FakeDnProcess(6));
    std::string ports;
    for (int i = 0; i < 6; ++i) ports += (i ? "," : "") + std::to_string(nodes->port(i));
    cloud.reset(new FakeCloudProcess(42, "token-of-alice", {"--dn-ports", ports, "--piece", "4096", "--strips", "4"}));
    ASSERT_NE(0, cloud->port());
    ASSERT_TRUE(catalog.running());
    catalog.command("user alice secret");
    catalog.command("mds " + std::to_string(cloud->port()));
  }

  std::unique_ptr<CKelmFileSystemInternal> newFileSystem() {
    std::unique_ptr<CKelmFileSystemInternal> fs(new CKelmFileSystemInternal());
    CatalogTimings timings;
    timings.heartbeatMs = 100;
    timings.connectStepMs = 50;
    fs->setCatalogTimings(timings);
    fs->mdsClient()->setPeriods(100, 60000, 5000);
    uint32_t timeout = 2000; // the shortest request time-out: a dead link fails soon
    EXPECT_TRUE(fs->setOption(KelmOptionTimeout, &timeout, 4));
    fs->setListener(nullptr, &states);
    Config cfg = {"127.0.0.1", catalog.port(), "alice", "secret"};
    EXPECT_TRUE(fs->initialize(cfg)) << getLastError();
    return fs;
  }

  static void writeAll(CFile& file, const std::string& data) {
    for (size_t done = 0; done < data.size();) {
      const int r = file.write(data.data() + done, unsigned(std::min<size_t>(1024, data.size() - done)));
      ASSERT_GE(r, 0) << getLastError();
      done += size_t(r);
      if (r == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // The file's bytes up to its end, or its first limit bytes.
  static std::string readAll(CKelmFileSystemInternal& fs, const char* path, size_t limit = SIZE_MAX) {
    CFile file(fs.open(path, FileModeRead));
    EXPECT_TRUE(file.isValid()) << path << " " << getLastError();
    std::string back;
    std::vector<char> buf(1024);
    while (back.size() < limit) {
      const int r = file.read(buf.data(), unsigned(std::min<size_t>(1024, limit - back.size())));
      if (r == -2) break;
      EXPECT_GE(r, 0) << getLastError();
      if (r < 0) break;
      back.append(buf.data(), size_t(r));
    }
    EXPECT_TRUE(file.close());
    return back;
  }

  uint64_t catalogLength(CKelmFileSystemInternal& fs, const char* file) {
    FileInfo info;
    EXPECT_TRUE(fs.catalogClient()->getFileInfo("cam", file, info)) << getLastError();
    return info.length;
  }

  std::unique_ptr<FakeDnProcess> nodes;
  std::unique_ptr<FakeCloudProcess> cloud;
  CloudCatalogKit::FakeCatalog catalog;
  StoreStates states;
};

} // namespace

TEST_F(FsFaultTest, CatalogLostDuringAWriteKeepsTheCloseAndSendsItAfterTheReconnect) {
  std::unique_ptr<CKelmFileSystemInternal> fs = newFileSystem();
  ASSERT_TRUE(CBucket(fs->createBucketInternal("cam")).isValid()) << getLastError();
  const std::string data = content(150 * 1024 + 9, 1);

  CFile file(fs->create("cam/a.mp4", 4, 2, true));
  ASSERT_TRUE(file.isValid()) << getLastError();
  writeAll(file, data.substr(0, 60 * 1024));
  catalog.command("down");
  ASSERT_TRUE(states.waitLast(2)) << "the store counts as lost";
  writeAll(file, data.substr(60 * 1024)); // the bytes do not go through the catalog
  const int closes = catalog.count(21003);
  EXPECT_FALSE(file.close()) << "a close the catalog did not take is no success";
  EXPECT_EQ(kelmErrCatalogServer, getLastError());
  EXPECT_TRUE(cloud->waitFor("COc2mdsCloseObjectCollectionMessage")) << "the bytes are stored all the same";
  EXPECT_EQ(1u, fs->catalogClient()->retryListSize()) << "the close waits for the next session";

  // A file cannot be named while the catalog is away: the create fails and its collection goes.
  const int creates = catalog.count(21001);
  EXPECT_FALSE(CFile(fs->create("cam/b.mp4", 4, 2, true)).isValid());
  EXPECT_EQ(kelmErrCatalogServer, getLastError());
  EXPECT_TRUE(cloud->waitFor("COc2mdsDeleteObjectCollectionMessage"));

  catalog.command("up");
  ASSERT_TRUE(states.waitLast(1));
  ASSERT_TRUE(catalog.waitCount(21003, closes + 1, 20000)) << "the kept close is sent again";
  EXPECT_EQ(creates, catalog.count(21001)) << "a failed create is not sent again";
  EXPECT_EQ(data.size(), catalogLength(*fs, "a.mp4"));
  EXPECT_EQ(0u, fs->catalogClient()->retryListSize());
  EXPECT_TRUE(readAll(*fs, "cam/a.mp4") == data);
  EXPECT_EQ(0, catalog.count(21008)) << "the entry needed no repair";
  EXPECT_EQ((std::vector<int>{2, 1}), states.seen()) << "the listener hears changes only";
  EXPECT_TRUE(fs->close());
}

TEST_F(FsFaultTest, ACloseLostWithTheClientIsRepairedOnTheNextOpen) {
  const std::string data = content(70 * 1024 + 3, 2);
  {
    std::unique_ptr<CKelmFileSystemInternal> fs = newFileSystem();
    ASSERT_TRUE(CBucket(fs->createBucketInternal("cam")).isValid()) << getLastError();
    CFile file(fs->create("cam/lost.mp4", 4, 2, true));
    ASSERT_TRUE(file.isValid()) << getLastError();
    writeAll(file, data.substr(0, 1000));
    catalog.command("down");
    writeAll(file, data.substr(1000));
    EXPECT_FALSE(file.close());
    EXPECT_TRUE(cloud->waitFor("COc2mdsCloseObjectCollectionMessage"));
    // The client ends before the catalog is back: its kept close goes with it.
    EXPECT_TRUE(fs->close());
  }
  catalog.command("up");
  std::unique_ptr<CKelmFileSystemInternal> fs = newFileSystem();
  EXPECT_EQ(0u, catalogLength(*fs, "lost.mp4")) << "the catalog missed the close";
  EXPECT_TRUE(readAll(*fs, "cam/lost.mp4") == data);
  EXPECT_EQ(1, catalog.count(21008)) << "the open brought the entry up to date";
  EXPECT_EQ(1, cloud->count(statusRequest)) << "the metadata server is asked only for the repair";
  EXPECT_EQ(data.size(), catalogLength(*fs, "lost.mp4"));
  EXPECT_TRUE(readAll(*fs, "cam/lost.mp4") == data);
  EXPECT_EQ(1, catalog.count(21008)) << "a repaired entry is not repaired again";
  EXPECT_EQ(1, cloud->count(statusRequest)) << "the quick status is the collection's own";
  EXPECT_TRUE(fs->close());
}

TEST_F(FsFaultTest, MetadataServerRestartIsReportedAndTheStoreWorksAgainAfterIt) {
  std::unique_ptr<CKelmFileSystemInternal> fs = newFileSystem();
  ASSERT_TRUE(CBucket(fs->createBucketInternal("cam")).isValid()) << getLastError();
  const std::string before = content(40 * 1024, 3);
  {
    CFile file(fs->create("cam/before.mp4", 4, 2, true));
    ASSERT_TRUE(file.isValid()) << getLastError();
    writeAll(file, before);
    ASSERT_TRUE(file.close()) << getLastError();
  }

  ASSERT_TRUE(cloud->command("\"down\":true"));
  ASSERT_TRUE(states.waitLast(2));
  EXPECT_EQ(2, fs->kelmState());
  const int creates = catalog.count(21001);
  EXPECT_FALSE(CFile(fs->create("cam/during.mp4", 4, 2, true)).isValid()) << "no collection, no file";
  EXPECT_NE(0, getLastError());
  EXPECT_EQ(creates, catalog.count(21001)) << "the catalog never hears of it";
  EXPECT_FALSE(CFile(fs->open("cam/before.mp4", FileModeRead)).isValid());
  EXPECT_NE(0, getLastError());

  ASSERT_TRUE(cloud->command("\"down\":false"));
  ASSERT_TRUE(states.waitLast(1));
  EXPECT_EQ((std::vector<int>{2, 1}), states.seen()) << "one report per change";
  EXPECT_EQ(1, fs->kelmState());

  const std::string after = content(90 * 1024 + 1, 4);
  {
    CFile file(fs->create("cam/after.mp4", 4, 2, true));
    ASSERT_TRUE(file.isValid()) << getLastError();
    writeAll(file, after);
    ASSERT_TRUE(file.close()) << getLastError();
  }
  EXPECT_EQ(after.size(), catalogLength(*fs, "after.mp4"));
  EXPECT_TRUE(readAll(*fs, "cam/after.mp4") == after);
  EXPECT_TRUE(readAll(*fs, "cam/before.mp4") == before);
  EXPECT_TRUE(fs->close());
}

TEST_F(FsFaultTest, AFileBeingWrittenIsNeitherRepairedNorCutOffByTheStoresClose) {
  std::unique_ptr<CKelmFileSystemInternal> fs = newFileSystem();
  ASSERT_TRUE(CBucket(fs->createBucketInternal("cam")).isValid()) << getLastError();
  const std::string data = content(5000, 5);
  CFile file(fs->create("cam/open.mp4", 4, 2, true));
  ASSERT_TRUE(file.isValid()) << getLastError();
  writeAll(file, data);
  {
    // A file still being written differs from its catalog entry, yet is no missed close.
    CFile reader(fs->open("cam/open.mp4", FileModeRead));
    EXPECT_TRUE(reader.isValid()) << getLastError();
    EXPECT_EQ(0, catalog.count(21008)) << "no repair under a writer";
    EXPECT_EQ(0, cloud->count(statusRequest));
    EXPECT_TRUE(reader.close());
  }
  EXPECT_EQ(0u, catalogLength(*fs, "open.mp4"));
  EXPECT_FALSE(fs->close()) << "the file still needs both links for its close";
  EXPECT_EQ(kelmErrNotEmpty, getLastError());
  EXPECT_TRUE(file.close()) << getLastError();
  EXPECT_EQ(data.size(), catalogLength(*fs, "open.mp4"));
  EXPECT_TRUE(fs->close());
}

TEST_F(FsFaultTest, MetadataServerLostDuringAWriteFailsItAndTheCatalogNamesOnlyStoredBytes) {
  std::unique_ptr<CKelmFileSystemInternal> fs = newFileSystem();
  ASSERT_TRUE(CBucket(fs->createBucketInternal("cam")).isValid()) << getLastError();
  // Objects hold 64 KiB here: what goes past the first one needs the metadata server.
  const std::string data = content(200 * 1024, 6);
  CFile file(fs->create("cam/w.mp4", 4, 2, true));
  ASSERT_TRUE(file.isValid()) << getLastError();
  writeAll(file, data.substr(0, 40 * 1024));
  ASSERT_TRUE(cloud->command("\"down\":true"));
  ASSERT_TRUE(states.waitLast(2));
  int r = 0;
  for (size_t done = 40 * 1024; done < data.size() && r >= 0; done += size_t(r > 0 ? r : 0)) {
    r = file.write(data.data() + done, 1024);
    if (r == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(-1, r) << "the write fails";
  EXPECT_FALSE(file.close()) << "and so does the close";
  ASSERT_TRUE(cloud->command("\"down\":false"));
  ASSERT_TRUE(states.waitLast(1));
  // The collection never closed; the catalog's length must not run past the stored bytes.
  const uint64_t recorded = catalogLength(*fs, "w.mp4");
  EXPECT_LT(recorded, data.size());
  const std::string back = readAll(*fs, "cam/w.mp4", size_t(recorded));
  EXPECT_EQ(recorded, back.size());
  EXPECT_TRUE(back == data.substr(0, back.size()));
  EXPECT_TRUE(fs->close());
}
