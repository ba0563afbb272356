/*
 * Gives network tests a running toolkit, a clock they control, access to the toolkit's log, a
 * listener that records its callbacks and plain loopback sockets to act as the peer. The toolkit
 * is started once for the whole program and writes to one log file, so a test looks only at the
 * part added since it began observing. Fake time and recorded sleeps are global, while a recording
 * listener keeps its events under its own lock. The waiting helpers use real time, which the fake
 * clock does not affect.
 */
#include "NetTestUtil.h"

#include "logone/LogOne.h"
#include "nettool/TPObject.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace nettest {

namespace {

std::string g_logPath;
// Keeps its value from one FakeClock to the next, so a new one continues where the last stopped.
std::atomic<uint32_t> g_now{1000000};
std::mutex g_sleepLock;
std::vector<uint32_t> g_sleeps;

uint32_t FakeTick()
{
    return g_now.load();
}

// Records the request and returns at once; fake time moves only through Advance.
void FakeSleep(uint32_t ms)
{
    std::lock_guard<std::mutex> lock(g_sleepLock);
    g_sleeps.push_back(ms);
}

// The toolkit runs for the whole test program; its reports go to a log file of its own.
class ToolkitEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so the template must be a writable array.
        char dir[] = "/tmp/nettestXXXXXX";
        ASSERT_NE(nullptr, mkdtemp(dir));
        g_logPath = std::string(dir) + "/toolkit.log";
        LogOneConfig config{};
        std::snprintf(config.path, sizeof config.path, "%s", g_logPath.c_str());
        config.maxSizeKB = 1024 * 1024;
        config.printStrategy = kLogOneToFile;
        ASSERT_EQ(0, LogOneInit(&config));
        LogOne_SetMaxSizeKB(1024 * 1024);
        LogOne_SetPrintLevel(LOG_LEVEL_DEBUG);
        ASSERT_EQ(1, NET_TOOL::TPObject::Startup());
    }
    void TearDown() override
    {
        // Reverse of SetUp: the toolkit stops before its log closes, and the directory goes last.
        // The error code overload keeps a failed removal from throwing.
        NET_TOOL::TPObject::Cleanup();
        LogOneUninit();
        std::error_code ignored;
        std::filesystem::remove_all(std::filesystem::path(g_logPath).parent_path(), ignored);
    }
};

// Registered during static initialisation, before the tests run; GoogleTest owns and deletes the
// environment.
const ::testing::Environment *const g_environment = ::testing::AddGlobalTestEnvironment(new ToolkitEnvironment);

long FileSize(const std::string &path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    return in ? long(in.tellg()) : 0;
}

} // namespace

bool WaitFor(const std::function<bool()> &done, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        // Tested after done, so the condition is checked at least once even with a limit of 0.
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

FakeClock::FakeClock()
{
    {
        std::lock_guard<std::mutex> lock(g_sleepLock);
        g_sleeps.clear();
    }
    NET_TOOL::SetToolkitClock(FakeTick, FakeSleep);
}

FakeClock::~FakeClock()
{
    NET_TOOL::SetToolkitClock(nullptr, nullptr);
}

void FakeClock::Advance(uint32_t ms)
{
    g_now.fetch_add(ms);
}

std::vector<uint32_t> FakeClock::Sleeps()
{
    std::lock_guard<std::mutex> lock(g_sleepLock);
    return g_sleeps;
}

// Remembers the log's present size, so Text starts with the first report written afterwards.
ReportLog::ReportLog() : m_start(FileSize(g_logPath)) {}

std::string ReportLog::Text() const
{
    std::ifstream in(g_logPath, std::ios::binary);
    in.seekg(m_start);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool ReportLog::Has(uint32_t code, const std::string &text) const
{
    char tag[16];
    // Code 0x1f and text "abc" look for "[1f] abc", so text has to be how the message begins,
    // right after the tag.
    std::snprintf(tag, sizeof tag, "[%x] ", unsigned(code));
    return Text().find(tag + text) != std::string::npos;
}

CAutoBuffer *Buffer(const std::vector<uint8_t> &bytes)
{
    // With copy true the source is only read, despite the const_cast. bytes must not be empty,
    // since CreateBuffer returns null for size 0. The result carries one reference, which the
    // caller releases.
    CAutoBuffer *b = CAutoBuffer::CreateBuffer(int(bytes.size()), const_cast<uint8_t *>(bytes.data()), true);
    b->AddRef();
    return b;
}

// Repeatable data from a linear congruential generator: equal seeds give equal bytes, and a longer
// result starts with the shorter one. Seed 0 starts at x = 1, steps to 1103527590 and yields its
// bits 16 to 23, 0xC6.
std::vector<uint8_t> Bytes(size_t size, uint8_t seed)
{
    std::vector<uint8_t> out(size);
    uint32_t x = seed * 2654435761u + 1;
    for (auto &b : out) {
        x = x * 1103515245u + 12345u;
        b = uint8_t(x >> 16);
    }
    return out;
}

void RecordingListener::Add(const std::string &what, uint32_t key, int64_t value)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_events.push_back({what, key, value});
}

int RecordingListener::OnRecvData(uint32_t, uint32_t key, uint8_t *data, int length)
{
    ++offers;
    // With refusals at 2 the first two offers return -1 and leave no data or event; the third is
    // stored, and offers stands at 3.
    if (refusals.load() > 0) {
        --refusals;
        return -1;
    }
    // Data and event are added under one lock, so a reader that sees the event also finds its
    // bytes.
    std::lock_guard<std::mutex> lock(m_lock);
    m_data.push_back({key, std::vector<uint8_t>(data, data + length)});
    m_events.push_back({"recv", key, length});
    return 1;
}

int RecordingListener::OnSendComplete(uint32_t, uint32_t key, int32_t sendId)
{
    Add("sent", key, sendId);
    return 0;
}

int RecordingListener::OnAccept(uint32_t, uint32_t id, const char *, int)
{
    Add("accept", id, acceptResult.load());
    return acceptResult.load();
}

int RecordingListener::OnConnClosed(uint32_t, uint32_t id)
{
    Add("closed", id, 0);
    return 0;
}

int RecordingListener::OnDisconnect(uint32_t, uint32_t socket)
{
    Add("disconnect", socket, 0);
    return 0;
}

int RecordingListener::OnReconnect(uint32_t, uint32_t socket)
{
    Add("reconnect", socket, 0);
    return 0;
}

std::vector<RecordingListener::Event> RecordingListener::Of(const std::string &what)
{
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<Event> out;
    for (const Event &e : m_events)
        if (e.what == what)
            out.push_back(e);
    return out;
}

size_t RecordingListener::Count(const std::string &what)
{
    // Of takes m_lock, which is not recursive, so the queries built on it must not hold the lock
    // themselves.
    return Of(what).size();
}

std::vector<uint32_t> RecordingListener::Keys(const std::string &what)
{
    std::vector<uint32_t> out;
    for (const Event &e : Of(what))
        out.push_back(e.key);
    return out;
}

std::vector<int64_t> RecordingListener::Values(const std::string &what)
{
    std::vector<int64_t> out;
    for (const Event &e : Of(what))
        out.push_back(e.value);
    return out;
}

// Joins the pieces in arrival order, which hides how the stream was cut into callbacks.
std::vector<uint8_t> RecordingListener::Received(uint32_t key)
{
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<uint8_t> out;
    for (auto &d : m_data)
        if (d.first == key)
            out.insert(out.end(), d.second.begin(), d.second.end());
    return out;
}

std::vector<uint8_t> RecordingListener::AllReceived()
{
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<uint8_t> out;
    for (auto &d : m_data)
        out.insert(out.end(), d.second.begin(), d.second.end());
    return out;
}

RawListener::RawListener(int receiveBuffer)
{
    m_socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before listen, since accepted TCP sockets take their buffer size from the listening one.
    if (receiveBuffer > 0)
        setsockopt(m_socket, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Port 0 in the zeroed address lets the system choose; getsockname then reads back the choice.
    if (bind(m_socket, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(m_socket, 16) == 0 &&
        getsockname(m_socket, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        m_port = ntohs(a.sin_port);
}

RawListener::~RawListener()
{
    if (m_socket >= 0)
        close(m_socket);
}

int RawListener::Accept(std::chrono::milliseconds timeout)
{
    pollfd p{m_socket, POLLIN, 0};
    if (poll(&p, 1, int(timeout.count())) <= 0)
        return -1;
    return accept4(m_socket, nullptr, nullptr, SOCK_CLOEXEC);
}

std::vector<uint8_t> ReadBytes(int socket, size_t n, std::chrono::milliseconds timeout)
{
    std::vector<uint8_t> out;
    // One deadline covers the whole read, so slow pieces do not extend it. A result shorter than n
    // means time-out, closed peer or error.
    const auto end = std::chrono::steady_clock::now() + timeout;
    uint8_t buffer[65536];
    while (out.size() < n) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{socket, POLLIN, 0};
        if (poll(&p, 1, int(left.count())) <= 0)
            break;
        // Never asks for more than is missing, so bytes after the first n stay in the socket.
        const ssize_t got = recv(socket, buffer, std::min(sizeof buffer, n - out.size()), 0);
        if (got <= 0)
            break;
        out.insert(out.end(), buffer, buffer + got);
    }
    return out;
}

// Reads and discards pending data until the connection's end shows up. A reset counts as closed
// just like an orderly end.
bool PeerClosed(int socket, std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    uint8_t buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{socket, POLLIN, 0};
        if (poll(&p, 1, int(left.count())) <= 0)
            return false;
        const ssize_t got = recv(socket, buffer, sizeof buffer, 0);
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN))
            return true;
    }
}

// The port is released when the socket closes, so another program can take it before the caller
// binds. 0 means that none was obtained.
int FreePort(int type)
{
    const int s = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(s);
    return port;
}

// Covers the gap after FreePort by trying anew: open does the real binding and reports success,
// for up to 50 attempts. 0 means that none worked.
int OnFreeUdpPort(const std::function<bool(int port)> &open)
{
    for (int attempt = 0; attempt < 50; ++attempt) {
        const int port = FreePort(SOCK_DGRAM);
        if (port != 0 && open(port))
            return port;
    }
    return 0;
}

} // namespace nettest
