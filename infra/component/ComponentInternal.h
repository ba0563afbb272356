// Records shared by the component sources.
#ifndef ORVEX_COMPONENT_COMPONENTINTERNAL_H
#define ORVEX_COMPONENT_COMPONENTINTERNAL_H

#include <atomic>
#include <string>

#include "Component/Unknown.h"

namespace Orvex {
namespace Component {

struct IUnknown::Record
{
    std::atomic<int32_t> refCount{1};
    std::atomic<int32_t> instanceMade{0};
    bool listed = false;
    std::string className;
    Detail::CObjectTable* table = nullptr;
};

// Ties an object made by the creator registry to its class (and instance list).
inline void setComponentClass(IUnknown* object, const char* className, bool listed)
{
    object->m_record->className = className;
    object->m_record->listed = listed;
}

} // namespace Component
} // namespace Orvex

#endif
