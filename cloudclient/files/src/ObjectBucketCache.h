#ifndef ORVEX_KELM_OBJECT_BUCKET_CACHE_H
#define ORVEX_KELM_OBJECT_BUCKET_CACHE_H

#include "Infra/Mutex.h"

#include <cstdlib>
#include <iterator>
#include <map>
#include <string>

namespace Orvex {
namespace Kelm {

// The object layer's buckets by bucket name, so that file operations need not ask the metadata
// server each time. Bounded loosely: insert evicts one random entry when 100 or more are held.
template <typename Handle>
class TObjectBucketCache {
public:
  enum { evictThreshold = 100 };

  bool find(const std::string& name, Handle& out) {
    Infra::CMutexGuard guard(m_lock);
    auto it = m_entries.find(name);
    if (it == m_entries.end()) {
      return false;
    }
    out = it->second;
    return true;
  }

  bool insert(const std::string& name, const Handle& bucket) {
    Infra::CMutexGuard guard(m_lock);
    if (m_entries.size() >= evictThreshold) {
      auto victim = m_entries.begin();
      std::advance(victim, std::rand() % int(m_entries.size()));
      m_entries.erase(victim);
    }
    return m_entries.emplace(name, bucket).second;
  }

  bool remove(const std::string& name) {
    Infra::CMutexGuard guard(m_lock);
    return m_entries.erase(name) == 1;
  }

  // Adds or replaces; never evicts.
  bool set(const std::string& name, const Handle& bucket) {
    Infra::CMutexGuard guard(m_lock);
    m_entries[name] = bucket;
    return true;
  }

  size_t size() {
    Infra::CMutexGuard guard(m_lock);
    return m_entries.size();
  }

private:
  Infra::CMutex m_lock;
  std::map<std::string, Handle> m_entries;
};

} // namespace Kelm
} // namespace Orvex

#endif
