// Three small answering modules: system information, media capability and the JSON-RPC
// requests (with the platform's event attachments); the user accounts, built around the
// device account; and the real monitor, which attaches or detaches a connection at a channel.
#pragma once

#include "AnswerModule.h"

#include <cstdint>

class CSysInfoMdl : public CAnswerModule {
public:
    static constexpr uint32_t kType1Size = 32;
    static constexpr uint32_t kMediaCapSize = 8;
    static constexpr uint32_t kType0Size = 44;
    static constexpr uint32_t kType3Size = 144;
    static constexpr uint32_t kType2BlockSize = 48;
    static constexpr uint32_t kType2Size = kType3Size + 2 * kType2BlockSize;
    static constexpr uint32_t kTextSize = 32;
    // Byte 18 of every system-information answer (its low byte travels).
    static constexpr uint32_t kByte18 = 12345;

    // Builds the four fixed records.
    explicit CSysInfoMdl(CDevice &device);

    int Deal(CInnerWorkStream *item) override;

private:
    void OnMediaCapability(CInnerWorkStream &item);
    void OnJsonRpc(CInnerWorkStream &item);
    void OnSysInfo(CInnerWorkStream &item);

    // Read-only after construction: several threads answer from them at once.
    uint8_t m_type1[kType1Size] = {};
    uint8_t m_mediaCap[kMediaCapSize] = {};
    uint8_t m_type0[kType0Size] = {};
    uint8_t m_type3[kType3Size] = {};
};

class CUserAccountMdl : public CAnswerModule {
public:
    explicit CUserAccountMdl(CDevice &device) : CAnswerModule(device) {}
    int Deal(CInnerWorkStream *item) override;
};

class CRealPlayMdl : public CAnswerModule {
public:
    explicit CRealPlayMdl(CDevice &device) : CAnswerModule(device) {}
    // -1 when the request names a channel the device does not have: dropped, not handed on.
    int Deal(CInnerWorkStream *item) override;
};
