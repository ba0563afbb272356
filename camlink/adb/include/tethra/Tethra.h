// Tethra: links Android-based body cameras plugged into USB to the station. It forwards a
// local TCP port to port 37777 of each camera through adb and reports the camera through one
// callback.
#pragma once

#include <cstdint>

#if defined(TETHRA_BUILDING)
#define TETHRA_API __attribute__((visibility("default")))
#else
#define TETHRA_API
#endif

// Called on the link thread. port != 0: the camera with this serial is reachable at
// 127.0.0.1:port; return 0 to accept it, anything else to have it reported again later (4: after
// a longer pause). port == 0: the camera went away; its record is gone whatever is returned.
typedef int32_t (*RQV520LinkCallback)(int32_t device, uint16_t port, const char16_t* serial, uintptr_t user);

class TETHRA_API CRQV520Linker {
public:
    // The adb path argument is not used: the runner always takes the adb path setting.
    // Deletes the trace file.
    explicit CRQV520Linker(const char16_t* adbPath = GetDefaultAdbPath());
    ~CRQV520Linker();

    // adb beside this library when it is there, else the system's installed adb.
    static const char16_t* GetDefaultAdbPath();

    bool InitLinker(RQV520LinkCallback callback, uintptr_t user);
    void DeInitLinker();
    // Writes up to *count device numbers in ascending order; *count becomes the table's size.
    bool EnumConnectedDevices(int32_t* devices, int32_t* count);
    // *length in: the buffer's size in characters; out: the serial's length plus one.
    bool GetDeviceSerial(int32_t device, char16_t* buffer, int32_t* length);
    // The station lost the camera's connection: forget it, so that it is linked again.
    void UnconnectedDev(int32_t device);
};

// Settings of the library; each takes effect on its next use. Null restores the default.
extern "C" {
// Path of the adb program (default: GetDefaultAdbPath()).
TETHRA_API void Tethra_SetAdbPath(const char* path);
// Root of the sysfs tree that lists the USB devices (default "/sys").
TETHRA_API void Tethra_SetSysfsRoot(const char* root);
// Folder of the USB device nodes used to reset a camera (default "/dev/bus/usb").
TETHRA_API void Tethra_SetUsbDeviceRoot(const char* root);
// Folder of the trace files "testadb.txt" and "testadb1.txt" (default: "log" beside the program).
TETHRA_API void Tethra_SetLogFolder(const char* folder);
// First local port tried for a camera (default 37777); 0 restores the default.
TETHRA_API void Tethra_SetBasePort(uint16_t port);
// Every wait and time-out of the library goes through this clock (milliseconds, monotonic);
// nulls restore the system clock.
typedef uint64_t (*TethraNow)();
typedef void (*TethraSleep)(unsigned milliseconds);
TETHRA_API void Tethra_SetClock(TethraNow now, TethraSleep sleep);

// Restarts every USB hub with this vendor and product ID (hex text such as "0424"): it is
// switched off, 1000 ms pass, it is switched on again, 1000 ms pass, "restart success" goes to
// the trace file and 50 ms pass. sysfsRoot null: the root set above. Returns how many hubs were
// restarted; a hub that cannot be switched (no right to) is left alone and not counted.
TETHRA_API int Tethra_RestartUsbHubs(const char* sysfsRoot, const char* vendor, const char* product);
}
