// What both encrypting sources do alike: draw their SSRCs and write the MIKEY initiator message
// into the SDP's key-management text.
#ifndef ORVEX_STREAMAPP_ENCRYPTSOURCETOOLS_H
#define ORVEX_STREAMAPP_ENCRYPTSOURCETOOLS_H

#include <cstdint>
#include <mutex>
#include <string>

#include "StreamSvr/Mikey.h"

namespace Orvex {
namespace StreamApp {

// count distinct SSRCs from the system's cryptographic generator: a client must not guess them,
// and two sources made in the same second must not share them.
void drawSsrcs(uint32_t* out, int count);

// Replaces the held pre-shared key by the text (wiping the old one) under the lock; null is refused
// (logged for owner) and leaves the key as it was.
void replacePsk(const void* owner, std::mutex& lock, std::string& held, const char* psk);

// "mikey " and the initiator message in Base64 (at most 1018 characters); empty on failure.
std::string mikeyKeyMgmtText(StreamSvr::CMikey& mikey);

} // namespace StreamApp
} // namespace Orvex

#endif
