/*
 * Decides for each pushed frame whether to queue it, and keeps the sending delay in bounds.
 * Pushing measures the delay from the oldest normal frame and, at intervals, turns it into a level
 * from 0 to 8; rising levels make CAdjustManager lower the bitrate, a lasting low delay lets it go
 * up, and at high levels frames are dropped from the CFrameList. m_listOk remembers a full list
 * until a key or priority frame clears space. Popping feeds the output rate used in the next
 * evaluation. m_mutex guards the list and the evaluation state, and the installed callbacks run
 * while it is held.
 */
#include "DuzUzorOvazovu/Policy.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace Orvex {
namespace DuzUzorOvazovu {

namespace {

const PolicyConfig g_presets[4] = {
    {policyDropFrame, 1000, 3072, 100, 50, 30000, {0}},
    {policyDropFrame, 3000, 4096, 200, 50, 30000, {0}},
    {policyDropFrame, 500, 2048, 100, 50, 30000, {0}},
    {policyDropFrame, 3000, 3072, 200, 50, 30000, {0}},
};

const int lowPolicyBits = 0x1f;

bool supportedPolicy(int policy) { return (policy & ~(policyBitrate | policyDropFrame)) == 0; }

} // namespace

const PolicyConfig* presetPolicyConfig(int preset) {
  // Presets are numbered from 1; any other number yields null.
  return preset >= 1 && preset <= 4 ? &g_presets[preset - 1] : nullptr;
}

CNAAPolicyImp::CNAAPolicyImp(const UsrInfo& usrInfo, const EncodeConfigPtr& encodeConfig)
    : m_usrInfo(usrInfo), m_encodeConfig(encodeConfig), m_frameRate(25), m_statusUser(0),
      m_config(g_presets[0]), m_adjustManager(nullptr), m_list(nullptr), m_listOk(true), m_input(),
      m_output(), m_level(0), m_bandwidth(0), m_inputRate(0), m_outputRate(0), m_algorithm(0), m_frameCount(0),
      m_frameTime(0), m_lastCheck(0), m_lastAdjust(0), m_reportedDelay(0), m_reportedBandwidth(0) {
  if (m_encodeConfig) {
    EncodeParam param;
    std::memset(&param, 0, sizeof param);
    if (m_encodeConfig->getConfig(usrInfo.chn, usrInfo.stream, &param) >= 0 && param.frameRate() > 0) {
      m_frameRate = param.frameRate();
    }
  }
  computeThresholds(m_config);
  // Room for two seconds of frames plus one, but at least 25: a rate of 25 gives 51, a rate of 5
  // gives 25 instead of 11.
  m_list = new CFrameList(std::max(2 * m_frameRate + 1, 25), usrInfo);
}

CNAAPolicyImp::~CNAAPolicyImp() {
  delete m_adjustManager;
  delete m_list;
}

void CNAAPolicyImp::computeThresholds(const PolicyConfig& config) {
  const int64_t step = (int64_t(config.maxDelay) - config.minDelay) / 8;
  for (int i = 0; i < 8; ++i) {
    m_thresholds[i] = config.minDelay + i * step;
  }
  // Set directly, because the step is rounded down. With 100 and 1000 the step is 112, the
  // thresholds run 100, 212, 324 up to 884, and the last is exactly 1000.
  m_thresholds[8] = config.maxDelay;
}

void CNAAPolicyImp::resizeList(const PolicyConfig& config, int frameRate) {
  const int64_t n = int64_t(config.maxDelay) * frameRate / 1000 + 1;
  // Twice the frames that fit into maxDelay: 1000 ms at 25 per second gives n = 26 and a size of
  // 52. Below 10 frames a fixed 20 is used, so 300 ms at 25 gives 20.
  const int maxSize = n < 10 ? 20 : static_cast<int>(2 * n);
  const int maxLen = config.maxBufKB;
  if (maxSize < m_list->maxSize() || maxLen < m_list->maxLen()) {
    // A smaller limit is enforced at once, and priority frames may go as well.
    m_list->clearSpill(maxSize, maxLen, true);
  }
  m_list->setMaxSize(maxSize);
  m_list->setMaxLen(maxLen);
}

int CNAAPolicyImp::setPolicyConfig(const PolicyConfig* config) {
  if (!config) {
    return -1;
  }
  const PolicyConfig& c = *config;
  if (!supportedPolicy(c.policy)) {
    NAA_LOG("[%d][%d]>>>Unsupported policy %#x!\n", m_usrInfo.chn, m_usrInfo.stream, c.policy);
    return -1;
  }
  // Thresholds need some spread, so maxDelay must be at least twice minDelay. The 64-bit product
  // avoids overflow.
  if (2 * int64_t(c.minDelay) > c.maxDelay) {
    return -1;
  }
  Infra::CMutexGuard guard(m_mutex);
  if ((c.policy & lowPolicyBits) != (m_config.policy & lowPolicyBits)) {
    // The manager takes its policy flags at construction, so changed flags need a new one.
    // Deleting it may block until a running adjustment has finished.
    delete m_adjustManager;
    m_adjustManager = nullptr;
  }
  if ((c.policy & policyBitrate) && !m_adjustManager) {
    if (!m_encodeConfig) {
      return -1;
    }
    m_adjustManager = new CAdjustManager(m_usrInfo, c.policy, m_encodeConfig);
    m_adjustManager->setAlgorithm(m_algorithm);
  }
  if (c.maxDelay != m_config.maxDelay || c.maxBufKB != m_config.maxBufKB) {
    resizeList(c, m_frameRate);
  }
  if (c.minDelay != m_config.minDelay || c.maxDelay != m_config.maxDelay) {
    computeThresholds(c);
  }
  // Stored last, as the comparisons above need the former values.
  m_config = c;
  return 0;
}

int CNAAPolicyImp::measure(RateCounter& counter, int64_t t) {
  if (!counter.started || t == counter.start) {
    return 0;
  }
  // Times are in milliseconds and the result in units of 1024 bits per second: 128000 bytes in
  // 1000 ms give 1000. Each call starts a new measuring span.
  double rate = double(counter.bytes) * 8 * 1000 / double(t - counter.start) / 1024;
  counter.last = static_cast<int>(rate);
  counter.bytes = 0;
  counter.start = t;
  return counter.last;
}

bool CNAAPolicyImp::listFull(int size) const {
  return m_list->listSize() >= m_list->maxSize() ||
         int64_t(m_list->listLen()) + size >= int64_t(m_list->maxLen()) * 1024;
}

void CNAAPolicyImp::dropByDelay(int64_t delay, int64_t base) {
  if (delay > m_thresholds[0] || (m_algorithm & algorithmDropWhileFull)) {
    // Converts the excess delay into frames: delay 600 and base 100 at 25 per second give 12.
    const int64_t n = (delay - base) * m_frameRate / 1000;
    if (n > 0) {
      m_list->dropFrame(static_cast<int>(std::min<int64_t>(n, 0x7fffffff)));
    }
  }
}

int CNAAPolicyImp::pushFrame(const MediaFramePtr& frame) {
  if (!frame) {
    return -1;
  }
  Infra::CMutexGuard guard(m_mutex);
  const int result = queue(frame);
  if (result == 0 && m_listener) {
    // A frame skipped by the list's drop marker also returns 0, so the listener can be told
    // without a new frame in the queue.
    m_listener->onFrameQueued();
  }
  return result;
}

int CNAAPolicyImp::queue(const MediaFramePtr& frame) {
  const int size = frame->getSize();
  const int64_t t = frame->getPushTime();
  if (!m_input.started) {
    m_input.started = true;
    m_input.start = t;
  }
  m_input.bytes += static_cast<float>(size);
  // Refused frames are counted as well, so both rates describe what the source delivers, not what
  // was queued.
  ++m_frameCount;

  if (m_config.policy == 0) {
    if (listFull(size)) {
      return -1;
    }
    return m_list->pushFrame(frame);
  }

  MediaFramePtr oldest;
  int64_t delay = m_list->front(oldest) ? t - oldest->getPushTime() : 0;
  if (!m_statusProc.empty()) {
    StatusReport report;
    std::memset(&report, 0, sizeof report);
    m_statusProc(m_statusUser, &report);
    m_reportedBandwidth = std::max(0, static_cast<int>(report.bandwidth));
    m_reportedDelay = std::max(0, static_cast<int>(report.extraDelay));
    delay += m_reportedDelay;
  }

  // Starts the timers on the first frame and again when push times jump backwards; otherwise the
  // next check could be far off.
  if ((m_lastCheck == 0 && m_lastAdjust == 0) || t < m_lastCheck) {
    m_lastCheck = t;
    m_lastAdjust = t;
  }
  // From the first threshold on, the checks come twice as often.
  const int64_t interval = delay < m_thresholds[0] ? m_config.checkInterval : m_config.checkInterval / 2;
  if (t - m_lastCheck >= interval) {
    // Frame rate over at least a second of evaluations.
    m_frameTime += t - m_lastCheck;
    if (m_frameTime > 1000) {
      // 30 frames in 1200 ms give 25. The limits of 5 and 60 keep a stall or burst from distorting
      // the list size, and a change of 5 or less does not resize the list.
      int measured = static_cast<int>(int64_t(m_frameCount) * 1000 / m_frameTime);
      measured = std::min(60, std::max(5, measured));
      m_frameCount = 0;
      m_frameTime = 0;
      if (std::abs(measured - m_frameRate) > 5) {
        resizeList(m_config, measured);
      }
      m_frameRate = measured;
    }

    m_lastCheck = t;
    int index = 0;
    if (delay > m_thresholds[0]) {
      index = 8;
      for (int i = 1; i <= 8; ++i) {
        if (delay <= m_thresholds[i]) {
          // The index is that of the first threshold not exceeded: with 100, 212, 324 a delay of
          // 300 gives 2. Beyond the last threshold it stays 8.
          index = i;
          break;
        }
      }
    }
    const int oldLevel = m_level;
    // Up at once, down one step per evaluation.
    const int level = index < oldLevel ? oldLevel - 1 : index;
    m_inputRate = measure(m_input, t);
    m_outputRate = measure(m_output, t);
    if (m_reportedBandwidth > 0) {
      // Without a reported bandwidth the previous value is kept.
      m_bandwidth = std::min(m_reportedBandwidth, m_outputRate.load());
    }

    // A steady level from 1 to 7 asks for nothing, and neither does a falling one above 0. Level 8
    // asks for a decrease at every check.
    if ((m_config.policy & lowPolicyBits) && (level != oldLevel || level == 0 || level == 8) && m_adjustManager) {
      if (level == 0 && delay < m_config.minDelay / 2) {
        if (t - m_lastAdjust > m_config.adjustInterval) {
          // Decreases set this time too, so an increase waits a full adjustInterval after either
          // kind of request.
          m_lastAdjust = t;
          m_adjustManager->notifyAdjust(adjustIncrease, m_bandwidth);
        }
      } else if (level > oldLevel || level == 8) {
        m_lastAdjust = t;
        m_adjustManager->notifyAdjust(adjustDecrease, m_bandwidth);
        if (m_algorithm & algorithmHoldGroup) {
          m_adjustManager->hold(m_config.adjustInterval / 2);
        }
      }
    }

    if (m_config.policy & policyDropFrame) {
      if ((m_algorithm & algorithmDropByLevelRise) && level > 0 && level > oldLevel) {
        // Drops just the delay gained since the old level, whereas the full-list case counts the
        // whole backlog and level 8 goes back to the first threshold: 1200 ms against 100 at 25
        // per second drops 27 frames.
        dropByDelay(delay, m_thresholds[oldLevel]);
      } else if ((m_algorithm & algorithmDropWhileFull) && !m_listOk) {
        dropByDelay(delay, 0);
      } else if (level == 8) {
        dropByDelay(delay, m_thresholds[0]);
      }
    }
    if (listFull(size)) {
      m_listOk = false;
    }
    m_level = level;
  }

  if (!m_listOk) {
    const int level = frame->getLevel();
    if (level != NAA_PRIORITY_LEVEL && level != 1) {
      // A dependent frame is of no use until the next key frame, so it is refused while the list
      // is full.
      return -1;
    }
    // Key and priority frames make room for themselves.
    int result = m_list->clearSpill(m_list->maxSize(), m_list->maxLen() - size / 1024, level == NAA_PRIORITY_LEVEL);
    m_listOk = true;
    if (result == -1) {
      return -1;
    }
  }
  return m_list->pushFrame(frame);
}

int CNAAPolicyImp::popFrame(MediaFramePtr& frame) {
  Infra::CMutexGuard guard(m_mutex);
  if (!m_popProc.empty()) {
    // An installed procedure replaces the list altogether, and what it returns does not enter the
    // output rate.
    int result = m_popProc(frame);
    if (result >= 0 && !frame) {
      NAA_LOG("assert ret < 0 || frame.get() != NULL\n");
      return -1;
    }
    return result;
  }
  if (m_list->popFrame(frame) == -1) {
    return -1;
  }
  if (!m_output.started) {
    m_output.started = true;
    // Later compared with a frame's push time in measure(), so getPushTime() must use the same
    // clock as currentMilliSecond().
    m_output.start = currentMilliSecond();
  }
  m_output.bytes += static_cast<float>(frame->getSize());
  return 0;
}

int CNAAPolicyImp::peekFrame(MediaFramePtr& frame) {
  Infra::CMutexGuard guard(m_mutex);
  // Looks at normal frames only: while priority frames wait, popFrame returns one of those
  // instead.
  return m_list->front(frame) ? 0 : -1;
}

// The procedures are called under the mutex, so they are replaced under it too.
void CNAAPolicyImp::setPopProc(const PopProc& proc) {
  Infra::CMutexGuard guard(m_mutex);
  m_popProc = proc;
}

int CNAAPolicyImp::getFrameCount(int level) {
  Infra::CMutexGuard guard(m_mutex);
  if (level == 0) {
    // Level 0 stands for the total, priority frames included.
    return m_list->listSize();
  }
  if (level == NAA_PRIORITY_LEVEL) {
    return m_list->priorityCount();
  }
  if (level < 0 || level > m_list->maxLevel()) {
    return -1;
  }
  return m_list->levelCount(level);
}

int CNAAPolicyImp::getFrameLen(int level) {
  Infra::CMutexGuard guard(m_mutex);
  if (level == 0) {
    return m_list->listLen();
  }
  if (level < 0 || level > m_list->maxLevel()) {
    return -1;
  }
  return m_list->levelLen(level);
}

int64_t CNAAPolicyImp::getDelay() {
  Infra::CMutexGuard guard(m_mutex);
  MediaFramePtr oldest;
  if (!m_list->front(oldest)) {
    return 0;
  }
  // Leaves out the extra delay from the status procedure, which queue() adds to its own figure.
  return currentMilliSecond() - oldest->getPushTime();
}

void CNAAPolicyImp::setFrameListener(const FrameListenerPtr& listener) {
  Infra::CMutexGuard guard(m_mutex);
  m_listener = listener;
}

void CNAAPolicyImp::reset() {
  Infra::CMutexGuard guard(m_mutex);
  if ((m_config.policy & policyBitrate) && m_adjustManager) {
    // Puts the encoder back to its configured bitrate, since the measurements that led to the
    // current one are discarded below.
    m_adjustManager->restore();
  }
  m_list->clear();
  m_listOk = true;
  m_input = RateCounter();
  m_output = RateCounter();
  m_level = 0;
  m_bandwidth = 0;
  m_inputRate = 0;
  m_outputRate = 0;
  // With both times at 0 the next frame starts the timers afresh. The measured frame rate, the
  // configuration and the callbacks are kept.
  m_lastCheck = 0;
  m_lastAdjust = 0;
  m_frameCount = 0;
  m_frameTime = 0;
}

void CNAAPolicyImp::setStatusProc(const StatusProc& proc) {
  Infra::CMutexGuard guard(m_mutex);
  m_statusProc = proc;
}

void CNAAPolicyImp::setStatusUser(int user) {
  Infra::CMutexGuard guard(m_mutex);
  m_statusUser = user;
}

int CNAAPolicyImp::getStatusUser() {
  Infra::CMutexGuard guard(m_mutex);
  return m_statusUser;
}

void CNAAPolicyImp::protectLevel(int level) {
  Infra::CMutexGuard guard(m_mutex);
  m_list->protectLevel(level);
}

void CNAAPolicyImp::dump() {
  NAA_LOG("Version [%d.%d.%d.%s] compiled date [%s]\n", 1, 1, 1, "1", "May  8 2015");
}

void CNAAPolicyImp::setAlgorithm(int algorithm) {
  NAA_LOG("setAlgorithm:%d\n", algorithm);
  Infra::CMutexGuard guard(m_mutex);
  m_algorithm = algorithm;
  if (m_adjustManager) {
    // The same bits select the dropping rules here and the rules for granting increases in the
    // group.
    m_adjustManager->setAlgorithm(algorithm);
  }
}

void CNAAPolicyImp::getRates(int& inputRate, int& outputRate) {
  // Takes no lock, so the caller need not wait for a push, but the two rates may come from
  // different checks.
  inputRate = m_inputRate;
  outputRate = m_outputRate;
}

void CNAAPolicyImp::getUsrInfo(UsrInfo& info) { info = m_usrInfo; }
void CNAAPolicyImp::getPolicyConfig(PolicyConfig& config) {
  Infra::CMutexGuard guard(m_mutex);
  config = m_config;
}
int CNAAPolicyImp::getFrameRate() { return m_frameRate; }

int CNAAPolicyImp::getLevel() {
  Infra::CMutexGuard guard(m_mutex);
  return m_level;
}

int CNAAPolicyImp::getMaxSize() {
  Infra::CMutexGuard guard(m_mutex);
  return m_list->maxSize();
}

int CNAAPolicyImp::getMaxLen() {
  Infra::CMutexGuard guard(m_mutex);
  return m_list->maxLen();
}

bool CNAAPolicyImp::listOk() {
  Infra::CMutexGuard guard(m_mutex);
  return m_listOk;
}

} // namespace DuzUzorOvazovu
} // namespace Orvex
