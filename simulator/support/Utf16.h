// UTF-16 text (the wide text of the simulator's interfaces) to and from UTF-8.
#pragma once

#include <cstddef>
#include <string>

size_t Utf16Length(const char16_t *text);
// Unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(const char16_t *text, size_t length);
std::string Utf16ToUtf8(const std::u16string &text);
// Invalid UTF-8 bytes become U+FFFD.
std::u16string Utf8ToUtf16(const std::string &text);
