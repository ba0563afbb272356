// The "StreamSource" component interface: a stream of frames (a recording, a relayed device
// stream) that hands every frame to its attached delegates and, once, an empty frame when it fails
// or ends. Operations a component does not provide set the last error 0x10030010 and answer false.
#ifndef ORVEX_STREAM_STREAMSOURCECOMPONENT_H
#define ORVEX_STREAM_STREAMSOURCECOMPONENT_H

#include <json/value.h>

#include "Component/Factory.h"
#include "Component/Unknown.h"
#include "Infra/Function.h"
#include "Infra/String.h"
#include "Infra/Time.h"
#include "Memory/Packet.h"

namespace Orvex {
namespace Stream {

class IStreamSource : public Component::IUnknown {
public:
  static const char* interfaceName() { return "StreamSource"; }

  // Frames as packets with the 128-byte frame attributes; an invalid packet marks the end.
  typedef Infra::TFunction1<void, Memory::CPacket&> FrameProc;

  class IFactory : public Component::IFactoryUnknown {
  public:
    // A request by channel and time ("Channel", "VideoStream", "StartTime", "EndTime", "Count").
    virtual IStreamSource* create(const Json::Value& request, const char* maker) = 0;
    // A stream on a file.
    virtual IStreamSource* create(const Infra::flex_string<char>& fileName, const char* maker) = 0;
    // The shared live stream of a channel and stream type of the server the lookup names; this
    // default leaves the not-implemented error and gives none.
    virtual IStreamSource* getInstance(int channel, int stream, const char* protocol);
  };

  virtual bool start(const FrameProc& proc);
  virtual bool stop(const FrameProc& proc);
  virtual bool pause();
  virtual bool play();
  virtual bool setSpeed(float speed);
  // whence 0 the beginning, 2 the end.
  virtual bool seek(int64_t offset, int whence);
  virtual bool seekByTime(const Infra::CTime& time);
  virtual bool stepFrame(int count, int direction);
  virtual bool getCurrentTime(Infra::CTime& time);
  virtual bool getSpeed(float& speed);
  virtual bool getLastError(int& code);
  virtual bool setConfig(const Json::Value& config);
  virtual bool seekByOffset(int64_t offset);
  virtual bool limit(const Infra::CTime& begin, const Infra::CTime& end);
  // 0 frames keep coming, 1 the end of the stream was reached.
  virtual bool getPacketType(int& type);
  virtual bool getEncodeFormat(Json::Value& format);
  virtual bool restart();
};

} // namespace Stream
} // namespace Orvex

#endif
