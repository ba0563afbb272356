// A program without the cloud adapter beside it: cloud paths fail cleanly, and say why.
#include "FormatHelpers.h"

#include "Infra/Log.h"

#include <gtest/gtest.h>

using namespace ftest;

namespace {

struct Sink
{
    std::string text;
    void take(const char* s) { text += s; }
};

TEST(CloudWithoutAdapter, CloudPathsAreNotOpened)
{
    Sink sink;
    Orvex::Infra::setPrintHook(Orvex::Infra::PrintProc(&Sink::take, &sink));
    Collector c;
    EXPECT_EQ(0, SP_CreateFileParser(0, "kelm://u:p@127.0.0.1:1/b/o", onIndex, onEnd, &c));
    Orvex::Infra::setPrintHook(Orvex::Infra::PrintProc());
    EXPECT_NE(std::string::npos, sink.text.find("cloud object not opened: kelm://u:***@127.0.0.1:1/b/o (no cloud adapter)"))
        << sink.text;
}

} // namespace
