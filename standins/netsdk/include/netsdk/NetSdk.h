// Network device SDK (libqznetsdk.so): the CLIENT_ entry points through which the station
// reaches network cameras and cameras linked to a local port. This build answers from the
// fake cameras described through NetSdkFake.h.
//
// Handles (login, search, listing, download, upgrade) are positive 32-bit numbers; 0 means
// failure, and CLIENT_GetLastError then tells why. Callbacks run on threads of the library and
// must return promptly. Records passed as byte buffers have the layouts of NetSdkRecords.h.
#pragma once

#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#if defined(NETSDK_BUILDING)
#define NETSDK_API __attribute__((visibility("default")))
#else
#define NETSDK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Error codes of CLIENT_Login.
enum {
    NETSDK_LOGIN_PASSWORD = 1,   // wrong user or password
    NETSDK_LOGIN_TIMEOUT = 3,    // no answer within the connect time
    NETSDK_LOGIN_TOO_MANY = 4,   // logged in too often
    NETSDK_LOGIN_BUSY = 7,       // the device is busy
    NETSDK_LOGIN_SUBCONN = 8,    // a secondary connection failed
    NETSDK_LOGIN_MAINCONN = 9,   // the main connection failed
};

// Codes of CLIENT_GetLastError: the number with the top bit set.
#define NETSDK_ERROR(n) (0x80000000u | (uint32_t)(n))
enum {
    NETSDK_E_NONE = 0,
    NETSDK_E_NOT_INIT = (int)NETSDK_ERROR(1),
    NETSDK_E_NO_ANSWER = (int)NETSDK_ERROR(2),
    NETSDK_E_BUFFER = (int)NETSDK_ERROR(3),       // a buffer too small for the answer
    NETSDK_E_HANDLE = (int)NETSDK_ERROR(4),       // unknown or closed handle
    NETSDK_E_ARGUMENT = (int)NETSDK_ERROR(5),
    NETSDK_E_LOCAL_FILE = (int)NETSDK_ERROR(6),   // the local file cannot be written or read
    NETSDK_E_FILE_DAMAGED = (int)NETSDK_ERROR(7), // the device cannot read the requested file
    NETSDK_E_REFUSED = (int)NETSDK_ERROR(8),      // the device refused the request
    NETSDK_E_NOT_FOUND = (int)NETSDK_ERROR(9),    // no such file on the device
};

// What CLIENT_Login fills in (64 bytes): the serial as NUL-terminated UTF-8 at byte 0.
typedef struct {
    char serial[48];
    uint8_t channels;
    uint8_t disks;
    uint8_t reserved[14];
} NetSdkDeviceInfo;

// A logged-in device dropped; on the library's thread.
typedef void (*fNetSdkDisconnect)(int32_t login, const char* address, int32_t port, uintptr_t user);
// One answering device per call: a search record (NETSDK_SEARCH_RECORD_SIZE bytes).
typedef void (*fNetSdkSearch)(const void* record, uintptr_t user);
// Download progress in kilobytes; downloaded -1: complete, -2: failed.
typedef void (*fNetSdkDownloadPos)(int32_t download, uint32_t totalKb, int32_t downloadedKb, uintptr_t user);
// Upgrade progress: bytes sent of total; total -1: sent is the device's own percent;
// sent -1: upgrade complete, -2: failed.
typedef void (*fNetSdkUpgradePos)(int32_t login, int32_t upgrade, int32_t total, int32_t sent, uintptr_t user);

NETSDK_API bool CLIENT_Init(fNetSdkDisconnect callback, uintptr_t user);
NETSDK_API void CLIENT_Cleanup(void);
NETSDK_API void CLIENT_SetConnectTime(int waitMs, int tryTimes);
NETSDK_API uint32_t CLIENT_GetLastError(void);

NETSDK_API int32_t CLIENT_Login(const char* address, uint16_t port, const char* user, const char* password,
                                NetSdkDeviceInfo* info, int* error);
NETSDK_API bool CLIENT_Logout(int32_t login);

NETSDK_API int32_t CLIENT_StartSearchDevices(fNetSdkSearch callback, uintptr_t user, const char* localAddress);
NETSDK_API bool CLIENT_StopSearchDevices(int32_t search);

// kind NETSDK_STATE_VERSION or NETSDK_STATE_MODEL; *length gets the bytes written.
NETSDK_API bool CLIENT_QueryDevState(int32_t login, int kind, char* buffer, int size, int* length, int waitMs);

// queryKind NETSDK_QUERY_MEDIA with a listing condition; each record handed to
// CLIENT_FindNextFileEx must carry its size in its first 32-bit field. Returns how many records
// were filled, -1 on error.
NETSDK_API int32_t CLIENT_FindFileEx(int32_t login, int queryKind, void* condition, void* reserved, int waitMs);
NETSDK_API bool CLIENT_GetTotalFileCount(int32_t find, int* count, void* reserved, int waitMs);
NETSDK_API int CLIENT_FindNextFileEx(int32_t find, int count, void* records, int size, void* reserved, int waitMs);
NETSDK_API bool CLIENT_FindCloseEx(int32_t find);

// record: a file record (NETSDK_FILE_RECORD_SIZE bytes); localPath in UTF-8.
NETSDK_API int32_t CLIENT_DownloadByRecordFile(int32_t login, const void* record, const char* localPath,
                                               fNetSdkDownloadPos callback, uintptr_t user);
NETSDK_API bool CLIENT_StopDownload(int32_t download);

// query: a log query (NETSDK_LOG_QUERY_SIZE bytes); *count gets the entries written.
NETSDK_API bool CLIENT_QueryDeviceLog(int32_t login, const void* query, char* buffer, int size, int* count,
                                      int waitMs);

// A JSON request to the device; the reply is its JSON answer, NUL-terminated.
NETSDK_API bool CLIENT_TransmitInfoForWeb(int32_t login, const char* request, uint32_t length, char* reply,
                                          uint32_t size, void* reserved, int waitMs);

NETSDK_API int32_t CLIENT_StartUpgrade(int32_t login, const char* packagePath, fNetSdkUpgradePos callback,
                                       uintptr_t user);
NETSDK_API bool CLIENT_SendUpgrade(int32_t upgrade);
NETSDK_API bool CLIENT_StopUpgrade(int32_t upgrade);

#ifdef __cplusplus
}
#endif
