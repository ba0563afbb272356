// The shared library as a process loads it: the log library bound from its own folder at load,
// and nothing exported besides its interface.
#include "MediaKit.h"
#include "vidrel/PlayApi.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <dlfcn.h>
#include <unistd.h>

TEST(VidrelLibrary, BindsItsLogLibraryAtLoadAndExportsOnlyItsInterface)
{
    char path[] = "/tmp/vidrel_qzlog_XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ::setenv("QZLOG_FILE", path, 1);

    void* lib = ::dlopen(VIDREL_SO, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << ::dlerror();
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    const std::string log = text.str();
    EXPECT_NE(log.find("[Vidrel] 5 LibraryMain.cpp:"), std::string::npos) << log;
    EXPECT_NE(log.find("ModuleVersion is 3.38.0.23158"), std::string::npos) << log;

    // The statically linked parser and infrastructure stay inside: a program linking its own
    // copies must not have them replaced.
    for (const char* name : {"SP_CreateStreamParser", "SP_InputData", "qzlog", "_ZN6Vidrel7playLogERKNS_7LogSiteEPKcz"})
        EXPECT_EQ(::dlsym(lib, name), nullptr) << name;
    ::dlclose(lib);
    ::unlink(path);
}

TEST(VidrelLibrary, UnloadsWithPortsPlaying)
{
    // Ports left open and playing when the library goes: their graphs, the play timer and the
    // notice threads must all be gone before its code is.
    const std::string dir = MediaKit::tempDir();
    MediaKit::DavOptions o;
    o.seconds = 20;
    const MediaKit::Recording r = MediaKit::makeDav(dir, "long.dav", o);
    for (int round = 0; round < 2; ++round)
    {
        void* lib = ::dlopen(VIDREL_SO, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib, nullptr) << ::dlerror();
        const auto openFile = reinterpret_cast<decltype(&PLAY_OpenFile)>(::dlsym(lib, "PLAY_OpenFile"));
        const auto play = reinterpret_cast<decltype(&PLAY_Play)>(::dlsym(lib, "PLAY_Play"));
        const auto openStream = reinterpret_cast<decltype(&PLAY_OpenStream)>(::dlsym(lib, "PLAY_OpenStream"));
        const auto input = reinterpret_cast<decltype(&PLAY_InputData)>(::dlsym(lib, "PLAY_InputData"));
        const auto freePort = reinterpret_cast<decltype(&PLAY_GetFreePort)>(::dlsym(lib, "PLAY_GetFreePort"));
        ASSERT_TRUE(openFile && play && openStream && input && freePort);
        int port = 0;
        ASSERT_EQ(freePort(&port), 1);
        EXPECT_EQ(port, 101) << "a fresh table each load";
        for (int p = 1; p <= 3; ++p)
        {
            ASSERT_EQ(openFile(p, r.path.c_str()), 1);
            ASSERT_EQ(play(p, p == 1 ? nullptr : reinterpret_cast<PLAY_HWND>(-1)), 1);
        }
        ASSERT_EQ(openStream(4, nullptr, 0, 8 << 20), 1);
        ASSERT_EQ(play(4, reinterpret_cast<PLAY_HWND>(-1)), 1);
        MediaKit::Bytes head(r.bytes.begin(), r.bytes.begin() + 100000);
        EXPECT_EQ(input(4, head.data(), unsigned(head.size())), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(::dlclose(lib), 0);
        EXPECT_EQ(::dlopen(VIDREL_SO, RTLD_NOW | RTLD_NOLOAD), nullptr) << "unloaded";
        // A thread left behind would run into unmapped code.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    MediaKit::run("rm -rf '" + dir + "'");
}
