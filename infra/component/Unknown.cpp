/*
 * Counts references for component objects and ends an object when its last reference goes. The
 * count, the birth-reference flag, the table tie and the class name sit in one record per object.
 * Factory results pass through markObjectCreated or markInstanceGot, which settle who owns the
 * birth reference; later references come from addRef and go through release. At zero, release
 * either takes the object out of its table and calls destroy, or hands a named object to
 * destroyComponent.
 */
#include "Component/Unknown.h"

#include <atomic>
#include <mutex>
#include <string>

#include "Component/Client.h"
#include "Component/ObjectTable.h"
#include "ComponentInternal.h"
#include "ComponentLog.h"
#include "Infra/Error.h"

namespace Orvex {
namespace Component {

IUnknown::IUnknown() : m_record(new Record) {}

IUnknown::~IUnknown()
{
    delete m_record;
}

int32_t IUnknown::addRef()
{
    // Marks the birth reference as claimed, so a later makeInstanceForTable adds a reference
    // instead of handing out the first one again.
    m_record->instanceMade.exchange(1);
    return m_record->refCount.fetch_add(1) + 1;
}

int32_t IUnknown::release()
{
    // Held in a local because the final unlock may run after the object and its record are gone.
    Detail::CObjectTable* table = m_record->table;
    bool locked = false;
    if (table) {
        // The last decrement and the removal are one step for every search of the table.
        table->lock();
        locked = true;
    }
    const int32_t n = m_record->refCount.fetch_sub(1) - 1;
    if (n == 0) {
        if (m_record->className.empty()) {
            if (locked) {
                table->remove(this);
                // Unlocked before destroy, so the implementation's teardown does not run under the
                // table's lock.
                table->unlock();
                locked = false;
            }
            destroy();
        } else {
            // Copied first, since the record holding the string dies with the object.
            const std::string className = m_record->className;
            destroyComponent(this, className.c_str(), m_record->listed);
        }
    }
    if (locked)
        table->unlock();
    return n;
}

int32_t decreaseRefCount(IUnknown* object)
{
    COMP_CHECK(object);
    return object->m_record->refCount.fetch_sub(1) - 1;
}

int32_t getRefCount(IUnknown* object)
{
    COMP_CHECK(object);
    return object->m_record->refCount.load();
}

void setObjectTable(IUnknown* object, Detail::CObjectTable* table)
{
    COMP_CHECK(object);
    // release reads this once on entry; an object tied later than that is neither locked for nor
    // removed by that call.
    object->m_record->table = table;
}

void makeInstanceForTable(IUnknown* object)
{
    COMP_CHECK(object);
    // With a count of 1, the first call finds the flag 0 and leaves 1; a second call finds 1 and
    // raises the count to 2.
    if (object->m_record->instanceMade.exchange(1) == 1)
        object->m_record->refCount.fetch_add(1);
}

IUnknown* markObjectCreated(IUnknown* object)
{
    if (!object) {
        Infra::setLastError(errorCreateObjectFailed);
        return nullptr;
    }
    if (!object->m_record->table)
        object->m_record->instanceMade.exchange(1);
    return object;
}

IUnknown* markInstanceGot(IUnknown* object)
{
    if (!object) {
        Infra::setLastError(errorGetInstanceFailed);
        return nullptr;
    }
    // A tabled object already carries the caller's reference from the table's insert or find;
    // another one here would never be released.
    if (!object->m_record->table)
        makeInstanceForTable(object);
    return object;
}

int32_t addRefObject(IUnknown* object)
{
    // Null is accepted so that empty smart pointers can be copied.
    return object ? object->addRef() : 0;
}

int32_t releaseObject(IUnknown* object)
{
    if (!object)
        return 0;
    if (IClient* client = dynamic_cast<IClient*>(object))
        return ClientFactory::releaseClientObject(client);
    return object->release();
}

void registerComponentErrorTexts()
{
    static std::once_flag once;
    // Concurrent first callers wait here until all the texts are stored.
    std::call_once(once, [] {
        static const struct
        {
            int code;
            const char* text;
        } texts[] = {
            {errorInterfaceNotFound, "Component error: interface not found!"},
            {errorClassNotFound, "Component error: class not found!"},
            {errorClientNotFound, "Component error: client not found!"},
            {errorClientNotExist, "Component error: client not exist!"},
            {errorNotLogin, "Component error: not login yet!"},
            {errorTryingLogin, "Component error: tring login!"},
            {errorUserNameInvalid, "Component error: user's name not valid!"},
            {errorPasswordInvalid, "Component error: password not valid!"},
            {errorPeerBlocked, "Component error: peer has been blocked!"},
            {errorPeerInBlacklist, "Component error: peer in blacklist!"},
            {errorUserNameUsed, "Component error: user's name has been used!"},
            {errorTooManyConnections, "Component error: too many connections!"},
            {errorNoAuthority, "Component error: no authority!"},
            {errorCreateObjectFailed, "Component error: creating object failed!"},
            {errorGetInstanceFailed, "Component error: getting instance failed!"},
            {errorLoginChallenge, "Component error: login challenge!"},
        };
        for (const auto& t : texts)
            Infra::setErrorMessage(t.code, t.text);
    });
}

} // namespace Component
} // namespace Orvex
