/*
 * Cuts the byte stream of an RTSP connection into whole text messages and '$' packets, whatever
 * the size of the pieces it arrives in. A caller writes into the space from GetBuffer(), reports
 * the byte count to separate() and reads the units with getOutput() before the next separate(),
 * which clears them. In separateCommon() the loop first tries commonStep(), which finishes a
 * pending packet or takes an RTSP message, and leaves other data to ownUnit() of the derived
 * class. Received bytes, the pending packet and the outputs live in one status object, which
 * setStatus() can exchange.
 */
#include "StreamSvr/StreamSeparator.h"

#include "StreamSvr/ModuleLog.h"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <strings.h>

namespace Orvex {
namespace StreamSvr {

namespace {

const char* const kRtspStarts[] = {"RTSP/",    "OPTIONS",  "GET_PARAMETER", "DESCRIBE",      "SETUP",
                                   "PLAY",     "PAUSE",    "TEARDOWN",      "SET_PARAMETER", "ANNOUNCE"};

const char kHeaderEnd[] = "\r\n\r\n";
const char kContentLength[] = "Content-Length";

// Case-insensitive search within a range that need not be zero-terminated.
const char* findNoCase(const char* begin, const char* end, const char* what) {
  const size_t n = std::strlen(what);
  for (const char* p = begin; p + n <= end; ++p) {
    if (strncasecmp(p, what, n) == 0) return p;
  }
  return nullptr;
}

const char* findExact(const char* begin, const char* end, const char* what) {
  const size_t n = std::strlen(what);
  for (const char* p = begin; p + n <= end; ++p) {
    if (std::memcmp(p, what, n) == 0) return p;
  }
  return nullptr;
}

// The bytes pass through uint8_t so that one above 0x7F is not sign-extended: 01 F4 gives 500.
uint32_t be16(const char* p) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(p[0])) << 8) | static_cast<uint8_t>(p[1]);
}

uint32_t be32(const char* p) {
  return (be16(p) << 16) | be16(p + 2);
}

// The unconsumed text as the error lines show it: at most 256 bytes, credentials masked (a stream
// that lost its framing may hold the middle of a request's headers).
std::string logText(const char* p, int n) {
  std::string s(p, static_cast<size_t>(n < 256 ? n : 256));
  // Cut at the first zero byte. The strchr() below relies on this, since it would match a zero
  // byte to the terminator of stops.
  s.resize(std::strlen(s.c_str()));
  const struct {
    const char* key;
    const char* stops;
  } secrets[] = {{"authorization:", "\r\n"}, {"authbasic=", "&; \t\r\n"}};
  for (const auto& k : secrets) {
    const size_t n = std::strlen(k.key);
    for (size_t at = 0; at + n <= s.size(); ++at) {
      if (strncasecmp(s.c_str() + at, k.key, n) != 0) continue;
      size_t end = at + n;
      while (end < s.size() && !std::strchr(k.stops, s[end])) ++end;
      // The key stays and its value goes, up to a stop character or the end: "Authorization: Basic
      // abc" becomes "Authorization:***".
      s.replace(at + n, end - at - n, "***");
      at += n;
    }
  }
  return s;
}

bool isTokenChar(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return u > 32 && u < 127 && !std::strchr("()<>@,;:\\\"/[]?={}", c);
}

// Whether the text opens with a request line of any method ("WORD URI RTSP/x.y"), so that a
// method the server does not know is still cut as a message and can be answered.
enum LineKind { lineNo, lineYes, lineMore };
LineKind requestLineKind(const char* p, int avail) {
  // This limit, and the 64 for the method word, end the wait: a longer run has another character
  // where the space belongs and gives lineNo.
  const int longest = 4096;
  int i = 0;
  while (i < avail && i < 64 && isTokenChar(p[i])) ++i;
  if (i == avail) return lineMore;
  if (i == 0 || p[i] != ' ') return lineNo;
  const int uri = ++i;
  while (i < avail && i < longest && static_cast<unsigned char>(p[i]) > 32 && p[i] != 127) ++i;
  if (i == avail) return lineMore;
  if (i == uri || p[i] != ' ') return lineNo;
  ++i;
  static const char version[] = "RTSP/";
  for (int k = 0; k < 5; ++k, ++i) {
    if (i == avail) return lineMore;
    if (p[i] != version[k]) return lineNo;
  }
  while (i < avail && i < longest && (std::isdigit(static_cast<unsigned char>(p[i])) || p[i] == '.')) ++i;
  if (i == avail) return lineMore;
  if (p[i] == '\n') return lineYes;
  if (p[i] != '\r') return lineNo;
  if (i + 1 == avail) return lineMore;
  return p[i + 1] == '\n' ? lineYes : lineNo;
}

// A frame of that size, emptied so that it can be filled in pieces.
CMediaFrame makeFrame(int size) {
  CMediaFrame f(size, 0);
  if (f.valid()) f.resize(0);
  return f;
}

} // namespace

IStreamSeparator::SeparatorStatus::SeparatorStatus() : m_recv_len(0), outputCount(0) {
  std::memset(buffer, 0, sizeof buffer);
}

IStreamSeparator::IStreamSeparator() : m_status(new SeparatorStatus) {}

IStreamSeparator::~IStreamSeparator() {}

// Hands out the free tail of the buffer: with 100 bytes held it starts at offset 100 and length is
// bufferSize - 100. A full buffer gives null, so callers must test the pointer. separate() takes
// the new bytes to lie exactly there.
char* IStreamSeparator::GetBuffer(int& length) {
  SeparatorStatus& s = *m_status;
  if (s.m_recv_len > bufferSize) {
    STREAMSVR_LOG(CModuleLog::levelError, "m_recv_len:%d is larger than %d\n", s.m_recv_len, bufferSize);
    length = 0;
    return nullptr;
  }
  if (s.m_recv_len == bufferSize) {
    STREAMSVR_LOG(CModuleLog::levelInfo, "StreamSeparator have not enouth buffer to recv! \n");
    length = 0;
    return nullptr;
  }
  length = bufferSize - s.m_recv_len;
  return s.buffer + s.m_recv_len;
}

IStreamSeparator::OutputItem* IStreamSeparator::getOutput(int& count) {
  count = m_status->outputCount;
  return m_status->output;
}

int IStreamSeparator::setStatus(const StatusPtr& status) {
  if (!status) {
    STREAMSVR_LOG(CModuleLog::levelError, "invalid parameter. \n");
    return -1;
  }
  m_status = status;
  return 0;
}

bool IStreamSeparator::outputFull() const { return m_status->outputCount >= maxOutput; }

bool IStreamSeparator::emit(const CMediaFrame& frame, int channel, int length, int& count) {
  SeparatorStatus& s = *m_status;
  if (s.outputCount >= maxOutput) return false;
  OutputItem& item = s.output[s.outputCount++];
  item.frame = frame;
  item.channel = channel;
  item.length = length;
  ++count;
  return true;
}

// Returns the bytes used, or -1 when all avail bytes went in and the packet is still short; the
// caller then moves to the end of the buffer. A packet of 504 bytes with 200 stored needs 304.
int IStreamSeparator::feedPending(const char* buf, int avail, int& count) {
  OutputItem& pending = m_status->pending;
  const int need = pending.length - static_cast<int>(pending.frame.size());
  if (avail < need) {
    pending.frame.putBuffer(buf, avail);
    return -1;
  }
  pending.frame.putBuffer(buf, need);
  emit(pending.frame, pending.channel, pending.length, count);
  pending.clear();
  return need;
}

bool IStreamSeparator::startsWithRtspMethod(const char* buf, int avail) {
  for (const char* start : kRtspStarts) {
    const size_t n = std::strlen(start);
    if (static_cast<size_t>(avail) >= n && strncasecmp(buf, start, n) == 0) return true;
  }
  return false;
}

// 0 means wait for more, -1 a message that cannot fit the buffer. A head of 84 bytes with
// Content-Length 20 gives 104 once 104 bytes are there, and 0 with 90.
int IStreamSeparator::rtspMessageLength(const char* buf, int avail) const {
  const char* end = buf + avail;
  const char* blank = findExact(buf, end, kHeaderEnd);
  if (!blank) return 0;
  const int headLength = static_cast<int>(blank - buf) + 4;
  int64_t body = 0;
  if (const char* cl = findNoCase(buf, blank, kContentLength)) {
    const char* p = cl + std::strlen(kContentLength);
    while (p < blank && (*p == ' ' || *p == '\t' || *p == ':')) ++p;
    // Only digits count; a sign or a number that cannot fit the buffer is a broken stream, not a
    // wait for bytes that can never arrive.
    while (p < blank && *p >= '0' && *p <= '9') {
      body = body * 10 + (*p - '0');
      // Leaving at the first value above bufferSize keeps a long row of digits from overflowing
      // body; the check after the loop then rejects it.
      if (body > bufferSize) break;
      ++p;
    }
    if (headLength + body > bufferSize) {
      STREAMSVR_LOG(CModuleLog::levelError, "rtsp message body too large, Content-Length:%lld \n",
                    static_cast<long long>(body));
      return -1;
    }
  }
  const int total = headLength + static_cast<int>(body);
  return total <= avail ? total : 0;
}

// Channel -1 marks a message as opposed to a packet. The zero added after the text lets it be read
// as a C string, and the length passed on leaves it out.
bool IStreamSeparator::emitRtspMessage(const char* buf, int total, int& count) {
  CMediaFrame frame = makeFrame(total + 1);
  if (!frame.valid()) {
    STREAMSVR_LOG(CModuleLog::levelError, "get packet failed, size:%d\n", total + 1);
    return false;
  }
  static const char zero = 0;
  frame.putBuffer(buf, total);
  frame.putBuffer(&zero, 1);
  return emit(frame, -1, total, count);
}

IStreamSeparator::Step IStreamSeparator::commonStep(int& pos, int& count) {
  SeparatorStatus& s = *m_status;
  const char* p = s.buffer + pos;
  const int avail = s.m_recv_len - pos;
  // A pending packet comes first: the next bytes are its payload and could look like '$' or a
  // method name.
  if (!s.pending.empty()) {
    const int taken = feedPending(p, avail, count);
    if (taken < 0) {
      pos = s.m_recv_len;
      return stepWait;
    }
    pos += taken;
    return stepDone;
  }
  if (p[0] == '$') return stepOther;
  if (!startsWithRtspMethod(p, avail)) {
    const LineKind line = requestLineKind(p, avail);
    if (line == lineMore) return stepWait;
    if (line == lineNo) return stepOther;
  }
  const int total = rtspMessageLength(p, avail);
  if (total < 0) return stepFailed;
  if (total == 0) return stepWait;
  if (!emitRtspMessage(p, total, count)) return stepFailed;
  pos += total;
  return stepDone;
}

int IStreamSeparator::separateCommon(int received, bool qz) {
  SeparatorStatus& s = *m_status;
  // Checked before anything changes. A count of 0 is valid and goes on with bytes left over when
  // the output was full.
  if (received < 0 || received > bufferSize - s.m_recv_len) {
    const int total = s.m_recv_len + (received < 0 ? 0 : received);
    if (qz) {
      STREAMSVR_LOG(CModuleLog::levelError, "m_recv_len:%d is larger than %d, this: %p\n", total, bufferSize,
                    static_cast<void*>(this));
    } else {
      STREAMSVR_LOG(CModuleLog::levelError, "m_recv_len:%d is larger than %d. \n", total, bufferSize);
    }
    return -1;
  }
  s.m_recv_len += received;
  for (OutputItem& item : s.output) {
    if (item.empty()) break;
    item.clear();
  }
  s.outputCount = 0;

  // Units are cut only while the bytes left could hold a whole header.
  const int minimum = qz ? 13 : 14;
  int count = 0;
  int consumed = 0;
  // minimum covers the 4-byte or 6-byte packet header, so ownUnit() can read it with no length
  // check of its own.
  while (s.m_recv_len - consumed >= minimum && !outputFull()) {
    Step step = commonStep(consumed, count);
    if (step == stepOther) step = ownUnit(consumed, count);
    if (step == stepFailed) return -1;
    if (step == stepWait) break;
  }
  const int left = s.m_recv_len - consumed;
  if (left > 0 && consumed > 0) std::memmove(s.buffer, s.buffer + consumed, static_cast<size_t>(left));
  s.m_recv_len = left > 0 ? left : 0;
  s.buffer[s.m_recv_len] = 0;
  return count;
}

// ---- RTSP with 16-bit interleaved packets ----

CRtspSeparator::CRtspSeparator() {
  STREAMSVR_LOG(CModuleLog::levelInfo, "CRtspSeparator create, this:%p\n", static_cast<void*>(this));
}

CRtspSeparator::~CRtspSeparator() {}

int CRtspSeparator::separate(int received) { return separateCommon(received, false); }

// A packet is '$', a channel byte, a 16-bit length and the payload. It is emitted with its 4-byte
// header, so a length of 500 makes a frame of 504.
IStreamSeparator::Step CRtspSeparator::ownUnit(int& pos, int& count) {
  SeparatorStatus& s = *m_status;
  const char* p = s.buffer + pos;
  const int avail = s.m_recv_len - pos;
  if (p[0] != '$') {
    STREAMSVR_LOG(CModuleLog::levelError, "rtp over rtsp stream error, buf:%s \n", logText(p, avail).c_str());
    // Skipped up to the next line, packet or method name, never into it: a request that follows
    // garbage is taken whole.
    int k = 1;
    while (k < avail && p[k] != '$' && p[k - 1] != '\n' && !startsWithRtspMethod(p + k, avail - k)) ++k;
    // k is at least 1, so each round makes progress. For "abc" and a line feed before OPTIONS it
    // is 4, right at the method.
    pos += k;
    return stepDone;
  }
  const int channel = static_cast<uint8_t>(p[1]);
  const int length = static_cast<int>(be16(p + 2));
  if (length == 0) {
    STREAMSVR_LOG(CModuleLog::levelError, "rtp over rtsp stream error, len:%d \n", length);
    return stepFailed;
  }
  const int whole = length + 4;
  CMediaFrame frame = makeFrame(whole);
  if (!frame.valid()) {
    STREAMSVR_LOG(CModuleLog::levelError, "get packet failed, size:%d\n", whole);
    return stepFailed;
  }
  // The frame already has room for the whole packet, so the part at hand is stored and the buffer
  // emptied; later calls append through feedPending().
  if (avail < whole) {
    frame.putBuffer(p, avail);
    s.pending.frame = frame;
    s.pending.channel = channel;
    s.pending.length = whole;
    pos = s.m_recv_len;
    return stepWait;
  }
  frame.putBuffer(p, whole);
  emit(frame, channel, whole, count);
  pos += whole;
  return stepDone;
}

// ---- private QZ interleaved transport, 32-bit lengths ----

CQZSeparator::CQZSeparator() { STREAMSVR_LOG(CModuleLog::levelInfo, "CQZSeparator create \n"); }

CQZSeparator::~CQZSeparator() {}

int CQZSeparator::separate(int received) { return separateCommon(received, true); }

// Emits two items per packet, the 6-byte header and then the body, both with the same channel. The
// body goes through pending even when it is complete in the buffer.
IStreamSeparator::Step CQZSeparator::ownUnit(int& pos, int& count) {
  SeparatorStatus& s = *m_status;
  const char* p = s.buffer + pos;
  const int avail = s.m_recv_len - pos;
  if (p[0] != '$') {
    // This transport does not resynchronise.
    STREAMSVR_LOG(CModuleLog::levelError, "stream error, buf:%s \n\n", logText(p, avail).c_str());
    return stepFailed;
  }
  const int channel = static_cast<uint8_t>(p[1]);
  // Read as signed, so FF FF FF FF is -1 and fails the range check, which runs before memory is
  // requested.
  const int64_t length = static_cast<int32_t>(be32(p + 2));
  if (length <= 0 || length > maxQzPacket) {
    STREAMSVR_LOG(CModuleLog::levelError, "qz interleaved stream error, len:%lld \n", static_cast<long long>(length));
    return stepFailed;
  }
  CMediaFrame body = makeFrame(static_cast<int>(length));
  if (!body.valid()) {
    STREAMSVR_LOG(CModuleLog::levelError, "get packet failed, size:%d\n", static_cast<int>(length));
    return stepFailed;
  }
  CMediaFrame head = makeFrame(6);
  if (!head.valid()) {
    STREAMSVR_LOG(CModuleLog::levelError, "get packet failed, size:%d\n", 6);
    return stepFailed;
  }
  head.putBuffer(p, 6);
  s.pending.frame = body;
  s.pending.channel = channel;
  s.pending.length = static_cast<int>(length);
  emit(head, channel, 6, count);
  pos += 6;
  // The header may have taken the last slot. The body then stays pending and commonStep() resumes
  // with it on the next call.
  if (outputFull()) return stepWait;
  if (feedPending(s.buffer + pos, s.m_recv_len - pos, count) < 0) {
    pos = s.m_recv_len;
    return stepWait;
  }
  pos += static_cast<int>(length);
  return stepDone;
}

} // namespace StreamSvr
} // namespace Orvex
