// Atomic counter helpers over plain 32-bit fields.
#pragma once

#include <cstdint>

inline int32_t InterlockedIncrementValue(int32_t *value)
{
    return __atomic_add_fetch(value, 1, __ATOMIC_SEQ_CST);
}

inline int32_t InterlockedDecrementValue(int32_t *value)
{
    return __atomic_sub_fetch(value, 1, __ATOMIC_SEQ_CST);
}

// Returns the old value.
inline int32_t InterlockedExchangeValue(int32_t *value, int32_t newValue)
{
    return __atomic_exchange_n(value, newValue, __ATOMIC_SEQ_CST);
}

// The release of the socket toolkit's counted objects: the object keeps its count in a
// member; the release that brings it to 0 or below destroys the object.
template <class T>
bool ReleaseToolkitObject(T *object, int32_t *count)
{
    if (InterlockedDecrementValue(count) > 0)
        return false;
    delete object;
    return true;
}
