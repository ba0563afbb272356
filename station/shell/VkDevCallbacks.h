// Callbacks that the main window registers with the device libraries; each turns a
// library report into a device event posted to the window (the user value).
#pragma once

#include <cstdint>

int LinkDeviceCallback(int devNo, unsigned short port, const char16_t *text, uintptr_t user);
int UsbDeviceCallback(int handle, bool arrived, uintptr_t user);
void NetDisconnectCallback(int64_t loginId, const char *ip, int port, uintptr_t user);
