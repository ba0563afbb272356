// The frame payload of our SVAC and H.26L libraries: there is no decoder for those formats on this
// machine, so their frames carry raw pictures behind a small header (little-endian):
//   0  magic (4 bytes)   4  flags   5  0   6  width (16-bit)   8  height (16-bit)
//   10 side-data length (16-bit)   12 side data, then the picture (planar 4:2:0, or for a field
//   picture the first field's three planes, then the second field's)
#ifndef STANDINS_VIDEODEC_RAWPICTURE_H
#define STANDINS_VIDEODEC_RAWPICTURE_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace StandinDecode {

enum
{
    RAW_SCRAMBLED = 1, // picture bytes XOR the stream's key
    RAW_SIDE_DATA = 2,
    RAW_FIELDS = 4,
    kRawHeader = 12
};

struct RawPicture
{
    uint8_t flags = 0;
    int32_t width = 0;
    int32_t height = 0;
    const uint8_t* side = nullptr;
    int32_t sideLength = 0;
    const uint8_t* picture = nullptr;
    size_t pictureLength = 0;
};

inline size_t rawPictureSize(int32_t width, int32_t height)
{
    return size_t(width) * size_t(height) + 2 * size_t(width / 2) * size_t(height / 2);
}

// False for a payload that is not one whole picture of the magic.
inline bool parseRawPicture(const char* magic, const uint8_t* data, int32_t length, RawPicture* out)
{
    if (!data || length < kRawHeader || std::memcmp(data, magic, 4) != 0)
        return false;
    out->flags = data[4];
    out->width = data[6] | data[7] << 8;
    out->height = data[8] | data[9] << 8;
    out->sideLength = data[10] | data[11] << 8;
    if (out->width < 2 || out->height < 2 || (out->width & 1) || (out->height & ((out->flags & RAW_FIELDS) ? 3 : 1)))
        return false;
    out->side = data + kRawHeader;
    out->picture = out->side + out->sideLength;
    out->pictureLength = rawPictureSize(out->width, out->height);
    return size_t(length) == size_t(kRawHeader) + size_t(out->sideLength) + out->pictureLength;
}

} // namespace StandinDecode

#endif
