// What one MIKEY exchange establishes, and the keys derived from it with the MIKEY pseudo-random
// function (HMAC-SHA-1).
#ifndef ORVEX_STREAMSVR_KEYAGREEMENT_H
#define ORVEX_STREAMSVR_KEYAGREEMENT_H

#include "StreamSvr/MikeyPayload.h"

#include <cstdint>
#include <list>
#include <memory>
#include <vector>

namespace Orvex {
namespace StreamSvr {

// HMAC-SHA-1 into 20 bytes; false when OpenSSL refuses.
bool hmacSha1(const uint8_t* key, int keyLength, const uint8_t* data, int dataLength, uint8_t* out);

class CKeyAgreement {
public:
  // Derivation constants of the label.
  enum : uint32_t {
    constTek = 0x2AD01C64,
    constTransportEncr = 0x150533E1,
    constTransportSalt = 0x29B88916,
    constTransportAuth = 0x2D22AC75
  };
  enum { csIdTransport = 0xFF };
  enum { typePsk = 1 };

  struct PolicyParamEntry {
    uint8_t policyNo;
    uint8_t protType;
    uint8_t type;
    uint8_t length;
    std::vector<uint8_t> value;
  };

  CKeyAgreement();
  virtual ~CKeyAgreement();
  CKeyAgreement(const CKeyAgreement&) = delete;
  CKeyAgreement& operator=(const CKeyAgreement&) = delete;

  virtual int type() const = 0;
  virtual void setCsbId(uint32_t csbId) { m_csbId = csbId; }
  virtual const char* name() const { return "KeyAgreement"; }
  // A new initiator message, or null when it could not be built (logged).
  virtual CMikeyMessage* createMessage() = 0;

  uint32_t csbId() const { return m_csbId; }

  void setTgk(const uint8_t* tgk, int length);
  // False (TGK left empty) when the random source fails.
  bool generateTgk(int length);
  const uint8_t* tgk() const { return m_tgk.data(); }
  int tgkLength() const { return static_cast<int>(m_tgk.size()); }

  void setRand(const uint8_t* rand, int length);
  const uint8_t* rand() const { return m_rand.data(); }
  int randLength() const { return static_cast<int>(m_rand.size()); }

  // out = PRF(inKey, constant || csId || csbId || RAND). False without an input key.
  bool deriveKey(uint8_t csId, uint32_t csbId, const uint8_t* inKey, int inKeyLength, uint8_t* out,
                 int outLength, uint32_t constant) const;
  bool deriveTek(uint8_t csId, uint8_t* out, int outLength) const;

  // The MIKEY PRF; false for an empty key or output.
  static bool prf(const uint8_t* inKey, int inKeyLength, const uint8_t* label, int labelLength, uint8_t* out,
                  int outLength);

  // The lowest policy number in use by no entry, filled with the default SRTP policy.
  uint8_t addDefaultPolicy(uint8_t protType);
  void setPolicyParam(uint8_t policyNo, uint8_t protType, uint8_t type, uint8_t length, const uint8_t* value);
  const PolicyParamEntry* findPolicyParam(uint8_t policyNo, uint8_t protType, uint8_t type) const;
  const std::list<PolicyParamEntry>& policyParams() const { return m_policy; }

  void addSrtpSession(uint32_t ssrc, uint32_t roc, uint8_t policyNo, uint8_t csId);
  // 255 without a map.
  uint8_t findCsId(uint32_t ssrc) const;
  void setSessionSsrc(uint32_t ssrc, uint8_t csId);
  void setSessionRoc(uint32_t roc, uint8_t csId);
  const CMikeyCsIdMap* csIdMap() const { return m_csIdMap.get(); }
  void setCsIdMap(const CMikeyCsIdMap& map);
  uint8_t csCount() const { return m_csCount; }
  void setCsCount(uint8_t count) { m_csCount = count; }
  uint8_t csIdMapType() const { return m_csIdMapType; }
  void setCsIdMapType(uint8_t type) { m_csIdMapType = type; }

  CMikeyMessage* initiatorMessage() const { return m_initiatorMessage.get(); }
  // Takes ownership.
  void setInitiatorMessage(CMikeyMessage* message);

private:
  std::list<PolicyParamEntry> m_policy;
  std::vector<uint8_t> m_tgk;
  std::vector<uint8_t> m_rand;
  uint32_t m_csbId;
  std::unique_ptr<CMikeyCsIdMap> m_csIdMap;
  uint8_t m_csCount;
  uint8_t m_csIdMapType;
  std::unique_ptr<CMikeyMessage> m_initiatorMessage;
};

class CKeyAgreementPSK : public CKeyAgreement {
public:
  CKeyAgreementPSK(const uint8_t* psk, int pskLength);
  ~CKeyAgreementPSK() override;

  int type() const override { return typePsk; }
  // The initiator message with AES-CM-128 key data and an HMAC-SHA-1-160 MAC.
  CMikeyMessage* createMessage() override;

  bool deriveTransportEncrKey(uint8_t* out, int length) const;
  bool deriveTransportSaltKey(uint8_t* out, int length) const;
  bool deriveTransportAuthKey(uint8_t* out, int length) const;

  uint64_t tReceived() const { return m_tReceived; }
  void setTReceived(uint64_t t) { m_tReceived = t; }
  uint64_t tSent() const { return m_tSent; }
  void setTSent(uint64_t t) { m_tSent = t; }
  int macAlg() const { return m_macAlg; }
  void setMacAlg(int alg) { m_macAlg = alg; }
  int vFlag() const { return m_vFlag; }
  void setVFlag(int flag) { m_vFlag = flag; }
  const uint8_t* authKey() const { return m_authKey.data(); }
  int authKeyLength() const { return static_cast<int>(m_authKey.size()); }
  void setAuthKey(std::vector<uint8_t> key);
  void clearAuthKey();

private:
  uint64_t m_tReceived;
  std::vector<uint8_t> m_authKey;
  int m_macAlg;
  std::vector<uint8_t> m_psk;
  int m_vFlag;
  uint64_t m_tSent;
};

} // namespace StreamSvr
} // namespace Orvex

#endif
