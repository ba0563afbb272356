// What Qt keeps until the process ends and never frees, named by the Qt functions that own the
// memory, never by whole libraries: a leak of ours made from inside Qt's event loop (a slot, a
// timer, a posted event) runs through libQt5Core.so too, and must be reported.
#pragma once

inline constexpr char kQtLeakSuppressions[] =
    // the platform plugin's screens, cursor and their connections, made as the application starts
    "leak:QGuiApplicationPrivate::createPlatformIntegration\n"
    // the desktop widget Qt makes on first use and keeps
    "leak:QApplication::desktop\n"
    // on a real display (xcb): what the window system and GL libraries keep for a native window,
    // and the session bus connection's read buffer Qt's bus thread keeps
    "leak:QXcbWindow::create\n"
    "leak:_dbus_read\n";

// Qt's libraries keep no frame pointers: only a full unwind at each allocation reaches the
// owning functions above (a fast one stops at the first Qt frame).
inline constexpr char kQtLeakOptions[] = "fast_unwind_on_malloc=0";
