// Smart pointer of component interfaces: one reference on the interface and one on the
// client through which a remote component is reached (null for a local one).
#ifndef ORVEX_COMPONENT_COMPTR_H
#define ORVEX_COMPONENT_COMPTR_H

#include <utility>

#include "Component/Unknown.h"

namespace Orvex {
namespace Component {

class IClient;
bool clientPrepareCall(IClient* client);

namespace Detail {
int32_t addRefClient(IClient* client);
int32_t releaseClient(IClient* client);
} // namespace Detail

template <class T>
class TComPtr
{
public:
    TComPtr() : m_ptr(nullptr), m_client(nullptr) {}
    // Takes over one reference on each (adds none).
    explicit TComPtr(T* ptr, IClient* client = nullptr) : m_ptr(ptr), m_client(client) {}
    TComPtr(const TComPtr& other) : m_ptr(other.m_ptr), m_client(other.m_client)
    {
        addRefObject(m_ptr);
        Detail::addRefClient(m_client);
    }
    TComPtr(TComPtr&& other) noexcept : m_ptr(other.m_ptr), m_client(other.m_client)
    {
        other.m_ptr = nullptr;
        other.m_client = nullptr;
    }
    ~TComPtr()
    {
        releaseObject(m_ptr);
        Detail::releaseClient(m_client);
    }

    TComPtr& operator=(const TComPtr& other)
    {
        if (this != &other) {
            addRefObject(other.m_ptr);
            Detail::addRefClient(other.m_client);
            T* oldPtr = m_ptr;
            IClient* oldClient = m_client;
            m_ptr = other.m_ptr;
            m_client = other.m_client;
            releaseObject(oldPtr);
            Detail::releaseClient(oldClient);
        }
        return *this;
    }
    TComPtr& operator=(TComPtr&& other) noexcept
    {
        if (this != &other) {
            TComPtr old(std::move(*this));
            m_ptr = other.m_ptr;
            m_client = other.m_client;
            other.m_ptr = nullptr;
            other.m_client = nullptr;
        }
        return *this;
    }

    // Every call through the pointer first makes its client the current one of this thread.
    T* operator->() const
    {
        if (m_client)
            clientPrepareCall(m_client);
        return m_ptr;
    }
    T* get() const { return m_ptr; }
    IClient* getClient() const { return m_client; }
    bool valid() const { return m_ptr != nullptr; }
    explicit operator bool() const { return m_ptr != nullptr; }

    void reset() { TComPtr().swapWith(*this); }

private:
    void swapWith(TComPtr& o)
    {
        T* p = m_ptr;
        IClient* c = m_client;
        m_ptr = o.m_ptr;
        m_client = o.m_client;
        o.m_ptr = p;
        o.m_client = c;
    }

    T* m_ptr;
    IClient* m_client;
};

} // namespace Component
} // namespace Orvex

#endif
