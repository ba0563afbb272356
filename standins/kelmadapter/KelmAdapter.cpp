// Cloud-store adapter over the cloud storage client (libstowen.so). A store handle is a login to
// one catalog server; every store handle with the same host, port, user and password shares one
// file system, which is closed when its last store and file handle are gone. Objects are read as
// "bucket/name". Handles are numbers of our own, never reused, so a stale handle is refused
// instead of reaching freed memory. The password is never kept by the adapter (only its digest,
// to tell logins apart) and never printed.
#include "Kelm/Kelm.h"
#include "Kelm/KelmError.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

#define KELM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using namespace Orvex::Kelm;

struct Connection
{
    const char* host;
    int32_t port;
    const char* user;
    const char* password;
    uint8_t reserved[104];
};
static_assert(sizeof(Connection) == 136, "connection block is 136 bytes");

// Read results besides a byte count.
enum
{
    readEnd = 0,
    readUnusable = -1, // the caller closes the file
    readAgain = -2,    // nothing arrived in time; the file stays usable
};

struct ServerKey
{
    std::string host;
    int port;
    std::string user;
    std::string passwordDigest;
    bool operator<(const ServerKey& o) const
    {
        return std::tie(host, port, user, passwordDigest) < std::tie(o.host, o.port, o.user, o.passwordDigest);
    }
};

// One login to a catalog server. Opens are serialised; reads of different files run in parallel.
struct Server
{
    std::mutex lock;
    std::unique_ptr<CKelmFileSystem> fs; // set once logged in
    ~Server()
    {
        if (fs)
            fs->close();
    }
};

struct OpenFile
{
    std::shared_ptr<Server> server; // keeps the login while the file is open; goes after the file
    std::mutex lock;
    CFile file;
    bool open = true;
};

// The tables are never destroyed: at process exit nothing is closed over the network.
struct Tables
{
    std::mutex lock;
    std::map<ServerKey, std::weak_ptr<Server>> servers;
    std::map<int64_t, std::shared_ptr<Server>> stores;
    std::map<int64_t, std::shared_ptr<OpenFile>> files;
    int64_t next = 1;
};
Tables& tables()
{
    static Tables* t = new Tables;
    return *t;
}
thread_local int t_lastError = 0;

std::string digest(const char* password)
{
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(password), std::strlen(password), d);
    std::string out(reinterpret_cast<const char*>(d), sizeof d);
    OPENSSL_cleanse(d, sizeof d);
    return out;
}

std::shared_ptr<Server> storeOf(int64_t store)
{
    Tables& t = tables();
    std::lock_guard<std::mutex> g(t.lock);
    auto s = t.stores.find(store);
    return s == t.stores.end() ? nullptr : s->second;
}

std::shared_ptr<OpenFile> fileOf(int64_t file)
{
    Tables& t = tables();
    std::lock_guard<std::mutex> g(t.lock);
    auto f = t.files.find(file);
    return f == t.files.end() ? nullptr : f->second;
}

// The cloud client's error of this thread, or the given one when it left none.
int lastCloudError(int fallback)
{
    const int e = getLastError();
    return e != 0 ? e : fallback;
}

} // namespace

KELM_EXPORT int64_t kelmCreate(const void* block)
{
    const Connection* c = static_cast<const Connection*>(block);
    if (!c || !c->host || !*c->host || !c->user || !*c->user || !c->password || !*c->password || c->port <= 0 ||
        c->port > 65535)
    {
        t_lastError = kelmErrParameter;
        return 0;
    }
    ServerKey key{c->host, c->port, c->user, digest(c->password)};
    Tables& t = tables();
    std::shared_ptr<Server> server;
    {
        std::lock_guard<std::mutex> g(t.lock);
        for (auto it = t.servers.begin(); it != t.servers.end();)
            it = it->second.expired() ? t.servers.erase(it) : std::next(it);
        auto known = t.servers.find(key);
        if (known != t.servers.end())
            server = known->second.lock();
        if (!server)
        {
            server = std::make_shared<Server>();
            t.servers[key] = server;
        }
    }
    {
        // A second store for the same server waits here for the first login instead of logging in
        // again.
        std::lock_guard<std::mutex> g(server->lock);
        if (!server->fs)
        {
            // A failed login leaves its file system good for nothing; the next try starts afresh.
            std::unique_ptr<CKelmFileSystem> fs(new CKelmFileSystem);
            const uint32_t sync = 1; // reads wait for their data
            fs->setOption(KelmOptionSync, &sync, sizeof sync);
            const Config config = {c->host, c->port, c->user, c->password};
            if (!fs->initialize(config))
            {
                t_lastError = lastCloudError(kelmErrFailed);
                return 0;
            }
            server->fs = std::move(fs);
        }
    }
    std::lock_guard<std::mutex> g(t.lock);
    const int64_t h = t.next++;
    t.stores[h] = server;
    t_lastError = 0;
    return h;
}

KELM_EXPORT void kelmClose(int64_t store)
{
    Tables& t = tables();
    std::shared_ptr<Server> last;
    {
        std::lock_guard<std::mutex> g(t.lock);
        auto s = t.stores.find(store);
        if (s == t.stores.end())
            return;
        last = std::move(s->second);
        t.stores.erase(s);
    }
    // The file system closes (outside the table lock) when this was its last handle.
    last.reset();
}

KELM_EXPORT int isKelmHandleValid(int64_t store)
{
    return storeOf(store) ? 1 : 0;
}

KELM_EXPORT int64_t kelmOpenFile(int64_t store, const char* object, int readOnly)
{
    std::shared_ptr<Server> server = storeOf(store);
    if (!server)
    {
        t_lastError = kelmErrNotReady;
        return 0;
    }
    if (readOnly != 1)
    {
        t_lastError = kelmErrMode;
        return 0;
    }
    if (!object || !*object)
    {
        t_lastError = kelmErrParameter;
        return 0;
    }
    auto f = std::make_shared<OpenFile>();
    {
        std::lock_guard<std::mutex> g(server->lock);
        f->file = server->fs->open(object, FileModeRead);
    }
    if (!f->file.isValid())
    {
        t_lastError = lastCloudError(kelmErrFileInvalid);
        return 0;
    }
    f->server = server;
    Tables& t = tables();
    std::lock_guard<std::mutex> g(t.lock);
    const int64_t h = t.next++;
    t.files[h] = f;
    t_lastError = 0;
    return h;
}

KELM_EXPORT int isKelmFileHandleValid(int64_t file)
{
    std::shared_ptr<OpenFile> f = fileOf(file);
    if (!f)
        return 0;
    std::lock_guard<std::mutex> g(f->lock);
    return f->open && f->file.isValid() ? 1 : 0;
}

KELM_EXPORT int32_t kelmRead(int64_t file, void* buffer, int32_t count)
{
    std::shared_ptr<OpenFile> f = fileOf(file);
    if (!f || !buffer || count < 0)
    {
        t_lastError = f ? kelmErrParameter : kelmErrFileInvalid;
        return readUnusable;
    }
    if (count == 0)
        return 0;
    std::lock_guard<std::mutex> g(f->lock);
    if (!f->open)
    {
        t_lastError = kelmErrFileInvalid;
        return readUnusable;
    }
    const int r = f->file.read(static_cast<char*>(buffer), static_cast<unsigned>(count));
    if (r > 0)
        return r;
    if (r == -2)
        return readEnd;
    if (r == 0)
    {
        t_lastError = kelmErrResponseTimeout;
        return readAgain;
    }
    t_lastError = lastCloudError(kelmErrFailed);
    return readUnusable;
}

KELM_EXPORT int32_t kelmSeek(int64_t file, int64_t offset, int32_t whence)
{
    std::shared_ptr<OpenFile> f = fileOf(file);
    if (!f || (whence != 0 && whence != 1 && whence != 2))
    {
        t_lastError = f ? kelmErrParameter : kelmErrFileInvalid;
        return 0;
    }
    std::lock_guard<std::mutex> g(f->lock);
    if (!f->open)
    {
        t_lastError = kelmErrFileInvalid;
        return 0;
    }
    if (!f->file.seek(offset, static_cast<FileLocation>(whence)))
    {
        t_lastError = lastCloudError(kelmErrOffsetInvalid);
        return 0;
    }
    return 1;
}

KELM_EXPORT int64_t kelmTell(int64_t file)
{
    std::shared_ptr<OpenFile> f = fileOf(file);
    if (!f)
    {
        t_lastError = kelmErrFileInvalid;
        return -1;
    }
    std::lock_guard<std::mutex> g(f->lock);
    return f->open ? f->file.tell() : -1;
}

// Fills the adapter's 32-byte stat record: creation time (u32) at 12, modification time (u32)
// at 16, size (u64) at 24, little-endian; the rest zero. Non-zero on success.
KELM_EXPORT int32_t kelmGetFileStat(int64_t file, void* record)
{
    std::shared_ptr<OpenFile> f = fileOf(file);
    if (!f || !record)
    {
        t_lastError = f ? kelmErrParameter : kelmErrFileInvalid;
        return 0;
    }
    FileStat st;
    std::memset(&st, 0, sizeof st);
    {
        std::lock_guard<std::mutex> g(f->lock);
        if (!f->open || !f->file.stat(st))
        {
            t_lastError = f->open ? lastCloudError(kelmErrFailed) : kelmErrFileInvalid;
            return 0;
        }
    }
    uint8_t* out = static_cast<uint8_t*>(record);
    std::memset(out, 0, 32);
    const uint64_t fields[3][2] = {{12, st.createTime}, {16, st.modifyTime}, {24, st.length}};
    for (const auto& field : fields)
        for (int i = 0; i < (field[0] == 24 ? 8 : 4); ++i)
            out[field[0] + uint64_t(i)] = uint8_t(field[1] >> (8 * i));
    return 1;
}

KELM_EXPORT void kelmCloseFile(int64_t file)
{
    Tables& t = tables();
    std::shared_ptr<OpenFile> f;
    {
        std::lock_guard<std::mutex> g(t.lock);
        auto at = t.files.find(file);
        if (at == t.files.end())
            return;
        f = std::move(at->second);
        t.files.erase(at);
    }
    // A read still running on another thread finishes first; later ones see the file closed.
    std::lock_guard<std::mutex> g(f->lock);
    if (f->open)
        f->file.close();
    f->open = false;
    f->server.reset();
}

KELM_EXPORT int kelmGetLastError()
{
    return t_lastError;
}

KELM_EXPORT const char* kelmGetErrorMsg(int code)
{
    return getErrorMsg(code);
}
