// The video decoding front of a play graph: it makes the decoder that fits each frame's encode
// type and the port's decode engine, keeps it across frames, makes it anew when the type, the
// picture size, the thread count or the stream's key-frame subtype changes or a decode fails,
// and passes the decryption key on.
#ifndef VIDREL_MEDIA_VIDEODECODE_H
#define VIDREL_MEDIA_VIDEODECODE_H

#include "Common/SFSystem.h"
#include "MediaServices.h"
#include "VideoDecode/VideoDecoders.h"

#include <memory>
#include <vector>

namespace Vidrel {
namespace Media {

// Decode engines.
enum
{
    DECODE_SW = 1,
    DECODE_HW = 2,
    DECODE_HW_FAST = 3,
    DECODE_MSDK = 4
};

// The engine's decoding front (Vidrel::CVideoDecode is what the play graph calls of it).
class CVideoDecode : public Vidrel::CVideoDecode
{
public:
    CVideoDecode();
    ~CVideoDecode() override;
    CVideoDecode(const CVideoDecode&) = delete;
    CVideoDecode& operator=(const CVideoDecode&) = delete;

    int Decode(int encodeType, DEC_INPUT_PARAM* input, DecodedPicture* picture) override;
    int DecodeEx(DEC_INPUT_PARAM* input, int encodeType, DecodedPicture* picture, VideoDecodeInfo* info) override;
    int Close() override;
    int SetResolution(int width, int height) override;
    int SetDecodeThreadNum(int count) override;
    int ThreadNumCloses(int count) override;
    int ResolutionCloses(int width, int height) override;
    int SetDecodeKey(int length, const uint8_t* key) override;
    int GetLastFrame(DecodedPicture* picture) override;
    int GetKeyFrameSubType() override;
    void SetKeyFrameSubType(int subType) override;
    int SetDecodeStrategy(int strategy) override;
    int SetDecodeEngine(int engine) override;

    // Makes the decoder for the encode type unless it is the current one (the first step of a
    // decode); 1 when a decoder is ready.
    int PrepareDecoder(int encodeType);

    // For tests.
    int GetDecodeEngine();
    int GetDecodeThreadNum();
    int GetCurrentEncodeType();
    IVideoDecode* GetDecoder() { return m_pDecoder.get(); }

private:
    int CreateDecoder(int encodeType);
    int CloseLocked();
    // Whether SetDecodeThreadNum takes the count.
    bool ThreadNumAcceptedLocked(int count) const;
    void LogFailure(int result, const DEC_INPUT_PARAM* input, const DecodedPicture* picture);

    VideoOpenParams m_openParams;
    std::unique_ptr<IVideoDecode> m_pDecoder;
    int32_t m_nDecodeEngine;
    int32_t m_nKeyFrameSubType;
    int32_t m_nEncodeType;
    int32_t m_nWidth;
    int32_t m_nHeight;
    CSFMutex m_mutex;
    int32_t m_nThreadNum;
    int32_t m_nStrategy;
    std::vector<uint8_t> m_key;
};

} // namespace Media
} // namespace Vidrel

#endif
