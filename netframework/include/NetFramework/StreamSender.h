#ifndef ORVEX_NETFRAMEWORK_STREAMSENDER_H
#define ORVEX_NETFRAMEWORK_STREAMSENDER_H

#include "NetFramework/NetHandler.h"

#include <cstdint>
#include <mutex>

namespace Orvex {
namespace NetFramework {

class CSockStream;

// Passes at most limit bytes per one-second window.
class CRateLimitedStream {
public:
  CRateLimitedStream(CSockStream* stream, uint32_t limit) : m_stream(stream), m_limit(limit) {}
  // Bytes sent (0 when the window's budget is used up), -1 on a socket failure.
  int Send(const char* buf, int len);
  CSockStream* Stream() const { return m_stream; }

private:
  CSockStream* m_stream;
  uint32_t m_limit;
  uint64_t m_sent = 0;
  uint64_t m_windowStart = 0;
};

// Sends without blocking: what the socket does not take is queued in 32-KB blocks and drained on
// output events. Message 2 goes to the owner on socket failure.
class CStreamSender : public CNetHandler {
public:
  enum { BLOCK_SIZE = 32768 };
  CStreamSender(CSockStream* stream, int blocks = 1, long owner = 0);
  CStreamSender(CRateLimitedStream* stream, int blocks = 1, long owner = 0);
  ~CStreamSender() override;
  // 0 when all was sent or queued, -1 when refused or the socket failed.
  int Send(const char* buf, unsigned len);
  unsigned Pending();
  int handle_output(int fd) override;

private:
  struct Block;
  int rawSend(const char* buf, int len);
  void enqueue(const char* buf, unsigned len);
  void reportException();
  int fd() const;
  int m_blocks;
  unsigned m_pending = 0;
  std::mutex m_lock;
  Block* m_first = nullptr;
  Block* m_current = nullptr;
  CSockStream* m_stream = nullptr;
  CRateLimitedStream* m_limited = nullptr;
  int m_streamKind;
  long m_owner;
};

// Process-wide pool of 128-KB send buffers (64 made at start, at most 257 kept).
class CSendBufferPool {
public:
  enum { BUFFER_SIZE = 131072 };
  static char* Take();
  static void GiveBack(char* buf);
  static int Count();
};

} // namespace NetFramework
} // namespace Orvex

#endif
