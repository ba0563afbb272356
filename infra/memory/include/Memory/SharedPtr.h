// Shared pointer with a separate, atomically counted block; the block deletes the object
// (or runs the deleter given at construction) when the last copy goes.
#ifndef ORVEX_MEMORY_SHAREDPTR_H
#define ORVEX_MEMORY_SHAREDPTR_H

#include <atomic>
#include <cstddef>
#include <utility>

#include "Infra/Assert.h"

namespace Orvex {
namespace Memory {

// Block shared by the copies of one pointer. The count starts at 1 for the TSharedPtr that creates
// it, so that constructor does not call addRef(). dispose() and destroy() are separate virtual
// steps so that subclasses decide only how the object ends.
class sp_counted_base
{
public:
    sp_counted_base() : m_useCount(1) {}
    virtual ~sp_counted_base() {}
    sp_counted_base(const sp_counted_base&) = delete;
    sp_counted_base& operator=(const sp_counted_base&) = delete;

    // Ends the owned object; the block itself goes with destroy().
    virtual void dispose() = 0;
    virtual void destroy() { delete this; }

    // Relaxed order is enough because the caller already holds a reference, so the count cannot
    // reach zero meanwhile.
    void addRef() { m_useCount.fetch_add(1, std::memory_order_relaxed); }
    void release()
    {
        // fetch_sub returns the old value, so 1 means this was the last reference. The
        // acquire-release order makes writes done through other copies visible before the object
        // is ended.
        if (m_useCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            dispose();
            destroy();
        }
    }
    long use_count() const { return m_useCount.load(std::memory_order_acquire); }

private:
    std::atomic<long> m_useCount;
};

// Keeps the pointer type given at construction, so a TSharedPtr<Base> made from a Derived* still
// deletes a Derived.
template <class X>
class sp_counted_impl_p : public sp_counted_base
{
public:
    explicit sp_counted_impl_p(X* px) : m_px(px) {}
    void dispose() override { delete m_px; }

private:
    X* m_px;
};

template <class P, class D>
class sp_counted_impl_pd : public sp_counted_base
{
public:
    sp_counted_impl_pd(P p, D d) : m_ptr(p), m_del(std::move(d)) {}
    void dispose() override { m_del(m_ptr); }

private:
    P m_ptr;
    D m_del;
};

template <class T>
class TSharedPtr
{
public:
    typedef T element_type;

    TSharedPtr() : px(nullptr), pn(nullptr) {}
    TSharedPtr(std::nullptr_t) : px(nullptr), pn(nullptr) {}

    template <class Y>
    explicit TSharedPtr(Y* p) : px(p), pn(nullptr)
    {
        if (p) {
            try {
                pn = new sp_counted_impl_p<Y>(p);
            } catch (...) {
                delete p;
                throw;
            }
        }
    }

    // Unlike the plain constructor, this one makes a block for a null p too: the count is 1 and
    // the deleter later runs with null.
    template <class Y, class D>
    TSharedPtr(Y* p, D d) : px(p), pn(nullptr)
    {
        try {
            pn = new sp_counted_impl_pd<Y*, D>(p, d);
        } catch (...) {
            // Ownership passed to this constructor on entry, so if the block cannot be made the
            // object is ended here.
            d(p);
            throw;
        }
    }

    TSharedPtr(const TSharedPtr& r) : px(r.px), pn(r.pn)
    {
        if (pn)
            pn->addRef();
    }
    template <class Y>
    TSharedPtr(const TSharedPtr<Y>& r) : px(r.px), pn(r.pn)
    {
        if (pn)
            pn->addRef();
    }
    TSharedPtr(TSharedPtr&& r) noexcept : px(r.px), pn(r.pn)
    {
        // Emptying r keeps the count unchanged: the reference moves over and r's destructor
        // releases nothing.
        r.px = nullptr;
        r.pn = nullptr;
    }
    // Shares r's count block but points at p (used by the casts).
    template <class Y>
    TSharedPtr(const TSharedPtr<Y>& r, T* p) : px(p), pn(p ? r.pn : nullptr)
    {
        if (pn)
            pn->addRef();
    }

    ~TSharedPtr()
    {
        if (pn)
            pn->release();
    }

    TSharedPtr& operator=(const TSharedPtr& r)
    {
        // The temporary takes its reference before the old one is dropped, so self-assignment
        // cannot end the object. After the swap the temporary releases the old value.
        TSharedPtr(r).swap(*this);
        return *this;
    }
    template <class Y>
    TSharedPtr& operator=(const TSharedPtr<Y>& r)
    {
        TSharedPtr(r).swap(*this);
        return *this;
    }
    TSharedPtr& operator=(TSharedPtr&& r) noexcept
    {
        TSharedPtr(std::move(r)).swap(*this);
        return *this;
    }

    void reset() { TSharedPtr().swap(*this); }
    template <class Y>
    void reset(Y* p)
    {
        TSharedPtr(p).swap(*this);
    }
    template <class Y, class D>
    void reset(Y* p, D d)
    {
        TSharedPtr(p, d).swap(*this);
    }

    T& operator*() const
    {
        ORVEX_ASSERT(px != 0);
        return *px;
    }
    T* operator->() const
    {
        ORVEX_ASSERT(px != 0);
        return px;
    }
    T* get() const { return px; }
    explicit operator bool() const { return px != nullptr; }
    // An empty pointer has count 0, so it is not unique.
    bool unique() const { return use_count() == 1; }
    long use_count() const { return pn ? pn->use_count() : 0; }

    void swap(TSharedPtr& other) noexcept
    {
        std::swap(px, other.px);
        std::swap(pn, other.pn);
    }

private:
    template <class Y>
    friend class TSharedPtr;

    T* px;
    // Null when nothing is owned; otherwise this copy accounts for one reference in the block.
    sp_counted_base* pn;
};

template <class T, class U>
bool operator==(const TSharedPtr<T>& a, const TSharedPtr<U>& b)
{
    return a.get() == b.get();
}
template <class T, class U>
bool operator!=(const TSharedPtr<T>& a, const TSharedPtr<U>& b)
{
    return a.get() != b.get();
}
template <class T, class U>
bool operator<(const TSharedPtr<T>& a, const TSharedPtr<U>& b)
{
    return a.get() < b.get();
}

template <class T, class U>
TSharedPtr<T> static_pointer_cast(const TSharedPtr<U>& r)
{
    return TSharedPtr<T>(r, static_cast<T*>(r.get()));
}
// A failed cast gives an empty pointer. With r at count 2, success raises it to 3 and failure
// leaves it at 2.
template <class T, class U>
TSharedPtr<T> dynamic_pointer_cast(const TSharedPtr<U>& r)
{
    return TSharedPtr<T>(r, dynamic_cast<T*>(r.get()));
}

} // namespace Memory
} // namespace Orvex

#endif
