// "DevVideoEnc" and "DevAudioEnc" components that loop a QZAV recording as a live channel: the
// video encoder delivers the recording's video and private frames, the audio encoder its audio
// frames, each paced on its own thread, from the start again at the end of the file.
#ifndef ORVEX_STANDIN_LOOPENCODER_H
#define ORVEX_STANDIN_LOOPENCODER_H

#include <chrono>
#include <memory>
#include <string>

#include "Media/DevEncoder.h"

namespace Orvex {
namespace Standin {

// The clock a loop keeps its frame times by; tests give their own to run a long stretch at once.
class LoopClock {
public:
  typedef std::chrono::steady_clock::time_point Time;
  virtual ~LoopClock() {}
  virtual Time now() = 0;
  // Returns once `until` has come; the loop looks at its stop request after each return, so a
  // clock should not sleep long past it.
  virtual void sleepUntil(Time until) = 0;
};

struct LoopEncoderSettings {
  std::string recording;   // the .dav file every channel loops
  int intervalMs = 40;     // frame n is due n x intervalMs after the first and stamped so
  std::shared_ptr<LoopClock> clock; // null: the steady clock
  int channels = 1;        // channels counted from 0 that have encoders
  int streamTypes = 2;     // stream types 0..n-1 that have encoders
  bool audio = true;       // whether "DevAudioEnc" answers
};

// Registers both factories (class "Local") with the settings; replaces earlier settings.
void registerLoopEncoders(const LoopEncoderSettings& settings);
void unregisterLoopEncoders();

// Whether the recording holds audio frames; a channel without them should leave settings.audio off,
// or a live source waits for audio that never comes.
bool recordingHasAudio(const std::string& recording);

} // namespace Standin
} // namespace Orvex

#endif
