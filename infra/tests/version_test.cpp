/*
 * Checks how CBuildVersion turns its constructor texts into numeric fields and how print() sends
 * them to the log as a banner line. The parsing tests run tables of texts and compare public
 * fields; the banner test catches log output in g_lines through a print hook.
 */
#include "Infra/Log.h"
#include "Infra/Version.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Orvex::Infra;

// The expected value is the first run of digits wherever it stands, as in "Revision: 77"; a text
// without digits, an empty one or a null gives 0.
TEST(BuildVersion, SourceRevisionFromTheKeywordText) {
  struct Case {
    const char* text;
    int revision;
  } cases[] = {{"$Rev: 23572 $", 23572}, {"$Rev: 0 $", 0}, {"0", 0},      {"456abc", 456},
               {"$Rev$", 0},             {"", 0},          {nullptr, 0},  {"Revision: 77", 77}};
  for (const Case& c : cases) {
    CBuildVersion v("Application", 1, 0, 0, c.text, "Dec  5 2015");
    EXPECT_EQ(c.revision, v.sourceRevision) << (c.text ? c.text : "(null)");
  }
}

// Month 13 marks a name that is not recognized, and matching is case-sensitive, so "dec" gives 13.
// Parts missing from a short text stay 0: "Jun 4" has a month and a day but year 0.
TEST(BuildVersion, DateFromTheCompilerText) {
  struct Case {
    const char* date;
    int year, month, day;
  } cases[] = {{"Jan  1 2016", 2016, 1, 1},   {"Dec  5 2015", 2015, 12, 5}, {"Mar 31 2020", 2020, 3, 31},
               {"dec  5 2015", 2015, 13, 5},  {"Xyz 17 2021", 2021, 13, 17}, {"Oct", 0, 10, 0},
               {"Ma", 0, 13, 0},              {"Jun 4", 0, 6, 4}};
  for (const Case& c : cases) {
    CBuildVersion v("x", 0, 0, 0, "1", c.date);
    EXPECT_EQ(c.year, v.year) << c.date;
    EXPECT_EQ(c.month, v.month) << c.date;
    EXPECT_EQ(c.day, v.day) << c.date;
  }
}

TEST(BuildVersion, NameKeepsItsFirst31Characters) {
  const std::string forty(40, 'n');
  CBuildVersion v(forty.c_str(), 1, 2, 3, "4", "Dec  5 2015");
  EXPECT_EQ(std::string(31, 'n'), v.name);
  EXPECT_EQ(1, v.major);
  EXPECT_EQ(2, v.minor);
  EXPECT_EQ(3, v.revision);
  CBuildVersion copy = v;
  EXPECT_STREQ(v.name, copy.name);
}

namespace {
std::vector<std::string> g_lines;
void collect(const char* line) { g_lines.emplace_back(line); }
} // namespace

// At level 3 the banner is dropped, at level 4 it appears. Time, module and thread prefixes are
// turned off so that whole lines can be compared.
TEST(BuildVersion, BannerAtInfoLevel) {
  g_lines.clear();
  PrintOptions o;
  o.hideTime = true;
  o.hideModule = true;
  setPrintOptions(o);
  char off[] = "off", thread[] = "-logthread";
  char* argv[] = {thread, off};
  logFilterCommand(2, argv);
  setPrintHook(PrintProc(&collect));

  CBuildVersion v("Application", 1, 0, 0, "$Rev: 23572 $", "Dec  5 2015");
  setLogLevel(3);
  v.print();
  EXPECT_TRUE(g_lines.empty());
  setLogLevel(4);
  v.print();
  CBuildVersion(" Stream", 2, 10, 3, "9", "Nov 15 2019").print();
  // The hook comes off before ASSERT_EQ, which leaves the test at once on failure and would skip
  // any clean-up after it.
  setPrintHook(PrintProc());
  setLogLevel(3);
  ASSERT_EQ(2u, g_lines.size());
  // The day is padded with a blank to two places, hence "12/ 5".
  EXPECT_EQ("info  [*] Application 1.0.0.23572 Built in 2015/12/ 5 [*]\n", g_lines[0]);
  EXPECT_EQ("info  [*]  Stream 2.10.3.9 Built in 2019/11/15 [*]\n", g_lines[1]);
}
