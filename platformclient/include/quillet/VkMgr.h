// Quillet: the management-platform client.
//
// Every function performs one blocking exchange (or a short fixed sequence) with the management
// platform or its object store and keeps nothing between calls. Return value: 0 on success, the
// platform's non-zero error code, or -1 for every failure of the call itself.
//
// Text is UTF-16 (char16_t), NUL-terminated. Output buffers belong to the caller; sizes count
// UTF-16 units including the terminator. Records are only read (inputs) or filled (outputs)
// during the call.
#pragma once

#include <atomic>
#include <cstdint>

#if defined(QUILLET_BUILDING)
#define QUILLET_API extern "C" __attribute__((visibility("default")))
#else
#define QUILLET_API extern "C"
#endif

// Login input.
struct VkloginInfo {
    char16_t URL[256];      // base URL of the platform: scheme, host and port
    char16_t ClientID[32];  // the station's identity
};

// One media file as described to the platform. A text that has no value holds "null".
struct VkFileInfo {
    char16_t FileName[256];
    char16_t FilePath[256];
    char16_t MediaType[8];     // "Video", "Image" or "Audio"; "Image" sends the thumbnail too
    int32_t FileProperty;      // bit value 2: "Delete", else "Undelete"
    double FileSize;
    char16_t FileTime[20];
    char16_t StartTime[20];
    char16_t EndTime[20];
    char16_t UserID[32];
    char16_t PoliceID[32];
    char16_t PoliceName[32];
    char16_t Department[126];
    char16_t DeviceCode[32];
    char16_t CaseID[32];
    char16_t CaseName[32];
    char16_t CaseAddress[32];
    char16_t CaseInfo[128];
    char16_t InformationID[56];
    char16_t InformationName[128];
    char16_t OperReason[128];
    uint16_t TempField1;       // also the channel number of the thumbnail upload
    char16_t TempField2[32];
    char16_t TempField3[32];
    char16_t TempField4[32];
    char16_t TempField5[32];
    char16_t Longitude[32];
    char16_t Latitude[32];
    char16_t ThumbnailFileName[256];
    double ThumbnailFileSize;
    char16_t ThumbnailPath[256];  // local thumbnail file of a picture
    char16_t OldPath[256];
};

// One platform user (officer) with the cameras bound to them.
struct VkUserInfo {
    char16_t UserID[32];
    char16_t PoliceID[32];
    char16_t PoliceName[32];
    char16_t Department[32];
    char16_t DepartmentName[32];
    int16_t ID;
    char16_t DeviceID[100][32];
};

// Binding of a camera to an officer.
struct VkBindInfo {
    char16_t UserID[32];
    char16_t PoliceID[32];
    char16_t PoliceName[32];
    char16_t Department[32];
    char16_t DeviceID[32];
};

// A camera's version report and connection report.
struct VkDevJoinInfo {
    char16_t DeviceID[32];
    char16_t DeviceLongID[32];   // connection report only
    char16_t UserID[32];
    char16_t PoliceID[32];
    char16_t PoliceName[32];
    char16_t Department[32];
    char16_t DeviceVersion[32];  // version report only
    int32_t ConType;             // connection report only
};

// Session. The station account (user name and password) comes from the library's settings file:
// $QUILLET_CONFIG, else $XDG_CONFIG_HOME (or ~/.config) + "/Orvex Tech/Quillet.conf".
QUILLET_API int VkMgrlogin(const VkloginInfo& info, char16_t* token, int tokenSize);
QUILLET_API int VkMgrKeepAlive(const char16_t* url, const char16_t* token);
QUILLET_API int VkMgrLogout(const char16_t* url, const char16_t* token);

// File information.
QUILLET_API int VkMgrUploadFileinfo(const char16_t* url, const char16_t* token, const VkFileInfo& info);
QUILLET_API int VkMgrUpdateFileinfo(const char16_t* url, const char16_t* token, const VkFileInfo& info);
QUILLET_API int VkMgrDelFileinfo(const char16_t* url, const char16_t* token, const VkFileInfo& info);

// Object-store upload in 20 MiB chunks; `running` is read before each chunk and each merge
// request. On success `storedPath` (256 units) receives the store's path of the file.
QUILLET_API int VkMgrUploadFile(const char16_t* url, const char16_t* fileName, const char16_t* localPath,
                                double fileSize, char16_t* storedPath, const std::atomic<bool>& running);

// Station and device reports.
QUILLET_API int VkMgrUploadDiskInfo(const char16_t* url, const char16_t* token, double total, double free);
QUILLET_API int VkMgrUploadVersion(const char16_t* url, const char16_t* token, const char16_t* version);
QUILLET_API int VkMgrBindDev(const char16_t* url, const char16_t* token, const VkBindInfo& info);
QUILLET_API int VkMgrUploadDevVersion(const char16_t* url, const char16_t* token, const VkDevJoinInfo& info);
QUILLET_API int VKMgrDevJoin(const char16_t* url, const char16_t* token, const VkDevJoinInfo& info);
QUILLET_API int VkMgrAlarm(const char16_t* url, const char16_t* token, int alarmType);

// Queries. Fixed-size outputs hold 32 units.
QUILLET_API int VkMgrGetTime(const char16_t* url, const char16_t* token, char16_t* time);
QUILLET_API int VkMgrGetUserinfo(const char16_t* url, const char16_t* token, VkUserInfo* users, int count);
QUILLET_API int VkMgrGetBindedUserinfo(const char16_t* url, const char16_t* token, const char16_t* deviceId,
                                       VkUserInfo& user);
QUILLET_API int VkMgrGetPoliceID(const char16_t* url, const char16_t* token, const char16_t* deviceId,
                                 char16_t* policeId);
QUILLET_API int VkMgrGetLongDeviceId(const char16_t* url, const char16_t* token, const char16_t* deviceId,
                                     char16_t* longId);

// Version file and upgrade packages (the token must not be null but is not sent).
QUILLET_API int VkMgrGetVersionInfo(const char16_t* url, const char16_t* token, unsigned char* buffer, int size);
QUILLET_API int VkMgrDownloadFile(const char16_t* url, const char16_t* token, const char16_t* fileName,
                                  const char16_t* folder, unsigned int expectedSize);
