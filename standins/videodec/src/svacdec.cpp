// The SVAC decoder library: frames carry raw pictures (RawPicture.h, magic "SVRP"), scrambled
// with the stream's key when the frame says so, with optional side data.
#include "RawPicture.h"
#include "VideoDecoderLibs.h"

#include <new>
#include <vector>

using namespace StandinDecode;

namespace {

// Turns raw payloads into pictures in memory the instance owns, undoing the XOR with the stored
// key where a frame asks for it. A key must therefore be set before the first scrambled frame. The
// planes handed out point into the instance, so they hold only until the next decode that gets
// past its checks, or until close.
struct SvacInstance
{
    int32_t maxWidth = 0;
    int32_t maxHeight = 0;
    std::vector<uint8_t> key;
    std::vector<uint8_t> planes; // the library's own picture memory
};

bool g_failOpen = false;
// Lines of the library's picture memory are longer than the picture's.
const int32_t kExtraPitch = 16;

} // namespace

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT int QZ_SVAC_Dec_GetCPUCaps(void) { return 1; }
EXPORT int QZ_SVAC_Dec_Init(int) { return 0; }
EXPORT int QZ_SVAC_Dec_DeInit(void) { return 0; }
EXPORT int QZ_SVAC_Dec_GetVersion(void) { return 0x0100; }

EXPORT void* QZ_SVAC_Dec_Open(const int32_t* params)
{
    if (!params || g_failOpen || params[0] <= 0 || params[1] <= 0)
        return nullptr;
    SvacInstance* s = new (std::nothrow) SvacInstance;
    if (s)
    {
        s->maxWidth = params[0];
        s->maxHeight = params[1];
    }
    return s;
}

EXPORT int QZ_SVAC_Dec_Close(void* decoder)
{
    delete static_cast<SvacInstance*>(decoder);
    return 0;
}

EXPORT int QZ_SVAC_Set_Key(void* decoder, const uint8_t* key, int length)
{
    SvacInstance* s = static_cast<SvacInstance*>(decoder);
    if (!s || !key || length <= 0)
        return -1;
    // The key is copied, so the caller may free its own. A refused call leaves the earlier key in
    // place.
    s->key.assign(key, key + length);
    return 0;
}

EXPORT int QZ_SVAC_Dec_Decode(void* decoder, const SVAC_DEC_INPUT* input, SVAC_PICTURE* picture, uint8_t* sideData)
{
    SvacInstance* s = static_cast<SvacInstance*>(decoder);
    RawPicture raw;
    if (!s || !input || !picture || !parseRawPicture("SVRP", input->data, input->length, &raw))
        return -1;
    if (raw.width > s->maxWidth || raw.height > s->maxHeight || (raw.flags & RAW_FIELDS))
        return -1;
    // Without this check the key index below would be a remainder by zero.
    if ((raw.flags & RAW_SCRAMBLED) && s->key.empty())
        return -1;
    const int32_t w = raw.width, h = raw.height;
    const int32_t strides[3] = {w + kExtraPitch, w / 2 + kExtraPitch, w / 2 + kExtraPitch};
    const int32_t rows[3] = {h, h / 2, h / 2};
    // Twice the luma plane is enough for all three. For 4 x 2 the strides are 20, 18 and 18, so
    // the planes take 40 + 18 + 18 = 76 of the 80 bytes.
    s->planes.assign(size_t(strides[0]) * size_t(h) * 2, 0);
    size_t offset = 0, at = 0;
    for (int p = 0; p < 3; ++p)
    {
        picture->planes[p] = s->planes.data() + offset;
        picture->strides[p] = strides[p];
        const int32_t cols = p ? w / 2 : w;
        for (int y = 0; y < rows[p]; ++y)
            for (int x = 0; x < cols; ++x, ++at)
            {
                uint8_t b = raw.picture[at];
                // The key position follows the packed source and runs on across lines and planes,
                // not counting the padding. With a 3-byte key and a 4 x 2 picture, the second
                // plane starts at byte 8 and so with key byte 8 % 3 = 2.
                if (raw.flags & RAW_SCRAMBLED)
                    b ^= s->key[at % s->key.size()];
                picture->planes[p][size_t(y) * size_t(strides[p]) + size_t(x)] = b;
            }
        offset += size_t(strides[p]) * size_t(rows[p]);
    }
    picture->width = w;
    picture->height = h;
    picture->flag = 1;
    if (sideData)
    {
        // The whole block is cleared first, so the caller's buffer must have kSvacSideDataSize
        // bytes even when the frame brings no side data; the length then reads 0.
        std::memset(sideData, 0, size_t(kSvacSideDataSize));
        if ((raw.flags & RAW_SIDE_DATA) && raw.sideLength > 0)
        {
            // Four bytes are kept for the length in front, and longer side data is cut to what
            // remains.
            const int32_t n = raw.sideLength < kSvacSideDataSize - 4 ? raw.sideLength : kSvacSideDataSize - 4;
            const uint32_t word = uint32_t(n);
            std::memcpy(sideData, &word, 4);
            std::memcpy(sideData + 4, raw.side, size_t(n));
        }
    }
    return 1;
}

// Pictures come out with their frames: none is ever held back.
EXPORT int QZ_SVAC_Get_LastFrame(void*, int, SVAC_PICTURE* picture)
{
    if (picture)
        picture->flag = 0;
    return -1;
}

EXPORT int VDEC_StandinControl(const char* key, int value)
{
    if (!key || std::strcmp(key, "fail-open") != 0)
        return 0;
    // Only later opens look at this switch; decoders already open carry on.
    g_failOpen = value != 0;
    return 1;
}
