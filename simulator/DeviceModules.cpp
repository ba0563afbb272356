#include "DeviceModule.h"

// The modules and the socket toolkit join this program with their own units; until then the
// device runs with the modules it has (none answers the platform yet, so every connection
// attempt fails and is retried).
bool CreateDeviceModule(CDevice &, DeviceModuleId, std::unique_ptr<IDeviceModule> &module)
{
    module.reset();
    return true;
}

int32_t StartSocketToolkit()
{
    return 1;
}
