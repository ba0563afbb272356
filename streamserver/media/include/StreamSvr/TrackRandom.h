// Start values of RTP tracks (SSRC, sequence number, time stamp).
#ifndef ORVEX_STREAMSVR_TRACKRANDOM_H
#define ORVEX_STREAMSVR_TRACKRANDOM_H

#include <cstdint>

namespace Orvex {
namespace StreamSvr {

// From one generator seeded once per process by the system's entropy source, so that tracks made
// in the same second still differ.
uint32_t trackRandom();

} // namespace StreamSvr
} // namespace Orvex

#endif
