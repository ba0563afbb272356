#ifndef ORVEX_KELM_TESTS_DNTESTSUPPORT_H
#define ORVEX_KELM_TESTS_DNTESTSUPPORT_H

#include "FakeDnProcess.h"
#include "NetFramework/NetHandler.h"
#include "Protocol/DnMessages.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

// The network pool the blocks run on, once per test program.
class DnNetEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    Orvex::Kelm::registerDnResponses();
    ASSERT_EQ(0, Orvex::NetFramework::CNetThread::CreateThreadPool(4, false));
  }
  void TearDown() override { Orvex::NetFramework::CNetThread::DestroyThreadPool(); }
};

inline bool waitUntil(const std::function<bool()>& pred, int seconds = 20) {
  for (int i = 0; i < seconds * 100; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// Pattern byte k of a block the fake data node filled with the given seed.
inline uint8_t patternByte(size_t k, int seed) { return (uint8_t)((k * 31 + seed) % 251); }

inline std::string pythonMd5(const std::string& data) {
  // python3's hashlib is the independent oracle for what the fake node stored.
  std::string cmd = "python3 -c \"import hashlib,sys;print(hashlib.md5(sys.stdin.buffer.read()).hexdigest())\"";
  char path[] = "/tmp/dnmd5XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return "";
  if (write(fd, data.data(), data.size()) != (ssize_t)data.size()) {
    ::close(fd);
    return "";
  }
  ::close(fd);
  FILE* p = popen((cmd + " < " + path).c_str(), "r");
  char buf[64] = {};
  std::string out;
  if (p && fgets(buf, sizeof buf, p)) out = std::string(buf, 32);
  if (p) pclose(p);
  unlink(path);
  return out;
}

#endif
