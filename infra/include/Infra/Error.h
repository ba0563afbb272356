#ifndef ORVEX_INFRA_ERROR_H
#define ORVEX_INFRA_ERROR_H

#include "Infra/String.h"

namespace Orvex {
namespace Infra {

// The calling thread's last error: set by a failing operation, read right after it.
// Nothing clears it on success; a thread that never set one reads 0.
bool setLastError(int code);
int getLastError();

// Process-wide table of error texts, filled by the owners of code ranges.
// A null text stores an empty text; storing a code again replaces its text.
void setErrorMessage(int code, const char* text);
void setErrorMessage(int code, const flex_string<char>& text);
// The stored text, "" for an unknown code (never null). The pointer stays valid until a text for the
// same code is stored again.
const char* getErrorMessage(int code);
// The same as a copy.
void getErrorMessage(int code, flex_string<char>& text);

} // namespace Infra
} // namespace Orvex

#endif
