#include "Infra/Error.h"
#include "Kelm/KelmError.h"
#include "collection/ObjColRead.h"
#include "collection/ObjectSystem.h"
#include "common/Log.h"

namespace Orvex {
namespace Kelm {

CObjColBase* newCollectionReader(uint32_t type) {
  if (type == ContainerCollection) {
    logError("#%d,CObjectBucketInternal::%s %d, reader of collection type %u is not available\n", kelmErrUnsupported,
             __FUNCTION__, __LINE__, type);
    Infra::setLastError(kelmErrUnsupported);
    return nullptr;
  }
  return new CObjColRead();
}

} // namespace Kelm
} // namespace Orvex
