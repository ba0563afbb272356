// Bucket names, file names and the split of a path.
#include "KelmFileSystemInternal.h"

#include <gtest/gtest.h>

using Orvex::Kelm::CKelmFileSystemInternal;
typedef CKelmFileSystemInternal::CNameChecker Checker;

// The slash wins over the backslash: "a/b\c" is cut at the slash, so the backslash lands in the
// file part. Later slashes stay in the file name, as "x/y/z" gives "x" and "y/z".
TEST(KelmNames, PathsSplitAtTheFirstSlashElseTheFirstBackslash) {
  struct Case {
    const char* path;
    bool ok;
    const char* bucket;
    const char* file;
  } cases[] = {
      {"x/y/z", true, "x", "y/z"},
      {"a\\b", true, "a", "b"},
      {"a/b\\c", false, "a", "b\\c"}, // the file part holds a backslash
      {"a/", false, "a", ""},         // nothing after the separator
      {"/f", false, "", "f"},
      {"plain", false, "", ""},
      {"cam-07/2026/12/17/clip.mp4", true, "cam-07", "2026/12/17/clip.mp4"},
  };
  for (const Case& c : cases) {
    std::string bucket;
    std::string file;
    EXPECT_EQ(c.ok, CKelmFileSystemInternal::parseAndCheckBucketFileName(c.path, bucket, file)) << c.path;
    // A refused path may still hand back its parts, as "/f" gives the file "f" with an empty
    // bucket. For "plain", which has no separator, the outputs are left unchecked.
    if (c.ok || *c.bucket || *c.file) {
      EXPECT_EQ(c.bucket, bucket) << c.path;
      EXPECT_EQ(c.file, file) << c.path;
    }
  }
}

TEST(KelmNames, BucketAndFileNameRules) {
  EXPECT_TRUE(Checker::checkBucketName(std::string(63, 'b')));
  EXPECT_FALSE(Checker::checkBucketName(std::string(64, 'b')));
  EXPECT_FALSE(Checker::checkBucketName(""));
  for (char c : std::string("\\*?\"<>|/")) {
    EXPECT_FALSE(Checker::checkBucketName(std::string("a") + c + "b")) << c;
  }
  // The slash is missing from this list because a file name may hold one, as "dir/file" below
  // shows.
  for (char c : std::string("\\*?\"<>|")) {
    EXPECT_FALSE(Checker::checkBucketFileName("a", std::string("f") + c)) << c;
  }
  EXPECT_TRUE(Checker::checkBucketFileName("a", "dir/file"));
  // Beside a 10-character bucket name 244 characters pass and 245 fail, which is 254 against 255
  // for the two names together.
  EXPECT_TRUE(Checker::checkBucketFileName(std::string(10, 'b'), std::string(244, 'f')));
  EXPECT_FALSE(Checker::checkBucketFileName(std::string(10, 'b'), std::string(245, 'f')));
  EXPECT_FALSE(Checker::checkBucketFileName("a", ""));
  EXPECT_FALSE(Checker::checkBucketFileName("a/b", "f")) << "the bucket rules hold here too";
}

TEST(KelmNames, Utf8AcceptsUpToThreeByteCharacters) {
  EXPECT_TRUE(Checker::isUtf8(""));
  EXPECT_TRUE(Checker::isUtf8("caf\xC3\xA9"));           // two bytes
  EXPECT_TRUE(Checker::isUtf8("\xE4\xB8\xAD\xE6\x96\x87")); // three bytes
  EXPECT_FALSE(Checker::isUtf8("\xF0\x9F\x98\x80"));     // four bytes
  EXPECT_FALSE(Checker::isUtf8("a\x80"));                // continuation byte first
  // The lead byte E4 announces two more bytes and just one follows.
  EXPECT_FALSE(Checker::isUtf8("\xE4\xB8"));             // cut off by the end
  // The name checks have to apply the UTF-8 rule too, so a character that isUtf8 refuses also
  // spoils a bucket or file name.
  EXPECT_FALSE(Checker::checkBucketName("b\xF0\x9F\x98\x80"));
  EXPECT_TRUE(Checker::checkBucketFileName("b", "\xE4\xB8\xAD.mp4"));
  EXPECT_FALSE(Checker::checkBucketFileName("b", "x\xF0\x9F\x98\x80"));
}
