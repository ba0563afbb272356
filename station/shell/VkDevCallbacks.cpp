#include "VkDevCallbacks.h"

#include "VaskorDlg.h"

// Logging in to an arrived camera belongs to the device discovery; until its SDK is
// linked in, only removals and disconnects are passed on.

int LinkDeviceCallback(int devNo, unsigned short port, const char16_t *, uintptr_t user)
{
    auto *dlg = reinterpret_cast<VaskorDlg *>(user);
    if (dlg && port == 0)
        dlg->PostDevRemoval(devNo);
    return 0;
}

int UsbDeviceCallback(int handle, bool arrived, uintptr_t user)
{
    auto *dlg = reinterpret_cast<VaskorDlg *>(user);
    if (dlg && !arrived)
        dlg->PostDevRemoval(handle);
    return 0;
}

void NetDisconnectCallback(int64_t loginId, const char *, int, uintptr_t user)
{
    if (auto *dlg = reinterpret_cast<VaskorDlg *>(user))
        dlg->PostNetDevDisconnect(qint32(loginId));
}
