// Text helpers shared by every operation.
#pragma once

#include <cstddef>
#include <string>

namespace quillet {

// UTF-16 to code page 936; a text the code page cannot represent gives an empty text.
std::string NarrowFromWide(const std::u16string& wide);
// Code page 936 to UTF-16; bytes that are not valid in the code page give an empty text.
std::u16string WideFromNarrow(const std::string& narrow);

std::u16string fromC(const char16_t* text);
std::string utf8(const std::u16string& text);
std::string utf8(const char16_t* text);
std::u16string utf16(const std::string& text);

// Copies `text` with its terminator into `dst` of `capacity` units; a longer text is cut so that
// the terminator still fits. `what` names the output in the note written when text is cut.
void copyOut(char16_t* dst, std::size_t capacity, const std::u16string& text, const char* what);

// Percent-encodes everything but the unreserved characters (query values, form values).
std::string encodeValue(const std::string& utf8Text);
// Percent-encodes each segment of a slash-separated path and keeps the slashes.
std::string encodePath(const std::string& utf8Path);

// CR, LF or NUL: such a value must not reach a header or a multipart part.
bool breaksLine(const std::u16string& text);
// Control characters (C0 and DEL): such a name must not reach a request line.
bool hasControl(const std::u16string& text);
// Value for a quoted header parameter: '"' is percent-encoded.
std::u16string quotedParam(const std::u16string& text);

// Decimal number at the start of `text` as the C library's atoi reads it (saturated to int).
int leadingInt(const std::string& text);

// Diagnostic line on stderr; never used for secrets or bodies.
void note(const std::string& line);

}  // namespace quillet
