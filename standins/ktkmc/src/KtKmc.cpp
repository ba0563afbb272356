/*
 * Decrypts SM4-CBC frame parts with a key and IV read from a local file, behind a C interface
 * built on pipe handles. KT_KMC_Init loads the key into one process-wide state,
 * KT_KMC_SM4_OpenPipe then hands out handles, and both decrypt calls go through decryptWith, which
 * checks the handle against that state. One mutex guards the state. Opening a pipe or decrypting
 * before a successful KT_KMC_Init gives KT_KMC_ERR_NOT_INIT, while closing a pipe works in either
 * condition.
 */
#include "ktkmc/KtKmc.h"

#include <openssl/evp.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <string>

#define KMC_API extern "C" __attribute__((visibility("default")))

namespace {

struct KeyState
{
    std::mutex lock;
    bool initialised = false;
    unsigned char key[16];
    unsigned char iv[16];
    // Handles given out and not yet closed; a pointer not in this set is refused without being
    // dereferenced. KT_KMC_UnInit leaves the set alone, so open pipes work again after the next
    // successful KT_KMC_Init.
    std::set<void*> pipes;
};

KeyState& state()
{
    // Never deleted, so a call made while the process exits still finds a live mutex.
    static KeyState* s = new KeyState;
    return *s;
}

bool parseHex(const std::string& text, unsigned char* out, size_t bytes)
{
    if (text.size() != bytes * 2)
        return false;
    for (size_t i = 0; i < bytes; ++i)
    {
        const char pair[3] = {text[2 * i], text[2 * i + 1], 0};
        // Both characters are checked first because strtoul also takes signs and spaces: "+5"
        // would otherwise pass as 5.
        if (!std::isxdigit(static_cast<unsigned char>(pair[0])) || !std::isxdigit(static_cast<unsigned char>(pair[1])))
            return false;
        out[i] = static_cast<unsigned char>(std::strtoul(pair, nullptr, 16));
    }
    return true;
}

bool readKeyFile(unsigned char* key, unsigned char* iv)
{
    const char* path = std::getenv("KT_KMC_KEY_FILE");
    if (!path || !*path)
        return false;
    std::ifstream in(path);
    std::string line;
    bool haveKey = false, haveIv = false;
    while (std::getline(in, line))
    {
        // Also removes the CR of a CRLF file; parseHex wants exactly 32 characters and would
        // reject the line with it.
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())))
            line.pop_back();
        // If a prefix occurs twice the later line decides, so a malformed second "key=" line turns
        // haveKey back to false.
        if (line.compare(0, 4, "key=") == 0)
            haveKey = parseHex(line.substr(4), key, 16);
        else if (line.compare(0, 3, "iv=") == 0)
            haveIv = parseHex(line.substr(3), iv, 16);
    }
    return haveKey && haveIv;
}

// The plain bytes, or -1 when the data is no whole number of blocks or its padding is wrong.
int decryptCbc(const unsigned char* key, const unsigned char* iv, const unsigned char* data, int length,
               unsigned char* out)
{
    if (length <= 0 || length % 16 != 0)
        return -1;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx)
        return -1;
    // The last block is held back until its padding is checked: 32 bytes in with 5 of padding give
    // n = 16 and tail = 11, so 27 in all.
    int n = 0, tail = 0;
    const bool ok = EVP_DecryptInit_ex(ctx, EVP_sm4_cbc(), nullptr, key, iv) == 1 &&
                    EVP_DecryptUpdate(ctx, out, &n, data, length) == 1 && EVP_DecryptFinal_ex(ctx, out + n, &tail) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok ? n + tail : -1;
}

int decryptWith(void* pipe, const unsigned char* data, int length, unsigned char* out, int* produced)
{
    if (!pipe || !data || !out || !produced || length <= 0)
        return KT_KMC_ERR_PARAM;
    *produced = 0;
    KeyState& s = state();
    unsigned char key[16], iv[16];
    {
        // Key and IV are copied under the lock and used after its release, so threads can decrypt
        // in parallel and a KT_KMC_UnInit meanwhile does not disturb a decryption already past
        // this block.
        std::lock_guard<std::mutex> lk(s.lock);
        if (!s.initialised)
            return KT_KMC_ERR_NOT_INIT;
        if (!s.pipes.count(pipe))
            return KT_KMC_ERR_PIPE;
        std::memcpy(key, s.key, 16);
        std::memcpy(iv, s.iv, 16);
    }
    const int n = decryptCbc(key, iv, data, length, out);
    if (n < 0)
        return KT_KMC_ERR_DECRYPT;
    *produced = n;
    return KT_KMC_OK;
}

} // namespace

KMC_API int KT_KMC_Init(const char* server, int port, const char* mac)
{
    if (!server || !*server || !mac || !*mac || port <= 0 || port > 65535)
        return KT_KMC_ERR_PARAM;
    KeyState& s = state();
    std::lock_guard<std::mutex> lk(s.lock);
    if (!readKeyFile(s.key, s.iv))
        return KT_KMC_ERR_KEY;
    s.initialised = true;
    return KT_KMC_OK;
}

KMC_API int KT_KMC_UnInit(void)
{
    KeyState& s = state();
    std::lock_guard<std::mutex> lk(s.lock);
    s.initialised = false;
    std::memset(s.key, 0, sizeof s.key);
    return KT_KMC_OK;
}

KMC_API int KT_KMC_SM4_OpenPipe(void** pipe)
{
    if (!pipe)
        return KT_KMC_ERR_PARAM;
    KeyState& s = state();
    std::lock_guard<std::mutex> lk(s.lock);
    if (!s.initialised)
        return KT_KMC_ERR_NOT_INIT;
    // The byte is never read or written; the allocation only supplies an address that is unique
    // while the pipe is open.
    void* p = std::malloc(1);
    if (!p)
        return KT_KMC_ERR_PIPE;
    s.pipes.insert(p);
    *pipe = p;
    return KT_KMC_OK;
}

KMC_API int KT_KMC_SM4_Decrypt(void* pipe, const unsigned char* data, int length, unsigned char* out, int* produced)
{
    return decryptWith(pipe, data, length, out, produced);
}

KMC_API int KT_KMC_SM4_Decrypt_23(void* pipe, const unsigned char* data, unsigned char* area, unsigned char* record,
                                  int length, unsigned char* out, int* produced)
{
    if (!area || !record)
        return KT_KMC_ERR_PARAM;
    return decryptWith(pipe, data, length, out, produced);
}

KMC_API int KT_KMC_SM4_ClosePipe(void** pipe)
{
    if (!pipe || !*pipe)
        return KT_KMC_ERR_PARAM;
    KeyState& s = state();
    std::lock_guard<std::mutex> lk(s.lock);
    // erase returns 0 for an unknown pointer, so free only gets addresses that KT_KMC_SM4_OpenPipe
    // allocated.
    if (!s.pipes.erase(*pipe))
        return KT_KMC_ERR_PIPE;
    std::free(*pipe);
    *pipe = nullptr;
    return KT_KMC_OK;
}

KMC_API const char* KT_KMC_GetErrorString(int code)
{
    switch (code)
    {
    case KT_KMC_OK:
        return "success";
    case KT_KMC_ERR_PARAM:
        return "bad parameter";
    case KT_KMC_ERR_NOT_INIT:
        return "not initialised";
    case KT_KMC_ERR_KEY:
        return "no key available";
    case KT_KMC_ERR_PIPE:
        return "unknown pipe";
    case KT_KMC_ERR_DECRYPT:
        return "decryption failed";
    default:
        return "unknown error";
    }
}
