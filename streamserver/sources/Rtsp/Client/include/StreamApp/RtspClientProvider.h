// The RTSP client installed behind the relays' client seam: every relayed stream gets its own
// CRtspClient, and the device URL forms come from RtspUrl.
#ifndef ORVEX_STREAMAPP_RTSPCLIENTPROVIDER_H
#define ORVEX_STREAMAPP_RTSPCLIENTPROVIDER_H

namespace Orvex {
namespace StreamApp {

// Server start-up, before requests are taken: installs the provider (once; later calls keep it).
void registerRtspClientProvider();
// Removes it again, when it is the one installed (tests).
void unregisterRtspClientProvider();

} // namespace StreamApp
} // namespace Orvex

#endif
