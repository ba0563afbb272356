// Audio in the SDP of a stream source: the RTP payload of each audio encode type, the encode type
// of a configured codec name, the AAC configuration text of an fmtp line; and the first value of
// the encryption settings record.
#ifndef ORVEX_STREAMAPP_AUDIOCODECTABLES_H
#define ORVEX_STREAMAPP_AUDIOCODECTABLES_H

#include <cstdint>

namespace Orvex {
namespace StreamApp {

// The payload name of the first row with that encode type and rate, else of the first row with
// that encode type (payloadType set from the row); null, payloadType untouched, for an unknown type.
const char* getAudioPayloadInfo(int encodeType, const int& rate, int& payloadType);

// encodeType becomes 7 first; 0 and the type of the exactly matching name, else -1.
int audioEncodeTypeFromName(int& encodeType, const char* name);

// The two bytes of an AAC LC AudioSpecificConfig as four upper-case hexadecimal digits; always 0.
int makeAacConfigHex(int sampleRate, char out[16], int channels);

// The encryption settings of the server configuration (1044 bytes as the configuration holds it).
struct RtspSvrConfigKTRBEncrypt {
  int32_t Level;
  int32_t Alg;
  int32_t keyType; // 3: no encryption set up
  char psk[1024];
  int32_t psklen;
  uint8_t dataUnvarnished;
};

// Level, Alg and keyType 3, no key, nothing unvarnished.
void initKtrbEncryptConfig(RtspSvrConfigKTRBEncrypt& config);

} // namespace StreamApp
} // namespace Orvex

#endif
