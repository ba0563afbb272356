#ifndef ORVEX_KELM_TEST_NET_SUPPORT_H
#define ORVEX_KELM_TEST_NET_SUPPORT_H

#include "FakePeer.h"
#include "Protocol/DnMessages.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

// Events seen by an owner, with the messages that came with them.
struct EventLog {
  std::mutex lock;
  std::condition_variable cv;
  std::vector<int> events;
  std::vector<Orvex::Kelm::PacketPtr> messages;

  void onEvent(int event, Orvex::Kelm::PacketPtr pkt) {
    std::lock_guard<std::mutex> guard(lock);
    events.push_back(event);
    if (pkt) {
      messages.push_back(pkt);
    }
    cv.notify_all();
  }
  // Waits up to 10 s; callers assert the result.
  bool waitCount(int event, int count) {
    std::unique_lock<std::mutex> guard(lock);
    return cv.wait_for(guard, std::chrono::seconds(10), [&] { return countLocked(event) >= count; });
  }
  int count(int event) {
    std::lock_guard<std::mutex> guard(lock);
    return countLocked(event);
  }
  std::vector<int> all() {
    std::lock_guard<std::mutex> guard(lock);
    return events;
  }

private:
  int countLocked(int event) const {
    int n = 0;
    for (int e : events) {
      n += e == event ? 1 : 0;
    }
    return n;
  }
};

inline CloudProtoKit::Bytes encoded(Orvex::Kelm::CPacketBase& msg) {
  const uint8_t* p = msg.encode();
  return CloudProtoKit::Bytes(p, p + msg.encodedSize());
}

// Lets other threads finish what they are doing, for checks that something does NOT happen.
inline void settle(int ms = 300) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

#endif
