/*
 * Runs AES in ECB mode through OpenSSL on whole 16-byte blocks, with a key that setKey must have
 * stored before encrypt or decrypt, both thin fronts to run, can succeed.
 */
#include "StreamPackage/Aes.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

namespace Orvex {
namespace StreamPackage {

CAes::~CAes() { OPENSSL_cleanse(m_key, sizeof m_key); }

bool CAes::setKey(const uint8_t* key, int length)
{
    // Null, out-of-range and odd lengths above 1 leave the held key as it was, while the other
    // unsupported sizes drop it: 17 keeps the old key, 20 wipes it.
    if (!key || length < 1 || length > 63 || (length % 2 == 1 && length != 1))
        return false;
    if (length != 16 && length != 24 && length != 32)
    {
        OPENSSL_cleanse(m_key, sizeof m_key);
        m_keyLength = 0;
        return false;
    }
    if (m_keyLength == uint32_t(length) && std::memcmp(m_key, key, size_t(length)) == 0)
        return true;
    OPENSSL_cleanse(m_key, sizeof m_key);
    std::memcpy(m_key, key, size_t(length));
    m_keyLength = uint32_t(length);
    return true;
}

bool CAes::run(bool encrypting, const uint8_t* src, int n, uint8_t* dst, int* dstLength)
{
    if (!m_keyLength || !src || !dst || !dstLength || n < 0)
        return false;
    // Bytes past the last full block are neither processed nor counted: 37 bytes give 32.
    // *dstLength is the room on entry and the output size on return.
    const int whole = n / 16 * 16;
    if (*dstLength < whole)
        return false;
    *dstLength = whole;
    if (whole == 0)
        return true;
    const EVP_CIPHER* c = m_keyLength == 16 ? EVP_aes_128_ecb() : m_keyLength == 24 ? EVP_aes_192_ecb() : EVP_aes_256_ecb();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx)
        return false;
    int out = 0, tail = 0;
    // Padding is off so that the output is exactly as long as the input; encryption would
    // otherwise add a block.
    bool ok = EVP_CipherInit_ex(ctx, c, nullptr, m_key, nullptr, encrypting ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 && EVP_CipherUpdate(ctx, dst, &out, src, whole) == 1 &&
              EVP_CipherFinal_ex(ctx, dst + out, &tail) == 1 && out + tail == whole;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

bool CAes::encrypt(const uint8_t* src, int n, uint8_t* dst, int* dstLength)
{
    // Less than one block fails here, whereas decrypt accepts it and reports 0 bytes.
    if (n < 16)
        return false;
    return run(true, src, n, dst, dstLength);
}

bool CAes::decrypt(const uint8_t* src, int n, uint8_t* dst, int* dstLength) { return run(false, src, n, dst, dstLength); }

} // namespace StreamPackage
} // namespace Orvex
