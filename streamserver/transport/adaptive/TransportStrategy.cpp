/*
 * Joins a frame policy and the channel that sends its frames on a pooled handler thread into one
 * object per stream. init creates the pair and must come first, as operations on them refuse until
 * then; a frame callback has to be set before Start, because the channel does not start without
 * one. Frames go from pushFrame into the policy, whose listener wakes the channel, and the channel
 * hands them to the callback in timed turns. The handler pool is shared by the whole process and
 * must be set up before a channel starts.
 */
#include "StreamSvr/TransportStrategy.h"

#include <atomic>
#include <cstring>

#include "StreamSvr/ModuleLog.h"

namespace Orvex {
namespace StreamSvr {

using namespace DuzUzorOvazovu;

namespace {

std::atomic<int> g_channelCounter{0};

const int levelError = CModuleLog::levelError;
const int levelInfo = CModuleLog::levelInfo;

} // namespace

struct CTransportStrategyImpl {
  // The server attaches no encoder: every operation refuses.
  class CEncConfig : public IEncodeConfig {};

  CTransportStrategyImpl()
      : type(1), callbackSet(false), initialized(false), started(false), paused(false) {
    std::memset(&chnInfo, 0, sizeof chnInfo);
  }

  int type;
  PolicyPtr policy;
  StreamChannelPtr channel;
  ChnInfo chnInfo;
  ConsumeProc callback;
  bool callbackSet;
  bool initialized;
  // A transport channel pauses the strategy on its receiving thread while frames are pushed.
  std::atomic<bool> started;
  std::atomic<bool> paused;
};

// Slot and thread settings come before init, which passes them to the handlers it creates.
// Handlers already made by an earlier call keep their old ones. Fails when threads is outside
// 1..100.
int CTransportStrategy::globalInit(int threads, int priority, int policy, int slotMilliseconds) {
  if (CAssistance::setSlot(slotMilliseconds) != 0) {
    STREAMSVR_LOG(levelError, "globalInit>>>  CAssistance::setSlot failed. \n");
    return -1;
  }
  if (CAssistance::setThread(priority, policy) != 0) {
    STREAMSVR_LOG(levelError, "globalInit>>>  CAssistance::setThread failed. \n");
    return -1;
  }
  if (CAssistance::init(threads) != 0) {
    STREAMSVR_LOG(levelError, "globalInit>>>  CAssistance::init failed. \n");
    return -1;
  }
  return 0;
}

void CTransportStrategy::globalUninit() { CAssistance::uninit(); }

CTransportStrategy::CTransportStrategy() : m_impl(new CTransportStrategyImpl) {}

// Drops only this object's references. A started channel is also held by its handler, so it goes
// on being served unless close was called first.
CTransportStrategy::~CTransportStrategy() {
  m_impl->policy.reset();
  delete m_impl;
}

bool CTransportStrategy::initialized(const char* message) const {
  if (!m_impl->initialized) {
    STREAMSVR_LOG_OBJ(levelError, "%s", message);
    return false;
  }
  return true;
}

int CTransportStrategy::init(int reserved, int hdlPolicy, const UsrInfo* usrInfo, IEncodeConfig* encConfig) {
  UsrInfo identity;
  if (usrInfo) {
    identity = *usrInfo;
  } else {
    std::memset(&identity, 0, sizeof identity);
    // Numbers the channels that come without an identity, from 1 upwards across the process.
    identity.chn = ++g_channelCounter;
    identity.group = 1;
  }
  EncodeConfigPtr encode(encConfig ? encConfig : new CTransportStrategyImpl::CEncConfig);

  PolicyPtr policy(new CNAAPolicyImp(identity, encode));
  if (!policy) {
    STREAMSVR_LOG_OBJ(levelError, "CTransportStrategy::init>>>create naa object failed.\n");
    return -1;
  }
  StreamChannelPtr channel = CStreamChannel::create(policy);
  if (!channel) {
    STREAMSVR_LOG_OBJ(levelError, "CTransportStrategy::init>>>create StreamChannel failed\n");
    return -1;
  }
  m_impl->policy = policy;
  m_impl->channel = channel;
  // Set before the two setters below, which refuse an uninitialized object.
  m_impl->initialized = true;

  if (setTransStrategy(1) == -1) {
    STREAMSVR_LOG_OBJ(levelError, "CTransportStrategy::init>>> setTransStrategy failed.\n");
    return -1;
  }
  ChnInfo info;
  std::memset(&info, 0, sizeof info);
  info.hdlPolicy = hdlPolicy;
  info.reserved1 = reserved;
  info.options = optionMultiSend;
  STREAMSVR_LOG_OBJ(levelInfo, "chn_info.hdlPolicy=%d \n", info.hdlPolicy);
  // Before a callback is set this only stores the settings; setFrameCallback passes them to the
  // channel.
  if (setChannelStrategy(&info) != 0) {
    STREAMSVR_LOG_OBJ(levelError, "CTransportStrategy::init>>> setChannelStrategy failed.\n");
    return -1;
  }
  return 0;
}

int CTransportStrategy::setTransStrategy(int type) {
  if (!initialized("CTransportStrategy::setTransStrategy>>> not initialized.\n")) {
    return -1;
  }
  const PolicyConfig* preset = presetPolicyConfig(type);
  if (!preset) {
    return -1;
  }
  int result = configTransStrategy(preset);
  // The type is remembered only after the policy has accepted the preset, so getTransStrategy
  // keeps naming the old one on failure.
  if (result != -1) {
    m_impl->type = type;
  }
  return result;
}

int CTransportStrategy::configTransStrategy(const PolicyConfig* config) {
  if (!initialized("CTransportStrategy::configTransStrategy>>> not initialized.\n")) {
    return -1;
  }
  return m_impl->policy->setPolicyConfig(config);
}

int CTransportStrategy::setChannelStrategy(const ChnInfo* info) {
  if (!initialized("CTransportStrategy::setChannelStrategy>>> not initialized.\n")) {
    return -1;
  }
  if (!info) {
    return -1;
  }
  m_impl->chnInfo = *info;
  if (m_impl->callbackSet) {
    return m_impl->channel->setChnInfo(m_impl->chnInfo, m_impl->callback);
  }
  return 0;
}

int CTransportStrategy::setFrameCallback(const ConsumeProc& callback) {
  if (!initialized("CTransportStrategy::setFrameCallback>>> not initialized.\n")) {
    return -1;
  }
  // The channel checks first: it refuses an empty callback, and the one in use then stays in place
  // both here and in the channel.
  int result = m_impl->channel->setChnInfo(m_impl->chnInfo, callback);
  if (result != 0) {
    return result;
  }
  m_impl->callback = callback;
  m_impl->callbackSet = true;
  return 0;
}

int CTransportStrategy::setAlgorithm(int algorithm) {
  if (!initialized("CTransportStrategy::setAlgorithm>>> not initialized.\n")) {
    return -1;
  }
  if (algorithm < 0) {
    STREAMSVR_LOG_OBJ(levelError, "CTransportStrategy::setAlgorithm>>> invalid parameter.\n");
    return -1;
  }
  m_impl->policy->setAlgorithm(algorithm);
  return 0;
}

int CTransportStrategy::Start() {
  if (!initialized("CTransportStrategy::Start>>> not initialized.\n")) {
    return -1;
  }
  // Serves for the first start and for resuming after Pause; the channel tells them apart by its
  // own state.
  if (m_impl->channel->start(m_impl->channel) == 0) {
    m_impl->started = true;
    m_impl->paused = false;
    return 0;
  }
  m_impl->started = false;
  return -1;
}

int CTransportStrategy::Pause() {
  if (!initialized("CTransportStrategy::Pause>>> not initialized.\n")) {
    return -1;
  }
  if (!m_impl->started) {
    STREAMSVR_LOG_OBJ(levelError, "CTransportStrategy::Pause>>> channel is not start.\n");
    return -1;
  }
  if (m_impl->channel->pause() == 0) {
    // paused is set before started is cleared: a concurrent pushFrame that finds started false
    // then finds paused true, and refuses the frame without logging an error.
    m_impl->paused = true;
    m_impl->started = false;
    return 0;
  }
  m_impl->paused = false;
  return -1;
}

int CTransportStrategy::close() {
  if (!initialized("CTransportStrategy::close>>> not initialized.\n")) {
    return -1;
  }
  m_impl->channel->close();
  return 0;
}

int CTransportStrategy::resetbuffer() {
  if (!initialized("CTransportStrategy::resetbuffer>>> not initialized.\n")) {
    return -1;
  }
  // Acts on the policy only; a frame the channel has already popped is still sent to its end.
  m_impl->policy->reset();
  STREAMSVR_LOG_OBJ(levelInfo, "resetbuffer \n");
  return 0;
}

int CTransportStrategy::pushFrame(const MediaFramePtr& frame) {
  if (!initialized("CTransportStrategy::pushFrame>>> not initialized.\n")) {
    return -1;
  }
  if (m_impl->started) {
    if (!frame) {
      return -1;
    }
    // Level 0 lies outside the smoother's 1..10, and with smoothing such a frame would be sent
    // whole however large.
    if (frame->getLevel() == 0) {
      frame->setLevel(1);
    }
    frame->setPushTime(currentMilliSecond());
    return m_impl->policy->pushFrame(frame);
  }
  if (m_impl->paused) {
    return -1;
  }
  STREAMSVR_LOG_OBJ(levelError, "CTransportStrategy::pushFrame>>> channel is not start.\n");
  return -1;
}

int CTransportStrategy::getTransStrategy() const { return m_impl->type; }

PolicyPtr CTransportStrategy::getPolicy() const { return m_impl->policy; }

} // namespace StreamSvr
} // namespace Orvex
