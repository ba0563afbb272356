// A decoded picture or audio block on its way from the decoders through the play graph to the
// pacer. The decoders fill them; the engine carries the fields it does not read along unchanged.
#ifndef VIDREL_PLAYMETHOD_DECODEDMEDIA_H
#define VIDREL_PLAYMETHOD_DECODEDMEDIA_H

#include <cstddef>
#include <cstdint>

namespace Vidrel {

// Planar YUV 4:2:0 picture; plane 0 is luma.
struct DecodedPicture
{
    uint8_t* planes[3];
    int32_t strides[3];
    int32_t widths[3];
    int32_t heights[3];
    int32_t isUseful;      // non-zero when the decode produced a picture
    int32_t index;         // reference buffer holding the picture, -1 when none
    int32_t decoderFields[7];
};

struct DecodedAudio
{
    int32_t engineFields[9];
    uint8_t* data;         // PCM
    int32_t capacity;      // bytes
    int32_t length;        // bytes
    int32_t sampleRate;
    int32_t bitsPerSample;
    int32_t channels;
    uint16_t curChannel;   // from the frame information
    uint16_t totalChannels;
    int32_t catchUp;       // 1 asks the output to keep its latency short
};

// A picture packed into one buffer: Y, U and V one after another, each line only its width.
class CYuvConvert
{
public:
    CYuvConvert();
    virtual ~CYuvConvert();
    CYuvConvert(const CYuvConvert&) = delete;
    CYuvConvert& operator=(const CYuvConvert&) = delete;

    // 1; 0 when the buffer cannot be allocated or a plane cannot be read (the buffer is then
    // released). The buffer is made anew only when the packed size changes.
    int Convert(const DecodedPicture* picture);

    const uint8_t* GetBuffer() const { return m_buffer; }
    size_t GetSize() const { return m_size; }
    int32_t GetWidth() const { return m_width; }
    int32_t GetHeight() const { return m_height; }

private:
    void release();

    uint8_t* m_buffer;
    size_t m_size;
    int32_t m_width;  // luma
    int32_t m_height;
};

} // namespace Vidrel

#endif
