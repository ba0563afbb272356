// Transformats for the private framing: QZAV frames behind the 6-byte interleave header and back,
// and QZAV frames stripped to their raw elementary body. Each holds at most one output frame.
#ifndef ORVEX_STREAMAPP_QZTRANSFORMAT_H
#define ORVEX_STREAMAPP_QZTRANSFORMAT_H

#include "StreamSvr/MediaFrame.h"
#include "StreamSvr/Transformat.h"

namespace Orvex {
namespace StreamApp {

// What both keep: the pair of packet types and the one output frame held for the caller.
class CQZHeldFrameTransformat : public StreamSvr::ITransformat {
public:
  CQZHeldFrameTransformat(int srcType, int dstType);
  CQZHeldFrameTransformat(const CQZHeldFrameTransformat&) = delete;
  CQZHeldFrameTransformat& operator=(const CQZHeldFrameTransformat&) = delete;

  int setParameter(const void*) override { return 0; }
  void destroy() override { delete this; }

protected:
  int m_srcType;
  int m_dstType;
  StreamSvr::CMediaFrame m_frame;
};

// (0, 1): QZAV frames out on the interleaved transport; (1, 0): frames received that way back to
// server frames with type, sequence and time attributes.
class CQZTransformat : public CQZHeldFrameTransformat {
public:
  enum { headerSize = 6 };
  CQZTransformat(int srcType, int dstType) : CQZHeldFrameTransformat(srcType, dstType) {}

  int putFrame(int mediaIndex, StreamSvr::CMediaFrame& frame) override;
  int getPacket(int mediaIndex, StreamSvr::CMediaFrame& frame) override;

private:
  Stream::CMediaFrame m_header;
};

// (0, 8): the elementary frame without QZAV header, extension and trailer.
class CQZ2RawTransformat : public CQZHeldFrameTransformat {
public:
  CQZ2RawTransformat(int srcType, int dstType) : CQZHeldFrameTransformat(srcType, dstType) {}

  int putFrame(int mediaIndex, StreamSvr::CMediaFrame& frame) override;
  int getPacket(int mediaIndex, StreamSvr::CMediaFrame& frame) override;
};

} // namespace StreamApp
} // namespace Orvex

#endif
