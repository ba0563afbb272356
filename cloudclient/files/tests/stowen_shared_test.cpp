// The main program's view: only the public header and libstowen.so.
#include "Kelm/Kelm.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>

using namespace Orvex::Kelm;

TEST(StowenLibrary, PublicInterfaceWorksThroughTheLibrary) {
  CKelmFileSystem* fs = new CKelmFileSystem();
  EXPECT_EQ(0, getLastError());
  Config config = {"127.0.0.1", 1, "user", ""};
  EXPECT_FALSE(fs->initialize(config));
  EXPECT_EQ(-10003, getLastError());
  EXPECT_STREQ("parameter is error", getErrorMsg(getLastError()));
  CBucket bucket;
  EXPECT_FALSE(bucket.setCapacity(1));
  EXPECT_EQ(-10009, getLastError());
  CToken token;
  EXPECT_EQ(1u, token.beginBucketIndex());
  delete fs;
}

TEST(StowenLibrary, ExportsOnlyThePublicClasses) {
  std::string out;
  FILE* pipe = popen("nm -DC --defined-only " STOWEN_SO, "r");
  ASSERT_NE(nullptr, pipe);
  char line[1024];
  while (fgets(line, sizeof line, pipe) != nullptr) {
    out += line;
  }
  ASSERT_EQ(0, pclose(pipe));
  EXPECT_NE(std::string::npos, out.find("Orvex::Kelm::CKelmFileSystem::initialize"));
  EXPECT_NE(std::string::npos, out.find("Orvex::Kelm::CFile::write"));
  EXPECT_NE(std::string::npos, out.find("Orvex::Kelm::getErrorMsg(int)"));
  EXPECT_EQ(std::string::npos, out.find("CCatalogClient"));
  EXPECT_EQ(std::string::npos, out.find("CStream"));
  EXPECT_EQ(std::string::npos, out.find("Infra::"));
}

// The library prints its lines in the short form: the time and the level word before the text,
// no module part and no thread id.
TEST(StowenLibrary, LinesCarryOnlyTheTimeAndTheLevelWord) {
  char dir[] = "/tmp/stowen_logXXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  std::string out;
  // The library writes its own log folder into the working folder.
  FILE* pipe = popen((std::string("cd ") + dir + " && " STOWEN_LOG_PROBE).c_str(), "r");
  ASSERT_NE(nullptr, pipe);
  char line[1024];
  while (fgets(line, sizeof line, pipe) != nullptr) {
    out += line;
  }
  EXPECT_EQ(0, pclose(pipe));
  EXPECT_EQ(0, system((std::string("rm -rf ") + dir).c_str()));
  EXPECT_TRUE(std::regex_search(out, std::regex(R"((^|\n)\d\d:\d\d:\d\d\|error NetThread\.cpp:\d+ : destroy Thread pool)")))
      << out;
  // Only the prefix is checked: messages of their own may carry "tid:" (thread exit lines).
  EXPECT_FALSE(std::regex_search(out, std::regex(R"((^|\n)\d\d:\d\d:\d\d\|(\[\] |\w+ *tid:))"))) << out;
}
