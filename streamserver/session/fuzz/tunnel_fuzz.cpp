// What a client sends a tunnel before it has logged in: the GET head, the POST head with the start of
// its body, then more of the body ("\n--\n" in the input ends the POST's first read). Both reach the
// tunnel manager as the listener hands them on, on loopback connections.
#include "FuzzQuiet.h"
#include "NetFramework/NetHandler.h"
#include "NetFramework/Sock.h"
#include "StreamApp/RtspOverHttp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

using namespace Orvex;
using namespace Orvex::StreamApp;

namespace {

int g_listener = -1;
sockaddr_in g_address{};
CRtspOverHttpSessionManager* g_tunnels = nullptr;

void setUp() {
  static const bool ready = [] {
    quietLogs();
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
      files.rlim_cur = files.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &files);
    }
    if (NetFramework::CNetThread::CreateThreadPool() < 0) return false;
    // The pool's threads end before the framework's statics are destroyed at exit, not beside it.
    std::atexit([] { NetFramework::CNetThread::DestroyThreadPool(); });
    g_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    g_address.sin_family = AF_INET;
    g_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof g_address;
    if (::bind(g_listener, reinterpret_cast<sockaddr*>(&g_address), sizeof g_address) != 0 ||
        ::listen(g_listener, 16) != 0 || ::getsockname(g_listener, reinterpret_cast<sockaddr*>(&g_address), &n) != 0)
      return false;
    SvrSessionConfig config;
    config.rtspAuthType = authTypeNone;
    config.onvifAuthType = authTypeNone;
    g_tunnels = new CRtspOverHttpSessionManager(config);
    return true;
  }();
  if (!ready) std::abort();
}

// A loopback connection: the client's end, and the server's end as the listener accepted it.
bool connection(int& client, std::unique_ptr<NetFramework::CSockStream>& server) {
  client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(client, reinterpret_cast<const sockaddr*>(&g_address), sizeof g_address) != 0) return false;
  const int fd = ::accept4(g_listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return false;
  server.reset(new NetFramework::CSockStream);
  server->Attach(fd);
  return true;
}

void drain(int fd) {
  char buf[4096];
  while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  setUp();
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t headEnd = input.find("\r\n\r\n");
  const std::string get = input.substr(0, headEnd == std::string::npos ? input.size() : headEnd + 4);
  std::string post = headEnd == std::string::npos ? std::string() : input.substr(headEnd + 4);
  std::string more;
  const size_t cut = post.find("\n--\n");
  if (cut != std::string::npos) {
    more = post.substr(cut + 4);
    post.resize(cut);
  }
  if (get.empty() || get.size() >= CHttpParser::bufferSize || post.size() >= CHttpParser::bufferSize) return 0;

  int getClient = -1, postClient = -1;
  std::unique_ptr<NetFramework::CSockStream> sock;
  if (connection(getClient, sock) && g_tunnels->takeConnection(get.data(), static_cast<int>(get.size()), sock) < 0)
    sock.reset();
  if (!post.empty() && connection(postClient, sock) &&
      g_tunnels->takeConnection(post.data(), static_cast<int>(post.size()), sock) < 0)
    sock.reset();
  if (postClient >= 0 && !more.empty()) ::send(postClient, more.data(), more.size(), MSG_NOSIGNAL);
  // The client leaves; the input is done once the manager holds no tunnel of it. Its connections'
  // end is seen at once (a GET left waiting would go at its 5-s time-out at the latest): a tunnel
  // still there after that outlived its client.
  if (postClient >= 0) ::shutdown(postClient, SHUT_WR);
  if (getClient >= 0) ::shutdown(getClient, SHUT_WR);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  while (g_tunnels->tunnelCount() > 0 && std::chrono::steady_clock::now() < until) {
    if (getClient >= 0) drain(getClient);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  if (g_tunnels->tunnelCount() > 0) std::abort();
  if (postClient >= 0) ::close(postClient);
  if (getClient >= 0) ::close(getClient);
  return 0;
}
