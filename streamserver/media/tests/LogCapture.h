// Collects the module log's lines through its debugger output (console off) for the length of a test.
#ifndef STREAMSVR_TESTS_LOGCAPTURE_H
#define STREAMSVR_TESTS_LOGCAPTURE_H

#include "StreamSvr/ModuleLog.h"

#include <string>
#include <vector>

namespace StreamSvrTest {

inline std::vector<std::string>& capturedLines() {
  static std::vector<std::string> lines;
  return lines;
}

inline void captureLine(const char* line) { capturedLines().push_back(line); }

class LogCapture {
public:
  LogCapture() {
    Orvex::StreamSvr::CModuleLog* log = Orvex::StreamSvr::CModuleLog::instance();
    capturedLines().clear();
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
  const std::vector<std::string>& lines() const { return capturedLines(); }
  void clear() { capturedLines().clear(); }
  // The number of lines holding text.
  int count(const std::string& text) const {
    int n = 0;
    for (const std::string& l : capturedLines()) n += l.find(text) != std::string::npos;
    return n;
  }
  std::string all() const {
    std::string s;
    for (const std::string& l : capturedLines()) s += l;
    return s;
  }
};

} // namespace StreamSvrTest

#endif
