/*
 * Holds two process-wide registries: factories by interface id and class, and component creators
 * by class name together with the objects they made. A factory lookup first settles which client
 * it needs, finding or creating one and logging it in, and then passes it to lookUp, which returns
 * the factory or gives the client back. Component creation reuses a listed object for the same
 * server, or else calls a registered creator or one found in a shared library. Each registry has
 * its own lock, and creators run with theirs released.
 */
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "Component/Client.h"
#include "Component/Factory.h"
#include "ComponentInternal.h"
#include "ComponentLog.h"
#include "Infra/Error.h"
#include "Infra/Mutex.h"
#include "Infra/ReentrantLock.h"

namespace Orvex {
namespace Component {

const ClassID localClassID("Local");
// Recognised by its address, not its contents: getComponentFactory compares pointers, so a copy of
// this object would be treated as a real server.
const ServerInfo localServerInfo{};

namespace {

// The registries are never destroyed: factories held in static storage unregister from their
// destructors at exit, in an order that no static registry could outlive safely.
struct FactoryRegistry
{
    Infra::CReentrantLock lock;
    // Interface id, then class name, then factory. The factory pointer becomes null once it is
    // unregistered.
    std::map<std::string, std::map<std::string, IFactoryUnknown*>> map;
};

FactoryRegistry& factories()
{
    static FactoryRegistry* r = new FactoryRegistry;
    return *r;
}

// One wrapper per factory, keyed by the factory's address and kept once made.
struct WrapRegistry
{
    Infra::CMutex mutex;
    std::map<IFactoryUnknown*, IClientFactoryWrap*> map;
};

WrapRegistry& wraps()
{
    static WrapRegistry* r = new WrapRegistry;
    return *r;
}

// Remembers for which server an object was made. hasServer is false for objects made with a null
// ServerInfo, which differs from a server with empty fields.
struct InstanceRecord
{
    IUnknown* object = nullptr;
    bool hasServer = false;
    std::string ip;
    int32_t port = 0;
    std::string userName;
    std::string fourthField;
    uint8_t sixthField = 0;
};

// What is known about one class name. An entry can exist without a creator, because entryFor adds
// an empty one on a mere lookup.
struct ComponentEntry
{
    ComponentCreator creator = nullptr;
    std::list<InstanceRecord> instances;
    // Library handle, kept after the first load so that later calls go straight to the symbol.
    void* module = nullptr;
};

struct CreatorRegistry
{
    Infra::CMutex mutex;
    std::map<std::string, ComponentEntry> map;
};

CreatorRegistry& creators()
{
    static CreatorRegistry* r = new CreatorRegistry;
    return *r;
}

struct ReentrantGuard
{
    explicit ReentrantGuard(Infra::CReentrantLock& l) : lock(l) { lock.enter(); }
    ~ReentrantGuard() { lock.leave(); }
    Infra::CReentrantLock& lock;
};

const char* orEmpty(const char* s) { return s ? s : ""; }

// Obtains a logged-in client of (cid, si) for a lookup of iid; null on failure (logged).
IClient* obtainClient(const char* iid, const ClassID& cid, const ServerInfo& si)
{
    // The search also returns broken clients, so the branches below cover the three states.
    // Whenever a login fails, the reference obtained here is given back.
    IClient* client = ClientFactory::getClientObject(cid, si);
    if (client) {
        if (clientIsCreated(client)) {
            if (!clientLogin(client)) {
                releaseObject(client);
                Infra::logError("[%s:%d] tid:%d, iid=%s could not been got because log failed.\n", __FILE__,
                                __LINE__, compThreadId(), iid);
                return nullptr;
            }
        } else if (clientIsLogined(client)) {
            // A logged-in client is checked first, and logs in again only if the check finds it
            // broken. A healthy one skips the login because of the short-circuit.
            if (clientUpdateBroken(client) && !clientLogin(client)) {
                releaseObject(client);
                Infra::logError("[%s:%d] tid:%d, iid=%s could not been got because re-log failed.\n", __FILE__,
                                __LINE__, compThreadId(), iid);
                return nullptr;
            }
        } else if (clientIsBroken(client)) {
            if (!clientLogin(client)) {
                releaseObject(client);
                Infra::logError("[%s:%d] tid:%d, iid=%s could not been got because log failed.\n", __FILE__,
                                __LINE__, compThreadId(), iid);
                return nullptr;
            }
        } else {
            Infra::logError("[%s:%d] tid:%d, Infra.getComponentFactory(): client state is unknown!\n", __FILE__,
                            __LINE__, compThreadId());
            releaseObject(client);
            return nullptr;
        }
        return client;
    }
    // Nothing suitable is listed, so a client is made. It starts in state 0 and needs its first
    // login before it is handed out.
    client = ClientFactory::createClientObject(cid, si);
    if (!client) {
        Infra::logError("[%s:%d] tid:%d, iid (%s) could not been got because clientInstance could not be created.\n",
                        __FILE__, __LINE__, compThreadId(), iid);
        return nullptr;
    }
    if (!clientLogin(client)) {
        releaseObject(client);
        Infra::logError("[%s:%d] tid:%d, iid=%s could not been generated because log failed.\n", __FILE__, __LINE__,
                        compThreadId(), iid);
        return nullptr;
    }
    return client;
}

// Steps common to both lookups once the client question is settled.
IFactoryUnknown* lookUp(const char* iid, const ClassID& cid, bool isClient, IClient*& client, IClient* obtained)
{
    // Takes over the reference in obtained: both failure paths release it, and client is set only
    // after the interface and the class have been found.
    FactoryRegistry& r = factories();
    ReentrantGuard g(r.lock);
    auto pi = r.map.find(iid);
    if (pi == r.map.end()) {
        if (obtained)
            releaseObject(obtained);
        Infra::setLastError(errorInterfaceNotFound);
        return nullptr;
    }
    auto pj = pi->second.find(orEmpty(cid.name));
    if (pj == pi->second.end()) {
        if (obtained)
            releaseObject(obtained);
        Infra::setLastError(errorClassNotFound);
        return nullptr;
    }
    if (obtained) {
        // Stores the client's id for this thread, where clientCurrentCallId finds it.
        clientPrepareCall(obtained);
        client = obtained;
    }
    if (isClient)
        return pj->second ? ClientFactory::getFactoryWrap(pj->second) : nullptr;
    // The first hand-out gives back the reference that the lookup took.
    if (obtained && clientGetAndMarkUsing(obtained) == 0)
        releaseObject(obtained);
    return pj->second;
}

} // namespace

// ---------------------------------------------------------------------------------
// Factory registry

bool IFactoryUnknown::registerFactory(const char* iid)
{
    registerComponentErrorTexts();
    FactoryRegistry& r = factories();
    ReentrantGuard g(r.lock);
    // A later registration with the same interface and class replaces the earlier one.
    r.map[orEmpty(iid)][orEmpty(getClassID())] = this;
    return true;
}

bool IFactoryUnknown::unregisterFactory(const char* iid)
{
    FactoryRegistry& r = factories();
    ReentrantGuard g(r.lock);
    // The entry is set to null and not erased, so the class name still appears in ClassIDList.
    r.map[orEmpty(iid)][orEmpty(getClassID())] = nullptr;
    return true;
}

IFactoryUnknown* getComponentFactory(const char* iid, const ClassID& cid, const ServerInfo& si, IClient*& client)
{
    client = nullptr;
    iid = orEmpty(iid);
    const bool isClient = std::strcmp(iid, "Client") == 0;
    IClient* obtained = nullptr;
    // A lookup of the client factory itself, or one for the local server, needs no client. Without
    // the first test, making a client would require a client.
    if (!isClient && &si != &localServerInfo) {
        obtained = obtainClient(iid, cid, si);
        if (!obtained)
            return nullptr;
    }
    return lookUp(iid, cid, isClient, client, obtained);
}

// Looks for an existing client by id. Unlike the lookup by server it neither creates a client nor
// logs one in, and -1 asks for no client.
IFactoryUnknown* getComponentFactory(const char* iid, const ClassID& cid, int clientId, IClient*& client)
{
    client = nullptr;
    iid = orEmpty(iid);
    const bool isClient = std::strcmp(iid, "Client") == 0;
    IClient* obtained = nullptr;
    if (!isClient && clientId != -1) {
        obtained = ClientFactory::getClientObject(cid, clientId);
        if (!obtained)
            return nullptr;
    }
    return lookUp(iid, cid, isClient, client, obtained);
}

namespace Detail {
void releaseLookupClient(IClient* client)
{
    // Lookups that need no client leave the pointer null, so null is accepted here.
    if (client)
        releaseObject(client);
}
} // namespace Detail

// A copy of the class names taken at construction. Factories registered later do not show up in
// it.
struct ClassIDList::Internal
{
    std::vector<Infra::flex_string<char>> ids;
};

ClassIDList::ClassIDList(const char* iid) : m_internal(new Internal)
{
    m_internal->ids.reserve(8);
    FactoryRegistry& r = factories();
    ReentrantGuard g(r.lock);
    auto pi = r.map.find(orEmpty(iid));
    if (pi != r.map.end()) {
        m_internal->ids.reserve(pi->second.size());
        for (const auto& e : pi->second)
            m_internal->ids.push_back(Infra::flex_string<char>(e.first.c_str()));
    }
}

ClassIDList::~ClassIDList() { delete m_internal; }

size_t ClassIDList::size() const { return m_internal->ids.size(); }

Infra::flex_string<char> ClassIDList::operator[](int index) const
{
    // The cast turns a negative index into a huge value, so one comparison covers both ends of the
    // range.
    COMP_CHECK_AS((size_t)index < m_internal->ids.size(), "(size_t)index < m_internal->ids.size()");
    return m_internal->ids[size_t(index)];
}

// ---------------------------------------------------------------------------------
// Client factory hand-off

namespace ClientFactory {

IClient* createClientObject(const ClassID& cid, const ServerInfo& si)
{
    const char* name = orEmpty(cid.name);
    const char* dot = std::strchr(name, '.');
    // The client factory is chosen by the part before the first dot: "Abc.Def" asks for "Abc", and
    // a name without a dot is used whole.
    const std::string kind = dot ? std::string(name, size_t(dot - name)) : std::string(name);
    IClient* none = nullptr;
    // Passing "Client" makes getComponentFactory skip the client step, which keeps this call from
    // leading back to createClientObject.
    IClientFactoryWrap* wrap =
        dynamic_cast<IClientFactoryWrap*>(getComponentFactory("Client", ClassID(kind.c_str()), localServerInfo, none));
    if (!wrap) {
        // Replaces the more detailed error that lookUp may have set.
        Infra::setLastError(errorClientNotFound);
        return nullptr;
    }
    IClient* client = wrap->getClientInstance(si);
    if (!client)
        Infra::setLastError(errorClientNotExist);
    return client;
}

IClientFactoryWrap* getFactoryWrap(IFactoryUnknown* factory)
{
    WrapRegistry& w = wraps();
    Infra::CMutexGuard g(w.mutex);
    // Refers to the map's own slot, so filling it stores the wrapper. The mutex keeps two threads
    // from making two wrappers for one factory.
    IClientFactoryWrap*& slot = w.map[factory];
    if (!slot)
        slot = new IClientFactoryWrap(factory);
    return slot;
}

} // namespace ClientFactory

// ---------------------------------------------------------------------------------
// Creator registry

namespace {

// The class name becomes part of a file name, so path separators and ".." are refused to keep the
// path within the chosen folder.
bool unsafeModuleName(const char* name)
{
    return std::strchr(name, '/') || std::strchr(name, '\\') || std::strstr(name, "..");
}

// Folder of the module (program or shared library) that holds this code.
std::string ownModuleFolder()
{
    Dl_info info;
    if (!dladdr(reinterpret_cast<void*>(&ownModuleFolder), &info) || !info.dli_fname)
        return std::string();
    std::string path = info.dli_fname;
    if (path.empty() || path[0] != '/') {
        // The main program may be reported by a name relative to a folder that is no longer
        // the current one: ask the kernel.
        char buf[4096];
        // readlink adds no terminating zero, so the string is built from the returned length.
        const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
        if (n <= 0)
            return std::string();
        path.assign(buf, size_t(n));
    }
    const size_t slash = path.rfind('/');
    // Cuts off the file name and the slash before it: "/opt/app/prog" gives "/opt/app".
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Adds an empty entry if there is none. Call it with the mutex held; the reference stays valid
// when other names are added, as map nodes do not move.
ComponentEntry& entryFor(CreatorRegistry& r, const char* className)
{
    return r.map[orEmpty(className)];
}

// A null si matches only objects that were made without a server. Null strings compare as empty
// ones, the same way they were stored.
bool sameServer(const InstanceRecord& rec, const ServerInfo* si)
{
    if (!si)
        return !rec.hasServer;
    return rec.hasServer && rec.ip == orEmpty(si->ip) && rec.port == si->port &&
           rec.userName == orEmpty(si->userName) && rec.fourthField == orEmpty(si->password) &&
           rec.sixthField == si->transport;
}

} // namespace

bool registerComponentCreator(const char* className, ComponentCreator creator)
{
    CreatorRegistry& r = creators();
    Infra::CMutexGuard g(r.mutex);
    auto it = r.map.find(orEmpty(className));
    if (it != r.map.end())
        Infra::logWarn("registerComponentCreator creator for '%s' already exist!\n", orEmpty(className));
    // Sets just the creator, so objects already listed under this name and a loaded module are
    // kept.
    r.map[orEmpty(className)].creator = creator;
    return true;
}

// Finds the creator function in a library named after the class. For "Abc" it loads libAbc.so from
// this module's folder and looks up createAbcObject. Returns null if a step fails.
ComponentCreator getDynamicCreator(const char* className)
{
    className = orEmpty(className);
    CreatorRegistry& r = creators();
    // Callers outside the registry reach the map too; the mutex is re-entrant for the
    // creations that call this while holding it.
    Infra::CMutexGuard g(r.mutex);
    ComponentEntry& entry = entryFor(r, className);
    if (!entry.module) {
        // Only a plain name of a library in our own folder is ever loaded.
        if (!*className || unsafeModuleName(className))
            return nullptr;
        char file[32] = {0};
        std::snprintf(file, sizeof file, "lib%s.so", className);
        const std::string folder = ownModuleFolder();
        if (folder.empty())
            return nullptr;
        const std::string path = folder + "/" + file;
        // RTLD_NOW makes an unresolved symbol fail here instead of at a later call. RTLD_LOCAL
        // keeps the library's symbols from being used to resolve those of others.
        void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!module)
            return nullptr;
        entry.module = module;
    }
    // Holds 31 characters and the end mark. "create" and "Object" take 12 of them, which leaves 19
    // for the class name.
    char proc[32] = {0};
    std::snprintf(proc, sizeof proc, "create%sObject", className);
    void* sym = ::dlsym(entry.module, proc);
    if (!sym) {
        Infra::logError("getDynamicCreator get proc '%s' failed!\n", proc);
        return nullptr;
    }
    ComponentCreator creator;
    // Copies the bits because dlsym returns an object pointer, while a function pointer is needed.
    std::memcpy(&creator, &sym, sizeof creator);
    return creator;
}

// Returns an object of this class for the given server, either a listed one with a reference added
// or a new one. Null means that no creator was found or the creator returned null.
IUnknown* createComponent(const char* className, const ServerInfo* si)
{
    className = orEmpty(className);
    CreatorRegistry& r = creators();
    r.mutex.enter();
    ComponentEntry& entry = entryFor(r, className);
    for (InstanceRecord& rec : entry.instances) {
        if (sameServer(rec, si)) {
            IUnknown* found = rec.object;
            found->addRef();
            r.mutex.leave();
            return found;
        }
    }
    // A registered creator takes precedence; the library is tried only without one.
    // getDynamicCreator enters the same mutex again.
    ComponentCreator creator = entry.creator ? entry.creator : getDynamicCreator(className);
    if (!creator) {
        r.mutex.leave();
        return nullptr;
    }
    // The creator runs unlocked, so other threads can use the registry however long it takes.
    r.mutex.leave();
    IUnknown* object = creator(const_cast<ServerInfo*>(si));
    r.mutex.enter();
    if (object) {
        InstanceRecord rec;
        rec.object = object;
        if (si) {
            rec.hasServer = true;
            rec.ip = orEmpty(si->ip);
            rec.port = si->port;
            rec.userName = orEmpty(si->userName);
            rec.fourthField = orEmpty(si->password);
            rec.sixthField = si->transport;
        }
        // Listed only after the creator has returned, so a search cannot find an unfinished
        // object. The server fields are copied, and si need not outlive the call.
        entryFor(r, className).instances.push_back(rec);
        setComponentClass(object, className, true);
    }
    r.mutex.leave();
    return object;
}

// Makes a new object on each call and passes arg to the creator unchanged. No instance record is
// kept, so the object has to be destroyed with listed set to false.
IUnknown* createUnlistedComponent(const char* className, void* arg)
{
    className = orEmpty(className);
    CreatorRegistry& r = creators();
    r.mutex.enter();
    ComponentEntry& entry = entryFor(r, className);
    ComponentCreator creator = entry.creator ? entry.creator : getDynamicCreator(className);
    r.mutex.leave();
    if (!creator)
        return nullptr;
    IUnknown* object = creator(arg);
    if (object)
        setComponentClass(object, className, false);
    return object;
}

bool destroyComponent(IUnknown* object, const char* className, bool listed)
{
    CreatorRegistry& r = creators();
    r.mutex.enter();
    if (listed) {
        auto pi = r.map.find(orEmpty(className));
        COMP_CHECK_AS(pi != r.map.end(), "pi != s_componentMap.end()");
        auto& instances = pi->second.instances;
        auto pj = instances.begin();
        for (; pj != instances.end(); ++pj)
            if (pj->object == object)
                break;
        // A listed object must have exactly the record that createComponent added; erasing needs a
        // valid position.
        COMP_CHECK_AS(pj != instances.end(), "pj != (*pi).second.instances.end()");
        instances.erase(pj);
    }
    r.mutex.leave();
    // The record is gone by now, so createComponent cannot hand out the object while it is being
    // destroyed. The mutex is open, since destroy() runs the object's own code.
    object->destroy();
    return true;
}

} // namespace Component
} // namespace Orvex
