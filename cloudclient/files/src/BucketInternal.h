#ifndef ORVEX_KELM_BUCKET_INTERNAL_H
#define ORVEX_KELM_BUCKET_INTERNAL_H

#include "Kelm/Kelm.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace Orvex {
namespace Kelm {

class CCatalogClient;

// The object behind CBucket. The object layer's bucket is represented by its id until the
// object layer joins (valid when non-zero).
class CBucketInternal {
public:
  CBucketInternal(const std::string& name, CCatalogClient* catalog, uint64_t bucketId)
      : refCount(1), m_name(name), m_catalog(catalog), m_bucketId(bucketId) {}

  std::atomic<int32_t> refCount; // changed only by the handles

  bool isValid() const { return !m_name.empty() && m_catalog != nullptr && m_bucketId != 0; }
  const std::string& name() const { return m_name; }
  uint64_t bucketId() const { return m_bucketId; }

  bool getName(char* buffer, unsigned size) const;
  bool list(const char* begin, const char* end, unsigned count, CNameList& names);
  bool list(const char* begin, const char* end, unsigned count, CFileList& files);
  bool list(const char* dir, const char* delimiter, const char* begin, unsigned count, CFileList& files);
  bool setCapacity(uint64_t capacity);
  bool getCapacity(uint64_t& capacity, uint64_t& used);
  bool setPrivilege(AccessPrivilege privilege);
  bool getPrivilege(AccessPrivilege& privilege);

private:
  std::string m_name;
  CCatalogClient* m_catalog;
  uint64_t m_bucketId;
};

} // namespace Kelm
} // namespace Orvex

#endif
