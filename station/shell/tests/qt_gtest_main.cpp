// gtest entry point with a Qt application object (offscreen platform).
#include <QApplication>

#include <gtest/gtest.h>

#include "ProgramTempDir.h"
#include "QtLeaks.h"
#include "TestApplication.h"
#include "VkTrace.h"

// Under the leak checker: what Qt keeps until the process ends, by the functions that own it.
extern "C" const char *__lsan_default_suppressions()
{
    return kQtLeakSuppressions;
}

extern "C" const char *__lsan_default_options()
{
    return kQtLeakOptions;
}

// Qt reports an allocation it cannot get by throwing, which the station handles (a damaged
// settings file); under the address checker such a request must fail the same way, not end the
// test (thread checker builds set this for every test program).
extern "C" const char *__asan_default_options()
{
    return "allocator_may_return_null=1";
}

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Without a runtime folder Qt makes /tmp/runtime-<user> and leaves it there.
    static testkit::ProgramTempDir runtimeDir("vkruntime");
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR") && !runtimeDir.path().empty())
        qputenv("XDG_RUNTIME_DIR", runtimeDir.path().c_str());
    TestApplication app(argc, argv);
    // Traces of tests without a world of their own go to the program's temporary folder, not
    // beside the test program in the build tree.
    const std::string programDir = runtimeDir.fresh("program");
    if (!programDir.empty())
        VkSetProgramDir(QString::fromStdString(programDir));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
