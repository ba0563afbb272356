#include "StreamApp/HttpTalkback.h"

#include "StreamApp/RtspLog.h"

#include <cstring>

namespace Orvex {
namespace StreamApp {

using StreamSvr::CModuleLog;

const char kTalkRequest[] =
    "POST /videotalk HTTP/1.1\r\nHOST: Talk Server/1.0\r\nUser-Agent:Talk Client\r\nConnection: keep-alive\r\n"
    "Cache-Control: no-cache\r\nContent-Type: Auido/QZAV\r\n\r\n";
const char kTalkReply[] =
    "HTTP/1.1 200 OK\r\nHOST: Talk Server/1.0\r\nConnection: keep-alive\r\nCache-Control: no-cache\r\n"
    "Content-Type:Audio/QZAV\r\n\r\n";

namespace {

const char* findIn(const char* begin, int length, const char* what) {
  const int n = static_cast<int>(std::strlen(what));
  for (int i = 0; i + n <= length; ++i)
    if (std::memcmp(begin + i, what, static_cast<size_t>(n)) == 0) return begin + i;
  return nullptr;
}

// Length of the head through its blank line, 0 when the blank line has not arrived.
int headLength(const char* text, int length) {
  const char* end = findIn(text, length, "\r\n\r\n");
  return end ? static_cast<int>(end - text) + 4 : 0;
}

} // namespace

bool isTalkRequest(const char* text, int length) {
  const int head = text ? headLength(text, length) : 0;
  return head > 0 && findIn(text, head, "/videotalk HTTP/1.1") != nullptr;
}

bool isTalkReply(const char* text, int length) {
  const int head = text ? headLength(text, length) : 0;
  return head > 0 && !isTalkRequest(text, length) && findIn(text, head, "HOST: Talk Server/1.0") != nullptr;
}

CHttpTalkbackStreamSeparator::CHttpTalkbackStreamSeparator() {}
CHttpTalkbackStreamSeparator::~CHttpTalkbackStreamSeparator() {}

StreamSvr::IStreamSeparator::Step CHttpTalkbackStreamSeparator::ownUnit(int&, int&) { return stepOther; }

int CHttpTalkbackStreamSeparator::separate(int received) {
  SeparatorStatus& s = *m_status;
  s.m_recv_len += received;
  if (s.m_recv_len > bufferSize) {
    STREAMAPP_LOG(CModuleLog::levelError, "m_recv_len:%d is larger than %d\n", s.m_recv_len, bufferSize);
    return -1;
  }
  for (int i = 0; i < s.outputCount; ++i) s.output[i].clear();
  s.outputCount = 0;
  int consumed = 0;
  const int r = cutMessages(consumed);
  if (consumed > 0) {
    std::memmove(s.buffer, s.buffer + consumed, static_cast<size_t>(s.m_recv_len - consumed));
    s.m_recv_len -= consumed;
  }
  return r < 0 ? -1 : s.outputCount;
}

int CHttpTalkbackStreamSeparator::cutMessages(int& consumed) {
  SeparatorStatus& s = *m_status;
  int count = 0;
  while (s.m_recv_len - consumed >= 6 && !outputFull()) {
    const char* at = s.buffer + consumed;
    const int avail = s.m_recv_len - consumed;
    if (at[0] == '$') {
      const uint8_t* b = reinterpret_cast<const uint8_t*>(at);
      const uint32_t length = (static_cast<uint32_t>(b[2]) << 24) | (static_cast<uint32_t>(b[3]) << 16) |
                              (static_cast<uint32_t>(b[4]) << 8) | b[5];
      // A packet longer than the buffer never completes; the overflow ends the stream.
      if (static_cast<int64_t>(length) + 6 > avail) break;
      // An empty payload still needs a valid frame: the channel takes an invalid one for a failure.
      StreamSvr::CMediaFrame frame(length > 0 ? static_cast<int>(length) : 1, 0);
      if (frame.valid() && length == 0) frame.resize(0);
      if (!frame.valid()) {
        STREAMAPP_LOG(CModuleLog::levelError, "Invalid frame, maybe insufficient packet memory pool\n");
        return -1;
      }
      if (length > 0) std::memcpy(frame.getBuffer(), at + 6, length);
      emit(frame, static_cast<int8_t>(b[1]), static_cast<int>(length), count);
      consumed += static_cast<int>(length) + 6;
      continue;
    }
    const char* fixed = isTalkRequest(at, avail) ? kTalkRequest : isTalkReply(at, avail) ? kTalkReply : nullptr;
    if (!fixed) break;
    const int n = static_cast<int>(std::strlen(fixed));
    StreamSvr::CMediaFrame frame(n, 0);
    if (!frame.valid()) break;
    std::memcpy(frame.getBuffer(), fixed, static_cast<size_t>(n));
    emit(frame, -1, n, count);
    // The message ends at its blank line whatever its length: a longer or shorter head than the
    // fixed text must not leave part of it behind nor swallow the packets after it.
    consumed += headLength(at, avail);
  }
  return count;
}

} // namespace StreamApp
} // namespace Orvex
