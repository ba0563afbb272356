/*
 * Runs a MIKEY pre-shared-key exchange behind a text interface: messages travel as Base64, and the
 * outcome is a traffic key for an SSRC. An initiator calls setMikeyConfig, addCryptoSession for
 * its senders and then createInitiatorMessage. A responder is configured the same way, passes the
 * received text to responderAuthenticate and gets its answer from createResponderMessage.
 * generateTEK works once the key agreement holds a TGK. Impl keeps the role, the senders and the
 * key agreement between these calls, and one lock covers the calls that follow the configuration.
 */
#include "StreamSvr/Mikey.h"

#include "Infra/Log.h"
#include "Infra/Mutex.h"
#include "StreamSvr/KeyAgreement.h"
#include "StreamSvr/MikeyMessagePSK.h"
#include "Utils/Base64.h"

#include <openssl/crypto.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>

namespace Orvex {
namespace StreamSvr {

namespace {

enum { stateNew = 0, stateInitiator = 1, stateResponderStarted = 2, stateResponderAuthenticated = 3 };
enum { tgkLength = 192, decodeBufferSize = 2048 };

bool isBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// The Base64 text with its zero into out; false when the message is empty or the text does not fit.
bool writeBase64(CMikeyMessage* message, char* out, int* capacity) {
  const int n = message->rawMessageLength();
  // Base64 turns each started group of 3 bytes into 4 characters: 100 bytes need 4 * 34 + 1 = 137
  // with the final zero. On success capacity no longer holds the room available but the encoder's
  // result.
  if (!out || !capacity || n < 1 || 4 * ((n + 2) / 3) + 1 > *capacity) return false;
  *capacity = Utils::base64Encode(out, message->rawMessageData(), n);
  return true;
}

} // namespace

struct CMikey::Impl {
  std::unique_ptr<CKeyAgreement> keyAgreement;
  int state = stateNew;
  int exchangeType = exchangeNone;
  // The spare byte holds the terminating zero that strlen needs in createKeyAgreement.
  char key[maxKeyLength + 1] = {0};
  std::set<int> senders;
  Infra::CMutex lock;

  ~Impl() { OPENSSL_cleanse(key, sizeof key); }

  bool createKeyAgreement() {
    if (exchangeType != exchangePsk) {
      Infra::logError("%s:%d UNKOWN ExchageKeyType\n", __FILE__, __LINE__);
      return false;
    }
    // The old agreement goes first, so a failure below leaves none behind instead of one from an
    // earlier exchange.
    keyAgreement.reset();
    // The PSK is handled as text, so it ends at its first zero byte.
    std::unique_ptr<CKeyAgreementPSK> ka(
        new CKeyAgreementPSK(reinterpret_cast<const uint8_t*>(key), static_cast<int>(std::strlen(key))));
    // A responder's TGK comes only from the peer's offer: without one, no TEK can be derived.
    if (state == stateInitiator && !ka->generateTgk(tgkLength)) return false;
    keyAgreement = std::move(ka);
    // A responder's senders wait until createResponderMessage, when the offer has brought the
    // session map they belong in.
    if (state == stateInitiator) addSenders();
    return true;
  }

  // Initiator: a policy and two crypto sessions per sender (its own, then the peer's place).
  // Responder: its senders go into the peer's places.
  void addSenders() {
    keyAgreement->setCsIdMapType(CMikeyPayloadHDR::mapTypeSrtpId);
    // Counts from 1, so the responder's first two senders fill sessions 2 and 4.
    int a = 1;
    // The set is walked in ascending order of the signed value, so senders are matched to sessions
    // by sorted SSRC and not by the order of the addCryptoSession calls.
    for (int ssrc : senders) {
      const uint32_t s = static_cast<uint32_t>(ssrc);
      if (state == stateInitiator) {
        const uint8_t policy = keyAgreement->addDefaultPolicy(CMikeyPayloadSP::protoSrtp);
        keyAgreement->addSrtpSession(s, 0, policy, 0);
        keyAgreement->addSrtpSession(0, 0, policy, 0);
      } else {
        keyAgreement->setSessionSsrc(s, static_cast<uint8_t>(2 * a));
        keyAgreement->setSessionRoc(0, static_cast<uint8_t>(2 * a));
      }
      ++a;
    }
  }
};

CMikey::CMikey() : m_impl(new Impl) {}

CMikey::~CMikey() { delete m_impl; }

int CMikey::setMikeyConfig(int exchangeType, const char* key, int keyLength) {
  m_impl->exchangeType = exchangeType;
  if (!key || keyLength < 0) {
    Infra::logError("%s:%d SetMikeyConfig fail.\n", __FILE__, __LINE__);
    return -1;
  }
  if (exchangeType != exchangePsk) {
    Infra::logError("%s:%d Unsupport Key Exchange Type\n", __FILE__, __LINE__);
    return -1;
  }
  if (keyLength > maxKeyLength) {
    Infra::logError("%s:%d SetMikeyConfig fail.\n", __FILE__, __LINE__);
    return -1;
  }
  // The whole buffer is cleared, so a shorter key leaves no tail of a longer one before it.
  OPENSSL_cleanse(m_impl->key, sizeof m_impl->key);
  std::memcpy(m_impl->key, key, keyLength);
  m_impl->key[keyLength] = 0;
  return 0;
}

int CMikey::addCryptoSession(int ssrc) {
  Infra::CMutexGuard guard(m_impl->lock);
  // The set keeps one entry when the same SSRC is added twice.
  m_impl->senders.insert(ssrc);
  return 0;
}

int CMikey::createInitiatorMessage(char* out, int* capacity) {
  Infra::CMutexGuard guard(m_impl->lock);
  // Set before createKeyAgreement, which reads the state to decide whether to generate a TGK and
  // add the senders.
  m_impl->state = stateInitiator;
  // Two crypto sessions per sender must fit the header's one-byte count.
  if (m_impl->senders.empty() || m_impl->senders.size() > 127 || m_impl->exchangeType == exchangeNone) {
    Infra::logError("%s:%d InitiatorCreateMessage Fail.\n", __FILE__, __LINE__);
    return -1;
  }
  if (!m_impl->createKeyAgreement()) {
    Infra::logError("%s:%d InitiatorCreateMessage Fail.\n", __FILE__, __LINE__);
    return -1;
  }
  if (!m_impl->keyAgreement) {
    Infra::logError("%s,%d keyAgreement is NULL \n", __FILE__, __LINE__);
    return -1;
  }
  // The message can be freed after encoding, since the values needed later, such as the TGK, RAND
  // and CSB ID, are kept in the agreement.
  std::unique_ptr<CMikeyMessage> message(m_impl->keyAgreement->createMessage());
  if (!message) {
    Infra::logError("%s:%d InitiatorCreateMessage Fail.\n", __FILE__, __LINE__);
    return -1;
  }
  if (!writeBase64(message.get(), out, capacity)) {
    Infra::logError("%s:%d Mikey Message length error.\n", __FILE__, __LINE__);
    return -1;
  }
  return 0;
}

bool CMikey::responderAuthenticate(const char* text, int length) {
  Infra::CMutexGuard guard(m_impl->lock);
  m_impl->state = stateResponderStarted;
  if (!text || length < 0 || m_impl->exchangeType == exchangeNone) {
    Infra::logError("%s:%d ResponderAuthenticate  MikeyMessage Error!\n", __FILE__, __LINE__);
    return false;
  }
  if (!m_impl->createKeyAgreement()) {
    Infra::logError("%s:%d ResponderAuthenticate  MikeyMessage Error!\n", __FILE__, __LINE__);
    return false;
  }
  if (!m_impl->keyAgreement) {
    Infra::logError("%s:%d ResponderAuthenticate Fail\n", __FILE__, __LINE__);
    return false;
  }
  // The text runs to its first character outside the alphabet, and never past length.
  int run = 0;
  while (run < length && isBase64Char(text[run])) ++run;
  // The '=' padding is outside the alphabet too, so the decoder gets the text without it.
  const std::string base64(text, run);
  unsigned char decoded[decodeBufferSize];
  CMikeyMessage* message = nullptr;
  // The size is checked beforehand because base64Decode is given no limit for its output.
  if (Utils::base64DecodedLength(base64.c_str()) <= decodeBufferSize) {
    const int n = Utils::base64Decode(decoded, base64.c_str());
    message = CMikeyMessage::parse(decoded, n);
    OPENSSL_cleanse(decoded, sizeof decoded);
  }
  if (!message) {
    Infra::logError("%s:%d Responder Parse Initiator MIKEYMessage Fail.\n", __FILE__, __LINE__);
    return false;
  }
  // The agreement owns the message from here on, even if authentication fails, and
  // createResponderMessage fetches it from there.
  m_impl->keyAgreement->setInitiatorMessage(message);
  // authenticate returns true on failure, the reverse of this method's own result.
  if (message->authenticate(m_impl->keyAgreement.get())) {
    Infra::logError("%s:%d ResponderAuthenticate fail.\n", __FILE__, __LINE__);
    return false;
  }
  m_impl->state = stateResponderAuthenticated;
  // Runs only after authentication, since it replaces the agreement's session map, policies and
  // TGK with what the message holds.
  message->setOffer(m_impl->keyAgreement.get());
  return true;
}

int CMikey::createResponderMessage(char* out, int* capacity) {
  Infra::CMutexGuard guard(m_impl->lock);
  CKeyAgreement* ka = m_impl->keyAgreement.get();
  if (m_impl->exchangeType == exchangeNone || !ka) {
    Infra::logError("%s:%d ResponderCreateMessage Fail.\n", __FILE__, __LINE__);
    return -1;
  }
  // Only responderAuthenticate stores an offer, so an initiator stops here.
  if (!ka->initiatorMessage()) {
    Infra::logError("%s %d Build ResponderMessage Fail .No initData\n", __FILE__, __LINE__);
    return -1;
  }
  // The SSRCs must be in the session map before the answer is built, because its header carries
  // that map to the initiator.
  m_impl->addSenders();
  std::unique_ptr<CMikeyMessage> message(ka->initiatorMessage()->buildResponderMessage(ka));
  // Null also comes back when the offer asked for no verification message.
  if (!message) {
    Infra::logError("%s %d Build ResponderMessage Fail\n", __FILE__, __LINE__);
    return -1;
  }
  if (!writeBase64(message.get(), out, capacity)) {
    Infra::logError("%s:%d ResponderCreateMessage Fali.\n", __FILE__, __LINE__);
    return -1;
  }
  return 0;
}

// out must have room for tekLength bytes, as the incoming value of outLength is not read.
int CMikey::generateTEK(int ssrc, char* out, int* outLength) {
  Infra::CMutexGuard guard(m_impl->lock);
  CKeyAgreement* ka = m_impl->keyAgreement.get();
  // A responder's TGK stays empty until setOffer has decrypted the offer, so an earlier call fails
  // here.
  if (m_impl->exchangeType == exchangeNone || !ka || m_impl->state == stateNew || ka->tgkLength() == 0 || !out ||
      !outLength) {
    Infra::logError("%s:%d GenerateTEK Error,exchange_type=%d, ka=%p, state=%d\n", __FILE__, __LINE__,
                    m_impl->exchangeType, static_cast<void*>(ka), m_impl->state);
    return -1;
  }
  *outLength = tekLength;
  // The cast keeps the bits, so an SSRC above 0x7FFFFFFF that arrives as a negative int still
  // finds its session.
  const uint8_t csId = ka->findCsId(static_cast<uint32_t>(ssrc));
  if (!ka->deriveTek(csId, reinterpret_cast<uint8_t*>(out), tekLength)) {
    Infra::logError("%s:%d GenerateTEK Error,exchange_type=%d, ka=%p, state=%d\n", __FILE__, __LINE__,
                    m_impl->exchangeType, static_cast<void*>(ka), m_impl->state);
    return -1;
  }
  return 0;
}

} // namespace StreamSvr
} // namespace Orvex
