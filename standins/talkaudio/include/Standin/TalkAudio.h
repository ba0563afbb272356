// The talk audio of a device, for a machine without its sound hardware. The "DevAudioEnc" talk
// stream (stream type 5, channel 0) reads 16-bit little-endian mono PCM at 8000 Hz from a file, over
// and over (silence without one), and delivers it as QZAV audio frames of G.711 A-law, one per
// frame period. The decode devices of "AudioDec" take QZAV audio frames of G.711 A-law or mu-law
// and append the 16-bit samples they decode to a file (or drop them without one).
#ifndef ORVEX_STANDIN_TALKAUDIO_H
#define ORVEX_STANDIN_TALKAUDIO_H

#include <cstdint>
#include <string>
#include <vector>

namespace Orvex {
namespace Standin {

struct TalkAudioSettings {
  std::string source; // PCM the talk stream sends; empty: silence
  std::string sink;   // where decoded PCM is appended; empty: dropped
  int frameMs = 40;   // audio per frame (and pause between two frames)
};

// Registers "AudioDec" and the talk stream of "DevAudioEnc" (class "Local"); the other stream types
// stay with the "DevAudioEnc" factory registered before, if any. Replaces earlier settings.
void registerTalkAudio(const TalkAudioSettings& settings);
void unregisterTalkAudio();

// One QZAV audio frame of G.711 A-law (8000 Hz, mono) with these codes as its body.
std::vector<uint8_t> qzavAlawFrame(const std::vector<uint8_t>& codes, uint32_t sequence);
// The body of a QZAV audio frame of G.711 decoded to 16-bit samples; false for anything else.
bool decodeQzavG711(const uint8_t* data, int length, std::vector<int16_t>& samples);

} // namespace Standin
} // namespace Orvex

#endif
