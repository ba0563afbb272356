// The platform's raw HTTP answers to the version file, the package download and the object-store
// upload (id, chunks, merge), from a loopback server that answers each connection with the next
// part of the input. Parts are cut at "\n--\n"; the first is the set-up: upload size and chunk
// size (one byte each), expected package size (four bytes, little-endian).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <quillet/VkMgr.h>

#include "ProgramTempDir.h"
#include "fake_platform_client.h"
#include "frame.h"
#include "upload.h"

namespace {

// Loopback server that hands each accepted connection the next queued reply and then closes it.
// The serving thread is detached and holds `this`, so the object must outlive it; the queue is
// shared with the fuzz loop and guarded by m_lock.
class Peer {
public:
    Peer() : m_fd(testkit::listenLoopback(m_port)) { std::thread([this] { serve(); }).detach(); }
    int port() const { return m_port; }
    void answer(std::deque<std::string> replies) {
        std::lock_guard<std::mutex> g(m_lock);
        m_replies = std::move(replies);
    }

private:
    // Reads one request (head and Content-Length body) so that the client sees its answer.
    static void readRequest(int fd) {
        std::string in;
        char buf[8192];
        // npos means that the head is still incomplete. A head ending at 100 with a length of 20
        // gives need = 100 + 4 + 20 = 124.
        size_t need = std::string::npos;
        while (need == std::string::npos || in.size() < need) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            in.append(buf, static_cast<size_t>(n));
            const size_t end = in.find("\r\n\r\n");
            if (need == std::string::npos && end != std::string::npos) {
                size_t body = 0;
                const size_t at = in.find("Content-Length:");
                // A match past `end` lies in the body and is ignored; 15 is the length of
                // "Content-Length:".
                if (at != std::string::npos && at < end) body = std::strtoul(in.c_str() + at + 15, nullptr, 10);
                need = end + 4 + body;
            }
        }
    }
    void serve() {
        for (;;) {
            const int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            readRequest(c);
            std::string reply;
            {
                std::lock_guard<std::mutex> g(m_lock);
                // With the queue empty the reply stays empty, and the client sees the connection
                // close without an answer.
                if (!m_replies.empty()) {
                    reply = std::move(m_replies.front());
                    m_replies.pop_front();
                }
            }
            for (size_t at = 0; at < reply.size();) {
                const ssize_t n = ::send(c, reply.data() + at, reply.size() - at, MSG_NOSIGNAL);
                if (n <= 0) break;
                at += static_cast<size_t>(n);
            }
            ::shutdown(c, SHUT_RDWR);
            ::close(c);
        }
    }
    int m_port = 0;  // before m_fd: its initializer sets the port
    int m_fd = -1;
    std::mutex m_lock;
    std::deque<std::string> m_replies;
};

// Replaces the real pause between merge attempts, so that retries cost no time.
void noWait(std::chrono::milliseconds) {}

std::u16string u16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static testkit::ProgramTempDir temp("quilletfuzz");
    // Created once and never deleted, because its detached thread keeps using it to the end of the
    // process.
    static Peer* peer = new Peer;
    quillet::setSleeper(noWait);
    const std::string all(reinterpret_cast<const char*>(data), size);
    std::deque<std::string> parts;
    size_t from = 0;
    // Each search resumes four characters on, past the separator; the rest becomes the last part,
    // so there is at least one even for empty input.
    for (size_t at; (at = all.find("\n--\n", from)) != std::string::npos; from = at + 4)
        parts.push_back(all.substr(from, at - from));
    parts.push_back(all.substr(from));
    std::string setup = parts.front();
    parts.pop_front();
    // Pads or cuts the set-up to six bytes, so the indexing and the memcpy below stay in bounds.
    setup.resize(6, '\0');
    const unsigned uploadSize = static_cast<uint8_t>(setup[0]) % 64;
    // Chunks of 1 to 16 bytes split even these small files: set-up bytes 50 and 19 give 50 bytes
    // in chunks of 4, thus 13 chunks.
    quillet::setChunkSizeForTest(static_cast<uint8_t>(setup[1]) % 16 + 1);
    uint32_t expected = 0;
    std::memcpy(&expected, setup.data() + 2, 4);
    peer->answer(std::move(parts));

    const std::u16string url = u16("http://127.0.0.1:" + std::to_string(peer->port()));
    const std::string folder = temp.path() + "/pkg", local = temp.path() + "/upload.bin";
    std::filesystem::create_directories(folder);
    std::ofstream(local, std::ios::binary) << std::string(uploadSize, 'u');

    std::vector<unsigned char> version(512, 0);
    VkMgrGetVersionInfo(url.c_str(), u"tk", version.data(), static_cast<int>(version.size()));
    VkMgrDownloadFile(url.c_str(), u"tk", u"station/V2.bin", u16(folder).c_str(), expected);
    char16_t stored[256];
    const std::atomic<bool> running{true};
    VkMgrUploadFile(url.c_str(), u"clip.mp4", u16(local).c_str(), uploadSize, stored, running);

    std::error_code ec;
    // A package left behind would make the next input's download fail, as an existing one is not
    // replaced.
    std::filesystem::remove_all(folder, ec);
    peer->answer({});
    return 0;
}
