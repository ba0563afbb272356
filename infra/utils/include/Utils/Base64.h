#ifndef ORVEX_UTILS_BASE64_H
#define ORVEX_UTILS_BASE64_H

namespace Orvex {
namespace Utils {

// Standard alphabet, "=" padding, no line breaks. Returns the bytes written with the terminator,
// 4 * ceil(len / 3) + 1; the caller sizes out.
int base64Encode(char* out, const unsigned char* in, int len);
// Buffer size base64Decode needs for text (terminator included).
int base64DecodedLength(const char* text);
// Decodes the leading run of alphabet characters (stops at "=", zero or any other byte), writes a
// terminating zero and returns the number of bytes decoded.
int base64Decode(unsigned char* out, const char* text);

} // namespace Utils
} // namespace Orvex

#endif
