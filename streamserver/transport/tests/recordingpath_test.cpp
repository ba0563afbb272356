// Recordings named by clients stay inside the recordings folder.
#include "LogCapture.h"
#include "MediaTools.h"
#include "StreamSvr/RecordingPath.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace Orvex::StreamSvr;

TEST(RecordingPath, NamesStayInsideTheFolder) {
  StreamSvrTest::LogCapture log;
  StreamSvrTest::ScratchDir dir;
  const std::string root = dir.path("recordings");
  const std::string outside = dir.path("secret.dav");
  ASSERT_EQ(0, ::mkdir(root.c_str(), 0700));
  ASSERT_EQ(0, ::mkdir((root + "/ch1").c_str(), 0700));
  std::ofstream(root + "/ch1/10.00.00-10.30.00.dav") << "qz";
  std::ofstream(outside) << "not for clients";
  // The target exists, so refusing escape.dav means the link was followed and found to lead
  // outside, not that nothing was there.
  ASSERT_EQ(0, ::symlink(outside.c_str(), (root + "/ch1/escape.dav").c_str()));
  // This link leads to the parent of the folder, so up/secret.dav gets outside without any dot-dot
  // in the name.
  ASSERT_EQ(0, ::symlink(dir.path("").c_str(), (root + "/up").c_str()));
  ASSERT_EQ(0, ::symlink((root + "/ch1/10.00.00-10.30.00.dav").c_str(), (root + "/ch1/alias.dav").c_str()));
  const std::string real = root + "/ch1/10.00.00-10.30.00.dav";

  // A name with .. is refused even where it comes back inside, as in ch1/../ch1/. The accepted
  // spellings all have to give the same resolved path.
  const struct {
    const char* name;
    bool ok;
  } cases[] = {
      {"ch1/10.00.00-10.30.00.dav", true},
      {"/ch1/10.00.00-10.30.00.dav", true}, // a URL path counts from the folder
      {"ch1/./10.00.00-10.30.00.dav", true},
      {"ch1//10.00.00-10.30.00.dav", true},
      {"ch1/alias.dav", true}, // a link that stays inside
      {"../secret.dav", false},
      {"ch1/../../secret.dav", false},
      {"ch1/../ch1/10.00.00-10.30.00.dav", false},
      {"ch1\\..\\..\\secret.dav", false},
      {"ch1/escape.dav", false},
      {"up/secret.dav", false},
      {"ch1/missing.dav", false},
      {"ch1", false}, // a folder is not a recording
      {"", false},
      {"/", false},
      {"ch1/10.00.00-10.30.00.dav\n", false},
  };
  for (const auto& c : cases) {
    // Filled beforehand, so that a refusal has to clear the path and cannot just leave it alone.
    std::string path = "unchanged";
    EXPECT_EQ(c.ok, resolveRecordingPath(root, c.name, path)) << c.name;
    if (c.ok) {
      EXPECT_EQ(real, path) << c.name;
    } else {
      EXPECT_TRUE(path.empty()) << c.name;
    }
  }
  std::string path;
  EXPECT_FALSE(resolveRecordingPath("", "ch1/10.00.00-10.30.00.dav", path));
  EXPECT_FALSE(resolveRecordingPath(dir.path("none"), "ch1/10.00.00-10.30.00.dav", path));
  // The length 27 covers the 25 characters of an existing recording, the zero byte and the x; read
  // as a C string it would name that recording.
  EXPECT_FALSE(resolveRecordingPath(root, std::string("ch1/10.00.00-10.30.00.dav\0x", 27), path));
}
