// Intelligent-video results (rules, tracked objects, alarms) drawn over a port's pictures by the
// outside drawing library Tracel, bound once per process. Each port has one overlay context.
#ifndef VIDREL_OVERLAY_IVSOVERLAY_H
#define VIDREL_OVERLAY_IVSOVERLAY_H

#include "CallBackManager.h"

#include <cstdint>

namespace Vidrel {

// 1 when the drawing library opened the port's overlay.
int ivsOverlayOpen(IvsOverlayContext* context);
void ivsOverlayClose(IvsOverlayContext* context);
// Kinds 5 (rule and object data as JSON), 6 (track data) and 7 (extended track data).
void ivsOverlayInput(IvsOverlayContext* context, int32_t frameSeq, const uint8_t* data, int kind, int length);
// 0 when the overlay is not open.
int ivsOverlayDraw(IvsOverlayContext* context, void* deviceContext);

} // namespace Vidrel

#endif
