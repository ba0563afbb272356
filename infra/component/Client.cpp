/*
 * Gives a client its private record, which holds the server copy, login state, activity time and
 * status procedures, and keeps a process-wide list where clients are looked up by kind and server
 * or by id. The factory wrapper searches that list, and on a miss creates a client, attaches the
 * record and adds the client to the list. A successful login moves the state from 0 to 1, and a
 * failed connection check moves it to 2. A timer sweeps out clients that stay in state 0 too long.
 * clientCreateInternal has to run before the other helpers, because they check for the record.
 */
#include "Component/Client.h"
#include "Infra/AtExit.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "ComponentInternal.h"
#include "ComponentLog.h"
#include "Infra/Error.h"
#include "Infra/Mutex.h"
#include "Infra/ReentrantLock.h"
#include "Infra/ThreadSlot.h"
#include "Infra/Timer.h"

namespace Orvex {
namespace Component {

namespace {

// Five minutes. The idle test is strict, so a client last active exactly this long ago stays.
const uint64_t kIdleMilliseconds = 300000;
const int kStatusSlots = 8;

uint64_t defaultClock() { return Infra::CTime::getCurrentMilliSecond(); }
// Atomic because setClientClock may swap the clock while the sweep or another thread reads it.
std::atomic<ClientClock> s_clock{&defaultClock};
uint64_t now() { return s_clock.load()(); }

// Turns a null string into "", so that std::string can be assigned from it and null compares equal
// to an empty field.
const char* orEmpty(const char* s) { return s ? s : ""; }

// Owned copy of a server description.
struct ServerCopy
{
    std::string ip;
    int32_t port = 0;
    std::string userName, password, nonce;
    uint8_t transport = 0, flags = 0;
    std::string clientKind, protocol, url, clientAddress;
    int32_t stream = 0;
    std::string accountKind;
    int32_t rtspPort = 0, option = 0, reserved = 0;
    std::string digestData, loginMethod, extra;

    // Copies the text of each string, so the caller's ServerInfo need not outlive the call. Null
    // strings are stored as empty ones.
    void assign(const ServerInfo& s)
    {
        ip = orEmpty(s.ip);
        port = s.port;
        userName = orEmpty(s.userName);
        password = orEmpty(s.password);
        nonce = orEmpty(s.nonce);
        transport = s.transport;
        flags = s.flags;
        clientKind = orEmpty(s.clientKind);
        protocol = orEmpty(s.protocol);
        url = orEmpty(s.url);
        clientAddress = orEmpty(s.clientAddress);
        stream = s.stream;
        accountKind = orEmpty(s.accountKind);
        rtspPort = s.rtspPort;
        option = s.option;
        reserved = s.reserved;
        digestData = orEmpty(s.digestData);
        loginMethod = orEmpty(s.loginMethod);
        extra = orEmpty(s.extra);
    }

    // Client address, reserved and extra do not tell servers apart.
    bool sameAs(const ServerInfo& s) const
    {
        // Null and "" count as equal on both sides. The stored userName is the one saveUserName
        // may have replaced, so later lookups have to present the saved name to match.
        return ip == orEmpty(s.ip) && port == s.port && userName == orEmpty(s.userName) &&
               password == orEmpty(s.password) && nonce == orEmpty(s.nonce) && transport == s.transport &&
               flags == s.flags && clientKind == orEmpty(s.clientKind) && protocol == orEmpty(s.protocol) &&
               url == orEmpty(s.url) && stream == s.stream && accountKind == orEmpty(s.accountKind) &&
               rtspPort == s.rtspPort && option == s.option && digestData == orEmpty(s.digestData) &&
               loginMethod == orEmpty(s.loginMethod);
    }

    // Lends pointers into this copy instead of duplicating the text. They hold as long as the
    // record lives and the strings stay unchanged; a later saveUserName can invalidate the
    // userName pointer.
    void fill(ServerInfo& s) const
    {
        s.ip = ip.c_str();
        s.port = port;
        s.userName = userName.c_str();
        s.password = password.c_str();
        s.nonce = nonce.c_str();
        s.transport = transport;
        s.flags = flags;
        s.clientKind = clientKind.c_str();
        s.protocol = protocol.c_str();
        s.url = url.c_str();
        s.clientAddress = clientAddress.c_str();
        s.stream = stream;
        s.accountKind = accountKind.c_str();
        s.rtspPort = rtspPort;
        s.option = option;
        s.reserved = reserved;
        s.digestData = digestData.c_str();
        s.loginMethod = loginMethod.c_str();
        s.extra = extra.c_str();
    }
};

// One place for a status procedure. running counts the calls in progress, which lets a detach wait
// until they have ended.
struct StatusSlot
{
    IClient::StatusProc proc;
    bool attached = false;
    int running = 0;
};

// Fixed table of slots guarded by mutex. Detaching leaves a hole in place, so count is the number
// of attached slots and says nothing about where they are.
struct StatusList
{
    int capacity = kStatusSlots;
    int count = 0;
    StatusSlot slots[kStatusSlots];
    Infra::CMutex mutex;
    // Thread that began the latest dispatch, or -1 before the first one. It is not reset
    // afterwards; a waiting detach compares itself with it to avoid waiting for its own call.
    long callingThread = -1;
};

// Holds the id that clientPrepareCall stores for the current thread. It is built on first use, so
// it does not depend on the order of static initialisation.
Infra::CThreadSpecific& callIdSlot()
{
    static Infra::CThreadSpecific slot;
    return slot;
}

// Serialises find-or-create so that two lookups never make two clients for one server.
Infra::CReentrantLock& wrapLock()
{
    // Allocated once and not deleted, so the lock stays usable while static objects are being
    // destroyed.
    static Infra::CReentrantLock* lock = new Infra::CReentrantLock;
    return *lock;
}

struct ReentrantGuard
{
    explicit ReentrantGuard(Infra::CReentrantLock& l) : lock(l) { lock.enter(); }
    ~ReentrantGuard() { lock.leave(); }
    Infra::CReentrantLock& lock;
};

} // namespace

// Private state behind an IClient. It is made by clientCreateInternal and deleted by the client's
// destructor.
struct IClient::Record
{
    std::string kind;
    ServerCopy server;
    bool userNameSaved = false;
    // 0 means created but not logged in, 1 logged in, 2 found broken.
    std::atomic<int32_t> state{0};
    std::mutex timeLock; // login time
    Infra::CTime loginTime;
    std::atomic<uint64_t> lastActivity{0};
    // Set for clients made through the wrapper's create(); it exempts them from the idle sweep.
    bool persistent = false;
    // Becomes 1 at the first hand-out and stays so. The change from 0 to 1 tells lookUp to give
    // back a reference.
    std::atomic<int32_t> inUse{0};
    std::atomic<void*> customData{nullptr};
    StatusList status;
};

#define CLIENT_CHECK(client) \
    COMP_CHECK_AS(client != nullptr && client->m_internal != nullptr, "client != NULL && client->m_internal != NULL")

// ---------------------------------------------------------------------------------
// IClient

IClient::IClient() : m_internal(nullptr) {}

IClient::~IClient() { delete m_internal; }

bool IClient::checkAuthorityString(const char*)
{
    Infra::setLastError(errorNotImplemented);
    return false;
}
bool IClient::reservedCall2(void*, void*)
{
    Infra::setLastError(errorNotImplemented);
    return false;
}
bool IClient::reservedCall3(void*)
{
    Infra::setLastError(errorNotImplemented);
    return false;
}
bool IClient::reservedCall4(void*)
{
    Infra::setLastError(errorNotImplemented);
    return false;
}
bool IClient::reservedCall5()
{
    Infra::setLastError(errorNotImplemented);
    return false;
}
bool IClient::reservedCall6(void*)
{
    Infra::setLastError(errorNotImplemented);
    return false;
}

// A successful attach returns the new number of procedures and errors are negative, hence the test
// against zero.
bool IClient::attachStatusProc(StatusProc proc) { return clientAttachStatusProc(this, proc, placeFirstFree) >= 0; }

// Zero is a success here, since it means that the last procedure was removed. The call does not
// wait, so the procedure may still be running on another thread when this returns.
bool IClient::detachStatusProc(StatusProc proc) { return clientDetachStatusProc(this, proc, false) >= 0; }

bool IClient::getLoginTime(Infra::CTime& time)
{
    COMP_CHECK(m_internal);
    // clientLogin writes the time under the same lock, so a reader does not see a half-written
    // value.
    std::lock_guard<std::mutex> g(m_internal->timeLock);
    time = m_internal->loginTime;
    return true;
}

// Stores the bare pointer without taking ownership. The status procedures receive it as their
// first argument.
void IClient::setCustomData(void* data)
{
    COMP_CHECK(m_internal);
    m_internal->customData.store(data);
}

void* IClient::getCustomData()
{
    COMP_CHECK(m_internal);
    return m_internal->customData.load();
}

bool IClient::getServerInfo(ServerInfo& info)
{
    COMP_CHECK(m_internal);
    m_internal->server.fill(info);
    // An empty user name is only logged; the call still succeeds and info is filled.
    if (m_internal->server.userName.empty())
        Infra::logWarn("[%s:%d] this:%p tid:%d, userName of client is a null string!\n", __FILE__, __LINE__,
                       static_cast<void*>(this), compThreadId());
    return true;
}

bool IClient::saveUserName(const char* name)
{
    COMP_CHECK(m_internal);
    // The first saved name wins. Later calls keep it and still report success, so true does not
    // mean that the given name was stored.
    if (m_internal->userNameSaved) {
        Infra::logWarn("[%s:%d] this:%p tid:%d, username of client has already saved.\n", __FILE__, __LINE__,
                       static_cast<void*>(this), compThreadId());
        return true;
    }
    m_internal->server.userName = orEmpty(name);
    m_internal->userNameSaved = true;
    return true;
}

bool IClient::abort(int value)
{
    COMP_CHECK(m_internal);
    // The procedures run before the disconnect and have returned by the time it starts. The result
    // is that of disconnect() alone.
    clientCallStatusProcs(this, statusAborted, value);
    return disconnect();
}

// ---------------------------------------------------------------------------------
// Status procedures

int clientAttachStatusProc(IClient* client, const IClient::StatusProc& proc, StatusProcPlacement where)
{
    // Returns the new number of attached procedures, or a negative code: -4 for an empty
    // procedure, -5 for one of the any-tag kind, -2 if it is already attached, -3 if the table is
    // full.
    CLIENT_CHECK(client);
    if (proc.empty())
        return -4;
    // An any-tag procedure serves as a pattern for detaching several entries, so it may not be
    // stored as an entry itself.
    if (proc.kind() == IClient::StatusProc::kindAnyTag)
        return -5;
    StatusList& l = client->m_internal->status;
    Infra::CMutexGuard g(l.mutex);
    for (const StatusSlot& s : l.slots)
        if (s.attached && s.proc == proc)
            return -2;
    // Takes the lowest free index, so the slots in front of it are all occupied. The placeFront
    // shift below relies on this.
    int freeSlot = -1;
    for (int i = 0; i < l.capacity; ++i)
        if (!l.slots[i].attached) {
            freeSlot = i;
            break;
        }
    if (freeSlot < 0)
        return -3;
    int target = freeSlot;
    if (where == placeBack) {
        int last = -1;
        for (int i = 0; i < l.capacity; ++i)
            if (l.slots[i].attached)
                last = i;
        // Holes in front of the last entry are left alone: with slots 0, 1 and 3 attached, the new
        // one goes to 4. If slot 7 is taken and 2 is the lowest free one, slots 3 to 7 move to 2
        // to 6 and the new one goes to 7.
        if (last + 1 < l.capacity) {
            target = last + 1;
        } else {
            // move the ones behind the free slot one slot forward
            for (int i = freeSlot; i + 1 < l.capacity; ++i)
                l.slots[i] = l.slots[i + 1];
            target = l.capacity - 1;
        }
    } else if (where == placeFront) {
        // Runs from the back so that no entry is overwritten before it is copied. With slot 2
        // free, slot 1 moves to 2, slot 0 moves to 1, and slot 0 takes the new procedure.
        for (int i = freeSlot; i > 0; --i)
            l.slots[i] = l.slots[i - 1];
        target = 0;
    }
    l.slots[target].proc = proc;
    l.slots[target].attached = true;
    l.slots[target].running = 0;
    return ++l.count;
}

// Removes the first match, or each match when proc is of the any-tag kind. Returns the number
// still attached, -1 if nothing was removed and -4 for an empty procedure.
int clientDetachStatusProc(IClient* client, const IClient::StatusProc& proc, bool wait)
{
    CLIENT_CHECK(client);
    if (proc.empty())
        return -4;
    StatusList& l = client->m_internal->status;
    const bool any = proc.kind() == IClient::StatusProc::kindAnyTag;
    const long self = compThreadId();
    Infra::CMutexGuard g(l.mutex);
    bool found = false;
    for (int i = 0; i < l.capacity; ++i) {
        if (!l.slots[i].attached || !(proc == l.slots[i].proc))
            continue;
        if (wait) {
            // The mutex has to be let go during the pause, because the running call needs it to
            // lower its count. The thread that is dispatching does not wait; a procedure that
            // detaches itself would otherwise wait for its own return.
            while (l.slots[i].running > 0 && l.callingThread != self) {
                l.mutex.leave();
                ::usleep(10000);
                l.mutex.enter();
            }
        }
        // Tested again because the mutex was open during the wait: another thread may have
        // detached the slot already, and count must not drop twice.
        if (l.slots[i].attached) {
            l.slots[i].attached = false;
            l.slots[i].proc = IClient::StatusProc();
            --l.count;
            found = true;
        }
        if (!any)
            break;
    }
    return found ? l.count : -1;
}

// Calls the attached procedures in slot order. The mutex is open during each call, so a procedure
// may attach or detach, and changes to slots not yet reached take effect in this same round.
void clientCallStatusProcs(IClient* client, IClient::Status status, int value)
{
    CLIENT_CHECK(client);
    IClient::Record* r = client->m_internal;
    StatusList& l = r->status;
    l.mutex.enter();
    l.callingThread = compThreadId();
    for (int i = 0; i < l.capacity; ++i) {
        if (!l.slots[i].attached)
            continue;
        // The copy keeps the procedure callable even if its slot is cleared once the mutex is
        // released.
        IClient::StatusProc proc = l.slots[i].proc;
        ++l.slots[i].running;
        l.mutex.leave();
        client->addRef();
        proc(r->customData.load(), ClassID(r->kind.c_str()), TComPtr<IClient>(client), status, value);
        l.mutex.enter();
        // The slot may have been detached and filled anew during the call, which resets running to
        // 0. The test keeps it from going negative.
        if (l.slots[i].running > 0)
            --l.slots[i].running;
    }
    l.mutex.leave();
}

// ---------------------------------------------------------------------------------
// Helpers

void clientCreateInternal(IClient* client, const ClassID& kind, const ServerInfo& server, bool persistent)
{
    COMP_CHECK_AS(client != nullptr && client->m_internal == nullptr, "client != NULL && client->m_internal == NULL");
    IClient::Record* r = new IClient::Record;
    r->kind = orEmpty(kind.name);
    r->server.assign(server);
    r->persistent = persistent;
    // Counts creation as activity, so a new client gets the full idle period before the sweep may
    // take it.
    r->lastActivity.store(now());
    client->m_internal = r;
}

// Refreshes the activity time even if the login fails. The state changes only on success, so a
// failed attempt leaves a new client at 0 and a broken one at 2.
bool clientLogin(IClient* client)
{
    CLIENT_CHECK(client);
    client->m_internal->lastActivity.store(now());
    if (!client->login())
        return false;
    {
        // The time is stored before the state becomes 1, so whoever sees the client logged in also
        // finds its login time.
        std::lock_guard<std::mutex> g(client->m_internal->timeLock);
        client->m_internal->loginTime = Infra::CTime::queryCurrentTime();
    }
    client->m_internal->state.store(1);
    return true;
}

// Asks the client itself and records a break as state 2. A healthy answer does not change the
// state; leaving state 2 takes a successful clientLogin.
bool clientUpdateBroken(IClient* client)
{
    CLIENT_CHECK(client);
    client->m_internal->lastActivity.store(now());
    if (client->checkBroken()) {
        client->m_internal->state.store(2);
        return true;
    }
    return false;
}

bool clientIsCreated(IClient* client)
{
    CLIENT_CHECK(client);
    return client->m_internal->state.load() == 0;
}

bool clientIsLogined(IClient* client)
{
    CLIENT_CHECK(client);
    return client->m_internal->state.load() == 1;
}

bool clientIsBroken(IClient* client)
{
    CLIENT_CHECK(client);
    return client->m_internal->state.load() == 2;
}

// Only a non-persistent client in state 0 can be idle; one that has logged in is kept however
// quiet it is. With last activity at 1000, it is not idle at 301000 but is at 301001.
bool clientIsIdle(IClient* client)
{
    CLIENT_CHECK(client);
    IClient::Record* r = client->m_internal;
    const uint64_t t = now();
    const uint64_t last = r->lastActivity.load();
    // The test t > last comes before the unsigned subtraction, which would wrap to a huge value if
    // the clock went back or activity was recorded just after t was read.
    return r->state.load() == 0 && !r->persistent && t > last && t - last > kIdleMilliseconds;
}

// The exchange returns the earlier mark, so among concurrent callers exactly one gets 0.
long clientGetAndMarkUsing(IClient* client)
{
    CLIENT_CHECK(client);
    return client->m_internal->inUse.exchange(1);
}

bool clientIsSameAs(IClient* client, const ClassID& kind, const ServerInfo& server)
{
    CLIENT_CHECK(client);
    const char* name = orEmpty(kind.name);
    const char* dot = std::strchr(name, '.');
    const size_t n = dot ? size_t(dot - name) : std::strlen(name);
    const std::string& stored = client->m_internal->kind;
    // Only the part of the requested name before its first dot is used. For "Abc.Def", n is 3 and
    // the stored kind has to begin with "Abc".
    return stored.compare(0, n, name, n) == 0 && stored.size() >= n && client->m_internal->server.sameAs(server);
}

// Unlike the lookup by server, this compares the whole kind, including what follows a dot. A
// client that cannot report its id does not match.
bool clientIsSameAs(IClient* client, const ClassID& kind, int id)
{
    CLIENT_CHECK(client);
    if (client->m_internal->kind != orEmpty(kind.name))
        return false;
    int got = -1;
    return client->getClientId(got) && got == id;
}

bool clientPrepareCall(IClient* client)
{
    if (!client)
        return false;
    int id = -1;
    client->getClientId(id);
    // The step through uint32_t keeps the upper half of a 64-bit slot value clear. An id of -1 is
    // stored as 0xFFFFFFFF and turns back into -1 in clientCurrentCallId.
    return callIdSlot().setValue(uintptr_t(uint32_t(id)));
}

// Returns 0 when no value can be read for the calling thread.
int clientCurrentCallId()
{
    uint32_t v = 0;
    if (!callIdSlot().getValue(v))
        return 0;
    return int(v);
}

// Returns the clock used so far, so the caller can put it back. Null selects the default clock.
ClientClock setClientClock(ClientClock clock)
{
    return s_clock.exchange(clock ? clock : &defaultClock);
}

namespace Detail {
int32_t addRefClient(IClient* client) { return client ? addRefObject(client) : 0; }
int32_t releaseClient(IClient* client) { return client ? releaseObject(client) : 0; }
} // namespace Detail

// ---------------------------------------------------------------------------------
// Factory wrapper

IClientFactoryWrap::IClientFactoryWrap(IFactoryUnknown* original)
    : m_original(dynamic_cast<IClient::IFactory*>(original))
{
    // The cast yields null if the wrapped factory is not a client factory. The methods below use
    // m_original without testing it, so the check belongs here.
    COMP_CHECK_AS(m_original != nullptr, "m_original != NULL");
}

const char* IClientFactoryWrap::getClassID() { return m_original->getClassID(); }

IClient* IClientFactoryWrap::create(const ServerInfo& server) { return findOrCreate(server, true); }

IClient* IClientFactoryWrap::getClientInstance(const ServerInfo& server) { return findOrCreate(server, false); }

IClient* IClientFactoryWrap::findClientObject(int id)
{
    return CClientInstanceList::instance()->findClient(ClassID(m_original->getClassID()), id);
}

IClient* IClientFactoryWrap::findOrCreate(const ServerInfo& server, bool persistent)
{
    // Held from the lookup until the client is in the list. The lock is re-entrant, so a factory
    // whose create() comes back here on the same thread does not block itself.
    ReentrantGuard g(wrapLock());
    CClientInstanceList* list = CClientInstanceList::instance();
    const ClassID kind(m_original->getClassID());
    // Broken clients are passed over, so a new client is made beside a broken one. A client that
    // is found gets one more reference for the caller.
    if (IClient* found = list->findClient(kind, server, false, CClientInstanceList::claimAddRef))
        return found;
    IClient* client = m_original->create(server);
    if (!client)
        return nullptr;
    // The record has to exist before the client is marked or listed, since clientGetAndMarkUsing
    // and the list searches read it.
    clientCreateInternal(client, kind, server, persistent);
    if (persistent) {
        // The caller owns the birth reference; a later lookup that finds this client must add
        // one of its own instead of claiming the caller's.
        markObjectCreated(client);
        clientGetAndMarkUsing(client);
    } else {
        markObjectCreated(client);
        // Adds a reference to the birth one. inUse is still 0, so lookUp gives one reference back
        // at the first hand-out.
        addRefObject(client);
    }
    // A duplicate is only reported; the new client is added and returned all the same.
    if (IClient* other = list->findClient(kind, server, false))
        Infra::logError("[%s:%d] this:%p tid:%d, client instance %p has been in CClientInstanceList already.\n",
                        __FILE__, __LINE__, static_cast<void*>(this), compThreadId(), static_cast<void*>(other));
    list->addClientInstance(client);
    clientPrepareCall(client);
    return client;
}

// ---------------------------------------------------------------------------------
// Client factory functions

namespace ClientFactory {

// Broken clients are included, so that the caller can log them in again instead of making new
// ones.
IClient* getClientObject(const ClassID& kind, const ServerInfo& server)
{
    return CClientInstanceList::instance()->findClient(kind, server, true, CClientInstanceList::claimInstance);
}

IClient* getClientObject(const ClassID& kind, int id)
{
    return CClientInstanceList::instance()->findClient(kind, id, CClientInstanceList::claimInstance);
}

int releaseClientObject(IClient* client)
{
    COMP_CHECK_AS(client != nullptr, "client != NULL");
    return CClientInstanceList::instance()->releaseClientInstance(client);
}

} // namespace ClientFactory

// ---------------------------------------------------------------------------------
// Instance list

struct CClientInstanceList::Internal
{
    Infra::CReentrantLock lock;
    // Plain pointers in order of insertion. Adding a client takes no extra reference.
    std::vector<IClient*> clients;
    Infra::CTimer timer{"ClientCheck"};
};

namespace {
std::atomic<CClientInstanceList*> s_list{nullptr};
std::mutex s_listCreation;

void sweep(uint32_t arg)
{
    // Reads the pointer anew on each tick, since the list may not exist any more.
    if (CClientInstanceList* l = s_list.load())
        l->removeIdleClientInstance(arg);
}
} // namespace

CClientInstanceList* CClientInstanceList::instance()
{
    // Fast path without the mutex. The acquire pairs with the release store below, so a thread
    // that sees the pointer also sees the finished list.
    CClientInstanceList* l = s_list.load(std::memory_order_acquire);
    if (l)
        return l;
    std::lock_guard<std::mutex> g(s_listCreation);
    // Another thread may have made the list while this one waited. The mutex already orders this
    // read, so relaxed is enough.
    l = s_list.load(std::memory_order_relaxed);
    if (!l) {
        l = new CClientInstanceList;
        s_list.store(l, std::memory_order_release);
        // Started after the pointer is published, because sweep finds the list through s_list.
        l->m_internal->timer.Start(Infra::CTimer::Proc(&sweep), 0, 60, 0, 60000);
        if (Orvex::Infra::atModuleExit(&CClientInstanceList::destroyInstance) != 0)
            Infra::logInfo("%s:%s atexit failed, line : %d\n", __FILE__,
                           "Orvex::Component::CClientInstanceList::instance", __LINE__);
    }
    return l;
}

CClientInstanceList::CClientInstanceList() : m_internal(new Internal) {}

CClientInstanceList::~CClientInstanceList()
{
    // The clients are dropped, not released: their owners may still be ending.
    m_internal->timer.Stop();
    delete m_internal;
}

// Stops the timer before the pointer is cleared and the list deleted, so that sweeps are not
// started on a dying list. A later instance() call would make a new list.
void CClientInstanceList::destroyInstance()
{
    CClientInstanceList* l = s_list.load();
    if (!l)
        return;
    l->m_internal->timer.Stop();
    s_list.store(nullptr);
    delete l;
}

void CClientInstanceList::addClientInstance(IClient* client)
{
    ReentrantGuard g(m_internal->lock);
    m_internal->clients.push_back(client);
}

int CClientInstanceList::releaseClientInstance(IClient* client)
{
    int n;
    {
        // The count drops and the entry goes under one lock, so a search cannot return a client
        // whose count has just reached zero here.
        ReentrantGuard g(m_internal->lock);
        n = decreaseRefCount(client);
        if (n == 0) {
            auto& v = m_internal->clients;
            auto it = std::find(v.begin(), v.end(), client);
            if (it != v.end())
                v.erase(it);
        }
    }
    // Done outside the lock, as disconnect() and destroy() run the client's own code. After a
    // result of 0 the caller must not use the client again.
    if (n == 0) {
        client->disconnect();
        client->destroy();
    }
    return n;
}

void CClientInstanceList::removeIdleClientInstance(unsigned long)
{
    std::vector<IClient*> idle;
    {
        ReentrantGuard g(m_internal->lock);
        auto& v = m_internal->clients;
        for (auto it = v.begin(); it != v.end();) {
            // A count above one means that somebody besides the base reference still holds the
            // client, so it stays listed.
            if (clientIsIdle(*it) && getRefCount(*it) <= 1) {
                idle.push_back(*it);
                it = v.erase(it);
            } else {
                ++it;
            }
        }
    }
    // These clients have left the list and can no longer be found. The slow calls therefore run
    // without blocking lookups, and a client whose count does not reach zero is left to its
    // holders.
    for (IClient* c : idle) {
        if (decreaseRefCount(c) == 0) {
            c->disconnect();
            c->destroy();
        }
    }
}

namespace {
// Runs while the list lock is held, so releaseClientInstance cannot drop the client between the
// match and the claim. With another claim value the client is returned with its count unchanged.
IClient* claimed(IClient* c, CClientInstanceList::Claim claim)
{
    if (claim == CClientInstanceList::claimInstance)
        markInstanceGot(c);
    else if (claim == CClientInstanceList::claimAddRef)
        c->addRef();
    return c;
}
} // namespace

IClient* CClientInstanceList::findClient(const ClassID& kind, const ServerInfo& server, bool includeBroken,
                                         Claim claim)
{
    ReentrantGuard g(m_internal->lock);
    // The first match in insertion order wins. The broken test comes first and spares the longer
    // comparison of server fields.
    for (IClient* c : m_internal->clients)
        if ((includeBroken || !clientIsBroken(c)) && clientIsSameAs(c, kind, server))
            return claimed(c, claim);
    return nullptr;
}

// Does not look at the state, so a broken client can be returned too.
IClient* CClientInstanceList::findClient(const ClassID& kind, int id, Claim claim)
{
    ReentrantGuard g(m_internal->lock);
    for (IClient* c : m_internal->clients)
        if (clientIsSameAs(c, kind, id))
            return claimed(c, claim);
    return nullptr;
}

int CClientInstanceList::count()
{
    ReentrantGuard g(m_internal->lock);
    return int(m_internal->clients.size());
}

} // namespace Component
} // namespace Orvex
