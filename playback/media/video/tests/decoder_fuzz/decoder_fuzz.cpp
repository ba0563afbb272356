// Frames of a stream through the video decoding front and the decoder libraries behind it, as a
// play graph feeds them: each frame decoded into a picture buffer of the graph's pool, whose size
// the stream's frame information gives (and may get wrong).
//
// Input: byte 0 picks the encode type (H.264, H.265, MJPEG, MPEG-4) and the picture size the
// buffers have; then frames, each a 16-bit little-endian length and the frame's body.
#include "Common/PlayCommon.h"
#include "PlayMethod/DecodedMedia.h"
#include "PlayMethod/PlayTimer.h"
#include "VideoDecode/VideoDecode.h"
#include "VideoSurface/VideoSurface.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

using namespace Vidrel;

namespace {

struct Size
{
    int width, height;
};

// A picture handed out lies in one buffer of the pool and within its size.
void CheckPicture(CRefFramePool& pool, const DecodedPicture& p)
{
    if (!p.isUseful)
        return;
    RefFrameEntry* e = pool.GetEntry(p.index);
    if (!e)
        std::abort();
    if (p.planes[0] != e->planes[0] || p.widths[0] > e->widths[0] || p.heights[0] > e->heights[0])
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool folder = [] {
        // The decoder libraries lie beside the surface layer.
        setLibraryModule(reinterpret_cast<const void*>(&VideoSurface::IsWindow));
        return true;
    }();
    (void)folder;
    if (size < 1 || size > (1u << 20))
        return 0;
    static const int kTypes[] = {2, 12, 3, 1};
    static const Size kSizes[] = {{64, 48}, {176, 144}, {32, 32}, {352, 288}};
    const int encodeType = kTypes[data[0] & 3];
    const Size picture = kSizes[(data[0] >> 2) & 3];
    const int threads = (data[0] >> 4) & 3;

    CRefFramePool pool;
    pool.Init(8);
    pool.SetFrameSize(picture.width, picture.height);
    Media::CVideoDecode front;
    front.SetResolution(picture.width, picture.height);
    if (threads)
        front.SetDecodeThreadNum(threads);
    std::unique_ptr<VideoDecodeInfo> side(new VideoDecodeInfo);

    size_t at = 1;
    int frames = 0;
    while (at + 2 <= size && frames < 64)
    {
        size_t length = size_t(data[at] | data[at + 1] << 8);
        at += 2;
        if (length > size - at)
            length = size - at;
        // The body in a buffer of its own size, as the source cuts it out.
        std::vector<uint8_t> body(data + at, data + at + length);
        at += length;
        ++frames;
        RefFrameEntry* ref = pool.GetFrame(nullptr);
        if (!ref)
            break;
        DEC_INPUT_PARAM input;
        input.refFrame = ref;
        input.data = body.empty() ? nullptr : body.data();
        input.length = int32_t(body.size());
        input.mode = 1;
        input.reserved = 1;
        input.speedFlag = kDecodeNormalSpeed;
        input.subType = 0;
        std::memset(side.get(), 0, sizeof *side);
        if (body.size() >= 4)
            std::memcpy(&side->codecSetup, body.data(), 4);
        DecodedPicture out;
        std::memset(&out, 0, sizeof out);
        out.index = -1;
        const int used = front.DecodeEx(&input, encodeType, &out, side.get());
        if (used > 0)
            CheckPicture(pool, out);
        if (side->sideDataLength < 0 || side->sideDataLength > int32_t(sizeof side->sideData))
            std::abort();
        // The graph marks the shown buffer free again once the picture is drawn.
        if (used > 0 && out.isUseful && out.index >= 0)
            pool.SetCurrent(out.index);
    }
    // Pictures the decoder still holds at the end of the data.
    for (int i = 0; i < 16; ++i)
    {
        DecodedPicture last;
        std::memset(&last, 0, sizeof last);
        last.index = -1;
        if (front.GetLastFrame(&last) <= 0)
            break;
        CheckPicture(pool, last);
    }
    front.Close();
    return 0;
}
