// The process's open-file limit as the server plans its connections by it.
#ifndef ORVEX_STREAMAPP_OPENFILELIMIT_H
#define ORVEX_STREAMAPP_OPENFILELIMIT_H

namespace Orvex {
namespace StreamApp {

// Raises the soft open-file limit to the hard one (logged); the limit in effect afterwards.
long long raiseOpenFileLimit();

// The connections the open-file limit leaves room for: each takes its socket and, playing a
// recording, the recording's file, and some descriptors stay for the program itself and for the
// clients being turned away.
int connectionsAllowedByOpenFiles();

} // namespace StreamApp
} // namespace Orvex

#endif
