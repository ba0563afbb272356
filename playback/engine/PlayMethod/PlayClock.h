// The playback engine's clock: milliseconds of a monotonic clock as an unsigned 32-bit count that
// wraps like the system's millisecond timer, and the sleeps the engine's polling loops make.
// Tests put in their own so that pacing runs in virtual time.
#ifndef VIDREL_PLAYMETHOD_PLAYCLOCK_H
#define VIDREL_PLAYMETHOD_PLAYCLOCK_H

#include <cstdint>

namespace Vidrel {

typedef uint32_t (*PlayClockFn)();
typedef void (*PlaySleepFn)(uint32_t ms);

// Null restores the system's.
void setPlayClock(PlayClockFn clock, PlaySleepFn sleeper);

uint32_t playClockMs();
void playSleepMs(uint32_t ms);

} // namespace Vidrel

#endif
