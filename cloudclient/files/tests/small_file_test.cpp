// Small files over the fake catalog, metadata server and data nodes: files written one after
// another share a container, each starting on a strip boundary with zeros before it, and read back
// identical; seeks, modes and a closed file; a container whose flush fails. A counting collection
// stands in where real bytes would only cost time: the 100 MiB limit, a container without room,
// and the collection's reports after a file was closed.
#include "BucketInternal.h"
#include "CatalogClient.h"
#include "FakeCatalog.h"
#include "FakeCloudProcess.h"
#include "FakeDnProcess.h"
#include "KelmFileSystemInternal.h"
#include "SmallFile.h"
#include "SmallFileContainer.h"
#include "SmallFileContainerMgr.h"
#include "counting_collection.h"

#include "Kelm/KelmError.h"

#include "Infra/Error.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace Orvex::Kelm;

namespace {

const uint64_t pieceSize = 4096;
// Only the four data pieces count, so a strip holds 16384 bytes of file content; the two parity
// pieces add nothing to offsets or lengths.
const uint64_t stripSize = 4 * pieceSize; // layout 4 + 2
const uint64_t MiB = 1 << 20;

// Each byte mixes its index, the number of its 2 KiB block and the seed, so shifted bytes or
// another file's bytes show up in a comparison. For example, seed 1 starts with the byte 77.
std::string content(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char((((i * 131 + (i >> 11)) ^ size_t(seed * 77)) & 0xFE) | 1); // never zero, unlike padding
  return s;
}

// The integer division drops the remainder: 1000 becomes 16384, while 0 and 16384 stay as they
// are.
uint64_t roundUp(uint64_t v) { return (v + stripSize - 1) / stripSize * stripSize; }

// Writes data in 1024-byte blocks; the collection takes nothing while its cache is full.
int64_t writeAll(CFile& file, const std::string& data) {
  size_t done = 0;
  // The idle count covers the whole call and is not reset by progress. After 20000 waits of a
  // millisecond the loop gives up and returns the short count, which fails the caller's comparison
  // with the full size instead of hanging the test.
  for (int idle = 0; done < data.size() && idle < 20000;) {
    const int r = file.write(data.data() + done, unsigned(std::min<size_t>(1024, data.size() - done)));
    if (r < 0) return r;
    if (r == 0) {
      ++idle;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    done += size_t(r);
  }
  return int64_t(done);
}

// Reads to the end in 1024-byte blocks; a failed read ends with "!" appended.
std::string readAll(CFile& file) {
  std::string back;
  std::vector<char> buf(1024);
  for (int idle = 0; idle < 20000;) {
    const int r = file.read(buf.data(), 1024);
    // The result -2 marks the end of the file, while 0 means that nothing is there yet and the
    // read is tried again. Running out of tries also appends "!", so a stalled read can't pass for
    // a complete one.
    if (r == -2) return back;
    if (r < 0) return back + "!";
    if (r == 0) {
      ++idle;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    back.append(buf.data(), size_t(r));
  }
  return back + "!";
}

// Gives each test its own servers and file system with the bucket "cam" in place. The inspector is
// a second catalog client with its own login, so the tests compare against what the catalog
// recorded and not against what the file system remembers.
class SmallFileRoad : public ::testing::Test {
protected:
  // The order matters: the cloud process needs the ports of the data nodes, the catalog needs the
  // port of the cloud process, and both must be known before the file system logs in. The object
  // size comes from 8192 strips of 16384 bytes.
  void SetUp() override {
    fs.reset(new CKelmFileSystemInternal());
    nodes.reset(new FakeDnProcess(6));
    std::string ports;
    for (int i = 0; i < 6; ++i) ports += (i ? "," : "") + std::to_string(nodes->port(i));
    // Objects of 128 MiB: a container keeps room for another 100 MiB file after the first ones.
    cloud.reset(new FakeCloudProcess(42, "token-of-alice", {"--dn-ports", ports, "--piece", "4096", "--strips", "8192"}));
    ASSERT_NE(0, cloud->port());
    server.command("user alice secret");
    server.command("mds " + std::to_string(cloud->port()));
    Config cfg = {"127.0.0.1", server.port(), "alice", "secret"};
    ASSERT_TRUE(fs->initialize(cfg)) << getLastError();
    CBucketInternal* bucket = fs->createBucketInternal("cam");
    ASSERT_NE(nullptr, bucket) << getLastError();
    // This frees the local object; the bucket itself stays in the catalog, where the inspector
    // looks it up below.
    delete bucket;
    inspector = new CCatalogClient();
    MdsLoginInfo info;
    ASSERT_TRUE(inspector->initialize(cfg, 5000, info));
    ASSERT_TRUE(inspector->getBucket("cam", bucketId));
  }
  void TearDown() override {
    // The inspector is still null when an assertion ended SetUp early, because gtest runs TearDown
    // even then. The file system is closed here while the fake servers, which are members of the
    // fixture, still run.
    if (inspector != nullptr) inspector->close();
    fs->close();
    fs.reset();
  }

  // Asks the catalog directly. A failed lookup marks the test as failed but still returns the
  // info, so the checks after it run on.
  FileInfo record(const std::string& name) {
    FileInfo info;
    EXPECT_TRUE(inspector->openFile("cam", name.c_str(), info)) << name << " " << getLastError();
    return info;
  }

  CloudCatalogKit::FakeCatalog server;
  std::unique_ptr<FakeDnProcess> nodes;
  std::unique_ptr<FakeCloudProcess> cloud;
  std::unique_ptr<CKelmFileSystemInternal> fs;
  CCatalogClient* inspector = nullptr;
  uint64_t bucketId = 0;
};

} // namespace

// Writes five files one after another, then checks them at three levels: the catalog records, the
// raw bytes of the container, and reads through the file system. The later blocks reuse these
// files, so their order counts.
TEST_F(SmallFileRoad, FilesShareAContainerOnStripBoundariesAndReadBackIdentical) {
  // Shorter than a strip, exactly one strip, several strips and a bit, empty, a few bytes.
  const std::vector<size_t> sizes = {1000, size_t(stripSize), 40000, 0, 7};
  std::vector<std::string> data;
  std::vector<uint64_t> offsets;
  uint64_t next = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    const std::string path = "cam/s" + std::to_string(i);
    data.push_back(content(sizes[i], int(i) + 1));
    // Each file is closed before the next one is created, which is what lets a single container
    // serve them in turn.
    CFile file(fs->create(path.c_str(), 4, 2, false));
    ASSERT_TRUE(file.isValid()) << path << " " << getLastError();
    ASSERT_EQ(int64_t(sizes[i]), writeAll(file, data[i])) << getLastError();
    EXPECT_EQ((long long)sizes[i], file.tell());
    ASSERT_TRUE(file.close()) << path << " " << getLastError();
    offsets.push_back(next);
    // The offsets come out as 0, 16384, 32768, 81920 and 81920. The third file ends at 72768 and
    // is rounded up to 81920; the empty file takes no strip, so the last file starts at the same
    // place, and next ends at 98304.
    next = roundUp(next + sizes[i]);
  }
  EXPECT_EQ(1, fs->containerMgr()->writeNum()) << "one container served every file";

  uint64_t containerId = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(i);
    const FileInfo r = record("s" + std::to_string(i));
    if (i == 0) containerId = r.fileId;
    EXPECT_NE(0u, r.fileId);
    EXPECT_EQ(containerId, r.fileId);
    EXPECT_EQ(offsets[i], r.offset);
    EXPECT_EQ(sizes[i], r.length);
    EXPECT_EQ(0, r.bigFile);
    EXPECT_NE(0, r.closedState);
  }

  // The container's own bytes: every file at its offset, zeros up to the next strip boundary.
  std::string expected(next, '\0');
  // Each replacement has the length of what it replaces, so the string keeps its size and the gaps
  // between files stay zero.
  for (size_t i = 0; i < sizes.size(); ++i) expected.replace(offsets[i], sizes[i], data[i]);
  {
    CObjectCollection container = fs->getObjectBucket("cam").openObjectCollection(containerId, ObjectCollectionRead);
    ASSERT_TRUE(container.isValid()) << getLastError();
    // The buffer starts with a non-zero filler, so padding compares equal only if the zeros were
    // really read from the container.
    std::string stored(next, '\x55');
    ASSERT_EQ(int32_t(next), container.readEx(&stored[0], uint32_t(next))) << getLastError();
    EXPECT_TRUE(stored == expected) << "container bytes differ";
    container.close();
  }

  for (size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(i);
    CFile file = CFile(fs->open(("cam/s" + std::to_string(i)).c_str(), FileModeRead));
    ASSERT_TRUE(file.isValid()) << getLastError();
    EXPECT_TRUE(readAll(file) == data[i]);
    FileStat st;
    ASSERT_TRUE(file.stat(st));
    EXPECT_EQ(sizes[i], st.length);
    EXPECT_EQ(0, st.unclosed);
    EXPECT_EQ(1, st.mode);
    EXPECT_EQ(4, st.dataNum);
    EXPECT_EQ(2, st.parityNum);
    EXPECT_TRUE(file.close());
  }
  EXPECT_EQ(1, fs->containerMgr()->readNum()) << "one read container served every open";
  {
    // With a data node gone the pieces are rebuilt from parity.
    ASSERT_TRUE(nodes->command("\"node\":1,\"stop\":true"));
    CFile file(fs->open("cam/s2", FileModeRead));
    ASSERT_TRUE(file.isValid()) << getLastError();
    EXPECT_TRUE(readAll(file) == data[2]);
    ASSERT_TRUE(nodes->command("\"node\":1,\"start\":true"));
  }

  // Names are the catalog's alone: a renamed small file reads its old bytes, a removed one is gone.
  ASSERT_TRUE(fs->rename("cam/s2", "cam/moved"));
  {
    CFile file(fs->open("cam/moved", FileModeRead));
    ASSERT_TRUE(file.isValid()) << getLastError();
    EXPECT_TRUE(readAll(file) == data[2]);
  }
  ASSERT_TRUE(fs->remove("cam/moved"));
  EXPECT_EQ(nullptr, fs->open("cam/moved", FileModeRead));
  EXPECT_EQ(-80002, getLastError());

  // Closing the file system closes the idle containers' collections.
  EXPECT_TRUE(fs->close());
  EXPECT_EQ(0, fs->containerMgr()->writeNum());
  EXPECT_EQ(0, fs->containerMgr()->readNum());
  // The event comes from the fake server, so the close is seen on the far side and not just in the
  // client's own counters.
  EXPECT_TRUE(cloud->waitFor("\"ev\":\"closed-file\",\"fileId\":" + std::to_string(containerId)));
}

// Tells two refusals apart. After -80016 the container is still good and goes back to the manager,
// while after -80002 it must go, or the next create would pick it up again.
TEST_F(SmallFileRoad, ACatalogRefusalGivesTheContainerBackOrDropsIt) {
  CFile first(fs->create("cam/one", 4, 2, false));
  ASSERT_TRUE(first.isValid()) << getLastError();
  ASSERT_EQ(5, first.write("hello", 5));
  ASSERT_TRUE(first.close());
  const uint64_t containerId = record("one").fileId;

  // Makes the catalog answer request 21001, the one a create sends, with this error; the same
  // command with 0 lifts it.
  server.command("error 21001 -80016");
  EXPECT_EQ(nullptr, fs->create("cam/two", 4, 2, false));
  EXPECT_EQ(-80016, getLastError());
  EXPECT_EQ(1, fs->containerMgr()->writeNum()) << "given back for the next file";
  server.command("error 21001 -80002");
  EXPECT_EQ(nullptr, fs->create("cam/two", 4, 2, false));
  EXPECT_EQ(-80002, getLastError());
  EXPECT_EQ(0, fs->containerMgr()->writeNum()) << "the catalog does not know the container: dropped";
  server.command("error 21001 0");

  CFile second(fs->create("cam/two", 4, 2, false));
  ASSERT_TRUE(second.isValid()) << getLastError();
  ASSERT_TRUE(second.close());
  EXPECT_NE(containerId, record("two").fileId);
}

TEST_F(SmallFileRoad, SeeksModesOptionsAndAClosedFile) {
  const std::string data = content(40000, 9);
  CFileInternal* writer = fs->create("cam/m", 4, 2, false);
  ASSERT_NE(nullptr, writer) << getLastError();
  char buf[128];
  EXPECT_EQ(-1, writer->read(buf, 10));
  EXPECT_EQ(kelmErrMode, getLastError());
  // Starts at 7 so that the 0 below proves getOption wrote the value.
  uint32_t flag = 7;
  EXPECT_TRUE(writer->getOption(KelmOptionSync, &flag, 4));
  EXPECT_EQ(0u, flag);
  EXPECT_FALSE(writer->setOption(KelmOptionSync, &flag, 4));
  EXPECT_EQ(kelmErrUnsupported, getLastError());
  {
    CFile handle(writer);
    writer->refCount++; // the raw pointer stays usable after the handle goes
    ASSERT_EQ(int64_t(data.size()), writeAll(handle, data));
  }
  EXPECT_EQ((long long)data.size(), writer->tell());
  FileStat st;
  ASSERT_TRUE(writer->stat(st));
  EXPECT_EQ(1, st.unclosed);
  EXPECT_EQ(2, st.mode);
  EXPECT_EQ(0u, st.length) << "the catalog hears the length at close";
  ASSERT_TRUE(writer->close()) << getLastError();

  // A closed file refuses everything, and a second close reaches neither catalog nor manager.
  const int closes = server.count(21003);
  // The error is cleared before each call, so each refusal has to set it anew and can't pass on
  // the code left by the call before.
  Orvex::Infra::setLastError(0);
  EXPECT_EQ(-1, writer->write(data.data(), 10));
  EXPECT_EQ(kelmErrFileInvalid, getLastError());
  Orvex::Infra::setLastError(0);
  EXPECT_EQ(-1, writer->read(buf, 10));
  EXPECT_EQ(kelmErrFileInvalid, getLastError());
  Orvex::Infra::setLastError(0);
  EXPECT_FALSE(writer->seek(0, FileLocationBegin));
  EXPECT_EQ(kelmErrFileInvalid, getLastError());
  Orvex::Infra::setLastError(0);
  EXPECT_EQ(-1, writer->tell());
  EXPECT_EQ(kelmErrFileInvalid, getLastError());
  Orvex::Infra::setLastError(0);
  EXPECT_FALSE(writer->stat(st));
  EXPECT_EQ(kelmErrFileInvalid, getLastError());
  Orvex::Infra::setLastError(0);
  EXPECT_FALSE(writer->getOption(KelmOptionSync, &flag, 4));
  EXPECT_EQ(kelmErrFileInvalid, getLastError());
  Orvex::Infra::setLastError(0);
  EXPECT_FALSE(writer->close());
  EXPECT_EQ(kelmErrFileInvalid, getLastError());
  EXPECT_EQ(closes, server.count(21003));
  // The first close gave the container back; a second return would show up in this count.
  EXPECT_EQ(1, fs->containerMgr()->writeNum());
  // Ends the test's own hold on the file, taken with refCount++ above.
  writer->destroy();

  // The file system's sync flag is the file's, fixed when it is made.
  const uint32_t one = 1;
  ASSERT_TRUE(fs->setOption(KelmOptionSync, &one, 4));
  // Opened after the option was set, so it reports 1, where the writer made before it reported 0.
  CFileInternal* reader = fs->open("cam/m", FileModeRead);
  ASSERT_NE(nullptr, reader) << getLastError();
  CFile handle(reader);
  EXPECT_TRUE(reader->getOption(KelmOptionSync, &flag, 4));
  EXPECT_EQ(1u, flag);
  EXPECT_EQ(-1, reader->write(data.data(), 10));
  EXPECT_EQ(kelmErrMode, getLastError());
  ASSERT_TRUE(reader->stat(st));
  EXPECT_EQ(data.size(), st.length);

  // The rows run in order on one reader, each from where the last one left it. From 39900, a step
  // of -39901 would land on -1, so it is refused and the position stays. Seeking exactly to the
  // end is allowed, one byte further is not. The LLONG_MAX row would overflow when added to 150
  // and has to be refused as well.
  struct {
    long long offset;
    int whence;
    bool ok;
    int error;
    long long tell;
  } seeks[] = {
      {0, FileLocationEnd, true, 0, 40000},          {1, FileLocationEnd, false, kelmErrOutOfRange, 40000},
      {-100, FileLocationEnd, true, 0, 39900},       {-39901, FileLocationCurrent, false, kelmErrOutOfRange, 39900},
      {100, FileLocationBegin, true, 0, 100},        {50, FileLocationCurrent, true, 0, 150},
      {-1, FileLocationBegin, false, kelmErrOutOfRange, 150}, {0, 3, false, kelmErrUnsupported, 150},
      {LLONG_MAX, FileLocationCurrent, false, kelmErrOutOfRange, 150},
  };
  for (auto& s : seeks) {
    SCOPED_TRACE(std::to_string(s.offset) + " from " + std::to_string(s.whence));
    Orvex::Infra::setLastError(0);
    EXPECT_EQ(s.ok, reader->seek(s.offset, FileLocation(s.whence)));
    EXPECT_EQ(s.error, getLastError());
    EXPECT_EQ(s.tell, reader->tell());
  }
  // Continues from 150, where the last successful seek of the table left the reader.
  ASSERT_EQ(100, reader->read(buf, 100));
  EXPECT_EQ(data.substr(150, 100), std::string(buf, 100));
  EXPECT_EQ(250, reader->tell());
  // Leaves the position at 39993, seven bytes before the end, so the 100 bytes asked for below
  // can't be filled.
  ASSERT_TRUE(reader->seek(-7, FileLocationEnd));
  ASSERT_EQ(7, reader->read(buf, 100)) << "a read stops at the file's end, not the container's";
  EXPECT_EQ(data.substr(data.size() - 7), std::string(buf, 7));
  // The position is now at the end, and the order of the checks shows: a zero length gives 0, a
  // null buffer gives -1 with a parameter error, and a proper read gives -2 and leaves the error
  // code untouched.
  EXPECT_EQ(0, reader->read(buf, 0));
  EXPECT_EQ(-1, reader->read(nullptr, 10)) << "the buffer is checked before the end";
  EXPECT_EQ(kelmErrParameter, getLastError());
  Orvex::Infra::setLastError(0);
  EXPECT_EQ(-2, reader->read(buf, 10));
  EXPECT_EQ(0, getLastError());
  EXPECT_TRUE(handle.close());
}

// Closes one good file first, so the failure hits a container that already holds data. That file
// must survive, the failed one must be recorded as empty, and later files must go elsewhere.
TEST_F(SmallFileRoad, AFailedFlushRecordsAnEmptyFileAndDropsTheContainer) {
  CFile first(fs->create("cam/kept", 4, 2, false));
  ASSERT_TRUE(first.isValid()) << getLastError();
  const std::string data = content(20000, 3);
  ASSERT_EQ(int64_t(data.size()), writeAll(first, data));
  ASSERT_TRUE(first.close());
  const uint64_t containerId = record("kept").fileId;

  CFile file(fs->create("cam/lost", 4, 2, false));
  ASSERT_TRUE(file.isValid()) << getLastError();
  EXPECT_EQ(containerId, record("lost").fileId);
  ASSERT_TRUE(nodes->command("\"answer\":2002,\"error\":-70001,\"times\":-1"));
  // The result is not checked here, since the failure has to be reported by the close.
  file.write(data.data(), unsigned(data.size()));
  EXPECT_FALSE(file.close()) << "the bytes never reached the nodes";
  const FileInfo lost = record("lost");
  // The catalog sees the file as closed with no bytes, so a reader is never promised data that was
  // lost.
  EXPECT_EQ(0u, lost.length);
  EXPECT_NE(0, lost.closedState);
  EXPECT_EQ(0, fs->containerMgr()->writeNum()) << "a dead container is not kept";

  ASSERT_TRUE(nodes->command("\"reset\":true"));
  CFile again(fs->create("cam/after", 4, 2, false));
  ASSERT_TRUE(again.isValid()) << getLastError();
  ASSERT_EQ(int64_t(data.size()), writeAll(again, data));
  ASSERT_TRUE(again.close());
  const FileInfo after = record("after");
  EXPECT_NE(containerId, after.fileId) << "a new container";
  // A fresh container starts at 0. In the old one the next file would have begun at 32768, the
  // 20000 bytes of the first file rounded up to a strip.
  EXPECT_EQ(0u, after.offset);
  CFile reader(fs->open("cam/kept", FileModeRead));
  ASSERT_TRUE(reader.isValid()) << getLastError();
  EXPECT_TRUE(readAll(reader) == data) << "the earlier file of the dead container is intact";
}

// Builds containers and small files by hand around a collection that only counts, so sizes can
// reach 100 MiB without moving real data to the nodes.
class SmallFileCounted : public SmallFileRoad {
protected:
  // A write container over a counting collection, made as the core makes one.
  CSmallFileContainer* container(uint64_t id, uint32_t objectSize, CountingCollection*& col) {
    // The container is registered with the manager through newContainer, so its counters and its
    // handling of returned containers apply as usual. The caller also gets the raw collection, to
    // read its byte count or to raise state changes on it.
    col = new CountingCollection(id, ContainerCollection, objectSize, uint32_t(pieceSize));
    CSmallFileContainer* c = fs->containerMgr()->newContainer(CSmallFileContainer::modeWrite);
    c->mode = CSmallFileContainer::modeWrite;
    c->catalog = inspector;
    c->id = id;
    c->m_limit_length = objectSize;
    c->collection = CObjectCollection(col);
    return c;
  }
  CSmallFile* file(CSmallFileContainer* c, const char* name) {
    // The catalog record has to exist before the file is closed, since the close reports the
    // length to it. Record and file info take the same container id and offset.
    EXPECT_TRUE(inspector->createSmallFile("cam", name, bucketId, c->id, c->m_current_offset)) << getLastError();
    CSmallFile* f = c->createFile();
    FileInfo info;
    info.bucketName = "cam";
    info.fileName = name;
    info.bucketId = bucketId;
    info.fileId = c->id;
    info.offset = c->m_current_offset;
    f->setup(inspector, info, 4, 2, fs->containerMgr(), 0, false);
    return f;
  }
};

TEST_F(SmallFileCounted, AFileStopsAt100MiBAndAtTheEndOfItsContainer) {
  CountingCollection* col = nullptr;
  // A 1 GiB object is far larger than the file limit, so it is the limit and not the container
  // that stops this file.
  CSmallFileContainer* big = container(700001, uint32_t(1024 * MiB), col);
  CSmallFile* f = file(big, "hundred");
  const std::string block(MiB, 'x');
  for (int i = 0; i < 99; ++i) ASSERT_EQ(int(MiB), f->write(block.data(), unsigned(MiB)));
  // With 99 MiB written, this leaves exactly 5 bytes below 100 MiB. The next write of 10 is
  // therefore cut to 5 and the one after it is refused.
  ASSERT_EQ(int(MiB - 5), f->write(block.data(), unsigned(MiB - 5)));
  EXPECT_EQ(5, f->write(block.data(), 10)) << "only what the limit leaves is passed on";
  EXPECT_EQ(-1, f->write(block.data(), 1));
  EXPECT_EQ(kelmErrSmallFileLimit, getLastError());
  // Counted in the collection, so this shows that nothing beyond the limit was passed down.
  EXPECT_EQ(100 * MiB, col->written.load());
  EXPECT_EQ((long long)(100 * MiB), f->tell());
  ASSERT_TRUE(f->close());
  EXPECT_EQ(100 * MiB, record("hundred").length);
  f->destroy();

  // A container smaller than a small file: the file ends where the container does.
  CSmallFileContainer* tiny = container(700002, 65536, col);
  f = file(tiny, "tiny");
  EXPECT_EQ(65536, f->write(block.data(), 70000));
  EXPECT_EQ(-1, f->write(block.data(), 1)) << "no byte past the container's object";
  EXPECT_EQ(kelmErrSmallFileLimit, getLastError());
  ASSERT_TRUE(f->close());
  EXPECT_EQ(65536u, record("tiny").length);
  f->destroy();
  // The big container still has 924 MiB free for later files, the tiny one has no byte left.
  EXPECT_EQ(1, fs->containerMgr()->writeNum()) << "the full container is dropped, the big one kept";
}

TEST_F(SmallFileCounted, AClosedFileHearsNothingFromItsOldContainer) {
  CountingCollection* col = nullptr;
  CSmallFileContainer* c = container(700003, uint32_t(1024 * MiB), col);
  CSmallFile* a = file(c, "a");
  StateListener la;
  CFile ha;
  ASSERT_TRUE(a->setListener(&la, &ha));
  // Called directly in place of a report from the network. It has to travel through the container
  // to its current file and on to the listener, which receives the handle given to setListener.
  col->objcStateChangedProc(2);
  EXPECT_EQ(1, la.calls.load());
  EXPECT_EQ(&ha, la.file);
  EXPECT_EQ(2, la.state);
  ASSERT_TRUE(a->close());
  a->destroy();
  // The file object is already destroyed, so a pointer to it left in the container would be used
  // after its end here.
  col->objcStateChangedProc(3);
  EXPECT_EQ(1, la.calls.load()) << "the closed and deleted file is not called";

  CSmallFileContainer* again = nullptr;
  // The close of the first file made the container available again, so the manager returns the
  // same one for this bucket and layout.
  ASSERT_TRUE(fs->containerMgr()->getWriteContainer("cam", 4, 2, again));
  ASSERT_EQ(c, again);
  CSmallFile* b = file(again, "b");
  StateListener lb;
  CFile hb;
  ASSERT_TRUE(b->setListener(&lb, &hb));
  col->objcStateChangedProc(1);
  EXPECT_EQ(1, lb.calls.load());
  EXPECT_EQ(&hb, lb.file);
  // The first listener still stands at one call: reports go to the file that uses the container
  // now, not to earlier ones.
  EXPECT_EQ(1, la.calls.load());
  ASSERT_TRUE(b->close());
  b->destroy();
}

TEST_F(SmallFileCounted, NoNewWriteContainerWhileTheLimitIsInUse) {
  std::vector<CSmallFileContainer*> held;
  for (int i = 0; i < CSmallFileContainerMgr::containerLimit; ++i) {
    // These containers stay without a collection; being registered is enough to count against the
    // limit.
    held.push_back(fs->containerMgr()->newContainer(CSmallFileContainer::modeWrite));
  }
  const int creates = server.count(21001);
  EXPECT_EQ(nullptr, fs->create("cam/over", 4, 2, false));
  EXPECT_EQ(kelmErrContainerLimit, getLastError());
  EXPECT_EQ(creates, server.count(21001)) << "the catalog is not asked";
  // The mode is passed along so that the write count goes down. The same create then succeeds, so
  // the refusal left nothing behind.
  for (CSmallFileContainer* c : held) fs->containerMgr()->deleteContainer(c, CSmallFileContainer::modeWrite);
  CFile file(fs->create("cam/over", 4, 2, false));
  ASSERT_TRUE(file.isValid()) << getLastError();
  EXPECT_TRUE(file.close());
}

TEST_F(SmallFileCounted, AReadContainerThatCannotSeekIsReplaced) {
  const std::string data = content(3000, 5);
  for (const char* path : {"cam/r0", "cam/r1"}) {
    CFile file(fs->create(path, 4, 2, false));
    ASSERT_TRUE(file.isValid()) << getLastError();
    ASSERT_EQ(int64_t(data.size()), writeAll(file, data));
    ASSERT_TRUE(file.close());
  }
  const FileInfo r1 = record("r1");
  // The first file takes one strip, so this one starts at 16384 and opening it needs a seek within
  // the container.
  ASSERT_EQ(stripSize, r1.offset);
  // An idle read container of that collection whose collection refuses every seek.
  CSmallFileContainer* broken = fs->containerMgr()->newContainer(CSmallFileContainer::modeRead);
  broken->mode = CSmallFileContainer::modeRead;
  broken->catalog = inspector;
  broken->id = r1.fileId;
  broken->collection = CObjectCollection(new CountingCollection(r1.fileId, ContainerCollection, 65536, uint32_t(pieceSize)));
  // Registered under the real container id, so the open below finds this one first and has to
  // replace it when the seek fails.
  ASSERT_TRUE(fs->containerMgr()->addReadContainer("cam", r1.fileId, broken));

  CFile file(fs->open("cam/r1", FileModeRead));
  ASSERT_TRUE(file.isValid()) << getLastError();
  EXPECT_TRUE(readAll(file) == data);
  EXPECT_TRUE(file.close());
  EXPECT_EQ(1, fs->containerMgr()->readNum()) << "the broken container is gone, the new one kept";
}
