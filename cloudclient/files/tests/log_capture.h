/*
 * Hooks a static callback into the client log, so captures share one mutex and one text, which the
 * constructor empties.
 */
#ifndef ORVEX_KELM_TESTS_LOG_CAPTURE_H
#define ORVEX_KELM_TESTS_LOG_CAPTURE_H

#include "Infra/Log.h"

#include <mutex>
#include <string>

// Collects every line of the client log (debug level included) while it lives.
class LogCapture {
public:
  LogCapture() {
    {
      std::lock_guard<std::mutex> g(mutex());
      text().clear();
    }
    // Kept before the level is raised, so that the destructor can put it back.
    m_oldLevel = Orvex::Infra::getLogLevel();
    Orvex::Infra::setLogLevel(Orvex::Infra::logLevelDebug);
    Orvex::Infra::attachPrint(Orvex::Infra::PrintProc(&LogCapture::observe));
  }
  ~LogCapture() {
    Orvex::Infra::detachPrint(Orvex::Infra::PrintProc(&LogCapture::observe));
    Orvex::Infra::setLogLevel(m_oldLevel);
  }
  std::string get() const {
    std::lock_guard<std::mutex> g(mutex());
    return text();
  }

private:
  static void observe(const char* line) {
    // Lines may come from other threads while get() copies the text.
    std::lock_guard<std::mutex> g(mutex());
    text() += line;
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::string& text() {
    static std::string t;
    return t;
  }
  int m_oldLevel;
};

#endif
