#include "FakeScriptProcess.h"

#include <gtest/gtest.h>

namespace {

// A fake that cannot start (its port taken, a start-up error) or dies later must fail the steps
// that need it, so that the test says so; it must not end the test program (a write to its closed
// input raised SIGPIPE) nor leave a caller waiting for lines that cannot come.
TEST(FakeScriptProcess, AFakeThatHasEndedFailsItsCommands) {
  struct Case {
    const char* name;
    const char* script;
    uint16_t port;
  };
  const Case cases[] = {{"ends before its port line", "echo 'Traceback' >&2; exit 1", 0},
                        {"ends after its port line", "echo 'PORT 4321'; exit 0", 4321}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeScriptProcess fake({"sh", "-c", c.script}, "PORT ");
    EXPECT_EQ(c.port, fake.port());
    EXPECT_FALSE(fake.command("\"sync\":true"));
    EXPECT_FALSE(fake.command("\"sync\":true"));
    EXPECT_FALSE(fake.waitFor("never written"));
  }
}

} // namespace
