// The CLIENT_ entry points over the fake cameras, and the fake's own control calls.
#include <json/json.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Model.h"
#include "netsdk/NetSdk.h"
#include "netsdk/NetSdkFake.h"
#include "netsdk/NetSdkRecords.h"

using namespace netsdk;

namespace {

using CameraPtr = std::shared_ptr<Camera>;

// Read without the state lock by every thread that sleeps, hence the atomic. Null means the real
// clock.
std::atomic<NetSdkSleeper> g_sleeper{nullptr};
// One value per calling thread, so a failure in one thread does not show in another. Only a
// successful CLIENT_Login sets it back to 0; other successful calls leave the old code standing.
thread_local uint32_t t_lastError = 0;

// The hook is loaded once into a local, so a change of sleeper between the test and the call
// cannot lead to a call through null.
void sleepMs(unsigned ms)
{
    if (NetSdkSleeper s = g_sleeper.load())
        s(ms);
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// A thread that was never started is not joinable and is skipped, as with an upgrade that was
// opened but never sent. A thread that joined itself would get a std::system_error.
void joinOrDetach(std::thread& t)
{
    if (!t.joinable())
        return;
    // Stopped from its own callback: it ends by itself.
    if (t.get_id() == std::this_thread::get_id())
        t.detach();
    else
        t.join();
}

// The library's thread for disconnect callbacks.
class Worker {
public:
    // The thread starts with the first task, and again with the first task after a stop, because
    // stop() moves m_thread out and leaves it unjoinable.
    void post(std::function<void()> task)
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (!m_thread.joinable()) {
            // Must be cleared before the thread starts, or loop() would return at once.
            m_stop = false;
            m_thread = std::thread([this] { loop(); });
        }
        m_tasks.push_back(std::move(task));
        m_cv.notify_one();
    }
    // Pending tasks are dropped; the one running is waited for.
    void stop()
    {
        // The thread is moved out under the lock but joined after it is released: loop() needs
        // m_lock to wake up and see m_stop, so joining inside the block would deadlock.
        std::thread t;
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_stop = true;
            m_tasks.clear();
            m_cv.notify_one();
            t = std::move(m_thread);
        }
        joinOrDetach(t);
    }

private:
    // Holds m_lock except while a task runs, so a task may itself post or stop.
    void loop()
    {
        std::unique_lock<std::mutex> g(m_lock);
        for (;;) {
            // The predicate covers spurious wake-ups and a notify sent before the wait began.
            // m_stop is looked at before the queue, so a stop wins over waiting tasks.
            m_cv.wait(g, [this] { return m_stop || !m_tasks.empty(); });
            if (m_stop)
                return;
            // The task is moved out and popped while the lock is held, since post() may change the
            // deque as soon as it is released.
            auto task = std::move(m_tasks.front());
            m_tasks.pop_front();
            g.unlock();
            task();
            g.lock();
        }
    }

    // Guards all the fields below.
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::deque<std::function<void()>> m_tasks;
    std::thread m_thread;
    bool m_stop = false;
};

// An open file search. The matches are copied when it opens, so files added to or removed from the
// camera later do not change its results.
struct Find {
    int32_t login = 0;
    CameraPtr camera;
    std::vector<FakeFile> files;
    // Index of the first match not yet handed out; it never passes files.size().
    size_t next = 0;
};

// A thread of the library that a caller ends through a stop call.
struct Job {
    // Atomic because the transfer loops poll it without a lock. It is still set under the lock,
    // for the sake of the search that waits on cv.
    std::atomic<bool> stop{false};
    std::thread thread;
    std::mutex lock;
    std::condition_variable cv;  // a search waits on it for its stop
    // Used by upgrades only, under the state lock: true once CLIENT_SendUpgrade has launched the
    // thread.
    bool started = false;
};

// Filled in before its thread exists and then only read by it, apart from the Job fields. The
// thread holds its own shared_ptr, so the object outlives the removal of its handle.
struct Upgrade : Job {
    int32_t login = 0;
    CameraPtr camera;
    std::string path;
    fNetSdkUpgradePos callback = nullptr;
    uintptr_t user = 0;
};

// Everything the entry points share. The one mutex guards all members but the worker, which has
// its own. It is not recursive, so user callbacks and joins happen only after it is released: a
// callback may call back into the library.
struct State {
    std::mutex lock;
    std::vector<CameraPtr> cameras;
    std::map<int32_t, CameraPtr> logins;
    std::map<int32_t, Find> finds;
    std::map<int32_t, std::shared_ptr<Job>> downloads, searches;
    std::map<int32_t, std::shared_ptr<Upgrade>> upgrades;
    // Calls per entry point, refused ones included. They survive CLIENT_Cleanup and are cleared by
    // NetSdkFake_Reset.
    std::map<std::string, int> calls;
    // One sequence serves logins, finds, searches, downloads and upgrades. It starts at 1 because
    // 0 is what the opening calls return on failure.
    int32_t nextHandle = 1;
    bool initialised = false;
    fNetSdkDisconnect disconnect = nullptr;
    uintptr_t user = 0;
    // CLIENT_Login multiplies these for a camera that does not answer: by default 5000 * 1 = 5000
    // ms.
    int waitMs = 5000, tries = 1;
    std::string configError;
    Worker worker;

    // After INT32_MAX comes 1, which avoids signed overflow and keeps 0 and negative values from
    // becoming handles. The state lock must be held.
    int32_t newHandle()
    {
        const int32_t h = nextHandle;
        nextHandle = nextHandle == INT32_MAX ? 1 : nextHandle + 1;
        return h;
    }
    // Compares the address as plain text, with no name lookup, so a camera is found only under the
    // spelling it was configured with. The state lock must be held.
    CameraPtr camera(const char* address, uint16_t port)
    {
        if (!address)
            return nullptr;
        for (const CameraPtr& c : cameras)
            if (c->address == address && c->port == port)
                return c;
        return nullptr;
    }
    // Null once a login was logged out or dropped, which is how the entry points notice a dead
    // handle. The state lock must be held.
    CameraPtr session(int32_t login)
    {
        auto it = logins.find(login);
        return it == logins.end() ? nullptr : it->second;
    }
};

State& state()
{
    static State* s = new State;  // outlives callers' static objects at exit
    return *s;
}

// Call with the state lock held. The entry points call it before their checks, so refused calls
// are counted too.
void count(State& st, const char* entry)
{
    ++st.calls[entry];
}

// Records the error for the calling thread and passes the result through, so a check can fail in
// one statement. T follows the second argument: 0 for handles, false for flags, -1 for counts.
template <typename T>
T failWith(uint32_t error, T result)
{
    t_lastError = error;
    return result;
}

// Tells a job to stop (waking a search that waits for it) and waits for its thread.
void endJob(Job& j)
{
    {
        // Without the lock, a search could test its predicate, miss the notify and then sleep for
        // good.
        std::lock_guard<std::mutex> g(j.lock);
        j.stop = true;
        j.cv.notify_all();
    }
    // Outside the lock, because a waiting search must take j.lock again before its thread can end.
    joinOrDetach(j.thread);
}

// The stop call of a job's handle: takes the job out of its table and ends it.
template <typename J>
bool stopHandle(State& st, std::map<int32_t, std::shared_ptr<J>>& table, int32_t handle, const char* entry)
{
    // Keeps the job alive after its table entry is erased.
    std::shared_ptr<J> job;
    {
        std::lock_guard<std::mutex> g(st.lock);
        count(st, entry);
        auto it = table.find(handle);
        if (it == table.end())
            return failWith(NETSDK_E_HANDLE, false);
        job = it->second;
        // Erased under the lock, so a second stop for the same handle gets NETSDK_E_HANDLE and
        // never reaches the thread.
        table.erase(it);
    }
    // The state lock is free by now. The thread may need it, either in a callback that calls the
    // library or when an upgrade stores its byte count, and the join would then never return.
    endJob(*job);
    return true;
}

// Ends every thread of the library and drops every handle; no callback runs afterwards.
void stopAll(State& st)
{
    // The jobs are gathered and the tables emptied under the lock, then the threads are ended
    // without it, for the same reason as in stopHandle.
    std::vector<std::shared_ptr<Job>> jobs;
    {
        std::lock_guard<std::mutex> g(st.lock);
        for (auto* m : {&st.downloads, &st.searches})
            for (auto& [h, j] : *m)
                jobs.push_back(j);
        for (auto& [h, u] : st.upgrades)
            jobs.push_back(u);
        st.downloads.clear();
        st.searches.clear();
        st.upgrades.clear();
        // These logins go silently: unlike dropLogins, nothing is posted to the disconnect
        // callback.
        st.logins.clear();
        st.finds.clear();
    }
    for (auto& j : jobs)
        endJob(*j);
    st.worker.stop();
}

// Drops the camera's logins and reports each through the disconnect callback.
int dropLogins(State& st, const CameraPtr& cam)
{
    // The handles are gathered first and reported once the state lock is released. The callback
    // and its user value are copied under the same lock, so they belong together.
    std::vector<int32_t> dropped;
    fNetSdkDisconnect cb;
    uintptr_t user;
    {
        std::lock_guard<std::mutex> g(st.lock);
        for (auto it = st.logins.begin(); it != st.logins.end();) {
            if (it->second == cam) {
                dropped.push_back(it->first);
                // erase returns the next element, so the iterator advances here only in the other
                // branch.
                it = st.logins.erase(it);
            } else {
                ++it;
            }
        }
        cb = st.disconnect;
        user = st.user;
    }
    if (cb) {
        // Copied into each task, so the text passed to the callback lives as long as the task
        // does.
        const std::string address = cam->address;
        const int32_t port = cam->port;
        // Posted rather than called, so the application gets the callback on the library's thread,
        // possibly after this function has returned.
        for (int32_t login : dropped)
            st.worker.post([=] { cb(login, address.c_str(), port, user); });
    }
    // The number of logins dropped, whether or not a callback was set.
    return int(dropped.size());
}

// The record is zeroed first, so bytes that no field covers have a defined value.
void fillSearchRecord(const Camera& c, uint8_t* r)
{
    std::memset(r, 0, NETSDK_SEARCH_RECORD_SIZE);
    put32(r, 0, 4);
    putText(r, kSearchAddress, kSearchAddressLen, c.address);
    put16(r, kSearchPort, c.port);
    putText(r, kSearchSerial, kSearchSerialLen, c.serial);
    putText(r, kSearchVersion, kSearchVersionLen, c.version);
    putText(r, kSearchType, kSearchTypeLen, c.type);
}

void fillMediaRecord(const FakeFile& f, uint8_t* r)
{
    // The first four bytes stay as the caller wrote them: CLIENT_FindNextFileEx has checked that
    // they hold the record size.
    std::memset(r + 4, 0, NETSDK_MEDIA_RECORD_SIZE - 4);
    putTime(r, kMediaStart, f.start);
    putTime(r, kMediaEnd, f.end);
    put32(r, kMediaSize, uint32_t(f.size));
    r[kMediaKind] = uint8_t(f.kind);
    // The drive number is split over two bytes in base 16: drive 35 is stored as 2 and 3, since 2
    // * 16 + 3 = 35.
    r[kMediaDriveHigh] = uint8_t(f.drive / 16);
    r[kMediaDriveLow] = uint8_t(f.drive % 16);
    put32(r, kMediaCluster, f.cluster);
    putText(r, kMediaPath, kMediaPathLen, f.path);
    put32(r, kMediaPropCount, uint32_t(f.props.size()));
    for (size_t i = 0; i < f.props.size(); ++i) {
        // Each property has a slot of kPropSize bytes, with the name at its start and the value
        // from kPropValue to the end of the slot.
        const size_t at = kMediaProps + i * kPropSize;
        putText(r, at, kPropNameLen, f.props[i].first);
        putText(r, at + kPropValue, kPropSize - kPropValue, f.props[i].second);
    }
}

void fillLogEntry(const FakeLogEntry& e, uint8_t* r)
{
    std::memset(r, 0, NETSDK_LOG_ENTRY_SIZE);
    put32(r, kLogCode, uint32_t(e.code));
    put32(r, kLogTime, packLogTime(e.time));
    putText(r, kLogUser, kLogUserLen, e.user);
    putText(r, kLogName, kLogNameLen, e.name);
    putText(r, kLogContent, kLogContentLen, e.content);
}

// The camera's answer to one remote call; the camera's lock (the state lock) is held.
Json::Value answer(Camera& cam, const Json::Value& in, bool parsed)
{
    // The request's id is echoed before anything can be refused, so error replies carry it too.
    Json::Value out(Json::objectValue);
    if (parsed && in.isObject() && in.isMember("id"))
        out["id"] = in["id"];
    // Works on the shared reply and returns a copy, so a caller can write "return refuse(...)".
    auto refuse = [&](int code, const char* message) {
        out["result"] = false;
        out["error"]["code"] = code;
        out["error"]["message"] = message;
        return out;
    };
    // isObject is tested before the member is looked up, because jsoncpp does not allow a lookup
    // by name on other kinds of value. A missing method reads as null and fails isString.
    if (!parsed || !in.isObject() || !in["method"].isString())
        return refuse(-32600, "invalid request");
    const std::string method = in["method"].asString();
    const Json::Value& obj = in["object"];
    // True only if the id is known to this camera and came from the factory of that class, so a
    // log object cannot be used to remove files.
    auto objectOf = [&](const char* cls) {
        if (!obj.isIntegral())
            return false;
        auto it = cam.objects.find(obj.asInt());
        return it != cam.objects.end() && it->second == cls;
    };
    if (method == "FileManager.factory.instance" || method == "log.factory.instance") {
        const int32_t n = cam.nextObject++;
        cam.objects[n] = method == "log.factory.instance" ? "log" : "FileManager";
        out["result"] = n;
    } else if (method == "FileManager.destroy" || method == "log.destroy") {
        // Destroying an unknown object, or one of the other class, answers result false with no
        // error member.
        const bool ok = objectOf(method == "log.destroy" ? "log" : "FileManager");
        if (ok)
            cam.objects.erase(obj.asInt());
        out["result"] = ok;
    } else if (method == "log.clear") {
        if (!objectOf("log"))
            return refuse(-32000, "no such object");
        cam.log.clear();
        out["result"] = true;
    } else if (method == "FileManager.removeFiles") {
        if (!objectOf("FileManager"))
            return refuse(-32000, "no such object");
        const Json::Value& names = in["params"]["fileName"];
        if (!names.isArray())
            return refuse(-32602, "invalid params");
        // A scripted failure is a plain result false without an error member, and no file is
        // touched.
        if (cam.fail("remove")) {
            out["result"] = false;
            return out;
        }
        // True only if at least one name was given and every one was removed. With one known and
        // one unknown name, the known file is removed and the result is still false.
        bool all = names.size() > 0;
        for (const Json::Value& n : names) {
            const int i = n.isString() ? cam.findFile(n.asString(), 0, 0, 0) : -1;
            // The path is compared again in full, so a file goes only when its path equals the
            // name exactly, whatever findFile accepts. Entries that are not strings count as not
            // found.
            if (i < 0 || cam.files[size_t(i)].path != n.asString()) {
                all = false;
                continue;
            }
            // Later files move down by one, which does no harm because each name is looked up
            // afresh.
            cam.files.erase(cam.files.begin() + i);
        }
        out["result"] = all;
    } else {
        return refuse(-32601, "method not found");
    }
    return out;
}

// Runs f with the state lock held, so f must not call anything that takes it. An unknown camera
// gives -1 and f is not run.
template <typename F>
int64_t inspect(const char* address, uint16_t port, F f)
{
    State& st = state();
    std::lock_guard<std::mutex> g(st.lock);
    CameraPtr cam = st.camera(address, port);
    return cam ? f(st, *cam) : -1;
}
// Parses one entry and hands it to the camera; -1 for an unknown camera or a bad entry.
template <typename Entry, typename Add>
int addEntry(const char* address, uint16_t port, const char* json,
             bool (*parse)(const std::string&, Entry&, std::string&), Add add)
{
    // Parsed before the lock is taken. The camera is checked first, so an unknown one leaves
    // configError alone; only a bad entry for a known camera replaces the message.
    Entry entry;
    std::string error;
    const bool ok = json && parse(json, entry, error);
    State& st = state();
    std::lock_guard<std::mutex> g(st.lock);
    CameraPtr cam = st.camera(address, port);
    if (!cam)
        return -1;
    if (!ok) {
        st.configError = error;
        return -1;
    }
    add(*cam, std::move(entry));
    return 0;
}

} // namespace

extern "C" {

// ------------------------------------------------------------------ set-up

NETSDK_API bool CLIENT_Init(fNetSdkDisconnect callback, uintptr_t user)
{
    State& st = state();
    // With this variable set, each init replaces all the cameras with those of the named file.
    const char* config = std::getenv("NETSDK_FAKE_CONFIG");
    if (config && *config) {
        {
            // Held for this block only: NetSdkFake_LoadFile takes the same lock.
            std::lock_guard<std::mutex> g(st.lock);
            st.cameras.clear();
        }
        // A file that fails to load is reported on stderr only. Init still succeeds, with no
        // cameras.
        if (NetSdkFake_LoadFile(config) != 0)
            std::fprintf(stderr, "netsdk: %s: %s\n", config, NetSdkFake_ConfigError());
    }
    std::lock_guard<std::mutex> g(st.lock);
    count(st, "CLIENT_Init");
    st.initialised = true;
    st.disconnect = callback;
    st.user = user;
    return true;
}

NETSDK_API void CLIENT_Cleanup(void)
{
    State& st = state();
    // Before the lock, since stopAll takes it itself and waits for threads that may need it.
    stopAll(st);
    std::lock_guard<std::mutex> g(st.lock);
    count(st, "CLIENT_Cleanup");
    // The cameras and the connect time are kept, so a later CLIENT_Init can go on with them.
    st.initialised = false;
    st.disconnect = nullptr;
    st.user = 0;
}

NETSDK_API void CLIENT_SetConnectTime(int waitMs, int tryTimes)
{
    State& st = state();
    std::lock_guard<std::mutex> g(st.lock);
    count(st, "CLIENT_SetConnectTime");
    // A negative time becomes 0, and a try count below 1 becomes 1, so the product in CLIENT_Login
    // is never negative.
    st.waitMs = waitMs > 0 ? waitMs : 0;
    st.tries = tryTimes > 0 ? tryTimes : 1;
}

NETSDK_API uint32_t CLIENT_GetLastError(void)
{
    return t_lastError;
}

// ------------------------------------------------------------------ login

NETSDK_API int32_t CLIENT_Login(const char* address, uint16_t port, const char* user, const char* password,
                                NetSdkDeviceInfo* info, int* error)
{
    State& st = state();
    int dummy = 0;
    // Lets the code below set the login error without asking whether the caller wants it. This
    // code is separate from the one CLIENT_GetLastError returns.
    int& err = error ? *error : dummy;
    err = 0;
    unsigned wait = 0;
    {
        std::lock_guard<std::mutex> g(st.lock);
        count(st, "CLIENT_Login");
        if (!st.initialised) {
            err = NETSDK_LOGIN_MAINCONN;
            return failWith(NETSDK_E_NOT_INIT, 0);
        }
        if (!address || !user || !password) {
            err = NETSDK_LOGIN_MAINCONN;
            return failWith(NETSDK_E_ARGUMENT, 0);
        }
        CameraPtr cam = st.camera(address, port);
        // A camera that is offline is treated like one that does not exist: both fall through to
        // the timeout.
        if (cam && cam->online) {
            // Each attempt uses up one scripted code. A nonzero code refuses the attempt; 0 lets
            // it go on to the account check, so the script {0, 5} leaves the first attempt to the
            // account and refuses the second with 5.
            if (!cam->loginScript.empty()) {
                const int code = cam->loginScript.front();
                cam->loginScript.pop_front();
                if (code != 0) {
                    err = code;
                    return failWith(NETSDK_E_REFUSED, 0);
                }
            }
            if (!cam->anyAccount && (cam->user != user || cam->password != password)) {
                err = NETSDK_LOGIN_PASSWORD;
                return failWith(NETSDK_E_REFUSED, 0);
            }
            // Each successful login gets its own handle, so one camera can have several sessions
            // at once.
            const int32_t h = st.newHandle();
            st.logins[h] = cam;
            if (info) {
                std::memset(info, 0, sizeof *info);
                putText(info->serial, 0, sizeof info->serial, cam->serial);
                info->channels = 1;
                info->disks = 1;
            }
            t_lastError = 0;
            return h;
        }
        // Worked out under the lock, but slept after it is released, so other threads can use the
        // library while this login times out. For example, 3000 ms and 2 tries wait 6000 ms.
        wait = unsigned(st.waitMs) * unsigned(st.tries);
    }
    // Nobody answers at that address: the whole connect time passes.
    sleepMs(wait);
    err = NETSDK_LOGIN_TIMEOUT;
    return failWith(NETSDK_E_NO_ANSWER, 0);
}

NETSDK_API bool CLIENT_Logout(int32_t login)
{
    State& st = state();
    std::lock_guard<std::mutex> g(st.lock);
    count(st, "CLIENT_Logout");
    // Only the login goes. Its finds stay in their table but answer NETSDK_E_HANDLE until closed,
    // and running downloads carry on. The disconnect callback is not called.
    if (st.logins.erase(login) == 0)
        return failWith(NETSDK_E_HANDLE, false);
    return true;
}

// ------------------------------------------------------------------ search

NETSDK_API int32_t CLIENT_StartSearchDevices(fNetSdkSearch callback, uintptr_t user, const char*)
{
    State& st = state();
    std::lock_guard<std::mutex> g(st.lock);
    count(st, "CLIENT_StartSearchDevices");
    if (!st.initialised)
        return failWith(NETSDK_E_NOT_INIT, 0);
    if (!callback)
        return failWith(NETSDK_E_ARGUMENT, 0);
    // The records are built here under the state lock, so the search thread needs neither the lock
    // nor the cameras.
    std::vector<std::vector<uint8_t>> answers;
    for (const CameraPtr& c : st.cameras) {
        if (!c->online || !c->searchable)
            continue;
        answers.emplace_back(NETSDK_SEARCH_RECORD_SIZE);
        fillSearchRecord(*c, answers.back().data());
    }
    auto job = std::make_shared<Job>();
    const int32_t h = st.newHandle();
    // The captured shared_ptr keeps the job alive if a callback stops its own search and the
    // thread is detached. The callback may run before this function has returned the handle.
    job->thread = std::thread([job, answers, callback, user] {
        for (const auto& a : answers) {
            if (job->stop)
                return;
            callback(a.data(), user);
        }
        // After the last answer the thread waits, so the search stays open until it is stopped.
        // The predicate returns at once if the stop came earlier.
        std::unique_lock<std::mutex> w(job->lock);
        job->cv.wait(w, [&] { return job->stop.load(); });
    });
    st.searches[h] = job;
    return h;
}

NETSDK_API bool CLIENT_StopSearchDevices(int32_t search)
{
    State& st = state();
    return stopHandle(st, st.searches, search, "CLIENT_StopSearchDevices");
}

// ------------------------------------------------------------------ state and listing

NETSDK_API bool CLIENT_QueryDevState(int32_t login, int kind, char* buffer, int size, int* length, int)
{
    State& st = state();
    std::lock_guard<std::mutex> g(st.lock);
    count(st, "CLIENT_QueryDevState");
    CameraPtr cam = st.session(login);
    if (!cam)
        return failWith(NETSDK_E_HANDLE, false);
    if (!buffer || !length)
        return failWith(NETSDK_E_ARGUMENT, false);
    if (cam->fail("state"))
        return failWith(NETSDK_E_NO_ANSWER, false);
    // Size the query needs, which depends on its kind. A buffer that is too small is refused
    // before anything is written to it or to length.
    int need;
    if (kind == NETSDK_STATE_VERSION)
        need = NETSDK_VERSION_STATE_SIZE;
    else if (kind == NETSDK_STATE_MODEL)
        need = NETSDK_MODEL_STATE_SIZE;
    else
        return failWith(NETSDK_E_ARGUMENT, false);
    if (size < need)
        return failWith(NETSDK_E_BUFFER, false);
    // Only the needed bytes are cleared; the rest of a larger buffer stays as it was.
    std::memset(buffer, 0, size_t(need));
    if (kind == NETSDK_STATE_VERSION)
        putText(buffer, kVersionText, 64, cam->version);
    else
        putText(buffer, kModelText, 64, cam->model);
    *length = need;
    return true;
}

NETSDK_API int32_t CLIENT_FindFileEx(int32_t login, int queryKind, void* condition, void*, int)
{
    State& st = state();
    std::lock_guard<std::mutex> g(st.lock);
    count(st, "CLIENT_FindFileEx");
    CameraPtr cam = st.session(login);
    if (!cam)
        return failWith(NETSDK_E_HANDLE, 0);
    if (queryKind != NETSDK_QUERY_MEDIA || !condition)
        return failWith(NETSDK_E_ARGUMENT, 0);
    if (cam->fail("find"))
        return failWith(NETSDK_E_NO_ANSWER, 0);
    const Time from = getTime(condition, kConditionStart), to = getTime(condition, kConditionEnd);
    Find f;
    f.login = login;
    f.camera = cam;
    // A file is chosen by its start time alone. Both tests are negated, so a start equal to either
    // bound is included, while a file that began before the range and runs into it is not.
    for (const FakeFile& file : cam->files)
        if (!timeBefore(file.start, from) && !timeBefore(to, file.start))
            f.files.push_back(file);
    // A search without matches still gets a handle; its count is 0.
    const int32_t h = st.newHandle();
    st.finds[h] = std::move(f);
    return h;
}

NETSDK_API bool CLIENT_GetTotalFileCount(int32_t find, int* total, void*, int)
{
    State& st = state();
    std::lock_guard<std::mutex> g(st.lock);
    count(st, "CLIENT_GetTotalFileCount");
    auto it = st.finds.find(find);
    // A find whose login has ended is refused like an unknown handle, although its entry is still
    // in the table.
    if (it == st.finds.end() || !st.session(it->second.login))
        return failWith(NETSDK_E_HANDLE, false);
    if (!total)
        return failWith(NETSDK_E_ARGUMENT, false);
    // The total covers the whole search, however many records were already fetched.
    if (it->second.camera->fail("count"))
        return failWith(NETSDK_E_NO_ANSWER, false);
    *total = int(it->second.files.size());
    return true;
}

NETSDK_API int CLIENT_FindNextFileEx(int32_t find, int wanted, void* records, int size, void*, int)
{
    State& st = state();
    std::lock_guard<std::mutex> g(st.lock);
    count(st, "CLIENT_FindNextFileEx");
    auto it = st.finds.find(find);
    if (it == st.finds.end() || !st.session(it->second.login))
        return failWith(NETSDK_E_HANDLE, -1);
    // Division rounds down, so a buffer with room for two and a half records allows at most 2. It
    // also avoids multiplying wanted, which could overflow.
    if (!records || wanted <= 0 || size / NETSDK_MEDIA_RECORD_SIZE < wanted)
        return failWith(NETSDK_E_ARGUMENT, -1);
    auto* r = static_cast<uint8_t*>(records);
    // The caller must write the record size into the first four bytes of every slot it asks for.
    // All are checked before any is filled, so a refusal leaves the buffer and the position
    // unchanged.
    for (int i = 0; i < wanted; ++i)
        if (get32(r, size_t(i) * NETSDK_MEDIA_RECORD_SIZE) != NETSDK_MEDIA_RECORD_SIZE)
            return failWith(NETSDK_E_ARGUMENT, -1);
    Find& f = it->second;
    // Tested before the position moves, so a repeated call after the failure returns the records
    // that were due.
    if (f.camera->fail("next"))
        return failWith(NETSDK_E_NO_ANSWER, -1);
    int n = 0;
    // Fewer than wanted means the end was reached: five matches fetched two at a time give 2, 2, 1
    // and then 0.
    while (n < wanted && f.next < f.files.size())
        fillMediaRecord(f.files[f.next++], r + size_t(n++) * NETSDK_MEDIA_RECORD_SIZE);
    return n;
}

NETSDK_API bool CLIENT_FindCloseEx(int32_t find)
{
    State& st = state();
    std::lock_guard<std::mutex> g(st.lock);
    count(st, "CLIENT_FindCloseEx");
    // The login is not checked, so a find can still be closed after its session was dropped.
    if (st.finds.erase(find) == 0)
        return failWith(NETSDK_E_HANDLE, false);
    return true;
}

// ------------------------------------------------------------------ download

NETSDK_API int32_t CLIENT_DownloadByRecordFile(int32_t login, const void* record, const char* localPath,
                                               fNetSdkDownloadPos callback, uintptr_t user)
{
    State& st = state();
    std::lock_guard<std::mutex> g(st.lock);
    count(st, "CLIENT_DownloadByRecordFile");
    CameraPtr cam = st.session(login);
    if (!cam)
        return failWith(NETSDK_E_HANDLE, 0);
    if (!record || !localPath || !*localPath)
        return failWith(NETSDK_E_ARGUMENT, 0);
    // The file is looked up from the path, drive, cluster and size in the caller's record, not
    // from a find handle.
    const int i = cam->findFile(getText(record, kFilePath, kFilePathLen), get32(record, kFileDrive),
                                get32(record, kFileCluster), get32(record, kFileSize));
    if (i < 0)
        return failWith(NETSDK_E_NOT_FOUND, 0);
    // A copy, so the transfer can go on if the file is removed from the camera meanwhile.
    const FakeFile file = cam->files[size_t(i)];
    if (file.downloadError)
        return failWith(file.downloadError, 0);
    if (cam->fail("download"))
        return failWith(NETSDK_E_REFUSED, 0);
    // Opened here rather than in the thread, so a bad path fails the call itself. It comes after
    // the refusals because "wb" empties an existing file, which a refused download must not do.
    FILE* out = std::fopen(localPath, "wb");
    if (!out)
        return failWith(NETSDK_E_LOCAL_FILE, 0);
    int64_t failAt = file.failAt;
    // A failure point set on the file comes first; only without one is the "transfer" script
    // asked, and it then breaks off at half the size.
    if (failAt < 0 && cam->fail("transfer"))
        failAt = int64_t(file.size / 2);
    const uint32_t chunk = cam->chunkSize;
    const unsigned delay = cam->chunkDelayMs;
    auto job = std::make_shared<Job>();
    const int32_t h = st.newHandle();
    job->thread = std::thread([job, file, out, failAt, chunk, delay, callback, user, h] {
        const uint64_t total = file.size;
        // Rounded up to whole KB: 1500 bytes count as 2.
        const uint32_t totalKb = uint32_t((total + 1023) / 1024);
        std::vector<char> buf(chunk);
        uint64_t done = 0;
        bool failed = false;
        while (done < total && !job->stop) {
            uint64_t n = std::min<uint64_t>(chunk, total - done);
            // Cuts the chunk at the failure point. With 3000 bytes, chunks of 1024 and failAt
            // 1500, the first chunk passes and the second is cut to 1500 - 1024 = 476 bytes, which
            // are written before the transfer fails. A failAt at or beyond the size never
            // triggers.
            if (failAt >= 0 && done + n > uint64_t(failAt)) {
                n = uint64_t(failAt) > done ? uint64_t(failAt) - done : 0;
                failed = true;
            }
            // A short write counts as a failure too. When the failure point falls on a chunk
            // boundary, n is 0 and nothing is read or written.
            if (n && (!file.read(done, size_t(n), buf.data()) || std::fwrite(buf.data(), 1, n, out) != n))
                failed = true;
            done += n;
            if (failed)
                break;
            // Progress is rounded down while the total is rounded up, so a 1500 byte file ends at
            // 1 of 2. Completion is told by the final callback, not by equal numbers. The chunk
            // that failed is not reported.
            if (callback)
                callback(h, totalKb, int32_t(done / 1024), user);
            if (delay)
                sleepMs(delay);
        }
        // Closing flushes the buffer, so a write error may show only here. It also comes before
        // the final callback, which can then open the finished file.
        if (std::fclose(out) != 0)
            failed = true;
        // A stopped download gets no final callback, and what was written so far stays on disk.
        if (job->stop || !callback)
            return;
        // In place of progress, -1 means finished and -2 failed. An empty file skips the loop and
        // gets only this call.
        callback(h, totalKb, failed ? -2 : -1, user);
    });
    st.downloads[h] = job;
    return h;
}

NETSDK_API bool CLIENT_StopDownload(int32_t download)
{
    State& st = state();
    return stopHandle(st, st.downloads, download, "CLIENT_StopDownload");
}

// ------------------------------------------------------------------ device log and remote calls

NETSDK_API bool CLIENT_QueryDeviceLog(int32_t login, const void* query, char* buffer, int size, int* entries, int)
{
    State& st = state();
    std::lock_guard<std::mutex> g(st.lock);
    count(st, "CLIENT_QueryDeviceLog");
    CameraPtr cam = st.session(login);
    if (!cam)
        return failWith(NETSDK_E_HANDLE, false);
    if (!query || !buffer || !entries || size < 0)
        return failWith(NETSDK_E_ARGUMENT, false);
    if (cam->fail("log"))
        return failWith(NETSDK_E_NO_ANSWER, false);
    // The indices are signed and both included. They are widened to 64 bits so that counting past
    // a last index of INT32_MAX cannot overflow.
    const int64_t first = int32_t(get32(query, kLogQueryFirst)), last = int32_t(get32(query, kLogQueryLast));
    int n = 0;
    // The range is clipped to the log: with 10 entries, first 8 and last 20 give entries 8 and 9,
    // and a negative first starts at 0.
    for (int64_t i = first < 0 ? 0 : first; i <= last && i < int64_t(cam->log.size()); ++i) {
        // A buffer that fills up ends the listing without an error; the caller sees how many
        // entries fitted, possibly 0.
        if (size_t(n + 1) * NETSDK_LOG_ENTRY_SIZE > size_t(size))
            break;
        fillLogEntry(cam->log[size_t(i)], reinterpret_cast<uint8_t*>(buffer) + size_t(n) * NETSDK_LOG_ENTRY_SIZE);
        ++n;
    }
    *entries = n;
    return true;
}

NETSDK_API bool CLIENT_TransmitInfoForWeb(int32_t login, const char* request, uint32_t length, char* reply,
                                          uint32_t size, void*, int)
{
    State& st = state();
    std::lock_guard<std::mutex> g(st.lock);
    count(st, "CLIENT_TransmitInfoForWeb");
    CameraPtr cam = st.session(login);
    if (!cam)
        return failWith(NETSDK_E_HANDLE, false);
    if (!request || !reply || size == 0)
        return failWith(NETSDK_E_ARGUMENT, false);
    // The request ends at its first zero byte, or after length bytes if there is none, so it need
    // not be terminated.
    const char* nul = static_cast<const char*>(std::memchr(request, 0, length));
    const std::string text(request, nul ? size_t(nul - request) : length);
    // Recorded before parsing and before scripted failures, so NetSdkFake_Request shows malformed
    // and failed requests too.
    cam->requests.push_back(text);

    Json::Value in;
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    // Text that does not parse is no failure of this call: answer() turns it into an "invalid
    // request" reply.
    const bool parsed = r->parse(text.data(), text.data() + text.size(), &in, nullptr);
    const std::string method = parsed && in.isObject() && in["method"].isString() ? in["method"].asString() : "";
    // Both kinds are consumed, so a failure scripted for one method is not used up by others.
    const bool anyFails = cam->fail("transmit");
    const bool methodFails = !method.empty() && cam->fail("transmit:" + method);
    if (anyFails || methodFails)
        return failWith(NETSDK_E_NO_ANSWER, false);

    Json::StreamWriterBuilder w;
    const std::string out = Json::writeString(w, answer(*cam, in, parsed));
    // The terminating zero needs room too: a reply of 20 characters takes 21 bytes.
    if (out.size() + 1 > size)
        return failWith(NETSDK_E_BUFFER, false);
    std::memcpy(reply, out.c_str(), out.size() + 1);
    return true;
}

// ------------------------------------------------------------------ upgrade

NETSDK_API int32_t CLIENT_StartUpgrade(int32_t login, const char* packagePath, fNetSdkUpgradePos callback,
                                       uintptr_t user)
{
    State& st = state();
    std::lock_guard<std::mutex> g(st.lock);
    count(st, "CLIENT_StartUpgrade");
    CameraPtr cam = st.session(login);
    if (!cam)
        return failWith(NETSDK_E_HANDLE, 0);
    if (!packagePath || !*packagePath)
        return failWith(NETSDK_E_ARGUMENT, 0);
    // Only tests that the package can be read; the thread opens it again by its path.
    if (!std::ifstream(packagePath, std::ios::binary))
        return failWith(NETSDK_E_LOCAL_FILE, 0);
    // No thread yet: the transfer begins with CLIENT_SendUpgrade. CLIENT_StopUpgrade must still be
    // called to drop the handle, even after the upgrade has finished.
    auto up = std::make_shared<Upgrade>();
    up->login = login;
    up->camera = cam;
    up->path = packagePath;
    up->callback = callback;
    up->user = user;
    const int32_t h = st.newHandle();
    st.upgrades[h] = up;
    return h;
}

NETSDK_API bool CLIENT_SendUpgrade(int32_t upgrade)
{
    State& st = state();
    std::lock_guard<std::mutex> g(st.lock);
    count(st, "CLIENT_SendUpgrade");
    auto it = st.upgrades.find(upgrade);
    if (it == st.upgrades.end())
        return failWith(NETSDK_E_HANDLE, false);
    std::shared_ptr<Upgrade> up = it->second;
    // An upgrade can be sent once per handle. A second thread assigned over a joinable one would
    // end the program.
    if (up->started)
        return failWith(NETSDK_E_REFUSED, false);
    up->started = true;
    // Asked here because the camera's scripts need the state lock. The outcome takes effect only
    // after the whole package has been read and reported.
    const bool fails = up->camera->fail("upgrade");
    const uint32_t chunk = up->camera->chunkSize;
    // Assigned under the state lock, which a stop call must take to find the handle, so a stop
    // issued from the first callback already sees the thread.
    up->thread = std::thread([up, upgrade, fails, chunk] {
        // Says nothing once the upgrade was told to stop.
        auto report = [&](int32_t total, int32_t sent) {
            if (!up->stop && up->callback)
                up->callback(up->login, upgrade, total, sent, up->user);
        };
        // Opened at the end, so tellg gives the size; a file that no longer opens gives -1.
        std::ifstream in(up->path, std::ios::binary | std::ios::ate);
        const int64_t total = in ? int64_t(in.tellg()) : -1;
        in.seekg(0);
        std::vector<char> buf(chunk);
        int64_t sent = 0;
        while (in && sent < total && !up->stop) {
            // The last read is cut to what remains, so reading the exact size does not set the
            // end-of-file state.
            in.read(buf.data(), std::streamsize(std::min<int64_t>(chunk, total - sent)));
            sent += in.gcount();
            report(int32_t(total), int32_t(sent));
        }
        if (up->stop)
            return;
        // Covers a file that did not open, one that turned out shorter than its size, and the
        // scripted failure. The -2 takes the place of the byte count.
        if (sent != total || total < 0 || fails) {
            report(int32_t(total), -2);
            return;
        }
        // In this second phase a total of -1 marks the other number as a percentage: 0, 25, 50,
        // 75, 100.
        for (int percent = 0; percent <= 100 && !up->stop; percent += 25)
            report(-1, percent);
        {
            // inspect() reads this value under the same lock. It is stored before the final
            // report, so a callback that receives the -1 below can already query it.
            std::lock_guard<std::mutex> g(state().lock);
            up->camera->upgradeBytes = sent;
        }
        report(int32_t(total), -1);
    });
    return true;
}

NETSDK_API bool CLIENT_StopUpgrade(int32_t upgrade)
{
    State& st = state();
    return stopHandle(st, st.upgrades, upgrade, "CLIENT_StopUpgrade");
}

// ------------------------------------------------------------------ the fake's control

NETSDK_API void NetSdkFake_Reset(void)
{
    State& st = state();
    // Before the lock, as in CLIENT_Cleanup. The init flag, disconnect callback, connect time,
    // handle counter and sleeper all keep their values.
    stopAll(st);
    std::lock_guard<std::mutex> g(st.lock);
    st.cameras.clear();
    st.calls.clear();
    st.configError.clear();
}

NETSDK_API int NetSdkFake_Configure(const char* json)
{
    State& st = state();
    std::vector<Camera> cams;
    std::string error;
    const bool ok = json && parseCameras(json, cams, error);
    std::lock_guard<std::mutex> g(st.lock);
    // Bad text changes no camera; the old set stays in use.
    if (!ok) {
        st.configError = json ? error : "no configuration text";
        return -1;
    }
    for (Camera& c : cams) {
        auto cam = std::make_shared<Camera>(std::move(c));
        bool replaced = false;
        // A camera with the same address and port is replaced by a new object, and others are
        // added at the end. Sessions opened earlier keep the old object through their shared_ptr.
        for (CameraPtr& old : st.cameras) {
            if (old->address == cam->address && old->port == cam->port) {
                old = cam;
                replaced = true;
            }
        }
        if (!replaced)
            st.cameras.push_back(cam);
    }
    return 0;
}

NETSDK_API int NetSdkFake_LoadFile(const char* path)
{
    std::ifstream in(path ? path : "");
    if (!in) {
        std::lock_guard<std::mutex> g(state().lock);
        state().configError = std::string("cannot read ") + (path ? path : "(null)");
        return -1;
    }
    std::stringstream text;
    text << in.rdbuf();
    return NetSdkFake_Configure(text.str().c_str());
}

NETSDK_API const char* NetSdkFake_ConfigError(void)
{
    // The caller gets a pointer into this thread's own copy, which stays valid until the same
    // thread asks again, even if another thread changes the stored message.
    static thread_local std::string copy;
    std::lock_guard<std::mutex> g(state().lock);
    copy = state().configError;
    return copy.c_str();
}

NETSDK_API int NetSdkFake_AddFile(const char* address, uint16_t port, const char* json)
{
    return addEntry<FakeFile>(address, port, json, parseFileEntry, [](Camera& cam, FakeFile&& f) {
        // A cluster of 0 is replaced by the file's one-based position: the third file gets 3.
        // Other values are kept.
        if (f.cluster == 0)
            f.cluster = uint32_t(cam.files.size() + 1);
        cam.files.push_back(std::move(f));
    });
}

NETSDK_API int NetSdkFake_AddLog(const char* address, uint16_t port, const char* json)
{
    return addEntry<FakeLogEntry>(address, port, json, parseLogEntry,
                                  [](Camera& cam, FakeLogEntry&& e) { cam.log.push_back(std::move(e)); });
}

NETSDK_API int NetSdkFake_ScriptLogin(const char* address, uint16_t port, const int* codes, int n)
{
    State& st = state();
    std::lock_guard<std::mutex> g(st.lock);
    CameraPtr cam = st.camera(address, port);
    if (!cam || n < 0 || (n > 0 && !codes))
        return -1;
    // Appended to the codes not yet used, so several calls build up one script. A count of 0
    // succeeds and adds nothing.
    cam->loginScript.insert(cam->loginScript.end(), codes, codes + n);
    return 0;
}

NETSDK_API int NetSdkFake_Fail(const char* address, uint16_t port, const char* op, int skip, int count)
{
    State& st = state();
    std::lock_guard<std::mutex> g(st.lock);
    CameraPtr cam = st.camera(address, port);
    if (!cam || !op)
        return -1;
    // Replaces an earlier script for the same op. The names asked for in this file are state,
    // find, count, next, download, transfer, log, transmit, upgrade and remove, and "transmit:"
    // followed by a method name.
    cam->failures[op] = {skip, count};
    return 0;
}

NETSDK_API int NetSdkFake_Disconnect(const char* address, uint16_t port)
{
    State& st = state();
    // Taken under the lock and used after it, since dropLogins locks again. The camera stays
    // online, so a new login can succeed straight away.
    CameraPtr cam;
    {
        std::lock_guard<std::mutex> g(st.lock);
        cam = st.camera(address, port);
    }
    return cam ? dropLogins(st, cam) : -1;
}

NETSDK_API int NetSdkFake_SetOnline(const char* address, uint16_t port, int online)
{
    State& st = state();
    CameraPtr cam;
    {
        std::lock_guard<std::mutex> g(st.lock);
        cam = st.camera(address, port);
        if (!cam)
            return -1;
        // Cleared before the logins are dropped, so no new login can slip in between.
        cam->online = online != 0;
    }
    // Going online returns 0; going offline returns the number of logins dropped, which may also
    // be 0.
    return online ? 0 : dropLogins(st, cam);
}

NETSDK_API int NetSdkFake_FileCount(const char* address, uint16_t port)
{
    return int(inspect(address, port, [](State&, Camera& c) { return int64_t(c.files.size()); }));
}

NETSDK_API int NetSdkFake_LogCount(const char* address, uint16_t port)
{
    return int(inspect(address, port, [](State&, Camera& c) { return int64_t(c.log.size()); }));
}

NETSDK_API int NetSdkFake_LoginCount(const char* address, uint16_t port)
{
    return int(inspect(address, port, [](State& st, Camera& c) {
        int64_t n = 0;
        for (auto& [h, cam] : st.logins)
            n += cam.get() == &c;
        return n;
    }));
}

NETSDK_API int NetSdkFake_RequestCount(const char* address, uint16_t port)
{
    return int(inspect(address, port, [](State&, Camera& c) { return int64_t(c.requests.size()); }));
}

NETSDK_API int NetSdkFake_Request(const char* address, uint16_t port, int i, char* out, int size)
{
    return int(inspect(address, port, [&](State&, Camera& c) -> int64_t {
        if (i < 0 || size_t(i) >= c.requests.size() || !out || size <= 0)
            return -1;
        putText(out, 0, size_t(size), c.requests[size_t(i)]);
        // The full length of the request, not what fitted into out, so the caller can tell that
        // its buffer was too small.
        return int64_t(c.requests[size_t(i)].size());
    }));
}

NETSDK_API int64_t NetSdkFake_UpgradeBytes(const char* address, uint16_t port)
{
    return inspect(address, port, [](State&, Camera& c) { return c.upgradeBytes; });
}

NETSDK_API int NetSdkFake_LoginValid(int32_t login)
{
    std::lock_guard<std::mutex> g(state().lock);
    return state().logins.count(login) ? 1 : 0;
}

NETSDK_API int NetSdkFake_CallCount(const char* entry)
{
    std::lock_guard<std::mutex> g(state().lock);
    // find is used rather than [], so asking about an entry does not add it to the table.
    auto it = state().calls.find(entry ? entry : "");
    return it == state().calls.end() ? 0 : it->second;
}

NETSDK_API void NetSdkFake_SetSleeper(NetSdkSleeper sleeper)
{
    // Null brings back the real sleep.
    g_sleeper.store(sleeper);
}

NETSDK_API uint8_t NetSdkFake_PatternByte(uint64_t offset)
{
    return patternByte(offset);
}

} // extern "C"
