#ifndef ORVEX_KELM_FS_LOG_H
#define ORVEX_KELM_FS_LOG_H

#include "common/Log.h"

#include <cstddef>

namespace Orvex {
namespace Kelm {

// Every line of the file-system core ends with one newline: texts that carry their own get no
// second one.
template <size_t N>
constexpr const char* fsLineEnd(const char (&text)[N]) {
  return N >= 2 && text[N - 2] == '\n' ? "" : "\n";
}

} // namespace Kelm
} // namespace Orvex

// This class's lines use a single colon after its name, then the operation's qualified name.
#define FS_LOG(printer, code, text, ...)                                                                   \
  printer("#%d,CKelmFileSystemInternal:%s%s %d, " text "%s", int(code),                                   \
          "Orvex::Kelm::CKelmFileSystemInternal::", __func__, __LINE__, ##__VA_ARGS__,                     \
          ::Orvex::Kelm::fsLineEnd(text))

#endif
