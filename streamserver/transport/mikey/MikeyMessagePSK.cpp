/*
 * Builds, checks and reads the two messages of the MIKEY pre-shared-key exchange. The initiator's
 * constructor assembles header, time stamp, policies, RAND and a KEMAC payload with the encrypted
 * TGK, and an HMAC-SHA-1 value covers the whole. The responder calls authenticate, then setOffer
 * to move the contents into the key agreement, and last buildResponderMessage, whose V payload
 * proves knowledge of the PSK. CKeyAgreementPSK carries the state between these steps: CSB ID,
 * RAND, time stamps and authentication key. A replay window and cache shared by the whole process
 * can make authenticate refuse old or repeated offers.
 */
#include "StreamSvr/MikeyMessagePSK.h"

#include "MikeyBytes.h"
#include "StreamSvr/KeyAgreement.h"
#include "StreamSvr/ModuleLog.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace Orvex {
namespace StreamSvr {

namespace {

enum { encrKeyLength = 16, saltKeyLength = 14, authKeyLength = 20 };

// Atomic, because fresh reads it without holding g_replayLock. Zero turns off both the clock check
// and the replay check.
std::atomic<int> g_replayWindow{0};
std::mutex g_replayLock;
// Accepted (CSB ID, T) pairs; an entry can go once its T has left the window.
std::map<std::pair<uint32_t, uint64_t>, bool> g_replayCache;

// Frees the cipher context on each return path of mikeyAesCm.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// Derives the transport keys for a message's algorithms and T; the key agreement keeps the MAC
// algorithm and the authentication key. Any algorithm but NULL and the one defined fails.
bool deriveTransportKeys(CKeyAgreementPSK* ka, int encrAlg, int macAlg, uint64_t t, uint8_t* encrKey,
                         uint8_t* iv) {
  if ((encrAlg != CMikeyPayloadKEMAC::encrNull && encrAlg != CMikeyPayloadKEMAC::encrAesCm128) ||
      (macAlg != CMikeyPayloadKEMAC::macNull && macAlg != CMikeyPayloadKEMAC::macHmacSha1160)) {
    return false;
  }
  // With NULL encryption encrKey and iv are not written, which is why the callers start them at
  // zero.
  if (encrAlg == CMikeyPayloadKEMAC::encrAesCm128) {
    uint8_t salt[saltKeyLength];
    if (!ka->deriveTransportEncrKey(encrKey, encrKeyLength) || !ka->deriveTransportSaltKey(salt, saltKeyLength)) {
      return false;
    }
    mikeyKemacIv(salt, ka->csbId(), t, iv);
    OPENSSL_cleanse(salt, sizeof salt);
  }
  // Stays empty for a NULL MAC, and storing it then wipes an authentication key left from before.
  std::vector<uint8_t> authKey;
  if (macAlg == CMikeyPayloadKEMAC::macHmacSha1160) {
    authKey.resize(authKeyLength);
    if (!ka->deriveTransportAuthKey(authKey.data(), authKeyLength)) return false;
  }
  ka->setMacAlg(macAlg);
  ka->setAuthKey(std::move(authKey));
  return true;
}

// HMAC-SHA-1 over the compiled message but its last 20 bytes, followed by extra.
bool macOverMessage(const uint8_t* raw, int rawLength, const uint8_t* extra, int extraLength, const uint8_t* key,
                    int keyLength, uint8_t* mac) {
  // The last 20 bytes are the slot of the MAC itself, so the payload that carries it must already
  // be in the message, and at its end.
  if (rawLength < 20) return false;
  std::vector<uint8_t> input(raw, raw + rawLength - 20);
  if (extra) input.insert(input.end(), extra, extra + extraLength);
  return hmacSha1(key, keyLength, input.data(), static_cast<int>(input.size()), mac);
}

} // namespace

// Counter mode made from single ECB blocks: the key stream is XORed onto the input, so the same
// call encrypts and decrypts. Only the first 14 bytes of iv are used; the last two count the
// blocks from 0.
bool mikeyAesCm(const uint8_t* key, const uint8_t* iv, const uint8_t* in, uint8_t* out, int length) {
  if (length <= 0) return length == 0;
  CipherCtx c;
  if (!c.ctx || EVP_EncryptInit_ex(c.ctx, EVP_aes_128_ecb(), nullptr, key, nullptr) != 1) return false;
  EVP_CIPHER_CTX_set_padding(c.ctx, 0);
  uint8_t counter[16];
  uint8_t stream[16];
  std::memcpy(counter, iv, 14);
  // The counter has 16 bits, so length must stay within 65536 * 16 = 1048576 bytes, or the key
  // stream repeats.
  for (int block = 0; block * 16 < length; ++block) {
    MikeyBytes::put16(counter + 14, static_cast<uint16_t>(block));
    int n = 0;
    if (EVP_EncryptUpdate(c.ctx, stream, &n, counter, 16) != 1 || n != 16) return false;
    // The last block may be partial: for 20 bytes, the second round uses only 4 bytes of the
    // stream.
    for (int i = 0; i < 16 && block * 16 + i < length; ++i) out[block * 16 + i] = in[block * 16 + i] ^ stream[i];
  }
  OPENSSL_cleanse(stream, sizeof stream);
  return true;
}

// XORs the 14-byte salt with two zero bytes, the 4-byte CSB ID and the 8-byte time stamp (2 + 4 +
// 8 = 14). Both sides must use the offer's time stamp here, or the key data decrypts to wrong
// bytes.
void mikeyKemacIv(const uint8_t* salt, uint32_t csbId, uint64_t t, uint8_t* iv) {
  uint8_t mix[14] = {0, 0};
  MikeyBytes::put32(mix + 2, csbId);
  MikeyBytes::put64(mix + 6, t);
  for (int i = 0; i < 14; ++i) iv[i] = salt[i] ^ mix[i];
  // These two bytes are the place of the block counter.
  iv[14] = 0;
  iv[15] = 0;
}

// A negative window is stored as 0 and so also means no check.
void setMikeyReplayWindow(int seconds) { g_replayWindow.store(seconds > 0 ? seconds : 0); }

int getMikeyReplayWindow() { return g_replayWindow.load(); }

// After this, an offer accepted earlier can pass the replay check once more while its time stamp
// is still inside the window.
void clearMikeyReplayCache() {
  std::lock_guard<std::mutex> guard(g_replayLock);
  g_replayCache.clear();
}

// ---- MAC operations of the chain ----

bool CMikeyPayloads::verify_mac(CKeyAgreement* ka, int macAlg, const uint8_t* receivedMac, const uint8_t* input,
                                int inputLength) const {
  CKeyAgreementPSK* psk = dynamic_cast<CKeyAgreementPSK*>(ka);
  // A NULL MAC is refused as well, so a message cannot pass by declaring that it has none.
  if (macAlg != CMikeyPayloadKEMAC::macHmacSha1160 || !psk) {
    STREAMSVR_LOG_OBJ(CModuleLog::levelError, "CMikeyPayloads::verify_mac error, mac_alg=%d \n", macAlg);
    return false;
  }
  uint8_t authKey[authKeyLength];
  uint8_t mac[20];
  // The key is derived anew from the PSK, as the agreement may hold no authentication key yet; CSB
  // ID and RAND must be set before. CRYPTO_memcmp takes equally long wherever the bytes differ, so
  // its timing does not reveal how much of a MAC was right.
  bool ok = psk->deriveTransportAuthKey(authKey, authKeyLength) &&
            hmacSha1(authKey, authKeyLength, input, inputLength, mac) && CRYPTO_memcmp(mac, receivedMac, 20) == 0;
  OPENSSL_cleanse(authKey, sizeof authKey);
  if (!ok) STREAMSVR_LOG_OBJ(CModuleLog::levelError, "CMikeyPayloads::verify_mac error \n");
  return ok;
}

bool CMikeyPayloads::verifyKemac(CKeyAgreement* ka) {
  const CMikeyPayloadKEMAC* kemac = static_cast<const CMikeyPayloadKEMAC*>(findPayload(CMikeyPayload::typeKemac));
  const int n = rawMessageLength();
  const uint8_t* raw = rawMessageData();
  // Of 100 raw bytes the first 80 are hashed. These bounds keep n - 20 from going negative and the
  // read inside m_raw.
  if (!kemac || n < 20 || static_cast<size_t>(n) > m_raw.size()) return false;
  return verify_mac(ka, kemac->macAlg(), kemac->macData(), raw, n - 20);
}

bool CMikeyPayloads::verifyV(CKeyAgreement* ka) {
  const CMikeyPayloadV* v = static_cast<const CMikeyPayloadV*>(findPayload(CMikeyPayload::typeV));
  CKeyAgreementPSK* psk = dynamic_cast<CKeyAgreementPSK*>(ka);
  const int n = rawMessageLength();
  const uint8_t* raw = rawMessageData();
  if (!v || !psk || n < 20 || static_cast<size_t>(n) > m_raw.size()) return false;
  // The time stamp of the initiator's own offer is hashed after the message, as addVPayload does
  // on the responder's side. It is not taken from the answer, so an answer to an offer with
  // another time stamp fails.
  std::vector<uint8_t> input(raw, raw + n - 20);
  input.resize(input.size() + 8);
  MikeyBytes::put64(&input[input.size() - 8], psk->tSent());
  return verify_mac(ka, v->macAlg(), v->verData(), input.data(), static_cast<int>(input.size()));
}

void CMikeyPayloads::addKemacPayload(const uint8_t* keyData, int keyDataLength, const uint8_t* encrKey,
                                     const uint8_t* iv, const uint8_t* authKey, int encrAlg, int macAlg) {
  // Each payload names the type of the one that follows, so the former last one is updated before
  // the MAC is computed over it.
  if (CMikeyPayload* last = lastPayload()) last->setNextPayloadType(CMikeyPayload::typeKemac);
  std::vector<uint8_t> data(keyDataLength > 0 ? keyDataLength : 0);
  if (!data.empty()) {
    if (encrAlg == CMikeyPayloadKEMAC::encrAesCm128) {
      if (!mikeyAesCm(encrKey, iv, keyData, data.data(), keyDataLength)) {
        STREAMSVR_LOG_OBJ(CModuleLog::levelError, "KEMAC encryption failed\n");
      }
    } else {
      std::memcpy(data.data(), keyData, data.size());
    }
  }
  // The MAC is computed over the compiled message, which must already contain this payload, so it
  // goes in with 20 zero bytes that are replaced afterwards.
  const uint8_t placeholder[20] = {0};
  CMikeyPayloadKEMAC* kemac =
      new CMikeyPayloadKEMAC(encrAlg, static_cast<int>(data.size()), data.data(), macAlg, placeholder);
  addPayload(kemac);
  if (macAlg == CMikeyPayloadKEMAC::macHmacSha1160) {
    uint8_t mac[20];
    if (authKey && macOverMessage(rawMessageData(), rawMessageLength(), nullptr, 0, authKey, authKeyLength, mac)) {
      kemac->replaceMac(mac);
    } else {
      STREAMSVR_LOG_OBJ(CModuleLog::levelError, "KEMAC MAC could not be computed\n");
    }
    // The raw bytes compiled for the MAC still hold the zero placeholder, so they are marked out
    // of date.
    m_compiled = false;
  }
  // Without encryption this buffer holds the key data in clear.
  OPENSSL_cleanse(data.data(), data.size());
}

void CMikeyPayloads::addVPayload(int macAlg, uint64_t t, const uint8_t* authKey, int authKeyLength) {
  if (CMikeyPayload* last = lastPayload()) last->setNextPayloadType(CMikeyPayload::typeV);
  if (macAlg != CMikeyPayloadKEMAC::macHmacSha1160) {
    addPayload(new CMikeyPayloadV(CMikeyPayloadKEMAC::macNull, nullptr));
    return;
  }
  const uint8_t placeholder[20] = {0};
  CMikeyPayloadV* v = new CMikeyPayloadV(macAlg, placeholder);
  addPayload(v);
  uint8_t tBytes[8];
  // t is hashed but not sent in this payload; the initiator knows the value from its own offer.
  MikeyBytes::put64(tBytes, t);
  uint8_t mac[20];
  if (authKey && authKeyLength > 0 &&
      macOverMessage(rawMessageData(), rawMessageLength(), tBytes, 8, authKey, authKeyLength, mac)) {
    v->replaceMac(mac);
  } else {
    STREAMSVR_LOG_OBJ(CModuleLog::levelError, "V MAC could not be computed\n");
  }
  m_compiled = false;
}

// ---- CMikeyMessagePSK ----

CMikeyMessagePSK::CMikeyMessagePSK() : m_built(false) {}

// The order of steps matters: the transport keys depend on CSB ID, time stamp and RAND, so all
// three are fixed before the KEMAC is built. An early return leaves m_built false, and
// createMessage then drops the message.
CMikeyMessagePSK::CMikeyMessagePSK(CKeyAgreement* ka, int encrAlg, int macAlg) : m_built(false) {
  CKeyAgreementPSK* psk = dynamic_cast<CKeyAgreementPSK*>(ka);
  if (!psk) {
    STREAMSVR_LOG_OBJ(CModuleLog::levelError, "not a pre-shared-key agreement\n");
    return;
  }
  // Zero counts as not chosen yet; an ID set earlier is kept.
  if (ka->csbId() == 0) {
    uint8_t id[4];
    if (!mikeyRandomBytes(id, 4)) {
      STREAMSVR_LOG_OBJ(CModuleLog::levelError, "no random bytes for the CSB ID\n");
      return;
    }
    ka->setCsbId(MikeyBytes::get32(id));
  }
  addPayload(new CMikeyPayloadHDR(CMikeyPayloadHDR::dataTypePskInit, 1, 0, ka->csbId(), ka->csCount(),
                                  ka->csIdMapType(), ka->csIdMap()));
  CMikeyPayloadT* t = new CMikeyPayloadT();
  addPayload(t);
  addPolicyPayloads(ka);
  // Kept for two uses: the IV of the KEMAC below and the later check of the answer in verifyV.
  psk->setTSent(t->tsValue());

  uint8_t rand[CMikeyPayloadRAND::defaultLength];
  if (!mikeyRandomBytes(rand, sizeof rand)) {
    STREAMSVR_LOG_OBJ(CModuleLog::levelError, "no random bytes for RAND\n");
    return;
  }
  addPayload(new CMikeyPayloadRAND(sizeof rand, rand));
  ka->setRand(rand, sizeof rand);

  uint8_t encrKey[encrKeyLength] = {0};
  uint8_t iv[16] = {0};
  if (!deriveTransportKeys(psk, encrAlg, macAlg, psk->tSent(), encrKey, iv)) {
    STREAMSVR_LOG_OBJ(CModuleLog::levelError, "transport keys could not be derived (encr %d, mac %d)\n", encrAlg,
                      macAlg);
    return;
  }
  // The TGK is wrapped in a key data payload of its own, which is written to a plain buffer and
  // then encrypted inside the KEMAC.
  CMikeyPayloadKeyData keyData(CMikeyPayloadKeyData::keyTypeTgk, ka->tgk(), ka->tgkLength());
  std::vector<uint8_t> plain(keyData.length());
  keyData.writeData(plain.data(), static_cast<int>(plain.size()));
  // The KEMAC comes last because its MAC covers only the bytes before it.
  addKemacPayload(plain.data(), static_cast<int>(plain.size()), encrKey, iv, psk->authKey(), encrAlg, macAlg);
  OPENSSL_cleanse(plain.data(), plain.size());
  OPENSSL_cleanse(encrKey, sizeof encrKey);
  m_built = true;
}

// Gathers the parameters into one SP payload for each pair of policy number and protocol. The 13
// entries of a default policy thus become one payload, and entries of one policy need not stand
// next to each other.
void CMikeyMessagePSK::addPolicyPayloads(const CKeyAgreement* ka) {
  std::vector<CMikeyPayloadSP*> added;
  for (const CKeyAgreement::PolicyParamEntry& e : ka->policyParams()) {
    CMikeyPayloadSP* sp = nullptr;
    for (CMikeyPayloadSP* s : added) {
      if (s->policyNo() == e.policyNo && s->protType() == e.protType) sp = s;
    }
    if (!sp) {
      sp = new CMikeyPayloadSP(e.policyNo, e.protType);
      addPayload(sp);
      added.push_back(sp);
    }
    sp->addParameter(e.type, e.length, e.value.data());
  }
}

void CMikeyMessagePSK::takePolicyPayloads(CKeyAgreement* ka) {
  // Each SP payload is removed after it is read, which lets findPayload reach the next one and
  // ends the loop.
  while (CMikeyPayloadSP* sp = static_cast<CMikeyPayloadSP*>(findPayload(CMikeyPayload::typeSp))) {
    const int total = sp->noOfParams();
    int taken = 0;
    // The loop stops once all parameters are taken. The limit of 256 ends it when a type occurs
    // twice and taken cannot reach total.
    for (int type = 0; taken < total && type < 256; ++type) {
      if (const CMikeyPayloadSP::Param* p = sp->getParameterType(static_cast<uint8_t>(type))) {
        ka->setPolicyParam(static_cast<uint8_t>(sp->policyNo()), static_cast<uint8_t>(sp->protType()), p->type,
                           p->length, p->value.data());
        ++taken;
      }
    }
    removePayload(sp);
  }
}

bool CMikeyMessagePSK::fresh(uint32_t csbId) const {
  const int window = g_replayWindow.load();
  if (window <= 0) return true;
  const CMikeyPayloadT* t = static_cast<const CMikeyPayloadT*>(findPayload(CMikeyPayload::typeT));
  if (!t || (t->tsType() != CMikeyPayloadT::tsNtpUtc && t->tsType() != CMikeyPayloadT::tsNtp)) {
    STREAMSVR_LOG_OBJ(CModuleLog::levelError, "no NTP time stamp to check the message against the clock\n");
    return false;
  }
  const uint64_t now = mikeyNtpNow();
  // An NTP time stamp has its seconds in the upper 32 bits, so a window of 30 s becomes 30 << 32.
  const uint64_t span = static_cast<uint64_t>(window) << 32;
  const uint64_t ts = t->tsValue();
  // The smaller value is subtracted from the larger, since an unsigned difference would wrap
  // otherwise. A stamp ahead of the clock is treated like one behind it.
  if ((ts > now ? ts - now : now - ts) > span) {
    STREAMSVR_LOG_OBJ(CModuleLog::levelError, "time stamp outside the %d-s window of the local clock\n", window);
    return false;
  }
  std::lock_guard<std::mutex> guard(g_replayLock);
  for (auto it = g_replayCache.begin(); it != g_replayCache.end();) {
    // An entry this old would fail the clock check above, so it need not be remembered.
    it = it->first.second + span < now ? g_replayCache.erase(it) : std::next(it);
  }
  // emplace tests and records the pair in one step under the lock, so two threads with the same
  // message cannot both pass.
  if (!g_replayCache.emplace(std::make_pair(csbId, ts), true).second) {
    STREAMSVR_LOG_OBJ(CModuleLog::levelError, "replayed message refused (CSB ID 0x%08X)\n", csbId);
    return false;
  }
  return true;
}

// Returns true when the message is refused and false when it is accepted.
bool CMikeyMessagePSK::authenticate(CKeyAgreement* ka) {
  CKeyAgreementPSK* psk = dynamic_cast<CKeyAgreementPSK*>(ka);
  if (!psk) {
    STREAMSVR_LOG_OBJ(CModuleLog::levelError, "param is unsupport!\n");
    return true;
  }
  // RAND is part of the label of the MAC key, so a responder takes it from the offer before
  // verifying. An initiator already has its own, and the answer built here carries none.
  if (ka->randLength() == 0) {
    const CMikeyPayloadRAND* rand = static_cast<const CMikeyPayloadRAND*>(findPayload(CMikeyPayload::typeRand));
    if (!rand) {
      STREAMSVR_LOG_OBJ(CModuleLog::levelError, "mikey message no find rand payload!\n");
      return true;
    }
    ka->setRand(rand->randData(), rand->randLength());
  }
  switch (dataType()) {
  case CMikeyPayloadHDR::dataTypePskInit: {
    const CMikeyPayload* last = lastPayload();
    if (last->payloadType() != CMikeyPayload::typeKemac) {
      STREAMSVR_LOG_OBJ(CModuleLog::levelError, "payload->Type() = %d invaild!\n", last->payloadType());
    }
    // The CSB ID goes into the key label too, so it must be set before verifyKemac derives the
    // key.
    ka->setCsbId(csbId());
    // This system's initiators always encrypt; a key sent in clear is not taken.
    const CMikeyPayloadKEMAC* kemac = static_cast<const CMikeyPayloadKEMAC*>(findPayload(CMikeyPayload::typeKemac));
    if (kemac && kemac->encrAlg() == CMikeyPayloadKEMAC::encrNull) {
      STREAMSVR_LOG_OBJ(CModuleLog::levelError, "KEMAC without encryption refused\n");
      return true;
    }
    if (!verifyKemac(ka)) {
      STREAMSVR_LOG_OBJ(CModuleLog::levelError, "VerifyKemac error !\n");
      return true;
    }
    // The replay check comes last because it records the message: an offer that fails its MAC
    // leaves no entry in the cache.
    return !fresh(csbId());
  }
  case CMikeyPayloadHDR::dataTypePskResp:
    // An initiator has already chosen its CSB ID, so the answer's ID is compared and not taken
    // over.
    if (ka->csbId() != csbId()) {
      STREAMSVR_LOG_OBJ(CModuleLog::levelError, "CSB ID is not macth!\n");
      return true;
    }
    if (!verifyV(ka)) {
      STREAMSVR_LOG_OBJ(CModuleLog::levelError, "VerifyV error !\n");
      return true;
    }
    return false;
  default:
    STREAMSVR_LOG_OBJ(CModuleLog::levelError, "MikeyMessage type =%d error !\n", dataType());
    return true;
  }
}

// Moves the offer into the agreement and removes the header, time stamp, policies and RAND as they
// are read. Nothing is returned, so an early exit shows only in the log and in a TGK that stays
// unset, which generateTEK then refuses.
void CMikeyMessagePSK::setOffer(CKeyAgreement* ka) {
  CKeyAgreementPSK* psk = dynamic_cast<CKeyAgreementPSK*>(ka);
  if (!psk) {
    STREAMSVR_LOG_OBJ(CModuleLog::levelError, " error ka == NULL \n");
    return;
  }
  CMikeyPayloadHDR* hdr = static_cast<CMikeyPayloadHDR*>(findPayload(CMikeyPayload::typeHdr));
  if (!hdr) {
    STREAMSVR_LOG_OBJ(CModuleLog::levelError, "error\n");
    return;
  }
  if (hdr->dataType() != CMikeyPayloadHDR::dataTypePskInit) {
    STREAMSVR_LOG_OBJ(CModuleLog::levelError, " error\n");
    return;
  }
  ka->setCsCount(static_cast<uint8_t>(hdr->csCount()));
  ka->setCsbId(hdr->csbId());
  psk->setVFlag(hdr->vFlag());
  if (hdr->csIdMapType() != 0 && hdr->csIdMapType() != 7) {
    STREAMSVR_LOG_OBJ(CModuleLog::levelError, " error\n");
    return;
  }
  ka->setCsIdMap(hdr->csIdMap());
  ka->setCsIdMapType(static_cast<uint8_t>(hdr->csIdMapType()));
  removePayload(hdr);

  CMikeyPayloadT* t = static_cast<CMikeyPayloadT*>(findPayload(CMikeyPayload::typeT));
  if (!t) {
    STREAMSVR_LOG_OBJ(CModuleLog::levelError, " error\n");
    return;
  }
  t->checkOffset();
  // The offer's time stamp is needed for the IV below and again for the MAC of the answer.
  psk->setTReceived(t->tsValue());
  removePayload(t);

  takePolicyPayloads(ka);

  CMikeyPayloadRAND* rand = static_cast<CMikeyPayloadRAND*>(findPayload(CMikeyPayload::typeRand));
  if (!rand) {
    STREAMSVR_LOG_OBJ(CModuleLog::levelError, "offer without RAND payload\n");
    return;
  }
  ka->setRand(rand->randData(), rand->randLength());
  removePayload(rand);

  const CMikeyPayloadKEMAC* kemac = static_cast<const CMikeyPayloadKEMAC*>(findPayload(CMikeyPayload::typeKemac));
  if (!kemac) {
    STREAMSVR_LOG_OBJ(CModuleLog::levelError, "offer without KEMAC payload\n");
    return;
  }
  psk->setMacAlg(kemac->macAlg());
  uint8_t encrKey[encrKeyLength] = {0};
  uint8_t iv[16] = {0};
  // This also stores the authentication key in the agreement, where buildResponderMessage looks
  // for it.
  if (!deriveTransportKeys(psk, kemac->encrAlg(), kemac->macAlg(), psk->tReceived(), encrKey, iv)) {
    if (kemac->encrAlg() != CMikeyPayloadKEMAC::encrNull && kemac->encrAlg() != CMikeyPayloadKEMAC::encrAesCm128) {
      std::printf(" Error !!Unknown encryption algorithm\n");
    }
    STREAMSVR_LOG_OBJ(CModuleLog::levelError, "offer: transport keys could not be derived\n");
    return;
  }
  std::vector<uint8_t> plain(kemac->encrDataLength());
  bool decrypted = true;
  if (kemac->encrAlg() == CMikeyPayloadKEMAC::encrAesCm128) {
    decrypted = mikeyAesCm(encrKey, iv, kemac->encrData(), plain.data(), kemac->encrDataLength());
  } else if (!plain.empty()) {
    std::memcpy(plain.data(), kemac->encrData(), plain.size());
  }
  OPENSSL_cleanse(encrKey, sizeof encrKey);
  if (!decrypted) {
    STREAMSVR_LOG_OBJ(CModuleLog::levelError, "offer: KEMAC could not be decrypted\n");
    return;
  }
  // The decrypted bytes form a payload chain of their own, which is expected to start with key
  // data; only its first payload is used.
  CMikeyPayloads keys(CMikeyPayload::typeKeyData, plain.data(), static_cast<int>(plain.size()));
  OPENSSL_cleanse(plain.data(), plain.size());
  const CMikeyPayload* first = keys.payloads().empty() ? nullptr : keys.payloads().front();
  if (!first || first->payloadType() != CMikeyPayload::typeKeyData) {
    STREAMSVR_LOG_OBJ(CModuleLog::levelError, "offer without key data\n");
    return;
  }
  const CMikeyPayloadKeyData* keyData = static_cast<const CMikeyPayloadKeyData*>(first);
  ka->setTgk(keyData->keyData(), keyData->keyDataLength());
}

CMikeyMessage* CMikeyMessagePSK::buildResponderMessage(CKeyAgreement* ka) {
  CKeyAgreementPSK* psk = dynamic_cast<CKeyAgreementPSK*>(ka);
  if (!psk) {
    STREAMSVR_LOG_OBJ(CModuleLog::levelError, "param is unsupport!\n");
    return nullptr;
  }
  // The offer asked for no verification message, so null is the normal result here and the
  // authentication key is no longer needed.
  if (psk->vFlag() == 0) {
    psk->clearAuthKey();
    return nullptr;
  }
  // The first verification message used up the authentication key.
  if (psk->macAlg() == CMikeyPayloadKEMAC::macHmacSha1160 && psk->authKeyLength() < authKeyLength) {
    STREAMSVR_LOG_OBJ(CModuleLog::levelError, "no authentication key for the verification message\n");
    return nullptr;
  }
  CMikeyMessagePSK* message = new CMikeyMessagePSK();
  // Carries the offer's CSB ID, which the initiator compares, and the session map with the
  // responder's SSRCs, which parseResponse takes over.
  message->addPayload(new CMikeyPayloadHDR(CMikeyPayloadHDR::dataTypePskResp, 0, 0, ka->csbId(), ka->csCount(),
                                           ka->csIdMapType(), ka->csIdMap()));
  message->addPayload(new CMikeyPayloadT());
  message->addPolicyPayloads(ka);
  // Added last, as its MAC covers the payloads before it together with the time stamp of the
  // offer.
  message->addVPayload(psk->macAlg(), psk->tReceived(), psk->authKey(), psk->authKeyLength());
  message->m_built = true;
  // Wiping the key here means one offer can be answered with a MAC only once.
  psk->clearAuthKey();
  return message;
}

// Brings the responder's session map and policies into the initiator's agreement, so that findCsId
// can then find the responder's SSRCs as well.
int CMikeyMessagePSK::parseResponse(CKeyAgreement* ka) {
  const CMikeyPayloadHDR* hdr = static_cast<const CMikeyPayloadHDR*>(findPayload(CMikeyPayload::typeHdr));
  if (!hdr) {
    STREAMSVR_LOG_OBJ(CModuleLog::levelError, "parse response no find hdr!\n");
    return 0;
  }
  if (!ka) return 0;
  // With another map type the agreement gets an empty map, which replaces the one the initiator
  // built.
  ka->setCsIdMap(hdr->csIdMapType() == CMikeyPayloadHDR::mapTypeSrtpId ? hdr->csIdMap() : CMikeyCsIdMap());
  STREAMSVR_LOG_OBJ(CModuleLog::levelError, " SetCsIdMap\n");
  removePayload(const_cast<CMikeyPayloadHDR*>(hdr));
  // A parameter from the answer replaces the initiator's own entry for the same policy, protocol
  // and type; the others stay as they were.
  takePolicyPayloads(ka);
  return 0;
}

bool CMikeyMessagePSK::isInitiatorMessage() const { return dataType() == CMikeyPayloadHDR::dataTypePskInit; }

bool CMikeyMessagePSK::isResponderMessage() const { return dataType() == CMikeyPayloadHDR::dataTypePskResp; }

int CMikeyMessagePSK::keyAgreementType() const { return CKeyAgreement::typePsk; }

} // namespace StreamSvr
} // namespace Orvex
