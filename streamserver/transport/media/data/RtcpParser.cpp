/*
 * Builds and reads compound RTCP packets, and runs periodic callbacks from one shared timer. The
 * write methods each put one packet into a caller's buffer and return its size or -1; the build
 * methods chain them, a report first and then SDES or BYE. Sender and receiver figures and SDES
 * items are stored beforehand and only read while writing. parseData goes the other way and
 * indexes the packets of a received buffer. Session timers count the ticks of a single CNTimer,
 * made when the first one is created.
 */
#include "StreamSvr/RtcpParser.h"

#include "StreamSvr/ModuleLog.h"

#include <atomic>
#include <cstring>
#include <ctime>
#include <mutex>
#include <unistd.h>

namespace Orvex {
namespace StreamSvr {

namespace {

const char kParseName[] = "Orvex::StreamSvr::CRtcpParser::parseData";
const uint64_t kNtpEpochOffset = 2208988800u; // seconds from 1900 to 1970

void realTimeClock(int64_t& seconds, int64_t& nanoseconds) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  seconds = ts.tv_sec;
  nanoseconds = ts.tv_nsec;
}

// Shared by every parser in the process and atomic, so setWallClock can swap it while another
// thread is inside ntpTime. A null clock puts the system one back, so the pointer called there is
// not null.
std::atomic<CRtcpParser::WallClock> g_wallClock{&realTimeClock};

void put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void put32(uint8_t* p, uint32_t v) {
  put16(p, v >> 16);
  put16(p + 2, v);
}

// RTCP gives the length in 32-bit words minus one, so 28 bytes are written as 6. totalBytes has to
// be a multiple of 4, or the division drops the rest.
void header(uint8_t* p, int count, int type, int totalBytes) {
  p[0] = static_cast<uint8_t>(0x80 | (count & 0x1F));
  p[1] = static_cast<uint8_t>(type);
  put16(p + 2, static_cast<uint32_t>(totalBytes / 4 - 1));
}

// Bytes missing to the next multiple of 4: 5 gives 3, 8 gives 0. The outer mask turns a full 4
// into 0.
int pad4(int n) { return (4 - (n & 3)) & 3; }

} // namespace

CRtcpParser::CRtcpParser(uint32_t ssrc) : m_ssrc(ssrc), m_haveSdes(false), m_sdesSsrc(0) {
  std::memset(&m_receiver, 0, sizeof m_receiver);
  std::memset(&m_sender, 0, sizeof m_sender);
  addHostName();
}

CRtcpParser::~CRtcpParser() {}

void CRtcpParser::addHostName() {
  char name[256];
  std::memset(name, 0, sizeof name);
  gethostname(name, sizeof name - 1);
  const int length = static_cast<int>(std::strlen(name));
  if (length > 0) addSdesItem(sdesCname, length, name);
}

void CRtcpParser::reset() {
  std::memset(&m_receiver, 0, sizeof m_receiver);
  std::memset(&m_sender, 0, sizeof m_sender);
  m_haveSdes = false;
  m_items.clear();
  addHostName();
}

void CRtcpParser::setSenderInfo(const SenderInfo* info) {
  if (info) m_sender = *info;
}

void CRtcpParser::setReceiverInfo(const ReceiverInfo* info) {
  if (info) m_receiver = *info;
}

// Only the low eight bits of length count, so 256 becomes 0 and is refused. The text is copied,
// and the first item fixes the SSRC that writeSdes puts in the chunk.
int CRtcpParser::addSdesItem(uint8_t type, int length, const char* text) {
  const int n = length & 0xFF; // one length byte on the wire
  if (!text || n == 0) return -1;
  if (!m_haveSdes) {
    m_haveSdes = true;
    m_sdesSsrc = m_ssrc;
  }
  SdesItem item;
  item.type = type;
  item.text.assign(reinterpret_cast<const uint8_t*>(text), reinterpret_cast<const uint8_t*>(text) + n);
  m_items.push_back(item);
  return 0;
}

uint64_t CRtcpParser::ntpTime() {
  int64_t seconds = 0;
  int64_t nanoseconds = 0;
  g_wallClock.load()(seconds, nanoseconds);
  // Whole milliseconds of the wall clock, as the fraction has always been given.
  const uint64_t millis = static_cast<uint64_t>(nanoseconds / 1000000);
  const uint64_t upper = static_cast<uint64_t>(seconds) + kNtpEpochOffset;
  // The fraction counts units of 1/2^32 second: 500 ms gives (500 << 32) / 1000 = 0x80000000.
  // Shifting before dividing keeps the precision, and 64 bits hold the product as millis stays
  // below 1000.
  const uint64_t lower = (millis << 32) / 1000;
  return (upper << 32) | (lower & 0xFFFFFFFFu);
}

void CRtcpParser::setWallClock(WallClock clock) { g_wallClock.store(clock ? clock : &realTimeClock); }

int CRtcpParser::writeSr(uint8_t* b, int room) const {
  if (!b || room < srSize) return -1;
  header(b, 0, rtcpSR, srSize);
  put32(b + 4, m_ssrc);
  const uint64_t ntp = ntpTime();
  put32(b + 8, static_cast<uint32_t>(ntp >> 32));
  put32(b + 12, static_cast<uint32_t>(ntp));
  put32(b + 16, m_sender.rtpTimestamp);
  put32(b + 20, m_sender.packetCount);
  put32(b + 24, m_sender.octetCount);
  return srSize;
}

int CRtcpParser::writeRr(uint8_t* b, int room) const {
  if (!b || room < rrSize) return -1;
  header(b, 1, rtcpRR, rrSize);
  put32(b + 4, m_ssrc);
  put32(b + 8, m_receiver.ssrc);
  b[12] = static_cast<uint8_t>(m_receiver.lostSinceLastReport);
  // The wire field has 24 bits. Going through unsigned keeps the two's complement form, so -1 is
  // sent as FF FF FF.
  const uint32_t cumulative = static_cast<uint32_t>(m_receiver.cumulativeLost);
  b[13] = static_cast<uint8_t>(cumulative >> 16);
  b[14] = static_cast<uint8_t>(cumulative >> 8);
  b[15] = static_cast<uint8_t>(cumulative);
  put32(b + 16, m_receiver.highestSequence);
  put32(b + 20, 0); // jitter
  put32(b + 24, 0); // last SR
  put32(b + 28, 0); // delay since last SR
  return rrSize;
}

int CRtcpParser::writeSdes(uint8_t* b, int room) const {
  if (!b || room < 12) return -1;
  put32(b + 4, m_haveSdes ? m_sdesSsrc : m_ssrc);
  int pos = 8;
  for (const SdesItem& item : m_items) {
    const int textLength = static_cast<int>(item.text.size());
    const int after = pos + 2 + textLength;
    // Counts the end marker and its padding before taking an item. A 5-byte text at offset 8 ends
    // at 15 and needs 16 bytes in all. The first item that does not fit ends the list, and the
    // packet stays well formed.
    if (after + 1 + pad4(after + 1) > room) break;
    b[pos] = item.type;
    b[pos + 1] = static_cast<uint8_t>(textLength);
    std::memcpy(b + pos + 2, item.text.data(), item.text.size());
    pos = after;
  }
  b[pos++] = 0; // end of items
  while (pos & 3) b[pos++] = 0;
  // Written last because the length is known only once the items are in and padded.
  header(b, 1, rtcpSDES, pos);
  return pos;
}

int CRtcpParser::writeBye(uint8_t* b, int room, const char* reason, int reasonLength) const {
  if (!b || room < 8) return -1;
  header(b, 1, rtcpBYE, 8);
  put32(b + 4, m_ssrc);
  int pos = 8;
  const int n = reasonLength & 0xFF;
  // A reason that does not fit is left out, and the plain 8-byte BYE still goes. With 5 bytes of
  // reason, the length byte and 2 bytes of padding bring the packet to 16.
  if (reason && n > 0 && 8 + 1 + n + pad4(1 + n) <= room) {
    b[pos++] = static_cast<uint8_t>(n);
    std::memcpy(b + pos, reason, static_cast<size_t>(n));
    pos += n;
    while (pos & 3) b[pos++] = 0;
    header(b, 1, rtcpBYE, pos);
  }
  return pos;
}

// length is the buffer's capacity on entry and the bytes used on return. On failure it keeps its
// value, though the buffer may already hold the report.
uint8_t* CRtcpParser::buildSrSdes(uint8_t* buffer, int& length) {
  if (!buffer || length <= 31) return nullptr;
  const int sr = writeSr(buffer, length);
  if (sr < 0) return nullptr;
  const int sdes = writeSdes(buffer + sr, length - sr);
  if (sdes < 0) return nullptr;
  length = sr + sdes;
  return buffer;
}

uint8_t* CRtcpParser::buildRrSdes(uint8_t* buffer, int& length) {
  if (!buffer || length <= 35) return nullptr;
  const int rr = writeRr(buffer, length);
  if (rr < 0) return nullptr;
  const int sdes = writeSdes(buffer + rr, length - rr);
  if (sdes < 0) return nullptr;
  length = rr + sdes;
  return buffer;
}

uint8_t* CRtcpParser::buildBye(uint8_t* buffer, int& length, const char* reason, int reasonLength) {
  if (!buffer) return nullptr;
  int first = 0;
  // A compound packet starts with a report: an SR once packets have been sent, otherwise an RR.
  if (m_sender.packetCount != 0) {
    if (length < 32) return nullptr;
    first = writeSr(buffer, length);
  } else {
    if (length < 36) return nullptr;
    first = writeRr(buffer, length);
  }
  if (first < 0) return nullptr;
  const int bye = writeBye(buffer + first, length - first, reason, reasonLength);
  if (bye < 0) return nullptr;
  length = first + bye;
  return buffer;
}

// Returns how many packets were accepted before the end, a BYE or the first bad one; those before
// a bad packet stay in m_packets. Only the four header bytes are copied. bodyOffset counts from
// the start of buffer, so the caller needs that same buffer to read the bodies.
int CRtcpParser::parseData(const uint8_t* buffer, int length, bool& bye, bool check) {
  bye = false;
  if (!buffer || length < 4) return 0;
  m_packets.clear();
  int offset = 0;
  int count = 0;
  // A header needs 4 bytes; a shorter tail is not a packet.
  while (offset + 4 <= length) {
    const uint8_t* h = buffer + offset;
    const int version = h[0] >> 6;
    const int padding = (h[0] >> 5) & 1;
    const int rc = h[0] & 0x1F;
    const int type = h[1];
    if (version != 2 || padding || type < rtcpSR) {
      STREAMSVR_LOG(CModuleLog::levelWarn, "%s invalid rtcp packet, checkout rtcp header failed! \n", kParseName);
      STREAMSVR_LOG(CModuleLog::levelWarn, "rtcp_hdr_t : count:%02x, p:%02x, version:%02x, pt:%02x\n", rc, padding,
                    version, type);
      break;
    }
    // A compound packet must open with SR or RR, so the test applies to the first packet only and
    // only when the caller asks for it.
    if (check && count == 0 && type != rtcpSR && type != rtcpRR) {
      STREAMSVR_LOG(CModuleLog::levelWarn, "%s invalid compound rule!\n", kParseName);
      break;
    }
    // The field holds words minus one: 6 means 28 bytes. Even a field of 0 gives 4, so the loop
    // moves forward on each pass.
    const int packetLength = ((h[2] << 8 | h[3]) + 1) * 4;
    if (offset + packetLength > length) {
      STREAMSVR_LOG(CModuleLog::levelWarn, "%s rtcp packet length error, expect:%d, actual:%d!\n", kParseName,
                    offset + packetLength, length);
      break;
    }
    ReceivedPacket p;
    std::memcpy(p.header, h, 4);
    p.length = packetLength;
    p.bodyOffset = offset + 4;
    m_packets.push_back(p);
    offset += packetLength;
    ++count;
    if (type == rtcpBYE) {
      bye = true;
      break;
    }
  }
  return count;
}

// ---- CSessionTimer ----

namespace {
std::mutex s_tickLock;
NetFramework::CNTimer* s_tick = nullptr;
} // namespace

CSessionTimer* CSessionTimer::create() {
  std::lock_guard<std::mutex> g(s_tickLock);
  // Made once and then kept for later timers. If it could not be made, the next call tries again.
  if (!s_tick) s_tick = NetFramework::CNTimer::Create(tickPeriodUs);
  if (!s_tick) return nullptr;
  CSessionTimer* timer = new CSessionTimer;
  s_tick->AddEvent(timer);
  return timer;
}

NetFramework::CNTimer* CSessionTimer::sharedTick() {
  std::lock_guard<std::mutex> g(s_tickLock);
  return s_tick;
}

int CSessionTimer::start(int periodSeconds, Proc proc) {
  Infra::CMutexGuard g(m_procLock);
  m_proc = proc;
  m_period = periodSeconds;
  STREAMSVR_LOG(CModuleLog::levelInfo, "start time, second(%d)\n", periodSeconds);
  Start();
  return 0;
}

int CSessionTimer::stop() {
  Infra::CMutexGuard g(m_procLock);
  STREAMSVR_LOG(CModuleLog::levelInfo, "stop time, second(%d)\n", m_period);
  Stop();
  m_proc.reset();
  return 0;
}

int CSessionTimer::OnTimer() {
  Infra::CMutexGuard g(m_procLock);
  // Counts ticks, so a period of 5 fires on every fifth one, and 0 or less on each. The callback
  // runs with m_procLock held, so a stop from another thread waits for it to return.
  if (++m_tickCount >= m_period) {
    if (!m_proc.empty()) m_proc();
    m_tickCount = 0;
  }
  return 0;
}

// The timer frees itself here, so it must come from new, as in create, and must not be touched
// afterwards.
int CSessionTimer::handle_close(NetFramework::CNetHandler*) {
  delete this;
  return -1;
}

} // namespace StreamSvr
} // namespace Orvex
