// The codecs the playback library decodes in its own code: G.711 A-law and mu-law, G.726,
// Microsoft ADPCM, 8- and 16-bit PCM and talk audio.
#ifndef VIDREL_MEDIA_AUDIOCODECS_H
#define VIDREL_MEDIA_AUDIOCODECS_H

#include "AudioDecode.h"
#include "G726Decoder.h"

namespace Vidrel {
namespace Media {

// Expands G.711 codes through the law's table: -1 for a null pointer, -2 for a count of 0 or less,
// else 1 with *bytes = 2 x count.
int g711aExpand(const uint8_t* codes, int16_t* output, int count, int* bytes);
int g711uExpand(const uint8_t* codes, int16_t* output, int count, int* bytes);

class CG711a : public ISFAudioDecode
{
public:
    int Open() override { return 1; }
    int Decode(SourceFrameInfo* frame, DecodedAudio* block) override;
    int Close() override { return 1; }
};

class CG711u : public ISFAudioDecode
{
public:
    int Open() override { return 1; }
    int Decode(SourceFrameInfo* frame, DecodedAudio* block) override;
    int Close() override { return 1; }
};

class CG726 : public ISFAudioDecode
{
public:
    CG726();
    ~CG726() override;
    int Open() override;
    int Decode(SourceFrameInfo* frame, DecodedAudio* block) override;
    int Close() override;

private:
    G726State* m_pState[2];
    int32_t m_nEncodeType;
    int32_t m_nCodeBits;
};

class CMSAdpcm : public ISFAudioDecode
{
public:
    int Open() override { return 1; }
    int Decode(SourceFrameInfo* frame, DecodedAudio* block) override;
    int Close() override { return 1; }
};

class CPCM16 : public ISFAudioDecode
{
public:
    int Open() override { return 1; }
    int Decode(SourceFrameInfo* frame, DecodedAudio* block) override;
    int Close() override { return 1; }
};

class CPCM8 : public ISFAudioDecode
{
public:
    int Open() override { return 1; }
    int Decode(SourceFrameInfo* frame, DecodedAudio* block) override;
    int Close() override { return 1; }
};

class CTalkAudio : public ISFAudioDecode
{
public:
    int Open() override;
    int Decode(SourceFrameInfo* frame, DecodedAudio* block) override;
    int Close() override;
};

} // namespace Media
} // namespace Vidrel

#endif
