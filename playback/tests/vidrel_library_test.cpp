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
#include <link.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Some system libraries the library brings in (ffmpeg's among them) leave allocations behind when
// they are unloaded, which the leak checker then reports, unnamed, at exit. Those that were not
// loaded before stay loaded; the library itself and its log library are still unloaded.
void keepSystemLibrariesLoaded()
{
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void*) {
            const std::string name = info->dlpi_name ? info->dlpi_name : "";
            if (name.rfind("/usr/lib/", 0) == 0 || name.rfind("/lib/", 0) == 0)
                ::dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
            return 0;
        },
        nullptr);
}

}  // namespace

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
    keepSystemLibrariesLoaded();
    ::dlclose(lib);
    ::unlink(path);
}

namespace {

// The library's exports as a program that loads it by name finds them.
struct Exports
{
    explicit Exports(void* lib)
        : openFile(reinterpret_cast<decltype(&PLAY_OpenFile)>(::dlsym(lib, "PLAY_OpenFile"))),
          play(reinterpret_cast<decltype(&PLAY_Play)>(::dlsym(lib, "PLAY_Play"))),
          openStream(reinterpret_cast<decltype(&PLAY_OpenStream)>(::dlsym(lib, "PLAY_OpenStream"))),
          input(reinterpret_cast<decltype(&PLAY_InputData)>(::dlsym(lib, "PLAY_InputData"))),
          freePort(reinterpret_cast<decltype(&PLAY_GetFreePort)>(::dlsym(lib, "PLAY_GetFreePort")))
    {
    }
    bool complete() const { return openFile && play && openStream && input && freePort; }

    decltype(&PLAY_OpenFile) openFile;
    decltype(&PLAY_Play) play;
    decltype(&PLAY_OpenStream) openStream;
    decltype(&PLAY_InputData) input;
    decltype(&PLAY_GetFreePort) freePort;
};

// Three file ports playing, one of them at full speed, and a stream port fed the recording's head.
::testing::AssertionResult playPorts(const Exports& x, const MediaKit::Recording& r)
{
    for (int p = 1; p <= 3; ++p)
        if (x.openFile(p, r.path.c_str()) != 1 || x.play(p, p == 1 ? nullptr : reinterpret_cast<PLAY_HWND>(-1)) != 1)
            return ::testing::AssertionFailure() << "file port " << p;
    if (x.openStream(4, nullptr, 0, 8 << 20) != 1 || x.play(4, reinterpret_cast<PLAY_HWND>(-1)) != 1)
        return ::testing::AssertionFailure() << "stream port";
    MediaKit::Bytes head(r.bytes.begin(), r.bytes.begin() + 100000);
    if (x.input(4, head.data(), unsigned(head.size())) != 1)
        return ::testing::AssertionFailure() << "stream input";
    return ::testing::AssertionSuccess();
}

MediaKit::Recording longRecording(const std::string& dir)
{
    MediaKit::DavOptions o;
    o.seconds = 20;
    return MediaKit::makeDav(dir, "long.dav", o);
}

} // namespace

TEST(VidrelLibrary, UnloadsWithPortsPlaying)
{
    // Ports left open and playing when the library goes: their graphs, the play timer and the
    // notice threads must all be gone before its code is.
    const std::string dir = MediaKit::tempDir();
    const MediaKit::Recording r = longRecording(dir);
    for (int round = 0; round < 2; ++round)
    {
        void* lib = ::dlopen(VIDREL_SO, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib, nullptr) << ::dlerror();
        const Exports x(lib);
        ASSERT_TRUE(x.complete());
        int port = 0;
        ASSERT_EQ(x.freePort(&port), 1);
        EXPECT_EQ(port, 101) << "a fresh table each load";
        ASSERT_TRUE(playPorts(x, r));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        keepSystemLibrariesLoaded();
        ASSERT_EQ(::dlclose(lib), 0);
        EXPECT_EQ(::dlopen(VIDREL_SO, RTLD_NOW | RTLD_NOLOAD), nullptr) << "unloaded";
        // A thread left behind would run into unmapped code.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    MediaKit::run("rm -rf '" + dir + "'");
}

TEST(VidrelLibrary, AProcessEndsWithThePortsStillPlaying)
{
    // A program that exits without closing its ports or unloading the library: the library's
    // static objects go before its unload code runs, which must then leave them alone.
    const std::string dir = MediaKit::tempDir();
    const MediaKit::Recording r = longRecording(dir);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        void* lib = ::dlopen(VIDREL_SO, RTLD_NOW | RTLD_LOCAL);
        const bool playing = lib && Exports(lib).complete() && playPorts(Exports(lib), r);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::exit(playing ? 0 : 3);
    }
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 300 && !ended; ++i)
    {
        ended = ::waitpid(child, &status, WNOHANG) == child;
        if (!ended)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!ended)
    {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    EXPECT_TRUE(ended) << "the process did not end";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    MediaKit::run("rm -rf '" + dir + "'");
}
