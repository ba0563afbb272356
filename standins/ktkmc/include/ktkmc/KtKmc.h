// The key-management library ("ktkmc.dll" -> libktkmc.so) that fetches frame keys and decrypts
// SM4-encrypted frame parts. Ours takes the key from a key file instead of a key server:
// KT_KMC_KEY_FILE names it, two lines "key=<32 hex digits>" and "iv=<32 hex digits>". Encrypted
// parts are SM4-CBC with PKCS#7 padding.
#ifndef KTKMC_KTKMC_H
#define KTKMC_KTKMC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KT_KMC_LIBRARY "ktkmc.dll"

enum
{
    KT_KMC_OK = 0,
    KT_KMC_ERR_PARAM = 1,
    KT_KMC_ERR_NOT_INIT = 2,
    KT_KMC_ERR_KEY = 3,
    KT_KMC_ERR_PIPE = 4,
    KT_KMC_ERR_DECRYPT = 5
};

// Server address, port and the client's MAC address text.
typedef int (*KT_KMC_Init_fn)(const char* server, int port, const char* mac);
typedef int (*KT_KMC_UnInit_fn)(void);
typedef int (*KT_KMC_SM4_OpenPipe_fn)(void** pipe);
typedef int (*KT_KMC_SM4_Decrypt_fn)(void* pipe, const unsigned char* data, int length, unsigned char* out, int* produced);
// area: 64 bytes of the caller's pipe record, record: the whole 72-byte record.
typedef int (*KT_KMC_SM4_Decrypt_23_fn)(void* pipe, const unsigned char* data, unsigned char* area,
                                        unsigned char* record, int length, unsigned char* out, int* produced);
typedef int (*KT_KMC_SM4_ClosePipe_fn)(void** pipe);
typedef const char* (*KT_KMC_GetErrorString_fn)(int code);

#ifdef __cplusplus
}
#endif

#endif
