/*
 * Holds the key material of a MIKEY exchange and derives further keys from it. Derivations go
 * through deriveKey, which packs a constant, a session number, the CSB ID and RAND into a label
 * and runs it through prf, a function built on HMAC-SHA-1. CSB ID and RAND must therefore be in
 * place, and equal on both sides, before a key is derived. The same object keeps the policy list
 * and the map of crypto sessions. The pre-shared-key variant adds the PSK, from which the
 * transport keys are drawn, and an authentication key that can be wiped on its own.
 */
#include "StreamSvr/KeyAgreement.h"

#include "MikeyBytes.h"
#include "StreamSvr/MikeyMessagePSK.h"
#include "StreamSvr/ModuleLog.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>

namespace Orvex {
namespace StreamSvr {

namespace {

// Clearing alone would leave the old bytes in the vector's memory, so they are overwritten first.
void wipe(std::vector<uint8_t>& v) {
  OPENSSL_cleanse(v.data(), v.size());
  v.clear();
}

// The default SRTP policy, parameter types 0 to 12.
const uint8_t kDefaultSrtpPolicy[13] = {1, 16, 1, 20, 14, 0, 0, 1, 1, 0, 1, 10, 0};

// P(s, label, m): m HMAC-SHA-1 blocks of the chained A values.
bool prfBlocks(const uint8_t* s, int sLength, const uint8_t* label, int labelLength, int m, uint8_t* out) {
  // A starts as the label itself. Each round replaces it with HMAC(s, A) and then writes HMAC(s, A
  // || label), so out needs room for 20 * m bytes.
  std::vector<uint8_t> a(label, label + labelLength);
  std::vector<uint8_t> input;
  uint8_t next[20];
  for (int i = 0; i < m; ++i) {
    if (!hmacSha1(s, sLength, a.data(), static_cast<int>(a.size()), next)) return false;
    a.assign(next, next + 20);
    input.assign(a.begin(), a.end());
    input.insert(input.end(), label, label + labelLength);
    if (!hmacSha1(s, sLength, input.data(), static_cast<int>(input.size()), out + 20 * i)) return false;
  }
  OPENSSL_cleanse(next, sizeof next);
  return true;
}

} // namespace

// A null key or null data is replaced by a dummy byte so that empty input can be hashed; its
// length must then be 0.
bool hmacSha1(const uint8_t* key, int keyLength, const uint8_t* data, int dataLength, uint8_t* out) {
  static const uint8_t empty = 0;
  unsigned int outLength = 0;
  return HMAC(EVP_sha1(), key ? key : &empty, keyLength, data ? data : &empty, static_cast<size_t>(dataLength), out,
              &outLength) != nullptr &&
         outLength == 20;
}

// ---- CKeyAgreement ----

CKeyAgreement::CKeyAgreement() : m_csbId(0), m_csCount(0), m_csIdMapType(0) {}

CKeyAgreement::~CKeyAgreement() {
  wipe(m_tgk);
  wipe(m_rand);
}

// The old TGK is wiped first, so tgk must not point into it. Null or a length of 0 leaves the TGK
// empty.
void CKeyAgreement::setTgk(const uint8_t* tgk, int length) {
  wipe(m_tgk);
  if (tgk && length > 0) m_tgk.assign(tgk, tgk + length);
}

bool CKeyAgreement::generateTgk(int length) {
  wipe(m_tgk);
  if (length <= 0) return false;
  m_tgk.resize(length);
  if (!mikeyRandomBytes(m_tgk.data(), length)) {
    STREAMSVR_LOG_OBJ(CModuleLog::levelError, "no random bytes for the TGK\n");
    wipe(m_tgk);
    return false;
  }
  return true;
}

void CKeyAgreement::setRand(const uint8_t* rand, int length) {
  m_rand.clear();
  if (rand && length > 0) m_rand.assign(rand, rand + length);
}

// Splits the input key into 32-byte pieces and XORs their output streams together. A 192-byte key
// gives n = 6 pieces, and 16 output bytes need m = 1 block of 20, whose last 4 bytes go unused.
bool CKeyAgreement::prf(const uint8_t* inKey, int inKeyLength, const uint8_t* label, int labelLength, uint8_t* out,
                        int outLength) {
  if (!inKey || inKeyLength <= 0 || !out || outLength <= 0 || !label || labelLength < 0) return false;
  const int n = (inKeyLength + 31) / 32;
  const int m = (outLength + 19) / 20;
  std::vector<uint8_t> block(20 * m);
  std::memset(out, 0, outLength);
  for (int i = 0; i < n; ++i) {
    // The last piece may be short: a 40-byte key is split into 32 and 8 bytes.
    const int sLength = std::min(32, inKeyLength - 32 * i);
    if (!prfBlocks(inKey + 32 * i, sLength, label, labelLength, m, block.data())) {
      // Earlier pieces may already have been XORed into out, so a failure clears it.
      OPENSSL_cleanse(out, outLength);
      return false;
    }
    for (int j = 0; j < outLength; ++j) out[j] ^= block[j];
  }
  OPENSSL_cleanse(block.data(), block.size());
  return true;
}

bool CKeyAgreement::deriveKey(uint8_t csId, uint32_t csbId, const uint8_t* inKey, int inKeyLength, uint8_t* out,
                              int outLength, uint32_t constant) const {
  if (!inKey || inKeyLength <= 0) {
    STREAMSVR_LOG_OBJ(CModuleLog::levelError, "no input key to derive from\n");
    return false;
  }
  // The label is the 4-byte constant, csId, the 4-byte csbId and then RAND from byte 9 on. Both
  // peers must build the same bytes, or their keys differ.
  std::vector<uint8_t> label(9);
  MikeyBytes::put32(&label[0], constant);
  label[4] = csId;
  MikeyBytes::put32(&label[5], csbId);
  label.insert(label.end(), m_rand.begin(), m_rand.end());
  if (!prf(inKey, inKeyLength, label.data(), static_cast<int>(label.size()), out, outLength)) {
    STREAMSVR_LOG_OBJ(CModuleLog::levelError, "key derivation failed\n");
    return false;
  }
  return true;
}

// The label carries csId, so the crypto sessions get different TEKs from the one TGK.
bool CKeyAgreement::deriveTek(uint8_t csId, uint8_t* out, int outLength) const {
  return deriveKey(csId, m_csbId, m_tgk.data(), tgkLength(), out, outLength, constTek);
}

uint8_t CKeyAgreement::addDefaultPolicy(uint8_t protType) {
  // An int, because a uint8_t would wrap from 255 to 0 and never reach the 256 that ends the
  // search. With numbers 0 and 1 in use, the new policy gets 2.
  int policyNo = 0;
  while (policyNo < 256 && std::any_of(m_policy.begin(), m_policy.end(), [policyNo](const PolicyParamEntry& e) {
           return e.policyNo == policyNo;
         })) {
    ++policyNo;
  }
  if (policyNo == 256) {
    STREAMSVR_LOG_OBJ(CModuleLog::levelError, "no free policy number\n");
    return 255;
  }
  if (protType != CMikeyPayloadSP::protoSrtp) {
    STREAMSVR_LOG_OBJ(CModuleLog::levelError, "not support proto type : %d\n", protType);
    return static_cast<uint8_t>(policyNo);
  }
  for (uint8_t type = 0; type < sizeof kDefaultSrtpPolicy; ++type) {
    m_policy.push_back(PolicyParamEntry{static_cast<uint8_t>(policyNo), protType, type, 1,
                                        std::vector<uint8_t>(1, kDefaultSrtpPolicy[type])});
  }
  return static_cast<uint8_t>(policyNo);
}

void CKeyAgreement::setPolicyParam(uint8_t policyNo, uint8_t protType, uint8_t type, uint8_t length,
                                   const uint8_t* value) {
  // Removing the old entry keeps one value for each policy, protocol and type. A null value is
  // stored as zeros over the whole length.
  m_policy.remove_if([&](const PolicyParamEntry& e) {
    return e.policyNo == policyNo && e.protType == protType && e.type == type;
  });
  PolicyParamEntry entry{policyNo, protType, type, length, std::vector<uint8_t>(length, 0)};
  if (value && length) std::memcpy(entry.value.data(), value, length);
  m_policy.push_back(std::move(entry));
}

// The pointer leads into m_policy and is valid only until that entry is replaced or removed.
const CKeyAgreement::PolicyParamEntry* CKeyAgreement::findPolicyParam(uint8_t policyNo, uint8_t protType,
                                                                      uint8_t type) const {
  for (const PolicyParamEntry& e : m_policy) {
    if (e.policyNo == policyNo && e.protType == protType && e.type == type) return &e;
  }
  return nullptr;
}

void CKeyAgreement::addSrtpSession(uint32_t ssrc, uint32_t roc, uint8_t policyNo, uint8_t csId) {
  if (!m_csIdMap) m_csIdMap.reset(new CMikeyCsIdMap);
  m_csIdMap->addStream(ssrc, roc, policyNo, csId);
  // Only a call with csId 0 raises the count, which later goes into the message header.
  if (csId == 0) ++m_csCount;
}

uint8_t CKeyAgreement::findCsId(uint32_t ssrc) const {
  if (!m_csIdMap) {
    STREAMSVR_LOG_OBJ(CModuleLog::levelError, "m_csId_map is NULL\n");
    return 255;
  }
  return m_csIdMap->findCsId(ssrc);
}

void CKeyAgreement::setSessionSsrc(uint32_t ssrc, uint8_t csId) {
  if (!m_csIdMap) {
    STREAMSVR_LOG_OBJ(CModuleLog::levelError, "m_csId_map is NULL\n");
    return;
  }
  m_csIdMap->setSsrc(ssrc, csId);
}

void CKeyAgreement::setSessionRoc(uint32_t roc, uint8_t csId) {
  if (!m_csIdMap) {
    STREAMSVR_LOG_OBJ(CModuleLog::levelError, "m_csId_map is NULL\n");
    return;
  }
  m_csIdMap->setRoc(roc, csId);
}

// Stores a copy, so the caller may drop its map afterwards, as setOffer does when it removes the
// header payload.
void CKeyAgreement::setCsIdMap(const CMikeyCsIdMap& map) { m_csIdMap.reset(new CMikeyCsIdMap(map)); }

// Takes ownership of message and deletes the one held before.
void CKeyAgreement::setInitiatorMessage(CMikeyMessage* message) { m_initiatorMessage.reset(message); }

// ---- CKeyAgreementPSK ----

CKeyAgreementPSK::CKeyAgreementPSK(const uint8_t* psk, int pskLength)
    : m_tReceived(0), m_macAlg(0), m_vFlag(0), m_tSent(0) {
  if (psk && pskLength > 0) m_psk.assign(psk, psk + pskLength);
}

CKeyAgreementPSK::~CKeyAgreementPSK() {
  wipe(m_psk);
  wipe(m_authKey);
}

// The message constructor can stop halfway, so built() is asked before the message is handed out.
// The caller owns the result.
CMikeyMessage* CKeyAgreementPSK::createMessage() {
  CMikeyMessagePSK* message =
      new CMikeyMessagePSK(this, CMikeyPayloadKEMAC::encrAesCm128, CMikeyPayloadKEMAC::macHmacSha1160);
  if (!message->built()) {
    STREAMSVR_LOG_OBJ(CModuleLog::levelError, "the initiator message could not be built\n");
    delete message;
    return nullptr;
  }
  return message;
}

// Drawn from the PSK and not the TGK, so a responder can derive it before the offer is decrypted.
// The three transport derivations differ only in their constant.
bool CKeyAgreementPSK::deriveTransportEncrKey(uint8_t* out, int length) const {
  return deriveKey(csIdTransport, csbId(), m_psk.data(), static_cast<int>(m_psk.size()), out, length,
                   constTransportEncr);
}

bool CKeyAgreementPSK::deriveTransportSaltKey(uint8_t* out, int length) const {
  return deriveKey(csIdTransport, csbId(), m_psk.data(), static_cast<int>(m_psk.size()), out, length,
                   constTransportSalt);
}

bool CKeyAgreementPSK::deriveTransportAuthKey(uint8_t* out, int length) const {
  return deriveKey(csIdTransport, csbId(), m_psk.data(), static_cast<int>(m_psk.size()), out, length,
                   constTransportAuth);
}

void CKeyAgreementPSK::setAuthKey(std::vector<uint8_t> key) {
  // The old key is wiped here because the move would release its memory with the bytes still in
  // it.
  wipe(m_authKey);
  m_authKey = std::move(key);
}

void CKeyAgreementPSK::clearAuthKey() { wipe(m_authKey); }

} // namespace StreamSvr
} // namespace Orvex
