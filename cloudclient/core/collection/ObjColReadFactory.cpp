#include "Infra/Error.h"
#include "Kelm/KelmError.h"
#include "collection/ObjectSystem.h"
#include "common/Log.h"

namespace Orvex {
namespace Kelm {

// Readers are not part of this build yet: opening a collection fails cleanly.
CObjColBase* newCollectionReader(uint32_t type) {
  logError("#%d,CObjectBucketInternal::%s %d, reader of collection type %u is not available\n", kelmErrUnsupported,
           __FUNCTION__, __LINE__, type);
  Infra::setLastError(kelmErrUnsupported);
  return nullptr;
}

} // namespace Kelm
} // namespace Orvex
