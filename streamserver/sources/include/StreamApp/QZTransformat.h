// Transformats for the private framing: QZAV frames behind the 6-byte interleave header and back,
// and QZAV frames stripped to their raw elementary body. Each holds at most one output frame.
#ifndef ORVEX_STREAMAPP_QZTRANSFORMAT_H
#define ORVEX_STREAMAPP_QZTRANSFORMAT_H

#include "StreamSvr/MediaFrame.h"
#include "StreamSvr/Transformat.h"

namespace Orvex {
namespace StreamApp {

// (0, 1): QZAV frames out on the interleaved transport; (1, 0): frames received that way back to
// server frames with type, sequence and time attributes.
class CQZTransformat : public StreamSvr::ITransformat {
public:
  enum { headerSize = 6 };
  CQZTransformat(int srcType, int dstType);
  ~CQZTransformat() override;
  CQZTransformat(const CQZTransformat&) = delete;
  CQZTransformat& operator=(const CQZTransformat&) = delete;

  int setParameter(const void* block) override;
  int putFrame(int mediaIndex, StreamSvr::CMediaFrame& frame) override;
  int getPacket(int mediaIndex, StreamSvr::CMediaFrame& frame) override;
  void destroy() override { delete this; }

private:
  int m_srcType;
  int m_dstType;
  Stream::CMediaFrame m_header;
  StreamSvr::CMediaFrame m_frame;
};

// (0, 8): the elementary frame without QZAV header, extension and trailer.
class CQZ2RawTransformat : public StreamSvr::ITransformat {
public:
  CQZ2RawTransformat(int srcType, int dstType);
  ~CQZ2RawTransformat() override;
  CQZ2RawTransformat(const CQZ2RawTransformat&) = delete;
  CQZ2RawTransformat& operator=(const CQZ2RawTransformat&) = delete;

  int setParameter(const void* block) override;
  int putFrame(int mediaIndex, StreamSvr::CMediaFrame& frame) override;
  int getPacket(int mediaIndex, StreamSvr::CMediaFrame& frame) override;
  void destroy() override { delete this; }

private:
  int m_srcType;
  int m_dstType;
  StreamSvr::CMediaFrame m_frame;
};

} // namespace StreamApp
} // namespace Orvex

#endif
