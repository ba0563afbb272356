/*
 * Keeps a plain list of object pointers that is searched through a caller-supplied key. The
 * methods that read or change the list do not take the mutex themselves, so callers bracket them,
 * and any sequence that must stay consistent, with lock() and unlock().
 */
#include "Component/ObjectTable.h"

#include <algorithm>
#include <vector>

#include "ComponentLog.h"
#include "Infra/Mutex.h"

namespace Orvex {
namespace Component {
namespace Detail {

struct CObjectTable::Internal
{
    Infra::CMutex mutex;
    std::vector<IUnknown*> objects;
};

CObjectTable::CObjectTable() : m_internal(new Internal) {}
CObjectTable::~CObjectTable() { delete m_internal; }

void CObjectTable::lock() { m_internal->mutex.enter(); }
void CObjectTable::unlock() { m_internal->mutex.leave(); }

unsigned int CObjectTable::size() { return static_cast<unsigned int>(m_internal->objects.size()); }

IUnknown* CObjectTable::get(unsigned int index)
{
    COMP_CHECK_AS(index < m_internal->objects.size(), "index < m_internal->objects.size()");
    return m_internal->objects[index];
}

void CObjectTable::insert(IUnknown* object)
{
    setObjectTable(object, this);
    makeInstanceForTable(object);
    m_internal->objects.push_back(object);
}

// Returns the first match in insertion order, after makeInstanceForTable has been applied to it,
// or null without touching an object.
IUnknown* CObjectTable::find(key_base& key)
{
    for (IUnknown* o : m_internal->objects) {
        if (key.match(o)) {
            makeInstanceForTable(o);
            return o;
        }
    }
    return nullptr;
}

// An object that is not in the table is ignored.
void CObjectTable::remove(IUnknown* object)
{
    auto& v = m_internal->objects;
    auto it = std::find(v.begin(), v.end(), object);
    if (it != v.end())
        v.erase(it);
}

} // namespace Detail
} // namespace Component
} // namespace Orvex
