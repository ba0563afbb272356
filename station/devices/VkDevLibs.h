// The device libraries as the station calls them: the USB camera library, the camera link
// library and the network device SDK, and the station's one link object.
#pragma once

#include "caddow/Caddow.h"
#include "netsdk/NetSdk.h"
#include "tethra/Tethra.h"

// The station's one camera link object, built before main with the default adb path.
extern CRQV520Linker g_RQV520Linker;

// The USB camera library's calls made by the arrival callback, the device watch thread and
// the panel (a refused camera's logout); tests replace them to script the camera's answers.
struct VkUsbCalls {
    int (*Login)(int device, const char16_t *user, const char16_t *password);
    int (*GetSN)(int device, char16_t *sn);
    int (*GetID)(int device, char16_t *id);
    int (*ResetBus)(int device);
    int (*GetBatCap)(int device, int &percent);
    int (*Logout)(int device);
};
const VkUsbCalls &UsbCalls();
// Null restores the library's own.
void SetUsbCalls(const VkUsbCalls *calls);
