// The frame delegates of a stream component: up to 128, called in slot order with every frame.
// A delegate may detach itself (or another) from inside its call; a detach on another thread
// waits until the delegate's running call has returned.
#ifndef ORVEX_STREAMAPP_CALLBACKTABLE_H
#define ORVEX_STREAMAPP_CALLBACKTABLE_H

#include "Memory/Packet.h"
#include "Stream/StreamSourceComponent.h"
#include "StreamSvr/TransformatChannel.h"

namespace Orvex {
namespace StreamApp {

class CCallbackTable {
public:
  typedef Stream::IStreamSource::FrameProc Proc;
  enum { capacity = 128 };

  CCallbackTable() : m_table(capacity) {}

  // The attached count, or -2 already attached, -3 full, -4 empty delegate, -5 the any-kind marker.
  int attach(const Proc& proc) { return m_table.attach(proc); }
  // The count left, -1 when nothing matched, -4 for an empty delegate; the any-kind marker removes
  // every matching slot.
  int detach(const Proc& proc) { return m_table.detach(proc); }
  bool isAttached(const Proc& proc) { return m_table.isAttached(proc); }
  void emit(Memory::CPacket& frame) { m_table.dispatch(frame); }
  int count() { return m_table.count(); }

private:
  StreamSvr::CProcList<Proc> m_table;
};

} // namespace StreamApp
} // namespace Orvex

#endif
