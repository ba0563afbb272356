// A request that fails because the process ran out of descriptors or memory is answered "service
// unavailable", not "not found": the failing call notes it for the thread that serves the request.
#ifndef ORVEX_STREAMSVR_RESOURCESHORTAGE_H
#define ORVEX_STREAMSVR_RESOURCESHORTAGE_H

namespace Orvex {
namespace StreamSvr {

// The errors (errno values) of a process or system out of descriptors or memory.
bool isShortageError(int error);
// Notes error for the calling thread when it is one of those.
void noteFailure(int error);
// Whether a shortage was noted since the last call; clears the note.
bool takeShortage();

} // namespace StreamSvr
} // namespace Orvex

#endif
