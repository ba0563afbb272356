// Open parameters: kind (3 = TIFF), width, height, then values this layer accepts as given.
// Start fills the output record with the file's bytes, owned by the handle until Close.
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

// Converts planar 4:2:0 YUV pictures to uncompressed RGB TIFF files held in memory. Open checks
// the kind and size and allocates an Encoder, Start lays out header, tag directory and pixels in
// that encoder's buffer, and Close deletes it. Every Start refills the same buffer, so a result
// must be used or copied before the next Start or Close on its handle.
#define QZS_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct OpenParam
{
    int32_t values[8];
};
struct Input
{
    // Y, U and V, read as rows of w, w / 2 and w / 2 bytes with no padding between them.
    const uint8_t* planes[3];
    int32_t reserved;
};
struct Output
{
    uint8_t* data;
    int32_t word;
    int32_t length;
};

struct Encoder
{
    int width;
    int height;
    std::vector<uint8_t> file;
};

void put16(std::vector<uint8_t>& v, size_t at, unsigned x)
{
    v[at] = uint8_t(x);
    v[at + 1] = uint8_t(x >> 8);
}
void put32(std::vector<uint8_t>& v, size_t at, uint32_t x)
{
    for (int i = 0; i < 4; ++i)
        v[at + i] = uint8_t(x >> (8 * i));
}

uint8_t clamp(int v) { return uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v)); }

} // namespace

QZS_EXPORT void* QZS_Packet_Open(OpenParam* param)
{
    if (!param || param->values[0] != 3 || param->values[1] <= 0 || param->values[2] <= 0 ||
        param->values[1] > 32767 || param->values[2] > 32767)
        return nullptr;
    Encoder* e = new (std::nothrow) Encoder;
    if (!e)
        return nullptr;
    e->width = param->values[1];
    e->height = param->values[2];
    return e;
}

QZS_EXPORT int QZS_Packet_Start(void* handle, Input* in, Output* out)
{
    Encoder* e = static_cast<Encoder*>(handle);
    if (!e || !in || !out || !in->planes[0] || !in->planes[1] || !in->planes[2])
        return -1;
    const int w = e->width, h = e->height, cw = w / 2, ch = h / 2;
    const size_t pixels = size_t(w) * h * 3;
    const int entries = 10;
    // The directory takes 2 + 10 * 12 + 4 = 126 bytes after the 8-byte header, so the bit depths
    // start at 134 and the pixels at 140. Its last four bytes keep the zero from assign, which
    // tells readers that no further directory follows.
    const size_t ifd = 8, ifdSize = 2 + size_t(entries) * 12 + 4;
    const size_t bitsAt = ifd + ifdSize, dataAt = bitsAt + 6;
    try
    {
        e->file.assign(dataAt + pixels, 0);
    }
    catch (const std::bad_alloc&)
    {
        return -1;
    }
    std::vector<uint8_t>& f = e->file;
    f[0] = 'I';
    f[1] = 'I';
    put16(f, 2, 42);
    put32(f, 4, uint32_t(ifd));
    put16(f, ifd, entries);
    struct Tag
    {
        uint16_t tag, type;
        uint32_t count, value;
    };
    // TIFF wants the entries in ascending tag order. Tag 258 has three 16-bit values, too many for
    // the four-byte value field, so it holds their offset instead.
    const Tag tags[entries] = {
        {256, 4, 1, uint32_t(w)},      {257, 4, 1, uint32_t(h)},        {258, 3, 3, uint32_t(bitsAt)},
        {259, 3, 1, 1},                {262, 3, 1, 2},                  {273, 4, 1, uint32_t(dataAt)},
        {277, 3, 1, 3},                {278, 4, 1, uint32_t(h)},        {279, 4, 1, uint32_t(pixels)},
        {284, 3, 1, 1},
    };
    for (int i = 0; i < entries; ++i)
    {
        const size_t at = ifd + 2 + size_t(i) * 12;
        put16(f, at, tags[i].tag);
        put16(f, at + 2, tags[i].type);
        put32(f, at + 4, tags[i].count);
        if (tags[i].type == 3 && tags[i].count == 1)
            put16(f, at + 8, tags[i].value);
        else
            put32(f, at + 8, tags[i].value);
    }
    put16(f, bitsAt, 8);
    put16(f, bitsAt + 2, 8);
    put16(f, bitsAt + 4, 8);
    uint8_t* o = &f[dataAt];
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
        {
            // With an odd size the last column or row reuses the last chroma sample: width 5 gives
            // cw = 2, and x = 4 takes column 1 rather than 2.
            const int cx = cw ? (x / 2 < cw ? x / 2 : cw - 1) : 0, cy = ch ? (y / 2 < ch ? y / 2 : ch - 1) : 0;
            // Video range is stretched to full range: Y = 235 with neutral chroma gives (298 * 219
            // + 128) >> 8 = 255.
            const int Y = in->planes[0][size_t(y) * w + x] - 16;
            const int U = cw && ch ? in->planes[1][size_t(cy) * cw + cx] - 128 : 0;
            const int V = cw && ch ? in->planes[2][size_t(cy) * cw + cx] - 128 : 0;
            *o++ = clamp((298 * Y + 409 * V + 128) >> 8);
            *o++ = clamp((298 * Y - 100 * U - 208 * V + 128) >> 8);
            *o++ = clamp((298 * Y + 516 * U + 128) >> 8);
        }
    out->data = f.data();
    out->word = 0;
    out->length = int32_t(f.size());
    return 0;
}

QZS_EXPORT int QZS_Packet_Close(void* handle)
{
    delete static_cast<Encoder*>(handle);
    return 0;
}
