// Frame statistics: per sent video frame, how long each stage took, lost frame sequences and
// frames sent only in part. An operator switches it on from the console.
#ifndef ORVEX_STREAMSVR_FRAMESTATE_H
#define ORVEX_STREAMSVR_FRAMESTATE_H

#include <cstdint>

#include "Infra/File.h"

namespace Orvex {
namespace DuzUzorOvazovu {
class IMediaFrame;
}

namespace StreamSvr {

class IMediaEventObserver;

// The stage-time switch: while on, frames carry their sequence and stage stamps 1 to 5 and the
// interleaved transport feeds every sent frame to its CFrameState.
void setGlobalFrameFlag(bool on);
bool getGlobalFrameFlag();

// One sent frame.
struct FrameInfo {
  int channel;        // interleave channel, even for media
  uint32_t sequence;
  char type;
  uint64_t queueTime; // monotonic ms at which the transport queued the frame
  uint64_t stamps[6];
};

// One running statistic.
class CNumberStat {
public:
  CNumberStat() { reset(); }
  void reset();
  void add(float value);
  float getMin() const { return m_min; }
  float getMax() const { return m_max; }
  float getAverage() const;
  float getDeviation() const;
  int getCount() const { return m_count; }

private:
  float m_max;
  float m_min;
  float m_sum;
  double m_sumSquares;
  int m_count;
};

class CFrameState {
public:
  enum { trackCount = 8, framesPerReport = 250 };
  // Stage statistics in report order.
  enum Stat { statPre, statEnc, statLib, statApp, statCap, statNetRtp, statNetSend, statNet, statTotal, statCount };
  // Thresholds and warning counters in report order.
  enum Threshold { thPre, thEnc, thLib, thApp, thCap, thNet, thTotal, thresholdCount };
  typedef uint64_t (*Clock)();

  // sink (may be null) gets the lost-frame events; not owned.
  explicit CFrameState(IMediaEventObserver* sink);
  ~CFrameState();
  CFrameState(const CFrameState&) = delete;
  CFrameState& operator=(const CFrameState&) = delete;

  // Process-wide settings from the console: kind 0 statistics on (text not null) or off, kind 1
  // dump directory ("//" turns the dump off), kind 2 the seven thresholds "pre|enc|lib|app|cap|net|total".
  static void loadConfig(int kind, const char* text);
  // The monotonic millisecond clock; null restores the system's.
  static void setClock(Clock clock);

  // Fills info from a frame the transport sent; -1 for a null argument, a frame kind other than 0
  // or an odd (RTCP) channel.
  int onFrame(FrameInfo* info, int channel, int frameKind, DuzUzorOvazovu::IMediaFrame* frame);
  // After a frame went out whole: reports a jump in the track's sequence, adds the frame to the
  // statistics.
  void checkLostPacket(const FrameInfo* info);
  // After a frame went out only in part.
  void checkSendComplete(const FrameInfo* info, int sent, int length);

  const CNumberStat& stat(Stat which) const { return m_stats[which]; }
  int warnings(Threshold which) const { return m_warnings[which]; }
  int framesCounted() const { return m_frameCount; }
  int repeatedSends() const { return m_repeatedSends; }

private:
  void addToStatistics(const FrameInfo& info);
  void report();
  void dump();

  IMediaEventObserver* m_sink;
  uint32_t m_lastSequence[trackCount];
  uint32_t m_lastIncomplete;
  int m_frameCount;
  int m_repeatedSends;
  Infra::CFile m_file;
  CNumberStat m_stats[statCount];
  int m_warnings[thresholdCount];
};

} // namespace StreamSvr
} // namespace Orvex

#endif
