#ifndef ORVEX_TESTKIT_FAKESCRIPTPROCESS_H
#define ORVEX_TESTKIT_FAKESCRIPTPROCESS_H

#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <pthread.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

// Runs one of the fake servers of testkit/ and talks to it: JSON commands on its standard
// input, JSON event lines from its standard output. The fake's first line names its ports after
// portsPrefix ("PORT " or "PORTS ").
class FakeScriptProcess {
public:
  FakeScriptProcess(const std::vector<std::string>& args, const char* portsPrefix) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The program is the first argument: python3 for the scripts, or a native fake.
    if (args.empty() || posix_spawnp(&m_pid, args[0].c_str(), &fa, nullptr, argv.data(), environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    m_in = in[1];
    m_out = out[0];
    m_reader = std::thread([this] { readLoop(); });
    const std::string prefix = portsPrefix;
    waitFor([&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    std::lock_guard<std::mutex> g(m_lock);
    for (auto& l : m_lines) {
      if (l.rfind(prefix, 0) != 0) continue;
      const char* p = l.c_str() + prefix.size();
      char* end = nullptr;
      for (long v = strtol(p, &end, 10); end != p; v = strtol(p, &end, 10)) {
        m_ports.push_back((uint16_t)v);
        p = end;
      }
    }
  }
  ~FakeScriptProcess() {
    if (m_in >= 0) close(m_in); // the fake ends when its input closes
    if (m_pid > 0) {
      int status = 0;
      for (int i = 0; i < 50 && waitpid(m_pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (waitpid(m_pid, &status, WNOHANG) == 0) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, &status, 0);
      }
    }
    if (m_reader.joinable()) m_reader.join();
    if (m_out >= 0) close(m_out);
  }

  uint16_t port(size_t index = 0) const { return index < m_ports.size() ? m_ports[index] : 0; }
  size_t ports() const { return m_ports.size(); }

  // Sends one command (a JSON object without braces' id) and waits for its acknowledgement.
  bool command(const std::string& body) {
    const int id = ++m_nextId;
    const std::string line = "{\"id\":" + std::to_string(id) + "," + body + "}\n";
    if (!writeLine(line)) return false;
    const std::string ack = "{\"ev\":\"ack\",\"id\":" + std::to_string(id) + "}";
    return waitFor([&](const std::string& l) { return l == ack; });
  }

  // Waits up to 20 s for a line the predicate accepts (callers assert the result); a fake that
  // has ended writes no more, so the wait ends with it.
  bool waitFor(const std::function<bool(const std::string&)>& pred, int count = 1) {
    std::unique_lock<std::mutex> g(m_lock);
    m_cv.wait_for(g, std::chrono::seconds(20), [&] { return m_ended || countLocked(pred) >= count; });
    return countLocked(pred) >= count;
  }
  bool waitFor(const std::string& text, int count = 1) {
    return waitFor([&](const std::string& l) { return l.find(text) != std::string::npos; }, count);
  }
  // A command round trip first: the fake writes its record of a request before it answers,
  // so once our command is acknowledged every record of what was already answered is in.
  int count(const std::string& text) {
    command("\"sync\":true");
    std::lock_guard<std::mutex> g(m_lock);
    return countLocked([&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
  std::vector<std::string> lines(const std::string& text) {
    command("\"sync\":true");
    std::lock_guard<std::mutex> g(m_lock);
    std::vector<std::string> out;
    for (auto& l : m_lines)
      if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
  }

private:
  // A fake that has died fails the command; its closed pipe must not end the test program with SIGPIPE.
  bool writeLine(const std::string& line) {
    sigset_t pipeSignal, old;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &old);
    const ssize_t n = write(m_in, line.data(), line.size());
    if (n < 0 && errno == EPIPE) {
      const timespec none{0, 0};
      sigtimedwait(&pipeSignal, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return n == (ssize_t)line.size();
  }
  int countLocked(const std::function<bool(const std::string&)>& pred) {
    int n = 0;
    for (auto& l : m_lines) n += pred(l) ? 1 : 0;
    return n;
  }
  void readLoop() {
    std::string buf;
    char chunk[4096];
    for (;;) {
      ssize_t n = read(m_out, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buf.append(chunk, (size_t)n);
      size_t pos;
      while ((pos = buf.find('\n')) != std::string::npos) {
        std::lock_guard<std::mutex> g(m_lock);
        m_lines.push_back(buf.substr(0, pos));
        buf.erase(0, pos + 1);
        m_cv.notify_all();
      }
    }
    std::lock_guard<std::mutex> g(m_lock);
    m_ended = true;
    m_cv.notify_all();
  }

  pid_t m_pid = -1;
  int m_in = -1, m_out = -1;
  std::vector<uint16_t> m_ports;
  int m_nextId = 0;
  std::thread m_reader;
  std::mutex m_lock; // the only lock; guards m_lines and m_ended
  std::condition_variable m_cv;
  std::vector<std::string> m_lines; // m_lock
  bool m_ended = false;             // m_lock; the fake's output has closed
};

#endif
