// MIKEY messages of the pre-shared-key method: the initiator message (HDR, T, SP..., RAND, KEMAC)
// and the verification message (HDR, T, SP..., V).
#ifndef ORVEX_STREAMSVR_MIKEYMESSAGEPSK_H
#define ORVEX_STREAMSVR_MIKEYMESSAGEPSK_H

#include "StreamSvr/MikeyPayload.h"

#include <cstdint>

namespace Orvex {
namespace StreamSvr {

class CKeyAgreementPSK;

// AES-CM-128 of the KEMAC: counter block i = iv[0..13] || i (16 bits); encrypts and decrypts.
bool mikeyAesCm(const uint8_t* key, const uint8_t* iv, const uint8_t* in, uint8_t* out, int length);
// The KEMAC IV from the 14-byte salt, the CSB ID and the message's T.
void mikeyKemacIv(const uint8_t* salt, uint32_t csbId, uint64_t t, uint8_t* iv);

// Freshness of received initiator messages: with a window above 0 seconds, T must lie within that
// window of the local clock and (CSB ID, T) must not have been accepted before. 0 (the default)
// accepts any T, which a source that hands one initiator message to every client needs.
void setMikeyReplayWindow(int seconds);
int getMikeyReplayWindow();
// Forgets the accepted (CSB ID, T) pairs.
void clearMikeyReplayCache();

class CMikeyMessagePSK : public CMikeyMessage {
public:
  // Empty; the parser fills it.
  CMikeyMessagePSK();
  // The initiator message; built() tells whether every key could be derived.
  CMikeyMessagePSK(CKeyAgreement* ka, int encrAlg, int macAlg);
  ~CMikeyMessagePSK() override {}

  int parseResponse(CKeyAgreement* ka) override;
  void setOffer(CKeyAgreement* ka) override;
  CMikeyMessage* buildResponderMessage(CKeyAgreement* ka) override;
  bool authenticate(CKeyAgreement* ka) override;
  bool isInitiatorMessage() const override;
  bool isResponderMessage() const override;
  int keyAgreementType() const override;

  bool built() const { return m_built; }

private:
  void addPolicyPayloads(const CKeyAgreement* ka);
  void takePolicyPayloads(CKeyAgreement* ka);
  bool fresh(uint32_t csbId) const;

  bool m_built;
};

} // namespace StreamSvr
} // namespace Orvex

#endif
