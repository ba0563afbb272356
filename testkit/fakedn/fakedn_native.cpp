// Fast native fake data nodes of the cloud store, for benchmarks that must measure the client and
// not the fake: the same wire as fakedn.py (prepare, write, read, block info, heartbeat), blocks
// kept in memory, one thread per connection. None of the python fake's fault rules.
//
//   fakedn_native [--nodes N]
//
// With FAKEDN_WAITS set in its environment, a connection that finds its socket empty waits in
// poll() before it reads, and "usage" also gives how long connections sat with nothing to read
// between two of their pieces (idle) and in the middle of a piece (waiting for its rest).
//
// Prints "PORTS <p0> <p1> ..." first; every JSON line on standard input is acknowledged with
// {"ev":"ack","id":<its id>} (so the test drivers' round trips work); one holding "forget" drops
// every stored block first, so repeated benchmark runs need no more memory than one; one holding
// "usage" is first answered with {"ev":"usage",...}: the process's CPU seconds, context switches
// and page faults so far, and its counts of connections, receive and send calls, bytes received
// and moved, and messages (so a benchmark can tell what the nodes spent on what it sent them).
// Ends when the input closes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

constexpr size_t kHeader = 16;
constexpr uint32_t kMaxBody = (1u << 22) - 1;
constexpr uint8_t kVersion = 1, kRequest = 0x10, kResponse = 0x20;
constexpr int32_t kErrNoBlock = -70003, kErrBeyondBlock = -70006;

uint32_t le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t le64(const uint8_t* p) { return le32(p) | uint64_t(le32(p + 4)) << 32; }

struct Out
{
    std::vector<uint8_t> b;
    void u8(uint8_t v) { b.push_back(v); }
    void u32(uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            b.push_back(uint8_t(v >> (8 * i)));
    }
};

// Bounds-checked reading of a request body; any overrun marks the body bad.
struct In
{
    const uint8_t* p;
    size_t n, pos = 0;
    bool bad = false;
    const uint8_t* take(size_t k)
    {
        if (bad || n - pos < k) {
            bad = true;
            return nullptr;
        }
        pos += k;
        return p + pos - k;
    }
    uint8_t u8()
    {
        const uint8_t* q = take(1);
        return q ? *q : 0;
    }
    uint16_t u16()
    {
        const uint8_t* q = take(2);
        return q ? uint16_t(q[0] | q[1] << 8) : 0;
    }
    uint32_t u32()
    {
        const uint8_t* q = take(4);
        return q ? le32(q) : 0;
    }
    uint64_t u64()
    {
        const uint8_t* q = take(8);
        return q ? le64(q) : 0;
    }
    // A length field, then the byte string (count = length + 1 with its zero, or 0 for none).
    const uint8_t* blob(uint32_t& length)
    {
        length = u32();
        const int32_t count = int32_t(u32());
        if (count <= 0) {
            bad = bad || length != 0;
            return nullptr;
        }
        const uint8_t* q = take(size_t(count));
        if (q && length > uint32_t(count - 1))
            bad = true;
        return bad ? nullptr : q;
    }
};

// What all nodes of the process did so far, for "usage".
struct Counts
{
    std::atomic<uint64_t> connections{0}, recvCalls{0}, recvBytes{0}, movedBytes{0}, sendCalls{0},
        pieces{0}, otherMessages{0}, idleNs{0}, midPieceNs{0};
    // Monotonic clock (ns) of the first and the last piece since the last "usage".
    std::atomic<int64_t> firstPiece{0}, lastPiece{0};
};
Counts g_counts;

const bool g_measureWaits = std::getenv("FAKEDN_WAITS") != nullptr;
// A connection's empty waits since its last piece: they count as idle only once another piece
// follows (not before its first piece, nor after its last).
thread_local bool t_hadPiece = false;
thread_local uint64_t t_idleSincePiece = 0;

void bump(std::atomic<uint64_t>& c, uint64_t n = 1) { c.fetch_add(n, std::memory_order_relaxed); }

int64_t monotonicNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void notePiece()
{
    const int64_t now = monotonicNs();
    int64_t none = 0;
    g_counts.firstPiece.compare_exchange_strong(none, now, std::memory_order_relaxed);
    int64_t last = g_counts.lastPiece.load(std::memory_order_relaxed);
    while (last < now && !g_counts.lastPiece.compare_exchange_weak(last, now, std::memory_order_relaxed)) {
    }
}

std::string usageLine()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    const double cpu = double(u.ru_utime.tv_sec + u.ru_stime.tv_sec)
                       + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    char line[512];
    std::snprintf(line, sizeof line,
                  "{\"ev\":\"usage\",\"cpu\":%.6f,\"user\":%.6f,\"vcsw\":%ld,\"ivcsw\":%ld,\"minflt\":%ld,"
                  "\"connections\":%llu,\"recv\":%llu,\"recvBytes\":%llu,\"moved\":%llu,\"send\":%llu,"
                  "\"pieces\":%llu,\"other\":%llu,\"firstPiece\":%lld,\"lastPiece\":%lld,\"idleMs\":%.3f,"
                  "\"midPieceMs\":%.3f}",
                  cpu, double(u.ru_utime.tv_sec) + double(u.ru_utime.tv_usec) / 1e6, u.ru_nvcsw, u.ru_nivcsw,
                  u.ru_minflt, (unsigned long long)g_counts.connections.load(),
                  (unsigned long long)g_counts.recvCalls.load(), (unsigned long long)g_counts.recvBytes.load(),
                  (unsigned long long)g_counts.movedBytes.load(), (unsigned long long)g_counts.sendCalls.load(),
                  (unsigned long long)g_counts.pieces.load(), (unsigned long long)g_counts.otherMessages.load(),
                  (long long)g_counts.firstPiece.exchange(0), (long long)g_counts.lastPiece.exchange(0),
                  double(g_counts.idleNs.load()) / 1e6, double(g_counts.midPieceNs.load()) / 1e6);
    return line;
}

typedef std::tuple<uint64_t, uint16_t, uint8_t> BlockKey;

BlockKey blockId(In& in)
{
    const size_t start = in.pos;
    const uint32_t length = in.u32();
    const uint64_t file = in.u64();
    const uint16_t object = in.u16();
    const uint8_t block = in.u8();
    if (length < in.pos - start)
        in.bad = true;
    else
        in.take(length - (in.pos - start)); // a newer peer's extra fields
    return BlockKey(file, object, block);
}

struct Block
{
    std::vector<uint8_t> data;
    bool committed = false;
};

class Node
{
public:
    explicit Node(int fd) : m_listen(fd) {}
    void serveForever()
    {
        for (;;) {
            const int c = accept(m_listen, nullptr, nullptr);
            if (c < 0)
                return;
            std::thread([this, c] { serve(c); }).detach();
        }
    }

private:
    void serve(int fd)
    {
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        bump(g_counts.connections);
        std::vector<uint8_t> buf(kHeader + kMaxBody + 1);
        size_t have = 0;
        std::vector<uint8_t> reply;
        for (;;) {
            ssize_t r = g_measureWaits ? recv(fd, buf.data() + have, buf.size() - have, MSG_DONTWAIT) : -1;
            if (!g_measureWaits || (r < 0 && errno == EAGAIN)) {
                if (g_measureWaits) {
                    const int64_t w0 = monotonicNs();
                    pollfd pf{fd, POLLIN, 0};
                    poll(&pf, 1, -1);
                    const uint64_t waited = uint64_t(monotonicNs() - w0);
                    if (have)
                        bump(g_counts.midPieceNs, waited);
                    else if (t_hadPiece)
                        t_idleSincePiece += waited;
                }
                r = recv(fd, buf.data() + have, buf.size() - have, 0);
            }
            if (r <= 0)
                break;
            bump(g_counts.recvCalls);
            bump(g_counts.recvBytes, uint64_t(r));
            have += size_t(r);
            size_t at = 0;
            bool broken = false;
            while (have - at >= kHeader) {
                const uint8_t* h = buf.data() + at;
                if (h[0] != kVersion || std::memcmp(h + 12, "QZCS", 4) != 0) {
                    broken = true;
                    break;
                }
                const size_t total = kHeader + (le32(h + 8) & kMaxBody);
                if (have - at < total)
                    break;
                if (!answer(fd, h, total, reply)) {
                    broken = true;
                    break;
                }
                at += total;
            }
            if (broken)
                break;
            if (at > 0 && have > at) {
                std::memmove(buf.data(), buf.data() + at, have - at);
                bump(g_counts.movedBytes, have - at);
            }
            have -= at;
        }
        close(fd);
    }

    static void header(std::vector<uint8_t>& r, const uint8_t* request, uint32_t bodyLength)
    {
        Out o;
        o.u8(kVersion);
        o.u8(kResponse);
        o.b.push_back(request[2]);
        o.b.push_back(request[3]);
        o.b.insert(o.b.end(), request + 4, request + 8); // seq
        o.u32(bodyLength);
        o.b.insert(o.b.end(), {'Q', 'Z', 'C', 'S'});
        std::memcpy(r.data(), o.b.data(), kHeader);
    }

    static bool sendAll(int fd, const iovec* parts, int count)
    {
        std::vector<iovec> v(parts, parts + count);
        size_t i = 0;
        while (i < v.size()) {
            msghdr m{};
            m.msg_iov = v.data() + i;
            m.msg_iovlen = v.size() - i;
            ssize_t w = sendmsg(fd, &m, MSG_NOSIGNAL);
            bump(g_counts.sendCalls);
            if (w <= 0)
                return false;
            while (i < v.size() && size_t(w) >= v[i].iov_len)
                w -= ssize_t(v[i++].iov_len);
            if (i < v.size()) {
                v[i].iov_base = static_cast<uint8_t*>(v[i].iov_base) + w;
                v[i].iov_len -= size_t(w);
            }
        }
        return true;
    }

    // Answers one whole message; false drops the connection (a request we cannot read).
    bool answer(int fd, const uint8_t* msg, size_t total, std::vector<uint8_t>& reply)
    {
        if (msg[1] != kRequest)
            return false;
        const uint16_t cmd = uint16_t(msg[2] | msg[3] << 8);
        bump(cmd == 2002 && total > kHeader + 64 ? g_counts.pieces : g_counts.otherMessages);
        In in{msg + kHeader, total - kHeader};
        uint8_t failed = 0;
        int32_t error = 0;
        reply.assign(kHeader, 0);
        Out body;
        switch (cmd) {
        case 2001: // prepare: room for the block as announced
            in.take(8); // data and parity counts, EC type, push mode, piece size
            in.u64();   // object offset
            {
                const uint64_t blockSize = in.u64();
                const BlockKey key = blockId(in);
                if (in.bad)
                    return false;
                std::lock_guard<std::mutex> g(m_lock);
                Block& b = m_blocks[key];
                if (blockSize <= (uint64_t(1) << 32))
                    b.data.reserve(size_t(blockSize));
            }
            break;
        case 2002: { // write
            const BlockKey key = blockId(in);
            const uint32_t offset = in.u32();
            const uint8_t last = in.u8();
            uint32_t length = 0;
            const uint8_t* data = in.blob(length);
            if (in.bad)
                return false;
            std::lock_guard<std::mutex> g(m_lock);
            Block& b = m_blocks[key];
            if (last) {
                b.committed = true;
            } else if (data && length) {
                notePiece();
                t_hadPiece = true;
                bump(g_counts.idleNs, t_idleSincePiece);
                t_idleSincePiece = 0;
                if (b.data.size() < size_t(offset) + length)
                    b.data.resize(size_t(offset) + length);
                std::memcpy(b.data.data() + offset, data, length);
            }
            break;
        }
        case 2003: { // read
            const BlockKey key = blockId(in);
            uint32_t readLength = in.u32();
            const uint32_t start = in.u32();
            if (in.bad)
                return false;
            std::lock_guard<std::mutex> g(m_lock);
            auto it = m_blocks.find(key);
            uint8_t eof = 0;
            if (it == m_blocks.end()) {
                failed = 1;
                error = kErrNoBlock;
            } else if (start > it->second.data.size()) {
                failed = 1;
                error = kErrBeyondBlock;
            }
            const std::vector<uint8_t>* block = failed ? nullptr : &it->second.data;
            uint32_t length = 0;
            if (block) {
                const uint32_t room = kMaxBody - 32;
                length = uint32_t(std::min<size_t>({size_t(readLength), block->size() - start, size_t(room)}));
                eof = size_t(start) + readLength >= block->size() ? 1 : 0;
            }
            body.u8(failed);
            body.u32(uint32_t(error));
            body.u8(eof);
            body.u32(length);
            body.u32(block ? length + 1 : 0);
            const uint32_t bodyLength = uint32_t(body.b.size()) + (block ? length + 1 : 0);
            reply.insert(reply.end(), body.b.begin(), body.b.end());
            header(reply, msg, bodyLength);
            static const uint8_t zero = 0;
            const iovec parts[3] = {{reply.data(), reply.size()},
                                    {block ? const_cast<uint8_t*>(block->data() + start) : nullptr, length},
                                    {const_cast<uint8_t*>(&zero), block ? size_t(1) : 0}};
            return sendAll(fd, parts, 3);
        }
        case 2004: { // block info
            const BlockKey key = blockId(in);
            if (in.bad)
                return false;
            std::lock_guard<std::mutex> g(m_lock);
            auto it = m_blocks.find(key);
            body.u8(it == m_blocks.end() ? 1 : 0);
            body.u32(uint32_t(it == m_blocks.end() ? kErrNoBlock : 0));
            body.u32(it == m_blocks.end() ? 0 : uint32_t(it->second.data.size()));
            break;
        }
        case 2005: // heartbeat: an empty answer
            break;
        default:
            return false;
        }
        if (cmd == 2001 || cmd == 2002) {
            body.u8(failed);
            body.u32(uint32_t(error));
            if (cmd == 2002)
                body.u8(0); // endOfFile
        }
        reply.insert(reply.end(), body.b.begin(), body.b.end());
        header(reply, msg, uint32_t(body.b.size()));
        const iovec part{reply.data(), reply.size()};
        return sendAll(fd, &part, 1);
    }

public:
    void forget()
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_blocks.clear();
    }

private:
    int m_listen;
    std::mutex m_lock;
    std::map<BlockKey, Block> m_blocks;
};

} // namespace

int main(int argc, char** argv)
{
    int nodes = 1;
    if (argc == 3 && std::strcmp(argv[1], "--nodes") == 0)
        nodes = std::atoi(argv[2]);
    if (nodes < 1 || nodes > 64) {
        std::fprintf(stderr, "usage: %s [--nodes N]\n", argv[0]);
        return 2;
    }
    std::string ports = "PORTS";
    std::vector<std::unique_ptr<Node>> all;
    for (int i = 0; i < nodes; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0
            || getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            std::perror("fakedn_native");
            return 1;
        }
        ports += " " + std::to_string(ntohs(a.sin_port));
        all.emplace_back(new Node(fd));
        std::thread([n = all.back().get()] { n->serveForever(); }).detach();
    }
    std::cout << ports << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        const size_t at = line.find("\"id\":");
        if (at == std::string::npos)
            continue;
        if (line.find("\"forget\"") != std::string::npos)
            for (auto& n : all)
                n->forget();
        if (line.find("\"usage\"") != std::string::npos)
            std::cout << usageLine() << std::endl;
        std::cout << "{\"ev\":\"ack\",\"id\":" << std::atol(line.c_str() + at + 5) << "}" << std::endl;
    }
    std::_Exit(0); // connection threads end with the process
}
