#ifndef ORVEX_KELM_TESTS_STORE_STATES_H
#define ORVEX_KELM_TESTS_STORE_STATES_H

#include "Kelm/Kelm.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

// Records the store states a file system reports, in order, and lets a test wait for them.
struct StoreStates : Orvex::Kelm::IKelmListener {
  void onStateChanged(Orvex::Kelm::CKelmFileSystem*, int s) override {
    std::lock_guard<std::mutex> g(lock);
    states.push_back(s);
    cv.notify_all();
  }
  // Waits until the last reported state is s.
  bool waitLast(int s) {
    std::unique_lock<std::mutex> g(lock);
    return cv.wait_for(g, std::chrono::seconds(20), [&] { return !states.empty() && states.back() == s; });
  }
  // Waits until at least n states were reported.
  bool waitCount(size_t n) {
    std::unique_lock<std::mutex> g(lock);
    return cv.wait_for(g, std::chrono::seconds(20), [&] { return states.size() >= n; });
  }
  std::vector<int> seen() {
    std::lock_guard<std::mutex> g(lock);
    return states;
  }
  std::mutex lock;
  std::condition_variable cv;
  std::vector<int> states;
};

#endif
