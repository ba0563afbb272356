// The shared library as a process loads it: the log library bound from its own folder at load,
// and nothing exported besides its interface.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <dlfcn.h>
#include <link.h>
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
