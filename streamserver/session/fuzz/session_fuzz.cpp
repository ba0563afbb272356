// One connection's bytes as a client sends them, whole: requests of any method, text that is no
// request and interleaved packets in any order, through the RTSP separator into a server session.
// Whatever the session answers must be whole RTSP replies.
#include "FuzzQuiet.h"
#include "NetFramework/NetHandler.h"
#include "StreamApp/SvrSession.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

using namespace Orvex;
using namespace Orvex::StreamApp;

namespace {

struct Collector : IRtspSessionManager {
  int collect(CSvrSessionBase*) override { return 0; }
};

void setUp() {
  static const bool ready = [] {
    quietLogs();
    if (NetFramework::CNetThread::CreateThreadPool() < 0) return false;
    // The pool's threads end before the framework's statics are destroyed at exit, not beside it.
    std::atexit([] { NetFramework::CNetThread::DestroyThreadPool(); });
    return true;
  }();
  if (!ready) std::abort();
}

// The replies on the client's side of the connection.
std::string replies(int fd) {
  std::string got;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  char buf[8192];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
  return got;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  setUp();
  if (size == 0 || size > 32768) return 0;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
  static Collector collector;
  SvrSessionConfig config;
  config.rtspAuthType = authTypeNone;
  config.onvifAuthType = authTypeNone;
  CRtspSvrSession* session = new CRtspSvrSession(&collector, config);
  // As the listener hands a connection over: everything read so far in one piece.
  if (session->init(pair[0], reinterpret_cast<const char*>(data), static_cast<int>(size)) == 0) {
    session->exitByManagerRequest();
  }
  delete session;
  const std::string got = replies(pair[1]);
  ::close(pair[1]);
  // Replies only, each whole.
  for (size_t at = 0; at < got.size();) {
    if (got.compare(at, 9, "RTSP/1.0 ") != 0) std::abort();
    const size_t end = got.find("\r\n\r\n", at);
    if (end == std::string::npos) std::abort();
    at = end + 4;
  }
  return 0;
}
