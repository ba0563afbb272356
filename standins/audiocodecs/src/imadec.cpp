// IMA ADPCM decoder library: mono blocks of our own code.
#include "audiocodecs/AudioCodecLibs.h"

#include "Export.h"
#include "FailSwitch.h"
#include "ImaCore.h"

#include <cstdlib>
#include <stdexcept>

namespace {

struct ImaHandle
{
    // Counts the IMA_Decode calls that succeeded.
    int decodes;
};

} // namespace

STANDIN_API int IMA_Init(void** handle)
{
    if (!handle)
        return -1;
    if (audiocodecs::failRequested("imadec", "open"))
        return -2;
    *handle = std::calloc(1, sizeof(ImaHandle));
    return *handle ? 0 : -3;
}

// The output holds 2 + 4 x (block length - 4) bytes per block.
STANDIN_API int IMA_Decode(void* handle, const unsigned char* data, int length, int blockLength, AUDIO_DEC_OUTPUT2* out)
{
    if (!handle || !data || !out || !out->pcm || length <= 0)
        return -1;
    if (audiocodecs::failRequested("imadec", "throw"))
        throw std::runtime_error("ima decode");
    // Without a usable block length the whole input is one block; this also keeps the loop step
    // above zero.
    if (blockLength <= 0 || blockLength > length)
        blockLength = length;
    int16_t* samples = reinterpret_cast<int16_t*>(out->pcm);
    int total = 0;
    for (int at = 0; at < length; at += blockLength)
    {
        // The last block may be short: 600 bytes in blocks of 256 are taken as 256, 256 and 88.
        const int take = length - at < blockLength ? length - at : blockLength;
        const int n = audiocodecs::imaDecodeBlock(data + at, size_t(take), samples + total);
        // Blocks already decoded stay in the buffer, but outputLength is not updated.
        if (n < 0)
            return -1;
        total += n;
    }
    // total counts 16-bit samples, the output length counts bytes.
    out->outputLength = total * 2;
    static_cast<ImaHandle*>(handle)->decodes++;
    return 0;
}

STANDIN_API int IMA_Cleanup(void* handle)
{
    // free accepts null, so a null handle also returns 0.
    std::free(handle);
    return 0;
}
