/*
 * Helpers for the tests: LogCapture gathers log text for as long as it lives, and eventually polls
 * for something another thread brings about. Log lines may come from several threads, so the text
 * is read and written under a lock.
 */
#ifndef ORVEX_NETFRAMEWORK_TESTSUPPORT_H
#define ORVEX_NETFRAMEWORK_TESTSUPPORT_H

#include "Infra/Log.h"

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

// Collects the infrastructure log's lines.
struct LogCapture {
  LogCapture() {
    Orvex::Infra::setLogLevel(6);
    Orvex::Infra::setPrintHook(Orvex::Infra::PrintProc(&LogCapture::drop));
    Orvex::Infra::attachPrint(Orvex::Infra::PrintProc(&LogCapture::take, this));
  }
  ~LogCapture() {
    // Names the same function and object as the attach did, so that take is not called on a
    // destroyed capture.
    Orvex::Infra::detachPrint(Orvex::Infra::PrintProc(&LogCapture::take, this));
    Orvex::Infra::setPrintHook(Orvex::Infra::PrintProc());
  }
  static void drop(const char*) {}
  void take(const char* s) {
    std::lock_guard<std::mutex> g(lock);
    text += s;
  }
  bool has(const std::string& s) {
    std::lock_guard<std::mutex> g(lock);
    return text.find(s) != std::string::npos;
  }
  std::string all() {
    std::lock_guard<std::mutex> g(lock);
    return text;
  }
  std::mutex lock;
  std::string text;
};

// Waits up to 10 s for cond; callers assert the result (no timing is measured).
template <class F>
bool eventually(F cond) {
  for (int i = 0; i < 10000; ++i) {
    // Runs on the calling thread, perhaps many times, so cond should be cheap and repeatable.
    if (cond()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

#endif
