// What the data sources need of the stream sources that feed them: the live and the recorded
// stream source interfaces, the event record they raise, and the procedures that make them.
// The sources themselves live with the streaming services.
#ifndef ORVEX_STREAMSVR_STREAMSOURCE_H
#define ORVEX_STREAMSVR_STREAMSOURCE_H

#include <cstdint>
#include <cstring>

#include "Infra/Function.h"
#include "Infra/Time.h"
#include "StreamSvr/MediaEventObserver.h"
#include "StreamSvr/MediaFrame.h"

namespace Orvex {
namespace StreamSvr {

// The record that travels with a stream event: an int and a text (for event 0 the SDP). Its bytes
// are also the parameter block of a transformat (a 32-bit word, then the SDP with its zero).
struct StreamEventData {
  enum { textSize = 32768 };
  int32_t value;
  char text[textSize];

  StreamEventData() : value(0) { text[0] = 0; }
  StreamEventData(int v, const char* t) { assign(v, t); }
  StreamEventData(const StreamEventData& other) { assign(other.value, other.text); }
  StreamEventData& operator=(const StreamEventData& other) {
    if (this != &other) assign(other.value, other.text);
    return *this;
  }
  // The copy stops at the buffer's end and is always zero-terminated.
  void assign(int v, const char* t) {
    value = v;
    size_t n = 0;
    if (t) {
      while (n < textSize - 1 && t[n]) ++n;
      std::memmove(text, t, n);
    }
    text[n] = 0;
  }
};

// Stream events: the numbering the media session relays (MediaEventType).
typedef Infra::TFunction2<void, int, const StreamEventData&> StreamEventProc;
// Frames of a media index (0 to 7), called on the source's own thread.
typedef Infra::TFunction2<void, int, CMediaFrame&> StreamFrameProc;

class ILiveStreamSource {
public:
  virtual ~ILiveStreamSource() {}
  virtual int init(const StreamEventProc& proc) = 0;
  virtual int start(const StreamFrameProc& proc) = 0;
  virtual int stop() = 0;
  virtual int setIFrame() = 0;
  virtual int getPacketType() = 0;
  // Fills at most count SSRCs and sets count to the number given.
  virtual int getSsrc(int* list, int* count) {
    (void)list;
    if (count) *count = 0;
    return 0;
  }
  virtual int enableOneMedia(int index) = 0;
  virtual int disableOneMedia(int index) = 0;
  // Stops and destroys the source.
  virtual void release() = 0;
};

class IVodStreamSource {
public:
  virtual ~IVodStreamSource() {}
  virtual int init(const StreamEventProc& proc) = 0;
  virtual int start(const StreamFrameProc& proc) = 0;
  virtual int stop() = 0;
  virtual int enableOneMedia(int index) { (void)index; return -1; }
  virtual int disableOneMedia(int index) { (void)index; return -1; }
  virtual void release() = 0;
  virtual int getSsrc(int* list, int* count) {
    (void)list;
    if (count) *count = 0;
    return 0;
  }
  virtual int pause() { return -1; }
  virtual int resume() { return -1; }
  // Negative speeds play backwards.
  virtual int setSpeed(float speed) { (void)speed; return -1; }
  virtual int seekByTime(const Infra::CTime& time) { (void)time; return -1; }
  virtual int stepFrame(int count, int direction) { (void)count; (void)direction; return -1; }
  virtual int getCurTime(Infra::CTime& time) { (void)time; return -1; }
  virtual int getSpeed(float& speed) { (void)speed; return -1; }
  // First and last byte offset of the file.
  virtual int getByteRange(int64_t& begin, int64_t& end) { (void)begin; (void)end; return -1; }
  virtual int getTimeRange(Infra::CTime& begin, Infra::CTime& end) { (void)begin; (void)end; return -1; }
  virtual int getDuration(int64_t& microseconds) { (void)microseconds; return -1; }
  virtual int limitByByte(int64_t begin, int64_t end) { (void)begin; (void)end; return -1; }
  virtual int limitByTime(const Infra::CTime& begin, const Infra::CTime& end) { (void)begin; (void)end; return -1; }
  virtual int getPacketType() = 0;
  // Plays again from the start after the end of the file.
  virtual bool restart() { return false; }
  virtual int getPosition(int64_t& position) { (void)position; return -1; }
  virtual int seekByByte(int64_t position) { (void)position; return -1; }
};

// Make a new stream source for a source id; null when none can be made.
typedef Infra::TFunction1<ILiveStreamSource*, const char*> LiveStreamCreateProc;
typedef Infra::TFunction1<IVodStreamSource*, const char*> VodStreamCreateProc;

} // namespace StreamSvr
} // namespace Orvex

#endif
