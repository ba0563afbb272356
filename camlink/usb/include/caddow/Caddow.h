// Caddow: the USB recorder library. Public interface shared by the station and the library.
//
// Every DSJ_ function returns an int: 0 success, 1 an unrecognised reply or a poll limit,
// 100 a USB transfer failure, 100 + n the recorder's error number n, 101 busy, 103 not logged
// in, 104 unknown device number or null argument, 108 not a recorder of this protocol, 109 an
// earlier download still draining.
//
// Wide text is UTF-16 (char16_t). User values of the callbacks are pointer-sized so that a
// caller can pass an object's address through them.
#pragma once

#include <cstdint>

#if defined(CADDOW_BUILDING)
#define CADDOW_API __attribute__((visibility("default")))
#else
#define CADDOW_API
#endif

extern "C" {

struct DSJ_Time {
    int32_t year;    // four digits
    int32_t month;   // 1-12
    int32_t day;     // 1-31
    int32_t hour;    // 0-23
    int32_t minute;  // 0-59
    int32_t second;  // 0-59
};

// Kinds of file for the search and the listing.
enum { DSJ_FILE_VIDEO = 0, DSJ_FILE_AUDIO = 1, DSJ_FILE_IMAGE = 2, DSJ_FILE_GPS = 3, DSJ_FILE_OPLOG = 4,
       DSJ_FILE_OTHER = 5 };

struct DSJ_SearchCondition {
    int32_t type;  // 0 video, 1 audio, 2 image, 3 gps, 4 oplog, anything else: all kinds
    DSJ_Time start;
    DSJ_Time end;
};

enum { DSJ_FILE_NAME_LEN = 268 };

struct DSJ_FileInfo {
    int32_t type;    // 0 video .. 4 oplog, 5 any other kind
    int64_t size;    // bytes
    int64_t offset;  // set by the caller before DSJ_DownloadFile: where to resume, 0 for all
    DSJ_Time start;
    DSJ_Time end;
    char16_t name[DSJ_FILE_NAME_LEN];  // path on the recorder, "\" separated, NUL-terminated
};

enum { DSJ_TEXT_FIELD_LEN = 256 };

struct DSJ_PlatformInfo {
    int32_t disabled;  // 0 enabled, 1 disabled
    char16_t deviceId[DSJ_TEXT_FIELD_LEN];
    char16_t serverIp[DSJ_TEXT_FIELD_LEN];
    int32_t remotePort;
    int32_t localPort;
};

struct DSJ_NetConnConf {
    char16_t vpn[DSJ_TEXT_FIELD_LEN];
    char16_t authMode[DSJ_TEXT_FIELD_LEN];
    char16_t dialNumber[DSJ_TEXT_FIELD_LEN];
    char16_t userName[DSJ_TEXT_FIELD_LEN];
    char16_t password[DSJ_TEXT_FIELD_LEN];
};

// Called on the hot-plug thread after a recorder arrived (true) or was removed (false).
typedef void (*DSJ_DeviceCallback)(int device, bool arrived, uintptr_t user);
// Progress of a download or an upgrade; runs on a transfer thread of the library and must not
// call a DSJ_ function for the same recorder.
typedef void (*DSJ_ProgressCallback)(int device, int progress, uintptr_t user);

CADDOW_API int Dsj_Usbinit(DSJ_DeviceCallback callback, uintptr_t user);
CADDOW_API int Dsj_Usbuninit();

CADDOW_API int DSJ_Login(int device, const char16_t* user, const char16_t* password);
CADDOW_API int DSJ_Logout(int device);

CADDOW_API int DSJ_SearchFile(int device, DSJ_SearchCondition condition, int& count);
CADDOW_API int DSJ_GetNextFile(int device, DSJ_FileInfo* info);

CADDOW_API int DSJ_DownloadFile(int device, const DSJ_FileInfo* info, const char16_t* savePath,
                                DSJ_ProgressCallback callback, uintptr_t user);
CADDOW_API int DSJ_StopDownload(int device);

CADDOW_API int DSJ_DeleteFile(int device, const char16_t* names);
CADDOW_API int DSJ_StartUpgrade(int device, const char16_t* packagePath, DSJ_ProgressCallback callback,
                                uintptr_t user);
CADDOW_API int DSJ_StopUpgrade(int device);

CADDOW_API int DSJ_GetTime(int device, DSJ_Time* time);
CADDOW_API int DSJ_SetTime(int device, const DSJ_Time* time);
CADDOW_API int DSJ_GetID(int device, char16_t* id);
CADDOW_API int DSJ_SetID(int device, const char16_t* id);
CADDOW_API int DSJ_GetPwd(int device, char16_t* pwd);
CADDOW_API int DSJ_SetPwd(int device, const char16_t* pwd);
CADDOW_API int DSJ_GetVersion(int device, char16_t* version);
CADDOW_API int DSJ_GetTotalFileSize(int device, int64_t& size);
CADDOW_API int DSJ_Reboot(int device);
CADDOW_API int DSJ_GetPlatformInfo(int device, DSJ_PlatformInfo* info);
CADDOW_API int DSJ_SetPlatformInfo(int device, DSJ_PlatformInfo* info);
CADDOW_API int DSJ_GetNetConnectConf(int device, DSJ_NetConnConf* conf);
CADDOW_API int DSJ_SetNetConnectConf(int device, DSJ_NetConnConf* conf);
CADDOW_API int DSJ_Format(int device);
CADDOW_API int DSJ_ShutdownbyFormat(int device);
CADDOW_API int DSJ_Shutdown(int device);
CADDOW_API int DSJ_GetBatCap(int device, int& percent);
CADDOW_API int DSJ_ResetBus(int device);
CADDOW_API int DSJ_GetProductType(int device, char16_t* type);
CADDOW_API int DSJ_GetAutodial(int device, int& value);
CADDOW_API int DSJ_SetAutodial(int device, int value);
CADDOW_API int DSJ_GetSN(int device, char16_t* sn);
CADDOW_API int DSJ_SetSN(int device, const char16_t* sn);

// Settings of the library, read when Dsj_Usbinit runs.
// File name of the libusb 0.1 library (a bare soname is looked up the usual way); null restores
// the default "libusb-0.1.so.4".
CADDOW_API void Dsj_SetUsbLibrary(const char* fileName);
// Folder of the trace file "testdl.txt"; null restores the default (the "log" folder beside
// the program).
CADDOW_API void Dsj_SetLogFolder(const char* folder);
// Every wait of the library goes through this sleeper (milliseconds); null restores real sleeps.
typedef void (*DSJ_Sleeper)(unsigned int milliseconds);
CADDOW_API void Dsj_SetSleeper(DSJ_Sleeper sleeper);

}  // extern "C"
