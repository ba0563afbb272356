// The transformat channel: one data source's frames pushed through an optional transformat and
// handed, packet by packet, to every attached consumer; and the delegate table behind it.
//
// Locks of CTransformatChannel, each taken alone and never held while a consumer is called: the
// consumer table's own lock (the consumers and their calls); m_packLock the transformat (frames go
// in and packets out on the source's thread while a session's RTCP report reads the packet counts
// and the packetiser's time stamp on the timer's).
#ifndef ORVEX_STREAMSVR_TRANSFORMATCHANNEL_H
#define ORVEX_STREAMSVR_TRANSFORMATCHANNEL_H

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "Infra/Function.h"
#include "Infra/Mutex.h"
#include "Infra/Thread.h"
#include "Infra/Time.h"
#include "StreamSvr/MediaFrame.h"
#include "StreamSvr/Transformat.h"

namespace Orvex {
namespace StreamSvr {

// A fixed-size table of delegates called in table order; Proc is a TFunctionN.
template <class Proc>
class CProcList {
public:
  enum { errorNotFound = -1, errorAttached = -2, errorFull = -3, errorEmpty = -4, errorUnspecified = -5 };

  explicit CProcList(int capacity) : m_entries(capacity > 0 ? static_cast<size_t>(capacity) : 0), m_used(0) {}
  CProcList(const CProcList&) = delete;
  CProcList& operator=(const CProcList&) = delete;

  // The number of used entries after it, or a negative error.
  int attach(const Proc& proc) {
    if (proc.empty()) return errorEmpty;
    if (proc.kind() == Proc::kindAnyTag) return errorUnspecified;
    Infra::CMutexGuard guard(m_lock);
    Entry* free = nullptr;
    for (Entry& e : m_entries) {
      if (e.used && e.proc == proc) return errorAttached;
      // An entry whose delegate still runs keeps its in-call count until that call returns.
      if (!free && !e.used && e.inCall == 0) free = &e;
    }
    if (!free) return errorFull;
    free->proc = proc;
    free->used = true;
    free->leaving = false;
    free->lastCallUs = 0;
    free->since = ++m_attaches;
    const size_t index = static_cast<size_t>(free - m_entries.data());
    if (index >= m_end) m_end = index + 1;
    return ++m_used;
  }

  // Releases the matching entries (the first only for a delegate of a specified kind), waiting
  // for its calls on other threads to end; the number of used entries left, or a negative error.
  // A call of it on this thread is further up the caller's own stack (a delegate that detaches
  // itself, or is detached by another one that the same dispatch runs): it ends only after this
  // returns, so it is not waited for, and the dispatch passes the entry by from now on.
  int detach(const Proc& proc) {
    if (proc.empty()) return errorEmpty;
    const bool every = proc.kind() == Proc::kindAnyTag;
    Infra::CMutexGuard guard(m_lock);
    bool found = false;
    for (Entry& e : m_entries) {
      if (!e.used || !(e.proc == proc)) continue;
      e.leaving = true;
      while (e.inCall > callsOnThisThread(e)) {
        m_lock.leave();
        Infra::CThread::sleep(1);
        m_lock.enter();
      }
      if (!e.used || !(e.proc == proc)) continue; // released meanwhile by another thread
      e.leaving = false;
      e.used = false;
      e.proc = Proc();
      --m_used;
      found = true;
      if (!every) break;
    }
    return found ? m_used : errorNotFound;
  }

  // Calls every entry used when the dispatch began, in order, without the table lock held during a
  // call. A delegate attached meanwhile (a source restarted from inside a call) gets the next frame,
  // not this one, which would reach it ahead of the frames its own start produces.
  template <class... A>
  void dispatch(A&&... args) {
    std::vector<const void*>& here = callsHere();
    m_lock.enter();
    const uint64_t attachedBefore = m_attaches;
    // Only the entries up to the last one ever used: a table is sized for many delegates but most
    // hold one or two, and this runs for every packet.
    for (size_t i = 0; i < m_end; ++i) {
      Entry& e = m_entries[i];
      if (!e.used || e.leaving || e.since > attachedBefore) continue;
      const Proc proc = e.proc;
      ++e.inCall;
      here.push_back(&e);
      m_lock.leave();
      const int64_t start = Infra::CTime::getCurrentMicroSecond();
      proc(args...);
      int64_t spent = Infra::CTime::getCurrentMicroSecond() - start;
      if (spent < 0) spent = 1;
      m_lock.enter();
      here.pop_back();
      e.lastCallUs = spent;
      --e.inCall;
    }
    m_lock.leave();
  }

  int count() {
    Infra::CMutexGuard guard(m_lock);
    return m_used;
  }
  bool isAttached(const Proc& proc) {
    Infra::CMutexGuard guard(m_lock);
    for (const Entry& e : m_entries) {
      if (e.used && e.proc == proc) return true;
    }
    return false;
  }
  int capacity() const { return static_cast<int>(m_entries.size()); }

private:
  struct Entry {
    Proc proc;
    bool used = false;
    bool leaving = false; // a detach is waiting for its calls: no new ones
    int inCall = 0;       // calls running, on any thread
    int64_t lastCallUs = 0;
    uint64_t since = 0; // the attach count that made this entry
  };

  // The entries (of every table of this kind) whose delegates this thread is calling, innermost last.
  static std::vector<const void*>& callsHere() {
    static thread_local std::vector<const void*> calls;
    return calls;
  }
  static int callsOnThisThread(const Entry& e) {
    const std::vector<const void*>& here = callsHere();
    return static_cast<int>(std::count(here.begin(), here.end(), static_cast<const void*>(&e)));
  }

  // Every field but the lock itself is guarded by m_lock, which is never held during a call.
  std::vector<Entry> m_entries;
  size_t m_end = 0; // one past the highest entry ever used
  int m_used;
  uint64_t m_attaches = 0; // attaches ever made
  Infra::CMutex m_lock;
};

class CTransformatChannel {
public:
  // Called with the media index and each packet.
  typedef Infra::TFunction2<void, int, CMediaFrame&> DataProc;
  enum { consumerCapacity = 256 };

  // The channel owns the transformat (null: frames pass unchanged).
  static CTransformatChannel* create(ITransformat* transformat);
  void destroy();

  int attach(const DataProc& proc);
  int detach(const DataProc& proc);
  int getAttachCount();

  int putFrame(int mediaIndex, CMediaFrame& frame);
  int configure(int trackId, uint8_t interleaveChannel);
  int setParameter(const void* block);
  int getTrackInfo(TrackInfo* info, int trackId);
  int resetTrack(int trackId);
  // -1 without a transformat: the packets pass as the source made them.
  int setSsrc(int trackId, uint32_t ssrc);

  CTransformatChannel(const CTransformatChannel&) = delete;
  CTransformatChannel& operator=(const CTransformatChannel&) = delete;

private:
  explicit CTransformatChannel(ITransformat* transformat);
  ~CTransformatChannel();

  ITransformat* const m_transformat; // its calls under m_packLock
  CProcList<DataProc> m_consumers;   // locks itself
  Infra::CMutex m_packLock;
  TrackInfo m_fallback[transformatTracks]; // set when made, read only
};

} // namespace StreamSvr
} // namespace Orvex

#endif
