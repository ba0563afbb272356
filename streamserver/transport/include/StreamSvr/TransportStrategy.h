// Adaptive sending for one media output: a transport channel pushes its frames in, and a
// channel-handler thread later hands them back through the channel's frame callback.
#ifndef ORVEX_STREAMSVR_TRANSPORTSTRATEGY_H
#define ORVEX_STREAMSVR_TRANSPORTSTRATEGY_H

#include "DuzUzorOvazovu/Adjust.h"
#include "DuzUzorOvazovu/Defs.h"
#include "DuzUzorOvazovu/Policy.h"
#include "DuzUzorOvazovu/StreamChannel.h"

namespace Orvex {
namespace StreamSvr {

struct CTransportStrategyImpl;

// Created → init → Start ⇄ Pause → close → destroyed. Every operation but the static ones answers
// -1 (logged) before init. The strategy keeps no lock: the controlling thread sets it up before
// frames flow; the policy and the channel lock themselves.
class CTransportStrategy {
public:
  // The process-wide handler pool (the server uses 8 threads, priority 1, policy 0, 5-ms slots).
  static int globalInit(int threads, int priority, int policy, int slotMilliseconds);
  static void globalUninit();

  CTransportStrategy();
  // Drops the policy, then the channel; the channel must have been closed before.
  ~CTransportStrategy();
  CTransportStrategy(const CTransportStrategy&) = delete;
  CTransportStrategy& operator=(const CTransportStrategy&) = delete;

  // hdlPolicy is the channel's pacing mode (0 plain, 1 smoothed). usrInfo null: the next channel
  // number in group 1. encConfig (owned from here on) null: an encoder that refuses everything.
  int init(int reserved, int hdlPolicy, const DuzUzorOvazovu::UsrInfo* usrInfo,
           DuzUzorOvazovu::IEncodeConfig* encConfig);
  // Presets 1..4; any other type is refused and the previous one stays.
  int setTransStrategy(int type);
  int configTransStrategy(const DuzUzorOvazovu::PolicyConfig* config);
  int setChannelStrategy(const DuzUzorOvazovu::ChnInfo* info);
  // An empty callback is refused and the previous one stays.
  int setFrameCallback(const DuzUzorOvazovu::ConsumeProc& callback);
  int setAlgorithm(int algorithm);
  int Start();
  int Pause();
  int close();
  // Drops the queued frames and restarts the statistics.
  int resetbuffer();
  // 0 queued; -1 refused (not started, paused, or the policy's queue is full).
  int pushFrame(const DuzUzorOvazovu::MediaFramePtr& frame);

  // The preset last applied, and the policy (empty before init).
  int getTransStrategy() const;
  DuzUzorOvazovu::PolicyPtr getPolicy() const;

private:
  bool initialized(const char* message) const;
  CTransportStrategyImpl* m_impl;
};

} // namespace StreamSvr
} // namespace Orvex

#endif
