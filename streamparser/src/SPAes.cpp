/*
 * Encrypts and decrypts whole 16-byte blocks with AES in ECB mode through OpenSSL. SetKey must
 * succeed first, because Encrypt and Decrypt check their arguments and then share run, which picks
 * the cipher from the stored key length. The key lives in the object until it is replaced or the
 * destructor cleanses it.
 */
#include "StreamParser/SPAes.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

namespace Orvex {
namespace StreamParser {

CSPAes::~CSPAes() { wipe(); }

void CSPAes::wipe()
{
    OPENSSL_cleanse(m_key, sizeof m_key);
    m_keyLen = 0;
}

bool CSPAes::SetKey(const uint8_t* key, int length)
{
    // These cases fail before wipe, so an earlier key stays usable. An even but unsupported length
    // such as 20 passes here, wipes the old key and then fails.
    if (!key || length == 0 || length > 63 || (length != 1 && (length & 1)))
        return false;
    wipe();
    if (length != 16 && length != 24 && length != 32)
        return false;
    std::memcpy(m_key, key, static_cast<size_t>(length));
    m_keyLen = length;
    return true;
}

bool CSPAes::run(bool encrypt, const uint8_t* src, int srcLen, uint8_t* dst, int* dstCapacity)
{
    // Bytes after the last full block are neither read nor written: srcLen 37 gives 32.
    const int whole = srcLen - srcLen % 16;
    const EVP_CIPHER* cipher = m_keyLen == 16 ? EVP_aes_128_ecb() : m_keyLen == 24 ? EVP_aes_192_ecb() : EVP_aes_256_ecb();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx)
        return false;
    bool ok = EVP_CipherInit_ex(ctx, cipher, nullptr, m_key, nullptr, encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
    int out = 0;
    if (ok && whole > 0)
        ok = EVP_CipherUpdate(ctx, dst, &out, src, whole) == 1 && out == whole;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok)
        return false;
    *dstCapacity = whole;
    return true;
}

bool CSPAes::Encrypt(const uint8_t* src, int srcLen, uint8_t* dst, int* dstCapacity)
{
    if (!src || !dst || !dstCapacity || srcLen < 16 || !IsKeySet() || *dstCapacity < srcLen - srcLen % 16)
        return false;
    return run(true, src, srcLen, dst, dstCapacity);
}

bool CSPAes::Decrypt(const uint8_t* src, int srcLen, uint8_t* dst, int* dstCapacity)
{
    if (!src || !dst || !dstCapacity || !IsKeySet())
        return false;
    // Less than one block is a success with no output here, while Encrypt refuses it.
    if (srcLen < 16)
    {
        *dstCapacity = 0;
        return true;
    }
    if (*dstCapacity < srcLen - srcLen % 16)
        return false;
    return run(false, src, srcLen, dst, dstCapacity);
}

} // namespace StreamParser
} // namespace Orvex
