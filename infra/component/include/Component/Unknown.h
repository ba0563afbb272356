// Base of every component interface: reference counting and the ties to the singleton
// table and the creator registry that may list the object.
#ifndef ORVEX_COMPONENT_UNKNOWN_H
#define ORVEX_COMPONENT_UNKNOWN_H

#include <cstdint>

#include "Infra/Version.h"

namespace Orvex {
namespace Component {

namespace Detail {
class CObjectTable;
}

class IUnknown
{
public:
    IUnknown();
    virtual ~IUnknown();
    IUnknown(const IUnknown&) = delete;
    IUnknown& operator=(const IUnknown&) = delete;

    // Ends the object (implementations delete themselves); called only by release.
    virtual void destroy() = 0;
    virtual Infra::CBuildVersion getVersion() = 0;
    virtual int32_t addRef();
    // Returns the count after the decrement; at 0 the object has ended.
    virtual int32_t release();

    struct Record;
    Record* m_record;
};

// Decrements without ever ending the object.
int32_t decreaseRefCount(IUnknown* object);
int32_t getRefCount(IUnknown* object);
void setObjectTable(IUnknown* object, Detail::CObjectTable* table);
// Claims the birth reference for the caller, or adds one when it was claimed already.
void makeInstanceForTable(IUnknown* object);
// Results of a factory's create and instance operations pass through these.
IUnknown* markObjectCreated(IUnknown* object);
IUnknown* markInstanceGot(IUnknown* object);
int32_t addRefObject(IUnknown* object);
// Clients go back through the client instance list; other objects are released.
int32_t releaseObject(IUnknown* object);
// Ends an object made by the creator registry.
bool destroyComponent(IUnknown* object, const char* className, bool listed);

// Error codes of the component layer.
enum ComponentError : int32_t
{
    errorInterfaceNotFound = 0x10030000,
    errorClassNotFound = 0x10030001,
    errorClientNotFound = 0x10030002,
    errorClientNotExist = 0x10030003,
    errorNotLogin = 0x10030004,
    errorTryingLogin = 0x10030005,
    errorUserNameInvalid = 0x10030006,
    errorPasswordInvalid = 0x10030007,
    errorPeerBlocked = 0x10030008,
    errorPeerInBlacklist = 0x10030009,
    errorUserNameUsed = 0x1003000a,
    errorTooManyConnections = 0x1003000b,
    errorNoAuthority = 0x1003000c,
    errorCreateObjectFailed = 0x1003000d,
    errorGetInstanceFailed = 0x1003000e,
    errorLoginChallenge = 0x1003000f,
    errorNotImplemented = 0x10030010, // an interface operation the implementation does not provide
};

// Stores the texts of the codes above once per process.
void registerComponentErrorTexts();

} // namespace Component
} // namespace Orvex

#endif
