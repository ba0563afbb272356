// A program without the cloud adapter beside it: cloud paths fail cleanly, and say why.
#include "FormatHelpers.h"

#include "Infra/Log.h"
#include "StreamParser/KelmFile.h"

#include <dlfcn.h>
#include <libgen.h>
#include <memory>
#include <unistd.h>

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
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const std::string dir = dirname(self);
    const std::string placed = dir + "/libKelmAdapter.so";
    unlink(placed.c_str()); // left by an interrupted run

    Sink sink;
    Orvex::Infra::setPrintHook(Orvex::Infra::PrintProc(&Sink::take, &sink));
    Collector c;
    EXPECT_EQ(0, SP_CreateFileParser(0, "kelm://u:p@127.0.0.1:1/b/o", onIndex, onEnd, &c));
    Orvex::Infra::setPrintHook(Orvex::Infra::PrintProc());
    EXPECT_NE(std::string::npos, sink.text.find("cloud object not opened: kelm://u:***@127.0.0.1:1/b/o (no cloud adapter)"))
        << sink.text;

    // An adapter put beside the program afterwards is found by the next cloud object.
    ctest::writeFile(placed, ctest::readFile(dir + "/../scriptedkelm/libKelmAdapter.so"));
    std::unique_ptr<Orvex::StreamParser::IFileManipulate> f(Orvex::StreamParser::CKelmFile::Make("kelm://u:p@h:1/b/o"));
    void* lib = dlopen(placed.c_str(), RTLD_NOW | RTLD_NOLOAD);
    unlink(placed.c_str());
    ASSERT_TRUE(lib);
    EXPECT_TRUE(f && f->IsOpen());
    typedef const char* (*SeenFn)(int);
    SeenFn seen = reinterpret_cast<SeenFn>(dlsym(lib, "scriptSeen"));
    ASSERT_TRUE(seen);
    EXPECT_STREQ("b/o", seen(4));
    dlclose(lib);
}

} // namespace
