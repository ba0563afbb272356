// The voice codec kit compiled into the playback library (and exported by it). A frame is a 4-byte
// header (0x00, 0x01, payload length in 16-bit words, 0x00) and its payload, by mode:
// 2 G.711 A-law, 3 G.711 mu-law, 4 IMA ADPCM (a 4-byte state header, first sample and step index,
// then codes, low nibble first).
#ifndef HIVOICE_HIVOICE_H
#define HIVOICE_HIVOICE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HI_VOICE_API __attribute__((visibility("default")))

enum
{
    HI_VOICE_MODE_G711A = 2,
    HI_VOICE_MODE_G711U = 3,
    HI_VOICE_MODE_ADPCM = 4
};

// Samples of one frame the encoder takes at most.
#define HI_VOICE_MAX_FRAME_SAMPLES 480
#define HI_VOICE_HEADER_BYTES 4

typedef struct HI_VOICE_STATE {
    int32_t mode;       // 0 until reset
    int32_t predictor;  // IMA
    int32_t index;
    int32_t reserved;
} HI_VOICE_STATE;

// 0, or -1 for a null state or an unknown mode.
HI_VOICE_API int HI_VOICE_DecReset(HI_VOICE_STATE* state, int mode);
HI_VOICE_API int HI_VOICE_EncReset(HI_VOICE_STATE* state, int mode);
// Decodes the frame at `frame` into 16-bit samples; *count receives their number. 0, or -1 for a
// null argument, a state not reset or a frame whose header is wrong.
HI_VOICE_API int HI_VOICE_DecodeFrame(HI_VOICE_STATE* state, const uint8_t* frame, int16_t* samples, int16_t* count);
// Encodes *length samples (at most HI_VOICE_MAX_FRAME_SAMPLES) into one frame; *length receives its
// bytes. 0, or -1.
HI_VOICE_API int HI_VOICE_EncodeFrame(HI_VOICE_STATE* state, const int16_t* samples, uint8_t* frame, int16_t* length);

// The whole frame's bytes as its header gives them; 0 when `available` bytes do not hold it.
static inline int HI_VOICE_FrameBytes(const uint8_t* frame, int available)
{
    if (!frame || available < HI_VOICE_HEADER_BYTES || frame[0] != 0x00 || frame[1] != 0x01)
        return 0;
    const int bytes = HI_VOICE_HEADER_BYTES + 2 * frame[2];
    return bytes <= available ? bytes : 0;
}

#ifdef __cplusplus
}
#endif

#endif
