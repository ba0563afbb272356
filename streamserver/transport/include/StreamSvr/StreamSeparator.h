// Stream separators: the byte stream of one TCP connection cut into whole units, RTSP messages
// (channel -1, zero-terminated) and interleaved packets ('$', channel, length). The RTSP separator
// reads 16-bit lengths and keeps the 4-byte header in each packet; the QZ separator reads 32-bit
// lengths and hands the 6-byte header out as an item of its own before the body.
#ifndef ORVEX_STREAMSVR_STREAMSEPARATOR_H
#define ORVEX_STREAMSVR_STREAMSEPARATOR_H

#include "Memory/SharedPtr.h"
#include "StreamSvr/MediaFrame.h"

namespace Orvex {
namespace StreamSvr {

class IStreamSeparator {
public:
  enum {
    bufferSize = 32768, // the receive buffer holds one byte more for a terminating zero
    maxOutput = 32,
    emptyMarker = -2, // channel and length of an empty item
    // A QZ packet is a QZAV frame; a peer announcing more than this is refused rather than
    // making the server allocate whatever it names.
    maxQzPacket = 16 * 1024 * 1024
  };

  struct OutputItem {
    CMediaFrame frame;
    int channel = emptyMarker;
    int length = emptyMarker;

    bool empty() const { return length == emptyMarker && channel == emptyMarker; }
    void clear() {
      frame = CMediaFrame();
      channel = emptyMarker;
      length = emptyMarker;
    }
  };

  struct SeparatorStatus {
    SeparatorStatus();
    char buffer[bufferSize + 1];
    int m_recv_len;
    OutputItem output[maxOutput];
    int outputCount;
    // A packet announced longer than what has arrived: its frame holds the bytes so far.
    OutputItem pending;
  };
  typedef Memory::TSharedPtr<SeparatorStatus> StatusPtr;

  IStreamSeparator();
  virtual ~IStreamSeparator();
  // Adds received bytes (already written into the free part of the buffer) and separates: the
  // number of items produced, 0 when no unit is complete, -1 on a stream error.
  virtual int separate(int received) = 0;

  // The free part of the receive buffer and its size; null (length 0) when none is free.
  char* GetBuffer(int& length);
  // The items of the last separation, valid until the next one.
  OutputItem* getOutput(int& count);
  StatusPtr getStatus() const { return m_status; }
  // Shares another separator's state (buffered bytes, a half-received packet): 0, or -1 for null.
  int setStatus(const StatusPtr& status);

  IStreamSeparator(const IStreamSeparator&) = delete;
  IStreamSeparator& operator=(const IStreamSeparator&) = delete;

protected:
  // A step of the cutting at pos: done (go on), other (not taken here), wait (for more bytes)
  // or failed (the stream is broken).
  enum Step { stepDone, stepOther, stepWait, stepFailed };
  // The frame shared by both: bound check, output reset, cutting, compaction.
  int separateCommon(int received, bool qz);
  // What both take: the rest of a pending packet, or an RTSP message.
  Step commonStep(int& pos, int& count);
  // Anything else at pos: the separator's own interleaved packets, or bytes it cannot place.
  virtual Step ownUnit(int& pos, int& count) = 0;

  // Helpers of the cutting.
  bool emit(const CMediaFrame& frame, int channel, int length, int& count);
  bool outputFull() const;
  // Feeds the pending packet from buf; returns the bytes taken, or -1 when the packet is still short
  // (all of avail taken).
  int feedPending(const char* buf, int avail, int& count);
  // An RTSP message at buf: its total length when whole, 0 when more bytes are needed, -1 when its
  // Content-Length is malformed or cannot fit the buffer.
  int rtspMessageLength(const char* buf, int avail) const;
  bool emitRtspMessage(const char* buf, int total, int& count);
  static bool startsWithRtspMethod(const char* buf, int avail);

  StatusPtr m_status;
};

class CRtspSeparator : public IStreamSeparator {
public:
  CRtspSeparator();
  ~CRtspSeparator() override;
  int separate(int received) override;

protected:
  Step ownUnit(int& pos, int& count) override;
};

class CQZSeparator : public IStreamSeparator {
public:
  CQZSeparator();
  ~CQZSeparator() override;
  int separate(int received) override;

protected:
  Step ownUnit(int& pos, int& count) override;
};

} // namespace StreamSvr
} // namespace Orvex

#endif
