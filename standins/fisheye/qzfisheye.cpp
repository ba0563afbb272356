// Fisheye dewarping over an equidistant lens model: a ray at angle t from the lens axis lands at
// radius R * t / 90 degrees from the circle's centre (a 180-degree lens fills its circle). Each
// output pixel's source position is kept in a map in the caller's memory and rebuilt when the
// correction changes; pictures are then sampled bilinearly through it.
#include <cmath>
#include <cstring>
#include <new>

#include "AlgorithmLibs.h"
#include "Picture.h"

using namespace VideoAlg;

static_assert(sizeof(FISHEYE_REGIONS) == 108, "the region block is 108 bytes");

namespace {

const double kPi = 3.14159265358979323846;

// A source position in 1/256 pixel; x < 0 where the ray misses the picture.
struct MapEntry
{
    // Eight fraction bits: position 10.5 is stored as 2688.
    int32_t x, y;
};

// Lives in the first of the caller's three memory blocks; luma and chroma point to the other two.
struct State
{
    int32_t width, height, maxOutWidth, maxOutHeight, startType;
    FISHEYE_PARAM param;
    // Own copy of the caller's regions; param.regions points here or is null.
    FISHEYE_REGIONS regions;
    int32_t outWidth, outHeight; // the size the maps were built for
    // Set by each change to the correction; the next Fisheye_DeWarp rebuilds both maps.
    bool dirty;
    MapEntry* luma;   // maxOutWidth * maxOutHeight
    MapEntry* chroma; // a quarter of that
};

size_t lumaMapBytes(const FISHEYE_SETUP* s) { return size_t(s->maxOutWidth) * size_t(s->maxOutHeight) * sizeof(MapEntry); }

struct Circle
{
    double cx, cy, r;
};

Circle circleOf(const FISHEYE_PARAM& p, int width, int height)
{
    if (p.radius > 0)
        return {double(p.circleX), double(p.circleY), double(p.radius)};
    // Without a radius the circle is centred and touches the shorter sides: a 1920 x 1080 picture
    // gives centre (960, 540) and radius 540.
    return {width / 2.0, height / 2.0, (width < height ? width : height) / 2.0};
}

// Where the ray through output pixel (u, v) of a w x h view meets the lens picture.
bool viewToLens(const FISHEYE_VIEW& view, const Circle& c, double u, double v, int w, int h, double* sx, double* sy)
{
    const int fovDeg = view.fov <= 0 ? 90 : (view.fov >= 170 ? 170 : view.fov);
    // Focal length in pixels, from half the horizontal angle: a view 640 wide at 90 degrees gives
    // 320 / tan 45 = 320.
    const double f = (w / 2.0) / std::tan(fovDeg * kPi / 360);
    const double x = u - w / 2.0, y = v - h / 2.0, z = f;
    const double tilt = view.tilt * kPi / 180, pan = view.pan * kPi / 180;
    // Tilt away from the axis towards +y, then turn around the axis.
    const double y1 = y * std::cos(tilt) + z * std::sin(tilt);
    const double z1 = -y * std::sin(tilt) + z * std::cos(tilt);
    const double x2 = x * std::cos(pan) - y1 * std::sin(pan);
    const double y2 = x * std::sin(pan) + y1 * std::cos(pan);
    // atan2 rather than a division, so a ray pointing backwards (z1 below 0) gives an angle above
    // 90 degrees and is refused next.
    const double theta = std::atan2(std::sqrt(x2 * x2 + y2 * y2), z1);
    if (theta > kPi / 2)
        return false;
    const double phi = std::atan2(y2, x2);
    // The equidistant rule: a ray 45 degrees off the axis lands at half the circle's radius.
    const double r = c.r * theta / (kPi / 2);
    *sx = c.cx + r * std::cos(phi);
    *sy = c.cy + r * std::sin(phi);
    return true;
}

// Inverse of viewToLens. It must mirror that function's angle limits and rotations, or tracked
// rectangles drift away from the picture shown.
bool lensToView(const FISHEYE_VIEW& view, const Circle& c, double sx, double sy, int w, int h, double* u, double* v)
{
    const int fovDeg = view.fov <= 0 ? 90 : (view.fov >= 170 ? 170 : view.fov);
    const double f = (w / 2.0) / std::tan(fovDeg * kPi / 360);
    const double dx = sx - c.cx, dy = sy - c.cy;
    const double theta = std::sqrt(dx * dx + dy * dy) / c.r * (kPi / 2), phi = std::atan2(dy, dx);
    const double x2 = std::sin(theta) * std::cos(phi), y2 = std::sin(theta) * std::sin(phi), z1 = std::cos(theta);
    const double tilt = view.tilt * kPi / 180, pan = view.pan * kPi / 180;
    // The rotations are undone in reverse order: first the turn around the axis, then the tilt.
    const double x = x2 * std::cos(pan) + y2 * std::sin(pan);
    const double y1 = -x2 * std::sin(pan) + y2 * std::cos(pan);
    const double y = y1 * std::cos(tilt) - z1 * std::sin(tilt);
    const double z = y1 * std::sin(tilt) + z1 * std::cos(tilt);
    // Points beside or behind the viewer have no place on the view plane, and the divisions below
    // need z above zero.
    if (z <= 1e-9)
        return false;
    *u = w / 2.0 + f * x / z;
    *v = h / 2.0 + f * y / z;
    return true;
}

bool panoramaToLens(const Circle& c, double u, double v, int w, int h, double* sx, double* sy)
{
    // The output's width spans one full turn and its height one radius: the top row lies on the
    // rim and the bottom at the centre. u = w / 4 gives 90 degrees, towards +y.
    const double phi = 2 * kPi * u / w;
    const double r = c.r * (1 - v / h);
    *sx = c.cx + r * std::cos(phi);
    *sy = c.cy + r * std::sin(phi);
    return true;
}

bool lensToPanorama(const Circle& c, double sx, double sy, int w, int h, double* u, double* v)
{
    const double dx = sx - c.cx, dy = sy - c.cy;
    double phi = std::atan2(dy, dx);
    // atan2 returns -180 to 180 degrees; the panorama counts 0 to 360 from its left edge.
    if (phi < 0)
        phi += 2 * kPi;
    const double r = std::sqrt(dx * dx + dy * dy);
    if (r > c.r)
        return false;
    *u = phi / (2 * kPi) * w;
    *v = (1 - r / c.r) * h;
    return true;
}

// The views laid side by side in the output; one view unless the regions say more.
int viewsOf(const State& s, const FISHEYE_VIEW** views)
{
    if (s.startType >= 1 && s.param.regions && s.regions.count > 0)
    {
        *views = s.regions.views;
        // Never more than eight views are used, whatever count the caller gave.
        return s.regions.count > 8 ? 8 : s.regions.count;
    }
    *views = &s.param.view;
    return 1;
}

// The lens position of output position (u, v) (pixel centres at .5) of a w x h output.
bool outputToLens(const State& s, const FISHEYE_PARAM& p, double u, double v, int w, int h, double* sx, double* sy)
{
    const Circle c = circleOf(p, s.width, s.height);
    if (p.mode == FISHEYE_MODE_PANORAMA)
        return panoramaToLens(c, u, v, w, h, sx, sy);
    const FISHEYE_VIEW* views;
    const int n = viewsOf(s, &views);
    const int column = w / n;
    // A width that does not divide evenly needs the cap: 1000 pixels in 3 views give columns of
    // 333, and u = 999.5 would fall in column 3.
    const int i = int(u) / column < n ? int(u) / column : n - 1;
    // The last view takes the leftover pixels, 334 in that example.
    const int cw = i == n - 1 ? w - column * (n - 1) : column;
    return viewToLens(views[i], c, u - column * i, v, cw, h, sx, sy);
}

// Works in luma coordinates for both planes, with scale 1 for luma and 2 for chroma. It takes the
// full output size from s, so outWidth and outHeight must be set before the call.
void buildMap(MapEntry* map, const State& s, int w, int h, int scale)
{
    // Chroma positions are luma positions halved; the map then points into the chroma plane.
    for (int v = 0; v < h; ++v)
        for (int u = 0; u < w; ++u)
        {
            double sx, sy;
            MapEntry& e = map[size_t(v) * w + u];
            // Marked as outside first, so each early continue below leaves a valid entry.
            e.x = e.y = -1;
            // Pixel centres: chroma pixel 0 stands at luma position 1.0, between luma pixels 0 and
            // 1.
            if (!outputToLens(s, s.param, (u + 0.5) * scale, (v + 0.5) * scale, s.outWidth, s.outHeight, &sx, &sy))
                continue;
            // Back to pixel indices of the plane: luma position 1.0 becomes chroma index 0.
            sx = sx / scale - 0.5;
            sy = sy / scale - 0.5;
            // Rounded up, so a picture 1081 wide has 541 chroma columns.
            const int pw = (s.width + scale - 1) / scale, ph = (s.height + scale - 1) / scale;
            // Stored positions are therefore at or above 0, which keeps a negative x free as the
            // outside mark.
            if (sx < 0 || sy < 0 || sx > pw - 1 || sy > ph - 1)
                continue;
            e.x = int32_t(std::lround(sx * 256));
            e.y = int32_t(std::lround(sy * 256));
        }
}

void samplePlane(const MapEntry* map, const uint8_t* src, int ss, int sw, int sh, uint8_t* dst, int ds, int w, int h,
                 uint8_t outside)
{
    for (int v = 0; v < h; ++v)
    {
        uint8_t* d = dst + size_t(v) * ds;
        for (int u = 0; u < w; ++u)
        {
            const MapEntry& e = map[size_t(v) * w + u];
            if (e.x < 0)
            {
                d[u] = outside;
                continue;
            }
            // Whole pixel and 1/256 fraction: 2688 splits into 10 and 128.
            const int x0 = e.x >> 8, y0 = e.y >> 8, fx = e.x & 255, fy = e.y & 255;
            // At the right and bottom edges the last pixel is its own neighbour, so nothing beyond
            // the plane is read.
            const int x1 = x0 + 1 < sw ? x0 + 1 : x0, y1 = y0 + 1 < sh ? y0 + 1 : y0;
            const uint8_t* r0 = src + size_t(y0) * ss;
            const uint8_t* r1 = src + size_t(y1) * ss;
            const int top = r0[x0] * (256 - fx) + r0[x1] * fx;
            const int bottom = r1[x0] * (256 - fx) + r1[x1] * fx;
            // Both blends scale by 256, hence the shift by 16, with 32768 for rounding. Pixels 100
            // and 200 with fx = 64 and fy = 0 give top = 32000 and a result of 125.
            d[u] = uint8_t((top * (256 - fy) + bottom * fy + 32768) >> 16);
        }
    }
}

bool validParam(const FISHEYE_PARAM* p)
{
    return p && p->mode >= FISHEYE_MODE_NONE && p->mode <= FISHEYE_MODE_VIEW && p->outWidth >= 0 && p->outHeight >= 0 &&
           p->radius >= 0;
}

} // namespace

// First step of the set-up: it states the size and alignment of three blocks. The caller allocates
// them, fills in each base and passes the same record to Fisheye_CreateHandle.
VIDEOALG_EXPORT int Fisheye_GetMemSize(FISHEYE_SETUP* s)
{
    // The 8192 limit keeps the luma map at 536870912 bytes at most, which fits the int32_t size.
    if (!s || s->width < 1 || s->height < 1 || s->maxOutWidth < 2 || s->maxOutHeight < 2 || s->maxOutWidth > 8192 ||
        s->maxOutHeight > 8192)
        return -1;
    std::memset(s->memory, 0, sizeof s->memory);
    s->memory[0] = {int32_t(sizeof(State)), 16, nullptr};
    s->memory[1] = {int32_t(lumaMapBytes(s)), 64, nullptr};
    s->memory[2] = {int32_t(lumaMapBytes(s) / 4 + sizeof(MapEntry) * (s->maxOutWidth + s->maxOutHeight)), 64, nullptr};
    return 0;
}

VIDEOALG_EXPORT int Fisheye_CreateHandle(void** handle, FISHEYE_SETUP* s)
{
    if (!handle || !s)
        return -1;
    for (int i = 0; i < 3; ++i)
        if (!s->memory[i].base || reinterpret_cast<uintptr_t>(s->memory[i].base) % uintptr_t(s->memory[i].alignment))
            return -1;
    // Built in place in the caller's block, so the handle is that block's address and the memory
    // must outlive it.
    State* st = new (s->memory[0].base) State();
    st->width = s->width;
    st->height = s->height;
    st->maxOutWidth = s->maxOutWidth;
    st->maxOutHeight = s->maxOutHeight;
    st->startType = s->startType;
    // Until Fisheye_SetParam chooses a mode, Fisheye_DeWarp returns 1 and writes no picture.
    st->param.mode = FISHEYE_MODE_NONE;
    st->luma = static_cast<MapEntry*>(s->memory[1].base);
    st->chroma = static_cast<MapEntry*>(s->memory[2].base);
    st->dirty = true;
    *handle = st;
    return 0;
}

// Nothing to release: the three blocks belong to the caller.
VIDEOALG_EXPORT int Fisheye_DeleteHandle(void* handle) { return handle ? 0 : -1; }

VIDEOALG_EXPORT int Fisheye_SetParam(void* handle, const FISHEYE_PARAM* p)
{
    State* s = static_cast<State*>(handle);
    if (!s || !validParam(p))
        return -1;
    // The input size is fixed when the handle is created; another size needs a new handle.
    if (p->width != s->width || p->height != s->height)
        return -2;
    s->param = *p;
    if (s->startType >= 1 && p->regions)
    {
        s->regions = *p->regions;
        // Replaces the caller's pointer just copied with one to our own copy, so the caller's
        // block need not outlive this call.
        s->param.regions = &s->regions;
    }
    else
        s->param.regions = nullptr;
    s->dirty = true;
    return 0;
}

VIDEOALG_EXPORT int Fisheye_GetParam(void* handle, FISHEYE_PARAM* p)
{
    State* s = static_cast<State*>(handle);
    if (!s || !p)
        return -1;
    // The structure copy would overwrite the caller's pointer with ours, so it is saved and put
    // back; the regions are then copied into the caller's block if it gave one.
    FISHEYE_REGIONS* callers = p->regions;
    *p = s->param;
    p->regions = callers;
    if (callers && s->param.regions)
        *callers = s->regions;
    return 0;
}

VIDEOALG_EXPORT int Fisheye_EptzUpdate(void* handle, const FISHEYE_EPTZ* e)
{
    State* s = static_cast<State*>(handle);
    if (!s || !e)
        return -1;
    // Window 0 is the single view of the parameters; windows 1 and up are the region views, stored
    // from index 0.
    if (e->window == 0)
        s->param.view = e->view;
    else if (s->param.regions && e->window >= 1 && e->window <= s->regions.count && e->window <= 8)
        s->regions.views[e->window - 1] = e->view;
    else
        return -1;
    s->dirty = true;
    return 0;
}

VIDEOALG_EXPORT int Fisheye_DeWarp(void* handle, const void* input, void* output, int)
{
    State* s = static_cast<State*>(handle);
    const Picture* in = static_cast<const Picture*>(input);
    Picture* out = static_cast<Picture*>(output);
    if (!s || !in || !out)
        return -1;
    if (s->param.mode == FISHEYE_MODE_NONE)
        return 1;
    if (in->widths[0] != s->width || in->heights[0] != s->height)
        return -2;
    // A size of 0 means the input's size. The limits that follow keep the result within the maps'
    // memory.
    int w = s->param.outWidth > 0 ? s->param.outWidth : s->width;
    int h = s->param.outHeight > 0 ? s->param.outHeight : s->height;
    w = w < s->maxOutWidth ? w : s->maxOutWidth;
    h = h < s->maxOutHeight ? h : s->maxOutHeight;
    // No more than the output record has room for.
    w = w < out->widths[0] ? w : out->widths[0];
    h = h < out->heights[0] ? h : out->heights[0];
    // Even sizes, because each chroma plane is exactly half: 641 becomes 640.
    w &= ~1;
    h &= ~1;
    if (w < 2 || h < 2)
        return -1;
    // The size can change without a new correction, as it also depends on the output record.
    if (s->dirty || w != s->outWidth || h != s->outHeight)
    {
        s->outWidth = w;
        s->outHeight = h;
        buildMap(s->luma, *s, w, h, 1);
        buildMap(s->chroma, *s, w / 2, h / 2, 2);
        s->dirty = false;
    }
    // Pixels outside the lens picture become black: 16 for luma here, 128 for both chroma planes
    // below.
    samplePlane(s->luma, in->planes[0], in->strides[0], in->widths[0], in->heights[0], out->planes[0], out->strides[0], w, h,
                16);
    for (int p = 1; p < 3; ++p)
        samplePlane(s->chroma, in->planes[p], in->strides[p], in->widths[p], in->heights[p], out->planes[p],
                    out->strides[p], w / 2, h / 2, 128);
    // The record's size is a limit on entry and the result on return, so a caller reusing it for a
    // larger picture must set it again.
    out->widths[0] = w;
    out->heights[0] = h;
    out->widths[1] = out->widths[2] = w / 2;
    out->heights[1] = out->heights[2] = h / 2;
    return 0;
}

// Carries a rectangle from the input picture to the corrected one. It uses the output size of the
// last Fisheye_DeWarp, so it returns -1 until one has run.
VIDEOALG_EXPORT int Fisheye_TrancForm_TrackFrame(void* handle, const int32_t* in, int32_t* out)
{
    State* s = static_cast<State*>(handle);
    if (!s || !in || !out || s->param.mode == FISHEYE_MODE_NONE || s->outWidth < 2)
        return -1;
    const Circle c = circleOf(s->param, s->width, s->height);
    const FISHEYE_VIEW* views;
    const int n = viewsOf(*s, &views);
    const int column = s->outWidth / n;
    // The corners and edge midpoints of the rectangle; each must show in the first view.
    const double xs[3] = {double(in[0]), (in[0] + in[2]) / 2.0, double(in[2])};
    const double ys[3] = {double(in[1]), (in[1] + in[3]) / 2.0, double(in[3])};
    // Lens mapping bends straight edges, so the result is the box around all nine mapped points,
    // the centre included.
    double l = 1e18, t = 1e18, r = -1e18, b = -1e18;
    for (double x : xs)
        for (double y : ys)
        {
            double u, v;
            const bool ok = s->param.mode == FISHEYE_MODE_PANORAMA
                                ? lensToPanorama(c, x, y, s->outWidth, s->outHeight, &u, &v)
                                : lensToView(views[0], c, x, y, n == 1 ? s->outWidth : column, s->outHeight, &u, &v);
            if (!ok)
                return -1;
            l = u < l ? u : l;
            r = u > r ? u : r;
            t = v < t ? v : t;
            b = v > b ? v : b;
        }
    out[0] = int32_t(std::lround(l));
    out[1] = int32_t(std::lround(t));
    out[2] = int32_t(std::lround(r));
    out[3] = int32_t(std::lround(b));
    return 0;
}

// Maps one output pixel back to the input picture without a handle, using a temporary state.
VIDEOALG_EXPORT int Fisheye_TrancForm_Coordinate(const FISHEYE_PARAM* p, const int32_t* in, int32_t* out)
{
    if (!validParam(p) || !in || !out || p->mode == FISHEYE_MODE_NONE || p->width < 1 || p->height < 1)
        return -1;
    // startType stays 0 and the regions are dropped, so the single view in the parameters applies.
    State s = State();
    s.width = p->width;
    s.height = p->height;
    s.param = *p;
    s.param.regions = nullptr;
    const int w = p->outWidth > 0 ? p->outWidth : p->width, h = p->outHeight > 0 ? p->outHeight : p->height;
    double sx, sy;
    if (!outputToLens(s, s.param, in[0] + 0.5, in[1] + 0.5, w, h, &sx, &sy))
        return -1;
    // Positions have pixel centres at .5, so floor gives the pixel that holds the point: 10.7 lies
    // in pixel 10.
    out[0] = int32_t(std::floor(sx));
    out[1] = int32_t(std::floor(sy));
    return 0;
}
