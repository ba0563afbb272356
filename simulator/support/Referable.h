// Intrusive reference count of the simulator's shared objects. The count starts at 0:
// the first holder takes its reference with AddRef like every later holder.
#pragma once

#include <atomic>
#include <cstdint>

namespace QZTools {

class IReferable {
public:
    IReferable() = default;
    IReferable(const IReferable &) = delete;
    IReferable &operator=(const IReferable &) = delete;
    virtual ~IReferable() = default;

    // True when the new count is not zero.
    bool AddRef() { return m_count.fetch_add(1, std::memory_order_relaxed) + 1 != 0; }
    // True when the count reached zero: the caller then destroys the object.
    bool Release() { return m_count.fetch_sub(1, std::memory_order_acq_rel) - 1 == 0; }
    int32_t GetRefCount() const { return m_count.load(std::memory_order_relaxed); }

private:
    std::atomic<int32_t> m_count{0};
};

// A holder letting go: releases its reference and destroys the object on the last one.
inline void ReleaseAndDestroy(IReferable *object)
{
    if (object && object->Release())
        delete object;
}

} // namespace QZTools
