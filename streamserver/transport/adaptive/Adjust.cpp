/*
 * Adapts a stream's encoder bitrate to the bandwidth its link carries.
 * CAdjustManager::notifyAdjust refreshes the limits and posts a request to the CGroup shared by
 * streams with the same group id; the group's single thread takes requests one by one and calls
 * back adjust(), where a CBitrateAdjuster computes the new bitrate and setConfig applies it. A
 * group may refuse an increase but queues a decrease without conditions. CGroupManager creates a
 * group at its first join and deletes it at its last leave. Locks are taken in the order
 * CGroup::m_mutex, then CAdjustManager::m_lock, so group methods must be called with m_lock free.
 */
#include "DuzUzorOvazovu/Adjust.h"

#include <cstring>

#include "Infra/Assert.h"
#include "Infra/Log.h"

namespace Orvex {
namespace DuzUzorOvazovu {

bool EncodeParam::invalid() const {
  // word[4] has no say: the configuration is invalid only when the other five are all zero or
  // negative, so one positive value among them is enough.
  return word[0] <= 0 && word[1] <= 0 && word[2] <= 0 && word[3] <= 0 && word[5] <= 0;
}

int IEncodeConfig::getTmpConfig(int, int, EncodeParam*) { return -1; }
int IEncodeConfig::setConfig(int, int, EncodeParam) { return -1; }
int IEncodeConfig::getConfig(int, int, EncodeParam*) { return -1; }
int IEncodeConfig::GetBitrateRange(int, int, int*, int*) { return -1; }

// ---- adjusters

CAdjuster::CAdjuster(const UsrInfo& usrInfo)
    : m_usrInfo(usrInfo), m_step(0), m_reserved(0), m_curBitrate(0), m_baseBitrate(0), m_maxBitrate(0),
      m_minBitrate(0), m_lastDecreaseBandwidth(0), m_algorithm(0) {}

CAdjuster::~CAdjuster() {}
int CAdjuster::increase(int, EncodeParam*) { return -1; }
int CAdjuster::decrease(int, EncodeParam*) { return -1; }
int CAdjuster::update(EncodeParam*) { return -1; }
// An adjuster that keeps this default makes updateConfig return -1, because OR-ing -1 into the
// result sets every bit, and notifyAdjust then gives up.
int CAdjuster::setRange(EncodeParam*, int, int) { return -1; }
int CAdjuster::getPercent() { return 0; }
void CAdjuster::setAlgorithm(int algorithm) { m_algorithm = algorithm; }

CBitrateAdjuster::CBitrateAdjuster(const UsrInfo& usrInfo) : CAdjuster(usrInfo) {}

int CBitrateAdjuster::setRange(EncodeParam* config, int minBitrate, int) {
  m_minBitrate = minBitrate;
  m_baseBitrate = config->bitrate();
  // The ceiling is the stream's configured bitrate, not the maximum of the range, so an increase
  // can at most return to the configured value.
  m_maxBitrate = config->bitrate();
  return 0;
}

int CBitrateAdjuster::update(EncodeParam* config) {
  m_curBitrate = config->bitrate();
  return 0;
}

int CBitrateAdjuster::getPercent() {
  // Below the minimum, as before the first update() with a positive minimum, or with an empty
  // range the answer is 100, so the group does not take the stream for the neediest one. Otherwise
  // 500 to 2500 with a current 1000 gives 500 * 100 / 2000 = 25.
  if (m_curBitrate < m_minBitrate || m_maxBitrate <= m_minBitrate) {
    return 100;
  }
  return static_cast<int>(int64_t(m_curBitrate - m_minBitrate) * 100 / (m_maxBitrate - m_minBitrate));
}

int CBitrateAdjuster::increase(int bandwidth, EncodeParam* config) {
  const int old = config->bitrate();
  // Results steer the loop in adjust(): 1 means the configuration was changed, 0 that no step was
  // worthwhile, -1 that this adjuster has no room left.
  if (old == m_maxBitrate || m_curBitrate > m_maxBitrate) {
    return -1;
  }
  // A fixed 2% of the range plus a fifth of the gap to the ceiling, so steps shrink on the way up.
  // With 500 to 2500 and both old and current at 1000: 1000 + 40 + 300 = 1340.
  int next = old + (m_maxBitrate - m_minBitrate) / 50 + (m_maxBitrate - m_curBitrate) / 5;
  if (next <= old) {
    return 0;
  }
  // Not past what the link carried when the bitrate last had to come down.
  if (next > m_lastDecreaseBandwidth && m_lastDecreaseBandwidth > old) {
    // The cap works only while the old bitrate is below it. With 1200 remembered, 1340 becomes
    // 1200; the next step starts at 1200, the cap no longer applies, and the result is 1200 + 40 +
    // 260 = 1500.
    next = m_lastDecreaseBandwidth;
  }
  if (next > m_maxBitrate) {
    next = m_maxBitrate;
  }
  config->setBitrate(next);
  NAA_LOG("chn[%d]stream[%d]>>>bandwidth[%d]min[%d]max[%d]oldBitrate[%d]newBitrate[%d]\n", m_usrInfo.chn,
          m_usrInfo.stream, bandwidth, m_minBitrate, m_maxBitrate, old, next);
  return 1;
}

int CBitrateAdjuster::decrease(int bandwidth, EncodeParam* config) {
  const int old = config->bitrate();
  if (old == m_minBitrate) {
    return -1;
  }
  // One sixteenth of the bandwidth is kept as headroom. At an old bitrate of 2000, bandwidth 1600
  // gives 1500, which beats the 10% cut to 1800; bandwidth 2000 gives 1875, so the cut to 1800
  // wins. The 64-bit product cannot overflow.
  const int64_t d = int64_t(bandwidth) * 15 / 16;
  if (d >= old) {
    return 0;
  }
  int64_t next = int64_t(old) * 9 / 10;
  if (d < next) {
    next = d;
  }
  if (next < m_minBitrate) {
    next = m_minBitrate;
  }
  m_lastDecreaseBandwidth = bandwidth;
  config->setBitrate(static_cast<int>(next));
  NAA_LOG("chn[%d]stream[%d]>>>bandwidth[%d]min[%d]max[%d]oldBitrate[%d]newBitrate[%d]\n", m_usrInfo.chn,
          m_usrInfo.stream, bandwidth, m_minBitrate, m_maxBitrate, old, static_cast<int>(next));
  return 1;
}

// ---- manager

CAdjustManager::CAdjustManager(const UsrInfo& usrInfo, int policyFlags, const EncodeConfigPtr& encodeConfig)
    : m_usrInfo(usrInfo), m_policyFlags(policyFlags), m_encodeConfig(encodeConfig), m_group(nullptr) {
  std::memset(&m_config, 0, sizeof m_config);
  // There are no adjusters yet, so this only fills m_config; their ranges are set by the later
  // updateConfig calls.
  updateConfig();
  if (policyFlags & 0x1) {
    m_adjusters.push_back(new CBitrateAdjuster(usrInfo));
  }
  // Join only after the adjusters exist: from here on, another member's request for an increase
  // may call getPercent() on this object.
  CGroupManager::instance()->joinGroup(this, m_usrInfo.group);
  m_group = CGroupManager::instance()->findGroup(m_usrInfo.group);
}

CAdjustManager::~CAdjustManager() {
  // Leave first: it waits for a running adjust() and discards the pending request, after which the
  // group thread no longer touches the adjusters. Holding m_lock here would deadlock, as adjust()
  // needs it to finish.
  CGroupManager::instance()->leaveGroup(this, m_usrInfo.group);
  Infra::CMutexGuard guard(m_lock);
  for (CAdjuster* a : m_adjusters) {
    delete a;
  }
  m_adjusters.clear();
  m_encodeConfig.reset();
}

int CAdjustManager::updateConfig() {
  if (!m_encodeConfig) {
    return -1;
  }
  Infra::CMutexGuard guard(m_lock);
  if (m_encodeConfig->getConfig(m_usrInfo.chn, m_usrInfo.stream, &m_config) < 0) {
    return -1;
  }
  if (m_config.invalid()) {
    return -1;
  }
  int minBitrate = 0;
  int maxBitrate = 0;
  int result = m_encodeConfig->GetBitrateRange(m_usrInfo.chn, m_usrInfo.stream, &minBitrate, &maxBitrate);
  if (result != 0) {
    Infra::logDebug("CAdjustManager::updateConfig[%d][%d]>>>GetBitrateRange failed!\n", m_usrInfo.chn,
                    m_usrInfo.stream);
  }
  for (CAdjuster* a : m_adjusters) {
    // A failed range query does not stop the loop, but its code stays in the result; notifyAdjust
    // treats only -1 as failure.
    result |= a->setRange(&m_config, minBitrate, maxBitrate);
  }
  return result;
}

int CAdjustManager::notifyAdjust(int op, int bandwidth) {
  if (updateConfig() == -1) {
    Infra::logDebug("CAdjustManager::notifyAdjust[%d][%d]>>>update config failed!\n", m_usrInfo.chn,
                    m_usrInfo.stream);
    return -1;
  }
  CGroup* group = m_group;
  if (!group) {
    return -1;
  }
  NAA_LOG("chn[%d]stream[%d]>>>bandwidth[%d]op[%d]\n", m_usrInfo.chn, m_usrInfo.stream, bandwidth, op);
  AdjustRequest request = {op, bandwidth};
  // Returns 0 once the request is queued, not once the bitrate has changed; that happens later on
  // the group thread.
  return group->postRequest(this, request);
}

int CAdjustManager::adjust(const AdjustRequest& request) {
  if (!m_encodeConfig) {
    return -1;
  }
  EncodeParam work;
  std::memset(&work, 0, sizeof work);
  // The adjusters work on this local copy, so nothing reaches the encoder unless one of them
  // reports a change.
  if (m_encodeConfig->getTmpConfig(m_usrInfo.chn, m_usrInfo.stream, &work) < 0) {
    Infra::logError("CAdjustManager::adjust[%d][%d]>>>getTmpConfig failed\n", m_usrInfo.chn, m_usrInfo.stream);
    return -1;
  }
  int answer = -1;
  if (request.op == adjustRestore) {
    answer = restore();
  } else {
    Infra::CMutexGuard guard(m_lock);
    if (request.op == adjustIncrease) {
      // Increases walk the adjusters backwards and decreases forwards, so what was lowered last is
      // raised first. Either walk stops at the first adjuster that made a change.
      for (auto it = m_adjusters.rbegin(); it != m_adjusters.rend() && answer != 1; ++it) {
        answer = (*it)->increase(request.bandwidth, &work);
      }
    } else if (request.op == adjustDecrease) {
      for (auto it = m_adjusters.begin(); it != m_adjusters.end() && answer != 1; ++it) {
        answer = (*it)->decrease(request.bandwidth, &work);
      }
    }
  }
  if (answer != 1) {
    return -1;
  }
  int result = m_encodeConfig->setConfig(m_usrInfo.chn, m_usrInfo.stream, work);
  if (result != 0) {
    return result;
  }
  Infra::CMutexGuard guard(m_lock);
  for (CAdjuster* a : m_adjusters) {
    // Reached only after setConfig succeeded, so the adjusters' current bitrate is one the encoder
    // accepted.
    a->update(&work);
  }
  return 0;
}

int CAdjustManager::restore() {
  CGroup* group = m_group;
  if (group) {
    AdjustRequest cancel = {adjustCancel, 0};
    // Withdraw the queued request first, or it would be carried out after the restore and change
    // the bitrate again.
    group->postRequest(this, cancel);
  }
  if (updateConfig() < 0) {
    return -1;
  }
  EncodeParam current;
  {
    Infra::CMutexGuard guard(m_lock);
    current = m_config;
  }
  // A null m_encodeConfig has already made updateConfig fail, so the pointer can be used without a
  // check.
  return m_encodeConfig->setConfig(m_usrInfo.chn, m_usrInfo.stream, current);
}

void CAdjustManager::setAlgorithm(int algorithm) {
  {
    Infra::CMutexGuard guard(m_lock);
    for (CAdjuster* a : m_adjusters) {
      a->setAlgorithm(algorithm);
    }
  }
  CGroup* group = m_group;
  if (group) {
    // The flags belong to the whole group: the member that sets them last decides for all. m_lock
    // is released above to keep the lock order.
    group->setFlags(algorithm);
  }
}

void CAdjustManager::hold(int64_t milliseconds) {
  CGroup* group = m_group;
  if (group) {
    group->hold(milliseconds);
  }
}

int CAdjustManager::getPercent() {
  if (!(m_policyFlags & 0x1)) {
    return 100;
  }
  Infra::CMutexGuard guard(m_lock);
  return m_adjusters.empty() ? 100 : m_adjusters.front()->getPercent();
}

// ---- groups

CGroup::CGroup()
    : m_thread(Infra::CThreadLite::ThreadProc(&CGroup::threadProc, this), "DuzUzorOvazovu", 64),
      m_adjusting(nullptr), m_lastGranted(nullptr), m_lastGrantTime(0), m_holdTime(0), m_flags(0) {}

CGroup::~CGroup() {
  if (m_thread.isLooping()) {
    m_thread.cancelThread();
  }
  // The thread procedure uses this object's members, so destruction has to wait until it has
  // returned.
  while (!m_thread.isThreadOver()) {
    Infra::CThread::sleep(10);
  }
}

void CGroup::join(CAdjustManager* member) {
  bool first;
  {
    Infra::CMutexGuard guard(m_mutex);
    m_members.push_back(member);
    first = m_members.size() == 1;
  }
  if (first) {
    m_thread.createThread();
  }
}

bool CGroup::leave(CAdjustManager* member) {
  bool empty;
  {
    m_mutex.enter();
    // The mutex is released during each sleep so that threadProc can take it and clear
    // m_adjusting. Calling this from within the member's own adjust() would wait forever.
    while (m_adjusting == member) {
      m_mutex.leave();
      Infra::CThread::sleep(10);
      m_mutex.enter();
    }
    m_pending.erase(member);
    m_members.remove(member);
    if (m_lastGranted == member) {
      // A later member could be allocated at the same address and would otherwise be mistaken for
      // the one granted last.
      m_lastGranted = nullptr;
    }
    empty = m_members.empty();
    m_mutex.leave();
  }
  if (empty) {
    m_thread.cancelThread();
  }
  return empty;
}

bool CGroup::allowIncrease(CAdjustManager* member) {
  if (m_flags & 0x1) {
    if (member == m_lastGranted && !(m_flags & 0x2)) {
      // Refuses the last winner once and then forgets it, which gives other members a turn without
      // locking out a lone one. The caller holds m_mutex.
      m_lastGranted = nullptr;
      return false;
    }
    const int64_t now = currentMilliSecond();
    const int64_t since = now - m_lastGrantTime;
    // A negative span means the clock was set back and does not block. m_holdTime outlasts the
    // hold() that set it, so later grants are spaced by it too.
    if (since >= 0 && since <= m_holdTime) {
      return false;
    }
    m_lastGrantTime = now;
    m_lastGranted = member;
  }
  if (m_flags & 0x2) {
    CAdjustManager* lowest = nullptr;
    int lowestPercent = 0;
    for (CAdjustManager* m : m_members) {
      int p = m->getPercent();
      // On equal percentages the later member wins: 40, 25, 25 selects the third.
      if (!lowest || p <= lowestPercent) {
        lowest = m;
        lowestPercent = p;
      }
    }
    if (lowest != member) {
      return false;
    }
  }
  return true;
}

int CGroup::postRequest(CAdjustManager* member, const AdjustRequest& request) {
  Infra::CMutexGuard guard(m_mutex);
  if (request.op == adjustIncrease && !allowIncrease(member)) {
    return -1;
  }
  if (request.op == adjustCancel) {
    m_pending.erase(member);
  } else {
    // There is one slot per member, so a newer request replaces an older one that has not yet been
    // carried out.
    m_pending[member] = request;
  }
  return 0;
}

void CGroup::hold(int64_t milliseconds) {
  Infra::CMutexGuard guard(m_mutex);
  for (auto it = m_pending.begin(); it != m_pending.end();) {
    if (it->second.op == adjustIncrease) {
      // Only increases are discarded; pending decreases and restores still go ahead.
      it = m_pending.erase(it);
    } else {
      ++it;
    }
  }
  m_lastGrantTime = currentMilliSecond();
  m_holdTime = milliseconds;
}

void CGroup::setFlags(int flags) {
  Infra::CMutexGuard guard(m_mutex);
  m_flags = flags;
}

bool CGroup::getPending(CAdjustManager* member, AdjustRequest& request) {
  Infra::CMutexGuard guard(m_mutex);
  auto it = m_pending.find(member);
  if (it == m_pending.end()) {
    return false;
  }
  request = it->second;
  return true;
}

void CGroup::threadProc(Infra::CThreadLite& thread) {
  while (thread.isLooping()) {
    m_mutex.enter();
    m_adjusting = nullptr;
    if (m_pending.empty()) {
      m_mutex.leave();
      Infra::CThread::sleep(50);
      continue;
    }
    auto it = m_pending.begin();
    CAdjustManager* member = it->first;
    AdjustRequest request = it->second;
    m_pending.erase(it);
    // Taking the request out and marking the member happen under one lock, so leave() finds it
    // either pending or in progress. The mutex is free during adjust(), which may post to this
    // group itself.
    m_adjusting = member;
    m_mutex.leave();
    member->adjust(request);
  }
  Infra::CMutexGuard guard(m_mutex);
  m_adjusting = nullptr;
}

// ---- group manager

CGroupManager* CGroupManager::instance() {
  // Made on first use; lives to the end of the process, so late leavers still find it.
  static CGroupManager* manager = new CGroupManager;
  return manager;
}

int CGroupManager::joinGroup(CAdjustManager* manager, int id) {
  Infra::CMutexGuard guard(m_mutex);
  // operator[] inserts a null pointer for an unknown id, and the reference lets the new group be
  // stored in that slot.
  CGroup*& group = m_groups[id];
  if (!group) {
    group = new CGroup;
  }
  ORVEX_ASSERT_MSG(group != nullptr, "Group is null\n");
  group->join(manager);
  return 0;
}

int CGroupManager::leaveGroup(CAdjustManager* manager, int id) {
  Infra::CMutexGuard guard(m_mutex);
  auto it = m_groups.find(id);
  if (it == m_groups.end()) {
    return -1;
  }
  // m_mutex stays held through the wait in leave() and the deletion, so nobody can join a group
  // that is about to go. The pointer from findGroup is therefore good only while the caller is a
  // member.
  if (it->second->leave(manager)) {
    delete it->second;
    m_groups.erase(it);
  }
  return 0;
}

CGroup* CGroupManager::findGroup(int id) {
  Infra::CMutexGuard guard(m_mutex);
  auto it = m_groups.find(id);
  return it == m_groups.end() ? nullptr : it->second;
}

} // namespace DuzUzorOvazovu
} // namespace Orvex
