// The adaptation policy of one sending channel: on every pushed frame it measures the send delay,
// keeps a delay level 0..8, measures frame rate and bitrates, drops frames and asks for bitrate
// changes as configured.
#ifndef ORVEX_DUZUZOROVAZOVU_POLICY_H
#define ORVEX_DUZUZOROVAZOVU_POLICY_H

#include <atomic>
#include <cstdint>
#include <memory>

#include "DuzUzorOvazovu/Adjust.h"
#include "DuzUzorOvazovu/Defs.h"
#include "DuzUzorOvazovu/FrameList.h"
#include "Infra/Function.h"
#include "Infra/Mutex.h"

namespace Orvex {
namespace DuzUzorOvazovu {

// Policy configuration (sixteen words).
struct PolicyConfig {
  int32_t policy;         // flags: policyBitrate, policyDropFrame; no other bit
  int32_t maxDelay;       // ms: highest delay threshold
  int32_t maxBufKB;       // byte limit of the frame list
  int32_t minDelay;       // ms: lowest delay threshold
  int32_t checkInterval;  // ms between evaluations (half of it above minDelay)
  int32_t adjustInterval; // ms between a bitrate change and the next increase
  int32_t reserved[10];
};
static_assert(sizeof(PolicyConfig) == 64, "policy configuration is sixteen words");

enum PolicyFlag { policyBitrate = 0x1, policyDropFrame = 0x100 };

// Algorithm bits, set apart from the configuration.
enum PolicyAlgorithm {
  algorithmHoldGroup = 0x1,      // hold the group's increases after a decrease, members alternate
  algorithmLowestFirst = 0x2,    // increases go to the group member lowest in its range
  algorithmDropWhileFull = 0x4,  // while the list is full, drop by the whole delay at every evaluation
  algorithmDropByLevelRise = 0x8 // drop by the rise of the delay level
};

// Presets 1..4; null for any other number.
const PolicyConfig* presetPolicyConfig(int preset);

// What the status procedure reports (sixteen words): bandwidth kbit/s, extra delay ms.
struct StatusReport {
  int32_t bandwidth;
  int32_t extraDelay;
  int32_t reserved[14];
};
static_assert(sizeof(StatusReport) == 64, "status report is sixteen words");

typedef Infra::TFunction2<void, int, StatusReport*> StatusProc;
typedef Infra::TFunction1<int, MediaFramePtr&> PopProc;

// Told of every frame a policy queues: the stream channel that sends them, so that its handler
// wakes for work instead of looking on every slot. Called under the policy's mutex.
class IFrameListener {
public:
  virtual ~IFrameListener() {}
  virtual void onFrameQueued() = 0;
};
typedef std::shared_ptr<IFrameListener> FrameListenerPtr;

class INAAPolicy {
public:
  virtual ~INAAPolicy() {}
  // 0, or -1 for an invalid configuration (the previous one stays).
  virtual int setPolicyConfig(const PolicyConfig* config) = 0;
  // 0 queued (or discarded by the list's drop marker), -1 refused.
  virtual int pushFrame(const MediaFramePtr& frame) = 0;
  virtual int popFrame(MediaFramePtr& frame) = 0;
  // The oldest normal frame; -1 when none.
  virtual int peekFrame(MediaFramePtr& frame) = 0;
  // Called in place of the list's pop when set.
  virtual void setPopProc(const PopProc& proc) = 0;
  // Frames of a level (all for level 0); -1 above the highest level seen.
  virtual int getFrameCount(int level) = 0;
  virtual int getFrameLen(int level) = 0;
  // Milliseconds the oldest normal frame has waited; 0 when none.
  virtual int64_t getDelay() = 0;
  virtual void reset() = 0;
  virtual void setStatusProc(const StatusProc& proc) = 0;
  virtual void setStatusUser(int user) = 0;
  virtual int getStatusUser() = 0;
  virtual void protectLevel(int level) = 0;
  virtual void dump() = 0;
  virtual void setAlgorithm(int algorithm) = 0;
  // kbit/s measured at the last evaluation.
  virtual void getRates(int& inputRate, int& outputRate) = 0;
  virtual void getUsrInfo(UsrInfo& info) = 0;
  virtual void getPolicyConfig(PolicyConfig& config) = 0;
  virtual int getFrameRate() = 0;
  // Replaces the listener (null: none).
  virtual void setFrameListener(const FrameListenerPtr& listener) = 0;
};

typedef Memory::TSharedPtr<INAAPolicy> PolicyPtr;

class CNAAPolicyImp : public INAAPolicy {
public:
  // encodeConfig may be null; then bitrate adjustment cannot be configured.
  CNAAPolicyImp(const UsrInfo& usrInfo, const EncodeConfigPtr& encodeConfig);
  ~CNAAPolicyImp() override;
  CNAAPolicyImp(const CNAAPolicyImp&) = delete;
  CNAAPolicyImp& operator=(const CNAAPolicyImp&) = delete;

  int setPolicyConfig(const PolicyConfig* config) override;
  int pushFrame(const MediaFramePtr& frame) override;
  int popFrame(MediaFramePtr& frame) override;
  int peekFrame(MediaFramePtr& frame) override;
  void setPopProc(const PopProc& proc) override;
  int getFrameCount(int level) override;
  int getFrameLen(int level) override;
  int64_t getDelay() override;
  void reset() override;
  void setStatusProc(const StatusProc& proc) override;
  void setStatusUser(int user) override;
  int getStatusUser() override;
  void protectLevel(int level) override;
  void dump() override;
  void setAlgorithm(int algorithm) override;
  void getRates(int& inputRate, int& outputRate) override;
  void getUsrInfo(UsrInfo& info) override;
  void getPolicyConfig(PolicyConfig& config) override;
  int getFrameRate() override;
  void setFrameListener(const FrameListenerPtr& listener) override;

  // For the owner's checks: the delay level of the last evaluation, the list's limits and the flag
  // that an evaluation found the list full.
  int getLevel();
  int getMaxSize();
  int getMaxLen();
  bool listOk();

private:
  struct RateCounter {
    int64_t start;
    float bytes;
    int last;
    bool started;
  };

  // kbit/s since the counter's start, and a fresh start; 0 when it cannot be measured.
  static int measure(RateCounter& counter, int64_t t);
  void resizeList(const PolicyConfig& config, int frameRate);
  void computeThresholds(const PolicyConfig& config);
  bool listFull(int size) const;
  void dropByDelay(int64_t delay, int64_t base);
  int queue(const MediaFramePtr& frame);

  UsrInfo m_usrInfo;
  EncodeConfigPtr m_encodeConfig;
  // Read without the mutex by the sending thread.
  std::atomic<int> m_frameRate;
  StatusProc m_statusProc;
  PopProc m_popProc;
  FrameListenerPtr m_listener; // guarded by m_mutex
  int m_statusUser;
  PolicyConfig m_config;
  CAdjustManager* m_adjustManager;
  CFrameList* m_list;
  Infra::CMutex m_mutex;
  bool m_listOk;
  RateCounter m_input;
  RateCounter m_output;
  int m_level;
  int m_bandwidth;
  std::atomic<int> m_inputRate;
  std::atomic<int> m_outputRate;
  int m_algorithm;
  int m_frameCount;
  int64_t m_frameTime;
  int64_t m_lastCheck;
  int64_t m_lastAdjust;
  int64_t m_thresholds[9];
  int m_reportedDelay;
  int m_reportedBandwidth;
};

} // namespace DuzUzorOvazovu
} // namespace Orvex

#endif
