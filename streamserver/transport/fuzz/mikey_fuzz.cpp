// A peer's MIKEY message: parsed, authenticated, its offer taken (MAC or not), answered; the same
// bytes as the key-data chain inside KEMAC and as the Base64 text of the SDP attribute.
#include "Infra/Log.h"
#include "StreamSvr/KeyAgreement.h"
#include "StreamSvr/Mikey.h"
#include "StreamSvr/MikeyMessagePSK.h"
#include "StreamSvr/ModuleLog.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

using namespace Orvex::StreamSvr;

namespace {

const uint8_t kPsk[] = "fuzz-psk";

void walk(CMikeyMessage& message) {
  for (const CMikeyPayload* p : message.payloads()) {
    p->print();
    if (p->length() < 0) std::abort();
  }
  const int n = message.rawMessageLength();
  const uint8_t* raw = message.rawMessageData();
  if (n > 0 && !raw) std::abort();
  message.isInitiatorMessage();
  message.isResponderMessage();
  message.keyAgreementType();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    CModuleLog::instance()->setConsoleOutput(false);
    Orvex::Infra::setLogLevel(0);
    std::freopen("/dev/null", "w", stdout);
    return true;
  }();
  (void)quiet;
  const int length = static_cast<int>(size);

  if (std::unique_ptr<CMikeyMessage> message{CMikeyMessage::parse(data, length)}) {
    walk(*message);
    CKeyAgreementPSK ka(kPsk, sizeof kPsk - 1);
    message->authenticate(&ka);
    // The offer path is reached only behind a valid MAC; take it regardless.
    message->setOffer(&ka);
    walk(*message);
    std::unique_ptr<CMikeyMessage> answer{message->buildResponderMessage(&ka)};
    if (answer) walk(*answer);
    uint8_t tek[16];
    if (ka.tgkLength() > 0 && !ka.deriveTek(ka.findCsId(0), tek, sizeof tek)) std::abort();
  }
  if (std::unique_ptr<CMikeyMessage> message{CMikeyMessage::parse(data, length)}) {
    CKeyAgreementPSK ka(kPsk, sizeof kPsk - 1);
    message->parseResponse(&ka);
    walk(*message);
  }
  CMikeyPayloads keys(CMikeyPayload::typeKeyData, data, length);
  keys.rawMessageLength();

  const std::string text(reinterpret_cast<const char*>(data), size);
  CMikey mikey;
  mikey.setMikeyConfig(CMikey::exchangePsk, reinterpret_cast<const char*>(kPsk), sizeof kPsk - 1);
  if (mikey.responderAuthenticate(text.c_str(), length)) {
    char out[4096];
    int capacity = sizeof out;
    mikey.createResponderMessage(out, &capacity);
  }
  return 0;
}
