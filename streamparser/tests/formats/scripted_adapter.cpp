// A cloud adapter for tests of the parser's side: one object in memory, the connection and object
// names it was handed, and read and seek results the test scripts.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#define SCRIPT_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct Connection
{
    const char* host;
    int32_t port;
    const char* user;
    const char* password;
    uint8_t reserved[104];
};

std::mutex g_lock;
std::vector<uint8_t> g_data;
int64_t g_pos = 0;
bool g_open = false;
bool g_store = false;
int64_t g_failAt = -1;         // reads from here on answer g_failWith
int32_t g_failWith = 0;
int64_t g_failSeekTo = -1;     // a seek from the start to here fails
std::string g_seen[5];         // host, port, user, password, object

} // namespace

SCRIPT_EXPORT void scriptObject(const void* data, int size, int64_t failAt, int32_t failWith, int64_t failSeekTo)
{
    std::lock_guard<std::mutex> g(g_lock);
    g_data.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    g_failAt = failAt;
    g_failWith = failWith;
    g_failSeekTo = failSeekTo;
}

SCRIPT_EXPORT const char* scriptSeen(int what)
{
    std::lock_guard<std::mutex> g(g_lock);
    return what >= 0 && what < 5 ? g_seen[what].c_str() : "";
}

SCRIPT_EXPORT int64_t kelmCreate(const void* block)
{
    const Connection* c = static_cast<const Connection*>(block);
    std::lock_guard<std::mutex> g(g_lock);
    g_seen[0] = c->host;
    g_seen[1] = std::to_string(c->port);
    g_seen[2] = c->user;
    g_seen[3] = c->password;
    g_store = true;
    return 7;
}

SCRIPT_EXPORT void kelmClose(int64_t)
{
    std::lock_guard<std::mutex> g(g_lock);
    g_store = false;
}

SCRIPT_EXPORT int isKelmHandleValid(int64_t store)
{
    std::lock_guard<std::mutex> g(g_lock);
    return store == 7 && g_store;
}

SCRIPT_EXPORT int64_t kelmOpenFile(int64_t, const char* object, int)
{
    std::lock_guard<std::mutex> g(g_lock);
    g_seen[4] = object;
    g_open = true;
    g_pos = 0;
    return 9;
}

SCRIPT_EXPORT int isKelmFileHandleValid(int64_t file)
{
    std::lock_guard<std::mutex> g(g_lock);
    return file == 9 && g_open;
}

SCRIPT_EXPORT int32_t kelmRead(int64_t, void* buffer, int32_t count)
{
    std::lock_guard<std::mutex> g(g_lock);
    if (g_failAt >= 0 && g_pos >= g_failAt)
        return g_failWith;
    const int64_t n = std::min<int64_t>(count, static_cast<int64_t>(g_data.size()) - g_pos);
    if (n <= 0)
        return 0;
    // Short answers, so that the caller has to gather.
    const int64_t part = std::min<int64_t>(n, 3);
    std::memcpy(buffer, g_data.data() + g_pos, static_cast<size_t>(part));
    g_pos += part;
    return static_cast<int32_t>(part);
}

SCRIPT_EXPORT int32_t kelmSeek(int64_t, int64_t offset, int32_t whence)
{
    std::lock_guard<std::mutex> g(g_lock);
    if (whence == 0 && offset == g_failSeekTo)
        return 0;
    const int64_t to = whence == 2 ? static_cast<int64_t>(g_data.size()) + offset : offset;
    if (to < 0 || to > static_cast<int64_t>(g_data.size()))
        return 0;
    g_pos = to;
    return 1;
}

SCRIPT_EXPORT int64_t kelmTell(int64_t)
{
    std::lock_guard<std::mutex> g(g_lock);
    return g_pos;
}

SCRIPT_EXPORT void kelmCloseFile(int64_t)
{
    std::lock_guard<std::mutex> g(g_lock);
    g_open = false;
}

SCRIPT_EXPORT int kelmGetLastError() { return 0; }

SCRIPT_EXPORT const char* kelmGetErrorMsg(int) { return ""; }
