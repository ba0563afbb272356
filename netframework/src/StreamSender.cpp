/*
 * Sends bytes on a socket stream, directly or through a rate limiter, and keeps what is not
 * accepted at once in a chain of fixed-size blocks. While nothing is pending, Send writes straight
 * to the stream; a leftover is queued and output is watched, and handle_output then drains the
 * chain from its front. Both work on the chain and the pending count under m_lock. The buffer pool
 * at the end is independent of this and has a lock of its own.
 */
#include "NetFramework/StreamSender.h"
#include "NetFramework/Sock.h"

#include "Infra/Assert.h"
#include "Infra/Time.h"
#include "NetLog.h"

#include <cstring>
#include <vector>

namespace Orvex {
namespace NetFramework {

int CRateLimitedStream::Send(const char* buf, int len) {
  const uint64_t t = Infra::CTime::getCurrentMilliSecond();
  // The difference is unsigned, so a clock that steps back wraps to a huge value and opens a new
  // window too.
  if (t - m_windowStart > 1000) {
    m_windowStart = t;
    m_sent = 0;
  }
  // Also keeps the subtraction below from wrapping. The 0 returned looks to CStreamSender like a
  // full socket, so it queues the data.
  if (m_sent >= m_limit) {
    return 0;
  }
  uint64_t room = m_limit - m_sent;
  // Cuts the request to what the window has left: with a limit of 1000 and 900 sent, a call for
  // 300 bytes passes on 100, and the next one returns 0 until the window ends.
  int n = m_stream->Send(buf, len < 0 ? 0 : (static_cast<uint64_t>(len) < room ? len : static_cast<int>(room)));
  if (n > 0) {
    m_sent += static_cast<uint64_t>(n);
  }
  return n;
}

// Bytes from read to write wait to be sent, and those from write to end are free. The pointers aim
// into the block's own data, so a block must not be copied.
struct CStreamSender::Block {
  char data[BLOCK_SIZE];
  char* read;
  char* write;
  char* end;
  Block* next;
  Block* prev;
  Block() : read(data), write(data), end(data + BLOCK_SIZE), next(nullptr), prev(nullptr) {}
};

CStreamSender::CStreamSender(CSockStream* stream, int blocks, long owner)
    : m_blocks(blocks), m_stream(stream), m_streamKind(1), m_owner(owner) {}

// Kind 4 makes rawSend go through the limiter, while m_stream is the stream beneath it, needed for
// the handle and for watching output.
CStreamSender::CStreamSender(CRateLimitedStream* stream, int blocks, long owner)
    : m_blocks(blocks), m_stream(stream ? stream->Stream() : nullptr), m_limited(stream), m_streamKind(4),
      m_owner(owner) {}

CStreamSender::~CStreamSender() {
  while (m_first) {
    Block* b = m_first;
    m_first = b->next;
    delete b;
  }
}

int CStreamSender::fd() const { return m_stream ? m_stream->GetHandle() : -1; }

unsigned CStreamSender::Pending() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_pending;
}

void CStreamSender::reportException() {
  if (m_owner) {
    NF_ERROR_THIS("CStreamSender socket exception! fd: %d\n", fd());
    CNetThread::PostMessage(m_owner, 2, GetID(), 0);
  }
}

int CStreamSender::rawSend(const char* buf, int len) {
  if (m_streamKind == 1) {
    return m_stream->Send(buf, len);
  }
  ORVEX_ASSERT_MSG(m_streamKind == 4, "0");
  return m_limited->Send(buf, len);
}

// The caller holds m_lock and has checked that the data fits, as there is no limit here. When the
// current block is full, a block already chained behind it is used before a new one is allocated.
void CStreamSender::enqueue(const char* buf, unsigned len) {
  if (!m_first) {
    m_first = m_current = new Block;
  }
  m_pending += len;
  while (len > 0) {
    unsigned room = static_cast<unsigned>(m_current->end - m_current->write);
    if (room == 0) {
      if (!m_current->next) {
        Block* b = new Block;
        b->prev = m_current;
        m_current->next = b;
      }
      m_current = m_current->next;
      continue;
    }
    unsigned n = len < room ? len : room;
    std::memcpy(m_current->write, buf, n);
    m_current->write += n;
    buf += n;
    len -= n;
  }
}

// Returns 0 once all bytes are sent or queued, and -1 if they don't fit or the stream fails; a
// partial send is not reported to the caller.
int CStreamSender::Send(const char* buf, unsigned len) {
  const unsigned bufSize = static_cast<unsigned>(m_blocks) * BLOCK_SIZE;
  ORVEX_ASSERT_MSG(buf != nullptr && len <= bufSize, "buf != NULL && len <= BUF_SIZE");
  ORVEX_ASSERT_MSG(m_stream != nullptr, "m_stream != NULL");
  std::lock_guard<std::mutex> g(m_lock);
  // With older bytes waiting, new ones must queue behind them, or they would overtake them on the
  // wire.
  if (m_pending > 0) {
    // All or nothing: with a bufSize of 4096 and 4000 pending, 96 bytes are queued but 97 are
    // refused.
    if (bufSize - m_pending < len) {
      return -1;
    }
    enqueue(buf, len);
    return 0;
  }
  int n = rawSend(buf, static_cast<int>(len));
  if (n < 0) {
    reportException();
    return -1;
  }
  if (static_cast<unsigned>(n) < len) {
    enqueue(buf + n, len - static_cast<unsigned>(n));
    RegisterSock(*m_stream, NET_MASK_OUTPUT, 0);
  }
  return 0;
}

int CStreamSender::handle_output(int) {
  std::lock_guard<std::mutex> g(m_lock);
  while (m_first && m_pending > 0) {
    Block* b = m_first;
    int avail = static_cast<int>(b->write - b->read);
    if (avail > 0) {
      int n = rawSend(b->read, avail);
      if (n < 0) {
        reportException();
        DisableSockOutput(*m_stream);
        return -1;
      }
      b->read += n;
      m_pending -= static_cast<unsigned>(n);
      // A rate limiter that has used up its window ends up here as well.
      if (n < avail) {
        return 0; // socket full: keep watching output
      }
    }
    // A drained block with free room is not moved, because enqueue may still be filling it.
    if (b->read == b->write && b->write == b->end && b->next) {
      // A used-up full block goes behind the chain for reuse.
      m_first = b->next;
      m_first->prev = nullptr;
      b->read = b->write = b->data;
      b->next = nullptr;
      Block* last = m_first;
      while (last->next) last = last->next;
      last->next = b;
      b->prev = last;
    } else if (b->read == b->write) {
      break;
    }
  }
  // All blocks are rewound but stay allocated for the next backlog, and output is no longer
  // watched as there is nothing to send.
  if (m_pending == 0 && m_first) {
    for (Block* b = m_first; b; b = b->next) b->read = b->write = b->data;
    m_current = m_first;
    DisableSockOutput(*m_stream);
  }
  return 0;
}

// ---- send buffers ----

namespace {
struct BufferPool {
  std::mutex lock;
  std::vector<char*> free;
  BufferPool() {
    for (int i = 0; i < 64; ++i) free.push_back(new char[CSendBufferPool::BUFFER_SIZE]);
  }
  ~BufferPool() {
    for (char* b : free) delete[] b;
  }
};
BufferPool& pool() {
  // Built on first use, so a static initialiser elsewhere can take a buffer before g_filled is
  // set.
  static BufferPool p;
  return p;
}
// Filled at process start.
const bool g_filled = (pool(), true);
} // namespace

char* CSendBufferPool::Take() {
  (void)g_filled;
  BufferPool& p = pool();
  std::lock_guard<std::mutex> g(p.lock);
  if (p.free.empty()) {
    return new char[BUFFER_SIZE];
  }
  char* b = p.free.front();
  p.free.erase(p.free.begin());
  return b;
}

void CSendBufferPool::GiveBack(char* buf) {
  if (!buf) return;
  BufferPool& p = pool();
  std::lock_guard<std::mutex> g(p.lock);
  // Tested before the push, so the list holds at most 257 buffers; beyond that they are freed.
  // Buffers must come from new char[], as Take's do.
  if (p.free.size() <= 256) {
    p.free.push_back(buf);
  } else {
    delete[] buf;
  }
}

int CSendBufferPool::Count() {
  BufferPool& p = pool();
  std::lock_guard<std::mutex> g(p.lock);
  return static_cast<int>(p.free.size());
}

} // namespace NetFramework
} // namespace Orvex
