// Paced sending: a pool of channel-handler threads, each on a time grid of slots, gives every running
// stream channel with work one turn per slot, in which the channel hands the unsent bytes of its
// current frame (all, a smoothed piece or a byte budget's worth) to its consume procedure. A handler
// whose channels have nothing to send waits until a frame is queued for one of them, then serves it
// at its next slot.
//
// Lock order: the pool's mutex, a handler's mutex, its wake queue's lock. A channel's turn holds the
// channel's mutex and, inside, its policy's mutex; the policy tells of a new frame under its own
// mutex, which takes the channel's waker lock and, after it, the queue's lock (never both at once).
// The queue's lock is taken last of all, and no handler lock is held during a turn.
#ifndef ORVEX_DUZUZOROVAZOVU_STREAMCHANNEL_H
#define ORVEX_DUZUZOROVAZOVU_STREAMCHANNEL_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "DuzUzorOvazovu/Defs.h"
#include "DuzUzorOvazovu/Policy.h"
#include "Infra/Function.h"
#include "Infra/Mutex.h"
#include "Infra/Thread.h"

namespace Orvex {
namespace DuzUzorOvazovu {

// Channel strategy (sixteen words).
struct ChnInfo {
  int32_t hdlPolicy; // hdlSmooth, else hdlFixedRate, else plain
  int32_t reserved1; // the owner's own word
  int32_t bitrate;   // kbit/s of fixed-rate sending
  int32_t keyLevel;  // key level of smoothed sending, 1..10
  int32_t options;   // optionMultiSend
  int32_t reserved[11];
};
static_assert(sizeof(ChnInfo) == 64, "channel strategy is sixteen words");

enum { hdlSmooth = 0x1, hdlFixedRate = 0x2 };
// Up to 10 turns in one slot while the channel keeps sending.
enum { optionMultiSend = 0x1 };

// Sends up to the given bytes from the frame's send position; the bytes sent, or 0 or less when
// nothing went. The flag marks the piece that completes the frame in smoothed sending. It does not
// move the send position.
typedef Infra::TFunction4<int, MediaFramePtr&, int, bool, const UsrInfo*> ConsumeProc;

class CStreamChannel;
typedef Memory::TSharedPtr<CStreamChannel> StreamChannelPtr;

// The process-wide handler pool.
class CAssistance {
public:
  // Clamped to 1..40 ms; 0.
  static int setSlot(int milliseconds);
  static int getSlot();
  // For handlers made later; 0.
  static int setThread(int priority, int policy);
  // 1..100 threads, raised to a multiple of the processor count; the first call makes the handlers,
  // later ones are counted only. -1 outside the range.
  static int init(int threads);
  // The last matching call ends the handlers; 0.
  static int uninit();
  // To the handler serving the fewest channels; -1 before init.
  static int addChannel(const StreamChannelPtr& channel);

  static int getHandlerCount();
  // Channels a handler serves; -1 for no such handler.
  static int getChannelCount(int index);

  // Processor count (0: the system's); tests inject 1, 4, 6 or 16.
  static void setProcessorCount(int count);
  static int getProcessorCount();
  // How handlers wait between passes (null: a real sleep); returns the one it replaces.
  typedef void (*Sleeper)(int milliseconds);
  static Sleeper setSleeper(Sleeper sleeper);
  static void sleep(int milliseconds);
  // Whether a handler waits for work: none of its channels had anything to send and nothing has been
  // queued for them since. False for no such handler.
  static bool isHandlerWaiting(int index);
};

// The handlers' shared time grid: a pass per slot, handler i offset by i/count of a slot.
struct SlotGrid {
  int64_t base;   // microseconds
  int64_t passes; // since the base
  // Microseconds from now to the next pass (passes counts the ones made); a handler more than 20
  // slots off the grid starts a new one instead of catching up.
  int64_t nextWait(int64_t now, int slot, int index, int count);
  // After a wait for work: a new grid on which the next pass is the handler's next slot (or, with
  // atSlot, the one that has just come); the microseconds to it (at most one slot).
  int64_t restart(int64_t now, int slot, int index, int count, bool atSlot = false);
};

struct ChannelWaker;

// The channels that have new work for one handler, and the handler's wait for them. With real time
// (no sleeper installed) a waiting handler sleeps on a timer that the first frame queued sets to the
// handler's next slot, so that it wakes once, at that slot; else the frame wakes it at once and the
// handler waits for its slot by the sleeper.
class CWakeQueue {
public:
  // slot and offset in microseconds: the handler's grid.
  CWakeQueue(int slot, int offset);
  ~CWakeQueue();
  CWakeQueue(const CWakeQueue&) = delete;
  CWakeQueue& operator=(const CWakeQueue&) = delete;
  // Queues the channel's waker unless it is queued already, and wakes a waiting handler.
  void post(const std::shared_ptr<ChannelWaker>& waker);
  // The queued wakers of channels this handler still serves, in order; the queue is then empty.
  void take(std::vector<std::shared_ptr<ChannelWaker>>& out);
  // Lets the channel's pushes reach this queue; then queues it.
  void attach(const std::shared_ptr<ChannelWaker>& waker);
  // Its later pushes are dropped (the handler lets go of the channel).
  void detach(ChannelWaker& waker);
  enum Woken { wokenStopped = -1, wokenForWork = 0, wokenAtSlot = 1 };
  // Waits until something is queued or the queue is stopped: stopped; work queued, the handler's
  // next slot still to come; or work queued and the handler's slot has come.
  Woken wait();
  // Ends a wait for good; later posts are dropped.
  void stop();
  bool waiting();

private:
  // Sets the timer to the next slot of the grid, or with now to at once (m_lock held).
  void arm(bool now);
  const int m_slotUs;
  const int m_offsetUs;
  const int m_timer; // timerfd, -1 when none could be made (a frame then wakes the handler at once)
  std::mutex m_lock;
  std::condition_variable m_wake;
  std::vector<std::shared_ptr<ChannelWaker>> m_queued; // guarded by m_lock
  bool m_waiting = false;                              // guarded by m_lock
  bool m_onTimer = false; // the waiting handler sleeps on the timer; guarded by m_lock
  bool m_armed = false;   // guarded by m_lock
  bool m_stopped = false; // guarded by m_lock
};

class CChannelHandler : public Infra::CThread {
public:
  CChannelHandler(int index, int count, int slotMicroseconds, int priority, int policy);
  ~CChannelHandler() override;

  // Appends; the handler's thread starts with its first channel.
  void addChannel(const StreamChannelPtr& channel);
  int channelCount();
  // Stops the thread, waits for its end and releases the channels.
  void stop();
  bool waiting() { return m_queue->waiting(); }

protected:
  void threadProc() override;

private:
  // Gives each channel with work its turn; false when the last channel has gone (the thread ends).
  bool pass(std::vector<CStreamChannel*>& active, std::vector<std::shared_ptr<ChannelWaker>>& woken);
  // Handler thread only.
  SlotGrid m_grid;
  uint64_t m_passNumber = 0;
  std::vector<CStreamChannel*> m_later; // had their turn in this pass and got work again
  const int m_index;
  const int m_count;
  const int m_slot;
  // Every channel served; guarded by m_mutex, erased only by the handler thread.
  std::list<StreamChannelPtr> m_channels;
  Infra::CMutex m_mutex;
  // Fixed at construction; shared with the channels, which may outlive the handler.
  const std::shared_ptr<CWakeQueue> m_queue;
};

class CStreamChannel {
public:
  enum State { stateClosed = 0, stateCreated = 1, stateRunning = 2, statePaused = 3 };

  // policy must not be null (null gives an empty pointer).
  static StreamChannelPtr create(const PolicyPtr& policy);
  ~CStreamChannel();
  CStreamChannel(const CStreamChannel&) = delete;
  CStreamChannel& operator=(const CStreamChannel&) = delete;

  // -1 for an empty procedure (nothing stored).
  int setChnInfo(const ChnInfo& info, const ConsumeProc& proc);
  // self is this channel's own pointer; the first start hands it to a handler.
  int start(const StreamChannelPtr& self);
  int pause();
  // Final; the handler drops the channel in its next pass.
  int close();
  int getState() const;

  // One turn (handler threads); the bytes sent.
  int onSlot();
  // One turn; more tells whether a frame is still being sent or queued after it.
  int onSlot(bool& more);
  // One piece of the current frame; the bytes sent.
  int filterHandler(int64_t& pushTime);

private:
  friend class CChannelHandler;
  explicit CStreamChannel(const PolicyPtr& policy);
  // Asks its handler for a turn (a frame was queued, it runs again, it closed).
  void wake();
  struct Impl;
  Impl* m_imp;
};

} // namespace DuzUzorOvazovu
} // namespace Orvex

#endif
