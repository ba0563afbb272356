// MIKEY key management of one stream (up to eight media), pre-shared-key method. The encrypting
// sources run it as initiator, the receiving side as responder; both derive one TEK per SSRC.
#ifndef ORVEX_STREAMSVR_MIKEY_H
#define ORVEX_STREAMSVR_MIKEY_H

namespace Orvex {
namespace StreamSvr {

class CMikey {
public:
  enum { exchangePsk = 0, exchangeNone = 3 };
  enum { maxKeyLength = 1024, tekLength = 16 };

  CMikey();
  ~CMikey();
  CMikey(const CMikey&) = delete;
  CMikey& operator=(const CMikey&) = delete;

  // Call before the object is shared; the key is used as text, up to its first zero byte.
  int setMikeyConfig(int exchangeType, const char* key, int keyLength);
  int addCryptoSession(int ssrc);
  // Base64 text with its terminating zero; *capacity in: room, out: characters written with the zero.
  int createInitiatorMessage(char* out, int* capacity);
  bool responderAuthenticate(const char* text, int length);
  int createResponderMessage(char* out, int* capacity);
  // out takes 16 bytes; *outLength becomes 16.
  int generateTEK(int ssrc, char* out, int* outLength);

private:
  struct Impl;
  Impl* m_impl;
};

} // namespace StreamSvr
} // namespace Orvex

#endif
