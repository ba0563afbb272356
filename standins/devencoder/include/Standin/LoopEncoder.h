// "DevVideoEnc" and "DevAudioEnc" components that loop a QZAV recording as a live channel: the
// video encoder delivers the recording's video and private frames, the audio encoder its audio
// frames, each paced on its own thread, from the start again at the end of the file.
#ifndef ORVEX_STANDIN_LOOPENCODER_H
#define ORVEX_STANDIN_LOOPENCODER_H

#include <string>

#include "Media/DevEncoder.h"

namespace Orvex {
namespace Standin {

struct LoopEncoderSettings {
  std::string recording;   // the .dav file every channel loops
  int intervalMs = 40;     // pause between two delivered frames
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
