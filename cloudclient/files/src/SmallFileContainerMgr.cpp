/*
 * Keeps small-file containers between uses, so that a caller can take a ready one from a list and
 * hand it back later. newContainer counts a container in and deleteContainer counts it out; in
 * between it is either out with a caller or listed here, since a get takes it off its list and an
 * add puts it back. The adds, the timer's turn and releaseAllContainers delete containers through
 * the same deleteContainer, which keeps the counters right. Each kind has a list lock and a
 * counter lock: list locks are taken first, write before read, and counter locks may be taken
 * inside them.
 */
#include "SmallFileContainerMgr.h"

#include "common/Log.h"

#include "Infra/Error.h"
#include "Infra/Time.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <iterator>

namespace Orvex {
namespace Kelm {

// text must be a string literal, because it is joined to the prefix at compile time. The ## before
// __VA_ARGS__ drops the comma when a message has no arguments.
#define CM_LOG(printer, code, text, ...)                                                                   \
  printer("#%d,CSmallFileContainerMgr::%s%s %d, " text, int(code), "Orvex::Kelm::CSmallFileContainerMgr::",\
          __func__, __LINE__, ##__VA_ARGS__)

namespace {

// Holds two locks for a scope, taking them in the given order and leaving them in reverse.
class CTwoLocks {
public:
  // Two threads taking the same pair in opposite orders could block each other for ever, so the
  // uses below name the write lock first.
  CTwoLocks(Infra::CMutex& first, Infra::CMutex& second) : m_first(first), m_second(second) {
    m_first.enter();
    m_second.enter();
  }
  ~CTwoLocks() {
    m_second.leave();
    m_first.leave();
  }
  // A copy would leave both locks a second time.
  CTwoLocks(const CTwoLocks&) = delete;
  CTwoLocks& operator=(const CTwoLocks&) = delete;

private:
  Infra::CMutex& m_first;
  Infra::CMutex& m_second;
};

} // namespace

// The header gives only the values; before C++17 these definitions are also needed wherever a
// constant is bound to a reference.
const uint64_t CSmallFileContainerMgr::writeRoom;
const uint64_t CSmallFileContainerMgr::idleMs;
const uint32_t CSmallFileContainerMgr::timerPeriodMs;
const uint32_t CSmallFileContainerMgr::timerTimeoutMs;

CSmallFileContainerMgr::CSmallFileContainerMgr()
    : m_write_num(0), m_read_num(0), m_timer("SmallFileContainerMgr"), m_clock(nullptr) {
  // Started in the body, when the lists, locks and m_clock are already initialised, because a turn
  // uses them all.
  m_timer.Start(Infra::CTimer::Proc(&CSmallFileContainerMgr::timerProc, this), timerPeriodMs, timerPeriodMs, 0,
                timerTimeoutMs);
}

CSmallFileContainerMgr::~CSmallFileContainerMgr() {
  // Always taken off the schedule, waiting for a cleaning turn in progress: a turn that began
  // after this point would walk lists that are being destroyed.
  m_timer.Stop();
  // Reaches listed containers only. One still out with a caller stays counted and trips the
  // asserts below, so callers must hand back or delete theirs before the manager goes.
  releaseAllContainers();
  CTwoLocks numbers(m_writeNumLock, m_readNumLock);
  KELM_ASSERT(m_write_num == 0);
  KELM_ASSERT(m_read_num == 0);
}

// Layouts of one bucket get separate lists: "cam" with 4 and 2 gives "cam_4_2". The suffix needs
// at most 25 bytes, two underscores, two 11-character ints and the terminator, so 32 are enough.
std::string CSmallFileContainerMgr::writeKey(const std::string& bucketName, int dataNum, int parityNum) {
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, "_%d_%d", dataNum, parityNum);
  return bucketName + suffix;
}

// Callers hold at least one list lock, which is what keeps m_clock steady while it is read.
uint64_t CSmallFileContainerMgr::now() const {
  return m_clock != nullptr ? m_clock() : Infra::CTime::getCurrentMilliSecond();
}

// Checks no limit itself; the limit is applied in checkCache, when a container is handed back or
// isWriteListFull is asked.
CSmallFileContainer* CSmallFileContainerMgr::newContainer(int mode) {
  KELM_ASSERT(mode == CSmallFileContainer::modeWrite || mode == CSmallFileContainer::modeRead);
  if (mode == CSmallFileContainer::modeWrite) {
    Infra::CMutexGuard guard(m_writeNumLock);
    ++m_write_num;
  } else {
    Infra::CMutexGuard guard(m_readNumLock);
    ++m_read_num;
  }
  return new CSmallFileContainer();
}

// mode must be the one given to newContainer, or the wrong counter goes down. Callers in this
// class hold a list lock here, so only the counter lock may be taken inside. The container must
// already be off its list, or its entry must be dropped before that lock is left.
void CSmallFileContainerMgr::deleteContainer(CSmallFileContainer* container, int mode) {
  KELM_ASSERT(mode == CSmallFileContainer::modeWrite || mode == CSmallFileContainer::modeRead);
  if (container == nullptr) {
    return;
  }
  // Cleanup after a failure must not replace the error the caller is about to report.
  const int lastError = Infra::getLastError();
  if (container->collection.collection() != nullptr) {
    container->collection.close();
  }
  delete container;
  if (mode == CSmallFileContainer::modeWrite) {
    Infra::CMutexGuard guard(m_writeNumLock);
    --m_write_num;
  } else {
    Infra::CMutexGuard guard(m_readNumLock);
    --m_read_num;
  }
  Infra::setLastError(lastError);
}

bool CSmallFileContainerMgr::getWriteContainer(const std::string& bucketName, int dataNum, int parityNum,
                                               CSmallFileContainer*& out) {
  const std::string key = writeKey(bucketName, dataNum, parityNum);
  Infra::CMutexGuard guard(m_writeLock);
  ListMap::iterator it = m_writeLists.find(key);
  if (it == m_writeLists.end()) {
    CM_LOG(logWarn, 0, "bucket %s have no containers\n", key.c_str());
    return false;
  }
  ContainerList& list = it->second;
  for (ContainerList::iterator e = list.begin(); e != list.end(); ++e) {
    // Dead containers are passed over and stay listed; the idle cleaning or an eviction deletes
    // them later.
    if (e->container->collection.isValid()) {
      out = e->container;
      list.erase(e);
      // A key whose list runs empty is removed at once. checkCache relies on this: it takes the
      // last entry of a list without looking whether there is one.
      if (list.empty()) {
        m_writeLists.erase(it);
      }
      return true;
    }
  }
  CM_LOG(logWarn, 0, "bucket %s all containers is in use\n", key.c_str());
  return false;
}

// Ownership passes to the manager in either case: after false for a non-null container, the
// container is gone and must not be touched.
bool CSmallFileContainerMgr::addWriteContainer(const std::string& bucketName, int dataNum, int parityNum,
                                               CSmallFileContainer* container) {
  if (container == nullptr) {
    return false;
  }
  const std::string key = writeKey(bucketName, dataNum, parityNum);
  Infra::CMutexGuard guard(m_writeLock);
  if (!container->collection.isValid()) {
    // Logged before the removal, which destroys the container and its id.
    CM_LOG(logError, 0, "container(%" PRIu64 ") of bucket(%s) is invalid\n", container->id, key.c_str());
    removeContainerFromList(key, container, CSmallFileContainer::modeWrite, m_writeLists);
    return false;
  }
  // Full means that no more than writeRoom is left. With a limit of 1073741824 the container is
  // dropped from offset 968884224 on, and one byte earlier it is kept.
  if (container->mode == CSmallFileContainer::modeWrite &&
      container->m_current_offset + writeRoom >= container->m_limit_length) {
    CM_LOG(logInfo, 0, "container(%" PRIu64 ") of bucket(%s) is full\n", container->id, key.c_str());
    removeContainerFromList(key, container, CSmallFileContainer::modeWrite, m_writeLists);
    return false;
  }
  // The container being handed back is itself counted. With 1024 write containers all out, the
  // lists are empty, so this one is deleted and the count falls to 1023.
  if (!checkCache(m_writeLists, CSmallFileContainer::modeWrite)) {
    CM_LOG(logError, 0, "list of write containerMgr is full, and all container is used!\n");
    deleteContainer(container, CSmallFileContainer::modeWrite);
    return false;
  }
  Entry entry = {container, CSmallFileContainer::modeWrite, now()};
  // Adding at the front keeps each list newest first, so its back is the entry idle longest, which
  // checkCache evicts.
  m_writeLists[key].push_front(entry);
  return true;
}

bool CSmallFileContainerMgr::getReadContainer(const std::string& bucketName, uint64_t collectionId,
                                              CSmallFileContainer*& out) {
  Infra::CMutexGuard guard(m_readLock);
  ListMap::iterator it = m_readLists.find(bucketName);
  if (it == m_readLists.end()) {
    return false;
  }
  ContainerList& list = it->second;
  for (ContainerList::iterator e = list.begin(); e != list.end(); ++e) {
    // One bucket's list mixes collections, so the id is compared here, while for writing any live
    // container of the layout will do. On false, out is left as it was.
    if (e->container->id == collectionId && e->container->collection.isValid()) {
      out = e->container;
      list.erase(e);
      if (list.empty()) {
        m_readLists.erase(it);
      }
      return true;
    }
  }
  return false;
}

bool CSmallFileContainerMgr::addReadContainer(const std::string& bucketName, uint64_t collectionId,
                                              CSmallFileContainer* container) {
  if (container == nullptr) {
    return false;
  }
  Infra::CMutexGuard guard(m_readLock);
  if (!container->collection.isValid()) {
    removeContainerFromList(bucketName, container, CSmallFileContainer::modeRead, m_readLists);
    // The container is already deleted here, so the message uses the collectionId argument and not
    // container->id.
    CM_LOG(logError, 0, "container(%" PRIu64 ") of bucket(%s) is invalid\n", collectionId, bucketName.c_str());
    return false;
  }
  if (!checkCache(m_readLists, CSmallFileContainer::modeRead)) {
    deleteContainer(container, CSmallFileContainer::modeRead);
    CM_LOG(logError, 0, "list of read containerMgr is full, and all container is used!\n");
    return false;
  }
  Entry entry = {container, CSmallFileContainer::modeRead, now()};
  m_readLists[bucketName].push_front(entry);
  return true;
}

// Asking can make room: with 1024 write containers and one of them idle, that one is deleted, the
// count drops to 1023 and the answer is false.
bool CSmallFileContainerMgr::isWriteListFull() {
  Infra::CMutexGuard guard(m_writeLock);
  return !checkCache(m_writeLists, CSmallFileContainer::modeWrite);
}

bool CSmallFileContainerMgr::releaseAllContainers() {
  CTwoLocks lists(m_writeLock, m_readLock);
  ListMap* maps[] = {&m_writeLists, &m_readLists};
  // This lists hides the guard of the same name, which still holds both locks until the function
  // returns.
  for (ListMap* lists : maps) {
    for (ListMap::value_type& kv : *lists) {
      for (const Entry& e : kv.second) {
        deleteContainer(e.container, e.mode);
      }
    }
    // The entries hold plain pointers, now dangling, so they are dropped before the locks are
    // left.
    lists->clear();
  }
  CM_LOG(logDebug, 0, "release all container\n");
  return true;
}

void CSmallFileContainerMgr::timerProc(uint32_t) {
  // Both locks are held for the whole turn, so gets and adds wait while idle collections are
  // closed.
  CTwoLocks lists(m_writeLock, m_readLock);
  CM_LOG(logDebug, 0, "before cleaning, writeNum=%d, readNum=%d\n", writeNum(), readNum());
  const uint64_t nowMs = now();
  cleanIdle(m_writeLists, nowMs);
  cleanIdle(m_readLists, nowMs);
  CM_LOG(logDebug, 0, "after cleaning, writeNum=%d, readNum=%d\n", writeNum(), readNum());
}

void CSmallFileContainerMgr::cleanIdle(ListMap& lists, uint64_t nowMs) {
  for (ListMap::iterator it = lists.begin(); it != lists.end();) {
    ContainerList& list = it->second;
    for (ContainerList::iterator e = list.begin(); e != list.end();) {
      // The first test keeps the unsigned subtraction from wrapping to a huge age when the clock
      // has gone back. With lastUsed 1000, an entry stays at 301000 (age exactly 300000) and goes
      // at 301001.
      if (nowMs > e->lastUsed && nowMs - e->lastUsed > idleMs) {
        deleteContainer(e->container, e->mode);
        e = list.erase(e);
      } else {
        ++e;
      }
    }
    if (list.empty()) {
      it = lists.erase(it);
    } else {
      ++it;
    }
  }
}

// The caller holds the lock of lists. A container taken with a get is no longer listed, so not
// finding it is normal, and it is deleted either way.
void CSmallFileContainerMgr::removeContainerFromList(const std::string& key, CSmallFileContainer* container, int mode,
                                                     ListMap& lists) {
  bool found = false;
  ListMap::iterator it = lists.find(key);
  if (it != lists.end()) {
    ContainerList& list = it->second;
    for (ContainerList::iterator itContainer = list.begin(); itContainer != list.end(); ++itContainer) {
      if (itContainer->container == container) {
        KELM_ASSERT(mode == (*itContainer).mode);
        list.erase(itContainer);
        if (list.empty()) {
          lists.erase(it);
        }
        found = true;
        // The iterator, and perhaps the list itself, is gone after the erase, so the loop must end
        // here.
        break;
      }
    }
  }
  if (!found) {
    CM_LOG(logDebug, 0, "this container's bucket(%s) is not in list \n", key.c_str());
  }
  deleteContainer(container, mode);
}

// The caller holds the lock of lists. True means there is room, if need be after deleting one idle
// container: 1023 passes untouched, 1024 costs one entry. At the limit with nothing idle the
// answer is false.
bool CSmallFileContainerMgr::checkCache(ListMap& lists, int mode) {
  // The counter is read under its own lock: it changes under that lock alone.
  const int number = mode == CSmallFileContainer::modeWrite ? writeNum() : readNum();
  if (number < containerLimit) {
    return true;
  }
  if (lists.empty()) {
    return false;
  }
  ListMap::iterator it = lists.begin();
  // Picks a bucket at random and evicts its oldest entry, which need not be the oldest of all. The
  // size is not zero here, so the remainder is defined.
  std::advance(it, std::rand() % int(lists.size()));
  ContainerList* containerList = &it->second;
  KELM_ASSERT(containerList->empty() != true);
  // Copied, because pop_back destroys the entry before it is used below.
  const Entry oldest = containerList->back();
  containerList->pop_back();
  CM_LOG(logDebug, 0, "delete container, totalnum=%d\n\n", number);
  deleteContainer(oldest.container, oldest.mode);
  if (containerList->empty()) {
    lists.erase(it);
  }
  return true;
}

int CSmallFileContainerMgr::writeNum() {
  Infra::CMutexGuard guard(m_writeNumLock);
  return m_write_num;
}

int CSmallFileContainerMgr::readNum() {
  Infra::CMutexGuard guard(m_readNumLock);
  return m_read_num;
}

void CSmallFileContainerMgr::setClockForTest(Clock clock) {
  // Adds read the clock under their own list lock, so changing it takes both.
  CTwoLocks lists(m_writeLock, m_readLock);
  m_clock = clock;
}

} // namespace Kelm
} // namespace Orvex
