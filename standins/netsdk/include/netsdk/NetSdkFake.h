// The fake cameras behind the SDK: set up by tests and demos, either from JSON text or a
// JSON file (the file named by the environment variable NETSDK_FAKE_CONFIG is loaded by
// CLIENT_Init), then driven and inspected through the calls below. The JSON form is
// described in standins/netsdk/README.md.
//
// A camera is named by its address and port. Calls that name an unknown camera return -1.
#pragma once

#include <stdint.h>

#include "NetSdk.h"

#ifdef __cplusplus
extern "C" {
#endif

// Drops every camera, session, scripted answer and counter (no disconnect callbacks).
NETSDK_API void NetSdkFake_Reset(void);
// Adds the cameras of {"cameras": [...]} or of a single camera object; a camera with the
// address and port of an existing one replaces it. 0, or -1 with NetSdkFake_ConfigError set.
NETSDK_API int NetSdkFake_Configure(const char* json);
NETSDK_API int NetSdkFake_LoadFile(const char* path);
NETSDK_API const char* NetSdkFake_ConfigError(void);

// One more file or log entry on a camera (the JSON forms of "files" and "log").
NETSDK_API int NetSdkFake_AddFile(const char* address, uint16_t port, const char* json);
NETSDK_API int NetSdkFake_AddLog(const char* address, uint16_t port, const char* json);

// The next n logins answer these error codes in order (0: the normal login).
NETSDK_API int NetSdkFake_ScriptLogin(const char* address, uint16_t port, const int* codes, int n);
// Of the next operations of kind op, let skip pass and fail count of them. Kinds: "find"
// (listing not opened), "count" (no count answer), "next" (page -1), "download" (refused),
// "transfer" (ends with -2 half-way), "log" (log query), "state" (state query), "transmit"
// (any request not transmitted), "transmit:METHOD" (that method only), "remove" (the device
// answers false to a removal), "upgrade" (ends with -2).
NETSDK_API int NetSdkFake_Fail(const char* address, uint16_t port, const char* op, int skip, int count);

// The camera drops every login: the handles become invalid and the disconnect callback runs
// once per login on the library's thread. Returns how many logins were dropped.
NETSDK_API int NetSdkFake_Disconnect(const char* address, uint16_t port);
// Offline: logins time out, searches miss it, current logins are dropped as above.
NETSDK_API int NetSdkFake_SetOnline(const char* address, uint16_t port, int online);

// What the camera holds and saw.
NETSDK_API int NetSdkFake_FileCount(const char* address, uint16_t port);
NETSDK_API int NetSdkFake_LogCount(const char* address, uint16_t port);
NETSDK_API int NetSdkFake_LoginCount(const char* address, uint16_t port);  // live logins
NETSDK_API int NetSdkFake_RequestCount(const char* address, uint16_t port);
// The i-th JSON request it received, NUL-terminated; its length, or -1.
NETSDK_API int NetSdkFake_Request(const char* address, uint16_t port, int i, char* out, int size);
// Bytes of the last upgrade package it received completely, -1 when none.
NETSDK_API int64_t NetSdkFake_UpgradeBytes(const char* address, uint16_t port);

// 1 while the login handle is valid.
NETSDK_API int NetSdkFake_LoginValid(int32_t login);
// Calls of an entry point so far, by name ("CLIENT_Logout" ...).
NETSDK_API int NetSdkFake_CallCount(const char* entry);

// Every wait of the library (connect time of an unanswered login, pacing of transfers)
// goes through this sleeper; null restores real sleeps.
typedef void (*NetSdkSleeper)(unsigned milliseconds);
NETSDK_API void NetSdkFake_SetSleeper(NetSdkSleeper sleeper);

// Content of a file given neither "content" nor "hostFile": this byte at each offset.
NETSDK_API uint8_t NetSdkFake_PatternByte(uint64_t offset);

#ifdef __cplusplus
}
#endif
