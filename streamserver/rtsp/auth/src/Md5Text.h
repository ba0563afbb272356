// MD5 of a text as 32 lowercase hexadecimal digits, the form every Digest value takes.
#ifndef ORVEX_STREAMAPP_MD5TEXT_H
#define ORVEX_STREAMAPP_MD5TEXT_H

#include "Utils/Md5.h"

#include <string>

namespace Orvex {
namespace StreamApp {

inline std::string md5Hex(const std::string& text) {
  Utils::CMd5 md5;
  md5.update(reinterpret_cast<const unsigned char*>(text.data()), static_cast<unsigned int>(text.size()));
  char out[33] = {0};
  md5.hex(out);
  return std::string(out, 32);
}

} // namespace StreamApp
} // namespace Orvex

#endif
