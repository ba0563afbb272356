// The exported classes: handle checks, reference counts, value classes and the file system's
// catalog side against the fake catalog server.
#include "BucketInternal.h"
#include "CatalogClient.h"
#include "FakeCatalog.h"
#include "FakeMdsProcess.h"
#include "FileInternal.h"
#include "Kelm/Kelm.h"
#include "KelmFileSystemInternal.h"

#include "Infra/Error.h"

#include <gtest/gtest.h>

#include <functional>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

using namespace Orvex::Kelm;

namespace {

// Both counters are shared by every TestFile object. The test that reads them sets them to 0
// first, since other tests also create and drop files. They are atomic because handles are
// released on several threads.
std::atomic<int> g_destroyed{0};
std::atomic<int> g_closed{0};

// A file object with fixed names that counts its closes and its destruction.
class TestFile : public CFileInternal {
public:
  TestFile() {
    m_info.bucketName = "cam";
    m_info.fileName = "a.mp4";
  }
  // No test deletes a TestFile itself. A CFile built from the raw pointer takes it over, so this
  // count shows when the last handle let go.
  ~TestFile() override { ++g_destroyed; }
  bool isValid() override { return valid; }
  bool setListener(IFileListener* l, CFile* h) override {
    listener = l;
    handle = h;
    return true;
  }
  bool setOption(KelmOption, const void*, unsigned) override { return true; }
  bool getOption(KelmOption, void*, unsigned) override { return true; }
  int write(const char*, unsigned length) override { return int(length); }
  int read(char*, unsigned) override { return 0; }
  bool seek(long long, FileLocation) override { return true; }
  // 77 differs from the 0 that tell gives on a null handle, so a test can tell that the call got
  // through to the object.
  long long tell() override { return 77; }
  bool sync() override { return true; }
  // Clearing valid makes the object report itself closed. Handles that still share it then refuse
  // to use it, and the last one does not close it a second time.
  bool close() override {
    ++g_closed;
    valid = false;
    return true;
  }
  bool stat(FileStat& s) override {
    std::memset(&s, 0, sizeof s);
    return true;
  }
  // Public so that a test can make the file invalid without calling close, which would raise
  // g_closed.
  bool valid = true;
  IFileListener* listener = nullptr;
  CFile* handle = nullptr;
};

} // namespace

// Each exported class keeps its state behind one pointer. A data member added to one of them would
// change its size and layout, and break callers built against the earlier header.
TEST(KelmApi, ExportedClassesHoldOnePointer) {
  EXPECT_EQ(sizeof(void*), sizeof(CKelmFileSystem));
  EXPECT_EQ(sizeof(void*), sizeof(CBucket));
  EXPECT_EQ(sizeof(void*), sizeof(CFile));
  EXPECT_EQ(sizeof(void*), sizeof(CRedundanceCaps));
}

// A code without a text gives an empty string, so callers can print the result without a null
// check. -80000 and 1 are two such codes.
TEST(KelmApi, ErrorTextsNeverNull) {
  EXPECT_STREQ("bucket exists", getErrorMsg(-80005));
  EXPECT_STREQ("", getErrorMsg(-80000));
  EXPECT_STREQ("", getErrorMsg(1));
}

// Covers two kinds of unusable handle: one without an object, and one whose object says it is not
// valid. File calls report -10002 for both, bucket calls -10009.
TEST(KelmApi, NullAndInvalidHandlesAreRefused) {
  CFile none;
  // Set to 0 first, so that the 0 read after both calls proves that neither of them touched the
  // last error.
  Orvex::Infra::setLastError(0);
  EXPECT_FALSE(none.isValid());
  EXPECT_FALSE(none.setListener(nullptr));
  EXPECT_EQ(0, getLastError()) << "isValid and setListener set nothing";
  // 0 is also a real position at the start of a file, so only the error code shows that tell was
  // refused.
  EXPECT_EQ(0, none.tell());
  EXPECT_EQ(-10002, getLastError());
  char buf[64];
  // The calls signal a refusal in different ways, -1 for write and read and false for the others.
  // Each lambda turns its own form into true, so that one loop can check them all.
  struct {
    const char* name;
    std::function<bool()> refused;
  } calls[] = {
      {"write", [&] { return none.write("x", 1) == -1; }},
      {"read", [&] { return none.read(buf, 1) == -1; }},
      {"seek", [&] { return !none.seek(0, FileLocationBegin); }},
      {"close", [&] { return !none.close(); }},
      {"getFileName", [&] { return !none.getFileName(buf, sizeof buf); }},
  };
  for (auto& c : calls) {
    // Without this reset, the -10002 left by the previous call would let a call pass that sets no
    // error at all.
    Orvex::Infra::setLastError(0);
    EXPECT_TRUE(c.refused()) << c.name;
    EXPECT_EQ(-10002, getLastError()) << c.name;
  }

  TestFile* raw = new TestFile();
  raw->valid = false;
  // The handle is not null here, but its object answers false to isValid. The write must stop in
  // CFile: TestFile::write would have returned 1, not -1.
  CFile closedOne(raw);
  Orvex::Infra::setLastError(0);
  EXPECT_EQ(-1, closedOne.write("x", 1));
  EXPECT_EQ(-10002, getLastError());
  EXPECT_EQ(77, closedOne.tell()) << "tell only needs a handle";

  CBucket noBucket;
  Orvex::Infra::setLastError(0);
  EXPECT_FALSE(noBucket.setCapacity(1));
  EXPECT_EQ(-10009, getLastError());
  // The bucket object has a name but no catalog and the id 0. It counts as invalid, and its handle
  // is refused with the same code as an empty one.
  CBucket idless(new CBucketInternal("cam", nullptr, 0));
  EXPECT_FALSE(idless.isValid());
  AccessPrivilege p;
  EXPECT_FALSE(idless.getPrivilege(p));
  EXPECT_EQ(-10009, getLastError());
}

// Follows the reference count of one shared object: through copy and assignment, through a close
// by one of the handles, through the release of a file still open, and under contention by many
// threads.
TEST(KelmApi, FileHandlesShareOneObject) {
  g_destroyed = 0;
  g_closed = 0;
  {
    CFile a(new TestFile());
    CFile b(a);
    CFile c;
    c = b;
    // Self-assignment must leave the count as it was. A reference lost or gained here would show
    // below as a destruction that comes too early or not at all.
    c = c;
    char name[16];
    std::memset(name, 'X', sizeof name);
    EXPECT_FALSE(a.getFileName(name, 9)) << "bucket + / + file is 9 bytes; the terminator needs one more";
    EXPECT_TRUE(a.getFileName(name, 10));
    EXPECT_STREQ("cam/a.mp4", name) << "terminated even in a dirty buffer";

    // close ends the shared file for all three handles but gives up only b's reference. a and c
    // still hold the object, so it is destroyed only when the block ends.
    EXPECT_TRUE(b.close());
    EXPECT_EQ(1, g_closed.load());
    EXPECT_FALSE(b.isValid()) << "a closed handle is null";
    EXPECT_FALSE(a.getFileName(name, sizeof name)) << "other copies see a file without names";
    EXPECT_EQ(0, g_destroyed.load());
  }
  EXPECT_EQ(1, g_destroyed.load());
  EXPECT_EQ(1, g_closed.load()) << "the last handle does not close an already closed file again";

  // The last handle of a still open file closes it.
  { CFile open(new TestFile()); }
  // g_closed was not reset after the first block: 1 from b.close() plus 1 from the last handle of
  // this file make 2.
  EXPECT_EQ(2, g_closed.load());

  // Copies made and dropped on many threads leave exactly one destruction.
  g_destroyed = 0;
  {
    // This handle keeps one reference for the whole run, so the count may not reach zero while the
    // threads work. Each round takes and drops two more, which makes 8 * 20000 * 2 = 320000 pairs.
    // An update lost between threads would destroy the object early or never.
    CFile shared(new TestFile());
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&shared] {
        for (int i = 0; i < 20000; ++i) {
          CFile copy(shared);
          CFile other;
          other = copy;
        }
      });
    }
    for (auto& t : threads) {
      // The threads use shared by reference, so all of them must have ended before it leaves the
      // block.
      t.join();
    }
    EXPECT_EQ(0, g_destroyed.load());
  }
  EXPECT_EQ(1, g_destroyed.load());
}

// The value classes start from fixed defaults and copy deeply: changing or clearing the source
// must not reach a copy.
TEST(KelmApi, ValueClasses) {
  CToken token;
  EXPECT_EQ(1u, token.beginBucketIndex());
  EXPECT_EQ("", token.beginBucketName());
  CRedundanceCaps caps;
  // 262145 is 4 * 65536 + 1. The one packed number comes back as 4 data and 1 parity.
  EXPECT_TRUE(caps.setMap({262145}));
  EXPECT_EQ(1, caps.size());
  EXPECT_EQ(4, caps.getDataNum(0));
  EXPECT_EQ(1, caps.getParityNum(0));
  CNameList names;
  names.addName("a");
  CNameList copy(names);
  // The copy was taken before this call and must still hold its own "a" afterwards.
  names.clear();
  EXPECT_EQ(1, copy.size());
  EXPECT_STREQ("a", copy.getName(0));
  CFileList files;
  // 1ull << 40 does not fit in 32 bits, so a size cut short anywhere on the way through the copy
  // would show. The last argument is the one getMTime returns.
  files.addFile("f", 1ull << 40, 3, 4);
  CFileList filesCopy;
  filesCopy = files;
  EXPECT_EQ(1ull << 40, filesCopy.getFileSize(0));
  EXPECT_EQ(4u, filesCopy.getMTime(0));
}

// Options can be set and read before initialize. A value must have exactly the size of its option,
// and a number out of range is moved into the range instead of being refused.
TEST(KelmApi, OptionsKeepTheirRangesAndRefuseShortValues) {
  CKelmFileSystem fs;
  uint32_t v = 7;
  EXPECT_TRUE(fs.setOption(KelmOptionSync, &v, 4));
  uint32_t out = 9;
  EXPECT_TRUE(fs.getOption(KelmOptionSync, &out, 4));
  EXPECT_EQ(0u, out) << "any value other than 0 and 1 is stored as 0";
  // The option holds four bytes. A buffer of eight is refused as well as one of a single byte, so
  // a larger buffer is not left half filled.
  uint64_t wide = 0;
  EXPECT_FALSE(fs.getOption(KelmOptionSync, &wide, 8));
  EXPECT_EQ(-10003, getLastError());
  uint8_t one = 1;
  EXPECT_FALSE(fs.setOption(KelmOptionSync, &one, 1)) << "a short value is not read past its end";
  EXPECT_EQ(-10003, getLastError());
  EXPECT_FALSE(fs.setOption(KelmOption(9), &v, 4));
  EXPECT_EQ(-10005, getLastError());
  // Setting succeeds in every row, and only reading back shows what was kept: a timeout of 50000
  // becomes 20000 and one of 10 becomes 2000. 0x80000000 ends at the lower limit 1 and not at 10,
  // as a negative number would.
  struct {
    KelmOption id;
    uint32_t in;
    uint32_t kept;
  } clamps[] = {{KelmOptionTimeout, 50000, 20000}, {KelmOptionTimeout, 10, 2000},
                {KelmOptionConcurrentLimit, 0x80000000u, 1}, {KelmOptionConcurrentLimit, 11, 10},
                {KelmOptionLogLevel, 0, 1}, {KelmOptionLogLevel, 9, 4}};
  for (auto& c : clamps) {
    EXPECT_TRUE(fs.setOption(c.id, &c.in, 4));
    EXPECT_TRUE(fs.getOption(c.id, &out, 4));
    EXPECT_EQ(c.kept, out) << c.id << " " << c.in;
  }
  // Before initialize the store refuses its operations.
  EXPECT_FALSE(fs.getBucket("cam").isValid());
  EXPECT_EQ(-10013, getLastError());
  // Closing a store that was never initialized fails with the same code as using it.
  EXPECT_FALSE(fs.close());
  EXPECT_EQ(-10013, getLastError());
}

namespace {
struct Listener : IKelmListener {
  void onStateChanged(CKelmFileSystem* f, int s) override {
    fs = f;
    states.push_back(s);
  }
  CKelmFileSystem* fs = nullptr;
  std::vector<int> states;
};
} // namespace

// Walks one file system object through its whole life: failed logins, a good one, bucket and file
// operations, and close. The steps build on each other, since later checks rely on the buckets and
// the file made earlier.
TEST(KelmApi, FileSystemCatalogSideAgainstTheFakeCatalog) {
  CloudCatalogKit::FakeCatalog server;
  ASSERT_TRUE(server.running());
  server.command("user alice secret");
  FakeMdsProcess mds(42, "token-of-alice");
  ASSERT_NE(0, mds.port());
  // The catalog's login hands out the metadata server, so its port must be known to the catalog
  // before initialize runs.
  server.command("mds " + std::to_string(mds.port()));
  CKelmFileSystem fs;
  Listener listener;
  EXPECT_TRUE(fs.setListener(&listener));
  // A failed initialize leaves the object free for another try. Port 0 is refused as a bad
  // argument, the wrong password gives -60001, and the third call succeeds. Only after that
  // success does a further call fail with -10005.
  Config bad = {"127.0.0.1", 0, "alice", "secret"};
  EXPECT_FALSE(fs.initialize(bad));
  EXPECT_EQ(-10003, getLastError());
  Config wrong = {"127.0.0.1", server.port(), "alice", "wrong"};
  EXPECT_FALSE(fs.initialize(wrong));
  EXPECT_EQ(-60001, getLastError());
  Config good = {"127.0.0.1", server.port(), "alice", "secret"};
  ASSERT_TRUE(fs.initialize(good)) << getLastError();
  EXPECT_FALSE(fs.initialize(good));
  EXPECT_EQ(-10005, getLastError());

  // Buckets made at the catalog are found, listed page by page and used through their handle.
  // The catalog gets its buckets from another client here (creation needs the object layer).
  {
    CCatalogClient* other = new CCatalogClient();
    CatalogTimings t;
    t.heartbeatTimer = false;
    other->setTimings(t);
    MdsLoginInfo info;
    ASSERT_TRUE(other->initialize(good, 2000, info));
    ASSERT_TRUE(other->createBucket("b1", 11));
    ASSERT_TRUE(other->createBucket("b2", 12));
    ASSERT_TRUE(other->createBucket("b3", 13));
    ASSERT_TRUE(other->createBigFile("b2", "d/x.mp4", 12, 5));
    // Closing with 4096 gives the file its size, which the detailed listing further down must
    // return. 12 is the id that b2 was created with.
    ASSERT_TRUE(other->closeFile("b2", "d/x.mp4", 12, 5, 4096, true));
    other->close();
  }
  CToken token;
  CNameList names;
  // Three buckets in pages of two: the first call adds two names and moves the token to 2, the
  // second adds one and moves it to 3, the third adds none. The calls append to names, which is
  // why it holds all three at the end.
  ASSERT_TRUE(fs.listBucket(token, 2, names));
  EXPECT_EQ(2u, token.beginBucketIndex());
  ASSERT_TRUE(fs.listBucket(token, 2, names));
  EXPECT_EQ(3u, token.beginBucketIndex());
  ASSERT_TRUE(fs.listBucket(token, 2, names));
  EXPECT_EQ(3u, token.beginBucketIndex()) << "an empty page leaves the token";
  ASSERT_EQ(3, names.size());
  EXPECT_STREQ("b3", names.getName(2));

  CBucket bucket = fs.getBucket("b2");
  ASSERT_TRUE(bucket.isValid());
  char name[8];
  // The buffer starts dirty, so the terminator must come from getName. "b2" takes two bytes and
  // the terminator a third, hence 2 is refused and 3 is enough.
  std::memset(name, 'X', sizeof name);
  EXPECT_FALSE(bucket.getName(name, 2));
  EXPECT_TRUE(bucket.getName(name, 3));
  EXPECT_STREQ("b2", name);
  EXPECT_TRUE(bucket.setCapacity(1000));
  unsigned long long cap = 0;
  unsigned long long used = 0;
  EXPECT_TRUE(bucket.getCapacity(cap, used));
  EXPECT_EQ(1000u, cap);
  EXPECT_TRUE(bucket.setPrivilege(AccessPrivilege(1)));
  AccessPrivilege priv = AccessPrivilege(0);
  EXPECT_TRUE(bucket.getPrivilege(priv));
  EXPECT_EQ(1u, uint32_t(priv));
  // 3 is refused as a bad argument, while 1 was stored and read back just above.
  EXPECT_FALSE(bucket.setPrivilege(AccessPrivilege(3)));
  EXPECT_EQ(-10003, getLastError());
  CNameList files;
  // The type of the output picks the overload: a CNameList receives names only, a CFileList also
  // the sizes. Null for both bounds lists the whole bucket.
  EXPECT_TRUE(bucket.list(nullptr, nullptr, 10, files));
  ASSERT_EQ(1, files.size());
  EXPECT_STREQ("d/x.mp4", files.getName(0));
  CFileList detailed;
  EXPECT_TRUE(bucket.list(nullptr, nullptr, 10, detailed));
  ASSERT_EQ(1, detailed.size());
  EXPECT_EQ(4096u, detailed.getFileSize(0));
  CFileList inDir;
  // A directory listing returns names relative to the directory: "d/x.mp4" under "d/" comes back
  // as "x.mp4".
  EXPECT_TRUE(bucket.list("d/", "/", nullptr, 10, inDir));
  ASSERT_EQ(1, inDir.size());
  EXPECT_STREQ("x.mp4", inDir.getName(0));
  EXPECT_FALSE(bucket.list("d", "/", nullptr, 10, inDir)) << "a directory ends with a slash";

  // A well-formed name that does not exist gives the catalog's -80004. A name with a slash is
  // already refused as a bad argument, since the slash separates bucket and file in a path.
  EXPECT_FALSE(fs.getBucket("none").isValid());
  EXPECT_EQ(-80004, getLastError());
  EXPECT_FALSE(fs.getBucket("a/b").isValid());
  EXPECT_EQ(-10003, getLastError());
  EXPECT_TRUE(fs.removeBucket("b1"));

  // A new bucket takes an object bucket from the metadata server; an existing name gives it back.
  EXPECT_TRUE(fs.createBucket("b4").isValid()) << getLastError();
  // The object bucket is requested before the catalog can say that the name exists. The second
  // call therefore also creates one at the metadata server and must remove it again, or it would
  // stay there without an owner.
  EXPECT_FALSE(fs.createBucket("b4").isValid());
  EXPECT_EQ(-80005, getLastError());
  // Waits for the removal to reach the fake server instead of assuming that it has arrived when
  // createBucket returns.
  EXPECT_TRUE(mds.waitFor("COc2mdsRemoveObjectBucketMessage"));
  // One request for each of the two createBucket calls, the refused one included.
  EXPECT_EQ(2, mds.count("COc2mdsCreateObjectBucketMessage"));

  EXPECT_FALSE(fs.open("b2/d/x.mp4", FileModeWrite).isValid());
  EXPECT_EQ(-10004, getLastError());
  EXPECT_FALSE(fs.open("b2/bad*name", FileModeRead).isValid());
  EXPECT_EQ(-10003, getLastError());
  EXPECT_FALSE(fs.remove(nullptr));
  EXPECT_EQ(-10003, getLastError());

  // Renames stay inside one bucket and only ask the catalog.
  EXPECT_FALSE(fs.rename("b2/d/x.mp4", "b3/d/x.mp4"));
  EXPECT_EQ(-10005, getLastError());
  // Renaming a file to its own name gets the same code as a rename across buckets, although the
  // file exists.
  EXPECT_FALSE(fs.rename("b2/d/x.mp4", "b2/d/x.mp4"));
  EXPECT_EQ(-10005, getLastError());
  // Both names are acceptable here, so the refusal comes from looking up the source.
  EXPECT_FALSE(fs.rename("b2/none.mp4", "b2/other.mp4"));
  EXPECT_EQ(-80002, getLastError());
  // The new name may lie in another directory of the bucket. The listing below must show one file
  // only, so the old name is gone.
  EXPECT_TRUE(fs.rename("b2/d/x.mp4", "b2/y.mp4"));
  CNameList renamed;
  EXPECT_TRUE(bucket.list(nullptr, nullptr, 10, renamed));
  ASSERT_EQ(1, renamed.size());
  EXPECT_STREQ("y.mp4", renamed.getName(0));

  uint32_t timeout = 2000;
  EXPECT_TRUE(fs.setOption(KelmOptionTimeout, &timeout, 4));
  EXPECT_TRUE(fs.close());
  // A closed store answers like one that was never initialized.
  EXPECT_FALSE(fs.close());
  EXPECT_EQ(-10013, getLastError());
}

// What a bucket's three listings ask the catalog for: the bounds carry the bucket's name, an
// empty begin text counts as no bound for names but as the bucket's top for file entries, and a
// directory must end with "/" and be split by "/" alone, or nothing is asked.
TEST(KelmApi, BucketListingsSendTheirBounds) {
  CKelmFileSystemInternal startup; // registers the catalog responses once per process
  CloudCatalogKit::FakeCatalog server;
  server.command("user alice secret");
  CCatalogClient* catalog = new CCatalogClient();
  CatalogTimings t;
  t.heartbeatTimer = false;
  catalog->setTimings(t);
  MdsLoginInfo info;
  Config cfg = {"127.0.0.1", server.port(), "alice", "secret"};
  ASSERT_TRUE(catalog->initialize(cfg, 2000, info));
  ASSERT_TRUE(catalog->createBucket("cam", 7));
  // The bucket sits directly on the catalog client, with no metadata server involved. Its name is
  // what gets put in front of the bounds.
  CBucketInternal bucket("cam", catalog, 7);
  enum Form { names, files, dir };
  // Each row gives the arguments, whether a request may go out, and fragments its text must
  // contain. The directory "/" stands for the top of the bucket and sends the prefix "cam/", not
  // "cam//". In a directory listing the begin text is joined to the bucket alone: "b" under "d/"
  // is sent as "cam/b".
  const struct {
    Form form;
    const char* a; // begin, or the directory
    const char* b; // end, or the delimiter
    const char* c; // begin of a directory listing
    bool asked;
    std::vector<std::string> sent;
  } cases[] = {
      {names, "", nullptr, nullptr, true, {"\"begin\": \"\"", "\"end\": \"\""}},
      {names, "a", "z", nullptr, true, {"\"begin\": \"cam/a\"", "\"end\": \"cam/z\""}},
      {files, "", nullptr, nullptr, true, {"\"begin\": \"cam/\"", "\"end\": \"\""}},
      {files, nullptr, "z", nullptr, true, {"\"begin\": \"\"", "\"end\": \"cam/z\""}},
      {dir, "/", "/", nullptr, true, {"\"prefix\": \"cam/\"", "\"begin\": \"\""}},
      {dir, "d/", "/", "b", true, {"\"prefix\": \"cam/d/\"", "\"begin\": \"cam/b\""}},
      {dir, "logs", "/", nullptr, false, {}},
      {dir, "d/", "//", nullptr, false, {}},
  };
  for (const auto& c : cases) {
    // Null arguments are replaced by a word, because adding a null char pointer to a std::string
    // is undefined.
    SCOPED_TRACE(std::to_string(int(c.form)) + " " + (c.a ? c.a : "null") + " " + (c.b ? c.b : "null"));
    // Directory listings go out under a command of their own; the name and file listings share the
    // other one.
    const char* cmd = c.form == dir ? "21019" : "21016";
    // The server's count goes on over all rows, so each row compares against the value taken just
    // before its call.
    const int before = std::stoi(server.command(std::string("count ") + cmd));
    CNameList nameList;
    CFileList fileList;
    // The first two branches pass the same arguments and differ only in the output type, which
    // selects the overload. The directory form takes one argument more.
    const bool ok = c.form == names   ? bucket.list(c.a, c.b, 10, nameList)
                    : c.form == files ? bucket.list(c.a, c.b, 10, fileList)
                                      : bucket.list(c.a, c.b, c.c, 10, fileList);
    EXPECT_EQ(c.asked, ok);
    // An accepted listing sends exactly one request. A refused one sends none, which shows that
    // the check is made before the catalog is asked.
    EXPECT_EQ(before + (c.asked ? 1 : 0), std::stoi(server.command(std::string("count ") + cmd)));
    // For a refused row this is still an earlier request, but its list of fragments is empty, so
    // nothing is compared with it.
    const std::string last = server.command(std::string("last ") + cmd);
    for (const std::string& field : c.sent) {
      EXPECT_NE(std::string::npos, last.find(field)) << field << " in " << last;
    }
  }
  catalog->close();
}
