// The Ferrin program started as its own process with the given settings, for the program tests.
#ifndef FERRIN_APP_TESTS_FERRINPROCESS_H
#define FERRIN_APP_TESTS_FERRINPROCESS_H

#include "FreePort.h"
#include "QzavFixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

namespace FerrinTest {

inline bool accepts(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// One Ferrin process with the given settings, working in dir; stopped by the destructor.
class FerrinProcess {
public:
  FerrinProcess(const std::string& dir, const std::map<std::string, std::string>& env)
      : m_port(ServerTest::freePort()) {
    m_log = dir + "/ferrin-" + std::to_string(m_port) + ".log";
    m_pid = ::fork();
    if (m_pid == 0) {
      ::setpgid(0, 0);
      if (::chdir(dir.c_str()) != 0) ::_exit(126);
      const int out = ::open(m_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::setenv("FERRIN_RTSP_PORT", std::to_string(m_port).c_str(), 1);
      for (const auto& e : env) ::setenv(e.first.c_str(), e.second.c_str(), 1);
      ::execl(FERRIN_PROGRAM, "Ferrin", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 100 && !accepts(m_port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~FerrinProcess() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGTERM);
      int status = 0;
      ::waitpid(m_pid, &status, 0);
    }
  }
  FerrinProcess(const FerrinProcess&) = delete;
  FerrinProcess& operator=(const FerrinProcess&) = delete;

  bool running() const { return m_pid > 0 && ::waitpid(m_pid, nullptr, WNOHANG) == 0 && accepts(m_port); }
  std::string url(const std::string& path, const std::string& login = "") const {
    return "rtsp://" + login + "127.0.0.1:" + std::to_string(m_port) + "/" + path;
  }
  std::string log() const { return SourcesTest::readAll(m_log); }

private:
  int m_port;
  pid_t m_pid = -1;
  std::string m_log;
};

} // namespace FerrinTest

#endif
