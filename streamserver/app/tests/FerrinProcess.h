// The Ferrin program started as its own process with the given settings, for the tests against it.
#ifndef FERRIN_APP_TESTS_FERRINPROCESS_H
#define FERRIN_APP_TESTS_FERRINPROCESS_H

#include "ReservedPort.h"
#include "QzavFixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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

// Connects to port on loopback and sends an OPTIONS; true once an RTSP reply comes back.
inline bool answersRtsp(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string request = "OPTIONS rtsp://127.0.0.1:" + std::to_string(port) + "/ RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    if (::send(s, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      pollfd p{s, POLLIN, 0};
      char reply[16] = {0};
      ok = ::poll(&p, 1, 1000) == 1 && ::recv(s, reply, 9, MSG_WAITALL) == 9 && std::string(reply) == "RTSP/1.0 ";
    }
  }
  ::close(s);
  return ok;
}

// The open-file limits a program starts with (0: as the test's own).
struct OpenFiles {
  rlim_t soft = 0, hard = 0;
};

// One Ferrin process with the given settings, working in dir, in a process group of its own, its
// output in a log file; the destructor ends it and reaps it.
class FerrinProcess {
public:
  FerrinProcess(const std::string& dir, const std::map<std::string, std::string>& env, OpenFiles files = OpenFiles(),
                const char* program = FERRIN_PROGRAM)
      : m_port(m_held.Port()) {
    m_log = dir + "/ferrin-" + std::to_string(m_port) + ".log";
    m_pid = ::fork();
    if (m_pid == 0) {
      ::setpgid(0, 0);
      if (::chdir(dir.c_str()) != 0) ::_exit(126);
      const int out = ::open(m_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::unsetenv("FERRIN_DEVICE_ID"); // the realm of the tests' accounts files
      ::setenv("FERRIN_RTSP_PORT", std::to_string(m_port).c_str(), 1);
      for (const auto& e : env) ::setenv(e.first.c_str(), e.second.c_str(), 1);
      if (files.soft > 0) {
        const rlimit limit{files.soft, files.hard};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(125);
      }
      ::execl(program, "Ferrin", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (m_pid > 0) ::setpgid(m_pid, m_pid); // also here, so that no signal can miss the group
    for (int i = 0; i < 100 && !accepts(m_port) && alive(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~FerrinProcess() { stop(); }
  FerrinProcess(const FerrinProcess&) = delete;
  FerrinProcess& operator=(const FerrinProcess&) = delete;

  // Waits until the program answers RTSP; false when it ended or never answered.
  bool waitReady(int ms = 20000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
      if (!alive()) return false;
      if (answersRtsp(m_port)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  bool alive() {
    if (m_pid <= 0 || m_reaped) return false;
    if (::waitpid(m_pid, &m_status, WNOHANG) == m_pid) {
      m_reaped = true;
      return false;
    }
    return true;
  }
  // The exit status once the program has ended by itself (-1 while it runs or when a signal ended it).
  int exitStatus() {
    alive();
    return m_reaped && WIFEXITED(m_status) ? WEXITSTATUS(m_status) : -1;
  }
  bool running() { return alive() && accepts(m_port); }
  // Asks the program to end, kills it when it does not within five seconds, and reaps it. True when
  // it ended on the request.
  bool stop() {
    if (!alive()) return false;
    ::kill(-m_pid, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (alive() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!alive()) return true;
    ::kill(-m_pid, SIGKILL);
    ::waitpid(m_pid, &m_status, 0);
    m_reaped = true;
    return false;
  }
  // No process of its group is left.
  bool gone() const { return m_reaped && ::kill(-m_pid, 0) == -1 && errno == ESRCH; }
  std::string url(const std::string& path, const std::string& login = "") const {
    return "rtsp://" + login + "127.0.0.1:" + std::to_string(m_port) + "/" + path;
  }
  std::string log() const { return SourcesTest::readAll(m_log); }
  int port() const { return m_port; }
  pid_t pid() const { return m_pid; }

private:
  // The program's port, kept from every other socket until the program listens there (its
  // listener binds with SO_REUSEADDR); the program does not inherit it.
  TestKit::ReservedPort m_held;
  int m_port;
  pid_t m_pid = -1;
  bool m_reaped = false;
  int m_status = 0;
  std::string m_log;
};

} // namespace FerrinTest

#endif
