// Connections to remote component servers: the client interface, its record and helpers,
// the factory wrapper that shares one client per server, and the process-wide client list.
#ifndef ORVEX_COMPONENT_CLIENT_H
#define ORVEX_COMPONENT_CLIENT_H

#include <cstdint>

#include "Component/ComPtr.h"
#include "Component/Factory.h"
#include "Component/ServerInfo.h"
#include "Component/Unknown.h"
#include "Infra/Function.h"
#include "Infra/Time.h"

namespace Orvex {
namespace Component {

class IClient : public IUnknown
{
public:
    enum Status : int32_t
    {
        statusNormal = 0,
        statusLogined = 1,
        statusAborted = 2, // passed by abort()
    };
    // (custom data, client kind, the client, status, number)
    typedef Infra::TFunction5<void, void*, ClassID, TComPtr<IClient>, Status, int> StatusProc;

    // The factory of one client kind; registered under the interface name "Client".
    class IFactory : public IFactoryUnknown
    {
    public:
        // A new, unconnected client.
        virtual IClient* create(const ServerInfo& server) = 0;
    };

    static const char* interfaceName() { return "Client"; }

    IClient();
    ~IClient() override;

    virtual bool checkBroken() = 0;
    virtual bool login() = 0;
    virtual bool disconnect() = 0;
    virtual bool getClientId(int& id) = 0;

    // Remote operations a client kind may provide; the defaults set the last error 0x10030010
    // and return false.
    virtual bool checkAuthorityString(const char* authority);
    virtual bool reservedCall2(void* first, void* second);
    virtual bool reservedCall3(void* arg);
    virtual bool reservedCall4(void* arg);
    virtual bool reservedCall5();
    virtual bool reservedCall6(void* arg);

    // True when the list took it (first free of 8 slots).
    virtual bool attachStatusProc(StatusProc proc);
    // True when it was attached; does not wait for a running call.
    virtual bool detachStatusProc(StatusProc proc);

    bool getLoginTime(Infra::CTime& time);
    void setCustomData(void* data);
    void* getCustomData();
    // Texts point into the client's own copy and stay valid while the client lives.
    bool getServerInfo(ServerInfo& info);
    bool saveUserName(const char* name);
    // Tells every status procedure (status 2, value), then disconnects.
    bool abort(int value);

    struct Record;
    Record* m_internal;
};

// Placement of a status procedure in its client's list.
enum StatusProcPlacement
{
    placeFirstFree = 0,
    placeBack = 1,  // behind the attached ones
    placeFront = 2, // before the attached ones
};
// Attach: new count, -2 already attached, -3 no slot free, -4 empty, -5 "any tag" delegate.
int clientAttachStatusProc(IClient* client, const IClient::StatusProc& proc, StatusProcPlacement where);
// Detach: new count, -1 not found, -4 empty. With wait, waits for calls running through the slot
// (unless the caller is the thread calling the procedures).
int clientDetachStatusProc(IClient* client, const IClient::StatusProc& proc, bool wait);
// Calls every attached procedure in slot order, outside the list's lock.
void clientCallStatusProcs(IClient* client, IClient::Status status, int value);

void clientCreateInternal(IClient* client, const ClassID& kind, const ServerInfo& server, bool persistent);
bool clientLogin(IClient* client);
bool clientUpdateBroken(IClient* client);
bool clientIsCreated(IClient* client);
bool clientIsLogined(IClient* client);
bool clientIsBroken(IClient* client);
// Never logged in, not persistent and quiet for more than 300000 ms.
bool clientIsIdle(IClient* client);
long clientGetAndMarkUsing(IClient* client);
bool clientIsSameAs(IClient* client, const ClassID& kind, const ServerInfo& server);
bool clientIsSameAs(IClient* client, const ClassID& kind, int id);
bool clientPrepareCall(IClient* client);
int clientCurrentCallId();

// Millisecond clock of the client layer (last activity, idle test). Defaults to
// CTime::getCurrentMilliSecond; returns the previous clock.
typedef uint64_t (*ClientClock)();
ClientClock setClientClock(ClientClock clock);

// Wraps a registered client factory; one client per kind and server is shared.
class IClientFactoryWrap : public IClient::IFactory
{
public:
    explicit IClientFactoryWrap(IFactoryUnknown* original);
    const char* getClassID() override;
    // A persistent client, marked in use at once.
    IClient* create(const ServerInfo& server) override;
    // The form the registry uses: a swept-when-idle client.
    IClient* getClientInstance(const ServerInfo& server);
    // The listed client of this kind with that id, without a reference.
    IClient* findClientObject(int id);

private:
    IClient* findOrCreate(const ServerInfo& server, bool persistent);
    IClient::IFactory* m_original;
};

namespace ClientFactory {
IClient* createClientObject(const ClassID& cid, const ServerInfo& si);
IClientFactoryWrap* getFactoryWrap(IFactoryUnknown* factory);
IClient* getClientObject(const ClassID& kind, const ServerInfo& server);
IClient* getClientObject(const ClassID& kind, int id);
int releaseClientObject(IClient* client);
} // namespace ClientFactory

class CClientInstanceList
{
public:
    static CClientInstanceList* instance();

    void addClientInstance(IClient* client);
    int releaseClientInstance(IClient* client);
    // The sweep of the "ClientCheck" timer.
    void removeIdleClientInstance(unsigned long arg);

    // How a found client is handed out: as is, claimed (markInstanceGot) or with a reference
    // added; the claim happens under the list's lock.
    enum Claim { claimNone, claimInstance, claimAddRef };
    // First listed client that is not broken (or any, with includeBroken) and matches.
    IClient* findClient(const ClassID& kind, const ServerInfo& server, bool includeBroken, Claim claim = claimNone);
    IClient* findClient(const ClassID& kind, int id, Claim claim = claimNone);
    int count();

private:
    CClientInstanceList();
    ~CClientInstanceList();
    static void destroyInstance();

    struct Internal;
    Internal* m_internal;
};

} // namespace Component
} // namespace Orvex

#endif
