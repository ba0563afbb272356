// The server configuration's encryption settings and the observers told when a configuration call
// replaces them with a different value. The settings start as no encryption set up (key exchange
// type 3, no pre-shared key); the key is set only by the configuration, never built in.
#ifndef ORVEX_STREAMAPP_ENCRYPTSETTINGS_H
#define ORVEX_STREAMAPP_ENCRYPTSETTINGS_H

#include "Infra/Function.h"
#include "StreamApp/AudioCodecTables.h"

namespace Orvex {
namespace StreamApp {

// Called with the new settings, on the thread of the configuration call.
typedef Infra::TFunction1<void, const RtspSvrConfigKTRBEncrypt&> KtrbEncryptObserver;

void getRtspSvrConfigKTRBEncrypt(RtspSvrConfigKTRBEncrypt& out);
// Observers are called, before this returns, only when the value differs from the one held.
void setRtspSvrConfigKTRBEncrypt(const RtspSvrConfigKTRBEncrypt& config);

// 0, or -1 for an empty delegate or one attached already.
int attachKtrbEncryptConfig(const KtrbEncryptObserver& observer);
// 0, or -1 when it was not attached. Once it returns the observer is not running and is not called.
int detachKtrbEncryptConfig(const KtrbEncryptObserver& observer);

} // namespace StreamApp
} // namespace Orvex

#endif
