// The adaptive sender's view of a frame queued for sending.
#ifndef ORVEX_DUZUZOROVAZOVU_IMEDIAFRAME_H
#define ORVEX_DUZUZOROVAZOVU_IMEDIAFRAME_H

#include <cstdint>

namespace Orvex {
namespace StreamSvr {
class CMediaFrame;
}

namespace DuzUzorOvazovu {

// Operations in slot order; the bodies here are what a wrapper that does not override one answers.
class IMediaFrame {
public:
  virtual ~IMediaFrame() {}
  // The frame's bytes from the current send position.
  virtual const uint8_t* getBuffer() { return nullptr; }
  virtual int getSize() { return -1; }
  virtual void setLevel(int) {}
  virtual void setFrameParam(int) {}
  // The info word holds the frame's interleave channel.
  virtual void setInfo(int) {}
  virtual void setSequence(int) {}
  virtual void setFrameTime(int64_t) {}
  // Milliseconds of the monotonic clock at which the transport queued the frame.
  virtual void setPushTime(int64_t) {}
  virtual int getLevel() { return -1; }
  virtual int getFrameParam() { return -1; }
  virtual int getInfo() { return -1; }
  virtual int getSequence() { return -1; }
  virtual int64_t getFrameTime() { return -1; }
  virtual int64_t getPushTime() { return -1; }
  // Moves the send position by n (never past the end) and returns it.
  virtual int consume(int) { return -1; }
  virtual bool isValid() { return false; }
  // The server's media frame behind the wrapper, for the frame statistics; null when none.
  virtual const StreamSvr::CMediaFrame* getMediaFrame() { return nullptr; }
};

} // namespace DuzUzorOvazovu
} // namespace Orvex

#endif
