/*
 * Turns planar pictures into H.264 frames through x264, with encoders known to callers by integer
 * handles. A call looks its handle up under the table lock, then works under that encoder's own
 * lock, so slow encoding on one handle doesn't hold up the others. Encoders are shared pointers:
 * closing takes the handle out of the table, and the codec is freed when the last call using it
 * lets go.
 */
#include "x264enc/X264Enc.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

extern "C" {
#include <x264.h>
}

namespace {

struct Encoder
{
    x264_t* codec = nullptr;
    // Its planes point at the caller's memory and are set anew for each picture, so the destructor
    // has no picture memory to free.
    x264_picture_t picture;
    int width = 0;
    int height = 0;
    int64_t pts = 0;
    std::mutex lock; // one picture at a time per encoder
    ~Encoder()
    {
        if (codec)
            x264_encoder_close(codec);
    }
};

// Guards both the table and g_nextHandle.
std::mutex g_tableLock;
std::map<int, std::shared_ptr<Encoder>> g_encoders;
int g_nextHandle = 1;

// The encoder of a handle, taken out of the table when remove is set; null for no such handle.
std::shared_ptr<Encoder> find(int handle, bool remove)
{
    std::lock_guard<std::mutex> g(g_tableLock);
    auto it = g_encoders.find(handle);
    if (it == g_encoders.end())
        return nullptr;
    // Copied under the lock, so the encoder outlives its table entry if another thread closes the
    // handle meanwhile.
    std::shared_ptr<Encoder> e = it->second;
    if (remove)
        g_encoders.erase(it);
    return e;
}

// Copies the frame's NAL units into the caller's room.
int handOut(x264_nal_t* nals, int count, const x264_picture_t& out, bool draining, X264_Enc_Output* output)
{
    int64_t total = 0;
    for (int i = 0; i < count; ++i)
        total += nals[i].i_payload;
    if (total <= 0)
        return 0;
    // Checked before the first copy, so a frame that doesn't fit leaves the caller's buffer and
    // record untouched.
    if (total > output->length)
        return X264_ENC_NO_ROOM;
    unsigned char* p = output->data;
    for (int i = 0; i < count; ++i) {
        std::memcpy(p, nals[i].p_payload, size_t(nals[i].i_payload));
        p += nals[i].i_payload;
    }
    const bool key = out.b_keyframe != 0;
    if (draining)
        output->kind = key ? 1 : 0;
    else
        output->kind = key ? 'I' : (IS_X264_TYPE_B(out.i_type) ? 'B' : 'P');
    output->length = int(total);
    return int(total);
}

} // namespace

extern "C" int X264_Enc_Open(const int* param)
{
    if (!param)
        return 0;
    const int width = param[X264_ENC_PARAM_WIDTH], height = param[X264_ENC_PARAM_HEIGHT];
    // Sizes must be even because the chroma planes have half the width and half the height.
    if (width <= 0 || height <= 0 || width % 2 || height % 2 || width > 16384 || height > 16384)
        return 0;
    const int rate = param[X264_ENC_PARAM_RATE] > 0 ? param[X264_ENC_PARAM_RATE] : 25;

    x264_param_t p;
    // Fills in the whole parameter set, so it must come before the settings below. The zerolatency
    // tuning turns off lookahead, which would hold pictures back.
    if (x264_param_default_preset(&p, "veryfast", "zerolatency") < 0)
        return 0;
    p.i_width = width;
    p.i_height = height;
    p.i_csp = X264_CSP_I420;
    p.i_fps_num = uint32_t(rate);
    p.i_fps_den = 1;
    p.i_threads = 1;
    p.i_bframe = 0;
    // At most two seconds between key frames: rate 25 gives 50 pictures.
    p.i_keyint_max = rate * 2;
    p.b_repeat_headers = 1; // every key frame carries its SPS and PPS
    p.b_annexb = 1;
    p.i_log_level = X264_LOG_NONE;
    if (x264_param_apply_profile(&p, "high") < 0)
        return 0;

    auto e = std::make_shared<Encoder>();
    e->codec = x264_encoder_open(&p);
    if (!e->codec)
        return 0;
    x264_picture_init(&e->picture);
    e->picture.img.i_csp = X264_CSP_I420;
    e->picture.img.i_plane = 3;
    e->picture.img.i_stride[0] = width;
    e->picture.img.i_stride[1] = width / 2;
    e->picture.img.i_stride[2] = width / 2;
    e->width = width;
    e->height = height;

    // Taken only now, so that opening a codec doesn't block calls on other handles.
    std::lock_guard<std::mutex> g(g_tableLock);
    if (g_nextHandle <= 0)
        g_nextHandle = 1;
    const int handle = g_nextHandle++;
    g_encoders[handle] = e;
    return handle;
}

extern "C" int X264_Enc_Start(int handle, unsigned char* const* planes, X264_Enc_Output* output)
{
    std::shared_ptr<Encoder> e = find(handle, false);
    if (!e)
        return X264_ENC_BAD_HANDLE;
    // Refused before the codec is touched, so the picture isn't encoded and pts doesn't move.
    if (!output || !output->data || output->length <= 0)
        return X264_ENC_NO_ROOM;
    std::lock_guard<std::mutex> g(e->lock);
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t out;
    x264_picture_init(&out);
    if (planes) {
        if (!planes[0] || !planes[1] || !planes[2])
            return X264_ENC_NO_ROOM;
        for (int i = 0; i < 3; ++i)
            e->picture.img.plane[i] = planes[i];
        // Counts pictures, not time. It moves on even when the frame then proves too large for the
        // room, as that picture has been encoded by then.
        e->picture.i_pts = e->pts++;
        if (x264_encoder_encode(e->codec, &nals, &count, &e->picture, &out) < 0)
            return 0;
        return handOut(nals, count, out, false, output);
    }
    // A null picture asks x264 for what it still holds. A round may give no NAL units, so the loop
    // goes on until one frame comes out or nothing is left; the caller repeats the call for
    // further frames.
    while (x264_encoder_delayed_frames(e->codec) > 0) {
        if (x264_encoder_encode(e->codec, &nals, &count, nullptr, &out) < 0)
            return X264_ENC_DRAINED;
        if (count > 0)
            return handOut(nals, count, out, true, output);
    }
    return X264_ENC_DRAINED;
}

extern "C" int X264_Enc_Close(int handle)
{
    const std::shared_ptr<Encoder> e = find(handle, true);
    if (!e)
        return X264_ENC_BAD_HANDLE;
    // Declared after e, so the lock is released before the last reference can destroy the mutex
    // with its encoder.
    std::lock_guard<std::mutex> g(e->lock); // a picture under way ends first
    return 0;
}
