// The factory registry (interface name and class id to factory), typed creation, and the
// older creator registry that makes components by class name.
#ifndef ORVEX_COMPONENT_FACTORY_H
#define ORVEX_COMPONENT_FACTORY_H

#include <cstddef>
#include <tuple>
#include <utility>

#include "Component/ComPtr.h"
#include "Component/ServerInfo.h"
#include "Component/Unknown.h"
#include "Infra/String.h"

namespace Orvex {
namespace Component {

class IClient;

// Base of every factory. An interface I declares `static const char* interfaceName()` and a
// nested `I::IFactory` deriving from this class that adds `create(...)` (new objects) or
// `getInstance(...)` (shared objects) returning I*.
class IFactoryUnknown
{
public:
    virtual ~IFactoryUnknown() {}
    virtual const char* getClassID() = 0;

    // Store (or empty) this factory under (iid, getClassID()); always true.
    bool registerFactory(const char* iid);
    bool unregisterFactory(const char* iid);
};

// Borrowed factory of (iid, cid). For a server other than localServerInfo, client receives a
// logged-in client that owns one reference. Null with the last error set when nothing is
// registered under the names.
IFactoryUnknown* getComponentFactory(const char* iid, const ClassID& cid, const ServerInfo& si, IClient*& client);
// The same for an existing client named by its id (-1: no client).
IFactoryUnknown* getComponentFactory(const char* iid, const ClassID& cid, int clientId, IClient*& client);

// The class ids registered for one interface name, in byte order.
class ClassIDList
{
public:
    explicit ClassIDList(const char* iid);
    ~ClassIDList();
    ClassIDList(const ClassIDList&) = delete;
    ClassIDList& operator=(const ClassIDList&) = delete;

    size_t size() const;
    Infra::flex_string<char> operator[](int index) const;

private:
    struct Internal;
    Internal* m_internal;
};

namespace Detail {

template <class I, class Tuple, size_t... Is>
I* callCreate(typename I::IFactory* f, Tuple& t, std::index_sequence<Is...>)
{
    return f->create(std::get<Is>(t)...);
}

template <class I, class Tuple, size_t... Is>
I* callGetInstance(typename I::IFactory* f, Tuple& t, std::index_sequence<Is...>)
{
    return f->getInstance(std::get<Is>(t)...);
}

void releaseLookupClient(IClient* client);

template <class I, bool Instance, class... Args>
TComPtr<I> makeComponent(Args&&... args)
{
    constexpr size_t n = sizeof...(Args);
    static_assert(n >= 2, "the last two arguments are the class id and the server description");
    auto t = std::forward_as_tuple(std::forward<Args>(args)...);
    const ClassID& cid = std::get<n - 2>(t);
    const ServerInfo& si = std::get<n - 1>(t);
    IClient* client = nullptr;
    typename I::IFactory* factory =
        dynamic_cast<typename I::IFactory*>(getComponentFactory(I::interfaceName(), cid, si, client));
    if (!factory) {
        releaseLookupClient(client);
        return TComPtr<I>();
    }
    IUnknown* object;
    if constexpr (Instance)
        object = markInstanceGot(callGetInstance<I>(factory, t, std::make_index_sequence<n - 2>()));
    else
        object = markObjectCreated(callCreate<I>(factory, t, std::make_index_sequence<n - 2>()));
    I* typed = dynamic_cast<I*>(object);
    if (object && !typed)
        releaseObject(object);
    return TComPtr<I>(typed, client);
}

} // namespace Detail

// createComponentObject<I>(creation arguments..., classId, serverInfo)
template <class I, class... Args>
TComPtr<I> createComponentObject(Args&&... args)
{
    return Detail::makeComponent<I, false>(std::forward<Args>(args)...);
}

// getComponentInstance<I>(instance arguments..., classId, serverInfo)
template <class I, class... Args>
TComPtr<I> getComponentInstance(Args&&... args)
{
    return Detail::makeComponent<I, true>(std::forward<Args>(args)...);
}

// --- creator registry -------------------------------------------------------------------

// Takes the server description (createComponent) or the caller's argument
// (createUnlistedComponent) and returns a new object, or null.
typedef IUnknown* (*ComponentCreator)(void* arg);

bool registerComponentCreator(const char* className, ComponentCreator creator);
// Loads lib<className>.so from the folder of the module holding this library (once per class
// name) and returns its create<className>Object. Names with '/', '\\' or ".." are refused.
ComponentCreator getDynamicCreator(const char* className);
// One object per class and server: a second call with an equal description returns the same
// object with one more reference.
IUnknown* createComponent(const char* className, const ServerInfo* si);
IUnknown* createUnlistedComponent(const char* className, void* arg);

} // namespace Component
} // namespace Orvex

#endif
