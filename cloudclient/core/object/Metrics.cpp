/*
 * Keeps one map of collections open for reading and one for writing, plus a count of live objects,
 * all behind one mutex. CObject raises and lowers the count, and releaseMetrics blocks until it is
 * zero. The destructor asserts that both maps and the count are empty again.
 */
#include "object/Metrics.h"

#include "common/Log.h"
#include "object/Block.h"

namespace Orvex {
namespace Kelm {

CSDKMetrics::CSDKMetrics() {}

CSDKMetrics::~CSDKMetrics() {
  KELM_ASSERT(m_total == 0);
  KELM_ASSERT(m_read_file_map.empty());
  KELM_ASSERT(m_write_file_map.empty());
  KELM_ASSERT(m_object_cnt == 0);
  KELM_ASSERT(m_sem == 0);
}

uint64_t CSDKMetrics::addObjectCollection(const ObjectCollectionInfo& file) {
  Infra::CMutexGuard guard(m_mutex);
  if (file.mode == ObjectCollectionRead) {
    m_read_file_map[m_next_key] = file;
  } else {
    KELM_ASSERT(file.mode == ObjectCollectionWrite);
    m_write_file_map[m_next_key] = file;
  }
  ++m_total;
  // Both maps draw keys from this one counter, so a key is unique across modes, but
  // delObjectCollection still needs the mode that chose the map.
  return m_next_key++;
}

void CSDKMetrics::delObjectCollection(int mode, uint64_t key) {
  Infra::CMutexGuard guard(m_mutex);
  if (mode == ObjectCollectionRead) {
    auto it = m_read_file_map.find(key);
    KELM_ASSERT(it != m_read_file_map.end());
    m_read_file_map.erase(it);
  } else {
    KELM_ASSERT(mode == ObjectCollectionWrite);
    auto it = m_write_file_map.find(key);
    KELM_ASSERT(it != m_write_file_map.end());
    m_write_file_map.erase(it);
  }
  --m_total;
}

bool CSDKMetrics::isEmpty() {
  Infra::CMutexGuard guard(m_mutex);
  return m_read_file_map.empty() && m_write_file_map.empty();
}

uint32_t CSDKMetrics::total() {
  Infra::CMutexGuard guard(m_mutex);
  return m_total;
}

uint64_t CSDKMetrics::objectCount() {
  Infra::CMutexGuard guard(m_mutex);
  return m_object_cnt;
}

void CSDKMetrics::incObjectCount() {
  Infra::CMutexGuard guard(m_mutex);
  ++m_object_cnt;
}

void CSDKMetrics::decObjectCount() {
  Infra::CMutexGuard guard(m_mutex);
  --m_object_cnt;
  if (m_object_cnt == 0 && m_sem) m_sem->post();
}

void CSDKMetrics::releaseMetrics() {
  m_mutex.enter();
  if (m_object_cnt != 0) {
    KELM_ASSERT(m_sem == 0);
    m_sem = new Infra::CSemaphore(0);
    m_mutex.leave();
    m_sem->pend();
    // decObjectCount posts with the mutex held, so taking it again waits until post has returned
    // and the semaphore can be deleted.
    m_mutex.enter();
    delete m_sem;
    m_sem = nullptr;
  }
  m_mutex.leave();
}

} // namespace Kelm
} // namespace Orvex
