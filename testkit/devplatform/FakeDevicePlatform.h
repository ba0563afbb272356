// A fake management platform for the device simulator's tests: it listens on a loopback port
// for the device's connections, reads whole device-protocol packets (32-byte header, body
// length in bytes 4 to 7, little-endian) from each, can answer them through a handler, and
// writes bytes to the device in pieces of any size. The same connection class serves a local
// client of the device's own listener. Plain blocking sockets: nothing of the simulator's
// socket toolkit is used, so it checks that toolkit from outside.
//
// Locks: a connection's reader takes its m_lock and the platform's m_lock one at a time, never
// one inside the other; m_writeLock is taken alone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testkit {

using DevPacket = std::vector<uint8_t>;

constexpr size_t kDevHeaderSize = 32;

// A packet: the command byte, the body length in bytes 4 to 7, other header bytes as given.
DevPacket MakeDevPacket(uint8_t command, const std::vector<uint8_t> &body = {},
                        const std::map<size_t, uint8_t> &headerBytes = {});

class DevConnection;

// The platform's side of the device's connection procedure: the main connection's
// registration is answered with the login (user "&&" password), each sub-connection's with its
// acknowledgement. The connection's number (0 for the main one), or -1 for any other packet.
int AnswerDeviceConnection(DevConnection &c, const DevPacket &p, const std::string &user, const std::string &password);

// Cuts whole packets out of a byte stream, whatever the pieces it arrives in.
class DevPacketReader {
public:
    void Append(const uint8_t *data, size_t length);
    // The next whole packet; false while none is complete.
    bool Next(DevPacket &packet);
    // The next whole packet in place (valid until the next Append); null while none is complete.
    const uint8_t *NextInPlace(size_t &length);
    size_t Buffered() const { return m_bytes.size() - m_start; }

private:
    std::vector<uint8_t> m_bytes;
    size_t m_start = 0; // bytes before it were handed out already
};

// Piece sizes for a split write: each size in turn, repeated until the bytes run out.
using SplitPattern = std::vector<size_t>;
// Random piece sizes from 1 to maxPiece, reproducible from the seed.
SplitPattern RandomSplit(size_t total, size_t maxPiece, uint32_t seed);

class DevConnection {
public:
    // Called on the connection's reader thread for each whole packet before it is queued.
    using Answer = std::function<void(DevConnection &, const DevPacket &)>;
    // Sees each whole packet in place on the reader thread instead of the answer and the queue
    // (a bulk receiver: nothing is copied); the packet is queued when it returns false.
    using Sink = std::function<bool(const uint8_t *packet, size_t length)>;
    // Takes the received bytes themselves, as they come, before any packet is cut (a receiver
    // of its own; set it and take it away between packets).
    using RawSink = std::function<void(const uint8_t *bytes, size_t length)>;

    // Called once on the reader thread when the first whole packet has been cut, before it is
    // answered or queued.
    using Spoke = std::function<void(DevConnection &)>;

    // Takes the connected socket; starts the reader thread.
    explicit DevConnection(int socket, Answer answer = nullptr, Spoke spoke = nullptr);
    ~DevConnection();
    DevConnection(const DevConnection &) = delete;
    DevConnection &operator=(const DevConnection &) = delete;

    bool Send(const std::vector<uint8_t> &bytes);
    void SetSink(Sink sink);
    void SetRawSink(RawSink sink);
    // Writes the bytes in the pattern's pieces with a pause after each, so that the pieces
    // reach the device as separate reads.
    bool SendSplit(const std::vector<uint8_t> &bytes, const SplitPattern &pieces,
                   std::chrono::microseconds pause = std::chrono::microseconds(300));
    // The next packet the device sent; false on time-out, or when the device closed and every
    // packet has been read.
    bool ReadPacket(DevPacket &packet, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // True when the device closed (or reset) the connection within the time.
    bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Ends the connection from this side: with reset, the device sees a reset, else a close.
    void Close(bool reset = false);
    // Bytes of an unfinished packet still waiting for their rest.
    size_t Partial();

private:
    void ReadLoop();

    int m_socket;              // m_writeLock once the reader runs
    const Answer m_answer;
    Spoke m_spoke;             // the reader thread's own; emptied once called
    Sink m_sink;               // m_lock
    RawSink m_rawSink;         // m_lock
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<DevPacket> m_packets; // m_lock
    DevPacketReader m_reader;  // m_lock
    bool m_closed = false;     // m_lock
    std::mutex m_writeLock;
    std::thread m_thread;
};

class FakeDevicePlatform {
public:
    // Listens on 127.0.0.1 at a free port; every accepted connection gets the answer handler.
    // A connection is the device's once it has sent a whole packet: one that never does
    // (another test's port probe, a program retrying a server that had this port number
    // before) is served but never counted or handed out.
    explicit FakeDevicePlatform(DevConnection::Answer answer = nullptr);
    ~FakeDevicePlatform();
    FakeDevicePlatform(const FakeDevicePlatform &) = delete;
    FakeDevicePlatform &operator=(const FakeDevicePlatform &) = delete;

    uint16_t Port() const { return m_port; }
    // The index-th connection to send a whole packet (0 first), waiting for it; null on time-out.
    // The device's procedure opens each connection after the answer on the one before, so this
    // is the order it opened them in.
    DevConnection *WaitConnection(size_t index, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Connections that sent a whole packet.
    size_t ConnectionCount();
    // Stops accepting; connections stay open.
    void StopListening();

private:
    void AcceptLoop();
    void Spoke(DevConnection &connection);

    int m_listen = -1;
    uint16_t m_port = 0;
    DevConnection::Answer m_answer;
    std::mutex m_lock;
    std::condition_variable m_spoke;
    std::vector<std::unique_ptr<DevConnection>> m_accepted; // m_lock; every one, silent too
    std::vector<DevConnection *> m_connections;             // m_lock; in the order they spoke
    bool m_stopping = false;                                // m_lock
    bool m_ending = false;                                  // m_lock; the destructor runs
    std::thread m_thread;
};

// A local client of the device's listener at 127.0.0.1:port, from the address from when one is
// given (another loopback address: 127.0.0.2, ...); null when it cannot connect.
std::unique_ptr<DevConnection> ConnectToDevice(uint16_t port, DevConnection::Answer answer = nullptr,
                                               const char *from = nullptr);

} // namespace testkit
