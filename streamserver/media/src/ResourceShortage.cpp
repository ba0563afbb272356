/*
 * Remembers per thread that an operation ran out of descriptors, memory or buffers; noteFailure
 * sets the mark and takeShortage reads and clears it.
 */
#include "StreamSvr/ResourceShortage.h"

#include <cerrno>

namespace Orvex {
namespace StreamSvr {

namespace {
thread_local bool t_shortage = false;
} // namespace

bool isShortageError(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOBUFS; }

void noteFailure(int error) {
  if (isShortageError(error)) t_shortage = true;
}

bool takeShortage() {
  const bool noted = t_shortage;
  t_shortage = false;
  return noted;
}

} // namespace StreamSvr
} // namespace Orvex
