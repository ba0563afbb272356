// What a live source needs of the device encoders: start and stop delivering frames to a
// procedure, and a key frame on request. The components are looked up as "DevVideoEnc" and
// "DevAudioEnc"; their objects implement these operations.
#ifndef ORVEX_MEDIA_DEVENCODER_H
#define ORVEX_MEDIA_DEVENCODER_H

#include "Infra/Function.h"
#include "Manager/DeviceComponents.h"
#include "Memory/Packet.h"

namespace Orvex {
namespace Media {

// Frames of one encoder: a packet whose attribute record names the media kind, frame type,
// scalable layer and stamp.
typedef Infra::TFunction1<void, Memory::CPacket&> VideoEncProc;
// (index of the audio input that produced the frame, packet)
typedef Infra::TFunction2<void, int, Memory::CPacket&> AudioEncProc;

// Byte of the attribute record that carries the scalable-coding layer of a video frame.
enum { attrScalableLayer = 22 };

class IDevVideoEncoder : public IDevVideoEnc {
public:
  virtual bool start(const VideoEncProc& proc) = 0;
  virtual bool stop(const VideoEncProc& proc) = 0;
  // 1 when the next frame will be a key frame.
  virtual int setIFrame() = 0;
};

class IDevAudioEncoder : public IDevAudioEnc {
public:
  virtual bool start(const AudioEncProc& proc) = 0;
  virtual bool stop(const AudioEncProc& proc) = 0;
};

} // namespace Media
} // namespace Orvex

#endif
