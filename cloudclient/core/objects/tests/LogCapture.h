/*
 * Raises the log level to 6 and attaches a print callback for its lifetime, appending each line
 * under a mutex so that tests can search the collected text.
 */
#ifndef ORVEX_KELM_TESTS_LOGCAPTURE_H
#define ORVEX_KELM_TESTS_LOGCAPTURE_H

#include "Infra/Log.h"

#include <mutex>
#include <string>

// Collects the lines the cloud client log hands to the infrastructure log while it lives.
class LogCapture {
public:
  LogCapture() : m_proc(&LogCapture::onLine, this) {
    m_level = Orvex::Infra::getLogLevel();
    Orvex::Infra::setLogLevel(6);
    // Attached in the body, since onLine needs m_mutex and m_text, which are constructed after
    // m_proc.
    Orvex::Infra::attachPrint(m_proc);
  }
  ~LogCapture() {
    Orvex::Infra::detachPrint(m_proc);
    Orvex::Infra::setLogLevel(m_level);
  }
  std::string text() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_text;
  }
  bool has(const std::string& s) { return text().find(s) != std::string::npos; }
  void clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_text.clear();
  }

private:
  void onLine(const char* line) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_text += line;
  }
  Orvex::Infra::PrintProc m_proc;
  std::mutex m_mutex;
  std::string m_text;
  int m_level;
};

#endif
