#include "Infra/Assert.h"
#include "Infra/Log.h"

#include <errno.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace Orvex {
namespace Infra {

void assertionFailed(const char* expression, const char* function, const char* file, long line) {
  const int savedErrno = errno;
  std::fprintf(stderr, "***** Internal Program Error - assertion (%s) failed in %s: %s(%ld)\n", expression,
               function, file, line);
  errno = savedErrno;
  std::perror(expression);
  custom_abort();
}

void assertionFailedMessage(const char* expression, const char* function, const char* file, long line,
                            const char* message) {
  const int savedErrno = errno;
  std::fprintf(stderr, "***** Internal Program Error - assertion (%s) failed in %s: %s(%ld): %s\n", expression,
               function, file, line, message);
  errno = savedErrno;
  std::perror(expression);
  custom_abort();
}

void custom_abort() {
  logInfo("custom_abort, line : %d", 31);
  // The report is all that is written; make sure it leaves the process before it ends.
  std::fflush(stdout);
  std::abort();
}

namespace {

// Splits a command line into its words: blanks separate, double quotes group, a backslash before a
// double quote makes it literal.
std::vector<std::string> splitCommandLine(const char* command) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  bool quoted = false;
  for (const char* p = command; *p; ++p) {
    const char c = *p;
    if (c == '\\' && p[1] == '"') {
      word += '"';
      inWord = true;
      ++p;
    } else if (c == '"') {
      quoted = !quoted;
      inWord = true;
    } else if ((c == ' ' || c == '\t' || c == '\n' || c == '\r') && !quoted) {
      if (inWord) {
        words.push_back(word);
        word.clear();
        inWord = false;
      }
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) {
    words.push_back(word);
  }
  return words;
}

} // namespace

int systemCall(const char* command) {
  if (command == nullptr) {
    command = "";
  }
  if (std::strlen(command) >= 260) {
    logError("systemCall's input parameter is too long, command : %s, line: %d \n", command, 122);
    return -1;
  }
  char buffer[260] = {0};
  std::strcpy(buffer, command);

  // No shell: the first word names the program, found on the search path.
  std::vector<std::string> words = splitCommandLine(buffer);
  std::vector<char*> argv;
  for (std::string& w : words) {
    argv.push_back(&w[0]);
  }
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ENOENT;
  if (!words.empty()) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // No inherited descriptors beyond the standard three.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
  }
  if (rc != 0) {
    logWarn("systemCall CreateProcessA cmd : %s failed, line :  %d\n", buffer, 162);
    return -1;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return 0;
}

uint64_t getCurrentProcessId() { return static_cast<uint64_t>(getpid()); }

} // namespace Infra
} // namespace Orvex
