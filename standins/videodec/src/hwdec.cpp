// The hardware decoder library: libavcodec's H.264 decoder in place of the display card's.
// Without a window it decodes into the caller's picture buffers; created with a window it shows
// every picture there itself (through the video surface layer).
#include "AvDecodeCore.h"

#include "VideoSurface/VideoSurface.h"

#include <cstring>
#include <new>
#include <vector>

using namespace StandinDecode;

namespace {

// Runs one H.264 decoder per instance, whose window, fixed at creation, decides where pictures go.
// With a window they are decoded into the instance's own memory, presented at once and remembered
// for refreshes; without one they go into the planes passed in with the frame. The test switches
// are shared by all instances.
Controls g_controls;

struct HwInstance
{
    AvDecoder decoder;
    VideoSurface::WindowHandle window = 0;
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> shown; // the picture last shown, packed 4:2:0, for refreshes
    Vidrel::DecodedPicture last{};
};

// Recognises the end of the stream. The comparison covers the raw bytes, padding included, so the
// caller has to clear the whole structure rather than only its fields.
bool allZero(const HWDEC_FRAME_INPUT* in)
{
    static const HWDEC_FRAME_INPUT zero{};
    return std::memcmp(in, &zero, sizeof zero) == 0;
}

void fillOutput(const Vidrel::DecodedPicture& p, HWDEC_FRAME_OUTPUT* out)
{
    if (!out)
        return;
    out->flag = p.isUseful;
    for (int i = 0; i < 3; ++i)
    {
        out->planes[i] = p.planes[i];
        out->widths[i] = p.widths[i];
        out->heights[i] = p.heights[i];
        out->strides[i] = p.strides[i];
    }
    out->index = p.index;
}

void show(HwInstance* h)
{
    const uint8_t* planes[3] = {h->last.planes[0], h->last.planes[1], h->last.planes[2]};
    VideoSurface::PresentPicture(h->window, planes, h->last.strides, h->last.widths[0], h->last.heights[0]);
}

} // namespace

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT int HWDEC_TestOpenCL(void) { return g_controls.testResult; }

EXPORT int HWDEC_Create(const HWDEC_CREATE* record, void** instance)
{
    if (!record || !instance || g_controls.failOpen || record->width <= 0 || record->height <= 0)
        return -1;
    HwInstance* h = new (std::nothrow) HwInstance;
    if (!h || !h->decoder.Open(CODEC_H264, 1))
    {
        delete h;
        return -1;
    }
    h->window = record->window;
    h->width = int32_t(record->width);
    h->height = int32_t(record->height);
    // The slack of width plus height covers chroma planes rounded up for odd sizes. For 5 x 3 the
    // planes need 15 + 6 + 6 = 27 bytes, where 5 * 3 * 3 / 2 alone gives 22; with the slack it is
    // 30.
    if (h->window)
        h->shown.resize(size_t(h->width) * size_t(h->height) * 3 / 2 + size_t(h->width) + size_t(h->height));
    *instance = h;
    return 0;
}

EXPORT int HWDEC_Destroy(void* instance)
{
    delete static_cast<HwInstance*>(instance);
    return 0;
}

EXPORT int HWDEC_Refresh(void* instance)
{
    HwInstance* h = static_cast<HwInstance*>(instance);
    // The last picture starts out zeroed, so a refresh fails until a decode has brought one out.
    if (!h || !h->window || !h->last.isUseful)
        return -1;
    show(h);
    return 0;
}

EXPORT int HWDEC_DecodeFrame(void* instance, const HWDEC_FRAME_INPUT* input, HWDEC_FRAME_OUTPUT* output)
{
    HwInstance* h = static_cast<HwInstance*>(instance);
    if (!h || !input || g_controls.failDecode)
        return -1;
    const bool ending = allZero(input);
    // The caller's buffers hold a picture of the size the decoder was made for and no more.
    Target t;
    // Chroma is half the size rounded up, so an odd last column or row still has its sample: width
    // 5 gives 3.
    const int32_t cw = (h->width + 1) / 2;
    const int32_t ch = (h->height + 1) / 2;
    const int32_t pitches[3] = {h->width, cw, cw};
    const int32_t rows[3] = {h->height, ch, ch};
    if (h->window)
    {
        t.planes[0] = h->shown.data();
        t.planes[1] = t.planes[0] + size_t(h->width) * size_t(h->height);
        t.planes[2] = t.planes[1] + size_t(cw) * size_t(ch);
    }
    else
    {
        for (int p = 0; p < 3; ++p)
            t.planes[p] = input->planes[p];
        // Only the caller's buffers carry a state and an index; with a window the target keeps its
        // defaults, null and -1.
        t.state = input->state;
        t.index = int32_t(input->index);
    }
    for (int p = 0; p < 3; ++p)
    {
        t.pitches[p] = pitches[p];
        t.rows[p] = rows[p];
    }
    Vidrel::DecodedPicture picture{};
    picture.index = -1;
    // Null data asks the decoder for a picture it still holds. When none comes out the call still
    // succeeds, and the caller tells by the output's flag.
    const int r = h->decoder.Decode(ending ? nullptr : input->data, int(input->length), t, &picture);
    if (r < 0)
        return -1;
    if (r > 0 && h->window)
    {
        // Stored before showing, because show draws from the stored picture.
        h->last = picture;
        show(h);
    }
    fillOutput(picture, output);
    return 0;
}

EXPORT int VDEC_StandinControl(const char* key, int value) { return g_controls.Set(key, value); }
