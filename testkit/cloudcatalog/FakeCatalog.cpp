/*
 * Spawns a python3 script with its stdin and stdout on two pipes and learns the port from the
 * first line it prints. Each command then goes out as one line and its answer is read back as one
 * line; waitCount repeats such a command until the number is high enough. If the spawn fails, the
 * port stays 0 and command returns an empty string.
 */
#include "FakeCatalog.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace CloudCatalogKit {

FakeCatalog::FakeCatalog() : m_pid(-1), m_in(nullptr), m_out(nullptr), m_port(0) {
  int toChild[2];
  int fromChild[2];
  if (pipe(toChild) != 0) {
    return;
  }
  if (pipe(fromChild) != 0) {
    ::close(toChild[0]);
    ::close(toChild[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
  posix_spawn_file_actions_addclose(&actions, toChild[1]);
  posix_spawn_file_actions_addclose(&actions, fromChild[0]);
  char python[] = "python3";
  char script[] = FAKE_CATALOG_PY;
  char* argv[] = {python, script, nullptr};
  int rc = posix_spawnp(&m_pid, "python3", &actions, nullptr, argv, environ);
  // The parent's copies of the child's ends must go: with fromChild[1] still open here, fgets
  // would see no end of file when the child dies.
  posix_spawn_file_actions_destroy(&actions);
  ::close(toChild[0]);
  ::close(fromChild[1]);
  if (rc != 0) {
    m_pid = -1;
    ::close(toChild[1]);
    ::close(fromChild[0]);
    return;
  }
  m_in = fdopen(toChild[1], "w");
  m_out = fdopen(fromChild[0], "r");
  char line[256];
  if (m_out != nullptr && fgets(line, sizeof line, m_out) != nullptr && std::strncmp(line, "PORT ", 5) == 0) {
    m_port = uint16_t(std::atoi(line + 5));
  }
}

FakeCatalog::~FakeCatalog() {
  if (m_in != nullptr) {
    fputs("quit\n", m_in);
    fclose(m_in);
  }
  if (m_pid > 0) {
    int status = 0;
    // Gives the child about 2 s (200 polls of 10 ms) to quit. Once it is reaped here, the next
    // waitpid returns -1, so no kill goes to its old process number.
    for (int i = 0; i < 200 && waitpid(m_pid, &status, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (waitpid(m_pid, &status, WNOHANG) == 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, &status, 0);
    }
  }
  if (m_out != nullptr) {
    fclose(m_out);
  }
}

std::string FakeCatalog::command(const std::string& line) {
  if (m_in == nullptr || m_out == nullptr) {
    return "";
  }
  fputs((line + "\n").c_str(), m_in);
  // Unflushed, the line would stay in stdio's buffer while fgets waits for its answer.
  fflush(m_in);
  std::string answer;
  char buf[4096];
  while (fgets(buf, sizeof buf, m_out) != nullptr) {
    answer += buf;
    if (!answer.empty() && answer.back() == '\n') {
      answer.pop_back();
      break;
    }
  }
  return answer;
}

bool FakeCatalog::waitCount(uint16_t cmd, int n, int timeoutMs) {
  // With timeoutMs 25 it asks at 0, 10, 20 and 30, then gives up; time spent inside count is not
  // included.
  for (int waited = 0;; waited += 10) {
    if (count(cmd) >= n) {
      return true;
    }
    if (waited >= timeoutMs) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

} // namespace CloudCatalogKit
