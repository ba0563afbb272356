// Big files over a real object collection (fake metadata server and data nodes) with their catalog
// entry at the fake catalog: written in 1024-byte blocks, closed with the length recorded at the
// catalog, read back identical; options, a second close and a read file's close.
#include "BigFile.h"
#include "CatalogClient.h"
#include "CloudFixture.h"
#include "FakeCatalog.h"
#include "KelmFileSystemInternal.h"
#include "counting_collection.h"
#include "log_capture.h"

#include "common/Log.h"

#include "Kelm/KelmError.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace Orvex::Kelm;

namespace {

std::string content(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 131 + (i >> 11)) & 0xFF);
  return s;
}

class BigFileTest : public CloudFixture {
protected:
  void SetUp() override {
    CKelmFileSystemInternal startup; // registers the catalog responses once per process
    ASSERT_NO_FATAL_FAILURE(startCloud(6, 4096, 4));
    ASSERT_TRUE(login(sys));
    bucket = sys.createObjectBucket();
    ASSERT_TRUE(bucket.isValid());
    ASSERT_TRUE(server.running());
    server.command("user alice secret");
    catalog = new CCatalogClient();
    Config cfg = {"127.0.0.1", server.port(), "alice", "secret"};
    MdsLoginInfo info;
    ASSERT_TRUE(catalog->initialize(cfg, 5000, info));
    ASSERT_TRUE(catalog->createBucket("cam", bucket.getId()));
  }
  void TearDown() override {
    catalog->close();
    EXPECT_TRUE(sys.close());
  }

  // A file created at the catalog and in its own collection, as the file system makes it.
  CBigFile* createFile(const char* name) {
    CObjectCollection col = bucket.createObjectCollection(4, 2, SingleFileCollection);
    EXPECT_TRUE(col.isValid());
    EXPECT_TRUE(catalog->createBigFile("cam", name, bucket.getId(), col.getId()));
    FileInfo info;
    info.bucketName = "cam";
    info.fileName = name;
    info.bucketId = bucket.getId();
    info.fileId = col.getId();
    return new CBigFile(info, FileModeWrite, 4, 2, catalog, 0, col);
  }

  CloudCatalogKit::FakeCatalog server;
  CCatalogClient* catalog = nullptr;
  CKelmObjectSystem sys;
  CObjectBucket bucket;
};

} // namespace

TEST_F(BigFileTest, WrittenInBlocksClosedAtTheCatalogAndReadBackIdentical) {
  const std::string data = content(300 * 1024 + 17);
  CBigFile* file = createFile("d/clip.mp4");
  ASSERT_TRUE(file->isValid());
  for (size_t done = 0; done < data.size();) {
    const unsigned n = unsigned(std::min<size_t>(1024, data.size() - done));
    const int r = file->write(data.data() + done, n);
    ASSERT_GE(r, 0) << getLastError();
    done += size_t(r);
    if (r == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  EXPECT_EQ(int64_t(data.size()), file->putLength());
  const int closesBefore = server.count(21003);
  ASSERT_TRUE(file->close()) << getLastError();
  EXPECT_FALSE(file->isValid());
  EXPECT_FALSE(file->close()) << "a second close sends nothing";
  EXPECT_EQ(kelmErrFileInvalid, getLastError());
  EXPECT_EQ(closesBefore + 1, server.count(21003));
  FileInfo recorded;
  ASSERT_TRUE(catalog->getFileInfo("cam", "d/clip.mp4", recorded));
  EXPECT_EQ(data.size(), recorded.length);
  const uint64_t fileId = file->m_info.fileId;
  delete file;

  FileInfo info;
  info.bucketName = "cam";
  info.fileName = "d/clip.mp4";
  info.bucketId = bucket.getId();
  info.fileId = fileId;
  CBigFile reader(info, FileModeRead, 4, 2, catalog, 1, bucket.openObjectCollection(fileId, ObjectCollectionRead));
  ASSERT_TRUE(reader.isValid()) << getLastError() << " file " << fileId;
  std::string back;
  std::vector<char> buf(1024);
  for (;;) {
    const int r = reader.read(buf.data(), 1024);
    if (r == -2) {
      break;
    }
    ASSERT_GE(r, 0) << getLastError();
    back.append(buf.data(), size_t(r));
  }
  EXPECT_TRUE(back == data) << back.size() << " of " << data.size();
  EXPECT_FALSE(reader.seek(0, FileLocation(3)));
  EXPECT_EQ(kelmErrUnsupported, getLastError());
  ASSERT_TRUE(reader.seek(-100, FileLocationEnd));
  EXPECT_EQ((long long)data.size() - 100, reader.tell());
  EXPECT_TRUE(reader.close());
  EXPECT_EQ(closesBefore + 1, server.count(21003)) << "a read file never closes its catalog entry";
}

TEST_F(BigFileTest, OptionsAndCatalogRefusal) {
  CBigFile* file = createFile("opt.mp4");
  struct {
    KelmOption id;
    uint32_t value;
    unsigned size;
    bool ok;
    int error;
    uint32_t kept;
  } cases[] = {{KelmOptionSync, 1, 4, true, 0, 1},   {KelmOptionSync, 7, 4, true, 0, 0},
               {KelmOptionSync, 1, 0, false, kelmErrParameter, 0}, {KelmOptionSync, 1, 2, false, kelmErrParameter, 0},
               {KelmOptionLogLevel, 1, 4, false, kelmErrUnsupported, 0}};
  for (auto& c : cases) {
    Orvex::Infra::setLastError(0);
    EXPECT_EQ(c.ok, file->setOption(c.id, &c.value, c.size)) << c.id << " " << c.value << " " << c.size;
    EXPECT_EQ(c.error, c.ok ? 0 : getLastError());
    EXPECT_EQ(c.kept, file->syncFlag());
  }
  uint64_t wide = 0;
  EXPECT_FALSE(file->getOption(KelmOptionSync, &wide, 8));
  EXPECT_EQ(kelmErrParameter, getLastError());
  EXPECT_FALSE(file->getOption(KelmOptionLogLevel, &wide, 4));
  EXPECT_EQ(kelmErrUnsupported, getLastError());

  // The catalog refuses the close: the collection is closed all the same and close reports false.
  const std::string data = content(5000);
  ASSERT_EQ(5000, file->write(data.data(), 5000));
  server.command("error 21003 -80002");
  EXPECT_FALSE(file->close());
  EXPECT_FALSE(file->isValid());
  delete file;
}

// The listener hears each change of the collection's state once, an unknown state included, and
// nothing once the file is closed or deleted.
TEST(BigFileStates, ChangesReachTheListenerUntilTheFileCloses) {
  CKelmFileSystemInternal startup;
  CLog::instance().resetForTest();
  LogCapture log;
  CountingCollection* col = new CountingCollection(9001);
  col->addRef(); // outlives the file, as a collection may while reports are on their way
  CCatalogClient* catalog = new CCatalogClient();
  FileInfo info;
  info.bucketName = "cam";
  info.fileName = "s.mp4";
  info.fileId = 9001;
  CBigFile* file = new CBigFile(info, FileModeRead, 4, 2, catalog, 0, CObjectCollection(col));
  StateListener listener;
  CFile handle;
  ASSERT_TRUE(file->setListener(&listener, &handle));
  const struct {
    int state;
    bool direct; // past the collection, which drops repeats itself
    int calls;
  } steps[] = {{2, false, 1}, {2, true, 1}, {7, false, 2}, {1, false, 3}};
  for (const auto& s : steps) {
    if (s.direct) {
      file->onObjcStateChanged(nullptr, s.state);
    } else {
      col->objcStateChangedProc(s.state);
    }
    EXPECT_EQ(s.calls, listener.calls.load()) << s.state;
    EXPECT_EQ(&handle, listener.file);
  }
  EXPECT_EQ(1, listener.state);
  EXPECT_NE(std::string::npos, log.get().find(", Unsupported objCol state: 7\n"));
  EXPECT_NE(std::string::npos, log.get().find(", ObjCol state changed: 2 -> 7\n"));

  ASSERT_TRUE(file->close());
  col->objcStateChangedProc(3);
  file->destroy();
  col->objcStateChangedProc(2);
  EXPECT_EQ(3, listener.calls.load()) << "a closed or deleted file hears nothing";
  col->release();
  catalog->close();
}

// With the sync flag set every write is flushed at once; a failed flush fails the write, although
// the collection took its bytes and they count towards the length the close records.
TEST_F(BigFileTest, WithTheSyncFlagAFailedFlushFailsTheWrite) {
  CountingCollection* col = new CountingCollection(9100);
  ASSERT_TRUE(catalog->createBigFile("cam", "sync.mp4", bucket.getId(), 9100));
  FileInfo info;
  info.bucketName = "cam";
  info.fileName = "sync.mp4";
  info.bucketId = bucket.getId();
  info.fileId = 9100;
  CBigFile* file = new CBigFile(info, FileModeWrite, 4, 2, catalog, 1, CObjectCollection(col));
  const std::string data = content(100);
  const struct {
    uint32_t syncFlag;
    bool flushOk;
    int result;
    int flushes;
  } steps[] = {{1, true, 100, 1}, {1, false, -1, 2}, {1, true, 100, 3}, {0, false, 100, 3}};
  int64_t put = 0;
  for (const auto& s : steps) {
    ASSERT_TRUE(file->setOption(KelmOptionSync, &s.syncFlag, 4));
    col->syncOk = s.flushOk;
    EXPECT_EQ(s.result, file->write(data.data(), 100));
    put += 100;
    EXPECT_EQ(s.flushes, col->syncs);
    EXPECT_EQ(put, file->putLength());
  }
  ASSERT_TRUE(file->close()) << getLastError();
  FileInfo recorded;
  ASSERT_TRUE(catalog->getFileInfo("cam", "sync.mp4", recorded));
  EXPECT_EQ(400u, recorded.length);
  delete file;
}

// The main program's upload road through the file system, on loopback against the three fakes.
TEST(BigFileRoad, UploadThenReadBackAndARefusedCreateGivesTheCollectionBack) {
  CKelmFileSystemInternal startup;
  FakeDnProcess nodes(6);
  std::string ports;
  for (int i = 0; i < 6; ++i) ports += (i ? "," : "") + std::to_string(nodes.port(i));
  FakeCloudProcess cloud(42, "token-of-alice", {"--dn-ports", ports, "--piece", "4096", "--strips", "4"});
  ASSERT_NE(0, cloud.port());
  CloudCatalogKit::FakeCatalog server;
  server.command("user alice secret");
  server.command("mds " + std::to_string(cloud.port()));

  CKelmFileSystem fs;
  Config cfg = {"127.0.0.1", server.port(), "alice", "secret"};
  ASSERT_TRUE(fs.initialize(cfg)) << getLastError();
  ASSERT_TRUE(fs.createBucket("cam").isValid()) << getLastError();
  EXPECT_FALSE(fs.createBucket("cam").isValid());
  EXPECT_EQ(-80005, getLastError()) << "an existing bucket: the caller counts it as created";
  EXPECT_FALSE(fs.remove("cam/clip.mp4")) << "no older file of that name";
  CRedundanceCaps caps;
  ASSERT_TRUE(fs.getRedundanceCaps(caps)) << getLastError();
  ASSERT_GT(caps.size(), 0);

  const std::string data = content(200 * 1024 + 5);
  {
    CFile file = fs.create("cam/clip.mp4", 4, 2, true);
    ASSERT_TRUE(file.isValid()) << getLastError();
    for (size_t done = 0; done < data.size();) {
      const int r = file.write(data.data() + done, unsigned(std::min<size_t>(1024, data.size() - done)));
      ASSERT_GE(r, 0) << getLastError();
      done += size_t(r);
      if (r == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(file.close()) << getLastError();
  }
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "all nodes" : "node 1 stopped");
    if (pass == 1) {
      ASSERT_TRUE(nodes.command("\"node\":1,\"stop\":true"));
    }
    CFile file = fs.open("cam/clip.mp4", FileModeRead);
    ASSERT_TRUE(file.isValid()) << getLastError();
    uint32_t sync = 1;
    ASSERT_TRUE(file.setOption(KelmOptionSync, &sync, 4));
    std::string back;
    std::vector<char> buf(1024);
    for (;;) {
      const int r = file.read(buf.data(), 1024);
      if (r == -2) break;
      ASSERT_GE(r, 0) << getLastError();
      back.append(buf.data(), size_t(r));
    }
    EXPECT_TRUE(back == data) << back.size() << " of " << data.size();
    EXPECT_TRUE(file.close());
  }

  // A close that the catalog refused leaves the entry at length 0; the next open repairs it.
  {
    CFile file = fs.create("cam/missed.mp4", 4, 2, true);
    ASSERT_TRUE(file.isValid()) << getLastError();
    ASSERT_EQ(3000, file.write(data.data(), 3000));
    server.command("error 21003 -80016");
    EXPECT_FALSE(file.close());
    server.command("error 21003 0");
  }
  // A repair the catalog refuses fails the open: the entry's length is not to be trusted.
  server.command("error 21008 -80016");
  EXPECT_FALSE(fs.open("cam/missed.mp4", FileModeRead).isValid());
  EXPECT_EQ(-80016, getLastError());
  server.command("error 21008 0");
  {
    CFile file = fs.open("cam/missed.mp4", FileModeRead);
    ASSERT_TRUE(file.isValid()) << getLastError();
    FileStat st;
    ASSERT_TRUE(file.stat(st));
    EXPECT_EQ(3000u, st.length);
    EXPECT_TRUE(file.close());
  }
  EXPECT_EQ(2, server.count(21008)) << "one refused and one catalog update that closed the entry";

  // The catalog refuses the create: the new collection is removed again.
  server.command("error 21001 -80016");
  EXPECT_FALSE(fs.create("cam/other.mp4", 4, 2, true).isValid());
  EXPECT_EQ(-80016, getLastError());
  EXPECT_TRUE(cloud.waitFor("COc2mdsDeleteObjectCollectionMessage")) << "the collection is given back";
  server.command("error 21001 0");
  EXPECT_TRUE(fs.remove("cam/clip.mp4"));
  EXPECT_TRUE(fs.close());
}
