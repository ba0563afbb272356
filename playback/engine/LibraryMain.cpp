// What the library does when it is loaded into a process and unloaded from it.
#include "CallBackManager.h"
#include "Common/PlayCommon.h"
#include "Infra/File.h"
#include "Infra/Log.h"
#include "PlayMethod/PlayTimer.h"
#include "PortMgr.h"

#include <cstring>

namespace {

const char kModuleVersion[] = "3.38.0.23158";

void attachAnchor() {}

// The lines of the shared infrastructure code inside the library (its file layer among them) go
// to the library's log, never to the host's standard output.
struct InfraLines
{
    void take(const char* text)
    {
        if (!text)
            return;
        size_t n = std::strlen(text);
        while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r'))
            --n;
        if (n > 0)
            PLAY_LOG(Vidrel::PLAY_LOG_WARN, "%.*s", int(n), text);
    }
};
InfraLines g_infraLines;

// From the first static object's construction to the last one's destruction. Constant-initialised,
// so it can still be read once every static object is gone.
bool g_staticsAlive = false;

// Constructed before, and destroyed after, every other static object of the library, so that
// lines logged while those objects are torn down still reach the log library.
struct LibraryAttach
{
    LibraryAttach()
    {
        Vidrel::setLibraryModule(reinterpret_cast<const void*>(&attachAnchor));
        Vidrel::bindLogLibrary();
        Orvex::Infra::setPrintHook(Orvex::Infra::PrintProc(&InfraLines::take, &g_infraLines));
        PLAY_LOG(Vidrel::PLAY_LOG_INFO, "ModuleVersion is %s", kModuleVersion);
        // Made now, the file layer the sources read through is let go after the port table at
        // process exit, while ports may still be reading.
        Orvex::Infra::FileDefaultOpt::instance();
        g_staticsAlive = true;
    }
    ~LibraryAttach()
    {
        Orvex::Infra::setPrintHook(Orvex::Infra::PrintProc());
        Vidrel::unbindLogLibrary();
        g_staticsAlive = false;
    }
};

// After the ports, which give their timer slots back as they go: no thread of the library may
// outlive the objects it uses or its code.
void stopLibraryThreads()
{
    Vidrel::waitForPlayEndNotices();
    Vidrel::CPlayTimer::DestroyInstance();
}

// At unload this runs before any static object of the library is destroyed. At process exit it
// runs after them: their destructors have freed the ports and stopped the threads already, and
// the port table may no longer be touched.
__attribute__((destructor)) void detach()
{
    if (!g_staticsAlive)
        return;
    Vidrel::portMgr().FreeAll();
    stopLibraryThreads();
}

// At process exit static objects go first: this one after the port table (init priority 103),
// which frees its ports, and before the log is unbound.
struct LibraryThreads
{
    ~LibraryThreads() { stopLibraryThreads(); }
};

LibraryAttach g_attach __attribute__((init_priority(101)));
LibraryThreads g_threads __attribute__((init_priority(102)));

} // namespace
