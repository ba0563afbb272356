// A cloud adapter for the back-end's side: one object in memory, what it was handed, and read
// results the test scripts.
#include "StreamParser/KelmFile.h"

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#define SCRIPT_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

typedef Orvex::StreamParser::KelmConnection Connection;

std::mutex g_lock;
std::vector<uint8_t> g_data;
int64_t g_pos = 0;
int32_t g_readAnswer = 1; // 1: the data; otherwise this value for every read
int g_reads = 0;
int g_creates = 0, g_closes = 0, g_fileCloses = 0;
int64_t g_lastSeek = 0;
int32_t g_lastOrigin = -1;
std::string g_seen[5]; // host, port, user, password, object

} // namespace

SCRIPT_EXPORT void scriptObject(const void* data, int size, int32_t readAnswer)
{
    std::lock_guard<std::mutex> g(g_lock);
    g_data.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    g_readAnswer = readAnswer;
    g_reads = g_creates = g_closes = g_fileCloses = 0;
    g_pos = 0;
}

SCRIPT_EXPORT const char* scriptSeen(int what)
{
    std::lock_guard<std::mutex> g(g_lock);
    return what >= 0 && what < 5 ? g_seen[what].c_str() : "";
}

SCRIPT_EXPORT int scriptCount(int what)
{
    std::lock_guard<std::mutex> g(g_lock);
    const int counts[] = {g_reads, g_creates, g_closes, g_fileCloses};
    return what >= 0 && what < 4 ? counts[what] : -1;
}

SCRIPT_EXPORT int64_t scriptLastSeek(int32_t* origin)
{
    std::lock_guard<std::mutex> g(g_lock);
    *origin = g_lastOrigin;
    return g_lastSeek;
}

SCRIPT_EXPORT int64_t kelmCreate(const void* block)
{
    const Connection* c = static_cast<const Connection*>(block);
    std::lock_guard<std::mutex> g(g_lock);
    g_seen[0] = c->host;
    g_seen[1] = std::to_string(c->port);
    g_seen[2] = c->user;
    g_seen[3] = c->password;
    ++g_creates;
    return 7;
}

SCRIPT_EXPORT void kelmClose(int64_t)
{
    std::lock_guard<std::mutex> g(g_lock);
    ++g_closes;
}

SCRIPT_EXPORT int isKelmHandleValid(int64_t store) { return store == 7; }

SCRIPT_EXPORT int64_t kelmOpenFile(int64_t, const char* object, int)
{
    std::lock_guard<std::mutex> g(g_lock);
    g_seen[4] = object;
    g_pos = 0;
    return g_seen[4] == "missing" ? 0 : 9;
}

SCRIPT_EXPORT int isKelmFileHandleValid(int64_t file) { return file == 9; }

SCRIPT_EXPORT int32_t kelmRead(int64_t, void* buffer, uint32_t count)
{
    std::lock_guard<std::mutex> g(g_lock);
    ++g_reads;
    if (g_readAnswer != 1)
        return g_readAnswer;
    const int64_t left = int64_t(g_data.size()) - g_pos;
    const int64_t n = left < int64_t(count) ? left : int64_t(count);
    if (n <= 0)
        return -1;
    std::memcpy(buffer, g_data.data() + g_pos, size_t(n));
    g_pos += n;
    return int32_t(n);
}

SCRIPT_EXPORT int32_t kelmSeek(int64_t, int64_t offset, int32_t origin)
{
    std::lock_guard<std::mutex> g(g_lock);
    g_lastSeek = offset;
    g_lastOrigin = origin;
    const int64_t base = origin == 0 ? 0 : origin == 1 ? g_pos : int64_t(g_data.size());
    if (base + offset < 0 || base + offset > int64_t(g_data.size()))
        return 0;
    g_pos = base + offset;
    return 1;
}

SCRIPT_EXPORT int32_t kelmGetFileStat(int64_t, void* record)
{
    std::lock_guard<std::mutex> g(g_lock);
    uint8_t* r = static_cast<uint8_t*>(record);
    std::memset(r, 0xAB, 12); // fields the back-end does not read
    const uint32_t created = 1457000000, modified = 1457000123;
    std::memcpy(r + 12, &created, 4);
    std::memcpy(r + 16, &modified, 4);
    const uint64_t size = g_data.size();
    std::memcpy(r + 24, &size, 8);
    return 1;
}

SCRIPT_EXPORT void kelmCloseFile(int64_t)
{
    std::lock_guard<std::mutex> g(g_lock);
    ++g_fileCloses;
}

SCRIPT_EXPORT int kelmGetLastError() { return 77; }
