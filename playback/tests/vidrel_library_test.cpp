// The shared library as a process loads it: the log library bound from its own folder at load,
// and nothing exported besides its interface.
#include <gtest/gtest.h>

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
