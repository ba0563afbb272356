// The server's name tables and the console commands registered before main.
#include "NetFramework/R3Daemon.h"
#include "StreamSvr/NameTables.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace Orvex::StreamSvr;
using Orvex::NetFramework::CR3Daemon;

TEST(NameTables, RtspMethodsByNameAndNumber) {
  const char* names[] = {"OPTIONS", "DESCRIBE", "SETUP", "PLAY", "PAUSE", "TEARDOWN", "SET_PARAMETER", "GET_PARAMETER",
                         "ANNOUNCE", "UNKNOWN"};
  // The array order is the numbering, so each name must convert to its index and back.
  for (int i = 0; i < rtspMethodCount; ++i) {
    EXPECT_EQ(i, getRtspMethod(names[i]));
    EXPECT_STREQ(names[i], getRtspMethodName(i));
  }
  // The request line hands in the name by length, not terminated.
  const char line[] = "PLAY rtsp://host/ch1 RTSP/1.0";
  EXPECT_EQ(rtspPlay, getRtspMethod(line, 4));
  // Three characters give "PLA": a prefix of a known name does not match. Case matters as well, as
  // the next check shows.
  EXPECT_EQ(rtspUnknown, getRtspMethod(line, 3));
  EXPECT_EQ(rtspUnknown, getRtspMethod("play"));
  EXPECT_EQ(rtspUnknown, getRtspMethod("RECORD"));
  EXPECT_EQ(rtspUnknown, getRtspMethod(nullptr));
  // 10 is one past the last entry, UNKNOWN; numbers outside the table on either side give a null
  // pointer.
  EXPECT_EQ(nullptr, getRtspMethodName(10));
  EXPECT_EQ(nullptr, getRtspMethodName(-1));
}

TEST(NameTables, StreamNames) {
  const char* names[] = {"Main", "Extra1", "Extra2", "Extra3", "Snapshot"};
  for (int i = 0; i < streamNameCount; ++i) EXPECT_STREQ(names[i], getStreamName(i));
  EXPECT_EQ(nullptr, getStreamName(5));
  EXPECT_EQ(nullptr, getStreamName(-1));
}

TEST(NameTables, ConfigurationSections) {
  EXPECT_STREQ("Qos", kSectionQos);
  EXPECT_STREQ("RemoteDevice", kSectionRemoteDevice);
  const char* observed[] = {"RTSP", "UserGlobal", "Encode", "Multicast", "NTP", "RemoteChannel"};
  // The loop below indexes six entries, so a different table size has to stop the test first.
  ASSERT_EQ(6u, sizeof kRtspObservedSections / sizeof kRtspObservedSections[0]);
  for (int i = 0; i < 6; ++i) EXPECT_STREQ(observed[i], kRtspObservedSections[i]);
  // The separator and blank belong to the constant, so the cookie's value starts right behind a
  // match.
  EXPECT_STREQ("x-sessioncookie: ", kHttpSessionCookie);
}

TEST(NameTables, ConsoleCommandsAreRegisteredAtStartUp) {
  // Registered already: a second registration is refused.
  EXPECT_EQ(-1, CR3Daemon::Register([](int) {}, "threadpool", "again"));
  EXPECT_EQ(-1, CR3Daemon::Register([](int) {}, "QuickMulticastDebug", "again"));
  EXPECT_FALSE(getQuickMulticastDebug());
  // Any nonzero argument counts as on, here 3. The switch is shared by the whole process, so the
  // test sets it back to 0 before it ends.
  EXPECT_EQ(0, CR3Daemon::Call("QuickMulticastDebug", 3));
  EXPECT_TRUE(getQuickMulticastDebug());
  EXPECT_EQ(0, CR3Daemon::Call("QuickMulticastDebug", 0));
  EXPECT_FALSE(getQuickMulticastDebug());
  // Only the return value is checked for this command; 0 means that it was found and called.
  EXPECT_EQ(0, CR3Daemon::Call("threadpool", 0));
  EXPECT_STREQ("调试打印开关(0-关闭，非零-开启)", kHelpQuickMulticastDebug);
  EXPECT_STREQ("调整Thread打印级别(0-关闭，1-打印)", kHelpThreadPool);
}
