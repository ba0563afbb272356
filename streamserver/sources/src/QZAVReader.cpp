/*
 * Reads a recording file frame by frame and hands the frames to a callback at their due times. The
 * constructor first runs a stream parser over the beginning and the tail of the file to learn its
 * time range and frame interval. After that produceFrame() fetches one frame through readFrame(),
 * which gets its bytes from readInto() and a small read-ahead of the next header, and returns the
 * time the frame is due. m_lock guards the state but is released during the callback, so stop()
 * and Close() wait for a delivery still going on in another thread.
 */
#include "StreamApp/QZAVReader.h"

#include "Component/Factory.h"
#include "Infra/Log.h"
#include "Infra/Thread.h"
#include "StreamApp/FrameInfoParser.h"
#include "StreamApp/RtspLog.h"
#include "StreamParser/ParserComponents.h"
#include "StreamSvr/ResourceShortage.h"

#include <algorithm>
#include <cerrno>
#include <sys/uio.h>
#include <unistd.h>
#include <cstring>
#include <mutex>
#include <vector>

namespace Orvex {
namespace StreamApp {

using StreamSvr::CModuleLog;

namespace {

const int kScanBlock = 65536;
const int kScanLimit = 0x9FFFF;
// 25 frames a second when the recording does not say.
const int kDefaultInterval = 40;

uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// Unpacks a date from 32 bits, from the top: 6 for the year since 2000, 4 month, 5 day, 5 hour, 6
// minute, 6 second. 0x3DE28149 is 2015-07-17 08:05:09; the years end at 2063.
Infra::CTime packedTime(uint32_t v) {
  return Infra::CTime(static_cast<int>(v >> 26) + 2000, static_cast<int>((v >> 22) & 0xF),
                      static_cast<int>((v >> 17) & 0x1F), static_cast<int>((v >> 12) & 0x1F),
                      static_cast<int>((v >> 6) & 0x3F), static_cast<int>(v & 0x3F));
}

// A missing key reads as 0, which the tail scan relies on to recognise frames without a date.
int64_t infoValue(StreamParser::FrameInfoMap& info, const char* key) {
  auto it = info.find(Infra::flex_string<char>(key));
  return it == info.end() ? 0 : it->second;
}

Infra::CTime infoTime(StreamParser::FrameInfoMap& info) {
  return Infra::CTime(static_cast<int>(infoValue(info, "year")), static_cast<int>(infoValue(info, "month")),
                      static_cast<int>(infoValue(info, "day")), static_cast<int>(infoValue(info, "hour")),
                      static_cast<int>(infoValue(info, "minute")), static_cast<int>(infoValue(info, "second")));
}

// Parser factories are registered once for the process, however many readers are opened, even from
// several threads at once.
std::once_flag g_parserFactories;

} // namespace

CQZAVReader* CQZAVReader::open(const char* path) {
  if (!path) return nullptr;
  std::FILE* file = std::fopen(path, "rb");
  if (!file) {
    // errno is passed on at once, before another call can change it.
    StreamSvr::noteFailure(errno);
    return nullptr;
  }
  return new CQZAVReader(file);
}

// Takes over the open file: the destructor closes it unless releaseFile() has handed it back.
CQZAVReader* CQZAVReader::adopt(std::FILE* file) { return file ? new CQZAVReader(file) : nullptr; }

std::FILE* CQZAVReader::releaseFile() {
  Infra::CMutexGuard guard(m_lock);
  std::FILE* file = m_file;
  m_file = nullptr;
  // The read-ahead belongs to the old position and is dropped. With m_file null, readFrame()
  // answers -1 from now on, and a second call here returns null.
  m_nextHave = 0;
  if (file) std::rewind(file);
  return file;
}

CQZAVReader::CQZAVReader(std::FILE* file)
    : m_file(file), m_running(false), m_speed(1.0f), m_stamp(0), m_due(0), m_stamped(false), m_playMode(playModeNone),
      m_frameInterval(kDefaultInterval), m_delivering(0) {
  SetMode(modePaced);
  scanTimeRange();
  // Must follow the scan, which sets m_startTime.
  m_curTime = m_startTime;
}

CQZAVReader::~CQZAVReader() {
  STREAMAPP_LOG_ID(this, CModuleLog::levelInfo, "destroy qzav reader \n");
  if (m_file) std::fclose(m_file);
}

int CQZAVReader::handle_close(NetFramework::CNetHandler*) {
  // Requires an object made with new, as open() and adopt() do; nothing may use the reader
  // afterwards.
  delete this;
  return 0;
}

void CQZAVReader::scanTimeRange() {
  std::call_once(g_parserFactories, [] { StreamParser::registerFactories(); });
  Component::TComPtr<StreamParser::IStreamParser> parser =
      Component::createComponentObject<StreamParser::IStreamParser>(
          Infra::flex_string<char>("UNKNOWN"), Component::localClassID, Component::localServerInfo);
  if (!parser) {
    std::printf("Get StreamParser Handle failed!\n");
    // Without a parser the times stay as constructed and the default interval remains, but the
    // file can still be read.
    return;
  }
  std::vector<unsigned char> block(kScanBlock);
  StreamParser::FrameInfoMap info;
  StreamParser::ParserDataPtr data;
  bool found = false;
  std::rewind(m_file);
  for (;;) {
    const size_t n = std::fread(block.data(), 1, block.size(), m_file);
    if (n == 0) break;
    parser->inputData(block.data(), static_cast<int>(n));
    info.clear();
    if (parser->getNextFrame(info, data)) {
      m_startTime = infoTime(info);
      const int64_t rate = infoValue(info, "rate");
      // The interval is in milliseconds: rate 25 gives 40, rate 30 gives 33. A rate above 1000
      // would give 0, which the next line replaces by the default.
      if (rate > 0) m_frameInterval = static_cast<int>(1000 / rate);
      if (m_frameInterval <= 0) m_frameInterval = kDefaultInterval;
      found = true;
      break;
    }
  }
  if (found) {
    // Bytes left over from the beginning must not be joined with those of the tail.
    parser->clearBuffer();
    std::fseek(m_file, 0, SEEK_END);
    const long length = std::ftell(m_file);
    bool fromStart = false;
    // Looks for the end time in ever longer tails, 64 KB more each round, at most nine: 9 times
    // 65536 is 589824, and the tenth step would pass the limit of 655359.
    for (long d = kScanBlock; d <= kScanLimit; d += kScanBlock) {
      // A file shorter than the step is read once from its start, then the search ends. With
      // 100000 bytes the first round reads the last 65536, the second the whole file, and the
      // third gives up.
      if (d > length) {
        if (fromStart) break;
        fromStart = true;
        std::fseek(m_file, 0, SEEK_SET);
      } else {
        std::fseek(m_file, -d, SEEK_END);
      }
      bool got = false;
      for (;;) {
        const size_t n = std::fread(block.data(), 1, block.size(), m_file);
        if (n == 0) break;
        parser->inputData(block.data(), static_cast<int>(n));
        for (;;) {
          info.clear();
          if (!parser->getNextFrame(info, data)) break;
          const int64_t subtype = infoValue(info, "framesubtype");
          if (infoValue(info, "year") != 0 && infoValue(info, "frametype") == 86 && (subtype == 1 || subtype == 9)) {
            // Later matches in the same block overwrite earlier ones, so the last one stands. If
            // no round finds any, m_endTime keeps its initial value.
            m_endTime = infoTime(info);
            got = true;
          }
        }
        if (got) break;
      }
      if (got) break;
      parser->clearBuffer();
    }
  }
  std::rewind(m_file);
}

// Fills body and, in the same system call, reads ahead into m_nextHeader. If 1000 bytes are wanted
// and 1010 arrive, 1000 go to body and m_nextHave becomes 10. The result falls short of length
// only at the end of the file or on a read error. Any earlier read-ahead is discarded, so callers
// use it up first.
int64_t CQZAVReader::readInto(unsigned char* body, size_t length) {
  const int fd = fileno(m_file);
  size_t got = 0;
  m_nextHave = 0;
  // A body filled exactly still leads to one more read for the header alone; at the end of the
  // file that read gives nothing, and the body counts as complete.
  while (got < length || m_nextHave == 0) {
    iovec parts[2];
    int count = 0;
    if (got < length) parts[count++] = iovec{body + got, length - got};
    parts[count++] = iovec{m_nextHeader, sizeof m_nextHeader};
    const ssize_t n = ::readv(fd, parts, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break; // the end of the file (or of what can be read)
    const size_t k = static_cast<size_t>(n);
    const size_t toBody = std::min(k, length - got);
    got += toBody;
    m_nextHave = k - toBody;
  }
  return static_cast<int64_t>(got);
}

// Returns the frame's stamp on success; -1 at the end of the file or on damaged data, with the
// file rewound so that the next call starts over; -2 for a frame that is skipped, with the
// position at the next one. The caller must hold m_lock.
int64_t CQZAVReader::readFrame(StreamSvr::CMediaFrame& out) {
  unsigned char header[qzavHeaderSize];
  if (!m_file) return -1;
  static_assert(sizeof m_nextHeader >= qzavHeaderSize, "a frame header fits the read-ahead");
  if (m_nextHave < qzavHeaderSize) {
    // The header, or its rest: whole frames follow it, so whatever comes past it is kept too.
    std::memcpy(header, m_nextHeader, m_nextHave);
    const size_t had = m_nextHave;
    const int64_t got = readInto(header + had, qzavHeaderSize - had);
    if (had + static_cast<size_t>(got) != qzavHeaderSize) {
      m_nextHave = 0;
      std::rewind(m_file);
      return -1;
    }
  } else {
    std::memcpy(header, m_nextHeader, qzavHeaderSize);
    m_nextHave -= qzavHeaderSize;
    // memmove, because the two ranges can overlap.
    std::memmove(m_nextHeader, m_nextHeader + qzavHeaderSize, m_nextHave);
  }
  const size_t early = m_nextHave; // bytes past the header, read with it
  m_curTime = packedTime(le32(header + 16));
  const uint32_t length = le32(header + 12);
  // The length covers header and body. One that is shorter than the header or has too large a body
  // cannot be followed to the next frame, so reading starts over at the beginning.
  if (length < qzavHeaderSize || length - qzavHeaderSize > maxFrameBody) {
    m_nextHave = 0;
    std::rewind(m_file);
    return -1;
  }
  StreamSvr::CMediaFrame frame(static_cast<int>(length), 0);
  if (!frame.valid()) {
    // Skipped: its body is read past.
    m_nextHave = 0;
    // The descriptor already stands past the bytes read early, so they are subtracted: a body of
    // 1000 with 8 early bytes moves on by 992. A body of 4 moves back by 4, to the next header.
    const off_t skip = static_cast<off_t>(length - qzavHeaderSize) - static_cast<off_t>(early);
    if (::lseek(fileno(m_file), skip, SEEK_CUR) < 0) {
      std::rewind(m_file);
      return -1;
    }
    return -2;
  }
  std::memcpy(frame.getBuffer(), header, sizeof header);
  const size_t rest = length - qzavHeaderSize;
  // The early bytes can reach beyond a short body: with 8 of them and a body of 4, four are copied
  // and four stay as the start of the next header.
  size_t got = std::min(early, rest);
  std::memcpy(frame.getBuffer() + qzavHeaderSize, m_nextHeader, got);
  m_nextHave = early - got;
  std::memmove(m_nextHeader, m_nextHeader + got, m_nextHave);
  // Reached only when the early bytes were all used, so readInto() has no read-ahead to lose.
  if (got < rest) got += static_cast<size_t>(readInto(frame.getBuffer() + qzavHeaderSize + got, rest - got));
  if (got != rest) {
    m_nextHave = 0;
    std::rewind(m_file);
    STREAMAPP_LOG_ID(this, CModuleLog::levelError, "fread qz data falied, ret:%d\n", static_cast<int>(got));
    return -1;
  }
  char type;
  switch (header[4]) {
  case 0xF0: type = 'A'; break;
  case 0xFB:
  case 0xFD: type = 'I'; break;
  case 0xFC: type = 'P'; break;
  case 0xFE: type = 'B'; break;
  case 0xF1: return -2; // auxiliary data is not played
  default:
    STREAMAPP_LOG_ID(this, CModuleLog::levelError, "frame_type： 0x%x\n", header[4]);
    return -2;
  }
  // Two bytes, the low one first: 0x2C and 0x01 give 300.
  const int millis = header[20] | (header[21] << 8);
  // Only the first frame played takes its milliseconds from the file; after that each video frame
  // adds one interval and audio keeps the stamp of the video before it. Starting at 300 with
  // interval 40, video, audio, video get 340, 340, 380. m_due runs alongside in microseconds.
  if (!m_stamped) {
    m_stamped = true;
    m_stamp = millis;
    m_due = static_cast<int64_t>(millis) * 1000;
  } else if (type != 'A') {
    m_stamp += m_frameInterval;
    m_due += static_cast<int64_t>(m_frameInterval) * 1000;
  }
  frame.setType(type);
  frame.setStamp(static_cast<uint64_t>(m_stamp), 0);
  frame.setInfo(header[6]);
  frame.setFrameTime(static_cast<double>(m_curTime.makeTime()));
  frame.setFrameParam(static_cast<int>(le32(header + 8)));
  out = frame;
  return m_stamp;
}

int64_t CQZAVReader::produceFrame() {
  m_lock.enter();
  if (!m_running) {
    m_lock.leave();
    return 0;
  }
  if (m_playMode == playModeOnce && m_curTime >= m_endTime) {
    STREAMAPP_LOG_ID(this, CModuleLog::levelDebug, "vod file play complete!\n");
  }
  StreamSvr::CMediaFrame frame;
  const int64_t result = readFrame(frame);
  // The end counts only in playModeOnce and once the last known time is reached. In the other
  // cases -1 has merely rewound the file, and playing goes on from the beginning.
  if (result == -1 && m_playMode == playModeOnce && m_curTime >= m_endTime) {
    STREAMAPP_LOG_ID(this, CModuleLog::levelInfo, "qzav reader read file over\n");
    m_running = false;
    if (State() == stateRunning) Stop(); // a later resume starts it afresh
    // An empty frame is delivered to the callback as the sign that the recording is over.
    frame = StreamSvr::CMediaFrame();
  } else if (result < 0 || !frame.valid()) {
    // Nothing to deliver this time; the due time has not moved, so the next frame is not held
    // back.
    const int64_t due = m_due;
    m_lock.leave();
    return due;
  }
  const int64_t due = m_due;
  // Copied under the lock, since start() can replace m_proc while the callback runs.
  const FrameProc proc = m_proc;
  // Raised before the lock is released, so that stop() in another thread sees the delivery it has
  // to wait for.
  ++m_delivering;
  m_deliveryThread = std::this_thread::get_id();
  m_lock.leave();
  if (!proc.empty()) proc(frame);
  m_lock.enter();
  --m_delivering;
  m_lock.leave();
  return result >= 0 ? due : -1;
}

// Call with m_lock held; it is released while sleeping, so state read before the call may have
// changed. The delivering thread itself returns at once, as a callback that calls stop() would
// otherwise wait for itself.
void CQZAVReader::waitForDelivery() {
  while (m_delivering > 0 && m_deliveryThread != std::this_thread::get_id()) {
    m_lock.leave();
    Infra::CThread::sleep(1);
    m_lock.enter();
  }
}

bool CQZAVReader::start(const FrameProc& proc) {
  if (m_playMode == playModeRefused) {
    STREAMAPP_LOG_ID(this, CModuleLog::levelError, "call setPlayMode before start!\n");
    return false;
  }
  Infra::CMutexGuard guard(m_lock);
  m_proc = proc;
  runLocked();
  return true;
}

// Call with m_lock held. A reader already running is left alone, so start() on it only replaces
// the callback.
void CQZAVReader::runLocked() {
  if (!m_running) {
    Start(0, m_speed);
    m_running = true;
  }
}

bool CQZAVReader::stop() {
  Infra::CMutexGuard guard(m_lock);
  if (State() == stateRunning) Stop();
  // Cleared before the wait, which releases the lock: produceFrame() then finds the reader stopped
  // and begins no new delivery.
  m_running = false;
  waitForDelivery();
  return true;
}

bool CQZAVReader::SetFrameRate(float speed) {
  // Written as a negation so that NaN is refused as well.
  if (!(speed > 0.0f)) return false; // the receiver divides by it
  Infra::CMutexGuard guard(m_lock);
  // The speed is handed over in Start(), so a running reader has to be stopped and started again
  // to take the new one.
  if (m_running) Stop();
  m_speed = speed;
  Infra::logInfo("this interface SetFrameRate is discarded!!%s\n", __FILE__);
  if (m_running) Start(0, m_speed);
  return true;
}

// Unlike stop(), does not wait: a frame being delivered in another thread may still arrive after
// the return.
bool CQZAVReader::pause() {
  Infra::CMutexGuard guard(m_lock);
  if (m_running) {
    Stop();
    m_running = false;
  }
  return true;
}

// Goes on from the current file position with the callback given before.
bool CQZAVReader::resume() {
  Infra::CMutexGuard guard(m_lock);
  runLocked();
  return true;
}

void CQZAVReader::Close() {
  {
    // The guard ends with this block, before the base class closes, because handle_close() deletes
    // the object together with its lock.
    Infra::CMutexGuard guard(m_lock);
    m_running = false;
    waitForDelivery();
  }
  CMediaStreamReceiver::Close();
}

void CQZAVReader::setPlayMode(int mode) {
  Infra::CMutexGuard guard(m_lock);
  m_playMode = mode;
}

bool CQZAVReader::isRunning() {
  Infra::CMutexGuard guard(m_lock);
  return m_running;
}

float CQZAVReader::getSpeed() {
  Infra::CMutexGuard guard(m_lock);
  return m_speed;
}

Infra::CTime CQZAVReader::getCurrentTime() {
  Infra::CMutexGuard guard(m_lock);
  return m_curTime;
}

// Changes the time reported and compared with the end, not the file position; the next frame read
// overwrites it.
void CQZAVReader::setCurrentTime(const Infra::CTime& time) {
  Infra::CMutexGuard guard(m_lock);
  m_curTime = time;
}

Infra::CTime CQZAVReader::getStartTime() {
  Infra::CMutexGuard guard(m_lock);
  return m_startTime;
}

Infra::CTime CQZAVReader::getEndTime() {
  Infra::CMutexGuard guard(m_lock);
  return m_endTime;
}

int CQZAVReader::getFrameInterval() {
  Infra::CMutexGuard guard(m_lock);
  return m_frameInterval;
}

} // namespace StreamApp
} // namespace Orvex
