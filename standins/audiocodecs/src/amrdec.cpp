// AMR narrow-band decoder library over libavcodec.
#include "audiocodecs/AudioCodecLibs.h"

#include "AvDecoder.h"
#include "Export.h"
#include "FailSwitch.h"

#include <new>
#include <stdexcept>

namespace {

// Frame bytes by frame type, the table-of-contents byte included; 0 for types that carry nothing
// decodable.
const int kFrameBytes[16] = {13, 14, 16, 18, 20, 21, 27, 32, 6, 0, 0, 0, 0, 0, 0, 1};

} // namespace

STANDIN_API void* amr_dec_open(void)
{
    if (audiocodecs::failRequested("amrdec", "throw"))
        throw std::runtime_error("amr open");
    if (audiocodecs::failRequested("amrdec", "open"))
        return nullptr;
    auto* d = new (std::nothrow) audiocodecs::AvDecoder;
    if (d && !d->open("amrnb", 8000, 1))
    {
        delete d;
        return nullptr;
    }
    return d;
}

STANDIN_API int amr_dec_write(void* handle, const unsigned char* data, int length, unsigned char* out, int* produced)
{
    if (!handle || !data || !out || !produced || length <= 0)
        return -1;
    if (audiocodecs::failRequested("amrdec", "throw"))
        throw std::runtime_error("amr decode");
    *produced = 0;
    const int bytes = kFrameBytes[(data[0] >> 3) & 0x0F];
    if (bytes == 0 || bytes > length)
        return 0;
    // A frame without speech (no data) leaves a gap of silence, as the decoder would fill it.
    if (bytes == 1)
    {
        for (int i = 0; i < AMR_DEC_MAX_OUTPUT / 2; ++i)
            out[i] = 0;
        *produced = AMR_DEC_MAX_OUTPUT / 2;
        return 1;
    }
    const int n = static_cast<audiocodecs::AvDecoder*>(handle)->decode(data, bytes, out, AMR_DEC_MAX_OUTPUT);
    *produced = n > 0 ? n : 0;
    return bytes;
}

STANDIN_API void amr_dec_close(void* handle) { delete static_cast<audiocodecs::AvDecoder*>(handle); }
