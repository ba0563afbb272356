#ifndef ORVEX_UTILS_MD5_H
#define ORVEX_UTILS_MD5_H

namespace Orvex {
namespace Utils {

// MD5 digest handed out as lowercase hexadecimal text.
class CMd5 {
public:
  CMd5();
  ~CMd5();
  CMd5(const CMd5&) = delete;
  CMd5& operator=(const CMd5&) = delete;

  // Starts a new digest.
  void init();
  // Adds bytes; a null pointer or length 0 changes nothing. After hex() a new digest starts first.
  void update(const unsigned char* data, unsigned int len);
  // Writes exactly 32 lowercase hex digits (no terminating zero; callers give 33 bytes).
  void hex(char* out);

private:
  struct Internal;
  Internal* m_internal;
};

} // namespace Utils
} // namespace Orvex

#endif
