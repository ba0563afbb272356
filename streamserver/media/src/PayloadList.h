// Payload node list helpers shared by the payload format units.
#ifndef ORVEX_STREAMSVR_PAYLOADLIST_H
#define ORVEX_STREAMSVR_PAYLOADLIST_H

#include "StreamSvr/RtpPayload.h"

namespace Orvex {
namespace StreamSvr {

int payloadNodeSize(const PayloadNode* node);
int payloadCopyNode(const PayloadNode* node, uint8_t* out, int capacity, int* prefixWritten);
int payloadGrow(PayloadNode* after);
void payloadFree(PayloadNode* first);
void payloadResetAll(PayloadNode* first);
void payloadResetNode(PayloadNode* node);
int payloadEnsureSegments(PayloadNode* node, int count);

// Hands out the nodes of a list in order, growing it when it runs out.
class NodeCursor {
public:
  explicit NodeCursor(PayloadNode* first) : m_first(first), m_last(nullptr) {}
  // The next node, reset; null when the list cannot grow.
  PayloadNode* next();
  int used() const { return m_used; }

private:
  PayloadNode* m_first;
  PayloadNode* m_last;
  int m_used = 0;
};

// Appends a byte run to the node's segments: false when the array cannot grow.
bool addSegment(PayloadNode* node, const uint8_t* data, int length);

int payJpeg(PayloadNode* first, const uint8_t* frame, int length);
int depayJpeg(PayloadNode* first, int count, CodecRecord* codec);

} // namespace StreamSvr
} // namespace Orvex

#endif
