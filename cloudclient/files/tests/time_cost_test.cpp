// The time-cost lines of a big file's create, open and both closes, written when GET_TIME_COST is
// in the environment at start-up (this program runs with it set).
#include "FakeCatalog.h"
#include "FakeCloudProcess.h"
#include "FakeDnProcess.h"
#include "Kelm/Kelm.h"
#include "KelmFileSystemInternal.h"
#include "log_capture.h"

#include "common/Log.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

using namespace Orvex::Kelm;

namespace {

// Every time-cost line of one kind, as its fields in order.
std::vector<std::vector<std::string>> lines(const std::string& log, const std::string& kind, const std::string& fields) {
  // Both arguments go into the expression as they are, so callers escape their own brackets, and
  // the closing one is added here. The kind must hold no capture group, or the field indexes would
  // shift.
  const std::regex re(kind + "\\]:" + fields);
  std::vector<std::vector<std::string>> out;
  for (std::sregex_iterator it(log.begin(), log.end(), re), end; it != end; ++it) {
    std::vector<std::string> f;
    // Index 0 is the whole match, so the fields start at 1.
    for (size_t i = 1; i < it->size(); ++i) f.push_back((*it)[i]);
    out.push_back(f);
  }
  return out;
}

} // namespace

TEST(TimeCost, BigFileCreateOpenAndClosesWriteTheirLines) {
  CKelmFileSystemInternal fs;
  ASSERT_TRUE(CKelmFileSystemInternal::timeCostEnabled());
  // Lines through the infrastructure log, where the capture sees them.
  CLog::instance().resetForTest();
  FakeDnProcess nodes(6);
  std::string ports;
  for (int i = 0; i < 6; ++i) ports += (i ? "," : "") + std::to_string(nodes.port(i));
  // Four strips of 16384 bytes make objects of 64 KiB, so the 20000 bytes written below fit into
  // one.
  FakeCloudProcess cloud(42, "token-of-alice", {"--dn-ports", ports, "--piece", "4096", "--strips", "4"});
  CloudCatalogKit::FakeCatalog catalog;
  catalog.command("user alice secret");
  catalog.command("mds " + std::to_string(cloud.port()));
  Config cfg = {"127.0.0.1", catalog.port(), "alice", "secret"};
  ASSERT_TRUE(fs.initialize(cfg)) << getLastError();
  ASSERT_TRUE(CBucket(fs.createBucketInternal("cam")).isValid()) << getLastError();

  // Starts after the login and the bucket's creation, so their lines stay out of the text.
  LogCapture capture;
  const std::string data(20000, 'x');
  uint64_t fileId = 0;
  {
    // The last argument asks for a big file; the small-file tests pass false here.
    CFile file(fs.create("cam/d/t.mp4", 4, 2, true));
    ASSERT_TRUE(file.isValid()) << getLastError();
    ASSERT_EQ(int(data.size()), file.write(data.data(), unsigned(data.size())));
    ASSERT_TRUE(file.close());
  }
  {
    CFile file(fs.open("cam/d/t.mp4", FileModeRead));
    ASSERT_TRUE(file.isValid()) << getLastError();
    ASSERT_TRUE(file.close());
  }
  const std::string log = capture.get();
  const std::string n = "(\\d+)";
  const std::string core = "#0,CKelmFileSystemInternal:Orvex::Kelm::CKelmFileSystemInternal::";
  // The captured fields are the file id, three step times and the total, so index 4 is the total.
  // The spelling is matched exactly: this line has a space before "total", the open line has none,
  // and the close line writes "Total".
  const auto created = lines(log, core + "create \\d+, TimeCost\\[BigFileCreate",
                             "bucketName=cam,fileName=d/t.mp4,fileId=" + n + ",bucket=" + n + ",MDS=" + n + ",CS=" + n +
                                 ", total=" + n + "\n");
  ASSERT_EQ(1u, created.size()) << log;
  fileId = std::stoull(created[0][0]);
  EXPECT_NE(0u, fileId);
  const auto part = [](const std::vector<std::string>& f, size_t i) { return std::stoull(f[i]); };
  // The total may exceed the sum, since time also passes between the measured steps.
  EXPECT_GE(part(created[0], 4), part(created[0], 1) + part(created[0], 2) + part(created[0], 3))
      << "the total spans the steps";

  const auto opened = lines(log, core + "open \\d+, TimeCost\\[BigFileOpen",
                            "bucketName=cam,fileName=d/t.mp4,fileId=" + n + ",bucket=" + n + ",MDS=" + n + ",CS=" + n +
                                ",total=" + n + "\n");
  ASSERT_EQ(1u, opened.size()) << log;
  EXPECT_EQ(fileId, part(opened[0], 0));
  EXPECT_GE(part(opened[0], 4), part(opened[0], 1) + part(opened[0], 2) + part(opened[0], 3));

  // Both closes write the same kind of line, so they are told apart by their order in the log: the
  // written file first, the read one second. There is one step fewer here, which puts the total at
  // index 3.
  const auto closed = lines(log, "#0,CBigFile::Orvex::Kelm::CBigFile::close \\d+, TimeCost\\[BigFileClose",
                            "bucketName=cam,fileName=d/t.mp4,fileId=" + n + ",SYNC=" + n + ",CS=" + n + ",Total=" + n +
                                "\n");
  ASSERT_EQ(2u, closed.size()) << log;
  for (const auto& c : closed) {
    EXPECT_EQ(fileId, part(c, 0));
    EXPECT_GE(part(c, 3), part(c, 1) + part(c, 2));
  }
  // Relies on the round trip to the catalog taking at least one unit of the clock used.
  EXPECT_GT(part(closed[0], 2), 0u) << "the written file's close asks the catalog";
  EXPECT_EQ(0u, part(closed[1], 2)) << "a read file's close does not";
  EXPECT_TRUE(fs.close());
}
