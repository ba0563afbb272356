// Caddow: the single legacy camera (vendor 0x4255, product 0x0001). Two function sets share it:
// the older families' binary requests (int results: 0 done, 1 no camera or a missing argument,
// 100 a transfer failed or the camera said no) and the standard recorder interface (bool
// results with a 16-bit status). Both hold the legacy lock while they talk to the camera.
#pragma once

#include <cstdint>

#include "caddow/Caddow.h"

extern "C" {

// Broken-down time as the older cameras take it: 36 bytes sent unchanged, field by field.
struct _ST_tm {
    int32_t tm_sec;
    int32_t tm_min;
    int32_t tm_hour;
    int32_t tm_mday;
    int32_t tm_mon;   // 0-11
    int32_t tm_year;  // the full year, e.g. 2017
    int32_t tm_wday;
    int32_t tm_yday;
    int32_t tm_isdst;
};

struct TCL_Time {
    int32_t year;
    uint16_t month;  // 1-12
    uint16_t day;
    uint16_t hour;
    uint16_t minute;
    uint16_t second;
};

// The recorder's information record; every field is a fixed-width byte text.
struct ZFY_INFO {
    char serial[7];
    char officerNo[6];
    char officerName[32];
    char unitNo[12];
    char unitName[32];
};
static_assert(sizeof(ZFY_INFO) == 89, "ZFY_INFO is 89 bytes on the wire");

CADDOW_API int ConnectDV();
CADDOW_API int DisconnectDV();

CADDOW_API int Login(const char* code);
CADDOW_API int SetTime(const _ST_tm* time);
CADDOW_API int GetTime(_ST_tm* time);
CADDOW_API int SetPassword(const char* password);
CADDOW_API int GetID(unsigned char* id);
CADDOW_API int SetID(const char* id);
CADDOW_API int IntoUDiskMode();

CADDOW_API int BFTD_Login(const char* code);
CADDOW_API int BFTD_SetTime(const _ST_tm* time);
CADDOW_API int BFTD_GetID(unsigned char* id);
CADDOW_API int BFTD_IntoUDiskMode();

CADDOW_API int MD_Login(const char* code);
CADDOW_API int MD_SetTime(const _ST_tm* time);
CADDOW_API int MD_GetID(unsigned char* id);
CADDOW_API int MD_IntoUDiskMode();

CADDOW_API int TCL_Login(const char* code);
CADDOW_API int TCL_SetTime(const TCL_Time* time);
CADDOW_API int TCL_GetID(unsigned char* id);
CADDOW_API int TCL_IntoUDiskMode();

// time: yyyyMMddhhmmss
CADDOW_API int JY_IntoUDiskMode(const char* time);

// Standard recorder interface.
CADDOW_API bool Init_Device(const char* idCode, unsigned short& status);
CADDOW_API bool GetIDCode(unsigned char* idCode, unsigned short& status);
CADDOW_API bool GetZFYInfo(ZFY_INFO* info, const char* password, unsigned short& status);
CADDOW_API bool WriteZFYInfo(const ZFY_INFO* info, const char* password, unsigned short& status);
CADDOW_API bool SyncDevTime(const char* password, unsigned short& status);
CADDOW_API bool SetMSDC(const char* password, unsigned short& status);
CADDOW_API bool ReadDeviceResolution(int* width, int* height, const char* password, unsigned short& status);
CADDOW_API bool ReadDeviceBatteryDumpEnergy(int* energy, const char* password, unsigned short& status);

// Settings of the legacy families.
// The TCL family's fixed six-digit field of its login and disk-mode frames; null restores the
// default. Anything but six ASCII digits is refused (false).
CADDOW_API bool Dsj_SetTclField(const char* sixDigits);
// Local wall-clock time for SyncDevTime; null restores the system's local time.
typedef void (*DSJ_LocalClock)(DSJ_Time* now);
CADDOW_API void Dsj_SetLocalClock(DSJ_LocalClock clock);

}  // extern "C"
