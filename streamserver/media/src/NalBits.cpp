/*
 * Scans byte buffers for start codes with memchr and strips emulation-prevention bytes. The
 * four-byte and boundary searches build on findStartCode3 and then look back at the zeros before
 * its match, bounded so that they do not read before from.
 */
#include "NalBits.h"

#include <cstring>

namespace Orvex {
namespace StreamSvr {

int findStartCode3(const uint8_t* d, int n, int from) {
  if (!d) return -1;
  int i = from < 0 ? 0 : from;
  while (i + 3 <= n) {
    // The last two bytes are left out of the search, so d[i + 1] and d[i + 2] stay inside the
    // buffer.
    const void* z = std::memchr(d + i, 0, static_cast<size_t>(n - i - 2));
    if (!z) return -1;
    i = static_cast<int>(static_cast<const uint8_t*>(z) - d);
    if (d[i + 1] == 0 && d[i + 2] == 1) return i;
    ++i;
  }
  return -1;
}

int findStartCode4(const uint8_t* d, int n, int from) {
  // The 00 00 01 part begins at least one byte after from.
  int i = (from < 0 ? 0 : from) + 1;
  while ((i = findStartCode3(d, n, i)) >= 0) {
    if (d[i - 1] == 0) return i - 1;
    ++i;
  }
  return -1;
}

int findNalBoundary(const uint8_t* d, int n, int from, int* body) {
  const int lower = from < 0 ? 0 : from;
  int at = findStartCode3(d, n, lower);
  if (at < 0) return -1;
  if (body) *body = at + 3;
  while (at > lower && d[at - 1] == 0) --at;
  return at;
}

int unescapeNal(const uint8_t* in, int n, uint8_t* out, int capacity) {
  if (!in || !out) return 0;
  int o = 0, zeros = 0;
  for (int i = 0; i < n && o < capacity; ++i) {
    if (zeros >= 2 && in[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = in[i] == 0 ? zeros + 1 : 0;
    out[o++] = in[i];
  }
  return o;
}

} // namespace StreamSvr
} // namespace Orvex
