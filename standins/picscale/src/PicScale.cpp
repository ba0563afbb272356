/*
 * Converts planar 4:2:0 pictures between two fixed sizes with libswscale's bicubic scaler. Opening
 * checks the parameters, builds a scaling context and files it under an integer handle; starting
 * looks the handle up, checks both pictures and runs the context. One mutex guards the handle
 * table and another, inside the scaler, guards its context, so different handles can scale in
 * parallel. Shared pointers keep a scaler alive while a call still uses it, even after its handle
 * has left the table.
 */
#include "picscale/PicScale.h"

#include <map>
#include <memory>
#include <mutex>

extern "C" {
#include <libswscale/swscale.h>
}

namespace {

struct Scaler
{
    SwsContext* context = nullptr;
    int inWidth = 0, inHeight = 0, outWidth = 0, outHeight = 0;
    std::mutex lock;
    ~Scaler()
    {
        if (context)
            sws_freeContext(context);
    }
};

std::mutex g_tableLock;
std::map<int, std::shared_ptr<Scaler>> g_scalers;
int g_nextHandle = 1;

// The scaler of a handle, taken out of the table when remove is set; null for no such handle.
std::shared_ptr<Scaler> find(int handle, bool remove)
{
    std::lock_guard<std::mutex> g(g_tableLock);
    auto it = g_scalers.find(handle);
    if (it == g_scalers.end())
        return nullptr;
    // This copy keeps the scaler alive once the table lock is dropped and, on removal, once its
    // entry is erased.
    std::shared_ptr<Scaler> s = it->second;
    if (remove)
        g_scalers.erase(it);
    return s;
}

bool sizeOk(int width, int height, int pitch)
{
    return width > 0 && height > 0 && width <= 16384 && height <= 16384 && pitch >= width;
}

// A picture of the given size whose planes are all there with lines long enough.
bool pictureOk(const SCALE_Picture* p, int width)
{
    if (!p)
        return false;
    // Rounded up so that an odd width keeps its last chroma sample: width 5 needs chroma lines of
    // 3 bytes.
    const int chroma = (width + 1) / 2;
    return p->plane[0] && p->plane[1] && p->plane[2] && p->pitch[0] >= width && p->pitch[1] >= chroma &&
           p->pitch[2] >= chroma;
}

} // namespace

extern "C" int SCALE_open(const int* param)
{
    if (!param || param[SCALE_PARAM_FORMAT] != SCALE_FORMAT_I420)
        return 0;
    auto s = std::make_shared<Scaler>();
    s->inWidth = param[SCALE_PARAM_IN_WIDTH];
    s->inHeight = param[SCALE_PARAM_IN_HEIGHT];
    s->outWidth = param[SCALE_PARAM_OUT_WIDTH];
    s->outHeight = param[SCALE_PARAM_OUT_HEIGHT];
    if (!sizeOk(s->inWidth, s->inHeight, param[SCALE_PARAM_IN_PITCH]) ||
        !sizeOk(s->outWidth, s->outHeight, param[SCALE_PARAM_OUT_PITCH]))
        return 0;
    s->context = sws_getContext(s->inWidth, s->inHeight, AV_PIX_FMT_YUV420P, s->outWidth, s->outHeight,
                                AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!s->context)
        return 0;
    std::lock_guard<std::mutex> g(g_tableLock);
    if (g_nextHandle <= 0)
        g_nextHandle = 1;
    const int handle = g_nextHandle++;
    g_scalers[handle] = s;
    return handle;
}

extern "C" int SCALE_start(int handle, const SCALE_Picture* input, const SCALE_Picture* output)
{
    const std::shared_ptr<Scaler> s = find(handle, false);
    if (!s)
        return SCALE_BAD_HANDLE;
    if (!pictureOk(input, s->inWidth) || !pictureOk(output, s->outWidth))
        return SCALE_BAD_PICTURE;
    // One call at a time may use the context. The table lock is already released, so a long scale
    // does not hold up other handles.
    std::lock_guard<std::mutex> g(s->lock);
    const uint8_t* const src[4] = {input->plane[0], input->plane[1], input->plane[2], nullptr};
    const int srcStride[4] = {input->pitch[0], input->pitch[1], input->pitch[2], 0};
    uint8_t* const dst[4] = {output->plane[0], output->plane[1], output->plane[2], nullptr};
    const int dstStride[4] = {output->pitch[0], output->pitch[1], output->pitch[2], 0};
    const int lines = sws_scale(s->context, src, srcStride, 0, s->inHeight, dst, dstStride);
    // sws_scale returns the number of output lines it produced, so fewer than the full height
    // counts as failure.
    return lines == s->outHeight ? SCALE_OK : SCALE_BAD_PICTURE;
}

extern "C" int SCALE_close(int handle)
{
    // The handle leaves the table before the wait below, so a later SCALE_start with it gets
    // SCALE_BAD_HANDLE.
    const std::shared_ptr<Scaler> s = find(handle, true);
    if (!s)
        return SCALE_BAD_HANDLE;
    std::lock_guard<std::mutex> g(s->lock); // a picture under way ends first
    return SCALE_OK;
}
