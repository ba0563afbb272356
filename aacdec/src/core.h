// The decoding core under the library layer: ADTS and ADIF framing done here,
// AAC-LC decoding of one raw data block at a time done by libavcodec's
// decoder. SBR and parametric stereo are never applied.
#ifndef AACDEC_CORE_H
#define AACDEC_CORE_H

#include <cstdint>

namespace sonlet {

// Outcomes of one decode attempt.
enum CoreOutcome : int {
    kCoreOk = 0,
    kCoreUnderflow = -1,
    kCoreMissingState = -2,
    kCoreBadAdtsHeader = -3,
    kCoreBadAdifHeader = -4,
    kCoreInvalidFrame = -5,
    kCoreUnsupported = -6,    // not AAC LC, or a channel count other than 1 or 2
    kCoreDecoderFailure = -7  // the decoder failed for another reason
};

enum CoreFormat : int { kFormatUndecided = 0, kFormatAdts = 1, kFormatAdif = 2 };

struct PceElement {
    uint8_t flag;  // is_cpe, or is_ind_sw for coupling elements
    uint8_t tag;
};

// Program config element as an ADIF header carries it.
struct Pce {
    int tag, objectType, sampleRateIndex;
    int numFront, numSide, numBack, numLfe, numAssoc, numCc;
    int monoMixdown, monoMixdownElement;
    int stereoMixdown, stereoMixdownElement;
    int matrixMixdown, matrixMixdownIndex, pseudoSurround;
    PceElement front[15], side[15], back[15], cc[15];
    uint8_t lfe[3], assoc[7];
};

struct CoreConfig {
    int objectType;       // audio object type, 2 = AAC LC
    int sampleRateIndex;
    int channelConfig;    // 0: the program config element gives the channels
    int channels;
    Pce pce;
};

// Per-stream state; all zero at creation.
struct CoreState {
    int format;          // CoreFormat
    int blocksLeft;      // raw data blocks still to come in the current ADTS frame
    int frameLength;     // bytes of the ADTS frame being decoded
    int channels;        // last frame decoded
    int sampleRate;
    int profile;
    int tnsUsed;         // not reported by this decoder: stay 0
    int pnsUsed;
    int bitRate;
    uint32_t frameCount;
    int adifHeaderRead;
    int adifBroken;
    int adifBitRate;
    // the ADTS frame being decoded
    int frameChannels;
    int frameSampleRate;
    int frameBitRate;
};

struct FrameInfo {
    int bitRate;
    int channels;
    int coreSampleRate;
    int outputSampleRate;
    int bitsPerSample;
    int outputSamples;
    int profile;
    int tnsUsed;
    int pnsUsed;
};

struct CoreWork;  // working storage: the decoder contexts

// Nullptr when an allocation fails.
CoreWork* coreWorkCreate();
void coreWorkDestroy(CoreWork* work);

// Decodes one raw data block at *pos (with *left bytes held from there) into
// pcm (channels * 1024 native-endian int16, any alignment). On success moves
// *pos and lowers *left past what was used. Every sync search writes *skip.
int coreDecodeFrame(CoreState* state, CoreWork* work, const uint8_t** pos, int* left,
                    uint8_t* pcm, int32_t* skip);

void coreFrameInfo(const CoreState* state, FrameInfo* info);

}  // namespace sonlet

#endif
