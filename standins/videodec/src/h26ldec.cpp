// The H.26L decoder library: frames carry raw pictures (RawPicture.h, magic "H2LP"), whole or as
// two fields. The library keeps its pictures in the work area the caller lends it at open.
#include "RawPicture.h"
#include "VideoDecoderLibs.h"

#include <new>

using namespace StandinDecode;

namespace {

// Copies raw pictures out of their payload into the work area lent at open, and answers with
// pointers into it. Opening fixes the picture size and keeps the area's address, so the caller
// must keep that memory until it has finished with the decoder and its pictures. Each successful
// start writes from the beginning of the area again, replacing the picture before it.
struct H26lInstance
{
    int32_t width = 0;
    int32_t height = 0;
    uint8_t* work = nullptr;
    size_t workSize = 0;
};

bool g_failOpen = false;

} // namespace

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT void* H26L_Dec_Open(const H26L_OPEN_RECORD* record)
{
    if (!record || g_failOpen || record->five != 5 || !record->memory.workArea || record->memory.workSize <= 0 ||
        record->width <= 0 || record->height <= 0)
        return nullptr;
    H26lInstance* h = new (std::nothrow) H26lInstance;
    if (h)
    {
        h->width = record->width;
        h->height = record->height;
        h->work = record->memory.workArea;
        h->workSize = size_t(record->memory.workSize);
    }
    return h;
}

EXPORT int H26L_Dec_Start(void* decoder, const H26L_INPUT* input, H26L_OUTPUT* output)
{
    H26lInstance* h = static_cast<H26lInstance*>(decoder);
    RawPicture raw;
    if (!h || !input || !output || !parseRawPicture("H2LP", input->data, input->length, &raw))
        return -1;
    // The size must match the one given at open exactly; a smaller picture is refused too.
    if (raw.width != h->width || raw.height != h->height)
        return -2;
    const int32_t w = raw.width, hh = raw.height;
    const bool fields = (raw.flags & RAW_FIELDS) != 0;
    const int32_t lumaStride = w + 32, chromaStride = w / 2 + 16;
    const int32_t rows = fields ? hh / 2 : hh;
    const size_t lumaSize = size_t(lumaStride) * size_t(rows);
    const size_t chromaSize = size_t(chromaStride) * size_t(rows / 2);
    const size_t pictureSize = lumaSize + 2 * chromaSize;
    // Padding counts towards the space needed. A 4 x 4 frame has strides 36 and 18, so it takes 36
    // * 4 + 2 * 18 * 2 = 216 bytes; as two fields it takes 2 * 108, the same total.
    if (pictureSize * (fields ? 2 : 1) > h->workSize)
        return -3;
    const uint8_t* from = raw.picture;
    for (int f = 0; f < (fields ? 2 : 1); ++f)
    {
        uint8_t* base = h->work + pictureSize * size_t(f);
        // Only the pointers of the kind that arrived are set, so the caller has to look at
        // fieldFlag before choosing between frame and field planes.
        uint8_t** planes = fields ? (f ? output->secondField : output->firstField) : output->frame;
        planes[0] = base;
        planes[1] = base + lumaSize;
        planes[2] = base + lumaSize + chromaSize;
        for (int p = 0; p < 3; ++p)
        {
            const int32_t cols = p ? w / 2 : w;
            const int32_t stride = p ? chromaStride : lumaStride;
            // The source is packed while the destination has padded lines, so from moves on by
            // cols and runs through all planes, and on into the second field, without being reset.
            for (int y = 0; y < (p ? rows / 2 : rows); ++y, from += cols)
                std::memcpy(planes[p] + size_t(y) * size_t(stride), from, size_t(cols));
        }
    }
    output->lumaStride = lumaStride;
    output->chromaStride = chromaStride;
    output->pictureFlag = 1;
    output->fieldFlag = fields ? 1 : 0;
    return 0;
}

EXPORT int H26L_Dec_Close(void* decoder)
{
    delete static_cast<H26lInstance*>(decoder);
    return 0;
}

EXPORT int VDEC_StandinControl(const char* key, int value)
{
    if (!key || std::strcmp(key, "fail-open") != 0)
        return 0;
    g_failOpen = value != 0;
    return 1;
}
