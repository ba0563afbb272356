// Shared pieces of the socket toolkit's loopback tests: waiting, a replaceable clock, the
// toolkit's failure reports as the logging library writes them, a recording listener and a
// plain-socket peer.
#pragma once

#include "ReservedPort.h"
#include "nettool/NetToolBase.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace nettest {

bool WaitFor(const std::function<bool()> &done, std::chrono::milliseconds limit = std::chrono::seconds(5));

// While alive, the toolkit's tick stands still unless advanced and its long sleeps only
// record their length.
class FakeClock {
public:
    FakeClock();
    ~FakeClock();
    static void Advance(uint32_t ms);
    static std::vector<uint32_t> Sleeps();
};

// The toolkit's reports since construction, as lines of the log file ("[code] text" inside).
class ReportLog {
public:
    ReportLog();
    std::string Text() const;
    bool Has(uint32_t code, const std::string &text) const;

private:
    long m_start;
};

// A byte block as the toolkit takes it: one reference for the receiver.
CAutoBuffer *Buffer(const std::vector<uint8_t> &bytes);
std::vector<uint8_t> Bytes(size_t size, uint8_t seed);

// Records every callback; OnRecvData refuses the first `refusals` offers, OnAccept answers
// `acceptResult`.
class RecordingListener : public NET_TOOL::ITPListener {
public:
    struct Event {
        std::string what;
        uint32_t key;
        int64_t value;
    };

    int OnRecvData(uint32_t, uint32_t key, uint8_t *data, int length) override;
    int OnIdle(uint32_t, uint32_t, uint8_t *, int) override { return 1; }
    int OnSendComplete(uint32_t, uint32_t key, int32_t sendId) override;
    int OnAccept(uint32_t, uint32_t id, const char *, int) override;
    int OnConnClosed(uint32_t, uint32_t id) override;
    int OnDisconnect(uint32_t, uint32_t socket) override;
    int OnReconnect(uint32_t, uint32_t socket) override;

    std::vector<Event> Of(const std::string &what);
    size_t Count(const std::string &what);
    // The keys (or values) of the events of one kind, in order.
    std::vector<uint32_t> Keys(const std::string &what);
    std::vector<int64_t> Values(const std::string &what);
    // The bytes received under one key, in order.
    std::vector<uint8_t> Received(uint32_t key);
    std::vector<uint8_t> AllReceived();

    std::atomic<int> refusals{0};
    std::atomic<int> offers{0};
    std::atomic<int> acceptResult{0};

private:
    void Add(const std::string &what, uint32_t key, int64_t value);
    std::mutex m_lock;
    std::vector<Event> m_events;
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> m_data;
};

// A plain listening socket on 127.0.0.1 at a free port. A receive buffer size above 0 is
// fixed on the accepted sockets (so a peer that does not read soon stops taking bytes).
class RawListener {
public:
    explicit RawListener(int receiveBuffer = 0);
    ~RawListener();
    int Port() const { return m_port; }
    // An accepted socket, or -1 after the time.
    int Accept(std::chrono::milliseconds timeout = std::chrono::seconds(5));

private:
    int m_socket = -1;
    int m_port = 0;
};

// Reads exactly n bytes; fewer when the time runs out or the peer closes.
std::vector<uint8_t> ReadBytes(int socket, size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5));
// True when the peer closed or reset the connection within the time (reading what arrives).
bool PeerClosed(int socket, std::chrono::milliseconds timeout = std::chrono::seconds(5));
// A free loopback port, closed again: another socket of the machine may take the number
// before it is used. Listeners of the toolkit take a ReservedPort instead.
int FreePort(int type);

using TestKit::ReservedPort;

// Opens a datagram socket of the test's own on a free UDP port, with a fresh port while the
// open fails (another socket took the number in between). A UDP port cannot be held for the
// opener like a TCP one: a second socket on it would take its datagrams. The port, or 0.
int OnFreeUdpPort(const std::function<bool(int port)> &open);

} // namespace nettest
