// The G.723.1 decoder kit compiled into the playback library: create, decode and release. Frames
// are 24 bytes (6.3 kbit/s), 20 bytes (5.3 kbit/s), 4 bytes (silence description) or 1 byte (not
// transmitted), told by the low two bits of their first byte; each decodes to 240 samples at 8 kHz.
#ifndef G7231KIT_G7231KIT_H
#define G7231KIT_G7231KIT_H

#include "audiocodecs/AudioCodecLibs.h"

#ifdef __cplusplus
extern "C" {
#endif

// 0 with a new context stored; -1 for a null address, -2 when no decoder can be made.
int G7231_DecCreate(void** context);
// Decodes every frame of the data. On entry the record's length field holds the room at its PCM
// pointer; decoding stops with -3 before the samples would not fit. 0 on success with the length
// set; -1 for a null argument or an empty frame, -2 when a frame is cut short or does not decode.
int G7231_Decode(void* context, const unsigned char* data, int length, AUDIO_DEC_OUTPUT* out);
// 0 after releasing the context and clearing the caller's pointer; -1 for a null context.
int G7231_DecRelease(void** context);

#ifdef __cplusplus
}
#endif

#endif
