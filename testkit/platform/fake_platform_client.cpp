/*
 * Runs the fake platform script as a python3 child process and steers it over plain loopback
 * sockets. Construction makes a scratch folder, starts the child and blocks until it prints its
 * port, so a finished object can be called at once; destruction ends the child and then deletes
 * the folder. Queries and commands to the platform share one path, which opens a connection per
 * request and throws unless the answer is a 200. The free functions at the end serve tests that
 * need a certificate, a listening socket of their own or the raw bytes of a logged body.
 */
#include "fake_platform_client.h"

#include <arpa/inet.h>
#include <cstdio>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <cstdlib>
#include <filesystem>
#include <signal.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

#include <cpprest/asyncrt_utils.h>
#include <cpprest/json.h>

extern char** environ;

namespace testkit {

using web::json::value;

FakePlatform::FakePlatform(const std::string& account, const std::string& tls) : account_(account), tls_(!tls.empty()) {
    // This switch is global to cpprest: from here on, objects parsed anywhere in the process keep
    // their member order.
    web::json::keep_object_element_order(true);
    char tmpl[] = "/tmp/fake-platform-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;

    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the pipe's write end, which is how the port number gets
    // back here.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // No log file: nothing reads it (the log is asked for), and rewriting it whole after each
    // request makes every request slower than the one before.
    std::string script = FAKE_PLATFORM_SCRIPT, store = dir_ + "/store";
    std::vector<std::string> args = {"python3", script, "--account", account, "--store", store};
    if (tls_) {
        args.push_back("--tls");
        args.push_back(tls);
    }
    // These pointers lead into the strings of args, so args must not change until the spawn has
    // returned; the list has to end with a null.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With this copy of the write end closed, a child that dies before printing gives end of file
    // below; left open, fgets would wait forever.
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        throw std::runtime_error("cannot start python3");
    }
    FILE* f = fdopen(out[0], "r");
    char line[64] = {};
    // A first line of "PORT 40123" sets port_ to 40123. On anything else the child is stopped and
    // reaped here, because the destructor does not run when a constructor throws.
    if (!f || !fgets(line, sizeof line, f) || std::sscanf(line, "PORT %d", &port_) != 1) {
        if (f) fclose(f);
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        throw std::runtime_error("fake platform did not start");
    }
    fclose(f);
}

FakePlatform::~FakePlatform() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        // Waiting reaps the child and makes sure it is gone before its store folder is removed.
        waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    // A failure lands in ec, which is ignored, instead of being thrown out of a destructor.
    std::filesystem::remove_all(dir_, ec);
}

std::string FakePlatform::useStationAccount() const {
    const std::string path = dir_ + "/Quillet.conf";
    // The split is at the first colon, so a password may hold colons itself: "system:12:34" gives
    // the user "system" and the password "12:34". Without a colon the whole text is the user name
    // and the password stays empty.
    const size_t colon = account_.find(':');
    const std::string text = "[StationAccount]\nUserName=" + account_.substr(0, colon) +
                             "\nPassword=" + (colon == std::string::npos ? "" : account_.substr(colon + 1)) + "\n";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != ssize_t(text.size())) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("cannot write " + path);
    }
    ::close(fd);
    // This changes the environment of the whole test process; children started later inherit it,
    // those already running do not see it.
    setenv("QUILLET_CONFIG", path.c_str(), 1);
    return path;
}

std::string FakePlatform::url() const { return (tls_ ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(port_); }
std::u16string FakePlatform::url16() const { return utility::conversions::utf8_to_utf16(url()); }

value FakePlatform::control(const std::string& what, const value& body) const {
    // The control side is plain http, also beside https: one request on a connection of its own.
    const bool get = what == "log";
    const std::string payload = get ? std::string() : body.serialize();
    std::string request = std::string(get ? "GET" : "POST") + " /__fake/" + what + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                          std::to_string(port_) + "\r\nConnection: close\r\n";
    if (!get) request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(payload.size()) + "\r\n";
    request += "\r\n" + payload;

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The 30 seconds limit each wait for data, not the whole exchange.
    const timeval patience{30, 0};
    if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    std::string reply;
    bool sent = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    // send may take only part of the request, so the loop goes on from where it stopped.
    // MSG_NOSIGNAL turns a connection closed by the peer into an error instead of a SIGPIPE that
    // would end the test process.
    for (size_t at = 0; sent && at < request.size();) {
        const ssize_t n = ::send(fd, request.data() + at, request.size() - at, MSG_NOSIGNAL);
        sent = n > 0;
        at += sent ? size_t(n) : 0;
    }
    char buffer[16384];
    for (ssize_t n; sent && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, size_t(n));
    if (fd >= 0) ::close(fd);
    // The server ends the connection after its answer, so the body is all that follows the head.
    const size_t head = reply.find("\r\n\r\n");
    // "HTTP/1.1 " is nine characters long, so the status code sits at 9 to 11. The prefix test
    // must come first: after a failed connect the reply is empty, and compare at position 9 would
    // throw std::out_of_range.
    if (reply.compare(0, 9, "HTTP/1.1 ") != 0 || reply.compare(9, 3, "200") != 0 || head == std::string::npos)
        throw std::runtime_error("fake platform control " + what + " failed");
    return value::parse(reply.substr(head + 4));
}

value FakePlatform::log() const { return control("log", value()); }

std::vector<value> FakePlatform::requests(const std::string& suffix) const {
    std::vector<value> found;
    // The named copy keeps the array alive through the loop; iterating over log().as_array()
    // directly would leave a reference into a destroyed temporary.
    value all = log();
    for (const auto& r : all.as_array()) {
        const std::string path = r.at("path").as_string();
        if (path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0)
            found.push_back(r);
    }
    return found;
}

void FakePlatform::reset() { control("reset", value::object()); }
void FakePlatform::set(const value& data) { control("set", data); }
void FakePlatform::script(const std::string& route, const value& responses) {
    value body = value::object(true);
    body["route"] = value::string(route);
    body["responses"] = responses;
    control("script", body);
}
void FakePlatform::release() { control("release", value::object()); }

std::string makeCertificate(const std::string& dir, const std::string& san) {
    const std::string cert = dir + "/cert.pem", key = dir + "/key.pem";
    // -nodes leaves the key without a passphrase, so nothing has to be typed in to use it. The
    // tool's output is discarded, which leaves its exit status as the only sign of failure.
    const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                            "-subj /CN=fake-platform -addext subjectAltName=" + san + " -keyout " + key + " -out " + cert +
                            " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
    return cert + ":" + key;
}

int listenLoopback(int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The zeroed address asks for port 0, so the kernel picks a free one and getsockname tells
    // which. On failure port is left untouched; on success the caller owns the descriptor.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

std::string bodyBytes(const value& request) {
    // A request logged without this field yields an empty string, the same as an empty body.
    if (!request.has_field("body_b64")) return {};
    auto bytes = utility::conversions::from_base64(request.at("body_b64").as_string());
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace testkit
