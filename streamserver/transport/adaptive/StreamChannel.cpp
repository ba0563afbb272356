#include "DuzUzorOvazovu/StreamChannel.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace Orvex {
namespace DuzUzorOvazovu {

// ---- handler pool

namespace {

struct Pool {
  Infra::CMutex mutex;
  int slot = 10;
  int priority = 64;
  int policy = 0;
  int initCount = 0;
  std::vector<CChannelHandler*> handlers;
};

Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

std::atomic<int> g_slot{10};
std::atomic<int> g_processors{0};
std::atomic<CAssistance::Sleeper> g_sleeper{nullptr};

} // namespace

int CAssistance::setSlot(int milliseconds) {
  Infra::CMutexGuard guard(pool().mutex);
  int slot = std::min(40, std::max(1, milliseconds));
  pool().slot = slot;
  g_slot.store(slot);
  return 0;
}

int CAssistance::getSlot() { return g_slot.load(); }

int CAssistance::setThread(int priority, int policy) {
  Infra::CMutexGuard guard(pool().mutex);
  pool().priority = priority;
  pool().policy = policy;
  return 0;
}

int CAssistance::init(int threads) {
  if (threads < 1 || threads > 100) {
    return -1;
  }
  Pool& p = pool();
  Infra::CMutexGuard guard(p.mutex);
  if (++p.initCount > 1) {
    return 0;
  }
  const int processors = getProcessorCount();
  int count = threads;
  if (processors > 1) {
    count = count < processors ? processors : (count + processors - 1) / processors * processors;
  }
  for (int i = 0; i < count; ++i) {
    p.handlers.push_back(new CChannelHandler(i, count, p.slot * 1000, p.priority, p.policy));
  }
  return 0;
}

int CAssistance::uninit() {
  Pool& p = pool();
  Infra::CMutexGuard guard(p.mutex);
  if (p.initCount == 0 || --p.initCount > 0) {
    return 0;
  }
  for (CChannelHandler* h : p.handlers) {
    h->stop();
    delete h;
  }
  p.handlers.clear();
  return 0;
}

int CAssistance::addChannel(const StreamChannelPtr& channel) {
  Pool& p = pool();
  Infra::CMutexGuard guard(p.mutex);
  if (p.handlers.empty()) {
    // Reported rather than ending the server; the channel is not served.
    NAA_LOG("assert m_chaChain!=NULL\n");
    NAA_LOG("Please initialize Assistance first\n");
    return -1;
  }
  CChannelHandler* best = p.handlers.front();
  int fewest = best->channelCount();
  for (CChannelHandler* h : p.handlers) {
    int n = h->channelCount();
    if (n < fewest) {
      best = h;
      fewest = n;
    }
  }
  best->addChannel(channel);
  return 0;
}

int CAssistance::getHandlerCount() {
  Infra::CMutexGuard guard(pool().mutex);
  return static_cast<int>(pool().handlers.size());
}

int CAssistance::getChannelCount(int index) {
  Infra::CMutexGuard guard(pool().mutex);
  if (index < 0 || index >= static_cast<int>(pool().handlers.size())) {
    return -1;
  }
  return pool().handlers[index]->channelCount();
}

void CAssistance::setProcessorCount(int count) { g_processors.store(count); }

int CAssistance::getProcessorCount() {
  int n = g_processors.load();
  if (n > 0) {
    return n;
  }
  long c = sysconf(_SC_NPROCESSORS_ONLN);
  return c > 0 ? static_cast<int>(c) : 1;
}

CAssistance::Sleeper CAssistance::setSleeper(Sleeper sleeper) { return g_sleeper.exchange(sleeper); }

void CAssistance::sleep(int milliseconds) {
  Sleeper s = g_sleeper.load();
  if (s) {
    s(milliseconds);
  } else {
    Infra::CThread::sleep(static_cast<uint32_t>(milliseconds));
  }
}

// ---- handlers

CChannelHandler::CChannelHandler(int index, int count, int slotMicroseconds, int priority, int policy)
    : Infra::CThread("ChannelHandler", priority, policy), m_grid{0, 0}, m_index(index),
      m_count(count), m_slot(slotMicroseconds), m_listChanged(false) {}

CChannelHandler::~CChannelHandler() { stop(); }

void CChannelHandler::stop() {
  if (isLooping()) {
    cancelThread();
  }
  while (!isThreadOver()) {
    Infra::CThread::sleep(10);
  }
  Infra::CMutexGuard guard(m_mutex);
  m_channels.clear();
}

void CChannelHandler::addChannel(const StreamChannelPtr& channel) {
  bool first;
  {
    Infra::CMutexGuard guard(m_mutex);
    m_channels.push_back(channel);
    m_listChanged = true;
    first = m_channels.size() == 1;
  }
  if (first) {
    createThread();
  }
}

int CChannelHandler::channelCount() {
  Infra::CMutexGuard guard(m_mutex);
  return static_cast<int>(m_channels.size());
}

int64_t SlotGrid::nextWait(int64_t now, int slot, int index, int count) {
  int64_t remaining = base + (passes + 1) * slot - now;
  if (remaining < -20 * int64_t(slot) || remaining > 20 * int64_t(slot)) {
    base = (now / slot) * slot + int64_t(index) * slot / count;
    passes = 0;
    remaining = slot;
  }
  return remaining;
}

void CChannelHandler::threadProc() {
  if (m_count <= 0 || m_slot <= 0) {
    return;
  }
  cpu_set_t saved;
  const bool haveSaved = sched_getaffinity(0, sizeof saved, &saved) == 0;
  {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET((m_index % m_count) % CAssistance::getProcessorCount(), &one);
    // Refused when that processor is not ours to use; the thread then runs unpinned.
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
  }
  while (isLooping()) {
    ++m_grid.passes;
    m_mutex.enter();
    auto it = m_channels.begin();
    while (it != m_channels.end()) {
      StreamChannelPtr channel = *it;
      const int state = channel->getState();
      if (state == CStreamChannel::stateClosed) {
        it = m_channels.erase(it);
        if (m_channels.empty()) {
          // Idle: the next channel starts the thread again.
          cancelThread();
          m_mutex.leave();
          channel.reset();
          if (haveSaved) {
            pthread_setaffinity_np(pthread_self(), sizeof saved, &saved);
          }
          return;
        }
        continue;
      }
      if (state == CStreamChannel::stateRunning) {
        m_mutex.leave();
        channel->onSlot();
        m_mutex.enter();
        if (m_listChanged) {
          m_listChanged = false;
          break;
        }
      }
      ++it;
    }
    m_mutex.leave();
    const int64_t remaining = m_grid.nextWait(currentMicroSecond(), m_slot, m_index, m_count);
    if (remaining >= 1000) {
      CAssistance::sleep(static_cast<int>(remaining / 1000));
    }
  }
  if (haveSaved) {
    pthread_setaffinity_np(pthread_self(), sizeof saved, &saved);
  }
}

// ---- pacing helpers

namespace {

enum { minChunk = 1400 };

// Spreads large frames over several turns, key-level frames over more than others.
class Smoother {
public:
  explicit Smoother(int slot)
      : m_chunksLeft(0), m_bytesLeft(0), m_chunkSize(0), m_keyLevel(1), m_frameRate(30), m_groupLength(1),
        m_sinceKey(0) {
    slot = std::max(1, slot);
    m_counts[0] = 120 / slot;
    for (int i = 1; i < 10; ++i) {
      m_counts[i] = 30 / slot;
    }
  }

  void configure(int frameRate, int keyLevel, int slot) {
    slot = std::max(1, slot);
    if (keyLevel < 1 || keyLevel > 10) {
      keyLevel = 1;
    }
    if (frameRate <= 0) {
      frameRate = 30;
    }
    m_frameRate = frameRate;
    m_keyLevel = keyLevel;
    const int d = static_cast<int>(int64_t(m_groupLength) * 5000 / frameRate / (int64_t(m_groupLength) + 4));
    const int big = std::max(std::min(d, 160), slot);
    const int small = std::max(std::min(d / 5, 160), slot);
    for (int level = 1; level <= 10; ++level) {
      m_counts[level - 1] = (level == keyLevel ? big : small) / slot;
    }
  }

  void startFrame(int level, int size) {
    ++m_sinceKey;
    if (level == m_keyLevel) {
      m_groupLength = m_sinceKey;
      m_sinceKey = 0;
    }
    m_bytesLeft = size;
    m_chunksLeft = 1;
    if (size > minChunk && level >= 1 && level <= 10) {
      const int n = m_counts[level - 1];
      // A count of 0 (slot longer than the level's time) sends whole, like a count of 1.
      if (n > 1) {
        m_chunksLeft = n;
        m_chunkSize = size / n;
        if (m_chunkSize < minChunk) {
          m_chunksLeft = size / minChunk;
          m_chunkSize = minChunk;
        }
      }
    }
  }

  // The next piece's budget; last marks the piece that completes the frame.
  int nextPiece(bool& last) {
    last = false;
    --m_chunksLeft;
    if (m_chunksLeft > 0) {
      m_bytesLeft -= m_chunkSize;
      return m_chunkSize;
    }
    if (m_chunksLeft == 0) {
      int budget = m_bytesLeft;
      m_bytesLeft = 0;
      last = true;
      return budget;
    }
    return 0;
  }

  void giveBack(int unsent) {
    m_bytesLeft += unsent;
    m_chunksLeft = std::max(m_chunksLeft, 1);
  }

private:
  int m_counts[10];
  int m_chunksLeft;
  int m_bytesLeft;
  int m_chunkSize;
  int m_keyLevel;
  int m_frameRate;
  int m_groupLength;
  int m_sinceKey;
};

// A byte budget per 500-ms window.
class RateBucket {
public:
  RateBucket() : m_window(500), m_budget(-1), m_used(0), m_start(0) {}

  void setBudget(int bytes) { m_budget = bytes; }

  int grant(int64_t now, int wanted) {
    if (m_budget == -1) {
      return wanted;
    }
    if (now - m_start > m_window || now < m_start) {
      m_used = 0;
      m_start = now;
    }
    if (m_used >= m_budget) {
      return 0;
    }
    int granted = std::min(wanted, m_budget - m_used);
    m_used += granted;
    return granted;
  }

  void giveBack(int unsent) { m_used -= unsent; }

private:
  int m_window;
  int m_budget;
  int m_used;
  int64_t m_start;
};

} // namespace

// ---- stream channel

struct CStreamChannel::Impl {
  explicit Impl(const PolicyPtr& p)
      : policy(p), proc(), smoother(CAssistance::getSlot()), state(stateCreated), pending(0), sinceRefresh(0) {
    std::memset(&info, 0, sizeof info);
    p->getUsrInfo(usrInfo);
  }

  MediaFramePtr current;
  PolicyPtr policy;
  ChnInfo info;
  UsrInfo usrInfo;
  ConsumeProc proc;
  Infra::CMutex mutex;
  Smoother smoother;
  RateBucket bucket;
  // Read by the handler without the channel mutex.
  std::atomic<int> state;
  int pending;
  int sinceRefresh;
};

CStreamChannel::CStreamChannel(const PolicyPtr& policy) : m_imp(new Impl(policy)) {}

CStreamChannel::~CStreamChannel() { delete m_imp; }

StreamChannelPtr CStreamChannel::create(const PolicyPtr& policy) {
  if (!policy) {
    NAA_LOG("assert policy.get() != NULL\n");
    return StreamChannelPtr();
  }
  return StreamChannelPtr(new CStreamChannel(policy));
}

int CStreamChannel::setChnInfo(const ChnInfo& info, const ConsumeProc& proc) {
  if (proc.empty()) {
    return -1;
  }
  Infra::CMutexGuard guard(m_imp->mutex);
  m_imp->info = info;
  m_imp->proc = proc;
  if (info.hdlPolicy & hdlSmooth) {
    m_imp->smoother.configure(m_imp->policy->getFrameRate(), info.keyLevel, CAssistance::getSlot());
  } else if (info.hdlPolicy & hdlFixedRate) {
    m_imp->bucket.setBudget(info.bitrate * 64);
  }
  return 0;
}

int CStreamChannel::start(const StreamChannelPtr& self) {
  bool join = false;
  {
    Infra::CMutexGuard guard(m_imp->mutex);
    if (self.get() != this || m_imp->proc.empty()) {
      NAA_LOG("consume proc is empty!\n");
      return -1;
    }
    switch (m_imp->state.load()) {
    case statePaused:
      m_imp->state = stateRunning;
      break;
    case stateCreated:
      m_imp->state = stateRunning;
      join = true;
      break;
    case stateRunning:
      NAA_LOG("This channel already started!\n");
      break;
    default:
      // A closed channel is never started again.
      NAA_LOG("assert This channel already closed!\n");
      return -1;
    }
  }
  // Joined outside the channel mutex: the pool's lock is never taken under it.
  if (join && CAssistance::addChannel(self) != 0) {
    Infra::CMutexGuard guard(m_imp->mutex);
    if (m_imp->state == stateRunning) {
      m_imp->state = stateCreated;
    }
    return -1;
  }
  return 0;
}

int CStreamChannel::pause() {
  Infra::CMutexGuard guard(m_imp->mutex);
  if (m_imp->state == stateRunning) {
    m_imp->state = statePaused;
  } else {
    NAA_LOG("Can't pause a channel not in running state!\n");
  }
  return 0;
}

int CStreamChannel::close() {
  Infra::CMutexGuard guard(m_imp->mutex);
  m_imp->state = stateClosed;
  return 0;
}

int CStreamChannel::getState() const { return m_imp->state.load(); }

int CStreamChannel::onSlot() {
  Infra::CMutexGuard guard(m_imp->mutex);
  if (m_imp->state != stateRunning) {
    return 0;
  }
  int64_t pushTime = 0;
  int sent = filterHandler(pushTime);
  int total = sent;
  if (m_imp->info.options & optionMultiSend) {
    for (int calls = 1; calls < 10 && sent > 0; ++calls) {
      sent = filterHandler(pushTime);
      total += sent;
    }
  }
  return total;
}

int CStreamChannel::filterHandler(int64_t& pushTime) {
  Infra::CMutexGuard guard(m_imp->mutex);
  Impl& s = *m_imp;
  const bool smooth = (s.info.hdlPolicy & hdlSmooth) != 0;
  const bool fixedRate = !smooth && (s.info.hdlPolicy & hdlFixedRate) != 0;
  if (s.pending == 0) {
    if (s.policy->popFrame(s.current) < 0) {
      return 0;
    }
    s.pending = s.current->getSize();
    pushTime = s.current->getPushTime();
    if (smooth) {
      if (s.sinceRefresh > 100) {
        s.sinceRefresh = 0;
        s.smoother.configure(s.policy->getFrameRate(), s.info.keyLevel, CAssistance::getSlot());
      } else {
        ++s.sinceRefresh;
      }
      s.smoother.startFrame(s.current->getLevel(), s.pending);
    }
  }

  bool last = false;
  int budget;
  if (smooth) {
    budget = s.smoother.nextPiece(last);
  } else if (fixedRate) {
    budget = s.bucket.grant(currentMilliSecond(), s.pending);
  } else {
    budget = s.pending;
  }
  if (budget <= 0) {
    return 0;
  }

  int calls = std::max(((budget - 1) / 32768) * 2 + 2, 10);
  int total = 0;
  int left = budget;
  while (calls-- > 0 && left > 0) {
    int sent = s.proc(s.current, left, last, &s.usrInfo);
    if (sent <= 0 || sent > left) {
      break;
    }
    total += sent;
    left -= sent;
    s.current->consume(sent);
  }

  s.pending -= total;
  if (left > 0) {
    if (smooth) {
      s.smoother.giveBack(left);
    } else if (fixedRate) {
      s.bucket.giveBack(left);
    }
  }
  return total;
}

} // namespace DuzUzorOvazovu
} // namespace Orvex
