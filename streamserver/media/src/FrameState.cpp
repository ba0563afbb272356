/*
 * Measures how long media frames spend in the stages up to their sending and logs gaps in their
 * sequence numbers. onFrame turns a frame into a record, and checkLostPacket then compares that
 * record with the last one of its track and, with statistics on, feeds its delays to the
 * accumulators. When framesPerReport video frames have been counted, the window is logged,
 * optionally written to a file, and a new one begins. Settings from loadConfig are process-wide
 * and apply to every CFrameState, while counters and accumulators belong to one object and are
 * used here without a lock.
 */
#include "StreamSvr/FrameState.h"

#include "DuzUzorOvazovu/IMediaFrame.h"
#include "Infra/Log.h"
#include "Infra/Time.h"
#include "StreamSvr/MediaEventObserver.h"
#include "StreamSvr/MediaFrame.h"
#include "StreamSvr/ModuleLog.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace Orvex {
namespace StreamSvr {

namespace {

uint64_t systemClock() { return Infra::CTime::getCurrentMilliSecond(); }

// Process-wide settings: written by the console thread, read by the sending threads.
std::atomic<bool> g_frameFlag{false};
std::atomic<bool> g_statistics{false};
std::atomic<bool> g_dump{false};
std::atomic<bool> g_warnings{false};
// Static storage starts these at 0, and a threshold of 0 counts no warnings, so nothing is counted
// until loadConfig sets positive values.
std::atomic<float> g_thresholds[CFrameState::thresholdCount];
std::atomic<CFrameState::Clock> g_clock{&systemClock};
std::mutex g_dumpDirLock;
std::string* g_dumpDir = nullptr; // guarded by g_dumpDirLock; never freed, sending threads may outlive statics

// Returns a copy made under the lock, so the caller can go on using the path while the console
// thread replaces the directory.
std::string dumpDirectory() {
  std::lock_guard<std::mutex> g(g_dumpDirLock);
  return g_dumpDir ? *g_dumpDir : std::string();
}

// The order must match the th indexes and the checked array in addToStatistics, because the names
// are printed above columns picked by position alone.
const char* const kThresholdNames[CFrameState::thresholdCount] = {"pre", "enc", "lib", "app", "cap", "net", "total"};
const char kDashes[] = "--------------------------------------------------------------------------------------------\n";

bool isVideoFrame(char type) { return type == 'I' || type == 'B' || type == 'P'; }

// Stamps are unsigned; a stage that ran backwards is a negative delay, not a huge one.
float delay(uint64_t later, uint64_t earlier) { return static_cast<float>(static_cast<int64_t>(later - earlier)); }

// The Min., Max., Avg. and Dev. rows of a report.
struct StatRow {
  const char* name;
  // A pointer to the getter lets one loop print the four rows, calling the same getter on the nine
  // accumulators in turn.
  float (CNumberStat::*get)() const;
};
const StatRow kRows[] = {{"Min.", &CNumberStat::getMin},
                         {"Max.", &CNumberStat::getMax},
                         {"Avg.", &CNumberStat::getAverage},
                         {"Dev.", &CNumberStat::getDeviation}};

// Deviation as a share of the average: an average of 4 with a deviation of 1 gives 25. A zero
// average gives 0 instead of a division by zero.
float percent(const CNumberStat& s) {
  const float avg = s.getAverage();
  return avg != 0 ? s.getDeviation() * 100 / avg : 0;
}

} // namespace

void setGlobalFrameFlag(bool on) { g_frameFlag.store(on); }
bool getGlobalFrameFlag() { return g_frameFlag.load(); }

void CNumberStat::reset() {
  m_max = 0;
  m_min = 4294967296.0f;
  m_sum = 0;
  m_sumSquares = 0;
  m_count = 0;
}

void CNumberStat::add(float value) {
  if (value > m_max) m_max = value;
  if (value < m_min) m_min = value;
  m_sum += value;
  m_sumSquares += static_cast<double>(value) * value;
  ++m_count;
}

float CNumberStat::getAverage() const { return m_count ? m_sum / static_cast<float>(m_count) : 0; }

// Population deviation from running sums, so no samples are stored. For 2 and 4 the sum is 6 and
// the squares add up to 20; the variance is 20 / 2 - 3 * 3 = 1, and so is the deviation.
float CNumberStat::getDeviation() const {
  if (!m_count) return 0;
  const double avg = getAverage();
  // Rounding can leave the variance of a constant series slightly below zero.
  const double variance = m_sumSquares / m_count - avg * avg;
  return variance > 0 ? static_cast<float>(std::sqrt(variance)) : 0;
}

CFrameState::CFrameState(IMediaEventObserver* sink)
    : m_sink(sink), m_lastSequence(), m_lastIncomplete(0), m_frameCount(0), m_repeatedSends(0), m_warnings() {}

CFrameState::~CFrameState() {}

// A null clock restores the system clock, so the stored pointer can be called without a check. The
// change reaches all objects.
void CFrameState::setClock(Clock clock) { g_clock.store(clock ? clock : &systemClock); }

void CFrameState::loadConfig(int kind, const char* text) {
  switch (kind) {
  case 0: {
    // Only the presence of text counts here: any non-null string, even an empty one, turns
    // statistics on, and null turns them off.
    g_statistics.store(text != nullptr);
    const std::string dir = dumpDirectory();
    STREAMSVR_LOG(CModuleLog::levelInfo, "fstatFlag:%d, fileFlag:%d(%s), warnFlag:%d\n", g_statistics.load() ? 1 : 0,
                  g_dump.load() ? 1 : 0, dir.c_str(), g_warnings.load() ? 1 : 0);
    break;
  }
  case 1:
    if (!text) return;
    // The text "//" switches the file output off but leaves the stored directory as it was; other
    // text is taken as the new directory.
    if (std::strcmp(text, "//") == 0) {
      g_dump.store(false);
    } else {
      {
        std::lock_guard<std::mutex> g(g_dumpDirLock);
        if (!g_dumpDir) g_dumpDir = new std::string;
        *g_dumpDir = text;
      }
      // Set after the directory is stored, so a sending thread that sees the flag for the first
      // time also finds a path to write to.
      g_dump.store(true);
    }
    STREAMSVR_LOG(CModuleLog::levelInfo, "fileFlag:%d, fstat directory: %s,  \n", g_dump.load() ? 1 : 0,
                  dumpDirectory().c_str());
    break;
  case 2: {
    if (!text) return;
    // Only this exact text turns warnings off. A differently written zero list leaves them on, yet
    // counts nothing, since a threshold must be above 0 to be checked.
    g_warnings.store(std::strcmp(text, "0|0|0|0|0|0|0") != 0);
    STREAMSVR_LOG(CModuleLog::levelInfo, "fstatWarning: %s \n", text);
    float th[thresholdCount];
    // Seeded with the current values because sscanf leaves the fields it cannot read untouched:
    // "5|10" changes the first two thresholds and keeps the other five.
    for (int i = 0; i < thresholdCount; ++i) th[i] = g_thresholds[i].load();
    std::sscanf(text, "%f|%f|%f|%f|%f|%f|%f", &th[0], &th[1], &th[2], &th[3], &th[4], &th[5], &th[6]);
    for (int i = 0; i < thresholdCount; ++i) g_thresholds[i].store(th[i]);
    STREAMSVR_LOG(CModuleLog::levelInfo, "prethreshold:%6.2f\n", th[thPre]);
    STREAMSVR_LOG(CModuleLog::levelInfo, "encthreshold:%6.2f\n", th[thEnc]);
    STREAMSVR_LOG(CModuleLog::levelInfo, "libthreshold:%6.2f\n", th[thLib]);
    STREAMSVR_LOG(CModuleLog::levelInfo, "appthreshold:%6.2f\n", th[thApp]);
    STREAMSVR_LOG(CModuleLog::levelInfo, "capthreshold:%6.2f\n", th[thCap]);
    STREAMSVR_LOG(CModuleLog::levelInfo, "netthreshold:%6.2f\n", th[thNet]);
    STREAMSVR_LOG(CModuleLog::levelInfo, "totalthreshold:%6.2f\n", th[thTotal]);
    break;
  }
  default:
    break;
  }
}

// Fills the record that the check methods expect later. Returns -1 for a missing record, frame or
// media part, for a non-zero kind and for an odd channel, in each case before the record is
// written.
int CFrameState::onFrame(FrameInfo* info, int channel, int frameKind, DuzUzorOvazovu::IMediaFrame* frame) {
  const CMediaFrame* media = frame ? frame->getMediaFrame() : nullptr;
  if (!info || !media || frameKind != 0) {
    STREAMSVR_LOG(CModuleLog::levelError, "null point, frameinfo=%p, naaMediaFrame=%p, frametype=%d  \n",
                  static_cast<void*>(info), static_cast<void*>(frame), frameKind);
    return -1;
  }
  if (channel % 2 != 0) return -1;
  info->channel = channel;
  info->sequence = static_cast<uint32_t>(media->getFrameParam());
  info->type = media->getType();
  info->queueTime = static_cast<uint64_t>(frame->getPushTime());
  // Six stamps bound five stages; addToStatistics subtracts neighbours, so their order must be
  // kept.
  for (int i = 0; i < 6; ++i) info->stamps[i] = media->getStamp(i);
  return 0;
}

// The track of a sent frame's record, -1 (logged) for a null record or a channel outside the tracks.
static int trackOf(const FrameInfo* info) {
  if (!info) {
    STREAMSVR_LOG(CModuleLog::levelError, "frameInfo null point \n");
    return -1;
  }
  // Two channels share a track, so channel 4 belongs to track 2. Negative channels are caught
  // first, because -1 / 2 is 0 in C++ and would pass as track 0.
  const int track = info->channel >= 0 ? info->channel / 2 : -1;
  if (track < 0 || track >= CFrameState::trackCount) {
    STREAMSVR_LOG(CModuleLog::levelError, "trackid invalid = %d \n", track);
    return -1;
  }
  return track;
}

void CFrameState::checkLostPacket(const FrameInfo* info) {
  const int track = trackOf(info);
  if (track < 0) return;
  const uint32_t last = m_lastSequence[track];
  // A last value of 0 means that no earlier frame is known. After 7, an 8 is in order, while a 10
  // or a second 7 is logged. The unsigned sum wraps, so 0 follows 4294967295. Tracks above 2 are
  // not checked for gaps but still reach the statistics.
  if (last != 0 && info->sequence != last + 1 && track <= 2) {
    const uint64_t now = g_clock.load()();
    STREAMSVR_LOG(CModuleLog::levelError,
                  "The Event:Lost Packet Happened! Statis: last[%d] -> new[%d], trackid=%d, frametype=%c.delay=%llu(ms) \n",
                  static_cast<int>(last), static_cast<int>(info->sequence), track, info->type,
                  static_cast<unsigned long long>(now - info->queueTime));
    if (m_sink) {
      static const char kText[] = "lost frame";
      MediaEventRecord rec;
      std::memset(&rec, 0, sizeof rec);
      rec.mediaIndex = track;
      // The length leaves out the terminating null, although the copy below includes it.
      rec.length = static_cast<int>(sizeof kText - 1);
      std::memcpy(rec.data, kText, sizeof kText);
      m_sink->handleOtherEvent(streamEventFrameLost, &rec);
    }
  }
  // Updated after a gap too, so one gap is reported once and the next frame is measured against
  // the new sequence.
  m_lastSequence[track] = info->sequence;
  if (g_statistics.load()) addToStatistics(*info);
}

void CFrameState::checkSendComplete(const FrameInfo* info, int sent, int length) {
  if (!g_statistics.load()) return;
  const int track = trackOf(info);
  if (track < 0) return;
  STREAMSVR_LOG(CModuleLog::levelWarn,
                "The Event:Send Frame not complete Happened! Seq=%d, trackid=%d, frametype=%c, sendbyte=%d, length=%d \n",
                static_cast<int>(info->sequence), track, info->type, sent, length);
  // Several calls for the same sequence in a row count once. The remembered sequence is shared by
  // the tracks and starts at 0.
  if (isVideoFrame(info->type) && info->sequence != m_lastIncomplete) {
    m_lastIncomplete = info->sequence;
    ++m_repeatedSends;
  }
}

// Adds one video frame to the current window; other types are ignored. Frames of the different
// tracks go into the same accumulators.
void CFrameState::addToStatistics(const FrameInfo& info) {
  if (!isVideoFrame(info.type)) return;
  // The reset waits for the first frame of a window, which also prepares the accumulators before
  // their first use.
  if (m_frameCount == 0) {
    for (CNumberStat& s : m_stats) s.reset();
    for (int& w : m_warnings) w = 0;
  }
  const uint64_t now = g_clock.load()();
  const uint64_t* st = info.stamps;
  float v[statCount];
  // Relies on the five stage indexes following statPre without a gap. Stamps 100 and 103 at the
  // start give a first delay of 3.
  for (int i = 0; i < 5; ++i) v[statPre + i] = delay(st[i + 1], st[i]);
  v[statNetRtp] = delay(info.queueTime, st[5]);
  v[statNetSend] = delay(now, info.queueTime);
  // The whole network delay is the sum of the two parts above. With the last stamp at 40, queueing
  // at 45 and now at 52, they are 5 and 7, and this is 12.
  v[statNet] = delay(now, st[5]);
  v[statTotal] = delay(now, st[0]);
  for (int i = 0; i < statCount; ++i) m_stats[i].add(v[i]);

  if (g_warnings.load()) {
    // Nine delays are reduced to the seven that have thresholds; the two network parts are covered
    // by their sum. The order must follow the threshold indexes.
    const float checked[thresholdCount] = {v[statPre], v[statEnc], v[statLib], v[statApp],
                                           v[statCap], v[statNet], v[statTotal]};
    for (int i = 0; i < thresholdCount; ++i) {
      const float th = g_thresholds[i].load();
      if (th > 0 && checked[i] > th) ++m_warnings[i];
    }
  }

  if (++m_frameCount >= framesPerReport) {
    report();
    // Cleared only after the report, which prints this count and divides the warnings by it.
    m_frameCount = 0;
    m_repeatedSends = 0;
  }
}

// Logs the window held in m_stats, then the warning table if warnings are on, and leaves the file
// to dump. It resets nothing; the caller does that.
void CFrameState::report() {
  float th[thresholdCount];
  for (int i = 0; i < thresholdCount; ++i) th[i] = g_thresholds[i].load();
  const CNumberStat* s = m_stats;
  Infra::logInfo("Delay      pre      enc       lib        app        cap     net(rtp/send)          total \n");
  Infra::logInfo("Thld.   %6.2f    %6.2f    %6.2f    %6.2f    %6.2f   %6.2f                 %6.2f \n", th[0], th[1],
                 th[2], th[3], th[4], th[5], th[6]);
  Infra::logInfo("%s", kDashes);
  for (const StatRow& r : kRows) {
    Infra::logInfo("%s   %6.2f    %6.2f    %6.2f    %6.2f    %6.2f   %6.2f(%6.2f/%6.2f)     %6.2f \n", r.name,
                   (s[statPre].*r.get)(), (s[statEnc].*r.get)(), (s[statLib].*r.get)(), (s[statApp].*r.get)(),
                   (s[statCap].*r.get)(), (s[statNet].*r.get)(), (s[statNetRtp].*r.get)(),
                   (s[statNetSend].*r.get)(), (s[statTotal].*r.get)());
  }
  Infra::logInfo("%%      %6.2f%%   %6.2f%%   %6.2f%%   %6.2f%%   %6.2f%%  %6.2f%%(%6.2f%%/%6.2f%%)  %6.2f%%\n",
                 percent(s[statPre]), percent(s[statEnc]), percent(s[statLib]), percent(s[statApp]),
                 percent(s[statCap]), percent(s[statNet]), percent(s[statNetRtp]), percent(s[statNetSend]),
                 percent(s[statTotal]));
  Infra::logInfo("Send repeatedly:%d, all framecout: %d \n, ", m_repeatedSends, m_frameCount);
  Infra::logInfo("%s", kDashes);
  Infra::logInfo("\n");

  if (g_warnings.load()) {
    const int* w = m_warnings;
    const int n = m_frameCount;
    Infra::logWarn("%-10s %6s %6s %6s %6s %6s %6s %6s\n", "Warn", kThresholdNames[0], kThresholdNames[1],
                   kThresholdNames[2], kThresholdNames[3], kThresholdNames[4], kThresholdNames[5], kThresholdNames[6]);
    Infra::logWarn("%s", kDashes);
    Infra::logWarn("%-10s %6.2f %6.2f %6.2f %6.2f %6.2f %6.2f %6.2f \n", "Thld.", th[0], th[1], th[2], th[3], th[4],
                   th[5], th[6]);
    Infra::logWarn("warn/total %d/%d %d/%d %d/%d %d/%d %d/%d %d/%d %d/%d \n", w[0], n, w[1], n, w[2], n, w[3], n, w[4],
                   n, w[5], n, w[6], n);
    float pct[thresholdCount];
    // Share of frames over the threshold: 5 warnings in 200 frames give 2.5. An empty window gives
    // 0.
    for (int i = 0; i < thresholdCount; ++i) pct[i] = n ? w[i] * 100.0f / n : 0;
    Infra::logWarn("%-10s %6.2f%% %6.2f%% %6.2f%% %6.2f%% %6.2f%% %6.2f%% %6.2f%% \n", "%", pct[0], pct[1], pct[2],
                   pct[3], pct[4], pct[5], pct[6]);
    Infra::logWarn("%s", kDashes);
    Infra::logWarn("\n");
  }

  if (g_dump.load()) dump();
}

void CFrameState::dump() {
  const std::string dir = dumpDirectory();
  if (dir.empty()) return;
  char path[1024];
  // The sink's address keeps the files of objects with different sinks apart within one directory.
  std::snprintf(path, sizeof path, "%s/netStatDump_%p.txt", dir.c_str(), static_cast<void*>(m_sink));
  if (!m_file.open(path, Infra::modeWrite | Infra::modeCreate | Infra::modeNoTruncate)) {
    STREAMSVR_LOG(CModuleLog::levelError, "%s:%d, open file fail!\n", __FILE__, __LINE__);
    return;
  }
  const CNumberStat* s = m_stats;
  char line[512];
  auto put = [&](int n) {
    // snprintf returns the length the full text would need, which can exceed the buffer. Such a
    // line is cut to the 511 characters really stored, and an error (negative) writes nothing.
    if (n > 0) m_file.write(line, static_cast<uint32_t>(n < static_cast<int>(sizeof line) ? n : sizeof line - 1));
  };
  put(std::snprintf(line, sizeof line,
                    "Delay    pre     enc       lib      app         cap         net(rtp/send)       total \n"));
  // Subtracting 2 drops the terminating null and the newline of kDashes, so that the file line can
  // end in CR LF.
  put(std::snprintf(line, sizeof line, "%.*s\r\n", static_cast<int>(sizeof kDashes - 2), kDashes));
  for (const StatRow& r : kRows) {
    put(std::snprintf(line, sizeof line,
                      "%s    %6.2f    %6.2f    %6.2f    %6.2f    %6.2f    %6.2f(%6.2f/%6.2f)    %6.2f\r\n", r.name,
                      (s[statPre].*r.get)(), (s[statEnc].*r.get)(), (s[statLib].*r.get)(), (s[statApp].*r.get)(),
                      (s[statCap].*r.get)(), (s[statNet].*r.get)(), (s[statNetRtp].*r.get)(),
                      (s[statNetSend].*r.get)(), (s[statTotal].*r.get)()));
  }
  put(std::snprintf(line, sizeof line,
                    "%%.     %6.2f%%   %6.2f%%   %6.2f%%   %6.2f%%   %6.2f%%   %6.2f%%(%6.2f%%/%6.2f%%)   %6.2f%%\r\n",
                    percent(s[statPre]), percent(s[statEnc]), percent(s[statLib]), percent(s[statApp]),
                    percent(s[statCap]), percent(s[statNet]), percent(s[statNetRtp]), percent(s[statNetSend]),
                    percent(s[statTotal])));
  m_file.flush();
  m_file.close();
}

} // namespace StreamSvr
} // namespace Orvex
