#ifndef ORVEX_KELM_METRICS_H
#define ORVEX_KELM_METRICS_H

#include "Infra/Mutex.h"
#include "Infra/Semaphore.h"
#include "mds/MdsClient.h"

#include <cstdint>
#include <map>

namespace Orvex {
namespace Kelm {

// Registry of an object system's open collections and its count of live objects.
class CSDKMetrics {
public:
  CSDKMetrics();
  ~CSDKMetrics();
  CSDKMetrics(const CSDKMetrics&) = delete;
  CSDKMetrics& operator=(const CSDKMetrics&) = delete;

  uint64_t addObjectCollection(const ObjectCollectionInfo& file);
  void delObjectCollection(int mode, uint64_t key);
  bool isEmpty();
  void incObjectCount();
  void decObjectCount();
  // Returns once no object of this object system is alive.
  void releaseMetrics();

  uint32_t total();
  uint64_t objectCount();

private:
  std::map<uint64_t, ObjectCollectionInfo> m_write_file_map;
  std::map<uint64_t, ObjectCollectionInfo> m_read_file_map;
  uint32_t m_total = 0;
  uint64_t m_next_key = 0;
  Infra::CMutex m_mutex;
  uint64_t m_object_cnt = 0;
  Infra::CSemaphore* m_sem = nullptr;
};

} // namespace Kelm
} // namespace Orvex

#endif
