// Start codes and NAL unit payloads shared by the probes, the payload formats and the
// parameter-set parsers.
#ifndef ORVEX_STREAMSVR_NALBITS_H
#define ORVEX_STREAMSVR_NALBITS_H

#include <cstdint>

namespace Orvex {
namespace StreamSvr {

// Index of the next 00 00 01 at or after from, or -1.
int findStartCode3(const uint8_t* data, int length, int from);
// Index of the next 00 00 00 01 at or after from, or -1.
int findStartCode4(const uint8_t* data, int length, int from);
// The next NAL unit boundary at or after from: a 00 00 01 together with the zero bytes just before
// it (back to from at most), which are never a NAL unit's data. Returns the index of the
// boundary's first byte, or -1; *body is set to the index just after the 00 00 01.
int findNalBoundary(const uint8_t* data, int length, int from, int* body);
// Copies a NAL unit's bytes without emulation-prevention bytes (00 00 03 -> 00 00); returns the
// bytes written, at most capacity.
int unescapeNal(const uint8_t* in, int length, uint8_t* out, int capacity);

} // namespace StreamSvr
} // namespace Orvex

#endif
