// Collects the module log's lines through its debugger output (console off) for the length of a test.
// Lines may come from other threads (network pool, sources); the collection is locked.
#ifndef STREAMSVR_TESTS_LOGCAPTURE_H
#define STREAMSVR_TESTS_LOGCAPTURE_H

#include "StreamSvr/ModuleLog.h"

#include <mutex>
#include <string>
#include <vector>

namespace StreamSvrTest {

inline std::vector<std::string>& capturedLines() {
  static std::vector<std::string> lines;
  return lines;
}

inline std::mutex& capturedLinesLock() {
  static std::mutex m;
  return m;
}

inline void captureLine(const char* line) {
  std::lock_guard<std::mutex> g(capturedLinesLock());
  capturedLines().push_back(line);
}

class LogCapture {
public:
  LogCapture() {
    Orvex::StreamSvr::CModuleLog* log = Orvex::StreamSvr::CModuleLog::instance();
    clear();
    log->setConsoleOutput(false);
    log->setDebuggerOutput(true);
    log->setDebugSink(&captureLine);
    log->setLevel(Orvex::StreamSvr::CModuleLog::levelDebug);
  }
  ~LogCapture() {
    Orvex::StreamSvr::CModuleLog* log = Orvex::StreamSvr::CModuleLog::instance();
    log->setDebugSink(nullptr);
    log->setDebuggerOutput(false);
    log->setConsoleOutput(true);
    log->setLevel(Orvex::StreamSvr::CModuleLog::levelInfo);
  }
  // Only while no other thread logs.
  const std::vector<std::string>& lines() const { return capturedLines(); }
  // A copy taken under the lock, while other threads may log.
  std::vector<std::string> snapshot() const {
    std::lock_guard<std::mutex> g(capturedLinesLock());
    return capturedLines();
  }
  void clear() {
    std::lock_guard<std::mutex> g(capturedLinesLock());
    capturedLines().clear();
  }
  // The number of lines holding text.
  int count(const std::string& text) const {
    std::lock_guard<std::mutex> g(capturedLinesLock());
    int n = 0;
    for (const std::string& l : capturedLines()) n += l.find(text) != std::string::npos;
    return n;
  }
  std::string all() const {
    std::lock_guard<std::mutex> g(capturedLinesLock());
    std::string s;
    for (const std::string& l : capturedLines()) s += l;
    return s;
  }
};

} // namespace StreamSvrTest

#endif
