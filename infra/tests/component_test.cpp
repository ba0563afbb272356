// Component objects, the singleton table, the factory registry and the creator registry.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "Component/Component.h"
#include "Infra/Error.h"
#include "Infra/Log.h"

using namespace Orvex::Component;
using Orvex::Infra::CBuildVersion;
using Orvex::Infra::getLastError;
using Orvex::Infra::setLastError;

namespace {

// Counts destroyed Gadget and Stream objects. Tests that read it set it to zero first; it is
// atomic because the threaded test destroys objects concurrently.
std::atomic<int> s_destroyed{0};

// A component interface with one operation its implementation may leave out.
class IGadget : public IUnknown
{
public:
    static const char* interfaceName() { return "Gadget"; }
    class IFactory : public IFactoryUnknown
    {
    public:
        virtual IGadget* create(const std::string& name) = 0;
    };
    virtual std::string name() { return std::string(); }
    // Default for implementations that leave the operation out: it fails and says so through the
    // last error. Gadget does not override it.
    virtual bool tune(int)
    {
        setLastError(errorNotImplemented);
        return false;
    }
};

class Gadget : public IGadget
{
public:
    explicit Gadget(const std::string& n = std::string()) : m_name(n) {}
    void destroy() override
    {
        ++s_destroyed;
        delete this;
    }
    CBuildVersion getVersion() override { return CBuildVersion("Gadget", 1, 2, 3, "$Rev: 7 $", "Jan  2 2020"); }
    std::string name() override { return m_name; }

private:
    std::string m_name;
};

class GadgetFactory : public IGadget::IFactory
{
public:
    // The class id is kept as a bare pointer, so it must outlive the factory; string literals do.
    // With fail set, the factory is found as usual but create returns null.
    explicit GadgetFactory(const char* cid, bool fail = false) : m_cid(cid), m_fail(fail)
    {
        registerFactory("Gadget");
    }
    ~GadgetFactory() override { unregisterFactory("Gadget"); }
    const char* getClassID() override { return m_cid; }
    IGadget* create(const std::string& name) override { return m_fail ? nullptr : new Gadget(name); }

private:
    const char* m_cid;
    bool m_fail;
};

// A factory registered under the interface name but of another type.
class StrayFactory : public IFactoryUnknown
{
public:
    StrayFactory() { registerFactory("Gadget"); }
    ~StrayFactory() override { unregisterFactory("Gadget"); }
    const char* getClassID() override { return "Stray"; }
};

} // namespace

// ---------------------------------------------------------------------------------
// Reference counting

TEST(ComponentObject, BirthReferenceIsClaimedOnce)
{
    s_destroyed = 0;
    Gadget* g = new Gadget;
    // A new object already counts one reference. The first claim takes it over without raising the
    // count, so object creation ends at 1 and not 2.
    EXPECT_EQ(getRefCount(g), 1);
    EXPECT_EQ(markObjectCreated(g), g);
    EXPECT_EQ(getRefCount(g), 1);
    EXPECT_EQ(g->addRef(), 2);
    EXPECT_EQ(g->release(), 1);

    Gadget* s = new Gadget;
    markInstanceGot(s);
    EXPECT_EQ(getRefCount(s), 1);
    // The first call claimed the birth reference; a second getter has nothing left to claim and
    // adds its own.
    markInstanceGot(s);
    EXPECT_EQ(getRefCount(s), 2);

    Gadget* a = new Gadget;
    EXPECT_EQ(a->addRef(), 2);
    // The count was already raised to 2 by addRef, so preparing the object for a table adds a
    // third reference.
    makeInstanceForTable(a);
    EXPECT_EQ(getRefCount(a), 3);

    EXPECT_EQ(decreaseRefCount(a), 2);
    EXPECT_EQ(decreaseRefCount(a), 1);
    EXPECT_EQ(decreaseRefCount(a), 0);
    EXPECT_EQ(s_destroyed.load(), 0); // decreaseRefCount never ends an object
    // The count reached zero without destruction, so the test has to end the object itself.
    a->destroy();

    EXPECT_EQ(s->release(), 1);
    EXPECT_EQ(releaseObject(s), 0);
    EXPECT_EQ(g->release(), 0);
    // One was destroyed by hand and two by their last release.
    EXPECT_EQ(s_destroyed.load(), 3);

    // Null is accepted here and counts as zero references, unlike in the two helpers of the death
    // test below.
    EXPECT_EQ(addRefObject(nullptr), 0);
    EXPECT_EQ(releaseObject(nullptr), 0);
    setLastError(0);
    EXPECT_EQ(markObjectCreated(nullptr), nullptr);
    // Creating and getting report null with different codes, so a caller can tell which step
    // failed.
    EXPECT_EQ(getLastError(), 0x1003000d);
    EXPECT_EQ(markInstanceGot(nullptr), nullptr);
    EXPECT_EQ(getLastError(), 0x1003000e);
}

TEST(ComponentObjectDeathTest, NullObjectsFailTheCheck)
{
    EXPECT_DEATH(decreaseRefCount(nullptr), "object");
    EXPECT_DEATH(makeInstanceForTable(nullptr), "object");
}

// ---------------------------------------------------------------------------------
// Singleton table

namespace {

// Object with a fixed integer key. The key cannot change after construction, so an entry stays
// findable for as long as it is listed.
class Stream : public IUnknown
{
public:
    explicit Stream(int key) : m_key(key) {}
    int getKey() const { return m_key; }
    void destroy() override
    {
        ++s_destroyed;
        delete this;
    }
    CBuildVersion getVersion() override { return CBuildVersion(); }

private:
    int m_key;
};

// The instance operation of a singleton factory.
struct StreamFactory
{
    Detail::CObjectTable table;
    bool fail = false;
    Stream* get(int key)
    {
        // The lock spans the search, the creation and the insertion. If it were dropped between
        // them, two threads could both miss the key and create two objects for it.
        table.lock();
        Detail::key_wrapper<Stream, int> k(key);
        IUnknown* o = table.find(k);
        if (!o) {
            o = fail ? nullptr : new Stream(key);
            // A null object must not enter the table; the size check after a failed get relies on
            // this.
            if (o)
                table.insert(o);
        }
        table.unlock();
        // A new object hands over its birth reference here, while one found in the table gains
        // another. For null, this call sets the last error.
        return static_cast<Stream*>(markInstanceGot(o));
    }
    unsigned size()
    {
        table.lock();
        unsigned n = table.size();
        table.unlock();
        return n;
    }
};

} // namespace

TEST(ObjectTable, OneObjectPerKeyWhileItLives)
{
    s_destroyed = 0;
    StreamFactory f;
    Stream* a = f.get(1);
    EXPECT_EQ(getRefCount(a), 1);
    EXPECT_EQ(f.get(1), a);
    EXPECT_EQ(getRefCount(a), 2);
    Stream* b = f.get(2);
    EXPECT_NE(b, a);
    EXPECT_EQ(f.size(), 2u);
    // Direct access by index needs the lock held by the caller, because another thread could
    // change the table between calls.
    f.table.lock();
    EXPECT_EQ(f.table.get(0), a);
    EXPECT_EQ(f.table.get(1), b);
    f.table.unlock();

    EXPECT_EQ(a->release(), 1);
    // Dropping the last reference also takes the object out of the table, so the size falls from 2
    // to 1.
    EXPECT_EQ(a->release(), 0);
    EXPECT_EQ(f.size(), 1u);
    EXPECT_EQ(s_destroyed.load(), 1);
    // The key is free again, so a new object is created with a count of 1. Its address is not
    // compared with the old one, since the allocator may reuse the memory.
    Stream* again = f.get(1);
    EXPECT_EQ(getRefCount(again), 1);
    again->release();
    b->release();
    EXPECT_EQ(f.size(), 0u);

    f.fail = true;
    setLastError(0);
    EXPECT_EQ(f.get(3), nullptr);
    EXPECT_EQ(f.size(), 0u);
    // The failure is reported as a getting error and not as a creating error.
    EXPECT_EQ(getLastError(), 0x1003000e);
}

TEST(ObjectTableDeathTest, IndexPastTheEndFailsTheCheck)
{
    Detail::CObjectTable t;
    // The table is empty, so even index 0 is past the end.
    EXPECT_DEATH(t.get(0), "index < m_internal->objects.size");
}

// Lookups never hand out an object whose last reference is being dropped.
TEST(ObjectTable, ConcurrentLookupsAndReleases)
{
    s_destroyed = 0;
    StreamFactory f;
    std::atomic<int> made{0};
    std::vector<std::thread> ts;
    // Eight threads share three keys, so objects are repeatedly created, shared and destroyed
    // while others look them up.
    for (int t = 0; t < 8; ++t)
        ts.emplace_back([&, t] {
            for (int i = 0; i < 3000; ++i) {
                Stream* s = f.get((t + i) % 3);
                // A fatal assertion inside a lambda returns from the lambda only, so the other
                // threads keep running.
                ASSERT_NE(s, nullptr);
                EXPECT_EQ(s->getKey(), (t + i) % 3);
                // While s is held its object must stay listed, so a second lookup has to return
                // the same pointer.
                Stream* s2 = f.get((t + i) % 3);
                EXPECT_EQ(s, s2);
                s2->release();
                s->release();
                ++made;
            }
        });
    for (auto& th : ts)
        th.join();
    EXPECT_EQ(f.size(), 0u);
    // Each of the three keys was used and ended empty, so at least three objects died. The exact
    // number depends on how the threads interleave.
    EXPECT_GE(s_destroyed.load(), 3);
}

// ---------------------------------------------------------------------------------
// Factory registry

TEST(FactoryRegistry, LookupsAndTheirErrors)
{
    // Starts as a non-null value that must not be dereferenced, so the check below shows that the
    // lookup itself cleared it.
    IClient* client = reinterpret_cast<IClient*>(1);
    setLastError(0);
    EXPECT_EQ(getComponentFactory("NoSuchInterface", localClassID, localServerInfo, client), nullptr);
    EXPECT_EQ(client, nullptr);
    EXPECT_EQ(getLastError(), 0x10030000);

    GadgetFactory local("Local");
    EXPECT_EQ(getComponentFactory("Gadget", localClassID, localServerInfo, client), &local);
    EXPECT_EQ(getComponentFactory("Gadget", ClassID("Remote"), localServerInfo, client), nullptr);
    // The interface is known by now, so the code differs from the one for an unknown interface.
    EXPECT_EQ(getLastError(), 0x10030001);

    // the later registration wins, silently
    GadgetFactory second("Local");
    EXPECT_EQ(getComponentFactory("Gadget", localClassID, localServerInfo, client), &second);

    // Unregistering empties the entry and does not bring back the earlier factory. The entry
    // itself remains, so the lookup returns null without reporting an error, and the 77 set
    // beforehand survives.
    second.unregisterFactory("Gadget");
    setLastError(77);
    EXPECT_EQ(getComponentFactory("Gadget", localClassID, localServerInfo, client), nullptr);
    EXPECT_EQ(getLastError(), 77);
    local.registerFactory("Gadget");
}

TEST(FactoryRegistry, ClassIdsInByteOrderIncludingEmptiedEntries)
{
    // Order is by byte value, so capitals sort before small letters and "alpha" comes after
    // "Zeta".
    GadgetFactory z("Zeta"), a("Alpha"), l("Local"), lower("alpha");
    {
        // The factory is gone at the end of the block, but its class id stays in the list.
        GadgetFactory gone("Beta");
    }
    ClassIDList ids("Gadget");
    std::vector<std::string> got;
    for (size_t i = 0; i < ids.size(); ++i)
        got.push_back(ids[int(i)].c_str());
    // Because emptied entries stay, class ids registered for "Gadget" by an earlier test in the
    // same process would appear here too. TypedCreation adds "Stray" and "Broken", so it has to
    // run after this test.
    EXPECT_EQ(got, (std::vector<std::string>{"Alpha", "Beta", "Local", "Zeta", "alpha"}));
    EXPECT_EQ(ClassIDList("Nothing").size(), 0u);
    // Valid indexes end at size - 1, so the size itself must fail the check.
    EXPECT_DEATH(ids[int(ids.size())], "index");
}

TEST(FactoryRegistry, ErrorTextsAreRegisteredWithTheFirstFactory)
{
    // Constructing a factory is enough to fill the message table; the factory is not used further.
    GadgetFactory f("Local");
    const struct
    {
        int code;
        const char* text;
    } cases[] = {
        {0x10030000, "Component error: interface not found!"},
        {0x10030001, "Component error: class not found!"},
        {0x10030002, "Component error: client not found!"},
        {0x10030003, "Component error: client not exist!"},
        {0x10030004, "Component error: not login yet!"},
        {0x10030005, "Component error: tring login!"},
        {0x10030006, "Component error: user's name not valid!"},
        {0x10030007, "Component error: password not valid!"},
        {0x10030008, "Component error: peer has been blocked!"},
        {0x10030009, "Component error: peer in blacklist!"},
        {0x1003000a, "Component error: user's name has been used!"},
        {0x1003000b, "Component error: too many connections!"},
        {0x1003000c, "Component error: no authority!"},
        {0x1003000d, "Component error: creating object failed!"},
        {0x1003000e, "Component error: getting instance failed!"},
        {0x1003000f, "Component error: login challenge!"},
        {0x10030010, ""},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(Orvex::Infra::getErrorMessage(c.code), c.text) << std::hex << c.code;
}

TEST(FactoryRegistry, TypedCreation)
{
    s_destroyed = 0;
    GadgetFactory f("Local");
    {
        // The first argument is passed on to the factory's create; the class id and server only
        // select the factory. For a local component there is no client behind the pointer.
        TComPtr<IGadget> g = createComponentObject<IGadget>(std::string("lamp"), localClassID, localServerInfo);
        ASSERT_TRUE(g.valid());
        EXPECT_EQ(g.getClient(), nullptr);
        EXPECT_EQ(g->name(), "lamp");
        // The pointer takes over the birth reference, so the count is 1 and only a copy raises it.
        EXPECT_EQ(getRefCount(g.get()), 1);
        TComPtr<IGadget> copy = g;
        EXPECT_EQ(getRefCount(g.get()), 2);
        setLastError(0);
        EXPECT_FALSE(g->tune(3));
        EXPECT_EQ(getLastError(), 0x10030010);
        // The number is taken out of the text "$Rev: 7 $" that Gadget passes as its revision.
        EXPECT_EQ(g->getVersion().sourceRevision, 7);
    }
    // Both pointers ended with the block, yet the shared object was destroyed once.
    EXPECT_EQ(s_destroyed.load(), 1);

    EXPECT_FALSE(createComponentObject<IGadget>(std::string("x"), ClassID("Nope"), localServerInfo).valid());
    StrayFactory stray;
    // The registry finds this factory by name, but it is not an IGadget factory and has no
    // matching create, so the result is an empty pointer.
    EXPECT_FALSE(createComponentObject<IGadget>(std::string("x"), ClassID("Stray"), localServerInfo).valid());
    GadgetFactory broken("Broken", true);
    setLastError(0);
    EXPECT_FALSE(createComponentObject<IGadget>(std::string("x"), ClassID("Broken"), localServerInfo).valid());
    // The factory was found and returned null, so the error is about creation and not about
    // lookup.
    EXPECT_EQ(getLastError(), 0x1003000d);
}

// ---------------------------------------------------------------------------------
// Creator registry

namespace {

// Creators return a new object with its birth reference and ignore their argument. The different
// names show which creator was used.
IUnknown* makeGadget(void*) { return new Gadget("made"); }
IUnknown* makeOtherGadget(void*) { return new Gadget("other"); }

} // namespace

TEST(CreatorRegistry, OneObjectPerClassAndServer)
{
    s_destroyed = 0;
    LogCapture log;
    EXPECT_TRUE(registerComponentCreator("Lamp", &makeOtherGadget));
    // The second registration succeeds, logs one message and replaces the first, which is why the
    // object below is named "made".
    EXPECT_TRUE(registerComponentCreator("Lamp", &makeGadget));
    EXPECT_EQ(log.count("registerComponentCreator creator for 'Lamp' already exist!\n"), 1u);

    ServerInfo a;
    a.ip = "10.0.0.1";
    a.port = 80;
    a.userName = "u";
    a.password = "p";
    // Address, port, user name and password decide whether two servers are the same. The fields
    // set here, nonce and url, do not count, while a different password does.
    ServerInfo sameButLaterField = a;
    sameButLaterField.nonce = "n";
    sameButLaterField.url = "rtsp://x";
    ServerInfo otherFourth = a;
    otherFourth.password = "q";

    IUnknown* x = createComponent("Lamp", &a);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(dynamic_cast<Gadget*>(x)->name(), "made");
    EXPECT_EQ(createComponent("Lamp", &sameButLaterField), x);
    EXPECT_EQ(getRefCount(x), 2);
    IUnknown* y = createComponent("Lamp", &otherFourth);
    EXPECT_NE(y, x);
    // A null server has an entry of its own, shared by later calls that also pass null.
    IUnknown* local = createComponent("Lamp", nullptr);
    EXPECT_NE(local, x);
    EXPECT_EQ(createComponent("Lamp", nullptr), local);

    EXPECT_EQ(x->release(), 1);
    EXPECT_EQ(x->release(), 0);
    // Two calls returned x, so the second release destroys it and frees its entry for the fresh
    // object below.
    EXPECT_EQ(s_destroyed.load(), 1);
    IUnknown* fresh = createComponent("Lamp", &a);
    EXPECT_EQ(getRefCount(fresh), 1);
    fresh->release();
    y->release();
    local->release();
    local->release();
    // The four are x, fresh, y and local; the last had two references but dies once.
    EXPECT_EQ(s_destroyed.load(), 4);

    IUnknown* unlisted = createUnlistedComponent("Lamp", nullptr);
    ASSERT_NE(unlisted, nullptr);
    IUnknown* second = createUnlistedComponent("Lamp", nullptr);
    EXPECT_NE(second, unlisted); // unlisted objects are never shared
    EXPECT_EQ(unlisted->release(), 0);
    EXPECT_EQ(second->release(), 0);
    EXPECT_EQ(createComponent("NoCreatorAnywhere", nullptr), nullptr);
}

// The test library beside this program exports createProbeObject.
TEST(CreatorRegistry, LoadsLibrariesOnlyFromItsOwnFolder)
{
    LogCapture log;
    // The class name gives both the library, libProbe.so, and the exported function,
    // createProbeObject. The library is found without a prior registration.
    ComponentCreator c = getDynamicCreator("Probe");
    ASSERT_NE(c, nullptr) << "libProbe.so missing beside the test program";
    IUnknown* o = createComponent("Probe", nullptr);
    ASSERT_NE(o, nullptr);
    EXPECT_STREQ(o->getVersion().name, "Probe");
    EXPECT_EQ(o->release(), 0);

    // Here the lookup gets as far as the function name: it is not exported, so the result is null
    // and one message is logged.
    EXPECT_EQ(getDynamicCreator("ProbeBare"), nullptr);
    EXPECT_EQ(log.count("getDynamicCreator get proc 'createProbeBareObject' failed!\n"), 1u);

    // Names with path separators, a leading "..", no characters or no matching library all give
    // null, so a class name cannot lead to another folder.
    for (const char* bad : {"../bin/Probe", "sub/Probe", "..Probe", "a\\Probe", "", "NotThere"})
        EXPECT_EQ(getDynamicCreator(bad), nullptr) << bad;
}
