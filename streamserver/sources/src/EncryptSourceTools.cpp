/*
 * Small helpers shared by the encrypting sources: drawing SSRCs, replacing a pre-shared key and
 * building the MIKEY key management text.
 */
#include "EncryptSourceTools.h"

#include "StreamApp/RtspLog.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <random>

namespace Orvex {
namespace StreamApp {

namespace {

uint32_t oneSsrc() {
  uint32_t value = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) == 1) return value;
  // Without the generator an SSRC still has to differ from source to source.
  std::random_device device;
  return static_cast<uint32_t>(device());
}

} // namespace

// Draws again until the value differs from those already in out, so the SSRCs of one call are
// distinct.
void drawSsrcs(uint32_t* out, int count) {
  for (int i = 0; i < count; ++i) {
    uint32_t v;
    bool taken;
    do {
      v = oneSsrc();
      taken = false;
      for (int k = 0; k < i; ++k) taken = taken || out[k] == v;
    } while (taken);
    out[i] = v;
  }
}

void replacePsk(const void* owner, std::mutex& lock, std::string& held, const char* psk) {
  if (!psk) {
    STREAMAPP_LOG_ID(owner, StreamSvr::CModuleLog::levelError, "invalid param!\n");
    return;
  }
  std::lock_guard<std::mutex> guard(lock);
  // Wiped first, since the assignment may free the old buffer or overwrite just part of it.
  if (!held.empty()) OPENSSL_cleanse(&held[0], held.size());
  held = psk;
}

std::string mikeyKeyMgmtText(StreamSvr::CMikey& mikey) {
  enum { textSize = 1024, prefixSize = 6 };
  char text[textSize] = "mikey ";
  // Leaves 1018 bytes for the message behind the prefix. If building it fails, the result is
  // empty, without even the prefix.
  int capacity = textSize - prefixSize;
  if (mikey.createInitiatorMessage(text + prefixSize, &capacity) != 0) return std::string();
  text[textSize - 1] = 0;
  return text;
}

} // namespace StreamApp
} // namespace Orvex
