// AES (128/192/256) applied to whole 16-byte blocks independently, as encrypted frames carry it.
#ifndef ORVEX_STREAMPARSER_SPAES_H
#define ORVEX_STREAMPARSER_SPAES_H

#include <cstdint>

namespace Orvex {
namespace StreamParser {

class IEncrypt
{
public:
    virtual ~IEncrypt() = default;
    virtual bool IsKeySet() = 0;
    virtual bool SetKey(const uint8_t* key, int length) = 0;
    virtual bool Encrypt(const uint8_t* src, int srcLen, uint8_t* dst, int* dstCapacity) = 0;
    virtual bool Decrypt(const uint8_t* src, int srcLen, uint8_t* dst, int* dstCapacity) = 0;
};

class CSPAes : public IEncrypt
{
public:
    CSPAes() = default;
    ~CSPAes() override;
    CSPAes(const CSPAes&) = delete;
    CSPAes& operator=(const CSPAes&) = delete;

    bool IsKeySet() override { return m_keyLen != 0; }
    // 16, 24 or 32 bytes set a key; 0, odd lengths other than 1 and lengths above 63 keep the old
    // key; every other length drops it.
    bool SetKey(const uint8_t* key, int length) override;
    bool Encrypt(const uint8_t* src, int srcLen, uint8_t* dst, int* dstCapacity) override;
    bool Decrypt(const uint8_t* src, int srcLen, uint8_t* dst, int* dstCapacity) override;

private:
    bool run(bool encrypt, const uint8_t* src, int srcLen, uint8_t* dst, int* dstCapacity);
    void wipe();

    uint8_t m_key[32] = {};
    int m_keyLen = 0;
};

} // namespace StreamParser
} // namespace Orvex

#endif
