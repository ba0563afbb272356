// UTF-16 texts of the recorder protocol: building command texts, reading replies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace caddow {

// Largest command text in characters (the buffer holds 1024 units with the NUL).
constexpr size_t kMaxCommandChars = 1023;

std::u16string ascii(const char* s);
std::u16string fromWide(const char16_t* s);  // null gives ""
std::u16string decimal(long long v);
// printf-style number, e.g. "%4d" or "%02d".
std::u16string number(const char* fmt, long long v);

// The command text with its NUL as UTF-16LE bytes; false when it does not fit the buffer.
bool encodeCommand(const std::u16string& text, std::vector<uint8_t>& out);

// The reply as text: up to its first NUL, the buffer's last unit always taken as NUL.
std::u16string decodeReply(const uint8_t* bytes, size_t length);

enum class ReplyClass { Ok, Error, Processing, Other };
ReplyClass classify(const std::u16string& reply);

// Standard string-to-integer conversion of at most maxChars characters from pos
// (leading blanks, sign, digits); 0 when the reply is shorter or holds no digits.
long long numberAt(const std::u16string& reply, size_t pos, size_t maxChars);
long long toInteger(std::u16string_view field);

// UTF-8 for file-system paths; false on an unpaired surrogate.
bool toUtf8(const std::u16string& s, std::string& out);

}  // namespace caddow
