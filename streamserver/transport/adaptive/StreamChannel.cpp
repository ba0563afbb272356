// Lock order: see StreamChannel.h (pool, handler, wake queue; channel, policy, waker or queue).
#include "DuzUzorOvazovu/StreamChannel.h"

#include <pthread.h>
#include <sched.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace Orvex {
namespace DuzUzorOvazovu {

// ---- handler pool

namespace {

// The mutex guards every field. It is held while a handler's own mutex is taken (addChannel,
// getChannelCount), so code that holds a handler or channel mutex must not lock it.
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

// Copy of Pool::slot that getSlot reads without the pool mutex; setChnInfo and filterHandler call
// getSlot while they hold a channel mutex.
std::atomic<int> g_slot{10};
std::atomic<int> g_processors{0};
std::atomic<CAssistance::Sleeper> g_sleeper{nullptr};

} // namespace

// Clamps to 1..40, so 0 becomes 1 and 100 becomes 40. Handlers take their slot when init creates
// them; a later change reaches the smoothers, but not handlers that already exist.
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

// Counted: only the first call creates handlers. Later calls just add to the count, their thread
// number unused, and each successful call needs its own uninit.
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
  // Rounded up to a multiple of the processors, so that pinning by index loads them evenly: with 4
  // processors, 2 threads become 4 and 5 become (5 + 3) / 4 * 4 = 8.
  if (processors > 1) {
    count = count < processors ? processors : (count + processors - 1) / processors * processors;
  }
  for (int i = 0; i < count; ++i) {
    p.handlers.push_back(new CChannelHandler(i, count, p.slot * 1000, p.priority, p.policy));
  }
  return 0;
}

// Only the call that brings the count to 0 tears the pool down; surplus calls do nothing. Since
// stop waits for each handler's thread to end, this must not be called from a consume callback,
// which runs on such a thread.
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

bool CAssistance::isHandlerWaiting(int index) {
  Infra::CMutexGuard guard(pool().mutex);
  if (index < 0 || index >= static_cast<int>(pool().handlers.size())) {
    return false;
  }
  return pool().handlers[index]->waiting();
}

void CAssistance::sleep(int milliseconds) {
  Sleeper s = g_sleeper.load();
  if (s) {
    s(milliseconds);
  } else {
    Infra::CThread::sleep(static_cast<uint32_t>(milliseconds));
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
    // A group's time is split into m_groupLength + 4 shares, five for the key-level frame and one
    // for each other frame. With 50 frames per group at 25 fps, d is 50 * 5000 / 25 / 54 = 185 ms:
    // big is capped at 160, small is 185 / 5 = 37, and a 10-ms slot gives 16 and 3 pieces.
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
        // Pieces stay at minChunk or above: 5000 bytes in 16 pieces would be 312 each, so the
        // frame goes as 5000 / 1400 = 3 pieces of 1400, 1400 and 2200.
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
      // The final piece takes all that is left: the remainder of the division and whatever
      // giveBack returned from earlier pieces.
      int budget = m_bytesLeft;
      m_bytesLeft = 0;
      last = true;
      return budget;
    }
    return 0;
  }

  // Bytes the callback did not take join the final piece. If that piece itself fell short, the
  // count is already 0 and is raised to 1, so that the rest is offered again with last set.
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

  // Grants at most what is left of the window's budget; -1 means no limit. Unused budget is not
  // carried over. With a budget of 64000 and 60000 used, a request for 10000 gets 4000, and the
  // next gets 0 until the window ends.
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

// ---- wake queues

// What links a channel to the handler serving it: the policy's listener, which posts the channel to
// that handler's queue. Shared by the channel, its policy and the queue, so that a push that races
// with the channel's end or the pool's never reaches a channel or handler that has gone.
struct ChannelWaker : public IFrameListener, public std::enable_shared_from_this<ChannelWaker> {
  explicit ChannelWaker(CStreamChannel* c) : channel(c) {}

  // Called through the policy's listener and by wake(). The queue pointer is copied under the lock
  // and used outside it, so post runs with this lock released, and the copy keeps the queue alive.
  // Before the channel joins a handler there is no queue and nothing is posted.
  void onFrameQueued() override {
    std::shared_ptr<CWakeQueue> q;
    {
      std::lock_guard<std::mutex> g(lock);
      q = queue;
    }
    if (q) {
      q->post(shared_from_this());
    }
  }

  CStreamChannel* const channel; // dereferenced by its handler only while attached
  // Posted and not yet taken by the handler; set again by a push during the turn.
  std::atomic<bool> queued{false};
  std::mutex lock;
  std::shared_ptr<CWakeQueue> queue; // guarded by lock; set when the channel joins a handler
  bool attached = false;             // guarded by the queue's lock
  // Handler thread only: among the channels with work; the number of the pass of its last turn.
  bool active = false;
  uint64_t turnPass = 0;
  // Guarded by the handler's mutex: the channel's place in its list.
  std::list<StreamChannelPtr>::iterator where;
};

// ---- stream channel

struct CStreamChannel::Impl {
  Impl(CStreamChannel* self, const PolicyPtr& p)
      : policy(p), proc(), smoother(CAssistance::getSlot()), state(stateCreated), pending(0), sinceRefresh(0),
        waker(std::make_shared<ChannelWaker>(self)) {
    std::memset(&info, 0, sizeof info);
    p->getUsrInfo(usrInfo);
    policy->setFrameListener(waker);
  }
  ~Impl() { policy->setFrameListener(FrameListenerPtr()); }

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
  // Bytes of current not yet accepted by proc; at 0 the next filterHandler call pops a new frame.
  int pending;
  int sinceRefresh;
  const std::shared_ptr<ChannelWaker> waker;
};

CStreamChannel::CStreamChannel(const PolicyPtr& policy) : m_imp(new Impl(this, policy)) {}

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
    // 64 bytes per 500-ms window is 128 bytes, or 1024 bits, a second for each unit of bitrate; a
    // bitrate of 1000 allows 64000 bytes per window.
    m_imp->bucket.setBudget(info.bitrate * 64);
  }
  return 0;
}

void CStreamChannel::wake() { m_imp->waker->onFrameQueued(); }

// self must point to this very channel: the handler's list keeps that pointer, which holds the
// channel alive until it is closed or the handler stops. Only a first start joins a handler; a
// paused channel is still in its handler's list and needs just a wake, and starting a running one
// returns 0.
int CStreamChannel::start(const StreamChannelPtr& self) {
  bool join = false;
  bool resumed = false;
  {
    Infra::CMutexGuard guard(m_imp->mutex);
    if (self.get() != this || m_imp->proc.empty()) {
      NAA_LOG("consume proc is empty!\n");
      return -1;
    }
    switch (m_imp->state.load()) {
    case statePaused:
      m_imp->state = stateRunning;
      resumed = true;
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
  // While paused the channel left the handler's working set, so frames already queued would
  // otherwise wait for the next push.
  if (resumed) {
    wake();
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
  {
    Infra::CMutexGuard guard(m_imp->mutex);
    m_imp->state = stateClosed;
  }
  // The handler drops a closed channel only when it gives it a turn, so an idle one must be woken.
  wake();
  return 0;
}

int CStreamChannel::getState() const { return m_imp->state.load(); }

int CStreamChannel::onSlot() {
  bool more;
  return onSlot(more);
}

int CStreamChannel::onSlot(bool& more) {
  Infra::CMutexGuard guard(m_imp->mutex);
  more = false;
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
  more = m_imp->pending > 0 || m_imp->policy->getFrameCount(0) > 0;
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
      // After 101 smoothed frames the next one refreshes the piece counts, before startFrame uses
      // them, to follow the measured group length and any change of frame rate or slot.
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

  // Bounds the time a callback that takes little at once can hold the handler's thread: two calls
  // for each started 32768 bytes, but at least 10. 100000 bytes give 3 * 2 + 2 = 8, so 10; 200000
  // give 6 * 2 + 2 = 14.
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

// ---- wake queues and handlers

CWakeQueue::CWakeQueue(int slot, int offset)
    : m_slotUs(std::max(1, slot)), m_offsetUs(offset), m_timer(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC)) {}

CWakeQueue::~CWakeQueue() {
  if (m_timer >= 0) {
    ::close(m_timer);
  }
}

// Callers hold m_lock. With now false the timer is set to the first slot boundary after the
// present: for a slot of 10000, an offset of 2500 and a time of 1007000, that is 1000000 + 2500 +
// 10000 = 1012500.
void CWakeQueue::arm(bool now) {
  timespec t;
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  int64_t at = int64_t(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
  if (!now) {
    at = (at - m_offsetUs) / m_slotUs * m_slotUs + m_offsetUs + m_slotUs;
  }
  itimerspec when{};
  when.it_value.tv_sec = at / 1000000;
  // A zero it_value would disarm the timer, hence the extra nanosecond; an absolute time already
  // past expires at once.
  when.it_value.tv_nsec = (at % 1000000) * 1000 + (now ? 1 : 0);
  ::timerfd_settime(m_timer, TFD_TIMER_ABSTIME, &when, nullptr);
}

void CWakeQueue::post(const std::shared_ptr<ChannelWaker>& waker) {
  if (waker->queued.exchange(true)) {
    return;
  }
  bool wake;
  {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_stopped || !waker->attached) {
      // Cleared under m_lock, where attach sets attached: either this post sees the attachment, or
      // the post made by attach finds queued false. No first turn is lost between them.
      waker->queued = false;
      return;
    }
    m_queued.push_back(waker);
    wake = m_waiting && !m_onTimer;
    if (m_waiting && m_onTimer) {
      // Only the first post while the handler waits on the timer sets it; later ones just join the
      // queue and are served at the same slot.
      if (!m_armed) {
        m_armed = true;
        arm(false);
      }
      return;
    }
    m_waiting = false;
  }
  // Outside the lock: the woken handler does not wait for it at once.
  if (wake) {
    m_wake.notify_one();
  }
}

void CWakeQueue::take(std::vector<std::shared_ptr<ChannelWaker>>& out) {
  std::lock_guard<std::mutex> g(m_lock);
  for (std::shared_ptr<ChannelWaker>& w : m_queued) {
    // Cleared before the turn: a frame queued during it posts the channel again.
    w->queued = false;
    if (w->attached) {
      out.push_back(std::move(w));
    }
  }
  m_queued.clear();
}

void CWakeQueue::attach(const std::shared_ptr<ChannelWaker>& waker) {
  {
    std::lock_guard<std::mutex> g(m_lock);
    waker->attached = true;
  }
  post(waker);
}

void CWakeQueue::detach(ChannelWaker& waker) {
  std::lock_guard<std::mutex> g(m_lock);
  waker.attached = false;
}

CWakeQueue::Woken CWakeQueue::wait() {
  std::unique_lock<std::mutex> l(m_lock);
  if (m_timer >= 0 && !g_sleeper.load() && m_queued.empty() && !m_stopped) {
    m_waiting = true;
    m_onTimer = true;
    // Released during the blocking read, since post and stop need the lock to arm the timer that
    // ends it.
    l.unlock();
    uint64_t expired;
    while (::read(m_timer, &expired, sizeof expired) < 0 && errno == EINTR) {
    }
    l.lock();
    m_waiting = false;
    m_onTimer = false;
    // Stays set until the lock is back: a post made after the timer expired then only queues its
    // waker, which the coming pass takes, and does not arm the timer for a slot nobody waits for.
    m_armed = false;
    return m_stopped ? wokenStopped : wokenAtSlot;
  }
  while (m_queued.empty() && !m_stopped) {
    m_waiting = true;
    m_wake.wait(l);
  }
  m_waiting = false;
  return m_stopped ? wokenStopped : wokenForWork;
}

void CWakeQueue::stop() {
  std::lock_guard<std::mutex> g(m_lock);
  m_stopped = true;
  m_queued.clear();
  // notify_all cannot end a read on the timer, so the timer is made to expire at once.
  if (m_onTimer) {
    arm(true);
  }
  m_waiting = false;
  m_wake.notify_all();
}

bool CWakeQueue::waiting() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_waiting && m_queued.empty();
}

// ---- handlers

CChannelHandler::CChannelHandler(int index, int count, int slotMicroseconds, int priority, int policy)
    : Infra::CThread("ChannelHandler", priority, policy), m_grid{0, 0}, m_index(index), m_count(count),
      m_slot(slotMicroseconds),
      m_queue(std::make_shared<CWakeQueue>(slotMicroseconds, count > 0 ? int(int64_t(index) * slotMicroseconds / count) : 0)) {}

CChannelHandler::~CChannelHandler() { stop(); }

// The order matters: the loop is cancelled first, the queue then wakes a waiting thread, and the
// channels are released only when the thread is over, because it works with raw pointers to them.
void CChannelHandler::stop() {
  if (isLooping()) {
    cancelThread();
  }
  m_queue->stop();
  while (!isThreadOver()) {
    Infra::CThread::sleep(10);
  }
  Infra::CMutexGuard guard(m_mutex);
  m_channels.clear();
}

void CChannelHandler::addChannel(const StreamChannelPtr& channel) {
  const std::shared_ptr<ChannelWaker> waker = channel->m_imp->waker;
  bool first;
  {
    Infra::CMutexGuard guard(m_mutex);
    // where must be set before attach, after which a pass may use it to remove the channel.
    waker->where = m_channels.insert(m_channels.end(), channel);
    first = m_channels.size() == 1;
  }
  {
    std::lock_guard<std::mutex> g(waker->lock);
    waker->queue = m_queue;
  }
  // Its first turn comes with the handler's next pass, frames queued before the start included.
  m_queue->attach(waker);
  if (first) {
    createThread();
  }
}

int CChannelHandler::channelCount() {
  Infra::CMutexGuard guard(m_mutex);
  return static_cast<int>(m_channels.size());
}

// Pass k is due at base + k * slot, so sleeping errors do not add up: with base 1000000, slot
// 10000 and passes at 2, at 1021500 the wait is 1030000 - 1021500 = 8500. A late handler gets a
// negative wait and catches up without sleeping; more than 20 slots off either way, the grid
// starts afresh.
int64_t SlotGrid::nextWait(int64_t now, int slot, int index, int count) {
  int64_t remaining = base + (passes + 1) * slot - now;
  if (remaining < -20 * int64_t(slot) || remaining > 20 * int64_t(slot)) {
    base = (now / slot) * slot + int64_t(index) * slot / count;
    passes = 0;
    remaining = slot;
  }
  return remaining;
}

// Starts the grid anew after an idle wait, so that slots missed while idle are not made up. The
// offsets spread the handlers over the slot: index 1 of 4 with a slot of 10000 runs 2500 after
// index 0.
int64_t SlotGrid::restart(int64_t now, int slot, int index, int count, bool atSlot) {
  const int64_t offset = int64_t(index) * slot / count;
  base = (now - offset) / slot * slot + offset;
  // The pass about to be made is the first of the grid when its slot has come.
  passes = atSlot ? -1 : 0;
  return atSlot ? 0 : base + slot - now;
}

// Gives channels with work one turn each and compacts active in place: kept never passes next, so
// entries still to be visited are not overwritten. Returns false when the last channel has gone
// and the thread must end.
bool CChannelHandler::pass(std::vector<CStreamChannel*>& active, std::vector<std::shared_ptr<ChannelWaker>>& woken) {
  ++m_passNumber;
  m_later.clear();
  size_t kept = 0;
  size_t next = 0;
  for (;;) {
    // Channels that got work while the pass runs join it, unless they had their turn in it already.
    m_queue->take(woken);
    for (const std::shared_ptr<ChannelWaker>& w : woken) {
      if (!w->active) {
        w->active = true;
        (w->turnPass == m_passNumber ? m_later : active).push_back(w->channel);
      }
    }
    woken.clear();
    if (next == active.size()) {
      break;
    }
    for (; next < active.size(); ++next) {
      CStreamChannel* channel = active[next];
      ChannelWaker& waker = *channel->m_imp->waker;
      waker.turnPass = m_passNumber;
      const int state = channel->getState();
      if (state == CStreamChannel::stateClosed) {
        waker.active = false;
        // Keeps the channel alive through the erase; it is released after m_mutex is unlocked, so
        // its destructor does not run under that lock. waker must not be used after the release.
        StreamChannelPtr gone;
        bool empty;
        {
          Infra::CMutexGuard guard(m_mutex);
          m_queue->detach(waker);
          gone = *waker.where;
          m_channels.erase(waker.where);
          empty = m_channels.empty();
          if (empty) {
            // Idle: the next channel starts the thread again.
            cancelThread();
          }
        }
        gone.reset();
        if (empty) {
          active.clear();
          return false;
        }
        continue;
      }
      bool more = false;
      // Created and paused channels wait for their start, which asks for a turn again.
      if (state == CStreamChannel::stateRunning) {
        channel->onSlot(more);
      }
      if (more) {
        active[kept++] = channel;
      } else {
        waker.active = false;
      }
    }
  }
  active.resize(kept);
  active.insert(active.end(), m_later.begin(), m_later.end());
  return true;
}

void CChannelHandler::threadProc() {
  if (m_count <= 0 || m_slot <= 0) {
    return;
  }
  // Named, so that its wake-ups can be told apart from other threads' (ps, /proc).
  pthread_setname_np(pthread_self(), "ChannelHandler");
  cpu_set_t saved;
  const bool haveSaved = sched_getaffinity(0, sizeof saved, &saved) == 0;
  {
    cpu_set_t one;
    CPU_ZERO(&one);
    // Handlers whose indexes differ by the processor count share one: with 8 handlers on 4
    // processors, 0 and 4 are both assigned to processor 0, half a slot apart.
    CPU_SET((m_index % m_count) % CAssistance::getProcessorCount(), &one);
    // Refused when that processor is not ours to use; the thread then runs unpinned.
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
  }
  std::vector<CStreamChannel*> active;
  std::vector<std::shared_ptr<ChannelWaker>> woken;
  while (isLooping()) {
    ++m_grid.passes;
    if (!pass(active, woken)) {
      break;
    }
    int64_t remaining;
    if (active.empty()) {
      // Nothing to send: no pass until a frame is queued; then it comes at the next slot.
      const CWakeQueue::Woken woken = m_queue->wait();
      if (woken == CWakeQueue::wokenStopped) {
        break;
      }
      remaining = m_grid.restart(currentMicroSecond(), m_slot, m_index, m_count, woken == CWakeQueue::wokenAtSlot);
    } else {
      remaining = m_grid.nextWait(currentMicroSecond(), m_slot, m_index, m_count);
    }
    // Waits under 1 ms are skipped and fractions dropped, so a pass can come up to 1 ms early; the
    // grid keeps this from adding up.
    if (remaining >= 1000) {
      CAssistance::sleep(static_cast<int>(remaining / 1000));
    }
  }
  if (haveSaved) {
    pthread_setaffinity_np(pthread_self(), sizeof saved, &saved);
  }
}

} // namespace DuzUzorOvazovu
} // namespace Orvex
