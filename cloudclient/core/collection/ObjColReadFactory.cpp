/*
 * Picks the reader class by collection type: containers get CMutiFileColRead, and every other
 * value, even an unknown one, gets CObjColRead.
 */
#include "Infra/Error.h"
#include "Kelm/KelmError.h"
#include "collection/MutiFileColRead.h"
#include "collection/ObjColRead.h"
#include "collection/ObjectSystem.h"
#include "common/Log.h"

namespace Orvex {
namespace Kelm {

CObjColBase* newCollectionReader(uint32_t type) {
  if (type == ContainerCollection) return new CMutiFileColRead();
  return new CObjColRead();
}

} // namespace Kelm
} // namespace Orvex
