// The live instances of a singleton factory, one per key. The table holds no references:
// an object leaves it with its last release.
#ifndef ORVEX_COMPONENT_OBJECTTABLE_H
#define ORVEX_COMPONENT_OBJECTTABLE_H

#include "Component/Unknown.h"

namespace Orvex {
namespace Component {
namespace Detail {

class key_base
{
public:
    virtual ~key_base() {}
    virtual bool match(IUnknown* object) = 0;
};

// Matches objects of class Impl whose getKey() equals the held key.
template <class Impl, class Key>
class key_wrapper : public key_base
{
public:
    explicit key_wrapper(const Key& key) : m_key(key) {}
    bool match(IUnknown* object) override
    {
        Impl* impl = dynamic_cast<Impl*>(object);
        return impl != nullptr && impl->getKey() == m_key;
    }

private:
    Key m_key;
};

class CObjectTable
{
public:
    CObjectTable();
    ~CObjectTable();
    CObjectTable(const CObjectTable&) = delete;
    CObjectTable& operator=(const CObjectTable&) = delete;

    void lock();
    void unlock();

    // The following need the caller to hold the lock.
    unsigned int size();
    IUnknown* get(unsigned int index);
    // Ties the object to this table and claims its birth reference for the caller.
    void insert(IUnknown* object);
    // The first matching object with a reference added for the caller, or null.
    IUnknown* find(key_base& key);
    // Called by the object's last release.
    void remove(IUnknown* object);

private:
    struct Internal;
    Internal* m_internal;
};

} // namespace Detail
} // namespace Component
} // namespace Orvex

#endif
