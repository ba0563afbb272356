// The login module: the platform's login on a connection, the login of each sub-connection,
// and the keep-alive. Its answers turn pending connections into a logged-in user connection
// and its sub-connections, and drive the device's connection procedure.
#pragma once

#include "AnswerModule.h"

#include <cstdint>

class CLoginMdl : public CAnswerModule {
public:
    // Byte 9 of a refused login: the account was not accepted (which of its two fields was
    // wrong is not told).
    static constexpr uint8_t kRefusedAccount = 1;

    explicit CLoginMdl(CDevice &device) : CAnswerModule(device) {}

    int Deal(CInnerWorkStream *item) override;
    void OnLogin(CInnerWorkStream *item);
    void OnSubLogin(CInnerWorkStream *item);
    void OnKeepAlive(CInnerWorkStream *item);
};
