// The video decoders behind one interface: each a thin wrapper around a decoder library loaded
// at run time from the playback library's folder (FFmpeg's libavcodec by its system name), which
// turns the decode records into the library's calls.
#ifndef VIDREL_MEDIA_VIDEODECODERS_H
#define VIDREL_MEDIA_VIDEODECODERS_H

#include "MediaServices.h"
#include "VideoDecoderLibs.h"

#include <cstdint>
#include <memory>
#include <vector>

// Forward declarations are enough for the FFmpeg types, because FFmpegDecoder below keeps only
// pointers to them.
struct AVCodecContext;
struct AVCodec;
struct AVFrame;
struct AVPacket;

namespace Vidrel {
namespace Media {

// Width, height and encode type, as the decoding front hands them to Open.
struct VideoOpenParams
{
    int32_t width;
    int32_t height;
    int32_t encodeType;
};

// Common interface of the decoders. A decoder does its work in either Decode or DecodeEx: one that
// overrides Decode is reached through the default DecodeEx, while one that overrides DecodeEx
// makes Decode return -1. Calling DecodeEx therefore works for both kinds, and calling Decode
// directly does not.
class IVideoDecode
{
public:
    // Virtual, so that deleting a decoder through an IVideoDecode pointer runs the destructor of
    // the real class.
    virtual ~IVideoDecode() {}
    virtual int Open(const VideoOpenParams* params) = 0;
    // Falls back to Decode and leaves info untouched, so a caller that reads info must fill it
    // beforehand or know that the decoder overrides this method.
    virtual int DecodeEx(DEC_INPUT_PARAM* input, DecodedPicture* picture, VideoDecodeInfo* info)
    {
        (void)info;
        return Decode(input, picture);
    }
    virtual int Decode(DEC_INPUT_PARAM* input, DecodedPicture* picture) = 0;
    virtual int Close() = 0;
    virtual int GetLastFrame(DecodedPicture* picture, int flag) = 0;
    // Decoders without thread control accept the count and drop it. The result is 0 all the same,
    // so it does not prove that the count took effect.
    virtual int SetThreadNum(int count)
    {
        (void)count;
        return 0;
    }
    // Pure virtual, unlike the two setters around it, so a decoder has to answer for keys
    // explicitly. Those that take none return -1 rather than report a success that would hide
    // undecodable input.
    virtual int SetKey(const uint8_t* key, int length) = 0;
    virtual int SetStrategy(int value)
    {
        (void)value;
        return 0;
    }
};

// Works through Decode and is the one class here that overrides both SetThreadNum and SetStrategy.
class H264VideoDecoder : public IVideoDecode
{
public:
    H264VideoDecoder();
    ~H264VideoDecoder() override;
    int Open(const VideoOpenParams* params) override;
    int Decode(DEC_INPUT_PARAM* input, DecodedPicture* picture) override;
    int Close() override;
    int GetLastFrame(DecodedPicture* picture, int flag) override;
    int SetThreadNum(int count) override;
    int SetKey(const uint8_t*, int) override { return -1; }
    int SetStrategy(int value) override;
    int GetThreadNum() const { return m_nThreadNum; }

private:
    // Opaque handle of the decoder library. Being a raw pointer it is not released by itself, so
    // its release has to be paired by hand with its creation.
    void* m_hDecoder;
    int32_t m_nThreadNum;
    int32_t m_nStrategy;
};

// Keeps the inherited SetStrategy, so a strategy value is accepted with 0 and has no effect here.
class H265VideoDecoder : public IVideoDecode
{
public:
    H265VideoDecoder();
    ~H265VideoDecoder() override;
    int Open(const VideoOpenParams* params) override;
    int Decode(DEC_INPUT_PARAM* input, DecodedPicture* picture) override;
    int Close() override;
    int GetLastFrame(DecodedPicture* picture, int flag) override;
    int SetThreadNum(int count) override;
    int SetKey(const uint8_t*, int) override { return -1; }
    int GetThreadNum() const { return m_nThreadNum; }

private:
    void* m_hDecoder;
    int32_t m_nThreadNum;
};

// Has neither a last frame nor a key to offer: both calls return -1 and leave their arguments
// untouched.
class MjpegDecode : public IVideoDecode
{
public:
    MjpegDecode();
    ~MjpegDecode() override;
    int Open(const VideoOpenParams* params) override;
    int Decode(DEC_INPUT_PARAM* input, DecodedPicture* picture) override;
    int Close() override;
    int GetLastFrame(DecodedPicture*, int) override { return -1; }
    int SetKey(const uint8_t*, int) override { return -1; }

private:
    void* m_hDecoder;
};

class Mpeg4Decoder : public IVideoDecode
{
public:
    Mpeg4Decoder();
    ~Mpeg4Decoder() override;
    int Open(const VideoOpenParams* params) override;
    int Decode(DEC_INPUT_PARAM* input, DecodedPicture* picture) override;
    int Close() override;
    int GetLastFrame(DecodedPicture*, int) override { return -1; }
    int SetKey(const uint8_t*, int) override { return -1; }

private:
    void* m_hDecoder;
};

// Works through DecodeEx and has a SetKey of its own, where the other decoders here refuse a key.
class CQZSvacDecode : public IVideoDecode
{
public:
    CQZSvacDecode();
    ~CQZSvacDecode() override;
    int Open(const VideoOpenParams* params) override;
    int DecodeEx(DEC_INPUT_PARAM* input, DecodedPicture* picture, VideoDecodeInfo* info) override;
    // Refuses the plain call, since the work is done in DecodeEx, which also receives the info
    // record.
    int Decode(DEC_INPUT_PARAM*, DecodedPicture*) override { return -1; }
    int Close() override;
    int GetLastFrame(DecodedPicture* picture, int flag) override;
    int SetKey(const uint8_t* key, int length) override;

private:
    void* m_pDecode;
};

class H26LDecoder : public IVideoDecode
{
public:
    enum
    {
        // 12 * 1048576 is 12582912 bytes, or 12 MiB. As an enumerator it is a compile-time
        // constant that needs no definition in a source file.
        kWorkAreaSize = 12 * 1048576
    };
    H26LDecoder();
    ~H26LDecoder() override;
    int Open(const VideoOpenParams* params) override;
    int DecodeEx(DEC_INPUT_PARAM* input, DecodedPicture* picture, VideoDecodeInfo* info) override;
    int Decode(DEC_INPUT_PARAM*, DecodedPicture*) override { return -1; }
    int Close() override;
    int GetLastFrame(DecodedPicture*, int) override { return -1; }
    int SetKey(const uint8_t*, int) override { return -1; }

private:
    int32_t m_nWidth;
    int32_t m_nHeight;
    int32_t m_bOpened;
    void* m_hDecoder;
    // Owned by the decoder and freed with delete[] when it is reset or the decoder is destroyed.
    // Holding it also makes the class non-copyable.
    std::unique_ptr<uint8_t[]> m_workArea;
};

class H264IntelDecoder : public IVideoDecode
{
public:
    H264IntelDecoder();
    ~H264IntelDecoder() override;
    int Open(const VideoOpenParams* params) override;
    int Decode(DEC_INPUT_PARAM* input, DecodedPicture* picture) override;
    int Close() override;
    int GetLastFrame(DecodedPicture* picture, int flag) override;
    int SetKey(const uint8_t*, int) override { return -1; }

private:
    void* m_pInstance;
};

class CHWDecode : public IVideoDecode
{
public:
    // Explicit, so that a plain int is not silently turned into a decoder; without an argument the
    // fast mode is off.
    explicit CHWDecode(int fastMode = 0);
    ~CHWDecode() override;
    int Open(const VideoOpenParams* params) override;
    int Decode(DEC_INPUT_PARAM* input, DecodedPicture* picture) override;
    int Close() override;
    int GetLastFrame(DecodedPicture* picture, int flag) override;
    int SetKey(const uint8_t*, int) override { return -1; }

    // The hardware test: 1 when the library loads and its test passes, -1 otherwise.
    static int TestDXVA2();

private:
    void* m_hInstance;
    int32_t m_nWidth;
    int32_t m_nHeight;
    int32_t m_bFastMode;
};

class FFmpegDecoder : public IVideoDecode
{
public:
    FFmpegDecoder();
    ~FFmpegDecoder() override;
    int Open(const VideoOpenParams* params) override;
    int DecodeEx(DEC_INPUT_PARAM* input, DecodedPicture* picture, VideoDecodeInfo* info) override;
    int Decode(DEC_INPUT_PARAM*, DecodedPicture*) override { return -1; }
    int Close() override;
    int GetLastFrame(DecodedPicture*, int) override { return -1; }
    int SetKey(const uint8_t*, int) override { return -1; }

    // The libavcodec decoder of an encode type; 0 for a type outside the table.
    static int CodecIdOf(int encodeType);

private:
    int OpenCodec(uint32_t extraData);

    // Points at libavcodec's own static description of the codec, which is never freed by its
    // users.
    const AVCodec* m_pCodec;
    // The context and the packet are raw pointers with no automatic release, so they must be given
    // back through libavcodec's own free functions and not with delete.
    AVCodecContext* m_pContext;
    AVPacket* m_pPacket;
    std::vector<uint8_t> m_input;
    int32_t m_bCodecOpen;
};

// The process-wide hardware module: the hardware decoder library, loaded once; null when it
// cannot be loaded. Shared with the DXVA2 surface renderer.
struct HardwareDecoderLibrary
{
    // Each member takes its type from the library's declaration. The operand of decltype is not
    // evaluated, so no link to the library is needed, and a changed signature shows up as a
    // compile error instead of a bad call at run time.
    decltype(&::HWDEC_TestOpenCL) TestOpenCL;
    decltype(&::HWDEC_Create) Create;
    decltype(&::HWDEC_Destroy) Destroy;
    decltype(&::HWDEC_Refresh) Refresh;
    decltype(&::HWDEC_DecodeFrame) DecodeFrame;
};
// The returned table is const and shared, so users keep the pointer without owning it and must not
// free it.
const HardwareDecoderLibrary* hardwareDecoderLibrary();

} // namespace Media
} // namespace Vidrel

#endif
