/*
 * Checks the last error value, kept per thread, and the table of error texts, shared by all
 * threads. Single-threaded cases cover replacement, null and unknown codes; the last test then
 * writes and reads both stores from several threads at once.
 */
#include "Infra/Error.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using namespace Orvex::Infra;

TEST(LastError, IsPerThreadAndStaysUntilOverwritten) {
  EXPECT_TRUE(setLastError(5));
  int other = -1;
  // The new thread reads its own value, which starts at 0, and not the 5 set by the main thread.
  std::thread t([&] { other = getLastError(); });
  t.join();
  EXPECT_EQ(0, other);
  EXPECT_EQ(5, getLastError());
  EXPECT_EQ(5, getLastError()); // reading does not clear it

  EXPECT_TRUE(setLastError(-12)); // negative codes come back unchanged
  EXPECT_EQ(-12, getLastError());
  EXPECT_TRUE(setLastError(0x10030010));
  EXPECT_EQ(0x10030010, getLastError());
}

TEST(ErrorMessages, TableStoresReplacesAndNeverHandsOutNull) {
  // A null text is stored as an empty one, so readers need no null check.
  setErrorMessage(0x10030000, nullptr);
  ASSERT_NE(nullptr, getErrorMessage(0x10030000));
  EXPECT_STREQ("", getErrorMessage(0x10030000));

  setErrorMessage(0x10030001, "first");
  setErrorMessage(0x10030001, "second");
  EXPECT_STREQ("second", getErrorMessage(0x10030001));

  ASSERT_NE(nullptr, getErrorMessage(0x7eadbeef));
  EXPECT_STREQ("", getErrorMessage(0x7eadbeef));

  const flex_string<char> longText("a text longer than thirty-one characters, kept whole");
  setErrorMessage(-4, longText);
  EXPECT_STREQ(longText.c_str(), getErrorMessage(-4));
  // The old content shows that the call overwrites its target; an unknown code later empties it.
  flex_string<char> copy("stale");
  getErrorMessage(-4, copy);
  EXPECT_EQ(longText, copy);
  getErrorMessage(12345, copy);
  EXPECT_TRUE(copy.empty());
}

TEST(ErrorMessages, SharedByThreadsThatRegisterAndReadAtOnce) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) {
        // Each thread has its own range of codes, so no text is replaced while another thread
        // reads it. The last thread covers 6000 to 6499.
        const int code = 1000 * (t + 1) + i;
        setErrorMessage(code, ("text " + std::to_string(code)).c_str());
        EXPECT_EQ("text " + std::to_string(code), std::string(getErrorMessage(code)));
        setLastError(code);
        EXPECT_EQ(code, getLastError());
      }
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  EXPECT_STREQ("text 6499", getErrorMessage(6499));
}
