// Text tools of the device protocol's text bodies: the key lookup and the tokenizer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Finds key anywhere in text (case-sensitive), then terminator after it; the value lies
// between. The buffer is cleared; a value of bufferSize bytes or more counts as not found.
// Returns the value inside text, or null.
const char *GetKeyValue(const char *text, const char *key, const char *terminator, char *buffer, size_t bufferSize);

namespace DevProto {

// Reads a number as a C decimal conversion does (leading blanks, sign, digits; 0 without one).
int32_t ParseDecimal(const char *text);

// Lookups with terminator "\r\n"; false (out untouched) when the key is absent or too long.
bool ReadKeyInt(const char *text, const char *key, int32_t &out, size_t bufferSize = 64);
bool ReadKeyText(const char *text, const char *key, char *out, size_t outSize);
bool ReadKeyString(const char *text, const char *key, std::string &out, size_t bufferSize = 64);
bool ReadKeyUnsigned(const char *text, const char *key, uint32_t &out);
bool ReadKeyByte(const char *text, const char *key, uint8_t &out);
// A non-zero number reads as 1.
bool ReadKeyFlag(const char *text, const char *key, uint32_t &out);

// FaultCode texts: 0 "OK", 1 "OK_Restart", anything else "Error" when writing; reading maps
// every other text to 2.
const char *FaultCodeText(int32_t status);
int32_t FaultCodeStatus(const char *text);
// Reads "FaultCode:" into status when present.
void ReadFaultCode(const char *text, int32_t &status);

} // namespace DevProto

class CStrParse {
public:
    CStrParse();
    virtual ~CStrParse() = default;

    void SetSeparator(const std::string &separator);
    // False when the text or the separator is empty.
    bool Parse(const std::string &text);
    // index < 0: the next token; otherwise token number index. Empty past the last token.
    std::string GetString(int index = -1);
    void Clear();
    size_t GetCount() const { return m_tokens.size(); }

private:
    std::string m_text;
    std::string m_separator;
    bool m_trim;
    int32_t m_cursor;
    std::vector<std::string> m_tokens;
};
