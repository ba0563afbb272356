// AES (FIPS-197) in electronic-codebook mode for packaged frames; a trailing partial block stays
// clear, as the QZAV readers expect.
#ifndef ORVEX_STREAMPACKAGE_AES_H
#define ORVEX_STREAMPACKAGE_AES_H

#include <cstdint>

namespace Orvex {
namespace StreamPackage {

class IEncrypt
{
public:
    virtual ~IEncrypt() = default;
    virtual bool hasKey() = 0;
    virtual bool setKey(const uint8_t* key, int length) = 0;
    virtual bool encrypt(const uint8_t* src, int srcLength, uint8_t* dst, int* dstLength) = 0;
    virtual bool decrypt(const uint8_t* src, int srcLength, uint8_t* dst, int* dstLength) = 0;
};

class CAes : public IEncrypt
{
public:
    CAes() = default;
    ~CAes() override;
    CAes(const CAes&) = delete;
    CAes& operator=(const CAes&) = delete;

    bool hasKey() override { return m_keyLength != 0; }
    // False (key unchanged) for a null key, a length outside 1..63 or an odd length other than 1;
    // false with no key left for any length but 16, 24 and 32.
    bool setKey(const uint8_t* key, int length) override;
    bool encrypt(const uint8_t* src, int srcLength, uint8_t* dst, int* dstLength) override;
    bool decrypt(const uint8_t* src, int srcLength, uint8_t* dst, int* dstLength) override;

private:
    bool run(bool encrypting, const uint8_t* src, int srcLength, uint8_t* dst, int* dstLength);

    uint8_t m_key[64] = {};
    uint32_t m_keyLength = 0;
};

} // namespace StreamPackage
} // namespace Orvex

#endif
