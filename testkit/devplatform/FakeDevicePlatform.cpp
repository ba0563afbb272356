/*
 * Plays either end of the device connection over loopback sockets. Each DevConnection has a reader
 * thread that cuts the stream into packets, offers them to a sink, then answers and queues the
 * rest for ReadPacket. FakeDevicePlatform accepts connections on a thread of its own and owns them
 * all, but lists one for WaitConnection only when its reader reports a first whole packet.
 * Teardown runs in the opposite order: accepting stops first, then each connection is shut down
 * and its reader joined.
 */
#include "FakeDevicePlatform.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <random>

namespace testkit {

namespace {

uint32_t BodyLength(const uint8_t *header)
{
    return uint32_t(header[4]) | uint32_t(header[5]) << 8 | uint32_t(header[6]) << 16 | uint32_t(header[7]) << 24;
}

void NoDelay(int socket)
{
    // Otherwise the kernel could hold back small writes and merge them, which would undo the
    // pieces of SendSplit.
    const int one = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

} // namespace

int AnswerDeviceConnection(DevConnection &c, const DevPacket &p, const std::string &user, const std::string &password)
{
    if (p.size() != 64 || p[0] != 0xB4)
        return -1;
    // Byte 28 carries the connection number. For 0, user "a" and password "b" give the body
    // "a&&b", a packet of 36 bytes.
    if (p[28] == 0) {
        const std::string body = user + "&&" + password;
        c.Send(MakeDevPacket(0xA0, DevPacket(body.begin(), body.end())));
    } else {
        DevPacket ack = MakeDevPacket(0xF1, {}, {{12, 1}, {13, p[28]}});
        // Bytes 24 to 27 of the request are echoed at 8 to 11 of the acknowledgement, next to the
        // connection number in byte 13.
        std::copy(p.begin() + 24, p.begin() + 28, ack.begin() + 8);
        c.Send(ack);
    }
    return p[28];
}

DevPacket MakeDevPacket(uint8_t command, const std::vector<uint8_t> &body, const std::map<size_t, uint8_t> &headerBytes)
{
    DevPacket p(kDevHeaderSize + body.size(), 0);
    // Written before the command and the length, which therefore win over entries for bytes 0 and
    // 4 to 7; offsets past the header are ignored.
    for (const auto &b : headerBytes)
        if (b.first < kDevHeaderSize)
            p[b.first] = b.second;
    p[0] = command;
    const uint32_t n = uint32_t(body.size());
    // Lowest byte first: a body of 300 bytes gives 2C 01 00 00.
    p[4] = uint8_t(n);
    p[5] = uint8_t(n >> 8);
    p[6] = uint8_t(n >> 16);
    p[7] = uint8_t(n >> 24);
    std::copy(body.begin(), body.end(), p.begin() + kDevHeaderSize);
    return p;
}

void DevPacketReader::Append(const uint8_t *data, size_t length)
{
    // What was handed out goes only now, in one move, not packet by packet.
    if (m_start > 0) {
        m_bytes.erase(m_bytes.begin(), m_bytes.begin() + long(m_start));
        m_start = 0;
    }
    m_bytes.insert(m_bytes.end(), data, data + length);
}

const uint8_t *DevPacketReader::NextInPlace(size_t &length)
{
    if (Buffered() < kDevHeaderSize)
        return nullptr;
    const uint8_t *at = m_bytes.data() + m_start;
    const size_t whole = kDevHeaderSize + BodyLength(at);
    if (Buffered() < whole)
        return nullptr;
    // Only the start moves; the bytes stay in place so the returned pointer holds. With 40 bytes
    // buffered and a body length of 4, this hands out 36 and leaves 4, too few for another header.
    m_start += whole;
    length = whole;
    return at;
}

bool DevPacketReader::Next(DevPacket &packet)
{
    size_t length = 0;
    const uint8_t *at = NextInPlace(length);
    if (!at)
        return false;
    packet.assign(at, at + length);
    return true;
}

SplitPattern RandomSplit(size_t total, size_t maxPiece, uint32_t seed)
{
    std::mt19937 random(seed);
    // A maxPiece of 0 is taken as 1, because the distribution needs an upper bound not below the
    // lower one.
    std::uniform_int_distribution<size_t> size(1, maxPiece ? maxPiece : 1);
    SplitPattern pieces;
    for (size_t done = 0; done < total;) {
        // The last piece is cut to fit, so the sizes add up to exactly total. A total of 0 gives
        // an empty pattern, which SendSplit sends as one write.
        const size_t piece = std::min(size(random), total - done);
        pieces.push_back(piece);
        done += piece;
    }
    return pieces;
}

DevConnection::DevConnection(int socket, Answer answer, Spoke spoke)
    : m_socket(socket), m_answer(std::move(answer)), m_spoke(std::move(spoke))
{
    NoDelay(m_socket);
    // Started in the body, when every member the reader uses has been constructed.
    m_thread = std::thread(&DevConnection::ReadLoop, this);
}

DevConnection::~DevConnection()
{
    // The shutdown makes a blocked recv return, so the join can finish; the descriptor is closed
    // only after the reader has stopped using it.
    Close();
    if (m_thread.joinable())
        m_thread.join();
    std::lock_guard<std::mutex> lock(m_writeLock);
    if (m_socket >= 0)
        ::close(m_socket);
}

void DevConnection::ReadLoop()
{
    // Small enough to stay in the cache while the bytes are looked at.
    uint8_t buffer[65536];
    for (;;) {
        const ssize_t n = recv(m_socket, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        // Packets are gathered under the lock but answered after it is released, so an answer
        // handler may call methods that take m_lock.
        std::vector<DevPacket> whole;
        bool cut = false;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (m_rawSink) {
                // Runs under m_lock, so the sink must not call SetSink, ReadPacket or Partial on
                // this connection. These bytes bypass m_reader and the packet queue.
                m_rawSink(buffer, size_t(n));
                continue;
            }
            m_reader.Append(buffer, size_t(n));
            size_t length = 0;
            while (const uint8_t *at = m_reader.NextInPlace(length)) {
                cut = true;
                if (!m_sink || !m_sink(at, length))
                    whole.emplace_back(at, at + length);
            }
        }
        // Before the answer: the device opens its next connection only after it.
        if (cut && m_spoke) {
            m_spoke(*this);
            m_spoke = nullptr;
        }
        for (DevPacket &p : whole) {
            if (m_answer)
                m_answer(*this, p);
            std::lock_guard<std::mutex> lock(m_lock);
            // Queued after its answer, so a test that gets the packet from ReadPacket knows the
            // handler has already run for it.
            m_packets.push_back(std::move(p));
        }
        m_changed.notify_all();
    }
    std::lock_guard<std::mutex> lock(m_lock);
    m_closed = true;
    m_changed.notify_all();
}

bool DevConnection::Send(const std::vector<uint8_t> &bytes)
{
    // Held for the whole buffer, so an answer from the reader thread and a write from the test
    // cannot mix their bytes.
    std::lock_guard<std::mutex> lock(m_writeLock);
    if (m_socket < 0)
        return false;
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = send(m_socket, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

// The reader calls the sink under the same lock, so once this returns the old sink is no longer
// running and what it refers to may be released.
void DevConnection::SetSink(Sink sink)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_sink = std::move(sink);
}

void DevConnection::SetRawSink(RawSink sink)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_rawSink = std::move(sink);
}

bool DevConnection::SendSplit(const std::vector<uint8_t> &bytes, const SplitPattern &pieces,
                              std::chrono::microseconds pause)
{
    if (pieces.empty())
        return Send(bytes);
    size_t done = 0;
    for (size_t i = 0; done < bytes.size(); ++i) {
        // Pattern {1, 3} over 6 bytes gives pieces 1, 3, 1, 1. The pattern needs at least one size
        // above 0, or the loop makes no progress.
        const size_t piece = std::min(pieces[i % pieces.size()], bytes.size() - done);
        if (!Send(std::vector<uint8_t>(bytes.begin() + long(done), bytes.begin() + long(done + piece))))
            return false;
        done += piece;
        if (pause.count() > 0)
            std::this_thread::sleep_for(pause);
    }
    return true;
}

bool DevConnection::ReadPacket(DevPacket &packet, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_lock);
    m_changed.wait_for(lock, timeout, [this] { return !m_packets.empty() || m_closed; });
    // The queue decides, not the wait's result, so packets that arrived before the close are still
    // handed out.
    if (m_packets.empty())
        return false;
    packet = std::move(m_packets.front());
    m_packets.pop_front();
    return true;
}

bool DevConnection::WaitClosed(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, timeout, [this] { return m_closed; });
}

void DevConnection::Close(bool reset)
{
    std::unique_lock<std::mutex> lock(m_writeLock);
    if (m_socket < 0)
        return;
    if (!reset) {
        // The descriptor stays open until the destructor, as the reader may still be in recv on it
        // and a freed number could be reused.
        shutdown(m_socket, SHUT_RDWR);
        return;
    }
    // A close with a zero linger sends the reset; the reader is woken and ended first.
    const linger off{1, 0};
    setsockopt(m_socket, SOL_SOCKET, SO_LINGER, &off, sizeof off);
    shutdown(m_socket, SHUT_RD);
    // An answer handler may call this on the reader thread, which cannot join itself.
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) {
        // The reader may be waiting in Send for m_writeLock; joining with it held would block both
        // for good.
        lock.unlock();
        m_thread.join();
        lock.lock();
    }
    ::close(m_socket);
    // Marks the socket as gone: Send then returns false and the destructor does not close it a
    // second time.
    m_socket = -1;
}

size_t DevConnection::Partial()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_reader.Buffered();
}

FakeDevicePlatform::FakeDevicePlatform(DevConnection::Answer answer) : m_answer(std::move(answer))
{
    m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof address;
    if (m_listen < 0 || bind(m_listen, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(m_listen, 128) != 0 || getsockname(m_listen, reinterpret_cast<sockaddr *>(&address), &len) != 0)
        return;
    m_port = ntohs(address.sin_port);
    m_thread = std::thread(&FakeDevicePlatform::AcceptLoop, this);
}

FakeDevicePlatform::~FakeDevicePlatform()
{
    // Joins the accept thread first, so no connection is added while the lists are emptied.
    StopListening();
    std::vector<std::unique_ptr<DevConnection>> accepted;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_ending = true;
        m_connections.clear();
        accepted.swap(m_accepted);
    }
    // Outside the lock: a reader that is still cutting its first packet takes it.
    accepted.clear();
}

void FakeDevicePlatform::Spoke(DevConnection &connection)
{
    std::lock_guard<std::mutex> lock(m_lock);
    // A reader may report its first packet during teardown; recording it would leave a pointer to
    // a connection about to be destroyed.
    if (m_ending)
        return;
    m_connections.push_back(&connection);
    m_spoke.notify_all();
}

void FakeDevicePlatform::AcceptLoop()
{
    for (;;) {
        pollfd p{m_listen, POLLIN, 0};
        // The 20 ms limit lets the loop notice m_stopping even when nobody connects.
        const int n = poll(&p, 1, 20);
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (m_stopping)
                return;
        }
        if (n <= 0)
            continue;
        const int s = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (s < 0)
            continue;
        // The reader starts inside the constructor, so Spoke may list the connection before
        // m_accepted holds it. The pointer stays right, since moving the unique_ptr does not move
        // the object.
        auto connection = std::make_unique<DevConnection>(s, m_answer, [this](DevConnection &c) { Spoke(c); });
        std::lock_guard<std::mutex> lock(m_lock);
        m_accepted.push_back(std::move(connection));
    }
}

void FakeDevicePlatform::StopListening()
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_stopping = true;
    }
    // The thread ends before the listener is closed, so it cannot poll a closed descriptor. A
    // second call, as from the destructor, finds nothing left to do.
    if (m_thread.joinable())
        m_thread.join();
    if (m_listen >= 0)
        ::close(m_listen);
    m_listen = -1;
}

DevConnection *FakeDevicePlatform::WaitConnection(size_t index, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_lock);
    m_spoke.wait_for(lock, timeout, [&] { return m_connections.size() > index; });
    // The platform keeps ownership; the pointer is good until the platform is destroyed, even
    // after the connection has closed.
    return m_connections.size() > index ? m_connections[index] : nullptr;
}

size_t FakeDevicePlatform::ConnectionCount()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_connections.size();
}

std::unique_ptr<DevConnection> ConnectToDevice(uint16_t port, DevConnection::Answer answer, const char *from)
{
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (s < 0)
        return nullptr;
    sockaddr_in source{};
    source.sin_family = AF_INET;
    // The source port stays 0, so only the address is fixed and the kernel picks the port. Without
    // from, the bind is skipped.
    if (from && (inet_pton(AF_INET, from, &source.sin_addr) != 1 ||
                 bind(s, reinterpret_cast<sockaddr *>(&source), sizeof source) != 0)) {
        ::close(s);
        return nullptr;
    }
    if (connect(s, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(s);
        return nullptr;
    }
    // From here the DevConnection owns the socket; the failure paths above close it themselves.
    return std::make_unique<DevConnection>(s, std::move(answer));
}

} // namespace testkit
