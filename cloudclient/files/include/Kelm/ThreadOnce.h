#ifndef ORVEX_KELM_THREAD_ONCE_H
#define ORVEX_KELM_THREAD_ONCE_H

#include <cstdint>

namespace Orvex {
namespace Kelm {

// Runs function once per control (0 = not run yet). One process-wide lock serves every control,
// so two different initialisations never overlap. Always 0.
int kelm_pthread_once(uint32_t* control, void (*function)());

} // namespace Kelm
} // namespace Orvex

#endif
