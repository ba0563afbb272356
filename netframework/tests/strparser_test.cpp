#include "NetFramework/StrParser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using Orvex::NetFramework::CStrParser;

TEST(StrParser, Numbers) {
  CStrParser p;
  p.Attach("-42;");
  EXPECT_EQ(-42, p.ConsumeInt());
  EXPECT_EQ(';', p.GetCurChar());
  EXPECT_EQ(0, p.GetLastNumberLength());
  p.Attach("abc");
  EXPECT_EQ(-1, p.ConsumeInt());
  EXPECT_EQ(-1, p.GetLastNumberLength());
  EXPECT_EQ(0, p.GetPosition());
  p.Attach("1.5e3");
  EXPECT_DOUBLE_EQ(1.5, p.ConsumeDouble());
  EXPECT_EQ('e', p.GetCurChar());
  p.Attach("12. x");
  EXPECT_EQ(12u, p.ConsumeUInt64());
  EXPECT_EQ('.', p.GetCurChar()); // a trailing dot is not part of the number
  p.Attach("1aF;");
  EXPECT_EQ(0x1af, p.ConsumeHex());
  EXPECT_EQ(0, p.ConsumeHex() & 0); // at ';' reads nothing
  p.Attach("18446744073709551615 ");
  EXPECT_EQ(18446744073709551615ull, p.ConsumeUInt64());
}

TEST(StrParser, HostsAreBoundedByTheCallersBuffer) {
  const struct {
    const char* text;
    const char* host;
    int family;
    char next; // byte under the cursor afterwards
  } cases[] = {
      {"010.1.1.1:554/x", "10.1.1.1", 4, ':'},
      {"[fe80::1%2]:554", "fe80::1%2", -1, ':'},
      {"::1 rest", "::1", -1, ' '},
      {"camera.example:8554", "camera.example", -1, ':'},
  };
  for (const auto& c : cases) {
    CStrParser p;
    p.Attach(c.text);
    char buf[64];
    int family = 0;
    EXPECT_EQ(static_cast<int>(std::strlen(c.host)), p.ConsumeIPv4(buf, sizeof buf, &family)) << c.text;
    EXPECT_STREQ(c.host, buf);
    EXPECT_EQ(c.family, family) << c.text; // names are not resolved while parsing
    EXPECT_EQ(c.next, p.GetCurChar());
  }
  // A client-supplied host longer than the buffer is refused and nothing is written past it.
  std::string longHost(300, 'h');
  CStrParser p;
  p.Attach((longHost + ":554").c_str());
  char small[16 + 4];
  std::memset(small, '#', sizeof small);
  EXPECT_EQ(-1, p.ConsumeIPv4(small, 16));
  EXPECT_EQ('#', small[16]);
  EXPECT_EQ(0, p.GetPosition());
  p.Attach("[::1:554");
  char buf[64];
  EXPECT_EQ(-1, p.ConsumeIPv4(buf, sizeof buf)); // no closing bracket
  p.Attach(" host");
  EXPECT_EQ(-1, p.ConsumeIPv4(buf, sizeof buf)); // empty name
  EXPECT_EQ(-1, p.ConsumeIPv4(buf, 6));          // buffer too small to start with
}

TEST(StrParser, CursorMovesOverWordsLinesAndTokens) {
  CStrParser p;
  p.Attach("0123456789");
  EXPECT_EQ(9, p.SetPosition(1000));
  EXPECT_EQ(0, p.SetPosition(-5));

  p.Attach("CSeq: 3\r\nSession: 1234\r\n");
  char buf[32];
  EXPECT_EQ(5, p.ConsumeUntilAny(" \r\n", buf, sizeof buf));
  EXPECT_STREQ("CSeq:", buf);
  EXPECT_EQ('3', p.GetCurChar());
  EXPECT_EQ(2, p.CountLines());
  EXPECT_EQ(-1, p.LocateStringInLine("Session"));
  EXPECT_EQ(9, p.SkipLine() + 6); // moved past the line feed
  EXPECT_EQ(0, p.MatchNoCase("session"));
  EXPECT_EQ(8, p.ConsumeWord(buf, 4)); // "Session:"
  EXPECT_STREQ("Ses", buf); // at most len - 1 bytes copied
  EXPECT_EQ(1, p.ConsumeWhitespaceInLine());
  EXPECT_EQ(4, p.ConsumeWord());
  EXPECT_EQ(-1, p.SkipToSpace()); // line end first

  p.Attach("PLAY rtsp://a/b RTSP/1.0\r\nX: rtsp://c\r\n");
  p.SetPosition(20);
  EXPECT_EQ(-1, p.LocateRtspUrl()); // only on the next line
  p.Reset();
  EXPECT_EQ(5, p.LocateRtspUrl());
  EXPECT_EQ(5, p.LocateStringNoCase("RTSP://"));
  EXPECT_EQ(16, p.LocateString("RTSP/"));
  EXPECT_EQ(-1, p.LocateStringInRange(0, 10, "RTSP/"));
  p.Attach("last\n");
  EXPECT_EQ(4, p.SkipLine()); // the final line feed: the cursor stays on it
  EXPECT_EQ('\n', p.GetCurChar());
}

TEST(StrParser, MemMemCaseStaysInsideItsRange) {
  using Orvex::NetFramework::memMemCase;
  const char text[] = "PLAY rtsp://h/x RTSP/1.0\r\ncseq: 3\r\n";
  const char* end = text + std::strlen(text);
  EXPECT_EQ(text + 26, memMemCase(text, end, "CSeq:"));
  EXPECT_EQ(text + 5, memMemCase(text, end, "RTSP://"));
  // A match that would run past the end of the range is no match.
  EXPECT_EQ(nullptr, memMemCase(text, text + 28, "CSeq:"));
  EXPECT_EQ(nullptr, memMemCase(text, end, "Session:"));
  EXPECT_EQ(text, memMemCase(text, end, ""));
  EXPECT_EQ(nullptr, memMemCase(end, text, "c"));
}
