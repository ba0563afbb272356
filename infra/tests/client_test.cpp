// Remote component clients, with a fake client kind "Fake".
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "Component/Component.h"
#include "Infra/Error.h"
#include "Infra/Log.h"

using namespace Orvex::Component;
using Orvex::Infra::CBuildVersion;
using Orvex::Infra::getLastError;
using Orvex::Infra::setLastError;

namespace {

// Time as the client code sees it. It is shared by the whole program and only moves forward, so
// tests add to it and must not rely on its absolute value.
std::atomic<uint64_t> s_now{1000};
uint64_t fakeClock() { return s_now.load(); }

// Ordered log of disconnects and destructions, written by the fakes and compared as a whole by the
// tests. SetUp empties it, because it outlives each fixture.
std::vector<std::string>& events()
{
    static std::vector<std::string> e;
    return e;
}

// Ids keep rising across tests, so no two fake clients of one run share an id.
int s_nextId = 100;

// Client whose answers are set through public fields: a test flips loginResult or broken, and
// reads the counters to see how often the code under test called in.
class FakeClient : public IClient
{
public:
    bool loginResult = true;
    bool broken = false;
    int logins = 0, disconnects = 0;
    int id = s_nextId++;

    void destroy() override
    {
        // The entry is written before the delete, so the log shows when destruction happened even
        // though the object is gone.
        events().push_back("destroy client");
        delete this;
    }
    CBuildVersion getVersion() override { return CBuildVersion("Fake", 1, 0, 0, "1", "Jan  1 2020"); }
    bool checkBroken() override { return broken; }
    bool login() override
    {
        ++logins;
        return loginResult;
    }
    bool disconnect() override
    {
        ++disconnects;
        events().push_back("disconnect");
        return true;
    }
    bool getClientId(int& out) override
    {
        out = id;
        return true;
    }
};

// Logins fail for servers whose user name is "nobody".
class FakeClientFactory : public IClient::IFactory
{
public:
    // Registration lasts as long as the object. The fixture holds one as a member and gtest builds
    // a fixture per test, so each test registers and unregisters the kind afresh.
    FakeClientFactory() { registerFactory("Client"); }
    ~FakeClientFactory() override { unregisterFactory("Client"); }
    const char* getClassID() override { return "Fake"; }
    // Two ways to fail are chosen by the server description: the address "refuse" yields no client
    // at all, while the user "nobody" yields a client whose login fails. Null strings are checked
    // first because std::string cannot be built from a null pointer.
    IClient* create(const ServerInfo& si) override
    {
        if (si.ip && std::string(si.ip) == "refuse")
            return nullptr;
        FakeClient* c = new FakeClient;
        c->loginResult = !(si.userName && std::string(si.userName) == "nobody");
        return c;
    }
};

// A component reached through a "Fake" client.
class IEcho : public IUnknown
{
public:
    static const char* interfaceName() { return "Echo"; }
    class IFactory : public IFactoryUnknown
    {
    public:
        virtual IEcho* create() = 0;
    };
    virtual int callId() = 0;
};

class Echo : public IEcho
{
public:
    void destroy() override
    {
        events().push_back("destroy echo");
        delete this;
    }
    CBuildVersion getVersion() override { return CBuildVersion(); }
    // Reports the call id in force while the method runs, which lets a test see whether calling
    // through the smart pointer set it to the client's own id.
    int callId() override { return clientCurrentCallId(); }
};

class EchoFactory : public IEcho::IFactory
{
public:
    EchoFactory() { registerFactory("Echo"); }
    ~EchoFactory() override { unregisterFactory("Echo"); }
    // The part before the dot is the client kind, so looking up this class goes through a client
    // made by FakeClientFactory.
    const char* getClassID() override { return "Fake.Echo"; }
    IEcho* create() override { return new Echo; }
};

class ClientTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The clock is installed before the test body creates clients, so their idle times are
        // measured on s_now.
        setClientClock(&fakeClock);
        events().clear();
        server.ip = "192.0.2.7";
        server.port = 554;
        server.userName = "admin";
        server.password = "secret";
    }
    void TearDown() override { setClientClock(nullptr); }

    // Looks up the Echo factory through a client for si and returns that client, or null when the
    // lookup fails. A non-null result carries one reference that the caller must release. The
    // check accepts a null factory, since several tests expect failure.
    FakeClient* lookup(const ServerInfo& si)
    {
        IClient* client = nullptr;
        IFactoryUnknown* f = getComponentFactory("Echo", ClassID("Fake.Echo"), si, client);
        EXPECT_EQ(f, f ? static_cast<IFactoryUnknown*>(&echoFactory) : nullptr);
        return static_cast<FakeClient*>(client);
    }

    FakeClientFactory clientFactory;
    EchoFactory echoFactory;
    ServerInfo server;
};

} // namespace

TEST_F(ClientTest, OneClientPerKindAndServer)
{
    FakeClient* a = lookup(server);
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(clientIsLogined(a));
    // A successful lookup has already logged the client in, exactly once.
    EXPECT_EQ(a->logins, 1);
    EXPECT_EQ(getRefCount(a), 1); // the lookup's reference, handed to the caller
    FakeClient* b = lookup(server);
    EXPECT_EQ(b, a);
    EXPECT_EQ(getRefCount(a), 2);

    // fields that do not tell servers apart
    ServerInfo same = server;
    // Address of the caller, reserved and extra are left out of the comparison, so this lookup
    // must return the same client and raise its count to 3.
    same.clientAddress = "198.51.100.1";
    same.reserved = 9;
    same.extra = "x";
    EXPECT_EQ(lookup(same), a);
    ServerInfo other = server;
    // The stream number does tell servers apart, so this lookup needs a second client.
    other.stream = 1;
    FakeClient* c = lookup(other);
    EXPECT_NE(c, a);

    // the last reference of a listed client: out of the list, disconnect and destroy once
    for (int i = 0; i < 3; ++i)
        releaseObject(a);
    // Three lookups returned a, so three releases end it. The other client has a single reference
    // and goes with this one.
    releaseObject(c);
    EXPECT_EQ(events(), (std::vector<std::string>{"disconnect", "destroy client", "disconnect", "destroy client"}));
    // With its last reference gone the client is no longer listed, and asking for it does not
    // create a new one.
    EXPECT_EQ(ClientFactory::getClientObject(ClassID("Fake"), server), nullptr);
}

TEST_F(ClientTest, BrokenClientIsReplacedByTheWrapperButStillFound)
{
    IClient* none = nullptr;
    // Asking for the interface "Client" yields a wrapper around the registered factory instead of
    // the factory itself. No client is needed to reach it, so the output pointer stays null.
    IClientFactoryWrap* wrap =
        dynamic_cast<IClientFactoryWrap*>(getComponentFactory("Client", ClassID("Fake"), server, none));
    ASSERT_NE(wrap, nullptr);
    EXPECT_EQ(none, nullptr);
    IClientFactoryWrap* again =
        dynamic_cast<IClientFactoryWrap*>(getComponentFactory("Client", ClassID("Fake"), localServerInfo, none));
    // The server description plays no part in finding the wrapper: both lookups give the same
    // object.
    EXPECT_EQ(again, wrap);

    FakeClient* a = static_cast<FakeClient*>(wrap->getClientInstance(server));
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(clientIsCreated(a));
    EXPECT_EQ(static_cast<FakeClient*>(wrap->getClientInstance(server)), a);
    a->broken = true;
    // Setting the field alone is not enough for the record; this call asks checkBroken and stores
    // the answer that clientIsBroken then reports.
    EXPECT_TRUE(clientUpdateBroken(a));
    EXPECT_TRUE(clientIsBroken(a));
    FakeClient* b = static_cast<FakeClient*>(wrap->getClientInstance(server));
    EXPECT_NE(b, a);
    // Only the kind before the dot matters for finding a client. The broken one is still listed
    // and is returned ahead of its replacement.
    IClient* found = ClientFactory::getClientObject(ClassID("Fake.Anything"), server);
    EXPECT_EQ(found, a);
    EXPECT_EQ(wrap->findClientObject(a->id), a);
    // Fake ids start at 100, so a negative id matches no client.
    EXPECT_EQ(wrap->findClientObject(-5), nullptr);

    // The calls above added several references, so the loop releases until the count reaches zero.
    while (releaseObject(a) > 0) {
    }
    while (releaseObject(b) > 0) {
    }
}

TEST_F(ClientTest, RegistryLogsBrokenClientsInAgain)
{
    FakeClient* a = lookup(server);
    ASSERT_NE(a, nullptr);
    a->broken = true;
    // Unlike the wrapper, the registry keeps the broken client and logs it in again, so the
    // pointer stays the same and the login count goes from 1 to 2.
    EXPECT_EQ(lookup(server), a); // re-login
    EXPECT_EQ(a->logins, 2);
    EXPECT_TRUE(clientIsLogined(a));
    a->loginResult = false;
    Orvex::Infra::setLogLevel(3);
    EXPECT_EQ(lookup(server), nullptr); // broken again, re-login refused
    // Two lookups succeeded and each left a reference. The refused one gave its own back.
    EXPECT_EQ(getRefCount(a), 2);
    releaseObject(a);
    releaseObject(a);
}

TEST_F(ClientTest, FailuresToGetAClient)
{
    setLastError(0);
    ServerInfo refused = server;
    refused.ip = "refuse";
    EXPECT_EQ(lookup(refused), nullptr);
    // The kind is known but its factory returned null, which has a different code from an unknown
    // kind.
    EXPECT_EQ(getLastError(), 0x10030003);

    IClient* client = nullptr;
    // No client factory is registered for the kind "Ghost", so the lookup ends before any client
    // is created.
    EXPECT_EQ(getComponentFactory("Echo", ClassID("Ghost.Echo"), server, client), nullptr);
    EXPECT_EQ(getLastError(), 0x10030002);

    // A description equal to the local one but stored elsewhere names a server.
    ServerInfo lookalike;
    FakeClient* c = lookup(lookalike);
    ASSERT_NE(c, nullptr);
    releaseObject(c);

    // Login refused: no factory; the client stays listed until the sweep takes it.
    ServerInfo nobody = server;
    nobody.userName = "nobody";
    EXPECT_EQ(lookup(nobody), nullptr);
    // The lookup failed but the client exists, in the created state and without a login. This call
    // adds a reference, released below so that the sweep may take the client.
    IClient* idle = ClientFactory::getClientObject(ClassID("Fake"), nobody);
    ASSERT_NE(idle, nullptr);
    EXPECT_TRUE(clientIsCreated(idle));
    releaseObject(idle);

    events().clear();
    // The idle limit is exclusive: at exactly 300000 the client stays, and at 300001 it goes.
    // Finding and releasing it in between does not restart the count, since a single further tick
    // is enough.
    s_now += 300000;
    CClientInstanceList::instance()->removeIdleClientInstance(0);
    IClient* still = ClientFactory::getClientObject(ClassID("Fake"), nobody);
    EXPECT_EQ(still, idle) << "swept too early";
    releaseObject(still);
    s_now += 1;
    CClientInstanceList::instance()->removeIdleClientInstance(0);
    EXPECT_EQ(ClientFactory::getClientObject(ClassID("Fake"), nobody), nullptr);
    EXPECT_EQ(events(), (std::vector<std::string>{"disconnect", "destroy client"}));
}

TEST_F(ClientTest, LoggedInAndPersistentClientsAreNeverSwept)
{
    IClient* none = nullptr;
    IClientFactoryWrap* wrap =
        dynamic_cast<IClientFactoryWrap*>(getComponentFactory("Client", ClassID("Fake"), localServerInfo, none));
    ASSERT_NE(wrap, nullptr);
    // A client made directly through the wrapper counts as persistent and is not idle however long
    // it waits.
    IClient* persistent = wrap->create(server);
    ServerInfo second = server;
    // Another port makes this a separate client, one that is kept because it is logged in.
    second.port = 8554;
    FakeClient* logged = lookup(second);
    ASSERT_NE(logged, nullptr);
    s_now += 10 * 300000;
    EXPECT_FALSE(clientIsIdle(persistent));
    EXPECT_FALSE(clientIsIdle(logged));
    CClientInstanceList::instance()->removeIdleClientInstance(0);
    EXPECT_TRUE(events().empty());
    // A result of 0 shows that the test held the only reference, so the sweep list owns none.
    EXPECT_EQ(releaseObject(persistent), 0);
    EXPECT_EQ(releaseObject(logged), 0);
}

TEST_F(ClientTest, RemoteComponentPointerPreparesCallsAndReleasesInOrder)
{
    {
        TComPtr<IEcho> echo = createComponentObject<IEcho>(ClassID("Fake.Echo"), server);
        ASSERT_TRUE(echo.valid());
        ASSERT_NE(echo.getClient(), nullptr);
        FakeClient* c = static_cast<FakeClient*>(echo.getClient());
        // The arrow operator prepares the call, so the id seen inside the method is that of the
        // client behind the pointer.
        EXPECT_EQ(echo->callId(), c->id);
        TComPtr<IEcho> copy(echo);
        // Each copy of the pointer holds its own client reference, so two pointers give a count of
        // 2.
        EXPECT_EQ(getRefCount(c), 2);
    }
    // The component is destroyed before its client is disconnected, so it can still rely on the
    // client while it is being torn down.
    EXPECT_EQ(events(), (std::vector<std::string>{"destroy echo", "disconnect", "destroy client"}));
}

namespace {

// Records status callbacks as text. onA writes out each argument, while onB keeps only the status
// and value, so the two can be told apart when attached to one object.
struct StatusSeen
{
    std::vector<std::string> calls;
    void onA(void* data, ClassID kind, TComPtr<IClient> client, IClient::Status s, int v)
    {
        // For example, status 2 with value 7, custom data set and a live client gives "A data Fake
        // 2 7 client".
        calls.push_back(std::string("A ") + (data ? "data " : "") + kind.name + " " + std::to_string(int(s)) + " " +
                        std::to_string(v) + (client.valid() ? " client" : ""));
    }
    void onB(void*, ClassID, TComPtr<IClient>, IClient::Status s, int v)
    {
        calls.push_back("B " + std::to_string(int(s)) + " " + std::to_string(v));
    }
};

} // namespace

TEST_F(ClientTest, StatusProceduresAndAbort)
{
    IClient* none = nullptr;
    IClientFactoryWrap* wrap =
        dynamic_cast<IClientFactoryWrap*>(getComponentFactory("Client", ClassID("Fake"), localServerInfo, none));
    FakeClient* c = static_cast<FakeClient*>(wrap->create(server));
    ASSERT_NE(c, nullptr);
    StatusSeen seen[9];
    // The custom data comes back as the first callback argument, which onA notes as "data".
    c->setCustomData(&seen[0]);
    EXPECT_TRUE(c->attachStatusProc(IClient::StatusProc(&StatusSeen::onA, &seen[0])));
    // A procedure is identified by method and object together. The same pair is refused, while onB
    // on the same object counts as a new one.
    EXPECT_FALSE(c->attachStatusProc(IClient::StatusProc(&StatusSeen::onA, &seen[0])));
    EXPECT_TRUE(c->attachStatusProc(IClient::StatusProc(&StatusSeen::onB, &seen[0])));
    // Two procedures are attached already, and these six bring the total to the limit of eight.
    for (int i = 1; i < 7; ++i)
        EXPECT_TRUE(c->attachStatusProc(IClient::StatusProc(&StatusSeen::onB, &seen[i])));
    EXPECT_FALSE(c->attachStatusProc(IClient::StatusProc(&StatusSeen::onB, &seen[8]))); // ninth
    EXPECT_FALSE(c->attachStatusProc(IClient::StatusProc()));
    // The method is attached, but not for this object, so nothing matches.
    EXPECT_FALSE(c->detachStatusProc(IClient::StatusProc(&StatusSeen::onA, &seen[8])));
    EXPECT_TRUE(c->detachStatusProc(IClient::StatusProc(&StatusSeen::onB, &seen[6])));

    // Aborting disconnects once and passes its argument to each attached procedure, in the order
    // of attachment. The detached seen[6] hears nothing.
    EXPECT_TRUE(c->abort(7));
    EXPECT_EQ(c->disconnects, 1);
    EXPECT_EQ(seen[0].calls, (std::vector<std::string>{"A data Fake 2 7 client", "B 2 7"}));
    for (int i = 1; i < 6; ++i)
        EXPECT_EQ(seen[i].calls, (std::vector<std::string>{"B 2 7"}));
    EXPECT_TRUE(seen[6].calls.empty());
    // The callbacks received the client in counted pointers, and those references have all been
    // returned.
    EXPECT_EQ(getRefCount(c), 1);

    // front placement puts a procedure before the attached ones
    StatusSeen first;
    // The result is the number of procedures after the call: seven survived the abort and this is
    // the eighth. A duplicate gives -2, an empty procedure -4, and detaching returns what remains,
    // 7.
    EXPECT_EQ(clientAttachStatusProc(c, IClient::StatusProc(&StatusSeen::onA, &first), placeFront), 8);
    EXPECT_EQ(clientAttachStatusProc(c, IClient::StatusProc(&StatusSeen::onA, &first), placeFront), -2);
    EXPECT_EQ(clientDetachStatusProc(c, IClient::StatusProc(&StatusSeen::onA, &first), true), 7);
    EXPECT_EQ(clientDetachStatusProc(c, IClient::StatusProc(), true), -4);
    releaseObject(c);
}

TEST_F(ClientTest, RecordAndReservedOperations)
{
    IClient* none = nullptr;
    IClientFactoryWrap* wrap =
        dynamic_cast<IClientFactoryWrap*>(getComponentFactory("Client", ClassID("Fake"), localServerInfo, none));
    ServerInfo nameless = server;
    nameless.userName = nullptr;
    IClient* c = wrap->create(nameless);
    ServerInfo info;
    EXPECT_TRUE(c->getServerInfo(info));
    EXPECT_STREQ(info.ip, "192.0.2.7");
    EXPECT_EQ(info.port, 554);
    EXPECT_STREQ(info.password, "secret");
    // Strings that were null in the description come back as empty strings, so callers can read
    // them without a null check.
    EXPECT_STREQ(info.userName, "");
    EXPECT_STREQ(info.url, "");
    EXPECT_TRUE(c->saveUserName("first"));
    // A name is stored only while none is set. The second call still returns true, but the first
    // name stays.
    EXPECT_TRUE(c->saveUserName("second"));
    EXPECT_TRUE(c->getServerInfo(info));
    EXPECT_STREQ(info.userName, "first");

    setLastError(0);
    // FakeClient does not override this operation or the reserved ones, so the defaults run: they
    // return false and set the "not implemented" code.
    EXPECT_FALSE(c->checkAuthorityString("Monitor_01"));
    EXPECT_EQ(getLastError(), 0x10030010);
    const bool results[] = {c->reservedCall2(nullptr, nullptr), c->reservedCall3(nullptr),
                            c->reservedCall4(nullptr), c->reservedCall5(), c->reservedCall6(nullptr)};
    for (bool r : results)
        EXPECT_FALSE(r);
    EXPECT_EQ(getLastError(), 0x10030010);

    EXPECT_EQ(clientGetAndMarkUsing(c), 1); // persistent clients are in use from the start
    int id = -1;
    c->getClientId(id);
    IClient* byId = nullptr;
    // This overload finds the client by its id. The client is found, but the Echo interface has no
    // class named just "Fake", hence the class error and not a client error.
    EXPECT_EQ(getComponentFactory("Echo", ClassID("Fake"), id, byId), nullptr); // class "Fake" not an Echo class
    EXPECT_EQ(getLastError(), 0x10030001);
    EXPECT_EQ(getRefCount(c), 1); // the lookup added and gave back its own reference
    EXPECT_EQ(getComponentFactory("Echo", ClassID("Fake.Echo"), 12345, byId), nullptr);
    releaseObject(c);
}

// Each statement runs in a child process that must die with the given text in its error output, so
// the failed check does not end the test program.
TEST(ClientDeathTest, HelpersNeedAClientWithItsRecord)
{
    EXPECT_DEATH(clientIsCreated(nullptr), "m_internal");
    EXPECT_DEATH(ClientFactory::releaseClientObject(nullptr), "client != NULL");
}
