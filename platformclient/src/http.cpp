// Locks: only Pool::m_lock, held for no I/O and never with another lock. A connection belongs to
// one call at a time, or to the pool while idle.
#include "http.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cpprest/base_uri.h>
#include <cpprest/uri_builder.h>

namespace quillet::http {
namespace {

using Clock = std::chrono::steady_clock;

// The agent every request has always named: the platform's logs and filters may know it.
constexpr const char* kUserAgent = "cpprestsdk/2.10.18";
constexpr std::size_t kHeadMax = 64 * 1024;  // an answer's status line and headers, or its trailers
constexpr std::size_t kLineMax = 4096;       // a chunk-size line
constexpr std::size_t kBlock = 64 * 1024;    // one read or one piece of a request file
constexpr std::chrono::seconds kIdleMax{30};  // a kept connection idle longer is not used again
constexpr std::size_t kIdlePerPlatform = 8;
constexpr std::size_t kPlatformsMax = 4;

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// The connection ended before any byte of an answer arrived.
struct ClosedBeforeAnswer : Failure {
    using Failure::Failure;
};

std::string errorText(int err) {
    char buf[128];
    return strerror_r(err, buf, sizeof buf);
}

class Deadline {
public:
    explicit Deadline(std::chrono::milliseconds span) : m_span(span), m_at(Clock::now() + span) {}
    void renew() { m_at = Clock::now() + m_span; }
    // Waits until `fd` is ready for `events`; throws once the time is up.
    void wait(int fd, short events) const {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_at - Clock::now()).count();
            if (left <= 0) throw Failure("no answer in time");
            pollfd p{fd, events, 0};
            const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
            if (n > 0) return;
            if (n < 0 && errno != EINTR) throw Failure("poll: " + errorText(errno));
        }
    }

private:
    std::chrono::milliseconds m_span;
    Clock::time_point m_at;
};

struct Connection {
    int fd = -1;
    SSL* tls = nullptr;  // for an https address
    bool reused = false;
    Clock::time_point idleSince;
    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() {
        if (tls) ::SSL_free(tls);
        if (fd >= 0) ::close(fd);
    }
};
using ConnectionPtr = std::unique_ptr<Connection>;

// An idle connection can take a request while the platform sent nothing on it since its last
// answer: no end, no reset, no stray bytes.
bool usable(const Connection& c) {
    if (Clock::now() - c.idleSince > kIdleMax) return false;
    if (c.tls && ::SSL_pending(c.tls) > 0) return false;
    pollfd p{c.fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
}

std::string tlsError() {
    char buf[256];
    ::ERR_error_string_n(::ERR_get_error(), buf, sizeof buf);
    return buf;
}

// Certificates are checked against the system's trusted ones, and the name against the host.
SSL_CTX* tlsContext() {
    static SSL_CTX* const ctx = [] {
        SSL_CTX* c = ::SSL_CTX_new(::TLS_client_method());
        if (!c) return c;
        ::SSL_CTX_set_default_verify_paths(c);
        ::SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
        ::SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        // A peer that closes without a TLS close is an end like any other.
        ::SSL_CTX_set_options(c, SSL_OP_IGNORE_UNEXPECTED_EOF);
        return c;
    }();
    if (!ctx) throw Failure("no TLS: " + tlsError());
    return ctx;
}

// The TLS library writes to the socket itself: a write to a connection the peer closed must not
// raise SIGPIPE in the caller's process, so the signal is held on this thread for the call and a
// SIGPIPE it raised is taken back.
class NoSigpipe {
public:
    NoSigpipe() {
        sigemptyset(&m_pipe);
        sigaddset(&m_pipe, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        m_wasPending = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &m_pipe, &m_old);
    }
    ~NoSigpipe() {
        sigset_t pending;
        sigpending(&pending);
        if (!m_wasPending && sigismember(&pending, SIGPIPE) == 1) {
            const timespec now{};
            sigtimedwait(&m_pipe, nullptr, &now);
        }
        pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
    }
    NoSigpipe(const NoSigpipe&) = delete;
    NoSigpipe& operator=(const NoSigpipe&) = delete;

private:
    sigset_t m_pipe, m_old;
    bool m_wasPending = false;
};

// How an operation on the connection went: bytes moved, the end of the stream, or the event to
// wait for before trying again.
struct Io {
    ssize_t n = 0;
    short wait = 0;
};

Io tlsResult(const Connection& c, int rc, const char* what) {
    if (rc > 0) return {rc, 0};
    switch (::SSL_get_error(c.tls, rc)) {
        case SSL_ERROR_WANT_READ: return {0, POLLIN};
        case SSL_ERROR_WANT_WRITE: return {0, POLLOUT};
        case SSL_ERROR_ZERO_RETURN: return {0, 0};
        case SSL_ERROR_SYSCALL:
            if (errno == EPIPE || errno == ECONNRESET) return {-1, 0};
            [[fallthrough]];
        default: throw Failure(std::string(what) + ": " + tlsError());
    }
}

// -1: the connection was closed or reset under the call.
Io sendSome(const Connection& c, const char* data, std::size_t size, bool more) {
    if (c.tls) {
        const NoSigpipe held;
        ::ERR_clear_error();
        return tlsResult(c, ::SSL_write(c.tls, data, static_cast<int>(std::min<std::size_t>(size, INT_MAX))), "TLS write");
    }
    for (;;) {
        const ssize_t n = ::send(c.fd, data, size, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
        if (n > 0) return {n, 0};
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {0, POLLOUT};
        if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) return {-1, 0};
        throw Failure("send: " + errorText(errno));
    }
}

// n 0 without an event: the end of the stream; -1: a reset.
Io receiveSome(const Connection& c, char* data, std::size_t size) {
    if (c.tls) {
        const NoSigpipe held;
        ::ERR_clear_error();
        return tlsResult(c, ::SSL_read(c.tls, data, static_cast<int>(std::min<std::size_t>(size, INT_MAX))), "TLS read");
    }
    for (;;) {
        const ssize_t n = ::recv(c.fd, data, size, 0);
        if (n >= 0) return {n, 0};
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, POLLIN};
        if (errno == ECONNRESET) return {-1, 0};
        throw Failure("recv: " + errorText(errno));
    }
}

void startTls(Connection& c, const std::string& host, const Deadline& deadline) {
    c.tls = ::SSL_new(tlsContext());
    if (!c.tls || ::SSL_set_fd(c.tls, c.fd) != 1) throw Failure("TLS: " + tlsError());
    X509_VERIFY_PARAM* param = ::SSL_get0_param(c.tls);
    unsigned char ip[sizeof(in6_addr)];
    if (::inet_pton(AF_INET, host.c_str(), ip) == 1 || ::inet_pton(AF_INET6, host.c_str(), ip) == 1) {
        ::X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
        ::X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
        ::SSL_set_tlsext_host_name(c.tls, host.c_str());
    }
    for (;;) {
        const NoSigpipe held;
        ::ERR_clear_error();
        const int rc = ::SSL_connect(c.tls);
        if (rc == 1) return;
        const int e = ::SSL_get_error(c.tls, rc);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            deadline.wait(c.fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT);
            continue;
        }
        const long verify = ::SSL_get_verify_result(c.tls);
        throw Failure("TLS handshake with " + host + " failed: " +
                      (verify != X509_V_OK ? ::X509_verify_cert_error_string(verify) : tlsError()));
    }
}

// Idle kept connections by platform address, the platform used last first.
class Pool {
public:
    ConnectionPtr take(const std::string& key) {
        std::lock_guard<std::mutex> g(m_lock);
        for (auto& platform : m_platforms) {
            if (platform.first != key) continue;
            auto& idle = platform.second;
            while (!idle.empty()) {
                ConnectionPtr c = std::move(idle.back());
                idle.pop_back();
                if (usable(*c)) return c;
            }
            break;
        }
        return nullptr;
    }
    void put(const std::string& key, ConnectionPtr c) {
        c->reused = true;
        c->idleSince = Clock::now();
        std::lock_guard<std::mutex> g(m_lock);
        auto it = std::find_if(m_platforms.begin(), m_platforms.end(), [&](const auto& p) { return p.first == key; });
        if (it == m_platforms.end()) {
            m_platforms.emplace_front(key, std::vector<ConnectionPtr>());
        } else {
            m_platforms.splice(m_platforms.begin(), m_platforms, it);
        }
        auto& idle = m_platforms.front().second;
        idle.push_back(std::move(c));
        if (idle.size() > kIdlePerPlatform) idle.erase(idle.begin());
        if (m_platforms.size() > kPlatformsMax) m_platforms.pop_back();
    }

private:
    std::mutex m_lock;  // guards m_platforms (the only lock here)
    std::list<std::pair<std::string, std::vector<ConnectionPtr>>> m_platforms;
};

// Never destroyed: a call on another thread may still return its connection at exit.
Pool& pool() {
    static Pool* p = new Pool;
    return *p;
}

struct Address {
    bool tls = false;
    std::string host;        // for the resolver
    std::string port;
    std::string hostHeader;  // as the Host header names it
    std::string target;      // the request target: the base path, then the request's own
    std::string key;         // the pool's name of the platform
};

Address address(const std::string& baseUrl, const std::string& relative) {
    const web::uri base(baseUrl);  // throws on a malformed address
    if (base.scheme() != "http" && base.scheme() != "https") throw Failure("not an http address: " + baseUrl);
    if (base.host().empty()) throw Failure("no host in " + baseUrl);
    Address a;
    a.tls = base.scheme() == "https";
    a.host = base.host();
    if (a.host.size() > 2 && a.host.front() == '[' && a.host.back() == ']') a.host = a.host.substr(1, a.host.size() - 2);
    a.port = std::to_string(base.is_port_default() ? (a.tls ? 443 : 80) : base.port());
    a.hostHeader = base.host() + (base.is_port_default() ? "" : ":" + std::to_string(base.port()));
    a.target = web::uri_builder(base).append(web::uri(relative)).to_uri().resource().to_string();
    if (a.target.empty()) a.target = "/";
    a.key = base.scheme() + " " + a.host + " " + a.port;
    return a;
}

ConnectionPtr connect(const Address& a, const Deadline& deadline) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(a.host.c_str(), a.port.c_str(), &hints, &list);
    if (rc != 0) throw Failure("cannot resolve " + a.host + ": " + ::gai_strerror(rc));
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(list, ::freeaddrinfo);
    std::string why = "no address";
    for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
        auto c = std::make_unique<Connection>();
        c->fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (c->fd < 0) {
            why = errorText(errno);
            continue;
        }
        if (::connect(c->fd, ai->ai_addr, ai->ai_addrlen) != 0) {
            if (errno != EINPROGRESS) {
                why = errorText(errno);
                continue;
            }
            deadline.wait(c->fd, POLLOUT);
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0) {
                why = errorText(err);
                continue;
            }
        }
        const int one = 1;
        ::setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (a.tls) startTls(*c, a.host, deadline);
        return c;
    }
    throw Failure("cannot connect to " + a.hostHeader + ": " + why);
}

struct CaseLess {
    bool operator()(const std::string& a, const std::string& b) const { return ::strcasecmp(a.c_str(), b.c_str()) < 0; }
};

// The request head byte for byte as the platform has always received it: Host first, the other
// headers as "Name:value" in the order of their names, then the connection to keep.
std::string requestHead(const Address& a, const Request& r) {
    std::map<std::string, std::string, CaseLess> headers;
    for (const auto& h : r.headers) headers[h.first] = h.second;
    if (r.contentType) {
        headers["Content-Length"] = std::to_string(r.bodyFile >= 0 ? r.bodyFileSize : r.body.size());
        headers["Content-Type"] = *r.contentType;
    }
    headers["User-Agent"] = kUserAgent;
    std::string head = r.method + " " + a.target + " HTTP/1.1\r\nHost: " + a.hostHeader + "\r\n";
    for (const auto& h : headers) head += h.first + ":" + h.second + "\r\n";
    head += "Connection: Keep-Alive\r\n\r\n";
    return head;
}

// `large`: part of a request of more than one block, which keeps going while it moves (each write
// renews the time-out). `more`: the body follows at once and may share a segment with these bytes.
void sendAll(const Connection& c, const char* data, std::size_t size, Deadline& deadline, bool large,
             bool more = false) {
    while (size > 0) {
        const Io io = sendSome(c, data, size, more);
        if (io.n > 0) {
            data += io.n;
            size -= static_cast<std::size_t>(io.n);
            if (large) deadline.renew();
        } else if (io.wait) {
            deadline.wait(c.fd, io.wait);
        } else {
            throw ClosedBeforeAnswer("connection closed under the request");
        }
    }
}

void sendRequest(const Connection& c, const std::string& head, const Request& r, Deadline& deadline) {
    if (r.bodyFile < 0 && r.body.size() <= kBlock) {
        const std::string all = head + r.body;
        sendAll(c, all.data(), all.size(), deadline, false);
        return;
    }
    sendAll(c, head.data(), head.size(), deadline, true, true);
    if (r.bodyFile < 0) {
        sendAll(c, r.body.data(), r.body.size(), deadline, true);
        return;
    }
    std::vector<char> block(kBlock);
    for (std::uint64_t offset = 0; offset < r.bodyFileSize;) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, r.bodyFileSize - offset));
        const ssize_t n = ::pread(r.bodyFile, block.data(), want, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw Failure("the request's file ended early");
        sendAll(c, block.data(), static_cast<std::size_t>(n), deadline, true);
        offset += static_cast<std::uint64_t>(n);
    }
}

// Buffered reading of one answer with the exchange's deadline.
class Reader {
public:
    Reader(const Connection& c, Deadline& deadline) : m_c(c), m_deadline(deadline) {}

    std::size_t available() const { return m_buf.size() - m_pos; }
    const char* data() const { return m_buf.data() + m_pos; }
    void consume(std::size_t n) { m_pos += n; }

    // More bytes in the buffer; false at the end of the stream.
    bool fill() {
        if (m_pos > 0 && m_pos == m_buf.size()) {
            m_buf.clear();
            m_pos = 0;
        } else if (m_pos >= kBlock) {
            m_buf.erase(0, m_pos);
            m_pos = 0;
        }
        const std::size_t had = m_buf.size();
        for (;;) {
            m_buf.resize(had + kBlock);
            const Io io = receiveSome(m_c, &m_buf[had], kBlock);
            m_buf.resize(had + static_cast<std::size_t>(std::max<ssize_t>(io.n, 0)));
            if (io.n > 0) {
                m_received = true;
                return true;
            }
            if (io.wait) {
                m_deadline.wait(m_c.fd, io.wait);
                continue;
            }
            if (io.n == 0) return false;
            if (!m_received) throw ClosedBeforeAnswer("connection reset before an answer");
            throw Failure("connection reset inside the answer");
        }
    }

    // Bytes up to the next CRLF (taken, without it); at most `max` of them.
    std::string line(std::size_t max) {
        for (;;) {
            const char* begin = data();
            const char* end = begin + available();
            const char* lf = std::find(begin, end, '\n');
            if (lf != end) {
                std::string text(begin, lf);
                consume(static_cast<std::size_t>(lf - begin) + 1);
                if (!text.empty() && text.back() == '\r') text.pop_back();
                if (text.size() > max) throw Failure("answer line too long");
                return text;
            }
            if (available() > max) throw Failure("answer line too long");
            if (!fill()) throw Failure("connection closed inside the answer");
        }
    }

    // The status line and headers, up to the empty line.
    std::string head() {
        for (;;) {
            const std::string_view buffered(data(), available());
            const std::size_t end = buffered.find("\r\n\r\n");
            if (end != std::string_view::npos) {
                std::string text(buffered.substr(0, end + 2));
                consume(end + 4);
                return text;
            }
            if (available() > kHeadMax) throw Failure("answer head too long");
            if (!fill()) {
                if (!m_received) throw ClosedBeforeAnswer("connection closed before an answer");
                throw Failure("connection closed inside the answer head");
            }
        }
    }

private:
    const Connection& m_c;
    Deadline& m_deadline;
    std::string m_buf;
    std::size_t m_pos = 0;
    bool m_received = false;
};

std::string trim(const std::string& s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

bool containsWord(const std::string& value, const char* word) {
    std::string lower = value;
    for (char& ch : lower) ch = static_cast<char>(::tolower(static_cast<unsigned char>(ch)));
    return lower.find(word) != std::string::npos;
}

struct Head {
    int status = 0;
    std::optional<std::uint64_t> length;
    bool chunked = false;
    bool keepAlive = true;
};

Head parseHead(const std::string& text) {
    Head h;
    std::size_t at = text.find("\r\n");
    const std::string status = text.substr(0, at);
    // "HTTP/1.x NNN reason"
    if (status.size() < 12 || status.compare(0, 7, "HTTP/1.") != 0 || !std::isdigit(static_cast<unsigned char>(status[7])) ||
        status[8] != ' ' || !std::isdigit(static_cast<unsigned char>(status[9])) ||
        !std::isdigit(static_cast<unsigned char>(status[10])) || !std::isdigit(static_cast<unsigned char>(status[11])))
        throw Failure("not an HTTP answer");
    h.status = std::stoi(status.substr(9, 3));
    const bool http10 = status[7] == '0';
    h.keepAlive = !http10;
    while (at != std::string::npos && at + 2 < text.size()) {
        const std::size_t from = at + 2;
        at = text.find("\r\n", from);
        const std::string line = text.substr(from, at == std::string::npos ? std::string::npos : at - from);
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string name = trim(line.substr(0, colon)), value = trim(line.substr(colon + 1));
        if (::strcasecmp(name.c_str(), "Content-Length") == 0) {
            if (value.empty() || value.size() > 18 || value.find_first_not_of("0123456789") != std::string::npos)
                throw Failure("bad Content-Length");
            const std::uint64_t n = std::stoull(value);
            if (h.length && *h.length != n) throw Failure("two different Content-Length");
            h.length = n;
        } else if (::strcasecmp(name.c_str(), "Transfer-Encoding") == 0) {
            h.chunked = containsWord(value, "chunked");
        } else if (::strcasecmp(name.c_str(), "Connection") == 0) {
            if (containsWord(value, "close")) h.keepAlive = false;
            if (http10 && containsWord(value, "keep-alive")) h.keepAlive = true;
        }
    }
    return h;
}

// Hands `size` bytes of the body to the sink as they arrive.
void deliver(Reader& in, std::uint64_t size, const BodySink& sink, const Options& options, Deadline& deadline) {
    while (size > 0) {
        if (in.available() == 0 && !in.fill()) throw Failure("connection closed inside the answer body");
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, in.available()));
        if (!sink(in.data(), n)) throw Failure("answer body refused");
        in.consume(n);
        size -= n;
        if (options.bodyRenewsTimeout) deadline.renew();
    }
}

std::uint64_t chunkSize(const std::string& line) {
    const std::string digits = trim(line.substr(0, line.find(';')));
    if (digits.empty() || digits.size() > 15 || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        throw Failure("bad chunk size");
    return std::stoull(digits, nullptr, 16);
}

// Reads the body of a 200 answer; true when the connection is left at the end of the answer.
bool readBody(Reader& in, const Head& h, const BodySink& sink, const Options& options, Deadline& deadline) {
    if (h.chunked) {
        std::uint64_t total = 0;
        for (;;) {
            const std::uint64_t size = chunkSize(in.line(kLineMax));
            if (size == 0) break;
            if (size > options.maxBody - total) throw TooLarge("answer body over " + std::to_string(options.maxBody) + " bytes");
            deliver(in, size, sink, options, deadline);
            total += size;
            if (!in.line(kLineMax).empty()) throw Failure("bad chunk end");
        }
        std::size_t trailers = 0;
        for (std::string t; !(t = in.line(kHeadMax)).empty();)
            if ((trailers += t.size()) > kHeadMax) throw Failure("answer trailers too long");
        return true;
    }
    if (h.length) {
        if (*h.length > options.maxBody)
            throw TooLarge("answer body of " + std::to_string(*h.length) + " bytes, over " + std::to_string(options.maxBody));
        deliver(in, *h.length, sink, options, deadline);
        return true;
    }
    // Neither length nor chunks: the body ends with the connection.
    std::uint64_t total = 0;
    while (in.available() > 0 || in.fill()) {
        if (in.available() > options.maxBody - total)
            throw TooLarge("answer body over " + std::to_string(options.maxBody) + " bytes");
        const std::size_t n = in.available();
        if (!sink(in.data(), n)) throw Failure("answer body refused");
        in.consume(n);
        total += n;
        if (options.bodyRenewsTimeout) deadline.renew();
    }
    return false;
}

// One request and its answer on `c`; `keep` tells whether the connection can take another.
Reply attempt(const Connection& c, const Address& a, const Request& r, const Options& options, const BodySink& sink,
              Deadline& deadline, bool& keep) {
    keep = false;
    sendRequest(c, requestHead(a, r), r, deadline);
    Reader in(c, deadline);
    const Head h = parseHead(in.head());
    Reply reply;
    reply.status = h.status;
    if (h.status != 200) return reply;  // its body is not read: the connection goes
    const bool atEnd = readBody(in, h, sink, options, deadline);
    // Bytes past the answer are no answer to the next request.
    keep = atEnd && h.keepAlive && in.available() == 0;
    return reply;
}

}  // namespace

Reply exchange(const std::string& baseUrl, const Request& request, Link link, const Options& options,
               const BodySink& sink) {
    const Address a = address(baseUrl, request.target);
    Deadline deadline(options.timeout);
    bool keep = false;
    if (link == Link::Fresh) {
        ConnectionPtr c = connect(a, deadline);
        return attempt(*c, a, request, options, sink, deadline, keep);
    }
    ConnectionPtr c = pool().take(a.key);
    if (c) {
        try {
            Reply reply = attempt(*c, a, request, options, sink, deadline, keep);
            if (keep) pool().put(a.key, std::move(c));
            return reply;
        } catch (const ClosedBeforeAnswer&) {
            // The platform had closed the kept connection as the request went: once more, on a
            // new connection, within the same time-out.
        }
    }
    c = connect(a, deadline);
    Reply reply = attempt(*c, a, request, options, sink, deadline, keep);
    if (keep) pool().put(a.key, std::move(c));
    return reply;
}

}  // namespace quillet::http
