// The callbacks the station registers with the device libraries. The user value is the
// QObject that receives the device events (the main window). Each callback logs the camera in
// where needed, writes the operation log and posts one XDealDevEvent; none touches a widget.
#pragma once

#include <cstdint>

// The accounts towards cameras; their passwords are settings of the station.
extern const char16_t kUsbCameraUser[];   // "admin"
extern const char kLinkCameraUser[];      // "AkjmnopLmdq"

// Camera link library, on its link thread. port 0: the camera went away. Otherwise logs in
// at 127.0.0.1:port; returns 0 when handled, else the login's error code, and the library
// reports the camera again later.
int32_t OnLinkDevChange(int32_t devNo, uint16_t port, const char16_t *serial, uintptr_t user);
// USB camera library, on its hot-plug thread: logs an arrived camera in (up to 6 attempts).
void OnUsbDevChange(int devNo, bool arrived, uintptr_t user);
// Network device SDK, on its own thread: a login dropped.
void OnNetDevDisconnect(int32_t loginId, const char *ip, int32_t port, uintptr_t user);
