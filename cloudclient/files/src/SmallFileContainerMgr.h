#ifndef ORVEX_KELM_SMALL_FILE_CONTAINER_MGR_H
#define ORVEX_KELM_SMALL_FILE_CONTAINER_MGR_H

#include "SmallFileContainer.h"

#include "Infra/Mutex.h"
#include "Infra/Timer.h"

#include <cstdint>
#include <list>
#include <map>
#include <string>

namespace Orvex {
namespace Kelm {

// Keeps the idle small-file containers: write containers per bucket and layout, read containers
// per bucket, most recently handed back first. Counts every container that exists, evicts one
// idle container when a kind reaches its limit and deletes containers idle for five minutes.
class CSmallFileContainerMgr {
public:
  enum { containerLimit = 1024 };
  static const uint64_t writeRoom = 104857600; // room a write container must keep to stay
  static const uint64_t idleMs = 300000;
  static const uint32_t timerPeriodMs = 120000;
  static const uint32_t timerTimeoutMs = 60000;

  CSmallFileContainerMgr();
  ~CSmallFileContainerMgr();
  CSmallFileContainerMgr(const CSmallFileContainerMgr&) = delete;
  CSmallFileContainerMgr& operator=(const CSmallFileContainerMgr&) = delete;

  // A zero-filled container counted as mode 2 (write) or 1 (read); the core fills it. A read
  // container that the core opens itself is made here too, so that it is counted.
  CSmallFileContainer* newContainer(int mode);
  // Closes the container's collection, destroys it and counts it out.
  void deleteContainer(CSmallFileContainer* container, int mode);

  // Takes the most recently handed back live write container of the bucket and layout.
  bool getWriteContainer(const std::string& bucketName, int dataNum, int parityNum, CSmallFileContainer*& out);
  // Hands a write container back; false when it was deleted instead (dead, full, no room).
  bool addWriteContainer(const std::string& bucketName, int dataNum, int parityNum, CSmallFileContainer* container);
  // Takes the most recently handed back live read container of that collection.
  bool getReadContainer(const std::string& bucketName, uint64_t collectionId, CSmallFileContainer*& out);
  // Hands a read container back; false when it was deleted instead (dead, no room).
  bool addReadContainer(const std::string& bucketName, uint64_t collectionId, CSmallFileContainer* container);
  // True while the write containers are at their limit and none is idle; at the limit with one
  // idle, evicts it and answers false.
  bool isWriteListFull();
  // Deletes every idle container.
  bool releaseAllContainers();
  // The cleaning turn: deletes containers idle for longer than idleMs.
  void timerProc(uint32_t argument);

  // Test aids: the counters, and the clock of lastUsed and the cleaning (null: the library's
  // millisecond clock).
  int writeNum();
  int readNum();
  typedef uint64_t (*Clock)();
  void setClockForTest(Clock clock);

private:
  struct Entry {
    CSmallFileContainer* container;
    int32_t mode;
    uint64_t lastUsed;
  };
  typedef std::list<Entry> ContainerList;
  typedef std::map<std::string, ContainerList> ListMap;

  static std::string writeKey(const std::string& bucketName, int dataNum, int parityNum);
  uint64_t now() const;
  void removeContainerFromList(const std::string& key, CSmallFileContainer* container, int mode, ListMap& lists);
  bool checkCache(ListMap& lists, int mode);
  void cleanIdle(ListMap& lists, uint64_t nowMs);

  ListMap m_writeLists;
  ListMap m_readLists;
  Infra::CMutex m_writeLock;
  Infra::CMutex m_readLock;
  Infra::CMutex m_writeNumLock;
  Infra::CMutex m_readNumLock;
  int32_t m_write_num;
  int32_t m_read_num;
  Infra::CTimer m_timer;
  Clock m_clock;
};

} // namespace Kelm
} // namespace Orvex

#endif
