// What the library does when it is loaded into a process and unloaded from it.
#include "Common/PlayCommon.h"

namespace {

const char kModuleVersion[] = "3.38.0.23158";

void attachAnchor() {}

// Constructed before, and destroyed after, every other static object of the library, so that
// lines logged while those objects are torn down still reach the log library.
struct LibraryAttach
{
    LibraryAttach()
    {
        Vidrel::setLibraryModule(reinterpret_cast<const void*>(&attachAnchor));
        Vidrel::bindLogLibrary();
        PLAY_LOG(Vidrel::PLAY_LOG_INFO, "ModuleVersion is %s", kModuleVersion);
    }
    ~LibraryAttach() { Vidrel::unbindLogLibrary(); }
};

LibraryAttach g_attach __attribute__((init_priority(101)));

} // namespace
