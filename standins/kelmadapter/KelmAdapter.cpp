// Cloud-store adapter over a local folder: the object "bucket/name" is the file
// $KELM_ADAPTER_ROOT/bucket/name. The connection's user and password are only checked for being
// present; they are never stored, printed or logged.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {

struct Connection
{
    const char* host;
    int32_t port;
    const char* user;
    const char* password;
    uint8_t reserved[104];
};
static_assert(sizeof(Connection) == 136, "connection block is 136 bytes");

struct Store
{
    std::string root;
};

std::mutex g_lock;
std::map<int64_t, Store> g_stores;
std::map<int64_t, FILE*> g_files;
int64_t g_next = 1;
int g_lastError = 0;

bool safeObjectPath(const char* p)
{
    if (!p || !*p || p[0] == '/' || p[0] == '\\')
        return false;
    std::string s(p);
    // No step out of the root: every ".." component is refused.
    size_t at = 0;
    while (at <= s.size())
    {
        size_t end = s.find_first_of("/\\", at);
        if (end == std::string::npos)
            end = s.size();
        if (s.compare(at, end - at, "..") == 0 && end - at == 2)
            return false;
        at = end + 1;
    }
    return true;
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) int64_t kelmCreate(const Connection* c)
{
    if (!c || !c->host || !c->user || !c->password || !*c->user || !*c->password)
    {
        g_lastError = -2;
        return 0;
    }
    const char* root = std::getenv("KELM_ADAPTER_ROOT");
    std::lock_guard<std::mutex> lock(g_lock);
    const int64_t h = g_next++;
    g_stores[h] = Store{root ? root : "."};
    return h;
}

__attribute__((visibility("default"))) void kelmClose(int64_t store)
{
    std::lock_guard<std::mutex> lock(g_lock);
    g_stores.erase(store);
}

__attribute__((visibility("default"))) int isKelmHandleValid(int64_t store)
{
    std::lock_guard<std::mutex> lock(g_lock);
    return g_stores.count(store) ? 1 : 0;
}

__attribute__((visibility("default"))) int64_t kelmOpenFile(int64_t store, const char* object, int readOnly)
{
    std::lock_guard<std::mutex> lock(g_lock);
    auto s = g_stores.find(store);
    if (s == g_stores.end() || readOnly != 1 || !safeObjectPath(object))
    {
        g_lastError = -3;
        return 0;
    }
    FILE* f = std::fopen((s->second.root + "/" + object).c_str(), "rb");
    if (!f)
    {
        g_lastError = -4;
        return 0;
    }
    const int64_t h = g_next++;
    g_files[h] = f;
    return h;
}

__attribute__((visibility("default"))) int isKelmFileHandleValid(int64_t file)
{
    std::lock_guard<std::mutex> lock(g_lock);
    return g_files.count(file) ? 1 : 0;
}

__attribute__((visibility("default"))) int32_t kelmRead(int64_t file, void* buffer, int32_t count)
{
    std::lock_guard<std::mutex> lock(g_lock);
    auto f = g_files.find(file);
    if (f == g_files.end() || !buffer || count < 0)
        return -1;
    const size_t n = std::fread(buffer, 1, static_cast<size_t>(count), f->second);
    if (n == 0 && std::ferror(f->second))
        return -2;
    return static_cast<int32_t>(n);
}

__attribute__((visibility("default"))) int32_t kelmSeek(int64_t file, int64_t offset, int32_t whence)
{
    std::lock_guard<std::mutex> lock(g_lock);
    auto f = g_files.find(file);
    if (f == g_files.end() || (whence != 0 && whence != 1 && whence != 2))
        return 0;
    return fseeko(f->second, offset, whence == 0 ? SEEK_SET : whence == 1 ? SEEK_CUR : SEEK_END) == 0 ? 1 : 0;
}

__attribute__((visibility("default"))) int64_t kelmTell(int64_t file)
{
    std::lock_guard<std::mutex> lock(g_lock);
    auto f = g_files.find(file);
    return f == g_files.end() ? -1 : static_cast<int64_t>(ftello(f->second));
}

__attribute__((visibility("default"))) void kelmCloseFile(int64_t file)
{
    std::lock_guard<std::mutex> lock(g_lock);
    auto f = g_files.find(file);
    if (f == g_files.end())
        return;
    std::fclose(f->second);
    g_files.erase(f);
}

__attribute__((visibility("default"))) int kelmGetLastError() { return g_lastError; }

__attribute__((visibility("default"))) const char* kelmGetErrorMsg(int code)
{
    switch (code)
    {
    case 0: return "ok";
    case -2: return "missing connection data";
    case -3: return "object path refused";
    case -4: return "object not found";
    default: return "error";
    }
}

} // extern "C"
